/*
 * Translates between host output reports and the scanner's packets, labels and status messages.
 * Incoming segments gather in m_segments across OnOutputReport calls until one without the more
 * flag completes the packet. On the way out, each builder lays out a body that Report places from
 * byte 1 of a fixed-length input report. DecodeEvents and TopologyEvent build whole packets
 * instead, which ManagementReply can then cut into reports.
 */
#include "ibmhid/reports.h"

#include <algorithm>
#include <iterator>

namespace sim::ibm {

namespace {
constexpr uint8_t kManagementMark = 0x50;
constexpr uint8_t kFirst = 0x40;
constexpr uint8_t kMore = 0x80;
constexpr std::size_t kEventTag = 1;  // decode data
constexpr uint8_t kTopologyTag = 2;
// A reply the host keeps whole: event packets are cut to this.
constexpr std::size_t kMaxEventPacket = 240;

// The label identifiers of the IBM report format, in the order a host matches them:
// the code type, then a 1-byte identifier or the last two bytes of a 3-byte one
// ([more-follows flag, b1, b2]).
struct Identifier {
    uint8_t codeType;
    uint8_t length;  // 1 or 3
    uint8_t b1;      // the 1-byte identifier, or the middle byte of a 3-byte one
    uint8_t b2;      // the last byte of a 3-byte identifier
};
// Row order matters: IdentifierFor rejects a row whose identifier an earlier row already has, so
// moving rows changes which code types Label accepts.
constexpr Identifier kIdentifiers[] = {
    {0x08, 1, 0x0D, 0},    {0x09, 1, 0x0A, 0},    {0x0A, 1, 0x0C, 0},    {0x0B, 1, 0x16, 0},
    {0x10, 1, 0x0A, 0},    {0x14, 1, 0x11, 0},    {0x00, 3, 0xFF, 0x0B}, {0x01, 3, 0x0A, 0x0B},
    {0x02, 3, 0x0E, 0x0B}, {0x03, 3, 0x18, 0x0B}, {0x04, 3, 0x0C, 0x0B}, {0x05, 3, 0x0C, 0x0B},
    {0x06, 3, 0x0D, 0x0B}, {0x07, 3, 0x19, 0x0B}, {0x48, 3, 0x16, 0x0B}, {0x88, 3, 0x11, 0x0B},
    {0x49, 3, 0x12, 0x0B}, {0x89, 3, 0x14, 0x0B}, {0x4A, 3, 0x17, 0x0B}, {0x8A, 3, 0x1D, 0x0B},
    {0x4B, 3, 0x13, 0x0B}, {0x8B, 3, 0x15, 0x0B}, {0x0C, 3, 0xFF, 0x0B}, {0x0D, 3, 0x35, 0x0B},
    {0x0E, 3, 0xFF, 0x0B}, {0x0F, 3, 0x25, 0x0B}, {0x50, 3, 0x12, 0x0B}, {0x90, 3, 0x14, 0x0B},
    {0x1A, 3, 0x38, 0x0B}, {0x12, 3, 0xFF, 0x0B}, {0x13, 3, 0x0A, 0x0B}, {0x17, 3, 0x20, 0x0B},
    {0x78, 3, 0x23, 0x0B}, {0x11, 3, 0x2E, 0x0B}, {0x25, 3, 0x2F, 0x0B}, {0x30, 3, 0x2A, 0x0B},
    {0x31, 3, 0x2A, 0x0B}, {0x32, 3, 0x2B, 0x0B}, {0x1B, 3, 0x32, 0x0B}, {0x1C, 3, 0x33, 0x0B},
    {0x2D, 3, 0x34, 0x0B}, {0xC1, 3, 0x36, 0x0B}, {0xC2, 3, 0x37, 0x0B}, {0xA1, 3, 0x30, 0x0B},
    {0xA0, 3, 0x31, 0x0B},
};

// The identifier a label of this code type ends with, or null when none reaches it: a
// host takes the first identifier that matches, so one shared with an earlier code type
// is never read as this one.
const Identifier* IdentifierFor(uint8_t codeType) {
    for (auto it = std::begin(kIdentifiers); it != std::end(kIdentifiers); ++it) {
        if (it->codeType != codeType) continue;
        // Length takes part in the match: the 1-byte 0x0A of code type 0x09 hides 0x10, but not
        // the 3-byte 0x0A 0x0B of 0x01.
        const bool shadowed = std::any_of(std::begin(kIdentifiers), it, [&](const Identifier& e) {
            return e.length == it->length && e.b1 == it->b1 && e.b2 == it->b2;
        });
        return shadowed ? nullptr : &*it;
    }
    return nullptr;
}
}  // namespace

// Packet bytes one output report carries after its 4 leading bytes: length 11 gives 7, 12 gives 8,
// and longer reports give longPiece or what fits, if less.
std::size_t SegmentPiece(std::size_t outputReportLength, std::size_t longPiece) {
    if (outputReportLength <= 4) return 0;
    if (outputReportLength <= 12) return std::min<std::size_t>(8, outputReportLength - 4);
    return std::min(longPiece, outputReportLength - 4);
}

ReportCodec::ReportCodec(std::size_t inputReportLength, std::size_t outputReportLength,
                         std::size_t longPiece)
    : m_input(inputReportLength), m_output(outputReportLength), m_longPiece(longPiece) {}

// Byte 0 stays zero. A short body is zero-padded and a long one is cut to m_input - 1 bytes, so
// m_input must be at least 1.
Bytes ReportCodec::Report(const Bytes& body) const {
    Bytes report(m_input, 0);
    std::copy_n(body.begin(), std::min(body.size(), m_input - 1), report.begin() + 1);
    return report;
}

// Reports must come in arrival order, since segments add up in m_segments. Byte 1 is tested before
// byte 2, so 0x11 or 0x12 there wins whatever follows.
ReportCodec::Received ReportCodec::OnOutputReport(const uint8_t* report, std::size_t length) {
    Received r;
    if (length < 4) return r;
    if (report[1] == 0x11) {
        r.kind = HostReport::Enable;
        return r;
    }
    if (report[1] == 0x12) {
        r.kind = HostReport::Disable;
        return r;
    }
    if (report[2] == 0x40) {
        r.kind = HostReport::Control;
        return r;
    }
    if (report[2] != kManagementMark) return r;
    const uint8_t flags = report[3];
    const std::size_t piece = std::min(SegmentPiece(length, m_longPiece), length - 4);
    // A first segment discards whatever an unfinished packet left behind.
    if ((flags & kFirst) != 0) m_segments.clear();
    m_segments.insert(m_segments.end(), report + 4, report + 4 + piece);
    if ((flags & kMore) != 0) {
        r.kind = HostReport::Segment;
        return r;
    }
    r.kind = HostReport::Packet;
    r.packet.swap(m_segments);
    // The packet's first two bytes state its length, which strips the last report's padding: with
    // 8-byte pieces, a packet stating 10 arrives as 16 bytes and is cut to 10. One stating more
    // than arrived stays as it is.
    if (r.packet.size() >= 2)
        r.packet.resize(std::min<std::size_t>(r.packet.size(), GetBE16(r.packet.data())));
    return r;
}

Bytes ReportCodec::StatusReport(uint8_t status) const {
    return Report(Bytes{4, 0x00, status, 0x00, 0x00});
}

Bytes ReportCodec::Acknowledgement() const {
    return Report(Bytes{5, 0x00, 0x00, 0x08, 0x00, 0x00});
}

// Byte 1 holds L, the index of the last used byte, and data starts at byte 6. With 64-byte input
// reports, a 100-byte packet becomes 58 bytes with L 63 and the more flag, then 42 with L 47.
// Input reports must be longer than 6 bytes, or chunk is not positive.
std::vector<Bytes> ReportCodec::ManagementReply(const Bytes& packet) const {
    std::vector<Bytes> reports;
    const std::size_t chunk = m_input - 6;  // bytes 6 to L, L at most the last byte
    // The reports.empty() test gives an empty packet one report without data.
    for (std::size_t at = 0; at < packet.size() || reports.empty(); at += chunk) {
        const std::size_t n = std::min(chunk, packet.size() - std::min(at, packet.size()));
        const bool more = at + n < packet.size();
        Bytes body{static_cast<uint8_t>(5 + n), 0x40, 0x00, 0x00,
                   static_cast<uint8_t>(more ? 0x10 : 0x00)};
        body.insert(body.end(), packet.begin() + static_cast<long>(at),
                    packet.begin() + static_cast<long>(at + n));
        reports.push_back(Report(body));
        if (!more) break;
    }
    return reports;
}

std::vector<uint8_t> ReportCodec::LabelCodeTypes() {
    std::vector<uint8_t> types;
    // The counter is an int because a uint8_t would wrap after 255 and never end the loop.
    for (int t = 0; t < 256; ++t)
        if (IdentifierFor(static_cast<uint8_t>(t)) != nullptr)
            types.push_back(static_cast<uint8_t>(t));
    return types;
}

// With 64-byte input reports and a 3-byte identifier, room is 56, so 100 bytes go out as 56 with
// flag 0x10 and 44 with 0x00.
std::vector<Bytes> ReportCodec::Label(uint8_t codeType, const Bytes& data,
                                      std::string* error) const {
    const Identifier* row = IdentifierFor(codeType);
    if (row == nullptr) {
        *error = "no label identifier selects code type " + std::to_string(codeType);
        return {};
    }
    // Bytes 5 to L carry data and identifier; L is at most the last byte of the report.
    const std::size_t room = m_input - 1 - 4 - row->length;
    // A 1-byte identifier has no more-follows flag, so its label must fit in one report.
    if (row->length == 1 && data.size() > room) {
        *error = "code type " + std::to_string(codeType) + " takes at most " +
                 std::to_string(room) + " bytes";
        return {};
    }
    std::vector<Bytes> reports;
    std::size_t at = 0;
    // Runs once even for empty data, so an empty result means failure, which Scan relies on.
    do {
        const std::size_t n = std::min(room, data.size() - at);
        const bool more = at + n < data.size();
        Bytes body{static_cast<uint8_t>(4 + n + row->length), 0x00, 0x00, 0x00};
        body.insert(body.end(), data.begin() + static_cast<long>(at),
                    data.begin() + static_cast<long>(at + n));
        if (row->length == 1) {
            body.push_back(row->b1);
        } else {
            body.push_back(more ? 0x10 : 0x00);
            body.push_back(row->b1);
            body.push_back(row->b2);
        }
        reports.push_back(Report(body));
        at += n;
    } while (at < data.size());
    return reports;
}

// Each packet repeats the 16-bit total and gives its own offset. For address "11" a packet holds
// 218 bytes, so 300 data bytes plus the code type go out as 218 at offset 0 and 83 at offset 218.
// The address must be shorter than 220 characters.
std::vector<Bytes> ReportCodec::DecodeEvents(const std::string& address, uint8_t codeType,
                                             const Bytes& data) {
    Bytes assembled{codeType};
    assembled.insert(assembled.end(), data.begin(), data.end());
    const std::size_t d = address.size();
    const std::size_t chunk = kMaxEventPacket - 20 - d;
    std::vector<Bytes> packets;
    for (std::size_t offset = 0; offset < assembled.size(); offset += chunk) {
        const std::size_t n = std::min(chunk, assembled.size() - offset);
        Bytes p(20 + d, 0);
        p[2] = 0x30;
        p[8] = static_cast<uint8_t>(d);
        std::copy(address.begin(), address.end(), p.begin() + 11);
        p[12 + d] = 0x00;
        p[13 + d] = kEventTag;
        p[16 + d] = static_cast<uint8_t>(assembled.size() >> 8);
        p[17 + d] = static_cast<uint8_t>(assembled.size());
        p[18 + d] = static_cast<uint8_t>(offset >> 8);
        p[19 + d] = static_cast<uint8_t>(offset);
        p.insert(p.end(), assembled.begin() + static_cast<long>(offset),
                 assembled.begin() + static_cast<long>(offset + n));
        p[0] = static_cast<uint8_t>(p.size() >> 8);
        p[1] = static_cast<uint8_t>(p.size());
        packets.push_back(std::move(p));
    }
    return packets;
}

// The status is the last byte. Only the low length byte is set, which is enough for addresses up
// to 239 characters.
Bytes ReportCodec::TopologyEvent(const std::string& address, uint8_t status) {
    const std::size_t d = address.size();
    Bytes p(16 + d, 0);
    p[1] = static_cast<uint8_t>(p.size());
    p[2] = 0x30;
    p[8] = static_cast<uint8_t>(d);
    std::copy(address.begin(), address.end(), p.begin() + 11);
    p[13 + d] = kTopologyTag;
    p[15 + d] = status;
    return p;
}

}  // namespace sim::ibm
