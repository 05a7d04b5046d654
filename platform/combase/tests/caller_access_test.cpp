// What a caller of another user could write, judged by its identity.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/comchannel.h"

namespace {

namespace fs = std::filesystem;
using plat::com::CallerIdentity;
using plat::com::may_write_path;

// A user and group that the user database does not know: it has only the "everyone" bits.
constexpr CallerIdentity kStranger{54321, 54321, 0};
constexpr CallerIdentity kAdministrator{0, 0, 0};

class MayWritePath : public testing::Test {
protected:
    void SetUp() override {
        // The test's own root is opened to everyone's search; the folders above it must
        // be so already.
        const fs::path root = std::getenv("PLATFORM_ROOT");
        const fs::path tmp = std::getenv("TMPDIR");
        for (fs::path p = root.parent_path(); p != p.parent_path(); p = p.parent_path()) {
            struct stat st {};
            if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
                GTEST_SKIP() << p << " is not searchable by everyone";
        }
        ::chmod(root.c_str(), 0755);
        ::chmod(tmp.c_str(), 0755);
        base_ = tmp / "access";
        fs::remove_all(base_);  // what an earlier case of the fixture made
        fs::create_directories(base_);
        ::chmod(base_.c_str(), 0755);
    }
    void TearDown() override {
        std::error_code ignored;
        if (!base_.empty()) fs::remove_all(base_, ignored);
    }
    fs::path Folder(const char* name, mode_t mode) {
        const fs::path p = base_ / name;
        fs::create_directory(p);
        ::chmod(p.c_str(), mode);
        return p;
    }
    fs::path File(const fs::path& folder, const char* name, mode_t mode) {
        const fs::path p = folder / name;
        std::ofstream(p) << "x";
        ::chmod(p.c_str(), mode);
        return p;
    }
    fs::path base_;
};

TEST_F(MayWritePath, AStrangerHasOnlyTheBitsOfEveryone) {
    const fs::path open = Folder("open", 0777);
    const fs::path shut = Folder("shut", 0755);
    const fs::path hidden = Folder("hidden", 0700);
    const fs::path inner = hidden / "inner";
    fs::create_directory(inner);
    ::chmod(inner.c_str(), 0777);
    const fs::path shared = File(open, "shared.BMP", 0666);
    const fs::path mine = File(open, "mine.BMP", 0644);
    fs::create_symlink(shared, open / "link.BMP");
    fs::create_hard_link(shared, open / "hard.BMP");
    struct Case {
        fs::path path;
        bool stranger, self, administrator;
    };
    const Case cases[] = {
        {open / "new.BMP", true, true, true},      // a new file in a folder open to all
        {open, true, true, true},                  // the folder itself
        {open.string() + "\\", true, true, true},  // with a trailing separator
        {shut / "new.BMP", false, true, true},     // a folder only its owner writes
        {shut, false, true, true},                 // nor may a stranger write into it
        {inner / "new.BMP", false, true, true},    // a folder above it is not searchable
        {shared, false, false, false},             // two links now: never
        {mine, false, true, true},                 // a file only its owner writes
        {open / "link.BMP", false, false, false},  // a link is never written through
        {base_ / "missing" / "new.BMP", false, false, false},
        {open / "..", false, false, false},
        {"", false, false, false},
        {"/", false, false, false},   // the root names no file: refused for every caller
        {"\\", false, false, false},  // nor does it in the other separator
        {"//", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(may_write_path(c.path.string(), &kStranger), c.stranger);
        EXPECT_EQ(may_write_path(c.path.string(), nullptr), c.self);
        EXPECT_EQ(may_write_path(c.path.string(), &kAdministrator), c.administrator);
    }
    fs::remove(open / "hard.BMP");
    EXPECT_TRUE(may_write_path(shared.string(), &kStranger));
    // Judged where it leads: through a folder that is not there, nothing.
    EXPECT_FALSE(may_write_path((open / "x" / ".." / "new.BMP").string(), &kStranger));
}

TEST_F(MayWritePath, TheOwnerAndTheGroupHaveTheirBits) {
    const fs::path owned = Folder("owned", 0575);
    const fs::path grouped = Folder("grouped", 0755);
    const CallerIdentity owner{::geteuid(), 54321, 0};
    const CallerIdentity member{54321, ::getegid(), 0};
    ::chmod(grouped.c_str(), 0075);
    // The owner's bits hold for the owner even when everyone may do more.
    if (owner.uid != 0) {
        EXPECT_FALSE(may_write_path((owned / "a").string(), &owner));
    }
    EXPECT_TRUE(may_write_path((grouped / "a").string(), &member));
    ::chmod(grouped.c_str(), 0705);
    EXPECT_FALSE(may_write_path((grouped / "a").string(), &member));
}

}  // namespace

// The bits of the class a caller falls in decide alone, for files and for the folder a new
// file is made in: an owner's own bits hold even when its group or everyone may do more or
// less, and a member's group bits likewise.
TEST_F(MayWritePath, EachClassOfCallerHasExactlyItsOwnBits) {
    const bool administrator = ::geteuid() == 0;
    // Who owns what is given away only by the administrator; another user judges its own.
    const CallerIdentity owner =
        administrator ? CallerIdentity{54321, 54321, 0} : CallerIdentity{::geteuid(), 54321, 0};
    const CallerIdentity member{54323, 54322, 0};
    const fs::path folder = Folder("classes", 0777);
    struct Case {
        const char* name;
        bool isFolder;
        mode_t mode;
        bool byMember;  // the file belongs to another user and to the member's group
        bool writable;
    };
    const Case cases[] = {
        {"w-owner", false, 0200, false, true},        {"r-owner", false, 0400, false, false},
        {"rw-owner", false, 0600, false, true},       {"r-owner-rw-all", false, 0466, false, false},
        {"w-owner-r-all", false, 0244, false, true},  {"wx-owner-dir", true, 0300, false, true},
        {"rx-owner-dir", true, 0500, false, false},   {"x-owner-dir", true, 0177, false, false},
        {"w-group", false, 0020, true, true},         {"r-group", false, 0040, true, false},
        {"r-group-rw-all", false, 0646, true, false}, {"wx-group-dir", true, 0030, true, true},
        {"rx-group-dir", true, 0750, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.byMember && !administrator) continue;
        const fs::path p = folder / c.name;
        if (c.isFolder) {
            fs::create_directory(p);
        } else {
            std::ofstream(p) << "x";
        }
        if (administrator) {
            ASSERT_EQ(
                ::chown(p.c_str(), c.byMember ? 54324 : owner.uid, c.byMember ? member.gid : 54325),
                0);
        }
        ::chmod(p.c_str(), c.mode);
        const fs::path judged = c.isFolder ? p / "new.BMP" : p;
        EXPECT_EQ(may_write_path(judged.string(), c.byMember ? &member : &owner), c.writable);
    }
}

// A folder named relative to the working folder, with a separator after it, is that folder,
// however short its name.
TEST_F(MayWritePath, AShortRelativeFolderWithASeparatorAfterItIsThatFolder) {
    Folder("o", 0777);
    Folder("s", 0755);
    const fs::path before = fs::current_path();
    fs::current_path(base_);
    const bool open = may_write_path("o/", &kStranger);
    const bool openBackslash = may_write_path("o\\", &kStranger);
    const bool shut = may_write_path("s/", &kStranger);
    fs::current_path(before);
    EXPECT_TRUE(open);
    EXPECT_TRUE(openBackslash);
    EXPECT_FALSE(shut);
}
