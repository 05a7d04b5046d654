// The blocks that plug-ins post to the service window and the service frees: which
// messages carry one, and how one is released with everything below it (the cascade
// arrays of a device notification, the attribute list of an asynchronous command
// response). Used by the service for every message it takes, and by a plug-in for a
// block whose post failed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "command_blocks.h"
#include "platform/kernel.h"
#include "platform/oleauto.h"
#include "pnp_device_info.h"
#include "window_messages.h"

namespace posted_blocks_detail {

// Cascades are not deeper than a cradle's hops; a bound keeps a bad block from
// leading the walk astray.
constexpr int kMaxCascadeDepth = 8;

// Collects the GlobalAlloc'd cascade arrays below a record, each once: 8 records for
// a whole cradle, 1 for a topology change, never more than the block's size allows.
// Arrays that slots share or that lead back up are not walked again.
inline void CollectCascade(const PnPDeviceInfo& record, int depth, std::vector<void*>& arrays) {
    if (record.bHasCascadedDevices == 0 || record.pCascadedDevices == nullptr) return;
    void* array = record.pCascadedDevices;
    if (std::find(arrays.begin(), arrays.end(), array) != arrays.end()) return;
    const SIZE_T bytes = GlobalSize(array);
    if (bytes == 0) return;  // not a live block: nothing of ours to free
    arrays.push_back(array);
    if (depth >= kMaxCascadeDepth) return;
    const std::size_t slots = std::min<std::size_t>(bytes / sizeof(PnPDeviceInfo), CASCADE_SLOTS);
    for (std::size_t i = 0; i < slots; ++i) {
        CollectCascade(static_cast<const PnPDeviceInfo*>(array)[i], depth + 1, arrays);
    }
}

// Frees the block of a device notification with every cascade array below it; the
// arrays are all found before any is freed.
inline void ReleaseDeviceNotification(PnPDeviceInfo* block) {
    std::vector<void*> arrays{block};
    CollectCascade(*block, 0, arrays);
    for (std::size_t i = 1; i < arrays.size(); ++i) GlobalFree(arrays[i]);
}

inline void ReleaseAttributeList(CommandResponse& response) {
    auto* list = response.ListPointer<AttributeEntry>();
    if (list == nullptr) return;
    const SIZE_T bytes = GlobalSize(list);
    if (bytes == 0) return;  // not a block of the allocator
    if (response.nReplyCode == REPLY_ATTRIBUTE_VALUES) {
        const std::size_t n =
            std::min<std::size_t>(response.ListCount(), bytes / sizeof(AttributeEntry));
        for (std::size_t i = 0; i < n; ++i) VariantClear(&list[i].vValue);
    }
    GlobalFree(list);
    response.SetListPointer(nullptr);
}

}  // namespace posted_blocks_detail

// True when the block of this message is GlobalAlloc'd by the plug-in and belongs to
// the service once posted; false for records that the plug-in keeps.
inline bool IsServiceOwnedBlock(int32_t message) {
    switch (static_cast<UINT>(message)) {
        case WM_DECODE:
        case WM_EVENT:
        case WM_DEVICE_NOTIFICATION:
        case WM_FU_STARTED:
        case WM_FU_PROGRESS:
        case WM_FU_END:
        case WM_RSM:
        case WM_CAPABILITIES:
        case WM_VX_BT_PAIRING:
            return true;
        default:
            return false;
    }
}

// Frees the block of a message when it belongs to the service, with what hangs
// below it. Kept records are left alone.
inline void ReleaseEventBlock(int32_t message, void* block) {
    if (block == nullptr || !IsServiceOwnedBlock(message)) return;
    const SIZE_T bytes = GlobalSize(block);
    if (bytes == 0) return;  // not a live block: nothing of ours to free
    if (message == static_cast<int32_t>(WM_DEVICE_NOTIFICATION) && bytes >= sizeof(PnPDeviceInfo)) {
        posted_blocks_detail::ReleaseDeviceNotification(static_cast<PnPDeviceInfo*>(block));
    } else if ((message == static_cast<int32_t>(WM_RSM) ||
                message == static_cast<int32_t>(WM_CAPABILITIES)) &&
               bytes >= sizeof(CommandResponse)) {
        posted_blocks_detail::ReleaseAttributeList(*static_cast<CommandResponse*>(block));
    }
    GlobalFree(block);
}
