// vxwmi: the command-line client of the WMI host. It does what a person does with WMI:
// list the instances of a class, get one by its path, change its writable properties,
// call a method with named arguments, and watch an event class. It reaches the host
// through IWbemLocator like any other WMI client.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "VariantHolder.h"
#include "platform/base.h"
#include "platform/combase.h"
#include "platform/comchannel.h"
#include "platform/comutil.h"
#include "platform/kernel.h"
#include "platform/text.h"
#include "platform/wmi.h"

namespace {

constexpr const char* kUsage =
    R"usage(Usage: vxwmi [--namespace NS] [--impersonation LEVEL] <command>

Commands:
  list <Class>                    every instance of the class: its path, then one
                                  line per property ("  Name = value")
  get <path>                      one instance by its object path, as list shows it
  set <path> Name=value ...       changes properties of the instance and puts it back
  call <path> <Method> [Name=value ...]
                                  calls a method with named in-parameters; prints each
                                  out-parameter ("Name = value")
  watch <EventClass> [--count N] [--timeout S]
                                  prints each event as it arrives, one line each:
                                  "<EventClass> Name=value ..."; ends after N events,
                                  S seconds, or SIGINT / SIGTERM

Values are written as MOF writes them: text as it is (or in double quotes), numbers in
decimal, TRUE / FALSE for booleans, NULL for no value. Paths as WMI writes them:
  Tessel_BarcodeScanner.PartNumber="HH-1000",SerialNumber="VX-1"

Options:
  --namespace NS         the namespace (default root\cimv2)
  --impersonation LEVEL  anonymous, identify, impersonate (default) or delegate: how
                         far the providers may act for this client
  -h, --help             this text

Exit codes: 0 success, 1 a WMI error (printed as "error: <name> (0x........)"), 2 a
wrong argument, 3 no WMI host running, 5 the host does not admit this user.
)usage";

constexpr int kExitOk = 0;
constexpr int kExitWmi = 1;
constexpr int kExitNoHost = 3;
constexpr int kExitUsage = 2;
constexpr int kExitRefused = 5;

using plat::com::ComPtr;

struct Options {
    std::u16string ns = u"root\\cimv2";
    DWORD impersonation = RPC_C_IMP_LEVEL_IMPERSONATE;
    std::string command;
    std::vector<std::string> args;
    long count = 0;
    long timeout = 0;
};

int Fail(HRESULT hr, const std::string& what = {}) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    std::fprintf(stderr, "error: %s (%s)%s%s\n", plat::wmi::error_name(hr).c_str(), code,
                 what.empty() ? "" : ": ", what.c_str());
    return kExitWmi;
}

bool ParseLong(std::string_view text, long& value) {
    if (text.empty()) return false;
    const std::string copy(text);
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(copy.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < 0) return false;
    value = v;
    return true;
}

// ---- Values ----------------------------------------------------------------------------

std::string Quote(std::u16string_view text) {
    std::string out = "\"";
    for (char c : plat::to_utf8(text)) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += c;
        }
    }
    return out + "\"";
}

std::string ValueText(const VARIANT& v) {
    switch (v.vt) {
        case VT_EMPTY:
        case VT_NULL:
            return "NULL";
        case VT_BSTR:
            return Quote(plat::bstr_view(v.bstrVal));
        case VT_BOOL:
            return v.boolVal ? "TRUE" : "FALSE";
        case VT_UI1:
            return std::to_string(v.bVal);
        case VT_I2:
            return std::to_string(v.iVal);
        case VT_I4:
            return std::to_string(v.lVal);
        case VT_R4:
            return std::to_string(v.fltVal);
        case VT_R8:
            return std::to_string(v.dblVal);
        default:
            return "?";
    }
}

// text as a value of the CIM type; false when it is none.
bool ParseValue(CIMTYPE type, std::string text, VARIANT& out) {
    VariantInit(&out);
    if (text == "NULL") {
        out.vt = VT_NULL;
        return true;
    }
    auto integer = [&](long long lo, long long hi, long long& v) {
        if (text.empty()) return false;
        char* end = nullptr;
        errno = 0;
        v = std::strtoll(text.c_str(), &end, 10);
        return errno == 0 && *end == '\0' && v >= lo && v <= hi;
    };
    long long v = 0;
    switch (type) {
        case CIM_BOOLEAN:
            if (plat::iequals16(plat::to_utf16(text), u"TRUE") || text == "1") {
                out.vt = VT_BOOL;
                out.boolVal = VARIANT_TRUE;
                return true;
            }
            if (plat::iequals16(plat::to_utf16(text), u"FALSE") || text == "0") {
                out.vt = VT_BOOL;
                out.boolVal = VARIANT_FALSE;
                return true;
            }
            return false;
        case CIM_UINT8:
            if (!integer(0, 255, v)) return false;
            out.vt = VT_UI1;
            out.bVal = static_cast<BYTE>(v);
            return true;
        case CIM_SINT8:
        case CIM_SINT16:
        case CIM_CHAR16:
            if (!integer(type == CIM_SINT8 ? -128 : std::numeric_limits<SHORT>::min(),
                         type == CIM_SINT8 ? 127 : std::numeric_limits<SHORT>::max(), v))
                return false;
            out.vt = VT_I2;
            out.iVal = static_cast<SHORT>(v);
            return true;
        case CIM_UINT16:
        case CIM_SINT32:
        case CIM_UINT32:
            if (!integer(type == CIM_SINT32 ? std::numeric_limits<LONG>::min() : 0,
                         type == CIM_UINT16   ? 65535
                         : type == CIM_SINT32 ? std::numeric_limits<LONG>::max()
                                              : std::numeric_limits<std::uint32_t>::max(),
                         v))
                return false;
            out.vt = VT_I4;
            out.lVal = static_cast<LONG>(v);
            return true;
        case CIM_REAL32:
        case CIM_REAL64: {
            char* end = nullptr;
            const double d = std::strtod(text.c_str(), &end);
            if (text.empty() || *end != '\0') return false;
            if (type == CIM_REAL32) {
                out.vt = VT_R4;
                out.fltVal = static_cast<float>(d);
            } else {
                out.vt = VT_R8;
                out.dblVal = d;
            }
            return true;
        }
        default:  // strings, 64-bit numbers and dates are text
            if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
                text = text.substr(1, text.size() - 2);
            out.vt = VT_BSTR;
            out.bstrVal = plat::alloc_bstr(plat::to_utf16(text));
            return out.bstrVal != nullptr;
    }
}

// Puts "Name=value" into object, by the property's declared type.
HRESULT PutAssignment(IWbemClassObject* object, const std::string& assignment) {
    const auto eq = assignment.find('=');
    if (eq == std::string::npos || eq == 0) {
        std::fprintf(stderr, "error: \"%s\" is no Name=value\n", assignment.c_str());
        return WBEM_E_INVALID_PARAMETER;
    }
    const std::u16string name = plat::to_utf16(assignment.substr(0, eq));
    CIMTYPE type = 0;
    HRESULT hr = object->Get(name.c_str(), 0, nullptr, &type, nullptr);
    if (FAILED(hr)) {
        std::fprintf(stderr, "error: no property %s\n", assignment.substr(0, eq).c_str());
        return hr;
    }
    CVariant value;
    if (!ParseValue(type, assignment.substr(eq + 1), *value)) {
        std::fprintf(stderr, "error: \"%s\" is no value of %s\n", assignment.substr(eq + 1).c_str(),
                     assignment.substr(0, eq).c_str());
        return WBEM_E_TYPE_MISMATCH;
    }
    return object->Put(name.c_str(), 0, value.get(), 0);
}

// ---- Printing ----------------------------------------------------------------------------

std::u16string StringProperty(IWbemClassObject* object, const char16_t* name) {
    CVariant v;
    std::u16string text;
    if (SUCCEEDED(object->Get(name, 0, v.get(), nullptr, nullptr)) && (*v).vt == VT_BSTR)
        text = plat::bstr_view((*v).bstrVal);
    return text;
}

// Each non-system property: (name, value text).
std::vector<std::pair<std::string, std::string>> Properties(IWbemClassObject* object) {
    std::vector<std::pair<std::string, std::string>> out;
    SAFEARRAY* names = nullptr;
    if (FAILED(object->GetNames(nullptr, WBEM_FLAG_NONSYSTEM_ONLY, nullptr, &names))) return out;
    const OwnedSafeArray heldNames(names);
    LONG upper = -1;
    SafeArrayGetUBound(names, 1, &upper);
    for (LONG i = 0; i <= upper; ++i) {
        BSTR name = nullptr;
        if (FAILED(SafeArrayGetElement(names, &i, &name))) continue;
        const _bstr_t holder(name, false);
        CVariant v;
        object->Get(holder, 0, v.get(), nullptr, nullptr);
        out.emplace_back(plat::to_utf8(holder.view()), ValueText(*v));
    }
    return out;
}

void PrintInstance(IWbemClassObject* object) {
    std::printf("%s\n", plat::to_utf8(StringProperty(object, u"__RELPATH")).c_str());
    for (const auto& [name, value] : Properties(object))
        std::printf("  %s = %s\n", name.c_str(), value.c_str());
    std::fflush(stdout);
}

// ---- Commands ---------------------------------------------------------------------------

int List(IWbemServices* services, const std::string& cls) {
    ComPtr<IEnumWbemClassObject> items;
    const _bstr_t name(cls.c_str());
    HRESULT hr = services->CreateInstanceEnum(name, WBEM_FLAG_FORWARD_ONLY, nullptr, items.put());
    if (FAILED(hr)) return Fail(hr, "list " + cls);
    for (;;) {
        IWbemClassObject* object = nullptr;
        ULONG n = 0;
        hr = items->Next(WBEM_INFINITE, 1, &object, &n);
        if (n == 0) break;
        const ComPtr<IWbemClassObject> held = ComPtr<IWbemClassObject>::attach(object);
        PrintInstance(held.get());
    }
    return FAILED(hr) ? Fail(hr, "list " + cls) : kExitOk;
}

int Get(IWbemServices* services, const std::string& path,
        ComPtr<IWbemClassObject>* keep = nullptr) {
    ComPtr<IWbemClassObject> object;
    const _bstr_t bpath(path.c_str());
    HRESULT hr = services->GetObject(bpath, 0, nullptr, object.put(), nullptr);
    if (FAILED(hr)) return Fail(hr, "get " + path);
    if (keep) {
        *keep = object;
        return kExitOk;
    }
    PrintInstance(object.get());
    return kExitOk;
}

int Set(IWbemServices* services, const std::string& path, const std::vector<std::string>& sets) {
    ComPtr<IWbemClassObject> object;
    if (int code = Get(services, path, &object); code != kExitOk) return code;
    for (const std::string& s : sets) {
        HRESULT hr = PutAssignment(object.get(), s);
        if (FAILED(hr)) return Fail(hr, "set " + s);
    }
    HRESULT hr = services->PutInstance(object.get(), WBEM_FLAG_UPDATE_ONLY, nullptr, nullptr);
    if (FAILED(hr)) return Fail(hr, "put " + path);
    std::printf("updated %s\n", path.c_str());
    return kExitOk;
}

// The class an object path names, read as WMI reads a path ([\\server\namespace:]Class
// [.keys]); WBEM_E_INVALID_OBJECT_PATH for text that is no path.
HRESULT ClassOfPath(const std::string& path, std::u16string& cls) {
    ComPtr<IWbemPath> parser;
    HRESULT hr = CoCreateInstance(CLSID_WbemDefPath, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemPath,
                                  parser.put_void());
    if (FAILED(hr)) return hr;
    const std::u16string text = plat::to_utf16(path);
    if (FAILED(parser->SetText(WBEMPATH_CREATE_ACCEPT_ALL, text.c_str())))
        return WBEM_E_INVALID_OBJECT_PATH;
    ULONG length = 0;
    hr = parser->GetClassName(&length, nullptr);
    if (FAILED(hr) || length == 0) return WBEM_E_INVALID_OBJECT_PATH;
    std::u16string name(length, u'\0');
    hr = parser->GetClassName(&length, name.data());
    if (FAILED(hr)) return WBEM_E_INVALID_OBJECT_PATH;
    name.resize(length > 0 ? length - 1 : 0);  // without the terminator
    if (name.empty()) return WBEM_E_INVALID_OBJECT_PATH;
    cls = std::move(name);
    return S_OK;
}

int Call(IWbemServices* services, const std::string& path, const std::string& method,
         const std::vector<std::string>& args) {
    // The in-parameters come from the method's signature in the class.
    const _bstr_t bpath(path.c_str()), bmethod(method.c_str());
    std::u16string cls;
    HRESULT hr = ClassOfPath(path, cls);
    if (FAILED(hr)) return Fail(hr, "call " + path);
    ComPtr<IWbemClassObject> classObject, signature, in, out;
    const _bstr_t bcls{std::u16string_view(cls)};
    hr = services->GetObject(bcls, 0, nullptr, classObject.put(), nullptr);
    if (FAILED(hr)) return Fail(hr, "class " + plat::to_utf8(cls));
    hr = classObject->GetMethod(bmethod, 0, signature.put(), nullptr);
    if (hr == WBEM_E_NOT_FOUND) return Fail(WBEM_E_INVALID_METHOD, method);
    if (FAILED(hr)) return Fail(hr, method);
    if (!args.empty()) {
        if (!signature) return Fail(WBEM_E_INVALID_METHOD_PARAMETERS, method + " takes none");
        hr = signature->SpawnInstance(0, in.put());
        if (FAILED(hr)) return Fail(hr);
        for (const std::string& a : args) {
            hr = PutAssignment(in.get(), a);
            if (FAILED(hr)) return Fail(hr, a);
        }
    }
    hr = services->ExecMethod(bpath, bmethod, 0, nullptr, in.get(), out.put(), nullptr);
    if (FAILED(hr)) return Fail(hr, "call " + method);
    if (out)
        for (const auto& [name, value] : Properties(out.get()))
            std::printf("%s = %s\n", name.c_str(), value.c_str());
    std::fflush(stdout);
    return kExitOk;
}

HANDLE g_stop = nullptr;

BOOL OnConsoleControl(DWORD) {
    if (g_stop) SetEvent(g_stop);
    return TRUE;
}

// Prints each event; signals done after the count or at the end of the query.
class EventPrinter final : public plat::com::Object<EventPrinter, IWbemObjectSink> {
public:
    EventPrinter(long count, HANDLE done) : remaining_(count), done_(done) {}
    HRESULT Indicate(LONG count, IWbemClassObject** objects) override {
        for (LONG i = 0; i < count; ++i) {
            std::string line = plat::to_utf8(StringProperty(objects[i], u"__CLASS"));
            for (const auto& [name, value] : Properties(objects[i]))
                line += " " + name + "=" + value;
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
            if (remaining_ > 0 && --remaining_ == 0) SetEvent(done_);
        }
        return WBEM_S_NO_ERROR;
    }
    HRESULT SetStatus(LONG flags, HRESULT result, BSTR, IWbemClassObject*) override {
        if (flags != WBEM_STATUS_COMPLETE) return WBEM_S_NO_ERROR;
        result_ = result;
        SetEvent(done_);
        return WBEM_S_NO_ERROR;
    }
    HRESULT result() const { return result_.load(); }

private:
    friend class plat::com::Object<EventPrinter, IWbemObjectSink>;
    ~EventPrinter() override = default;
    std::atomic<long> remaining_;
    HANDLE done_;
    std::atomic<HRESULT> result_{S_OK};
};

int Watch(IWbemServices* services, const std::string& cls, long count, long timeout) {
    const std::string query = "SELECT * FROM " + cls;
    const _bstr_t lang("WQL"), bquery(query.c_str());
    auto printer = plat::com::make<EventPrinter>(count, g_stop);
    HRESULT hr = services->ExecNotificationQueryAsync(lang, bquery, 0, nullptr, printer.get());
    if (FAILED(hr)) return Fail(hr, "watch " + cls);
    std::fprintf(stderr, "watching %s\n", cls.c_str());
    std::fflush(stderr);
    // Ends at the count, the end of the query, a signal, or the time-out (none for 0). The
    // time-out is waited in slices, so that no number of seconds overflows a wait's bound.
    constexpr DWORD kSlice = 60000;
    constexpr unsigned long long kLongest = 1000000000000ull;  // seconds: longer waits forever
    const unsigned long long total =
        std::min(static_cast<unsigned long long>(timeout), kLongest) * 1000u;
    for (unsigned long long left = total;;) {
        const DWORD bound = timeout > 0 && left < kSlice ? static_cast<DWORD>(left) : kSlice;
        if (WaitForSingleObject(g_stop, bound) != WAIT_TIMEOUT) break;
        if (timeout > 0 && (left -= bound) == 0) break;
    }
    services->CancelAsyncCall(printer.get());
    const HRESULT result = printer->result();
    return FAILED(result) && result != WBEM_E_CALL_CANCELLED ? Fail(result, "watch " + cls)
                                                             : kExitOk;
}

// False, with what is wrong in `wrong`, for arguments that make no call.
bool ParseArgs(int argc, char** argv, Options& o, std::string& wrong) {
    const auto fail = [&wrong](std::string what) {
        wrong = std::move(what);
        return false;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        const bool valued =
            a == "--namespace" || a == "--impersonation" || a == "--count" || a == "--timeout";
        if (valued && i + 1 >= argc) return fail(std::string(a) + " needs a value");
        if (a == "--namespace") {
            o.ns = plat::to_utf16(argv[++i]);
        } else if (a == "--impersonation") {
            const std::string_view l = argv[++i];
            if (l == "anonymous")
                o.impersonation = RPC_C_IMP_LEVEL_ANONYMOUS;
            else if (l == "identify")
                o.impersonation = RPC_C_IMP_LEVEL_IDENTIFY;
            else if (l == "impersonate")
                o.impersonation = RPC_C_IMP_LEVEL_IMPERSONATE;
            else if (l == "delegate")
                o.impersonation = RPC_C_IMP_LEVEL_DELEGATE;
            else
                return fail("unknown impersonation level " + std::string(l));
        } else if (a == "--count" || a == "--timeout") {
            if (!ParseLong(argv[++i], a == "--count" ? o.count : o.timeout))
                return fail(std::string(a) + " needs a number");
        } else if (a.starts_with("-")) {
            return fail("unknown option " + std::string(a));
        } else if (o.command.empty()) {
            o.command = a;
        } else {
            o.args.emplace_back(a);
        }
    }
    const std::size_t n = o.args.size();
    if (o.command == "list" || o.command == "get" || o.command == "watch")
        return n == 1 || fail(o.command + " takes one argument");
    if (o.command == "set") return n >= 2 || fail("set needs a path and Name=value");
    if (o.command == "call") return n >= 2 || fail("call needs a path and a method");
    return fail(o.command.empty() ? "a command is missing" : "unknown command " + o.command);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return kExitOk;
        }
    Options o;
    std::string wrong;
    if (!ParseArgs(argc, argv, o, wrong)) {
        std::fprintf(stderr, "vxwmi: %s\n\n%s", wrong.c_str(), kUsage);
        return kExitUsage;
    }
    // A mistyped PLATFORM_ROOT is said as such, and nothing is made there.
    std::error_code rootError;
    if (!std::filesystem::is_directory(plat::machine_root_path(), rootError)) {
        std::fprintf(stderr, "vxwmi: the machine root %s does not exist (PLATFORM_ROOT)\n",
                     plat::machine_root_path().c_str());
        return kExitNoHost;
    }
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return kExitNoHost;
    CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, o.impersonation,
                         nullptr, EOAC_NONE, nullptr);
    g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
    int code = kExitOk;
    {
        ComPtr<IWbemLocator> locator;
        ComPtr<IWbemServices> services;
        HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IWbemLocator, locator.put_void());
        const _bstr_t ns{std::u16string_view(o.ns)};
        if (SUCCEEDED(hr))
            hr = locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                        services.put());
        if (hr == WBEM_E_TRANSPORT_FAILURE) {
            std::fprintf(stderr, "error: no WMI host is running (vxwmihost)\n");
            code = kExitNoHost;
        } else if (hr == WBEM_E_ACCESS_DENIED) {
            const std::string group = plat::com::service_group_name();
            std::fprintf(stderr,
                         "vxwmi: the WMI host refused this user: only members of the group "
                         "\"%s\" may use it (an administrator adds a user to it)\n",
                         group.c_str());
            code = kExitRefused;
        } else if (FAILED(hr)) {
            code = Fail(hr, "connect " + plat::to_utf8(o.ns));
        } else {
            CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                              RPC_C_AUTHN_LEVEL_CALL, o.impersonation, nullptr, EOAC_NONE);
            if (o.command == "list")
                code = List(services.get(), o.args[0]);
            else if (o.command == "get")
                code = Get(services.get(), o.args[0]);
            else if (o.command == "set")
                code = Set(services.get(), o.args[0], {o.args.begin() + 1, o.args.end()});
            else if (o.command == "call")
                code =
                    Call(services.get(), o.args[0], o.args[1], {o.args.begin() + 2, o.args.end()});
            else
                code = Watch(services.get(), o.args[0], o.count, o.timeout);
        }
    }
    SetConsoleCtrlHandler(&OnConsoleControl, FALSE);
    CloseHandle(g_stop);
    CoUninitialize();
    return code;
}
