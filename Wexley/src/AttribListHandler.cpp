#include "AttribListHandler.h"

#include <string_view>

#include "Trim.h"

namespace {

// The number of text made of 1 to 5 decimal digits up to 65535; -1 for any other text.
int32_t AttributeNumber(std::u16string_view text) {
    if (text.empty() || text.size() > 5) return -1;
    int32_t n = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9') return -1;
        n = n * 10 + (c - u'0');
    }
    return n <= 65535 ? n : -1;
}

}  // namespace

void CAttribListHandler::OnStartDocument() {
    m_nDepth = 0;
}

void CAttribListHandler::OnStartElement(std::u16string_view name) {
    if (name == u"attrib_list" || name == u"attribute") ++m_nDepth;
}

void CAttribListHandler::OnEndElement(std::u16string_view name) {
    if (name == u"attrib_list") {
        --m_nDepth;
    } else if (name == u"attribute") {
        --m_nDepth;
        TrimWideString(m_wstrText);
        const int32_t number = AttributeNumber(m_wstrText);
        m_wstrText.clear();
        if (number >= 0) (*m_pAttribMap)[number] = true;
    }
}

void CAttribListHandler::OnCharacters(std::u16string_view text) {
    if (m_nDepth == 2) m_wstrText.append(text);
}
