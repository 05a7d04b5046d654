// vxsession: the session tool. Shows the sessions of the machine and changes them as a
// user's logon, logoff and console switches would; every window registered for
// session notices hears of each change.
//
//   vxsession list
//   vxsession logon <id> [user]     (default user: the one running the tool)
//   vxsession logoff <id>
//   vxsession connect <id>          (the console attaches to the session)
//   vxsession disconnect <id>       (the console leaves the session)
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/wtsapi.h"
#include "tool_common.h"

namespace {

const char* kUsage =
    "usage: vxsession list\n"
    "       vxsession logon <id> [user]\n"
    "       vxsession logoff <id>\n"
    "       vxsession connect <id>\n"
    "       vxsession disconnect <id>\n"
    "       vxsession -h | --help\n";

const char* state_name(WTS_CONNECTSTATE_CLASS state) {
    switch (state) {
        case WTSActive:
            return "active";
        case WTSConnected:
            return "connected";
        case WTSDisconnected:
            return "disconnected";
        default:
            return "other";
    }
}

// A session id: decimal digits only, below WTS_NO_CONSOLE_SESSION.
bool parse_id(const char* text, DWORD& id) {
    const std::string_view digits = text;
    if (digits.empty() || digits.size() > 10 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    const unsigned long long value = std::stoull(std::string(digits));
    if (value >= WTS_NO_CONSOLE_SESSION) return false;
    id = static_cast<DWORD>(value);
    return true;
}

// What is wrong, then the usage, on standard error: exit code 2.
int wrong(const std::string& what) {
    std::fprintf(stderr, "vxsession: %s\n\n%s", what.c_str(), kUsage);
    return 2;
}

std::string current_user() {
    const passwd* pw = getpwuid(geteuid());
    return pw != nullptr ? pw->pw_name : "";
}

int report(DWORD rc) {
    if (rc == ERROR_SUCCESS) return 0;
    std::fprintf(stderr, "vxsession: failed: %u %s\n", rc, vxtool::error_text(rc));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc < 2) return wrong("a command is missing");
    const std::string_view command = argv[1];
    const bool known = command == "list" || command == "logon" || command == "logoff" ||
                       command == "connect" || command == "disconnect";
    if (!known) return wrong("unknown command " + std::string(command));
    if (command == "list" && argc == 2) {
        const DWORD console = plat::sessions::console();
        for (const plat::sessions::Session& s : plat::sessions::list())
            std::printf("%u %s%s%s%s\n", s.id, state_name(s.state), s.user.empty() ? "" : " ",
                        s.user.c_str(), s.id == console ? " console" : "");
        return 0;
    }
    if (command == "list") return wrong("list takes no arguments (" + std::string(argv[2]) + ")");
    DWORD id = 0;
    if (argc < 3) return wrong(std::string(command) + " needs a session id");
    if (!parse_id(argv[2], id))
        return wrong("\"" + std::string(argv[2]) + "\" is no session id (a number from 0 to " +
                     std::to_string(WTS_NO_CONSOLE_SESSION - 1) + ")");
    if (command == "logon" && argc <= 4)
        return report(plat::sessions::logon(id, argc == 4 ? argv[3] : current_user()));
    if (argc > 3) return wrong(std::string(command) + " takes one session id (" + argv[3] + ")");
    if (command == "logoff") return report(plat::sessions::logoff(id));
    if (command == "connect") return report(plat::sessions::connect_console(id));
    return report(plat::sessions::disconnect_console(id));
}
