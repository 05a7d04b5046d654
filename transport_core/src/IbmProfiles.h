// The identities of the IBM USB HID transports: the hand-held mode (Quenby) and the
// table-top mode (Tamsin), which is the hand-held one with the table-top differences.
#pragma once

#include "RMDProtocol.h"
#include "TransportProfile.h"
#include "host_types.h"

// Code types whose decoded data bytes below 0x20 are digits sent as 0x00 to 0x09 (by
// scanners in table-top mode).
inline constexpr uint8_t kTableTopDigitCodeTypes[] = {0x02, 0x08, 0x09, 0x0A, 0x0B, 0x10, 0x14,
                                                      0x30, 0x31, 0x48, 0x49, 0x4A, 0x4B, 0x50,
                                                      0x88, 0x89, 0x8A, 0x8B, 0x90};

inline constexpr TransportProfile kIbmHandheldProfile{
    .szPlugInName = HOST_TYPE_IBMHID,
    .szModuleName = "Quenby.dll",
    .szDebugTag = "QUENBY_TRANS",
    .nDeviceKind = static_cast<int16_t>(SCANNER_TYPES_IBMHID),
    .nScannerType = SCANNER_TYPES_IBMHID,
    .wVendorId = SCANNER_VENDOR_ID,
    .szVendorText = "vid_05e0",
    .wUsage = HID_USAGE_IBMHID,
    .wLongPiece = 253,
    .bContinuationShortMark = false,
    .szOutgoingPacketLog = "Quenby inData : {}",
    .digitFixUpCodeTypes = {},
    .szToneCheckStartLog = "CheckDecodeToneStatus: Starting",
    .szTopologyCloseFailedLog = "Toplogy change thread handle close failed with {}",
    .byHostModeKept = 1,
    .bLogCableEntries = true,
    .bLogRsm2ContextFailure = false,
    .bLogFlashRspTimeout = false,
    .szAttribsCountWord = RMD_ATTRIBS_COUNT_WORD,
};

inline constexpr TransportProfile kIbmTableTopProfile = [] {
    TransportProfile p = WithIdentity(kIbmHandheldProfile, HOST_TYPE_IBMTT, "Tamsin.dll",
                                      "TAMSIN_TRANS", SCANNER_TYPES_IBMTT, HID_USAGE_IBMTT);
    p.wLongPiece = 237;
    p.bContinuationShortMark = true;
    p.szOutgoingPacketLog = nullptr;
    p.digitFixUpCodeTypes = kTableTopDigitCodeTypes;
    p.byHostModeKept = 2;
    p.bLogCableEntries = false;
    p.bLogRsm2ContextFailure = true;
    p.szAttribsCountWord = "populated";
    p.szDeviceWord = "IBMTT";
    p.szToneCheckStartLog = nullptr;
    p.szTopologyCloseFailedLog = TransportProfile{}.szTopologyCloseFailedLog;
    p.bEnumerationLogsSerialFailure = true;
    p.bOneProbeCloseText = true;
    p.bLedCharacterOfOwnSet = true;
    return p;
}();
