/*
 * Turns the parser's callbacks into scanner records. A start tag selects the leaf being read,
 * character data gathers in m_strText, and the matching end tag moves the trimmed text into one of
 * three pending values. TakePending hands a complete set to AddScanner, which reads the scanner
 * through the proxy and files the record in the caller's map, and then empties the set.
 */
#include "GetScannersHandler.h"

#include <string_view>
#include <utility>

#include "ScannerKey.h"
#include "Trim.h"
#include "WexleyLog.h"

namespace {

_bstr_t Bstr(const std::u16string& text) {
    return _bstr_t(std::u16string_view(text));
}

}  // namespace

void CGetScannersHandler::OnStartElement(std::u16string_view name) {
    if (name == u"scanners") {
        m_strScannerID.clear();
        m_strSerialNumber.clear();
        m_strModelNumber.clear();
    } else if (name == u"scanner") {
        // A cascaded scanner can begin before its parent's element ends, so the parent is
        // registered here, before the child's values overwrite it.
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
}

// A parser may deliver one text in several pieces, so they are appended.
void CGetScannersHandler::OnCharacters(std::u16string_view text) {
    if (m_nElement == ELEMENT_SCANNER_ID || m_nElement == ELEMENT_SERIAL_NUMBER ||
        m_nElement == ELEMENT_MODEL_NUMBER)
        m_strText.append(text);
    else
        m_strText.clear();
}

void CGetScannersHandler::OnEndElement(std::u16string_view name) {
    std::u16string* leaf = nullptr;
    if (name == u"scanners") return;
    if (name == u"scanner") {
        // The id is also empty when a nested scanner's start has already taken this one, so that
        // is no error.
        if (m_strScannerID.empty()) return;
        if (m_strSerialNumber.empty() || m_strModelNumber.empty()) {
            WEXLEY_ERROR("CGetScannersHandler::endElement",
                         "Required scanner identification information missing for scanner with id ",
                         m_strScannerID, " serial: ", m_strSerialNumber,
                         " model: ", m_strModelNumber);
            return;
        }
        TakePending();
        return;
    }
    // The name alone is not enough: another element begun inside the leaf has set ELEMENT_OTHER,
    // and the leaf's value is then not stored.
    if (name == u"scannerID" && m_nElement == ELEMENT_SCANNER_ID)
        leaf = &m_strScannerID;
    else if (name == u"serialnumber" && m_nElement == ELEMENT_SERIAL_NUMBER)
        leaf = &m_strSerialNumber;
    else if (name == u"modelnumber" && m_nElement == ELEMENT_MODEL_NUMBER)
        leaf = &m_strModelNumber;
    if (!leaf) {
        m_nElement = ELEMENT_OTHER;
        return;
    }
    TrimWideString(m_strText);
    *leaf = std::move(m_strText);
    // A moved-from string has unspecified contents, so it is emptied before the next leaf appends
    // to it.
    m_strText.clear();
    m_nElement = ELEMENT_NONE;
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
    // The attributes are fetched only for a model not known yet; when that fails, the scanner is
    // skipped.
    if (!m_pProxy->GetSupportedAttribs(model) && !m_pProxy->AddSupportedAttribs(model, serial))
        return;
    MOFProperties record;
    if (!m_pProxy->GetMOFProperties(model, serial, &record)) return;
    // Both fallbacks must come before the key is built from these fields.
    if (record.PartNumber.empty()) record.PartNumber = modelNumber;
    if (record.SerialNumber.empty()) record.SerialNumber = serialNumber;
    (*m_pPropertyMap)[MakeScannerKey(record.PartNumber, record.SerialNumber)] = record;
}
