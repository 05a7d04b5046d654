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
#include "opcodes.h"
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
    if (record.pCascadedDevices == nullptr) return;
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

// Clears the values of the first count entries of an attribute list, never past its
// block.
inline void ClearAttributeValues(AttributeEntry* list, std::size_t count) {
    const SIZE_T bytes = GlobalSize(list);
    count = std::min<std::size_t>(count, bytes / sizeof(AttributeEntry));
    for (std::size_t i = 0; i < count; ++i) VariantClear(&list[i].vValue);
}

}  // namespace posted_blocks_detail

// Frees the GlobalAlloc'd cascade arrays below a device notification's block (8-slot
// arrays of a whole cradle, the single record of a topology change, each once) and
// clears its pointer; not the block itself.
inline void ReleaseCascadeArrays(PnPDeviceInfo* block) {
    if (block == nullptr) return;
    // Every array is found before any is freed.
    std::vector<void*> arrays{block};
    posted_blocks_detail::CollectCascade(*block, 0, arrays);
    for (std::size_t i = 1; i < arrays.size(); ++i) GlobalFree(arrays[i]);
    block->pCascadedDevices = nullptr;
    block->bHasCascadedDevices = 0;
}

// True when the block of this message is GlobalAlloc'd by the plug-in and belongs to
// the service once posted (the image records with their data behind them too).
inline bool IsServiceOwnedBlock(int32_t message) {
    switch (static_cast<UINT>(message)) {
        case WM_DECODE:
        case WM_IMAGE:
        case WM_VIDEOIMAGE:
        case WM_XFERSTATUS:
        case WM_ISO15434:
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

// The attribute command an attribute reply code answers (RSM_ATTR_GETALL, RSM_ATTR_GET,
// RSM_ATTR_GETNEXT); 0 for any other code.
inline int32_t AttributeReplyOpcode(int32_t replyCode) {
    switch (replyCode) {
        case REPLY_ALL_ATTRIBUTE_NUMBERS:
            return RSM_ATTR_GETALL;
        case REPLY_ATTRIBUTE_VALUES:
            return RSM_ATTR_GET;
        case REPLY_NEXT_ATTRIBUTE:
            return RSM_ATTR_GETNEXT;
        default:
            return 0;
    }
}

// Releases what a command's response holds below it, by the command's opcode, and
// clears the pointers: RSM_ATTR_GETALL its list of attribute numbers; RSM_ATTR_GET
// its attribute list with every value (SET_ACTION_SEQUENCE: the values of a list
// of attribute values); RSM_ATTR_GETNEXT with reply code 3 the value of its inline
// entry. Nothing for any other opcode.
inline void ReleaseResponseLists(int32_t opcode, CommandResponse& response) {
    switch (opcode) {
        case RSM_ATTR_GETALL:
        case RSM_ATTR_GET:
        case SET_ACTION_SEQUENCE: {
            void* list = response.ListPointer<void>();
            if (list == nullptr) break;
            // The list of RSM_ATTR_GET holds attribute entries whatever the reply code
            // (the service made it zeroed, or the plug-in filled it).
            if (opcode == RSM_ATTR_GET ||
                (opcode == SET_ACTION_SEQUENCE && response.nReplyCode == REPLY_ATTRIBUTE_VALUES))
                posted_blocks_detail::ClearAttributeValues(static_cast<AttributeEntry*>(list),
                                                           response.ListCount());
            GlobalFree(list);
            response.SetListPointer(nullptr);
            break;
        }
        case RSM_ATTR_GETNEXT:
            if (response.nReplyCode == REPLY_NEXT_ATTRIBUTE) {
                AttributeEntry entry = response.InlineEntry();
                VariantClear(&entry.vValue);
                response.SetInlineEntry(entry);
            }
            break;
        default:
            break;
    }
}

// Frees the block of a message when it belongs to the service, with what hangs
// below it (the cascade arrays of a device notification; for WM_RSM what its reply
// code says the response holds). Blocks of other messages are left alone.
inline void ReleaseEventBlock(int32_t message, void* block) {
    if (block == nullptr || !IsServiceOwnedBlock(message)) return;
    const SIZE_T bytes = GlobalSize(block);
    if (bytes == 0) return;  // not a live block: nothing of ours to free
    if (message == static_cast<int32_t>(WM_DEVICE_NOTIFICATION) && bytes >= sizeof(PnPDeviceInfo)) {
        ReleaseCascadeArrays(static_cast<PnPDeviceInfo*>(block));
    } else if (message == static_cast<int32_t>(WM_RSM) && bytes >= sizeof(CommandResponse)) {
        // The reply code says what the response carries; a capabilities record
        // carries nothing of ours below it.
        auto& response = *static_cast<CommandResponse*>(block);
        ReleaseResponseLists(AttributeReplyOpcode(response.nReplyCode), response);
    }
    GlobalFree(block);
}
