// Keystroke output of the keyboard emulator's program against the recorded input: the
// exact INPUT records of text, control keys, Alt/Win/Ctrl combinations, function and
// named keys, Caps Lock on and off, and the key senders' US English and French layouts.
#include <gtest/gtest.h>

#include <tuple>

#include "ExportsHarness.h"
#include "GenericKeys.h"

namespace fenwick::test {
namespace {

// A key sender that records the characters it is asked to type and types nothing.
class RecordingKeys : public CGenericKeys {
public:
    void TypeCharacter(WCHAR character, LONG mapping) override {
        typed.emplace_back(character, mapping);
    }
    std::vector<std::pair<WCHAR, LONG>> typed;
};

// One keyboard record as (vk, scan, flags); every other field must be zero.
using Key = std::tuple<int, int, DWORD>;
constexpr DWORD UP = KEYEVENTF_KEYUP;
constexpr DWORD UNI = KEYEVENTF_UNICODE;

std::vector<std::vector<Key>> Calls() {
    std::vector<std::vector<Key>> calls;
    for (const auto& call : plat::recorded_input_calls()) {
        std::vector<Key> keys;
        for (const INPUT& in : call) {
            EXPECT_EQ(in.type, INPUT_KEYBOARD);
            EXPECT_EQ(in.ki.time, 0u);
            EXPECT_EQ(in.ki.dwExtraInfo, 0u);
            keys.emplace_back(in.ki.wVk, in.ki.wScan, in.ki.dwFlags);
        }
        calls.push_back(keys);
    }
    return calls;
}

using Calls_t = std::vector<std::vector<Key>>;
const std::vector<Key> kCapsPress = {{VK_CAPITAL, 0, 0}, {VK_CAPITAL, 0, UP}};

class Keystrokes : public ::testing::Test {
protected:
    void SetUp() override {
        plat::reset_key_state();
        plat::clear_recorded_inputs();
        plat::set_input_sleeper([this](DWORD ms) { slept.push_back(ms); });
        transmit = {&keys, 1, 0};
        Vosk_SetTransmitObject(&transmit);
    }
    void TearDown() override {
        Vosk_SetTransmitObject(nullptr);
        plat::set_input_sleeper(nullptr);
        plat::reset_key_state();
    }

    // Assigns the action lines as the keyboard emulator's script and runs it on data.
    Outcome Type(std::initializer_list<std::string_view> actions, std::string_view data) {
        return Type(std::vector<std::string_view>(actions), data);
    }
    Outcome Type(const std::vector<std::string_view>& actions, std::string_view data) {
        plat::clear_recorded_inputs();
        keys.typed.clear();
        slept.clear();
        std::u16string script = Script({"BEGIN_RULE", "BEGIN_ACTION"});
        for (auto a : actions) script += U16(a) + u"\r\n";
        script += Script({"END_ACTION", "END_RULE"});
        EXPECT_TRUE(Assign(GUID_KEYBOARD_EMULATOR_SCRIPT, script));
        return Execute(GUID_KEYBOARD_EMULATOR_SCRIPT, data);
    }

    std::u16string Typed() const {
        std::u16string s;
        for (auto [c, m] : keys.typed) s += c;
        return s;
    }

    RecordingKeys keys;
    TransmitObject transmit{};
    std::vector<DWORD> slept;
};

TEST_F(Keystrokes, TextUntilStopThenRestThenEnterAndF12) {
    const std::vector<std::string_view> actions = {"SEND_UNTIL('/')", "MOVE_AFTER('/')", "SEND_REM",
                                                   "SEND_EXTN('RETURN')", "SEND_FUNC(12)"};
    const auto before = ReadEvents().size();
    EXPECT_EQ(Type(actions, "AB/CD"), (Outcome{"AB/CD", 1}));
    ASSERT_EQ(ReadEvents().size(), before + 1);
    EXPECT_EQ(ReadEvents().back().text, kKeLoaded);
    EXPECT_EQ(keys.typed,
              (std::vector<std::pair<WCHAR, LONG>>{{u'A', 0}, {u'B', 0}, {u'C', 0}, {u'D', 0}}));
    EXPECT_EQ(Calls(), (Calls_t{{{VK_RETURN, 0x1C, 0}, {VK_RETURN, 0x1C, UP}},
                                {{VK_F12, 0, 0}, {VK_F12, 0, UP}}}));

    // Caps Lock on: switched off around each run of text and back on after it.
    plat::set_key_toggle(VK_CAPITAL, true);
    EXPECT_EQ(Type(actions, "AB/CD"), (Outcome{"AB/CD", 1}));
    EXPECT_EQ(Typed(), u"ABCD");
    EXPECT_EQ(Calls(), (Calls_t{kCapsPress,
                                kCapsPress,
                                kCapsPress,
                                kCapsPress,
                                {{VK_RETURN, 0x1C, 0}, {VK_RETURN, 0x1C, UP}},
                                {{VK_F12, 0, 0}, {VK_F12, 0, UP}}}));
    EXPECT_EQ(GetKeyState(VK_CAPITAL) & 1, 1);

    // No transmit object: nothing is typed, the data are formatted all the same.
    Vosk_SetTransmitObject(nullptr);
    EXPECT_EQ(Type(actions, "AB/CD"), (Outcome{"AB/CD", 1}));
    EXPECT_TRUE(keys.typed.empty());
    EXPECT_TRUE(Calls().empty());

    // An application's script never types.
    Vosk_SetTransmitObject(&transmit);
    plat::clear_recorded_inputs();
    const GUID app = MakeGuid(77);
    std::u16string script = Script({"BEGIN_RULE", "BEGIN_ACTION"});
    for (auto a : actions) script += U16(a) + u"\r\n";
    ASSERT_TRUE(Assign(app, script + Script({"END_ACTION", "END_RULE"})));
    EXPECT_EQ(ReadEvents().back().text, kAppLoaded);
    EXPECT_EQ(Execute(app, "AB/CD"), (Outcome{"AB/CD", 1}));
    EXPECT_TRUE(keys.typed.empty());
    EXPECT_TRUE(Calls().empty());
}

TEST_F(Keystrokes, SendingTheDataFromTheCursor) {
    struct Case {
        const char* action;
        std::u16string typed;
        const char* after;  // the data after INSERT('|') shows the cursor
    };
    const Case cases[] = {
        {"SEND_ALL", u"abcde", "|abcde"},        {"SEND_REM", u"cde", "ab|cde"},
        {"SEND_UNTIL('d')", u"c", "ab|cde"},     {"SEND_UNTIL('de')", u"c", "ab|cde"},
        {"SEND_UNTIL('c')", u"", "ab|cde"},      {"SEND_UNTIL('z')", u"", "ab|cde"},
        {"SEND_UNTIL('a')", u"", "ab|cde"},      {"SEND_UNTIL('')", u"", "ab|cde"},
        {"SEND_UNTIL('&#x0D;')", u"", "ab|cde"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        EXPECT_EQ(Type({"SKIP_AHEAD(2)", c.action, "INSERT('|')"}, "abcde"), (Outcome{c.after, 1}));
        EXPECT_EQ(Typed(), c.typed);
    }
    EXPECT_EQ(Type({"SEND_UNTIL('&#x0D;')"}, "ab&#x0D;"), (Outcome{"ab&#x0D;", 1}));
    EXPECT_EQ(Typed(), u"ab");  // stops at the ampersand: no escapes in SEND_ arguments
    EXPECT_EQ(Type({"SKIP_END", "SEND_REM", "SEND_UNTIL('x')", "SEND_ALL"}, ""), (Outcome{"", 1}));
    EXPECT_EQ(Typed(), u"");
    EXPECT_TRUE(Calls().empty());
}

TEST_F(Keystrokes, AsciiBytesAndNumbers) {
    struct Case {
        const char* action;
        std::u16string typed;
    };
    const Case cases[] = {
        {"SEND_ASCII(65)", u"A"},
        {"SEND_ASCII(321)", u"A"},
        {"SEND_ASCII(256)", {u'\0'}},
        {"SEND_ASCII('65')", u"65"},
        {"SEND_ASCII('')", u""},
        {"SEND_ASCII(6 5)", u"\u00FF"},
        {"SEND_ASCII(233)", u"\u00E9"},    // not UTF-8 text by itself: read as code page 1252
        {"SEND_ASCII(2147483457)", u"A"},  // 0x7FFFFF41
        // A number beyond 32 bits is no number, as one with a blank: byte 255.
        {"SEND_ASCII(4294967361)", u"\u00FF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        Type({c.action}, "");
        EXPECT_EQ(Typed(), c.typed);
    }
    // Each byte switches Caps Lock on its own.
    plat::set_key_toggle(VK_CAPITAL, true);
    Type({"SEND_ASCII('ab')"}, "");
    EXPECT_EQ(Calls(), (Calls_t{kCapsPress, kCapsPress, kCapsPress, kCapsPress}));
}

TEST_F(Keystrokes, CodePages) {
    // Locale 1: code page 1252, one character per byte.
    Type({"SEND_ALL"}, "\x80\xE9");
    EXPECT_EQ(Typed(), u"\u20AC\u00E9");
    // Other locales: the ANSI code page (UTF-8 here); bytes that are no UTF-8 text are
    // read as code page 1252 rather than dropped.
    transmit.m_nLocale = 0;
    Type({"SEND_ALL"}, "a\xC3\xA9");
    EXPECT_EQ(Typed(), u"a\u00E9");
    Type({"SEND_ALL"}, "a\xE9");
    EXPECT_EQ(Typed(), u"a\u00E9");
    transmit.m_nFunctionKeyMapping = 1;
    Type({"SEND_ALL"}, "x");
    EXPECT_EQ(keys.typed, (std::vector<std::pair<WCHAR, LONG>>{{u'x', 1}}));
}

TEST_F(Keystrokes, KeyCombinationsFunctionNamedAndKeypadKeys) {
    auto combo = [](int modifier, int vk) {
        return Calls_t{{{modifier, 0, 0}, {vk, 0, 0}, {vk, 0, UP}, {modifier, 0, UP}}};
    };
    auto press = [](int vk, int scan = 0) { return Calls_t{{{vk, scan, 0}, {vk, scan, UP}}}; };
    struct Case {
        const char* action;
        Calls_t calls;
    };
    const Case cases[] = {
        {"SEND_ALT(65)", combo(VK_MENU, 65)},
        {"SEND_ALT(0065)", combo(VK_MENU, 65)},
        {"SEND_ALT(255)", combo(VK_MENU, 255)},
        {"SEND_CTRL(0)", combo(VK_CONTROL, 0)},
        {"SEND_ALT(65536)", combo(VK_MENU, 0)},
        {"SEND_ALT(65601)", combo(VK_MENU, 65)},
        {"SEND_ALT(256)", {}},
        {"SEND_ALT(1000)", {}},
        {"SEND_ALT(2147418177)", combo(VK_MENU, 65)},  // 0x7FFF0041
        {"SEND_ALT(4294967361)", {}},                  // beyond 32 bits: no number
        {"SEND_WIN(99999999999)", {}},
        {"SEND_CTRL(6 5)", {}},
        {"SEND_ALT('Q')", combo(VK_MENU, 'Q')},
        {"SEND_ALT('q')", combo(VK_MENU, 'Q')},
        {"SEND_ALT('ab', 'c', 7)", combo(VK_MENU, 'A')},
        {"SEND_ALT('7')", combo(VK_MENU, '7')},
        {"SEND_ALT('%')", {}},
        {"SEND_ALT('')", {}},
        {"SEND_WIN(68)", combo(VK_LWIN, 68)},
        {"SEND_WIN('d')", combo(VK_LWIN, 'D')},
        {"SEND_CTRL('%')", combo(VK_CONTROL, '5')},  // the key of '%', without Shift
        {"SEND_CTRL('c')", combo(VK_CONTROL, 'C')},
        {"SEND_CTRL('\xE9')", {}},  // no key in the layout: nothing pressed
        {"SEND_CTRL('')", {}},
        {"SEND_FUNC(1)", press(VK_F1)},
        {"SEND_FUNC(24)", press(VK_F24)},
        {"SEND_FUNC(65537)", press(VK_F1)},
        {"SEND_FUNC(0)", {}},
        {"SEND_FUNC(25)", {}},
        {"SEND_EXTN('RETURN')", press(VK_RETURN, 0x1C)},
        {"SEND_EXTN('BSP')", press(VK_BACK)},
        {"SEND_EXTN('TAB')", press(VK_TAB)},
        {"SEND_EXTN('FFD')", press(VK_CLEAR)},
        {"SEND_EXTN('ESC')", press(VK_ESCAPE)},
        {"SEND_EXTN('SPACE')", press(VK_SPACE)},
        {"SEND_EXTN('PGU')", press(VK_PRIOR)},
        {"SEND_EXTN('PGD')", press(VK_NEXT)},
        {"SEND_EXTN('END')", press(VK_END)},
        {"SEND_EXTN('HOME')", press(VK_HOME)},
        {"SEND_EXTN('ARL')", press(VK_LEFT)},
        {"SEND_EXTN('ARU')", press(VK_UP)},
        {"SEND_EXTN('ARR')", press(VK_RIGHT)},
        {"SEND_EXTN('ARD')", press(VK_DOWN)},
        {"SEND_EXTN('PRT')", press(VK_SNAPSHOT)},
        {"SEND_EXTN('DEL')", press(VK_DELETE)},
        {"SEND_EXTN('NUM')", press(VK_NUMLOCK)},
        {"SEND_EXTN('CAP')", press(VK_CAPITAL)},
        {"SEND_EXTN('ret')", {}},
        {"SEND_EXTN('RE')", {}},
        {"SEND_EXTN('XYZ')", {}},
        {"SEND_NPAD('57')", press(VK_NUMPAD5)},
        {"SEND_NPAD('0')", press(VK_NUMPAD0)},
        {"SEND_NPAD('9')", press(VK_NUMPAD9)},
        {"SEND_NPAD('.')", press(VK_DECIMAL)},
        {"SEND_NPAD('/')", {}},
        {"SEND_NPAD('')", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        EXPECT_EQ(Type({c.action}, "data"), (Outcome{"data", 1}));
        EXPECT_EQ(Calls(), c.calls);
        EXPECT_TRUE(keys.typed.empty());
    }
    // The scratch records hold what was sent last, the rest zeroed.
    Type({"SEND_WIN(68)"}, "");
    EXPECT_EQ(keys.m_Inputs[1].ki.wVk, 68);
    EXPECT_EQ(keys.m_Inputs[4].type, 0u);
    // The layout of the calling thread decides the key of a character.
    ActivateKeyboardLayout(HKL_FRENCH, 0);
    Type({"SEND_CTRL('1')"}, "");
    EXPECT_EQ(Calls(), combo(VK_CONTROL, '1'));
    Type({"SEND_CTRL('&')"}, "");
    EXPECT_EQ(Calls(), combo(VK_CONTROL, '1'));
    ActivateKeyboardLayout(HKL_ENGLISH_US, 0);
}

TEST_F(Keystrokes, DelaysAndPauses) {
    keys.m_nInterKeyDelay = 7;
    plat::set_key_toggle(VK_CAPITAL, true);
    Type({"SEND_ALL", "SEND_FUNC(3)", "SEND_PAUSE(2)", "SEND_PAUSE(0)"}, "ab");
    EXPECT_EQ(Calls().size(), 3u);
    EXPECT_EQ(slept, (std::vector<DWORD>{7, 7, 7, 2000}));
    // Each key combination is followed by the delay as well.
    Type({"SEND_CTRL('c')", "SEND_ALT(65)", "SEND_WIN(68)"}, "");
    EXPECT_EQ(Calls().size(), 3u);
    EXPECT_EQ(slept, (std::vector<DWORD>{7, 7, 7}));
    keys.m_nInterKeyDelay = -5;  // a negative delay is none
    Type({"SEND_FUNC(3)"}, "");
    EXPECT_TRUE(slept.empty());
    // A pause waits without a transmit object too.
    Vosk_SetTransmitObject(nullptr);
    Type({"SEND_PAUSE(3)", "SEND_FUNC(3)"}, "");
    EXPECT_EQ(slept, (std::vector<DWORD>{3000}));
    // A key sender that is missing types nothing.
    TransmitObject empty{nullptr, 1, 0};
    Vosk_SetTransmitObject(&empty);
    Type({"SEND_ALL", "SEND_FUNC(3)"}, "ab");
    EXPECT_TRUE(Calls().empty());
}

// The key senders' own records, typed through their layouts.
struct SenderCase {
    const char* name;
    std::u16string text;
    LONG mapping;
    Calls_t calls;
};

void ExpectTyped(CGenericKeys& sender, const SenderCase& c) {
    SCOPED_TRACE(c.name);
    plat::clear_recorded_inputs();
    for (char16_t ch : c.text) sender.TypeCharacter(ch, c.mapping);
    EXPECT_EQ(Calls(), c.calls);
}

Calls_t Plain(int vk, int scan = 0) {
    return {{{vk, scan, 0}, {vk, scan, UP}}};
}
Calls_t With(int modifier, int vk) {
    return {{{modifier, 0, 0}, {vk, 0, 0}, {vk, 0, UP}, {modifier, 0, UP}}};
}
Calls_t AltGr(int vk) {
    return {{{VK_CONTROL, 0, 0},
             {VK_MENU, 0, 0},
             {vk, 0, 0},
             {vk, 0, UP},
             {VK_MENU, 0, UP},
             {VK_CONTROL, 0, UP}}};
}
Calls_t Cat(std::initializer_list<Calls_t> parts) {
    Calls_t all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(KeySenders, EnglishLayoutAndControlKeyMapping) {
    CEnglishKeys english;
    const SenderCase cases[] = {
        {"letters and shifted characters", u"aA1!", 0,
         Cat({Plain('A'), With(VK_SHIFT, 'A'), Plain('1'), With(VK_SHIFT, '1')})},
        {"mapping 1: Backspace, Tab, Enter", u"\b\t\r", 1,
         Cat({Plain(VK_BACK), Plain(VK_TAB), Plain(VK_RETURN, 0x1C)})},
        {"other mappings: Ctrl with the letter", u"\b\t\r", 0,
         Cat({With(VK_CONTROL, 'H'), With(VK_CONTROL, 'I'), With(VK_CONTROL, 'M')})},
        {"control characters", u"\x01\n", 1, Cat({With(VK_CONTROL, 'A'), With(VK_CONTROL, 'J')})},
        {"escape and space", u"\x1b ", 0, Cat({Plain(VK_ESCAPE), Plain(VK_SPACE)})},
        {"no key: a Unicode key event", u"\u00E9", 0, {{{0, 0xE9, UNI}, {0, 0xE9, UNI | UP}}}},
        {"NUL is not typed", {u'\0'}, 0, {}},
    };
    for (const auto& c : cases) ExpectTyped(english, c);
}

TEST(KeySenders, FrenchLayoutIgnoresTheMapping) {
    CFrenchKeys french;
    const SenderCase cases[] = {
        {"letters", u"aQ", 0, Cat({Plain('A'), With(VK_SHIFT, 'Q')})},
        {"digits need Shift", u"1&", 0, Cat({With(VK_SHIFT, '1'), Plain('1')})},
        {"accented letters", u"\u00E9\u00E0\u00F9", 0,
         Cat({Plain('2'), Plain('0'), Plain(VK_OEM_3)})},
        {"AltGr characters", u"@\u20AC", 0, Cat({AltGr('0'), AltGr('E')})},
        {"Enter whatever the mapping", u"\r", 0, Plain(VK_RETURN, 0x1C)},
        {"Tab whatever the mapping", u"\t", 5, Plain(VK_TAB)},
    };
    for (const auto& c : cases) ExpectTyped(french, c);
}

TEST(KeySenders, DefaultFollowsTheThreadsLayoutAndSleepsTheDelay) {
    CDefaultKeys keys;
    keys.m_nInterKeyDelay = 3;
    std::vector<DWORD> slept;
    plat::set_input_sleeper([&](DWORD ms) { slept.push_back(ms); });
    ExpectTyped(keys, {"US English", u"1", 0, Plain('1')});
    ActivateKeyboardLayout(HKL_FRENCH, 0);
    ExpectTyped(keys, {"French", u"1", 0, With(VK_SHIFT, '1')});
    ActivateKeyboardLayout(HKL_ENGLISH_US, 0);
    plat::set_input_sleeper(nullptr);
    EXPECT_EQ(slept, (std::vector<DWORD>{3, 3}));
}

}  // namespace
}  // namespace fenwick::test
