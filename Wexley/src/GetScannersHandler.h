// The SAX content handler that reads the service's scanner list ("scanners" of "scanner"
// elements, cascaded scanners following their parent) during a discovery. Each scanner is
// the "scannerID", "serialnumber" and "modelnumber" of its element (local names, whole
// and case-sensitive; each value trimmed); its other elements and attributes are passed
// over. The values of one scanner are taken at the start of the next "scanner" element
// or at the end of its own, and every "scanner" element starts from empty values, so
// that a scanner never takes a value of the one before it.
//
// A scanner with all three values is registered: its id is stored first (the reads that
// follow find it there), then its model's supported attributes are made sure of and its
// properties read; the record goes into the discovery's map under MakeScannerKey of its
// PartNumber and SerialNumber. A record whose read lacks either takes it from the list:
// under an empty model no supported attributes are known, so its instance could not be
// made and would fail the whole enumeration, and scanners without a serial number would
// share one entry.
// A scanner with an id but without serial or model number is logged and left out;
// whatever happens to one scanner, reading goes on with the next.
#pragma once

#include <cstdint>
#include <string>

#include "ContentHandlerImpl.h"
#include "VellicorProxy.h"

class CGetScannersHandler : public CContentHandlerImpl {
public:
    enum Element : int32_t {
        ELEMENT_INITIAL = -1,
        ELEMENT_NONE = 0,
        ELEMENT_SCANNER_ID = 1,
        ELEMENT_SERIAL_NUMBER = 2,
        ELEMENT_MODEL_NUMBER = 3,
        ELEMENT_OTHER = 100,
    };

    // The proxy that reads each scanner, and the map the records go to (the caller's).
    CGetScannersHandler(CVellicorProxy* pProxy, MOFPropertiesMap* pPropertyMap)
        : m_pProxy(pProxy), m_pPropertyMap(pPropertyMap) {}

protected:
    void OnStartElement(std::u16string_view name) override;
    void OnEndElement(std::u16string_view name) override;
    void OnCharacters(std::u16string_view text) override;

private:
    // Registers one scanner (its own copies of the three values).
    void AddScanner(std::u16string scannerId, std::u16string serialNumber,
                    std::u16string modelNumber);
    // Registers the pending scanner when it is complete; empties the pending values.
    void TakePending();

    CVellicorProxy* m_pProxy;
    MOFPropertiesMap* m_pPropertyMap;
    int32_t m_nElement = ELEMENT_INITIAL;
    std::u16string m_strScannerID;
    std::u16string m_strModelNumber;
    std::u16string m_strSerialNumber;
    std::u16string m_strText;  // character data of the leaf being read
};
