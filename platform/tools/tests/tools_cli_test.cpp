// The programs of bin/ as a person calls them: each takes --help and -h (its usage on
// standard output, exit code 0), and a wrong argument gets the usage on standard error
// with exit code 2.
#include <gtest/gtest.h>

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
        {"vxreg", {"frobnicate"}, "ERROR: Invalid syntax.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.args[0]);
        const Streams s = RunTool(c.tool, c.args);
        EXPECT_EQ(s.code, 2);
        EXPECT_EQ(s.out, "");
        EXPECT_EQ(s.err.rfind(c.said, 0), 0u) << s.err;
    }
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
