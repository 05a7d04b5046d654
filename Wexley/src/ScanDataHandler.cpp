#include "ScanDataHandler.h"

#include <string_view>

#include "Trim.h"

namespace {

std::u16string_view LocalName(const WCHAR* name, int count) {
    return name && count > 0 ? std::u16string_view(name, static_cast<std::size_t>(count))
                             : std::u16string_view();
}

// The four fields, by their index 1 to 4.
constexpr std::u16string_view kFields[] = {u"datatype", u"datalabel", u"modelnumber",
                                           u"serialnumber"};

}  // namespace

std::u16string* CScanDataHandler::Collector() {
    switch (m_nIndex) {
        case DataTypeText:
            return &m_strDataType;
        case DataLabelText:
            return &m_strDataLabel;
        case ModelNumberText:
            return &m_strModelNumber;
        case SerialNumberText:
            return &m_strSerialNumber;
        default:
            return nullptr;
    }
}

HRESULT CScanDataHandler::startElement(const WCHAR*, int, const WCHAR* pwchLocalName,
                                       int cchLocalName, const WCHAR*, int, ISAXAttributes*) {
    const auto name = LocalName(pwchLocalName, cchLocalName);
    m_nIndex = Other;
    if (name == u"scandata") {
        m_nIndex = ScanData;
        return S_OK;
    }
    for (int32_t i = 0; i < 4; ++i)
        if (name == kFields[i]) m_nIndex = i + 1;
    return S_OK;
}

HRESULT CScanDataHandler::endElement(const WCHAR*, int, const WCHAR* pwchLocalName,
                                     int cchLocalName, const WCHAR*, int) {
    const auto name = LocalName(pwchLocalName, cchLocalName);
    if (m_nIndex >= DataTypeText && m_nIndex <= SerialNumberText && name == kFields[m_nIndex - 1]) {
        TrimWideString(*Collector());
        m_nIndex = Closed;
    }
    return S_OK;
}

HRESULT CScanDataHandler::characters(const WCHAR* pwchChars, int cchChars) {
    std::u16string* out = Collector();
    if (!out || !pwchChars || cchChars <= 0) return S_OK;
    const std::u16string_view run(pwchChars, static_cast<std::size_t>(cchChars));
    out->append(run.substr(0, run.find(u'\0')));
    return S_OK;
}
