// The writer: UTF-8 text built in a buffer and handed to the output stream on Flush (or
// when the buffer grows large). Every call checks its state and its characters first,
// so a refused call writes nothing.
#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "platform/xmllite.h"
#include "xml_internal.h"

namespace {

// Smaller output stays in memory, so a stream's error may appear many calls after the text that
// caused it, or only at Flush.
constexpr std::size_t kFlushAt = 64 * 1024;
constexpr std::u16string_view kXmlnsUri = u"http://www.w3.org/2000/xmlns/";

// Null becomes an empty view, so an optional prefix or namespace can be tested with empty() alone.
std::u16string_view view(LPCWSTR s) {
    return s ? std::u16string_view(s) : std::u16string_view();
}

bool valid_text(std::u16string_view s) {
    return plat::xml::find_invalid_char(s) == std::u16string_view::npos;
}

// Writing calls share one course: Ready, then checks of arguments and state, then appending to
// buffer_, and Spill at the end. The open_ stack holds the elements not yet closed, innermost
// last. A start tag is left without its '>' until content or an end arrives, so that attributes
// and namespace declarations can still be added.
class XmlWriter final : public plat::com::Object<XmlWriter, IXmlWriter> {
public:
    // ---- Set-up ----------------------------------------------------------------------
    HRESULT SetOutput(IUnknown* output) override {
        // Drops the old document, including text not yet flushed, before looking at the new
        // output. If that output is refused, the writer has none. The three options survive.
        Reset();
        if (!output) return S_OK;
        void* stream = nullptr;
        // Either interface serves, as IStream derives from ISequentialStream. The reference gained
        // here is held in output_ until Reset.
        if (FAILED(output->QueryInterface(IID_ISequentialStream, &stream)) &&
            FAILED(output->QueryInterface(IID_IStream, &stream)))
            return E_INVALIDARG;
        output_ = static_cast<ISequentialStream*>(stream);
        return S_OK;
    }

    HRESULT GetProperty(UINT property, LONG_PTR* value) override {
        if (!value) return E_INVALIDARG;
        switch (property) {
            case XmlWriterProperty_Indent:
                *value = indent_;
                return S_OK;
            case XmlWriterProperty_ByteOrderMark:
                *value = bom_;
                return S_OK;
            case XmlWriterProperty_OmitXmlDeclaration:
                *value = omit_declaration_;
                return S_OK;
            default:
                return E_INVALIDARG;
        }
    }

    HRESULT SetProperty(UINT property, LONG_PTR value) override {
        // Begin has already acted on the byte order mark, and the layout so far depends on the
        // indentation, so options are fixed from the first output on.
        if (started_) return WR_E_INVALIDACTION;
        switch (property) {
            case XmlWriterProperty_Indent:
                indent_ = value != 0;
                return S_OK;
            case XmlWriterProperty_ByteOrderMark:
                bom_ = value != 0;
                return S_OK;
            case XmlWriterProperty_OmitXmlDeclaration:
                omit_declaration_ = value != 0;
                return S_OK;
            default:
                return E_INVALIDARG;
        }
    }

    // ---- Document ----------------------------------------------------------------------
    HRESULT WriteStartDocument(XmlStandalone standalone) override {
        if (HRESULT hr = Ready(); FAILED(hr)) return hr;
        // The declaration must be the very first thing, so it is refused after an element as well
        // as after an earlier WriteStartDocument.
        if (started_) return WR_E_INVALIDACTION;
        if (standalone != XmlStandalone_Omit && standalone != XmlStandalone_Yes &&
            standalone != XmlStandalone_No)
            return E_INVALIDARG;
        Begin();
        if (!omit_declaration_) {
            buffer_ += "<?xml version=\"1.0\" encoding=\"UTF-8\"";
            if (standalone == XmlStandalone_Yes) buffer_ += " standalone=\"yes\"";
            if (standalone == XmlStandalone_No) buffer_ += " standalone=\"no\"";
            buffer_ += "?>";
            // Tells WriteStartElement that the root has something before it and needs a line of
            // its own.
            declared_ = true;
        }
        return Spill();
    }

    HRESULT WriteEndDocument() override {
        if (HRESULT hr = Ready(); FAILED(hr)) return hr;
        while (!open_.empty()) {
            // Ends in the full form, so an element left open without content becomes <a></a> and
            // not <a />.
            HRESULT hr = CloseElement(true);
            if (FAILED(hr)) return hr;
        }
        return Spill();
    }

    // ---- Elements ----------------------------------------------------------------------
    HRESULT WriteStartElement(LPCWSTR prefix, LPCWSTR local, LPCWSTR ns) override {
        if (HRESULT hr = Ready(); FAILED(hr)) return hr;
        std::u16string_view p = view(prefix), l = view(local), n = view(ns);
        if (!plat::xml::is_ncname(l) || (!p.empty() && !plat::xml::is_ncname(p)))
            return WC_E_NAMECHARACTER;
        if (!valid_text(n)) return WC_E_XMLCHARACTER;
        if (root_closed_) return WR_E_INVALIDACTION;
        // The arguments and state have passed by now; output before this point would break the
        // rule that a refused call writes nothing.
        Begin();
        CloseStartTag();
        // The root goes on a new line only after a declaration. A child does so unless its parent
        // already holds text, where added white space would change the content.
        bool indent_here = indent_ && (open_.empty() ? declared_ : !open_.back().has_text);
        if (!open_.empty()) open_.back().has_children = true;
        // The new element is not on the stack yet, so the size equals its depth: 0 for the root, 1
        // for its child, which gets two spaces.
        if (indent_here) NewLine(open_.size());
        Open element;
        element.qname =
            p.empty() ? std::u16string(l) : std::u16string(p) + u':' + std::u16string(l);
        buffer_ += '<';
        Append(element.qname);
        open_.push_back(std::move(element));
        start_tag_open_ = true;
        // Runs after the push, so the binding belongs to the new element and ends with it. The
        // declaration is left out when an ancestor binds the prefix to the same namespace.
        if (!n.empty() && Bound(p) != n) Declare(p, n);
        return Spill();
    }

    HRESULT WriteEndElement() override { return EndElement(false); }
    HRESULT WriteFullEndElement() override { return EndElement(true); }

    HRESULT WriteElementString(LPCWSTR prefix, LPCWSTR local, LPCWSTR ns, LPCWSTR value) override {
        // Checked before the start tag is written; found later, a bad value would leave an open
        // element behind.
        if (!valid_text(view(value))) return WC_E_XMLCHARACTER;
        HRESULT hr = WriteStartElement(prefix, local, ns);
        if (FAILED(hr)) return hr;
        // Null means no content and gives <n />. An empty string goes on through WriteString and
        // gives <n></n>.
        if (!value) return WriteEndElement();
        hr = WriteString(value);
        if (FAILED(hr)) return hr;
        return WriteFullEndElement();
    }

    HRESULT WriteAttributeString(LPCWSTR prefix, LPCWSTR local, LPCWSTR ns,
                                 LPCWSTR value) override {
        if (HRESULT hr = Ready(); FAILED(hr)) return hr;
        std::u16string_view p = view(prefix), l = view(local), n = view(ns), v = view(value);
        if (!plat::xml::is_ncname(l) || (!p.empty() && !plat::xml::is_ncname(p)))
            return WC_E_NAMECHARACTER;
        if (!valid_text(v) || !valid_text(n)) return WC_E_XMLCHARACTER;
        if (!start_tag_open_) return WR_E_INVALIDACTION;
        // Namespace declarations arrive as attributes, either as plain xmlns or with xmlns as the
        // prefix.
        bool declaration = p == u"xmlns" || (p.empty() && l == u"xmlns");
        if (declaration) {
            if (!n.empty() && n != kXmlnsUri) return WR_E_INVALIDACTION;
            // With xmlns as the prefix, the local name is the prefix being bound; a plain xmlns
            // binds the empty one. Recording it lets later elements skip a repeated declaration.
            Declare(p.empty() ? std::u16string_view() : l, v);
            return Spill();
        }
        // The declaration goes into the same start tag, just ahead of the attribute that needs it.
        if (!p.empty() && !n.empty() && Bound(p) != n) Declare(p, n);
        buffer_ += ' ';
        if (!p.empty()) {
            Append(p);
            buffer_ += ':';
        }
        Append(l);
        buffer_ += "=\"";
        Escape(v, true);
        buffer_ += '"';
        return Spill();
    }

    // ---- Content -----------------------------------------------------------------------
    HRESULT WriteString(LPCWSTR text) override { return WriteChars(text, text ? Length(text) : 0); }

    HRESULT WriteChars(const WCHAR* chars, UINT count) override {
        if (HRESULT hr = Ready(); FAILED(hr)) return hr;
        // Null with a count of zero is taken as empty text. It still closes the start tag and
        // marks the element as holding text.
        if (!chars && count) return E_INVALIDARG;
        std::u16string_view s(chars ? chars : u"", count);
        if (!valid_text(s)) return WC_E_XMLCHARACTER;
        if (open_.empty()) return WR_E_INVALIDACTION;
        CloseStartTag();
        open_.back().has_text = true;
        Escape(s, false);
        return Spill();
    }

    // Takes markup as it is, converting it to UTF-8 without escaping. It counts as text, so the
    // element's further children and its end tag are not indented.
    HRESULT WriteRaw(LPCWSTR data) override {
        if (HRESULT hr = Ready(); FAILED(hr)) return hr;
        std::u16string_view s = view(data);
        if (open_.empty()) return WR_E_INVALIDACTION;
        Begin();
        CloseStartTag();
        open_.back().has_text = true;
        Append(s);
        return Spill();
    }

    HRESULT Flush() override {
        if (!output_) return XML_E_NOINPUT;
        // After a failure, the rest of the buffer is not offered to the stream again.
        if (FAILED(error_)) return error_;
        return Drain();
    }

private:
    // One element that has been started and not ended. Its qname is kept to write the end tag; the
    // two flags decide whether that tag gets its own line.
    struct Open {
        std::u16string qname;
        bool has_children = false;
        bool has_text = false;
        std::vector<std::pair<std::u16string, std::u16string>> bindings;  // prefix, uri
    };

    friend class plat::com::Object<XmlWriter, IXmlWriter>;  // deletes at the last Release
    // Releases the output without flushing, so text still in the buffer is lost unless the caller
    // flushed it.
    ~XmlWriter() override { Reset(); }

    static UINT Length(LPCWSTR s) { return static_cast<UINT>(std::u16string_view(s).size()); }

    void Reset() {
        if (output_) {
            output_->Release();
            output_ = nullptr;
        }
        buffer_.clear();
        open_.clear();
        started_ = declared_ = start_tag_open_ = root_closed_ = false;
        error_ = S_OK;
    }

    // An earlier stream error is returned from here until SetOutput clears it.
    HRESULT Ready() const {
        if (!output_) return XML_E_NOINPUT;
        return error_;
    }

    // Runs at the first output of a document, so the byte order mark precedes everything and
    // appears once.
    void Begin() {
        if (started_) return;
        started_ = true;
        if (bom_) buffer_ += "\xEF\xBB\xBF";
    }

    void NewLine(std::size_t level) {
        buffer_ += "\r\n";
        buffer_.append(2 * level, ' ');
    }

    void CloseStartTag() {
        if (!start_tag_open_) return;
        buffer_ += '>';
        start_tag_open_ = false;
    }

    HRESULT EndElement(bool full) {
        if (HRESULT hr = Ready(); FAILED(hr)) return hr;
        if (open_.empty()) return WR_E_INVALIDACTION;
        HRESULT hr = CloseElement(full);
        if (FAILED(hr)) return hr;
        return Spill();
    }

    // Needs a non-empty stack, which both callers check. An open start tag means that the element
    // has no content, and only then does the choice between " />" and a full end tag arise.
    HRESULT CloseElement(bool full) {
        Open& top = open_.back();
        if (start_tag_open_) {
            start_tag_open_ = false;
            if (full) {
                buffer_ += "></";
                Append(top.qname);
                buffer_ += '>';
            } else {
                buffer_ += " />";
            }
        } else {
            // The end tag gets its own line only if children were laid out on theirs. The element
            // is still on the stack, hence size minus one for its depth.
            if (indent_ && top.has_children && !top.has_text) NewLine(open_.size() - 1);
            buffer_ += "</";
            Append(top.qname);
            buffer_ += '>';
        }
        // Comes last, because top refers to the entry removed here.
        open_.pop_back();
        if (open_.empty()) root_closed_ = true;
        return S_OK;
    }

    // The namespace bound to prefix in scope; "" when none.
    std::u16string_view Bound(std::u16string_view prefix) const {
        // Searches from the innermost element outwards, so a nearer binding hides an outer one.
        // The view returned points into open_ and holds only until the stack changes.
        for (auto it = open_.rbegin(); it != open_.rend(); ++it)
            for (const auto& [p, uri] : it->bindings)
                if (p == prefix) return uri;
        return {};
    }

    // Must run while the start tag is open, since it writes an attribute into it.
    void Declare(std::u16string_view prefix, std::u16string_view uri) {
        open_.back().bindings.emplace_back(prefix, uri);
        buffer_ += prefix.empty() ? " xmlns" : " xmlns:";
        Append(prefix);
        buffer_ += "=\"";
        Escape(uri, true);
        buffer_ += '"';
    }

    void Append(std::u16string_view s) { buffer_ += plat::to_utf8(s); }

    // Copies unchanged runs in one piece and puts replacements between them. For "x<&" it appends
    // the run "x", then "&lt;", then "&amp;", with an empty run skipped in between. Runs break
    // only at ASCII characters, so a surrogate pair reaches the UTF-8 conversion whole.
    void Escape(std::u16string_view s, bool attribute) {
        std::size_t from = 0;
        auto flush_run = [&](std::size_t to) {
            if (to > from) Append(s.substr(from, to - from));
        };
        for (std::size_t i = 0; i < s.size(); ++i) {
            const char* rep = nullptr;
            switch (s[i]) {
                case u'&':
                    rep = "&amp;";
                    break;
                case u'<':
                    rep = "&lt;";
                    break;
                case u'>':
                    rep = "&gt;";
                    break;
                case u'"':
                    if (attribute) rep = "&quot;";
                    break;
                case u'\r':
                    // Parsers turn a plain carriage return into a line feed, so it is written as a
                    // reference in text too.
                    rep = "&#xD;";
                    break;
                case u'\n':
                    // In attributes parsers replace plain line feeds and tabs with spaces; in text
                    // they survive and stay as they are.
                    if (attribute) rep = "&#xA;";
                    break;
                case u'\t':
                    if (attribute) rep = "&#x9;";
                    break;
                default:
                    break;
            }
            if (!rep) continue;
            flush_run(i);
            buffer_ += rep;
            from = i + 1;
        }
        flush_run(s.size());
    }

    // Hands the buffer to the stream once it is large.
    HRESULT Spill() {
        if (buffer_.size() < kFlushAt) return S_OK;
        return Drain();
    }

    HRESULT Drain() {
        std::size_t done = 0;
        while (done < buffer_.size()) {
            ULONG put = 0;
            // Keeps the count within a ULONG, whatever the buffer's size.
            ULONG want = static_cast<ULONG>(std::min<std::size_t>(buffer_.size() - done, 1u << 30));
            HRESULT hr = output_->Write(buffer_.data() + done, want, &put);
            // Counted before the result is looked at, because a stream may take part of the data
            // and still fail, as a full memory block does.
            done += put;
            // A success that takes nothing is treated as a full medium; otherwise the loop would
            // never end.
            if (FAILED(hr) || put == 0) {
                // Keeps only what the stream has not taken.
                buffer_.erase(0, done);
                error_ = FAILED(hr) ? hr : STG_E_MEDIUMFULL;
                return error_;
            }
        }
        buffer_.clear();
        return S_OK;
    }

    ISequentialStream* output_ = nullptr;
    bool indent_ = false;
    bool bom_ = false;
    bool omit_declaration_ = false;

    std::string buffer_;
    std::vector<Open> open_;
    bool started_ = false;
    bool declared_ = false;
    // Concerns the innermost element alone, since starting a child closes the parent's tag first.
    bool start_tag_open_ = false;
    bool root_closed_ = false;
    HRESULT error_ = S_OK;  // a failed hand-over to the stream ends the document
};

}  // namespace

HRESULT CreateXmlWriter(REFIID riid, void** ppvObject, IMalloc*) {
    if (!ppvObject) return E_INVALIDARG;
    *ppvObject = nullptr;
    auto* writer = new XmlWriter();
    HRESULT hr = writer->QueryInterface(riid, ppvObject);
    // Gives up the creating reference. If the interface was refused, this was the last one and the
    // writer is deleted; otherwise the caller's reference keeps it alive.
    writer->Release();
    return hr;
}
