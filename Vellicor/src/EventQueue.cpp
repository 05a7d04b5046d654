#include "EventQueue.h"

#include <algorithm>

#include "command_blocks.h"
#include "platform/kernel.h"
#include "platform/oleauto.h"
#include "pnp_device_info.h"
#include "window_messages.h"

namespace {

// Cascades are not deeper than a cradle's hops; a bound keeps a bad block from
// leading the walk astray.
constexpr int kMaxCascadeDepth = 8;

// Number of records a GlobalAlloc'd cascade array holds: 8 for a whole cradle, 1 for
// a topology change; never more than the block's size allows.
std::size_t CascadeSlots(const void* array) {
    const SIZE_T bytes = GlobalSize(const_cast<void*>(array));
    return std::min<std::size_t>(bytes / sizeof(PnPDeviceInfo), CASCADE_SLOTS);
}

void ReleaseCascade(PnPDeviceInfo& record, int depth) {
    if (record.bHasCascadedDevices == 0 || record.pCascadedDevices == nullptr) return;
    PnPDeviceInfo* array = record.pCascadedDevices;
    record.pCascadedDevices = nullptr;
    if (depth < kMaxCascadeDepth) {
        const std::size_t slots = CascadeSlots(array);
        for (std::size_t i = 0; i < slots; ++i) ReleaseCascade(array[i], depth + 1);
    }
    GlobalFree(array);
}

void ReleaseAttributeList(CommandResponse& response) {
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

}  // namespace

bool IsServiceOwnedBlock(int32_t message) {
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

void ReleaseEventBlock(int32_t message, void* block) {
    if (block == nullptr || !IsServiceOwnedBlock(message)) return;
    const SIZE_T bytes = GlobalSize(block);
    if (bytes == 0) return;  // not a live block: nothing of ours to free
    if (message == static_cast<int32_t>(WM_DEVICE_NOTIFICATION) && bytes >= sizeof(PnPDeviceInfo)) {
        ReleaseCascade(*static_cast<PnPDeviceInfo*>(block), 0);
    } else if ((message == static_cast<int32_t>(WM_RSM) ||
                message == static_cast<int32_t>(WM_CAPABILITIES)) &&
               bytes >= sizeof(CommandResponse)) {
        ReleaseAttributeList(*static_cast<CommandResponse*>(block));
    }
    GlobalFree(block);
}
