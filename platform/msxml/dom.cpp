// The DOM document: a libxml2 tree shared by the document and every node object taken
// from it. Nodes that a change removes from the tree are kept aside until the tree goes,
// so a node object of a removed node never points at freed memory. Selections run
// through libxml2's XPath.
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../xml/xml_internal.h"
#include "msxml_internal.h"
#include "platform/io.h"
#include "platform/text.h"

namespace plat::msxml {
namespace {

using plat::com::ComPtr;

// One parsed document.
struct Tree {
    // Owned by the tree. Node objects and lists hold plain pointers into it and keep it alive
    // through their TreePtr.
    xmlDocPtr doc = nullptr;
    bool declaration = false;          // the source began with an XML declaration
    std::vector<xmlNodePtr> detached;  // removed by put_text, freed with the tree
    Tree() = default;
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;
    ~Tree() {
        // The detached nodes go first: xmlFreeNode looks through the node's doc pointer for the
        // dictionary that may own its strings, so the document must still exist.
        for (xmlNodePtr n : detached) xmlFreeNode(n);
        if (doc) xmlFreeDoc(doc);
    }
};
using TreePtr = std::shared_ptr<Tree>;

// Tells whether s holds nothing but the four XML white space characters. A null or empty string
// counts as blank, while a no-break space does not.
bool blank_only(const xmlChar* s) {
    if (!s) return true;
    for (; *s; ++s)
        if (*s != ' ' && *s != '\t' && *s != '\r' && *s != '\n') return false;
    return true;
}

// Drops text nodes of white space only, everywhere below node.
void strip_blanks(xmlNodePtr node) {
    for (xmlNodePtr c = node->children; c;) {
        // The successor is read before c may be freed, as c->next is gone afterwards.
        xmlNodePtr next = c->next;
        // In "<a> <b/> x</a>" the first blank goes and " x" stays whole. Freeing at once is
        // possible here because parse_tree calls this before any node object can point into the
        // tree; later removals must go through detach_children.
        if (c->type == XML_TEXT_NODE && blank_only(c->content)) {
            xmlUnlinkNode(c);
            xmlFreeNode(c);
        } else if (c->type == XML_ELEMENT_NODE) {
            strip_blanks(c);
        }
        c = next;
    }
}

// A tree from bytes, or null. encoding: null to read it from the text.
TreePtr parse_tree(const char* bytes, std::size_t size, const char* encoding, bool declaration) {
    // Empty input ends here as a null tree, which the callers turn into S_FALSE.
    if (size == 0 || size > 2 * kDefaultMaxChars) return nullptr;
    init_libxml();
    int options = kParseOptions;
    // With an encoding given, the one named inside the text is ignored. loadXML needs this: its
    // text may say encoding="UTF-16" although the bytes passed here have been converted to UTF-8.
    if (encoding) options |= XML_PARSE_IGNORE_ENC;
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
        xmlReadMemory(bytes, static_cast<int>(size), nullptr, encoding, options), &xmlFreeDoc);
    if (!doc) return nullptr;
    auto tree = std::make_shared<Tree>();  // the document stays ours should this throw
    tree->doc = doc.release();
    // Remembered because node_xml writes a declaration only if the source had one. From here on a
    // refusal frees the document through Tree's destructor.
    tree->declaration = declaration;
    // A document type is refused; a document needs its root element.
    if (tree->doc->intSubset || tree->doc->extSubset || !xmlDocGetRootElement(tree->doc))
        return nullptr;
    // An xmlDoc begins with the same fields as an xmlNode, children among them, so the walk can
    // start at the document itself.
    strip_blanks(reinterpret_cast<xmlNodePtr>(tree->doc));
    return tree;
}

BSTR to_bstr(std::u16string_view s) {
    return plat::alloc_bstr(s);
}

// Gives the caller a new BSTR to free. A null result of the allocation is reported as
// E_OUTOFMEMORY, with *out null.
HRESULT hand_text(const std::u16string& s, BSTR* out) {
    if (!out) return E_POINTER;
    *out = to_bstr(s);
    return *out ? S_OK : E_OUTOFMEMORY;
}

// The text of a node and its descendants.
std::u16string node_text(xmlNodePtr node) {
    // xmlNodeGetContent returns a copy that the caller must free. xmlFree may be a replaceable
    // function pointer, so the lambda looks it up at the moment of the call.
    const std::unique_ptr<xmlChar, void (*)(void*)> content(xmlNodeGetContent(node),
                                                            [](void* p) { xmlFree(p); });
    return utf16(content.get());
}

// Makes a value fit between double quotes: a<"b" becomes a&lt;&quot;b&quot;. An apostrophe may
// stay as it is, since node_xml quotes with double quotes.
std::string escape_attribute(const std::u16string& value) {
    std::string out;
    // Going byte by byte through UTF-8 is enough, because the escaped characters are ASCII and no
    // byte of a longer sequence has an ASCII value.
    for (char c : plat::to_utf8(value)) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The markup of a node (a document's nodes one by one).
std::u16string node_xml(const Tree& tree, xmlNodePtr node) {
    if (node->type == XML_DOCUMENT_NODE) {
        // The declaration is written anew with the version alone; an encoding named in the source
        // is not repeated. A declared document holding just <a/> gives the declaration, a line
        // end, <a/> and another line end.
        std::u16string out = tree.declaration ? u"<?xml version=\"1.0\"?>\r\n" : u"";
        for (xmlNodePtr c = node->children; c; c = c->next) out += node_xml(tree, c) + u"\r\n";
        return out;
    }
    // An attribute is put together by hand as name="value", for example p:id="1", from its
    // unescaped text.
    if (node->type == XML_ATTRIBUTE_NODE) {
        std::string name = reinterpret_cast<const char*>(node->name);
        auto* attr = reinterpret_cast<xmlAttrPtr>(node);
        if (attr->ns && attr->ns->prefix)
            name = reinterpret_cast<const char*>(attr->ns->prefix) + (":" + name);
        return plat::to_utf16(name + "=\"" + escape_attribute(node_text(node)) + "\"");
    }
    // Freed on every way out, also when the copy below throws.
    const std::unique_ptr<xmlBuffer, decltype(&xmlBufferFree)> buffer(xmlBufferCreate(),
                                                                      &xmlBufferFree);
    if (!buffer) return {};
    // Level 0 and format 0 add no indentation or line breaks, so the markup shows the text nodes
    // as they stand in the tree.
    xmlNodeDump(buffer.get(), tree.doc, node, 0, 0);
    return utf16(xmlBufferContent(buffer.get()));
}

// Kinds without a case here, such as an entity reference, are reported as NODE_INVALID.
DOMNodeType node_type(xmlNodePtr node) {
    switch (node->type) {
        case XML_ELEMENT_NODE:
            return NODE_ELEMENT;
        case XML_ATTRIBUTE_NODE:
            return NODE_ATTRIBUTE;
        case XML_TEXT_NODE:
            return NODE_TEXT;
        case XML_CDATA_SECTION_NODE:
            return NODE_CDATA_SECTION;
        case XML_PI_NODE:
            return NODE_PROCESSING_INSTRUCTION;
        case XML_COMMENT_NODE:
            return NODE_COMMENT;
        case XML_DOCUMENT_NODE:
            return NODE_DOCUMENT;
        default:
            return NODE_INVALID;
    }
}

std::u16string node_name(xmlNodePtr node) {
    switch (node->type) {
        case XML_TEXT_NODE:
            return u"#text";
        case XML_CDATA_SECTION_NODE:
            return u"#cdata-section";
        case XML_COMMENT_NODE:
            return u"#comment";
        case XML_DOCUMENT_NODE:
            return u"#document";
        default:
            break;
    }
    // What is left has a name of its own: the tag, the attribute name, or the target of a
    // processing instruction.
    std::u16string name = utf16(node->name);
    xmlNsPtr ns =
        node->type == XML_ELEMENT_NODE || node->type == XML_ATTRIBUTE_NODE ? node->ns : nullptr;
    // libxml2 keeps the prefix apart from the local name, so <p:a> has the name "a" and is
    // reported as "p:a". The attribute lookups compare against this joined form.
    if (ns && ns->prefix) name = utf16(ns->prefix) + u":" + name;
    return name;
}

// Keeps the removed children of node aside.
void detach_children(Tree& tree, xmlNodePtr node) {
    // Unlinking the first child moves node->children on to the next one, which is what ends the
    // loop.
    while (xmlNodePtr c = node->children) {
        xmlUnlinkNode(c);
        tree.detached.push_back(c);
    }
}

// Replaces the content of an element, or the value of an attribute, by one text node.
HRESULT set_text(Tree& tree, xmlNodePtr node, std::u16string_view text) {
    const std::string utf8 = plat::to_utf8(text);
    xmlNodePtr fresh = xmlNewDocTextLen(tree.doc, reinterpret_cast<const xmlChar*>(utf8.data()),
                                        static_cast<int>(utf8.size()));
    // The new text node is made before anything is removed, so running out of memory here leaves
    // the old content in place.
    if (!fresh) return E_OUTOFMEMORY;
    switch (node->type) {
        case XML_ELEMENT_NODE:
            detach_children(tree, node);
            // xmlAddChild merges a text node into a preceding text sibling and frees it. With the
            // children detached first there is none, so fresh itself becomes the only child. Its
            // text is taken literally: "a&b" is stored as such and escaped when the markup is
            // written.
            xmlAddChild(node, fresh);
            return S_OK;
        case XML_ATTRIBUTE_NODE:
            detach_children(tree, node);
            // The links are set by hand, and all three are needed: children and last name the one
            // text node, and its parent leads back to the attribute. The node's doc was set when
            // it was made.
            node->children = node->last = fresh;
            fresh->parent = node;
            return S_OK;
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
        case XML_COMMENT_NODE:
            // These nodes carry their text themselves, so only the content string is replaced. The
            // node stays in the tree, objects that name it stay valid, and the fresh node is not
            // needed.
            xmlFreeNode(fresh);
            xmlNodeSetContentLen(node, reinterpret_cast<const xmlChar*>(utf8.data()),
                                 static_cast<int>(utf8.size()));
            return S_OK;
        default:
            xmlFreeNode(fresh);
            return E_FAIL;
    }
}

// Swallows libxml2's XPath messages, which would otherwise go to its default error output. The
// caller learns of a bad expression through the HRESULT of select.
void ignore_error(void*, xmlErrorPtr) {}

// The nodes an expression selects from node, in document order.
HRESULT select(const Tree& tree, xmlNodePtr node, BSTR query, std::vector<xmlNodePtr>& out) {
    // Emptied first, so a failing query leaves no nodes of an earlier one behind.
    out.clear();
    const std::string expr = plat::to_utf8(plat::bstr_view(query));
    if (expr.empty()) return XML_E_INVALIDXPATH;
    // Both freed on every way out, also when filling out throws.
    const std::unique_ptr<xmlXPathContext, decltype(&xmlXPathFreeContext)> ctx(
        xmlXPathNewContext(tree.doc), &xmlXPathFreeContext);
    if (!ctx) return E_OUTOFMEMORY;
    ctx->error = &ignore_error;
    // Relative paths start here: "item" looks among the children of node, while "//item" still
    // searches the whole document.
    ctx->node = node;
    const std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)> result(
        xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expr.c_str()), ctx.get()),
        &xmlXPathFreeObject);
    HRESULT hr = S_OK;
    // An expression that is valid but yields no node set, such as count(item), is refused in the
    // same way as one that does not parse.
    if (!result || result->type != XPATH_NODESET) {
        hr = XML_E_INVALIDXPATH;
    } else if (result->nodesetval) {
        // A node set without matches may come as a null nodesetval; that is success with out left
        // empty. Freeing the result later frees the set but not the tree nodes it points to.
        for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
            xmlNodePtr n = result->nodesetval->nodeTab[i];
            // A query such as namespace::* yields xmlNs records posing as nodes. They are copies
            // that belong to the result and go with it, so they must not be handed out.
            if (n && n->type != XML_NAMESPACE_DECL) out.push_back(n);
        }
    }
    return hr;
}

ComPtr<IXMLDOMNode> wrap(const TreePtr& tree, xmlNodePtr node);

// ---- Node lists ----------------------------------------------------------------------

class NodeList final : public plat::com::Object<NodeList, IXMLDOMNodeList> {
public:
    // The list is a snapshot: a later change of the tree neither adds nor removes entries. A node
    // removed meanwhile is still valid memory, as the shared tree keeps it aside.
    NodeList(TreePtr tree, std::vector<xmlNodePtr> nodes)
        : tree_(std::move(tree)), nodes_(std::move(nodes)) {}

    HRESULT get_item(LONG index, IXMLDOMNode** item) override {
        if (!item) return E_POINTER;
        *item = nullptr;
        // Past the end is not an error: the item is null and the result S_FALSE, which nextNode
        // relies on to end an iteration.
        if (index < 0 || static_cast<std::size_t>(index) >= nodes_.size()) return S_FALSE;
        *item = wrap(tree_, nodes_[static_cast<std::size_t>(index)]).detach();
        return S_OK;
    }
    HRESULT get_length(LONG* length) override {
        if (!length) return E_POINTER;
        *length = static_cast<LONG>(nodes_.size());
        return S_OK;
    }
    HRESULT nextNode(IXMLDOMNode** item) override {
        HRESULT hr = get_item(static_cast<LONG>(cursor_), item);
        // The cursor moves only when a node was handed out. In a list of two the third call asks
        // for index 2, gets S_FALSE and leaves the cursor at 2, so further calls give the same
        // answer until reset.
        if (hr == S_OK) ++cursor_;
        return hr;
    }
    HRESULT reset() override {
        cursor_ = 0;
        return S_OK;
    }

private:
    friend class plat::com::Object<NodeList, IXMLDOMNodeList>;
    ~NodeList() override = default;
    TreePtr tree_;
    std::vector<xmlNodePtr> nodes_;
    std::size_t cursor_ = 0;
};

// Unlike NodeList this is a live view: each call walks the element's attribute chain again, so an
// attribute added by setAttribute shows up at once.
class AttributeMap final : public plat::com::Object<AttributeMap, IXMLDOMNamedNodeMap> {
public:
    AttributeMap(TreePtr tree, xmlNodePtr element) : tree_(std::move(tree)), element_(element) {}

    HRESULT getNamedItem(BSTR name, IXMLDOMNode** item) override {
        if (!item) return E_POINTER;
        *item = nullptr;
        const std::u16string wanted(plat::bstr_view(name));
        for (xmlAttrPtr a = element_->properties; a; a = a->next) {
            auto* n = reinterpret_cast<xmlNodePtr>(a);
            // The match is exact in case and includes the prefix, so "id" does not find p:id.
            if (node_name(n) == wanted) {
                *item = wrap(tree_, n).detach();
                return S_OK;
            }
        }
        return S_FALSE;
    }
    HRESULT get_item(LONG index, IXMLDOMNode** item) override {
        if (!item) return E_POINTER;
        *item = nullptr;
        // The attributes form a linked list, so an index costs a walk from the start. A negative
        // index matches no position and ends in S_FALSE like one past the end.
        LONG i = 0;
        for (xmlAttrPtr a = element_->properties; a; a = a->next, ++i) {
            if (i == index) {
                *item = wrap(tree_, reinterpret_cast<xmlNodePtr>(a)).detach();
                return S_OK;
            }
        }
        return S_FALSE;
    }
    HRESULT get_length(LONG* length) override {
        if (!length) return E_POINTER;
        *length = 0;
        for (xmlAttrPtr a = element_->properties; a; a = a->next) ++*length;
        return S_OK;
    }

private:
    friend class plat::com::Object<AttributeMap, IXMLDOMNamedNodeMap>;
    ~AttributeMap() override = default;
    TreePtr tree_;
    // Not owned; it stays valid because tree_ holds the tree, even if the element has been
    // detached.
    xmlNodePtr element_;
};

// ---- Nodes -----------------------------------------------------------------------------

// The members every node has, over the node that Derived names.
template <class Itf>
class NodeImpl : public Itf {
public:
    using interface_type = Itf;

    HRESULT get_nodeName(BSTR* name) override {
        xmlNodePtr n = node();
        if (!name) return E_POINTER;
        // node() is null only for a document object that has nothing loaded, so the fallback is
        // the document's name.
        return hand_text(n ? node_name(n) : u"#document", name);
    }
    HRESULT get_nodeType(DOMNodeType* type) override {
        if (!type) return E_POINTER;
        xmlNodePtr n = node();
        *type = n ? node_type(n) : NODE_DOCUMENT;
        return S_OK;
    }
    HRESULT get_parentNode(IXMLDOMNode** parent) override {
        xmlNodePtr n = node();
        // libxml2 links an attribute to its element as parent, but the DOM gives attributes none.
        // For the root element the parent is the document, handed out as a DomNode; a detached
        // node has no parent and gives S_FALSE.
        return hand_node(n && n->type != XML_ATTRIBUTE_NODE ? n->parent : nullptr, parent);
    }
    HRESULT get_childNodes(IXMLDOMNodeList** list) override {
        if (!list) return E_POINTER;
        std::vector<xmlNodePtr> children;
        // A document with nothing loaded gives an empty list and S_OK, not an error.
        if (xmlNodePtr n = node())
            for (xmlNodePtr c = n->children; c; c = c->next) children.push_back(c);
        *list = plat::com::make<NodeList>(tree(), std::move(children)).detach();
        return S_OK;
    }
    HRESULT get_firstChild(IXMLDOMNode** child) override {
        xmlNodePtr n = node();
        return hand_node(n ? n->children : nullptr, child);
    }
    HRESULT get_nextSibling(IXMLDOMNode** sibling) override {
        xmlNodePtr n = node();
        // A document has no siblings. For an attribute, next is the element's following attribute.
        return hand_node(n && n->type != XML_DOCUMENT_NODE ? n->next : nullptr, sibling);
    }
    HRESULT get_attributes(IXMLDOMNamedNodeMap** map) override {
        if (!map) return E_POINTER;
        *map = nullptr;
        xmlNodePtr n = node();
        // The properties field exists only in elements. The structs behind other node kinds may
        // have something else at that place or end before it, so AttributeMap must be given an
        // element.
        if (!n || n->type != XML_ELEMENT_NODE) return S_FALSE;
        *map = plat::com::make<AttributeMap>(tree(), n).detach();
        return S_OK;
    }
    HRESULT get_text(BSTR* text) override {
        if (!text) return E_POINTER;
        xmlNodePtr n = node();
        return hand_text(n ? node_text(n) : std::u16string(), text);
    }
    HRESULT put_text(BSTR text) override {
        xmlNodePtr n = node();
        if (!n) return E_FAIL;
        // Text put on a document goes to its root element: with <a>x</a> loaded, putting "y" gives
        // <a>y</a>.
        if (n->type == XML_DOCUMENT_NODE) n = xmlDocGetRootElement(tree()->doc);
        if (!n) return E_FAIL;
        return set_text(*tree(), n, plat::bstr_view(text));
    }
    HRESULT get_xml(BSTR* xml) override {
        if (!xml) return E_POINTER;
        xmlNodePtr n = node();
        return hand_text(n ? node_xml(*tree(), n) : std::u16string(), xml);
    }
    HRESULT get_nodeTypedValue(VARIANT* value) override {
        if (!value) return E_POINTER;
        VariantInit(value);
        // The text goes to a local first, so when get_text fails the caller's variant stays
        // VT_EMPTY and is not marked as holding a string.
        BSTR text = nullptr;
        HRESULT hr = get_text(&text);
        if (FAILED(hr)) return hr;
        // The value is a string whatever the text looks like: "12" comes back as VT_BSTR. The
        // caller owns it and frees it with VariantClear.
        value->vt = VT_BSTR;
        value->bstrVal = text;
        return S_OK;
    }
    HRESULT selectNodes(BSTR query, IXMLDOMNodeList** list) override {
        if (!list) return E_POINTER;
        *list = nullptr;
        std::vector<xmlNodePtr> found;
        if (xmlNodePtr n = node()) {
            HRESULT hr = select(*tree(), n, query, found);
            // A bad expression leaves *list null, while a query without matches gives an empty
            // list and S_OK. With no document loaded the query is not evaluated at all.
            if (FAILED(hr)) return hr;
        }
        *list = plat::com::make<NodeList>(tree(), std::move(found)).detach();
        return S_OK;
    }
    HRESULT selectSingleNode(BSTR query, IXMLDOMNode** result) override {
        if (!result) return E_POINTER;
        *result = nullptr;
        xmlNodePtr n = node();
        if (!n) return S_FALSE;
        std::vector<xmlNodePtr> found;
        HRESULT hr = select(*tree(), n, query, found);
        if (FAILED(hr)) return hr;
        // The whole selection is evaluated and its first node taken; no match gives null and
        // S_FALSE.
        return hand_node(found.empty() ? nullptr : found.front(), result);
    }

protected:
    ~NodeImpl() = default;
    // The node (a document: its xmlDoc as a node); null for an empty document.
    virtual xmlNodePtr node() = 0;
    virtual TreePtr tree() = 0;

    // Turns "no such node" into a null result with S_FALSE for the navigation methods. The
    // detached reference passes to the caller, who must release it.
    HRESULT hand_node(xmlNodePtr n, IXMLDOMNode** out) {
        if (!out) return E_POINTER;
        *out = n ? wrap(tree(), n).detach() : nullptr;
        return n ? S_OK : S_FALSE;
    }
};

// One class serves every kind of node. It implements the element interface throughout, and
// QueryInterface decides which nodes may show it. Its node is not null, since the places that
// create one check first.
class DomNode final : public plat::com::Object<DomNode, NodeImpl<IXMLDOMElement>> {
public:
    DomNode(TreePtr tree, xmlNodePtr node) : tree_(std::move(tree)), node_(node) {}

    // Only an element answers IXMLDOMElement.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        // getAttribute and setAttribute read fields that only elements have, so this refusal keeps
        // them from being reached on a text node or an attribute.
        if (riid == IID_IXMLDOMElement && node_->type != XML_ELEMENT_NODE) {
            if (ppv) *ppv = nullptr;
            return E_NOINTERFACE;
        }
        return Object::QueryInterface(riid, ppv);
    }

    HRESULT get_tagName(BSTR* name) override { return get_nodeName(name); }

    HRESULT getAttribute(BSTR name, VARIANT* value) override {
        if (!value) return E_POINTER;
        VariantInit(value);
        // A missing attribute is told by VT_NULL together with S_FALSE, which sets it apart from
        // one with an empty value, which gives VT_BSTR and S_OK.
        value->vt = VT_NULL;
        const std::u16string wanted(plat::bstr_view(name));
        for (xmlAttrPtr a = node_->properties; a; a = a->next) {
            auto* n = reinterpret_cast<xmlNodePtr>(a);
            if (node_name(n) != wanted) continue;
            // The type says empty while the text is being copied, so a failed allocation does not
            // leave a variant that claims to hold a string.
            value->vt = VT_EMPTY;
            HRESULT hr = get_text_of(n, &value->bstrVal);
            if (FAILED(hr)) return hr;
            value->vt = VT_BSTR;
            return S_OK;
        }
        return S_FALSE;
    }

    HRESULT setAttribute(BSTR name, VARIANT value) override {
        const std::string n = plat::to_utf8(plat::bstr_view(name));
        if (n.empty()) return E_INVALIDARG;
        VARIANT text;
        VariantInit(&text);
        // Takes whatever converts to a string, so the integer 5 is stored as "5". The conversion
        // goes into a variant of its own, and the caller's value is left alone.
        HRESULT hr = VariantChangeType(&text, &value, 0, VT_BSTR);
        if (FAILED(hr)) return hr;
        // The text is copied before VariantClear frees the BSTR it lives in.
        const std::string v = plat::to_utf8(plat::bstr_view(text.bstrVal));
        VariantClear(&text);
        // The old value's text nodes are kept aside, as put_text does.
        if (xmlAttrPtr old = xmlHasProp(node_, reinterpret_cast<const xmlChar*>(n.c_str())))
            return set_text(*tree_, reinterpret_cast<xmlNodePtr>(old), plat::to_utf16(v));
        // Reached only when the element has no such attribute yet. xmlNewProp copies both strings,
        // so n and v may go when the method returns.
        return xmlNewProp(node_, reinterpret_cast<const xmlChar*>(n.c_str()),
                          reinterpret_cast<const xmlChar*>(v.c_str()))
                   ? S_OK
                   : E_OUTOFMEMORY;
    }

protected:
    xmlNodePtr node() override { return node_; }
    TreePtr tree() override { return tree_; }

private:
    friend class plat::com::Object<DomNode, NodeImpl<IXMLDOMElement>>;
    ~DomNode() override = default;
    // Serves getAttribute, which needs the text of an attribute node, where get_text would give
    // that of the element itself.
    static HRESULT get_text_of(xmlNodePtr n, BSTR* out) { return hand_text(node_text(n), out); }

    TreePtr tree_;
    xmlNodePtr node_;
};

ComPtr<IXMLDOMNode> wrap(const TreePtr& tree, xmlNodePtr node) {
    // Each call makes a new object, so asking twice for the same node gives two objects over one
    // xmlNode. Compare nodes by something other than the object pointer.
    return ComPtr<IXMLDOMNode>(plat::com::make<DomNode>(tree, node));
}

class DomDocument final : public plat::com::Object<DomDocument, NodeImpl<IXMLDOMDocument>> {
public:
    HRESULT get_documentElement(IXMLDOMElement** element) override {
        if (!element) return E_POINTER;
        *element = nullptr;
        // tree_ is null until a load succeeds, so the root may only be asked for behind this test.
        xmlNodePtr root = tree_ ? xmlDocGetRootElement(tree_->doc) : nullptr;
        if (!root) return S_FALSE;
        *element = plat::com::make<DomNode>(tree_, root).detach();
        return S_OK;
    }

    HRESULT load(VARIANT source, VARIANT_BOOL* ok) override {
        // The old document is dropped before the argument is looked at, so a failed load leaves
        // this object empty. Node objects taken earlier hold their own share of the old tree and
        // go on working.
        tree_.reset();
        if (ok) *ok = VARIANT_FALSE;
        if (source.vt != VT_BSTR) return E_INVALIDARG;
        const std::filesystem::path path = plat::to_fs_path(plat::bstr_view(source.bstrVal));
        std::error_code ec;
        // With the error_code overload a missing or unreadable path raises no exception. Like a
        // directory, it ends in S_FALSE with *ok false.
        if (path.empty() || !std::filesystem::is_regular_file(path, ec)) return S_FALSE;
        const auto size = std::filesystem::file_size(path, ec);
        // The size is bounded before the buffer is allocated, so a huge file costs no memory.
        if (ec || size == 0 || size > 2 * kDefaultMaxChars) return S_FALSE;
        std::string bytes(static_cast<std::size_t>(size), '\0');
        std::ifstream in(path, std::ios::binary);
        // A file that shrank since its size was taken gives a short read, which fails here; if it
        // grew, only the first size bytes are parsed.
        if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return S_FALSE;
        const bool declaration = plat::xml::starts_with_declaration(bytes.data(), bytes.size());
        // The null encoding lets libxml2 find it from a byte order mark or the declaration, since
        // a file's bytes come unconverted.
        return Adopt(parse_tree(bytes.data(), bytes.size(), nullptr, declaration), ok);
    }

    HRESULT loadXML(BSTR text, VARIANT_BOOL* ok) override {
        tree_.reset();
        if (ok) *ok = VARIANT_FALSE;
        const std::u16string_view view = plat::bstr_view(text);
        // This bound counts UTF-16 units, whereas parse_tree bounds UTF-8 bytes at twice the
        // number. Text of three-byte characters can pass here and still be refused there, with
        // S_FALSE either way.
        if (view.size() > kDefaultMaxChars) return S_FALSE;
        const std::string bytes = plat::to_utf8(view);
        return Adopt(parse_tree(bytes.data(), bytes.size(), "UTF-8", has_declaration(view)), ok);
    }

protected:
    xmlNodePtr node() override {
        return tree_ ? reinterpret_cast<xmlNodePtr>(tree_->doc) : nullptr;
    }
    TreePtr tree() override { return tree_; }

private:
    friend class plat::com::Object<DomDocument, NodeImpl<IXMLDOMDocument>>;
    ~DomDocument() override = default;

    // Common end of both loads: a null tree means the text was refused, which is S_FALSE and not
    // an error code. The ok pointer is optional.
    HRESULT Adopt(TreePtr tree, VARIANT_BOOL* ok) {
        tree_ = std::move(tree);
        if (ok) *ok = tree_ ? VARIANT_TRUE : VARIANT_FALSE;
        return tree_ ? S_OK : S_FALSE;
    }

    TreePtr tree_;
};

// Its initialiser registers the class before the program's own code asks for it by CLSID; the
// value itself is not used.
[[maybe_unused]] const bool registered = [] {
    plat::com::register_system_class(CLSID_DOMDocument30, [] {
        return ComPtr<IUnknown>(
            plat::com::make<plat::com::ClassFactory>([](REFIID riid, void** ppv) -> HRESULT {
                // The local reference ends with the lambda. QueryInterface takes one for the
                // caller, so an unsupported riid leaves no document behind.
                auto doc = plat::com::make<DomDocument>();
                return doc->QueryInterface(riid, ppv);
            }));
    });
    return true;
}();

}  // namespace
}  // namespace plat::msxml
