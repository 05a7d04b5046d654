#include <cstring>

#include "ibmhid/management.h"

namespace sim::ibm {

namespace {

constexpr uint16_t kDecodeToneData = 5016;
constexpr uint16_t kFenceToneData = 5026;
constexpr uint8_t kToneStored = 0x01;
constexpr uint8_t kToneFailed = 0x02;
constexpr std::size_t kWaveHeader = 12;  // "RIFF", the size, "WAVE"

// A wave file and, high byte first, the two's complement of the 16-bit sum of its bytes.
bool IsGoodTone(const Bytes& tone) {
    if (tone.size() < kWaveHeader + 2) return false;
    if (std::memcmp(tone.data(), "RIFF", 4) != 0 || std::memcmp(tone.data() + 8, "WAVE", 4) != 0)
        return false;
    uint32_t sum = 0;
    for (std::size_t i = 0; i + 2 < tone.size(); ++i) sum += tone[i];
    sum += GetBE16(tone.data() + tone.size() - 2);
    return (sum & 0xFFFF) == 0;
}

}  // namespace

void AddToneAttributes(Node& node) {
    node.attributes[kDecodeToneData] = Value::Array({}, kRead | kWrite | kPersist);
    node.attributes[kFenceToneData] = Value::Array({}, kRead | kWrite | kPersist);
}

void ToneWritten(Node& node, uint16_t number) {
    if (number != kDecodeToneData && number != kFenceToneData) return;
    auto status = node.attributes.find(static_cast<uint16_t>(number + 1));
    if (status == node.attributes.end()) return;
    // A failed download leaves the tone stored before it in place.
    auto& value = status->second.number;
    value = IsGoodTone(node.attributes[number].bytes) ? kToneStored
                                                      : ((value & kToneStored) | kToneFailed);
}

}  // namespace sim::ibm
