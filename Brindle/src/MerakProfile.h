// The MERAK identity of the transport framework: the host type "MERAK", vendor 0x05E0,
// HID usage 0x0E00, management packets in 0x0D reports of 28 bytes.
#pragma once

#include "IbmProfiles.h"
#include "host_types.h"

inline constexpr uint16_t kMerakUsage = 0x0E00;
// Management bytes per 0x0D report.
inline constexpr uint16_t MERAK_MANAGEMENT_CHUNK = 28;

// The hand-held framework's profile with the MERAK identity: its own name, usage and
// host type, 28 management bytes per 0x0D report, no second send of a flash record, and
// a host-mode switch that sets nothing on the scanner (later commands are served).
inline constexpr TransportProfile kMerakProfile = [] {
    TransportProfile p = WithIdentity(kIbmHandheldProfile, HOST_TYPE_MERAK, "Brindle.dll",
                                      "BRINDLE_TRANS", SCANNER_TYPES_MERAK, kMerakUsage);
    p.wLongPiece = MERAK_MANAGEMENT_CHUNK;
    p.byHostModeKept = HOST_MODE_ANY_KEPT;
    p.bRetryFlashRecords = false;
    return p;
}();
