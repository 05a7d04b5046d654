#include "GetScannersHandler.h"

#include <string_view>
#include <utility>

#include "ScannerKey.h"
#include "Trim.h"
#include "WexleyLog.h"

namespace {

std::u16string_view Name(const WCHAR* name, int count) {
    return name && count > 0 ? std::u16string_view(name, static_cast<std::size_t>(count))
                             : std::u16string_view();
}

_bstr_t Bstr(const std::u16string& text) {
    return _bstr_t(std::u16string_view(text));
}

}  // namespace

HRESULT CGetScannersHandler::startElement(const WCHAR*, int, const WCHAR* pwchLocalName,
                                          int cchLocalName, const WCHAR*, int, ISAXAttributes*) {
    const auto name = Name(pwchLocalName, cchLocalName);
    if (name == u"scanners") {
        m_strScannerID.clear();
        m_strSerialNumber.clear();
        m_strModelNumber.clear();
    } else if (name == u"scanner") {
        TakePending();
    } else if (name == u"scannerID") {
        m_nElement = ELEMENT_SCANNER_ID;
    } else if (name == u"serialnumber") {
        m_nElement = ELEMENT_SERIAL_NUMBER;
    } else if (name == u"modelnumber") {
        m_nElement = ELEMENT_MODEL_NUMBER;
    } else {
        m_nElement = ELEMENT_OTHER;
    }
    return S_OK;
}

HRESULT CGetScannersHandler::characters(const WCHAR* pwchChars, int cchChars) {
    if (m_nElement == ELEMENT_SCANNER_ID || m_nElement == ELEMENT_SERIAL_NUMBER ||
        m_nElement == ELEMENT_MODEL_NUMBER) {
        if (pwchChars && cchChars > 0)
            m_strText.append(pwchChars, static_cast<std::size_t>(cchChars));
    } else {
        m_strText.clear();
    }
    return S_OK;
}

HRESULT CGetScannersHandler::endElement(const WCHAR*, int, const WCHAR* pwchLocalName,
                                        int cchLocalName, const WCHAR*, int) {
    const auto name = Name(pwchLocalName, cchLocalName);
    std::u16string* leaf = nullptr;
    if (name == u"scanners") return S_OK;
    if (name == u"scanner") {
        if (m_strScannerID.empty()) return S_OK;
        if (m_strSerialNumber.empty() || m_strModelNumber.empty()) {
            WEXLEY_ERROR("CGetScannersHandler::endElement",
                         "Required scanner identification information missing for scanner with id ",
                         m_strScannerID, " serial: ", m_strSerialNumber,
                         " model: ", m_strModelNumber);
            return S_OK;
        }
        TakePending();
        return S_OK;
    }
    if (name == u"scannerID" && m_nElement == ELEMENT_SCANNER_ID)
        leaf = &m_strScannerID;
    else if (name == u"serialnumber" && m_nElement == ELEMENT_SERIAL_NUMBER)
        leaf = &m_strSerialNumber;
    else if (name == u"modelnumber" && m_nElement == ELEMENT_MODEL_NUMBER)
        leaf = &m_strModelNumber;
    if (!leaf) {
        m_nElement = ELEMENT_OTHER;
        return S_OK;
    }
    TrimWideString(m_strText);
    *leaf = std::move(m_strText);
    m_strText.clear();
    m_nElement = ELEMENT_NONE;
    return S_OK;
}

void CGetScannersHandler::TakePending() {
    if (!m_strScannerID.empty() && !m_strSerialNumber.empty() && !m_strModelNumber.empty())
        AddScanner(m_strScannerID, m_strSerialNumber, m_strModelNumber);
    m_strScannerID.clear();
    m_strSerialNumber.clear();
    m_strModelNumber.clear();
}

void CGetScannersHandler::AddScanner(std::u16string scannerId, std::u16string serialNumber,
                                     std::u16string modelNumber) {
    const _bstr_t id = Bstr(scannerId), serial = Bstr(serialNumber), model = Bstr(modelNumber);
    // First, so that the reads below find the scanner's id.
    StoreScannerId(serial, model, id);
    if (!m_pProxy->GetSupportedAttribs(model) && !m_pProxy->AddSupportedAttribs(model, serial))
        return;
    MOFProperties record;
    if (!m_pProxy->GetMOFProperties(model, serial, &record)) return;
    if (record.PartNumber.empty()) record.PartNumber = modelNumber;
    if (record.SerialNumber.empty()) record.SerialNumber = serialNumber;
    (*m_pPropertyMap)[MakeScannerKey(record.PartNumber, record.SerialNumber)] = record;
}
