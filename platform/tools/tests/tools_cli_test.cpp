// The programs of bin/ as a person calls them: each takes --help and -h (its usage on
// standard output, exit code 0), and a wrong argument gets the usage on standard error
// with exit code 2.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base.h"
#include "support/child_process.h"

namespace fs = std::filesystem;

namespace {

struct Streams {
    int code = -1;
    std::string out, err;
};

fs::path Bin() {
    const char* dir = std::getenv("VX_BIN_DIR");
    return dir ? fs::path(dir) : fs::path();
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a program of bin/ with args and input, its two output streams apart.
Streams RunTool(const std::string& tool, const std::vector<std::string>& args,
                const std::string& input = {}) {
    static int runs = 0;
    const fs::path err = plat::machine_path("tools") / ("err-" + std::to_string(++runs));
    std::vector<std::string> shellArgs = {"-c", "exec \"$0\" \"$@\" 2>\"$ERR_FILE\"",
                                          (Bin() / tool).string()};
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    vxtest::Spawn spawn = vxtest::program("/bin/sh", shellArgs);
    spawn.env = {"ERR_FILE=" + err.string()};
    const vxtest::Output o = vxtest::run(spawn, input);
    return {o.code, o.out, ReadFile(err)};
}

// Waits, on their pidfds, for the service processes of this machine root to end (a server
// takes its marker away before it ends); false when one still runs after the bound.
bool ServersEnded() {
    const fs::path service = fs::canonical(Bin() / "Vellicor");
    const std::string root = plat::machine_root().string();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        std::error_code linkError;
        if (fs::read_symlink(e.path() / "exe", linkError) != service ||
            vxtest::environment_of(pid, "PLATFORM_ROOT") != root)
            continue;
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0) continue;
        pollfd p{fd, POLLIN, 0};
        const bool ended = ::poll(&p, 1, 60000) == 1;
        ::close(fd);
        if (!ended) return false;
    }
    return true;
}

// Unregisters the service once it has ended.
void Unregister() {
    ASSERT_TRUE(ServersEnded());
    EXPECT_EQ(vxtest::run(vxtest::program((Bin() / "Vellicor").string(), {"-UnregServer"})).code,
              0);
}

TEST(Tools, HelpOnStandardOutputAndAWrongArgumentOnStandardError) {
    const struct {
        const char* tool;
        const char* usage;  // a line of its usage
    } tools[] = {
        {"vxclient", "Usage: vxclient"},  {"vxwmi", "Usage: vxwmi"},
        {"vxsim", "usage: vxsim <kind>"}, {"vxreg", "VXREG Operation"},
        {"vxsc", "vxsc query"},           {"vxsession", "usage: vxsession list"},
        {"vxdemo", "usage: vxdemo"},      {"vxwmihost", "Usage: vxwmihost"},
    };
    for (const auto& t : tools) {
        SCOPED_TRACE(t.tool);
        for (const char* help : {"--help", "-h"}) {
            SCOPED_TRACE(help);
            const Streams s = RunTool(t.tool, {help});
            EXPECT_EQ(s.code, 0);
            EXPECT_NE(s.out.find(t.usage), std::string::npos) << s.out;
            EXPECT_EQ(s.err, "");
        }
        const Streams s = RunTool(t.tool, {"--bogus"});
        EXPECT_EQ(s.code, 2);
        EXPECT_EQ(s.out, "");
        EXPECT_NE(s.err.find(t.usage), std::string::npos) << s.err;
    }
}

// What is wrong is named before the usage.
TEST(Tools, AWrongArgumentIsNamed) {
    const struct {
        const char* tool;
        std::vector<std::string> args;
        const char* said;
    } cases[] = {
        {"vxclient", {"--bogus"}, "vxclient: unknown option --bogus\n"},
        {"vxclient", {"--bogus", "scanners"}, "vxclient: unknown option --bogus\n"},
        {"vxclient", {"--types"}, "vxclient: --types needs a value\n"},
        {"vxclient", {"frobnicate"}, "vxclient: unknown command frobnicate\n"},
        {"vxwmi", {"--bogus"}, "vxwmi: unknown option --bogus\n"},
        {"vxwmi", {"get"}, "vxwmi: get takes one argument\n"},
        {"vxwmi", {"frobnicate"}, "vxwmi: unknown command frobnicate\n"},
        {"vxsim", {"nonesuch"}, "vxsim: unknown kind nonesuch\n"},
        {"vxsim", {"ibm-handheld", "-x"}, "vxsim: unknown option -x\n"},
        {"vxsc", {"frobnicate"}, "[SC] Unknown command: frobnicate\n"},
        {"vxreg",
         {"frobnicate"},
         "ERROR: Invalid syntax: unknown operation frobnicate (QUERY, ADD or DELETE).\n"},
        {"vxreg", {"query", "HKLM\\X", "/v"}, "ERROR: Invalid syntax: /v needs a value.\n"},
        {"vxreg",
         {"query", "HKLM\\X", "extra"},
         "ERROR: Invalid syntax: unexpected argument \"extra\".\n"},
        {"vxreg", {"query", "NOPE\\X"}, "ERROR: Invalid syntax: \"NOPE\\X\" is no key name"},
        {"vxsession", {"frobnicate"}, "vxsession: unknown command frobnicate\n"},
        {"vxsession", {"logon"}, "vxsession: logon needs a session id\n"},
        {"vxsession", {"connect", "1", "2"}, "vxsession: connect takes one session id (2)\n"},
        {"vxwmihost", {"--bogus"}, "vxwmihost: unknown option --bogus\n"},
        {"vxwmihost", {"--module"}, "vxwmihost: --module needs a value\n"},
        {"vxwmihost", {"stray"}, "vxwmihost: unexpected argument stray\n"},
        {"vxdemo", {"--bogus"}, "vxdemo: unknown option --bogus\n"},
        {"vxdemo", {"stray"}, "vxdemo: unexpected argument stray\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.args[0]);
        const Streams s = RunTool(c.tool, c.args);
        EXPECT_EQ(s.code, 2);
        EXPECT_EQ(s.out, "");
        EXPECT_EQ(s.err.rfind(c.said, 0), 0u) << s.err;
    }
}

// Every number a tool takes fits the field it goes to: one that does not, or that is no
// number, is a wrong argument (exit code 2), named; none is cut to fit.
TEST(Tools, ANumberOutOfRangeIsAWrongArgument) {
    const struct {
        const char* tool;
        std::vector<std::string> args;
        const char* said;
    } cases[] = {
        // 4294969314 cut to 32 bits is 2018, a command that runs.
        {"vxclient",
         {"exec", "4294969314"},
         "vxclient: the opcode 4294969314 is no number from -2147483648 to 2147483647\n"},
        {"vxclient", {"exec", "2147483648"}, "vxclient: the opcode 2147483648 is no number"},
        {"vxclient", {"exec", "-2147483649"}, "vxclient: the opcode -2147483649 is no number"},
        {"vxclient", {"exec-async", " 2018"}, "vxclient: the opcode  2018 is no number"},
        {"vxclient", {"exec", "2018x"}, "vxclient: the opcode 2018x is no number"},
        {"vxclient",
         {"--app-handle", "4294967296", "scanners"},
         "vxclient: --app-handle needs a number from -2147483648 to 2147483647 (4294967296)\n"},
        {"vxclient",
         {"--types", "1,65537", "scanners"},
         "vxclient: --types needs numbers separated by commas\n"},
        {"vxclient",
         {"listen", "--count", "-1"},
         "vxclient: --count needs a number from 0 to 2147483647 (-1)\n"},
        {"vxclient",
         {"listen", "--timeout", "9223372036854775808"},
         "vxclient: --timeout needs a number from 0 to 2147483647 (9223372036854775808)\n"},
        {"vxclient", {"listen", "--timeout"}, "vxclient: --timeout needs a number from 0 to"},
        {"vxwmi", {"watch", "X", "--timeout"}, "vxwmi: --timeout needs a value\n"},
        {"vxwmi", {"--timeout"}, "vxwmi: --timeout needs a value\n"},
        {"vxwmi", {"watch", "X", "--count", "-1"}, "vxwmi: --count needs a number\n"},
        {"vxwmi",
         {"watch", "X", "--count", "99999999999999999999"},
         "vxwmi: --count needs a number\n"},
        // strtoul reads -18446744073709551615 as 1.
        {"vxsession",
         {"logon", "-18446744073709551615"},
         "vxsession: \"-18446744073709551615\" is no session id (a number from 0 to 4294967294)\n"},
        {"vxsession", {"connect", "4294967295"}, "vxsession: \"4294967295\" is no session id"},
        {"vxsession", {"logoff", " 1"}, "vxsession: \" 1\" is no session id"},
        {"vxsim", {"ibm-cradle", "--cordless", "9"}, "vxsim: --cordless takes 0 to 8\n"},
        {"vxsim", {"ibm-handheld", "--serial"}, "vxsim: option --serial needs a value\n"},
        {"vxsim", {"make-dat", "f", "4294967297"}, "usage: vxsim make-dat <file> <records"},
    };
    for (const auto& c : cases) {
        std::string line = c.tool;
        for (const std::string& a : c.args) line += " " + a;
        SCOPED_TRACE(line);
        const Streams s = RunTool(c.tool, c.args);
        EXPECT_EQ(s.code, 2) << s.out << s.err;
        EXPECT_EQ(s.out, "");
        EXPECT_EQ(s.err.rfind(c.said, 0), 0u) << s.err;
    }
}

// vxsim's help names the code types each kind's scan takes: an IBM scanner's only those
// with a label identifier (3, not 128).
TEST(Tools, TheSimulatorsHelpNamesTheCodeTypesOfScan) {
    const Streams s = RunTool("vxsim", {"--help"});
    ASSERT_EQ(s.code, 0);
    const std::size_t kind = s.out.find("  ibm-handheld  ");
    ASSERT_NE(kind, std::string::npos) << s.out;
    const std::size_t at = s.out.find("      scan code types: ", kind);
    ASSERT_NE(at, std::string::npos) << s.out;
    const std::string types = " " + s.out.substr(at + 23, s.out.find('\n', at) - at - 23) + " ";
    EXPECT_NE(types.find(" 3 "), std::string::npos) << types;
    EXPECT_EQ(types.find(" 128 "), std::string::npos) << types;
    EXPECT_NE(s.out.find("  merak  "), std::string::npos);
    EXPECT_NE(s.out.find("      scan code types: 0 to 255\n"), std::string::npos) << s.out;
}

// A machine root that PLATFORM_ROOT names and that does not exist is said to be missing by
// the client tools, which make nothing there.
TEST(Tools, AMachineRootThatDoesNotExistIsNamedAndNotMade) {
    const fs::path missing = plat::machine_path("tools") / "no-such-root";
    const struct {
        const char* tool;
        std::vector<std::string> args;
    } cases[] = {{"vxclient", {"scanners"}},
                 {"vxclient", {"listen", "--count", "1"}},
                 {"vxwmi", {"list", "Tessel_BarcodeScanner"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        static int runs = 0;
        const fs::path err = plat::machine_path("tools") / ("root-err-" + std::to_string(++runs));
        std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" 2>\"$ERR_FILE\"",
                                         (Bin() / c.tool).string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        vxtest::Spawn spawn = vxtest::program("/bin/sh", args);
        spawn.env = {"ERR_FILE=" + err.string(), "PLATFORM_ROOT=" + missing.string()};
        const vxtest::Output o = vxtest::run(spawn);
        EXPECT_EQ(o.code, 3);
        EXPECT_EQ(ReadFile(err), std::string(c.tool) + ": the machine root " + missing.string() +
                                     " does not exist (PLATFORM_ROOT)\n");
        EXPECT_FALSE(fs::exists(missing));
    }
}

// listen with a count and a time-out tells the time-out (exit code 6) from the events it
// waited for.
TEST(Tools, AListenThatTimesOutSaysSo) {
    ASSERT_EQ(vxtest::run(vxtest::program((Bin() / "Vellicor").string(), {"-RegServer"})).code, 0);
    const Streams s = RunTool("vxclient", {"listen", "--count", "1", "--timeout", "1"});
    EXPECT_EQ(s.code, 6) << s.out << s.err;
    EXPECT_EQ(s.out, "");
    EXPECT_NE(s.err.find("vxclient: 1 s passed before 1 event(s) came\n"), std::string::npos)
        << s.err;
    Unregister();
}

// While the service runs, a registration changes nothing and says why.
TEST(Tools, ARegistrationWhileTheServiceRunsSaysWhy) {
    ASSERT_EQ(vxtest::run(vxtest::program((Bin() / "Vellicor").string(), {"-RegServer"})).code, 0);
    vxtest::Spawn listen = vxtest::program((Bin() / "vxclient").string(), {"listen"});
    listen.pipe_out = true;
    listen.pipe_err = true;
    vxtest::Child listener(listen);
    ASSERT_TRUE(listener.read_until("vxclient: listening", vxtest::kChildBound));
    for (const char* sw : {"-RegServer", "-UnregServer"}) {
        SCOPED_TRACE(sw);
        const Streams s = RunTool("Vellicor", {sw});
        EXPECT_EQ(s.code, 1);
        EXPECT_EQ(s.err.rfind("Vellicor: another Vellicor runs in this machine root", 0), 0u)
            << s.err;
    }
    ::kill(listener.pid(), SIGTERM);
    EXPECT_EQ(listener.wait(), 128 + SIGTERM);
    Unregister();
}

// vxdemo driven by a person: a command for a scanner it does not have, and a label read on
// a scanner it unplugged, are answered on standard error, the scanner list and what the
// end waits for on standard output.
TEST(Tools, TheDemoSaysWhatIsWrongOnStandardError) {
    ASSERT_EQ(vxtest::run(vxtest::program((Bin() / "Vellicor").string(), {"-RegServer"})).code, 0);
    const Streams s = RunTool("vxdemo", {}, "99 scan ABC\n1 unplug\n1 scan ABC\nquit\n");
    EXPECT_EQ(s.code, 0) << s.out << s.err;
    EXPECT_NE(s.out.find("scanners:\n"), std::string::npos) << s.out;
    EXPECT_EQ(s.out.find("no scanner 99"), std::string::npos) << s.out;
    EXPECT_NE(s.err.find("vxdemo: no scanner 99 (list shows them)\n"), std::string::npos) << s.err;
    EXPECT_NE(s.err.find(") is unplugged; \"1 plug\" puts it back\n"), std::string::npos) << s.err;
    EXPECT_NE(s.out.find("stopping: the client, then the simulated scanners, then the service"),
              std::string::npos)
        << s.out;
    // Each ended on being told to, none had to be killed.
    EXPECT_NE(s.out.find("every process has ended\n"), std::string::npos) << s.out << s.err;
    EXPECT_EQ(vxtest::run(vxtest::program((Bin() / "Vellicor").string(), {"-UnregServer"})).code,
              0);
}

}  // namespace
