// White-space trimming in place.
#include <gtest/gtest.h>

#include <vector>

#include "Trim.h"

namespace {

struct TrimCase {
    std::u16string before;
    std::u16string after;
    std::u16string buffer_after;  // every character of the buffer afterwards
};

TEST(Trim, InPlaceAsTheTableSays) {
    const TrimCase cases[] = {
        {u"", u"", std::u16string(1, u'\0')},
        {u" ", u"", std::u16string(u"\0\0", 2)},
        {u"   ", u"", std::u16string(u"\0  ", 3) + u'\0'},
        {u"a", u"a", std::u16string(u"a\0", 2)},
        {u"   a", u"a", std::u16string(u"a\0 a", 4) + u'\0'},
        {u"  a  ", u"a", std::u16string(u"a\0a  ", 5) + u'\0'},
        {u"ab", u"ab", std::u16string(u"ab\0", 3)},
        {u"a b", u"a b", std::u16string(u"a b\0", 4)},
        {u" ab", u"ab", std::u16string(u"ab\0", 3) + u'\0'},
        {u"ab ", u"ab", std::u16string(u"ab\0", 3) + u'\0'},
        {u"  a b  ", u"a b", std::u16string(u"a b\0b  ", 7) + u'\0'},
        {u"\t\nab\r\n\v\f", u"ab", std::u16string(u"ab\0b\r\n\v\f", 8) + u'\0'},
    };
    for (const TrimCase& c : cases) {
        std::vector<char16_t> buffer(c.before.begin(), c.before.end());
        buffer.push_back(0);
        TrimWhitespace(buffer.data(), 0);
        EXPECT_EQ(std::u16string(buffer.data()), c.after);
        EXPECT_EQ(std::u16string(buffer.begin(), buffer.end()), c.buffer_after);
        // A negative count and the whole length give the same.
        for (int32_t count : {-1, static_cast<int32_t>(c.before.size())}) {
            std::vector<char16_t> again(c.before.begin(), c.before.end());
            again.push_back(0);
            TrimWhitespace(again.data(), count);
            EXPECT_EQ(std::u16string(again.data()), c.after);
        }
    }
}

// Text ends at its terminator: what a longer buffer holds after it is neither read nor
// written, an empty text included.
TEST(Trim, NothingPastTheTerminatorIsTouched) {
    const std::pair<std::u16string, std::u16string> cases[] = {
        {std::u16string(u"\0 \0", 3), std::u16string(u"\0 \0", 3)},
        {std::u16string(u"\0x \0", 4), std::u16string(u"\0x \0", 4)},
        {std::u16string(u" a\0 b \0", 7), std::u16string(u"a\0\0 b \0", 7)},
    };
    for (const auto& [before, after] : cases) {
        std::vector<char16_t> buffer(before.begin(), before.end());
        TrimWhitespace(buffer.data(), 0);
        EXPECT_EQ(std::u16string(buffer.begin(), buffer.end()), after);
    }
}

TEST(Trim, WideStrings) {
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"  a  ", u"a"},
        {u"", u""},
        {u" \t ", u""},
        {std::u16string(u" x \0 y ", 7), u"x"},
        {u"\u00a0a\u00a0", u"\u00a0a\u00a0"},  // only the six ASCII blanks count
    };
    for (auto [text, trimmed] : cases) {
        TrimWideString(text);
        EXPECT_EQ(text, trimmed);
        EXPECT_EQ(text.size(), trimmed.size());
    }
}

}  // namespace
