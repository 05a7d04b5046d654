/*
 * Builds the SSI host packet for a scan-enable or scan-disable opcode and hands it to the listed
 * scanner, trying again until it reports success. The packet is built once, before the first try,
 * so an opcode without a packet never reaches the scanner.
 */
#include "SSICommands.h"

#include "HalyardGlobals.h"
#include "SSIPacket.h"
#include "SSIScanner.h"
#include "opcodes.h"
#include "transport_results.h"

namespace {

constexpr int kTries = 3;

// The host packet of a simple command; false for an opcode without one.
bool BuildCommandPacket(const CommandRequest& request, uint8_t (&packet)[ssi::kMaxPacket]) {
    ssi::Packet p;
    switch (request.nOpcode) {
        case DEVICE_SCAN_ENABLE:
            p = ssi::BuildPacket(ssi::SSI_SCAN_ENABLE, ssi::kSourceHost, 0x08, nullptr, 0);
            break;
        case DEVICE_SCAN_DISABLE:
            p = ssi::BuildPacket(ssi::SSI_SCAN_DISABLE, ssi::kSourceHost, 0x08, nullptr, 0);
            break;
        default:
            return false;
    }
    std::copy(p.bytes.begin(), p.bytes.end(), packet);
    return true;
}

}  // namespace

int SendSSIScannerCommand(uint64_t deviceHandle, const CommandRequest* request) {
    // The handle is tested before the request, so an unlisted handle gives TL_ERR_BAD_ARG even
    // when request is null.
    CSSIScanner* scanner = gScannerList.Find(deviceHandle);
    if (scanner == nullptr) return TL_ERR_BAD_ARG;
    uint8_t packet[ssi::kMaxPacket] = {};
    if (request == nullptr || !BuildCommandPacket(*request, packet)) return TL_FAILURE;
    int result = TL_FAILURE;
    for (int i = 0; i < kTries; ++i) {
        result = scanner->ProcessMERAKCmd(packet);
        if (result == TL_SUCCESS) break;
    }
    return result;
}
