// The documents the service sends to Wexley, written by the service's own XML writer, so
// that the readers are tested against exactly what the service produces.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace service_docs {

// A scanner of the service's registry, with the scanners cascaded behind it.
struct Scanner {
    Scanner() = default;
    Scanner(uint16_t id, std::string model, std::string serial, bool cradle = false,
            bool identity = true, std::vector<Scanner> cascade = {})
        : id(id),
          model(std::move(model)),
          serial(std::move(serial)),
          cradle(cradle),
          identity(identity),
          cascade(std::move(cascade)) {}

    uint16_t id = 1;
    std::string model = "M1";
    std::string serial = "S1";
    bool cradle = false;
    bool identity = true;  // false: a root whose management data could not be read
    std::vector<Scanner> cascade;
};

// A value of an attribute reply.
struct AttributeValue {
    uint16_t id;
    char type;  // 'S' text, 'F' boolean, 'B' byte, 'W' word
    std::u16string text;
    int64_t number = 0;
};

// A request as the service's reader reads it.
struct Request {
    int32_t status = -1;  // the reader's: 0, or the status the service answers
    int32_t scannerId = -1;
    int32_t argInt = -1;
    std::u16string argString;
    std::vector<uint16_t> numbers;  // the attribute numbers of RSM_ATTR_GET
    // The attribute items of RSM_ATTR_SET and RSM_ATTR_STORE: 'F' with number 0 or 1,
    // 'B' and 'X' with the byte, 'S' with the text.
    std::vector<AttributeValue> attributes;
};

class Service {
public:
    Service();
    ~Service();

    // BarcodeEvent of scanner with the decoded bytes.
    std::u16string Barcode(const Scanner& scanner, uint16_t codeType, const std::string& data);
    // PNPEvent: a directly attached scanner, a cradle alone, a cradle with its cascade
    // (PNP_CRADLE_WITH_CASCADED), and a change in a cascade: the scanner reached through
    // the cradles of path (PNP_CASCADED_ONLY).
    std::u16string PnpDirect(const Scanner& scanner, int32_t status);
    std::u16string PnpCradleOnly(const Scanner& cradle, int32_t status);
    std::u16string PnpCradleWithCascaded(const Scanner& cradle, int32_t status);
    std::u16string PnpCascadedOnly(const std::vector<Scanner>& path, const Scanner& scanner,
                                   int32_t status);
    // ScanRMDEvent of a firmware-update step (SCANNER_UF_*).
    std::u16string Firmware(const Scanner& scanner, int16_t code, int32_t count, int32_t status,
                            int32_t component);
    // Replies of RSM_ATTR_GETALL and RSM_ATTR_GET for scanner.
    std::u16string AttributeNumbers(const Scanner& scanner, const std::vector<uint16_t>& ids);
    std::u16string AttributeValues(const Scanner& scanner,
                                   const std::vector<AttributeValue>& values);
    // The reply of GetScanners listing the roots with their cascades; the ids in list
    // order into ids.
    std::u16string ScannerList(const std::vector<Scanner>& roots, std::vector<int32_t>* ids);
    // Reads a client's request of opcode as the service does.
    Request ReadRequest(int32_t opcode, std::u16string_view inXml);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace service_docs
