/*
 * Tests environment variables, their expansion in strings and the computer name through the
 * Windows calls, partly against what the C library sees in the same process. Many checks are about
 * sizes: a variable or name that fits is counted without its terminator, while a size needed, and
 * every expansion result, includes it. The variables belong to the whole process, so the expansion
 * fixture sets its own before each case.
 */
#include <cstdlib>

#include "io_test_support.h"

namespace {

using namespace iotest;

TEST(Environment, GetSetWithPlatformSizes) {
    ASSERT_TRUE(SetEnvironmentVariableW(u"VX_IO_VAR", u"value\u00E9"));
    EXPECT_STREQ(std::getenv("VX_IO_VAR"), "value\xC3\xA9");
    WCHAR buf[32];
    EXPECT_EQ(GetEnvironmentVariableW(u"VX_IO_VAR", buf, 32), 6u);
    EXPECT_EQ(std::u16string(buf), u"value\u00E9");
    // The value has 6 units, so with its terminator it needs 7.
    EXPECT_EQ(GetEnvironmentVariableW(u"VX_IO_VAR", buf, 6), 7u);   // no room for the end
    EXPECT_EQ(GetEnvironmentVariableW(u"vx_io_var", buf, 32), 6u);  // names ignore case

    ASSERT_TRUE(SetEnvironmentVariableW(u"vx_io_var", u"second"));  // sets the same variable
    EXPECT_STREQ(std::getenv("VX_IO_VAR"), "second");
    // getenv heeds case, so this shows that the existing variable was changed under its first
    // spelling and no second one was made.
    EXPECT_EQ(std::getenv("vx_io_var"), nullptr);

    ASSERT_TRUE(SetEnvironmentVariableW(u"VX_IO_VAR", nullptr));
    SetLastError(0);
    EXPECT_EQ(GetEnvironmentVariableW(u"VX_IO_VAR", buf, 32), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
    EXPECT_FALSE(SetEnvironmentVariableW(u"A=B", u"x"));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    ASSERT_TRUE(SetEnvironmentVariableW(u"VX_IO_EMPTY", u""));
    // Both a missing variable and this one return 0, so only the last error tells them apart; the
    // value planted here shows that the call resets it.
    SetLastError(0xDEAD);
    EXPECT_EQ(GetEnvironmentVariableW(u"VX_IO_EMPTY", buf, 32), 0u);
    EXPECT_EQ(GetLastError(), NO_ERROR);  // empty, not missing
    SetEnvironmentVariableW(u"VX_IO_EMPTY", nullptr);
}

struct ExpandCase {
    const char16_t* in;
    const char16_t* out;
};

class ExpandCases : public ::testing::TestWithParam<ExpandCase> {
protected:
    void SetUp() override {
        setenv("VX_A", "alpha", 1);
        setenv("VX_B", "b", 1);
        unsetenv("VX_UNDEF");
    }
};

TEST_P(ExpandCases, ExpandKnownNamesOnly) {
    const auto& c = GetParam();
    WCHAR buf[128];
    DWORD n = ExpandEnvironmentStringsW(c.in, buf, 128);
    EXPECT_EQ(std::u16string(buf), c.out);
    EXPECT_EQ(n, std::u16string_view(c.out).size() + 1);
    // Too small a buffer: the size needed, nothing more.
    EXPECT_EQ(ExpandEnvironmentStringsW(c.in, buf, n - 1), n);
    EXPECT_EQ(ExpandEnvironmentStringsW(c.in, nullptr, 0), n);
}

// In %VX_UNDEF%VX_A% the second percent sign closes an unknown name, yet stays free to open VX_A,
// which gives %VX_UNDEFalpha.
INSTANTIATE_TEST_SUITE_P(Table, ExpandCases,
                         ::testing::Values(ExpandCase{u"%VX_A%\\bin", u"alpha\\bin"},
                                           ExpandCase{u"%vx_a%", u"alpha"},
                                           ExpandCase{u"%VX_A%%VX_B%", u"alphab"},
                                           ExpandCase{u"%VX_UNDEF%", u"%VX_UNDEF%"},
                                           ExpandCase{u"%VX_UNDEF%VX_A%", u"%VX_UNDEFalpha"},
                                           ExpandCase{u"100% sure", u"100% sure"},
                                           ExpandCase{u"%%", u"%%"}, ExpandCase{u"%VX_A", u"%VX_A"},
                                           ExpandCase{u"", u""}),
                         CaseName());

TEST(Machine, ComputerNameIsShortUpperCase) {
    WCHAR buf[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD n = 0;
    EXPECT_FALSE(GetComputerNameW(buf, &n));
    EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
    DWORD needed = n;
    ASSERT_GE(needed, 2u);
    n = MAX_COMPUTERNAME_LENGTH + 1;
    ASSERT_TRUE(GetComputerNameW(buf, &n));
    // A four-letter name needs 5 units and is then reported as 4.
    EXPECT_EQ(n + 1, needed);
    EXPECT_LE(n, MAX_COMPUTERNAME_LENGTH);
    for (DWORD i = 0; i < n; ++i) {
        EXPECT_FALSE(buf[i] >= u'a' && buf[i] <= u'z');
        EXPECT_NE(buf[i], u'.');
    }
    char narrow[16];
    DWORD na = sizeof narrow;
    ASSERT_TRUE(GetComputerNameA(narrow, &na));
    EXPECT_EQ(ascii16(std::string(narrow, na)), std::u16string(buf, n));
}

}  // namespace
