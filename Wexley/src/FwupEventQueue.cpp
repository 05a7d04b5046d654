/*
 * Passes records between threads in order: Push appends at the back and Pop takes from the front,
 * both under one mutex, and neither waits for room or for a record.
 */
#include "FwupEventQueue.h"

bool CFwupEventQueue::Push(std::unique_ptr<CFwUpdateEventRecord> record) {
    std::lock_guard lock(m_crsQueueLock);
    if (m_Records.size() >= kMaxRecords) return false;
    m_Records.push_back(std::move(record));
    return true;
}

bool CFwupEventQueue::IsEmpty() const {
    std::lock_guard lock(m_crsQueueLock);
    return m_Records.empty();
}

std::unique_ptr<CFwUpdateEventRecord> CFwupEventQueue::Pop() {
    std::lock_guard lock(m_crsQueueLock);
    if (m_Records.empty()) return nullptr;
    auto r = std::move(m_Records.front());
    m_Records.pop_front();
    return r;
}
