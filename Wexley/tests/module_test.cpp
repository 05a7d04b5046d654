// The module beside the service: loading and freeing it does nothing (the service's
// loader loads and frees every library beside it), and the class definitions it brings
// for the WMI host describe every property its records and lists use.
#include <cstdlib>

#include "MOFProperties.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/wmi.h"
#include "wexley_interface.h"
#include "wexley_test_support.h"

namespace {

using namespace wexley_test;

// Exercises the built module the way a COM host would: the tests load Wexley.so from this folder,
// find its exports by name and call them, then compare the registry with what registration should
// leave. Registration tests go through register, check, unregister and free in that order, and
// both path tests count on the classes being gone again afterwards. DefaultOf reads the registry
// for them. The class definitions are checked apart from the module, by compiling Wexley.mof from
// the same folder into a repository and asking for property types with TypeOf. Without VX_BIN_DIR
// the folder is empty and the names are relative.
std::filesystem::path BinFolder() {
    const char* bin = std::getenv("VX_BIN_DIR");
    return bin ? std::filesystem::path(bin) : std::filesystem::path();
}

using Module = WexleyTest;

TEST_F(Module, LoadingAndFreeingIsHarmless) {
    const auto path = plat::to_utf16((BinFolder() / "Wexley.so").string());
    // Counted before the load, so that a handle the module opens while loading and does not close
    // by the end shows in the last comparison.
    const auto handles = plat::live_handle_count();
    HMODULE module = LoadLibraryW(path.c_str());
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(GetProcAddress(module, "GetPlugInName"), nullptr);  // not a transport
    for (const char* name : WEXLEY_EXPORT_NAMES)
        EXPECT_NE(GetProcAddress(module, name), nullptr) << name;
    auto canUnload =
        reinterpret_cast<PFN_DllCanUnloadNow>(GetProcAddress(module, "DllCanUnloadNow"));
    ASSERT_NE(canUnload, nullptr);
    // S_OK says that the module holds no live object or lock, which a load alone must not create.
    EXPECT_EQ(canUnload(), S_OK);
    EXPECT_TRUE(FreeLibrary(module));
    // Loading must not open the diagnostic log either.
    EXPECT_FALSE(std::filesystem::exists(folder / "wexley.log"));
    EXPECT_EQ(plat::live_handle_count(), handles);
}

// The keys of a registry path under HKEY_CLASSES_ROOT: its default value, or "<none>".
std::u16string DefaultOf(const std::u16string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return u"<none>";
    // The size is in bytes, 1024 for these 512 characters. Zeroing the buffer ends the string even
    // when the value was stored without its terminator.
    WCHAR value[512] = {};
    DWORD size = sizeof value, type = 0;
    const LSTATUS status =
        RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
    // The key is closed before the status is looked at, so neither result leaves a handle open.
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? std::u16string(value) : u"";
}

TEST_F(Module, SelfRegistration) {
    const auto path = plat::to_utf16((BinFolder() / "Wexley.so").string());
    HMODULE module = LoadLibraryW(path.c_str());
    ASSERT_NE(module, nullptr);
    auto reg = reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(module, "DllRegisterServer"));
    auto unreg =
        reinterpret_cast<PFN_DllUnregisterServer>(GetProcAddress(module, "DllUnregisterServer"));
    ASSERT_TRUE(reg && unreg);
    WCHAR file[MAX_PATH] = {};
    // The expected path is taken from the loader and not from the path passed to LoadLibraryW, so
    // the comparison uses the form in which the module is known to the system.
    ASSERT_GT(GetModuleFileNameW(module, file, MAX_PATH), 0u);
    const std::u16string modulePath(file);
    const std::u16string sink = u"CLSID\\{98A7E4CD-4D50-4051-B702-8E506D8BCBF9}";
    const std::u16string events = u"CLSID\\{3D9714B6-BE21-4806-B0C6-C4235637D99C}";
    const std::u16string typeLib = u"TypeLib\\{DC318EB5-7881-457D-9452-FDB708DF6F63}\\1.0";
    const std::u16string iRouter = u"Interface\\{AC7C6F4A-64CD-40C3-8069-21F913881570}";
    const std::u16string iSink = u"Interface\\{C47CE5A1-34B8-48E2-87F9-DC23957AFF0C}";
    ASSERT_EQ(reg(), S_OK);
    // The second call meets the keys of the first and must succeed all the same.
    ASSERT_EQ(reg(), S_OK);  // twice: the same content
    const struct {
        std::u16string path;
        std::u16string value;
    } registered[] = {
        {u"AppID\\{22496437-402F-4036-81FB-40276039378C}", u"wexley"},
        {u"wexley.VellicorEventSink.1\\CLSID", u"{98A7E4CD-4D50-4051-B702-8E506D8BCBF9}"},
        {u"wexley.EventProv\\CurVer", u"wexley.EventProv.1"},
        {u"wexley.VellicorEventSink\\CLSID", u"{98A7E4CD-4D50-4051-B702-8E506D8BCBF9}"},
        {u"wexley.EventProv\\CLSID", u"{3D9714B6-BE21-4806-B0C6-C4235637D99C}"},
        {u"wexley.FwupEventProv\\CLSID", u"{D1DE0683-041E-4E7C-A6E1-0CC505195D58}"},
        {u"wexley.FwupEventProv.1", u"FwupEventProv Class"},
        {sink, u"VellicorEventSink Class"},
        {sink + u"\\Programmable", u""},
        {sink + u"\\InprocServer32", modulePath},
        {events + u"\\Programmable", u"<none>"},
        {events + u"\\TypeLib", u"{DC318EB5-7881-457D-9452-FDB708DF6F63}"},
        {typeLib, u"wexley 1.0 Type Library"},
        {typeLib + u"\\0\\win64", modulePath},
        {u"CLSID\\{BFC5754B-51AB-48D4-A266-5FA11854B732}", u"<none>"},
        // The dual interfaces, marshalled by the dispatch proxy with the library.
        {iRouter, u"IRouterEventSink"},
        {iRouter + u"\\ProxyStubClsid32", u"{00020424-0000-0000-C000-000000000046}"},
        {iRouter + u"\\TypeLib", u"{DC318EB5-7881-457D-9452-FDB708DF6F63}"},
        {iSink, u"IVellicorEventSink"},
        {iSink + u"\\ProxyStubClsid32", u"{00020424-0000-0000-C000-000000000046}"},
        {iSink + u"\\TypeLib", u"{DC318EB5-7881-457D-9452-FDB708DF6F63}"},
    };
    for (const auto& r : registered) EXPECT_EQ(DefaultOf(r.path), r.value) << plat::to_utf8(r.path);
    // A key another program added under a class keeps that class's key.
    HKEY added = nullptr;
    // Stands in for another program's key. It makes the class key non-empty after the module's own
    // subkeys are gone, which is when unregistering has to leave it alone.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, (events + u"\\Extra").c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &added, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(added);
    // Leaving that class key behind is no failure: the call still answers S_OK and goes on to
    // remove the rest.
    ASSERT_EQ(unreg(), S_OK);
    for (const std::u16string& gone : std::initializer_list<std::u16string>{
             u"AppID\\{22496437-402F-4036-81FB-40276039378C}", u"wexley.EventProv",
             u"wexley.VellicorEventSink.1", u"wexley.VellicorEventSink", sink, typeLib, iRouter,
             iSink})
        EXPECT_EQ(DefaultOf(gone), u"<none>") << plat::to_utf8(gone);
    // The class key survives with its default value, not just as an empty parent of the added key.
    EXPECT_EQ(DefaultOf(events), u"EventProv Class");
    EXPECT_EQ(DefaultOf(u"CLSID"), u"");  // never removed
    EXPECT_TRUE(FreeLibrary(module));
}

// A module whose path takes up to 259 characters registers; one of 260 does not fit the
// buffer of MAX_PATH characters and is refused with nothing written.
TEST_F(Module, SelfRegistrationPathLengths) {
    // The base has to be short: with more than 247 characters the unsigned subtraction below would
    // wrap around.
    const std::string base = plat::machine_path("long").string();
    // The order matters. The length that registers comes first and unregisters again, so the
    // refused one starts from a registry without these classes.
    for (const std::size_t length : {std::size_t(259), std::size_t(260)}) {
        SCOPED_TRACE(length);
        // <base>/<a...>/<b...>/Wexley.so of exactly length characters.
        const std::size_t fill = length - base.size() - std::string("/Wexley.so").size() - 2;
        const std::filesystem::path folder = std::filesystem::path(base) /
                                             std::string(fill / 2, 'a') /
                                             std::string(fill - fill / 2, 'b');
        std::filesystem::create_directories(folder);
        const std::filesystem::path copy = folder / "Wexley.so";
        std::filesystem::copy_file(BinFolder() / "Wexley.so", copy);
        // Confirms the arithmetic; one character off and the case would test the wrong side of the
        // limit.
        ASSERT_EQ(copy.string().size(), length);
        HMODULE module = LoadLibraryW(plat::to_utf16(copy.string()).c_str());
        ASSERT_NE(module, nullptr);
        auto reg =
            reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(module, "DllRegisterServer"));
        auto unreg = reinterpret_cast<PFN_DllUnregisterServer>(
            GetProcAddress(module, "DllUnregisterServer"));
        ASSERT_TRUE(reg && unreg);
        const std::u16string sink = u"CLSID\\{98A7E4CD-4D50-4051-B702-8E506D8BCBF9}";
        // 259 characters and the terminator fill the 260 of MAX_PATH exactly; a path of 260 would
        // need 261.
        if (length < MAX_PATH) {
            EXPECT_EQ(reg(), S_OK);
            WCHAR file[MAX_PATH] = {};
            // A cut-off path would return the buffer size, 260, so a result of 259 also proves
            // that the path is whole.
            ASSERT_EQ(GetModuleFileNameW(module, file, MAX_PATH), length);
            EXPECT_EQ(DefaultOf(sink + u"\\InprocServer32"), std::u16string(file));
            EXPECT_EQ(unreg(), S_OK);
        } else {
            EXPECT_EQ(reg(), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
            // The refusal has to come before the first key is written, not halfway through.
            EXPECT_EQ(DefaultOf(sink), u"<none>");
        }
        EXPECT_TRUE(FreeLibrary(module));
        // Removed only after the module is freed, and in each round, so that the next length
        // builds its folders afresh.
        std::filesystem::remove_all(base);
    }
}

// A renamed module registers under its own file's path, also while a module of the usual
// name is loaded beside it.
TEST_F(Module, RenamedModuleRegistersItself) {
    const std::filesystem::path base = plat::machine_path("renamed");
    std::filesystem::create_directories(base);
    const std::filesystem::path copy = base / "ScannerProvider.so";
    std::filesystem::copy_file(BinFolder() / "Wexley.so", copy);
    // Loaded first and kept loaded: code that looked up its own module by the usual file name
    // would find this one and register the wrong path.
    HMODULE usual = LoadLibraryW(plat::to_utf16((BinFolder() / "Wexley.so").string()).c_str());
    ASSERT_NE(usual, nullptr);
    HMODULE renamed = LoadLibraryW(plat::to_utf16(copy.string()).c_str());
    ASSERT_NE(renamed, nullptr);
    // Two copies of one file must be two modules; with a shared handle the test would prove
    // nothing.
    ASSERT_NE(renamed, usual);
    // Both functions come from the renamed module; those of the usual one are not called here.
    auto reg =
        reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(renamed, "DllRegisterServer"));
    auto unreg =
        reinterpret_cast<PFN_DllUnregisterServer>(GetProcAddress(renamed, "DllUnregisterServer"));
    ASSERT_TRUE(reg && unreg);
    const std::u16string sink = u"CLSID\\{98A7E4CD-4D50-4051-B702-8E506D8BCBF9}";
    const std::u16string typeLib = u"TypeLib\\{DC318EB5-7881-457D-9452-FDB708DF6F63}\\1.0";
    EXPECT_EQ(reg(), S_OK);
    EXPECT_EQ(DefaultOf(sink + u"\\InprocServer32"), plat::to_win_path(copy));
    // The type library has a path of its own in the registry, so it is checked apart from the
    // server's.
    EXPECT_EQ(DefaultOf(typeLib + u"\\0\\win64"), plat::to_win_path(copy));
    EXPECT_EQ(unreg(), S_OK);
    EXPECT_EQ(DefaultOf(sink), u"<none>");
    EXPECT_TRUE(FreeLibrary(renamed));
    EXPECT_TRUE(FreeLibrary(usual));
    std::filesystem::remove_all(base);
}

CIMTYPE TypeOf(IWbemClassObject* c, const char16_t* property) {
    CIMTYPE type = 0;
    // Passing null for the value asks for the type alone. A property the class lacks fails here,
    // with its name in the message, and the 0 returned then matches none of the expected types.
    EXPECT_EQ(c->Get(property, 0, nullptr, &type, nullptr), WBEM_S_NO_ERROR)
        << plat::to_utf8(property);
    return type;
}

TEST_F(Module, ClassDefinitions) {
    // A repository of the test's own, so the definitions found are those just compiled from the
    // file.
    plat::wmi::Repository repository;
    std::string error;
    ASSERT_EQ(repository.compile_file(BinFolder() / "Wexley.mof", u"root\\cimv2", &error),
              WBEM_S_NO_ERROR)
        << error;
    plat::com::ComPtr<IWbemClassObject> scanner, discovery, firmware;
    ASSERT_EQ(repository.get_class(u"root\\cimv2", u"Tessel_BarcodeScanner", scanner.put()),
              WBEM_S_NO_ERROR);
    // Every attribute-backed property, of the type its kind needs.
    for (const MOFAttribute& a : MOFAttributeTable()) {
        const CIMTYPE expected = a.kind == MOFKind::Text     ? CIM_STRING
                                 : a.kind == MOFKind::Switch ? CIM_BOOLEAN
                                                             : CIM_UINT8;
        EXPECT_EQ(TypeOf(scanner.get(), a.property), expected) << plat::to_utf8(a.property);
    }
    for (const char16_t* p :
         {u"Description", u"Name", u"Caption", u"Status", u"MiddlewareDriverVersion",
          u"LastDecodeData", u"FirmwareUpdateStatus"})
        EXPECT_EQ(TypeOf(scanner.get(), p), CIM_STRING);
    for (const char16_t* p :
         {u"TotalDecodes", u"TotalGoodDecodes", u"FirmwareUpdateBlockCount",
          u"FirmwareUpdateTotalBlocks", u"FirmwareUpdateStatusCode", u"FirmwareUpdateStatusCodeEx"})
        EXPECT_EQ(TypeOf(scanner.get(), p), CIM_SINT32);
    SAFEARRAY* keys = nullptr;
    ASSERT_EQ(scanner->GetNames(nullptr, WBEM_FLAG_KEYS_ONLY, nullptr, &keys), WBEM_S_NO_ERROR);
    // Starts at -1, the bound of an empty array, so a call that sets nothing cannot pass the check
    // below.
    LONG upper = -1;
    SafeArrayGetUBound(keys, 1, &upper);
    // The array counts from 0, so an upper bound of 1 means two key properties; their names are
    // not compared.
    EXPECT_EQ(upper, 1);  // PartNumber and SerialNumber
    SafeArrayDestroy(keys);

    // The twelve methods, each answering ReturnValue.
    const struct {
        const char16_t* name;
        const char16_t* in;  // null: none
        CIMTYPE in_type;
        const char16_t* out;  // besides ReturnValue; null: none
    } methods[] = {
        {u"UpdateFirmware", u"filePath", CIM_STRING, nullptr},
        {u"StartNewFirmware", nullptr, 0, nullptr},
        {u"AbortFirmwareUpdate", nullptr, 0, nullptr},
        {u"ScanEnable", nullptr, 0, nullptr},
        {u"ScanDisable", nullptr, 0, nullptr},
        {u"RebootDevice", nullptr, 0, nullptr},
        {u"ControlBeeperLED", u"beeperLEDCode", CIM_SINT32, nullptr},
        {u"StoreAttributes", u"attributeSettings", CIM_STRING, nullptr},
        {u"GetAllAttributes", nullptr, 0, u"Attributes"},
        {u"GetAttributes", u"attNumberList", CIM_STRING, u"attValueList"},
        {u"SetAttributes", u"attributeSettings", CIM_STRING, nullptr},
        {u"UpdateAttribMetaFile", u"filePath", CIM_STRING, nullptr},
    };
    for (const auto& m : methods) {
        SCOPED_TRACE(plat::to_utf8(m.name));
        plat::com::ComPtr<IWbemClassObject> in, out;
        ASSERT_EQ(scanner->GetMethod(m.name, 0, in.put(), out.put()), WBEM_S_NO_ERROR);
        // A method without parameters must have no input object at all, not an empty one. This is
        // asserted first because the next step reads through the pointer.
        ASSERT_EQ(static_cast<bool>(in), m.in != nullptr);
        if (m.in) {
            EXPECT_EQ(TypeOf(in.get(), m.in), m.in_type);
        }
        // The output object is required of every method, since each one returns at least a
        // ReturnValue.
        ASSERT_TRUE(out);
        EXPECT_EQ(TypeOf(out.get(), u"ReturnValue"), CIM_SINT32);
        if (m.out) {
            EXPECT_EQ(TypeOf(out.get(), m.out), CIM_STRING);
        }
    }

    // The event classes.
    ASSERT_EQ(repository.get_class(u"root\\cimv2", u"WexleyDiscoveryEvent", discovery.put()),
              WBEM_S_NO_ERROR);
    ASSERT_EQ(repository.get_class(u"root\\cimv2", u"WexleyFirmwareUpdateEvent", firmware.put()),
              WBEM_S_NO_ERROR);
    for (IWbemClassObject* c : {discovery.get(), firmware.get()}) {
        // Compared with the exact code because InheritsFrom answers "no" with WBEM_S_FALSE, which
        // is also a success code and would pass a SUCCEEDED test.
        EXPECT_EQ(c->InheritsFrom(u"__ExtrinsicEvent"), WBEM_S_NO_ERROR);
        for (const char16_t* p : {u"EventData", u"PartNumber", u"SerialNumber"})
            EXPECT_EQ(TypeOf(c, p), CIM_STRING);
        EXPECT_EQ(TypeOf(c, u"Status"), CIM_SINT32);
    }
    // Only the firmware event is checked for these four; the loop above covers what both classes
    // share.
    for (const char16_t* p : {u"Type", u"SoftwareComponent", u"Progress", u"Size"})
        EXPECT_EQ(TypeOf(firmware.get(), p), CIM_SINT32);
}

}  // namespace
