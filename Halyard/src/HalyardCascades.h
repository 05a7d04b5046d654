// The scanners cascaded behind a Bluetooth scanner: reading the tree (discovery), the
// tunnel to a command's target, and the refresh of the tree on request.
//
// A Bluetooth scanner is a cascade root (DEVTYPE_RS232 in its own record): it is asked
// for its hops, and each present hop is read through a tunnel, recursively, down to the
// deepest tier a context reaches (MAX_CASCADE_LEVELS). Below the root each record takes
// the device type its device class gives (a cordless scanner, or a cradle that is
// descended into) and the host type SSI_BT. Every exchange goes out with the root's
// device handle through SendCommand_Device; the tunnel operations and the tree helpers
// are the framework's (CascadeTree.h).
//
// Who may open a tunnel: only the holder of the root's m_bIsTunneledForCommand (a
// command, the asynchronous worker, the topology thread or the refresh), which breaks
// it down before it sets the event again.
#pragma once

#include <array>
#include <cstdint>

#include "CascadeTree.h"
#include "HalyardSeams.h"
#include "command_blocks.h"
#include "pnp_device_info.h"

class CSSIScanner;

// Firmware versions of devices kept out of management: a device reporting one of them
// is read as one without management data.
inline constexpr std::array<const char*, 24> kRefusedFirmware = {
    "CRADLEAA", "CRADLEAB", "CRADLEAC", "CRADLEAD", "CRADLEAE", "CRADLEAF", "CRADLEAG", "CRADLEAH",
    "CRADLEAI", "CRADLEAJ", "CRADLEAK", "CRADLEAL", "CRADLEBA", "CRADLEBB", "CRADLEBC", "CRADLEBD",
    "CRADLEBE", "CRADLEBF", "CRADLEBG", "CRADLEBH", "CRADLEBI", "CRADLEBJ", "CRADLEBK", "CRADLEBL"};

// The exchange with the scanner listed under deviceHandle (SendCommand_Device).
ManagementExchange DeviceExchange(uint64_t deviceHandle);
// Posts a topology block to the service's window (freed here when it cannot be posted).
const cascade::TopologyPost& ServicePost();

// The identity of the device the record's handle reaches now: 0, or -1 when it did not
// answer or reports a refused firmware version.
int PopulateScannerInfo(PnPDeviceInfo* record);

// Reads the record's scanner and, for a cascade root (level 0) or a cradle, the
// scanners at its hops, recursively. level is the record's tier below the connected
// scanner. 0 when the record's own identity was read, else -1 (the record then has no
// management data and no cascade).
int FindAndPopulateData(PnPDeviceInfo* record, bool recursive, int level = 0);

// Breaks down whatever tunnel the scanner of deviceHandle holds, one level at a time.
int SequentialTunnelBreakDown(uint64_t deviceHandle);

// Opens one tunnel from the connected scanner to the request's target (its serial
// number in the scanner's tree): 0 with the target's identity, reply opcode and status
// in reply; -4 otherwise. The caller holds the scanner's m_bIsTunneledForCommand.
int FindAndSuperTunnelDevice(uint64_t deviceHandle, const CommandRequest& request,
                             CommandResponse* reply);

// REFRESH_TOPOLOGY: reads the scanner's cascade again, posts what went and came, and
// keeps the new tree. 0; -1 without a scanner; -3 for a scanner that is no cascade root;
// -4 when the scanner stayed busy for 6 s or could not be read.
int InformTopologyChange(CSSIScanner* scanner);

// The seam: TunnelToTarget takes the super tunnel, or for a root of management version 3
// the one-level tunnel to a scanner of its own slots.
class CHalyardCascades final : public IHalyardCascades {
public:
    int TunnelToTarget(CSSIScanner& scanner, const CommandRequest& request,
                       CommandResponse* reply) override;
    int SuperTunnelBreakDown(uint64_t deviceHandle) override;
    int InformTopologyChange(CSSIScanner& scanner) override;
};
