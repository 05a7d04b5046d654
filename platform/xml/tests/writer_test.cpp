/*
 * Checks the XML writer by comparing the exact bytes it leaves in a memory stream, and once by
 * parsing them again with the reader. Most tests build a document through a small fixture that
 * ties a writer to a growable stream and flushes before handing out the text. The cases cover
 * layout, escaping, namespaces, refused calls and an output that runs full. Call order matters
 * throughout: options come before the first output, and attributes before any content of their
 * element.
 */
#include <gtest/gtest.h>

#include <string>

#include "xml_test_support.h"

using namespace xmltest;

namespace {

struct Writer {
    Com<IStream> stream;
    Com<IXmlWriter> w;
    // Uses EXPECT because the ASSERT macros return from the function, which a constructor or a
    // function with a result does not allow.
    explicit Writer(bool indent) {
        EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stream.put()), S_OK);
        EXPECT_EQ(CreateXmlWriter(IID_IXmlWriter, w.put_void(), nullptr), S_OK);
        EXPECT_EQ(w->SetOutput(stream.get()), S_OK);
        EXPECT_EQ(w->SetProperty(XmlWriterProperty_Indent, indent), S_OK);
    }
    // The writer holds its text in a buffer, so without the Flush the stream could still be empty.
    std::string Text() {
        EXPECT_EQ(w->Flush(), S_OK);
        return StreamBytes(stream.get());
    }
};

TEST(Writer, IndentedDocument) {
    Writer x(true);
    ASSERT_EQ(x.w->WriteStartDocument(XmlStandalone_Omit), S_OK);
    ASSERT_EQ(x.w->WriteStartElement(nullptr, u"outArgs", nullptr), S_OK);
    ASSERT_EQ(x.w->WriteElementString(nullptr, u"scannerID", nullptr, u"1"), S_OK);
    ASSERT_EQ(x.w->WriteStartElement(nullptr, u"arg-xml", nullptr), S_OK);
    ASSERT_EQ(x.w->WriteStartElement(nullptr, u"scanner", nullptr), S_OK);
    ASSERT_EQ(x.w->WriteAttributeString(nullptr, u"type", nullptr, u"a\"<&>\t"), S_OK);
    ASSERT_EQ(x.w->WriteStartElement(nullptr, u"empty", nullptr), S_OK);
    // A full end gives <empty></empty>, while the plain end used for "short" below gives <short
    // />.
    ASSERT_EQ(x.w->WriteFullEndElement(), S_OK);
    ASSERT_EQ(x.w->WriteStartElement(nullptr, u"value", nullptr), S_OK);
    ASSERT_EQ(x.w->WriteString(u"x<&>\"'\r\u00e9"), S_OK);
    ASSERT_EQ(x.w->WriteFullEndElement(), S_OK);
    ASSERT_EQ(x.w->WriteStartElement(nullptr, u"short", nullptr), S_OK);
    ASSERT_EQ(x.w->WriteEndElement(), S_OK);
    ASSERT_EQ(x.w->WriteStartElement(nullptr, u"raw", nullptr), S_OK);
    // Raw data is not escaped again: "&amp;" stays as it is, where WriteString would give
    // "&amp;amp;".
    ASSERT_EQ(x.w->WriteRaw(u"0x01 &amp;"), S_OK);
    // Closes the four elements still open: raw, scanner, arg-xml and outArgs.
    ASSERT_EQ(x.w->WriteEndDocument(), S_OK);
    // The double quote is escaped in the attribute but not in the text, and U+00E9 comes out as
    // the two bytes C3 A9. Elements holding text keep their end tag on the same line.
    EXPECT_EQ(x.Text(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
              "<outArgs>\r\n"
              "  <scannerID>1</scannerID>\r\n"
              "  <arg-xml>\r\n"
              "    <scanner type=\"a&quot;&lt;&amp;&gt;&#x9;\">\r\n"
              "      <empty></empty>\r\n"
              "      <value>x&lt;&amp;&gt;\"'&#xD;\xC3\xA9</value>\r\n"
              "      <short />\r\n"
              "      <raw>0x01 &amp;</raw>\r\n"
              "    </scanner>\r\n"
              "  </arg-xml>\r\n"
              "</outArgs>");
}

TEST(Writer, PlainDocumentOptionsAndNamespaces) {
    Writer x(false);
    ASSERT_EQ(x.w->SetProperty(XmlWriterProperty_ByteOrderMark, TRUE), S_OK);
    ASSERT_EQ(x.w->WriteStartDocument(XmlStandalone_Yes), S_OK);
    // The declaration is already in the buffer, so the layout can no longer change.
    EXPECT_EQ(x.w->SetProperty(XmlWriterProperty_Indent, TRUE), WR_E_INVALIDACTION);
    ASSERT_EQ(x.w->WriteStartElement(u"p", u"r", u"urn:x"), S_OK);
    // The prefix p is already bound to urn:x by the parent, so no second xmlns appears on this
    // element.
    ASSERT_EQ(x.w->WriteStartElement(u"p", u"c", u"urn:x"), S_OK);
    // A null value gives <n />; the empty string used with y below gives <a></a>.
    ASSERT_EQ(x.w->WriteElementString(nullptr, u"n", nullptr, nullptr), S_OK);
    ASSERT_EQ(x.w->WriteEndDocument(), S_OK);
    EXPECT_EQ(x.Text(),
              "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
              "<p:r xmlns:p=\"urn:x\"><p:c><n /></p:c></p:r>");

    Writer y(true);
    ASSERT_EQ(y.w->SetProperty(XmlWriterProperty_OmitXmlDeclaration, TRUE), S_OK);
    ASSERT_EQ(y.w->WriteStartDocument(XmlStandalone_Omit), S_OK);
    ASSERT_EQ(y.w->WriteElementString(nullptr, u"a", nullptr, u""), S_OK);
    // Without a declaration the root follows nothing, so even with indentation on there is no line
    // break before it.
    EXPECT_EQ(y.Text(), "<a></a>");
}

TEST(Writer, RefusedCallsWriteNothing) {
    Writer x(false);
    // Text needs an open element. The refusal does not start the document either.
    EXPECT_EQ(x.w->WriteString(u"top"), WR_E_INVALIDACTION);
    ASSERT_EQ(x.w->WriteStartElement(nullptr, u"a", nullptr), S_OK);
    // The start of "a" has begun the document, so a declaration would come too late.
    EXPECT_EQ(x.w->WriteStartDocument(XmlStandalone_Omit), WR_E_INVALIDACTION);
    EXPECT_EQ(x.w->WriteString(u"bad\x01"), WC_E_XMLCHARACTER);
    // Half of a surrogate pair is not a character. The complete pair written further down is
    // accepted and becomes four UTF-8 bytes.
    EXPECT_EQ(x.w->WriteString(u"lone \xD800 surrogate"), WC_E_XMLCHARACTER);
    EXPECT_EQ(x.w->WriteAttributeString(nullptr, u"k", nullptr, u"\xFFFF"), WC_E_XMLCHARACTER);
    EXPECT_EQ(x.w->WriteStartElement(nullptr, u"1x", nullptr), WC_E_NAMECHARACTER);
    EXPECT_EQ(x.w->WriteStartElement(nullptr, u"a b", nullptr), WC_E_NAMECHARACTER);
    EXPECT_EQ(x.w->WriteStartElement(nullptr, u"", nullptr), WC_E_NAMECHARACTER);
    ASSERT_EQ(x.w->WriteString(u"ok \U0001F600"), S_OK);
    // The text before this closed the start tag, so there is no place left for an attribute.
    EXPECT_EQ(x.w->WriteAttributeString(nullptr, u"late", nullptr, u"v"), WR_E_INVALIDACTION);
    ASSERT_EQ(x.w->WriteFullEndElement(), S_OK);
    EXPECT_EQ(x.w->WriteEndElement(), WR_E_INVALIDACTION);
    // A document has a single root, and "a" has been closed.
    EXPECT_EQ(x.w->WriteStartElement(nullptr, u"second", nullptr), WR_E_INVALIDACTION);
    // None of the refused calls has left a trace, not even a partial tag.
    EXPECT_EQ(x.Text(), "<a>ok \xF0\x9F\x98\x80</a>");
}

TEST(Writer, FullCallerBlockFailsTheFlush) {
    HGLOBAL block = GlobalAlloc(GMEM_ZEROINIT, 64);
    ASSERT_NE(block, nullptr);
    {
        Com<IStream> stream;
        ASSERT_EQ(CreateStreamOnHGlobal(block, FALSE, stream.put()), S_OK);
        Com<IXmlWriter> w;
        ASSERT_EQ(CreateXmlWriter(IID_IXmlWriter, w.put_void(), nullptr), S_OK);
        ASSERT_EQ(w->SetOutput(stream.get()), S_OK);
        ASSERT_EQ(w->WriteStartElement(nullptr, u"a", nullptr), S_OK);
        ASSERT_EQ(w->WriteString(std::u16string(100, u'x').c_str()), S_OK);
        ASSERT_EQ(w->WriteEndDocument(), S_OK);
        // The document takes 3 + 100 + 4 = 107 bytes and the block 64. That is far below the size
        // at which the writer hands text over by itself, so the failure first shows here.
        EXPECT_EQ(w->Flush(), STG_E_MEDIUMFULL);
        // The stream's error sticks: later writes return it instead of adding to a broken
        // document.
        EXPECT_EQ(w->WriteStartElement(nullptr, u"b", nullptr), STG_E_MEDIUMFULL);
    }
    EXPECT_EQ(GlobalSize(block), 64u);
    // The stream was created with FALSE, so the block still belongs to the test; GlobalFree
    // returns null on success.
    EXPECT_EQ(GlobalFree(block), nullptr);
}

TEST(Writer, OutputReadsBackAsWritten) {
    // Holds the characters a parser would change if they were written plainly, such as tab and
    // line ends in attributes and a carriage return in text, plus characters of two, three and
    // four UTF-8 bytes.
    const std::u16string text = u"a<b>&c\"d'e\tf\ng\rh \u00e9\u20ac\U0001F600";
    Writer x(true);
    ASSERT_EQ(x.w->WriteStartElement(nullptr, u"r", nullptr), S_OK);
    ASSERT_EQ(x.w->WriteAttributeString(nullptr, u"v", nullptr, text.c_str()), S_OK);
    ASSERT_EQ(x.w->WriteString(text.c_str()), S_OK);
    ASSERT_EQ(x.w->WriteEndDocument(), S_OK);
    ASSERT_EQ(x.w->Flush(), S_OK);
    LARGE_INTEGER zero{};
    // Flushing left the position at the end, where the reader would find nothing.
    x.stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    Com<IXmlReader> r;
    ASSERT_EQ(CreateXmlReader(IID_IXmlReader, r.put_void(), nullptr), S_OK);
    ASSERT_EQ(r->SetInput(x.stream.get()), S_OK);
    XmlNodeType t;
    ASSERT_EQ(r->Read(&t), S_OK);
    ASSERT_EQ(r->MoveToFirstAttribute(), S_OK);
    LPCWSTR v = nullptr;
    UINT n = 0;
    r->GetValue(&v, &n);
    // Copies the value at once, since the pointer is only good until the reader moves on.
    EXPECT_EQ(std::u16string(v, n), text);
    // Goes from the attribute to the next node. Indentation adds no white space ahead of the text,
    // so this is the text node itself.
    ASSERT_EQ(r->Read(&t), S_OK);
    ASSERT_EQ(t, XmlNodeType_Text);
    r->GetValue(&v, &n);
    EXPECT_EQ(std::u16string(v, n), text);
}

}  // namespace
