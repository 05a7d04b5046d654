// The MERAK identity of the transport framework: the host type "MERAK", vendor 0x05E0,
// HID usage 0x0E00, management packets in 0x0D reports of 28 bytes.
#pragma once

#include "RMDProtocol.h"
#include "TransportProfile.h"
#include "host_types.h"

inline constexpr uint16_t kMerakUsage = 0x0E00;

inline constexpr TransportProfile kMerakProfile{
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
    .bRetryFlashRecords = false,
};
