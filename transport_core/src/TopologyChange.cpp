#include "TopologyChange.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "Text.h"
#include "transport_results.h"
#include "vx_log.h"

// A line named after the worker's function, its text after the worker's prefix.
#define TOPOLOGY_LOG(worker, lvl, text, ...) \
    VX_LOG_NAMED((worker).function, lvl, "{}" text, (worker).prefix __VA_OPT__(, ) __VA_ARGS__)

namespace topology {

namespace {
// Reads of a refresh, each made again when the tree changed during it.
constexpr int kRefreshReads = 3;
}  // namespace

bool HasCascade(const PnPDeviceInfo& record) {
    return record.bHasCascadedDevices != 0 && record.pCascadedDevices != nullptr;
}

PnPDeviceInfo* ResolveParent(PnPDeviceInfo& root, const Change& change, bool slots) {
    if (change.depth < 1 || change.levels[0] != 1) return nullptr;
    PnPDeviceInfo* node = &root;
    for (uint8_t i = 1; i < change.depth; ++i) {
        const uint8_t slot = change.levels[i];
        if (!HasCascade(*node) || slot < 1 || slot > CASCADE_SLOTS) return nullptr;
        node = &node->pCascadedDevices[slot - 1];
        if (node->bPresent != 1) return nullptr;
    }
    if (slots && !HasCascade(*node)) return nullptr;
    return node;
}

bool PrepareParent(const Worker& worker, const Change& change, bool resetCount) {
    PnPDeviceInfo* parent = ResolveParent(worker.root, change, false);
    if (parent != nullptr && !HasCascade(*parent)) {
        TOPOLOGY_LOG(worker, spdlog::level::info, "Depth not available. Creating a new depth");
        auto* slots =
            static_cast<PnPDeviceInfo*>(std::calloc(CASCADE_SLOTS, sizeof(PnPDeviceInfo)));
        if (slots != nullptr) {
            parent->pCascadedDevices = slots;
            parent->bHasCascadedDevices = 1;
            if (resetCount) parent->nDeviceCount = 0;
        }
    }
    return ResolveParent(worker.root, change, true) != nullptr;
}

void Update(const Worker& worker, const Change& change) {
    uint8_t present;
    std::string oldSerial, oldModel, parentSerial, parentModel;
    {
        std::lock_guard tree(worker.treeLock);
        PnPDeviceInfo* parent = ResolveParent(worker.root, change, true);
        if (parent == nullptr) return;
        const PnPDeviceInfo& slot = parent->pCascadedDevices[change.hop - 1];
        present = slot.bPresent;
        oldSerial = FieldText(slot.SerialNumber);
        oldModel = FieldText(slot.ModelNumber);
        parentSerial = FieldText(parent->SerialNumber);
        parentModel = FieldText(parent->ModelNumber);
    }
    if (present == 1) {
        TOPOLOGY_LOG(worker, spdlog::level::info, "Device already available @ this address");
        PnPDeviceInfo probe{};
        probe.hDevice = worker.handle;
        if (worker.populateScannerInfo(&probe) != 0) return;
        if (EqualsIgnoreCase(FieldText(probe.SerialNumber), oldSerial)) {
            TOPOLOGY_LOG(worker, spdlog::level::info,
                         "Device newly attached is same as the device already available. DO "
                         "NOTHING");
            return;
        }
        TOPOLOGY_LOG(worker, spdlog::level::info,
                     "Disconnected scanner S/N = {} Model = {} Parent S/N = {} Model = {}",
                     oldSerial, oldModel, parentSerial, parentModel);
        std::lock_guard tree(worker.treeLock);
        if (PnPDeviceInfo* parent = ResolveParent(worker.root, change, true))
            worker.postForTree(true, &parent->pCascadedDevices[change.hop - 1], parent);
    } else if (present == 0 || !worker.skipUnknownPresence) {
        TOPOLOGY_LOG(worker, spdlog::level::info, "Device is not available @ this address");
    } else {
        return;
    }

    PnPDeviceInfo fresh{};
    fresh.nScannerType = worker.scannerType;
    fresh.nDeviceCount = 0;
    fresh.hDevice = worker.handle;
    const bool read = worker.findAndPopulateData(&fresh, true, change.depth) == 0 &&
                      (!worker.requireRsmData || fresh.bRSMDataUnavailable == 0);
    {
        std::lock_guard tree(worker.treeLock);
        PnPDeviceInfo* parent = ResolveParent(worker.root, change, true);
        if (parent != nullptr) {
            PnPDeviceInfo& slot = parent->pCascadedDevices[change.hop - 1];
            if (worker.resetSlot) ClearCascadedDevices(&slot);
            if (read) {
                TOPOLOGY_LOG(worker, spdlog::level::info,
                             "Connected scanner S/N = {} Model = {} Parent S/N = {} Model = {}",
                             FieldText(fresh.SerialNumber), FieldText(fresh.ModelNumber),
                             parentSerial, parentModel);
                if (worker.resetSlot) {
                    std::memset(&slot, 0, sizeof slot);
                } else {
                    ClearCascadedDevices(&slot);
                }
                CopyDevice(&slot, &fresh, false, worker.form);
                if (worker.resetSlot) slot.bPresent = 0;  // the attach below marks it and counts it
                slot.bRSMDataUnavailable = 0;
                slot.GUID[0] = '\0';
                worker.postForTree(false, &slot, parent);
                RecountCascade(slot);
            } else {
                slot.bPresent = 0;
                TOPOLOGY_LOG(worker, spdlog::level::warn,
                             "Unable to populate RSM data from newly connected device");
            }
        }
    }
    ClearCascadedDevices(&fresh);
}

void LogDisconnected(const Worker& worker, std::string_view serial, std::string_view model,
                     std::string_view parentSerial, std::string_view parentModel) {
    TOPOLOGY_LOG(worker, spdlog::level::info,
                 "Processing Topology changed event. Event status = CASCADE_SCANNER_DISCONNECTED ");
    TOPOLOGY_LOG(worker, spdlog::level::info,
                 "Disconnected scanner S/N = {} Model = {} Parent S/N = {} Model = {}", serial,
                 model, parentSerial, parentModel);
}

namespace {

// Puts into fresh, a read cut short, every scanner of tree at a place that fresh lacks
// (a slot the read did not reach, or reached without reading who is there). False when
// fresh has no slots where tree has some, or an array cannot be made.
bool KeepUnread(PnPDeviceInfo& fresh, const PnPDeviceInfo& tree, cascade::RecordForm form) {
    if (!tree.bHasCascadedDevices || tree.pCascadedDevices == nullptr) return true;
    if (!fresh.bHasCascadedDevices || fresh.pCascadedDevices == nullptr) return false;
    for (std::size_t i = 0; i < CASCADE_SLOTS; ++i) {
        const PnPDeviceInfo& kept = tree.pCascadedDevices[i];
        PnPDeviceInfo& read = fresh.pCascadedDevices[i];
        if (kept.bPresent == 0) continue;
        const bool same =
            read.bPresent != 0 && FieldText(read.SerialNumber) == FieldText(kept.SerialNumber);
        if (read.bPresent != 0 && !same) continue;
        if (same && (!kept.bHasCascadedDevices || KeepUnread(read, kept, form))) continue;
        ClearCascadedDevices(&read);
        std::memset(&read, 0, sizeof read);
        if (!CopyDevice(&read, &kept, false, form)) return false;
    }
    return true;
}

}  // namespace

int RefreshTree(const Refresh& refresh, bool isRoot, PnPDeviceInfo& fresh, PnPDeviceInfo& tree,
                std::recursive_mutex& treeLock) {
    int result = TL_SUCCESS;
    if (!isRoot) {
        result = TL_ERR_BAD_ARG;
    } else {
        VX_LOG_NAMED(refresh.function, spdlog::level::info,
                     "Starting Re-Enumerating Device structure");
        for (int read = 1;; ++read) {
            uint64_t changes = 0;
            if (refresh.changes) {
                std::lock_guard lock(treeLock);
                changes = refresh.changes();
            }
            const int got = refresh.reenumerate(&fresh);
            const bool cutShort = got == kReadCutShort;
            if (got != 0 && !cutShort) {
                VX_LOG_NAMED(refresh.function, spdlog::level::err,
                             "Re-Enumerating Device structure returns FAIL");
                result = TL_ERR_CMD_FAILED;
                break;
            }
            VX_LOG_NAMED(refresh.function, spdlog::level::info,
                         "Re-Enumerating Device structure returns SUCCESS");
            VX_LOG_NAMED(refresh.function, refresh.lockLevel,
                         "Waiting to access cascaded device structure safely");
            std::lock_guard lock(treeLock);
            if (refresh.changes && refresh.changes() != changes) {
                // What was read may still hold a scanner whose leave was taken in meanwhile.
                ClearCascadedDevices(&fresh);
                if (read < kRefreshReads) {
                    VX_LOG_NAMED(refresh.function, spdlog::level::info,
                                 "The cascade changed while it was read. Reading it again");
                    continue;
                }
                VX_LOG_NAMED(refresh.function, spdlog::level::warn,
                             "The cascade changed during each of {} reads. It stays as it is",
                             kRefreshReads);
                result = TL_ERR_CMD_FAILED;
                break;
            }
            if (cutShort && !KeepUnread(fresh, tree, refresh.form)) {
                VX_LOG_NAMED(refresh.function, spdlog::level::warn,
                             "The cascade's slots were not read. It stays as it is");
                result = TL_ERR_CMD_FAILED;
                break;
            }
            if (cutShort) result = TL_ERR_CMD_FAILED;
            VX_LOG_NAMED(refresh.function, refresh.lockLevel, "Accesing cascaded device structure");
            cascade::CompareDevices(refresh.post, tree, fresh, refresh.form);
            ClearCascadedDevices(&tree);
            CopyDevice(&tree, &fresh, false, refresh.form);
            VX_LOG_NAMED(refresh.function, refresh.lockLevel,
                         "Accesing cascaded device structure completed");
            break;
        }
    }
    ClearCascadedDevices(&fresh);
    return result;
}

}  // namespace topology
