#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "leak_check.h"
#include "platform/oleauto.h"

namespace {

using Bstr = LeakChecked;

TEST_F(Bstr, LengthsPrefixAndTerminator) {
    BSTR s = SysAllocString(u"scan");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 4u);
    EXPECT_EQ(SysStringByteLen(s), 8u);
    UINT prefix;
    std::memcpy(&prefix, reinterpret_cast<const char*>(s) - 4, 4);
    EXPECT_EQ(prefix, 8u);  // byte length just before the characters
    EXPECT_EQ(s[4], 0);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(s) % 8, 0u);
    EXPECT_EQ(plat::bstr_stats().live, 1);
    SysFreeString(s);

    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    SysFreeString(nullptr);
    EXPECT_TRUE(plat::bstr_view(nullptr).empty());
}

TEST_F(Bstr, EmbeddedNulsOddByteLengthsAndZeroFill) {
    const char16_t text[] = u"a\0b\0c";
    BSTR s = SysAllocStringLen(text, 5);
    EXPECT_EQ(SysStringLen(s), 5u);
    EXPECT_EQ(plat::bstr_view(s), std::u16string_view(text, 5));
    // SysAllocString stops at the first NUL.
    BSTR first = SysAllocString(text);
    EXPECT_EQ(SysStringLen(first), 1u);

    BSTR zeroed = SysAllocStringLen(nullptr, 3);
    EXPECT_EQ(plat::bstr_view(zeroed), std::u16string_view(u"\0\0\0", 3));

    BSTR bytes = SysAllocStringByteLen("abc", 3);
    EXPECT_EQ(SysStringByteLen(bytes), 3u);
    EXPECT_EQ(SysStringLen(bytes), 1u);
    // The bytes, a zero byte, then a whole NUL character on a character boundary: a
    // reader of terminated text stops inside the string.
    EXPECT_EQ(std::memcmp(bytes, "abc\0\0\0", 6), 0);
    EXPECT_EQ(std::char_traits<char16_t>::length(bytes), 2u);
    for (UINT odd : {1u, 5u, 17u}) {
        BSTR b = SysAllocStringByteLen(
            "\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01", odd);
        EXPECT_EQ(std::char_traits<char16_t>::length(b), odd / 2 + 1) << odd;
        SysFreeString(b);
    }

    for (BSTR b : {s, first, zeroed, bytes}) SysFreeString(b);
    EXPECT_EQ(SysAllocStringLen(nullptr, 0x7FFFFFFF), nullptr);  // refused, not wrapped
}

TEST_F(Bstr, ReallocationKeepsOrReplacesTheText) {
    BSTR s = SysAllocString(u"Hello, scanner");
    // The new text may come from the old string itself.
    ASSERT_TRUE(SysReAllocString(&s, s + 7));
    EXPECT_EQ(plat::bstr_view(s), u"scanner");
    ASSERT_TRUE(SysReAllocStringLen(&s, s, 4));
    EXPECT_EQ(plat::bstr_view(s), u"scan");
    // Null text keeps the old characters and zero-fills the rest.
    ASSERT_TRUE(SysReAllocStringLen(&s, nullptr, 6));
    EXPECT_EQ(plat::bstr_view(s), std::u16string_view(u"scan\0\0", 6));
    EXPECT_FALSE(SysReAllocString(nullptr, u"x"));
    EXPECT_EQ(plat::bstr_stats().live, 1);
    SysFreeString(s);
    BSTR u = plat::alloc_bstr(u"\U0001F600");
    EXPECT_EQ(SysStringLen(u), 2u);
    SysFreeString(u);
}

}  // namespace
