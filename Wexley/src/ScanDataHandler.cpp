#include "ScanDataHandler.h"

#include <string_view>

#include "Trim.h"

namespace {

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

void CScanDataHandler::OnStartElement(std::u16string_view name) {
    m_nIndex = Other;
    if (name == u"scandata") {
        m_nIndex = ScanData;
        return;
    }
    for (int32_t i = 0; i < 4; ++i)
        if (name == kFields[i]) m_nIndex = i + 1;
}

void CScanDataHandler::OnEndElement(std::u16string_view name) {
    if (m_nIndex >= DataTypeText && m_nIndex <= SerialNumberText && name == kFields[m_nIndex - 1]) {
        TrimWideString(*Collector());
        m_nIndex = Closed;
    }
}

void CScanDataHandler::OnCharacters(std::u16string_view text) {
    if (std::u16string* out = Collector()) out->append(text.substr(0, text.find(u'\0')));
}
