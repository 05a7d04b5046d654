/*
 * Runs Windows-style file, folder, path and device calls against a real Linux file system and
 * checks three things: the return value, the last error, and what std::filesystem finds on disk
 * afterwards. Most cases start from a folder given by scratch(), build their files there with
 * ordinary C++ or POSIX calls, and turn the paths into wide Windows names with win(). Opening by
 * disposition and by name is driven by tables of cases, while the rest are step-by-step stories in
 * which later checks depend on the files that earlier steps left behind. Current folder, TMPDIR
 * and device registrations belong to the whole process, so the tests that change them put them
 * back at their end.
 */
#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "io_test_support.h"
#include "platform/text.h"

namespace {

using namespace iotest;

// The directory iterator holds a descriptor of its own while it walks the folder, and that one is
// counted too. The surplus is the same on each call, so compare two results with each other and do
// not read one as an exact count.
std::size_t open_fd_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// ---- CreateFile ---------------------------------------------------------------

enum class Pre { None, File, ReadOnlyFile, Folder, Fifo, NoParent };

// One row of the table: the state of the target before the call, the two arguments that vary, and
// the three outcomes to check. An open that succeeds can still expect a nonzero error, so opens
// and error are separate fields.
struct OpenCase {
    const char* what;
    Pre pre;
    DWORD access;
    DWORD creation;
    bool opens;
    DWORD error;      // last error after the call
    long size_after;  // size of the file afterwards (-1: no file)
};

class CreateFileCases : public ::testing::TestWithParam<OpenCase> {};

// Builds the target in the state the row asks for, makes one CreateFileW call, then compares
// handle, last error and remaining size. The row's text is added to each of these checks so that a
// failure names its case.
TEST_P(CreateFileCases, GivesDispositionAndError) {
    const OpenCase& c = GetParam();
    fs::path dir = scratch();
    // The folder "missing" is not created, so with NoParent the path breaks at its folder and not
    // at its last part. The table expects a different error for each of the two.
    fs::path target = c.pre == Pre::NoParent ? dir / "missing" / "f.txt" : dir / "f.txt";
    if (c.pre == Pre::File || c.pre == Pre::ReadOnlyFile) write_text(target, "12345");
    // The text has to be written first, because this replaces the whole mode with read permission
    // for the owner and leaves no write permission.
    if (c.pre == Pre::ReadOnlyFile) fs::permissions(target, fs::perms::owner_read);
    if (c.pre == Pre::Folder) fs::create_directory(target);
    if (c.pre == Pre::Fifo) {
        ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
    }

    // A value that no row expects. Rows with NO_ERROR therefore pass only if a successful
    // CreateFileW sets the last error to zero itself; leaving it untouched would fail them.
    SetLastError(0xDEAD);
    HANDLE h = CreateFileW(win(target).c_str(), c.access, FILE_SHARE_READ, nullptr, c.creation,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    // Taken straight after the call, since closing the handle or looking at the file could change
    // the last error.
    DWORD err = GetLastError();
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens) << c.what;
    EXPECT_EQ(err, c.error) << c.what;
    if (h != INVALID_HANDLE_VALUE) {
        EXPECT_TRUE(plat::close_handle(h));
    }
    // With the error code argument a missing target gives false and does not throw. Folders and
    // FIFOs give false as well, so for them -1 means "not a regular file" although something is
    // there.
    std::error_code ec;
    long size = fs::is_regular_file(target, ec) ? static_cast<long>(fs::file_size(target)) : -1;
    EXPECT_EQ(size, c.size_after) << c.what;
}

// Short names for the access column of the table; a plain 0 there asks for neither reading nor
// writing.
constexpr DWORD R = GENERIC_READ, W = GENERIC_WRITE, RW = GENERIC_READ | GENERIC_WRITE;

// An existing file starts as "12345", so a size of 5 means it was left alone and 0 means it was
// created or emptied. CREATE_ALWAYS over it opens, reports ERROR_ALREADY_EXISTS and leaves 0
// bytes; CREATE_NEW over it fails and leaves 5. A blocking open of a FIFO for reading would wait
// for a writer, and none exists here, so the FIFO rows also need the call to refuse without
// waiting.
INSTANTIATE_TEST_SUITE_P(
    Table, CreateFileCases,
    ::testing::Values(
        OpenCase{"new file", Pre::None, W, CREATE_NEW, true, NO_ERROR, 0},
        OpenCase{"new over existing", Pre::File, W, CREATE_NEW, false, ERROR_FILE_EXISTS, 5},
        OpenCase{"always over existing", Pre::File, W, CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS,
                 0},
        OpenCase{"always new", Pre::None, RW, CREATE_ALWAYS, true, NO_ERROR, 0},
        OpenCase{"open always existing", Pre::File, R, OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, 5},
        OpenCase{"open always new", Pre::None, R, OPEN_ALWAYS, true, NO_ERROR, 0},
        OpenCase{"open existing", Pre::File, R, OPEN_EXISTING, true, NO_ERROR, 5},
        OpenCase{"open missing", Pre::None, R, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, -1},
        OpenCase{"open, folder missing", Pre::NoParent, R, OPEN_EXISTING, false,
                 ERROR_PATH_NOT_FOUND, -1},
        OpenCase{"create, folder missing", Pre::NoParent, W, CREATE_NEW, false,
                 ERROR_PATH_NOT_FOUND, -1},
        OpenCase{"truncate", Pre::File, W, TRUNCATE_EXISTING, true, NO_ERROR, 0},
        OpenCase{"truncate without write access", Pre::File, R, TRUNCATE_EXISTING, false,
                 ERROR_INVALID_PARAMETER, 5},
        OpenCase{"truncate missing", Pre::None, W, TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND,
                 -1},
        OpenCase{"read-only file for writing", Pre::ReadOnlyFile, W, OPEN_EXISTING, false,
                 ERROR_ACCESS_DENIED, 5},
        OpenCase{"read-only file for reading", Pre::ReadOnlyFile, R, OPEN_EXISTING, true, NO_ERROR,
                 5},
        OpenCase{"read-only file replaced", Pre::ReadOnlyFile, W, CREATE_ALWAYS, false,
                 ERROR_ACCESS_DENIED, 5},
        OpenCase{"folder", Pre::Folder, R, OPEN_EXISTING, false, ERROR_ACCESS_DENIED, -1},
        OpenCase{"folder, create new", Pre::Folder, W, CREATE_NEW, false, ERROR_FILE_EXISTS, -1},
        OpenCase{"FIFO", Pre::Fifo, R, OPEN_EXISTING, false, ERROR_ACCESS_DENIED, -1},
        OpenCase{"FIFO, open always", Pre::Fifo, RW, OPEN_ALWAYS, false, ERROR_ACCESS_DENIED, -1},
        OpenCase{"query only", Pre::File, 0, OPEN_EXISTING, true, NO_ERROR, 5},
        OpenCase{"bad disposition", Pre::File, R, 0, false, ERROR_INVALID_PARAMETER, 5}),
    CaseName());

// A name that cannot be opened and the last error that tells the caller why.
struct NameCase {
    const char16_t* name;
    DWORD error;
};

class CreateFileNames : public ::testing::TestWithParam<NameCase> {};

// The names go to CreateFileW as they stand, without win(), because the form of the name is what
// is being tested.
TEST_P(CreateFileNames, RefusesWhatNamesNothingHere) {
    SetLastError(0);
    HANDLE h = CreateFileW(GetParam().name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Table, CreateFileNames,
                         ::testing::Values(NameCase{u"", ERROR_PATH_NOT_FOUND},
                                           NameCase{u"C:\\Windows\\win.ini", ERROR_PATH_NOT_FOUND},
                                           NameCase{u"\\\\server\\share\\x", ERROR_BAD_NETPATH},
                                           NameCase{u"\\\\.\\pipe\\nobody", ERROR_FILE_NOT_FOUND},
                                           NameCase{u"\\\\?\\hid#nothing", ERROR_FILE_NOT_FOUND},
                                           NameCase{u"\\\\?\\C:\\x", ERROR_PATH_NOT_FOUND},
                                           NameCase{u"a*b.txt", ERROR_INVALID_NAME},
                                           NameCase{u"a|b.txt", ERROR_INVALID_NAME},
                                           NameCase{u"x:stream", ERROR_PATH_NOT_FOUND}),
                         CaseName());

TEST(CreateFile, ReadOnlyAttributeOnCreateAndBothSeparators) {
    fs::path dir = scratch();
    fs::create_directory(dir / "sub");
    // Mixed separators reach the same file.
    std::u16string name = win(dir) + u"\\sub/ro.txt";
    // The read-only attribute applies to later opens and deletes, not to the handle that creates
    // the file, which is why the write below must still work.
    HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_READONLY, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(h, "abc", 3, &n, nullptr));  // the creating handle may write
    EXPECT_EQ(n, 3u);
    plat::close_handle(h);
    EXPECT_EQ(read_text(dir / "sub" / "ro.txt"), "abc");
    EXPECT_EQ(GetFileAttributesW(name.c_str()), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
    // A read-only file cannot be deleted. Setting FILE_ATTRIBUTE_NORMAL lifts that, and the same
    // delete then succeeds, so the order of these steps matters.
    EXPECT_FALSE(DeleteFileW(name.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_NORMAL));
    // NORMAL is not what comes back: a plain writable file reports ARCHIVE.
    EXPECT_EQ(GetFileAttributesW(name.c_str()), FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_TRUE(DeleteFileW(name.c_str()));
}

// With FILE_FLAG_OPEN_REPARSE_POINT a name that is a symbolic link must be refused, whatever the
// disposition in the loop, and the file behind it must stay as it was.
TEST(CreateFile, ALinkIsNotFollowedWhenAskedNotTo) {
    fs::path dir = scratch();
    write_text(dir / "target.txt", "keep");
    fs::create_symlink(dir / "target.txt", dir / "link.txt");
    const std::u16string link = win(dir / "link.txt");
    for (DWORD creation : {CREATE_ALWAYS, OPEN_EXISTING, OPEN_ALWAYS, TRUNCATE_EXISTING}) {
        HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, creation,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE) << creation;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME) << creation;
    }
    // CREATE_ALWAYS and TRUNCATE_EXISTING would have emptied the target had either gone through
    // the link, so the unchanged text shows that none did.
    EXPECT_EQ(read_text(dir / "target.txt"), "keep");
    // A plain file is opened as ever.
    HANDLE h = CreateFileW(win(dir / "new.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    plat::close_handle(h);
}

TEST(CreateFile, NarrowFormTakesUtf8) {
    fs::path dir = scratch();
    // The letter t and the dot are not hexadecimal digits, so each escape ends where it should. A
    // letter from a to f in their place would become part of the escape.
    fs::path file = dir / "\xC3\xA9t\xC3\xA9.txt";  // "été.txt"
    write_text(file, "x");
    std::string name = plat::to_win_path_utf8(file);
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    plat::close_handle(h);
    // The wide name, converted separately, must lead to the same file as the narrow one.
    EXPECT_EQ(GetFileAttributesW(win(file).c_str()), FILE_ATTRIBUTE_ARCHIVE);
}

// ---- Transfers, position, size ---------------------------------------------------

TEST(FileIo, ReadWriteSeekSizeAndEnd) {
    fs::path file = scratch() / "data.bin";
    // Taken before the file is opened, to be compared with the count after the handle is closed.
    std::size_t fds = open_fd_count();
    // The handle is opened as overlapped, yet the transfers below pass no OVERLAPPED. They must
    // still finish before returning and move the file position.
    HANDLE h = CreateFileW(win(file).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
    EXPECT_EQ(n, 11u);

    // Starts as a nonzero value so that the check for 0 proves the call wrote the high half.
    DWORD high = 7;
    EXPECT_EQ(GetFileSize(h, &high), 11u);
    EXPECT_EQ(high, 0u);
    LARGE_INTEGER size{};
    EXPECT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 11);

    // Skips "hello " (6 bytes), so a request for 32 bytes gets the 5 that are left, and the next
    // read starts at the end, at position 11.
    EXPECT_EQ(SetFilePointer(h, 6, nullptr, FILE_BEGIN), 6u);
    char buf[32] = {};
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "world");
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));  // end of file: success, nothing
    EXPECT_EQ(n, 0u);

    // The position is 11, and 11 - 20 = -9 lies before the start of the file. The seek is refused
    // and the position stays.
    EXPECT_EQ(SetFilePointer(h, -20, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    // Counted from the end: 11 - 5 = 6.
    EXPECT_EQ(SetFilePointer(h, -5, nullptr, FILE_END), 6u);
    // Success must clear the error left by the refused seek. The failure value could also be the
    // low half of a real position, so callers rely on the last error to tell the two apart.
    EXPECT_EQ(GetLastError(), NO_ERROR);

    LONG hi = 1;  // 4 GiB + 2: beyond 32 bits only with a high part
    // The return value carries the low half, 2, and hi the high half, 1. Together they give
    // 4294967298, and moving beyond the end does not make the file longer.
    EXPECT_EQ(SetFilePointer(h, 2, &hi, FILE_BEGIN), 2u);
    EXPECT_EQ(hi, 1);
    // Without a pointer for the high half the caller could not learn that the position is over 32
    // bits, so the call fails where returning 2 would mislead.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    LARGE_INTEGER to{}, pos{};
    to.QuadPart = 5;
    EXPECT_TRUE(SetFilePointerEx(h, to, &pos, FILE_BEGIN));
    EXPECT_EQ(pos.QuadPart, 5);
    // Cuts the file at the current position, which the seek above set to 5. "hello world" becomes
    // "hello", and the position has to be set first.
    EXPECT_TRUE(SetEndOfFile(h));
    EXPECT_EQ(GetFileSize(h, nullptr), 5u);
    EXPECT_TRUE(FlushFileBuffers(h));
    EXPECT_TRUE(plat::close_handle(h));
    EXPECT_EQ(open_fd_count(), fds);  // the descriptor went with the handle
    EXPECT_EQ(read_text(file), "hello");
}

TEST(FileIo, AccessAndHandleChecks) {
    fs::path file = scratch() / "a.txt";
    write_text(file, "abc");
    HANDLE r = CreateFileW(win(file).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // Both opens pass a share mode of 0 and both are expected to succeed, so this case depends on
    // the first handle not shutting out the second.
    HANDLE w = CreateFileW(win(file).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(r, INVALID_HANDLE_VALUE);
    ASSERT_NE(w, INVALID_HANDLE_VALUE);
    char buf[4];
    // A nonzero start shows that a refused transfer sets the count to 0.
    DWORD n = 99;
    EXPECT_FALSE(WriteFile(r, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(ReadFile(w, buf, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(SetEndOfFile(r));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // No buffer for a count, or no count and no overlapped: refused, nothing moved.
    struct Call {
        const char* what;
        std::function<BOOL()> call;
    };
    // The lambdas capture by reference and share the handles, the buffer and n, so they have to
    // run before the handles are closed below.
    const Call calls[] = {
        {"read without a buffer", [&] { return ReadFile(r, nullptr, 1, &n, nullptr); }},
        {"read without a count", [&] { return ReadFile(r, buf, 1, nullptr, nullptr); }},
        {"write without a buffer", [&] { return WriteFile(w, nullptr, 1, &n, nullptr); }},
        {"write without a count", [&] { return WriteFile(w, "x", 1, nullptr, nullptr); }},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // The file holds 3 bytes, so any read that had gone through despite its error would have moved
    // the position off 0.
    EXPECT_EQ(SetFilePointer(r, 0, nullptr, FILE_CURRENT), 0u);
    plat::close_handle(r);
    plat::close_handle(w);
    // Closed and never-issued handles.
    for (HANDLE h : {r, INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr)}) {
        // r still holds the value of the handle closed above. A closed handle, the invalid value
        // and null must all be told apart from a live one and give the same error.
        EXPECT_FALSE(ReadFile(h, buf, 1, &n, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(GetFileSize(h, nullptr), INVALID_FILE_SIZE);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

TEST(FileIo, TimesRoundTripAtFullPrecision) {
    fs::path file = scratch() / "t.txt";
    HANDLE h = CreateFileW(win(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // 2020-02-29 12:34:56.7891234 UTC in 100-ns ticks since 1601.
    const std::uint64_t ticks = 132274532967891234ULL;
    // FILETIME keeps the 64-bit tick count in two halves: the first cast keeps the low 32 bits,
    // the shift brings down the high ones.
    FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    // Ten million ticks of 100 ns are one second. The access time differs from the write time, so
    // mixing up the two would show.
    const std::uint64_t earlier = ticks - 10'000'000;
    FILETIME access{static_cast<DWORD>(earlier), static_cast<DWORD>(earlier >> 32)};
    EXPECT_TRUE(SetFileTime(h, &ft, &access, &ft));
    FILETIME c{}, a{}, m{};
    EXPECT_TRUE(GetFileTime(h, &c, &a, &m));
    plat::close_handle(h);
    // The low half holds the finest digits. The ticks end in 7891234, which is 789123.4
    // microseconds, so storing whole microseconds would lose the last digit and fail here.
    EXPECT_EQ(m.dwLowDateTime, ft.dwLowDateTime);
    EXPECT_EQ(m.dwHighDateTime, ft.dwHighDateTime);
    EXPECT_EQ(a.dwLowDateTime, access.dwLowDateTime);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    // Reads the time again by name, after the handle is closed, to show that it was stored with
    // the file.
    ASSERT_TRUE(GetFileAttributesExW(win(file).c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(data.ftLastWriteTime.dwLowDateTime, ft.dwLowDateTime);
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);

    auto t = plat::from_filetime(ft);
    FILETIME back = plat::to_filetime(t);
    EXPECT_EQ(back.dwLowDateTime, ft.dwLowDateTime);
    // 132274532967891234 ticks are 13227453296 whole seconds since 1601. Less the 11644473600
    // seconds between 1601 and 1970, that leaves 1582979696.
    EXPECT_EQ(std::chrono::system_clock::to_time_t(t), 1582979696);
}

// ---- Attributes, delete, move, copy, folders -----------------------------------------

TEST(FileOps, AttributesOfWhatIsThere) {
    fs::path dir = scratch();
    write_text(dir / "f", "1");
    fs::create_directory(dir / "d");
    EXPECT_EQ(GetFileAttributesW(win(dir / "f").c_str()), FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(GetFileAttributesW(win(dir / "d").c_str()), FILE_ATTRIBUTE_DIRECTORY);
    // Setting read-only on a folder is accepted but has no visible effect: the folder reports the
    // same attributes as before.
    EXPECT_TRUE(SetFileAttributesW(win(dir / "d").c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(GetFileAttributesW(win(dir / "d").c_str()), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesW(win(dir / "none").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Here the folder "none" is missing as well, so the error is about the path; above, only the
    // last part was missing.
    EXPECT_EQ(GetFileAttributesW(win(dir / "none" / "x").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(GetFileAttributesA(plat::to_win_path_utf8(dir / "f").c_str()),
              FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_TRUE(PathFileExistsW(win(dir / "d").c_str()));
    EXPECT_TRUE(PathFileExistsW(win(dir / "f").c_str()));
    EXPECT_FALSE(PathFileExistsW(win(dir / "none").c_str()));
}

TEST(FileOps, DeleteMoveCopyErrors) {
    fs::path dir = scratch();
    // To fs::path the backslash in "d\\moved" is an ordinary character, but in the finished
    // Windows name it separates folder and file.
    auto p = [&](const char* n) { return win(dir / n); };
    write_text(dir / "a", "AAA");
    write_text(dir / "b", "BB");
    fs::create_directory(dir / "d");

    EXPECT_FALSE(DeleteFileW(p("none").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(DeleteFileW(p("d").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // Without the replace flag an existing target stops the move. Both files have to survive the
    // refusals here, because the replacing move further down needs them.
    EXPECT_FALSE(MoveFileExW(p("a").c_str(), p("b").c_str(), 0));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(MoveFileW(p("none").c_str(), p("c").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The replace flag covers files only; a folder in the way is still refused.
    EXPECT_FALSE(MoveFileExW(p("a").c_str(), p("d").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(MoveFileExW(p("a").c_str(), p("b").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(read_text(dir / "b"), "AAA");
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_TRUE(MoveFileW(p("b").c_str(), p("d\\moved").c_str()));
    EXPECT_EQ(read_text(dir / "d" / "moved"), "AAA");

    // The source is made read-only before the copy, so that the copy can be seen to take over the
    // attribute, and the write time with it.
    EXPECT_TRUE(SetFileAttributesW(p("d\\moved").c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_TRUE(CopyFileW(p("d\\moved").c_str(), p("copy").c_str(), TRUE));
    EXPECT_EQ(read_text(dir / "copy"), "AAA");
    EXPECT_EQ(GetFileAttributesW(p("copy").c_str()),
              FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(fs::last_write_time(dir / "copy"), fs::last_write_time(dir / "d" / "moved"));
    // The same copy is refused for two reasons. With TRUE the target's existence decides; with
    // FALSE replacing is allowed, and the target's read-only state decides.
    EXPECT_FALSE(CopyFileW(p("d\\moved").c_str(), p("copy").c_str(), TRUE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    EXPECT_FALSE(CopyFileW(p("d\\moved").c_str(), p("copy").c_str(), FALSE));  // read-only target
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(CopyFileW(p("none").c_str(), p("x").c_str(), FALSE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

#if defined(__x86_64__)
// Makes every rename that must not replace fail with EINVAL on the calling thread, as on a
// file system that cannot refuse to replace; false when the system allows no filter.
bool refuse_no_replace_renames() {
    // Jump counts tell how many instructions to skip. The architecture is checked first because
    // call numbers differ between architectures, and calls from another one are allowed. A call
    // other than renameat2 skips 3 to the final allow, and a renameat2 whose flags are not exactly
    // RENAME_NOREPLACE skips 1 to it. What remains gets EINVAL without running. The load takes 32
    // bits, the low half of the argument on this machine, which is enough for the flags.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, RENAME_NOREPLACE, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // The length counts instructions, not bytes. The kernel copies the filter during the call, so
    // the local array may go away afterwards.
    sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
    // The first call has to succeed before the second is tried: without it, a process lacking
    // privileges may not install a filter. Neither setting can be undone for the thread.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Where no-replace renames are not had, a move that must not replace links and unlinks:
// the file moves, and a move onto a file that is there fails and keeps both.
TEST(FileOps, MoveWithoutReplaceWhereTheFileSystemHasNoSuchRename) {
    fs::path dir = scratch();
    auto p = [&](const char* n) { return win(dir / n); };
    write_text(dir / "a", "AAA");
    write_text(dir / "b", "BB");
    // The filter holds for one thread only, which ends with the case.
    std::thread mover([&] {
        // A failed ASSERT returns from the lambda only, so the thread still ends normally and is
        // joined.
        ASSERT_TRUE(refuse_no_replace_renames()) << std::strerror(errno);
        // Proves that the filter works before anything is concluded from the moves. The call must
        // fail with "a" still in place, since the next step moves it.
        ASSERT_NE(::renameat2(AT_FDCWD, (dir / "a").c_str(), AT_FDCWD, (dir / "x").c_str(),
                              RENAME_NOREPLACE),
                  0);
        ASSERT_EQ(errno, EINVAL);
        EXPECT_TRUE(MoveFileExW(p("a").c_str(), p("c").c_str(), 0)) << GetLastError();
        EXPECT_FALSE(fs::exists(dir / "a"));
        EXPECT_EQ(read_text(dir / "c"), "AAA");
        SetLastError(0);
        EXPECT_FALSE(MoveFileExW(p("c").c_str(), p("b").c_str(), 0));
        EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
        EXPECT_EQ(read_text(dir / "c"), "AAA");
        EXPECT_EQ(read_text(dir / "b"), "BB");
    });
    // The lambda uses dir and p by reference, so they must outlive the thread. Destroying a thread
    // that has not been joined would also end the program.
    mover.join();
}
#endif

TEST(Folders, CreateAndRemove) {
    fs::path dir = scratch();
    auto p = [&](const char* n) { return win(dir / n); };
    EXPECT_TRUE(CreateDirectoryW(p("x").c_str(), nullptr));
    EXPECT_FALSE(CreateDirectoryW(p("x").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(CreateDirectoryA(plat::to_win_path_utf8(dir / "no" / "y").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // This empty file serves two checks: it keeps "x" from being removed, and it is itself a name
    // that is not a folder.
    write_text(dir / "x" / "f", "");
    EXPECT_FALSE(RemoveDirectoryW(p("x").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
    EXPECT_FALSE(RemoveDirectoryW(p("x\\f").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
    EXPECT_FALSE(RemoveDirectoryW(p("none").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The file has to go first; the folder can be removed only once it is empty.
    EXPECT_TRUE(DeleteFileA(plat::to_win_path_utf8(dir / "x" / "f").c_str()));
    EXPECT_TRUE(RemoveDirectoryW(p("x").c_str()));
    EXPECT_FALSE(fs::exists(dir / "x"));
}

// ---- Temp folder, current folder, full path names ----------------------------------

TEST(Paths, SystemFolderIsUnderTheMachineRoot) {
    WCHAR buf[MAX_PATH];
    const UINT needed = GetSystemDirectoryW(nullptr, 0);
    const UINT n = GetSystemDirectoryW(buf, MAX_PATH);
    // A call with too little room returns the size needed with the terminator, and a call that
    // succeeds returns the length without it, hence the difference of one.
    EXPECT_EQ(needed, n + 1);
    EXPECT_EQ(std::u16string(buf, n), win(plat::machine_root() / "system"));
    EXPECT_TRUE(fs::is_directory(plat::machine_root() / "system"));
    EXPECT_EQ(GetSystemDirectoryW(buf, n), n + 1);  // one unit short: the size needed
    char narrow[MAX_PATH];
    // The narrow count is in bytes and the wide one in UTF-16 units, so the two agree when the
    // path is plain ASCII.
    EXPECT_EQ(GetSystemDirectoryA(narrow, MAX_PATH), n);
    EXPECT_EQ(std::string(narrow), plat::to_utf8(std::u16string(buf, n)));
}

TEST(Paths, TempPathAndTempFiles) {
    fs::path dir = scratch();
    const char* old_tmpdir = std::getenv("TMPDIR");
    const bool had_tmpdir = old_tmpdir != nullptr;
    // Copied, because setenv may invalidate the pointer that getenv returned. The flag above is
    // kept separately so that an unset variable is not restored as an empty one.
    const std::string saved = had_tmpdir ? old_tmpdir : "";
    setenv("TMPDIR", dir.c_str(), 1);
    WCHAR buf[MAX_PATH];
    DWORD needed = GetTempPathW(0, nullptr);
    DWORD n = GetTempPathW(MAX_PATH, buf);
    EXPECT_EQ(needed, n + 1);
    std::u16string temp(buf, n);
    // The temp path ends in a separator, so file names can be appended to it directly, as is done
    // below.
    EXPECT_EQ(temp, win(dir) + u"\\");
    EXPECT_EQ(GetTempPathW(n, buf), n + 1);  // one unit short: the size needed
    char narrow[MAX_PATH];
    EXPECT_EQ(GetTempPathA(MAX_PATH, narrow), n);

    WCHAR a[MAX_PATH], b[MAX_PATH];
    // The number 0 asks the call to choose one and to create the file. The second call must
    // therefore avoid the name taken by the first.
    UINT ua = GetTempFileNameW(temp.c_str(), u"vxq", 0, a);
    UINT ub = GetTempFileNameW(temp.c_str(), u"vxq", 0, b);
    ASSERT_NE(ua, 0u);
    ASSERT_NE(ub, 0u);
    EXPECT_NE(ua, ub);
    EXPECT_NE(std::u16string(a), std::u16string(b));
    EXPECT_TRUE(fs::is_regular_file(plat::to_fs_path(a)));
    EXPECT_EQ(plat::to_fs_path(a).parent_path(), dir);
    // A nonzero number is used as given, comes back as the result and appears in the name as
    // uppercase hex: "pre", then 1A2B, then ".TMP".
    EXPECT_EQ(GetTempFileNameW(temp.c_str(), u"pre", 0x1A2B, a), 0x1A2Bu);
    EXPECT_EQ(std::u16string(a), temp + u"pre1A2B.TMP");
    EXPECT_FALSE(fs::exists(plat::to_fs_path(a)));  // a given number creates nothing
    EXPECT_EQ(GetTempFileNameW((win(dir) + u"\\none").c_str(), u"x", 0, a), 0u);
    EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
    if (had_tmpdir) {
        setenv("TMPDIR", saved.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
}

TEST(Paths, CurrentFolderAndFullPathNames) {
    fs::path dir = scratch();
    // The current folder is shared by the whole process, so it is kept here and set back at the
    // end for the tests that follow.
    fs::path old = fs::current_path();
    ASSERT_TRUE(SetCurrentDirectoryW(win(dir).c_str()));
    WCHAR buf[MAX_PATH];
    DWORD n = GetCurrentDirectoryW(MAX_PATH, buf);
    EXPECT_EQ(std::u16string(buf, n), win(dir));
    EXPECT_EQ(GetCurrentDirectoryW(1, buf), n + 1);

    // Relative names resolve against the current folder.
    HANDLE h = CreateFileW(u"rel.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    plat::close_handle(h);
    EXPECT_TRUE(fs::exists(dir / "rel.txt"));

    LPWSTR part = nullptr;
    // Worked out as text: "a\.." cancels out and "." drops away, leaving b\c.txt below the current
    // folder. Neither a nor b exists, and the call must not mind.
    n = GetFullPathNameW(u"a\\..\\b/./c.txt", MAX_PATH, buf, &part);
    EXPECT_EQ(std::u16string(buf, n), win(dir) + u"\\b\\c.txt");
    ASSERT_NE(part, nullptr);
    // The pointer leads into buf, at the start of the last part, so it is good only while buf
    // keeps this result.
    EXPECT_EQ(std::u16string(part), u"c.txt");
    // The size needed is the folder's length plus 3: one separator, the "x" and the terminator.
    EXPECT_EQ(GetFullPathNameW(u"x", 2, buf, &part), win(dir).size() + 3);

    write_text(dir / "file", "");
    EXPECT_FALSE(SetCurrentDirectoryW(u"file"));
    EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
    EXPECT_FALSE(SetCurrentDirectoryW(u"none"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    fs::current_path(old);
}

TEST(Paths, Conversions) {
    EXPECT_EQ(plat::to_fs_path(u"\\a\\b/c"), fs::path("/a/b/c"));
    EXPECT_EQ(plat::to_fs_path(std::string_view("rel\\x")), fs::path("rel/x"));
    // The two UTF-8 bytes C3 A9 become the single UTF-16 unit 00E9.
    EXPECT_EQ(plat::to_win_path("/a/b c/\xC3\xA9"), u"\\a\\b c\\\u00E9");
    EXPECT_TRUE(plat::is_device_path(u"\\\\.\\pipe\\x"));
    // Forward slashes and the question mark form are recognised as a device name too, while a
    // server share or a single leading backslash is not.
    EXPECT_TRUE(plat::is_device_path(u"//?/hid#vid"));
    EXPECT_FALSE(plat::is_device_path(u"\\\\server\\share"));
    EXPECT_FALSE(plat::is_device_path(u"\\x"));
}

// ---- Device namespaces -------------------------------------------------------------

struct FakeDevice : plat::IoObject {
    // Collects the bytes of all writes in order. The test reads it through its own shared pointer
    // to the device.
    std::string written;
    // Gives at most the three bytes "dev": a request for 8 gets 3, a request for 2 gets "de".
    // There is no position, so each read starts again at the first byte.
    BOOL read(void* buffer, DWORD size, DWORD* done, OVERLAPPED*) override {
        *done = size < 3 ? size : 3;
        std::memcpy(buffer, "dev", *done);
        return TRUE;
    }
    BOOL write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED*) override {
        written.append(static_cast<const char*>(buffer), size);
        *done = size;
        return TRUE;
    }
};

TEST(DeviceNamespace, DispatchesByLongestPrefixIgnoringCase) {
    std::u16string seen;
    // Shared between the test and the handles made from it, so closing a handle does not take away
    // the object that the test inspects.
    auto device = std::make_shared<FakeDevice>();
    // The callback refers to seen and device on this test's stack, so the registration must not
    // outlive the test.
    plat::register_device_namespace(u"\\\\.\\vxdev\\",
                                    [&](std::u16string_view p, DWORD, DWORD, DWORD, DWORD) {
                                        seen = std::u16string(u"short:") + std::u16string(p);
                                        return plat::make_handle(device);
                                    });
    // This prefix begins with the whole of the other one, so a name under "special" matches both
    // and the longer must win. The callback refuses the open and leaves an error of its own.
    plat::register_device_namespace(u"\\\\.\\vxdev\\special",
                                    [&](std::u16string_view p, DWORD, DWORD, DWORD, DWORD) {
                                        seen = std::u16string(u"long:") + std::u16string(p);
                                        SetLastError(ERROR_PIPE_BUSY);
                                        return INVALID_HANDLE_VALUE;
                                    });

    HANDLE h = CreateFileW(u"//./VXDEV/one/two", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The callback gets the name with backslashes but in the caller's own case: the prefix matched
    // VXDEV without changing it.
    EXPECT_EQ(seen, u"short:\\\\.\\VXDEV\\one\\two");
    char buf[8];
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "dev");
    EXPECT_TRUE(WriteFile(h, "xy", 2, &n, nullptr));
    EXPECT_EQ(device->written, "xy");
    EXPECT_FALSE(FlushFileBuffers(h));  // the base class has no flush
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(GetFileSize(h, nullptr), INVALID_FILE_SIZE);  // not a disk file
    plat::close_handle(h);

    EXPECT_EQ(CreateFileW(u"\\\\.\\vxdev\\Special\\x", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    // The error set inside the callback has to reach the caller of CreateFileW unchanged.
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    EXPECT_EQ(seen, u"long:\\\\.\\vxdev\\Special\\x");

    // Once both prefixes are gone, the name is treated like that of any device nobody has
    // registered, as the last open shows.
    plat::unregister_device_namespace(u"\\\\.\\vxdev\\special");
    plat::unregister_device_namespace(u"\\\\.\\vxdev\\");
    EXPECT_EQ(CreateFileW(u"\\\\.\\vxdev\\one", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
