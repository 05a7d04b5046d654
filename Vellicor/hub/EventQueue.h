// The hub's event kinds, the queue of each kind, and the release of the blocks that
// plug-ins post with their window messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "posted_blocks.h"  // IsServiceOwnedBlock, ReleaseEventBlock, ReleaseCascadeArrays, ReleaseResponseLists

// Event kinds; each indexes the hub's per-kind queues, locks and threads.
enum EventKind : uint16_t {
    POS_EVT_PNP = 0,
    POS_EVT_RMD = 1,
    POS_EVT_VDO = 2,
    POS_EVT_IMG = 3,
    POS_EVT_BAR = 4,
    POS_EVT_CMD = 5,
    POS_EVT_NOTIFICATION = 6,
    POS_EVT_ISO15434 = 7,
    POS_EVT_PROG_BAR = 8,
};
inline constexpr std::size_t POS_EVT_COUNT = 9;

// One queued event: the window message, its block (wParam) and the plug-in's device
// handle (lParam), with the two parameters taken from the block when it was queued.
struct EventQueueNode {
    int32_t nMessage;
    void* pBlock;
    uint64_t hDevice;
    int32_t nParam1;
    int32_t nParam2;
    // Of a scanner-data or plug-and-play event: how many events of the other side of the
    // hub's order were queued before it for the same plug-in device handle (raised first).
    uint64_t nAfter;
};

// The events of one kind, oldest first. Guarded by the hub's lock of that kind.
class CEventQueue {
public:
    void Push(const EventQueueNode& node) { m_nodes.push_back(node); }
    bool Pop(EventQueueNode& node) {
        if (m_nodes.empty()) return false;
        node = m_nodes.front();
        m_nodes.pop_front();
        return true;
    }

private:
    std::deque<EventQueueNode> m_nodes;
};
