// vxclient: the command-line client of the service. It is a client like any other: it
// creates the CVellicor object through COM, opens a session, runs one command and
// closes the session.
#include <grp.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base.h"
#include "platform/combase.h"
#include "platform/comchannel.h"
#include "platform/comobject.h"
#include "platform/text.h"
#include "vellicor_interface.h"

namespace {

constexpr const char* kUsage =
    R"(Usage: vxclient [--types T,T,...] [--app-handle N] <command>

Commands:
  scanners                      open a session, print "status <N>" and then the
                                scanner-list XML
  exec <opcode> [<inXML>]       run a command; print "status <N>" and then the
                                reply XML, if any
  exec-async <opcode> [<inXML>] run a command asynchronously; print "status <N>"
  listen [--count N] [--timeout S]
                                register for every event group and print one line
                                per event: "<EventName> <eventType> <XML>", the XML
                                on one line; events that carry binary data print
                                its size in bytes before the XML, IOEvent its data.
                                Says on standard error when it listens. Ends after
                                N events or S seconds (0, the default: until
                                interrupted); with both, S seconds that pass before
                                the N-th event are a time-out (exit code 6)

Numbers: an opcode, a type and the application handle are 32-bit signed numbers (a type
16-bit); N and S are 0 to 2147483647.

Options:
  --types T,T,...    scanner types of the session (default 1: every type)
  --app-handle N     the application handle given to Open and Close (default 0)
  -h, --help         this text

Exit codes: 0 for status 0, 1 for any other status, 2 for a wrong argument, 3 when
the service cannot be reached (or the machine root does not exist) or, while listening,
has gone, 4 when Open fails (it prints "open status <N>"), 5 when the service does not
admit this user, 6 when listen's time-out passed before its count of events came.
)";

constexpr int kExitOk = 0;
constexpr int kExitStatus = 1;
constexpr int kExitUsage = 2;
constexpr int kExitUnreachable = 3;
constexpr int kExitOpen = 4;
constexpr int kExitRefused = 5;
constexpr int kExitTimedOut = 6;

// Every event group of REGISTER_FOR_EVENTS.
constexpr const char16_t* kRegisterAll =
    u"<inArgs><cmdArgs><arg-int>6</arg-int><arg-int>1,2,4,8,16,32</arg-int></cmdArgs></inArgs>";
constexpr LONG kRegisterForEvents = 1001;
// Room for every scanner id the service can give out.
constexpr ULONG kScannerIdRoom = 255;

struct Options {
    std::vector<SHORT> types{1};
    LONG appHandle = 0;
    std::string command;
    std::vector<std::string> args;
    LONG opcode = 0;   // exec, exec-async
    long count = 0;    // listen: events to wait for (0: no limit)
    long timeout = 0;  // listen: seconds (0: no limit)
};

// A decimal number from min to max: an optional sign and digits, nothing else.
bool ParseLong(std::string_view text, long& value, long min = INT32_MIN, long max = INT32_MAX) {
    if (text.empty() || text.find_first_of(" \t\n") != std::string_view::npos) return false;
    std::string copy(text);
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(copy.c_str(), &end, 10);
    if (errno != 0 || end == copy.c_str() || *end != '\0' || v < min || v > max) return false;
    value = v;
    return true;
}

bool ParseTypes(std::string_view text, std::vector<SHORT>& types) {
    types.clear();
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        long value = 0;
        if (!ParseLong(text.substr(start, comma - start), value, INT16_MIN, INT16_MAX))
            return false;
        types.push_back(static_cast<SHORT>(value));
        if (comma == std::string_view::npos) return true;
        start = comma + 1;
    }
}

// Exit code of a usage error, after saying what is wrong and the usage.
int UsageError(const std::string& what) {
    std::fprintf(stderr, "vxclient: %s\n\n%s", what.c_str(), kUsage);
    return kExitUsage;
}

std::optional<int> ParseArgs(int argc, char** argv, Options& options) {
    std::vector<std::string_view> words(argv + 1, argv + argc);
    for (std::string_view w : words) {
        if (w == "--help" || w == "-h") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        }
    }
    std::size_t i = 0;
    for (; i < words.size() && words[i].starts_with("-"); ++i) {
        const std::string option(words[i]);
        if (option != "--types" && option != "--app-handle")
            return UsageError("unknown option " + option);
        if (i + 1 >= words.size()) return UsageError(option + " needs a value");
        long value = 0;
        if (option == "--types") {
            if (!ParseTypes(words[++i], options.types))
                return UsageError("--types needs numbers separated by commas");
        } else {
            if (!ParseLong(words[++i], value))
                return UsageError("--app-handle needs a number from -2147483648 to 2147483647 (" +
                                  std::string(words[i]) + ")");
            options.appHandle = static_cast<LONG>(value);
        }
    }
    if (i >= words.size()) return UsageError("a command is missing");
    options.command = words[i++];
    if (options.command == "listen") {
        for (; i < words.size(); ++i) {
            long* slot = words[i] == "--count"     ? &options.count
                         : words[i] == "--timeout" ? &options.timeout
                                                   : nullptr;
            if (slot == nullptr)
                return UsageError("unknown listen option " + std::string(words[i]));
            if (i + 1 >= words.size() || !ParseLong(words[i + 1], *slot, 0, INT32_MAX))
                return UsageError(std::string(words[i]) + " needs a number from 0 to 2147483647" +
                                  (i + 1 < words.size() ? " (" + std::string(words[i + 1]) + ")"
                                                        : std::string()));
            ++i;
        }
        return std::nullopt;
    }
    for (; i < words.size(); ++i) options.args.emplace_back(words[i]);
    if (options.command == "scanners") {
        if (!options.args.empty()) return UsageError("scanners takes no arguments");
    } else if (options.command == "exec" || options.command == "exec-async") {
        long opcode = 0;
        if (options.args.empty() || options.args.size() > 2)
            return UsageError(options.command + " needs an opcode and at most one inXML");
        if (!ParseLong(options.args[0], opcode))
            return UsageError("the opcode " + options.args[0] +
                              " is no number from -2147483648 to 2147483647");
        options.opcode = static_cast<LONG>(opcode);
    } else {
        return UsageError("unknown command " + options.command);
    }
    return std::nullopt;
}

std::string Utf8(BSTR text) {
    return plat::to_utf8(plat::bstr_view(text));
}

// The text on one line: every line break goes, with the indentation after it.
std::string OneLine(std::string_view text) {
    std::string line;
    line.reserve(text.size());
    bool skipIndent = false;
    for (char c : text) {
        if (c == '\r' || c == '\n') {
            skipIndent = true;
            continue;
        }
        if (skipIndent && (c == ' ' || c == '\t')) continue;
        skipIndent = false;
        line += c;
    }
    return line;
}

// ---- Event sink -------------------------------------------------------------------
class EventPrinter final : public plat::com::Object<EventPrinter, IDispatch> {
public:
    explicit EventPrinter(long limit) : limit_(limit) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        return Object::QueryInterface(riid == DIID_IVellicorEvents ? IID_IDispatch : riid, ppv);
    }
    HRESULT GetTypeInfoCount(UINT* count) override {
        if (count == nullptr) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                   UINT*) override {
        const VellicorEventDesc* event = FindVellicorEvent(id);
        if (event == nullptr) return DISP_E_MEMBERNOTFOUND;
        if (params == nullptr || params->cArgs != event->argCount) return DISP_E_BADPARAMCOUNT;
        std::string line = plat::to_utf8(event->name);
        std::string xml;
        for (UINT i = 0; i < event->argCount; ++i) {
            const VARIANT& arg = params->rgvarg[event->argCount - 1 - i];
            if (i == 0) {
                VARIANT type;
                VariantInit(&type);
                if (FAILED(VariantChangeType(&type, &arg, 0, VT_I4))) return DISP_E_TYPEMISMATCH;
                line += ' ' + std::to_string(type.lVal);
            } else if (event->types[i] == (VT_BYREF | VT_BSTR)) {
                if ((arg.vt & ~VT_BYREF) != VT_BSTR) return DISP_E_TYPEMISMATCH;
                xml = Utf8((arg.vt & VT_BYREF) != 0 ? *arg.pbstrVal : arg.bstrVal);
            } else if (event->types[i] == (VT_BYREF | VT_VARIANT)) {
                const VARIANT* data = (arg.vt & VT_BYREF) != 0 ? arg.pvarVal : &arg;
                ULONG size = 0;
                if (data != nullptr && (data->vt & VT_ARRAY) != 0 && data->parray != nullptr &&
                    data->parray->cDims == 1)
                    size = data->parray->rgsabound[0].cElements;
                line += ' ' + std::to_string(size);
            } else if (id == DISPID_IOEVENT) {
                VARIANT data;
                VariantInit(&data);
                if (FAILED(VariantChangeType(&data, &arg, 0, VT_I4))) return DISP_E_TYPEMISMATCH;
                line += ' ' + std::to_string(data.lVal);
            }
        }
        if (!xml.empty()) line += ' ' + OneLine(xml);
        std::lock_guard lock(mutex_);
        if (limit_ > 0 && seen_ >= limit_) return S_OK;
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        ++seen_;
        cv_.notify_all();
        return S_OK;
    }

    // The service's process has gone: no event will come.
    void ServiceGone() {
        std::lock_guard lock(mutex_);
        gone_ = true;
        cv_.notify_all();
    }

    enum class End { Events, Time, Gone };
    // Waits until the limit of events has come, seconds have passed (0: no bound on
    // either) or the service has gone.
    End Wait(long seconds) {
        std::unique_lock lock(mutex_);
        auto done = [&] { return gone_ || (limit_ > 0 && seen_ >= limit_); };
        if (seconds > 0)
            cv_.wait_for(lock, std::chrono::seconds(seconds), done);
        else
            cv_.wait(lock, done);
        if (gone_) return End::Gone;
        return limit_ > 0 && seen_ >= limit_ ? End::Events : End::Time;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    long limit_;
    long seen_ = 0;
    bool gone_ = false;
};

// ---- Session ------------------------------------------------------------------------
bool IsUnreachable(HRESULT hr) {
    return hr == RPC_E_DISCONNECTED || hr == RPC_E_TIMEOUT || hr == CO_E_SERVER_EXEC_FAILURE ||
           hr == REGDB_E_CLASSNOTREG || hr == CLASS_E_CLASSNOTAVAILABLE;
}

// The exit code of a call that failed as a call (not by its status), after saying so;
// none for a call that went through.
std::optional<int> CallFailed(HRESULT hr, const char* step) {
    if (SUCCEEDED(hr)) return std::nullopt;
    if (IsUnreachable(hr)) {
        std::fprintf(stderr, "vxclient: the service cannot be reached (%s: 0x%08X)\n", step,
                     static_cast<unsigned>(hr));
        return kExitUnreachable;
    }
    std::fprintf(stderr, "vxclient: %s failed (0x%08X)\n", step, static_cast<unsigned>(hr));
    return kExitStatus;
}

// Prints "status <N>" and the text (when there is any); the exit code of the status.
int Report(LONG status, BSTR text) {
    std::printf("status %ld\n", static_cast<long>(status));
    if (text != nullptr && SysStringLen(text) > 0) std::printf("%s\n", Utf8(text).c_str());
    return status == 0 ? kExitOk : kExitStatus;
}

int RunCommand(IVellicor* vellicor, const Options& options) {
    if (options.command == "scanners") {
        SAFEARRAY* ids = SafeArrayCreateVector(VT_I4, 0, kScannerIdRoom);
        SHORT count = 0;
        BSTR xml = nullptr;
        LONG status = 0;
        HRESULT hr = vellicor->GetScanners(&count, ids, &xml, &status);
        SafeArrayDestroy(ids);
        if (auto failed = CallFailed(hr, "GetScanners")) {
            SysFreeString(xml);
            return *failed;
        }
        int code = Report(status, xml);
        SysFreeString(xml);
        return code;
    }
    if (options.command == "exec" || options.command == "exec-async") {
        const LONG opcode = options.opcode;
        BSTR in = plat::alloc_bstr(options.args.size() > 1 ? plat::to_utf16(options.args[1])
                                                           : std::u16string());
        BSTR out = nullptr;
        LONG status = 0;
        HRESULT hr = options.command == "exec" ? vellicor->ExecCommand(opcode, &in, &out, &status)
                                               : vellicor->ExecCommandAsync(opcode, &in, &status);
        SysFreeString(in);
        if (auto failed = CallFailed(hr, "ExecCommand")) {
            SysFreeString(out);
            return *failed;
        }
        int code = Report(status, out);
        SysFreeString(out);
        return code;
    }

    // listen
    auto printer = plat::com::make<EventPrinter>(options.count);
    auto container = plat::com::ComPtr<IVellicor>(vellicor).as<IConnectionPointContainer>();
    plat::com::ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    HRESULT hr = container ? container->FindConnectionPoint(DIID_IVellicorEvents, point.put())
                           : E_NOINTERFACE;
    if (SUCCEEDED(hr)) hr = point->Advise(printer.get(), &cookie);
    if (auto failed = CallFailed(hr, "Advise")) return *failed;
    BSTR in = plat::alloc_bstr(kRegisterAll);
    BSTR out = nullptr;
    LONG status = 0;
    hr = vellicor->ExecCommand(kRegisterForEvents, &in, &out, &status);
    SysFreeString(in);
    SysFreeString(out);
    if (auto failed = CallFailed(hr, "ExecCommand")) return *failed;
    if (status != 0) {
        std::printf("status %ld\n", static_cast<long>(status));
        point->Unadvise(cookie);
        return kExitStatus;
    }
    std::fputs("vxclient: listening to every event group\n", stderr);
    plat::com::DisconnectNotice gone(vellicor, [&printer] { printer->ServiceGone(); });
    const EventPrinter::End end = printer->Wait(options.timeout);
    if (end == EventPrinter::End::Gone) {
        std::fputs("vxclient: the service has gone (its connection closed)\n", stderr);
        return kExitUnreachable;
    }
    point->Unadvise(cookie);
    if (end == EventPrinter::End::Time && options.count > 0) {
        std::fprintf(stderr, "vxclient: %ld s passed before %ld event(s) came\n", options.timeout,
                     options.count);
        return kExitTimedOut;
    }
    return kExitOk;
}

int Run(const Options& options) {
    RegisterVellicorInterfaces();
    plat::com::ComPtr<IVellicor> vellicor;
    HRESULT hr = CoCreateInstance(CLSID_Vellicor, nullptr, CLSCTX_LOCAL_SERVER, IID_IVellicor,
                                  vellicor.put_void());
    if (hr == E_ACCESSDENIED) {
        const std::string group = plat::com::service_group_name();
        if (::getgrnam(group.c_str()) != nullptr)
            std::fprintf(stderr,
                         "vxclient: the service refused this user: only members of the group "
                         "\"%s\" may use it (an administrator adds a user to it)\n",
                         group.c_str());
        else
            std::fprintf(stderr,
                         "vxclient: the service refused this user: the group \"%s\" whose members "
                         "may use it does not exist here, so nobody but the service's own user "
                         "may (an administrator creates it: groupadd --system %s, then adds the "
                         "user to it)\n",
                         group.c_str(), group.c_str());
        return kExitRefused;
    }
    if (hr == CO_E_LAUNCH_PERMSSION_DENIED) {
        std::fputs(
            "vxclient: the service is not running, and only the administrator may start "
            "it: an administrator starts it as a system service (vxsc start Vellicor) "
            "or runs a client as root\n",
            stderr);
        return kExitUnreachable;
    }
    if (FAILED(hr)) {
        std::fprintf(stderr, "vxclient: the service cannot be reached (0x%08X)\n",
                     static_cast<unsigned>(hr));
        return kExitUnreachable;
    }

    SAFEARRAY* types = SafeArrayCreateVector(VT_I2, 0, static_cast<ULONG>(options.types.size()));
    if (types == nullptr) return kExitStatus;
    SHORT* data = nullptr;
    if (SUCCEEDED(SafeArrayAccessData(types, reinterpret_cast<void**>(&data)))) {
        std::copy(options.types.begin(), options.types.end(), data);
        SafeArrayUnaccessData(types);
    }
    LONG status = 0;
    hr =
        vellicor->Open(options.appHandle, types, static_cast<SHORT>(options.types.size()), &status);
    SafeArrayDestroy(types);
    if (auto failed = CallFailed(hr, "Open")) return *failed;
    if (status != 0) {
        std::printf("open status %ld\n", static_cast<long>(status));
        return kExitOpen;
    }

    const int code = RunCommand(vellicor.get(), options);
    if (code != kExitUnreachable) vellicor->Close(options.appHandle, &status);
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (auto code = ParseArgs(argc, argv, options)) return *code;
    // A mistyped PLATFORM_ROOT is said as such, and nothing is made there.
    const std::filesystem::path root = plat::machine_root_path();
    std::error_code error;
    if (!std::filesystem::is_directory(root, error)) {
        std::fprintf(stderr, "vxclient: the machine root %s does not exist (PLATFORM_ROOT)\n",
                     root.c_str());
        return kExitUnreachable;
    }
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return kExitUnreachable;
    const int code = Run(options);
    CoUninitialize();
    return code;
}
