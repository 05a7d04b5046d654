#include "platform/pipes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../local.h"
#include "platform/base.h"
#include "platform/kernel.h"
#include "support/child_process.h"

namespace {

constexpr DWORD kLong = 30000;

// The service group of this program: "nogroup" (read once per process, so set before
// anything reads it).
const bool kGroupSet = ::setenv("PLATFORM_SERVICE_GROUP", "nogroup", 1) == 0;

HANDLE make_server(const char16_t* name, DWORD instances = 1, DWORD open_mode = PIPE_ACCESS_DUPLEX,
                   DWORD pipe_mode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT) {
    return CreateNamedPipeW(name, open_mode, pipe_mode, instances, 4096, 4096, 0, nullptr);
}

HANDLE open_client(const char16_t* name, DWORD access = GENERIC_READ | GENERIC_WRITE) {
    HANDLE h = CreateFileW(name, access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        DWORD mode = PIPE_READMODE_MESSAGE;
        EXPECT_TRUE(SetNamedPipeHandleState(h, &mode, nullptr, nullptr));
    }
    return h;
}

bool put(HANDLE h, const std::string& message) {
    DWORD done = 0;
    return WriteFile(h, message.data(), static_cast<DWORD>(message.size()), &done, nullptr) &&
           done == message.size();
}

// One message read with a large buffer; "<error N>" on failure.
std::string take(HANDLE h) {
    std::string buf(300000, '\0');
    DWORD done = 0;
    if (!ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &done, nullptr)) {
        return "<error " + std::to_string(GetLastError()) + ">";
    }
    buf.resize(done);
    return buf;
}

// ---- Child roles -----------------------------------------------------------------

// The service's way of telling the emulator to quit, then a round trip.
VX_CHILD_ROLE(PipeWriter) {
    HANDLE h = open_client(u"\\\\.\\pipe\\pt-xproc");
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    ULONG server = 0;  // the test that started this child serves the pipe
    EXPECT_TRUE(GetNamedPipeServerProcessId(h, &server));
    EXPECT_EQ(server, static_cast<ULONG>(::getppid()));
    ASSERT_TRUE(put(h, "hello"));
    ASSERT_TRUE(put(h, "@@QUIT"));
    EXPECT_EQ(take(h), "ok");
    CloseHandle(h);
}

VX_CHILD_ROLE(PipeServer) {
    HANDLE h = make_server(u"\\\\.\\pipe\\pt-crash");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE ready = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"pt-ready");
    ASSERT_NE(ready, nullptr);
    SetEvent(ready);
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    WaitForSingleObject(never, static_cast<DWORD>(vxtest::kChildBound.count()));  // until killed
}

// A server whose standard input is closed: its first client's connection lands on
// descriptor 0.
VX_CHILD_ROLE(PipeServerWithoutStandardInput) {
    HANDLE h = make_server(u"\\\\.\\pipe\\pt-nostdin");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE ready = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"pt-nostdin-ready");
    HANDLE there = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"pt-nostdin-there");
    ASSERT_NE(ready, nullptr);
    ASSERT_NE(there, nullptr);
    ::close(0);
    SetEvent(ready);
    ASSERT_EQ(WaitForSingleObject(there, kLong), WAIT_OBJECT_0);
    EXPECT_EQ(take(h), "ping");
    EXPECT_TRUE(put(h, "pong"));
    EXPECT_EQ(take(h), "<error 109>");  // the client closed its end
}

// ---- Tests -------------------------------------------------------------------------

TEST(Pipes, EveryWriteIsOneMessageBothWays) {
    HANDLE server = make_server(u"\\\\.\\pipe\\pt-msg");
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    HANDLE client = open_client(u"\\\\.\\PIPE\\Pt-Msg");  // names ignore case
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);

    const std::vector<std::string> messages = {"a", std::string(3000, 'b'), "xyz",
                                               std::string(100000, 'L')};
    for (auto& m : messages) ASSERT_TRUE(put(client, m));
    for (auto& m : messages) EXPECT_EQ(take(server), m);
    ASSERT_TRUE(put(server, "one"));
    ASSERT_TRUE(put(server, "two"));
    EXPECT_EQ(take(client), "one");
    EXPECT_EQ(take(client), "two");

    ULONG pid = 0;
    EXPECT_TRUE(GetNamedPipeClientProcessId(server, &pid));
    EXPECT_EQ(pid, static_cast<ULONG>(getpid()));
    EXPECT_TRUE(GetNamedPipeServerProcessId(client, &pid));
    EXPECT_EQ(pid, static_cast<ULONG>(getpid()));
    CloseHandle(client);
    CloseHandle(server);
}

// A message beyond what a socket holds by default still goes as one message, each way.
TEST(Pipes, AMessageLargerThanASocketsDefaultBufferGoesWhole) {
    HANDLE server = make_server(u"\\\\.\\pipe\\pt-large");
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    HANDLE client = open_client(u"\\\\.\\pipe\\pt-large");
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
    const std::string large(250000, 'W');
    ASSERT_TRUE(put(client, large)) << GetLastError();
    EXPECT_EQ(take(server), large);
    ASSERT_TRUE(put(server, large)) << GetLastError();
    EXPECT_EQ(take(client), large);
    CloseHandle(client);
    CloseHandle(server);
}

TEST(Pipes, ShortBufferGetsTheMessageInParts) {
    HANDLE server = make_server(u"\\\\.\\pipe\\pt-more");
    HANDLE client = open_client(u"\\\\.\\pipe\\pt-more");
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(put(client, "0123456789"));
    ASSERT_TRUE(put(client, "next"));

    char buf[4];
    DWORD read = 0, total = 0, left = 0;
    ASSERT_TRUE(PeekNamedPipe(server, buf, sizeof buf, &read, &total, &left));
    EXPECT_EQ(std::string(buf, read), "0123");
    EXPECT_EQ(total, 14u);
    EXPECT_EQ(left, 6u);

    struct Step {
        const char* data;
        BOOL result;
    };
    for (Step s :
         {Step{"0123", FALSE}, Step{"4567", FALSE}, Step{"89", TRUE}, Step{"next", TRUE}}) {
        DWORD done = 0;
        SetLastError(0);
        EXPECT_EQ(ReadFile(server, buf, sizeof buf, &done, nullptr), s.result) << s.data;
        EXPECT_EQ(std::string(buf, done), s.data);
        if (!s.result) {
            EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
        }
    }
    ASSERT_TRUE(PeekNamedPipe(server, nullptr, 0, &read, &total, &left));
    EXPECT_EQ(total, 0u);
    CloseHandle(client);
    CloseHandle(server);
}

TEST(Pipes, OpeningAndCreatingFailAsThePlatformDoes) {
    // No instance at all.
    EXPECT_EQ(open_client(u"\\\\.\\pipe\\pt-none"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(WaitNamedPipeW(u"\\\\.\\pipe\\pt-none", 10));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(make_server(u"\\\\.\\pipe\\"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    EXPECT_EQ(make_server(u"pt-plain"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);

    // One instance allowed, and taken.
    HANDLE server = make_server(u"\\\\.\\pipe\\pt-busy");
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    HANDLE first = open_client(u"\\\\.\\pipe\\pt-busy");
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_EQ(open_client(u"\\\\.\\pipe\\pt-busy"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    plat::set_time_scale(0.01);
    EXPECT_FALSE(WaitNamedPipeW(u"\\\\.\\pipe\\pt-busy", 2000));
    EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
    plat::set_time_scale(1);
    EXPECT_EQ(make_server(u"\\\\.\\pipe\\pt-busy"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    EXPECT_EQ(
        make_server(u"\\\\.\\pipe\\pt-busy", 1, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE),
        INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // Direction: an inbound pipe takes writes from clients only.
    HANDLE in = make_server(u"\\\\.\\pipe\\pt-in", 2, PIPE_ACCESS_INBOUND);
    ASSERT_NE(in, INVALID_HANDLE_VALUE);
    EXPECT_EQ(open_client(u"\\\\.\\pipe\\pt-in", GENERIC_READ), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    HANDLE writer = open_client(u"\\\\.\\pipe\\pt-in", GENERIC_WRITE);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    EXPECT_FALSE(WriteFile(in, "x", 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // Message read mode needs a message pipe.
    HANDLE bytes = make_server(u"\\\\.\\pipe\\pt-bytes", 1, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE);
    ASSERT_NE(bytes, INVALID_HANDLE_VALUE);
    DWORD mode = PIPE_READMODE_MESSAGE;
    EXPECT_FALSE(SetNamedPipeHandleState(bytes, &mode, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    for (HANDLE h : {first, server, writer, in, bytes}) CloseHandle(h);
    // The last instance took the pipe with it.
    EXPECT_EQ(open_client(u"\\\\.\\pipe\\pt-busy"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// A client's connection leaves no file in the pipe's folder once the server took it or
// let it go: a server that serves client after client keeps only its own files there.
TEST(Pipes, AServedOrDroppedClientLeavesNoFileInThePipesFolder) {
    struct Case {
        const char16_t* name;
        const char* folder;
        bool taken;  // the server took the connection before it let the client go
    };
    for (const Case& c : {Case{u"\\\\.\\pipe\\pt-served", "PT-SERVED", true},
                          Case{u"\\\\.\\pipe\\pt-dropped", "PT-DROPPED", false}}) {
        SCOPED_TRACE(c.folder);
        HANDLE server = make_server(c.name);
        ASSERT_NE(server, INVALID_HANDLE_VALUE);
        HANDLE client = open_client(c.name);
        ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
        if (c.taken) {
            EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
            EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
            ASSERT_TRUE(put(client, "ping"));
            EXPECT_EQ(take(server), "ping");
        }
        CloseHandle(client);
        EXPECT_TRUE(DisconnectNamedPipe(server));
        std::vector<std::string> left;
        for (const auto& e :
             std::filesystem::directory_iterator(plat::machine_root() / "pipes" / c.folder)) {
            const std::string n = e.path().filename().string();
            const bool lock = n.size() > 5 && n.compare(n.size() - 5, 5, ".lock") == 0;
            if (n != "meta" && !lock) left.push_back(n);
        }
        EXPECT_TRUE(left.empty()) << left.front();
        CloseHandle(server);
        // The last instance takes the pipe's folder with it.
        EXPECT_FALSE(std::filesystem::exists(plat::machine_root() / "pipes" / c.folder));
    }
}

TEST(Pipes, BrokenPipeAfterTheOtherEndCloses) {
    HANDLE server = make_server(u"\\\\.\\pipe\\pt-broken");
    HANDLE client = open_client(u"\\\\.\\pipe\\pt-broken");
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(put(client, "last words"));
    CloseHandle(client);
    EXPECT_EQ(take(server), "last words");   // queued data first
    EXPECT_EQ(take(server), "<error 109>");  // ERROR_BROKEN_PIPE
    DWORD done = 0;
    EXPECT_FALSE(WriteFile(server, "x", 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NO_DATA);

    // Disconnect ends the client's side; the instance serves a new client after Connect.
    ASSERT_TRUE(DisconnectNamedPipe(server));
    EXPECT_EQ(take(server), "<error 233>");  // ERROR_PIPE_NOT_CONNECTED
    EXPECT_EQ(open_client(u"\\\\.\\pipe\\pt-broken"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    auto waiter = std::async(std::launch::async,
                             [] { return WaitNamedPipeW(u"\\\\.\\pipe\\pt-broken", kLong); });
    auto connected =
        std::async(std::launch::async, [&] { return ConnectNamedPipe(server, nullptr); });
    ASSERT_TRUE(waiter.get());
    HANDLE again = open_client(u"\\\\.\\pipe\\pt-broken");
    ASSERT_NE(again, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_TRUE(connected.get());
    ASSERT_TRUE(put(server, "welcome back"));
    EXPECT_EQ(take(again), "welcome back");
    ASSERT_TRUE(DisconnectNamedPipe(server));
    EXPECT_EQ(take(again), "<error 109>");
    CloseHandle(again);
    CloseHandle(server);
}

TEST(Pipes, ClientInAnotherProcessSendsTheQuitMessage) {
    HANDLE server = make_server(u"\\\\.\\pipe\\pt-xproc");
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    vxtest::Child child(vxtest::child("PipeWriter"));
    ASSERT_TRUE(child.started());
    BOOL connected = ConnectNamedPipe(server, nullptr);
    ASSERT_TRUE(connected || GetLastError() == ERROR_PIPE_CONNECTED);
    ULONG pid = 0;
    ASSERT_TRUE(GetNamedPipeClientProcessId(server, &pid));
    EXPECT_EQ(pid, static_cast<ULONG>(child.pid()));
    EXPECT_EQ(take(server), "hello");
    char quit[16];
    DWORD done = 0;
    ASSERT_TRUE(ReadFile(server, quit, sizeof quit, &done, nullptr));
    EXPECT_EQ(std::string(quit, done), "@@QUIT");
    ASSERT_TRUE(put(server, "ok"));
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(take(server), "<error 109>");
    CloseHandle(server);
}

TEST(Pipes, AServerWithoutStandardInputServesItsFirstClient) {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, u"pt-nostdin-ready");
    HANDLE there = CreateEventW(nullptr, TRUE, FALSE, u"pt-nostdin-there");
    vxtest::Child child(vxtest::child("PipeServerWithoutStandardInput"));
    ASSERT_TRUE(child.started());
    ASSERT_EQ(WaitForSingleObject(ready, kLong), WAIT_OBJECT_0);
    HANDLE client = open_client(u"\\\\.\\pipe\\pt-nostdin");
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_TRUE(put(client, "ping"));
    SetEvent(there);
    EXPECT_EQ(take(client), "pong");
    CloseHandle(client);
    EXPECT_EQ(child.wait(), 0);
    CloseHandle(there);
    CloseHandle(ready);
}

TEST(Pipes, CrashedServerLeavesNothingBehind) {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, u"pt-ready");
    vxtest::Child child(vxtest::child("PipeServer"));
    ASSERT_TRUE(child.started());
    ASSERT_EQ(WaitForSingleObject(ready, kLong), WAIT_OBJECT_0);
    HANDLE client = open_client(u"\\\\.\\pipe\\pt-crash");
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    EXPECT_EQ(child.kill(), 128 + SIGKILL);
    EXPECT_EQ(take(client), "<error 109>");
    CloseHandle(client);

    EXPECT_EQ(open_client(u"\\\\.\\pipe\\pt-crash"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    HANDLE server = make_server(u"\\\\.\\pipe\\pt-crash", 1,
                                PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE);
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_TRUE(WaitNamedPipeW(u"\\\\.\\pipe\\pt-crash", NMPWAIT_USE_DEFAULT_WAIT));
    CloseHandle(server);
    CloseHandle(ready);
}

TEST(Pipes, APipeIsItsOwnersOrTheServiceGroupsNeverEveryones) {
    ASSERT_TRUE(kGroupSet);
    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
    SECURITY_ATTRIBUTES every_caller{sizeof(SECURITY_ATTRIBUTES), &sd, FALSE};
    HANDLE shared =
        CreateNamedPipeW(u"\\\\.\\pipe\\pt-shared", PIPE_ACCESS_DUPLEX,
                         PIPE_TYPE_MESSAGE | PIPE_WAIT, 1, 4096, 4096, 0, &every_caller);
    HANDLE own = make_server(u"\\\\.\\pipe\\pt-own");
    ASSERT_NE(shared, INVALID_HANDLE_VALUE);
    ASSERT_NE(own, INVALID_HANDLE_VALUE);
    const std::filesystem::path root = plat::machine_root() / "pipes";
    struct stat st {};
    ASSERT_EQ(::stat(root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 03770u);
    EXPECT_EQ(st.st_gid, 65534u);
    struct Case {
        const char* folder;
        mode_t folder_mode, socket_mode;
    };
    for (const Case& c : {Case{"PT-SHARED", 03770, 0660}, Case{"PT-OWN", 0700, 0600}}) {
        ASSERT_EQ(::stat((root / c.folder).c_str(), &st), 0) << c.folder;
        EXPECT_EQ(st.st_mode & 07777, c.folder_mode) << c.folder;
        int sockets = 0;
        for (const auto& e : std::filesystem::directory_iterator(root / c.folder)) {
            ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
            if (!S_ISSOCK(st.st_mode)) continue;
            ++sockets;
            EXPECT_EQ(st.st_mode & 0777, c.socket_mode) << e.path().filename();
        }
        EXPECT_EQ(sockets, 1) << c.folder;
    }
    CloseHandle(shared);
    CloseHandle(own);
}

// A pipe's settings are readable by the users it serves whatever the umask of the
// process that made it.
TEST(Pipes, ThePipesSettingsKeepTheirModeUnderAnyUmask) {
    const mode_t umask = ::umask(077);
    HANDLE server = make_server(u"\\\\.\\pipe\\pt-umask");
    ::umask(umask);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    struct stat st {};
    ASSERT_EQ(::stat((plat::machine_root() / "pipes" / "PT-UMASK" / "meta").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    CloseHandle(server);
}

// A listening socket appears at its path with its mode and group already given, by a
// rename: never made there (with the umask's mode) and changed afterwards.
TEST(Pipes, ASocketAppearsWithItsModeAndIsNeverChangedWhereOthersFindIt) {
    ASSERT_TRUE(kGroupSet);
    const std::filesystem::path dir = plat::machine_path("bind-tests");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    struct Case {
        std::string folder, name;
        mode_t mode, want;
        gid_t group;
    };
    const Case cases[] = {
        {".", "own", 0600, 0600, ::getegid()},
        {".", "shared", 0660, 0660, 65534},
        {std::string(120, 'l'), "far", 0600, 0600, ::getegid()},  // beyond a socket address
    };
    const mode_t umask = ::umask(0);  // what a bind would give: every bit
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path folder = dir / c.folder;
        std::filesystem::create_directories(folder);
        const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_ATTRIB | IN_MOVED_TO),
                  0);
        plat::local::Fd s = plat::local::listen_at(folder / c.name, c.mode, 1);
        ASSERT_TRUE(s) << std::strerror(errno);
        std::vector<std::uint32_t> events;
        alignas(inotify_event) char buf[4096];
        for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
            for (char* p = buf; p < buf + n;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                if (e->len && c.name == e->name) events.push_back(e->mask & ~IN_ISDIR);
                p += sizeof(inotify_event) + e->len;
            }
        }
        ::close(watch);
        EXPECT_EQ(events, std::vector<std::uint32_t>{IN_MOVED_TO});
        struct stat st {};
        ASSERT_EQ(::lstat((folder / c.name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.want);
        EXPECT_EQ(st.st_gid, c.group);
        plat::local::Fd client = plat::local::connect_to(folder / c.name, true);
        EXPECT_TRUE(client) << std::strerror(errno);
    }
    ::umask(umask);
    // Nothing is left of the making.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        EXPECT_NE(e.path().filename().string()[0], '.') << e.path().filename();
}

// A copy of the process made by fork() makes instances of its own: one of the same pipe
// beside the parent's, under another name, and the parent's next one is made too.
TEST(Pipes, ACopyMadeByForkMakesInstancesOfItsOwn) {
    HANDLE first = make_server(u"\\\\.\\pipe\\pt-fork", PIPE_UNLIMITED_INSTANCES);
    ASSERT_NE(first, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, u"pt-fork-ready");
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, u"pt-fork-go");
    ASSERT_NE(ready, nullptr);
    ASSERT_NE(go, nullptr);
    vxtest::Child copy(vxtest::Fork{[] {
        HANDLE mine = make_server(u"\\\\.\\pipe\\pt-fork", PIPE_UNLIMITED_INSTANCES);
        if (mine == INVALID_HANDLE_VALUE) return 2;
        HANDLE r = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"pt-fork-ready");
        HANDLE g = OpenEventW(SYNCHRONIZE, FALSE, u"pt-fork-go");
        if (r == nullptr || g == nullptr || !SetEvent(r)) return 3;
        if (WaitForSingleObject(g, kLong) != WAIT_OBJECT_0) return 4;
        CloseHandle(mine);
        return 0;
    }});
    ASSERT_TRUE(copy.started());
    ASSERT_EQ(WaitForSingleObject(ready, kLong), WAIT_OBJECT_0);
    HANDLE second = make_server(u"\\\\.\\pipe\\pt-fork", PIPE_UNLIMITED_INSTANCES);
    EXPECT_NE(second, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_TRUE(SetEvent(go));
    EXPECT_EQ(copy.wait(), 0);
    if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
    for (HANDLE h : {first, ready, go}) CloseHandle(h);
}

// A message larger than any socket of the machine can hold fails as too large, never as
// a pipe that is closing, and the pipe goes on carrying messages both ways.
TEST(Pipes, AMessageTooLargeToGoWholeFailsAndThePipeGoesOn) {
    std::size_t most = 1 << 22;  // what a socket's buffer may be given at most
    std::ifstream("/proc/sys/net/core/wmem_max") >> most;
    HANDLE server = make_server(u"\\\\.\\pipe\\pt-huge");
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    HANDLE client = open_client(u"\\\\.\\pipe\\pt-huge");
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
    const std::string huge(2 * most + (1 << 20), 'H');
    for (HANDLE from : {client, server}) {
        DWORD done = 1;
        EXPECT_FALSE(WriteFile(from, huge.data(), static_cast<DWORD>(huge.size()), &done, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
        EXPECT_EQ(done, 0u);
    }
    ASSERT_TRUE(put(client, "after"));
    EXPECT_EQ(take(server), "after");
    ASSERT_TRUE(put(server, "back"));
    EXPECT_EQ(take(client), "back");
    CloseHandle(client);
    CloseHandle(server);
}

// A socket or a file that cannot be made whole or cannot take its place (a folder is
// there) is not made, and nothing of the making is left beside it: never a write tried
// for ever.
TEST(Pipes, AMakingThatFailsLeavesNothingBehind) {
    const std::filesystem::path dir = plat::machine_path("failed-makings");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "socket" / "taken");
    std::filesystem::create_directories(dir / "file" / "taken");
    EXPECT_FALSE(plat::local::listen_at(dir / "socket", 0600, 1));
    const std::string bytes(100, 's');
    EXPECT_FALSE(plat::local::write_file_atomic(dir / "file", bytes.data(), bytes.size(), 0644));
    // A file that may grow no further than a few bytes.
    vxtest::Child copy(vxtest::Fork{[dir, bytes] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit small{4, 4};
        if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return 2;
        return plat::local::write_file_atomic(dir / "short", bytes.data(), bytes.size(), 0644) ? 3
                                                                                               : 0;
    }});
    ASSERT_TRUE(copy.started());
    EXPECT_EQ(copy.wait(std::chrono::seconds(30)), 0);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"file", "socket"}));
    std::filesystem::remove_all(dir);
}

// ConnectNamedPipe on an instance that no client has opened yet returns only once one has:
// a server never goes on to read from a client that is not there.
TEST(Pipes, ConnectReturnsOnlyOnceAClientCame) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        HANDLE server = make_server(u"\\\\.\\pipe\\pt-connect");
        ASSERT_NE(server, INVALID_HANDLE_VALUE);
        std::atomic<bool> opening{false};
        std::promise<void> started;
        auto connected = std::async(std::launch::async, [&] {
            started.set_value();
            const BOOL ok = ConnectNamedPipe(server, nullptr);
            const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
            const bool client_there = opening.load();
            return std::make_tuple(ok, error, client_there);
        });
        started.get_future().wait();
        ASSERT_TRUE(WaitNamedPipeW(u"\\\\.\\pipe\\pt-connect", kLong)) << GetLastError();
        opening = true;
        HANDLE client = open_client(u"\\\\.\\pipe\\pt-connect");
        ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
        const auto [ok, error, client_there] = connected.get();
        EXPECT_TRUE(client_there);
        // Either it waited for the client, or the client was there before it was called.
        EXPECT_TRUE(ok || error == ERROR_PIPE_CONNECTED) << error;
        ASSERT_TRUE(put(client, "here"));
        EXPECT_EQ(take(server), "here");
        CloseHandle(client);
        CloseHandle(server);
    }
}

// A settings file shorter than its record is read as failed, whatever a call before left
// in errno.
TEST(Pipes, AShortSettingsFileIsRefusedAtItsEnd) {
    const std::filesystem::path dir = plat::machine_path("short-settings");
    std::filesystem::create_directories(dir);
    const std::filesystem::path file = dir / "meta";
    const char four[] = "four";
    ASSERT_TRUE(plat::local::write_file_atomic(file, four, 4, 0644));
    vxtest::Child copy(vxtest::Fork{[file] {
        char record[28];
        errno = EINTR;  // an interrupted call earlier
        return plat::local::read_file_exact(file, record, sizeof record) ? 2 : 0;
    }});
    ASSERT_TRUE(copy.started());
    EXPECT_EQ(copy.wait(std::chrono::seconds(30)), 0);
    char head[4];
    EXPECT_TRUE(plat::local::read_file_exact(file, head, sizeof head));
    EXPECT_EQ(std::string(head, 4), "four");
    std::filesystem::remove_all(dir);
}

// A file written whole goes in under its scratch name only as a new file of its writer:
// what is already there under that name (a leftover, or a link someone put there) is
// neither written through nor a reason to fail.
TEST(Pipes, AWholeWriteIsNeverStoppedOrRedirectedByWhatItsScratchNameHolds) {
    const std::filesystem::path dir = plat::machine_path("scratch-name");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::filesystem::path file = dir / "meta", elsewhere = dir / "elsewhere";
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link" : "a leftover file");
        vxtest::Child copy(vxtest::Fork{[file, elsewhere, link] {
            // The scratch name of this process's only thread.
            const std::string pid = std::to_string(::getpid());
            std::filesystem::path scratch = file;
            scratch += ".tmp" + pid + "." + pid;
            if (link) {
                std::error_code ec;
                std::filesystem::create_symlink(elsewhere, scratch, ec);
                if (ec) return 2;
            } else if (!std::ofstream(scratch).put('x')) {
                return 2;
            }
            const char four[] = "four";
            return plat::local::write_file_atomic(file, four, 4, 0644) ? 0 : 3;
        }});
        ASSERT_TRUE(copy.started());
        EXPECT_EQ(copy.wait(std::chrono::seconds(30)), 0);
        char head[4];
        ASSERT_TRUE(plat::local::read_file_exact(file, head, sizeof head));
        EXPECT_EQ(std::string(head, 4), "four");
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(elsewhere)));
        std::vector<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            left.push_back(e.path().filename().string());
        EXPECT_EQ(left, (std::vector<std::string>{"meta"}));
        std::filesystem::remove(file);
    }
    std::filesystem::remove_all(dir);
}

// An instance that no client has opened yet answers its callers at once: reading,
// writing and peeking fail as listening, and a Disconnect is never held by them.
TEST(Pipes, AnInstanceNoClientOpenedAnswersAtOnce) {
    HANDLE server = make_server(u"\\\\.\\pipe\\pt-listening");
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    auto calls = std::async(std::launch::async, [&] {
        char buffer[8];
        DWORD done = 0, total = 0;
        std::vector<DWORD> errors;
        errors.push_back(ReadFile(server, buffer, sizeof buffer, &done, nullptr) ? 0
                                                                                 : GetLastError());
        errors.push_back(WriteFile(server, "x", 1, &done, nullptr) ? 0 : GetLastError());
        errors.push_back(
            PeekNamedPipe(server, nullptr, 0, nullptr, &total, nullptr) ? 0 : GetLastError());
        return errors;
    });
    const bool answered = calls.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!answered) {
        // A client that comes and goes lets the calls end, so that the thread does.
        HANDLE client = open_client(u"\\\\.\\pipe\\pt-listening");
        if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
    }
    EXPECT_TRUE(answered);
    EXPECT_EQ(calls.get(), std::vector<DWORD>(3, ERROR_PIPE_LISTENING));
    EXPECT_TRUE(DisconnectNamedPipe(server));
    CloseHandle(server);
}

}  // namespace
