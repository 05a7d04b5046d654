/*
 * Builds a DAT image in memory from the bottom up and then writes it out in one go. Start, Data
 * and End make packets with two blank length bytes, and Record fills these in and puts the 4-byte
 * prefix in front. DatRecords groups the records into components, and DatFile adds the header and
 * the checksum to whatever records it is given. No state is kept, so equal options give equal
 * bytes.
 */
#include "ibmhid/dat_file.h"

#include <algorithm>
#include <fstream>

#include "ibmhid/firmware.h"

namespace sim::ibm {

namespace {

constexpr uint8_t kHeader[8] = {'V', 'X', 'D', 'A', 'T', 0, 1, 0};

// CRC-16/USB, bit by bit: polynomial 0x8005 reflected (0xA001), initial value 0xFFFF,
// the result complemented.
uint16_t Crc16Usb(const Bytes& bytes) {
    uint16_t crc = 0xFFFF;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    // crc is widened to int before the complement, so the cast is needed to drop the set upper
    // bits.
    return static_cast<uint16_t>(~crc);
}

// The packet must come with two placeholder bytes in front, which are overwritten here. Both
// lengths are one byte, so a packet can hold at most 255 bytes. An end packet of 5 bytes becomes
// 05 00 00 00 00 05 64 00 06.
Bytes Record(Bytes packet) {
    const auto length = static_cast<uint8_t>(packet.size());
    packet[0] = 0;
    packet[1] = length;
    Bytes record(4 + packet.size(), 0);
    record[0] = length;
    std::copy(packet.begin(), packet.end(), record.begin() + 4);
    return record;
}

Bytes Start(const std::string& release, std::size_t component) {
    const auto c = static_cast<uint8_t>(component);
    // These twelve bytes put the release text at index 12, where FirmwareEngine reads it up to the
    // NUL.
    Bytes packet{0, 0, kFlashRecord, 0, kKindComponentStart, 0, 0x01, c, 0x02, c, 0x03, c};
    packet.insert(packet.end(), release.begin(), release.end());
    packet.push_back(0);
    return Record(std::move(packet));
}

// The filler depends on the sequence, so neighbouring records differ: sequence 2 starts with 62,
// 63, 64.
Bytes Data(std::size_t sequence, std::size_t bytes) {
    Bytes packet{0, 0, kFlashRecord, 0, kKindComponentData};
    for (std::size_t i = 0; i < bytes; ++i)
        packet.push_back(static_cast<uint8_t>((sequence * 31 + i) & 0xFF));
    return Record(std::move(packet));
}

Bytes End() {
    return Record(Bytes{0, 0, kFlashRecord, 0, kKindComponentEnd});
}

}  // namespace

std::string DatRelease(const DatOptions& options, std::size_t component) {
    return options.releasePrefix + std::to_string(component + 1);
}

std::vector<Bytes> DatRecords(const DatOptions& options) {
    const std::size_t per = std::max<std::size_t>(options.componentRecords, 2);
    // 250 bytes and the 5 in front of them make 255, the largest length Record can state.
    const std::size_t dataBytes = std::min<std::size_t>(options.dataBytes, 250);
    std::vector<Bytes> records;
    for (std::size_t component = 0; records.size() < options.records; ++component) {
        // With 501 records and 500 per component, the first round takes 500 and the second gets k
        // = 1, a lone data record.
        const std::size_t k = std::min(per, options.records - records.size());
        if (k == 1) {
            records.push_back(Data(records.size(), dataBytes));
            break;
        }
        records.push_back(Start(DatRelease(options, component), component));
        // Start and end take two of the k records, so k = 3 gives one data record. Its sequence is
        // its index in the whole file.
        for (std::size_t i = 0; i + 2 < k; ++i) records.push_back(Data(records.size(), dataBytes));
        records.push_back(End());
    }
    return records;
}

Bytes DatFile(const std::vector<Bytes>& records) {
    Bytes file(std::begin(kHeader), std::end(kHeader));
    for (const Bytes& r : records) file.insert(file.end(), r.begin(), r.end());
    // Taken before the two checksum bytes are appended, so it covers the header and the records
    // but not itself.
    const uint16_t crc = Crc16Usb(file);
    file.push_back(static_cast<uint8_t>(crc & 0xFF));
    file.push_back(static_cast<uint8_t>(crc >> 8));
    return file;
}

bool WriteDatFile(const std::string& path, const DatOptions& options, std::string* error) {
    const Bytes file = DatFile(DatRecords(options));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        *error = "cannot write " + path;
        return false;
    }
    out.write(reinterpret_cast<const char*>(file.data()),
              static_cast<std::streamsize>(file.size()));
    if (!out) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace sim::ibm
