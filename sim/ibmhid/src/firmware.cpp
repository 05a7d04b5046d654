/*
 * Plays the scanner's part in a firmware download, one record per call. Flash counts the packet,
 * lets the knobs decide first, and then acts on the kind byte: a start names the component, data
 * grows the image, and an end marks the named component as installed. StartNewFirmware later hands
 * out the last release that was completed this way.
 */
#include "ibmhid/firmware.h"

#include <algorithm>
#include <cstring>

namespace sim::ibm {

namespace {

constexpr uint8_t kError = 0x50;
constexpr std::size_t kKindAt = 4;
constexpr std::size_t kReleaseAt = 12;

Bytes Answer(uint8_t opcode, uint8_t result) {
    return opcode == kError ? Bytes{0x00, 0x04, kError, 0x00}
                            : Bytes{0x00, 0x06, opcode, 0x00, 0x00, result};
}

std::string Release(const Bytes& packet) {
    if (packet.size() <= kReleaseAt) return {};
    const auto begin = packet.begin() + kReleaseAt;
    return std::string(begin, std::find(begin, packet.end(), 0));
}

}  // namespace

Bytes FirmwareEngine::Flash(const Bytes& packet) {
    ++received;
    if (stalled) return {};
    if (packet.size() <= kKindAt) return Answer(kError, 0);
    // A failed record leaves accepted alone, so its repeat gets the same number and fails again; a
    // refused one is counted, and the download can move on.
    const uint32_t number = accepted + 1;
    if (number == failRecord) return Answer(kError, 0);
    if (number == refuseRecord) {
        ++accepted;
        return Answer(kFlashRecord, kFlashRefused);
    }
    ++accepted;
    switch (packet[kKindAt]) {
        case kKindComponentStart:
            current = Release(packet);
            if (installed.count(current) != 0) return Answer(kFlashRecord, kFlashResident);
            break;
        case kKindComponentEnd:
            // An end with no named start before it installs nothing.
            if (!current.empty()) {
                installed.insert(current);
                lastInstalled = current;
            }
            current.clear();
            break;
        case kKindComponentData:
            image.insert(image.end(), packet.begin() + kKindAt + 1, packet.end());
            break;
        default:
            break;
    }
    return Answer(kFlashRecord, kFlashAccepted);
}

Bytes FirmwareEngine::StartNewFirmware(std::string* firmware) {
    // With no component completed, the caller's text stays as it was.
    if (!lastInstalled.empty()) *firmware = lastInstalled;
    return {0x00, 0x04, kStartNewFirmware, 0x00};
}

}  // namespace sim::ibm
