// The SAX reader's contract: event order, chunked characters, the locator, the fatal
// error that stops the parse, and the bounds on outside input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/combase.h"
#include "platform/comobject.h"
#include "platform/msxml.h"
#include "platform/text.h"

namespace {

using plat::com::ComPtr;

// SAX strings come as pointer and length and need not end in a null, so the length must always be
// used.
std::string U8(const WCHAR* p, int n) {
    return plat::to_utf8(std::u16string_view(p, static_cast<std::size_t>(n)));
}

// Records every callback as one line; consecutive characters calls are kept apart.
class Recorder final : public ISAXContentHandler, public ISAXErrorHandler {
public:
    std::vector<std::string> events;
    // Kept without a reference of its own. It stays null until putDocumentLocator is called, which
    // must come before Where is used.
    ISAXLocator* locator = nullptr;
    std::string fail_at;  // a startElement of this local name answers E_ABORT
    // Only counts. The recorder is a member of the fixture, so reaching zero must not delete it;
    // the count lets tests see what the reader holds.
    int refs = 0;
    int fatal_line = 0, fatal_column = 0;
    HRESULT fatal_code = S_OK;

    // The two bases sit at different addresses, so each interface needs its own cast. IUnknown
    // goes through the content handler, which gives one fixed identity and avoids an ambiguous
    // conversion.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_ISAXContentHandler) {
            *ppv = static_cast<ISAXContentHandler*>(this);
        } else if (riid == IID_ISAXErrorHandler) {
            *ppv = static_cast<ISAXErrorHandler*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        ++refs;
        return S_OK;
    }
    ULONG AddRef() override { return static_cast<ULONG>(++refs); }
    // Never deletes, because the fixture owns the object.
    ULONG Release() override { return static_cast<ULONG>(--refs); }

    HRESULT putDocumentLocator(ISAXLocator* l) override {
        locator = l;
        events.push_back("locator");
        return S_OK;
    }
    HRESULT startDocument() override {
        events.push_back("startDocument@" + Where());
        return S_OK;
    }
    HRESULT endDocument() override {
        events.push_back("endDocument");
        return S_OK;
    }
    HRESULT startPrefixMapping(const WCHAR* p, int np, const WCHAR* u, int nu) override {
        events.push_back("prefix " + U8(p, np) + "=" + U8(u, nu));
        return S_OK;
    }
    HRESULT endPrefixMapping(const WCHAR* p, int np) override {
        events.push_back("endPrefix " + U8(p, np));
        return S_OK;
    }
    // Writes the event as namespace in braces, local name, qualified name and then the attributes
    // in index order, for instance "start {urn:x}b x:b".
    HRESULT startElement(const WCHAR* u, int nu, const WCHAR* l, int nl, const WCHAR* q, int nq,
                         ISAXAttributes* attrs) override {
        std::string e = "start {" + U8(u, nu) + "}" + U8(l, nl) + " " + U8(q, nq);
        int count = 0;
        attrs->getLength(&count);
        for (int i = 0; i < count; ++i) {
            const WCHAR *name, *value;
            int nn, nv;
            attrs->getQName(i, &name, &nn);
            attrs->getValue(i, &value, &nv);
            e += " " + U8(name, nn) + "=" + U8(value, nv);
        }
        events.push_back(e);
        // The event is recorded before the failure is returned, so the element that ends the parse
        // is the last one listed.
        return U8(l, nl) == fail_at ? E_ABORT : S_OK;
    }
    HRESULT endElement(const WCHAR*, int, const WCHAR* l, int nl, const WCHAR*, int) override {
        events.push_back("end " + U8(l, nl));
        return S_OK;
    }
    HRESULT characters(const WCHAR* c, int n) override {
        events.push_back("chars " + U8(c, n));
        return S_OK;
    }
    HRESULT ignorableWhitespace(const WCHAR*, int) override {
        events.push_back("ignorable");
        return S_OK;
    }
    HRESULT processingInstruction(const WCHAR* t, int nt, const WCHAR* d, int nd) override {
        events.push_back("pi " + U8(t, nt) + " " + U8(d, nd));
        return S_OK;
    }
    HRESULT skippedEntity(const WCHAR* n, int nn) override {
        events.push_back("skipped " + U8(n, nn));
        return S_OK;
    }
    HRESULT error(ISAXLocator*, const WCHAR*, HRESULT) override {
        events.push_back("error");
        return S_OK;
    }
    // Reads the position from the locator passed in, not the stored one, which is still null when
    // the recorder serves as error handler only. Returning S_OK here does not rescue the parse.
    HRESULT fatalError(ISAXLocator* l, const WCHAR* message, HRESULT hr) override {
        l->getLineNumber(&fatal_line);
        l->getColumnNumber(&fatal_column);
        fatal_code = hr;
        // A missing or empty message changes the event's text, so each test that expects plain
        // "fatal" also checks that a message came.
        events.push_back(std::string("fatal") + (message && *message ? "" : " without message"));
        return S_OK;
    }
    HRESULT ignorableWarning(ISAXLocator*, const WCHAR*, HRESULT) override {
        events.push_back("warning");
        return S_OK;
    }

    // Needs the locator to be set. The column is read as well, but only the line goes into the
    // event.
    std::string Where() {
        int line = 0, column = 0;
        locator->getLineNumber(&line);
        locator->getColumnNumber(&column);
        return std::to_string(line);
    }
};

// Registers one recorder as both content and error handler of a new reader, so a test sees both
// kinds of event in a single ordered list.
class Sax : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_SAXXMLReader, nullptr, CLSCTX_ALL, IID_ISAXXMLReader,
                                   reader.put_void()),
                  S_OK);
        ASSERT_EQ(reader->putContentHandler(&handler), S_OK);
        ASSERT_EQ(reader->putErrorHandler(&handler), S_OK);
    }
    void TearDown() override {
        reader.reset();
        // With the reader gone, both of its references to the recorder must have been given back.
        // A test that takes a reference of its own has to drop it before this point.
        EXPECT_EQ(handler.refs, 0);
        CoUninitialize();
    }
    // Hands the text over as a string variant, which stays the caller's and is freed after the
    // parse. The recorder is not cleared, so a second Parse in one test adds to the same events.
    HRESULT Parse(std::u16string_view text) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = plat::alloc_bstr(text);
        HRESULT hr = reader->parse(v);
        VariantClear(&v);
        return hr;
    }
    // The events with consecutive characters joined into one.
    std::vector<std::string> Joined() const {
        std::vector<std::string> out;
        for (const std::string& e : handler.events) {
            // The search at position 0 is a prefix test, and substr(6) cuts off "chars ". So
            // "chars 12" followed by "chars 3" becomes "chars 123", while text on either side of
            // another event stays apart.
            if (e.rfind("chars ", 0) == 0 && !out.empty() && out.back().rfind("chars ", 0) == 0)
                out.back() += e.substr(6);
            else
                out.push_back(e);
        }
        return out;
    }
    // Declared before reader and so destroyed after it: a reader still alive at that point can
    // release its handlers without touching a dead object.
    Recorder handler;
    ComPtr<ISAXXMLReader> reader;
};

TEST_F(Sax, EventsInDocumentOrder) {
    ASSERT_EQ(Parse(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<?pi data?>\r\n"
                    u"<a xmlns:x=\"urn:x\" k=\"v&amp;w\">\r\n\t<x:b>1&#50;3</x:b>"
                    u"<![CDATA[<c>]]><e/></a>"),
              S_OK);
    // The declaration and the line ends outside the root give no event. The namespace declaration
    // appears as a prefix pair around the element and not among its attributes. The reference
    // &#50; is the digit 2, hence "123", and the CDATA section arrives as ordinary characters.
    const std::vector<std::string> expected = {
        "locator",
        "startDocument@1",
        "pi pi data",
        "prefix x=urn:x",
        "start {}a a k=v&w",
        "chars \n\t",  // line ends are normalised
        "start {urn:x}b x:b",
        "chars 123",
        "end b",
        "chars <c>",
        "start {}e e",
        "end e",
        "end a",
        "endPrefix x",
        "endDocument",
    };
    EXPECT_EQ(Joined(), expected);
}

TEST_F(Sax, TextAroundReferencesComesInChunks) {
    ASSERT_EQ(Parse(u"<v>12&#51;4&lt;5</v>"), S_OK);
    std::vector<std::string> chars;
    for (const auto& e : handler.events)
        if (e.rfind("chars ", 0) == 0) chars.push_back(e.substr(6));
    // The exact split is left open, so only a lower bound is checked: the two references must
    // break the text into at least three pieces. Joined, they must give the text exactly, with
    // &#51; as 3 and &lt; as the bare sign.
    EXPECT_GE(chars.size(), 3u);
    std::string joined;
    for (const auto& c : chars) joined += c;
    EXPECT_EQ(joined, "1234<5");
}

// One refused text with the code, the line and the events expected up to the error.
struct FatalCase {
    const char* what;
    const char16_t* text;
    HRESULT code;
    int line;
    std::vector<std::string> events;  // joined, without the leading locator
};

class SaxFatal : public Sax, public testing::WithParamInterface<FatalCase> {};

TEST_P(SaxFatal, StopsAtTheFirstError) {
    const FatalCase& c = GetParam();
    // The code returned by parse and the one given to the error handler must be the same.
    EXPECT_EQ(Parse(c.text), c.code);
    EXPECT_EQ(handler.fatal_code, c.code);
    EXPECT_EQ(handler.fatal_line, c.line);
    EXPECT_GT(handler.fatal_column, 0);
    auto events = Joined();
    // Erasing from an empty vector is undefined, so the test stops here if nothing was recorded.
    ASSERT_FALSE(events.empty());
    events.erase(events.begin());
    EXPECT_EQ(events, c.events);
}

// Text read before the error is still delivered, as "par" shows in the first case. Empty text
// fails before startDocument, while a document type fails after it but before any element.
INSTANTIATE_TEST_SUITE_P(
    Table, SaxFatal,
    testing::Values(
        FatalCase{"cut off inside an element",
                  u"<a>\n<b>text</b>\n<c>par",
                  XML_E_UNEXPECTEDEOF,
                  3,
                  {"startDocument@1", "start {}a a", "chars \n", "start {}b b", "chars text",
                   "end b", "chars \n", "start {}c c", "chars par", "fatal"}},
        FatalCase{"mismatched end tag",
                  u"<a>\n<b></a>",
                  XML_E_NOTWELLFORMED,
                  2,
                  {"startDocument@1", "start {}a a", "chars \n", "start {}b b", "fatal"}},
        FatalCase{"empty text", u"", XML_E_UNEXPECTEDEOF, 1, {"fatal"}},
        FatalCase{"document type refused",
                  u"<!DOCTYPE a [<!ENTITY e \"boom\">]><a>&e;</a>",
                  XML_E_DTDPROHIBITED,
                  1,
                  {"startDocument@1", "fatal"}},
        FatalCase{"undeclared entity",
                  u"<a>x&e;</a>",
                  XML_E_NOTWELLFORMED,
                  1,
                  {"startDocument@1", "start {}a a", "chars x", "fatal"}},
        FatalCase{"text after the root",
                  u"<a/>junk",
                  XML_E_NOTWELLFORMED,
                  1,
                  {"startDocument@1", "start {}a a", "end a", "fatal"}}),
    [](const testing::TestParamInfo<FatalCase>& info) {
        // Test names may hold only letters, digits and underscores, so "empty text" becomes
        // "empty_text". Two cases must not end up with the same name.
        std::string name = info.param.what;
        for (char& ch : name)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST_F(Sax, NestingAndSizeAreBounded) {
    std::u16string deep;
    // The tags are never closed, yet the expected code is the limit and not the early end: the
    // parse must stop at the depth bound before it reaches the end of the text.
    for (int i = 0; i < 300; ++i) deep += u"<a>";
    EXPECT_EQ(Parse(deep), XML_E_LIMITEXCEEDED);
    EXPECT_EQ(handler.fatal_code, XML_E_LIMITEXCEEDED);

    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = 3;
    ASSERT_EQ(reader->putProperty(u"max-element-depth", v), S_OK);
    handler.events.clear();
    // With the bound at 3, three nested elements pass and a fourth is refused, so the bound itself
    // is still allowed.
    EXPECT_EQ(Parse(u"<a><b><c/></b></a>"), S_OK);
    EXPECT_EQ(Parse(u"<a><b><c><d/></c></b></a>"), XML_E_LIMITEXCEEDED);

    v.lVal = 1;  // KiB: 512 characters
    ASSERT_EQ(reader->putProperty(u"max-xml-size", v), S_OK);
    handler.events.clear();
    // The text has 3 + 600 + 4 = 607 characters, over the 512 allowed. The single "fatal" event
    // shows that the size is checked before the parse starts, as not even the locator is handed
    // out.
    EXPECT_EQ(Parse(u"<a>" + std::u16string(600, u'x') + u"</a>"), XML_E_LIMITEXCEEDED);
    EXPECT_EQ(handler.events, (std::vector<std::string>{"fatal"}));
    VARIANT got;
    ASSERT_EQ(reader->getProperty(u"max-xml-size", &got), S_OK);
    EXPECT_EQ(got.vt, VT_I4);
    EXPECT_EQ(got.lVal, 1);
    // An unknown property name is refused rather than ignored.
    EXPECT_EQ(reader->putProperty(u"no-such-property", v), E_INVALIDARG);
}

TEST_F(Sax, AFailingContentCallbackEndsTheParse) {
    handler.fail_at = "b";
    // The callback's own code becomes the result of parse. No "fatal" follows, since the text is
    // not at fault, and neither the text in b nor the element c is reported.
    EXPECT_EQ(Parse(u"<a><b>x</b><c/></a>"), E_ABORT);
    EXPECT_EQ(Joined(), (std::vector<std::string>{"locator", "startDocument@1", "start {}a a",
                                                  "start {}b b"}));
}

TEST_F(Sax, OnlyTextIsParsed) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    // A variant that holds no string is refused before any callback, even the error handler's.
    EXPECT_EQ(reader->parse(v), E_INVALIDARG);
    EXPECT_TRUE(handler.events.empty());
}

TEST_F(Sax, HandlersAreHeldUntilReplaced) {
    // One reference for each of the two roles the recorder is registered in.
    EXPECT_EQ(handler.refs, 2);
    ComPtr<ISAXContentHandler> got;
    ASSERT_EQ(reader->getContentHandler(got.put()), S_OK);
    EXPECT_EQ(got.get(), static_cast<ISAXContentHandler*>(&handler));
    // got holds a third reference, which must go before the count is checked again.
    got.reset();
    // Setting null releases the content handler and leaves the error handler's reference in place.
    reader->putContentHandler(nullptr);
    EXPECT_EQ(handler.refs, 1);
    // Without a content handler the parse still runs and reports errors.
    EXPECT_EQ(Parse(u"<a>"), XML_E_UNEXPECTEDEOF);
    EXPECT_EQ(handler.events, (std::vector<std::string>{"fatal"}));
}

TEST(SaxClass, ClassObjectServesReaders) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(CLSID_SAXXMLReader, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               factory.put_void()),
              S_OK);
    ComPtr<ISAXXMLReader> a, b;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_ISAXXMLReader, a.put_void()), S_OK);
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_ISAXXMLReader, b.put_void()), S_OK);
    // The factory must make a new reader on each call and not share one.
    EXPECT_NE(a.get(), b.get());
    ComPtr<IUnknown> none;
    // The class exists only inside the process, so asking for a local server alone finds no
    // registration.
    EXPECT_EQ(CoCreateInstance(CLSID_SAXXMLReader, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                               none.put_void()),
              REGDB_E_CLASSNOTREG);
    CoUninitialize();
}

}  // namespace
