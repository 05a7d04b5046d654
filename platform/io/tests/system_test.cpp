/*
 * Compares what the system queries report with what Linux says through uname, sysconf and the
 * os-release files, so those expected values follow the machine running the tests. The processor
 * mask is also checked on its own with fixed counts, as one machine shows only one count. The
 * trust check runs on real files, each row setting up its own kind, mode or owner in a scratch
 * folder.
 */
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <bitset>
#include <cstring>
#include <fstream>
#include <string>

#include "../processors.h"
#include "io_test_support.h"

namespace {

using namespace iotest;

TEST(SystemInfo, ProcessorsAndArchitectureOfThisMachine) {
    SYSTEM_INFO info;
    // Filled with junk so that a field GetSystemInfo leaves unwritten can't pass as one of the
    // zeros expected below.
    std::memset(&info, 0xCC, sizeof info);
    GetSystemInfo(&info);
    utsname uts{};
    ASSERT_EQ(uname(&uts), 0);
    const std::string machine = uts.machine;
    const WORD expected = machine == "x86_64"    ? PROCESSOR_ARCHITECTURE_AMD64
                          : machine == "aarch64" ? PROCESSOR_ARCHITECTURE_ARM64
                          : machine == "i686"    ? PROCESSOR_ARCHITECTURE_INTEL
                                                 : info.wProcessorArchitecture;
    EXPECT_EQ(info.wProcessorArchitecture, expected) << machine;
    EXPECT_EQ(info.wReserved, 0);
    EXPECT_EQ(info.dwNumberOfProcessors, static_cast<DWORD>(sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_EQ(info.dwPageSize, static_cast<DWORD>(sysconf(_SC_PAGESIZE)));
    if (info.dwNumberOfProcessors < 64) {
        EXPECT_EQ(std::bitset<64>(info.dwActiveProcessorMask).count(), info.dwNumberOfProcessors);
    }
    EXPECT_EQ(info.dwAllocationGranularity, 0x10000u);
    EXPECT_EQ(info.wProcessorLevel, 0);
    EXPECT_EQ(info.wProcessorRevision, 0);
}

// Shifting a 64-bit value by 64 or more is undefined in C++, so the rows stand on both sides of
// that limit: 63 gives all bits but the top one, 64 and above the full mask.
TEST(SystemInfo, TheProcessorMaskHasABitForEachProcessorUpToAFullMask) {
    constexpr DWORD_PTR kFull = ~DWORD_PTR{0};
    const struct {
        DWORD count;
        DWORD_PTR mask;
    } cases[] = {
        {1, 0x1}, {2, 0x3}, {16, 0xFFFF}, {63, kFull >> 1}, {64, kFull}, {65, kFull}, {128, kFull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(plat::io::processor_mask(c.count), c.mask);
    }
}

TEST(SystemInfo, NameAndBuildOfTheSystem) {
    utsname uts{};
    ASSERT_EQ(uname(&uts), 0);
    const plat::OsVersion v = plat::os_version();
    EXPECT_EQ(v.build, uts.release);
    std::string pretty;
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(file);
        // The prefix takes 13 characters and the closing quote one: PRETTY_NAME="Abc" has 17, so
        // substr(13, 3) leaves Abc.
        for (std::string line; std::getline(in, line);)
            if (line.rfind("PRETTY_NAME=\"", 0) == 0) pretty = line.substr(13, line.size() - 14);
        if (!pretty.empty()) break;
    }
    EXPECT_EQ(v.name, pretty.empty() ? std::string(uts.sysname) : pretty);
}

enum class Place { File, WorldWritableFile, WorldWritableFolder, Folder, Fifo, Missing, Foreign };

struct TrustCase {
    const char* what;
    Place place;
    bool trusted;
};

class FileTrust : public ::testing::TestWithParam<TrustCase> {};

TEST_P(FileTrust, OnlyWhatNoOtherUserCanHaveChanged) {
    const TrustCase& c = GetParam();
    const fs::path dir = scratch();
    // Set outright, since the umask decides the mode a new folder gets and a looser one could
    // change the result.
    fs::permissions(dir, fs::perms(0755));
    const fs::path target = dir / "Quenby.so";
    if (c.place != Place::Missing && c.place != Place::Folder && c.place != Place::Fifo) {
        write_text(target, "x");
        fs::permissions(target, fs::perms(c.place == Place::WorldWritableFile ? 0666 : 0644));
    }
    // The sticky bit keeps others from removing the file, yet the row still expects false.
    if (c.place == Place::WorldWritableFolder) fs::permissions(dir, fs::perms(01777));
    if (c.place == Place::Folder) fs::create_directory(target);
    // Opening a FIFO for reading normally blocks until a writer comes, so a check that did so
    // would hang here rather than return false.
    if (c.place == Place::Fifo) {
        ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
    }
    if (c.place == Place::Foreign) {
        // Giving a file away needs root. Its mode and folder stay as in the plain case, so
        // ownership alone decides the result.
        if (geteuid() != 0) GTEST_SKIP() << "needs to give the file away";
        ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
    }
    EXPECT_EQ(plat::file_is_trusted(win(target)), c.trusted) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FileTrust,
    ::testing::Values(TrustCase{"own file", Place::File, true},
                      TrustCase{"file others may write", Place::WorldWritableFile, false},
                      TrustCase{"folder others may write", Place::WorldWritableFolder, false},
                      TrustCase{"a folder", Place::Folder, false},
                      TrustCase{"a FIFO", Place::Fifo, false},
                      TrustCase{"nothing", Place::Missing, false},
                      TrustCase{"another user's file", Place::Foreign, false}),
    CaseName());

}  // namespace
