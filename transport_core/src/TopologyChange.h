// The steps a cradle's topology-change worker takes for one change, for any transport:
// finding the changed slot in the root's tree and taking the scanner now there into it.
#pragma once

#include <spdlog/common.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "CascadeTree.h"
#include "RMDProtocol.h"

namespace topology {

// One change: the path from the root to the parent (the root's level first) and the
// 1-based hop of the changed scanner below the parent.
struct Change {
    bool rsm3 = false;
    int32_t status = 0;
    uint8_t depth = 0;  // levels of the path, the root's included
    uint8_t levels[CONTEXT_LEVELS_SIZE] = {};
    uint8_t hop = 0;
};

bool HasCascade(const PnPDeviceInfo& record);

// The parent a change names; null when the tree has no such scanner (or no slots below
// it when `slots` is set). Under the tree's lock.
PnPDeviceInfo* ResolveParent(PnPDeviceInfo& root, const Change& change, bool slots);

// How one transport's worker reaches its scanner's tree, reads identities and posts.
struct Worker {
    PnPDeviceInfo& root;
    std::recursive_mutex& treeLock;
    uint64_t handle;
    const char* function;  // the function its log lines name (lives as long as the process)
    const char* prefix;    // put before the text of each line
    std::function<int(PnPDeviceInfo* record)> populateScannerInfo;
    std::function<int(PnPDeviceInfo* record, bool recursive, int level)> findAndPopulateData;
    std::function<int(bool detach, PnPDeviceInfo* node, PnPDeviceInfo* parent)> postForTree;
    // The type a newly read scanner starts with.
    int32_t scannerType = 0;
    // A slot whose presence is neither 0 nor 1 is left as it is.
    bool skipUnknownPresence = false;
    // A scanner read with its management data unavailable counts as not read.
    bool requireRsmData = false;
    // The slot loses its cascade and is zeroed before the new scanner is copied in, and
    // loses its cascade also when the scanner could not be read.
    bool resetSlot = false;
    // How a scanner read is copied into its slot.
    cascade::RecordForm form = cascade::RecordForm::Usb;
};

// Under the tree's lock: gives the parent a change names slots when it has none
// ("Depth not available"; resetCount also zeroes its count). False when the change's
// parent and slots are then still not in the tree.
bool PrepareParent(const Worker& worker, const Change& change, bool resetCount);

// With the tunnel to the changed slot open: the scanner now at its end takes the slot,
// the one it replaces (if another) is posted as gone.
void Update(const Worker& worker, const Change& change);

// The two lines that announce a scanner gone from below its parent.
void LogDisconnected(const Worker& worker, std::string_view serial, std::string_view model,
                     std::string_view parentSerial, std::string_view parentModel);

// What a refresh's read returns when a request of it got no answer: the slots it read
// are whole, the others were left unread.
inline constexpr int kReadCutShort = 1;

// How one transport refreshes a root's tree.
struct Refresh {
    const char* function;  // the function its log lines name (lives as long as the process)
    spdlog::level::level_enum lockLevel;  // the level of the lines about the tree's lock
    // 0: the whole tree read; kReadCutShort; any other value: the read failed.
    std::function<int(PnPDeviceInfo* record)> reenumerate;
    cascade::TopologyPost post;
    cascade::RecordForm form = cascade::RecordForm::Usb;  // of the posts and the tree's copy
    // The count of the changes taken into the tree besides the refresh (read under
    // treeLock); none: nothing else changes the tree while it is read. A read during
    // which it moved may be older than the tree: it is made again.
    std::function<uint64_t()> changes = {};
};

// Reads the whole tree again into fresh (which has the root's own fields) when isRoot,
// posts what changed against tree and takes fresh as the tree, under treeLock; fresh is
// released. TL_SUCCESS, TL_ERR_BAD_ARG when not a root, TL_ERR_CMD_FAILED when the read
// failed, or when the tree changed during every one of its reads (the tree stands), or
// when the read was cut short: the tree then takes in what was read and keeps every
// scanner at a place left unread (it stands when the root's own slots were not read).
int RefreshTree(const Refresh& refresh, bool isRoot, PnPDeviceInfo& fresh, PnPDeviceInfo& tree,
                std::recursive_mutex& treeLock);

}  // namespace topology
