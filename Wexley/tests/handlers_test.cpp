// The SAX handlers: the do-nothing base, the error handler's records, and the readers of
// the attribute-number list, the attribute values and the scan data, each against the
// service's own documents and a table of malformed ones.
#include <functional>
#include <map>

#include "AttribListHandler.h"
#include "MOFPropertiesHandler.h"
#include "ScanDataHandler.h"
#include "service_documents.h"
#include "wexley_test_support.h"

namespace {

using namespace wexley_test;
using service_docs::AttributeValue;
using service_docs::Scanner;

using Handlers = WexleyTest;

// Counts the hooks the provider's handlers override.
struct ThreeCallbacks final : CContentHandlerImpl {
    int starts = 0, ends = 0, chars = 0;
    // The names and texts are ignored: the counts alone show that the base passes elements and
    // characters on to its hooks.
    void OnStartElement(std::u16string_view) override { ++starts; }
    void OnEndElement(std::u16string_view) override { ++ends; }
    void OnCharacters(std::u16string_view) override { ++chars; }
};

TEST_F(Handlers, TheBaseAcceptsEveryCallback) {
    ThreeCallbacks h;
    // The declaration, the processing instruction, the namespace prefix and the CDATA section lead
    // to callbacks that this handler does not override. The parse succeeds only if the base
    // accepts them.
    ASSERT_EQ(Parse(&h,
                    u"<?xml version=\"1.0\"?><?pi x?><a xmlns:n=\"urn:n\"><n:b>t</n:b>"
                    u"<![CDATA[c]]></a>"),
              S_OK);
    EXPECT_EQ(h.starts, 2);
    EXPECT_EQ(h.ends, 2);
    // A SAX reader may deliver one text in several pieces, so the count has a lower bound only.
    // "t" and "c" are separated by an end tag and make at least two calls.
    EXPECT_GE(h.chars, 2);
    void* p = nullptr;
    EXPECT_EQ(h.QueryInterface(IID_IUnknown, &p), S_OK);
    // Both supported interfaces give the same pointer, the content handler's own.
    EXPECT_EQ(p, static_cast<ISAXContentHandler*>(&h));
    EXPECT_EQ(h.QueryInterface(IID_ISAXContentHandler, &p), S_OK);
    EXPECT_EQ(p, static_cast<ISAXContentHandler*>(&h));
    // The pointer still holds the handler from the query before, so the null check after this
    // proves that a refused query clears it.
    EXPECT_EQ(h.QueryInterface(IID_ISAXErrorHandler, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(h.QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    // The handler is not reference counted: both calls give 0, and it can live on the stack
    // because Release does not delete it.
    EXPECT_EQ(h.AddRef(), 0u);
    EXPECT_EQ(h.Release(), 0u);
}

// A locator with a constant position, for calling the error handler without a reader. It lives on
// the stack, so its reference calls do nothing but return 1.
struct FixedLocator final : ISAXLocator {
    int line, column;
    FixedLocator(int l, int c) : line(l), column(c) {}
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT getColumnNumber(int* c) override {
        *c = column;
        return S_OK;
    }
    HRESULT getLineNumber(int* l) override {
        *l = line;
        return S_OK;
    }
};

TEST_F(Handlers, ErrorHandlerWritesOneRecordPerReport) {
    OpenLogFile();
    CErrorHandlerImpl errors;
    FixedLocator at(12, 7);
    // Each report returns S_OK, whatever code it was given: the handler records an error and does
    // not pass it on.
    EXPECT_EQ(errors.error(&at, u"X", E_FAIL), S_OK);
    EXPECT_EQ(errors.fatalError(&at, u"X", E_FAIL), S_OK);
    EXPECT_EQ(errors.ignorableWarning(&at, u"X", S_OK), S_OK);
    EXPECT_EQ(errors.fatalError(&at, u"", E_FAIL), S_OK);
    // The text starts with a digit to pin the layout: nothing separates column 7 from it, which
    // gives "12,73". The line feed is written as carriage return and line feed.
    EXPECT_EQ(errors.error(&at, u"3 and\nmore", E_FAIL), S_OK);
    // Without a locator the position is 0,0, and a null text is written as an empty one.
    EXPECT_EQ(errors.fatalError(nullptr, nullptr, E_FAIL), S_OK);
    EXPECT_EQ(Messages(), (std::vector<std::string>{
                              "Error in xml: line, column, desc  = 12,7X",
                              "Fatal Error in xml: line = 12, Column = 7, desc = X",
                              "Warning in xml: line, column, desc  = 12,7X",
                              "Fatal Error in xml: line = 12, Column = 7, desc = ",
                              "Error in xml: line, column, desc  = 12,73 and\r\nmore",
                              "Fatal Error in xml: line = 0, Column = 0, desc = ",
                          }));
    // Messages() gives the texts alone, so the method name and the thread id have to be looked for
    // in the whole log.
    EXPECT_NE(Log().find(" CErrorHandlerImpl::ignorableWarning tid = "), std::string::npos);
    EXPECT_EQ(errors.AddRef(), 0u);
    EXPECT_EQ(errors.Release(), 0u);

    // It is its own IUnknown and answers for no other interface.
    void* p = nullptr;
    for (REFIID own : {IID_IUnknown, IID_ISAXErrorHandler}) {
        // Cleared on each pass, so that the second query cannot pass on the pointer left by the
        // first.
        p = nullptr;
        EXPECT_EQ(errors.QueryInterface(own, &p), S_OK);
        EXPECT_EQ(p, static_cast<ISAXErrorHandler*>(&errors));
    }
    EXPECT_EQ(errors.QueryInterface(IID_ISAXContentHandler, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(errors.QueryInterface(IID_IUnknown, nullptr), E_POINTER);

    // The reader's fatal error of a document cut off on its second line.
    ThreeCallbacks h;
    EXPECT_EQ(Parse(&h, u"<a>\n<b>"), XML_E_UNEXPECTEDEOF);
    const std::string last = Messages().back();
    // Looking for the text at position 0 alone makes this a test of the beginning. The column
    // after it is left open.
    EXPECT_EQ(last.rfind("Fatal Error in xml: line = 2, Column = ", 0), 0u) << last;
}

// ---- Supported attributes ----------------------------------------------------------

std::vector<int32_t> Numbers(std::u16string_view text) {
    // The handler writes into this map through a pointer, so the map is declared first and
    // outlives it.
    SupportedAttribMap map;
    CAttribListHandler h(&map);
    // The result of the parse is not checked here; the tests compare just the numbers collected.
    Parse(&h, text);
    std::vector<int32_t> out;
    for (auto [n, supported] : map) {
        EXPECT_TRUE(supported);
        out.push_back(n);
    }
    return out;
}

TEST_F(Handlers, SupportedAttributesOfTheServiceReply) {
    service_docs::Service service;
    // The number 2 is sent twice and comes back once, and the list returns in ascending order.
    // 65535 is the largest number accepted; the next test has 65536 refused.
    const auto reply = service.AttributeNumbers(Scanner{}, {533, 0, 1, 2, 2, 65535, 20009});
    EXPECT_EQ(Numbers(reply), (std::vector<int32_t>{0, 1, 2, 533, 20009, 65535}));
}

TEST_F(Handlers, SupportedAttributesTakeOnlyNumbers) {
    // White space around a number is dropped, and its digits are joined over character references
    // and inner elements, so "1" and "2" give 12. An entry that is empty, negative, too large or
    // has letters is skipped without ending the list: the 4 after five such entries is found. The
    // names attrib_list and attribute must match as a whole.
    const std::pair<std::u16string, std::vector<int32_t>> cases[] = {
        {u"<attrib_list><attribute> 12\r\n</attribute></attrib_list>", {12}},
        {u"<attrib_list><attribute>1&#50;</attribute></attrib_list>", {12}},
        {u"<attrib_list><attribute>1<b>2</b></attribute></attrib_list>", {12}},
        {u"<response><opcode>5000</opcode></response>", {}},
        {u"<r><attribute>7</attribute></r>", {}},
        {u"<attrib_list><attribute></attribute><attribute>x</attribute>"
         u"<attribute>-5</attribute><attribute>12ab</attribute><attribute>65536</attribute>"
         u"<attribute>4</attribute></attrib_list>",
         {4}},
        {u"<attrib_listX><attribute>3</attribute></attrib_listX>", {}},
        {u"<attrib_list><attributes>3</attributes><attribute>5</attribute></attrib_list>", {5}},
    };
    for (const auto& [text, numbers] : cases)
        EXPECT_EQ(Numbers(text), numbers) << plat::to_utf8(text);
}

// ---- Attribute values into the property record -------------------------------------

MOFProperties Record(std::u16string_view text, HRESULT expected = S_OK) {
    MOFProperties record;
    CMOFPropertiesHandler h(&record);
    EXPECT_EQ(Parse(&h, text), expected);
    // The record is returned after a failed parse too, so a test can look at what was read before
    // the error.
    return record;
}

std::u16string List(std::u16string_view attributes) {
    return u"<attrib_list>" + std::u16string(attributes) + u"</attrib_list>";
}

std::u16string Attr(std::u16string_view id, std::u16string_view value) {
    // The value is inserted without escaping, which lets a case pass references such as an
    // ampersand entity to the handler.
    return u"<attribute><id>" + std::u16string(id) +
           u"</id><name></name><datatype>S</datatype><permission>R</permission><value>" +
           std::u16string(value) + u"</value></attribute>";
}

TEST_F(Handlers, PropertiesOfTheServiceReply) {
    std::vector<AttributeValue> values;
    for (const MOFAttribute& a : MOFAttributeTable()) {
        switch (a.kind) {
            case MOFKind::Text:
                // The leading blank and the markup characters test the way through the writer and
                // back: the blank must be trimmed, and the characters must arrive unescaped.
                values.push_back({static_cast<uint16_t>(a.id), 'S',
                                  u" " + std::u16string(a.property) + u" <&>", 0});
                break;
            case MOFKind::Switch:
                values.push_back({static_cast<uint16_t>(a.id), 'F', u"", a.id % 2});
                break;
            case MOFKind::Number:
                // The remainder keeps the value below 200 and mostly different between attributes:
                // 518 gives 118, 140 stays 140.
                values.push_back({static_cast<uint16_t>(a.id), 'B', u"", a.id % 200});
                break;
        }
    }
    service_docs::Service service;
    const MOFProperties record = Record(service.AttributeValues(Scanner{}, values));
    for (const MOFAttribute& a : MOFAttributeTable()) {
        SCOPED_TRACE(plat::to_utf8(a.property));
        switch (a.kind) {
            case MOFKind::Text:
                // The table holds pointers to members: text attributes are reached through a.text,
                // switches and numbers through a.value.
                EXPECT_EQ(record.*(a.text), std::u16string(a.property) + u" <&>");
                break;
            case MOFKind::Switch:
                EXPECT_EQ(record.*(a.value), a.id % 2);
                break;
            case MOFKind::Number:
                EXPECT_EQ(record.*(a.value), a.id % 200);
                break;
        }
    }
}

TEST_F(Handlers, PropertiesOfMalformedReplies) {
    struct Case {
        const char* what;
        std::u16string text;
        std::function<void(const MOFProperties&)> check;
    };
    const Case cases[] = {
        {"padded id and value", List(Attr(u" 533 ", u"\r\n  Model 1 \t")),
         [](const MOFProperties& r) { EXPECT_EQ(r.PartNumber, u"Model 1"); }},
        {"value in chunks", List(Attr(u"534", u"A&amp;B&#67;")),
         [](const MOFProperties& r) { EXPECT_EQ(r.SerialNumber, u"A&BC"); }},
        {"empty values", List(Attr(u"1", u"") + Attr(u"145", u" ") + Attr(u"535", u"")),
         [](const MOFProperties& r) {
             // An empty value depends on the kind of attribute: -1 for a switch, 0 for a number,
             // empty for a text.
             EXPECT_EQ(r.UPCA, -1);
             EXPECT_EQ(r.BeeperFreq, 0);
             EXPECT_EQ(r.DateOfManufacture, u"");
         }},
        {"id without a number is attribute 0", List(Attr(u"x", u"True")),
         [](const MOFProperties& r) { EXPECT_EQ(r.Code39, 1); }},
        {"the later of two wins", List(Attr(u"128", u"True") + Attr(u"128", u"maybe")),
         [](const MOFProperties& r) { EXPECT_EQ(r.LowPowerMode, -1); }},
        {"a second id ends the reading",
         List(u"<attribute><id>1</id><id>2</id><value>True</value></attribute>" +
              Attr(u"4", u"True")),
         [](const MOFProperties& r) {
             // Neither id gets the value, and the well-formed attribute 4 that follows is not read
             // either.
             EXPECT_EQ(r.UPCA, -1);
             EXPECT_EQ(r.UPCE, -1);
             EXPECT_EQ(r.EAN8, -1);
         }},
        {"an attribute without value ends the reading",
         List(Attr(u"3", u"True") + u"<attribute><id>1</id></attribute>" + Attr(u"4", u"True")),
         [](const MOFProperties& r) {
             // Attribute 3 came before the incomplete one and keeps its value; attribute 4 comes
             // after it and is lost.
             EXPECT_EQ(r.EAN13, 1);
             EXPECT_EQ(r.EAN8, -1);
         }},
        {"an attribute without children maps nothing",
         List(Attr(u"1", u"True") + u"<attribute/>" + Attr(u"4", u"False")),
         [](const MOFProperties& r) {
             // An empty attribute element, unlike one with an id but no value, does not end the
             // reading: attribute 4 still arrives as 0.
             EXPECT_EQ(r.UPCA, 1);
             EXPECT_EQ(r.EAN8, 0);
         }},
        {"names are whole",
         List(u"<attribute><id>1</id><val>True</val></attribute>" + Attr(u"4", u"True")),
         [](const MOFProperties& r) {
             // The element val is not taken for value, so attribute 1 counts as having none, and
             // that ends the reading before attribute 4.
             EXPECT_EQ(r.UPCA, -1);
             EXPECT_EQ(r.EAN8, -1);
         }},
        {"a prefix is not part of the name",
         List(u"<attribute xmlns:x=\"urn:x\"><x:id>1</x:id><x:value>TRUE</x:value></attribute>"),
         [](const MOFProperties& r) { EXPECT_EQ(r.UPCA, 1); }},
        {"numbers as the run time reads them",
         List(Attr(u"145", u"2500") + Attr(u"140", u"-3") + Attr(u"136", u"12ab") +
              Attr(u"77", u"abc") + Attr(u"78", u"99999999999")),
         [](const MOFProperties& r) {
             // Reading stops at the first character that is no digit: "12ab" gives 12 and "abc"
             // gives 0. A number too large for 32 bits is held at the maximum, 2147483647.
             EXPECT_EQ(r.BeeperFreq, 2500);
             EXPECT_EQ(r.BeeperVolume, -3);
             EXPECT_EQ(r.LaserOnTime, 12);
             EXPECT_EQ(r.SecurityLevel, 0);
             EXPECT_EQ(r.RedundancyLevel, 2147483647);
         }},
        {"unknown numbers change nothing", List(Attr(u"999", u"1") + Attr(u"-1", u"True")),
         [](const MOFProperties& r) {
             // These are the start values of a record: -1 for a switch and an empty text.
             EXPECT_EQ(r.Code39, -1);
             EXPECT_EQ(r.PartNumber, u"");
         }},
        {"an empty list", List(u""), [](const MOFProperties& r) { EXPECT_EQ(r.RasterMode, 255); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Record expects S_OK, so these cases are well-formed XML whose content is unusual.
        c.check(Record(c.text));
    }
    // A reply cut off keeps what was read before.
    const MOFProperties cut =
        Record(u"<attrib_list>" + Attr(u"533", u"M") + u"<attribute><id>534</id><value>S",
               XML_E_UNEXPECTEDEOF);
    EXPECT_EQ(cut.PartNumber, u"M");
    // The value was still open when the text ended, so the "S" read so far is not stored.
    EXPECT_EQ(cut.SerialNumber, u"");
}

TEST_F(Handlers, SwitchWords) {
    MOFProperties record;
    CMOFPropertiesHandler h(&record);
    // The whole word is compared without regard to case. The digits 1 and 0 are no switch words,
    // and blanks are not trimmed here, so " True" gives -1.
    const std::pair<std::u16string, int32_t> cases[] = {
        {u"True", 1},   {u"tRUE", 1},   {u"False", 0}, {u"fALSE", 0}, {u"1", -1},
        {u"0", -1},     {u"yes", -1},   {u"T", -1},    {u"Tru", -1},  {u"True.", -1},
        {u"Tr ue", -1}, {u" True", -1}, {u"", -1},
    };
    for (const auto& [text, value] : cases) {
        // The start value 99 shows that the field is written even for an unknown word.
        int32_t field = 99;
        h.ParseBoolValue(&field, text);
        EXPECT_EQ(field, value) << plat::to_utf8(text);
    }
}

// ---- Scan data ---------------------------------------------------------------------

struct Scan {
    std::u16string type, label, model, serial;
    bool operator==(const Scan&) const = default;
};

Scan ScanOf(std::u16string_view text, HRESULT expected = S_OK) {
    CScanDataHandler h;
    EXPECT_EQ(Parse(&h, text), expected);
    return {h.DataType(), h.DataLabel(), h.ModelNumber(), h.SerialNumber()};
}

TEST_F(Handlers, ScanDataOfTheServiceEvent) {
    service_docs::Service service;
    // Each character of the label becomes its own hexadecimal number, with blanks between them;
    // the blank inside the model number is kept.
    const auto event = service.Barcode(Scanner{3, "DS 8178", "S1"}, 8, "ABC");
    EXPECT_EQ(ScanOf(event), (Scan{u"8", u"0x41 0x42 0x43", u"DS 8178", u"S1"}));
}

TEST_F(Handlers, ScanDataOfOtherDocuments) {
    // Text is trimmed when its element closes. A repeated element adds to the same field: "1",
    // then " 2 " appended and trimmed, gives "1 2". A child element ends the collecting: " 1 "
    // stays untrimmed and the text after the child is lost. Names must match as a whole, and a
    // prefix is ignored.
    const std::pair<std::u16string, Scan> cases[] = {
        {u"<scandata><datatype>1&#50;</datatype><datalabel/></scandata>", {u"12", u"", u"", u""}},
        {u"<scandata><datatype> 1 </datatype><datatype> 2 </datatype></scandata>",
         {u"1 2", u"", u"", u""}},
        {u"<scandata><datatype> 1 <x/>2</datatype><modelnumber> M </modelnumber></scandata>",
         {u" 1 ", u"", u"M", u""}},
        {u"<scandata><datatype> 1 <datalabel> 2 </datalabel> 3</datatype></scandata>",
         {u" 1 ", u"2", u"", u""}},
        {u"<scandata><data>7</data><s>8</s><se>X</se><datatypes>9</datatypes></scandata>",
         {u"", u"", u"", u""}},
        {u"<scandata xmlns:x=\"urn:x\"><x:datatype>5</x:datatype><GUID>g</GUID>"
         u"<rawdata>0x41</rawdata></scandata>",
         {u"5", u"", u"", u""}},
    };
    for (const auto& [text, scan] : cases) EXPECT_EQ(ScanOf(text), scan) << plat::to_utf8(text);
    // A document cut off keeps what was collected; the open element's text untrimmed.
    EXPECT_EQ(
        ScanOf(u"<scandata><modelnumber> M </modelnumber><serialnumber> S", XML_E_UNEXPECTEDEOF),
        (Scan{u"", u"", u"M", u" S"}));
}

}  // namespace
