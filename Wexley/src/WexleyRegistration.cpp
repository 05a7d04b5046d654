// Self-registration: the module's AppID, its three creatable classes and its type
// library's record, machine-wide under HKEY_CLASSES_ROOT. Registration writes the AppID,
// the classes in object-map order and the type library; unregistration removes the
// classes, the type library and then the AppID. The first failing step ends the run.
#include <string>

#include "ComBoundary.h"
#include "platform/io.h"
#include "platform/regscript.h"
#include "wexley_exports.h"

namespace {

using plat::RegistryScript;
using plat::script_key;
using plat::ScriptKey;
using Removal = ScriptKey::Removal;

constexpr const char16_t* kAppId = u"{22496437-402F-4036-81FB-40276039378C}";
constexpr const char16_t* kLibId = u"{DC318EB5-7881-457D-9452-FDB708DF6F63}";
constexpr const char16_t* kDispatchProxyStub = u"{00020424-0000-0000-C000-000000000046}";

struct ClassEntry {
    const char16_t* clsid;
    const char16_t* progId;
    const char16_t* versionIndependentProgId;
    const char16_t* friendlyName;
    const char16_t* threadingModel;
    bool programmable;
};

// The object map's classes, in its order.
constexpr ClassEntry kClasses[] = {
    {u"{98A7E4CD-4D50-4051-B702-8E506D8BCBF9}", u"wexley.VellicorEventSink.1",
     u"wexley.VellicorEventSink", u"VellicorEventSink Class", u"Free", true},
    {u"{3D9714B6-BE21-4806-B0C6-C4235637D99C}", u"wexley.EventProv.1", u"wexley.EventProv",
     u"EventProv Class", u"Both", false},
    {u"{D1DE0683-041E-4E7C-A6E1-0CC505195D58}", u"wexley.FwupEventProv.1", u"wexley.FwupEventProv",
     u"FwupEventProv Class", u"Both", false},
};

// The type library's dual interfaces.
constexpr std::pair<const char16_t*, const char16_t*> kInterfaces[] = {
    {u"{AC7C6F4A-64CD-40C3-8069-21F913881570}", u"IRouterEventSink"},
    {u"{C47CE5A1-34B8-48E2-87F9-DC23957AFF0C}", u"IVellicorEventSink"},
};

RegistryScript AppIdScript() {
    ScriptKey root = script_key(u"AppID", Removal::NoRemove);
    root.children.push_back(script_key(kAppId, u"wexley"));
    ScriptKey dll = script_key(u"wexley.DLL");
    dll.values.emplace_back(u"AppID", kAppId);
    root.children.push_back(std::move(dll));
    return {std::move(root)};
}

RegistryScript ClassScript(const ClassEntry& c, const std::u16string& modulePath) {
    ScriptKey progId = script_key(c.progId, c.friendlyName);
    progId.children.push_back(script_key(u"CLSID", c.clsid));
    ScriptKey independent = script_key(c.versionIndependentProgId, c.friendlyName);
    independent.children.push_back(script_key(u"CLSID", c.clsid));
    independent.children.push_back(script_key(u"CurVer", c.progId));
    ScriptKey cls = script_key(c.clsid, c.friendlyName, Removal::Replace);
    cls.children.push_back(script_key(u"ProgID", c.progId));
    cls.children.push_back(script_key(u"VersionIndependentProgID", c.versionIndependentProgId));
    if (c.programmable) cls.children.push_back(script_key(u"Programmable", Removal::Replace));
    ScriptKey server = script_key(u"InprocServer32", modulePath);
    server.values.emplace_back(u"ThreadingModel", c.threadingModel);
    cls.children.push_back(std::move(server));
    cls.values.emplace_back(u"AppID", kAppId);
    cls.children.push_back(script_key(u"TypeLib", kLibId));
    ScriptKey clsidRoot = script_key(u"CLSID", Removal::NoRemove);
    clsidRoot.children.push_back(std::move(cls));
    return {std::move(progId), std::move(independent), std::move(clsidRoot)};
}

// What registering the type library records: the library and its dual interfaces.
RegistryScript TypeLibScript(const std::u16string& modulePath) {
    ScriptKey version = script_key(u"1.0", u"wexley 1.0 Type Library");
    ScriptKey lcid = script_key(u"0");
    lcid.children.push_back(script_key(u"win64", modulePath));
    version.children.push_back(std::move(lcid));
    version.children.push_back(script_key(u"FLAGS", u"0"));
    version.children.push_back(script_key(u"HELPDIR", u""));
    ScriptKey library = script_key(kLibId);
    library.children.push_back(std::move(version));
    ScriptKey typeLibRoot = script_key(u"TypeLib", Removal::NoRemove);
    typeLibRoot.children.push_back(std::move(library));
    ScriptKey interfaceRoot = script_key(u"Interface", Removal::NoRemove);
    for (const auto& [iid, name] : kInterfaces) {
        ScriptKey itf = script_key(iid, name);
        itf.children.push_back(script_key(u"ProxyStubClsid32", kDispatchProxyStub));
        ScriptKey typeLib = script_key(u"TypeLib", kLibId);
        typeLib.values.emplace_back(u"Version", u"1.0");
        itf.children.push_back(std::move(typeLib));
        interfaceRoot.children.push_back(std::move(itf));
    }
    return {std::move(typeLibRoot), std::move(interfaceRoot)};
}

// The full path of the module's own file, found by an address inside it, so that the
// module registers under whatever name its file has.
HRESULT ModulePath(std::u16string& path) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&ModulePath), &module))
        return HRESULT_FROM_WIN32(GetLastError());
    WCHAR buffer[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(module, buffer, MAX_PATH);
    if (n == 0) return HRESULT_FROM_WIN32(GetLastError());
    if (n >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);  // cut short
    path.assign(buffer, n);
    return S_OK;
}

}  // namespace

extern "C" {

HRESULT DllRegisterServer() {
    return NoThrow([&]() -> HRESULT {
        std::u16string path;
        HRESULT hr = ModulePath(path);
        if (SUCCEEDED(hr)) hr = plat::ApplyRegistryScript(HKEY_CLASSES_ROOT, AppIdScript(), true);
        for (const ClassEntry& c : kClasses)
            if (SUCCEEDED(hr))
                hr = plat::ApplyRegistryScript(HKEY_CLASSES_ROOT, ClassScript(c, path), true);
        if (SUCCEEDED(hr))
            hr = plat::ApplyRegistryScript(HKEY_CLASSES_ROOT, TypeLibScript(path), true);
        return hr;
    });
}

HRESULT DllUnregisterServer() {
    return NoThrow([&]() -> HRESULT {
        std::u16string path;
        HRESULT hr = ModulePath(path);
        for (const ClassEntry& c : kClasses)
            if (SUCCEEDED(hr))
                hr = plat::ApplyRegistryScript(HKEY_CLASSES_ROOT, ClassScript(c, path), false);
        if (SUCCEEDED(hr))
            hr = plat::ApplyRegistryScript(HKEY_CLASSES_ROOT, TypeLibScript(path), false);
        if (SUCCEEDED(hr)) hr = plat::ApplyRegistryScript(HKEY_CLASSES_ROOT, AppIdScript(), false);
        return hr;
    });
}

}  // extern "C"
