// The cascade tree of a root scanner: PnPDeviceInfo records with arrays of
// CASCADE_SLOTS children (slot i is hop i + 1 of its cradle), and the small helpers
// that copy, release and search it. Arrays the plug-in keeps are on the C heap;
// arrays that go to the service with a posted block come from GlobalAlloc.
#pragma once

#include <spdlog/common.h>

#include <cstdint>
#include <functional>
#include <span>

#include "ManagementOps.h"
#include "device_identity.h"
#include "pnp_device_info.h"
#include "rmd_request.h"

struct CommandResponse;

// Levels below the root that tunnels reach: a context holds the root and six hops.
inline constexpr int MAX_CASCADE_LEVELS = 6;

// How a transport's records are copied and its topology blocks filled. Usb: a copy
// carries the GUID and the asset block and writes its own has-children flags. Bluetooth:
// a copy has an empty GUID and carries the Bluetooth address, COM port and baud rate,
// takes every has-children flag from the source (a record without children keeps its
// own children pointer) and logs each level at debug; a topology block carries no
// GUID, presence, management version or has-children flag, but the parent's COM port.
namespace cascade {
enum class RecordForm { Usb, Bluetooth };
}  // namespace cascade

// Deep copy of src into dst (dst's own cascade is not released first). A source
// that is not present gives dst only its bPresent, byDevType and has-children flag.
// Arrays come from GlobalAlloc when global, else the C heap, zero-filled. False when
// an array cannot be allocated (dst then has no cascade below that point).
bool CopyDevice(PnPDeviceInfo* dst, const PnPDeviceInfo* src, bool global,
                cascade::RecordForm form = cascade::RecordForm::Usb);

// Releases the C-heap cascade below a record, recursively.
void ClearCascadedDevices(PnPDeviceInfo* record);

// Marks the first present scanner with this serial number (ignoring case) below a
// record not present; true.
bool MakeCascadedDeviceNotAvailable(PnPDeviceInfo* record, const char* serial);

// Sets every count below a record to the number of its present slots (after a subtree
// was announced record by record).
void RecountCascade(PnPDeviceInfo& node);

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

// ReadScannerIdentity after one read of the firmware version alone: -1 without reading
// more when the scanner did not answer it or reports one of refusedFirmware (whole,
// case-sensitive), the firmware field then holding what it reported.
int ReadScannerIdentityExcept(const ManagementExchange& exchange, PnPDeviceInfo* record,
                              std::span<const char* const> refusedFirmware);

// The context requests and the topology messages of a cascade, for any transport: each
// takes the exchange that reaches the root scanner (and, while a tunnel is open, the
// scanner at its end) and the way to post a block to the service.
namespace cascade {

// Posts a topology block (a parent with the one changed scanner) for the root of
// deviceHandle; the receiver frees it.
using TopologyPost = std::function<void(PnPDeviceInfo* block, uint64_t deviceHandle)>;
// Finds a serial number in the root's tree (its own lock held): GetTunnelPath.
using PathSearch = std::function<int(const char* serial, TunnelPath* path)>;

// The hops of the scanner the exchange reaches: their status bytes in hops
// (HOP_BUFFER_SIZE), their count in the reply. The reply's status, or a failure code.
int ReportNextHop(const ManagementExchange& exchange, CommandResponse* reply, uint8_t* hops);
// The open context: its depth in the reply, its levels in levels (CONTEXT_LEVELS_SIZE).
int ReportCurrentContext(const ManagementExchange& exchange, CommandResponse* reply,
                         uint8_t* levels);
// One level deeper to hop, or one level back; the new context in depth and levels when
// the scanner accepted it. The exchange's failure, or the reply's status.
int SetupTunnel(const ManagementExchange& exchange, uint8_t hop, uint8_t* depth, uint8_t* levels,
                CommandResponse* reply);
int BreakDownTunnel(const ManagementExchange& exchange, uint8_t* depth, uint8_t* levels,
                    CommandResponse* reply);
// Back to the root in one break-down of the whole open context.
int SuperTunnelBreakDown(const ManagementExchange& exchange);
// Back to the root one break-down at a time, until the scanner reports depth 0 (at most
// one round per level a context holds): 0, or the failure that stopped it.
int SequentialTunnelBreakDown(const ManagementExchange& exchange);
// One set-up of the whole path from the root to the serial number the search finds: 0
// with the target's identity, reply opcode and status in reply; -4 otherwise. The
// tunnel stays open for the caller.
int FindAndSuperTunnelDevice(const ManagementExchange& exchange, const PathSearch& search,
                             const char* targetSerial, CommandResponse* reply);

// How one transport reads the tree behind a root (FindAndPopulateData).
struct Discovery {
    const char* function;             // the function its log lines name (lives for the process)
    spdlog::level::level_enum level;  // the level of its progress lines
    ManagementExchange exchange;      // through the root's device handle
    // The identity of the scanner the exchange reaches now into the record: 0, or -1.
    std::function<int(PnPDeviceInfo* record)> readIdentity;
    // One scanner command through the root (SendHIDScannerCommand: 5000 topology events
    // on, 5003 packet sizes refreshed).
    std::function<void(int code)> scannerCommand;
    // Read into the connected scanner's record before its identity; may be empty.
    std::function<void(PnPDeviceInfo* record)> readRootAssets;
    int32_t childScannerType;  // the host type of the records in slots
    // The connected scanner (level 0) keeps its device type and asks for its hops whatever
    // its class; otherwise only a cradle asks for them.
    bool connectedIsRoot;
    // A record whose own identity was not read is marked present with its identity
    // emptied; otherwise both are left as the read left them.
    bool emptyUnreadRecord;
    // The packet sizes are refreshed (5003) after each tunnel set-up.
    bool refreshAfterSetup;
    // More hops than a cradle has count as none; otherwise the first eight are read.
    bool refuseExtraHops;
};

// Reads the record's scanner and, for a root or a cradle, the scanners at its hops,
// recursively, each through a tunnel set up from the context found and broken down
// again, no deeper than a context reaches. level is the record's tier below the
// connected scanner. 0 when the record's own identity was read, else -1 (the record
// then has no management data and no cascade).
int FindAndPopulateData(const Discovery& discovery, PnPDeviceInfo* record, int level = 0);

// The root's own slots, copied without their cascades (under the root's tree lock); false
// when the root has none.
bool CopyRootSlots(const PnPDeviceInfo& root, PnPDeviceInfo (&slots)[CASCADE_SLOTS]);
// The management version 3 tunnel: one level from the open context to the slot of the
// root that holds the serial number. 0 with the target's identity in reply; -1 otherwise.
int FindAndTunnelDeviceRSM3(const ManagementExchange& exchange,
                            const PnPDeviceInfo (&slots)[CASCADE_SLOTS], const char* targetSerial,
                            CommandResponse* reply);

// One topology block for child below parent, and the slot marked present or not with
// the parent's count kept.
int PostTopologyChangeMessages(const TopologyPost& post, bool detach, PnPDeviceInfo* child,
                               PnPDeviceInfo* parent, RecordForm form = RecordForm::Usb);
// The same for a whole subtree: on detach the children first, on attach the node first.
int PostTopologyChangeForTree(const TopologyPost& post, bool detach, PnPDeviceInfo* node,
                              PnPDeviceInfo* parent, RecordForm form = RecordForm::Usb);
// Posts what the new tree lost (detaches, deepest first) and then what it gained.
void CompareDevices(const TopologyPost& post, PnPDeviceInfo& oldTree, PnPDeviceInfo& newTree,
                    RecordForm form = RecordForm::Usb);

}  // namespace cascade
