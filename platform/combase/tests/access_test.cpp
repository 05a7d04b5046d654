// Who may use a local server: clients of other users, run as the unprivileged user 65534
// (nobody) with the groups each case gives it, against servers of the administrator.
// The service group of this program (and of the servers it starts) is "nogroup", the
// primary group of that user.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base.h"
#include "platform/comchannel.h"
#include "support/child_process.h"
#include "test_support.h"

using namespace plat::com;

namespace {

// Before anything reads it: the setting is read once per process.
const bool kGroupSet = ::setenv("PLATFORM_SERVICE_GROUP", "nogroup", 1) == 0;

constexpr auto kBound = std::chrono::seconds(30);  // safety net only
constexpr uid_t kNobody = 65534;

uid_t owner_of(pid_t pid) {
    struct stat st {};
    return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 ? st.st_uid : ~0u;
}

// Runs spawn as user 65534 with the primary group gid and the supplementary groups
// given (none: cleared).
vxtest::Spawn as_other_user(vxtest::Spawn spawn, gid_t gid, const std::string& groups) {
    std::vector<std::string> args = {
        "--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(gid),
        groups.empty() ? "--clear-groups" : "--groups=" + groups, spawn.exe};
    args.insert(args.end(), spawn.args.begin(), spawn.args.end());
    spawn.exe = "/usr/bin/setpriv";
    spawn.args = std::move(args);
    return spawn;
}

// A client of the test class: prints "hr <HRESULT>" and, when served, "server <pid>";
// holds its object until its standard input ends.
VX_CHILD_ROLE(AccessClient) {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    register_test_interfaces();
    {
        ComPtr<ITestObject> obj;
        const HRESULT hr = CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_LOCAL_SERVER,
                                            IID_ITestObject, obj.put_void());
        std::printf("hr 0x%08X\n", static_cast<unsigned>(hr));
        LONG pid = 0;
        if (SUCCEEDED(hr) && SUCCEEDED(obj->ServerPid(&pid)))
            std::printf("server %ld\n", long{pid});
        std::printf("ready\n");
        std::fflush(stdout);
        char c;
        while (::read(0, &c, 1) > 0) {
        }
    }
    CoUninitialize();
}

class Access : public comtest::LocalServerTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs the administrator, to run clients as another user";
        ASSERT_TRUE(kGroupSet);
        ASSERT_NE(::getgrnam("nogroup"), nullptr);
        // The test's machine root is its own: other users may enter it (as the default
        // root and the demo's may be), not what it holds.
        std::filesystem::permissions(plat::machine_root(), std::filesystem::perms(0755));
        LocalServerTest::SetUp();
    }
    void TearDown() override {
        if (::geteuid() == 0) LocalServerTest::TearDown();
    }
};

TEST_F(Access, OnlyTheServiceGroupIsServedAndARefusedUserLocksNobodyOut) {
    auto obj = create();
    ASSERT_TRUE(obj);
    LONG server = 0;
    ASSERT_EQ(obj->ServerPid(&server), S_OK);
    ASSERT_EQ(owner_of(server), 0u);
    struct Case {
        const char* what;
        gid_t gid;
        const char* groups;
        HRESULT hr;
    };
    const Case cases[] = {
        // May not even enter the folder of servers.
        {"outside the group", 1, "", E_ACCESSDENIED},
        // Reaches the socket through a supplementary group, which its user does not have
        // by the group database: the server refuses it at once.
        {"in the group by this process only", 1, "65534", E_ACCESSDENIED},
        {"member by its primary group", kNobody, "", S_OK},
    };
    for (const Case& c : cases) {
        vxtest::Spawn spawn = as_other_user(vxtest::child("AccessClient"), c.gid, c.groups);
        spawn.pipe_in = spawn.pipe_out = true;
        vxtest::Child client(spawn);
        ASSERT_TRUE(client.read_until("ready\n", kBound)) << c.what << ": " << client.seen();
        char expected[32];
        std::snprintf(expected, sizeof expected, "hr 0x%08X\n", static_cast<unsigned>(c.hr));
        EXPECT_NE(client.seen().find(expected), std::string::npos)
            << c.what << ": " << client.seen();
        if (c.hr == S_OK) {  // the administrator's server, the one already running
            EXPECT_NE(client.seen().find("server " + std::to_string(server) + "\n"),
                      std::string::npos)
                << client.seen();
        }
        client.close_in();
        EXPECT_EQ(client.wait(), 0) << c.what;
    }
    // The administrator's client is still served, and so is a new one.
    comtest::Bstr in(u"still"), out;
    EXPECT_EQ(obj->Echo(in.s, out.out()), S_OK);
    EXPECT_EQ(out.str(), u"echo:still");
    auto second = create();
    ASSERT_TRUE(second);
    LONG again = 0;
    EXPECT_EQ(second->ServerPid(&again), S_OK);
    EXPECT_EQ(again, server);
}

TEST_F(Access, AServerAnotherUserStartedIsNeverUsedByTheAdministrator) {
    // The machine's folders of servers, as the administrator's first server leaves them.
    {
        auto first = create();
        ASSERT_TRUE(first);
        LONG pid = 0;
        ASSERT_EQ(first->ServerPid(&pid), S_OK);
        first = nullptr;
        ASSERT_TRUE(comtest::wait_gone(pid, kBound));
    }
    // A member starts its own server (no server runs yet) and keeps it.
    vxtest::Spawn spawn = as_other_user(vxtest::child("AccessClient"), kNobody, "");
    spawn.pipe_in = spawn.pipe_out = true;
    vxtest::Child member(spawn);
    ASSERT_TRUE(member.read_until("ready\n", kBound)) << member.seen();
    const std::string& seen = member.seen();
    ASSERT_NE(seen.find("hr 0x00000000\n"), std::string::npos) << seen;
    const auto at = seen.find("server ");
    ASSERT_NE(at, std::string::npos) << seen;
    const pid_t theirs = static_cast<pid_t>(std::atol(seen.c_str() + at + 7));
    EXPECT_EQ(owner_of(theirs), kNobody);

    // Its class, socket, marker and start lock are in the root: the administrator's
    // client starts its own server all the same.
    auto obj = create();
    ASSERT_TRUE(obj);
    LONG ours = 0;
    ASSERT_EQ(obj->ServerPid(&ours), S_OK);
    EXPECT_NE(ours, theirs);
    EXPECT_EQ(owner_of(ours), 0u);
    member.close_in();
    EXPECT_EQ(member.wait(), 0);
    EXPECT_TRUE(comtest::wait_gone(theirs, kBound));
}

TEST_F(Access, VxclientSaysWhichGroupAUserMustBeIn) {
    const char* bin = std::getenv("VX_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    vxtest::Spawn spawn =
        as_other_user(vxtest::program(std::string(bin) + "/vxclient", {"scanners"}), 1, "");
    spawn.pipe_out = spawn.pipe_err = true;
    vxtest::Child client(spawn);
    const std::string out = client.read_all();
    EXPECT_EQ(client.wait(), 5);
    EXPECT_NE(out.find("vxclient: the service refused this user: only members of the group "
                       "\"nogroup\" may use it"),
              std::string::npos)
        << out;
}

// Where the group does not exist, nobody but the service's own user is admitted: the
// refusal says so, and how to make the group.
TEST_F(Access, VxclientSaysWhenTheGroupDoesNotExist) {
    const char* bin = std::getenv("VX_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    ASSERT_EQ(::getgrnam("vx-no-such-group"), nullptr);
    vxtest::Spawn spawn =
        as_other_user(vxtest::program(std::string(bin) + "/vxclient", {"scanners"}), 1, "");
    spawn.env = {"PLATFORM_SERVICE_GROUP=vx-no-such-group"};
    spawn.pipe_out = spawn.pipe_err = true;
    vxtest::Child client(spawn);
    const std::string out = client.read_all();
    EXPECT_EQ(client.wait(), 5);
    EXPECT_NE(out.find("vxclient: the service refused this user: the group \"vx-no-such-group\" "
                       "whose members may use it does not exist here, so nobody but the "
                       "service's own user may (an administrator creates it: groupadd --system "
                       "vx-no-such-group, then adds the user to it)\n"),
              std::string::npos)
        << out;
}

}  // namespace
