// vxclient against the service, started as a local server by the client itself.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base.h"
#include "status_codes.h"
#include "support/child_process.h"

namespace {

constexpr auto kBound = std::chrono::seconds(30);  // safety net only

std::string Bin(const char* program) {
    const char* dir = std::getenv("VX_BIN_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/" + program;
}

// The servers listening in the machine root.
std::vector<pid_t> Servers(const std::filesystem::path& root) {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root / "com" / "servers", ec)) {
        const pid_t pid = static_cast<pid_t>(std::atol(e.path().stem().c_str()));
        if (pid > 0) pids.push_back(pid);
    }
    return pids;
}

bool WaitGone(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kBound).count()));
    ::close(fd);
    return n == 1;
}

// Each run has a machine root of its own: a killed service leaves its socket behind, and
// its single-instance guard goes a moment after the process. A listen with a count and a
// time-out that has not passed waits as one without them.
TEST(VxclientListen, SaysTheServiceHasGoneAndEndsWhenItDies) {
    static int runs = 0;
    const std::vector<std::vector<std::string>> listens = {
        {"listen"}, {"listen", "--count", "1", "--timeout", "600"}};
    for (const auto& args : listens) {
        SCOPED_TRACE(args.back());
        const std::filesystem::path root = plat::machine_path("listen-" + std::to_string(++runs));
        const std::vector<std::string> env = {"PLATFORM_ROOT=" + root.string()};
        vxtest::Spawn reg = vxtest::program(Bin("Vellicor"), {"-RegServer"});
        reg.env = env;
        const vxtest::Output registered = vxtest::run(reg);
        ASSERT_EQ(registered.code, 0) << registered.out;
        vxtest::Spawn spawn = vxtest::program(Bin("vxclient"), args);
        spawn.env = env;
        spawn.pipe_out = spawn.pipe_err = true;
        vxtest::Child listener(spawn);
        ASSERT_TRUE(listener.read_until("listening", kBound)) << listener.seen();
        const std::vector<pid_t> servers = Servers(root);
        ASSERT_EQ(servers.size(), 1u);
        ASSERT_EQ(::kill(servers[0], SIGKILL), 0);
        const std::string out = listener.read_all(kBound);
        EXPECT_EQ(listener.wait(kBound), 3) << out;
        EXPECT_NE(out.find("vxclient: the service has gone (its connection closed)"),
                  std::string::npos)
            << out;
        EXPECT_TRUE(WaitGone(servers[0]));
    }
}

// A machine root of its own with the service registered in it: the environment of a
// program run there.
std::vector<std::string> RegisteredRoot(const std::string& name) {
    const std::filesystem::path root = plat::machine_path(name);
    const std::vector<std::string> env = {"PLATFORM_ROOT=" + root.string()};
    vxtest::Spawn reg = vxtest::program(Bin("Vellicor"), {"-RegServer"});
    reg.env = env;
    const vxtest::Output registered = vxtest::run(reg);
    EXPECT_EQ(registered.code, 0) << registered.out;
    return env;
}

// A listen with a count of one ends with the first event (a scanner's arrival), long before
// its time-out; the service ends with its last client.
TEST(VxclientListen, ACountOfOneEndsWithTheFirstEvent) {
    const std::vector<std::string> env = RegisteredRoot("listen-once");
    vxtest::Spawn spawn =
        vxtest::program(Bin("vxclient"), {"listen", "--count", "1", "--timeout", "600"});
    spawn.env = env;
    spawn.pipe_out = spawn.pipe_err = true;
    vxtest::Child listener(spawn);
    ASSERT_TRUE(listener.read_until("listening", kBound)) << listener.seen();
    const std::vector<pid_t> servers = Servers(plat::machine_path("listen-once"));
    ASSERT_EQ(servers.size(), 1u);
    vxtest::Spawn simSpawn = vxtest::program(
        Bin("vxsim"), {"ibm-handheld", "--serial", "VX-1", "--model", "HH-1000", "--no-input"});
    simSpawn.env = env;
    simSpawn.pipe_out = simSpawn.pipe_err = true;
    vxtest::Child sim(simSpawn);
    ASSERT_TRUE(sim.read_until("ready", kBound)) << sim.seen();
    const std::string out = listener.read_all(kBound);
    EXPECT_EQ(listener.wait(kBound), 0) << out;
    EXPECT_NE(out.find("PNPEvent 0 <?xml"), std::string::npos) << out;
    EXPECT_NE(out.find("<serialnumber>VX-1</serialnumber>"), std::string::npos) << out;
    EXPECT_TRUE(WaitGone(servers[0]));
    ASSERT_EQ(::kill(sim.pid(), SIGTERM), 0);
    sim.wait(kBound);
}

// An Open the service refuses: vxclient prints its status and ends with 4.
TEST(VxclientOpen, ARefusedOpenPrintsItsStatusAndEndsWithFour) {
    struct Case {
        std::vector<std::string> args;
        int32_t status;
    };
    const Case cases[] = {{{"--app-handle", "1", "scanners"}, ERROR_INVALID_APPHANDLE},
                          {{"--types", "1,1", "scanners"}, ERROR_DUPLICATE_TYPES}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const std::string name = "open" + c.args[0];
        vxtest::Spawn spawn = vxtest::program(Bin("vxclient"), c.args);
        spawn.env = RegisteredRoot(name);
        const vxtest::Output o = vxtest::run(spawn);
        EXPECT_EQ(o.code, 4) << o.out;
        EXPECT_NE(o.out.find("open status " + std::to_string(c.status) + "\n"), std::string::npos)
            << o.out;
        for (pid_t server : Servers(plat::machine_path(name))) EXPECT_TRUE(WaitGone(server));
    }
}

// vxclient's usage gives each exit code its meaning, and the code of a wrong argument and
// of a machine root that does not exist is the one it names.
TEST(VxclientUsage, NamesEachExitCode) {
    const vxtest::Output help = vxtest::run(vxtest::program(Bin("vxclient"), {"--help"}));
    ASSERT_EQ(help.code, 0) << help.out;
    std::string usage;  // on one line
    for (char c : help.out)
        if (c != '\n' || (!usage.empty() && usage.back() != ' ')) usage += c == '\n' ? ' ' : c;
    const std::size_t codes = usage.find("Exit codes: ");
    ASSERT_NE(codes, std::string::npos) << help.out;
    for (const char* meaning :
         {"0 for status 0,", "1 for any other status,", "2 for a wrong argument,",
          "3 when the service cannot be reached (or the machine root does not exist) or, while "
          "listening, has gone,",
          "4 when Open fails (it prints \"open status <N>\"),",
          "5 when the service does not admit this user,",
          "6 when listen's time-out passed before its count of events came."})
        EXPECT_NE(usage.find(meaning, codes), std::string::npos) << meaning;
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    const Case cases[] = {{{"frobnicate"}, 2}, {{"listen", "--count", "-1"}, 2}, {{"scanners"}, 3}};
    for (const Case& c : cases) {
        vxtest::Spawn spawn = vxtest::program(Bin("vxclient"), c.args);
        spawn.env = {"PLATFORM_ROOT=" + (plat::machine_path("usage") / "absent").string()};
        const vxtest::Output o = vxtest::run(spawn);
        EXPECT_EQ(o.code, c.code) << c.args[0] << ": " << o.out;
    }
}

// vxwmi's usage gives each exit code its meaning, and the code of a wrong argument and of
// a missing host is the one it names.
TEST(VxwmiUsage, NamesEachExitCode) {
    const vxtest::Output help = vxtest::run(vxtest::program(Bin("vxwmi"), {"--help"}));
    ASSERT_EQ(help.code, 0) << help.out;
    std::string usage;  // on one line
    for (char c : help.out)
        if (c != '\n' || (!usage.empty() && usage.back() != ' ')) usage += c == '\n' ? ' ' : c;
    const std::size_t codes = usage.find("Exit codes: ");
    ASSERT_NE(codes, std::string::npos) << help.out;
    for (const char* meaning :
         {"0 success,", "1 a WMI error (printed as \"error: <name> (0x........)\"),",
          "2 a wrong argument,", "3 no WMI host running,", "5 the host does not admit this user."})
        EXPECT_NE(usage.find(meaning, codes), std::string::npos) << meaning;
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    const Case cases[] = {{{"frobnicate"}, 2}, {{"list", "Tessel_BarcodeScanner"}, 3}};
    for (const Case& c : cases) {
        const vxtest::Output o = vxtest::run(vxtest::program(Bin("vxwmi"), c.args));
        EXPECT_EQ(o.code, c.code) << c.args[0] << ": " << o.out;
    }
}

// A watch with a time-out of one second ends once it has passed, having printed no event:
// the host's test provider fires none by itself.
TEST(VxwmiWatch, EndsWhenItsTimeOutOfOneSecondPasses) {
    vxtest::Spawn hostSpawn =
        vxtest::program(Bin("vxwmihost"), {"--module", TEST_PROVIDER, "--mof", Bin("Wexley.mof")});
    hostSpawn.pipe_out = hostSpawn.pipe_err = true;
    vxtest::Child host(hostSpawn);
    ASSERT_TRUE(host.read_until("ready", kBound)) << host.seen();
    vxtest::Spawn spawn =
        vxtest::program(Bin("vxwmi"), {"watch", "WexleyDiscoveryEvent", "--timeout", "1"});
    spawn.pipe_out = spawn.pipe_err = true;
    vxtest::Child watcher(spawn);
    ASSERT_TRUE(watcher.read_until("watching", kBound)) << watcher.seen();
    const std::string out = watcher.read_all(kBound);
    EXPECT_EQ(watcher.wait(kBound), 0) << out;
    EXPECT_EQ(out.find("WexleyDiscoveryEvent "), std::string::npos) << out;
    ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
    const std::string said = host.read_all(kBound);
    EXPECT_EQ(host.wait(kBound), 0) << said;
}

}  // namespace
