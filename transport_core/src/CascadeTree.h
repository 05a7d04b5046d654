// The cascade tree of a root scanner: PnPDeviceInfo records with arrays of
// CASCADE_SLOTS children (slot i is hop i + 1 of its cradle), and the small helpers
// that copy, release and search it. Arrays the plug-in keeps are on the C heap;
// arrays that go to the service with a posted block come from GlobalAlloc.
#pragma once

#include <cstdint>
#include <functional>

#include "ManagementOps.h"
#include "device_identity.h"
#include "pnp_device_info.h"
#include "rmd_request.h"

struct CommandResponse;

// Levels below the root that tunnels reach: a context holds the root and six hops.
inline constexpr int MAX_CASCADE_LEVELS = 6;

// Deep copy of src into dst (dst's own cascade is not released first). A source
// that is not present gives dst only its bPresent, byDevType and bHasCascadedDevices.
// Arrays come from GlobalAlloc when global, else the C heap. False when an array
// cannot be allocated (dst then has no cascade below that point).
bool CopyDevice(PnPDeviceInfo* dst, const PnPDeviceInfo* src, bool global);

// Releases the C-heap cascade below a record, recursively.
void ClearCascadedDevices(PnPDeviceInfo* record);

// Marks the first present scanner with this serial number (ignoring case) below a
// record not present; true.
bool MakeCascadedDeviceNotAvailable(PnPDeviceInfo* record, const char* serial);

// The path to a scanner in the tree: hop is its 1-based slot in its own cradle; path
// lists the slots (1-based) of the cradles between it and the root, innermost first,
// depth of them; found gets its identity (empty GUID). 0 when the serial number is in
// the tree no deeper than a context can reach, else -1.
struct TunnelPath {
    uint8_t hop = 0;
    uint8_t depth = 0;
    uint8_t path[MAX_CASCADE_LEVELS] = {};
    DeviceIdentity found{};
};
int GetTunnelPath(const PnPDeviceInfo& tree, const char* serial, TunnelPath* result);

// Reads a scanner's management identity with one ATTR_GET through exchange into record:
// model, serial number, date of manufacture, firmware, the device class (cordless or
// not) and the management version. 0, or -1 when the scanner did not answer it.
int ReadScannerIdentity(const ManagementExchange& exchange, PnPDeviceInfo* record);
