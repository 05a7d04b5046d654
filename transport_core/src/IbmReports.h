// The IBM USB HID report formats, as pure functions over bytes.
//
// Output report carrying a piece of a management packet:
//   [0x00][0x30 for reports below 13 bytes, else 0x35][0x50][flags][piece, zero padded]
//   flags: 0x40 only piece, 0xC0 first of several, 0x80 middle, 0x00 last.
// Input report: byte 0 the report id, byte 1 a length L (bytes 1 to L are meaningful):
//   management  byte 2 has 0x40 (a fragment) or byte 4 any of 0x38 (an answer);
//               byte 5 bit 0x10: more fragments follow; bytes 6 to L: the fragment
//   status      L = 4: bytes 2 to 5, byte 3 the answer to enable (3) or disable (1)
//   label       bytes 5 to L: label data, then an identifier of 1 or 3 bytes ending at
//               byte L; a 3-byte identifier is [flag, id, 0x0B], flag 0x10 when more
//               of the label follows
// Reports are outside input: L is checked against the bytes received, and a report
// whose parts would have a negative length is ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "TransportProfile.h"

// ---- Output ----------------------------------------------------------------------------
inline constexpr std::size_t SHORT_REPORT_LIMIT = 12;  // reports of at most this carry 8
inline constexpr std::size_t SHORT_PIECE = 8;
inline constexpr uint8_t REPORT_MARK_SHORT = 0x30;
inline constexpr uint8_t REPORT_MARK_LONG = 0x35;
inline constexpr uint8_t REPORT_MANAGEMENT = 0x50;
inline constexpr uint8_t SEGMENT_FIRST = 0x40;
inline constexpr uint8_t SEGMENT_MORE = 0x80;
// The enable, disable and control reports.
inline constexpr std::size_t CONTROL_REPORT_SIZE = 12;
inline constexpr uint8_t REPORT_ENABLE = 0x11;
inline constexpr uint8_t REPORT_DISABLE = 0x12;
inline constexpr uint8_t REPORT_CONTROL = 0x40;

// Management bytes one output report of this length carries; 0 for a report too
// short to carry any.
std::size_t ManagementPieceSize(std::size_t reportLength, const TransportProfile& profile);

// Fills report[0, reportLength) with the piece of packet[0, packetLength) that starts
// at offset, and returns the number of packet bytes placed.
std::size_t BuildManagementReport(uint8_t* report, std::size_t reportLength, const uint8_t* packet,
                                  std::size_t packetLength, std::size_t offset,
                                  const TransportProfile& profile);

// ---- Input -----------------------------------------------------------------------------
inline constexpr uint8_t INPUT_FRAGMENT = 0x40;     // byte 2
inline constexpr uint8_t INPUT_ANSWER_BITS = 0x38;  // byte 4
inline constexpr uint8_t INPUT_MORE = 0x10;         // byte 5
inline constexpr std::size_t FRAGMENT_START = 6;
inline constexpr std::size_t LABEL_START = 5;
inline constexpr uint8_t LABEL_CONTINUES = 0x10;
inline constexpr uint8_t STATUS_AFTER_ENABLE = 3;
inline constexpr uint8_t STATUS_AFTER_DISABLE = 1;

enum class InputKind { Ignored, Management, Status, Label };

// The kind of an input report of `received` bytes; Ignored when its length byte
// claims more than was received or its parts would be negative.
InputKind ClassifyInputReport(const uint8_t* report, std::size_t received);

// One row of the label-identifier table.
struct LabelRow {
    uint8_t codeType;    // reported to the service
    uint8_t eventCheck;  // 0x0F: boot-up label row; 0x03: cascade-change label row
    uint8_t idLength;    // 1 or 3
    uint8_t id1;         // the 1-byte identifier (rows of length 1)
    uint8_t id2[2];      // last two bytes of a 3-byte identifier (rows of length 3)
};
inline constexpr std::size_t LABEL_ROWS = 45;
extern const LabelRow kLabelRows[LABEL_ROWS];
inline constexpr uint8_t EVENT_CHECK_BOOTUP = 0x0F;
inline constexpr uint8_t EVENT_CHECK_CASCADE = 0x03;

struct LabelMatch {
    const LabelRow* row = nullptr;
    std::size_t dataLength = 0;  // n: label bytes from byte 5
    bool continuation = false;   // more of the label follows
};
// The row of a label report with length byte L: pass 1 compares byte L with every
// row's 1-byte identifier, pass 2 bytes L - 1 and L with the last two bytes of every
// row's 3-byte identifier; the first matching row wins. nullopt when no row matches or
// the label data would be negative.
std::optional<LabelMatch> MatchLabel(const uint8_t* report, std::size_t L);

// The row a code type is sent with as a label: the first row of that code type whose
// identifier selects it (not one shadowed by an earlier row); null when none does.
const LabelRow* LabelRowForCodeType(uint8_t codeType);

// Scanner event labels.
inline constexpr char LABEL_BOOTUP[] = "BRQEVT-BOOTUP";
inline constexpr char LABEL_BOOTUP_PREFIX[] = "BRQEVT";
inline constexpr char LABEL_CASCADE[] = "WUFEVTTC";

// Adds 0x30 to every byte below 0x20 of data[0, length) when codeType is one of
// the profile's fix-up code types.
void FixUpLabelDigits(uint8_t* data, std::size_t length, uint16_t codeType,
                      const TransportProfile& profile);
