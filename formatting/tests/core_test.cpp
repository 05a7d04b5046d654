// Unit tables of the engine's building blocks: argument readers, literals, escapes, spans,
// entities, script files, the edit buffer, the search actions and the wildcard test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "Compiler.h"
#include "Registry.h"
#include "TestSupport.h"

namespace fenwick {
namespace {

using test::U16;

WideTextSpan Span(const std::u16string& s) {
    return {s.size(), s.data()};
}
std::string Str(const Operand& op) {
    return {op.bytes.begin(), op.bytes.end()};
}
std::string Str(WideTextSpan s) {
    std::string out;
    for (std::uint64_t i = 0; i < s.count; ++i) out += static_cast<char>(s[i]);
    return out;
}

TEST(ReadArgumentList, SplitsItemsByTheListRules) {
    struct Case {
        const char* line;
        bool ok;
        std::vector<std::string> items;
    };
    const Case cases[] = {
        {"K(5)", true, {"5"}},
        {"K( 5)", true, {"5"}},
        {"K(5 )", false, {}},
        {"K()", false, {}},
        {"K( )", false, {}},
        {"K", false, {}},
        {"K(5", false, {}},
        {"K)5(", false, {}},
        {"K(1,2,3)", true, {"1", "2", "3"}},
        {"K(1, 2, 3)", true, {"1", "2", "3"}},
        {"K(1 ,2)", true, {"1 ", "2"}},
        {"K(1 2)", true, {"1 2"}},
        {"K(1,)", false, {}},
        {"K(,1)", false, {}},
        {"K('a,b', 'c')", true, {"'a,b'", "'c'"}},
        {"K('a' , 'b')", true, {"'a'", "'b'"}},
        {"K('it\\'s')", true, {"'it\\'s'"}},
        {"K('a''b')", false, {}},
        {"K('')", true, {"''"}},
        {"K('\\')", false, {}},
        {"K('a\\\\')", false, {}},
        {"K('C:\\dir')", true, {"'C:\\dir'"}},
        {"K(' x ')", true, {"' x '"}},
        {"K('(')", true, {"'('"}},
        {"K(')')", true, {"')'"}},
        {"K(5) (6)", false, {}},
        {"K(5) trailing words", true, {"5"}},
        {"K(-1)", false, {}},
        {"K(+1)", false, {}},
        {"K(\"a\")", false, {}},
        {"K(a)", false, {}},
        {"SET_RULESET x (5)", true, {"5"}},
        {"K('a' )", false, {}},
        {"K('unterminated)", false, {}},
    };
    for (const auto& c : cases) {
        const std::u16string line = U16(c.line);
        ArgList list;
        EXPECT_EQ(ReadArgumentList(Span(line), list), c.ok) << c.line;
        if (!c.ok) continue;
        std::vector<std::string> items;
        for (auto item : list) items.push_back(Str(item));
        EXPECT_EQ(items, c.items) << c.line;
    }
}

TEST(ParseDecimal, DigitsOnlyAndNoValueBeyondThirtyTwoBits) {
    struct Case {
        const char* item;
        bool ok;
        LONG value;
    };
    const Case cases[] = {
        {"0", true, 0},
        {"007", true, 7},
        {"2147483647", true, 2147483647},
        {"00000000002147483647", true, 2147483647},
        {"2147483648", false, 0},
        {"4294967295", false, 0},
        {"4294967296", false, 0},
        {"4294967301", false, 0},
        {"99999999999", false, 0},
        {"", false, 0},
        {"1 ", false, 0},
        {"'5'", false, 0},
        {"1a", false, 0},
    };
    for (const auto& c : cases) {
        const std::u16string item = U16(c.item);
        LONG value = -99;
        EXPECT_EQ(ParseDecimal(Span(item), value), c.ok) << c.item;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.item;
        }
    }
}

TEST(ReadTextOrNumber, QuotedTextOrTheNumbersOwnDigits) {
    struct Case {
        const char* item;
        bool ok;
        const char* bytes;
        LONG isNumeric;
    };
    const Case cases[] = {
        {"'65'", true, "65", 0},
        {"65", true, "65", 1},
        {"6 5", true, "6 5", 1},
        {"''", true, "", 0},
        {"'abc\\''", true, "abc'", 0},
        {"99999999999", true, "99999999999", 1},
        {"", false, "", 0},
    };
    for (const auto& c : cases) {
        const std::u16string item = U16(c.item);
        Operand op;
        op.isNumeric = 7;
        ASSERT_EQ(ReadTextOrNumber(Span(item), op), c.ok) << c.item;
        if (!c.ok) continue;
        EXPECT_EQ(Str(op), c.bytes) << c.item;
        EXPECT_EQ(op.isNumeric, c.isNumeric) << c.item;
    }
    Operand untouched;
    untouched.bytes = {'x'};
    const std::u16string number = u"5";
    EXPECT_FALSE(ReadQuotedText(Span(number), untouched));
    EXPECT_EQ(Str(untouched), "x");
}

TEST(ConvertArgumentItem, OneBytePerCharacter) {
    struct Case {
        std::u16string item;
        std::string bytes;
    };
    const Case cases[] = {
        {u"abc", "abc"},
        {u"it\\'s", "it's"},
        {u"\\'", "'"},
        {u"\\\\'", "\\'"},
        {u"a\\b", "a\\b"},
        {u"abc\\", "abc\\"},
        {u"", ""},
        {u"\u00E9", "\xE9"},
        {u"\u20AC", std::string(1, '\0')},
        {u"\U0001F600", std::string(2, '\0')},
    };
    for (const auto& c : cases) {
        Operand op;
        ConvertArgumentItem(op, Span(c.item));
        EXPECT_EQ(Str(op), c.bytes);
    }
}

TEST(DecodeHexEscapes, DecodesOnlyWellFormedEscapesOnce) {
    struct Case {
        std::string before;
        std::string after;
        bool result;
    };
    const Case cases[] = {
        {"A&#x42;C", "ABC", true},
        {"&#x0D;&#x0a;", "\r\n", true},
        {"&#x00;", std::string(1, '\0'), true},
        {"&#X41;", "&#X41;", false},
        {"&#x41", "&#x41", false},
        {"x&#x41", "x&#x41", false},
        {"&#x041;", "&#x041;", false},
        {"&&#x41;", "&A", true},
        {"&#x26;#x41;", "&#x41;", true},
        {"a&#x2C;b", "a,b", true},
        {"abc&#x27;", "abc'", true},
        {"&#xG1;", "&#xG1;", false},
        {"&#x1G;&#x41;", "&#x1G;A", true},
        {"&#x;;;", "&#x;;;", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        Operand op;
        op.bytes.assign(c.before.begin(), c.before.end());
        EXPECT_EQ(DecodeHexEscapes(op), c.result) << c.before;
        EXPECT_EQ(Str(op), c.after) << c.before;
    }
}

TEST(ByteSpan, NextTokenSplitsAtAnyDelimiter) {
    auto split = [](std::string_view text, std::string_view delims) {
        const ByteSpan t{text.size(), reinterpret_cast<const BYTE*>(text.data())};
        const ByteSpan d{delims.size(), reinterpret_cast<const BYTE*>(delims.data())};
        std::vector<std::pair<std::string, LONG>> out;
        LONG cursor = 0;
        for (int guard = 0; guard < 20; ++guard) {
            const ByteSpan token = t.NextToken(d, cursor);
            if (cursor == -1) {
                EXPECT_EQ(token.data, nullptr);
                break;
            }
            EXPECT_NE(token.data, nullptr);
            out.emplace_back(std::string(reinterpret_cast<const char*>(token.data), token.count),
                             cursor);
        }
        return out;
    };
    using V = std::vector<std::pair<std::string, LONG>>;
    EXPECT_EQ(split("a,b,,c,", ","), (V{{"a", 2}, {"b", 4}, {"", 5}, {"c", 7}}));
    EXPECT_EQ(split(",a", ","), (V{{"", 1}, {"a", 2}}));
    EXPECT_EQ(split("A*BC", "*?"), (V{{"A", 2}, {"BC", 4}}));
    EXPECT_EQ(split("AB*?C*", "*?"), (V{{"AB", 3}, {"", 4}, {"C", 6}}));
    EXPECT_EQ(split(",", ","), (V{{"", 1}}));
    EXPECT_EQ(split(",,", ","), (V{{"", 1}, {"", 2}}));
    EXPECT_EQ(split("abc", ","), (V{{"abc", 3}}));
    EXPECT_EQ(split("", ","), V{});
    EXPECT_EQ(split("abc", ""), V{});

    const BYTE abc[] = {'a', 'b', 'c'};
    const BYTE comma[] = {','};
    LONG cursor = -5;
    EXPECT_EQ(ByteSpan({3, abc}).NextToken({1, comma}, cursor).data, nullptr);
    EXPECT_EQ(cursor, -1);
    cursor = 3;
    ByteSpan({3, abc}).NextToken({1, comma}, cursor);
    EXPECT_EQ(cursor, -1);
}

TEST(WideTextSpan, ElementAtAndBufferRelease) {
    const std::u16string text = u"abc";
    const WideTextSpan span{3, text.data()};
    EXPECT_EQ(span.ElementAt(3), text.data() + 3);
    EXPECT_EQ(span.ElementAt(4), nullptr);
    EXPECT_EQ(span.ElementAt(UINT64_MAX), nullptr);
    EXPECT_EQ(WideTextSpan{}.ElementAt(0), nullptr);
    WideTextBuffer buffer;
    buffer.Allocate(4);
    EXPECT_NE(buffer.data, nullptr);
    EXPECT_EQ(buffer.length, 4);
    buffer.Release();
    buffer.Release();
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(buffer.length, 0);
}

TEST(DecodeXmlEntities, FiveEntitiesInPlaceOnce) {
    struct Case {
        std::u16string before;
        std::u16string after;
        bool result;
    };
    const Case cases[] = {
        {u"", u"", false},
        {u"abc", u"abc", false},
        {u"&lt;&gt;&amp;&apos;&quot;", u"<>&'\"", true},
        {u"CODE_MATCH('&gt;&amp;',0)", u"CODE_MATCH('>&',0)", true},
        {u"x&gt;", u"x>", true},
        {u"&am", u"&am", false},
        {u"&", u"&", false},
        {u"&q", u"&q", false},
        {u"&quo", u"&quo", false},
        {u"&quot", u"&quot", false},
        {u"&amp;lt;", u"&lt;", true},
        {u"&amp;amp;", u"&amp;", true},
        {u"&AMP;", u"&AMP;", false},
        {u"&Lt;", u"&Lt;", false},
        {u"&#x41;", u"&#x41;", false},
        {u"&#65;", u"&#65;", false},
        {u"&&lt;", u"&<", true},
        {u"&lt;&am", u"<&am", true},
        {u"&lt;&#x41;", u"<&#x41;", true},
    };
    for (const auto& c : cases) {
        std::u16string text = c.before;
        EXPECT_EQ(DecodeXmlEntities(text.data()), c.result);
        EXPECT_EQ(std::u16string(text.c_str()), c.after);
    }
    EXPECT_FALSE(DecodeXmlEntities(nullptr));
}

TEST(LoadScriptFile, RegularFilesOfSaneSizeByteForByte) {
    const auto dir = plat::machine_path("scripts");
    auto write = [&](const char* name, const std::string& bytes) {
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return U16((dir / name).string());
    };
    auto load = [](const std::u16string& path) -> std::optional<std::u16string> {
        auto text = LoadScriptFile(path.c_str());
        if (!text) return std::nullopt;
        return std::u16string(text.get());
    };
    EXPECT_EQ(load(write("empty.tarn", "")), u"");
    EXPECT_EQ(load(write("one.tarn", "x")), u"x");  // a read of one byte is a whole read
    EXPECT_EQ(load(write("crlf.tarn", "a\r\nb")), u"a\r\nb");
    EXPECT_EQ(load(write("utf8.tarn", "\xEF\xBB\xBF\xC3\xA9")), u"\u00EF\u00BB\u00BF\u00C3\u00A9");
    EXPECT_EQ(load(write("high.tarn", "\x80\x1A\xFF")), u"\u0080\u001A\u00FF");
    EXPECT_EQ(load(write("utf16.tarn", std::string("\xFF\xFE"
                                                   "a\0b\0",
                                                   6))),
              u"\u00FF\u00FEa");
    auto nul = LoadScriptFile(write("nul.tarn", std::string("a\0b", 3)).c_str());
    ASSERT_TRUE(nul);
    EXPECT_EQ(nul[2], u'b');
    EXPECT_EQ(nul[3], 0);

    EXPECT_EQ(load(U16(dir.string())), std::nullopt);  // a directory
    EXPECT_EQ(load(U16((dir / "missing.tarn").string())), std::nullopt);
    EXPECT_EQ(load(write("limit.tarn", std::string(kMaxScriptFileSize, 'x')))->size(),
              kMaxScriptFileSize);
    EXPECT_EQ(load(write("big.tarn", std::string(kMaxScriptFileSize + 1, 'x'))), std::nullopt);
    const auto fifo = dir / "fifo";
    std::filesystem::remove(fifo);  // left by an earlier run of the case in this process
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(load(U16(fifo.string())), std::nullopt);  // not a regular file; no hang
}

// Runs one action on data with the cursor set; returns data and cursor afterwards.
template <class A>
std::pair<std::string, LONG> RunAction(std::string data, LONG cursor, std::string op1,
                                       std::string op2 = {}) {
    LONG flags[32] = {};
    Buffer buffer(reinterpret_cast<const BYTE*>(data.data()), static_cast<LONG>(data.size()), 0, 0,
                  flags, kWorkingLimit);
    buffer.cursor = cursor;
    A action;
    action.operand1.bytes.assign(op1.begin(), op1.end());
    action.operand2.bytes.assign(op2.begin(), op2.end());
    action.Execute(buffer);
    return {std::string(reinterpret_cast<char*>(buffer.bytes), buffer.length), buffer.cursor};
}

TEST(SearchActions, ReplaceAndMoveFromTheCursor) {
    using namespace CAction;
    using R = std::pair<std::string, LONG>;
    EXPECT_EQ(RunAction<ReplaceFirst>("A-B-C", 0, "-", "+"), (R{"A+B-C", 2}));
    EXPECT_EQ(RunAction<ReplaceAll>("A-B-C", 0, "-", ""), (R{"ABC", 2}));
    EXPECT_EQ(RunAction<ReplaceAll>("a-b-c", 2, "-", "+"), (R{"a-b+c", 4}));
    EXPECT_EQ(RunAction<ReplaceAll>("aaa", 0, "a", "aa"), (R{"aaaaaa", 6}));
    EXPECT_EQ(RunAction<ReplaceAll>("aaa", 0, "aa", "b"), (R{"ba", 1}));
    EXPECT_EQ(RunAction<ReplaceAll>("aabb", 0, "ab", "a"), (R{"aab", 2}));
    EXPECT_EQ(RunAction<ReplaceAll>("aaaa", 0, "aa", ""), (R{"", 0}));
    EXPECT_EQ(RunAction<ReplaceAll>("a-b-c", 0, "", "x"), (R{"a-b-c", 0}));
    EXPECT_EQ(RunAction<ReplaceAll>("x-y-z-", 1, "-", "<->"), (R{"x<->y<->z<->", 12}));
    EXPECT_EQ(RunAction<ReplaceAll>("ab", -1, "a", "xyz"), (R{"xyzb", 3}));
    EXPECT_EQ(RunAction<MoveBefore>("12-34", 0, "-"), (R{"12-34", 2}));
    EXPECT_EQ(RunAction<MoveAfter>("12-34", 0, "-"), (R{"12-34", 3}));
    EXPECT_EQ(RunAction<MoveBefore>("a-b-c", 1, "-"), (R{"a-b-c", 1}));
    EXPECT_EQ(RunAction<MoveAfter>("a-b-c", 2, "-"), (R{"a-b-c", 4}));
    EXPECT_EQ(RunAction<MoveAfter>("ab", 0, "b"), (R{"ab", 2}));
    EXPECT_EQ(RunAction<ReplaceFirst>("ab", 2, "a", "x"), (R{"ab", 2}));
    EXPECT_EQ(RunAction<MoveBefore>("AB", 0, "BC"), (R{"AB", 0}));
    EXPECT_EQ(RunAction<MoveBefore>("ab-cd", 2, "b-"), (R{"ab-cd", 2}));
    EXPECT_EQ(RunAction<MoveBefore>("abAB", 0, "AB"), (R{"abAB", 2}));
    EXPECT_EQ(RunAction<ReplaceFirst>("abab", 1, "a", "X"), (R{"abXb", 3}));
    EXPECT_EQ(RunAction<ReplaceAll>(std::string("a\0b", 3), 0, std::string(1, '\0'), "-"),
              (R{"a-b", 2}));
    EXPECT_EQ(RunAction<MoveBefore>("", 0, "a"), (R{"", 0}));
}

TEST(EditActions, PrimitivesKeepTheCursorConventions) {
    using namespace CAction;
    using R = std::pair<std::string, LONG>;
    EXPECT_EQ(RunAction<Insert>("abcde", 2, "XY"), (R{"abXYcde", 4}));
    EXPECT_EQ(RunAction<Insert>("abc", -1, "X"), (R{"Xabc", 1}));
    EXPECT_EQ(RunAction<Insert>("abc", 7, "X"), (R{"abcX", 4}));  // beyond the end: at the end
    EXPECT_EQ(RunAction<Insert>("", -1, "-"), (R{"-", 1}));
    EXPECT_EQ(RunAction<Append>("abc", 0, ""), (R{"abc", 3}));
    EXPECT_EQ(RunAction<Append>("", 0, "XY"), (R{"XY", 2}));
    EXPECT_EQ(RunAction<Prepend>("abcde", 4, "XYZ"), (R{"XYZabcde", 3}));
    EXPECT_EQ(RunAction<Prepend>("ab", 1, "XYZ"), (R{"XYZab", 0}));
    EXPECT_EQ(RunAction<Prepend>("abc", 1, "XYZ"), (R{"XYZabc", 0}));
    EXPECT_EQ(RunAction<Prepend>("abc", 2, ""), (R{"abc", 0}));
    EXPECT_EQ(RunAction<Prepend>("", 0, "X"), (R{"X", 0}));
    EXPECT_EQ(RunAction<RemoveSpaces>(" a b c", 2, ""), (R{" abc", 2}));
    EXPECT_EQ(RunAction<RemoveSpaces>(" a b c", 6, ""), (R{" a b c", 6}));
    EXPECT_EQ(RunAction<RemoveZeros>(std::string("10\0"
                                                 "0",
                                                 4),
                                     0, ""),
              (R{std::string("1\0", 2), 0}));
    EXPECT_EQ(RunAction<RemoveZeros>("", -1, ""), (R{"", -1}));
    EXPECT_EQ(RunAction<CrunchSpaces>("  a   b  ", 7, ""), (R{" a b ", 7}));
    EXPECT_EQ(RunAction<CrunchSpaces>(" \t ", 0, ""), (R{" \t ", 0}));
    EXPECT_EQ(RunAction<SkipEnd>("", 0, ""), (R{"", -1}));
    EXPECT_EQ(RunAction<SkipStart>("abc", 2, ""), (R{"abc", 0}));

    auto padded = [](std::string data, LONG n) {
        LONG flags[32] = {};
        Buffer buffer(reinterpret_cast<const BYTE*>(data.data()), static_cast<LONG>(data.size()), 0,
                      0, flags, kWorkingLimit);
        buffer.PadEnd(n, ' ');
        return R{std::string(reinterpret_cast<char*>(buffer.bytes), buffer.length), buffer.cursor};
    };
    EXPECT_EQ(padded("abc", 3), (R{"abc   ", 5}));
    EXPECT_EQ(padded("abc", 4), (R{"abc", 0}));
    EXPECT_EQ(padded("abc", 0), (R{"abc", 2}));
    EXPECT_EQ(padded("", 0), (R{"", -1}));
    EXPECT_EQ(padded("abc", -1), (R{"abc", 0}));
}

TEST(EditActions, CursorMovesStayOnTheData) {
    LONG flags[32] = {};
    const BYTE data[] = {'a', 'b', 'c', 'd', 'e'};
    Buffer buffer(data, 5, 0, 0, flags, kWorkingLimit);
    auto skip = [&](LONG from, bool ahead, LONG n) {
        buffer.cursor = from;
        if (ahead) {
            CAction::SkipAhead a;
            a.number = n;
            a.Execute(buffer);
        } else {
            CAction::SkipBack a;
            a.number = n;
            a.Execute(buffer);
        }
        return buffer.cursor;
    };
    EXPECT_EQ(skip(3, true, 1), 4);
    EXPECT_EQ(skip(3, true, 2), 3);
    EXPECT_EQ(skip(3, false, 3), 0);
    EXPECT_EQ(skip(3, false, 4), 3);
    EXPECT_EQ(skip(5, true, 0), 5);
    EXPECT_EQ(skip(5, false, 1), 4);
    EXPECT_EQ(skip(9, false, 5), 4);
    EXPECT_EQ(skip(0, true, INT32_MAX), 0);
}

TEST(EditBuffer, GrowthPastTheLimitFailsTheBuffer) {
    LONG flags[32] = {};
    const std::string data(1000, 'a');
    Buffer buffer(reinterpret_cast<const BYTE*>(data.data()), 1000, 0, 0, flags, 4000);
    Operand big;
    big.bytes.assign(3000, 'x');
    EXPECT_TRUE(buffer.AppendBytes(big));
    EXPECT_EQ(buffer.length, 4000);
    EXPECT_FALSE(buffer.Failed());
    Operand one;
    one.bytes = {'y'};
    EXPECT_FALSE(buffer.AppendBytes(one));
    EXPECT_TRUE(buffer.Failed());
    EXPECT_EQ(buffer.length, 4000);
}

TEST(Criteria, WildcardWithoutBacktracking) {
    struct Case {
        const char* pattern;
        const char* data;
        bool match;
    };
    const Case cases[] = {
        {"A?C", "ABC", true},  {"A?C", "AC", false},    {"A?C", "ABBC", false},
        {"ABC", "ABC", true},  {"AB", "ABC", false},    {"ABC", "AB", false},
        {"AB*", "AB", false},  {"AB*", "ABCD", true},   {"*", "", false},
        {"*", "X", true},      {"A*C", "AC", false},    {"A*C", "ABBC", true},
        {"A*C", "ACC", false}, {"A*BC", "ABC", true},   {"*C", "C", false},
        {"*C", "BC", true},    {"*AB", "xABAB", false}, {"?*", "A", false},
        {"?*", "AB", true},    {"A*B*", "AXBY", true},  {"A*B*", "AXB", false},
        {"**", "ABC", false},  {"*?", "ABC", false},    {"?", "", false},
        {"A*", "AB", true},    {"A*", "A", false},      {"A*B", "AXB", true},
        {"A*B", "AB", false},  {"A*B", "AXBB", false},
    };
    for (const auto& c : cases) {
        Criteria criteria;
        Operand pattern;
        pattern.bytes.assign(c.pattern, c.pattern + strlen(c.pattern));
        criteria.SetWildcardPattern(std::move(pattern));
        const std::string_view data = c.data;
        EXPECT_EQ(
            criteria.MatchesWildcard({data.size(), reinterpret_cast<const BYTE*>(data.data())}),
            c.match)
            << c.pattern << " vs " << c.data;
    }
}

TEST(Criteria, EveryCheckInOrderFromIndexZero) {
    LONG flags[32] = {};
    auto matches = [&](const Criteria& c, std::string data, LONG codeType, LONG protocol) {
        Buffer buffer(reinterpret_cast<const BYTE*>(data.data()), static_cast<LONG>(data.size()),
                      codeType, protocol, flags, kWorkingLimit);
        buffer.cursor = 3;  // never looked at
        return c.Matches(buffer);
    };
    Criteria unset;
    EXPECT_TRUE(matches(unset, "", 0, 0));
    Criteria codes;
    codes.codeList = {3, 7};
    EXPECT_TRUE(matches(codes, "x", 7, 0));
    EXPECT_FALSE(matches(codes, "x", 5, 0));
    Criteria length;
    length.codeLength = 0;
    EXPECT_TRUE(matches(length, "", 0, 0));
    EXPECT_FALSE(matches(length, "a", 0, 0));
    Criteria text;
    text.matchString.bytes = {'A', 'B'};
    text.matchPosition = 2;
    EXPECT_TRUE(matches(text, "xxAB", 0, 0));
    EXPECT_TRUE(matches(text, "xxxAB", 0, 0));
    EXPECT_FALSE(matches(text, "ABxx", 0, 0));
    EXPECT_FALSE(matches(text, "xA", 0, 0));
    EXPECT_FALSE(matches(text, "xxab", 0, 0));
    text.matchPosition = 4;
    EXPECT_FALSE(matches(text, "xxAB", 0, 0));
    text.matchPosition = 0;
    EXPECT_TRUE(matches(text, "ABxx", 0, 0));
    EXPECT_FALSE(matches(text, "", 0, 0));
    Operand star;
    star.bytes = {'A', '*'};
    text.matchPosition = -1;
    text.SetWildcardPattern(std::move(star));
    EXPECT_FALSE(matches(text, "xAB", 0, 0));
    Criteria protocol;
    protocol.protocol = 6;
    EXPECT_TRUE(matches(protocol, "", 0, 6));
    EXPECT_FALSE(matches(protocol, "", 0, 2));
}

}  // namespace
}  // namespace fenwick

namespace fenwick {
namespace {

TEST(ProgramMap, ReplaceRemoveAndRejectedScripts) {
    ProgramMap map;
    const auto good = test::Script({"BEGIN_RULE", "BEGIN_ACTION", "END_ACTION", "END_RULE"});
    const auto bad = test::Script({"END_RULE"});
    const GUID a = test::MakeGuid(1), b = test::MakeGuid(2), c = test::MakeGuid(3);
    ASSERT_TRUE(map.RegisterProgram(a, good.c_str()));
    ASSERT_TRUE(map.RegisterProgram(b, good.c_str()));
    ASSERT_TRUE(map.RegisterProgram(c, good.c_str()));
    EXPECT_EQ(map.Count(), 3u);

    // A rejected script leaves the registry as it was, the old program and its flags too.
    const auto old = map.Find(b);
    old->rulesetFlags[4] = 0;
    EXPECT_FALSE(map.RegisterProgram(b, bad.c_str()));
    EXPECT_EQ(map.Find(b), old);
    EXPECT_EQ(map.Find(b)->rulesetFlags[4], 0);
    EXPECT_FALSE(map.RegisterProgram(test::MakeGuid(4), nullptr));
    EXPECT_EQ(map.Count(), 3u);

    // Replacing gives a new program with every rule set on; a run holds the old one.
    EXPECT_TRUE(map.RegisterProgram(b, good.c_str()));
    EXPECT_NE(map.Find(b), old);
    EXPECT_EQ(map.Find(b)->rulesetFlags[4], 1);
    EXPECT_EQ(old->rulesetFlags[4], 0);

    EXPECT_TRUE(map.UnregisterProgram(b));
    EXPECT_FALSE(map.UnregisterProgram(b));
    EXPECT_EQ(map.Count(), 2u);
    EXPECT_NE(map.Find(a), nullptr);
    EXPECT_NE(map.Find(c), nullptr);
    EXPECT_TRUE(map.UnregisterProgram(a));
    EXPECT_TRUE(map.UnregisterProgram(c));
    EXPECT_EQ(map.Count(), 0u);
    EXPECT_TRUE(map.RegisterProgram(a, good.c_str()));
    EXPECT_EQ(map.Count(), 1u);
}

TEST(CompileScript, ProgramShapeAndOneReportPerCompile) {
    const auto before = test::ReadEvents().size();
    Program empty;
    EXPECT_FALSE(CompileScript(empty, nullptr, false));
    EXPECT_EQ(test::ReadEvents().size(), before);  // a null text reports nothing
    EXPECT_TRUE(CompileScript(empty, u"", false));
    EXPECT_TRUE(empty.rules.empty());

    Program p;
    const auto text = test::Script({"BEGIN_RULE", "END_RULE", "BEGIN_RULE", "SET_RULESET(40)",
                                    "BEGIN_ACTION", "END_ACTION", "BEGIN_CRITERIA", "END_CRITERIA",
                                    "END_RULE", "BEGIN_RULE", "BEGIN_ACTION"});
    ASSERT_TRUE(CompileScript(p, text.c_str(), false));
    ASSERT_EQ(p.rules.size(), 2u);
    EXPECT_EQ(p.rules[0]->ruleset, 0);
    EXPECT_EQ(p.rules[0]->criteria, nullptr);
    EXPECT_EQ(p.rules[0]->actions, nullptr);
    EXPECT_EQ(p.rules[1]->ruleset, 40);
    const Criteria& c = *p.rules[1]->criteria;
    EXPECT_TRUE(c.codeList.empty());
    EXPECT_EQ(c.codeLength, -1);
    EXPECT_EQ(c.matchPosition, -1);
    EXPECT_EQ(c.protocol, -1);
    EXPECT_TRUE(c.matchString.empty() && c.wildcardPattern.empty());
    EXPECT_NE(p.currentRule, nullptr);  // unfinished, never run

    // After a failing line, later bad lines write no second entry.
    Program bad;
    const auto twice = test::Script({"END_RULE", "END_ACTION"});
    EXPECT_FALSE(CompileScript(bad, twice.c_str(), true));
    const auto events = test::ReadEvents();
    ASSERT_EQ(events.size(), before + 3);
    EXPECT_EQ(events.back().text, test::kKeError);
}

TEST(ReportEventLogMessage, LineBreaksThenAtMost251Characters) {
    struct Case {
        std::size_t length;
        std::size_t kept;
    };
    const Case cases[] = {{0, 0}, {1, 1}, {251, 251}, {252, 251}, {300, 251}};
    for (const auto& c : cases) {
        std::u16string text;
        for (std::size_t i = 0; i < c.length; ++i) text += static_cast<char16_t>(u'A' + i % 26);
        EXPECT_NE(ReportEventLogMessage(u"FENWICK", text.c_str()), 0);
        const auto events = test::ReadEvents();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().text, "\r\n\r\n" + test::Utf8(text.substr(0, c.kept))) << c.length;
        EXPECT_EQ(events.back().source, "FENWICK");
    }
}

// When the event source cannot be opened the compile loses its entry and nothing else.
TEST(ReportEventLogMessage, ASourceThatCannotBeOpenedCostsOnlyTheEntry) {
    namespace fs = std::filesystem;
    const fs::path log = plat::event_log_path();
    std::error_code ec;
    fs::remove(log, ec);
    ASSERT_TRUE(fs::create_directories(log));  // the log's path is taken by a folder
    EXPECT_EQ(ReportEventLogMessage(u"FENWICK", u"x"), 0);
    Program good;
    const auto text = test::Script({"BEGIN_RULE", "BEGIN_ACTION", "APPEND('a')"});
    EXPECT_TRUE(CompileScript(good, text.c_str(), false));
    Program bad;
    EXPECT_FALSE(CompileScript(bad, u"END_RULE", false));
    fs::remove(log);
    EXPECT_TRUE(test::ReadEvents().empty());
}

}  // namespace
}  // namespace fenwick
