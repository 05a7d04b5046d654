// The pull reader: libxml2's push parser with our own SAX2 handlers, fed from the input
// stream a piece at a time; each Read hands out the next node the handlers queued. No
// document tree is built and no declaration of a document type is ever stored, so no
// entity can be expanded.
#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "platform/xmllite.h"
#include "xml_internal.h"

namespace {

constexpr ULONG kChunk = 4096;  // read from the stream at once
constexpr ULONG kSlice = 512;   // handed to the parser at once: few nodes wait in the queue
// Bytes looked at before parsing starts: the longest start that tells a declaration,
// a UTF-16 byte order mark and "<?xml" with a blank.
constexpr ULONG kHead = 2 + 6 * 2;

// UTF-8 of the parser into a string that keeps its buffer between nodes.
void assign(std::u16string& out, const xmlChar* s, std::size_t n) {
    // Copies byte for byte while the text is ASCII. The first byte from 0x80 up ends that and
    // converts the whole text again, since one character may then take several bytes. With n at 0
    // the result is an empty string.
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (s[i] >= 0x80) {
            out = plat::to_utf16(std::string_view(reinterpret_cast<const char*>(s), n));
            return;
        }
        out[i] = static_cast<char16_t>(s[i]);
    }
}
// A null s counts as no text and empties out, so handlers can pass on pointers that the parser may
// leave null.
void assign(std::u16string& out, const xmlChar* s) {
    assign(out, s, s ? std::strlen(reinterpret_cast<const char*>(s)) : 0);
}

// Default target of the name pointers in Node and Attribute, so a nameless node reads as an empty
// string and the getters need no null test.
const std::u16string kNoName;
const std::u16string kXml = u"xml";
const std::u16string kXmlns = u"xmlns";
const std::u16string kXmlnsUri = u"http://www.w3.org/2000/xmlns/";

// Names point to strings the reader keeps (one per spelling) until its input changes.
struct Attribute {
    const std::u16string* prefix = &kNoName;
    const std::u16string* local = &kNoName;
    const std::u16string* qname = &kNoName;
    const std::u16string* ns = &kNoName;
    std::u16string value;
};

// Nodes and their attributes are reused, so that their values keep their buffers.
struct Node {
    XmlNodeType type = XmlNodeType_None;
    const std::u16string* prefix = &kNoName;
    const std::u16string* local = &kNoName;
    const std::u16string* qname = &kNoName;
    const std::u16string* ns = &kNoName;
    std::u16string value;
    std::vector<Attribute> attributes;  // the first `count` are this node's
    std::size_t count = 0;
    bool empty = false;
    UINT depth = 0, line = 0, column = 0;

    // Setting count to 0 retires the old attributes without freeing them. A node that once had
    // five attributes and now has two still stores five, so loops must stop at count and not at
    // attributes.size().
    void Clear(XmlNodeType t) {
        type = t;
        prefix = local = qname = ns = &kNoName;
        value.clear();
        count = 0;
        empty = false;
        depth = line = column = 0;
    }
    // The value is not cleared here, so the caller has to assign it or the text of an earlier node
    // shows through. The reference holds only until the next call, which may grow the vector.
    Attribute& NewAttribute() {
        if (count == attributes.size()) attributes.emplace_back();
        Attribute& a = attributes[count++];
        a.prefix = a.local = a.qname = a.ns = &kNoName;
        return a;
    }
};

// Hashes a pair of addresses. The factor 31 makes the order count: (1, 2) gives 33 and (2, 1)
// gives 63 before the final hash.
struct PairHash {
    std::size_t operator()(const std::pair<const void*, const void*>& p) const noexcept {
        auto a = reinterpret_cast<std::uintptr_t>(p.first);
        auto b = reinterpret_cast<std::uintptr_t>(p.second);
        return std::hash<std::uintptr_t>()(a * 31 + b);
    }
};

bool is_blank(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

// Read takes nodes from queue_ and runs Pump when none wait. Pump feeds the parser, whose static
// handlers find this object through Self and queue further nodes. Nodes refer to names by pointer
// into names_, qnames_, texts_ or the constants above, so those containers may be emptied only
// together with the nodes, as Reset does.
class XmlReader final : public plat::com::Object<XmlReader, IXmlReader> {
public:
    XmlReader() {
        queue_.reserve(64);
        std::memset(&sax_, 0, sizeof sax_);
        // With this mark libxml2 uses startElementNs, endElementNs and serror. Handlers left null
        // by the memset are skipped.
        sax_.initialized = XML_SAX2_MAGIC;
        sax_.startDocument = &XmlReader::OnStartDocument;
        sax_.endDocument = &XmlReader::OnEndDocument;
        sax_.startElementNs = &XmlReader::OnStartElement;
        sax_.endElementNs = &XmlReader::OnEndElement;
        sax_.characters = &XmlReader::OnCharacters;
        sax_.ignorableWhitespace = &XmlReader::OnCharacters;
        sax_.cdataBlock = &XmlReader::OnCData;
        sax_.comment = &XmlReader::OnComment;
        sax_.processingInstruction = &XmlReader::OnProcessingInstruction;
        sax_.internalSubset = &XmlReader::OnInternalSubset;
        sax_.entityDecl = &XmlReader::OnEntityDecl;
        sax_.getEntity = &XmlReader::OnGetEntity;
        sax_.getParameterEntity = &XmlReader::OnGetEntity;
        sax_.reference = &XmlReader::OnReference;
        sax_.serror = &XmlReader::OnError;
    }

    // ---- Set-up ----------------------------------------------------------------------
    HRESULT SetInput(IUnknown* input) override {
        // The earlier input, its nodes and its error go first, even if the new input is then
        // refused. The two properties are not touched and carry over.
        Reset();
        if (!input) return S_OK;
        void* stream = nullptr;
        if (FAILED(input->QueryInterface(IID_ISequentialStream, &stream)) &&
            FAILED(input->QueryInterface(IID_IStream, &stream)))
            return E_INVALIDARG;
        // input_ takes over the reference that QueryInterface added; Reset releases it. IStream
        // derives from ISequentialStream, so either answer can be read through this pointer.
        input_ = static_cast<ISequentialStream*>(stream);
        return S_OK;
    }

    HRESULT GetProperty(UINT property, LONG_PTR* value) override {
        if (!value) return E_INVALIDARG;
        switch (property) {
            case XmlReaderProperty_ConformanceLevel:
                *value = conformance_;
                return S_OK;
            case XmlReaderProperty_DtdProcessing:
                *value = dtd_;
                return S_OK;
            default:
                return E_INVALIDARG;
        }
    }

    HRESULT SetProperty(UINT property, LONG_PTR value) override {
        switch (property) {
            case XmlReaderProperty_ConformanceLevel:
                if (value == XmlConformanceLevel_Fragment) return E_NOTIMPL;
                if (value != XmlConformanceLevel_Auto && value != XmlConformanceLevel_Document)
                    return E_INVALIDARG;
                conformance_ = value;
                return S_OK;
            case XmlReaderProperty_DtdProcessing:
                if (value != DtdProcessing_Prohibit && value != DtdProcessing_Parse)
                    return E_INVALIDARG;
                // OnInternalSubset looks at this when the parser meets the document type, so a
                // change takes effect up to that moment.
                dtd_ = value;
                return S_OK;
            default:
                return E_INVALIDARG;
        }
    }

    // ---- Reading ---------------------------------------------------------------------
    HRESULT Read(XmlNodeType* type) override {
        if (type) *type = XmlNodeType_None;
        if (!input_) return XML_E_NOINPUT;
        // Each Read leaves the attributes, so the getters speak of the node again.
        attribute_ = -1;
        if (head_ == tail_) {
            // Parsing reuses the queue's nodes: the current one is let go first.
            node_ = &none_;
            head_ = tail_ = 0;
            Pump();
        }
        // Nodes queued before an error are still handed out. Only when they are used up does Read
        // return error_, and it does so again on each call until SetInput.
        if (head_ < tail_) {
            node_ = &queue_[head_++];
            if (type) *type = node_->type;
            return S_OK;
        }
        node_ = &none_;
        if (FAILED(error_)) return error_;
        // An empty queue without an error means Pump reached the end of the input. Further calls
        // come back here, since finished_ keeps Pump from reading again.
        eof_ = true;
        return S_FALSE;
    }

    HRESULT GetNodeType(XmlNodeType* type) override {
        if (!type) return E_INVALIDARG;
        *type = attribute_ >= 0 ? XmlNodeType_Attribute : node_->type;
        return S_OK;
    }

    HRESULT MoveToFirstAttribute() override {
        if (node_->type != XmlNodeType_Element && node_->type != XmlNodeType_XmlDeclaration)
            return S_FALSE;
        if (node_->count == 0) return S_FALSE;
        attribute_ = 0;
        return S_OK;
    }

    HRESULT MoveToNextAttribute() override {
        // From the node itself this goes to the first attribute, so a caller can loop with this
        // method alone.
        if (attribute_ < 0) return MoveToFirstAttribute();
        // On the last of three attributes attribute_ is 2, and 2 + 1 reaches count: the position
        // stays there and the caller gets S_FALSE.
        if (static_cast<std::size_t>(attribute_ + 1) >= node_->count) return S_FALSE;
        ++attribute_;
        return S_OK;
    }

    HRESULT MoveToAttributeByName(LPCWSTR local, LPCWSTR ns) override {
        if (!local) return E_INVALIDARG;
        // A null ns asks for an attribute in no namespace, not in any namespace. Declarations are
        // found under the xmlns namespace that OnStartElement gives them.
        std::u16string_view want_ns = ns ? std::u16string_view(ns) : std::u16string_view();
        for (std::size_t i = 0; i < node_->count; ++i) {
            const Attribute& a = node_->attributes[i];
            if (*a.local == local && *a.ns == want_ns) {
                attribute_ = static_cast<int>(i);
                return S_OK;
            }
        }
        return S_FALSE;
    }

    HRESULT MoveToElement() override {
        if (attribute_ < 0) return S_FALSE;
        attribute_ = -1;
        return S_OK;
    }

    HRESULT GetQualifiedName(LPCWSTR* name, UINT* count) override {
        return Hand(attribute_ >= 0 ? *Current().qname : *node_->qname, name, count);
    }
    HRESULT GetNamespaceUri(LPCWSTR* uri, UINT* count) override {
        return Hand(attribute_ >= 0 ? *Current().ns : *node_->ns, uri, count);
    }
    HRESULT GetLocalName(LPCWSTR* name, UINT* count) override {
        return Hand(attribute_ >= 0 ? *Current().local : *node_->local, name, count);
    }
    HRESULT GetPrefix(LPCWSTR* prefix, UINT* count) override {
        return Hand(attribute_ >= 0 ? *Current().prefix : *node_->prefix, prefix, count);
    }
    HRESULT GetValue(LPCWSTR* value, UINT* count) override {
        return Hand(attribute_ >= 0 ? Current().value : node_->value, value, count);
    }

    BOOL IsDefault() override { return FALSE; }
    // FALSE while the reader stands on an attribute, so ask before moving to the attributes or
    // after MoveToElement.
    BOOL IsEmptyElement() override {
        return attribute_ < 0 && node_->type == XmlNodeType_Element && node_->empty;
    }
    // Attributes carry no position of their own: on one, this and GetLinePosition give that of the
    // owning node.
    HRESULT GetLineNumber(UINT* line) override {
        if (!line) return E_INVALIDARG;
        *line = node_->line;
        return S_OK;
    }
    HRESULT GetLinePosition(UINT* position) override {
        if (!position) return E_INVALIDARG;
        *position = node_->column;
        return S_OK;
    }
    HRESULT GetAttributeCount(UINT* count) override {
        if (!count) return E_INVALIDARG;
        *count = static_cast<UINT>(node_->count);
        return S_OK;
    }
    // An attribute counts as one level below its node: for an element at depth 2 its attributes
    // report 3.
    HRESULT GetDepth(UINT* depth) override {
        if (!depth) return E_INVALIDARG;
        *depth = node_->depth + (attribute_ >= 0 ? 1 : 0);
        return S_OK;
    }
    BOOL IsEOF() override { return eof_; }

private:
    friend class plat::com::Object<XmlReader, IXmlReader>;  // deletes at the last Release
    ~XmlReader() override { Reset(); }

    const Attribute& Current() const { return node_->attributes[attribute_]; }

    // The pointer leads into the reader's own string and is not the caller's to free. It must not
    // be used after a later Read, which may refill the node, or after SetInput. The count may be
    // null.
    static HRESULT Hand(const std::u16string& s, LPCWSTR* out, UINT* count) {
        if (!out) return E_INVALIDARG;
        *out = s.c_str();
        if (count) *count = static_cast<UINT>(s.size());
        return S_OK;
    }

    void Reset() {
        if (ctxt_) {
            // From here on Self finds no reader, so a callback during the teardown cannot reach
            // this half-reset object.
            ctxt_->_private = nullptr;
            // The parser may keep a document of its own for entity declarations.
            if (ctxt_->myDoc) xmlFreeDoc(ctxt_->myDoc);
            ctxt_->myDoc = nullptr;
            xmlFreeParserCtxt(ctxt_);
            ctxt_ = nullptr;
        }
        if (input_) {
            input_->Release();
            input_ = nullptr;
        }
        head_ = tail_ = 0;
        have_ = fed_ = 0;
        // The keys are addresses in the dictionary of the parser just freed. A later parser may
        // place another name at the same address, so an entry kept in names_ or recent_ would give
        // the wrong string. The qnames_ keys point into names_ and go with it.
        names_.clear();
        recent_.fill({});
        qnames_.clear();
        texts_.clear();
        // The queue keeps its nodes for reuse, but their name pointers now dangle. Pointing at
        // none_ keeps the getters away from them.
        node_ = &none_;
        attribute_ = -1;
        pending_.clear();
        pending_cdata_ = false;
        open_.clear();
        depth_ = 0;
        error_ = S_OK;
        finishing_ = false;
        finished_ = false;
        eof_ = false;
        declaration_ = false;
    }

    // Feeds the parser a slice at a time until a node is queued, the input ends or an
    // error stops it.
    void Pump() {
        // Stopping as soon as a node waits keeps the queue short: one slice can add several nodes,
        // and Read hands those out before more input is parsed.
        while (head_ == tail_ && !finished_ && SUCCEEDED(error_)) {
            if (fed_ == have_) {
                HRESULT hr = input_->Read(buffer_, kChunk, &have_);
                fed_ = 0;
                if (FAILED(hr)) {
                    have_ = 0;
                    Fail(hr);
                    break;
                }
                if (!ctxt_) {
                    // The first bytes tell the encoding and whether a declaration
                    // opens the text: gather them however the stream cuts its reads.
                    while (have_ < kHead) {
                        // A stream may return a single byte per call, so this appends until 14
                        // bytes are there or a read gives none. Shorter documents go on with what
                        // they have.
                        ULONG more = 0;
                        hr = input_->Read(buffer_ + have_, kChunk - have_, &more);
                        if (FAILED(hr)) {
                            Fail(hr);
                            return;
                        }
                        if (more == 0) break;
                        have_ += more;
                    }
                    if (!Start()) return;
                    // Start has consumed at most 4 bytes; the next round feeds the rest. For an
                    // empty stream fed_ and have_ are both 0, so that round reads once more, gets
                    // nothing and calls Finish.
                    continue;
                }
                if (have_ == 0) {
                    Finish();
                    break;
                }
            }
            // A first chunk of 4096 bytes goes in as 4 bytes by Start, seven slices of 512 and a
            // last one of 508.
            const ULONG slice = std::min(kSlice, have_ - fed_);
            int rc = xmlParseChunk(ctxt_, buffer_ + fed_, static_cast<int>(slice), 0);
            fed_ += slice;
            // A fallback only: if OnError or another handler has already recorded a more exact
            // code, Fail keeps that one.
            if (rc != 0) Fail(WC_E_SYNTAX);
        }
    }

    // The parser, given the first bytes of the input.
    bool Start() {
        declaration_ = plat::xml::starts_with_declaration(buffer_, have_);
        // libxml2 detects the encoding from the first four bytes when it creates the context, so
        // those are given here and Pump continues behind them.
        fed_ = std::min<ULONG>(have_, 4);
        // With no user data libxml2 passes the parser context itself to the handlers, which is
        // what Self expects.
        ctxt_ = xmlCreatePushParserCtxt(&sax_, nullptr, buffer_, static_cast<int>(fed_), nullptr);
        if (!ctxt_) {
            Fail(E_OUTOFMEMORY);
            return false;
        }
        ctxt_->_private = this;
        // UTF-16 without a byte order mark is recognised by the parser only when the
        // text starts with "<?"; any other start is recognised here.
        const auto* b = reinterpret_cast<const unsigned char*>(buffer_);
        // For example "<a" in little-endian UTF-16 is 3C 00 61 00, and in big-endian 00 3C 00 61.
        // The switch has to come before Pump feeds more bytes.
        if (have_ >= 4 && b[0] == '<' && b[1] == 0 && b[2] != 0 && b[3] == 0 && b[2] != '?')
            xmlSwitchEncoding(ctxt_, XML_CHAR_ENCODING_UTF16LE);
        else if (have_ >= 4 && b[0] == 0 && b[1] == '<' && b[2] == 0 && b[3] != 0 && b[3] != '?')
            xmlSwitchEncoding(ctxt_, XML_CHAR_ENCODING_UTF16BE);
        xmlCtxtUseOptions(ctxt_, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        return true;
    }

    void Finish() {
        if (finished_) return;
        // Set before the last call to the parser, because OnError reads it during that call to
        // tell input that ends early from extra content.
        finishing_ = true;
        int rc = xmlParseChunk(ctxt_, nullptr, 0, 1);
        // Reached when the parser reports a failure that no handler has recorded.
        if (rc != 0 && SUCCEEDED(error_)) Fail(MX_E_INPUTEND);
        if (SUCCEEDED(error_)) FlushText();
        finished_ = true;
    }

    void Fail(HRESULT hr) {
        // The first error wins. Handlers and Pump may both report the same failure, and the later
        // code is often the more general one.
        if (SUCCEEDED(error_)) error_ = hr;
        // Text gathered so far may be cut short by the error, so it is dropped and never becomes a
        // node. Nodes already queued stay readable.
        pending_.clear();
        if (ctxt_) xmlStopParser(ctxt_);
    }

    // The node gets the current depth_ and the parser's position at this moment, not where its
    // markup began. The reference holds only until the next Push, which may move the queue, so
    // handlers flush text before they call this.
    Node& Push(XmlNodeType type) {
        if (tail_ == queue_.size()) queue_.emplace_back();
        Node& n = queue_[tail_++];
        n.Clear(type);
        n.depth = depth_;
        if (ctxt_ && ctxt_->input) {
            n.line = static_cast<UINT>(ctxt_->input->line);
            n.column = static_cast<UINT>(ctxt_->input->col);
        }
        return n;
    }

    // Turns the gathered text into one node. CDATA stays CDATA even if blank; other text is
    // Whitespace when all of it is blank, so two spaces give Whitespace and two spaces with a
    // letter give Text. Without text no node appears.
    void FlushText() {
        if (pending_.empty()) return;
        XmlNodeType type = XmlNodeType_CDATA;
        if (!pending_cdata_) {
            type = XmlNodeType_Whitespace;
            for (char16_t c : pending_) {
                if (!is_blank(c)) {
                    type = XmlNodeType_Text;
                    break;
                }
            }
        }
        // The swap passes the text on without a copy and leaves pending_ the node's old buffer,
        // which Push has just cleared.
        Push(type).value.swap(pending_);
        pending_.clear();
    }

    void AddText(const xmlChar* text, int len, bool cdata) {
        // The parser may deliver one run of text in several calls, so pieces of the same kind are
        // joined. A change between plain text and CDATA closes the run: "a", CDATA "b", "c" become
        // three nodes.
        if (!pending_.empty() && cdata != pending_cdata_) FlushText();
        pending_cdata_ = cdata;
        const std::size_t n = static_cast<std::size_t>(len);
        std::size_t ascii = 0;
        while (ascii < n && text[ascii] < 0x80) ++ascii;
        // The ASCII start is widened directly and only the rest is converted. The conversion sees
        // one piece at a time, so a piece has to end on a whole UTF-8 sequence.
        pending_.append(text, text + ascii);
        if (ascii < n)
            pending_ += plat::to_utf16(
                std::string_view(reinterpret_cast<const char*>(text) + ascii, n - ascii));
    }

    // The reader's string of a name the parser hands over. Names come from the parser's
    // dictionary, which keeps one unchanging copy of each spelling while the parser
    // lives (its own tree builder relies on that too): the address finds the string.
    const std::u16string* Intern(const xmlChar* name) {
        // Pass only names from the parser's dictionary. A buffer refilled with another name would
        // keep its address and get the first name's string back, which is why values go through
        // assign instead.
        if (!name || !*name) return &kNoName;
        // A table of 64 slots in front of the map. Address 0x1000 gives 512 % 64 = slot 0 and
        // 0x1008 gives slot 1; 0x1200 falls on slot 0 again and replaces the first entry, which
        // names_ still holds.
        auto& recent = recent_[(reinterpret_cast<std::uintptr_t>(name) >> 3) % recent_.size()];
        if (recent.first == name) return recent.second;
        // std::unordered_map does not move its elements when it grows, so pointers to these
        // strings stay good in nodes and in recent_.
        auto [it, added] = names_.try_emplace(name);
        if (added) assign(it->second, name);
        recent = {name, &it->second};
        return &it->second;
    }

    // prefix:local, or local without a prefix.
    const std::u16string* Qualify(const std::u16string* prefix, const std::u16string* local) {
        if (prefix->empty()) return local;
        // Both parts are interned, so equal addresses stand for equal names and the pair can serve
        // as the key without comparing text. Each prefixed name is joined only once.
        auto [it, added] = qnames_.try_emplace({prefix, local});
        if (added) it->second = *prefix + u':' + *local;
        return &it->second;
    }

    template <class Named>
    void Name(Named& n, const xmlChar* prefix, const xmlChar* local, const xmlChar* uri) {
        n.prefix = Intern(prefix);
        n.local = Intern(local);
        // Needs the two interned pointers set just before, since Qualify looks the pair up by
        // address.
        n.qname = Qualify(n.prefix, n.local);
        n.ns = Intern(uri);
    }

    static XmlReader* Self(void* ctx) {
        // The result is null until Start has set _private and again once Reset has cleared it, so
        // the handlers test it before use.
        auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
        return ctxt ? static_cast<XmlReader*>(ctxt->_private) : nullptr;
    }

    // ---- Handlers ------------------------------------------------------------------
    static void OnStartDocument(void* ctx) {
        XmlReader* self = Self(ctx);
        if (!self || !self->declaration_) return;
        Node& n = self->Push(XmlNodeType_XmlDeclaration);
        n.local = n.qname = &kXml;
        auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
        if (ctxt->input && ctxt->input->base && ctxt->input->cur) {
            // libxml2 reports the start of the document after reading the declaration, so the
            // bytes between base and cur hold its text.
            auto text =
                std::string_view(reinterpret_cast<const char*>(ctxt->input->base),
                                 static_cast<std::size_t>(ctxt->input->cur - ctxt->input->base));
            for (auto& [name, value] : plat::xml::declaration_attributes(text)) {
                Attribute& a = n.NewAttribute();
                // These names are not in the parser's dictionary, so Intern cannot serve them;
                // texts_ keeps them alive for the pointers.
                a.local = a.qname = &self->texts_.emplace_back(plat::to_utf16(name));
                a.value = plat::to_utf16(value);
            }
        }
    }

    static void OnEndDocument(void* ctx) {
        if (XmlReader* self = Self(ctx)) self->FlushText();
    }

    static void OnStartElement(void* ctx, const xmlChar* localname, const xmlChar* prefix,
                               const xmlChar* uri, int nb_namespaces, const xmlChar** namespaces,
                               int nb_attributes, int nb_defaulted, const xmlChar** attributes) {
        XmlReader* self = Self(ctx);
        if (!self) return;
        // Text before the tag has to enter the queue first, to keep document order and the depth
        // it was read at.
        self->FlushText();
        auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
        Node& n = self->Push(XmlNodeType_Element);
        self->Name(n, prefix, localname, uri);
        // The parser stands on "/>" of an empty element, or on ">".
        const xmlChar* cur = ctxt->input ? ctxt->input->cur : nullptr;
        // SAX2 reports an empty element as a start and an end, like any other. Looking at the
        // input is how the short form is told apart.
        n.empty = cur && cur[0] == '/' && cur[1] == '>';
        // Namespaces come as pairs of prefix and URI, with a null prefix for the default one. The
        // declarations become attributes and stand before the ordinary ones, whatever their order
        // in the tag.
        for (int i = 0; i < nb_namespaces; ++i) {
            Attribute& a = n.NewAttribute();
            if (const xmlChar* p = namespaces[2 * i]) {
                a.prefix = &kXmlns;
                a.local = self->Intern(p);
            } else {
                a.local = &kXmlns;
            }
            a.qname = self->Qualify(a.prefix, a.local);
            a.ns = &kXmlnsUri;
            assign(a.value, namespaces[2 * i + 1]);
        }
        // Defaulted attributes come from declarations, which are never used.
        for (int i = 0; i < nb_attributes - nb_defaulted; ++i) {
            // Each attribute takes five pointers: local name, prefix, URI, and the start and end
            // of the value. The defaulted ones stand last, so with 3 attributes and 1 defaulted
            // only the first 10 pointers are read.
            const xmlChar** at = attributes + 5 * i;
            Attribute& a = n.NewAttribute();
            self->Name(a, at[1], at[0], at[2]);
            // The value has no terminating zero, so its length must come from the two pointers.
            assign(a.value, at[3], static_cast<std::size_t>(at[4] - at[3]));
            // The parser is not told to replace entities, and then libxml2 leaves an ampersand in
            // an attribute value as a character reference. It is turned back here.
            if (a.value.find(u'&') != std::u16string::npos)
                a.value = plat::xml::unescape_ampersands(std::move(a.value));
        }
        // OnEndElement takes this entry off again, so one is needed for empty elements too. They
        // leave depth_ alone: in a root at depth 0, an empty child and the text after it are both
        // at depth 1.
        self->open_.push_back(n.empty);
        if (!n.empty) ++self->depth_;
    }

    static void OnEndElement(void* ctx, const xmlChar* localname, const xmlChar* prefix,
                             const xmlChar* uri) {
        XmlReader* self = Self(ctx);
        if (!self || self->open_.empty()) return;
        // Has to come before depth_ goes down, or the element's last text would get the depth of
        // the element itself.
        self->FlushText();
        bool empty = self->open_.back();
        self->open_.pop_back();
        // An empty element gets no EndElement node; callers learn of it from IsEmptyElement.
        if (empty) return;
        // Lowered before Push, so the end node has the same depth as its start node.
        --self->depth_;
        Node& n = self->Push(XmlNodeType_EndElement);
        self->Name(n, prefix, localname, uri);
    }

    static void OnCharacters(void* ctx, const xmlChar* ch, int len) {
        if (XmlReader* self = Self(ctx)) self->AddText(ch, len, false);
    }

    static void OnCData(void* ctx, const xmlChar* ch, int len) {
        if (XmlReader* self = Self(ctx)) self->AddText(ch, len, true);
    }

    static void OnComment(void* ctx, const xmlChar* text) {
        XmlReader* self = Self(ctx);
        if (!self) return;
        self->FlushText();
        assign(self->Push(XmlNodeType_Comment).value, text);
    }

    static void OnProcessingInstruction(void* ctx, const xmlChar* target, const xmlChar* data) {
        XmlReader* self = Self(ctx);
        if (!self) return;
        self->FlushText();
        Node& n = self->Push(XmlNodeType_ProcessingInstruction);
        n.local = n.qname = self->Intern(target);
        // An instruction without data arrives as null and gets an empty value.
        assign(n.value, data);
    }

    static void OnInternalSubset(void* ctx, const xmlChar* name, const xmlChar*, const xmlChar*) {
        XmlReader* self = Self(ctx);
        if (!self) return;
        // Checked before any node is queued, so a prohibited document type is seen only as an
        // error.
        if (self->dtd_ == DtdProcessing_Prohibit) {
            self->Fail(WC_E_DTDPROHIBITED);
            return;
        }
        self->FlushText();
        // Queued before the declarations inside are parsed: if one of them is refused, the caller
        // still reads this node and gets the error on the next Read. Only the name is kept.
        Node& n = self->Push(XmlNodeType_DocumentType);
        n.local = n.qname = self->Intern(name);
    }

    // Declaring an entity is refused: nothing may expand into the document.
    static void OnEntityDecl(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*,
                             xmlChar*) {
        if (XmlReader* self = Self(ctx)) self->Fail(WC_E_UNDECLAREDENTITY);
    }

    // Asked for every entity but the predefined ones: none is ever known.
    static xmlEntityPtr OnGetEntity(void* ctx, const xmlChar*) {
        if (XmlReader* self = Self(ctx)) self->Fail(WC_E_UNDECLAREDENTITY);
        return nullptr;
    }

    static void OnReference(void* ctx, const xmlChar*) {
        if (XmlReader* self = Self(ctx)) self->Fail(WC_E_UNDECLAREDENTITY);
    }

    static void OnError(void* ctx, xmlErrorPtr error) {
        XmlReader* self = Self(ctx);
        // Warnings do not end the reading.
        if (!self || !error || error->level < XML_ERR_ERROR) return;
        // The answer for codes without a case of their own, and for extra content after the root
        // element.
        HRESULT hr = WC_E_SYNTAX;
        switch (error->code) {
            case XML_ERR_DOCUMENT_END:
                // Reported for extra content, and for input that ends too early.
                if (self->finishing_) hr = MX_E_INPUTEND;
                break;
            case XML_ERR_DOCUMENT_EMPTY:
            case XML_ERR_TAG_NOT_FINISHED:
                hr = MX_E_INPUTEND;
                break;
            case XML_ERR_INVALID_CHAR:
            case XML_ERR_INVALID_CHARREF:
            case XML_ERR_INVALID_DEC_CHARREF:
            case XML_ERR_INVALID_HEX_CHARREF:
            case XML_ERR_INVALID_ENCODING:
                hr = WC_E_XMLCHARACTER;
                break;
            case XML_ERR_UNDECLARED_ENTITY:
            case XML_WAR_UNDECLARED_ENTITY:
                hr = WC_E_UNDECLAREDENTITY;
                break;
            default:
                break;
        }
        self->Fail(hr);
    }

    xmlSAXHandler sax_;
    ISequentialStream* input_ = nullptr;
    xmlParserCtxtPtr ctxt_ = nullptr;
    LONG_PTR conformance_ = XmlConformanceLevel_Document;
    LONG_PTR dtd_ = DtdProcessing_Prohibit;

    char buffer_[kChunk];  // input read from the stream; fed_ of have_ bytes parsed
    ULONG have_ = 0;
    ULONG fed_ = 0;
    std::vector<Node> queue_;  // nodes from head_ to tail_ are waiting
    // Names: the string of each name the parser handed over (the last ones looked up in
    // recent_), prefixed names, and the names of the declaration's pseudo-attributes
    // (std::deque keeps addresses).
    std::unordered_map<const xmlChar*, std::u16string> names_;
    std::array<std::pair<const xmlChar*, const std::u16string*>, 64> recent_{};
    std::unordered_map<std::pair<const void*, const void*>, std::u16string, PairHash> qnames_;
    std::deque<std::u16string> texts_;
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
    // Stands in when there is no current node, so node_ is never null: its type is None, its count
    // 0 and its strings empty.
    const Node none_;
    const Node* node_ = &none_;
    // Index into the current node's attributes, or -1 when the reader stands on the node itself.
    int attribute_ = -1;
    std::u16string pending_;
    bool pending_cdata_ = false;
    std::vector<bool> open_;  // per open element: written in its empty form
    UINT depth_ = 0;
    HRESULT error_ = S_OK;
    bool finishing_ = false;  // the end of the input was handed to the parser
    // The parser is done, though nodes may still wait in the queue; eof_ follows only when Read
    // finds none left.
    bool finished_ = false;
    bool eof_ = false;
    bool declaration_ = false;
};

}  // namespace

HRESULT CreateXmlReader(REFIID riid, void** ppvObject, IMalloc*) {
    if (!ppvObject) return E_INVALIDARG;
    *ppvObject = nullptr;
    // Readers may be created on several threads at once, so the library's global set-up runs once,
    // before the first parser context exists.
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
    auto* reader = new XmlReader();
    HRESULT hr = reader->QueryInterface(riid, ppvObject);
    // Gives up the creator's reference. After a successful QueryInterface the caller's reference
    // keeps the reader alive; after a failed one this deletes it and the caller gets the error
    // code.
    reader->Release();
    return hr;
}
