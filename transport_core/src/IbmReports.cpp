/*
 * Converts between IBM HID reports and the management packets and labels they carry, working on
 * the caller's bytes alone. For output, BuildManagementReport is called repeatedly, with the
 * offset advanced by its return value until the packet is used up. For input, ClassifyInputReport
 * comes first, because its length check is what lets MatchLabel read up to the length byte. Labels
 * are then identified through kLabelRows, where row order decides between equal identifiers.
 */
#include "IbmReports.h"

#include <algorithm>
#include <cstring>

// Order matters, as several rows share an identifier: a label ending in 0x12, 0x0B is reported as
// 0x49, never as the later 0x50. No 1-byte identifier may be 0x0B, or pass 1 of MatchLabel would
// claim the labels with 3-byte identifiers.
const LabelRow kLabelRows[LABEL_ROWS] = {
    {0x08, 0x08, 1, 0x0D, {0x00, 0x00}}, {0x09, 0x09, 1, 0x0A, {0x00, 0x00}},
    {0x0A, 0x0A, 1, 0x0C, {0x00, 0x00}}, {0x0B, 0x0B, 1, 0x16, {0x00, 0x00}},
    {0x10, 0x10, 1, 0x0A, {0x00, 0x00}}, {0x14, 0x14, 1, 0x11, {0x00, 0x00}},
    {0x00, 0x00, 3, 0x00, {0xFF, 0x0B}}, {0x01, 0x01, 3, 0x00, {0x0A, 0x0B}},
    {0x02, 0x02, 3, 0x00, {0x0E, 0x0B}}, {0x03, 0x03, 3, 0x00, {0x18, 0x0B}},
    {0x04, 0x04, 3, 0x00, {0x0C, 0x0B}}, {0x05, 0x05, 3, 0x00, {0x0C, 0x0B}},
    {0x06, 0x06, 3, 0x00, {0x0D, 0x0B}}, {0x07, 0x07, 3, 0x00, {0x19, 0x0B}},
    {0x48, 0x48, 3, 0x00, {0x16, 0x0B}}, {0x88, 0x88, 3, 0x00, {0x11, 0x0B}},
    {0x49, 0x49, 3, 0x00, {0x12, 0x0B}}, {0x89, 0x89, 3, 0x00, {0x14, 0x0B}},
    {0x4A, 0x4A, 3, 0x00, {0x17, 0x0B}}, {0x8A, 0x8A, 3, 0x00, {0x1D, 0x0B}},
    {0x4B, 0x4B, 3, 0x00, {0x13, 0x0B}}, {0x8B, 0x8B, 3, 0x00, {0x15, 0x0B}},
    {0x0C, 0x0C, 3, 0x00, {0xFF, 0x0B}}, {0x0D, 0x0D, 3, 0x00, {0x35, 0x0B}},
    {0x0E, 0x0E, 3, 0x00, {0xFF, 0x0B}}, {0x0F, 0x0F, 3, 0x00, {0x25, 0x0B}},
    {0x50, 0x50, 3, 0x00, {0x12, 0x0B}}, {0x90, 0x90, 3, 0x00, {0x14, 0x0B}},
    {0x1A, 0x1A, 3, 0x00, {0x38, 0x0B}}, {0x12, 0x12, 3, 0x00, {0xFF, 0x0B}},
    {0x13, 0x13, 3, 0x00, {0x0A, 0x0B}}, {0x17, 0x17, 3, 0x00, {0x20, 0x0B}},
    {0x78, 0x78, 3, 0x00, {0x23, 0x0B}}, {0x11, 0x11, 3, 0x00, {0x2E, 0x0B}},
    {0x25, 0x25, 3, 0x00, {0x2F, 0x0B}}, {0x30, 0x30, 3, 0x00, {0x2A, 0x0B}},
    {0x31, 0x31, 3, 0x00, {0x2A, 0x0B}}, {0x32, 0x32, 3, 0x00, {0x2B, 0x0B}},
    {0x1B, 0x00, 3, 0x00, {0x32, 0x0B}}, {0x1C, 0x00, 3, 0x00, {0x33, 0x0B}},
    {0x2D, 0x00, 3, 0x00, {0x34, 0x0B}}, {0xC1, 0x00, 3, 0x00, {0x36, 0x0B}},
    {0xC2, 0x00, 3, 0x00, {0x37, 0x0B}}, {0xA1, 0xA1, 3, 0x00, {0x30, 0x0B}},
    {0xA0, 0xA0, 3, 0x00, {0x31, 0x0B}},
};

// Four bytes go to the report header. A 12-byte report carries 8 bytes and a 64-byte one 60;
// longer reports are capped by the profile's wLongPiece.
std::size_t ManagementPieceSize(std::size_t reportLength, const TransportProfile& profile) {
    if (reportLength <= 4) return 0;
    if (reportLength <= SHORT_REPORT_LIMIT) return std::min(SHORT_PIECE, reportLength - 4);
    return std::min<std::size_t>(profile.wLongPiece, reportLength - 4);
}

// The report is zeroed even when 0 is returned, so no old bytes remain in it. A return of 0 means
// the packet is used up or the report is too short to carry data.
std::size_t BuildManagementReport(uint8_t* report, std::size_t reportLength, const uint8_t* packet,
                                  std::size_t packetLength, std::size_t offset,
                                  const TransportProfile& profile) {
    const std::size_t piece = ManagementPieceSize(reportLength, profile);
    std::memset(report, 0, reportLength);
    if (piece == 0 || offset >= packetLength) return 0;
    const std::size_t n = std::min(piece, packetLength - offset);
    const bool first = offset == 0;
    const bool last = offset + n == packetLength;
    const bool shortReport = reportLength <= SHORT_REPORT_LIMIT;
    report[1] = shortReport || (!first && profile.bContinuationShortMark) ? REPORT_MARK_SHORT
                                                                          : REPORT_MARK_LONG;
    report[2] = REPORT_MANAGEMENT;
    // A 100-byte packet in 64-byte reports gives 60 bytes with flags 0xC0, then 40 with 0x00; a
    // 40-byte packet fits in one report with 0x40.
    report[3] = static_cast<uint8_t>((first ? SEGMENT_FIRST : 0) | (last ? 0 : SEGMENT_MORE));
    std::memcpy(report + 4, packet + offset, n);
    return n;
}

// Management is tested before status, so a report with management bits and length 4 is ignored and
// not taken for a status. Short labels still pass as Label; MatchLabel rejects those without room
// for an identifier.
InputKind ClassifyInputReport(const uint8_t* report, std::size_t received) {
    if (received < 2) return InputKind::Ignored;
    const std::size_t L = report[1];
    // The length does not count byte 0, so a length of 10 needs 11 received bytes.
    if (L + 1 > received) return InputKind::Ignored;  // claims more than was received
    const bool management =
        received > 5 && ((report[2] & INPUT_FRAGMENT) != 0 || (report[4] & INPUT_ANSWER_BITS) != 0);
    // A length of 5 is accepted: it is a fragment with no data, since fragment bytes start at 6.
    if (management) return L >= FRAGMENT_START - 1 ? InputKind::Management : InputKind::Ignored;
    if (L == 4) return received > 5 ? InputKind::Status : InputKind::Ignored;
    return InputKind::Label;
}

// The caller must have checked that bytes up to L were received. With L = 20 and a 3-byte
// identifier, the data is the 13 bytes from 5 to 17 and the identifier is at 18 to 20.
std::optional<LabelMatch> MatchLabel(const uint8_t* report, std::size_t L) {
    if (L == 0) return std::nullopt;
    auto match = [&](const LabelRow& row, bool continuation) -> std::optional<LabelMatch> {
        if (L < std::size_t{row.idLength} + 4) return std::nullopt;  // no room for the data
        return LabelMatch{&row, L - row.idLength - 4, continuation};
    };
    // Pass 1: the row's 1-byte identifier (0 in the rows of 3-byte identifiers).
    for (const LabelRow& row : kLabelRows) {
        // The first hit ends the search, even when the label proves too short for that row.
        if (row.id1 == report[L]) return match(row, false);
    }
    // Pass 2: the last two bytes of a 3-byte identifier.
    if (L < 2) return std::nullopt;
    for (const LabelRow& row : kLabelRows) {
        if (row.id2[0] == report[L - 1] && row.id2[1] == report[L])
            return match(row, L >= 3 && report[L - 2] == LABEL_CONTINUES);
    }
    return std::nullopt;
}

// Tests a row by building an empty label with its identifier and running MatchLabel on it. Code
// type 0x05 yields null, because 0x04 has the same identifier and comes earlier.
const LabelRow* LabelRowForCodeType(uint8_t codeType) {
    for (const LabelRow& row : kLabelRows) {
        if (row.codeType != codeType) continue;
        // The identifier must select this very row.
        uint8_t report[8] = {0, 7, 0, 0, 0, 0, 0, 0};
        if (row.idLength == 1) {
            // The smallest length MatchLabel accepts for a 1-byte identifier: 4 plus 1, with no
            // data. The preset 7 is the same for 3 bytes.
            report[1] = 5;
            report[5] = row.id1;
        } else {
            report[6] = row.id2[0];
            report[7] = row.id2[1];
        }
        const auto match = MatchLabel(report, report[1]);
        if (match && match->row == &row) return &row;
    }
    return nullptr;
}

void FixUpLabelDigits(uint8_t* data, std::size_t length, uint16_t codeType,
                      const TransportProfile& profile) {
    const auto& types = profile.digitFixUpCodeTypes;
    // An empty list, as in the hand-held profile, leaves the data unchanged.
    if (std::find(types.begin(), types.end(), codeType) == types.end()) return;
    for (std::size_t i = 0; i < length; ++i) {
        // The byte 0x07 becomes 0x37, the character '7'. Results are 0x30 or more, so a second run
        // changes nothing.
        if (data[i] < 0x20) data[i] = static_cast<uint8_t>(data[i] + 0x30);
    }
}
