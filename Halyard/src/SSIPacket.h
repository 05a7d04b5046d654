// The SSI packet frame of a Bluetooth scanner's connection, both directions:
//   [L][opcode][source][status][data: L - 4 bytes][checksum high][checksum low]
// L counts the bytes before the checksum; a packet is L + 2 bytes, 6 to 257 (the host's
// session reply alone is 5: L = 3, no status byte). The checksum is the 16-bit two's
// complement of the byte sum of the first L bytes, so that those bytes and the checksum
// read big-endian add up to 0 modulo 65536.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ssi {

inline constexpr std::size_t kMaxPacket = 257;  // length byte 255 and the checksum
inline constexpr std::size_t kMinPacket = 6;    // length byte 4, no data
inline constexpr std::size_t kMaxData = 251;    // data bytes of one packet
inline constexpr uint8_t kSourceHost = 0x04;    // source byte of the host's packets
inline constexpr uint8_t kStatusMoreFollows = 0x02;
inline constexpr uint8_t kStatusEncrypted = 0x40;  // decode data
inline constexpr uint8_t kSourceEncrypted = 0x01;  // multi-packet data, in the source byte

// Opcodes (the names of the scanner's protocol).
inline constexpr uint8_t SSI_FLUSH_MACROPDF = 0x10;
inline constexpr uint8_t SSI_ABORT_MACROPDF = 0x11;
inline constexpr uint8_t SSI_CRYPTO = 0x65;
inline constexpr uint8_t SSI_SESSION_REQ = 0x70;
inline constexpr uint8_t SSI_SESSION_RSP = 0x71;
inline constexpr uint8_t SSI_UNNAMED_72 = 0x72;
inline constexpr uint8_t SSI_MULTI_PACKET = 0x73;
inline constexpr uint8_t SSI_MULTI_PACKET_ACK = 0x74;
inline constexpr uint8_t SSI_BT_BULK_PAUSE = 0x79;
inline constexpr uint8_t SSI_RMD_DATA = 0x80;
inline constexpr uint8_t SSI_SCANNER_INIT_REQ = 0x90;
inline constexpr uint8_t SSI_SCANNER_INIT = 0x91;
inline constexpr uint8_t PARAM_BAROCDE = 0x93;
inline constexpr uint8_t SSI_TRANSFER_COMPLETE = 0x96;
inline constexpr uint8_t SSI_IMAGE_DATA = 0xB1;
inline constexpr uint8_t SSI_VIDEO_DATA = 0xB4;
inline constexpr uint8_t SSI_AIM_OFF = 0xC4;
inline constexpr uint8_t SSI_AIM_ON = 0xC5;
inline constexpr uint8_t SSI_SET_PARAM = 0xC6;
inline constexpr uint8_t SSI_ACK = 0xD0;
inline constexpr uint8_t SSI_NAK = 0xD1;
inline constexpr uint8_t SSI_PULL_TRIGGER = 0xE4;
inline constexpr uint8_t SSI_RELEASE_TRIGGER = 0xE5;
inline constexpr uint8_t SSI_BEEP = 0xE6;
inline constexpr uint8_t SSI_LED_ON = 0xE7;
inline constexpr uint8_t SSI_LED_OFF = 0xE8;
inline constexpr uint8_t SSI_SCAN_ENABLE = 0xE9;
inline constexpr uint8_t SSI_SCAN_DISABLE = 0xEA;
inline constexpr uint8_t SSI_DECODE_DATA = 0xF3;
inline constexpr uint8_t SSI_IMAGE_MODE = 0xF7;

// SSI_CRYPTO reply codes.
inline constexpr uint8_t SSI_CRYPTO_ACK = 0x00;
inline constexpr uint8_t SSI_CRYPTO_NAK = 0x01;

// The checksum of the first count bytes.
constexpr uint16_t Checksum(const uint8_t* bytes, std::size_t count) {
    uint16_t sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum = static_cast<uint16_t>(sum + bytes[i]);
    return static_cast<uint16_t>(0x10000 - sum);
}

// True when the packet at bytes (its length byte first, L + 2 bytes readable) carries
// the checksum of its first L bytes.
constexpr bool ChecksumValid(const uint8_t* bytes) {
    const std::size_t length = bytes[0];
    const uint16_t stored = static_cast<uint16_t>(bytes[length] << 8 | bytes[length + 1]);
    return Checksum(bytes, length) == stored;
}

// Appends the checksum of the bytes so far (the length byte first) and returns them.
inline std::vector<uint8_t> WithChecksum(std::vector<uint8_t> bytes) {
    const uint16_t sum = Checksum(bytes.data(), bytes.size());
    bytes.push_back(static_cast<uint8_t>(sum >> 8));
    bytes.push_back(static_cast<uint8_t>(sum & 0xFF));
    return bytes;
}

// A host packet [data count + 4][opcode][source][status][data][checksum] in a fixed
// buffer; count of at most kMaxData data bytes.
struct Packet {
    std::array<uint8_t, kMaxPacket> bytes{};
    std::size_t size = 0;
};
Packet BuildPacket(uint8_t opcode, uint8_t source, uint8_t status, const uint8_t* data,
                   std::size_t count);

}  // namespace ssi
