// The machine root as a trust boundary: who is admitted, the modes given to what the root
// holds, what is trusted when read back, and the locks and their bounds. Cases that give
// files to other users need the administrator and are skipped for any other user.
#include "boundary.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base.h"
#include "platform/kernel.h"
#include "platform/pipes.h"
#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;
namespace bd = plat::boundary;
using bd::Fd;

// The tests' service group: nobody's own group, so nobody is one of its members (a child
// may be given another).
const bool kGroupSet = ::setenv("PLATFORM_SERVICE_GROUP", "nogroup", 0) == 0;
constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;
constexpr uid_t kStranger = 4321;  // a user this machine does not know

fs::path scratch() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    fs::path p = plat::machine_path("boundary-tests") /
                 (std::string(info->test_suite_name()) + "." + info->name());
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

fs::path make_file(const fs::path& p, mode_t mode, uid_t uid) {
    std::ofstream(p) << "bytes";
    EXPECT_EQ(::chown(p.c_str(), uid, uid == 0 ? 0 : kNoGroup), 0);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
}

struct stat stat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

// Security attributes that open an object or a pipe to every caller of the machine.
struct EveryCaller {
    EveryCaller() {
        InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
        SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
    }
    SECURITY_DESCRIPTOR sd{};
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), &sd, FALSE};
};

HANDLE make_pipe(const char16_t* name, DWORD instances, DWORD open_mode = 0) {
    EveryCaller every;
    return CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX | open_mode, PIPE_TYPE_MESSAGE | PIPE_WAIT,
                            instances, 4096, 4096, 0, &every.sa);
}

// A process of the administrator's with an instance of a pipe open to every caller,
// until it is ended.
VX_CHILD_ROLE(PipeUntilEnded) {
    HANDLE pipe = make_pipe(u"\\\\.\\pipe\\bt-crashed", 1);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
    std::printf("ready\n");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
}

// A member of the service group (user 65534, its group "nogroup"): makes an object and a
// pipe of its own, says whether it sees the administrator's pipe live, and at each line
// it reads holds every file of the objects and pipes folders that it can open (alone
// where it can, else shared), until its input ends.
VX_CHILD_ROLE(HoldEveryLock) {
    EveryCaller every;
    HANDLE event = CreateEventW(&every.sa, TRUE, FALSE, u"bt-member-event");
    ASSERT_NE(event, nullptr) << GetLastError();
    HANDLE pipe = make_pipe(u"\\\\.\\pipe\\bt-member-pipe", 1);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
    std::printf("waits %d\n", WaitNamedPipeW(u"\\\\.\\pipe\\bt-admin-pipe", 30000) ? 1 : 0);
    std::fflush(stdout);
    std::vector<Fd> held;
    int round = 0;
    for (char c; ::read(0, &c, 1) > 0;) {
        if (c != '\n') continue;
        held.clear();
        int alone = 0;
        for (const char* folder : {"kernel/objects", "pipes"}) {
            std::error_code ec;
            for (fs::recursive_directory_iterator
                     it(plat::machine_root() / folder,
                        fs::directory_options::skip_permission_denied, ec),
                 end;
                 it != end; it.increment(ec)) {
                if (!fs::is_regular_file(it->symlink_status(ec))) continue;
                Fd f(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
                if (!f) continue;
                if (::flock(f.get(), LOCK_EX | LOCK_NB) == 0)
                    ++alone;
                else if (::flock(f.get(), LOCK_SH | LOCK_NB) != 0)
                    continue;
                held.push_back(std::move(f));
            }
        }
        std::printf("held %zu alone %d round %d\n", held.size(), alone, ++round);
        std::fflush(stdout);
    }
    held.clear();  // its own locks among them
    CloseHandle(pipe);
    CloseHandle(event);
}

// A member with the administrator's object "bt-left" open: at a line it reads it lets go
// and makes an object of that name, and waits until it is set.
VX_CHILD_ROLE(RenewsTheAdministratorsObject) {
    HANDLE left = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, u"bt-left");
    ASSERT_NE(left, nullptr) << GetLastError();
    std::printf("opened\n");
    std::fflush(stdout);
    char c;
    ASSERT_EQ(::read(0, &c, 1), 1);
    CloseHandle(left);
    EveryCaller every;
    HANDLE made = CreateEventW(&every.sa, TRUE, FALSE, u"bt-left");
    ASSERT_NE(made, nullptr) << GetLastError();
    std::printf("made %d end\n", GetLastError() == ERROR_ALREADY_EXISTS ? 1 : 0);
    std::fflush(stdout);
    std::printf("%s\n", WaitForSingleObject(made, 60000) == WAIT_OBJECT_0 ? "set" : "not set");
    std::fflush(stdout);
    CloseHandle(made);
}

class Boundary : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kGroupSet);
        if (::geteuid() != 0) GTEST_SKIP() << "giving files to other users needs the administrator";
        m_dir = scratch();
    }
    fs::path m_dir;
};

// ---- Who may connect ----

TEST_F(Boundary, TheTestsGroupIsNobodysOwn) {
    ASSERT_EQ(bd::service_group(), std::optional<gid_t>(kNoGroup));
}

TEST_F(Boundary, AdmitsItsOwnUserTheAdministratorAndTheGroupsMembersOnly) {
    struct Case {
        uid_t server, uid;
        gid_t gid;
        bool admitted;
    };
    const Case cases[] = {
        {1000, 0, 0, true},                // the administrator
        {1000, 1000, 1000, true},          // the server's own user
        {0, kNobody, kNoGroup, true},      // a member by the group database
        {0, kStranger, kStranger, false},  // unknown here, another group
        {0, kStranger, kNoGroup, true},    // unknown here: its primary group alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.server << " " << c.uid << " " << c.gid);
        EXPECT_EQ(bd::admits(c.server, c.uid, c.gid), c.admitted);
    }
    EXPECT_TRUE(bd::trusted_owner(0));
    EXPECT_TRUE(bd::trusted_owner(::geteuid()));
    EXPECT_FALSE(bd::trusted_owner(kNobody));
}

// ---- Modes ----

TEST_F(Boundary, WhatThisProcessOwnsTakesTheGroupAndItsModeWhatOthersOwnIsLeft) {
    EXPECT_EQ(bd::shared_file_mode(), 0660u);
    EXPECT_EQ(bd::shared_folder_mode(), 03770u);
    EXPECT_EQ(bd::log_file_mode(), 0640u);
    EXPECT_EQ(bd::log_folder_mode(), 02750u);
    struct Case {
        const char* what;
        bool folder;
        uid_t owner;
        int how;  // 0 share, else set_mode(how)
        bool given;
        uid_t uid_after;
        mode_t mode_after;
    };
    const Case cases[] = {
        {"our file shared", false, 0, 0, true, 0, 0660},
        {"our folder shared", true, 0, 0, true, 0, 03770},
        {"our file as a log", false, 0, 0640, true, 0, 0640},
        {"our folder as logs", true, 0, 02750, true, 0, 02750},
        {"another's file shared", false, kNobody, 0, false, kNobody, 0644},
        {"another's folder shared is taken over", true, kNobody, 0, true, 0, 03770},
        {"another's folder as logs", true, kNobody, 02750, false, kNobody, 0755},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path p = m_dir / c.what;
        if (c.folder) {
            fs::create_directory(p);
            ASSERT_EQ(::chown(p.c_str(), c.owner, c.owner ? kNoGroup : 0), 0);
            ::chmod(p.c_str(), 0755);
        } else {
            make_file(p, 0644, c.owner);
        }
        Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        EXPECT_EQ(c.how == 0 ? bd::share(fd.get(), c.folder) : bd::set_mode(fd.get(), c.how),
                  c.given);
        const struct stat st = stat_of(p);
        EXPECT_EQ(st.st_uid, c.uid_after);
        EXPECT_EQ(st.st_mode & 07777, c.mode_after);
        if (c.given) {
            EXPECT_EQ(st.st_gid, kNoGroup);
        }
    }
}

// Where the group does not exist, all is the owner's alone, and nobody else is admitted.
VX_CHILD_ROLE_F(Boundary, WithoutTheGroup) {
    ASSERT_EQ(bd::service_group(), std::nullopt);
    EXPECT_EQ(bd::shared_file_mode(), 0600u);
    EXPECT_EQ(bd::shared_folder_mode(), 0700u);
    EXPECT_EQ(bd::log_file_mode(), 0600u);
    EXPECT_EQ(bd::log_folder_mode(), 0700u);
    EXPECT_FALSE(bd::admits(0, kNobody, kNoGroup));
    EXPECT_TRUE(bd::admits(kNobody, kNobody, kNoGroup));
    struct Case {
        const char* what;
        bool folder;
        uid_t owner;
        int how;  // 0 share, else set_mode(how)
        mode_t mode_after;
    };
    const Case cases[] = {
        {"our file shared", false, 0, 0, 0600},
        {"our folder shared", true, 0, 0, 0700},
        {"our file as a log", false, 0, 0640, 0600},
        {"our folder as logs", true, 0, 02750, 0700},
        {"another's folder shared is taken over", true, kNobody, 0, 0700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path p = m_dir / c.what;
        if (c.folder) {
            fs::create_directory(p);
            ASSERT_EQ(::chown(p.c_str(), c.owner, c.owner ? kNoGroup : 0), 0);
            ::chmod(p.c_str(), 0755);
        } else {
            make_file(p, 0644, c.owner);
        }
        Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        EXPECT_TRUE(c.how == 0 ? bd::share(fd.get(), c.folder) : bd::set_mode(fd.get(), c.how));
        const struct stat st = stat_of(p);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, c.mode_after);
    }
}

TEST_F(Boundary, WithoutTheGroupAllIsTheOwnersAlone) {
    vxtest::Child child(
        vxtest::child("WithoutTheGroup", {"PLATFORM_SERVICE_GROUP=vx-no-such-group"}));
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait(), 0);
}

TEST_F(Boundary, SharedFoldersAreMadePartByPart) {
    const fs::path root = plat::machine_root();
    const fs::path at = bd::shared_folder("boundary-tests/shared/./a//b");
    EXPECT_EQ(at, root / "boundary-tests" / "shared" / "a" / "b");
    for (const fs::path& p :
         {root / "boundary-tests" / "shared", root / "boundary-tests" / "shared" / "a", at}) {
        SCOPED_TRACE(p.string());
        const struct stat st = stat_of(p);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 03770u);
        EXPECT_EQ(st.st_gid, kNoGroup);
    }
}

// Tried by another user, so that a fault could change nothing above the root.
TEST_F(Boundary, ASharedFolderNeverLeavesTheRoot) {
    for (fs::path p = m_dir; p != plat::machine_root().parent_path(); p = p.parent_path())
        ::chmod(p.c_str(), 0777);
    const std::string name = m_dir.filename().string();
    const fs::path dir = m_dir;
    vxtest::Child child(vxtest::Fork{[dir, name] {
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
            ::syscall(SYS_setresgid, kNoGroup, kNoGroup, kNoGroup) != 0 ||
            ::syscall(SYS_setresuid, kNobody, kNobody, kNobody) != 0)
            return 2;
        const fs::path at = bd::shared_folder("boundary-tests/" + name + "/x/../../y");
        if (at != dir / "x" / "y") return 3;
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != kNobody) return 4;
        return 0;
    }});
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait(), 0);
}

TEST_F(Boundary, ALogFolderIsOpenedToTheGroupForReadingOnly) {
    const fs::path made = bd::log_folder(m_dir / "new" / "logs");
    EXPECT_EQ(made, m_dir / "new" / "logs");
    EXPECT_EQ(stat_of(made).st_mode & 07777, 02750u);
    EXPECT_EQ(stat_of(made).st_gid, kNoGroup);
    // One that is there already, in the machine root, is given the mode too.
    fs::create_directory(m_dir / "old");
    ::chmod((m_dir / "old").c_str(), 0777);
    bd::log_folder(m_dir / "old");
    EXPECT_EQ(stat_of(m_dir / "old").st_mode & 07777, 02750u);
}

// ---- What is read back ----

TEST_F(Boundary, OnlyARegularFileOfOursOrTheAdministratorsIsReadBack) {
    make_file(m_dir / "ours", 0644, 0);
    make_file(m_dir / "theirs", 0644, kNobody);
    fs::create_symlink(m_dir / "ours", m_dir / "link");
    fs::create_directory(m_dir / "folder");
    struct Case {
        const char* name;
        int err;  // 0: opened
    };
    const Case cases[] = {
        {"ours", 0}, {"theirs", EPERM}, {"link", ELOOP}, {"folder", EPERM}, {"missing", ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        Fd fd = bd::open_trusted(m_dir / c.name, O_RDONLY);
        EXPECT_EQ(static_cast<bool>(fd), c.err == 0);
        if (c.err != 0) {
            EXPECT_EQ(errno, c.err);
        }
    }
    // A file made through it has the mode asked, whatever the umask.
    for (const mode_t mask : {mode_t{077}, mode_t{0}, mode_t{022}}) {
        SCOPED_TRACE(mask);
        const fs::path made = m_dir / ("made" + std::to_string(mask));
        const mode_t before = ::umask(mask);
        Fd fd = bd::open_trusted(made, O_RDWR | O_CREAT | O_EXCL, 0640);
        ::umask(before);
        ASSERT_TRUE(static_cast<bool>(fd)) << std::strerror(errno);
        EXPECT_EQ(stat_of(made).st_mode & 07777, 0640u);
    }
    EXPECT_EQ(bd::owner_of(m_dir / "missing"), std::nullopt);
    EXPECT_EQ(bd::owner_of(m_dir / "theirs"), std::optional<uid_t>(kNobody));
    ASSERT_EQ(::lchown((m_dir / "link").c_str(), kNobody, kNoGroup), 0);
    EXPECT_EQ(bd::owner_of(m_dir / "link"), std::optional<uid_t>(kNobody));  // the link's own
}

// ---- Locks ----

TEST_F(Boundary, ALockIsItsOwnersAloneAndAnotherUsersIsReplaced) {
    struct Case {
        const char* what;
        uid_t owner;  // of a lock there before; 0 with mode 0 when none is
        mode_t before, asked;
    };
    const Case cases[] = {
        {"new", 0, 0, 0600},
        {"new shared", 0, 0, 0660},
        {"ours too open", 0, 0666, 0600},
        {"nobodys", kNobody, 0600, 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path p = m_dir / c.what;
        ino_t before = 0;
        if (c.before != 0) {
            before = stat_of(make_file(p, c.before, c.owner)).st_ino;
            fs::create_hard_link(p, m_dir / (std::string(c.what) + " kept"));  // keeps its inode
        }
        Fd fd = bd::open_lock(p, c.asked);
        ASSERT_TRUE(fd);
        const struct stat st = stat_of(p);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, c.asked);
        if (c.owner != 0) {
            EXPECT_NE(st.st_ino, before);  // made anew, not taken over
        }
        struct stat held {};
        ASSERT_EQ(::fstat(fd.get(), &held), 0);
        EXPECT_EQ(held.st_ino, st.st_ino);
    }
    // A link is never followed to a lock, and a folder is no lock.
    fs::create_symlink(m_dir / "new", m_dir / "link");
    fs::create_directory(m_dir / "folder");
    for (const char* name : {"link", "folder"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(bd::open_lock(m_dir / name));
    }
}

// Another user waits on the administrator's lock, but never on a third user's.
TEST_F(Boundary, AnotherUserOpensTheAdministratorsLockButNoThirdUsers) {
    for (fs::path p = m_dir; p != plat::machine_root().parent_path(); p = p.parent_path())
        ::chmod(p.c_str(), 0755);
    make_file(m_dir / "admin", 0644, 0);
    make_file(m_dir / "stranger", 0644, kStranger);
    make_file(m_dir / "own", 0600, kNobody);
    const fs::path dir = m_dir;
    vxtest::Child child(vxtest::Fork{[dir] {
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
            ::syscall(SYS_setresgid, kNoGroup, kNoGroup, kNoGroup) != 0 ||
            ::syscall(SYS_setresuid, kNobody, kNobody, kNobody) != 0)
            return 2;
        if (!bd::open_lock(dir / "admin")) return 3;
        errno = 0;
        if (bd::open_lock(dir / "stranger") || errno != EPERM) return 4;
        if (!bd::open_lock(dir / "own")) return 5;
        return 0;
    }});
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(stat_of(m_dir / "stranger").st_uid, kStranger);  // left where it was
}

TEST_F(Boundary, AWaitForAHeldLockEndsAtItsBound) {
    Fd lock = bd::open_lock(m_dir / "lock");
    ASSERT_TRUE(lock);
    Fd other(::open((m_dir / "lock").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(other);
    ASSERT_TRUE(bd::lock_within(lock.get(), LOCK_EX, 0));
    struct Case {
        int op;
        DWORD bound;
        int err;
    };
    // A try without a wait finds it held; a wait, however short, ends in a time-out.
    const Case cases[] = {{LOCK_EX, 0, EWOULDBLOCK},
                          {LOCK_SH, 0, EWOULDBLOCK},
                          {LOCK_EX, 1, ETIMEDOUT},
                          {LOCK_SH, 20, ETIMEDOUT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.op << " within " << c.bound);
        errno = 0;
        EXPECT_FALSE(bd::lock_within(other.get(), c.op, c.bound));
        EXPECT_EQ(errno, c.err);
    }
    ASSERT_EQ(::flock(lock.get(), LOCK_UN), 0);
    EXPECT_TRUE(bd::lock_within(other.get(), LOCK_SH, 0));
    EXPECT_TRUE(bd::lock_within(lock.get(), LOCK_SH, 0));  // shared with a shared one
}

// A member holds every file of the objects and pipes folders it can open: the
// administrator still makes, opens and closes objects and pipe instances without a wait
// (the time scale makes a wait on a held lock, were there one, end in a fraction of a
// second, in a failure), and a member still sees the administrator's pipe live.
TEST_F(Boundary, NoFileAMemberCanHoldInTheObjectsOrPipesFoldersMakesTheAdministratorWait) {
    ::chmod(plat::machine_root().c_str(), 0755);
    const double scale = plat::time_scale();
    plat::set_time_scale(0.01);
    struct Restore {
        double scale;
        ~Restore() { plat::set_time_scale(scale); }
    } restore{scale};
    EveryCaller every;
    HANDLE kept = CreateEventW(&every.sa, TRUE, FALSE, u"bt-kept");
    ASSERT_NE(kept, nullptr) << GetLastError();
    HANDLE pipe = make_pipe(u"\\\\.\\pipe\\bt-admin-pipe", PIPE_UNLIMITED_INSTANCES);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
    {
        // An instance whose process died: its lock stays, held by nobody.
        vxtest::Spawn spawn = vxtest::child("PipeUntilEnded");
        spawn.pipe_in = spawn.pipe_out = true;
        vxtest::Child crashed(spawn);
        ASSERT_TRUE(crashed.started());
        ASSERT_TRUE(crashed.read_until("ready\n", std::chrono::seconds(60))) << crashed.seen();
        crashed.kill();
    }
    vxtest::Spawn spawn = vxtest::child("HoldEveryLock");
    spawn.args.insert(spawn.args.begin(),
                      {"--reuid=65534", "--regid=65534", "--clear-groups", spawn.exe});
    spawn.exe = "/usr/bin/setpriv";
    spawn.pipe_in = spawn.pipe_out = true;
    vxtest::Child member(spawn);
    ASSERT_TRUE(member.started());
    ASSERT_TRUE(member.write("\n"));
    ASSERT_TRUE(member.read_until("round 1\n", std::chrono::seconds(60))) << member.seen();
    EXPECT_NE(member.seen().find("waits 1\n"), std::string::npos) << member.seen();
    EXPECT_EQ(member.seen().find("held 0 "), std::string::npos) << member.seen();

    HANDLE made = CreateEventW(&every.sa, TRUE, FALSE, u"bt-new");
    EXPECT_NE(made, nullptr) << GetLastError();
    HANDLE opened = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"bt-kept");
    EXPECT_NE(opened, nullptr) << GetLastError();
    HANDLE members = OpenEventW(SYNCHRONIZE, FALSE, u"bt-member-event");
    EXPECT_NE(members, nullptr) << GetLastError();
    HANDLE second = make_pipe(u"\\\\.\\pipe\\bt-admin-pipe", PIPE_UNLIMITED_INSTANCES);
    EXPECT_NE(second, INVALID_HANDLE_VALUE) << GetLastError();
    // The dead instance is not kept alive by the member.
    HANDLE first = make_pipe(u"\\\\.\\pipe\\bt-crashed", 1, FILE_FLAG_FIRST_PIPE_INSTANCE);
    EXPECT_NE(first, INVALID_HANDLE_VALUE) << GetLastError();
    for (HANDLE h : {made, members, second, first})
        if (h != nullptr && h != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(h));
        }

    // The administrator lets go of an object the member holds too; then the member holds
    // its file alone. For the administrator it is gone, and made anew.
    if (opened != nullptr) CloseHandle(opened);
    CloseHandle(kept);
    ASSERT_TRUE(member.write("\n"));
    ASSERT_TRUE(member.read_until("round 2\n", std::chrono::seconds(60))) << member.seen();
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"bt-kept"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    HANDLE renewed = CreateEventW(&every.sa, TRUE, FALSE, u"bt-kept");
    EXPECT_NE(renewed, nullptr) << GetLastError();
    EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    if (renewed != nullptr) CloseHandle(renewed);
    CloseHandle(pipe);
    member.close_in();
    EXPECT_EQ(member.wait(), 0) << member.seen();
}

// The administrator's object that a member held last stays behind, the administrator's:
// the member makes it anew in place, and the administrator opens the member's object.
TEST_F(Boundary, AMemberMakesAnewAnObjectTheAdministratorLeftBehind) {
    ::chmod(plat::machine_root().c_str(), 0755);
    EveryCaller every;
    HANDLE left = CreateEventW(&every.sa, TRUE, FALSE, u"bt-left");
    ASSERT_NE(left, nullptr) << GetLastError();
    vxtest::Spawn spawn = vxtest::child("RenewsTheAdministratorsObject");
    spawn.args.insert(spawn.args.begin(),
                      {"--reuid=65534", "--regid=65534", "--clear-groups", spawn.exe});
    spawn.exe = "/usr/bin/setpriv";
    spawn.pipe_in = spawn.pipe_out = true;
    vxtest::Child member(spawn);
    ASSERT_TRUE(member.started());
    ASSERT_TRUE(member.read_until("opened\n", std::chrono::seconds(60))) << member.seen();
    CloseHandle(left);
    const fs::path file = plat::machine_root() / "kernel" / "objects" / "bt-left";
    ASSERT_TRUE(member.write("\n"));
    ASSERT_TRUE(member.read_until(" end\n", std::chrono::seconds(60))) << member.seen();
    EXPECT_NE(member.seen().find("made 0 end\n"), std::string::npos) << member.seen();
    EXPECT_EQ(stat_of(file).st_uid, 0u);  // its file is still the administrator's
    HANDLE opened = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"bt-left");
    ASSERT_NE(opened, nullptr) << GetLastError();
    EXPECT_TRUE(SetEvent(opened));
    CloseHandle(opened);
    EXPECT_TRUE(member.read_until("set\n", std::chrono::seconds(60))) << member.seen();
    EXPECT_EQ(member.seen().find("not set"), std::string::npos) << member.seen();
    EXPECT_EQ(member.wait(), 0) << member.seen();
}

}  // namespace
