// vxsc: the service tool. Installs, starts, stops, queries and deletes services.
//
//   vxsc create <name> binPath= <path> [start= demand|auto|disabled] [depend= A/B]
//               [DisplayName= <text>] [error= ignore|normal|severe|critical] [obj= <account>]
//   vxsc start <name> [arguments...]
//   vxsc stop <name>
//   vxsc query [name]      (without a name: every installed service)
//   vxsc qc <name>
//   vxsc delete <name>
//
// Each command is one entry of kCommands.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/service.h"
#include "platform/text.h"
#include "tool_common.h"

using plat::to_utf16;
using plat::to_utf8;

namespace {

const char16_t* kServicesKey = u"SYSTEM\\CurrentControlSet\\Services";

// What the registry records of an installed service.
struct ServiceConfig {
    std::string name;
    DWORD type = 0;
    DWORD start_type = 0;
    DWORD error_control = 0;
    std::string binary_path;
    std::string load_order_group;
    DWORD tag = 0;
    std::string display_name;
    std::vector<std::string> dependencies;  // services, then groups with a leading '+'
    std::string start_name;
};

// The strings of a string value, in UTF-8; none when absent.
std::vector<std::string> read_strings(HKEY key, const char16_t* name) {
    std::vector<std::string> out;
    for (const auto& s : plat::reg_query_strings(key, name)) out.push_back(to_utf8(s));
    return out;
}

std::string read_string(HKEY key, const char16_t* name) {
    auto v = read_strings(key, name);
    return v.empty() ? std::string() : v.front();
}

// ERROR_SUCCESS with the configuration, or the error of the registry.
LONG read_config(const std::string& name, ServiceConfig& out) {
    std::u16string path = std::u16string(kServicesKey) + u"\\" + to_utf16(name);
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key);
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
    if (rc != ERROR_SUCCESS) return rc;
    auto type = plat::reg_query_dword(key, u"Type");
    if (!type) {
        RegCloseKey(key);
        return ERROR_SERVICE_DOES_NOT_EXIST;
    }
    out.name = name;
    out.type = *type;
    out.start_type = plat::reg_query_dword(key, u"Start").value_or(3);
    out.error_control = plat::reg_query_dword(key, u"ErrorControl").value_or(1);
    out.binary_path = read_string(key, u"ImagePath");
    out.load_order_group = read_string(key, u"Group");
    out.tag = plat::reg_query_dword(key, u"Tag").value_or(0);
    out.display_name = read_string(key, u"DisplayName");
    if (out.display_name.empty()) out.display_name = name;
    out.dependencies = read_strings(key, u"DependOnService");
    for (const auto& group : read_strings(key, u"DependOnGroup"))
        out.dependencies.push_back("+" + group);
    out.start_name = read_string(key, u"ObjectName");
    if (out.start_name.empty() && (out.type & 0x30)) out.start_name = "LocalSystem";
    RegCloseKey(key);
    return ERROR_SUCCESS;
}

// Names of the services recorded in the registry, in order.
std::vector<std::string> installed_services() {
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return names;
    }
    char16_t name[MAX_KEY_NAME_CHARS + 1];
    for (DWORD i = 0;; ++i) {
        DWORD cch = MAX_KEY_NAME_CHARS + 1;
        if (RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        names.push_back(to_utf8(std::u16string_view(name, cch)));
    }
    RegCloseKey(key);
    return names;
}

std::string type_text(DWORD type) {
    std::string base;
    switch (type & ~0x100u) {
        case 0x1:
            base = "KERNEL_DRIVER";
            break;
        case 0x2:
            base = "FILE_SYSTEM_DRIVER";
            break;
        case 0x10:
            base = "WIN32_OWN_PROCESS";
            break;
        case 0x20:
            base = "WIN32_SHARE_PROCESS";
            break;
        default:
            base = "UNKNOWN";
            break;
    }
    if (type & 0x100) base += " (interactive)";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%x  %s", type, base.c_str());
    return buf;
}

std::string numbered(DWORD value, std::initializer_list<const char*> names) {
    const char* name = value < names.size() ? names.begin()[value] : "UNKNOWN";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%-3u %s", value, name);
    return buf;
}

void line(const char* label, const std::string& text) {
    std::printf("        %-19s: %s\n", label, text.c_str());
}

int service_error(const char* call, LONG rc) {
    std::printf("[SC] %s FAILED %d:\n\n%s\n\n", call, static_cast<int>(rc),
                vxtool::error_text(static_cast<DWORD>(rc)));
    return 1;
}

std::string hex_code(DWORD v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u  (0x%x)", v, v);
    return buf;
}

std::string hex(DWORD v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

const char* state_name(DWORD state) {
    static const char* const names[] = {"UNKNOWN",       "STOPPED", "START_PENDING",
                                        "STOP_PENDING",  "RUNNING", "CONTINUE_PENDING",
                                        "PAUSE_PENDING", "PAUSED"};
    return state < 8 ? names[state] : "UNKNOWN";
}

// The status lines of a service as the platform's tool prints them; with_process adds
// the process id and flags.
void print_status(const SERVICE_STATUS_PROCESS& st, bool with_process) {
    line("TYPE", type_text(st.dwServiceType));
    char state[64];
    std::snprintf(state, sizeof state, "%u  %s", st.dwCurrentState, state_name(st.dwCurrentState));
    line("STATE", state);
    DWORD a = st.dwControlsAccepted;
    std::printf("                                (%s, %s, %s)\n",
                a & SERVICE_ACCEPT_STOP ? "STOPPABLE" : "NOT_STOPPABLE",
                a & SERVICE_ACCEPT_PAUSE_CONTINUE ? "PAUSABLE" : "NOT_PAUSABLE",
                a & SERVICE_ACCEPT_SHUTDOWN ? "ACCEPTS_SHUTDOWN" : "IGNORES_SHUTDOWN");
    line("WIN32_EXIT_CODE", hex_code(st.dwWin32ExitCode));
    line("SERVICE_EXIT_CODE", hex_code(st.dwServiceSpecificExitCode));
    line("CHECKPOINT", hex(st.dwCheckPoint));
    line("WAIT_HINT", hex(st.dwWaitHint));
    if (with_process) {
        line("PID", std::to_string(st.dwProcessId));
        line("FLAGS", "");
    }
}

// Handles closed at the end of a command.
struct ScHandle {
    SC_HANDLE h = nullptr;
    ScHandle(SC_HANDLE v) : h(v) {}
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;
    ~ScHandle() {
        if (h) CloseServiceHandle(h);
    }
    explicit operator bool() const { return h != nullptr; }
};

// "name= value" options after the first n arguments; false on a malformed one.
bool parse_options(const std::vector<std::string>& args, std::size_t first,
                   std::vector<std::pair<std::string, std::string>>& out) {
    for (std::size_t i = first; i < args.size(); i += 2) {
        const std::string& key = args[i];
        if (key.size() < 2 || key.back() != '=' || i + 1 >= args.size()) return false;
        out.emplace_back(key.substr(0, key.size() - 1), args[i + 1]);
    }
    return true;
}

std::optional<DWORD> named_value(const std::string& text,
                                 std::initializer_list<std::pair<const char*, DWORD>> names) {
    for (auto& [n, v] : names) {
        if (vxtool::iequals(text, n)) return v;
    }
    return std::nullopt;
}

// ---- Commands --------------------------------------------------------------

int run_query(const std::vector<std::string>& args) {
    std::vector<std::string> names = args.empty() ? installed_services() : args;
    for (const auto& name : names) {
        ServiceConfig c;
        LONG rc = read_config(name, c);
        if (rc == ERROR_SERVICE_DOES_NOT_EXIST && args.empty()) continue;  // not a service
        if (rc != ERROR_SUCCESS) return service_error("EnumQueryServicesStatus:OpenService", rc);
        SERVICE_STATUS_PROCESS st{c.type, SERVICE_STOPPED, 0, 0, 0, 0, 0, 0, 0};
        ScHandle scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        ScHandle svc =
            scm ? OpenServiceW(scm.h, to_utf16(name).c_str(), SERVICE_QUERY_STATUS) : nullptr;
        DWORD needed = 0;
        if (!svc || !QueryServiceStatusEx(svc.h, SC_STATUS_PROCESS_INFO,
                                          reinterpret_cast<LPBYTE>(&st), sizeof st, &needed)) {
            return service_error("QueryServiceStatus", static_cast<LONG>(GetLastError()));
        }
        if (args.empty()) {
            std::printf("\nSERVICE_NAME: %s\nDISPLAY_NAME: %s\n", c.name.c_str(),
                        c.display_name.c_str());
        } else {
            std::printf("\nSERVICE_NAME: %s\n", c.name.c_str());
        }
        print_status(st, false);
    }
    std::printf("\n");
    return 0;
}

int run_qc(const std::vector<std::string>& args) {
    if (args.size() != 1) return -1;
    ServiceConfig c;
    if (LONG rc = read_config(args[0], c); rc != ERROR_SUCCESS)
        return service_error("OpenService", rc);
    std::printf("[SC] QueryServiceConfig SUCCESS\n\nSERVICE_NAME: %s\n", c.name.c_str());
    line("TYPE", type_text(c.type));
    line("START_TYPE", numbered(c.start_type, {"BOOT_START", "SYSTEM_START", "AUTO_START",
                                               "DEMAND_START", "DISABLED"}));
    line("ERROR_CONTROL", numbered(c.error_control, {"IGNORE", "NORMAL", "SEVERE", "CRITICAL"}));
    line("BINARY_PATH_NAME", c.binary_path);
    line("LOAD_ORDER_GROUP", c.load_order_group);
    line("TAG", std::to_string(c.tag));
    line("DISPLAY_NAME", c.display_name);
    if (c.dependencies.empty()) {
        line("DEPENDENCIES", "");
    } else {
        line("DEPENDENCIES", c.dependencies.front());
        for (std::size_t i = 1; i < c.dependencies.size(); ++i) line("", c.dependencies[i]);
    }
    line("SERVICE_START_NAME", c.start_name);
    return 0;
}

int run_create(const std::vector<std::string>& args) {
    std::vector<std::pair<std::string, std::string>> options;
    if (args.empty() || !parse_options(args, 1, options)) return -1;
    std::u16string name = to_utf16(args[0]), path, display, account, depend;
    DWORD start = SERVICE_DEMAND_START, error = SERVICE_ERROR_NORMAL;
    DWORD type = SERVICE_WIN32_OWN_PROCESS;
    for (auto& [key, value] : options) {
        std::optional<DWORD> v;
        if (vxtool::iequals(key, "binPath")) {
            path = to_utf16(value);
        } else if (vxtool::iequals(key, "DisplayName")) {
            display = to_utf16(value);
        } else if (vxtool::iequals(key, "obj")) {
            account = to_utf16(value);
        } else if (vxtool::iequals(key, "depend")) {
            depend = to_utf16(value);
        } else if (vxtool::iequals(key, "start") &&
                   (v = named_value(value, {{"demand", SERVICE_DEMAND_START},
                                            {"auto", SERVICE_AUTO_START},
                                            {"disabled", SERVICE_DISABLED}}))) {
            start = *v;
        } else if (vxtool::iequals(key, "error") &&
                   (v = named_value(value, {{"ignore", SERVICE_ERROR_IGNORE},
                                            {"normal", SERVICE_ERROR_NORMAL},
                                            {"severe", SERVICE_ERROR_SEVERE},
                                            {"critical", SERVICE_ERROR_CRITICAL}}))) {
            error = *v;
        } else if (vxtool::iequals(key, "type") &&
                   (v = named_value(value, {{"own", SERVICE_WIN32_OWN_PROCESS},
                                            {"share", SERVICE_WIN32_SHARE_PROCESS}}))) {
            type = *v;
        } else {
            return -1;
        }
    }
    if (path.empty()) return -1;
    // "A/B" is the list "A\0B\0\0".
    std::u16string deps;
    for (char16_t c : depend) deps.push_back(c == u'/' ? u'\0' : c);
    if (!deps.empty()) deps.push_back(u'\0');
    deps.push_back(u'\0');
    ScHandle scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
    if (!scm) return service_error("OpenSCManager", static_cast<LONG>(GetLastError()));
    ScHandle svc =
        CreateServiceW(scm.h, name.c_str(), display.empty() ? nullptr : display.c_str(),
                       SERVICE_ALL_ACCESS, type, start, error, path.c_str(), nullptr, nullptr,
                       deps.c_str(), account.empty() ? nullptr : account.c_str(), nullptr);
    if (!svc) return service_error("CreateService", static_cast<LONG>(GetLastError()));
    std::printf("[SC] CreateService SUCCESS\n");
    return 0;
}

// Opens the service named by the first argument with the given rights.
SC_HANDLE open_service(const std::vector<std::string>& args, DWORD access, const char* call) {
    ScHandle scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE svc = scm ? OpenServiceW(scm.h, to_utf16(args[0]).c_str(), access) : nullptr;
    if (!svc) service_error(scm ? "OpenService" : call, static_cast<LONG>(GetLastError()));
    return svc;
}

int run_start(const std::vector<std::string>& args) {
    if (args.empty()) return -1;
    ScHandle svc = open_service(args, SERVICE_START | SERVICE_QUERY_STATUS, "OpenSCManager");
    if (!svc) return 1;
    std::vector<std::u16string> wide;
    for (std::size_t i = 1; i < args.size(); ++i) wide.push_back(to_utf16(args[i]));
    std::vector<LPCWSTR> argv;
    for (auto& w : wide) argv.push_back(w.c_str());
    if (!StartServiceW(svc.h, static_cast<DWORD>(argv.size()), argv.data())) {
        return service_error("StartService", static_cast<LONG>(GetLastError()));
    }
    SERVICE_STATUS_PROCESS st{};
    DWORD needed = 0;
    QueryServiceStatusEx(svc.h, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&st), sizeof st,
                         &needed);
    std::printf("\nSERVICE_NAME: %s\n", args[0].c_str());
    print_status(st, true);
    return 0;
}

int run_stop(const std::vector<std::string>& args) {
    if (args.size() != 1) return -1;
    ScHandle svc = open_service(args, SERVICE_STOP, "OpenSCManager");
    if (!svc) return 1;
    SERVICE_STATUS st{};
    if (!ControlService(svc.h, SERVICE_CONTROL_STOP, &st)) {
        return service_error("ControlService", static_cast<LONG>(GetLastError()));
    }
    SERVICE_STATUS_PROCESS full{};
    std::memcpy(&full, &st, sizeof st);
    std::printf("\nSERVICE_NAME: %s\n", args[0].c_str());
    print_status(full, false);
    return 0;
}

int run_delete(const std::vector<std::string>& args) {
    if (args.size() != 1) return -1;
    ScHandle svc = open_service(args, DELETE, "OpenSCManager");
    if (!svc) return 1;
    if (!DeleteService(svc.h)) {
        return service_error("DeleteService", static_cast<LONG>(GetLastError()));
    }
    std::printf("[SC] DeleteService SUCCESS\n");
    return 0;
}

struct Command {
    const char* name;
    const char* usage;
    const char* description;
    int (*run)(const std::vector<std::string>& args);  // -1: bad arguments
};

const Command kCommands[] = {
    {"query", "vxsc query [service name]", "Shows the status of the installed services, or one.",
     run_query},
    {"qc", "vxsc qc <service name>", "Shows the configuration of a service.", run_qc},
    {"create",
     "vxsc create <service name> binPath= <path> [start= demand|auto|disabled] [depend= A/B] "
     "[DisplayName= <name>] [error= normal|...] [obj= <account>]",
     "Installs a service.", run_create},
    {"start", "vxsc start <service name> [arguments...]", "Starts a service.", run_start},
    {"stop", "vxsc stop <service name>", "Sends a stop request to a service.", run_stop},
    {"delete", "vxsc delete <service name>", "Removes a service.", run_delete},
};

constexpr int kWrongArgument = 2;

int usage(std::FILE* out) {
    std::fprintf(out,
                 "DESCRIPTION:\n        vxsc is the command-line tool for services.\nUSAGE:\n");
    for (const auto& c : kCommands) std::fprintf(out, "        %-32s %s\n", c.usage, c.description);
    std::fprintf(out, "        %-32s %s\n", "vxsc /? | -h | --help", "Shows this text.");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        usage(stderr);
        return kWrongArgument;
    }
    if (vxtool::is_option(args[0], "?") || vxtool::is_option(args[0], "h") || args[0] == "--help")
        return usage(stdout);
    for (const auto& c : kCommands) {
        if (!vxtool::iequals(args[0], c.name)) continue;
        int rc = c.run(std::vector<std::string>(args.begin() + 1, args.end()));
        if (rc == -1) {
            std::fprintf(stderr, "USAGE:\n        %s\n", c.usage);
            return kWrongArgument;
        }
        return rc;
    }
    std::fprintf(stderr, "[SC] Unknown command: %s\n\n", args[0].c_str());
    usage(stderr);
    return kWrongArgument;
}
