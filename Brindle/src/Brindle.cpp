// Brindle: the plug-in for MERAK scanners on USB. It is the transport framework with the
// MERAK identity (the host type "MERAK", vendor 0x05E0, HID usage 0x0E00) and the MERAK
// device family: scanners with the MERAK report protocol, their imaging interfaces, and
// the direct commands.
#include "MerakFamily.h"
#include "PlugInExports.h"
#include "host_types.h"

namespace {

constexpr uint16_t kMerakUsage = 0x0E00;

constexpr TransportProfile kMerakProfile{
    .szPlugInName = HOST_TYPE_MERAK,
    .szModuleName = "Brindle.dll",
    .szDebugTag = "BRINDLE_TRANS",
    .nDeviceKind = static_cast<int16_t>(SCANNER_TYPES_MERAK),
    .nScannerType = SCANNER_TYPES_MERAK,
    .wVendorId = 0x05E0,
    .szVendorText = "vid_05e0",
    .wUsage = kMerakUsage,
    .wLongPiece = 28,
    .bContinuationShortMark = false,
    .szOutgoingPacketLog = "Quenby inData : {}",
    .digitFixUpCodeTypes = {},
    .byHostModeKept = 2,
    .bLogCableEntries = true,
    .bLogRsm2ContextFailure = false,
    .szAttribsCountWord = RMD_ATTRIBS_COUNT_WORD,
};

struct CMerakTransport {
    CMerakFamily family;
    CBoundTransport bound{kMerakProfile, nullptr, &family};
};

CMerakTransport g_Merak;

}  // namespace

CTransport& PlugInTransport() {
    return g_Merak.bound.transport;
}
