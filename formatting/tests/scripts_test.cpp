// Scripts through the exports of Fenwick.so: what each keyword does to the data, the
// rule-set flow, the statuses, and the scripts that must not compile.
#include <gtest/gtest.h>

#include "ExportsHarness.h"

namespace fenwick::test {
namespace {

struct Run {
    std::string input;
    LONG codeType;
    LONG protocol;
    Outcome expected;
};

struct ScriptCase {
    const char* name;
    std::u16string script;
    std::vector<Run> runs;
};

std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s += static_cast<char>(v);
    return s;
}

std::vector<ScriptCase> Cases() {
    return {
        {"replace all, hex escape, empty input",
         ActionRule({"REPLACE_ALL('-','')", "APPEND('&#x0D;')"}),
         {{"12-34-56", 3, 6, {"123456\r", 1}}, {"", 0, 0, {"\r", 1}}, {"-", 0, 0, {"\r", 1}}}},
        {"code list and length; the first matching rule ends the walk",
         Script({"BEGIN_RULE", "BEGIN_CRITERIA", "CODE_LIST(3, 8)", "CODE_LENGTH(5)",
                 "END_CRITERIA", "BEGIN_ACTION", "PREPEND('[')", "APPEND(']')", "END_ACTION",
                 "END_RULE"}) +
             ActionRule({"APPEND('X')"}),
         {{"abcde", 8, 0, {"[abcde]", 1}},
          {"abcde", 5, 0, {"abcdeX", 1}},
          {"abcd", 3, 0, {"abcdX", 1}}}},
        {"lines of CODE_LIST add up",
         Script({"BEGIN_RULE", "BEGIN_CRITERIA", "CODE_LIST(3)", "CODE_LIST(8, 8)", "END_CRITERIA",
                 "BEGIN_ACTION", "APPEND('!')", "END_ACTION", "END_RULE"}),
         {{"a", 8, 0, {"a!", 1}}, {"a", 3, 0, {"a!", 1}}, {"a", 5, 0, {"a", 1}}}},
        {"a rule without action block ends the walk with status 0, dropping edits",
         ActionRule({"APPEND('!')"}) + Script({"BEGIN_RULE", "BEGIN_CRITERIA", "CODE_LENGTH(99)",
                                               "END_CRITERIA", "END_RULE"}),
         {{"abc", 0, 0, {"abc", 0}}}},
        {"a matching rule with an empty action list: status 1, data untouched",
         ActionRule({"APPEND('!')"}) + Script({"BEGIN_RULE", "BEGIN_CRITERIA", "END_CRITERIA",
                                               "BEGIN_ACTION", "END_ACTION", "END_RULE"}),
         {{"abc", 0, 0, {"abc", 1}}}},
        {"an active rule without criteria and without actions: status -2",
         ActionRule({}),
         {{"abc", 0, 0, {"abc", -2}}}},
        {"a script without rules leaves the data",
         u"\r\n  \r\n\t\r\nnothing here\r\n",
         {{"abc", 0, 0, {"abc", 1}}}},
        {"wildcard without backtracking",
         Script({"BEGIN_RULE", "BEGIN_CRITERIA", "WILDCARD_MATCH('A*C')", "END_CRITERIA",
                 "BEGIN_ACTION", "APPEND('+')", "END_ACTION", "END_RULE"}),
         {{"ABBC", 0, 0, {"ABBC+", 1}},
          {"ABC", 0, 0, {"ABC+", 1}},
          {"AC", 0, 0, {"AC", 1}},
          {"ACC", 0, 0, {"ACC", 1}}}},
        {"wildcard from an escape is a wildcard",
         Script({"BEGIN_RULE", "BEGIN_CRITERIA", "WILDCARD_MATCH('A&#x2A;')", "END_CRITERIA",
                 "BEGIN_ACTION", "APPEND('+')", "END_ACTION", "END_RULE"}),
         {{"AB", 0, 0, {"AB+", 1}}, {"A", 0, 0, {"A", 1}}}},
        {"pad only when n <= length; remove from the cursor; moves refuse to leave the data",
         ActionRule({"SKIP_AHEAD(2)", "REMOVE_ZEROS", "SKIP_START", "PAD_SPACES(3)"}),
         {{"100200", 0, 0, {"102   ", 1}}, {"12", 0, 0, {"12", 1}}, {"", 0, 0, {"", 1}}}},
        {"PAD_ZEROS, REMOVE_SPACES, SKIP_END and SKIP_BACK",
         ActionRule({"PAD_ZEROS(2)", "SKIP_START", "REMOVE_SPACES", "SKIP_END", "SKIP_BACK(1)",
                     "INSERT('|')"}),
         {{"1 2", 0, 0, {"12|00", 1}}, {"", 0, 0, {"|", 1}}}},
        {"criteria see earlier edits; protocol; CODE_MATCH position",
         ActionRule({"CRUNCH_SPACES"}) +
             Script({"BEGIN_RULE", "BEGIN_CRITERIA", "PROTOCOL_MATCH(6)", "CODE_MATCH(' ', 2)",
                     "END_CRITERIA", "BEGIN_ACTION", "REPLACE_ALL(' ','_')", "END_ACTION",
                     "END_RULE"}),
         {{"ab   cd", 0, 6, {"ab_cd", 1}},
          {"ab   cd", 0, 2, {"ab cd", 1}},
          {"a b", 0, 6, {"a b", 1}},
          {"   ", 0, 6, {" ", 1}}}},
        {"CODE_MATCH with escapes; an empty text tests nothing",
         Script({"BEGIN_RULE", "BEGIN_CRITERIA", "CODE_MATCH('&#x41;&#x42;', 0)", "END_CRITERIA",
                 "BEGIN_ACTION", "APPEND('1')", "END_ACTION", "END_RULE", "BEGIN_RULE",
                 "BEGIN_CRITERIA", "CODE_MATCH('', 5)", "END_CRITERIA", "BEGIN_ACTION",
                 "APPEND('2')", "END_ACTION", "END_RULE"}),
         {{"xAB", 0, 0, {"xAB1", 1}}, {"xA", 0, 0, {"xA2", 1}}}},
        {"REPLACE_FIRST, MOVE_BEFORE, MOVE_AFTER",
         ActionRule({"REPLACE_FIRST('-','+')", "SKIP_START", "MOVE_BEFORE('-')", "INSERT('<')",
                     "MOVE_AFTER('-')", "INSERT('>')"}),
         {{"1-2-3", 0, 0, {"1+2<->3", 1}}, {"123", 0, 0, {"<>123", 1}}}},
        {"replace, non-overlapping and not rescanned",
         ActionRule({"REPLACE_ALL('aa','b')", "SKIP_START", "REPLACE_ALL('b','bb')"}),
         {{"aaa", 0, 0, {"bba", 1}}, {"aaaa", 0, 0, {"bbbb", 1}}}},
        {"escapes: CR, LF, NUL, apostrophe; an escaped quote",
         ActionRule({"APPEND('&#x0D;&#x0a;&#x00;&#x27;')", "PREPEND('it\\'s')"}),
         {{"", 0, 0, {Bytes({'i', 't', '\'', 's', '\r', '\n', 0, '\''}), 1}}}},
        {"hexadecimal digits 0 to 9, A to F and a to f",
         ActionRule({"APPEND('&#x4F;&#x6f;&#xFa;&#xaF;&#x9A;')"}),
         {{"", 0, 0, {Bytes({'O', 'o', 0xFA, 0xAF, 0x9A}), 1}}}},
        {"a non-hexadecimal digit makes no escape",
         ActionRule({"APPEND('&#xG1;')"}),
         {{"", 0, 0, {"&#xG1;", 1}}}},
        {"rule sets: switched off and on within one call",
         ActionRule({"RULESET_OFF(5)"}) +
             Script({"BEGIN_RULE", "SET_RULESET(5)", "BEGIN_ACTION", "APPEND('x')", "END_ACTION",
                     "END_RULE"}) +
             ActionRule({"RULESET_ON(5)", "RULESET_ON(0)", "RULESET_OFF(32)"}) +
             Script({"BEGIN_RULE", "BEGIN_ACTION", "APPEND('y')", "END_ACTION", "SET_RULESET(5)",
                     "END_RULE"}),
         {{"", 0, 0, {"y", 1}}, {"", 0, 0, {"y", 1}}}},
        {"rule set 1 runs while its flag is on",
         Script({"BEGIN_RULE", "SET_RULESET(1)", "BEGIN_ACTION", "APPEND('1')", "END_ACTION",
                 "END_RULE"}) +
             ActionRule({"RULESET_OFF(1)"}),
         {{"a", 0, 0, {"a1", 1}}, {"a", 0, 0, {"a", 1}}}},
        {"a pad of one; a first match at the very start is replaced",
         ActionRule({"REPLACE_FIRST('a','X')", "PAD_SPACES(1)", "SKIP_START", "PAD_ZEROS(1)"}),
         {{"ab", 0, 0, {"Xb 0", 1}}}},
        {"rule set 32 never runs; a rule without action block ends even when inactive",
         Script({"BEGIN_RULE", "SET_RULESET(32)", "BEGIN_ACTION", "APPEND('x')", "END_ACTION",
                 "END_RULE", "BEGIN_RULE", "SET_RULESET(4)", "END_RULE"}) +
             ActionRule({"APPEND('z')"}),
         {{"a", 0, 0, {"a", 0}}}},
        {"rule set 32 never runs, also in a script that ends inside a rule",
         Script({"BEGIN_RULE", "SET_RULESET(32)", "BEGIN_ACTION", "APPEND('x')", "END_ACTION",
                 "END_RULE"}) +
             ActionRule({"APPEND('!')"}) + Script({"BEGIN_RULE"}),
         {{"a", 0, 0, {"a!", 1}}}},
        {"keystroke keywords of an application script are passed over",
         ActionRule({"SEND_ALL", "SEND_ALT('a', 'b)", "APPEND('!')"}) +
             Script({"SEND_REM outside every block"}),
         {{"a", 0, 0, {"a!", 1}}}},
        {"prefix match, blanks before the keyword, lower case ignored, LF lines",
         u"  BEGIN_RULEX\n\tBEGIN_ACTION\n append('no')\n APPEND('ok') \n SKIP_ENDING\n "
         u"INSERT('-')\n END_ACTION(5)\nEND_RULE;",
         {{"a", 0, 0, {"ao-k", 1}}}},
        {"an unfinished last rule never runs",
         ActionRule({"APPEND('1')"}) + Script({"BEGIN_RULE", "BEGIN_ACTION", "APPEND('2')"}),
         {{"", 0, 0, {"1", 1}}}},
        {"a rule's flag switched off by the matching rule holds for the next call",
         Script({"BEGIN_RULE", "SET_RULESET(2)", "BEGIN_CRITERIA", "CODE_MATCH('AB', 0)",
                 "END_CRITERIA", "BEGIN_ACTION", "RULESET_OFF(2)", "PREPEND('1:')", "END_ACTION",
                 "END_RULE"}) +
             ActionRule({"PREPEND('2:')"}),
         {{"xAB", 0, 0, {"1:xAB", 1}}, {"xAB", 0, 0, {"2:xAB", 1}}, {"xAB", 0, 0, {"2:xAB", 1}}}},
        {"the largest number selects nothing and moves nothing",
         Script({"BEGIN_RULE", "SET_RULESET(2147483647)", "BEGIN_ACTION", "APPEND('never')",
                 "END_ACTION", "END_RULE", "BEGIN_RULE", "BEGIN_CRITERIA", "CODE_LIST(2147483647)",
                 "END_CRITERIA", "BEGIN_ACTION", "APPEND('never')", "END_ACTION", "END_RULE"}) +
             ActionRule({"SKIP_AHEAD(1)", "SKIP_AHEAD(2147483647)", "INSERT('<')",
                         "SKIP_BACK(2147483647)", "INSERT('>')", "PAD_SPACES(2147483647)",
                         "RULESET_OFF(2147483647)"}),
         {{"abc", 0, 0, {"a<>bc", 1}}, {"", 0, 0, {"<>", 1}}}},
        {"a result longer than the caller's buffer is not delivered",
         ActionRule({"REPLACE_ALL('a','aaa')"}),
         {{std::string(2730, 'a'), 0, 0, {std::string(8190, 'a'), 1}},
          {std::string(2731, 'a'), 0, 0, {std::string(2731, 'a'), -3}}}},
        {"large data on the way is fine when the result fits",
         ActionRule({"REPLACE_ALL('a','aaaa')", "SKIP_START", "REPLACE_ALL('aaaa','b')"}),
         {{std::string(5000, 'a'), 0, 0, {std::string(5000, 'b'), 1}}}},
        {"data growing past the working limit ends the run, data untouched",
         ActionRule({"REPLACE_ALL('a','aaaaaaaaaaaaaaaa')", "SKIP_START",
                     "REPLACE_ALL('a','aaaaaaaaaaaaaaaa')", "SKIP_START",
                     "REPLACE_ALL('a','aaaaaaaaaaaaaaaa')", "SKIP_START",
                     "REPLACE_ALL('a','aaaaaaaaaaaaaaaa')", "SKIP_START",
                     "REPLACE_ALL('a','aaaaaaaaaaaaaaaa')", "SKIP_START", "REPLACE_ALL('a','')"}),
         {{"aaaa", 0, 0, {"aaaa", -3}}, {"bbb", 0, 0, {"bbb", 1}}}},
    };
}

TEST(Scripts, EveryKeywordOnData) {
    std::uint32_t n = 100;
    for (const auto& c : Cases()) {
        SCOPED_TRACE(c.name);
        const GUID id = MakeGuid(++n);
        ASSERT_TRUE(Assign(id, c.script));
        for (const auto& r : c.runs) {
            EXPECT_EQ(Execute(id, r.input, r.codeType, r.protocol), r.expected)
                << "input \"" << r.input << "\"";
        }
    }
}

TEST(Scripts, ReassigningResetsTheRuleSets) {
    const GUID id = MakeGuid(7);
    const auto script = Script({"BEGIN_RULE", "SET_RULESET(2)", "BEGIN_CRITERIA",
                                "CODE_MATCH('AB', 0)", "END_CRITERIA", "BEGIN_ACTION",
                                "RULESET_OFF(2)", "PREPEND('1:')", "END_ACTION", "END_RULE"}) +
                        ActionRule({"PREPEND('2:')"});
    ASSERT_TRUE(Assign(id, script));
    EXPECT_EQ(Execute(id, "xAB"), (Outcome{"1:xAB", 1}));
    EXPECT_EQ(Execute(id, "xAB"), (Outcome{"2:xAB", 1}));
    ASSERT_TRUE(Assign(id, script));
    EXPECT_EQ(Execute(id, "xAB"), (Outcome{"1:xAB", 1}));
}

TEST(Scripts, InlineEntitiesThenEscapesDecodedInTheCallersText) {
    const GUID id = MakeGuid(8);
    std::u16string text = ActionRule({"REPLACE_ALL('aa','b')", "REPLACE_ALL('&lt;','&gt;')",
                                      "INSERT('it\\'s')", "APPEND('&amp;#x21;')"});
    ASSERT_TRUE(Vosk_AssignScript(&id, text.data()));
    EXPECT_EQ(Execute(id, "aaa<a"), (Outcome{"ba>it'sa!", 1}));
    const std::u16string decoded(text.c_str());
    EXPECT_NE(decoded.find(u"REPLACE_ALL('<','>')"), std::u16string::npos);
    EXPECT_NE(decoded.find(u"APPEND('&#x21;')"), std::u16string::npos);
}

TEST(Scripts, ScriptsThatDoNotCompile) {
    struct Bad {
        const char* line;
        bool keyboardEmulator = false;
        bool whole = false;  // the line is the whole script, not inside the action block
    };
    const Bad bad[] = {
        {"APPEND('a' )"},
        {"APPEND(5)"},
        {"APPEND"},
        {"PAD_SPACES(5 )"},
        {"PAD_ZEROS('3')"},
        {"PAD_SPACES(-1)"},
        {"PAD_SPACES(+1)"},
        {"PAD_SPACES(2147483648)"},
        {"SKIP_AHEAD(4294967301)"},
        {"SKIP_AHEAD(1,2)"},
        {"SKIP_BACK()"},
        {"SKIP_BACK"},
        {"CODE_LENGTH(3)"},
        {"BEGIN_ACTION"},
        {"BEGIN_CRITERIA"},
        {"BEGIN_RULE"},
        {"END_RULE"},
        {"END_CRITERIA"},
        {"SET_RULESET(1)"},
        {"REPLACE_ALL('a')"},
        {"REPLACE_ALL('a',5)"},
        {"REPLACE_FIRST('a','b','c')"},
        {"MOVE_BEFORE('a','b')"},
        {"MOVE_AFTER('a\\')"},
        {"INSERT()"},
        {"PREPEND('a''b')"},
        {"RULESET_ON('3')"},
        {"RULESET_ON(-1)"},
        {"RULESET_OFF"},
        {"END_RULE", false, true},
        {"END_ACTION", false, true},
        {"BEGIN_RULE\r\nBEGIN_RULE", false, true},
        {"BEGIN_RULE\r\nBEGIN_CRITERIA\r\nEND_RULE", false, true},
        {"BEGIN_RULE\r\nBEGIN_CRITERIA\r\nEND_CRITERIA\r\nBEGIN_CRITERIA", false, true},
        {"BEGIN_RULE\r\nAPPEND('a')", false, true},
        {"BEGIN_RULE\r\nSET_RULESET('1')", false, true},
        {"BEGIN_RULE\r\nSET_RULESET(1,2)", false, true},
        {"BEGIN_RULE\r\nSET_RULESET()", false, true},
        {"BEGIN_RULE\r\nSET_RULESET", false, true},
        {"BEGIN_RULE\r\nBEGIN_CRITERIA\r\nCODE_LIST('3')", false, true},
        {"BEGIN_RULE\r\nBEGIN_CRITERIA\r\nCODE_LIST(3 ,8)", false, true},
        {"BEGIN_RULE\r\nBEGIN_CRITERIA\r\nCODE_LIST()", false, true},
        {"BEGIN_RULE\r\nBEGIN_CRITERIA\r\nCODE_LIST(3,)", false, true},
        {"BEGIN_RULE\r\nBEGIN_CRITERIA\r\nCODE_LIST", false, true},
        {"BEGIN_RULE\r\nBEGIN_CRITERIA\r\nCODE_MATCH('AB')", false, true},
        {"BEGIN_RULE\r\nBEGIN_CRITERIA\r\nCODE_MATCH('AB', 0, 1)", false, true},
        {"BEGIN_RULE\r\nBEGIN_CRITERIA\r\nCODE_MATCH('AB', '0')", false, true},
        {"BEGIN_RULE\r\nBEGIN_CRITERIA\r\nCODE_MATCH(12, 0)", false, true},
        {"BEGIN_RULE\r\nBEGIN_CRITERIA\r\nCODE_LENGTH(4294967295)", false, true},
        {"BEGIN_RULE\r\nBEGIN_CRITERIA\r\nCODE_LENGTH(3, 4)", false, true},
        {"BEGIN_RULE\r\nBEGIN_CRITERIA\r\nPROTOCOL_MATCH('6')", false, true},
        {"BEGIN_RULE\r\nBEGIN_CRITERIA\r\nWILDCARD_MATCH(5)", false, true},
        {"BEGIN_RULE\r\nBEGIN_CRITERIA\r\nAPPEND('a')", false, true},
        {"BEGIN_RULE\r\nBEGIN_ACTION\r\nEND_RULE", false, true},
        {"BEGIN_RULE\r\nBEGIN_ACTION\r\nEND_ACTION\r\nBEGIN_ACTION", false, true},
        {"BEGIN_RULE\r\nBEGIN_ACTION\r\nEND_CRITERIA", false, true},
        {"BEGIN_RULE\r\nBEGIN_CRITERIA\r\nBEGIN_ACTION", false, true},
        {"BEGIN_RULE\r\nBEGIN_CRITERIA\r\nEND_ACTION", false, true},
        {"BEGIN_RULE\r\nRULESET_OFF(2)", false, true},
        {"BEGIN_RULE\r\nBEGIN_ACTION\r\nEND_ACTION\r\nAPPEND('a')", false, true},
        {"BEGIN_RULE\r\nBEGIN_CRITERIA\r\nCODE_LENGTH('5')", false, true},
        {"BEGIN_RULE\r\nBEGIN_CRITERIA\r\nPROTOCOL_MATCH(1,2)", false, true},
        {"BEGIN_RULE\r\nBEGIN_CRITERIA\r\nWILDCARD_MATCH('a','b')", false, true},
        {"BEGIN_RULE\r\nBEGIN_CRITERIA\r\nWILDCARD_MATCH()", false, true},
        // A number must fit a signed 32-bit value wherever it stands.
        {"BEGIN_RULE\r\nSET_RULESET(2147483648)", false, true},
        {"BEGIN_RULE\r\nBEGIN_CRITERIA\r\nCODE_LIST(3, 2147483648)", false, true},
        {"BEGIN_RULE\r\nBEGIN_CRITERIA\r\nCODE_MATCH('a', 4294967296)", false, true},
        {"BEGIN_RULE\r\nBEGIN_CRITERIA\r\nPROTOCOL_MATCH(4294967295)", false, true},
        {"PAD_ZEROS(4294967296)"},
        {"SKIP_BACK(99999999999)"},
        {"RULESET_ON(4294967297)"},
        {"RULESET_OFF(2147483648)"},
        {"SEND_FUNC(4294967297)", true},
        {"SEND_ALL", true, true},
        {"BEGIN_RULE\r\nBEGIN_ACTION\r\nEND_ACTION\r\nSEND_ALL", true, true},
        {"BEGIN_RULE\r\nSEND_PAUSE(1)", true, true},
        {"BEGIN_RULE\r\nBEGIN_CRITERIA\r\nSEND_REM", true, true},
        {"SEND_UNTIL(13)", true},
        {"SEND_UNTIL('a', 'b')", true},
        {"SEND_PAUSE('2')", true},
        {"SEND_PAUSE(1 0)", true},
        {"SEND_PAUSE(4294967295)", true},
        {"SEND_ASCII(65, 66)", true},
        {"SEND_ALT('a', 'b)", true},
        {"SEND_ALT()", true},
        {"SEND_WIN('a', 'b')", true},
        {"SEND_CTRL('a', 'b')", true},
        {"SEND_FUNC('12')", true},
        {"SEND_EXTN(5)", true},
        {"SEND_EXTN('RET', 'TAB')", true},
        {"SEND_NPAD(5)", true},
        {"SEND_NPAD()", true},
        {"SEND_WIN", true},
        {"SEND_CTRL('c' )", true},
    };
    const GUID app = MakeGuid(9);
    const GUID ke = GUID_KEYBOARD_EMULATOR_SCRIPT;
    const auto good = ActionRule({"APPEND('!')"});
    for (const auto& b : bad) {
        SCOPED_TRACE(b.line);
        const GUID& id = b.keyboardEmulator ? ke : app;
        ASSERT_TRUE(Assign(id, good));  // an earlier program, removed by the failure
        const auto before = ReadEvents().size();
        const auto script = b.whole ? U16(b.line) : ActionRule({b.line});
        EXPECT_FALSE(Assign(id, script));
        const auto events = ReadEvents();
        ASSERT_EQ(events.size(), before + 1);
        const Event& e = events.back();
        EXPECT_EQ(e.source, "FENWICK");
        EXPECT_EQ(e.type, 4);  // information
        EXPECT_EQ(e.category, 0);
        EXPECT_EQ(e.id, 0u);
        EXPECT_EQ(e.text, b.keyboardEmulator ? kKeError : kAppError);
        EXPECT_FALSE(Vosk_IsRegistered(&id));
        EXPECT_EQ(Execute(id, "abc"), (Outcome{"abc", -1}));
    }
}

TEST(Scripts, AcceptedScriptsReportTheirKind) {
    struct Good {
        const char* line;
        bool keyboardEmulator;
        const char* text;
    };
    const Good good[] = {
        {"APPEND('a')", false, kAppLoaded},
        {"PAD_SPACES( 5)", false, kAppLoaded},
        {"append('a')", false, kAppLoaded},
        {"SEND_ALT('a', 'b)", false, kAppLoaded},
        {"SEND_ALT('a', 'b', 7)", true, kKeLoaded},
        {"SEND_ALL('x')", true, kKeLoaded},
        {"SEND_ALL(", true, kKeLoaded},
        {"SEND_UNTIL('')", true, kKeLoaded},
        {"SEND_ASCII(6 5)", true, kKeLoaded},
        {"SEND_FUNC(99)", true, kKeLoaded},
        {"PAD_SPACES(2147483647)", false, kAppLoaded},
        {"SKIP_AHEAD(007)", false, kAppLoaded},
        {"REMOVE_ZEROS(5)", false, kAppLoaded},
        {"CRUNCH_SPACES anything", false, kAppLoaded},
        {"SEND_REMAINDER", true, kKeLoaded},
        {"SEND_ALTX('a')", true, kKeLoaded},
        // The digits of these stay text until the action runs (see the keystroke tests).
        {"SEND_ASCII(4294967296)", true, kKeLoaded},
        {"SEND_CTRL(99999999999)", true, kKeLoaded},
    };
    for (const auto& g : good) {
        SCOPED_TRACE(g.line);
        const GUID id = g.keyboardEmulator ? GUID_KEYBOARD_EMULATOR_SCRIPT : MakeGuid(10);
        const auto before = ReadEvents().size();
        EXPECT_TRUE(Assign(id, ActionRule({g.line})));
        const auto events = ReadEvents();
        ASSERT_EQ(events.size(), before + 1);
        EXPECT_EQ(events.back().text, g.text);
        EXPECT_EQ(events.back().type, 4);
    }
}

}  // namespace
}  // namespace fenwick::test
