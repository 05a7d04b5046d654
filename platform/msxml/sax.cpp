// The SAX reader: libxml2's push parser with SAX2 handlers of our own that call the
// content handler as the text streams. No tree is built; a document type declaration
// stops the parse, so no entity can ever be declared or expanded.
#include <libxml/SAX2.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "../xml/xml_internal.h"
#include "msxml_internal.h"
#include "platform/text.h"

namespace plat::msxml {

// Called at the start of a parse. When several threads arrive together, call_once lets one run
// xmlInitParser and holds the others until it has finished.
void init_libxml() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

// Widens byte by byte while the text is ASCII. The first byte of 0x80 or more drops that work and
// converts the whole input again, because a UTF-8 sequence spans several bytes: "aé" is 61 C3 A9,
// so the loop stops at i = 1 and to_utf16 gets all three bytes. A null s is fine as long as n is
// 0.
void assign_utf16(std::u16string& out, const xmlChar* s, std::size_t n) {
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (s[i] >= 0x80) {
            out = plat::to_utf16(std::string_view(reinterpret_cast<const char*>(s), n));
            return;
        }
        out[i] = static_cast<char16_t>(s[i]);
    }
}

// A null s gives an empty string, through the length of 0 that the two-argument assign_utf16
// passes on. OnStartElement relies on this for a default namespace, whose prefix is null.
std::u16string utf16(const xmlChar* s) {
    std::u16string out;
    assign_utf16(out, s);
    return out;
}

bool has_declaration(std::u16string_view text) {
    if (!text.empty() && text[0] == 0xFEFF) text.remove_prefix(1);
    // The white space after the five characters is what tells a declaration from a processing
    // instruction: "<?xml version" passes, "<?xml-stylesheet" fails on its hyphen. The size test
    // comes first so that text[5] exists.
    return text.size() > 5 && text.substr(0, 5) == u"<?xml" &&
           (text[5] == u' ' || text[5] == u'\t' || text[5] == u'\r' || text[5] == u'\n');
}

// A null error, or one without a message, gives the fixed text "XML error", so a handler gets some
// words in either case.
std::u16string error_message(const xmlError* error) {
    std::u16string m = error && error->message
                           ? utf16(reinterpret_cast<const xmlChar*>(error->message))
                           : std::u16string(u"XML error");
    while (!m.empty() && (m.back() == u'\n' || m.back() == u'\r')) m.pop_back();
    return m;
}

namespace {

// Slices are cut by bytes, so one may end inside a tag or a multi-byte character; the push parser
// keeps the unfinished part until the next slice. Smaller slices let a stop take effect sooner.
constexpr int kSlice = 4096;  // bytes handed to the parser at once

struct Name {
    std::u16string uri, local, qname;
};

struct Attribute {
    Name name;
    std::u16string value;
};

// One parse: the parser, the handlers and the objects handed to them.
class Session {
public:
    Session(ISAXContentHandler* content, ISAXErrorHandler* errors, std::size_t max_chars,
            int max_depth)
        : content_(content), errors_(errors), max_chars_(max_chars), max_depth_(max_depth) {
        // Both helper objects reach the parse state through this pointer, so it must be set before
        // either is handed to a handler.
        locator_.session = this;
        attributes_.session = this;
    }
    // No copies: locator_, attributes_ and the parser's _private all hold the address of this
    // object, and a copy would share the parser context and free it twice.
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // xmlFreeParserCtxt does not free a document attached to the context, so myDoc goes first. Run
    // may have returned before the context was made, hence the null test.
    ~Session() {
        if (ctxt_) {
            if (ctxt_->myDoc) xmlFreeDoc(ctxt_->myDoc);
            ctxt_->myDoc = nullptr;
            xmlFreeParserCtxt(ctxt_);
        }
    }

    // Parses one text from start to end; a Session serves a single call. The result is S_OK, the
    // first failure of a content callback, or the code given to Fatal. The size is checked before
    // the conversion to UTF-8, so an oversized text costs no second copy.
    HRESULT Run(std::u16string_view text) {
        if (text.size() > max_chars_)
            return Fatal(XML_E_LIMITEXCEEDED, u"The document is larger than the reader takes.", 1,
                         1);
        const std::string bytes = plat::to_utf8(text);
        xmlSAXHandler sax;
        // Events left null are skipped by libxml2, comments among them. The magic number is needed
        // for the namespace-aware element callbacks and for serror to be used at all.
        std::memset(&sax, 0, sizeof sax);
        sax.initialized = XML_SAX2_MAGIC;
        sax.startDocument = &Session::OnStartDocument;
        sax.endDocument = &Session::OnEndDocument;
        sax.startElementNs = &Session::OnStartElement;
        sax.endElementNs = &Session::OnEndElement;
        sax.characters = &Session::OnCharacters;
        // White space and CDATA sections go the same way as ordinary text, so the content handler
        // cannot tell them apart.
        sax.ignorableWhitespace = &Session::OnCharacters;
        sax.cdataBlock = &Session::OnCharacters;
        sax.processingInstruction = &Session::OnProcessingInstruction;
        sax.internalSubset = &Session::OnInternalSubset;
        sax.serror = &Session::OnError;
        // With no user data given, libxml2 passes the parser context itself as the first argument
        // of the callbacks. Self and OnError depend on that to find the Session through _private.
        // The handler table is copied, so the local one may go out of scope.
        ctxt_ = xmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr);
        if (!ctxt_) return E_OUTOFMEMORY;
        ctxt_->_private = this;
        // The bytes are UTF-8 by now, whatever the declaration in the text says. Without this
        // option a declared encoding such as UTF-16 would make the parser decode them wrongly.
        int options = kParseOptions | XML_PARSE_IGNORE_ENC;
        // libxml2 has a nesting limit of its own, which a higher max_depth_ would run into. The
        // option also lifts the parser's other built-in size limits, leaving max_chars_ and
        // max_depth_ as the bounds set here.
        if (max_depth_ > kDefaultMaxDepth) options |= XML_PARSE_HUGE;
        xmlCtxtUseOptions(ctxt_, options);
        xmlSwitchEncoding(ctxt_, XML_CHAR_ENCODING_UTF8);

        if (content_) {
            // The locator is handed over before any other content call, so the handler can ask for
            // positions from startDocument on. A failure here ends the run before any text is
            // parsed, and the error handler is not told.
            HRESULT hr = content_->putDocumentLocator(&locator_);
            if (FAILED(hr)) return hr;
        }
        // 10000 bytes go in as 4096, 4096 and 1808. A callback may set stopped_ during a slice,
        // and then no further slice is fed.
        for (std::size_t at = 0; at < bytes.size() && !stopped_;) {
            const int n = static_cast<int>(std::min<std::size_t>(kSlice, bytes.size() - at));
            xmlParseChunk(ctxt_, bytes.data() + at, n, 0);
            at += static_cast<std::size_t>(n);
        }
        if (!stopped_) {
            // Set before the closing call, because errors raised inside that call are the ones
            // OnError may take for a text that ended too soon.
            finishing_ = true;
            xmlParseChunk(ctxt_, nullptr, 0, 1);
        }
        // Catches a document the parser marked as not well-formed without an error having reached
        // OnError. The line of 0 makes Fatal use the parser's current position.
        if (SUCCEEDED(result_) && !ctxt_->wellFormed)
            return Fatal(XML_E_NOTWELLFORMED, u"The document is not well-formed.", 0, 0);
        return result_;
    }

private:
    // The position handed to the handlers: the parser's, or the error's while an error
    // is reported.
    struct Locator final : ISAXLocator {
        Session* session = nullptr;
        HRESULT QueryInterface(REFIID riid, void** ppv) override {
            if (!ppv) return E_POINTER;
            *ppv = (riid == IID_IUnknown || riid == IID_ISAXLocator) ? this : nullptr;
            return *ppv ? S_OK : E_NOINTERFACE;
        }
        // The count is fixed because the locator is a member of Session and dies with it. A
        // handler that keeps the pointer must not use it after the parse, whatever AddRef
        // returned.
        ULONG AddRef() override { return 1; }
        ULONG Release() override { return 1; }
        HRESULT getColumnNumber(int* column) override {
            if (!column) return E_POINTER;
            *column = session->error_line_ ? session->error_column_ : session->Column();
            return S_OK;
        }
        HRESULT getLineNumber(int* line) override {
            if (!line) return E_POINTER;
            *line = session->error_line_ ? session->error_line_ : session->Line();
            return S_OK;
        }
    };

    struct Attributes final : ISAXAttributes {
        Session* session = nullptr;
        const std::vector<Attribute>& list() const { return session->attrs_; }
        bool valid(int i) const { return i >= 0 && static_cast<std::size_t>(i) < list().size(); }
        // Hands out a pointer into the stored string, not a copy. It holds good only until attrs_
        // is cleared after startElement, so a handler must copy what it wants to keep. The count
        // is in UTF-16 units, without the closing zero.
        static HRESULT hand(const std::u16string& s, const WCHAR** out, int* count) {
            if (!out || !count) return E_POINTER;
            *out = s.c_str();
            *count = static_cast<int>(s.size());
            return S_OK;
        }
        HRESULT QueryInterface(REFIID riid, void** ppv) override {
            if (!ppv) return E_POINTER;
            *ppv = (riid == IID_IUnknown || riid == IID_ISAXAttributes) ? this : nullptr;
            return *ppv ? S_OK : E_NOINTERFACE;
        }
        ULONG AddRef() override { return 1; }
        ULONG Release() override { return 1; }
        HRESULT getLength(int* n) override {
            if (!n) return E_POINTER;
            *n = static_cast<int>(list().size());
            return S_OK;
        }
        HRESULT getURI(int i, const WCHAR** s, int* n) override {
            return valid(i) ? hand(list()[i].name.uri, s, n) : E_INVALIDARG;
        }
        HRESULT getLocalName(int i, const WCHAR** s, int* n) override {
            return valid(i) ? hand(list()[i].name.local, s, n) : E_INVALIDARG;
        }
        HRESULT getQName(int i, const WCHAR** s, int* n) override {
            return valid(i) ? hand(list()[i].name.qname, s, n) : E_INVALIDARG;
        }
        // Compares the name as written, prefix included: "x:id" is found only under "x:id", even
        // if another prefix stands for the same namespace.
        HRESULT getIndexFromQName(const WCHAR* q, int n, int* index) override {
            if (!q || !index || n < 0) return E_POINTER;
            for (std::size_t i = 0; i < list().size(); ++i) {
                if (list()[i].name.qname == std::u16string_view(q, static_cast<std::size_t>(n))) {
                    *index = static_cast<int>(i);
                    return S_OK;
                }
            }
            return E_INVALIDARG;
        }
        HRESULT getValue(int i, const WCHAR** s, int* n) override {
            return valid(i) ? hand(list()[i].value, s, n) : E_INVALIDARG;
        }
        HRESULT getValueFromQName(const WCHAR* q, int cq, const WCHAR** s, int* n) override {
            int i = -1;
            HRESULT hr = getIndexFromQName(q, cq, &i);
            return FAILED(hr) ? hr : getValue(i, s, n);
        }
    };

    int Line() const { return ctxt_ && ctxt_->input ? ctxt_->input->line : 0; }
    int Column() const { return ctxt_ && ctxt_->input ? ctxt_->input->col : 0; }

    // The flag is set before the parser is told to stop, so callbacks that still arrive find it
    // and do nothing.
    void Stop() {
        stopped_ = true;
        if (ctxt_) xmlStopParser(ctxt_);
    }

    // Reports a fatal error once and ends the parse.
    HRESULT Fatal(HRESULT hr, const std::u16string& message, int line, int column) {
        // The first failure wins. A later error, perhaps a consequence of stopping, neither
        // reaches the handler nor replaces the result.
        if (stopped_ && FAILED(result_)) return result_;
        result_ = hr;
        if (errors_) {
            // A non-zero error_line_ is what switches the locator from the parser's position to
            // the error's, so it must be at least 1. Before the parser exists Line() is 0 and the
            // line becomes 1. Both fields go back to 0 after the call.
            error_line_ = line > 0 ? line : (Line() > 0 ? Line() : 1);
            error_column_ = line > 0 ? column : Column();
            // The handler's own return value is ignored; the parse ends with hr regardless.
            errors_->fatalError(&locator_, message.c_str(), hr);
            error_line_ = error_column_ = 0;
        }
        Stop();
        return hr;
    }

    // A failed content callback ends the parse with its result.
    void Check(HRESULT hr) {
        if (FAILED(hr) && SUCCEEDED(result_)) {
            result_ = hr;
            Stop();
        }
    }

    // Guards calls to the content handler. Without one the parse still runs, so the text is
    // checked and errors are reported.
    bool Live() const { return !stopped_ && content_; }

    // Builds the qualified name from its parts: prefix "x" and local "id" give "x:id", while a
    // null or empty prefix gives "id". A null uri, meaning no namespace, becomes an empty string.
    void MakeName(Name& n, const xmlChar* local, const xmlChar* prefix, const xmlChar* uri) {
        assign_utf16(n.local, local);
        assign_utf16(n.uri, uri);
        if (prefix && *prefix) {
            assign_utf16(n.qname, prefix);
            n.qname += u':';
            n.qname += n.local;
        } else {
            n.qname = n.local;
        }
    }

    static Session* Self(void* ctx) {
        auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
        return ctxt ? static_cast<Session*>(ctxt->_private) : nullptr;
    }

    // ---- Parser callbacks ---------------------------------------------------------------
    static void OnStartDocument(void* ctx) {
        Session* s = Self(ctx);
        if (s && s->Live()) s->Check(s->content_->startDocument());
    }

    static void OnEndDocument(void* ctx) {
        Session* s = Self(ctx);
        if (s && s->Live()) s->Check(s->content_->endDocument());
    }

    static void OnStartElement(void* ctx, const xmlChar* localname, const xmlChar* prefix,
                               const xmlChar* uri, int nb_namespaces, const xmlChar** namespaces,
                               int nb_attributes, int nb_defaulted, const xmlChar** attributes) {
        Session* s = Self(ctx);
        if (!s || s->stopped_) return;
        // Counted even without a content handler, so the limit holds then too. With a limit of 256
        // the 257th open element ends the parse before its startElement.
        if (++s->depth_ > s->max_depth_) {
            s->Fatal(XML_E_LIMITEXCEEDED, u"Elements are nested deeper than the reader takes.",
                     s->Line(), s->Column());
            return;
        }
        // The prefixes are remembered because the parser's end callback does not repeat them, and
        // OnEndElement needs them for endPrefixMapping.
        auto& declared = s->prefixes_.emplace_back();
        for (int i = 0; i < nb_namespaces && s->Live(); ++i) {
            // The array holds pairs of prefix and URI. Mappings are announced before startElement,
            // so the handler knows a prefix when it meets a name that uses it.
            std::u16string p = utf16(namespaces[2 * i]);
            std::u16string u = utf16(namespaces[2 * i + 1]);
            s->Check(s->content_->startPrefixMapping(p.c_str(), static_cast<int>(p.size()),
                                                     u.c_str(), static_cast<int>(u.size())));
            declared.push_back(std::move(p));
        }
        if (!s->Live()) return;
        s->attrs_.clear();
        // libxml2 puts attributes defaulted from a DTD last and includes them in the total, so the
        // subtraction leaves those written in the tag.
        for (int i = 0; i < nb_attributes - nb_defaulted; ++i) {
            const xmlChar** at = attributes + 5 * i;
            Attribute& a = s->attrs_.emplace_back();
            s->MakeName(a.name, at[0], at[1], at[2]);
            // Each attribute takes five pointers: local name, prefix, URI, start of value and end
            // of value. The value is not closed by a zero, so its length has to come from the last
            // two.
            assign_utf16(a.value, at[3], static_cast<std::size_t>(at[4] - at[3]));
            // Entities are not substituted by these parse options, and libxml2 then leaves an
            // ampersand in a value as a character reference. The search spares values without one
            // the extra pass.
            if (a.value.find(u'&') != std::u16string::npos)
                a.value = plat::xml::unescape_ampersands(std::move(a.value));
        }
        Name n;
        s->MakeName(n, localname, prefix, uri);
        s->Check(s->content_->startElement(n.uri.c_str(), static_cast<int>(n.uri.size()),
                                           n.local.c_str(), static_cast<int>(n.local.size()),
                                           n.qname.c_str(), static_cast<int>(n.qname.size()),
                                           &s->attributes_));
        // From here on the attribute object reports a length of 0, and pointers taken from it are
        // dead.
        s->attrs_.clear();
    }

    static void OnEndElement(void* ctx, const xmlChar* localname, const xmlChar* prefix,
                             const xmlChar* uri) {
        Session* s = Self(ctx);
        if (!s) return;
        // Done before the Live test, to match the count in OnStartElement, which does not depend
        // on a content handler either.
        --s->depth_;
        if (!s->Live()) return;
        Name n;
        s->MakeName(n, localname, prefix, uri);
        s->Check(s->content_->endElement(n.uri.c_str(), static_cast<int>(n.uri.size()),
                                         n.local.c_str(), static_cast<int>(n.local.size()),
                                         n.qname.c_str(), static_cast<int>(n.qname.size())));
        if (s->prefixes_.empty()) return;
        // Mappings end after endElement, in the order they were declared. The Live test stops the
        // rest as soon as one call fails.
        for (const std::u16string& p : s->prefixes_.back()) {
            if (!s->Live()) break;
            s->Check(s->content_->endPrefixMapping(p.c_str(), static_cast<int>(p.size())));
        }
        s->prefixes_.pop_back();
    }

    // One run of text may arrive in several calls, for instance where a slice ends, so a handler
    // has to join the pieces itself.
    static void OnCharacters(void* ctx, const xmlChar* text, int len) {
        Session* s = Self(ctx);
        if (!s || !s->Live() || len <= 0) return;
        // text_ is a member so that its memory is reused from call to call. The next piece
        // overwrites it, and the pointer given to the handler is good only during the call.
        assign_utf16(s->text_, text, static_cast<std::size_t>(len));
        s->Check(s->content_->characters(s->text_.c_str(), static_cast<int>(s->text_.size())));
    }

    static void OnProcessingInstruction(void* ctx, const xmlChar* target, const xmlChar* data) {
        Session* s = Self(ctx);
        if (!s || !s->Live()) return;
        std::u16string t = utf16(target), d = utf16(data);
        s->Check(s->content_->processingInstruction(t.c_str(), static_cast<int>(t.size()),
                                                    d.c_str(), static_cast<int>(d.size())));
    }

    // libxml2 calls this once it has read the name and identifiers of the declaration, before the
    // declarations in brackets, so stopping here means none of them is processed.
    static void OnInternalSubset(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
        Session* s = Self(ctx);
        if (s)
            s->Fatal(XML_E_DTDPROHIBITED, u"A document type declaration is not allowed.", s->Line(),
                     s->Column());
    }

    static void OnError(void* ctx, xmlErrorPtr error) {
        Session* s = static_cast<Session*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
        if (!s || !error || s->stopped_) return;
        const std::u16string message = error_message(error);
        // A warning is passed on with its own position and the parse goes on. Anything else ends
        // it, including errors libxml2 itself could recover from, such as an undeclared namespace
        // prefix.
        if (error->level == XML_ERR_WARNING) {
            if (s->errors_) {
                s->error_line_ = error->line > 0 ? error->line : 1;
                s->error_column_ = error->int2;
                s->errors_->ignorableWarning(&s->locator_, message.c_str(), S_OK);
                s->error_line_ = s->error_column_ = 0;
            }
            return;
        }
        // At the end of the input, an error outside the epilog means the text stopped
        // before the document did.
        const bool early_end = error->code == XML_ERR_DOCUMENT_EMPTY ||
                               error->code == XML_ERR_TAG_NOT_FINISHED ||
                               (s->finishing_ && s->ctxt_->instate != XML_PARSER_EPILOG &&
                                s->ctxt_->instate != XML_PARSER_EOF);
        // An internal error at this depth is taken for the parser's own nesting limit and reported
        // with the code OnStartElement uses for max_depth_. This test comes first, so it outranks
        // the early end.
        const HRESULT hr = error->code == XML_ERR_INTERNAL_ERROR && s->depth_ >= kDefaultMaxDepth
                               ? XML_E_LIMITEXCEEDED
                           : early_end ? XML_E_UNEXPECTEDEOF
                                       : XML_E_NOTWELLFORMED;
        s->Fatal(hr, message, error->line, error->int2);
    }

    ISAXContentHandler* content_;
    ISAXErrorHandler* errors_;
    const std::size_t max_chars_;
    const int max_depth_;
    xmlParserCtxtPtr ctxt_ = nullptr;
    Locator locator_;
    Attributes attributes_;
    std::vector<Attribute> attrs_;
    std::vector<std::vector<std::u16string>> prefixes_;  // declared per open element
    std::u16string text_;
    HRESULT result_ = S_OK;
    bool stopped_ = false;
    bool finishing_ = false;
    int depth_ = 0;
    int error_line_ = 0, error_column_ = 0;
};

class SaxReader final : public plat::com::Object<SaxReader, ISAXXMLReader> {
public:
    HRESULT getProperty(const WCHAR* name, VARIANT* value) override {
        if (!name || !value) return E_POINTER;
        VariantInit(value);
        const std::u16string_view n(name);
        if (n != u"max-xml-size" && n != u"max-element-depth") return E_INVALIDARG;
        value->vt = VT_I4;
        // Gives the stored number, so 0 means no limit has been set and parse will use its
        // default.
        value->lVal = n == u"max-xml-size" ? max_kib_ : max_depth_;
        return S_OK;
    }

    HRESULT putProperty(const WCHAR* name, VARIANT value) override {
        if (!name) return E_POINTER;
        VARIANT v;
        VariantInit(&v);
        // The conversion lets a client pass the number in another type, such as the string "300".
        // The result is a plain integer, so v needs no clearing. A value of 0 is accepted and
        // brings the default back.
        if (FAILED(VariantChangeType(&v, &value, 0, VT_I4)) || v.lVal < 0) return E_INVALIDARG;
        const std::u16string_view n(name);
        // The size is in KiB, so the ceiling is 4 GiB of UTF-16. A value above a ceiling and an
        // unknown name both end in E_INVALIDARG and leave the settings as they were.
        if (n == u"max-xml-size" && v.lVal <= 4 * 1024 * 1024) {
            max_kib_ = v.lVal;
        } else if (n == u"max-element-depth" && v.lVal <= 10000) {
            max_depth_ = v.lVal;
        } else {
            return E_INVALIDARG;
        }
        return S_OK;
    }

    HRESULT getContentHandler(ISAXContentHandler** handler) override {
        return content_.copy_to(handler);
    }
    HRESULT putContentHandler(ISAXContentHandler* handler) override {
        content_ = handler;
        return S_OK;
    }
    HRESULT getErrorHandler(ISAXErrorHandler** handler) override {
        return errors_.copy_to(handler);
    }
    HRESULT putErrorHandler(ISAXErrorHandler* handler) override {
        errors_ = handler;
        return S_OK;
    }

    HRESULT parse(VARIANT input) override {
        // Only a string is accepted as input; a stream or an array is refused before anything is
        // set up.
        if (input.vt != VT_BSTR) return E_INVALIDARG;
        init_libxml();
        // One KiB holds 512 UTF-16 units of two bytes: a setting of 16384 gives 8388608
        // characters, the same as the default.
        const std::size_t max_chars =
            max_kib_ > 0 ? static_cast<std::size_t>(max_kib_) * 512 : kDefaultMaxChars;
        // A new Session for each call means a failed parse leaves nothing behind, and the reader
        // can be used again with the same handlers and limits.
        Session session(content_.get(), errors_.get(), max_chars,
                        max_depth_ > 0 ? max_depth_ : kDefaultMaxDepth);
        return session.Run(plat::bstr_view(input.bstrVal));
    }

private:
    // The destructor is private, so a reader cannot live on the stack or be deleted directly; the
    // friend declaration lets the base class destroy it.
    friend class plat::com::Object<SaxReader, ISAXXMLReader>;
    ~SaxReader() override = default;

    plat::com::ComPtr<ISAXContentHandler> content_;
    plat::com::ComPtr<ISAXErrorHandler> errors_;
    LONG max_kib_ = 0;
    LONG max_depth_ = 0;
};

// The lambda runs during static initialisation for its side effect, and the constant only gives it
// something to initialise. Each request to the class factory makes a separate reader, so clients
// do not share handlers or limits.
[[maybe_unused]] const bool registered = [] {
    plat::com::register_system_class(CLSID_SAXXMLReader, [] {
        return plat::com::ComPtr<IUnknown>(
            plat::com::make<plat::com::ClassFactory>([](REFIID riid, void** ppv) -> HRESULT {
                auto reader = plat::com::make<SaxReader>();
                return reader->QueryInterface(riid, ppv);
            }));
    });
    return true;
}();

}  // namespace

}  // namespace plat::msxml
