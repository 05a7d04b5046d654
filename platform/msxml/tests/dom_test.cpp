// The DOM document's contract: loading with the white-space rule, selection by path,
// node lists, markup and text, attributes, files, and refusal of bad input.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/base.h"
#include "platform/combase.h"
#include "platform/comobject.h"
#include "platform/msxml.h"
#include "platform/text.h"

namespace {

using plat::com::ComPtr;

// A BSTR for the length of one call.
struct B {
    BSTR s;
    explicit B(std::u16string_view v) : s(plat::alloc_bstr(v)) {}
    // A temporary B lives until the end of the full expression, so the string stays valid for the
    // whole call it is passed to and is freed straight after it.
    ~B() { SysFreeString(s); }
    operator BSTR() const { return s; }
};

// Copies the string out and then frees it, so ownership passes in: the caller must not use or free
// s afterwards.
std::u16string Take(BSTR s) {
    std::u16string out(plat::bstr_view(s));
    SysFreeString(s);
    return out;
}

// Line ends and tabs stand between nearly all the elements, so a blank text node that survived
// loading would show up as a first child or in the markup. The escaped ampersand and the empty
// datalabel test how text and empty elements are written back.
const char16_t* const kEvent =
    u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    u"<outArgs>\r\n"
    u"\t<scannerID>7</scannerID>\r\n"
    u"\t<arg-xml>\r\n"
    u"\t\t<scandata>\r\n"
    u"\t\t\t<modelnumber>M 1</modelnumber>\r\n"
    u"\t\t\t<serialnumber>S&amp;2</serialnumber>\r\n"
    u"\t\t\t<datalabel></datalabel>\r\n"
    u"\t\t</scandata>\r\n"
    u"\t</arg-xml>\r\n"
    u"</outArgs>\r\n";

// Gives each test its own COM initialisation and a new, empty document. The helpers check the
// result codes that should hold everywhere, which leaves the tests to check content.
class Dom : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_DOMDocument30, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument,
                                   doc.put_void()),
                  S_OK);
    }
    void TearDown() override {
        // The document must go before COM is closed. Left to the fixture's destructor, it would be
        // released only after CoUninitialize.
        doc.reset();
        CoUninitialize();
    }
    bool Load(std::u16string_view text) {
        // Preset to true, so a load that fails without writing the flag is caught by the
        // comparison below.
        VARIANT_BOOL ok = VARIANT_TRUE;
        HRESULT hr = doc->loadXML(B(text), &ok);
        // The result code and the flag must tell the same story: S_OK with VARIANT_TRUE, or
        // neither.
        EXPECT_EQ(hr == S_OK, ok == VARIANT_TRUE);
        return ok == VARIANT_TRUE;
    }
    // Drops the result code, so an empty pointer can mean no match or a bad path. Tests that care
    // which it was call selectSingleNode themselves.
    ComPtr<IXMLDOMNode> Select(IXMLDOMNode* from, std::u16string_view path) {
        ComPtr<IXMLDOMNode> n;
        from->selectSingleNode(B(path), n.put());
        return n;
    }
    static std::u16string Xml(IXMLDOMNode* n) {
        BSTR s = nullptr;
        EXPECT_EQ(n->get_xml(&s), S_OK);
        return Take(s);
    }
    static std::u16string Text(IXMLDOMNode* n) {
        BSTR s = nullptr;
        EXPECT_EQ(n->get_text(&s), S_OK);
        return Take(s);
    }
    ComPtr<IXMLDOMDocument> doc;
};

TEST_F(Dom, BlankTextBetweenElementsIsDropped) {
    ASSERT_TRUE(Load(kEvent));
    ComPtr<IXMLDOMElement> root;
    ASSERT_EQ(doc->get_documentElement(root.put()), S_OK);
    auto args = Select(root.get(), u"/outArgs/arg-xml");
    ASSERT_TRUE(args);
    ComPtr<IXMLDOMNode> first;
    ASSERT_EQ(args->get_firstChild(first.put()), S_OK);
    // No line end or tab from the source is left, the ampersand is escaped again, and the start
    // and end tag pair of datalabel comes back in its short form.
    EXPECT_EQ(Xml(first.get()),
              u"<scandata><modelnumber>M 1</modelnumber><serialnumber>S&amp;2</serialnumber>"
              u"<datalabel/></scandata>");
    // The text of an element joins that of its descendants with nothing between: "M 1" + "S&2" +
    // "". The blank inside "M 1" stays, since that text is not all white space.
    EXPECT_EQ(Text(first.get()), u"M 1S&2");
    ComPtr<IXMLDOMNode> label;
    ASSERT_EQ(first->selectSingleNode(B(u"datalabel"), label.put()), S_OK);
    ComPtr<IXMLDOMNode> none;
    // Having no child is not a failure: the code is S_FALSE, which SUCCEEDED accepts, so callers
    // must test the pointer or compare with S_OK.
    EXPECT_EQ(label->get_firstChild(none.put()), S_FALSE);
    EXPECT_FALSE(none);
    VARIANT v;
    // An element with no content still gives a string, an empty one, and not a null or empty
    // variant.
    ASSERT_EQ(label->get_nodeTypedValue(&v), S_OK);
    EXPECT_EQ(v.vt, VT_BSTR);
    EXPECT_EQ(plat::bstr_view(v.bstrVal), u"");
    VariantClear(&v);
    // The declaration is kept; the rest is the markup, each top-level node on a line.
    BSTR all = nullptr;
    ASSERT_EQ(doc->get_xml(&all), S_OK);
    // The declaration takes 21 characters, the line end 2 and "<outArg" 7, which makes 30. The
    // encoding named in the source is gone from the declaration.
    EXPECT_EQ(Take(all).substr(0, 30), u"<?xml version=\"1.0\"?>\r\n<outArg");
}

TEST_F(Dom, DeclaredEncodingDoesNotMatter) {
    // The string is already UTF-16 in memory, so the encoding named inside it must not lead to a
    // second decoding. The other tests load the same way with UTF-8 declared or with no
    // declaration.
    ASSERT_TRUE(Load(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><a>\u00e9\u4e2d</a>"));
    ComPtr<IXMLDOMElement> root;
    doc->get_documentElement(root.put());
    EXPECT_EQ(Text(root.get()), u"\u00e9\u4e2d");
    EXPECT_EQ(Xml(root.get()), u"<a>\u00e9\u4e2d</a>");
}

TEST_F(Dom, ListsAndSelections) {
    ASSERT_TRUE(Load(u"<r><s><id>1</id><s><id>3</id></s></s><s><id>2</id></s></r>"));
    ComPtr<IXMLDOMNodeList> list;
    ASSERT_EQ(doc->selectNodes(B(u"/r/s/id"), list.put()), S_OK);
    LONG length = -1;
    ASSERT_EQ(list->get_length(&length), S_OK);
    // Single slashes step to children only, so ids 1 and 2 match and id 3, one s deeper, does not.
    EXPECT_EQ(length, 2);
    std::u16string seen;
    for (LONG i = 0; i < length; ++i) {
        ComPtr<IXMLDOMNode> item;
        ASSERT_EQ(list->get_item(i, item.put()), S_OK);
        seen += Text(item.get());
    }
    EXPECT_EQ(seen, u"12");
    ComPtr<IXMLDOMNode> out;
    // An index past either end gives S_FALSE and no node, not an error code.
    EXPECT_EQ(list->get_item(2, out.put()), S_FALSE);
    EXPECT_EQ(list->get_item(-1, out.put()), S_FALSE);
    EXPECT_FALSE(out);
    // The list's cursor is separate from get_item: after the indexed reads above, nextNode still
    // starts at the first item. Two calls use up the list, the third gives S_FALSE, and reset goes
    // back to id 1.
    ASSERT_EQ(list->nextNode(out.put()), S_OK);
    ASSERT_EQ(list->nextNode(out.put()), S_OK);
    EXPECT_EQ(list->nextNode(out.put()), S_FALSE);
    list->reset();
    ASSERT_EQ(list->nextNode(out.put()), S_OK);
    EXPECT_EQ(Text(out.get()), u"1");

    // Descendants at any depth, in document order.
    ASSERT_EQ(doc->selectNodes(B(u"/r/s//s/id"), list.put()), S_OK);
    list->get_length(&length);
    // Only id 3 has a parent s that itself lies below /r/s.
    EXPECT_EQ(length, 1);
    EXPECT_FALSE(Select(doc.get(), u"/r/t"));
    EXPECT_EQ(doc->selectSingleNode(B(u"/r/t"), out.put()), S_FALSE);
    // A path that matches nothing gives S_FALSE, while one that cannot be parsed is an error.
    EXPECT_EQ(doc->selectSingleNode(B(u"/r/["), out.put()), XML_E_INVALIDXPATH);
    // This is valid XPath, but it yields a number and not nodes, so it is refused with the same
    // code.
    EXPECT_EQ(doc->selectNodes(B(u"count(/r)"), list.put()), XML_E_INVALIDXPATH);
}

TEST_F(Dom, AttributesReadAndWritten) {
    ASSERT_TRUE(
        Load(u"<attrib_list><attribute name=\"\">533</attribute>"
             u"<attribute>534</attribute></attrib_list>"));
    auto first = Select(doc.get(), u"/attrib_list/attribute");
    ComPtr<IXMLDOMNamedNodeMap> attrs;
    ASSERT_EQ(first->get_attributes(attrs.put()), S_OK);
    ComPtr<IXMLDOMNode> name;
    ASSERT_EQ(attrs->getNamedItem(B(u"name"), name.put()), S_OK);
    // An attribute that is present but empty is found with S_OK and empty text; one that is absent
    // gives S_FALSE, as id does below.
    EXPECT_EQ(Text(name.get()), u"");
    // put_text takes plain characters, not markup. Escaping happens only when the markup is
    // written, and the node from the map is live, so the document itself changes.
    ASSERT_EQ(name->put_text(B(u"Model & <Number>")), S_OK);
    EXPECT_EQ(Text(name.get()), u"Model & <Number>");
    EXPECT_EQ(attrs->getNamedItem(B(u"id"), name.put()), S_FALSE);
    BSTR all = nullptr;
    doc->get_xml(&all);
    // The source had no declaration, so none is added; the line end after the top-level node is.
    EXPECT_EQ(Take(all),
              u"<attrib_list><attribute name=\"Model &amp; &lt;Number&gt;\">533</attribute>"
              u"<attribute>534</attribute></attrib_list>\r\n");
    // Only elements have attributes; only elements answer IXMLDOMElement.
    ComPtr<IXMLDOMNode> text;
    first->get_firstChild(text.put());
    ComPtr<IXMLDOMNamedNodeMap> none;
    EXPECT_EQ(text->get_attributes(none.put()), S_FALSE);
    EXPECT_FALSE(text.as<IXMLDOMElement>());
    auto element = first.as<IXMLDOMElement>();
    ASSERT_TRUE(element);
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_I4;
    value.lVal = 42;
    // The integer is stored as its decimal text, so it reads back as the string "42".
    ASSERT_EQ(element->setAttribute(B(u"id"), value), S_OK);
    VARIANT got;
    ASSERT_EQ(element->getAttribute(B(u"id"), &got), S_OK);
    EXPECT_EQ(plat::bstr_view(got.bstrVal), u"42");
    // The string in got belongs to the caller and is freed before got serves as an output again.
    VariantClear(&got);
    EXPECT_EQ(element->getAttribute(B(u"missing"), &got), S_FALSE);
    EXPECT_EQ(got.vt, VT_NULL);
}

TEST_F(Dom, NodesOutliveChangesAndTheDocument) {
    ASSERT_TRUE(Load(u"<a><b>old</b></a>"));
    auto b = Select(doc.get(), u"/a/b");
    ComPtr<IXMLDOMNode> old_text;
    ASSERT_EQ(b->get_firstChild(old_text.put()), S_OK);
    ASSERT_EQ(b->put_text(B(u"new")), S_OK);
    // Replacing the text detaches the old node, and a reference held to it must still read its old
    // value.
    EXPECT_EQ(Text(old_text.get()), u"old");  // kept aside, not freed
    EXPECT_EQ(Text(b.get()), u"new");
    ASSERT_TRUE(Load(u"<c/>"));  // the first tree lives on in its nodes
    EXPECT_EQ(Xml(b.get()), u"<b>new</b>");
    // With the document gone, b alone must keep its tree alive.
    doc.reset();
    EXPECT_EQ(Text(b.get()), u"new");
}

struct BadText {
    const char* what;
    std::u16string text;
};

// Nested(2) gives <a><a></a></a>. The tags always balance, so depth is the only reason such text
// can be refused.
std::u16string Nested(int depth) {
    std::u16string text;
    for (int i = 0; i < depth; ++i) text += u"<a>";
    for (int i = 0; i < depth; ++i) text += u"</a>";
    return text;
}

TEST_F(Dom, BadInputLeavesAnEmptyDocument) {
    const BadText cases[] = {
        {"empty", u""},
        {"not well-formed", u"<a><b></a>"},
        {"cut off", u"<a><b>"},
        {"document type", u"<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>"},
        {"undeclared entity", u"<a>&e;</a>"},
        {"too deep", Nested(300)},
    };
    // 200 levels must load and 300 must not, which puts the limit somewhere between them.
    ASSERT_TRUE(Load(Nested(200)));
    for (const auto& c : cases) {
        // Loading a good document first proves that the failed load clears the old tree, rather
        // than leaving a document that was empty all along.
        ASSERT_TRUE(Load(u"<ok/>"));
        EXPECT_FALSE(Load(c.text)) << c.what;
        ComPtr<IXMLDOMElement> root;
        EXPECT_EQ(doc->get_documentElement(root.put()), S_FALSE) << c.what;
        EXPECT_FALSE(Select(doc.get(), u"/ok")) << c.what;
    }
    VARIANT_BOOL ok = VARIANT_TRUE;
    // A null string counts as a failed load and not as a bad argument, and the flag must still be
    // written.
    EXPECT_EQ(doc->loadXML(nullptr, &ok), S_FALSE);
    EXPECT_EQ(ok, VARIANT_FALSE);
}

TEST_F(Dom, LoadFromFile) {
    const auto folder = plat::machine_path("msxml");
    auto write = [&](const char* name, const std::string& bytes) {
        // The stream is a temporary, so the file is flushed and closed before the path is returned
        // for loading. Binary mode keeps the bytes as given.
        std::ofstream(folder / name, std::ios::binary) << bytes;
        return plat::to_utf16((folder / name).string());
    };
    auto load = [&](const std::u16string& path) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = plat::alloc_bstr(path);
        VARIANT_BOOL ok = VARIANT_TRUE;
        HRESULT hr = doc->load(v, &ok);
        // The caller owns the path string in the variant and frees it once load has returned.
        VariantClear(&v);
        EXPECT_EQ(hr == S_OK, ok == VARIANT_TRUE);
        return ok == VARIANT_TRUE;
    };
    // The file starts with a UTF-8 byte order mark, which must not count as text before the
    // declaration.
    const auto good = write("meta.xml",
                            "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                            "<attrib_meta_data>\n  <attribute id=\"533\" name=\"Model\"/>\n"
                            "</attrib_meta_data>\n");
    ASSERT_TRUE(load(good));
    auto entry = Select(doc.get(), u"/attrib_meta_data/attribute");
    ASSERT_TRUE(entry);
    EXPECT_EQ(Xml(entry.get()), u"<attribute id=\"533\" name=\"Model\"/>");
    EXPECT_FALSE(load(write("bad.xml", "<attrib_meta_data>")));
    EXPECT_FALSE(load(plat::to_utf16((folder / "absent.xml").string())));
    EXPECT_FALSE(load(plat::to_utf16(folder.string())));  // a folder
    VARIANT number;
    VariantInit(&number);
    number.vt = VT_I4;
    VARIANT_BOOL ok = VARIANT_TRUE;
    // A variant of the wrong type is an argument error, unlike an unreadable file, which fails
    // through the flag.
    EXPECT_EQ(doc->load(number, &ok), E_INVALIDARG);
}

}  // namespace
