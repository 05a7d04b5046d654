// A small list of pointers with its own lock, held for one list step at a time. The
// list never owns its payloads. Two instances mirror the hub's root devices and
// client nodes for readers that take none of the hub's locks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

template <class T>
class CLockedList {
public:
    CLockedList() = default;
    CLockedList(const CLockedList&) = delete;
    CLockedList& operator=(const CLockedList&) = delete;

    void Append(T* payload) {
        std::lock_guard lock(m_lock);
        m_items.push_back(payload);
    }

    // Unlinks the first entry that holds payload; false for null or when absent.
    bool Remove(T* payload) {
        if (payload == nullptr) return false;
        std::lock_guard lock(m_lock);
        auto it = std::find(m_items.begin(), m_items.end(), payload);
        if (it == m_items.end()) return false;
        m_items.erase(it);
        return true;
    }

    // The payload at index, or null outside 0..count-1.
    T* GetAt(int32_t index) const {
        std::lock_guard lock(m_lock);
        if (index < 0 || static_cast<std::size_t>(index) >= m_items.size()) return nullptr;
        return m_items[static_cast<std::size_t>(index)];
    }

    int32_t GetCount() const {
        std::lock_guard lock(m_lock);
        return static_cast<int32_t>(m_items.size());
    }

    void Clear() {
        std::lock_guard lock(m_lock);
        m_items.clear();
    }

private:
    mutable std::mutex m_lock;
    std::vector<T*> m_items;
};

class Device;
struct ClientNode;

// Every root Device of the hub's device list, and every ClientNode of its client list.
extern CLockedList<Device> g_DeviceList;
extern CLockedList<ClientNode> g_ClientList;
