// What distinguishes one HID transport with the management framework from another:
// the plug-in's name and module, the device kind it serves, and the few points where
// the report protocol differs. The framework takes everything else from itself.
#pragma once

#include <cstdint>
#include <span>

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

    // ---- Scanner object ----
    // The host mode a scanner may be switched to and stay in service; after a switch to
    // any other mode it is taken for leaving the bus.
    uint8_t byHostModeKept;
    // The host-mode switch logs whether the cable configuration held entries.
    bool bLogCableEntries;
    // The RSM 2 topology thread logs a context report that failed or came back empty.
    bool bLogRsm2ContextFailure;
    // Last word of ExecRMDGetAttribs's count line.
    const char* szAttribsCountWord;

    // ---- Firmware download ----
    // A flash record that failed is sent again (a few times) before the download fails.
    bool bRetryFlashRecords = true;
};
