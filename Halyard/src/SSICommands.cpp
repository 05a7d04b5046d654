#include "SSICommands.h"

#include <algorithm>

#include "HalyardGlobals.h"
#include "SSIScanner.h"
#include "opcodes.h"
#include "transport_results.h"
#include "vx_log.h"

namespace {

constexpr int kTries = 3;
constexpr uint8_t kStatusNone = 0x00;
constexpr uint8_t kStatusPermanent = 0x08;
constexpr uint8_t kStatusChange = 0x80;  // a temporary change of one setting

// The LED a code selects: 1, 2 or 4; 0 for a code outside the opcode's table.
uint8_t LedOf(int32_t code, bool on) {
    switch (code) {
        case 42:
            return on ? 0 : 1;
        case 46:
            return on ? 0 : 2;
        case 48:
            return on ? 0 : 4;
        case 43:
            return on ? 1 : 0;
        case 45:
            return on ? 2 : 0;
        case 47:
            return on ? 4 : 0;
        default:
            return 0;
    }
}

}  // namespace

int BuildSimpleSSIPacket(const CommandRequest& request, ssi::Packet* packet) {
    uint8_t opcode = 0;
    uint8_t status = kStatusNone;
    uint8_t data = 0;
    bool hasData = false;
    switch (request.nOpcode) {
        case DEVICE_ABORT_MACROPDF:
            opcode = ssi::SSI_ABORT_MACROPDF;
            break;
        case DEVICE_AIM_OFF:
            opcode = ssi::SSI_AIM_OFF;
            break;
        case DEVICE_AIM_ON:
            opcode = ssi::SSI_AIM_ON;
            break;
        case DEVICE_FLUSH_MACROPDF:
            opcode = ssi::SSI_FLUSH_MACROPDF;
            break;
        case DEVICE_PULL_TRIGGER:
            opcode = ssi::SSI_PULL_TRIGGER;
            break;
        case DEVICE_RELEASE_TRIGGER:
            opcode = ssi::SSI_RELEASE_TRIGGER;
            break;
        case DEVICE_SCAN_DISABLE:
            opcode = ssi::SSI_SCAN_DISABLE;
            status = kStatusPermanent;
            break;
        case DEVICE_SCAN_ENABLE:
            opcode = ssi::SSI_SCAN_ENABLE;
            status = kStatusPermanent;
            break;
        case DEVICE_LED_OFF:
        case DEVICE_LED_ON: {
            const bool on = request.nOpcode == DEVICE_LED_ON;
            data = LedOf(request.nArgInt, on);
            if (data == 0) return TL_ERR_BAD_ARG;
            opcode = on ? ssi::SSI_LED_ON : ssi::SSI_LED_OFF;
            status = kStatusChange;
            hasData = true;
            break;
        }
        case DEVICE_BEEP_CONTROL:
            opcode = ssi::SSI_BEEP;
            status = kStatusChange;
            data = static_cast<uint8_t>(request.nArgInt & 0xFF);
            hasData = true;
            break;
        case DEVICE_CAPTURE_IMAGE:
            opcode = ssi::SSI_IMAGE_MODE;
            data = 1;
            hasData = true;
            break;
        case DEVICE_CAPTURE_BARCODE:
            opcode = ssi::SSI_IMAGE_MODE;
            data = 0;
            hasData = true;
            break;
        default:
            // 2007, 2015, 2016, 2017 and the rest: no SSI command of this transport.
            return TL_ERR_NOT_SUPPORTED;
    }
    *packet = ssi::BuildPacket(opcode, ssi::kSourceHost, status, hasData ? &data : nullptr,
                               hasData ? 1 : 0);
    return TL_SUCCESS;
}

int SendSimpleSSICommand(uint64_t deviceHandle, const CommandRequest* request) {
    CSSIScanner* scanner = gScannerList.Find(deviceHandle);
    if (scanner == nullptr || request == nullptr) return TL_ERR_BAD_ARG;
    ssi::Packet p;
    const int built = BuildSimpleSSIPacket(*request, &p);
    if (built != TL_SUCCESS) {
        VX_LOG_INFO("SendSimpleSSICommand: no SSI command for opcode {} argument {}",
                    request->nOpcode, request->nArgInt);
        return built;
    }
    uint8_t packet[ssi::kMaxPacket] = {};
    std::copy(p.bytes.begin(), p.bytes.end(), packet);
    int result = TL_FAILURE;
    for (int i = 0; i < kTries; ++i) {
        result = scanner->ProcessMERAKCmd(packet);
        if (result == TL_SUCCESS) break;
    }
    return result;
}
