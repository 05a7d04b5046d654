/*
 * Scans text for the elements named in a caller's table and stores pointers into that text, so
 * text and table must both outlive the results. SetText and SetElementTable come first, then
 * FindNextElement fills entries until it meets an element whose entry is already filled. The
 * caller then takes what it needs, through CopyValue where a terminated string is wanted, calls
 * ClearElementTable and scans on from the returned tag. The depth is carried from one scan to the
 * next.
 */
#include "XMLTokenizer.h"

#include <string_view>
#include <vector>

#include "platform/io.h"
#include "platform/text.h"

namespace {

const WCHAR kNoText[] = u"";

bool IsBlank(WCHAR c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

// The entry holds a value or an attribute value found earlier.
bool Found(const XMLElementEntry& e) {
    // The depth does not count: an empty tag without a captured attribute sets nDepth alone, so a
    // repeat of it does not stop the scan.
    if (e.pValue) return true;
    for (const WCHAR* v : e.apAttributeValue)
        if (v) return true;
    return false;
}

int Length(const WCHAR* s) {
    // A null name gets length 0, which the scan takes as an unused entry or slot.
    return s ? static_cast<int>(std::u16string_view(s).size()) : 0;
}

}  // namespace

const WCHAR* const XMLTokenizer::kFoundWithoutText = kNoText;

BSTR XMLTokenizer::LoadFile(const char* path) {
    if (!path) return nullptr;
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    std::vector<char> bytes;
    char buffer[16384];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        bytes.insert(bytes.end(), buffer, buffer + got);
    CloseHandle(file);
    // The upper bound also keeps the length within UINT for the allocation below.
    if (bytes.empty() || bytes.size() > 0x3FFFFFFF) return nullptr;
    std::u16string text = plat::to_utf16(std::string_view(bytes.data(), bytes.size()));
    // As many characters as the file has bytes.
    text.resize(bytes.size(), u'\0');
    return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

void XMLTokenizer::SetText(BSTR text) {
    m_copy.clear();
    m_nDepth = -1;
    // The text is borrowed, not copied. Entries filled from an earlier text keep their old
    // pointers until ClearElementTable runs.
    m_pText = text;
    m_nLength = static_cast<int>(plat::bstr_view(text).size());
}

void XMLTokenizer::SetElementTable(XMLElementEntry* entries, int count) {
    m_pTable = entries;
    m_nTableCount = entries ? count : 0;
    for (int i = 0; i < m_nTableCount; ++i) {
        XMLElementEntry& e = m_pTable[i];
        e.nNameLength = Length(e.pszName);
        for (int k = 0; k < XML_TOKENIZER_ATTRIBUTES; ++k)
            e.anAttributeNameLength[k] = Length(e.apszAttributeName[k]);
    }
}

const WCHAR* XMLTokenizer::FindNextElement(const WCHAR* start) {
    if (!m_pText) return nullptr;
    const WCHAR* const end = m_pText + m_nLength;
    const WCHAR* p = start ? start : m_pText;
    // A start outside the current text, such as a pointer kept from an earlier one, ends the scan
    // at once.
    if (p < m_pText || p > end) return nullptr;
    auto at = [&](const WCHAR* q, std::u16string_view word) {
        // The remaining length is tested first, so the comparison cannot read past the end.
        return end - q >= static_cast<std::ptrdiff_t>(word.size()) &&
               std::u16string_view(q, word.size()) == word;
    };
    auto skip_blanks = [&](const WCHAR* q) {
        while (q < end && IsBlank(*q)) ++q;
        return q;
    };
    auto find = [&](const WCHAR* q, WCHAR c) {
        while (q < end && *q != c) ++q;
        return q;
    };

    while (true) {
        const WCHAR* tag = find(p, u'<');
        if (tag >= end) return nullptr;
        p = tag + 1;
        if (p < end && *p == u'/') {
            --m_nDepth;
            continue;
        }
        ++m_nDepth;
        p = skip_blanks(p);
        XMLElementEntry* entry = nullptr;
        for (int i = 0; i < m_nTableCount && !entry; ++i) {
            XMLElementEntry& e = m_pTable[i];
            if (e.nNameLength == 0 || !at(p, std::u16string_view(e.pszName, e.nNameLength)))
                continue;
            const WCHAR* after = p + e.nNameLength;
            // The name must end here, so an entry "port" does not match a tag "ports". The first
            // matching entry in the table wins.
            if (after >= end || IsBlank(*after) || *after == u'>' || at(after, u"/>")) entry = &e;
        }
        if (!entry) {
            // Passed over; an empty-element tag closes itself.
            const WCHAR* gt = find(p, u'>');
            if (gt >= end) return nullptr;
            if (gt[-1] == u'/') --m_nDepth;
            p = gt + 1;
            continue;
        }
        if (Found(*entry)) {
            // Takes back the count made for this tag, so that scanning again from the returned
            // position counts it once.
            --m_nDepth;
            return tag;
        }
        // Attributes in slot order while the tag lasts.
        const WCHAR* q = p + entry->nNameLength;
        for (int k = 0; k < XML_TOKENIZER_ATTRIBUTES; ++k) {
            if (entry->anAttributeNameLength[k] == 0) continue;
            const WCHAR* r = skip_blanks(q);
            if (r >= end || *r == u'>' || at(r, u"/>")) break;
            std::u16string_view name(entry->apszAttributeName[k], entry->anAttributeNameLength[k]);
            // The slot is given up but q stays, so the next slot is tried on the same attribute.
            // With slots id and name, a tag that starts with name fills name and leaves id empty.
            if (!at(r, name)) continue;
            r = skip_blanks(r + name.size());
            if (r >= end) break;
            r = skip_blanks(r + 1);  // the equals sign
            if (r >= end || (*r != u'"' && *r != u'\'')) break;
            // Looks for the same quote that opened the value, so "it's" is taken whole.
            const WCHAR* close = find(r + 1, *r);
            if (close >= end) break;
            entry->apAttributeValue[k] = r + 1;
            entry->anAttributeValueLength[k] = static_cast<int>(close - (r + 1));
            q = close + 1;
        }
        // Starting after the last captured value keeps a '>' inside that value from ending the
        // tag.
        const WCHAR* gt = find(q, u'>');
        if (gt >= end) return nullptr;
        p = gt + 1;
        if (gt[-1] == u'/') {
            entry->nDepth = m_nDepth--;
            continue;
        }
        if (p < end && *p == u'<') {
            // Not null, so the entry counts as filled although it has no text.
            entry->pValue = kFoundWithoutText;
            entry->nValueLength = 0;
            entry->nDepth = m_nDepth;
            continue;
        }
        // Leading blanks are skipped but trailing ones stay: "> 12 <" gives "12 " with length 3.
        // Text of blanks alone gives length 0 and a pointer other than kFoundWithoutText.
        const WCHAR* text = skip_blanks(p);
        const WCHAR* next = find(text, u'<');
        entry->pValue = text;
        entry->nValueLength = static_cast<int>(next - text);
        entry->nDepth = next + 1 < end && next[1] == u'/' ? m_nDepth - 1 : m_nDepth;
        p = next;
    }
}

const WCHAR* XMLTokenizer::CopyValue(const WCHAR* value, int length) {
    // A null value or a length of zero or less gives an empty string.
    m_copy.assign(value && length > 0 ? value : u"", value && length > 0 ? length : 0);
    return m_copy.c_str();
}

// Names and their lengths stay, so the table can be used again without another SetElementTable.
void XMLTokenizer::ClearElementTable() {
    for (int i = 0; i < m_nTableCount; ++i) {
        XMLElementEntry& e = m_pTable[i];
        for (int k = 0; k < XML_TOKENIZER_ATTRIBUTES; ++k) {
            e.apAttributeValue[k] = nullptr;
            e.anAttributeValueLength[k] = 0;
        }
        e.pValue = nullptr;
        e.nValueLength = 0;
        e.nDepth = -1;
    }
}

// Lets go of the text and the copy. The table stays set, with whatever its entries hold.
void XMLTokenizer::Reset() {
    m_copy.clear();
    m_copy.shrink_to_fit();
    m_pText = nullptr;
    m_nLength = 0;
    m_nDepth = -1;
}
