// The text helpers of the XML component and the table-driven tokenizer.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "XMLProcessor.h"
#include "XMLTokenizer.h"
#include "platform/base.h"
#include "platform/oleauto.h"
#include "platform/text.h"

namespace {

TEST(XmlText, TrimAndStripDeclaration) {
    EXPECT_EQ(TrimBlanks(u"\t\r\n <a/> \x0B\x0C\x08"), u"<a/>");
    EXPECT_EQ(TrimBlanks(u"   "), u"");
    struct {
        std::u16string_view in;
        bool ok;
        std::u16string_view rest;
    } cases[] = {
        {u"<a/>", true, u"<a/>"},
        {u"<?xml version=\"1.0\"?>\r\n <a/>", true, u"<a/>"},
        {u"<?xml version=\"1.0\"?><a/>", true, u"<a/>"},
        {u"<?xml version=\"1.0\"? <a/>", false, u""},
        {u"<?xml version=\"1.0\"?>", false, u""},
        {u"<?xml?>junk<a/>", false, u""},
        {u"<ab", true, u"<ab"},
        {u"<a", false, u""},
        {u"ab", false, u""},
    };
    for (auto& c : cases) {
        std::u16string_view rest;
        EXPECT_EQ(StripXmlDeclaration(c.in, &rest), c.ok) << plat::to_utf8(c.in);
        if (c.ok) {
            EXPECT_EQ(rest, c.rest);
        }
    }
}

TEST(XmlText, EscapeKeepsWhatXmlCanCarry) {
    EXPECT_EQ(EscapeXmlText("a<b"), "a&lt;b");
    EXPECT_EQ(EscapeXmlText("\"&'<>"), "&quot;&amp;&apos;&lt;&gt;");
    EXPECT_EQ(EscapeXmlText("t\tn\nr\r"), "t&#x9;n&#xa;r&#xd;");
    // Controls XML cannot carry are dropped, never written as references.
    EXPECT_EQ(EscapeXmlText(std::string("a\x01\x1F\x00z", 5)), "az");
    // Non-ASCII text stays; bytes that form no character are dropped.
    EXPECT_EQ(EscapeXmlText("\xC3\xA9\xE2\x82\xAC"), "\xC3\xA9\xE2\x82\xAC");
    EXPECT_EQ(EscapeXmlText("a\xFF\xC3z\xEF\xBF\xBF"), "az");
}

TEST(XmlText, HexAndDecimal) {
    uint8_t b = 0;
    EXPECT_TRUE(HexPairToByte(u"5", &b));
    EXPECT_EQ(b, 0x05);
    EXPECT_TRUE(HexPairToByte(u"aB", &b));
    EXPECT_EQ(b, 0xAB);
    EXPECT_FALSE(HexPairToByte(u"", &b));
    EXPECT_FALSE(HexPairToByte(u"G1", &b));
    EXPECT_FALSE(HexPairToByte(u"123", &b));
    EXPECT_TRUE(IsHexText(u""));
    EXPECT_TRUE(IsHexText(u"09afAF"));
    EXPECT_FALSE(IsHexText(u"0x"));
    EXPECT_TRUE(IsDecimalText(u"", true));
    EXPECT_TRUE(IsDecimalText(u"-12", false));
    EXPECT_FALSE(IsDecimalText(u"-12", true));
    EXPECT_FALSE(IsDecimalText(u"1-2", false));
    EXPECT_FALSE(IsDecimalText(u" 1", true));

    HexTextBuffer hex;
    const uint8_t bytes[] = {0x01, 0xAB, 0x4A, 0x0D};
    EXPECT_EQ(hex.Format(bytes, 2), u"0x01 0xAB");
    EXPECT_EQ(hex.Format(bytes + 2, 2), u"0x4A 0x0D");
    EXPECT_EQ(hex.Format(bytes, 0), u"");
    EXPECT_EQ(hex.Format(nullptr, 3), u"");
}

// The one reader of "0x" byte lists: arg-hex-string takes commas between tokens, 'A'
// attribute values also blanks.
TEST(XmlText, HexByteLists) {
    struct Case {
        std::u16string_view text;
        bool blankEnds;
        std::size_t most;
        HexBytesResult result;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {u"0x01,0xAB,0Xff", false, 30, HexBytesResult::Read, {0x01, 0xAB, 0xFF}},
        {u"0x5, 0xA", false, 30, HexBytesResult::Read, {0x05, 0x0A}},
        {u"0x1 0xab\t0xF\r\n0x2", true, 30, HexBytesResult::Read, {0x01, 0xAB, 0x0F, 0x02}},
        {u"0x1 0xab", false, 30, HexBytesResult::LongToken, {}},
        {u"0x1 ,0x2", false, 30, HexBytesResult::NotHex, {}},
        {u"junk0x01,;;0x02 and 0x", true, 30, HexBytesResult::Read, {0x01, 0x02}},
        {u"0x", false, 30, HexBytesResult::Read, {}},
        {u"", true, 30, HexBytesResult::Read, {}},
        {u"0x01,0x123", false, 30, HexBytesResult::LongToken, {0x01}},
        {u"0x01,0xG1", true, 30, HexBytesResult::NotHex, {0x01}},
        {u"0x01,0x,0x02", true, 30, HexBytesResult::NotHex, {0x01}},
        {u"0x01,0x02", false, 2, HexBytesResult::Read, {0x01, 0x02}},
        {u"0x01,0x02,0x03", true, 2, HexBytesResult::TooMany, {0x01, 0x02}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes;
        EXPECT_EQ(ReadHexBytes(c.text, c.blankEnds, c.most, bytes), c.result)
            << plat::to_utf8(c.text);
        EXPECT_EQ(bytes, c.bytes) << plat::to_utf8(c.text);
    }
}

// ---- XMLTokenizer --------------------------------------------------------------------

struct Scan {
    XMLTokenizer tokenizer;
    BSTR text;
    explicit Scan(const std::u16string& s) : text(plat::alloc_bstr(s)) { tokenizer.SetText(text); }
    ~Scan() { SysFreeString(text); }
    std::u16string Value(const XMLElementEntry& e) {
        return std::u16string(e.pValue, e.nValueLength);
    }
};

TEST(XMLTokenizer, FindsElementsTextAndAttributes) {
    Scan s(
        u"<config>\r\n <LOCALE> 2 </LOCALE><ENABLE>1</ENABLE>"
        u"<SDFDEF SdfFormat='ab' SdfCode = \"7\"/><GROUP><ENABLEX/></GROUP>"
        u"<EMPTY><X/></EMPTY></config>");
    XMLElementEntry table[4];
    table[0].pszName = u"LOCALE";
    table[1].pszName = u"ENABLE";
    table[2].pszName = u"SDFDEF";
    table[2].apszAttributeName[0] = u"SdfFormat";
    table[2].apszAttributeName[1] = u"SdfCode";
    table[3].pszName = u"EMPTY";
    s.tokenizer.SetElementTable(table, 4);
    EXPECT_EQ(table[2].nNameLength, 6);
    EXPECT_EQ(table[2].anAttributeNameLength[1], 7);

    EXPECT_EQ(s.tokenizer.FindNextElement(nullptr), nullptr);
    EXPECT_EQ(s.Value(table[0]), u"2 ");
    EXPECT_EQ(table[0].nDepth, 0);  // the next tag is an end tag
    EXPECT_EQ(s.Value(table[1]), u"1");
    EXPECT_EQ(std::u16string(table[2].apAttributeValue[0], table[2].anAttributeValueLength[0]),
              u"ab");
    EXPECT_EQ(std::u16string(table[2].apAttributeValue[1], table[2].anAttributeValueLength[1]),
              u"7");
    EXPECT_EQ(table[3].pValue, XMLTokenizer::kFoundWithoutText);
    EXPECT_EQ(table[3].nDepth, 1);
    EXPECT_EQ(s.tokenizer.GetDepth(), -1);
    EXPECT_EQ(std::u16string(s.tokenizer.CopyValue(table[1].pValue, table[1].nValueLength)), u"1");

    s.tokenizer.ClearElementTable();
    EXPECT_EQ(table[0].pValue, nullptr);
    EXPECT_EQ(table[0].nDepth, -1);
    EXPECT_EQ(table[2].apAttributeValue[0], nullptr);
}

TEST(XMLTokenizer, StopsAtARepeatedElement) {
    Scan s(u"<r><T>a</T><T>b</T><D c='1'/><D c='2' /></r>");
    XMLElementEntry table[2];
    table[0].pszName = u"T";
    table[1].pszName = u"D";
    table[1].apszAttributeName[0] = u"c";
    s.tokenizer.SetElementTable(table, 2);
    const WCHAR* at = s.tokenizer.FindNextElement(nullptr);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(s.Value(table[0]), u"a");
    EXPECT_EQ(std::u16string_view(at, 3), u"<T>");
    s.tokenizer.ClearElementTable();
    at = s.tokenizer.FindNextElement(at);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(s.Value(table[0]), u"b");
    EXPECT_EQ(*table[1].apAttributeValue[0], u'1');
    EXPECT_EQ(table[1].nDepth, 1);
    EXPECT_EQ(table[1].pValue, nullptr);
    s.tokenizer.ClearElementTable();
    EXPECT_EQ(s.tokenizer.FindNextElement(at), nullptr);
    EXPECT_EQ(*table[1].apAttributeValue[0], u'2');
    EXPECT_EQ(s.tokenizer.GetDepth(), -1);
}

TEST(XMLTokenizer, WithoutATableItFindsNothing) {
    Scan s(u"<r><T>a</T></r>");
    s.tokenizer.SetElementTable(nullptr, 3);
    EXPECT_EQ(s.tokenizer.FindNextElement(nullptr), nullptr);
    s.tokenizer.ClearElementTable();
}

TEST(XMLTokenizer, UnterminatedTextStaysInBounds) {
    const std::u16string cases[] = {
        u"<A x='unterminated",  u"<A x=", u"<A x", u"<A",
        u"<A>text without end", u"<",     u"</",   u"<A x='1'",
    };
    for (const auto& c : cases) {
        Scan s(c);
        XMLElementEntry table[1];
        table[0].pszName = u"A";
        table[0].apszAttributeName[0] = u"x";
        s.tokenizer.SetElementTable(table, 1);
        EXPECT_EQ(s.tokenizer.FindNextElement(nullptr), nullptr) << plat::to_utf8(c);
        if (table[0].pValue && table[0].pValue != XMLTokenizer::kFoundWithoutText) {
            EXPECT_LE(table[0].pValue + table[0].nValueLength, s.text + c.size());
        }
    }
}

TEST(XMLTokenizer, LoadFile) {
    std::string path = (plat::machine_path("tok") / "Config.xml").string();
    {
        std::ofstream out(path, std::ios::binary);
        out << "<a>\xC3\xA9</a>";
    }
    BSTR text = XMLTokenizer::LoadFile(path.c_str());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(SysStringLen(text), 9u);
    EXPECT_EQ(std::u16string(text, 9), std::u16string(u"<a>\u00e9</a>\0", 9));
    SysFreeString(text);
    EXPECT_EQ(XMLTokenizer::LoadFile((path + ".none").c_str()), nullptr);
    { std::ofstream empty(path, std::ios::binary | std::ios::trunc); }
    EXPECT_EQ(XMLTokenizer::LoadFile(path.c_str()), nullptr);
}

}  // namespace
