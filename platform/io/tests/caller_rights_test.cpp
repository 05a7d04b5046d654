// Files opened with another user's rights, on the opening thread only, and private folders.
// Taking other ids needs the administrator: those cases are skipped for any other user.
#include <grp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "io_test_support.h"
#include "platform/comchannel.h"
#include "support/child_process.h"

namespace {

using iotest::fs::path;
using plat::CallerFileRights;
using plat::com::CallerIdentity;

constexpr CallerIdentity kNobody{65534, 65534, 0};

// A folder every user may search, with the machine root above it opened for searching.
path searchable_scratch() {
    path folder = iotest::scratch();
    for (path p = folder; p != plat::machine_root().parent_path(); p = p.parent_path())
        ::chmod(p.c_str(), 0755);
    return folder;
}

path make_file(const path& folder, const char* name, mode_t mode, uid_t uid, gid_t gid) {
    const path p = folder / name;
    iotest::write_text(p, "bytes");
    EXPECT_EQ(::chown(p.c_str(), uid, gid), 0);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
}

bool opens(const path& p) {
    HANDLE h = CreateFileW(iotest::win(p).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

class CallerRights : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "taking another user's ids needs the administrator";
        m_folder = searchable_scratch();
    }
    path m_folder;
};

std::vector<gid_t> thread_groups() {
    std::vector<gid_t> g(static_cast<std::size_t>(::getgroups(0, nullptr)));
    g.resize(static_cast<std::size_t>(::getgroups(static_cast<int>(g.size()), g.data())));
    return g;
}

TEST_F(CallerRights, OpensAsTheCallerCouldAndGivesTheRightsBack) {
    // The thread serving the caller has a group of the service's besides its own.
    constexpr gid_t kServiceGroup = 4242;
    struct Case {
        const char* what;
        mode_t mode;
        uid_t uid;
        gid_t gid;
        bool caller;  // nobody may open it
    };
    const Case cases[] = {
        {"administrator's own", 0600, 0, 0, false},
        {"a group of the service's", 0640, 0, kServiceGroup, false},
        {"open to everyone", 0604, 0, 0, true},
        {"the caller's own", 0400, 65534, 0, true},
        {"the caller's group", 0040, 0, 65534, true},
    };
    const std::vector<gid_t> mine = thread_groups();
    // A serving thread with no supplementary group at all gets none back either.
    for (const std::vector<gid_t>& service :
         {std::vector<gid_t>{kServiceGroup}, std::vector<gid_t>{}}) {
        std::thread serving([&] {
            ASSERT_EQ(::syscall(SYS_setgroups, service.size(), service.data()), 0);
            for (const Case& c : cases) {
                SCOPED_TRACE(c.what);
                SCOPED_TRACE(service.size());
                const path file = make_file(m_folder, c.what, c.mode, c.uid, c.gid);
                {
                    CallerFileRights rights(&kNobody);
                    ASSERT_TRUE(rights.held());
                    EXPECT_EQ(opens(file), c.caller);
                    if (!c.caller) {
                        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
                    }
                }
                EXPECT_TRUE(opens(file));  // the administrator's rights are back
                EXPECT_EQ(thread_groups(), service);
            }
        });
        serving.join();
    }
    EXPECT_EQ(thread_groups(), mine);  // no other thread's groups changed
}

TEST_F(CallerRights, CreatesAsTheCaller) {
    {
        CallerFileRights rights(&kNobody);
        ASSERT_TRUE(rights.held());
        // Not in the administrator's folder...
        EXPECT_FALSE(CreateDirectoryW(iotest::win(m_folder / "made").c_str(), nullptr));
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    ASSERT_EQ(::chmod(m_folder.c_str(), 0777), 0);
    {
        // ...and owned by the caller where it may.
        CallerFileRights rights(&kNobody);
        ASSERT_TRUE(CreateDirectoryW(iotest::win(m_folder / "made").c_str(), nullptr));
    }
    struct stat st {};
    ASSERT_EQ(::stat((m_folder / "made").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
}

TEST_F(CallerRights, OnlyTheOpeningThreadTakesThem) {
    const path file = make_file(m_folder, "secret", 0600, 0, 0);
    std::mutex m;
    std::condition_variable cv;
    bool taken = false, checked = false;
    std::thread caller([&] {
        CallerFileRights rights(&kNobody);
        EXPECT_TRUE(rights.held());
        EXPECT_FALSE(opens(file));
        std::unique_lock lock(m);
        taken = true;
        cv.notify_all();
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return checked; }));
    });
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return taken; }));
    }
    // Meanwhile this thread keeps the administrator's rights and groups.
    EXPECT_TRUE(opens(file));
    EXPECT_EQ(::syscall(SYS_setfsuid, -1), 0);
    {
        std::lock_guard lock(m);
        checked = true;
    }
    cv.notify_all();
    caller.join();
}

TEST_F(CallerRights, NoCallerOrOurOwnUserChangesNothing) {
    const path file = make_file(m_folder, "secret", 0600, 0, 0);
    const CallerIdentity self{0, 12345, 1};
    for (const CallerIdentity* who : {static_cast<const CallerIdentity*>(nullptr), &self}) {
        CallerFileRights rights(who);
        EXPECT_TRUE(rights.held());
        EXPECT_TRUE(opens(file));
    }
}

TEST_F(CallerRights, NotHeldWithoutTheRightToChangeIds) {
    const path file = make_file(m_folder, "open", 0644, 0, 0);
    vxtest::Child child(vxtest::Fork{[file] {
        // This copy becomes nobody for good, then tries another user's rights.
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
            ::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
            ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0)
            return 2;
        const CallerIdentity other{4321, 4321, 0};
        CallerFileRights rights(&other);
        if (rights.held()) return 3;
        return ::syscall(SYS_setfsuid, -1) == 65534 && opens(file) ? 0 : 4;
    }});
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait(), 0);
}

// ---- Private folders --------------------------------------------------------------------------

TEST(PrivateFolder, MadeOrFoundOnlyAsARealFolderOfOursWithMode0700) {
    const path base = iotest::scratch();
    const std::string made = (base / "made").string();
    ASSERT_TRUE(plat::make_private_folder(made));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    struct stat st {};
    ASSERT_EQ(::lstat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_TRUE(plat::make_private_folder(made + "\\"));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

    // What another hand left there is refused, and nothing is made behind it.
    const path elsewhere = base / "elsewhere";
    iotest::fs::create_directory(elsewhere);
    ::chmod(elsewhere.c_str(), 0700);  // a link to a folder that would pass is still a link
    iotest::fs::create_directory_symlink(elsewhere, base / "link");
    iotest::fs::create_directory(base / "open");
    ::chmod((base / "open").c_str(), 0755);
    iotest::write_text(base / "file", "x");
    for (const char* name : {"link", "open", "file"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(plat::make_private_folder((base / name).string()));
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    EXPECT_TRUE(iotest::fs::is_empty(elsewhere));
    if (::geteuid() == 0) {
        iotest::fs::create_directory(base / "theirs");
        ::chmod((base / "theirs").c_str(), 0700);
        ASSERT_EQ(::chown((base / "theirs").c_str(), 65534, 65534), 0);
        EXPECT_FALSE(plat::make_private_folder((base / "theirs").string()));
        // A folder in which others may rename entries holds nothing private.
        iotest::fs::create_directory(base / "shared");
        ::chmod((base / "shared").c_str(), 0777);
        EXPECT_FALSE(plat::make_private_folder((base / "shared" / "mine").string()));
        ::chmod((base / "shared").c_str(), 01777);
        EXPECT_TRUE(plat::make_private_folder((base / "shared" / "mine").string()));
    }
}

// A private folder stands only in a folder where nobody else may rename its entries: one
// of ours or the administrator's that neither its group nor others may write, unless it
// is sticky.
TEST(PrivateFolder, ItsParentLetsNobodyElseRenameItsEntries) {
    const path base = iotest::scratch() / "parents";
    iotest::fs::create_directory(base);
    struct Case {
        const char* what;
        mode_t mode;
        uid_t owner;  // 0: ours (the administrator's, when the test runs as it)
        bool made;
    };
    const Case cases[] = {
        {"written by its owner only", 0755, 0, true},
        {"written by its group", 0770, 0, false},
        {"written by its group only", 0720, 0, false},
        {"written by others", 0757, 0, false},
        {"written by its group, sticky", 01770, 0, true},
        {"written by everyone, sticky", 01777, 0, true},
        {"another user's", 0755, 65534, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.owner != 0 && ::geteuid() != 0) continue;  // needs the right to give it away
        const path parent = base / std::to_string(n++);
        iotest::fs::create_directory(parent);
        ASSERT_EQ(::chmod(parent.c_str(), c.mode), 0);
        if (c.owner != 0) {
            ASSERT_EQ(::chown(parent.c_str(), c.owner, c.owner), 0);
        }
        EXPECT_EQ(plat::make_private_folder((parent / "mine").string()), c.made);
        if (!c.made) {
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        }
    }
}

// Another user than the administrator makes one in a folder of its own, or in a sticky
// folder of the administrator's.
TEST(PrivateFolder, AnotherUserMakesOneInItsOwnFolderOrTheAdministratorsStickyOne) {
    if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs the administrator";
    const path base = searchable_scratch();
    const path own = base / "own";
    const path sticky = base / "sticky";
    iotest::fs::create_directory(own);
    ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(own.c_str(), 0755), 0);
    iotest::fs::create_directory(sticky);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    vxtest::Child child(vxtest::Fork{[own, sticky] {
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
            ::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
            ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0)
            return 2;
        if (!plat::make_private_folder((own / "mine").string())) return 3;
        if (!plat::make_private_folder((sticky / "mine").string())) return 4;
        return 0;
    }});
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait(), 0);
}

TEST(PrivateFolder, TheScratchFolderIsUnderTheMachineRoot) {
    const std::string temp = plat::private_temp_path();
    ASSERT_FALSE(temp.empty());
    EXPECT_EQ(temp, plat::to_win_path_utf8(plat::machine_root() / "temp") + "\\");
    struct stat st {};
    ASSERT_EQ(::lstat((plat::machine_root() / "temp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
