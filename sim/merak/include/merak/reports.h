// The device side of the MERAK report protocol: the 32-byte input reports a MERAK scanner
// sends on its HID interface, the host's output reports it takes, and the byte streams of
// its WinUSB bulk IN pipes (images and ISO/IEC 15434 records on the image pipe, JPEG
// frames on the video pipe). Multi-byte numbers of MERAK reports are little-endian; a
// management packet inside 0x27 and 0x0D reports keeps its big-endian fields.
//
// Input reports (scanner to host), 32 bytes with zeros after the fields:
//   0x21 ACK/NAK    [1] the id acknowledged, [2] 1 ACK / 0 NAK, [3] 0
//   0x22 decode     [1] count N, [2] index, [3] length L (at most 26), [4..5] code type, data
//   0x24 notify     [1] the notification code
//   0x25 params     [2..3] word count W, [4..] the words (at most 14)
//   0x26 decode     [1..2] count N, [3..4] index, [5] length L (at most 24), [6..7] code
//                   type, data
//   0x27 management [1] 0x10 while more fragments follow, [2] length L (at most 29), bytes
// Output reports (host to scanner): 0x01 acknowledgement [1] the id acknowledged; 0x0D
// management [1] flags 0x40 whole / 0xC0 first / 0x80 middle / 0x00 last, [3] chunk
// length 1 to 28, [4..] the chunk; any other id a direct command [0] command, [1] sub.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim::merak {

using Bytes = std::vector<uint8_t>;

inline constexpr std::size_t kReportLength = 32;

// Input report ids.
inline constexpr uint8_t kAckNak = 0x21;
inline constexpr uint8_t kShortDecode = 0x22;
inline constexpr uint8_t kNotification = 0x24;
inline constexpr uint8_t kParameters = 0x25;
inline constexpr uint8_t kLongDecode = 0x26;
inline constexpr uint8_t kManagement = 0x27;
// Output report ids of the host.
inline constexpr uint8_t kHostAck = 0x01;
inline constexpr uint8_t kHostManagement = 0x0D;
// Feature report of the feature text.
inline constexpr uint8_t kFeatureText = 0x35;

// Notification codes.
inline constexpr uint8_t kDecodeEvent = 1;
inline constexpr uint8_t kPowerUp = 3;
inline constexpr uint8_t kDecodeMode = 16;
inline constexpr uint8_t kImageMode = 17;
inline constexpr uint8_t kVideoMode = 18;

// Code types of ISO/IEC 15434 data and of several decodes in one.
inline constexpr uint8_t kIso15434 = 0xB5;
inline constexpr uint8_t kIso15434Alt = 0x69;
inline constexpr uint8_t kMultiDecode = 0x99;
// The image-stream format byte of an ISO/IEC 15434 record.
inline constexpr uint8_t kIsoImageFormat = 0xB5;

// Data bytes per fragment.
inline constexpr std::size_t kShortPiece = kReportLength - 6;
inline constexpr std::size_t kLongPiece = kReportLength - 8;
inline constexpr std::size_t kManagementPiece = kReportLength - 3;
inline constexpr std::size_t kHostManagementPiece = 28;

// The longest decode a scanner sends: an ISO/IEC 15434 record as the host's label ring
// holds it.
inline constexpr std::size_t kMaxDecode = 1312000;

// The fragments of one decode: 0x22 reports (at most 255 of them) or, with longForm,
// 0x26 reports (at most 65535). Empty with error set when the data does not fit.
std::vector<Bytes> DecodeReports(uint8_t codeType, const Bytes& data, bool longForm,
                                 std::string* error);
// The data of a multi-decode (code type 0x99): the code type every decode gets, the
// count, then each decode as two unread bytes, its length and its bytes (at most 255).
Bytes MultiDecodePayload(uint8_t codeType, const std::vector<Bytes>& decodes);
// The 0x27 fragments of one management packet.
std::vector<Bytes> ManagementFragments(const Bytes& packet);
Bytes NotificationReport(uint8_t code);
Bytes AckNakReport(uint8_t id, bool ack);
// Parameter words (at most 14 go into one report).
Bytes ParameterReport(const std::vector<uint16_t>& words);

// Reassembles the management packets of the host's 0x0D reports.
class ManagementAssembler {
public:
    enum class Result { Bad, More, Packet };
    // One 0x0D report: Bad for a report that does not parse or does not follow the one
    // before (the packet in progress is dropped), More, or Packet with the whole packet.
    Result Take(const uint8_t* report, std::size_t length, Bytes* packet);

private:
    Bytes m_packet;
    bool m_inProgress = false;
};

// Image formats the simulator sends, with the signature their data start with.
enum class ImageKind { Jpeg, Bmp, Tiff };
// A synthetic image of about `bytes` bytes (at least its signature and trailer): a JPEG
// starts FF D8 FF E0 and ends FF D9, a BMP starts "BM", a TIFF starts 4D 4D 00 2A.
Bytes SyntheticImage(ImageKind kind, std::size_t bytes, uint32_t seed);
// The format byte of the image-stream header for a kind (JPEG 1, BMP 3, TIFF 4).
uint8_t ImageFormat(ImageKind kind);
// The image pipe's stream of one image or ISO/IEC 15434 record: the 32-byte header
// ([0..3] size, [8] format) and the data.
Bytes ImageStream(uint8_t format, const Bytes& data);
// The video pipe's 32-byte frame header ([0..3] the frame size); the frame follows as a
// transfer of its own.
Bytes VideoHeader(uint32_t frameSize);

}  // namespace sim::merak
