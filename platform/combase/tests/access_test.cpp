// Who may use a local server: clients of other users, run as the unprivileged user 65534
// (nobody) with the groups each case gives it, against servers of the administrator.
// The service group of this program (and of the servers it starts) is "nogroup", the
// primary group of that user.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "channel.h"
#include "platform/base.h"
#include "platform/comchannel.h"
#include "platform/io.h"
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

// A connection to the test class's server, sending nothing; -1 when none is made.
int raw_socket() {
    const std::string socket = chan::published_socket(CLSID_TestObject);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket.empty() || socket.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the peer closed fd within bound.
bool closed_by_peer(int fd, std::chrono::milliseconds bound) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(bound.count())) != 1) return false;
    char c[64];
    for (;;) {  // what came before the end is read past
        const ssize_t n = ::recv(fd, c, sizeof c, MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) return errno != EAGAIN && errno != EINTR;
    }
}

// Whether a server's resident memory tells what it holds: under ThreadSanitizer the shadow
// of every new thread and block adds tens of megabytes of its own.
#if defined(__SANITIZE_THREAD__)
constexpr bool kResidentTells = false;
#else
constexpr bool kResidentTells = true;
#endif

// A field of /proc/<pid>/status in its unit (VmRSS in kB, Threads), or -1.
long status_field(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
    return -1;
}

// The lines of the machine's debug output that hold text.
std::size_t LinesWith(const std::string& text) {
    std::size_t n = 0;
    for (const std::string& line : plat::read_debug_output())
        if (line.find("Channel: a connection of user ") != std::string::npos &&
            line.find(text) != std::string::npos)
            ++n;
    return n;
}

// Runs spawn as user uid (65534 unless given) with the primary group gid and the
// supplementary groups given (none: cleared).
vxtest::Spawn as_other_user(vxtest::Spawn spawn, gid_t gid, const std::string& groups,
                            uid_t uid = kNobody) {
    std::vector<std::string> args = {
        "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
        groups.empty() ? "--clear-groups" : "--groups=" + groups, spawn.exe};
    args.insert(args.end(), spawn.args.begin(), spawn.args.end());
    spawn.exe = "/usr/bin/setpriv";
    spawn.args = std::move(args);
    return spawn;
}

// A class nobody registers.
constexpr CLSID kUnregistered = {
    0x5b0c7e21, 0x93d4, 0x4f6a, {0x8e, 0x11, 0x27, 0xc4, 0x6a, 0x90, 0x3d, 0x5f}};

// A client of the test class (of kUnregistered when VX_UNREGISTERED is set): prints
// "hr <HRESULT>" and, when served, "server <pid>"; holds its object until its standard
// input ends.
VX_CHILD_ROLE(AccessClient) {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    register_test_interfaces();
    {
        ComPtr<ITestObject> obj;
        const CLSID& clsid = std::getenv("VX_UNREGISTERED") ? kUnregistered : CLSID_TestObject;
        const HRESULT hr =
            CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestObject, obj.put_void());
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

// A member's client that acts for a caller it names (the administrator, pid 4242): prints
// "caller <uid> <pid>" as the server saw each call, impersonating and not.
VX_CHILD_ROLE(NamingClient) {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    register_test_interfaces();
    {
        ComPtr<ITestObject> obj;
        ASSERT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestObject,
                                   obj.put_void()),
                  S_OK);
        CallScope scope(CallerIdentity{0, 0, 4242}, 2);
        for (bool impersonating : {true, false}) {
            ASSERT_EQ(impersonating ? CoImpersonateClient() : CoRevertToSelf(), S_OK);
            LONG pid = 0, uid = -1;
            ASSERT_EQ(obj->Caller(&pid, &uid), S_OK);
            std::printf("caller %ld %ld\n", long{uid}, long{pid});
        }
        std::fflush(stdout);
    }
    CoUninitialize();
}

// A member's many connections that send nothing: opens VX_CONNECTIONS of them, prints
// "open <n> closed <m>" (closed: those the server ended at once), and holds the others
// until its standard input ends.
VX_CHILD_ROLE(ManyConnections) {
    const int count = std::atoi(std::getenv("VX_CONNECTIONS"));
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        const int fd = raw_socket();
        ASSERT_GE(fd, 0) << i;
        fds.push_back(fd);
    }
    // The server takes them in order, and ends those beyond the bound as it takes them:
    // once the last is ended, every one before it that is to end has ended.
    int closed = closed_by_peer(fds.back(), std::chrono::seconds(30)) ? 1 : 0;
    for (int i = 0; i + 1 < count; ++i)
        if (closed_by_peer(fds[i], std::chrono::milliseconds(0))) ++closed;
    std::printf("open %d closed %d, held\n", count, closed);
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    for (int fd : fds) ::close(fd);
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

TEST_F(Access, AMembersClientUsesTheAdministratorsServerAndNeverStartsOne) {
    // The machine's folders of servers, as the administrator's first server leaves them.
    {
        auto first = create();
        ASSERT_TRUE(first);
        LONG pid = 0;
        ASSERT_EQ(first->ServerPid(&pid), S_OK);
        first = nullptr;
        ASSERT_TRUE(comtest::wait_gone(pid, kBound));
    }
    // No server runs: a member's client is told at once that it may not start the one
    // the administrator registered (a server of its own could not serve, and would stand
    // in the administrator's way).
    const auto member_client = [] {
        vxtest::Spawn spawn = as_other_user(vxtest::child("AccessClient"), kNobody, "");
        spawn.pipe_in = spawn.pipe_out = true;
        return spawn;
    };
    {
        vxtest::Child member(member_client());
        ASSERT_TRUE(member.read_until("ready\n", kBound)) << member.seen();
        EXPECT_NE(member.seen().find("hr 0x8000401B\n"), std::string::npos) << member.seen();
        EXPECT_EQ(member.seen().find("server "), std::string::npos) << member.seen();
        member.close_in();
        EXPECT_EQ(member.wait(), 0);
    }
    // A class nobody registered is only that: not registered, for the member too.
    {
        vxtest::Spawn spawn = member_client();
        spawn.env.push_back("VX_UNREGISTERED=1");
        vxtest::Child member(spawn);
        ASSERT_TRUE(member.read_until("ready\n", kBound)) << member.seen();
        EXPECT_NE(member.seen().find("hr 0x80040154\n"), std::string::npos) << member.seen();
        member.close_in();
        EXPECT_EQ(member.wait(), 0);
    }
    EXPECT_TRUE(comtest::other_servers().empty());

    // The administrator's client starts the server; the member's client is served by it.
    auto obj = create();
    ASSERT_TRUE(obj);
    LONG ours = 0;
    ASSERT_EQ(obj->ServerPid(&ours), S_OK);
    EXPECT_EQ(owner_of(ours), 0u);
    vxtest::Child member(member_client());
    ASSERT_TRUE(member.read_until("ready\n", kBound)) << member.seen();
    EXPECT_NE(member.seen().find("hr 0x00000000\nserver " + std::to_string(ours) + "\n"),
              std::string::npos)
        << member.seen();
    member.close_in();
    EXPECT_EQ(member.wait(), 0);
}

// What a user other than the administrator does to the machine root, as a shell script
// run as that user: for each entry, it tries to remove it, to put a link in its place and
// to rename a file of its own over it; for each lock, to hold it. Prints "<entry> <what>"
// for each try that succeeded, then "done".
std::string AttackAsOtherUser(gid_t gid, const std::vector<std::filesystem::path>& entries,
                              const std::vector<std::filesystem::path>& locks) {
    const auto words = [](const std::vector<std::filesystem::path>& paths) {
        std::string out;
        for (const auto& p : paths) out += " '" + p.string() + "'";
        return out;
    };
    const std::string script =
        "for t in" + words(entries) +
        "; do d=$(dirname \"$t\"); o=\"$d/.theirs.$$\";"
        " if (: > \"$o\") 2>/dev/null; then"
        "   mv -f \"$o\" \"$t\" 2>/dev/null && echo \"$t renamed-over\"; rm -f \"$o\"; fi;"
        " ln -sfn /dev/null \"$t\" 2>/dev/null && echo \"$t linked\";"
        " rm -f \"$t\" 2>/dev/null && [ ! -e \"$t\" ] && [ ! -L \"$t\" ] && echo \"$t removed\";"
        " done; for t in" +
        words(locks) +
        "; do flock -n -x \"$t\" true 2>/dev/null && echo \"$t locked\";"
        " flock -n -s \"$t\" true 2>/dev/null && echo \"$t shared\"; done; echo done";
    vxtest::Spawn spawn = as_other_user(vxtest::program("/bin/sh", {"-c", script}), gid, "");
    spawn.pipe_out = true;
    vxtest::Child attack(spawn);
    std::string out = attack.read_all();
    EXPECT_EQ(attack.wait(), 0);
    return out;
}

TEST_F(Access, NobodyButTheAdministratorReplacesRemovesOrLocksWhatItPutInTheRoot) {
    auto obj = create();
    ASSERT_TRUE(obj);
    LONG server = 0;
    ASSERT_EQ(obj->ServerPid(&server), S_OK);
    const std::filesystem::path root = plat::machine_root();
    const std::string clsid = plat::guid_to_string(CLSID_TestObject);
    const std::filesystem::path writer = root / "registry" / "machine.writer";
    const std::filesystem::path start_lock = root / "com" / "classes" / (clsid + ".lock");
    const std::filesystem::path marker =
        root / "com" / "instances" / clsid / std::to_string(server);
    const std::vector<std::filesystem::path> entries = {
        root / "registry" / "machine.reg",
        root / "registry" / "machine.lock",
        writer,
        root / "com" / "servers" / (std::to_string(server) + ".sock"),
        root / "com" / "classes" / clsid,
        start_lock,
        marker,
    };
    // The locks the administrator's clients and servers wait on.
    const std::vector<std::filesystem::path> locks = {writer, start_lock, marker};
    struct Entry {
        ino_t ino;
        bool link;
    };
    std::vector<Entry> before;
    for (const auto& e : entries) {
        struct stat st {};
        ASSERT_EQ(::lstat(e.c_str(), &st), 0) << e;
        before.push_back({st.st_ino, S_ISLNK(st.st_mode)});
    }
    // A member may write into these folders (its own entries), an outsider may not enter.
    for (const gid_t gid : {kNobody, gid_t{1}}) {
        const std::string out = AttackAsOtherUser(gid, entries, locks);
        EXPECT_EQ(out, "done\n") << "as gid " << gid;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        struct stat st {};
        ASSERT_EQ(::lstat(entries[i].c_str(), &st), 0) << entries[i];
        EXPECT_EQ(st.st_ino, before[i].ino) << entries[i];
    }
    // The administrator's client is still served, by the same server, and a new one is.
    comtest::Bstr in(u"still"), out;
    EXPECT_EQ(obj->Echo(in.s, out.out()), S_OK);
    auto second = create();
    ASSERT_TRUE(second);
    LONG again = 0;
    EXPECT_EQ(second->ServerPid(&again), S_OK);
    EXPECT_EQ(again, server);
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

TEST_F(Access, OnlyTheAdministratorsProcessMayCallForAnotherCaller) {
    auto obj = create();
    ASSERT_TRUE(obj);
    // The administrator's thread that impersonates a member calls as that member.
    {
        CallScope scope(CallerIdentity{kNobody, kNobody, 4242}, 2);
        ASSERT_EQ(CoImpersonateClient(), S_OK);
        LONG pid = 0, uid = -1;
        ASSERT_EQ(obj->Caller(&pid, &uid), S_OK);
        EXPECT_EQ(uid, static_cast<LONG>(kNobody));
        EXPECT_EQ(pid, 4242);
        ASSERT_EQ(CoRevertToSelf(), S_OK);
        ASSERT_EQ(obj->Caller(&pid, &uid), S_OK);
        EXPECT_EQ(uid, 0);
        EXPECT_EQ(pid, ::getpid());
    }
    // A member naming the administrator is served as itself.
    vxtest::Spawn spawn = as_other_user(vxtest::child("NamingClient"), kNobody, "");
    spawn.pipe_out = true;
    vxtest::Child member(spawn);
    const std::string own =
        "caller " + std::to_string(kNobody) + " " + std::to_string(member.pid());
    const std::string out = member.read_all();
    EXPECT_EQ(member.wait(), 0) << out;
    EXPECT_NE(out.find(own + "\n" + own + "\n"), std::string::npos) << out;
}

TEST_F(Access, OneMembersManyConnectionsLeaveOthersServedWithinBounds) {
    const char* const kRefused = "refused: that user holds 64 connections already";
    const std::size_t refused_before = LinesWith(kRefused);
    auto obj = create();
    ASSERT_TRUE(obj);
    LONG server = 0;
    ASSERT_EQ(obj->ServerPid(&server), S_OK);
    const long threads = status_field(server, "Threads");
    const long resident = status_field(server, "VmRSS");
    ASSERT_GT(threads, 0);
    // 400 connections of one member: 64 are held, the rest end at once.
    vxtest::Spawn spawn =
        as_other_user(vxtest::child("ManyConnections", {"VX_CONNECTIONS=400"}), kNobody, "");
    spawn.pipe_in = spawn.pipe_out = true;
    vxtest::Child member(spawn);
    ASSERT_TRUE(member.read_until(", held\n", kBound)) << member.seen();
    EXPECT_NE(member.seen().find("open 400 closed 336, held\n"), std::string::npos)
        << member.seen();
    // The server keeps a thread and a little memory per connection held, and serves the
    // administrator's clients, old and new.
    EXPECT_LE(status_field(server, "Threads"), threads + 64 + 8);
    if (kResidentTells) {
        EXPECT_LE(status_field(server, "VmRSS"), resident + 32 * 1024);
    }
    comtest::Bstr in(u"still"), out;
    EXPECT_EQ(obj->Echo(in.s, out.out()), S_OK);
    EXPECT_EQ(out.str(), u"echo:still");
    auto second = create();
    ASSERT_TRUE(second);
    LONG again = 0;
    EXPECT_EQ(second->ServerPid(&again), S_OK);
    EXPECT_EQ(again, server);
    member.close_in();
    EXPECT_EQ(member.wait(), 0);
    // The member's connections gone, its client is served again.
    vxtest::Spawn next = as_other_user(vxtest::child("AccessClient"), kNobody, "");
    next.pipe_in = next.pipe_out = true;
    vxtest::Child client(next);
    ASSERT_TRUE(client.read_until("ready\n", kBound)) << client.seen();
    EXPECT_NE(client.seen().find("hr 0x00000000\n"), std::string::npos) << client.seen();
    client.close_in();
    EXPECT_EQ(client.wait(), 0);
    // Each connection closed was told of (the server's lines are all written once it ended).
    obj = nullptr;
    second = nullptr;
    ASSERT_TRUE(comtest::wait_gone(server, kBound));
    EXPECT_EQ(LinesWith(kRefused) - refused_before, 336u);
}

// The bound holds for every member but the administrator and the server's own user,
// whatever the number of the member's user.
TEST_F(Access, EveryOtherUsersConnectionsAreBounded) {
    struct Case {
        const char* name;
        uid_t uid;
    };
    const Case cases[] = {{"daemon", 1}, {"bin", 2}};
    const char* const kRefused = "refused: that user holds 64 connections already";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t refused_before = LinesWith(kRefused);
        auto obj = create();
        ASSERT_TRUE(obj);
        LONG server = 0;
        ASSERT_EQ(obj->ServerPid(&server), S_OK);
        vxtest::Spawn spawn = as_other_user(vxtest::child("ManyConnections", {"VX_CONNECTIONS=70"}),
                                            kNobody, "", c.uid);
        spawn.pipe_in = spawn.pipe_out = true;
        vxtest::Child member(spawn);
        ASSERT_TRUE(member.read_until(", held\n", kBound)) << member.seen();
        EXPECT_NE(member.seen().find("open 70 closed 6, held\n"), std::string::npos)
            << member.seen();
        member.close_in();
        EXPECT_EQ(member.wait(), 0);
        obj = nullptr;
        ASSERT_TRUE(comtest::wait_gone(server, kBound));
        EXPECT_EQ(LinesWith(kRefused) - refused_before, 6u);
    }
}

TEST_F(Access, FramesDeclaringMoreThanTheyBringTakeNoMemory) {
    const char* const kTooLong = "closed: a frame of 268435456 bytes, more than 4194304";
    const std::size_t too_long_before = LinesWith(kTooLong);
    auto obj = create();
    ASSERT_TRUE(obj);
    LONG server = 0;
    ASSERT_EQ(obj->ServerPid(&server), S_OK);
    const long resident = status_field(server, "VmRSS");
    // A request frame of the length given, and its first 256 KiB. The socket queues
    // little: the send returns once the server has read nearly all of it.
    const auto begin_frame = [](int fd, std::uint32_t length) {
        const int queued = 4096;
        const timeval bound{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &queued, sizeof queued);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        std::vector<std::uint8_t> bytes(5 + (256u << 10), 0x5A);
        std::memcpy(bytes.data(), &length, 4);
        bytes[4] = 1;
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    };
    // Three of 256 MiB, more than a client's frame may be: each ends its connection.
    for (int i = 0; i < 3; ++i) {
        const int fd = raw_socket();
        ASSERT_GE(fd, 0);
        begin_frame(fd, 256u << 20);
        EXPECT_TRUE(closed_by_peer(fd, kBound)) << i;
        ::close(fd);
    }
    // Sixteen of 4 MiB less a byte, the most a client's frame may be, each begun: the
    // server holds what came, not what they declare.
    std::vector<int> partial;
    for (int i = 0; i < 16; ++i) {
        const int fd = raw_socket();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(begin_frame(fd, (4u << 20) - 1)) << i;
        partial.push_back(fd);
    }
    // Room for what they declare would be 64 MiB; what came is 4 MiB.
    if (kResidentTells) {
        EXPECT_LE(status_field(server, "VmRSS"), resident + 24 * 1024);
    }
    comtest::Bstr in(u"still"), out;
    EXPECT_EQ(obj->Echo(in.s, out.out()), S_OK);
    EXPECT_EQ(out.str(), u"echo:still");
    for (int fd : partial) ::close(fd);
    auto second = create();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Echo(in.s, out.out()), S_OK);
    obj = nullptr;
    second = nullptr;
    ASSERT_TRUE(comtest::wait_gone(server, kBound));
    EXPECT_EQ(LinesWith(kTooLong) - too_long_before, 3u);
}

TEST_F(Access, AConnectionThatSendsNoRequestOrHalfAFrameIsEnded) {
    // The server's bounds shortened (to their least, 2 s); this process keeps its own.
    ASSERT_GT(plat::time_scale(), 0.0);
    ASSERT_EQ(::setenv("PLATFORM_TIME_SCALE", "0.01", 1), 0);
    auto obj = create();
    ASSERT_EQ(::unsetenv("PLATFORM_TIME_SCALE"), 0);
    ASSERT_TRUE(obj);
    const int silent = raw_socket();
    const int half = raw_socket();
    ASSERT_GE(silent, 0);
    ASSERT_GE(half, 0);
    const std::uint8_t begun[5 + 10] = {100, 0, 0, 0, 1};
    ASSERT_EQ(::send(half, begun, sizeof begun, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof begun));
    EXPECT_TRUE(closed_by_peer(silent, kBound));
    EXPECT_TRUE(closed_by_peer(half, kBound));
    ::close(silent);
    ::close(half);
    // A client that has called is served on, however long it waits between calls.
    comtest::Bstr in(u"still"), out;
    EXPECT_EQ(obj->Echo(in.s, out.out()), S_OK);
    EXPECT_EQ(out.str(), u"echo:still");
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
