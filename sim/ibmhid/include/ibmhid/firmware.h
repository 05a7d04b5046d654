// The firmware side of a simulated scanner: it takes the records of a firmware download
// (MGMT_FLASH_RECORD packets, the records of a DAT file sent unchanged) and answers each
// with [00 06 64 00 00 result]. A component start (kind 4) whose release the scanner
// already has is answered "resident" (2), and the host then skips the component's data
// records; a component end (kind 6) makes the component one the scanner has. Starting
// the new firmware (RMD_START_NEW_FIRMWARE) makes the last release the firmware the
// scanner reports.
//
// Knobs for tests and people: a record the scanner fails every time it comes (a
// MGMT_ERROR reply), a record it refuses (result 0x10), and a stall (no answer at all).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace sim::ibm {

using Bytes = std::vector<uint8_t>;

// DAT records and their answers.
inline constexpr uint8_t kFlashRecord = 0x64;
inline constexpr uint8_t kStartNewFirmware = 0x65;
inline constexpr uint8_t kKindComponentStart = 4;
inline constexpr uint8_t kKindComponentData = 5;
inline constexpr uint8_t kKindComponentEnd = 6;
inline constexpr uint8_t kFlashAccepted = 0;
inline constexpr uint8_t kFlashResident = 2;
inline constexpr uint8_t kFlashRefused = 0x10;

class FirmwareEngine {
public:
    // The reply to a flash record (a whole packet); empty for no answer.
    Bytes Flash(const Bytes& packet);
    // The reply to RMD_START_NEW_FIRMWARE; the release now running in *firmware.
    Bytes StartNewFirmware(std::string* firmware);

    // ---- Knobs ----
    // Records are numbered from 1 in the order the scanner takes them; 0 is none.
    uint32_t failRecord = 0;    // answered MGMT_ERROR each time it comes
    uint32_t refuseRecord = 0;  // answered with result kFlashRefused
    bool stalled = false;       // flash records get no answer
    // Releases of the components the scanner has.
    std::set<std::string> installed;

    // ---- What happened ----
    uint32_t accepted = 0;  // records taken
    uint32_t received = 0;  // flash packets received, repeats included
    std::string current;    // release of the component being taken
    std::string lastInstalled;
    Bytes image;  // the data records' bytes after their kind, in the order taken
};

}  // namespace sim::ibm
