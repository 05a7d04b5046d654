/*
 * Checks wildcard matching and directory searches against fixed tables and real files. Patterns
 * are first tried as plain strings; the searches then run on a scratch folder made afresh for each
 * test. find_all drains a search into a vector, so whole listings are compared, order included.
 * Attributes, sizes and error codes are checked on the find calls directly, where the last error
 * has to be read before another call can replace it.
 */
#include <algorithm>
#include <vector>

#include "io_test_support.h"

namespace {

using namespace iotest;

struct PatternCase {
    const char16_t* pattern;
    const char16_t* name;
    bool matches;
};

class PatternCases : public ::testing::TestWithParam<PatternCase> {};

TEST_P(PatternCases, MatchAsThePlatformDoes) {
    const auto& c = GetParam();
    EXPECT_EQ(plat::match_file_pattern(c.pattern, c.name), c.matches)
        << "pattern " << plat::to_fs_path(c.pattern) << " name " << plat::to_fs_path(c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PatternCases,
    ::testing::Values(
        // '*' and case
        PatternCase{u"*", u"anything.txt", true}, PatternCase{u"*", u".", true},
        PatternCase{u"*", u"..", true}, PatternCase{u"*.*", u"README", true},
        PatternCase{u"*.*", u"a.b", true}, PatternCase{u"*.dll", u"Quenby.dll", true},
        PatternCase{u"*.dll", u"QUENBY.DLL", true}, PatternCase{u"*.dll", u"Quenby.so", false},
        PatternCase{u"*.dll", u"a.b.dll", true}, PatternCase{u"*.dll", u"x.dll.bak", false},
        PatternCase{u"*.dll", u".", false}, PatternCase{u"*.dll", u"dll", false},
        PatternCase{u"*.so", u"Fenwick.so", true}, PatternCase{u"Q*Y.SO", u"quenby.so", true},
        PatternCase{u"*y.so", u"Quenby.so", true}, PatternCase{u"a*b*c", u"aXbYc", true},
        PatternCase{u"a*b*c", u"aXbY", false},
        // '?' takes one character, or none at a dot or the end
        PatternCase{u"?.txt", u"a.txt", true}, PatternCase{u"?.txt", u"ab.txt", false},
        PatternCase{u"a??.txt", u"a.txt", true}, PatternCase{u"a??.txt", u"abcd.txt", false},
        PatternCase{u"file?", u"file", true}, PatternCase{u"file?", u"file1", true},
        PatternCase{u"?", u".", false},
        // '*.' and '.*': names without extension
        PatternCase{u"*.", u"README", true}, PatternCase{u"*.", u"a.txt", false},
        PatternCase{u"a*.*", u"abc", true}, PatternCase{u"a*.*", u"abc.txt", true},
        // literal names, non-ASCII case folding
        PatternCase{u"Metadata.xml", u"METADATA.XML", true},
        PatternCase{u"\u00E9t\u00E9.txt", u"\u00C9T\u00C9.TXT", true},
        PatternCase{u"abc", u"abcd", false}),
    CaseName());

// An empty result means the search did not open, since an opened one already holds its first
// match; the last error is then left for the caller.
std::vector<std::u16string> find_all(const std::u16string& search) {
    std::vector<std::u16string> names;
    WIN32_FIND_DATAW fd{};
    HANDLE h = FindFirstFileW(search.c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
        names.emplace_back(fd.cFileName);
    } while (FindNextFileW(h, &fd));
    // Read before FindClose, which may set an error of its own. EXPECT lets the handle still be
    // closed, and ASSERT can't be used in a function that returns a value.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(h));
    return names;
}

using Names = std::vector<std::u16string>;

TEST(Find, ListsSortedMatchesWithDotsForFolderPatterns) {
    fs::path dir = scratch();
    for (const char* n : {"Quenby.so", "Fenwick.so", "readme", "a.b.dll", "x.DLL"}) {
        write_text(dir / n, "12345");
    }
    fs::create_directory(dir / "sub");
    std::u16string d = win(dir);

    // The order ignores case: by plain code units Fenwick.so and Quenby.so would come before
    // a.b.dll. The files are created in another order, so creation order would not pass either.
    EXPECT_EQ(find_all(d + u"\\*"), (Names{u".", u"..", u"a.b.dll", u"Fenwick.so", u"Quenby.so",
                                           u"readme", u"sub", u"x.DLL"}));
    EXPECT_EQ(find_all(d + u"/*.dll"), (Names{u"a.b.dll", u"x.DLL"}));
    // The plug-in loader's pattern, mapped the way LoadLibrary maps names.
    EXPECT_EQ(find_all(d + u"\\" + plat::library_file_name(u"*.dll")),
              (Names{u"Fenwick.so", u"Quenby.so"}));
    EXPECT_EQ(find_all(d + u"\\QUENBY.SO"), (Names{u"Quenby.so"}));
    EXPECT_EQ(find_all(d + u"\\*."), (Names{u".", u"..", u"readme", u"sub"}));

    WIN32_FIND_DATAW fd{};
    HANDLE h = FindFirstFileW((d + u"\\s*").c_str(), &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(fd.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
    FindClose(h);
    h = FindFirstFileW((d + u"\\r*").c_str(), &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(fd.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(fd.nFileSizeLow, 5u);
    EXPECT_EQ(fd.nFileSizeHigh, 0u);
    // The high half counts steps of 2^32 times 100 ns, about 429 seconds, from the start of 1601,
    // so a present-day file time makes it nonzero.
    EXPECT_NE(fd.ftLastWriteTime.dwHighDateTime, 0u);
    EXPECT_FALSE(FindNextFileW(h, &fd));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    FindClose(h);

    WIN32_FIND_DATAA fa{};
    h = FindFirstFileA(plat::to_win_path_utf8(dir / "*.so").c_str(), &fa);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_STREQ(fa.cFileName, "Fenwick.so");
    EXPECT_TRUE(FindNextFileA(h, &fa));
    EXPECT_STREQ(fa.cFileName, "Quenby.so");
    FindClose(h);
}

struct FindError {
    const char16_t* search;  // below the scratch folder
    DWORD error;
};

class FindErrors : public ::testing::TestWithParam<FindError> {};

TEST_P(FindErrors, FailWithTheCode) {
    fs::path dir = scratch();
    // Gives "\file\*" an existing name that is a file where a folder is needed.
    write_text(dir / "file", "");
    WIN32_FIND_DATAW fd{};
    SetLastError(0);
    EXPECT_EQ(FindFirstFileW((win(dir) + GetParam().search).c_str(), &fd), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), GetParam().error);
}

// With "\nothing*" the folder exists and only the match is lacking; with "\missing\*" the folder
// itself is absent, which has its own code.
INSTANTIATE_TEST_SUITE_P(Table, FindErrors,
                         ::testing::Values(FindError{u"\\nothing*", ERROR_FILE_NOT_FOUND},
                                           FindError{u"\\missing\\*", ERROR_PATH_NOT_FOUND},
                                           FindError{u"\\file\\*", ERROR_PATH_NOT_FOUND},
                                           FindError{u"\\", ERROR_FILE_NOT_FOUND},
                                           FindError{u"\\*\\x", ERROR_INVALID_NAME},
                                           FindError{u"\\a|b", ERROR_INVALID_NAME}),
                         CaseName());

TEST(Find, HandlesAreChecked) {
    WIN32_FIND_DATAW fd{};
    EXPECT_FALSE(FindNextFileW(INVALID_HANDLE_VALUE, &fd));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(FindClose(INVALID_HANDLE_VALUE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The folder is empty, yet the search opens, because "*" also matches the dot entries.
    fs::path dir = scratch();
    HANDLE h = FindFirstFileW((win(dir) + u"\\*").c_str(), &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(FindClose(h));
    // Nothing is opened in between, so the value can't have passed to a new search; a closed
    // handle must be refused.
    EXPECT_FALSE(FindClose(h));
}

}  // namespace
