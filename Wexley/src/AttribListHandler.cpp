#include "AttribListHandler.h"

#include <string_view>

#include "Trim.h"

namespace {

std::u16string_view LocalName(const WCHAR* name, int count) {
    return name && count > 0 ? std::u16string_view(name, static_cast<std::size_t>(count))
                             : std::u16string_view();
}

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

HRESULT CAttribListHandler::startDocument() {
    m_nDepth = 0;
    return S_OK;
}

HRESULT CAttribListHandler::startElement(const WCHAR*, int, const WCHAR* pwchLocalName,
                                         int cchLocalName, const WCHAR*, int, ISAXAttributes*) {
    const auto name = LocalName(pwchLocalName, cchLocalName);
    if (name == u"attrib_list" || name == u"attribute") ++m_nDepth;
    return S_OK;
}

HRESULT CAttribListHandler::endElement(const WCHAR*, int, const WCHAR* pwchLocalName,
                                       int cchLocalName, const WCHAR*, int) {
    const auto name = LocalName(pwchLocalName, cchLocalName);
    if (name == u"attrib_list") {
        --m_nDepth;
    } else if (name == u"attribute") {
        --m_nDepth;
        TrimWideString(m_wstrText);
        const int32_t number = AttributeNumber(m_wstrText);
        m_wstrText.clear();
        if (number >= 0) (*m_pAttribMap)[number] = true;
    }
    return S_OK;
}

HRESULT CAttribListHandler::characters(const WCHAR* pwchChars, int cchChars) {
    if (m_nDepth == 2 && pwchChars && cchChars > 0)
        m_wstrText.append(pwchChars, static_cast<std::size_t>(cchChars));
    return S_OK;
}
