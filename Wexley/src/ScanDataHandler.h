// The SAX content handler that reads the decode data of one barcode event: the texts of
// "datatype", "datalabel", "modelnumber" and "serialnumber" (known by their whole local
// name, at any depth), each with the white space at both ends removed when its element
// closes. Text of any other element is dropped; once another element opens inside one
// of the four, the rest of that element's text is dropped too.
#pragma once

#include <cstdint>
#include <string>

#include "ContentHandlerImpl.h"

class CScanDataHandler : public CContentHandlerImpl {
public:
    CScanDataHandler() = default;

    const std::u16string& DataType() const { return m_strDataType; }
    const std::u16string& DataLabel() const { return m_strDataLabel; }
    const std::u16string& ModelNumber() const { return m_strModelNumber; }
    const std::u16string& SerialNumber() const { return m_strSerialNumber; }

protected:
    void OnStartElement(std::u16string_view name) override;
    void OnEndElement(std::u16string_view name) override;
    void OnCharacters(std::u16string_view text) override;

private:
    // The element whose text is being collected.
    enum Index : int32_t {
        Closed = -1,
        ScanData = 0,
        DataTypeText = 1,
        DataLabelText = 2,
        ModelNumberText = 3,
        SerialNumberText = 4,
        Other = 5,
    };
    std::u16string* Collector();

    std::u16string m_strDataType;
    std::u16string m_strDataLabel;
    std::u16string m_strModelNumber;
    std::u16string m_strSerialNumber;
    int32_t m_nIndex = Closed;
};
