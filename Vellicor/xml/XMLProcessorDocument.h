// One reply or event document being written by XMLProcessor (internal to it): the XML
// writer over the caller's memory block, element helpers that stop at the first failed
// write, and the hand-back of the finished text. A failed write is remembered: every
// later write does nothing and HandBack fails, so writers simply write one step after
// another and look at ok() only to stop a loop early.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/objidl.h"
#include "platform/types.h"
#include "platform/xmllite.h"

class XmlDocument {
public:
    explicit XmlDocument(HGLOBAL block) : m_block(block) {}
    XmlDocument(const XmlDocument&) = delete;
    XmlDocument& operator=(const XmlDocument&) = delete;
    ~XmlDocument();

    // Stream, writer, output, indentation, declaration: 0 or 304, 305, 306, 309.
    int32_t Begin();
    // Ends the document and appends its text to out: 0 or 309 (also for any earlier
    // failed write, and for a document that does not fit the block).
    int32_t HandBack(std::string& out);

    // Each does nothing once a write has failed.
    void Start(const char16_t* name);
    void Attribute(const char16_t* name, std::u16string_view value);
    void End();  // always a full end tag
    void Text(std::u16string_view text);
    void Raw(std::u16string_view text);
    // <name>text</name>; text without the characters XML cannot carry.
    void Element(const char16_t* name, std::u16string_view text);
    void Element(const char16_t* name, int64_t number);
    // A narrow (UTF-8) text, cut to at most maxChars UTF-16 characters.
    void ElementNarrow(const char16_t* name, std::string_view text, std::size_t maxChars);
    // False once a write has failed.
    bool ok() const { return m_ok; }

private:
    void Check(HRESULT hr);

    HGLOBAL m_block;
    IStream* m_stream = nullptr;
    IXmlWriter* m_writer = nullptr;
    bool m_ok = true;
};

class Device;

// The fragments many documents share: scannerID, and the identity group (modelnumber,
// serialnumber, then GUID, bluetoothAddress, ipAddress, or port and baud).
void ScannerId(XmlDocument& doc, const Device* d);
void IdentityGroup(XmlDocument& doc, const Device* d);

// Text with the characters that XML 1.0 cannot carry removed.
std::u16string XmlCarriable(std::u16string_view text);
// A narrow text of a fixed field: up to its first NUL, at most size bytes.
std::string_view FixedText(const char* field, std::size_t size);
// UTF-8 text as UTF-16, cut to at most maxChars characters (never inside a pair).
std::u16string Widen(std::string_view text, std::size_t maxChars);
// A fixed field's text as UTF-16, at most size characters.
std::u16string FieldText(const char* field, std::size_t size);
