// Open, Close and GetScanners of the real service, from this process through COM and
// through vxclient.
#include <cstdlib>
#include <string>
#include <thread>

#include "session_test_support.h"

namespace {

using namespace sesstest;

struct OpenCase {
    const char* name;
    LONG appHandle;
    std::vector<SHORT> types;
    SHORT length;
    VARTYPE vt;
    LONG status;
    HRESULT hr;
};

const OpenCase kOpenCases[] = {
    {"AppHandleNotZero", 1, {1}, 1, VT_I2, 100, S_FALSE},
    {"NoTypes", 0, {1}, 0, VT_I2, 106, S_FALSE},
    {"SixteenTypes",
     0,
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 1},
     16,
     VT_I2,
     106,
     S_FALSE},
    {"DuplicateTypes", 0, {2, 2}, 2, VT_I2, 105, S_FALSE},
    {"TypeZero", 0, {0}, 1, VT_I2, 107, S_FALSE},
    {"TypeSixteen", 0, {16}, 1, VT_I2, 107, S_FALSE},
    {"DuplicateBeforeALaterBadType", 0, {3, 0, 3}, 3, VT_I2, 105, S_FALSE},
    {"ShortArray", 0, {1, 2}, 3, VT_I2, 104, S_FALSE},
    {"EmptyArray", 0, {}, 1, VT_I2, 104, S_FALSE},
    {"ArrayOfLongs", 0, {1}, 1, VT_I4, 103, S_FALSE},
    {"AllTypes", 0, {1}, 1, VT_I2, 0, S_OK},
    {"FifteenTypes", 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 15, VT_I2, 0, S_OK},
};

TEST_F(SessionTest, OpenAnswersEachStatusOfItsTable) {
    for (const OpenCase& c : kOpenCases) {
        IVellicor* client = NewClient();
        ASSERT_NE(client, nullptr);
        const Result r = OpenWith(client, c.types, c.length, c.appHandle, c.vt);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.hr, c.hr) << c.name;
        // A refused Open leaves the session closed.
        EXPECT_EQ(GetScanners(client).status, c.status == 0 ? 0 : 202) << c.name;
    }
    IVellicor* client = NewClient();
    LONG status = -1;
    EXPECT_EQ(client->Open(0, nullptr, 1, &status), S_FALSE);
    EXPECT_EQ(status, 103);
}

TEST_F(SessionTest, ASecondOpenIsRefusedAndLeavesTheSession) {
    IVellicor* client = OpenClient({2});
    const Result second = Open(client, {1});
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.hr, S_FALSE);
    // Still the first session's types: only the MERAK scanner.
    EXPECT_EQ(GetScanners(client).ids, (std::vector<LONG>{kMerak}));
}

TEST_F(SessionTest, CloseAnswersEachStatusAndAllowsAnotherOpen) {
    IVellicor* client = OpenClient();
    LONG status = -1;
    EXPECT_EQ(client->Close(1, &status), S_FALSE);
    EXPECT_EQ(status, 100);
    EXPECT_EQ(client->Close(0, &status), S_OK);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(client->Close(0, &status), S_FALSE);
    EXPECT_EQ(status, 201);
    EXPECT_EQ(Open(client).status, 0);
    EXPECT_EQ(GetScanners(client).status, 0);
}

TEST_F(SessionTest, GetScannersListsEveryScannerWithItsCascade) {
    IVellicor* client = OpenClient();
    const Scanners all = GetScanners(client);
    EXPECT_EQ(all.hr, S_OK);
    EXPECT_EQ(all.status, 0);
    EXPECT_EQ(all.ids,
              (std::vector<LONG>{kCorded, kCradle, kCordless1, kCordless2, kNoManagement, kMerak}));
    EXPECT_NE(all.xml.find("<serialnumber>S-CORDLESS-2</serialnumber>"), std::string::npos);
    EXPECT_NE(all.xml.find("<serialnumber>S-MERAK</serialnumber>"), std::string::npos);

    // Six listed scanners do not fit five places; the client's array is never overrun.
    const Scanners small = GetScanners(client, 5);
    EXPECT_EQ(small.status, 104);
    EXPECT_EQ(small.count, 0);
    EXPECT_EQ(GetScanners(client, 6, VT_I2).status, 103);
    LONG status = -1;
    SHORT count = -1;
    BSTR xml = nullptr;
    EXPECT_EQ(client->GetScanners(&count, nullptr, &xml, &status), S_FALSE);
    EXPECT_EQ(status, 103);
}

TEST_F(SessionTest, TheClientsTypesChooseTheScannersItSees) {
    const struct {
        std::vector<SHORT> types;
        std::vector<LONG> ids;
    } cases[] = {
        {{4}, {kCorded, kCradle, kCordless1, kCordless2}},  // management data only
        {{6}, {kCorded, kCradle, kCordless1, kCordless2, kNoManagement}},
        {{2}, {kMerak}},
        {{5}, {kMerak}},
        {{12}, {}},
        {{12, 2}, {kMerak}},
    };
    for (const auto& c : cases) {
        IVellicor* client = OpenClient(c.types);
        const Scanners s = GetScanners(client);
        EXPECT_EQ(s.status, 0);
        EXPECT_EQ(s.ids, c.ids) << ::testing::PrintToString(c.types);
    }
}

TEST_F(SessionTest, GetScannersWithoutASessionAnswers202AndGivesTheLockBack) {
    IVellicor* closed = NewClient();
    EXPECT_EQ(GetScanners(closed).status, 202);
    IVellicor* open = OpenClient();
    // The command lock is free at once (else this would wait 20 s and answer 118).
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Exec(open, 1000, "<inArgs></inArgs>").status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(SessionTest, GetScannersWaitsTenSecondsForTheCommandLock) {
    IVellicor* other = nullptr;
    const Result held = WithTheCommandLockHeld([&](IVellicor* client) {
        other = client;
        const Scanners s = GetScanners(client);
        EXPECT_EQ(s.status, 118);
        EXPECT_EQ(s.hr, S_FALSE);
    });
    EXPECT_EQ(held.status, 0);
    EXPECT_EQ(GetScanners(other).status, 0);
}

// The service's logging at debug level.
class SessionDebugLog : public SessionTest {
protected:
    std::string LogConfig() const override {
        std::string config = SessionTest::LogConfig();
        const std::string level = "key=\"log_level\" value=\"2\"";
        config.replace(config.find(level), level.size(), "key=\"log_level\" value=\"1\"");
        return config;
    }
};

// A scanner's command that does not get the command lock within its bound is refused with
// 118, and the log says that the wait timed out.
TEST_F(SessionDebugLog, ACommandThatWaitsOutTheCommandLockIsRefusedAndLogsTheTimeOut) {
    Result refused;
    const Result held = WithTheCommandLockHeld(
        [&](IVellicor* other) { refused = Exec(other, 2011, Request(kCorded)); });
    EXPECT_EQ(refused.status, 118);
    EXPECT_EQ(held.status, 0);
    EndService();
    EXPECT_EQ(LogCount("debug|***Waiting for command lock Timeout"), 1u);
}

// ---- vxclient ---------------------------------------------------------------------------

TEST_F(SessionTest, VxclientListsTheScannersAsTheServiceDoes) {
    IVellicor* client = OpenClient();
    const std::string xml = GetScanners(client).xml;
    const vxtest::Output out = vxtest::run(vxtest::program(Exe("vxclient"), {"scanners"}));
    EXPECT_EQ(out.code, 0);
    EXPECT_EQ(out.out, "status 0\n" + xml + "\n");

    const vxtest::Output merak =
        vxtest::run(vxtest::program(Exe("vxclient"), {"--types", "2", "scanners"}));
    EXPECT_EQ(merak.code, 0);
    EXPECT_NE(merak.out.find("S-MERAK"), std::string::npos);
    EXPECT_EQ(merak.out.find("S-CORDED"), std::string::npos);
}

TEST_F(SessionTest, VxclientSaysWhenOpenFails) {
    IVellicor* client = OpenClient();  // keeps the service running
    ASSERT_NE(client, nullptr);
    const struct {
        std::vector<std::string> args;
        std::string out;
        int code;
    } cases[] = {
        {{"--types", "16", "scanners"}, "open status 107\n", 4},
        {{"--types", "2,2", "scanners"}, "open status 105\n", 4},
        {{"--app-handle", "7", "scanners"}, "open status 100\n", 4},
        {{"exec", "2004", Request(kCorded)}, "status 113\n", 1},
        {{"exec-async", "1000"}, "status 115\n", 1},
    };
    for (const auto& c : cases) {
        const vxtest::Output out = vxtest::run(vxtest::program(Exe("vxclient"), c.args));
        EXPECT_EQ(out.out, c.out) << ::testing::PrintToString(c.args);
        EXPECT_EQ(out.code, c.code) << ::testing::PrintToString(c.args);
    }
}

// A local server whose last client has gone ends at once: it sleeps nothing on its way
// out. Its waits and sleeps pass a hundred times slower here, so that any pause on that
// path would outlast the bound of the wait for its end.
// A service that dies in the middle of vxclient's command is told as one that cannot be
// reached (exit code 3), not as a failed call.
TEST_F(SessionTest, VxclientSaysTheServiceWentInTheMiddleOfACommand) {
    IVellicor* keeper = OpenClient();  // keeps the service running until it is killed
    ASSERT_NE(keeper, nullptr);
    const pid_t service = RunningServicePid();
    ASSERT_NE(service, 0);
    ASSERT_EQ(Plugin()("hold 2011"), "ok");
    vxtest::Spawn spawn = vxtest::program(Exe("vxclient"), {"exec", "2011", Request(kCorded)});
    spawn.pipe_out = spawn.pipe_err = true;
    vxtest::Child command(spawn);
    ASSERT_EQ(Plugin()("wait-held"), "ok");
    ASSERT_EQ(::kill(service, SIGKILL), 0);
    const std::string out = command.read_all(kBound);
    EXPECT_EQ(command.wait(kBound), 3);
    EXPECT_NE(out.find("vxclient: the service cannot be reached (ExecCommand: 0x"),
              std::string::npos)
        << out;
}

TEST_F(SessionTest, AServerWhoseLastClientWentEndsWithoutAPause) {
    setenv("PLATFORM_TIME_SCALE", "100", 1);
    IVellicor* client = NewClient();
    unsetenv("PLATFORM_TIME_SCALE");
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(Open(client).status, 0);
    EXPECT_EQ(GetScanners(client).status, 0);
    const pid_t service = m_pid;
    ASSERT_NE(service, 0);
    m_clients.clear();
    EXPECT_TRUE(WaitProcessEnd(service)) << "the service did not end";
}

// The service started by the last client ends by itself (no session is held).
TEST_F(SessionTest, ClientsOneAfterAnotherAreEachServedAndSeeOnlyTheirOwnLines) {
    for (int i = 0; i < 5; ++i) {
        const vxtest::Output out = vxtest::run(vxtest::program(Exe("vxclient"), {"scanners"}));
        EXPECT_EQ(out.code, 0) << "client " << i << ": " << out.out;
        EXPECT_EQ(out.out.rfind("status 0\n", 0), 0u) << "client " << i << ": " << out.out;
        EXPECT_EQ(out.out.find("Service started"), std::string::npos) << out.out;
    }
    EXPECT_TRUE(WaitProcessEnd(ServicePid())) << "the service did not end";
}

TEST_F(SessionTest, AClientWhoseOutputIsAClosedPipeLeavesTheServiceServing) {
    // The client that starts the service writes into a pipe nobody reads any more.
    const std::string exe = Exe("vxclient");
    vxtest::Child closed(vxtest::Fork{[&exe] {
        int ends[2];
        if (pipe(ends) != 0) return 126;
        close(ends[0]);
        dup2(ends[1], 1);
        char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("scanners"), nullptr};
        execv(argv[0], argv);
        return 127;
    }});
    ASSERT_TRUE(closed.started());
    EXPECT_NE(closed.wait(), 3) << "the service could not be reached";
    const vxtest::Output next = vxtest::run(vxtest::program(exe, {"scanners"}));
    EXPECT_EQ(next.code, 0) << next.out;
    EXPECT_EQ(next.out.rfind("status 0\n", 0), 0u) << next.out;
    EXPECT_TRUE(WaitProcessEnd(ServicePid())) << "the service did not end";
}

TEST(Vxclient, SaysWhenTheServiceCannotBeReached) {
    // Nothing is registered in the client's machine root (this one holds what earlier
    // tests of the process registered).
    vxtest::Spawn client =
        vxtest::program((fs::path(std::getenv("VX_BIN_DIR")) / "vxclient").string(), {"scanners"});
    client.env = {"PLATFORM_ROOT=" + plat::machine_path("empty-root").string()};
    const vxtest::Output out = vxtest::run(client);
    EXPECT_EQ(out.code, 3);
    EXPECT_NE(out.out.find("the service cannot be reached"), std::string::npos) << out.out;
}

TEST(Vxclient, HelpDescribesEveryCommand) {
    const vxtest::Output out = vxtest::run(
        vxtest::program((fs::path(std::getenv("VX_BIN_DIR")) / "vxclient").string(), {"--help"}));
    EXPECT_EQ(out.code, 0);
    // The range of N and S is the one listen takes, and 0 (no limit) their default.
    for (const char* word : {"scanners", "exec <opcode>", "exec-async", "listen", "--count",
                             "--timeout", "--types", "--app-handle", "open status",
                             "N and S are 0 to 2147483647", "S seconds (0, the default: until"})
        EXPECT_NE(out.out.find(word), std::string::npos) << word;
}

}  // namespace
