/*
 * Feeds XML documents to the reader and checks the nodes it reports and the result that ends the
 * reading. ReadAll turns a whole document into one line of text, built with Name, Value and
 * Attributes, so an expected parse can be written as a short string beside its HRESULT. Each table
 * entry runs twice, from a stream made by MakeStream and from OneByteStream, and must give the
 * same outcome. Other tests cover a long generated document, cursor moves, properties, repeated
 * errors and a stream over a real file.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/io.h"
#include "xml_internal.h"
#include "xml_test_support.h"

using namespace xmltest;

namespace {

// A stream that hands out one byte per read, as a slow pipe may.
class OneByteStream final : public plat::com::Object<OneByteStream, ISequentialStream> {
public:
    explicit OneByteStream(std::string bytes) : bytes_(std::move(bytes)) {}
    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
        // With cb 100 and data left, this gives one byte and S_FALSE. A reader that took S_FALSE
        // for the end of input would stop after the first byte; only a count of 0 means the end.
        const ULONG n = (cb > 0 && at_ < bytes_.size()) ? 1 : 0;
        if (n) static_cast<char*>(pv)[0] = bytes_[at_++];
        if (pcbRead) *pcbRead = n;
        return n == cb ? S_OK : S_FALSE;
    }
    HRESULT Write(const void*, ULONG, ULONG*) override { return STG_E_ACCESSDENIED; }

private:
    std::string bytes_;
    std::size_t at_ = 0;
};

std::string Name(IXmlReader* r) {
    LPCWSTR s = nullptr;
    UINT n = 0;
    r->GetQualifiedName(&s, &n);
    return Utf8(s, n);
}

std::string Value(IXmlReader* r) {
    LPCWSTR s = nullptr;
    UINT n = 0;
    r->GetValue(&s, &n);
    return Utf8(s, n);
}

// Walks the cursor over the attributes, where Name and Value describe the attribute, and then
// returns it to the element; without that last move the caller would go on reading an attribute.
// Two attributes give {x=1,y=2}, none gives an empty string.
std::string Attributes(IXmlReader* r) {
    std::string out;
    for (HRESULT hr = r->MoveToFirstAttribute(); hr == S_OK; hr = r->MoveToNextAttribute()) {
        out += out.empty() ? "{" : ",";
        out += Name(r) + "=" + Value(r);
    }
    r->MoveToElement();
    return out.empty() ? out : out + "}";
}

// Every node of a document as one line of text, and the result that ended the reading.
struct Outcome {
    std::string trace;
    HRESULT hr;
};

Outcome ReadAll(IUnknown* stream, LONG_PTR dtd) {
    Com<IXmlReader> r;
    EXPECT_EQ(CreateXmlReader(IID_IXmlReader, r.put_void(), nullptr), S_OK);
    EXPECT_EQ(r->SetProperty(XmlReaderProperty_DtdProcessing, dtd), S_OK);
    EXPECT_EQ(r->SetInput(stream), S_OK);
    Outcome out{"", S_OK};
    XmlNodeType type;
    // The loop ends on S_FALSE at the end of the document as well as on an error, and keeps that
    // result for the caller.
    while ((out.hr = r->Read(&type)) == S_OK) {
        if (!out.trace.empty()) out.trace += ' ';
        switch (type) {
            case XmlNodeType_Element:
                // C++ does not fix the order in which these operands are evaluated; the result
                // holds because Attributes leaves the cursor back on the element.
                out.trace +=
                    "<" + Name(r.get()) + Attributes(r.get()) + (r->IsEmptyElement() ? "/>" : ">");
                break;
            case XmlNodeType_EndElement:
                out.trace += "</" + Name(r.get()) + ">";
                break;
            case XmlNodeType_Text:
                out.trace += "T(" + Value(r.get()) + ")";
                break;
            case XmlNodeType_Whitespace:
                out.trace += "W";
                break;
            case XmlNodeType_CDATA:
                out.trace += "C(" + Value(r.get()) + ")";
                break;
            case XmlNodeType_Comment:
                out.trace += "M(" + Value(r.get()) + ")";
                break;
            case XmlNodeType_ProcessingInstruction:
                out.trace += "P(" + Name(r.get()) + ":" + Value(r.get()) + ")";
                break;
            case XmlNodeType_DocumentType:
                out.trace += "D(" + Name(r.get()) + ")";
                break;
            case XmlNodeType_XmlDeclaration:
                out.trace += "X" + Attributes(r.get());
                break;
            default:
                out.trace += "?";
                break;
        }
    }
    // The Read that ends the loop must also set type to None, on errors as well as at the end.
    EXPECT_EQ(type, XmlNodeType_None);
    return out;
}

Outcome ReadAll(std::string_view bytes, LONG_PTR dtd = DtdProcessing_Prohibit) {
    Com<IStream> stream;
    MakeStream(bytes, stream);
    return ReadAll(stream.get(), dtd);
}

std::string Utf16Le(std::u16string_view text, bool bom) {
    std::string out = bom ? std::string("\xFF\xFE", 2) : std::string();
    for (char16_t c : text) {
        // Low byte first: U+20AC becomes AC 20. A character above U+FFFF is already two units in
        // the view, so it needs no special case.
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
    return out;
}

struct ReadCase {
    const char* what;
    std::string input;
    LONG_PTR dtd;
    // The nodes reported before hr ended the reading, in the notation of ReadAll; for an error
    // case this is the part before the fault.
    std::string trace;
    HRESULT hr;
};

// googletest calls this to print a parameter; the short name keeps a document of 100000 characters
// out of the output.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.what;
}

class ReaderCases : public testing::TestWithParam<ReadCase> {};

TEST_P(ReaderCases, NodesThenResult) {
    const ReadCase& c = GetParam();
    Outcome got = ReadAll(c.input, c.dtd);
    EXPECT_EQ(got.trace, c.trace) << c.what;
    EXPECT_EQ(got.hr, c.hr) << c.what;
}

// The same nodes when the stream hands out one byte per read.
TEST_P(ReaderCases, NodesThenResultOneByteAtATime) {
    const ReadCase& c = GetParam();
    auto stream = plat::com::make<OneByteStream>(c.input);
    Outcome got = ReadAll(stream.get(), c.dtd);
    EXPECT_EQ(got.trace, c.trace) << c.what;
    EXPECT_EQ(got.hr, c.hr) << c.what;
}

const std::string kBig(100000, 'x');

// References are resolved once: x&amp;#38;y&#38; becomes x&#38;y& and the new &#38; is not read
// again. Namespace declarations are reported as ordinary attributes. With DtdProcessing_Parse a
// document type is reported as D(r), but what it declares has no effect on content: a use of a
// declared entity ends in WC_E_UNDECLAREDENTITY, and a default attribute does not appear in the
// trace.
INSTANTIATE_TEST_SUITE_P(
    Table, ReaderCases,
    testing::Values(
        ReadCase{"every node kind",
                 "<a x=\"1\" y='&amp;&lt;'>t&amp;u<b/><![CDATA[c<]]><!--k--><?pi d?></a>",
                 DtdProcessing_Prohibit, "<a{x=1,y=&<}> T(t&u) <b/> C(c<) M(k) P(pi:d) </a>",
                 S_FALSE},
        ReadCase{"declaration", "<?xml version=\"1.0\" encoding='UTF-8'?>\r\n<r></r>",
                 DtdProcessing_Prohibit, "X{version=1.0,encoding=UTF-8} <r> </r>", S_FALSE},
        ReadCase{"declaration after a byte order mark", "\xEF\xBB\xBF<?xml version=\"1.0\"?><r/>",
                 DtdProcessing_Prohibit, "X{version=1.0} <r/>", S_FALSE},
        ReadCase{"declaration in UTF-16",
                 Utf16Le(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><r/>", true),
                 DtdProcessing_Prohibit, "X{version=1.0,encoding=UTF-16} <r/>", S_FALSE},
        ReadCase{"processing instruction that is not a declaration", "<?xml-stylesheet a?><r/>",
                 DtdProcessing_Prohibit, "P(xml-stylesheet:a) <r/>", S_FALSE},
        ReadCase{"whitespace and text", "<r>\n <a/>\n x </r>", DtdProcessing_Prohibit,
                 "<r> W <a/> T(\n x ) </r>", S_FALSE},
        ReadCase{"character references", "<r>&#x41;&#66;&quot;&apos;&gt;</r>",
                 DtdProcessing_Prohibit, "<r> T(AB\"'>) </r>", S_FALSE},
        ReadCase{"ampersand escapes in attributes", "<r a=\"x&amp;#38;y&#38;\"/>",
                 DtdProcessing_Prohibit, "<r{a=x&#38;y&}/>", S_FALSE},
        ReadCase{"attribute values are normalised", "<r a=\"1\n2\t3\"/>", DtdProcessing_Prohibit,
                 "<r{a=1 2 3}/>", S_FALSE},
        ReadCase{"namespaces", "<p:r xmlns:p=\"urn:x\" p:a=\"1\"/>", DtdProcessing_Prohibit,
                 "<p:r{xmlns:p=urn:x,p:a=1}/>", S_FALSE},
        ReadCase{"text across input pieces", "<r>" + kBig + "</r>", DtdProcessing_Prohibit,
                 "<r> T(" + kBig + ") </r>", S_FALSE},
        ReadCase{"document type refused", "<!DOCTYPE r><r/>", DtdProcessing_Prohibit, "",
                 WC_E_DTDPROHIBITED},
        ReadCase{"document type reported", "<!DOCTYPE r SYSTEM \"file:///etc/passwd\"><r/>",
                 DtdProcessing_Parse, "D(r) <r/>", S_FALSE},
        ReadCase{"declared entity is not expanded", "<!DOCTYPE r [<!ENTITY a \"xxx\">]><r>&a;</r>",
                 DtdProcessing_Parse, "D(r)", WC_E_UNDECLAREDENTITY},
        ReadCase{"parameter entity", "<!DOCTYPE r [%p;]><r/>", DtdProcessing_Parse, "D(r)",
                 WC_E_UNDECLAREDENTITY},
        ReadCase{"entity in an attribute",
                 "<!DOCTYPE r [<!ENTITY a \"x\"><!ENTITY b \"&a;&a;&a;&a;\">]><r v=\"&b;\"/>",
                 DtdProcessing_Parse, "D(r)", WC_E_UNDECLAREDENTITY},
        ReadCase{"declared defaults are not applied",
                 "<!DOCTYPE r [<!ATTLIST r d CDATA \"dflt\">]><r a=\"1\"/>", DtdProcessing_Parse,
                 "D(r) <r{a=1}/>", S_FALSE},
        ReadCase{"undeclared entity", "<r>&nbsp;</r>", DtdProcessing_Prohibit, "<r>",
                 WC_E_UNDECLAREDENTITY},
        ReadCase{"end tag does not match", "<a><b></a>", DtdProcessing_Prohibit, "<a> <b>",
                 WC_E_SYNTAX},
        ReadCase{"input ends inside an element", "<a>text", DtdProcessing_Prohibit, "<a>",
                 MX_E_INPUTEND},
        ReadCase{"second root", "<a/><b/>", DtdProcessing_Prohibit, "<a/>", WC_E_SYNTAX},
        ReadCase{"empty input", "", DtdProcessing_Prohibit, "", MX_E_INPUTEND},
        ReadCase{"character reference to a control", "<r>&#1;</r>", DtdProcessing_Prohibit, "<r>",
                 WC_E_XMLCHARACTER},
        ReadCase{"UTF-16 with byte order mark", Utf16Le(u"<r>\u00e9\u20ac</r>", true),
                 DtdProcessing_Prohibit, "<r> T(\u00e9\u20ac) </r>", S_FALSE},
        ReadCase{"UTF-16 without byte order mark", Utf16Le(u"<r a=\"\u00e9\"/>", false),
                 DtdProcessing_Prohibit, "<r{a=\u00e9}/>", S_FALSE}));

// The input reaches the parser in pieces: a long document of every construct, with
// many names and characters of several bytes, reads the same wherever its pieces end.
TEST(Reader, EveryConstructWhereverTheInputIsCut) {
    std::u16string doc = u"<root>";
    std::string trace = "<root>";
    for (int i = 0; i < 300; ++i) {
        const std::u16string n = plat::to_utf16(std::to_string(i));
        // Padding of 0 to 28 characters changes the length of each round, so over 300 rounds the
        // constructs start at many different offsets and a cut between input pieces can fall
        // inside different ones.
        const std::u16string pad(static_cast<std::size_t>(i % 29), u'p');
        const std::u16string ns = plat::to_utf16(std::to_string(i % 3));
        doc += u"<e" + n + u" a=\"x>y\" b='&amp;\u00e9" + n + u"'>t\u20ac\U0001F600" + pad +
               u"&lt;</e" + n + u"><![CDATA[c]]><!--m--><?pi d?><n:q xmlns:n=\"urn:" + ns +
               u"\" n:k=\"v\"/>";
        const std::string name = "e" + std::to_string(i);
        // Written in decoded form, with the escapes already resolved. For i = 2 the value of b is
        // an ampersand, U+00E9 and 2, and the text ends in pp and a less-than sign. The
        // greater-than sign inside the value of a must not end the tag.
        trace += " <" + name + "{a=x>y,b=&\u00e9" + std::to_string(i) + "}> T(t\u20ac\U0001F600" +
                 std::string(static_cast<std::size_t>(i % 29), 'p') + "<) </" + name +
                 "> C(c) M(m) P(pi:d) <n:q{xmlns:n=urn:" + std::to_string(i % 3) + ",n:k=v}/>";
    }
    doc += u"</root>";
    trace += " </root>";
    // Both encodings must give the same trace. U+1F600 takes four bytes in UTF-8 and a surrogate
    // pair in UTF-16, so a cut can split a character either way.
    for (const std::string& bytes : {plat::to_utf8(doc), Utf16Le(doc, true)}) {
        Outcome got = ReadAll(bytes);
        EXPECT_EQ(got.trace, trace);
        EXPECT_EQ(got.hr, S_FALSE);
    }
}

TEST(Reader, PositionDepthAndAttributeNavigation) {
    Com<IStream> stream;
    MakeStream("<a><b k=\"v\" m=\"w\">t</b></a>", stream);
    Com<IXmlReader> r;
    ASSERT_EQ(CreateXmlReader(IID_IXmlReader, r.put_void(), nullptr), S_OK);
    ASSERT_EQ(r->SetInput(stream.get()), S_OK);
    XmlNodeType t;
    UINT depth = 99, count = 0;
    ASSERT_EQ(r->Read(&t), S_OK);
    r->GetDepth(&depth);
    EXPECT_EQ(depth, 0u);
    ASSERT_EQ(r->Read(&t), S_OK);
    ASSERT_EQ(t, XmlNodeType_Element);
    r->GetDepth(&depth);
    r->GetAttributeCount(&count);
    EXPECT_EQ(depth, 1u);
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(r->MoveToAttributeByName(u"m", nullptr), S_OK);
    r->GetNodeType(&t);
    EXPECT_EQ(t, XmlNodeType_Attribute);
    EXPECT_EQ(Value(r.get()), "w");
    // An attribute counts one level below its element: b is at depth 1, so m is at 2, the same as
    // the text inside b.
    r->GetDepth(&depth);
    EXPECT_EQ(depth, 2u);
    // m is the last attribute, so there is no next one; a missing neighbour or name gives S_FALSE,
    // not an error.
    EXPECT_EQ(r->MoveToNextAttribute(), S_FALSE);
    EXPECT_EQ(r->MoveToAttributeByName(u"zz", nullptr), S_FALSE);
    EXPECT_EQ(r->MoveToElement(), S_OK);
    EXPECT_EQ(Name(r.get()), "b");
    ASSERT_EQ(r->Read(&t), S_OK);
    EXPECT_EQ(t, XmlNodeType_Text);
    r->GetDepth(&depth);
    EXPECT_EQ(depth, 2u);
    EXPECT_EQ(r->MoveToFirstAttribute(), S_FALSE);
    while (r->Read(&t) == S_OK) {
    }
    EXPECT_TRUE(r->IsEOF());
}

TEST(Reader, PropertiesAndMissingInput) {
    Com<IXmlReader> r;
    ASSERT_EQ(CreateXmlReader(IID_IXmlReader, r.put_void(), nullptr), S_OK);
    LONG_PTR v = -1;
    ASSERT_EQ(r->GetProperty(XmlReaderProperty_DtdProcessing, &v), S_OK);
    EXPECT_EQ(v, DtdProcessing_Prohibit);
    ASSERT_EQ(r->GetProperty(XmlReaderProperty_ConformanceLevel, &v), S_OK);
    EXPECT_EQ(v, XmlConformanceLevel_Document);
    EXPECT_EQ(r->SetProperty(XmlReaderProperty_ConformanceLevel, XmlConformanceLevel_Document),
              S_OK);
    // Setting the level already in force succeeds; the fragment level is recognised but not
    // supported, hence E_NOTIMPL, while 7 is no valid value for its property and gives
    // E_INVALIDARG.
    EXPECT_EQ(r->SetProperty(XmlReaderProperty_ConformanceLevel, XmlConformanceLevel_Fragment),
              E_NOTIMPL);
    EXPECT_EQ(r->SetProperty(XmlReaderProperty_DtdProcessing, 7), E_INVALIDARG);
    XmlNodeType t;
    EXPECT_EQ(r->Read(&t), XML_E_NOINPUT);
    Com<IUnknown> writer;
    ASSERT_EQ(CreateXmlWriter(IID_IUnknown, writer.put_void(), nullptr), S_OK);
    // The writer is a valid COM object but not a stream, so SetInput has to turn it down by what
    // it implements.
    EXPECT_EQ(r->SetInput(writer.get()), E_INVALIDARG);
}

TEST(Reader, ErrorStaysAfterTheFault) {
    Com<IStream> stream;
    MakeStream("<a><b></c></a>", stream);
    Com<IXmlReader> r;
    ASSERT_EQ(CreateXmlReader(IID_IXmlReader, r.put_void(), nullptr), S_OK);
    ASSERT_EQ(r->SetInput(stream.get()), S_OK);
    XmlNodeType t;
    EXPECT_EQ(r->Read(&t), S_OK);
    EXPECT_EQ(r->Read(&t), S_OK);
    // The first two reads give a and b; the third meets the end tag c while b is open. Reading
    // again must repeat the error and not resume after it, and a fault must not count as the end
    // of input.
    EXPECT_EQ(r->Read(&t), WC_E_SYNTAX);
    EXPECT_EQ(r->Read(&t), WC_E_SYNTAX);
    EXPECT_FALSE(r->IsEOF());
}

TEST(Reader, ReadsAFileStream) {
    std::u16string path = plat::to_win_path(plat::machine_path("xmltest")) + u"\\doc.xml";
    {
        Com<IStream> out;
        // STGM_CREATE empties a file left by an earlier run, so old bytes cannot trail the new
        // text.
        ASSERT_EQ(SHCreateStreamOnFileW(path.c_str(), STGM_CREATE | STGM_WRITE, out.put()), S_OK);
        std::string text = "<?xml version=\"1.0\"?><m><f>fw.dat</f></m>";
        ULONG put = 0;
        ASSERT_EQ(out->Write(text.data(), static_cast<ULONG>(text.size()), &put), S_OK);
    }
    Com<IStream> in;
    ASSERT_EQ(SHCreateStreamOnFileW(path.c_str(), STGM_READ, in.put()), S_OK);
    Outcome got = ReadAll(in.get(), DtdProcessing_Prohibit);
    EXPECT_EQ(got.trace, "X{version=1.0} <m> <f> T(fw.dat) </f> </m>");
    EXPECT_EQ(got.hr, S_FALSE);
}

}  // namespace
