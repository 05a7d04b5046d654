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

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace service_docs
