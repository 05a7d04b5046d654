/*
 * Checks the text conversions, wide-string helpers and number parsers by table: each row holds an
 * input and the exact result it must give. The Windows-style calls are driven through two helpers
 * that first ask for the size and then convert into a buffer of exactly that size, so a count that
 * disagrees with the conversion fails the test. Many rows are also run through the plat functions,
 * which ties both interfaces to the same expected values. Output variables are often preset to a
 * value the call must change, so that a missing write shows up.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/base.h"

namespace {

// Runs MultiByteToWideChar through a size query and a conversion into an exact buffer.
struct Decoded {
    // Result of the size query, 0 when the call failed. The text below stays empty in that case.
    int size = 0;
    DWORD error = 0;
    std::u16string text;
};
Decoded decode(UINT cp, DWORD flags, const std::string& bytes) {
    Decoded r;
    // Successful conversions leave the last error alone, so it is cleared first; otherwise a code
    // left by an earlier case could be read as this call's.
    SetLastError(0);
    int n = static_cast<int>(bytes.size());
    // The explicit length means no terminator is counted and embedded NULs are converted like
    // other characters. An empty string gives length 0, which the call rejects, so size is then 0
    // with an error set.
    r.size = MultiByteToWideChar(cp, flags, bytes.data(), n, nullptr, 0);
    r.error = GetLastError();
    if (r.size > 0) {
        r.text.assign(r.size, u'\0');
        // The buffer has exactly the queried size, so a conversion needing even one unit more
        // would fail with 0 here.
        EXPECT_EQ(MultiByteToWideChar(cp, flags, bytes.data(), n, r.text.data(), r.size), r.size);
    }
    return r;
}

struct Encoded {
    int size = 0;
    DWORD error = 0;
    // Starts at -1, neither TRUE nor FALSE, so a test comparing it with either value also proves
    // that the call wrote it.
    BOOL used_default = -1;
    std::string bytes;
};
Encoded encode(UINT cp, DWORD flags, const std::u16string& text) {
    Encoded r;
    SetLastError(0);
    int n = static_cast<int>(text.size());
    // Explicit CP_UTF8 fails with ERROR_INVALID_PARAMETER when given this pointer, so it is passed
    // for other pages only, and used_default stays -1 for UTF-8.
    BOOL* used = cp == CP_UTF8 ? nullptr : &r.used_default;
    r.size = WideCharToMultiByte(cp, flags, text.data(), n, nullptr, 0, nullptr, used);
    r.error = GetLastError();
    if (r.size > 0) {
        r.bytes.assign(r.size, '\0');
        EXPECT_EQ(
            WideCharToMultiByte(cp, flags, text.data(), n, r.bytes.data(), r.size, nullptr, used),
            r.size);
    }
    return r;
}

// Each row is decoded leniently and strictly. Ill-formed rows must give the replacement text in
// the first mode and no output, with an error, in the second.
TEST(Utf8, DecodesAndReplacesIllFormedSubparts) {
    struct Case {
        const char* name;
        std::string in;
        std::u16string out;  // without MB_ERR_INVALID_CHARS
        bool valid;
    };
    // The number of U+FFFD in a row shows where decoding resumes. E2 82 is a good start cut short
    // and gives one. In E0 80 AF the 80 is not allowed after E0, so E0, 80 and AF are each
    // replaced. Literals such as "\xAC" "5" are split because a hex escape would otherwise take
    // the following 5 or A as another digit.
    const std::vector<Case> cases = {
        {"ascii", "Barcode 123", u"Barcode 123", true},
        {"two-byte", "caf\xC3\xA9", u"caf\u00E9", true},
        {"three-byte",
         "\xE2\x82\xAC"
         "5",
         u"\u20AC"
         "5",
         true},
        {"max BMP", "\xEF\xBF\xBF", u"\uFFFF", true},
        {"four-byte", "\xF0\x9F\x98\x80", u"\U0001F600", true},
        {"max scalar", "\xF4\x8F\xBF\xBF", u"\U0010FFFF", true},
        {"embedded NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3), true},
        {"lone continuation", "a\x80z", u"a\uFFFDz", false},
        {"overlong", "\xC0\xAF", u"\uFFFD\uFFFD", false},
        {"overlong three", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD", false},
        {"surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", false},
        {"above max", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", false},
        {"truncated", "\xE2\x82", u"\uFFFD", false},
        {"truncated then ascii",
         "\xF0\x9F\x98"
         "A",
         u"\uFFFD"
         "A",
         false},
        {"bad lead", "\xFF\xFE", u"\uFFFD\uFFFD", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Decoded lax = decode(CP_UTF8, 0, c.in);
        EXPECT_EQ(lax.text, c.out);
        EXPECT_EQ(plat::to_utf16(c.in), c.out);
        Decoded strict = decode(CP_UTF8, MB_ERR_INVALID_CHARS, c.in);
        if (c.valid) {
            EXPECT_EQ(strict.text, c.out);
            // Valid text survives the trip back unchanged.
            EXPECT_EQ(plat::to_utf8(c.out), c.in);
            EXPECT_EQ(encode(CP_UTF8, WC_ERR_INVALID_CHARS, c.out).bytes, c.in);
        } else {
            // The strict failure must already appear in the size query, before there is a buffer
            // to write to.
            EXPECT_EQ(strict.size, 0);
            EXPECT_EQ(strict.error, ERROR_NO_UNICODE_TRANSLATION);
        }
    }
}

TEST(Utf8, LoneSurrogatesEncodeAsReplacementOrFailWhenStrict) {
    // The rows cover a high surrogate alone, a low one before a letter, a high one at the end, and
    // a pair in the wrong order. The reversed pair counts as two errors and gives two replacements
    // of three bytes each.
    const std::vector<std::pair<std::u16string, std::string>> cases = {
        {std::u16string(1, char16_t(0xD800)), "\xEF\xBF\xBD"},
        {std::u16string(1, char16_t(0xDC00)) + u"x", "\xEF\xBF\xBDx"},
        {u"a" + std::u16string(1, char16_t(0xDBFF)), "a\xEF\xBF\xBD"},
        {std::u16string{char16_t(0xDC00), char16_t(0xD800)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(plat::to_utf8(in), out);
        EXPECT_EQ(encode(CP_UTF8, 0, in).bytes, out);
        Encoded strict = encode(CP_UTF8, WC_ERR_INVALID_CHARS, in);
        EXPECT_EQ(strict.size, 0);
        EXPECT_EQ(strict.error, ERROR_NO_UNICODE_TRANSLATION);
    }
}

TEST(Cp1252, EveryByteRoundTripsAndTheTableIsExact) {
    std::string all;
    // Begins at 1, so the string has 255 bytes and byte b sits at index b - 1, which the sample
    // lookup below relies on.
    for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
    Decoded d = decode(1252, MB_ERR_INVALID_CHARS, all);
    // ASSERT rather than EXPECT, because the samples index into d.text and a shorter result would
    // be read out of bounds.
    ASSERT_EQ(d.size, 255);
    const std::vector<std::pair<unsigned char, char16_t>> samples = {
        {0x41, u'A'},   {0x80, 0x20AC}, {0x81, 0x0081}, {0x8A, 0x0160}, {0x8D, 0x008D},
        {0x8F, 0x008F}, {0x90, 0x0090}, {0x92, 0x2019}, {0x99, 0x2122}, {0x9D, 0x009D},
        {0x9F, 0x0178}, {0xA0, 0x00A0}, {0xE9, 0x00E9}, {0xFF, 0x00FF},
    };
    for (auto [byte, ch] : samples) EXPECT_EQ(d.text[byte - 1], ch) << int(byte);
    Encoded e = encode(1252, 0, d.text);
    EXPECT_EQ(e.bytes, all);
    // All 255 characters have a byte of their own, including undefined ones such as 0x81, so the
    // default must not have been used.
    EXPECT_EQ(e.used_default, FALSE);
    EXPECT_EQ(plat::from_cp1252(all), d.text);
    // Starts as true so that the check proves to_cp1252 also writes false when nothing was lost.
    bool lossy = true;
    EXPECT_EQ(plat::to_cp1252(d.text, &lossy), all);
    EXPECT_FALSE(lossy);
}

TEST(Cp1252, CharactersWithoutAByteBecomeTheDefault) {
    // U+0100, U+0080 (a C1 control with no byte), a surrogate pair (one per unit).
    std::u16string in = u"x\u0100y\u0080" + std::u16string(u"\U0001F600");
    Encoded e = encode(1252, 0, in);
    // Six units give six bytes: x and y survive, U+0100 and U+0080 give one mark each, and the
    // emoji gives two.
    EXPECT_EQ(e.bytes, "x?y???");
    EXPECT_EQ(e.used_default, TRUE);
    char buf[8] = {};
    const char star = '*';
    BOOL used = FALSE;
    // The euro has byte 0x80 and is kept, while U+0101 has none and becomes the caller's star
    // instead of the question mark.
    EXPECT_EQ(WideCharToMultiByte(1252, 0, u"\u20AC\u0101", 2, buf, 8, &star, &used), 2);
    EXPECT_EQ(std::string(buf, 2), "\x80*");
    EXPECT_TRUE(used);
    bool lossy = false;
    EXPECT_EQ(plat::to_cp1252(u"\u0101", &lossy), "?");
    EXPECT_TRUE(lossy);
}

TEST(Conversions, SizesTerminatorsAndShortBuffers) {
    // -1 counts and writes the terminator.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", -1, nullptr, 0), 3);
    WCHAR w[3];
    // MB_PRECOMPOSED is accepted because the page is named as CP_ACP; the table below shows the
    // same flag refused for explicit CP_UTF8.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, "h\xC3\xA9", -1, w, 3), 3);
    EXPECT_EQ(std::u16string(w), u"h\u00E9");
    // In the other direction the accented letter takes two bytes: 1 + 2 + 1 for the NUL is 4.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"h\u00E9", -1, nullptr, 0, nullptr, nullptr), 4);

    // A buffer one short fails and says so.
    SetLastError(0);
    WCHAR w2[2];
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 3, w2, 2), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // A character is never split: the 3-byte euro does not fit into 2 bytes.
    char b[2];
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u20AC", 1, b, 2, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    WCHAR pair[1];
    SetLastError(0);
    // This character needs a surrogate pair, so one free unit is not enough and half a pair must
    // not count as success.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xF0\x9F\x98\x80", 4, pair, 1), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    // Bad arguments: 0 and the error.
    struct Bad {
        const char* name;
        std::function<int()> call;
        DWORD error;
    };
    // Each call breaks one rule and is otherwise valid, so the error code can be traced to that
    // rule. The lambdas share w and b by reference and run in the loop below.
    const std::vector<Bad> bad = {
        {"no input", [&] { return MultiByteToWideChar(CP_UTF8, 0, nullptr, 3, w, 3); },
         ERROR_INVALID_PARAMETER},
        {"empty input", [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", 0, w, 3); },
         ERROR_INVALID_PARAMETER},
        {"no output", [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", 1, nullptr, 3); },
         ERROR_INVALID_PARAMETER},
        {"utf-8 flags", [&] { return MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "a", 1, w, 3); },
         ERROR_INVALID_FLAGS},
        {"unknown page", [&] { return MultiByteToWideChar(437, 0, "a", 1, w, 3); },
         ERROR_INVALID_PARAMETER},
        {"utf-8 default char",
         [&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", 1, b, 2, "?", nullptr); },
         ERROR_INVALID_PARAMETER},
        {"1252 strict flag",
         [&] {
             return WideCharToMultiByte(1252, WC_ERR_INVALID_CHARS, u"a", 1, b, 2, nullptr,
                                        nullptr);
         },
         ERROR_INVALID_FLAGS},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        // Cleared for each row, so the code of the previous row cannot satisfy this one.
        SetLastError(0);
        EXPECT_EQ(c.call(), 0);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // The ANSI page is UTF-8 but takes the single-byte arguments.
    BOOL used = TRUE;
    // used starts as TRUE and must come back FALSE, since the character is encoded in two bytes
    // and nothing is replaced.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, u"\u00E9", 1, b, 2, "?", &used), 2);
    EXPECT_EQ(std::string(b, 2), "\xC3\xA9");
    EXPECT_FALSE(used);
    EXPECT_EQ(GetACP(), CP_UTF8);
}

TEST(WideStrings, CopyLengthAndCompare) {
    EXPECT_EQ(lstrlenW(nullptr), 0);
    EXPECT_EQ(lstrlenW(u"scanner"), 7);
    WCHAR buf[6];
    // The limit of 6 includes the terminator, which leaves five characters: "trunc".
    EXPECT_EQ(lstrcpynW(buf, u"truncated", 6), buf);
    EXPECT_EQ(std::u16string(buf), u"trunc");
    EXPECT_EQ(lstrcpyW(buf, u"ok"), buf);
    EXPECT_EQ(std::u16string(buf), u"ok");

    WCHAR small[4] = {u'x', u'x', u'x', u'x'};
    // False reports that the text was cut, yet the buffer still ends in a NUL: three characters
    // plus the terminator fill the four units.
    EXPECT_FALSE(plat::wcsncpy_s16(small, 4, u"abcdef"));
    EXPECT_EQ(std::u16string(small), u"abc");
    EXPECT_TRUE(plat::wcsncpy_s16(small, 4, u"ab"));
    EXPECT_EQ(std::u16string(small), u"ab");
    // With no room even for a terminator the call reports failure and must leave the buffer alone.
    EXPECT_FALSE(plat::wcsncpy_s16(small, 0, u"ab"));

    struct Cmp {
        const char16_t* a;
        const char16_t* b;
        int exact;   // sign of lstrcmpW
        int folded;  // sign of lstrcmpiW
    };
    const Cmp cases[] = {
        {u"abc", u"abc", 0, 0},
        {u"abc", u"ABC", 1, 0},
        {u"ab", u"abc", -1, -1},
        {u"\u00E9t\u00E9", u"\u00C9T\u00C9", 1, 0},  // Latin-1
        {u"\u00FF", u"\u0178", -1, 0},               // y with diaeresis
        {u"\u0161", u"\u0160", 1, 0},                // Latin Extended-A
        {u"\u03C3\u03C2", u"\u03A3\u03A3", 1, 0},    // Greek, final sigma
        {u"\u0436\u0451", u"\u0416\u0401", 1, 0},    // Cyrillic
        {u"\u0450\u045F", u"\u0400\u040F", 1, 0},    // Cyrillic, ends of the block
        {u"a", u"b", -1, -1},
        {u"[", u"a", -1, 1},  // folding upper-cases: '[' sorts after 'A'
        {u"", u"", 0, 0},
    };
    // Reduces a result to -1, 0 or 1, because for lstrcmpW and lstrcmpiW the table fixes the sign
    // and not the size.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (const auto& c : cases) {
        SCOPED_TRACE(plat::to_utf8(c.a) + " / " + plat::to_utf8(c.b));
        EXPECT_EQ(sign(lstrcmpW(c.a, c.b)), c.exact);
        EXPECT_EQ(sign(lstrcmpiW(c.a, c.b)), c.folded);
        EXPECT_EQ(sign(plat::wcsicmp16(c.a, c.b)), c.folded);
        EXPECT_EQ(plat::iequals16(c.a, c.b), c.folded == 0);
        // Adding the sign works because CSTR_LESS_THAN, CSTR_EQUAL and CSTR_GREATER_THAN are the
        // consecutive values 1, 2 and 3.
        EXPECT_EQ(CompareStringOrdinal(c.a, -1, c.b, -1, TRUE), CSTR_EQUAL + c.folded);
        EXPECT_EQ(CompareStringOrdinal(c.a, -1, c.b, -1, FALSE), CSTR_EQUAL + c.exact);
    }
    // A null string sorts before an empty one, and two nulls are equal.
    EXPECT_LT(lstrcmpW(nullptr, u""), 0);
    EXPECT_EQ(lstrcmpiW(nullptr, nullptr), 0);
    // The counts stop the comparison after two units, so the differing third letter plays no part.
    EXPECT_EQ(CompareStringOrdinal(u"abX", 2, u"ABY", 2, TRUE), CSTR_EQUAL);
}

TEST(Text, WcstombsSNarrowsUnitsBelow256AndRefusesTheRest) {
    struct Case {
        const char16_t* text;
        std::size_t size;   // destination bytes
        std::size_t count;  // characters at most
        errno_t result;
        const char* narrow;  // what the destination holds
        std::size_t written;
    };
    const Case cases[] = {
        {u"ABC", 8, 256, 0, "ABC", 4},
        {u"\u00E9\u00FF", 8, 256, 0, "\xE9\xFF", 3},     // Latin-1 units keep their value
        {u"A\u20ACB", 8, 256, EILSEQ, "", 0},            // one unit above 255: nothing
        {u"ABCDEF", 4, 256, ERANGE, "", 0},              // does not fit
        {u"ABCDEF", 4, _TRUNCATE, STRUNCATE, "ABC", 4},  // cut to fit
        {u"ABCDEF", 8, 2, 0, "AB", 3},                   // at most count characters
        {u"", 8, 256, 0, "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(plat::to_utf8(c.text));
        char out[8];
        // The fill leaves no NUL in the buffer, so the string check passes only if the call wrote
        // its own terminator, on the error paths too.
        std::memset(out, 'x', sizeof out);
        // An arbitrary non-zero start shows that a failing call resets the count to 0.
        std::size_t written = 99;
        EXPECT_EQ(wcstombs_s(&written, out, c.size, c.text, c.count), c.result);
        EXPECT_STREQ(out, c.narrow);
        EXPECT_EQ(written, c.written);
    }
    std::size_t needed = 0;
    // Null with size 0 asks for the size: four characters and the terminator.
    EXPECT_EQ(wcstombs_s(&needed, nullptr, 0, u"ABCD", 256), 0);
    EXPECT_EQ(needed, 5u);
    char out[4];
    EXPECT_EQ(wcstombs_s(&needed, out, sizeof out, nullptr, 256), EINVAL);
    // A null destination with a non-zero size contradicts itself and is refused, unlike the query
    // above.
    EXPECT_EQ(wcstombs_s(&needed, nullptr, 4, u"A", 256), EINVAL);
}

TEST(WideNumbers, DecimalLikeTheRunTime) {
    // Parsing stops at the first character that does not fit, and values out of range are held at
    // the nearest limit. A blank after the sign ends the number before it starts, and U+00A0 is
    // not skipped as a blank. The lowest value is written as a subtraction because 2147483648 does
    // not fit an int.
    struct Case {
        const char16_t* text;
        int value;
    } cases[] = {
        {u"533", 533},
        {u" \t\r\n 12", 12},
        {u"-3", -3},
        {u"+7", 7},
        {u"12ab", 12},
        {u"abc", 0},
        {u"", 0},
        {u"- 5", 0},
        {u"99999999999", 2147483647},
        {u"-99999999999", -2147483647 - 1},
        {u"2147483647", 2147483647},
        {u"-2147483648", -2147483647 - 1},
        {u"\u00a05", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(_wtoi(c.text), c.value) << plat::to_utf8(c.text);
    EXPECT_EQ(_wtoi(nullptr), 0);
}

TEST(WideNumbers, UnsignedWithBaseAndEnd) {
    // consumed is the distance from the start of the text to the returned end pointer, counting
    // blanks, sign and prefix. It is 0 when no digit was found, as for "zz". "0x" alone consumes
    // 1: with no hex digit behind the x, just the zero is read. An overflowing number is still
    // consumed to its last digit.
    struct Case {
        const char16_t* text;
        int base;
        ULONG value;
        std::size_t consumed;
    } cases[] = {
        {u"0x41", 16, 0x41, 4},
        {u"41", 16, 0x41, 2},
        {u"0X7f", 16, 0x7F, 4},
        {u" 41zz", 16, 0x41, 3},
        {u"zz", 16, 0, 0},
        {u"", 16, 0, 0},
        {u"0x", 16, 0, 1},
        {u"-1", 16, 0xFFFFFFFF, 2},
        {u"-0x2", 16, 0xFFFFFFFE, 4},
        {u"123456789", 16, 0xFFFFFFFF, 9},
        {u"0x141", 16, 0x141, 5},
        {u"017", 0, 15, 3},
        {u"17", 0, 17, 2},
        {u"0x1f", 0, 31, 4},
        {u"4294967295", 10, 0xFFFFFFFF, 10},
        {u"4294967296", 10, 0xFFFFFFFF, 10},
    };
    for (const auto& c : cases) {
        WCHAR* end = nullptr;
        EXPECT_EQ(wcstoul(c.text, &end, c.base), c.value) << plat::to_utf8(c.text);
        EXPECT_EQ(static_cast<std::size_t>(end - c.text), c.consumed) << plat::to_utf8(c.text);
    }
    // 37 is above the highest base, 36, and the null end pointer must be tolerated on this path.
    EXPECT_EQ(wcstoul(u"10", nullptr, 37), 0u);
}

}  // namespace
