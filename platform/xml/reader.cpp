// The pull reader: libxml2's push parser with our own SAX2 handlers, fed from the input
// stream a piece at a time; each Read hands out the next node the handlers queued. No
// document tree is built and no declaration of a document type is ever stored, so no
// entity can be expanded.
#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "platform/xmllite.h"
#include "xml_internal.h"

namespace {

constexpr ULONG kChunk = 4096;

// UTF-8 of the parser into a string that keeps its buffer between nodes.
void assign(std::u16string& out, const xmlChar* s, std::size_t n) {
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (s[i] >= 0x80) {
            out = plat::to_utf16(std::string_view(reinterpret_cast<const char*>(s), n));
            return;
        }
        out[i] = static_cast<char16_t>(s[i]);
    }
}
void assign(std::u16string& out, const xmlChar* s) {
    assign(out, s, s ? std::strlen(reinterpret_cast<const char*>(s)) : 0);
}

void qualify(std::u16string& out, const std::u16string& prefix, const std::u16string& local) {
    out.assign(prefix);
    if (!prefix.empty()) out += u':';
    out += local;
}

struct Attribute {
    std::u16string prefix, local, qname, ns, value;
};

// Nodes and their attributes are reused, so that their strings keep their buffers.
struct Node {
    XmlNodeType type = XmlNodeType_None;
    std::u16string prefix, local, qname, ns, value;
    std::vector<Attribute> attributes;  // the first `count` are this node's
    std::size_t count = 0;
    bool empty = false;
    UINT depth = 0, line = 0, column = 0;

    void Clear(XmlNodeType t) {
        type = t;
        prefix.clear();
        local.clear();
        qname.clear();
        ns.clear();
        value.clear();
        count = 0;
        empty = false;
        depth = line = column = 0;
    }
    Attribute& NewAttribute() {
        if (count == attributes.size()) attributes.emplace_back();
        Attribute& a = attributes[count++];
        a.prefix.clear();
        a.ns.clear();
        return a;
    }
};

bool is_blank(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

class XmlReader final : public IXmlReader {
public:
    XmlReader() {
        queue_.reserve(256);
        std::memset(&sax_, 0, sizeof sax_);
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

    // ---- IUnknown ------------------------------------------------------------------
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IXmlReader) {
            *ppv = static_cast<IXmlReader*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

    // ---- Set-up ----------------------------------------------------------------------
    HRESULT SetInput(IUnknown* input) override {
        Reset();
        if (!input) return S_OK;
        void* stream = nullptr;
        if (FAILED(input->QueryInterface(IID_ISequentialStream, &stream)) &&
            FAILED(input->QueryInterface(IID_IStream, &stream)))
            return E_INVALIDARG;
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
        attribute_ = -1;
        if (head_ == tail_) {
            // Parsing reuses the queue's nodes: the current one is let go first.
            node_ = &none_;
            head_ = tail_ = 0;
            Pump();
        }
        if (head_ < tail_) {
            node_ = &queue_[head_++];
            if (type) *type = node_->type;
            return S_OK;
        }
        node_ = &none_;
        if (FAILED(error_)) return error_;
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
        if (attribute_ < 0) return MoveToFirstAttribute();
        if (static_cast<std::size_t>(attribute_ + 1) >= node_->count) return S_FALSE;
        ++attribute_;
        return S_OK;
    }

    HRESULT MoveToAttributeByName(LPCWSTR local, LPCWSTR ns) override {
        if (!local) return E_INVALIDARG;
        std::u16string_view want_ns = ns ? std::u16string_view(ns) : std::u16string_view();
        for (std::size_t i = 0; i < node_->count; ++i) {
            const Attribute& a = node_->attributes[i];
            if (a.local == local && a.ns == want_ns) {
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
        return Hand(attribute_ >= 0 ? Current().qname : node_->qname, name, count);
    }
    HRESULT GetNamespaceUri(LPCWSTR* uri, UINT* count) override {
        return Hand(attribute_ >= 0 ? Current().ns : node_->ns, uri, count);
    }
    HRESULT GetLocalName(LPCWSTR* name, UINT* count) override {
        return Hand(attribute_ >= 0 ? Current().local : node_->local, name, count);
    }
    HRESULT GetPrefix(LPCWSTR* prefix, UINT* count) override {
        return Hand(attribute_ >= 0 ? Current().prefix : node_->prefix, prefix, count);
    }
    HRESULT GetValue(LPCWSTR* value, UINT* count) override {
        return Hand(attribute_ >= 0 ? Current().value : node_->value, value, count);
    }

    BOOL IsDefault() override { return FALSE; }
    BOOL IsEmptyElement() override {
        return attribute_ < 0 && node_->type == XmlNodeType_Element && node_->empty;
    }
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
    HRESULT GetDepth(UINT* depth) override {
        if (!depth) return E_INVALIDARG;
        *depth = node_->depth + (attribute_ >= 0 ? 1 : 0);
        return S_OK;
    }
    BOOL IsEOF() override { return eof_; }

private:
    ~XmlReader() { Reset(); }

    const Attribute& Current() const { return node_->attributes[attribute_]; }

    static HRESULT Hand(const std::u16string& s, LPCWSTR* out, UINT* count) {
        if (!out) return E_INVALIDARG;
        *out = s.c_str();
        if (count) *count = static_cast<UINT>(s.size());
        return S_OK;
    }

    void Reset() {
        if (ctxt_) {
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

    // Feeds the parser until a node is queued, the input ends or an error stops it.
    void Pump() {
        char buffer[kChunk];
        while (head_ == tail_ && !finished_ && SUCCEEDED(error_)) {
            ULONG got = 0;
            HRESULT hr = input_->Read(buffer, kChunk, &got);
            if (FAILED(hr)) {
                Fail(hr);
                break;
            }
            if (!ctxt_) {
                // The parser wants the first bytes to recognise the encoding.
                while (got < 4 && hr == S_OK) {
                    ULONG more = 0;
                    hr = input_->Read(buffer + got, kChunk - got, &more);
                    if (FAILED(hr)) {
                        Fail(hr);
                        return;
                    }
                    if (more == 0) break;
                    got += more;
                }
                if (!Start(buffer, got)) return;
                got = 0;
                int rc = xmlParseChunk(ctxt_, nullptr, 0, 0);
                if (rc != 0) Fail(WC_E_SYNTAX);
                continue;
            }
            if (got == 0) {
                Finish();
                break;
            }
            int rc = xmlParseChunk(ctxt_, buffer, static_cast<int>(got), 0);
            if (rc != 0) Fail(WC_E_SYNTAX);
        }
    }

    bool Start(const char* first, ULONG size) {
        declaration_ = plat::xml::starts_with_declaration(first, size);
        ctxt_ = xmlCreatePushParserCtxt(&sax_, nullptr, first, static_cast<int>(size), nullptr);
        if (!ctxt_) {
            Fail(E_OUTOFMEMORY);
            return false;
        }
        ctxt_->_private = this;
        // UTF-16 without a byte order mark is recognised by the parser only when the
        // text starts with "<?"; any other start is recognised here.
        const auto* b = reinterpret_cast<const unsigned char*>(first);
        if (size >= 4 && b[0] == '<' && b[1] == 0 && b[2] != 0 && b[3] == 0 && b[2] != '?')
            xmlSwitchEncoding(ctxt_, XML_CHAR_ENCODING_UTF16LE);
        else if (size >= 4 && b[0] == 0 && b[1] == '<' && b[2] == 0 && b[3] != 0 && b[3] != '?')
            xmlSwitchEncoding(ctxt_, XML_CHAR_ENCODING_UTF16BE);
        xmlCtxtUseOptions(ctxt_, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        return true;
    }

    void Finish() {
        if (finished_) return;
        finishing_ = true;
        int rc = xmlParseChunk(ctxt_, nullptr, 0, 1);
        if (rc != 0 && SUCCEEDED(error_)) Fail(MX_E_INPUTEND);
        if (SUCCEEDED(error_)) FlushText();
        finished_ = true;
    }

    void Fail(HRESULT hr) {
        if (SUCCEEDED(error_)) error_ = hr;
        pending_.clear();
        if (ctxt_) xmlStopParser(ctxt_);
    }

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
        Push(type).value.swap(pending_);
        pending_.clear();
    }

    void AddText(const xmlChar* text, int len, bool cdata) {
        if (!pending_.empty() && cdata != pending_cdata_) FlushText();
        pending_cdata_ = cdata;
        pending_ += plat::to_utf16(
            std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(len)));
    }

    static XmlReader* Self(void* ctx) {
        auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
        return ctxt ? static_cast<XmlReader*>(ctxt->_private) : nullptr;
    }

    // ---- Handlers ------------------------------------------------------------------
    static void OnStartDocument(void* ctx) {
        XmlReader* self = Self(ctx);
        if (!self || !self->declaration_) return;
        Node& n = self->Push(XmlNodeType_XmlDeclaration);
        n.local = n.qname = u"xml";
        auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
        if (ctxt->input && ctxt->input->base && ctxt->input->cur) {
            auto text =
                std::string_view(reinterpret_cast<const char*>(ctxt->input->base),
                                 static_cast<std::size_t>(ctxt->input->cur - ctxt->input->base));
            for (auto& [name, value] : plat::xml::declaration_attributes(text)) {
                Attribute& a = n.NewAttribute();
                a.local = a.qname = plat::to_utf16(name);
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
        self->FlushText();
        auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
        Node& n = self->Push(XmlNodeType_Element);
        assign(n.local, localname);
        assign(n.prefix, prefix);
        qualify(n.qname, n.prefix, n.local);
        assign(n.ns, uri);
        // The parser stands on "/>" of an empty element, or on ">".
        const xmlChar* cur = ctxt->input ? ctxt->input->cur : nullptr;
        n.empty = cur && cur[0] == '/' && cur[1] == '>';
        for (int i = 0; i < nb_namespaces; ++i) {
            Attribute& a = n.NewAttribute();
            const xmlChar* p = namespaces[2 * i];
            if (p) {
                a.prefix = u"xmlns";
                assign(a.local, p);
            } else {
                a.local = u"xmlns";
            }
            qualify(a.qname, a.prefix, a.local);
            a.ns = u"http://www.w3.org/2000/xmlns/";
            assign(a.value, namespaces[2 * i + 1]);
        }
        // Defaulted attributes come from declarations, which are never used.
        for (int i = 0; i < nb_attributes - nb_defaulted; ++i) {
            const xmlChar** at = attributes + 5 * i;
            Attribute& a = n.NewAttribute();
            assign(a.local, at[0]);
            assign(a.prefix, at[1]);
            qualify(a.qname, a.prefix, a.local);
            assign(a.ns, at[2]);
            assign(a.value, at[3], static_cast<std::size_t>(at[4] - at[3]));
            if (a.value.find(u'&') != std::u16string::npos)
                a.value = plat::xml::unescape_ampersands(std::move(a.value));
        }
        self->open_.push_back(n.empty);
        if (!n.empty) ++self->depth_;
    }

    static void OnEndElement(void* ctx, const xmlChar* localname, const xmlChar* prefix,
                             const xmlChar* uri) {
        XmlReader* self = Self(ctx);
        if (!self || self->open_.empty()) return;
        self->FlushText();
        bool empty = self->open_.back();
        self->open_.pop_back();
        if (empty) return;
        --self->depth_;
        Node& n = self->Push(XmlNodeType_EndElement);
        assign(n.local, localname);
        assign(n.prefix, prefix);
        qualify(n.qname, n.prefix, n.local);
        assign(n.ns, uri);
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
        assign(n.local, target);
        n.qname = n.local;
        assign(n.value, data);
    }

    static void OnInternalSubset(void* ctx, const xmlChar* name, const xmlChar*, const xmlChar*) {
        XmlReader* self = Self(ctx);
        if (!self) return;
        if (self->dtd_ == DtdProcessing_Prohibit) {
            self->Fail(WC_E_DTDPROHIBITED);
            return;
        }
        self->FlushText();
        Node& n = self->Push(XmlNodeType_DocumentType);
        assign(n.local, name);
        n.qname = n.local;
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
        if (!self || !error || error->level < XML_ERR_ERROR) return;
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

    std::atomic<ULONG> refs_{1};
    xmlSAXHandler sax_;
    ISequentialStream* input_ = nullptr;
    xmlParserCtxtPtr ctxt_ = nullptr;
    LONG_PTR conformance_ = XmlConformanceLevel_Document;
    LONG_PTR dtd_ = DtdProcessing_Prohibit;

    std::vector<Node> queue_;  // nodes from head_ to tail_ are waiting
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
    const Node none_;
    const Node* node_ = &none_;
    int attribute_ = -1;
    std::u16string pending_;
    bool pending_cdata_ = false;
    std::vector<bool> open_;  // per open element: written in its empty form
    UINT depth_ = 0;
    HRESULT error_ = S_OK;
    bool finishing_ = false;  // the end of the input was handed to the parser
    bool finished_ = false;
    bool eof_ = false;
    bool declaration_ = false;
};

}  // namespace

HRESULT CreateXmlReader(REFIID riid, void** ppvObject, IMalloc*) {
    if (!ppvObject) return E_INVALIDARG;
    *ppvObject = nullptr;
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
    auto* reader = new XmlReader();
    HRESULT hr = reader->QueryInterface(riid, ppvObject);
    reader->Release();
    return hr;
}
