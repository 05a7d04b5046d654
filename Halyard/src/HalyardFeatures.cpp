#include "HalyardFeatures.h"

#include "HalyardCascades.h"
#include "ManagementOps.h"
#include "SSIScanner.h"
#include "opcodes.h"
#include "transport_results.h"
#include "vx_log.h"

namespace {

// The host mode a scanner keeps talking to this transport in.
constexpr int32_t HOST_MODE_SSI_BT = 1;

// The scanner's own exchange.
ManagementExchange Exchange(CSSIScanner& scanner) {
    return [&scanner](const RMDRequest* request, CommandResponse* reply) {
        return scanner.SendCommand(*request, reply);
    };
}

// The export's exchange: the scanner found by its handle, once more after a packet-size
// refresh when it asks for one.
ManagementExchange ByExport(CSSIScanner& scanner) {
    return DeviceExchange(scanner.DeviceHandleValue());
}

// The search for the "XUA" entry goes on behind a mismatch, and the scanner's answer to
// the silent-switching write is not looked at.
constexpr HostModeEdit kHostModeEdit{.bResumeBehindMismatch = true,
                                     .bIgnoreSilentSwitchStatus = true};

}  // namespace

int CHalyardFeatures::SwitchScannerHostMode(CSSIScanner& scanner, const CommandRequest& request) {
    VX_LOG_INFO("SwitchScannerHostMode: Starting");
    RMDRequest sizes{};
    sizes.nCommand = RMD_GET_PCKTSIZE;
    sizes.wLength = 6;
    CommandResponse sizesReply{};
    if (scanner.SendCommand(sizes, &sizesReply) != 0) {
        VX_LOG_ERROR(
            "SwitchScannerHostMode: RMD_GET_PCKTSIZE failed. SwitchScannerHostMode returning "
            "TL_ERR_CMD_FAILED");
        return TL_ERR_CMD_FAILED;
    }
    uint8_t mode = 0;
    if (WriteHostMode(ByExport(scanner), Exchange(scanner), &request, true, true, &mode,
                      kHostModeEdit) != 0)
        return TL_ERR_CMD_FAILED;
    // A scanner gone to another host mode leaves; no command reaches it from now on.
    if (request.nArgIntList[HOST_MODE_ARG_CODE] != HOST_MODE_SSI_BT)
        scanner.m_bRemovalInProgress.store(true);
    return TL_SUCCESS;
}

int CHalyardFeatures::Command(CSSIScanner& scanner, const CommandRequest& request,
                              CommandResponse*) {
    switch (request.nOpcode) {
        case UPDATE_DECODE_TONE:
        case UPDATE_ELECTRIC_FENCE_TONE:
            return LoadTone(Exchange(scanner), &request, request.nOpcode == UPDATE_DECODE_TONE);
        case SET_ACTION_SEQUENCE: {
            const auto delay = static_cast<uint16_t>(request.nArgInt & 0xFFFF);
            RMDRequest sequence{};
            sequence.nCommand = ATTR_SET;
            sequence.wCount = request.wArgListCount;
            sequence.wLength = static_cast<uint16_t>(2 * sequence.wCount);
            sequence.pData = request.pArgList;
            const int rc =
                SetActionSequence(ByExport(scanner), scanner.m_hDevRemoved, sequence, delay);
            if (rc == 0) VX_LOG_INFO("SET_ACTION_SEQUENCE command retuning TL_SUCCESS");
            return rc;
        }
        case DEVICE_SWITCH_HOST_MODE:
            return SwitchScannerHostMode(scanner, request);
        default:
            VX_LOG_INFO("Invalid Op-Code received");
            return TL_FAILURE;
    }
}
