// Request XML into a CommandRequest: every limit, preset and status of the reader, and
// the attribute-value conversion.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "EventHandlerXml.h"
#include "opcodes.h"
#include "platform/kernel.h"
#include "platform/oleauto.h"
#include "platform/text.h"
#include "status_codes.h"

namespace {

// Adds nothing to its base, so each call made through it runs the handler's own code with no
// override in between.
struct TestHub : CEventHandlerXml {};

struct Parsed {
    int32_t status;
    CommandRequest request;
    int32_t listCount;
};

// Parses text as a client's request; the request owns what the reader allocated.
class Request {
public:
    // The request is zeroed before the parse, so any other preset a test sees, such as -1, was
    // written by the reader and not by this setup. The opcode goes in first because it is part of
    // the request the reader receives. The input string is freed before the constructor returns,
    // so whatever the tests read later has to live in the request or in blocks it owns.
    Request(const std::u16string& text, int32_t opcode = 0) {
        std::memset(&m_request, 0, sizeof m_request);
        m_request.nOpcode = opcode;
        BSTR in = plat::alloc_bstr(text);
        status = m_hub.ParseInXml(in, &m_request, &listCount);
        SysFreeString(in);
    }
    // Entries are cleared before the block that holds them is freed, since a VARIANT may own a
    // string or an array of its own. The test for a count above 0 matters because the reader
    // presets the count to -1. When the list has already been released and the pointer is null,
    // nothing is done, so a test may call FreeGlobalBuffers itself.
    ~Request() {
        if (auto* list = m_request.ArgEntries()) {
            if (m_request.nItemCount > 0 && m_ownsEntries)
                for (int i = 0; i < m_request.nItemCount; ++i) VariantClear(&list[i].vValue);
            GlobalFree(list);
        }
    }
    const CommandRequest& r() const { return m_request; }
    CommandRequest& mut() { return m_request; }
    // Reads ArgData as packed 16-bit numbers: index 2 takes bytes 4 and 5. The copy avoids reading
    // a byte array through an int16_t pointer. The result is signed, so a stored 65535 comes back
    // as -1 and has to be cast before it is compared.
    int16_t Number(int i) const {
        int16_t v;
        std::memcpy(&v, m_request.ArgData + 2 * i, 2);
        return v;
    }
    // Makes no bounds or null check. The index must be below nItemCount and the list must hold
    // entries, which is why several checks assert the count first.
    const AttributeEntry& Entry(int i) const { return m_request.ArgEntries()[i]; }
    TestHub& hub() { return m_hub; }
    // Needed once the list holds plain numbers instead of entries: the destructor then frees the
    // block without reading its bytes as VARIANTs.
    void DisownEntries() { m_ownsEntries = false; }

    int32_t status = -1;
    // The reader fills this through a pointer. Starting at -7 rather than 0 keeps a count that was
    // not written apart from an empty list.
    int32_t listCount = -7;

private:
    TestHub m_hub;
    CommandRequest m_request;
    bool m_ownsEntries = true;
};

// The inner text is inserted as it stands, with no escaping, so a case can pass elements,
// references or deliberately malformed content.
std::u16string Args(const std::u16string& inner) {
    return u"<inArgs><cmdArgs>" + inner + u"</cmdArgs></inArgs>";
}

// Writes value as the last child, which the reader needs: an attribute whose value comes before
// its id and datatype is skipped without an error. The order of id and datatype does not matter.
// Like Args, it escapes nothing.
std::u16string Attr(const std::u16string& id, const std::u16string& type,
                    const std::u16string& value) {
    return u"<attribute><id>" + id + u"</id><datatype>" + type + u"</datatype><value>" + value +
           u"</value></attribute>";
}

// The same list element carries either comma-separated numbers or attribute elements, so inner may
// be "1,2", the result of Attr, or a mix of both that the reader should refuse.
std::u16string AttrList(const std::u16string& inner) {
    return Args(u"<arg-xml><attrib_list>" + inner + u"</attrib_list></arg-xml>");
}

// The separator goes before each piece except the first, so Repeat(u"5", 3, u",") gives "5,5,5"
// with no trailing comma, and n of 0 gives an empty string.
std::u16string Repeat(const std::u16string& piece, int n, const std::u16string& sep = u"") {
    std::u16string out;
    for (int i = 0; i < n; ++i) out += (i ? sep : u"") + piece;
    return out;
}

// One row of the table. An empty check means that the status alone is compared. A check also runs
// when the parse was refused, which lets a row state what a failed request still holds.
struct Case {
    const char* what;
    std::u16string text;
    int32_t opcode;
    int32_t status;
    std::function<void(const Request&)> check;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Case. A failing row is then shown by its description instead of a dump of the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.what;
}

// Has no state of its own: each row builds its Request inside the test body, so rows cannot affect
// one another.
class ParseInArgsCases : public testing::TestWithParam<Case> {};

TEST_P(ParseInArgsCases, StatusAndFields) {
    const Case& c = GetParam();
    // Both baselines are taken before the request exists, so the comparison at the end covers
    // everything reading and releasing it did, on refused input too.
    auto before = plat::global_alloc_stats().live_blocks;
    auto strings = plat::bstr_stats().live;
    {
        // The inner block ends the request's life before the counts are compared; otherwise its
        // entry list and strings would still be live and the comparison would fail. An ASSERT
        // inside a check returns from that lambda alone, so the leak comparison still runs
        // afterwards.
        Request req(c.text, c.opcode);
        EXPECT_EQ(req.status, c.status) << c.what;
        if (c.check) c.check(req);
    }
    EXPECT_EQ(plat::global_alloc_stats().live_blocks, before) << c.what;
    // Every value the reader made is counted: nothing left behind uncounted.
    EXPECT_EQ(plat::bstr_stats().live, strings) << c.what;
}

// What a request looks like when the XML sets nothing. Because Request zeroes the memory first,
// the values of -1 prove that the reader wrote its presets. The integer list is sampled at index 0
// and index 299, so a preset loop that stops early would show.
const auto kPresets = [](const Request& q) {
    EXPECT_EQ(q.r().nScannerID, -1);
    EXPECT_EQ(q.r().nArgInt, -1);
    EXPECT_EQ(q.r().nArgIntList[0], -1);
    EXPECT_EQ(q.r().nArgIntList[299], -1);
    EXPECT_EQ(q.r().nItemCount, -1);
    EXPECT_EQ(q.r().nArgBoolCount, 0);
    EXPECT_EQ(q.r().wszArgString[0], 0);
    EXPECT_EQ(q.r().pArgList, nullptr);
};

INSTANTIATE_TEST_SUITE_P(
    Table, ParseInArgsCases,
    testing::Values(
        // ---- The whole text ----
        Case{"empty inArgs alone keeps the presets", u"<inArgs/>", 0, 0, kPresets},
        Case{"trailing blanks and line end", u"<inArgs></inArgs>  \r\n", 0, 0, kPresets},
        Case{"declaration removed", u"<?xml version=\"1.0\"?>\r\n<inArgs></inArgs>", 0, 0,
             nullptr},
        Case{"character after the closing tag", u"<inArgs></inArgs>x", 0, ERROR_INVALID_INXML,
             nullptr},
        Case{"wrong closing tag", u"<inArgs></inArgz>", 0, ERROR_INVALID_INXML, nullptr},
        Case{"empty text", u"", 0, ERROR_INVALID_INXML, nullptr},
        Case{"shorter than 9 characters", u"<inArgs>", 0, ERROR_INVALID_INXML, nullptr},
        Case{"longer than 409,599 characters",
             u"<inArgs>" + std::u16string(409600, u' ') + u"</inArgs>", 0,
             ERROR_XML_INXML_EXCEED_LENGTH, nullptr},
        Case{"longest text accepted",
             u"<inArgs>" + std::u16string(409599 - 17, u' ') + u"</inArgs>", 0, 0, nullptr},
        Case{"declaration not closed", u"<?xml version=\"1.0\" <inArgs/>", 0,
             ERROR_INVALID_INXML, nullptr},
        Case{"a declaration the reader meets is taken once",
             u"<?xml version=\"1.0\"?><?xml version=\"1.0\"?><inArgs/>", 0, 0, nullptr},
        Case{"a second one it meets is refused",
             u"<?xml version=\"1.0\"?><?xml version=\"1.0\"?><?xml version=\"1.0\"?><inArgs/>",
             0, ERROR_INVALID_INXML, nullptr},
        Case{"unknown element", u"<inArgs><foo/></inArgs>", 0, ERROR_INVALID_INXML, nullptr},
        Case{"text inside inArgs", u"<inArgs>x</inArgs>", 0, ERROR_INVALID_INXML, nullptr},
        Case{"comments, processing instructions and CDATA between elements",
             u"<inArgs><!--c--><?p x?><![CDATA[z]]><scannerID>3</scannerID> </inArgs>", 0, 0,
             [](const Request& q) { EXPECT_EQ(q.r().nScannerID, 3); }},
        Case{"not well-formed", u"<inArgs><cmdArgs></inArgs>", 0, ERROR_INVALID_INXML, nullptr},
        Case{"document type with entities",
             u"<!DOCTYPE inArgs [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
             u"<inArgs><cmdArgs><arg-string>&b;</arg-string></cmdArgs></inArgs>",
             0, ERROR_INVALID_INXML, [](const Request& q) { EXPECT_EQ(q.r().wszArgString[0], 0); }},
        Case{"undeclared entity", Args(u"<arg-string>&nbsp;</arg-string>"), 0,
             ERROR_INVALID_INXML, nullptr},
        Case{"unterminated text", u"<inArgs><cmdArgs><arg-string>abc</inArgs>", 0,
             ERROR_INVALID_INXML, nullptr},
        // ---- scannerID ----
        Case{"scanner id", u"<inArgs><scannerID>999999</scannerID></inArgs>", 0, 0,
             [](const Request& q) { EXPECT_EQ(q.r().nScannerID, 999999); }},
        Case{"scanner id of 1000000", u"<inArgs><scannerID>1000000</scannerID></inArgs>", 0,
             ERROR_XML_INVALID_ARG, nullptr},
        Case{"negative scanner id", u"<inArgs><scannerID>-1</scannerID></inArgs>", 0,
             ERROR_XML_INVALID_ARG, nullptr},
        Case{"huge scanner id",
             u"<inArgs><scannerID>" + std::u16string(98, u'9') + u"</scannerID></inArgs>", 0,
             ERROR_XML_INVALID_ARG, nullptr},
        Case{"scanner id over 98 characters",
             u"<inArgs><scannerID>" + std::u16string(99, u'0') + u"</scannerID></inArgs>", 0,
             ERROR_XML_EXCEED_BUFFER_LENGTH, nullptr},
        Case{"two scanner ids", u"<inArgs><scannerID/><scannerID></scannerID></inArgs>", 0,
             ERROR_INVALID_INXML, nullptr},
        Case{"empty scanner id element", u"<inArgs><scannerID></scannerID></inArgs>", 0, 0,
             [](const Request& q) { EXPECT_EQ(q.r().nScannerID, -1); }},
        Case{"element inside a value", u"<inArgs><scannerID><x/></scannerID></inArgs>", 0,
             ERROR_INVALID_INXML, nullptr},
        Case{"comment inside a value", u"<inArgs><scannerID>1<!--x--></scannerID></inArgs>", 0,
             ERROR_INVALID_INXML, nullptr},
        // ---- arg-int ----
        Case{"first and second arg-int",
             Args(u"<arg-int>7</arg-int><arg-int>1,,3</arg-int>"), 0, 0,
             [](const Request& q) {
                 // The position of the element decides where it goes: the first arg-int is the
                 // single value 7, the second is split at its commas into the list.
                 EXPECT_EQ(q.r().nArgInt, 7);
                 EXPECT_EQ(q.r().nArgIntList[0], 1);
                 // An empty item between two commas is stored as 0 and keeps its place, so "1,,3"
                 // gives 1, 0, 3 and a count of 3. Index 3 was not reached and keeps its preset.
                 EXPECT_EQ(q.r().nArgIntList[1], 0);
                 EXPECT_EQ(q.r().nArgIntList[2], 3);
                 EXPECT_EQ(q.r().nArgIntList[3], -1);
                 EXPECT_EQ(q.listCount, 3);
             }},
        Case{"three arg-int", Args(u"<arg-int>1</arg-int><arg-int>1</arg-int><arg-int>1</arg-int>"),
             0, ERROR_INVALID_INXML, nullptr},
        Case{"arg-int above 999,999", Args(u"<arg-int>1000000</arg-int>"), 0,
             ERROR_XML_INVALID_ARG, nullptr},
        Case{"list value not digits", Args(u"<arg-int>1</arg-int><arg-int>1,x</arg-int>"), 0,
             ERROR_XML_INVALID_ARG, nullptr},
        Case{"298 list values", Args(u"<arg-int/><arg-int>" + Repeat(u"5", 298, u",") + u"</arg-int>"),
             0, 0, [](const Request& q) { EXPECT_EQ(q.listCount, 298); }},
        Case{"299th list value", Args(u"<arg-int/><arg-int>" + Repeat(u"5", 299, u",") + u"</arg-int>"),
             0, ERROR_XML_EXCEED_BUFFER_LENGTH, [](const Request& q) {
                 // The 299th value is stored and counted before the request is refused, so a
                 // failed parse leaves the list partly filled, and callers have to look at the
                 // status before using it. Index 299 still holds -1, which shows that nothing was
                 // written past that value.
                 EXPECT_EQ(q.listCount, 299);
                 EXPECT_EQ(q.r().nArgIntList[298], 5);
                 EXPECT_EQ(q.r().nArgIntList[299], -1);
             }},
        // ---- arg-bool ----
        Case{"arg-bool in any case", Args(u"<arg-bool>true</arg-bool><arg-bool>FaLsE</arg-bool>"),
             0, 0,
             [](const Request& q) {
                 // Both words are matched without regard to case, and each element takes the next
                 // slot in document order.
                 EXPECT_EQ(q.r().bArgBool[0], 1);
                 EXPECT_EQ(q.r().bArgBool[1], 0);
                 EXPECT_EQ(q.r().nArgBoolCount, 2);
             }},
        Case{"empty arg-bool keeps its position", Args(u"<arg-bool/><arg-bool>TRUE</arg-bool>"), 0,
             0,
             [](const Request& q) {
                 // The empty first element uses up slot 0, so TRUE lands in slot 1 and the count
                 // is 2. Skipping the empty element would shift later values to the wrong
                 // position.
                 EXPECT_EQ(q.r().bArgBool[1], 1);
                 EXPECT_EQ(q.r().nArgBoolCount, 2);
             }},
        Case{"arg-bool other word", Args(u"<arg-bool>yes</arg-bool>"), 0, ERROR_INVALID_INXML,
             nullptr},
        Case{"arg-bool over 5 characters", Args(u"<arg-bool>falsey</arg-bool>"), 0,
             ERROR_XML_EXCEED_BUFFER_LENGTH, nullptr},
        // ---- arg-string ----
        Case{"arg-string of 258 characters with non-ASCII text",
             Args(u"<arg-string>\u00e9\u20ac" + std::u16string(256, u'a') + u"</arg-string>"), 0, 0,
             [](const Request& q) {
                 // Two non-ASCII characters and 256 letters make 258, the longest string accepted.
                 // The length is found by looking for the terminator, so this also requires the
                 // reader to end a string of full length.
                 EXPECT_EQ(q.r().wszArgString[0], u'\u00e9');
                 EXPECT_EQ(q.r().wszArgString[1], u'\u20ac');
                 EXPECT_EQ(plat::wcslen16(q.r().wszArgString), 258u);
             }},
        Case{"arg-string over 258 characters",
             Args(u"<arg-string>" + std::u16string(259, u'a') + u"</arg-string>"), 0,
             ERROR_XML_EXCEED_BUFFER_LENGTH, nullptr},
        Case{"lone surrogate", Args(u"<arg-string>a" + std::u16string(1, char16_t{0xD800}) + u"b</arg-string>"), 0,
             ERROR_INVALID_INXML, nullptr},
        Case{"escaped arg-string", Args(u"<arg-string>a&lt;b&amp;c&#x41;</arg-string>"), 0, 0,
             [](const Request& q) {
                 // References are expanded before the text is stored: &#x41; is the character with
                 // code 0x41, which is A, so the stored string has 6 characters.
                 EXPECT_EQ(std::u16string(q.r().wszArgString), u"a<b&cA");
             }},
        // ---- arg-hex-string ----
        Case{"hex bytes", Args(u"<arg-hex-string>0x01,0xAB,0Xff</arg-hex-string>"), 0, 0,
             [](const Request& q) {
                 // For hex input an item is one byte of ArgData, whereas numbers from attrib_list
                 // or uif_code_list take two bytes each. The same nItemCount therefore covers a
                 // different number of bytes depending on the form. The prefix is accepted as 0x
                 // or 0X.
                 EXPECT_EQ(q.r().nItemCount, 3);
                 EXPECT_EQ(q.r().ArgData[0], 0x01);
                 EXPECT_EQ(q.r().ArgData[1], 0xAB);
                 EXPECT_EQ(q.r().ArgData[2], 0xFF);
             }},
        Case{"one-digit hex token", Args(u"<arg-hex-string>0x5, 0xA</arg-hex-string>"), 0, 0,
             [](const Request& q) {
                 // A single digit is the whole value, so 0x5 becomes 0x05, and the blank after the
                 // comma is not part of the next token.
                 EXPECT_EQ(q.r().nItemCount, 2);
                 EXPECT_EQ(q.r().ArgData[0], 0x05);
                 EXPECT_EQ(q.r().ArgData[1], 0x0A);
             }},
        Case{"hex token of three digits", Args(u"<arg-hex-string>0x123</arg-hex-string>"), 0,
             ERROR_XML_EXCEED_BUFFER_LENGTH, nullptr},
        Case{"non-hex digit", Args(u"<arg-hex-string>0xG1</arg-hex-string>"), 0,
             ERROR_XML_INVALID_ARG, nullptr},
        Case{"30 hex bytes", Args(u"<arg-hex-string>" + Repeat(u"0x01", 30, u",") + u"</arg-hex-string>"),
             0, 0, [](const Request& q) { EXPECT_EQ(q.r().nItemCount, 30); }},
        Case{"31 hex bytes", Args(u"<arg-hex-string>" + Repeat(u"0x01", 31, u",") + u"</arg-hex-string>"),
             0, ERROR_XML_EXCEED_BUFFER_LENGTH, nullptr},
        // ---- attrib_list numbers and uif_code_list ----
        Case{"attribute numbers without repeats", AttrList(u"1,2,2,3"), RSM_ATTR_GET, 0,
             [](const Request& q) {
                 // The second 2 is dropped, so four numbers in the text leave three items. The
                 // slot after them still reads -1; had the repeat been stored and merely left
                 // uncounted, a number would show there.
                 EXPECT_EQ(q.r().nItemCount, 3);
                 EXPECT_EQ(q.Number(0), 1);
                 EXPECT_EQ(q.Number(1), 2);
                 EXPECT_EQ(q.Number(2), 3);
                 EXPECT_EQ(q.Number(3), -1);  // preset of 5001
             }},
        Case{"attribute number out of range", AttrList(u"1,65536"), RSM_ATTR_GET,
             ERROR_XML_INVALID_ARG, nullptr},
        Case{"2046 attribute numbers", AttrList([] {
                 // The numbers have to be distinct because repeats are dropped: the same number
                 // 2046 times would leave one item and not reach the limit. The loop puts a comma
                 // after each number, and pop_back removes the last one.
                 std::u16string s;
                 for (int i = 1; i <= 2046; ++i) s += plat::to_utf16(std::to_string(i)) + u",";
                 s.pop_back();
                 return s;
             }()),
             RSM_ATTR_GET, 0, [](const Request& q) { EXPECT_EQ(q.r().nItemCount, 2046); }},
        Case{"2047th attribute number", AttrList([] {
                 // One distinct number more than the row above, which is enough to turn success
                 // into a length error.
                 std::u16string s;
                 for (int i = 1; i <= 2047; ++i) s += plat::to_utf16(std::to_string(i)) + u",";
                 s.pop_back();
                 return s;
             }()),
             RSM_ATTR_GET, ERROR_XML_EXCEED_BUFFER_LENGTH, nullptr},
        Case{"uif codes keep repeats",
             Args(u"<arg-xml><uif_code_list>4,4,65535</uif_code_list></arg-xml>"), 0, 0,
             [](const Request& q) {
                 // Unlike attribute numbers, these codes are stored as they come, so 4,4,65535
                 // stays three items.
                 EXPECT_EQ(q.r().nItemCount, 3);
                 EXPECT_EQ(q.Number(1), 4);
                 // 65535 fills all 16 bits and reads as -1 through the signed Number, hence the
                 // cast before comparing.
                 EXPECT_EQ(static_cast<uint16_t>(q.Number(2)), 65535);
             }},
        Case{"uif list starting with a comma",
             Args(u"<arg-xml><uif_code_list>,4</uif_code_list></arg-xml>"), 0,
             ERROR_XML_INVALID_ARG, nullptr},
        Case{"empty uif item", Args(u"<arg-xml><uif_code_list>4,,5</uif_code_list></arg-xml>"), 0,
             ERROR_XML_INVALID_ARG, nullptr},
        Case{"uif code that does not fit 16 bits",
             Args(u"<arg-xml><uif_code_list>70000</uif_code_list></arg-xml>"), 0,
             ERROR_XML_INVALID_ARG, nullptr},
        Case{"text inside arg-xml", Args(u"<arg-xml>1</arg-xml>"), 0, ERROR_INVALID_INXML, nullptr},
        // ---- one form of items per request: entries, numbers or hex bytes ----
        Case{"numbers of attrib_list and uif_code_list together",
             Args(u"<arg-xml><attrib_list>1,2</attrib_list><uif_code_list>3</uif_code_list>"
                  u"</arg-xml>"),
             0, 0,
             [](const Request& q) {
                 // Both elements hold the same form of item, so they share ArgData: 1 and 2 come
                 // from the first list and the 3 is appended at index 2 instead of starting over.
                 EXPECT_EQ(q.r().nItemCount, 3);
                 EXPECT_EQ(q.Number(2), 3);
             }},
        Case{"attribute entries then numbers",
             AttrList(Attr(u"1", u"S", u"one") + Attr(u"2", u"S", u"two") + u"5"), RSM_ATTR_SET,
             ERROR_INVALID_INXML,
             [](const Request& q) {
                 ASSERT_EQ(q.r().nItemCount, 2);  // both entries stay counted
                 // The refusal leaves the entries converted so far intact. The Request destructor
                 // depends on this count to clear both strings; if the count were reset on error,
                 // the string comparison at the end of the test would report them as left behind.
                 EXPECT_EQ(plat::bstr_view(q.Entry(1).vValue.bstrVal), u"two");
             }},
        Case{"numbers then an attribute entry", AttrList(u"5" + Attr(u"1", u"S", u"one")),
             RSM_ATTR_SET, ERROR_INVALID_INXML,
             [](const Request& q) {
                 // The number read first survives, and the null list pointer shows that the
                 // refused entry left no block behind.
                 EXPECT_EQ(q.r().nItemCount, 1);
                 EXPECT_EQ(q.Number(0), 5);
                 EXPECT_EQ(q.r().pArgList, nullptr);
             }},
        Case{"hex bytes then numbers",
             Args(u"<arg-hex-string>0x01,0x02</arg-hex-string>"
                  u"<arg-xml><uif_code_list>4</uif_code_list></arg-xml>"),
             0, ERROR_INVALID_INXML,
             [](const Request& q) {
                 // ArgData serves both hex bytes and 16-bit numbers, so accepting the 4 here would
                 // mix two layouts under one count. The two bytes and their count stay as they
                 // were.
                 EXPECT_EQ(q.r().nItemCount, 2);
                 EXPECT_EQ(q.r().ArgData[0], 0x01);
                 EXPECT_EQ(q.r().ArgData[1], 0x02);
             }},
        Case{"numbers then hex bytes",
             Args(u"<arg-xml><attrib_list>7</attrib_list></arg-xml>"
                  u"<arg-hex-string>0x01</arg-hex-string>"),
             0, ERROR_INVALID_INXML,
             [](const Request& q) {
                 // The opposite order is refused as well: the number 7 still reads back whole, so
                 // no hex byte was written over either of its two bytes.
                 EXPECT_EQ(q.r().nItemCount, 1);
                 EXPECT_EQ(q.Number(0), 7);
             }},
        Case{"an attribute entry then hex bytes",
             Args(u"<arg-xml><attrib_list>" + Attr(u"1", u"S", u"one") +
                  u"</attrib_list></arg-xml><arg-hex-string>0x01</arg-hex-string>"),
             RSM_ATTR_SET, ERROR_INVALID_INXML,
             [](const Request& q) { EXPECT_EQ(q.r().nItemCount, 1); }},
        // ---- attribute elements ----
        Case{"boolean attribute", AttrList(Attr(u"1", u"F", u"True")), RSM_ATTR_SET, 0,
             [](const Request& q) {
                 // This has to stop the check on a mismatch, since without an entry list the reads
                 // below would go through a null pointer.
                 ASSERT_EQ(q.r().nItemCount, 1);
                 EXPECT_EQ(q.Entry(0).wAttribNum, 1);
                 EXPECT_EQ(q.Entry(0).cType, 'F');
                 EXPECT_EQ(q.Entry(0).vValue.vt, VT_BOOL);
                 // True is stored as 1, not as the -1 of VARIANT_TRUE. Code that reads the entry
                 // should test for nonzero instead of comparing with VARIANT_TRUE.
                 EXPECT_EQ(q.Entry(0).vValue.boolVal, 1);
                 // This pointer is working state for the conversion of one value. It is null after
                 // the parse, so the request keeps no pointer to text that was needed during
                 // reading.
                 EXPECT_EQ(q.r().pwszCurValue, nullptr);
             }},
        Case{"byte array with element type", AttrList(Attr(u"7", u"AD", u"0x01,0x02")),
             RSM_ATTR_SET, 0,
             [](const Request& q) {
                 const AttributeEntry& e = q.Entry(0);
                 // The two letters of the datatype are split: A makes the value an array, and D is
                 // kept as its element type. The stored elements are bytes all the same, one for
                 // each token.
                 EXPECT_EQ(e.cType, 'A');
                 EXPECT_EQ(e.cElemType, 'D');
                 ASSERT_EQ(e.vValue.vt, VT_ARRAY | VT_UI1);
                 // Asserted before the data is read, because b[1] below needs both elements to
                 // exist.
                 ASSERT_EQ(e.vValue.parray->rgsabound[0].cElements, 2u);
                 auto* b = static_cast<uint8_t*>(e.vValue.parray->pvData);
                 EXPECT_EQ(b[0], 1);
                 EXPECT_EQ(b[1], 2);
             }},
        Case{"byte array of blank-separated one-digit tokens",
             AttrList(Attr(u"7", u"A", u"0x1 0xab 0xF")), RSM_ATTR_SET, 0,
             [](const Request& q) {
                 const AttributeEntry& e = q.Entry(0);
                 // With A alone the element type becomes B. Blanks separate tokens as commas do,
                 // and one-digit tokens are widened, so 0xF gives 0x0F.
                 EXPECT_EQ(e.cElemType, 'B');
                 auto* b = static_cast<uint8_t*>(e.vValue.parray->pvData);
                 EXPECT_EQ(e.vValue.parray->rgsabound[0].cElements, 3u);
                 EXPECT_EQ(b[0], 0x01);
                 EXPECT_EQ(b[1], 0xAB);
                 EXPECT_EQ(b[2], 0x0F);
             }},
        Case{"every type letter",
             AttrList(Attr(u"1", u"B", u"255") + Attr(u"2", u"X", u"0") + Attr(u"3", u"C", u"7") +
                      Attr(u"4", u"D", u"4294967295") + Attr(u"5", u"F", u"0") +
                      Attr(u"6", u"I", u"-32768") + Attr(u"7", u"L", u"-5") +
                      Attr(u"8", u"S", u"a\u00e9&lt;") + Attr(u"9", u"W", u"65535") +
                      Attr(u"65535", u"I", u"65535")),
             RSM_ATTR_SET, 0,
             [](const Request& q) {
                 ASSERT_EQ(q.r().nItemCount, 10);
                 EXPECT_EQ(q.Entry(0).vValue.vt, VT_UI1);
                 EXPECT_EQ(q.Entry(0).vValue.bVal, 255);
                 // X is stored in the same variant type as B; the two differ in cType, not in the
                 // value.
                 EXPECT_EQ(q.Entry(1).vValue.vt, VT_UI1);
                 EXPECT_EQ(q.Entry(2).vValue.vt, VT_I1);
                 // C keeps the character itself, so the text 7 gives the code of '7', which is 55,
                 // and not the number 7.
                 EXPECT_EQ(q.Entry(2).vValue.cVal, '7');
                 EXPECT_EQ(q.Entry(3).vValue.vt, VT_UI4);
                 EXPECT_EQ(q.Entry(3).vValue.ulVal, 4294967295u);
                 EXPECT_EQ(q.Entry(4).vValue.vt, VT_BOOL);
                 EXPECT_EQ(q.Entry(4).vValue.boolVal, 0);
                 EXPECT_EQ(q.Entry(5).vValue.vt, VT_I2);
                 EXPECT_EQ(q.Entry(5).vValue.iVal, -32768);
                 EXPECT_EQ(q.Entry(6).vValue.vt, VT_I4);
                 EXPECT_EQ(q.Entry(6).vValue.lVal, -5);
                 EXPECT_EQ(q.Entry(7).vValue.vt, VT_BSTR);
                 EXPECT_EQ(plat::bstr_view(q.Entry(7).vValue.bstrVal), u"a\u00e9<");
                 EXPECT_EQ(q.Entry(8).vValue.vt, VT_UI2);
                 EXPECT_EQ(q.Entry(8).vValue.uiVal, 65535);
                 // The largest id fills all 16 bits, so it is cast to unsigned in case the field
                 // holds it as a negative number.
                 EXPECT_EQ(static_cast<uint16_t>(q.Entry(9).wAttribNum), 65535);
                 EXPECT_EQ(q.Entry(9).vValue.iVal, -1);
             }},
        // No lone surrogate reaches a string attribute, neither as text nor by reference.
        Case{"string attribute with a lone low surrogate",
             AttrList(Attr(u"1", u"S", u"a" + std::u16string(1, char16_t{0xDFFF}) + u"b")),
             RSM_ATTR_SET, ERROR_INVALID_INXML, nullptr},
        Case{"string attribute with a lone surrogate by hex reference",
             AttrList(Attr(u"1", u"S", u"a&#xDFFF;b")), RSM_ATTR_SET, ERROR_INVALID_INXML, nullptr},
        Case{"string attribute with a lone surrogate by decimal reference",
             AttrList(Attr(u"1", u"S", u"a&#55296;b")), RSM_ATTR_SET, ERROR_INVALID_INXML, nullptr},
        Case{"string outside the basic plane", AttrList(Attr(u"1", u"S", u"\U0001F600\u00e9")),
             RSM_ATTR_SET, 0,
             [](const Request& q) {
                 // A character beyond the basic plane is a high and a low surrogate in UTF-16. The
                 // pair is accepted and kept whole, while either half alone is refused in the rows
                 // above.
                 EXPECT_EQ(plat::bstr_view(q.Entry(0).vValue.bstrVal), u"\U0001F600\u00e9");
             }},
        Case{"byte value that does not fit", AttrList(Attr(u"1", u"B", u"300")), RSM_ATTR_SET,
             ERROR_XML_INVALID_ARG, nullptr},
        Case{"word value that does not fit", AttrList(Attr(u"1", u"W", u"65536")), RSM_ATTR_SET,
             ERROR_XML_INVALID_ARG, nullptr},
        Case{"dword value that does not fit", AttrList(Attr(u"1", u"D", u"4294967296")),
             RSM_ATTR_SET, ERROR_XML_INVALID_ARG, nullptr},
        Case{"huge number", AttrList(Attr(u"1", u"L", std::u16string(400, u'9'))), RSM_ATTR_SET,
             ERROR_XML_INVALID_ARG, nullptr},
        Case{"negative unsigned value", AttrList(Attr(u"1", u"B", u"-1")), RSM_ATTR_SET,
             ERROR_INVALID_INXML, nullptr},
        Case{"boolean other word", AttrList(Attr(u"1", u"F", u"yes")), RSM_ATTR_SET,
             ERROR_INVALID_INXML, nullptr},
        Case{"two characters for C", AttrList(Attr(u"1", u"C", u"12")), RSM_ATTR_SET,
             ERROR_INVALID_INXML, nullptr},
        Case{"byte array of 65,535 tokens",
             AttrList(Attr(u"1", u"A", Repeat(u"0x7", 65535, u","))), RSM_ATTR_SET, 0,
             [](const Request& q) {
                 // Each token takes three characters and a comma, so 65,535 of them are 65,535 * 4
                 // - 1 = 262,139 characters. That is below the 327,674 allowed for a value, so
                 // this row and the next one test the limit on tokens and not the one on length.
                 EXPECT_EQ(q.Entry(0).vValue.parray->rgsabound[0].cElements, 65535u);
             }},
        Case{"byte array of 65,536 tokens",
             AttrList(Attr(u"1", u"A", Repeat(u"0x7", 65536, u","))), RSM_ATTR_SET,
             ERROR_INVALID_INXML, nullptr},
        Case{"byte array without a token", AttrList(Attr(u"1", u"A", u"12")), RSM_ATTR_SET,
             ERROR_INVALID_INXML, nullptr},
        Case{"byte array token of three digits", AttrList(Attr(u"1", u"A", u"0x123")),
             RSM_ATTR_SET, ERROR_INVALID_INXML, nullptr},
        Case{"unknown datatype", AttrList(Attr(u"1", u"Q", u"1")), RSM_ATTR_SET,
             ERROR_INVALID_INXML, nullptr},
        Case{"datatype over 2 characters", AttrList(Attr(u"1", u"ABC", u"1")), RSM_ATTR_SET,
             ERROR_XML_EXCEED_BUFFER_LENGTH, nullptr},
        Case{"attribute id out of range", AttrList(Attr(u"70000", u"B", u"1")), RSM_ATTR_SET,
             ERROR_XML_INVALID_ARG, nullptr},
        Case{"value over 327,674 characters",
             AttrList(Attr(u"1", u"S", std::u16string(327675, u'v'))), RSM_ATTR_SET,
             ERROR_XML_EXCEED_BUFFER_LENGTH, nullptr},
        Case{"value of 327,674 characters",
             AttrList(Attr(u"1", u"S", std::u16string(327674, u'v'))), RSM_ATTR_SET, 0,
             [](const Request& q) {
                 // With its markup this request is still well under the 409,599 characters allowed
                 // for the whole text, so the value's own limit is what separates this row from
                 // the one before it.
                 EXPECT_EQ(SysStringLen(q.Entry(0).vValue.bstrVal), 327674u);
             }},
        Case{"attribute without datatype is skipped",
             AttrList(u"<attribute><id>1</id><value>5</value></attribute>" +
                      Attr(u"2", u"B", u"9")),
             RSM_ATTR_SET, 0,
             [](const Request& q) {
                 // The incomplete attribute is dropped without an error and without leaving a gap:
                 // the next one moves into entry 0, so an entry's index does not have to match its
                 // position in the XML.
                 ASSERT_EQ(q.r().nItemCount, 1);
                 EXPECT_EQ(q.Entry(0).wAttribNum, 2);
             }},
        Case{"value not last is skipped",
             AttrList(u"<attribute><value>5</value><id>1</id><datatype>B</datatype></attribute>"),
             RSM_ATTR_SET, 0, [](const Request& q) { EXPECT_EQ(q.r().nItemCount, -1); }},
        Case{"empty id is skipped",
             AttrList(u"<attribute><id/><datatype>B</datatype><value>1</value></attribute>"),
             RSM_ATTR_SET, 0, [](const Request& q) { EXPECT_EQ(q.r().nItemCount, -1); }},
        Case{"datatype before id",
             AttrList(u"<attribute><datatype>W</datatype><id>4</id><value>1</value></attribute>"),
             RSM_ATTR_SET, 0, [](const Request& q) { EXPECT_EQ(q.r().nItemCount, 1); }},
        Case{"empty attribute element", AttrList(u"<attribute/>"), RSM_ATTR_SET,
             ERROR_INVALID_INXML, nullptr},
        Case{"two ids", AttrList(u"<attribute><id>1</id><id>2</id></attribute>"), RSM_ATTR_SET,
             ERROR_INVALID_INXML, nullptr},
        Case{"text inside attribute", AttrList(u"<attribute>x</attribute>"), RSM_ATTR_SET,
             ERROR_INVALID_INXML, nullptr},
        Case{"2048 attributes", AttrList(Repeat(Attr(u"1", u"B", u"1"), 2048)), RSM_ATTR_SET, 0,
             [](const Request& q) { EXPECT_EQ(q.r().nItemCount, 2048); }},
        Case{"2049th attribute", AttrList(Repeat(Attr(u"1", u"B", u"1"), 2049)), RSM_ATTR_SET,
             ERROR_INVALID_INXML, nullptr}));

TEST(ParseInArgs, NullArguments) {
    TestHub hub;
    CommandRequest request{};
    BSTR text = plat::alloc_bstr(u"<inArgs/>");
    int32_t count = 0;
    // ParseInArgs works in a block supplied by its caller, so the test has to provide one in order
    // to call it without going through ParseInXml.
    HGLOBAL scratch = GlobalAlloc(GMEM_ZEROINIT, XML_SCRATCH_SIZE);
    // Each of the three calls passes null for one argument and real values for the rest, so the
    // status returned belongs to that argument alone.
    EXPECT_EQ(XMLProcessor::ParseInArgs(nullptr, text, &request, scratch, &count),
              ERROR_NULL_POINTER);
    EXPECT_EQ(XMLProcessor::ParseInArgs(&hub, text, &request, nullptr, &count),
              ERROR_XMLREADER_NOT_CREATED);
    EXPECT_EQ(XMLProcessor::ParseInArgs(&hub, nullptr, &request, scratch, &count),
              ERROR_INVALID_INXML);
    // The refused calls took ownership of nothing, so the block and the text are still the test's
    // to free.
    GlobalFree(scratch);
    SysFreeString(text);
}

// ---- CopyAttributeArguments and ConvertAttributeValue --------------------------------

TEST(CopyAttributeArguments, ByOpcode) {
    {
        // For this command the numbers move out of ArgData into the separate list: afterwards the
        // list holds 10 and 20, wArgListCount is 2, and the first slot of ArgData reads 0.
        Request q(AttrList(u"10,20"), RSM_ATTR_GET);
        ASSERT_EQ(q.status, 0);
        ASSERT_EQ(q.hub().CopyAttributeArguments(RSM_ATTR_GET, &q.mut()), 0);
        EXPECT_EQ(q.r().wArgListCount, 2);
        EXPECT_EQ(q.r().ArgNumbers()[0], 10);
        EXPECT_EQ(q.r().ArgNumbers()[1], 20);
        EXPECT_EQ(q.Number(0), 0);
        // The list is now 16-bit numbers. Without this call the destructor could treat those bytes
        // as entries and pass them to VariantClear.
        q.DisownEntries();
    }
    {
        // Here wArgListCount carries the number itself, 30, and not how many numbers there were.
        // Code that uses the field has to know the opcode to read it correctly.
        Request q(AttrList(u"30"), RSM_ATTR_GETNEXT);
        ASSERT_EQ(q.hub().CopyAttributeArguments(RSM_ATTR_GETNEXT, &q.mut()), 0);
        EXPECT_EQ(q.r().wArgListCount, 30);
        EXPECT_EQ(q.Number(0), 0);
    }
    {
        Request q(AttrList(u"30,31"), RSM_ATTR_GETNEXT);
        // Since a single field carries the number, a second one has no place to go and the copy
        // returns 1.
        EXPECT_EQ(q.hub().CopyAttributeArguments(RSM_ATTR_GETNEXT, &q.mut()), 1);
    }
    {
        // Entries already have the form this command needs, so the copy succeeds and sets the
        // count to 2. The list still holds entries afterwards, so the destructor has to clear them
        // and DisownEntries is not called.
        Request q(AttrList(Attr(u"1", u"B", u"1") + Attr(u"2", u"B", u"1")), RSM_ATTR_SET);
        ASSERT_EQ(q.hub().CopyAttributeArguments(RSM_ATTR_SET, &q.mut()), 0);
        EXPECT_EQ(q.r().wArgListCount, 2);
        // Entries where numbers are expected are refused, not overwritten.
        EXPECT_EQ(q.hub().CopyAttributeArguments(RSM_ATTR_GET, &q.mut()), 1);
    }
    {
        // The empty request has the preset count of -1. The attribute commands refuse it with 1,
        // while a command that needs no attribute list succeeds with the same request. A null
        // request is refused as well.
        Request q(u"<inArgs/>", RSM_ATTR_STORE);
        EXPECT_EQ(q.hub().CopyAttributeArguments(RSM_ATTR_STORE, &q.mut()), 1);
        EXPECT_EQ(q.hub().CopyAttributeArguments(RSM_ATTR_GET, &q.mut()), 1);
        EXPECT_EQ(q.hub().CopyAttributeArguments(DEVICE_BEEP_CONTROL, &q.mut()), 0);
        EXPECT_EQ(q.hub().CopyAttributeArguments(RSM_ATTR_SET, nullptr), 1);
    }
}

// A request whose items the command cannot take is refused; releasing it afterwards
// clears every value it read, whatever list it is.
TEST(FreeGlobalBuffers, RefusedRequestsLeaveNoValueBehind) {
    // Hides the outer Case inside this test. A status of 0 means that the text reads correctly and
    // that the copy is the step expected to refuse it.
    struct Case {
        const char* what;
        std::u16string text;
        int32_t opcode;
        int32_t status;  // of reading
    };
    // String values are used because each one owns a BSTR that the platform counts. An entry of
    // type B holds no allocation, so failing to clear it would go unnoticed here.
    const std::u16string twoStrings = Attr(u"1", u"S", u"one") + Attr(u"2", u"S", u"two");
    const Case cases[] = {
        {"5001 with attribute entries", AttrList(twoStrings), RSM_ATTR_GET, 0},
        {"5002 with an attribute entry", AttrList(Attr(u"1", u"S", u"one")), RSM_ATTR_GETNEXT, 0},
        {"6001 with attribute entries", AttrList(twoStrings), SET_ACTION_SEQUENCE, 0},
        {"5004 with entries then numbers", AttrList(twoStrings + u"5"), RSM_ATTR_SET,
         ERROR_INVALID_INXML},
        {"5004 with an entry that does not convert",
         AttrList(twoStrings + Attr(u"3", u"B", u"300")), RSM_ATTR_SET, ERROR_XML_INVALID_ARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto blocks = plat::global_alloc_stats().live_blocks;
        const auto strings = plat::bstr_stats().live;
        {
            Request q(c.text, c.opcode);
            ASSERT_EQ(q.status, c.status);
            // Together with the string count below, this makes sure that there is something to
            // release. Without it the comparisons at the end would also pass for a reader that had
            // stored nothing.
            ASSERT_NE(q.r().pArgList, nullptr);
            EXPECT_GT(plat::bstr_stats().live, strings);
            // Requests refused during reading skip the copy and go straight to release. In the
            // last case two strings are already stored when the value 300 fails to fit a byte.
            if (q.status == 0) {
                EXPECT_EQ(q.hub().CopyAttributeArguments(c.opcode, &q.mut()), 1);
            }
            q.hub().FreeGlobalBuffers(c.opcode, nullptr, &q.mut());
            // The pointer has to be null after the release, because the Request destructor runs
            // next and would otherwise clear and free the same list again.
            EXPECT_EQ(q.r().pArgList, nullptr);
        }
        EXPECT_EQ(plat::bstr_stats().live, strings);
        EXPECT_EQ(plat::global_alloc_stats().live_blocks, blocks);
    }
}

// A list of attribute numbers is only numbers: released, none of it is taken for a value,
// even when its bytes read like a string entry.
TEST(FreeGlobalBuffers, ANumberListIsNeverClearedAsValues) {
    for (int32_t opcode : {RSM_ATTR_GET, SET_ACTION_SEQUENCE}) {
        SCOPED_TRACE(opcode);
        // Twenty distinct numbers of 2 bytes make 40 bytes, the size of one AttributeEntry. They
        // have to differ, because repeats would be dropped and the list would be too short for the
        // overlay below.
        std::u16string numbers = u"1";
        for (int n = 2; n <= 20; ++n) numbers += u"," + plat::to_utf16(std::to_string(n));
        Request q(AttrList(numbers), opcode);
        ASSERT_EQ(q.status, 0);
        ASSERT_EQ(q.hub().CopyAttributeArguments(opcode, &q.mut()), 0);
        ASSERT_EQ(q.r().wArgListCount, 20);
        // This string belongs to the test. The list will hold its pointer only as disguised number
        // bytes, so a release that looked for values there would free it.
        BSTR owned = plat::alloc_bstr(u"the caller's own string");
        AttributeEntry lookalike{};
        lookalike.vValue.vt = VT_BSTR;
        lookalike.vValue.bstrVal = owned;
        // Ties the count of 20 to the size of an entry: if the struct grows or shrinks,
        // compilation stops here instead of the copy below overrunning the list or filling it
        // partly.
        static_assert(sizeof lookalike == 20 * sizeof(int16_t));
        std::memcpy(q.mut().ArgNumbers(), &lookalike, sizeof lookalike);
        // Taken after the test's own string was allocated, so an unchanged count means that the
        // string is still live.
        const auto strings = plat::bstr_stats().live;
        const auto blocks = plat::global_alloc_stats().live_blocks;
        q.hub().FreeGlobalBuffers(opcode, nullptr, &q.mut());
        EXPECT_EQ(q.r().pArgList, nullptr);
        // Exactly one block goes, the list itself.
        EXPECT_EQ(plat::global_alloc_stats().live_blocks, blocks - 1);
        const bool untouched = plat::bstr_stats().live == strings;
        EXPECT_TRUE(untouched) << "a number was freed as a string";
        // If the release did free the string, freeing it again here would corrupt the heap and
        // hide the reported failure behind a crash.
        if (untouched) SysFreeString(owned);
    }
}

// Calls the conversion without the reader, so the test fills in the fields it takes its input
// from: the text pointer, the type letter and the attribute number.
TEST(ConvertAttributeValue, DirectCalls) {
    TestHub hub;
    CommandRequest request{};
    EXPECT_FALSE(hub.ConvertAttributeValue(nullptr, 0));
    // Indexes run from 0 to 2047, which matches the 2048 attributes a request may have, so 2048 is
    // the first one refused.
    EXPECT_FALSE(hub.ConvertAttributeValue(&request, 2048));
    std::u16string value = u"";
    // The request borrows this buffer, so value has to stay alive and unmoved until the conversion
    // has run.
    request.pwszCurValue = value.data();
    request.wszCurType[0] = u'D';
    request.wCurAttribNum = 12;
    ASSERT_TRUE(hub.ConvertAttributeValue(&request, 0));  // digits-only accepts empty text
    // The request started with a null list, so the first successful conversion is what allocates
    // it.
    ASSERT_NE(request.pArgList, nullptr);
    EXPECT_EQ(request.ArgEntries()[0].vValue.vt, VT_UI4);
    EXPECT_EQ(request.ArgEntries()[0].vValue.ulVal, 0u);
    request.wszCurType[0] = u'Z';
    EXPECT_FALSE(hub.ConvertAttributeValue(&request, 1));
    // An unsigned number owns nothing, so freeing the block is enough and the entry needs no
    // VariantClear.
    GlobalFree(request.pArgList);
}

// A string value goes as the platform's narrow strings go: a lone surrogate, at either
// end of the range, becomes U+FFFD; any other text, a pair too, stays as it is.
TEST(ConvertAttributeValue, AStringChangesOnlyWhereItHasALoneSurrogate) {
    const struct {
        const char* name;
        std::u16string in;
        std::u16string out;
    } cases[] = {
        {"plain", u"abc\u00e9", u"abc\u00e9"},
        {"a pair", u"a\U0001F600b", u"a\U0001F600b"},
        {"first high surrogate", u"a" + std::u16string(1, char16_t{0xD800}) + u"b", u"a\uFFFDb"},
        {"last low surrogate", u"a" + std::u16string(1, char16_t{0xDFFF}), u"a\uFFFD"},
        {"just outside the range", u"\uD7FF\uE000", u"\uD7FF\uE000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestHub hub;
        // A new request for each case starts without a list, so index 0 is written into a fresh
        // block and no earlier string is overwritten.
        CommandRequest request{};
        std::u16string value = c.in;
        request.pwszCurValue = value.data();
        request.wszCurType[0] = u'S';
        ASSERT_TRUE(hub.ConvertAttributeValue(&request, 0));
        VARIANT& v = request.ArgEntries()[0].vValue;
        EXPECT_EQ(v.vt, VT_BSTR);
        EXPECT_EQ(plat::bstr_view(v.bstrVal), c.out);
        // The string has to go before the block: v refers to memory inside the list, and once that
        // is freed the BSTR pointer in it can no longer be reached.
        VariantClear(&v);
        GlobalFree(request.pArgList);
    }
}

}  // namespace
