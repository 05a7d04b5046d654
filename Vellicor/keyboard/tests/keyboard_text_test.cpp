// The request templates of the keyboard-emulation opcodes and the number and list
// readers of "Config.xml".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConfigText.h"
#include "platform/text.h"

namespace {

constexpr const char16_t* kEnable = u"<inArgs><cmdArgs><arg-bool>+</arg-bool></cmdArgs></inArgs>";
constexpr const char16_t* kLocale = u"<inArgs><cmdArgs><arg-int>+</arg-int></cmdArgs></inArgs>";
constexpr const char16_t* kGetConfig = u"<inArgs></inArgs>";

struct TemplateCase {
    const char* name;
    const char16_t* pattern;
    const char16_t* request;
    bool matches;
};

const TemplateCase kTemplateCases[] = {
    {"exact", kEnable, u"<inArgs><cmdArgs><arg-bool>true</arg-bool></cmdArgs></inArgs>", true},
    {"blanks and line breaks between tags", kEnable,
     u"  \r\n<inArgs>\n\t<cmdArgs>\r\n  <arg-bool> TRUE </arg-bool>\n</cmdArgs>\n</inArgs>", true},
    {"blanks inside the tags", kEnable,
     u"< inArgs >< cmdArgs ><arg-bool >1< /arg-bool></cmdArgs ></inArgs>", true},
    {"anything after the template", kEnable,
     u"<inArgs><cmdArgs><arg-bool>1</arg-bool></cmdArgs></inArgs><extra/>junk", true},
    {"element name one letter off", kEnable,
     u"<inArgs><cmdArgs><arg-boo>1</arg-boo></cmdArgs></inArgs>", false},
    {"element name in another case", kEnable,
     u"<inArgs><CmdArgs><arg-bool>1</arg-bool></CmdArgs></inArgs>", false},
    {"empty value", kEnable, u"<inArgs><cmdArgs><arg-bool></arg-bool></cmdArgs></inArgs>", false},
    {"blank value", kEnable, u"<inArgs><cmdArgs><arg-bool>  </arg-bool></cmdArgs></inArgs>", false},
    {"empty element where a value is expected", kEnable,
     u"<inArgs><cmdArgs><arg-bool/></cmdArgs></inArgs>", false},
    {"text before the first tag", kEnable,
     u"x<inArgs><cmdArgs><arg-bool>1</arg-bool></cmdArgs></inArgs>", false},
    {"cut short", kEnable, u"<inArgs><cmdArgs><arg-bool>1</arg-bool></cmdArgs>", false},
    {"empty request", kEnable, u"", false},
    {"locale", kLocale, u"<inArgs><cmdArgs><arg-int>2</arg-int></cmdArgs></inArgs>", true},
    {"locale under the enable element", kLocale,
     u"<inArgs><cmdArgs><arg-bool>2</arg-bool></cmdArgs></inArgs>", false},
    {"get config, pair", kGetConfig, u"<inArgs></inArgs>", true},
    {"get config, empty form", kGetConfig, u"<inArgs/>", true},
    {"get config, empty form with blanks", kGetConfig, u" <inArgs  / >", true},
    {"get config, other element", kGetConfig, u"<outArgs/>", false},
    {"get config, content", kGetConfig, u"<inArgs>x</inArgs>", false},
};

class Template : public ::testing::TestWithParam<TemplateCase> {};

TEST_P(Template, Matches) {
    const TemplateCase& c = GetParam();
    EXPECT_EQ(MatchRequestTemplate(c.request, c.pattern), c.matches) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Keyboard, Template, ::testing::ValuesIn(kTemplateCases),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(KeyboardText, DecimalPrefixes) {
    struct Case {
        const char16_t* text;
        int64_t value;
    };
    const Case cases[] = {{u"12", 12}, {u"12abc", 12},
                          {u"-3", -3}, {u"+4", 4},
                          {u"abc", 0}, {u"", 0},
                          {u"-", 0},   {u" 5", 0},
                          {u"007", 7}, {u"99999999999999999999", INT64_MAX}};
    for (const Case& c : cases) EXPECT_EQ(DecimalPrefix(c.text), c.value) << plat::to_utf8(c.text);
}

TEST(KeyboardText, DottedListsSkipEmptyItems) {
    auto items = [](std::u16string_view text) {
        std::vector<std::string> out;
        for (auto item : SplitDotted(text)) out.push_back(plat::to_utf8(item));
        return out;
    };
    EXPECT_EQ(items(u"STX.DATA.ETX"), (std::vector<std::string>{"STX", "DATA", "ETX"}));
    EXPECT_EQ(items(u".13..10."), (std::vector<std::string>{"13", "10"}));
    EXPECT_TRUE(items(u"").empty());
    EXPECT_TRUE(items(u"...").empty());
}

}  // namespace
