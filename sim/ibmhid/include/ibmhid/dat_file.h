// Firmware DAT files for tests and people: an 8-byte header, the records, and the
// CRC-16/USB of all that as the last two bytes (little-endian). Each record is
// [L, 0, 0, 0] and an L-byte flash-record packet [L BE16, 0x64, 0, kind, ...]; the records
// form software components: a start (kind 4, with DV, HC, SC and a release text), data
// records (kind 5) and an end (kind 6).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim::ibm {

using Bytes = std::vector<uint8_t>;

struct DatOptions {
    std::size_t records = 3;
    // Records per component, its start and end included (at least 2); a last component
    // of one record is a lone data record.
    std::size_t componentRecords = 500;
    std::size_t dataBytes = 64;  // bytes of a data record's packet after its kind
    std::string releasePrefix = "VXFW-";
};

// The release text of component k (0-based).
std::string DatRelease(const DatOptions& options, std::size_t component);
// The records alone: [L, 0, 0, 0, packet] each.
std::vector<Bytes> DatRecords(const DatOptions& options);
// A whole file around records (which may be anything, for malformed files).
Bytes DatFile(const std::vector<Bytes>& records);
// Writes a valid file of options.records records; false with error set on failure.
bool WriteDatFile(const std::string& path, const DatOptions& options, std::string* error);

}  // namespace sim::ibm
