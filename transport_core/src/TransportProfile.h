// What distinguishes one HID transport with the management framework from another:
// the plug-in's name and module, the device kind it serves, and the few points where
// the report protocol differs. The framework takes everything else from itself.
#pragma once

#include <cstdint>
#include <span>

inline constexpr uint8_t HOST_MODE_ANY_KEPT = 0xFF;

struct TransportProfile {
    const char* szPlugInName;  // GetPlugInName, e.g. "USBIBMHID"
    const char* szModuleName;  // the plug-in's library, for its window class
    const char* szDebugTag;    // tag of the SetLoggingConfiguration debugger line
    int16_t nDeviceKind;       // BasicUSBDevice kind of its arrivals (its host-type code)
    int32_t nScannerType;      // nScannerType of its records
    uint16_t wVendorId;        // USB vendor of its scanners
    const char* szVendorText;  // the vendor as it appears in interface paths, lower case
    uint16_t wUsage;           // HID top-level usage of its scanners

    // ---- Report protocol ----
    // A report write logs the report's bytes ("WriteReport :") and the time-out it waits,
    // and not WriteFile's result; a write failed with error 0 counts as done.
    bool bReportWriteLogsBytes = false;
    // Management bytes per output report longer than 12 bytes (8 in shorter ones).
    uint16_t wLongPiece;
    // Byte 1 of every report after the first of a packet is 0x30 (the short mark)
    // whatever the report length.
    bool bContinuationShortMark;
    // Log text of every outgoing management packet ("... {}" with its bytes); null:
    // not logged.
    const char* szOutgoingPacketLog;
    // Code types whose decoded data bytes below 0x20 get 0x30 added before posting.
    std::span<const uint8_t> digitFixUpCodeTypes;

    // ---- Logging ----
    // The device word of the window's arrival lines ("... if for a MERAK Device. Process
    // it."); null: the plug-in's name in the framework's line.
    const char* szDeviceWord = nullptr;
    // The command entries and the management exchange log their steps around the command
    // lock and the device mutex.
    bool bLogCommandSteps = false;
    // The line before the scanner's reader starts, at info level; null: the framework's
    // line at debug level.
    const char* szReaderThreadsStarting = nullptr;
    // The firmware download writes its lines at the levels the family gives them (else
    // all at debug), with a line before each record sent.
    bool bFirmwareOwnLogLevels = false;
    // First line of the tone-status check after a tone download; null: the check's own.
    const char* szToneCheckStartLog = nullptr;
    // A topology thread's handle that does not close ("{}": the error).
    const char* szTopologyCloseFailedLog = "Topology change thread handle close failed with {}";

    // ---- Discovery ----
    // The enumeration form of discovery meets a serial number already listed: the listed
    // scanner takes the new interface path (otherwise the interface is passed over).
    bool bEnumerationTakesNewPath = false;
    // The enumeration form logs each step of its probe of a HID interface.
    bool bEnumerationLogsEachStep = false;
    // The enumeration form logs an interface whose serial number cannot be read.
    bool bEnumerationLogsSerialFailure = false;
    // Every failed close of a probe handle logs "CloseHandle failure : ..."; otherwise
    // only those after the attribute and capability reads do, the others log their own.
    bool bOneProbeCloseText = false;

    // ---- Scanner object ----
    // The host mode a scanner may be switched to and stay in service; after a switch to
    // any other mode it is taken for leaving the bus. HOST_MODE_ANY_KEPT: every switch
    // keeps it in service.
    uint8_t byHostModeKept;
    // The host-mode switch logs whether the cable configuration held entries.
    bool bLogCableEntries;
    // The host-mode switch asks for no management version, and a scanner without
    // management data is switched without its cable configuration being read (the new
    // entry alone is written), for the session only: a permanent switch of such a scanner
    // is refused. Otherwise management version 2 or 3 is required and the buffer is read.
    bool bHostModeWithoutManagementData = false;
    // The RSM 2 topology thread logs a context report that failed or came back empty.
    bool bLogRsm2ContextFailure;
    // SetLoggingConfiguration logs the flash-response time-out it was configured with.
    bool bLogFlashRspTimeout = false;
    // Last word of ExecRMDGetAttribs's count line.
    const char* szAttribsCountWord;
    // The raw flash packet (ExecRMDFlashExec) logs its steps and its result.
    bool bLogFlashExecSteps = false;

    // ---- Command entry ----
    // The LED opcodes send the argument's low byte when it is one of the opcode's own
    // three action characters, else the opcode's first. Otherwise the argument picks the
    // LED (1, 2 or 4, or an action character of either opcode) and the first LED is
    // taken for anything else.
    bool bLedCharacterOfOwnSet = false;
    // SendHIDScannerCommand serves 5001 and 5002 (supervisor mode on and off); otherwise
    // they answer -4 and send nothing.
    bool bSupervisorModeCommands = true;

    // ---- Firmware download ----
    // A flash record that failed is sent again (a few times) before the download fails.
    bool bRetryFlashRecords = true;

    // ---- Management events and cascades ----
    // Event tag 9 (protocol decode data) is served; otherwise it is an unknown tag.
    bool bProtocolDecodeEvents = true;
    // A cradle of management version 3.0 also runs the RSM 3.0 topology thread;
    // otherwise a cradle runs the RSM 2 thread alone, and only in event mode.
    bool bRsm3TopologyThread = true;
    // The topology thread waits this long (ms) on the cradle's removal before it takes the
    // cradle for a newly connected scanner, and drops the connection when the cradle goes;
    // 0: no wait.
    uint32_t dwTopologySettleMs = 0;
    // A cradle of management version 3.0 has its topology-change events switched on when
    // it is found (start-up and arrival).
    bool bRsm3TopologyEvents = true;
    // Firmware versions of cradles kept out of management: a device reporting one of
    // them is listed without management data (whole, case-sensitive comparison).
    std::span<const char* const> unmanagedCradleFirmware = {};
};

// base with another plug-in's identity: its name, module and debugger tag, its host type
// (the device kind of its arrivals and the scanner type of its records) and HID usage.
constexpr TransportProfile WithIdentity(TransportProfile base, const char* name, const char* module,
                                        const char* tag, int32_t hostType, uint16_t usage) {
    base.szPlugInName = name;
    base.szModuleName = module;
    base.szDebugTag = tag;
    base.nDeviceKind = static_cast<int16_t>(hostType);
    base.nScannerType = hostType;
    base.wUsage = usage;
    return base;
}
