// What another user leaves in the machine's folders of classes and servers: a published
// link that names a socket elsewhere, a start lock, a server marker. The administrator's
// processes never follow, wait on or keep them. The files are planted here as user 65534
// (nobody) would leave them, so most cases need the administrator.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "channel.h"
#include "platform/base.h"
#include "support/child_process.h"
#include "test_support.h"

using namespace plat::com;
namespace fs = std::filesystem;

namespace {

constexpr auto kBound = std::chrono::seconds(30);  // safety net only
constexpr uid_t kNobody = 65534;

// A class of these cases alone.
const CLSID kPlanted = {
    0x6A1D0E41, 0x2C7B, 0x4E0F, {0x9D, 0x31, 0x55, 0x0B, 0x7E, 0x42, 0xC8, 0x16}};

std::string name_of(const CLSID& clsid) {
    return plat::guid_to_string(clsid);
}

// A file of user 65534 at path, held with an exclusive lock while this lives, as a
// process of that user would hold it.
class HeldByAStranger {
public:
    explicit HeldByAStranger(const fs::path& path) {
        fs::create_directories(path.parent_path());
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) return;
        ok_ = ::fchown(fd_, kNobody, kNobody) == 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
    }
    ~HeldByAStranger() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeldByAStranger(const HeldByAStranger&) = delete;
    HeldByAStranger& operator=(const HeldByAStranger&) = delete;
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// Whether someone holds a lock on the file at path.
bool held(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool busy = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return busy;
}

// The published link of a class is followed only to a socket in the folder of servers.
TEST(PublishedLink, NamesOnlyASocketInTheFolderOfServers) {
    const fs::path classes = chan::classes_dir();
    const fs::path servers = plat::machine_root() / "com" / "servers";
    const fs::path link = classes / name_of(kPlanted);
    struct Case {
        std::string target;
        std::string socket;  // empty: not followed
    };
    const Case cases[] = {
        {"../servers/4242.sock", (servers / "4242.sock").lexically_normal().string()},
        {(servers / "4243.sock").string(), (servers / "4243.sock").lexically_normal().string()},
        {"../elsewhere/4242.sock", ""},
        {(plat::machine_root() / "elsewhere" / "4242.sock").string(), ""},
        {"../servers/../4242.sock", ""},
        {"../servers/deeper/4242.sock", ""},
        {"4242.sock", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        fs::remove(link);
        fs::create_symlink(c.target, link);
        EXPECT_EQ(chan::published_socket(kPlanted), c.socket);
    }
    fs::remove(link);
    EXPECT_EQ(chan::published_socket(kPlanted), "");
}

// Markers of running servers: only the administrator's or our own user's count; one
// nobody holds is stale and goes.
TEST(ServerMarkers, AnotherUsersMarkerNeverCounts) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the administrator, to plant another user's file";
    const fs::path instances = plat::machine_root() / "com" / "instances" / name_of(kPlanted);
    fs::create_directories(instances);
    // Process 1 never ends: were its marker counted, a client would wait for it for ever.
    HeldByAStranger theirs(instances / "1");
    ASSERT_TRUE(theirs.ok());
    EXPECT_EQ(chan::servers_of(kPlanted), std::vector<pid_t>{});
    EXPECT_TRUE(fs::exists(instances / "1"));  // not ours to remove
    {
        // The same marker of our own user counts while it is held.
        const int fd = ::open((instances / "2").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(chan::servers_of(kPlanted), std::vector<pid_t>{2});
        ::close(fd);
    }
    // Nobody holds it now: stale, and removed.
    EXPECT_EQ(chan::servers_of(kPlanted), std::vector<pid_t>{});
    EXPECT_FALSE(fs::exists(instances / "2"));
    fs::remove_all(instances);
}

// A server that finds another user's file under its own process id makes its own marker
// and holds it. A process marks itself a server for the rest of its life, so the server
// is a new process each time the case runs.
TEST(ServerMarkers, AServerNeverKeepsAnotherUsersFileAsItsMarker) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the administrator, to plant another user's file";
    const vxtest::Output server = vxtest::run(vxtest::child("PublishesOverAPlantedMarker"));
    EXPECT_EQ(server.code, 0) << server.out;
}

VX_CHILD_ROLE(PublishesOverAPlantedMarker) {
    const fs::path instances = plat::machine_root() / "com" / "instances" / name_of(kPlanted);
    const fs::path marker = instances / std::to_string(::getpid());
    fs::create_directories(instances);
    {
        const int fd = ::open(marker.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fchown(fd, kNobody, kNobody), 0);
        ::close(fd);
    }
    chan::publish_class(kPlanted);
    struct stat st {};
    ASSERT_EQ(::stat(marker.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_TRUE(held(marker));
    chan::unpublish_class(kPlanted);
    chan::stop_listening();
}

// A server that starts listening removes the sockets of servers whose process is gone,
// and keeps those of processes that live.
TEST(ServerSockets, ThoseOfEndedServersGoWhenAServerStarts) {
    const fs::path servers = plat::machine_root() / "com" / "servers";
    fs::create_directories(servers);
    const pid_t ended = ::fork();
    ASSERT_GE(ended, 0);
    if (ended == 0) ::_exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(ended, &status, 0), ended);
    const fs::path stale = servers / (std::to_string(ended) + ".sock");
    const fs::path living = servers / (std::to_string(::getppid()) + ".sock");
    for (const fs::path& p : {stale, living}) {
        const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << p;
        ::close(fd);
    }
    chan::publish_class(kPlanted);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(living));
    chan::unpublish_class(kPlanted);
    chan::stop_listening();
    fs::remove(living);
}

// A client of the test class: prints "hr <HRESULT>", then "ready"; holds its object until
// its standard input ends.
VX_CHILD_ROLE(PlantedLockClient) {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    register_test_interfaces();
    {
        ComPtr<ITestObject> obj;
        const HRESULT hr = CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_LOCAL_SERVER,
                                            IID_ITestObject, obj.put_void());
        std::printf("hr 0x%08X\nready\n", static_cast<unsigned>(hr));
        std::fflush(stdout);
        char c;
        while (::read(0, &c, 1) > 0) {
        }
    }
    CoUninitialize();
}

class StartLock : public comtest::LocalServerTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs the administrator, to plant another user's file";
        LocalServerTest::SetUp();
    }
    void TearDown() override {
        if (::geteuid() == 0) LocalServerTest::TearDown();
    }
};

// Another user's start lock of a class, held for ever: the administrator's client never
// waits on it, and starts the server.
TEST_F(StartLock, AnotherUsersLockHoldsNoStartBack) {
    HeldByAStranger lock(fs::path(chan::classes_dir()) / (name_of(CLSID_TestObject) + ".lock"));
    ASSERT_TRUE(lock.ok());
    vxtest::Spawn spawn = vxtest::child("PlantedLockClient");
    spawn.pipe_in = spawn.pipe_out = true;
    vxtest::Child client(spawn);
    ASSERT_TRUE(client.read_until("ready\n", kBound)) << client.seen();
    EXPECT_NE(client.seen().find("hr 0x00000000\n"), std::string::npos) << client.seen();
    client.close_in();
    EXPECT_EQ(client.wait(), 0);
}

}  // namespace
