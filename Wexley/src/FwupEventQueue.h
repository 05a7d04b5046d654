// A first-in-first-out queue of firmware-update records, from the event sink (any thread)
// to one firmware-update event thread (its one consumer). The queue owns the records it
// holds: it takes at most kMaxRecords (a full queue refuses a record, which is then
// deleted) and deletes what is left when it goes. Its lock is taken alone: nothing else
// is called while it is held.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "EventRecords.h"

class CFwupEventQueue {
public:
    static constexpr std::size_t kMaxRecords = 65536;

    CFwupEventQueue() = default;

    // False when the queue is full; the record is deleted then.
    bool Push(std::unique_ptr<CFwUpdateEventRecord> record);
    bool IsEmpty() const;
    // The oldest record, or null when the queue is empty.
    std::unique_ptr<CFwUpdateEventRecord> Pop();

    CFwupEventQueue(const CFwupEventQueue&) = delete;
    CFwupEventQueue& operator=(const CFwupEventQueue&) = delete;

private:
    mutable std::mutex m_crsQueueLock;
    std::deque<std::unique_ptr<CFwUpdateEventRecord>> m_Records;
};
