// The device side of the IBM USB HID report protocol of a simulated scanner: output
// reports of the host (enable, disable, management segments) in, input reports
// (status reports, management replies, labels, event packets) out.
//
// Input reports: [report id 0][L][bytes 2 to L][zeros up to the report length]
//   status report      L = 4, byte 3 the answer (3 after enable, 1 after disable)
//   acknowledgement    L = 5, byte 4 with bit 0x08: an answer that carries no data, sent
//                      for every management segment before the last
//   management reply   [id, L, 0x40, 0, 0, more ? 0x10 : 0, packet bytes ...]
//   label              [id, L, 0, 0, 0, data ..., identifier of 1 or 3 bytes]
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ibmhid/management.h"

namespace sim::ibm {

// Management bytes of one output report of this length (the host's segment size);
// longPiece: the bytes of a report longer than 12 bytes (253 hand-held, 237 table-top).
std::size_t SegmentPiece(std::size_t outputReportLength, std::size_t longPiece);

class ReportCodec {
public:
    // Report lengths count the report id byte; longPiece as for SegmentPiece.
    ReportCodec(std::size_t inputReportLength, std::size_t outputReportLength,
                std::size_t longPiece);

    // What the host sent, sorted.
    enum class HostReport { Enable, Disable, Control, Segment, Packet, Unknown };
    struct Received {
        HostReport kind = HostReport::Unknown;
        Bytes packet;  // a whole management packet (kind Packet)
    };
    // One output report: a whole packet once its last segment is in.
    Received OnOutputReport(const uint8_t* report, std::size_t length);

    // Input reports to send.
    Bytes StatusReport(uint8_t status) const;
    Bytes Acknowledgement() const;
    std::vector<Bytes> ManagementReply(const Bytes& packet) const;
    // A label of this code type; empty with `error` set when no identifier selects the
    // code type or the data does not fit.
    std::vector<Bytes> Label(uint8_t codeType, const Bytes& data, std::string* error) const;
    // The code types Label takes (those a label identifier selects), in increasing order.
    static std::vector<uint8_t> LabelCodeTypes();
    // The management event packets of a decode read by the scanner at a context
    // address (digits "1", "12", ...): decode-data events of at most one reply each.
    static std::vector<Bytes> DecodeEvents(const std::string& address, uint8_t codeType,
                                           const Bytes& data);
    // The management event packet of a cascade change (status 1 connected, 0
    // disconnected) of the scanner at a context address.
    static Bytes TopologyEvent(const std::string& address, uint8_t status);

    std::size_t InputLength() const { return m_input; }
    std::size_t OutputLength() const { return m_output; }

private:
    Bytes Report(const Bytes& body) const;

    std::size_t m_input;
    std::size_t m_output;
    std::size_t m_longPiece;
    Bytes m_segments;  // a packet being reassembled
};

}  // namespace sim::ibm
