// vxwmihost: the WMI host. It loads a provider module (Wexley.so beside the program by
// default), compiles the module's classes into its repository, calls the module's
// registration exports and serves the registered providers to other processes through
// the broker (vxwmi and every other IWbemLocator client). SIGTERM or SIGINT stops it:
// the broker ends its calls and queries, the unregistration exports take the providers
// down (joining their threads), and the module is unloaded once it answers
// DllCanUnloadNow with S_OK.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/base.h"
#include "platform/combase.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/text.h"
#include "platform/wmi.h"
#include "wexley_interface.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage = R"(Usage: vxwmihost [--module PATH] [--mof PATH]

Serves the WMI providers of a module to other processes until SIGTERM or SIGINT.

Options:
  --module PATH  the provider module (default: Wexley.so beside this program)
  --mof PATH     the classes it serves (default: Wexley.mof beside the module)
  -h, --help     this text

Prints "ready" on standard output once it serves, and what it does on standard error.
It runs in the machine root's log folder, where the provider writes its log (wexley.log).
Exit codes: 0 after a clean stop, 2 for a wrong argument, 3 for the module, 4 when the
broker cannot be published (another host runs in the machine root), 5 when the module
could not be unloaded cleanly, 6 for the classes.
)";

constexpr int kExitClasses = 6;
constexpr int kExitModule = 3;
constexpr int kExitBroker = 4;
constexpr int kExitUnclean = 5;
constexpr int kExitUsage = 2;

HANDLE g_stop = nullptr;

BOOL OnConsoleControl(DWORD) {
    if (g_stop) SetEvent(g_stop);
    return TRUE;
}

void Say(const std::string& text) {
    std::fprintf(stderr, "vxwmihost: %s\n", text.c_str());
    std::fflush(stderr);
}

std::string Hr(HRESULT hr) {
    return plat::wmi::error_name(hr);
}

fs::path ProgramFolder() {
    WCHAR path[4096] = {};
    const DWORD n = GetModuleFileNameW(nullptr, path, 4096);
    if (n == 0 || n >= 4096) return fs::current_path();
    return plat::to_fs_path(std::u16string_view(path, n)).parent_path();
}

// The module's exports, bound by name.
struct Exports {
    PFN_RegisterDecoupledProvider registerInstance = nullptr;
    PFN_RegisterEventProvider registerDiscovery = nullptr;
    PFN_RegisterEventProvider registerFirmware = nullptr;
    PFN_UnRegisterDecoupledProvider unregisterInstance = nullptr;
    PFN_UnRegisterEventProvider unregisterDiscovery = nullptr;
    PFN_UnRegisterEventProvider unregisterFirmware = nullptr;
    PFN_DllCanUnloadNow canUnloadNow = nullptr;

    template <class F>
    static bool Bind(HMODULE module, const char* name, F& out) {
        out = reinterpret_cast<F>(GetProcAddress(module, name));
        if (!out) Say(std::string("the module lacks ") + name);
        return out != nullptr;
    }
    // In the order of WEXLEY_EXPORT_NAMES.
    bool BindAll(HMODULE m) {
        bool ok = Bind(m, WEXLEY_EXPORT_NAMES[0], registerInstance);
        ok &= Bind(m, WEXLEY_EXPORT_NAMES[1], registerDiscovery);
        ok &= Bind(m, WEXLEY_EXPORT_NAMES[2], registerFirmware);
        ok &= Bind(m, WEXLEY_EXPORT_NAMES[3], unregisterInstance);
        ok &= Bind(m, WEXLEY_EXPORT_NAMES[4], unregisterDiscovery);
        ok &= Bind(m, WEXLEY_EXPORT_NAMES[5], unregisterFirmware);
        ok &= Bind(m, WEXLEY_EXPORT_NAMES[6], canUnloadNow);
        return ok;
    }
};

// What the registration exports handed out, for the unregistration exports.
struct Registrations {
    IWbemDecoupledRegistrar* instance = nullptr;
    IWbemDecoupledRegistrar* discovery = nullptr;
    IWbemDecoupledBasicEventProvider* discoveryEvents = nullptr;
    IWbemDecoupledRegistrar* firmware = nullptr;
    IWbemDecoupledBasicEventProvider* firmwareEvents = nullptr;
};

void Register(const Exports& e, Registrations& r) {
    HRESULT hr = e.registerInstance(&r.instance);
    if (FAILED(hr)) Say("RegisterDecoupledProvider failed: " + Hr(hr));
    hr = e.registerDiscovery(&r.discovery, &r.discoveryEvents);
    if (FAILED(hr)) Say("RegisterDiscoveryEventProvider failed: " + Hr(hr));
    hr = e.registerFirmware(&r.firmware, &r.firmwareEvents);
    if (FAILED(hr)) Say("RegisterFwUpdateEventProvider failed: " + Hr(hr));
}

void Unregister(const Exports& e, Registrations& r) {
    // The instance provider first: it closes the session that feeds the event providers.
    HRESULT hr = e.unregisterInstance(r.instance);
    if (FAILED(hr)) Say("UnRegisterDecoupledProvider: " + Hr(hr));
    hr = e.unregisterDiscovery(r.discovery, r.discoveryEvents);
    if (FAILED(hr)) Say("UnRegisterDiscoveryEventProvider: " + Hr(hr));
    hr = e.unregisterFirmware(r.firmware, r.firmwareEvents);
    if (FAILED(hr)) Say("UnRegisterFwUpdateEventProvider: " + Hr(hr));
    r = {};
}

// Unloads the module when it allows it; true when it was unloaded.
bool Unload(HMODULE module, const Exports& e) {
    const HRESULT hr = e.canUnloadNow();
    if (hr != S_OK) {
        Say("the module is still in use (DllCanUnloadNow " + Hr(hr) + "); not unloaded");
        return false;
    }
    FreeLibrary(module);
    Say("module unloaded");
    return true;
}

int Serve(const fs::path& modulePath, const fs::path& mofPath) {
    plat::wmi::Repository repository;
    std::string error;
    HRESULT hr = repository.compile_file(mofPath, u"root\\cimv2", &error);
    if (FAILED(hr)) {
        Say("the classes of " + mofPath.string() + " cannot be read: " + error + " (" + Hr(hr) +
            ")");
        return kExitClasses;
    }
    HMODULE module = LoadLibraryW(plat::to_utf16(modulePath.string()).c_str());
    if (!module) {
        Say("cannot load " + modulePath.string());
        return kExitModule;
    }
    Exports exports;
    if (!exports.BindAll(module)) {
        FreeLibrary(module);
        return kExitModule;
    }
    Registrations registrations;
    Register(exports, registrations);

    plat::wmi::Broker broker(repository);
    hr = broker.start();
    if (FAILED(hr)) {
        Say("cannot publish the broker: " + Hr(hr));
        Unregister(exports, registrations);
        Unload(module, exports);
        return kExitBroker;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    Say("serving " + modulePath.filename().string());

    // Until a stop is asked for; the wait is renewed, never spun.
    while (WaitForSingleObject(g_stop, 60000) == WAIT_TIMEOUT) {
    }
    Say("stopping");
    const bool drained = broker.stop();
    if (!drained) Say("calls still running after the bound; the module stays loaded");
    Unregister(exports, registrations);
    Say("providers unregistered");
    const bool unloaded = drained && Unload(module, exports);
    return unloaded ? 0 : kExitUnclean;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path modulePath, mofPath;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if ((arg == "--module" || arg == "--mof") && i + 1 < argc) {
            (arg == "--module" ? modulePath : mofPath) = argv[++i];
            continue;
        }
        const std::string what = arg == "--module" || arg == "--mof"
                                     ? std::string(arg) + " needs a value"
                                 : arg.starts_with("-") ? "unknown option " + std::string(arg)
                                                        : "unexpected argument " + std::string(arg);
        std::fprintf(stderr, "vxwmihost: %s\n\n%s", what.c_str(), kUsage);
        return kExitUsage;
    }
    if (modulePath.empty()) modulePath = ProgramFolder() / "Wexley.so";
    if (mofPath.empty()) mofPath = modulePath.parent_path() / "Wexley.mof";
    std::error_code error;
    modulePath = fs::absolute(modulePath, error);
    mofPath = fs::absolute(mofPath, error);
    // A module that is not there is the module's fault, not its classes' (which are
    // looked for beside it).
    if (!fs::is_regular_file(modulePath, error)) {
        Say("cannot load " + modulePath.string());
        return kExitModule;
    }
    // The provider's log goes to the current folder: the machine root's log folder, not
    // wherever the host was started.
    fs::current_path(plat::machine_path("log"), error);

    // One host per machine root: its providers and its broker are the machine's.
    HANDLE single = CreateMutexW(nullptr, FALSE, u"VxWmiHost");
    if (!single || GetLastError() == ERROR_ALREADY_EXISTS) {
        Say("another WMI host is running");
        if (single) CloseHandle(single);
        return kExitBroker;
    }
    g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!g_stop) return kExitModule;
    SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return kExitBroker;
    const int code = Serve(modulePath, mofPath);
    CoUninitialize();
    SetConsoleCtrlHandler(&OnConsoleControl, FALSE);
    CloseHandle(g_stop);
    CloseHandle(single);
    Say(code == 0 ? "stopped" : "stopped with code " + std::to_string(code));
    return code;
}
