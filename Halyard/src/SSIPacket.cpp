#include "SSIPacket.h"

#include <cstring>

namespace ssi {

Packet BuildPacket(uint8_t opcode, uint8_t source, uint8_t status, const uint8_t* data,
                   std::size_t count) {
    Packet p;
    if (count > kMaxData) count = kMaxData;
    p.bytes[0] = static_cast<uint8_t>(count + 4);
    p.bytes[1] = opcode;
    p.bytes[2] = source;
    p.bytes[3] = status;
    if (count > 0) std::memcpy(&p.bytes[4], data, count);
    const uint16_t sum = Checksum(p.bytes.data(), count + 4);
    p.bytes[count + 4] = static_cast<uint8_t>(sum >> 8);
    p.bytes[count + 5] = static_cast<uint8_t>(sum & 0xFF);
    p.size = count + 6;
    return p;
}

}  // namespace ssi
