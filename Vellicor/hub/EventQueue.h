// The hub's event kinds, the queue of each kind, and the release of the blocks that
// plug-ins post with their window messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

struct CommandResponse;
struct PnPDeviceInfo;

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

// True when the block of this message is GlobalAlloc'd by the plug-in and belongs to
// the service once posted; false for records that the plug-in keeps.
bool IsServiceOwnedBlock(int32_t message);

// Frees the block of a message when it belongs to the service, with what hangs
// below it (the cascade arrays of a device notification; for WM_RSM what its reply
// code says the response holds). Kept records are left alone.
void ReleaseEventBlock(int32_t message, void* block);

// Frees the GlobalAlloc'd cascade arrays below a device notification's block (8-slot
// arrays of a whole cradle, the single record of a topology change, each once) and
// clears its pointer; not the block itself.
void ReleaseCascadeArrays(PnPDeviceInfo* block);

// The attribute command an attribute reply code answers (RSM_ATTR_GETALL, RSM_ATTR_GET,
// RSM_ATTR_GETNEXT); 0 for any other code.
int32_t AttributeReplyOpcode(int32_t replyCode);

// Releases what a command's response holds below it, by the command's opcode, and
// clears the pointers: RSM_ATTR_GETALL its list of attribute numbers; RSM_ATTR_GET
// its attribute list with every value (SET_ACTION_SEQUENCE: the values of a list
// of attribute values); RSM_ATTR_GETNEXT with reply code 3 the value of its inline
// entry. Nothing for any other opcode.
void ReleaseResponseLists(int32_t opcode, CommandResponse& response);
