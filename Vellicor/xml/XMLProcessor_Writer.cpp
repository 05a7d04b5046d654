// The writer frame of XMLProcessor and the documents that need no device: the serial and
// Bluetooth scanner lists.
#include <cstring>
#include <mutex>
#include <string>

#include "XMLProcessor.h"
#include "XMLProcessorDocument.h"
#include "platform/kernel.h"
#include "platform/oleauto.h"
#include "platform/text.h"
#include "status_codes.h"

// ---- Text helpers ----------------------------------------------------------------------

std::u16string XmlCarriable(std::u16string_view text) {
    // Drops what XML 1.0 cannot carry even when escaped: control characters other than tab, line
    // feed and carriage return, U+FFFE and U+FFFF, and unpaired surrogates. U+0000 goes too, which
    // lets Attribute hand the result on as a terminated string.
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        if (c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') continue;
        if (c == 0xFFFE || c == 0xFFFF) continue;
        if (c >= 0xD800 && c <= 0xDBFF) {
            // A pair is copied whole, and the extra step of i keeps its low half from the
            // lone-surrogate test below. A high surrogate at the very end of the text fails the
            // bounds test and is dropped.
            if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
                out += c;
                out += text[++i];
            }
            continue;
        }
        if (c >= 0xDC00 && c <= 0xDFFF) continue;
        out += c;
    }
    return out;
}

std::string_view FixedText(const char* field, std::size_t size) {
    // strnlen allows a field filled to its last byte, with no terminator. The view points into the
    // field, so the field must outlive it.
    return std::string_view(field, strnlen(field, size));
}

std::u16string FieldText(const char* field, std::size_t size) {
    return Widen(FixedText(field, size), size);
}

// The limit counts UTF-16 units, so a character stored as a surrogate pair takes two of them.
std::u16string Widen(std::string_view text, std::size_t maxChars) {
    std::u16string wide = plat::to_utf16(text);
    if (wide.size() > maxChars) {
        std::size_t cut = maxChars;
        // A cut between the halves of a pair would leave a lone high surrogate. With maxChars 255
        // and such a half at index 254, the text ends at 254 units instead.
        if (cut > 0 && wide[cut - 1] >= 0xD800 && wide[cut - 1] <= 0xDBFF) --cut;
        wide.resize(cut);
    }
    return wide;
}

// ---- XmlDocument -------------------------------------------------------------------------

XmlDocument::~XmlDocument() {
    // The writer goes first because the stream is its output. The tests cover a Begin that stopped
    // before creating one or both.
    if (m_writer) m_writer->Release();
    if (m_stream) m_stream->Release();
}

// A failure sticks: m_ok is not set back here, the writing methods then do nothing, and HandBack
// reports the error. That is why callers can write a document without testing each step.
void XmlDocument::Check(HRESULT hr) {
    if (FAILED(hr)) m_ok = false;
}

// Must succeed before any other writing call, since those use m_writer untested. A failure here is
// told by the status alone and leaves m_ok as it was, so the caller has to return on it.
int32_t XmlDocument::Begin() {
    // FALSE leaves the block with the caller when the stream is released. A null block is refused
    // because CreateStreamOnHGlobal would otherwise allocate one of its own.
    if (!m_block || FAILED(CreateStreamOnHGlobal(m_block, FALSE, &m_stream)))
        return ERROR_XML_WRITE_FAIL;
    if (FAILED(CreateXmlWriter(IID_IXmlWriter, reinterpret_cast<void**>(&m_writer), nullptr)))
        return ERROR_XMLWRITER_NOT_CREATED;
    if (FAILED(m_writer->SetOutput(m_stream))) return ERROR_XMLWRITER_OUTPUT_NOT_SET;
    if (FAILED(m_writer->SetProperty(XmlWriterProperty_Indent, TRUE)))
        return ERROR_XMLWRITER_PROPERTY_NOT_SET;
    if (FAILED(m_writer->WriteStartDocument(XmlStandalone_Omit))) return ERROR_XML_WRITE_FAIL;
    return STATUS_SUCCESS;
}

void XmlDocument::Start(const char16_t* name) {
    if (m_ok) Check(m_writer->WriteStartElement(nullptr, name, nullptr));
}

// Belongs directly after Start, before the element gets text or children.
void XmlDocument::Attribute(const char16_t* name, std::u16string_view value) {
    if (!m_ok) return;
    std::u16string text = XmlCarriable(value);
    Check(m_writer->WriteAttributeString(nullptr, name, nullptr, text.c_str()));
}

void XmlDocument::End() {
    // The full form writes a separate closing tag even for an element without content:
    // <VID></VID>, not <VID/>.
    if (m_ok) Check(m_writer->WriteFullEndElement());
}

void XmlDocument::Text(std::u16string_view text) {
    if (!m_ok) return;
    std::u16string carriable = XmlCarriable(text);
    Check(m_writer->WriteChars(carriable.data(), static_cast<UINT>(carriable.size())));
}

void XmlDocument::Raw(std::u16string_view text) {
    if (!m_ok) return;
    // WriteRaw needs a terminated string, which a view does not promise. Nothing is filtered or
    // escaped here, so the caller answers for the markup.
    std::u16string copy(text);
    Check(m_writer->WriteRaw(copy.c_str()));
}

void XmlDocument::Element(const char16_t* name, std::u16string_view text) {
    Start(name);
    Text(text);
    End();
}

void XmlDocument::Element(const char16_t* name, int64_t number) {
    Element(name, plat::to_utf16(std::to_string(number)));
}

void XmlDocument::ElementNarrow(const char16_t* name, std::string_view text, std::size_t maxChars) {
    Element(name, Widen(text, maxChars));
}

// Clearing first means that a failure returned from here leaves an empty string, not an older
// document.
int32_t XmlDocument::HandBack(std::string& out) {
    out.clear();
    if (!m_ok || !m_writer || FAILED(m_writer->WriteEndDocument()) || FAILED(m_writer->Flush()))
        return ERROR_XML_WRITE_FAIL;
    // The writer wrote the document from the block's start up to the stream's position.
    LARGE_INTEGER zero{};
    // Flush has to come before this, as the position counts just what has reached the stream.
    ULARGE_INTEGER end{};
    if (FAILED(m_stream->Seek(zero, STREAM_SEEK_CUR, &end))) return ERROR_XML_WRITE_FAIL;
    // A size equal to the limit is refused as well, because the terminator needs one more byte.
    // The fixed limit is tested beside GlobalSize because the stream can enlarge the block while
    // writing.
    const std::size_t size = static_cast<std::size_t>(end.QuadPart);
    // The text and its terminator must fit the block: a document is never cut.
    if (size >= XML_DOCUMENT_BLOCK_SIZE || size >= GlobalSize(m_block)) return ERROR_XML_WRITE_FAIL;
    const char* bytes = static_cast<const char*>(GlobalLock(m_block));
    if (!bytes) return ERROR_XML_WRITE_FAIL;
    out.assign(bytes, strnlen(bytes, size));
    GlobalUnlock(m_block);
    return STATUS_SUCCESS;
}

// ---- Scanner lists of the serial and Bluetooth plug-ins -----------------------------------

namespace {

// A list entry's text, through the narrow code page and back, at most 255 characters.
std::u16string EntryText(BSTR text) {
    return Widen(plat::to_utf8(plat::bstr_view(text)), 255);
}

}  // namespace

int32_t XMLProcessor::CreateOutXml_SerialScannerList(HGLOBAL block, std::string& out,
                                                     const ScannerListEntry* entries,
                                                     int32_t count) {
    // Declared before doc, so the writer and stream are released while the lock is still held.
    std::lock_guard lock(m_crsXmlWriter);
    XmlDocument doc(block);
    if (int32_t status = doc.Begin()) return status;
    doc.Start(u"outArgs");
    doc.Start(u"arg-xml");
    doc.Start(u"scanners");
    // A null array or a count of zero or less gives an empty scanners element and still succeeds.
    // A failed write ends the loop early, and HandBack then returns the error.
    for (int32_t i = 0; entries && i < count && doc.ok(); ++i) {
        const ScannerListEntry& e = entries[i];
        doc.Start(u"scanner");
        doc.Attribute(u"type", EntryText(e.type));
        doc.Element(u"com_port", EntryText(e.com_port));
        doc.Element(u"friendly_name", EntryText(e.friendly_name));
        doc.Element(u"modelnumber", EntryText(e.modelnumber));
        doc.Element(u"serialnumber", EntryText(e.serialnumber));
        doc.Element(u"GUID", EntryText(e.GUID));
        doc.Element(u"VID", EntryText(e.VID));
        doc.Element(u"PID", EntryText(e.PID));
        doc.End();
    }
    // Closes scanners, arg-xml and outArgs, in that order.
    doc.End();
    doc.End();
    doc.End();
    return doc.HandBack(out);
}

int32_t XMLProcessor::CreateOutXml_BTScannerList(HGLOBAL block, std::string& out,
                                                 const ScannerListEntry* entries, int32_t count) {
    // The same lock as for the serial list, so the two documents are not built at once on one
    // XMLProcessor.
    std::lock_guard lock(m_crsXmlWriter);
    XmlDocument doc(block);
    if (int32_t status = doc.Begin()) return status;
    doc.Start(u"outArgs");
    doc.Start(u"arg-xml");
    doc.Start(u"scanners");
    for (int32_t i = 0; entries && i < count && doc.ok(); ++i) {
        const ScannerListEntry& e = entries[i];
        doc.Start(u"scanner");
        doc.Attribute(u"type", EntryText(e.type));
        doc.Element(u"com_port", EntryText(e.com_port));
        doc.Element(u"friendly_name", EntryText(e.friendly_name));
        // The address stands where the serial list has model number, serial number, GUID, VID and
        // PID.
        doc.Element(u"bluetoothAddress", EntryText(e.bluetoothAddress));
        doc.End();
    }
    doc.End();
    doc.End();
    doc.End();
    return doc.HandBack(out);
}

// This platform keeps no version resource in program files: the version text is empty,
// and GET_VERSION answers its fixed text.
std::string XMLProcessor::GetVersionText(const char*) {
    return std::string();
}
