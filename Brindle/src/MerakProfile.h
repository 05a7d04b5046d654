// The MERAK identity of the transport framework: the host type "MERAK", vendor 0x05E0,
// HID usage 0x0E00, management packets in 0x0D reports of 28 bytes.
#pragma once

#include <iterator>

#include "IbmProfiles.h"
#include "host_types.h"

inline constexpr uint16_t kMerakUsage = 0x0E00;
// Management bytes per 0x0D report.
inline constexpr uint16_t MERAK_MANAGEMENT_CHUNK = 28;

// The topology thread's wait on a cradle's removal before it tunnels to a newly
// connected scanner.
inline constexpr uint32_t kMerakTopologySettleMs = 2000;

// Firmware versions of the cradles that MERAK scanners are not managed through: two
// series of twelve.
inline constexpr const char* kMerakUnmanagedCradles[] = {
    "CRM20A01", "CRM20A02", "CRM20A03", "CRM20A04", "CRM20A05", "CRM20A06", "CRM20A07", "CRM20A08",
    "CRM20A09", "CRM20A10", "CRM20A11", "CRM20A12", "CRM31B01", "CRM31B02", "CRM31B03", "CRM31B04",
    "CRM31B05", "CRM31B06", "CRM31B07", "CRM31B08", "CRM31B09", "CRM31B10", "CRM31B11", "CRM31B12"};
static_assert(std::size(kMerakUnmanagedCradles) == 24);

// The hand-held framework's profile with the MERAK identity: its own name, usage and
// host type, its own log lines (command steps, firmware levels, arrivals), an enumeration that logs
// each step and gives a scanner met again its new path, 28 management bytes per 0x0D report whose
// writes log their bytes, no second send of a flash record, a host-mode switch that sets nothing on
// the scanner (later commands are served), asks for no management version and writes the new entry
// alone to a scanner without management data, no protocol-decode events, one topology thread kind
// (cradles in event mode) that lets a cradle settle before it tunnels to a new scanner, and no
// topology-event switch for cradles of management version 3.0 when they are found,
// the listed cradles kept out of management, no supervisor-mode codes in the cascade
// code's scanner command, and a raw flash packet that logs its steps.
inline constexpr TransportProfile kMerakProfile = [] {
    TransportProfile p = WithIdentity(kIbmHandheldProfile, HOST_TYPE_MERAK, "Brindle.dll",
                                      "BRINDLE_TRANS", SCANNER_TYPES_MERAK, kMerakUsage);
    p.wLongPiece = MERAK_MANAGEMENT_CHUNK;
    p.bReportWriteLogsBytes = true;
    p.byHostModeKept = HOST_MODE_ANY_KEPT;
    p.bHostModeWithoutManagementData = true;
    p.bEnumerationTakesNewPath = true;
    p.bEnumerationLogsEachStep = true;
    p.bEnumerationLogsSerialFailure = true;
    p.bOneProbeCloseText = true;
    p.szToneCheckStartLog = nullptr;
    p.szDeviceWord = "MERAK";
    p.bLogCommandSteps = true;
    p.bFirmwareOwnLogLevels = true;
    p.bRetryFlashRecords = false;
    p.bLogFlashRspTimeout = true;
    p.bProtocolDecodeEvents = false;
    p.bRsm3TopologyThread = false;
    p.bRsm3TopologyEvents = false;
    p.dwTopologySettleMs = kMerakTopologySettleMs;
    p.unmanagedCradleFirmware = kMerakUnmanagedCradles;
    p.bLedCharacterOfOwnSet = true;
    p.bSupervisorModeCommands = false;
    p.bLogFlashExecSteps = true;
    p.szReaderThreadsStarting = "Starting Reader threads..";
    return p;
}();
