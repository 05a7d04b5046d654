// The module beside the service: loading and freeing it does nothing (the service's
// loader loads and frees every library beside it), and the class definitions it brings
// for the WMI host describe every property its records and lists use.
#include <cstdlib>

#include "MOFProperties.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/wmi.h"
#include "wexley_test_support.h"

namespace {

using namespace wexley_test;

std::filesystem::path BinFolder() {
    const char* bin = std::getenv("VX_BIN_DIR");
    return bin ? std::filesystem::path(bin) : std::filesystem::path();
}

using Module = WexleyTest;

TEST_F(Module, LoadingAndFreeingIsHarmless) {
    const auto path = plat::to_utf16((BinFolder() / "Wexley.so").string());
    const auto handles = plat::live_handle_count();
    HMODULE module = LoadLibraryW(path.c_str());
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(GetProcAddress(module, "GetPlugInName"), nullptr);  // not a transport
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_FALSE(std::filesystem::exists(folder / "wexley.log"));
    EXPECT_EQ(plat::live_handle_count(), handles);
}

CIMTYPE TypeOf(IWbemClassObject* c, const char16_t* property) {
    CIMTYPE type = 0;
    EXPECT_EQ(c->Get(property, 0, nullptr, &type, nullptr), WBEM_S_NO_ERROR)
        << plat::to_utf8(property);
    return type;
}

TEST_F(Module, ClassDefinitions) {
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
    LONG upper = -1;
    SafeArrayGetUBound(keys, 1, &upper);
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
        ASSERT_EQ(static_cast<bool>(in), m.in != nullptr);
        if (m.in) {
            EXPECT_EQ(TypeOf(in.get(), m.in), m.in_type);
        }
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
        EXPECT_EQ(c->InheritsFrom(u"__ExtrinsicEvent"), WBEM_S_NO_ERROR);
        for (const char16_t* p : {u"EventData", u"PartNumber", u"SerialNumber"})
            EXPECT_EQ(TypeOf(c, p), CIM_STRING);
        EXPECT_EQ(TypeOf(c, u"Status"), CIM_SINT32);
    }
    for (const char16_t* p : {u"Type", u"SoftwareComponent", u"Progress", u"Size"})
        EXPECT_EQ(TypeOf(firmware.get(), p), CIM_SINT32);
}

}  // namespace
