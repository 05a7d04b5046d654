// A small table-driven scanner for XML-like configuration text: it finds the elements
// named in a caller's table wherever they stand and records their attribute values and
// text. It does not decode entities, declarations or namespaces. Every scan stays
// within the text.
#pragma once

#include <string>

#include "platform/oleauto.h"
#include "platform/types.h"

inline constexpr int XML_TOKENIZER_ATTRIBUTES = 4;

// One element the caller looks for; the scanner writes the found data.
struct XMLElementEntry {
    const WCHAR* pszName = nullptr;  // set by the caller
    int nNameLength = 0;
    const WCHAR* apszAttributeName[XML_TOKENIZER_ATTRIBUTES] = {};  // null: slot unused
    int anAttributeNameLength[XML_TOKENIZER_ATTRIBUTES] = {};
    // Found attribute values: pointers into the text (not terminated) and lengths.
    const WCHAR* apAttributeValue[XML_TOKENIZER_ATTRIBUTES] = {};
    int anAttributeValueLength[XML_TOKENIZER_ATTRIBUTES] = {};
    // Found text (a pointer into the text), or XMLTokenizer::kFoundWithoutText.
    const WCHAR* pValue = nullptr;
    int nValueLength = 0;
    int nDepth = -1;  // -1 while not found
};

class XMLTokenizer {
public:
    // pValue of an element found directly followed by another tag.
    static const WCHAR* const kFoundWithoutText;

    XMLTokenizer() = default;
    XMLTokenizer(const XMLTokenizer&) = delete;
    XMLTokenizer& operator=(const XMLTokenizer&) = delete;

    // The whole file (UTF-8 path) as UTF-16, with as many characters as it has bytes
    // (the rest zero when some bytes formed one character); null when the file is
    // missing or empty. The caller frees it with SysFreeString.
    static BSTR LoadFile(const char* path);
    // Takes the caller's text (which must outlive the scanning) and forgets the last
    // copy and the depth.
    void SetText(BSTR text);
    // Takes the caller's table and fills in the name lengths.
    void SetElementTable(XMLElementEntry* entries, int count);
    // Scans from start (null: the start of the text), filling the table, until an
    // element is met whose entry already holds a value (its tag's start is returned)
    // or the text ends (null).
    const WCHAR* FindNextElement(const WCHAR* start);
    // A terminated copy of length characters at value, valid until the next copy.
    const WCHAR* CopyValue(const WCHAR* value, int length);
    void ClearElementTable();
    void Reset();

    int GetDepth() const { return m_nDepth; }

private:
    const WCHAR* m_pText = nullptr;
    int m_nLength = 0;
    std::u16string m_copy;
    XMLElementEntry* m_pTable = nullptr;
    int m_nTableCount = 0;
    int m_nDepth = -1;
};
