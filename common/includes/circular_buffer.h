// A fixed-capacity ring of MAX_ITEMS elements of T, allocated once by the constructor.
// The service keeps one of CClientEventData pointers per client; the transports keep
// byte rings for incoming data.
//
// The stored elements run from m_pRead forward, wrapping from c_pBufferEnd to
// c_pBufferStart; m_dwUsed + m_dwFree == MAX_ITEMS always. An empty and a full ring
// both have m_pRead == m_pWrite; m_dwUsed tells them apart. The ring takes no lock:
// its users serialise access to it.
//
// Writing: Write stores a run and, when it does not fit, keeps its newest part; the
// one-element Write refuses an element that does not fit; WriteItem stores one element
// and overwrites the oldest when the ring is full. Every operation throws the C string
// "Not allocated" when the storage is missing, then checks the ring's invariants on
// entry and, when it changed the ring, on exit. A broken invariant (only memory damage
// can break one) is reported to the assertion-report hook, when one is set, and the
// ring is emptied, so that no operation works on pointers outside its storage.
#pragma once

#include <algorithm>
#include <cstdint>
#include <new>
#include <type_traits>

namespace vxring {
// Receives a broken invariant: its condition text, the source "CircularBuffer" and the
// line of the check.
using AssertReport = void (*)(const char* condition, const char* source, int line);
inline AssertReport& ReportHook() {
    static AssertReport hook = nullptr;
    return hook;
}
}  // namespace vxring

template <class T, uint32_t MAX_ITEMS>
class CCircularBuffer {
    static_assert(MAX_ITEMS > 0);
    static_assert(std::is_trivially_copyable_v<T>, "elements are copied as values");

public:
    CCircularBuffer() {
        c_pBufferStart = new (std::nothrow) T[MAX_ITEMS]();
        if (c_pBufferStart == nullptr) throw kNotAllocated;
        c_pBufferEnd = c_pBufferStart + MAX_ITEMS;
        m_pWrite = c_pBufferStart;
        m_pRead = c_pBufferStart;
    }
    CCircularBuffer(const CCircularBuffer&) = delete;
    CCircularBuffer& operator=(const CCircularBuffer&) = delete;
    virtual ~CCircularBuffer() { delete[] c_pBufferStart; }

    static constexpr uint32_t Capacity() { return MAX_ITEMS; }

    // Appends count elements; returns how many were stored. When count exceeds the
    // free room only the last m_dwFree elements of src are stored. 0 for a null src,
    // a count of 0 or a full ring.
    uint32_t Write(const T* src, uint32_t count) {
        Check();
        Verify(__LINE__);
        if (src == nullptr || count == 0) return 0;
        if (m_dwFree == 0) {
            Verify(__LINE__);
            return 0;
        }
        if (count > m_dwFree) {
            src += count - m_dwFree;
            count = m_dwFree;
        }
        const uint32_t tail = static_cast<uint32_t>(c_pBufferEnd - m_pWrite);
        const uint32_t first = count < tail ? count : tail;
        CopyElements(m_pWrite, src, first);
        CopyElements(c_pBufferStart, src + first, count - first);
        m_pWrite = Advance(m_pWrite, count);
        m_dwUsed += count;
        m_dwFree -= count;
        if (m_dwFree == 0) m_pRead = m_pWrite;
        Verify(__LINE__);
        return count;
    }

    // Appends the one element *item: 1, or 0 when the ring is full (nothing is
    // overwritten). The pointer is not tested for null.
    uint32_t Write(const T* item) {
        Check();
        Verify(__LINE__);
        uint32_t stored = 0;
        if (m_dwFree != 0) {
            *m_pWrite = *item;
            m_pWrite = Advance(m_pWrite, 1);
            --m_dwFree;
            ++m_dwUsed;
            if (m_dwUsed == MAX_ITEMS) m_pRead = m_pWrite;
            stored = 1;
        }
        Verify(__LINE__);
        return stored;
    }

    // Copies out and removes the oldest min(count, m_dwUsed) elements.
    uint32_t Read(T* dst, uint32_t count) {
        if (dst == nullptr) {
            Check();
            Verify(__LINE__);
            return 0;
        }
        const uint32_t n = Peek(dst, count);
        if (n == 0) return 0;
        Drop(n);
        Verify(__LINE__);
        return n;
    }

    // Like Read, leaving the ring unchanged.
    uint32_t Peek(T* dst, uint32_t count) const {
        Check();
        const_cast<CCircularBuffer*>(this)->Verify(__LINE__);
        if (dst == nullptr || count == 0 || m_dwUsed == 0) return 0;
        const uint32_t n = count < m_dwUsed ? count : m_dwUsed;
        const uint32_t tail = static_cast<uint32_t>(c_pBufferEnd - m_pRead);
        const uint32_t first = n < tail ? n : tail;
        CopyElements(dst, m_pRead, first);
        CopyElements(dst + first, c_pBufferStart, n - first);
        return n;
    }

    // Removes the oldest min(count, m_dwUsed) elements without copying them.
    uint32_t Consume(uint32_t count) {
        Check();
        Verify(__LINE__);
        if (count == 0 || m_dwUsed == 0) return 0;
        const uint32_t n = count < m_dwUsed ? count : m_dwUsed;
        Drop(n);
        Verify(__LINE__);
        return n;
    }

    uint32_t get_countUsed() const {
        Check();
        return m_dwUsed;
    }
    uint32_t get_countFree() const {
        Check();
        return m_dwFree;
    }

    // Appends one element; on a full ring it overwrites the oldest.
    void WriteItem(T item) {
        Check();
        const bool wasFull = m_dwFree == 0;
        *m_pWrite = item;
        m_pWrite = Advance(m_pWrite, 1);
        if (wasFull) {
            m_pRead = m_pWrite;
            return;
        }
        ++m_dwUsed;
        --m_dwFree;
        if (m_dwFree == 0) m_pRead = m_pWrite;
    }

    // Removes and returns the oldest element; a zero value when the ring is empty.
    T ReadItem() {
        Check();
        if (m_dwUsed == 0) return T{};
        T item = *m_pRead;
        Drop(1);
        return item;
    }

    // Positions of the read and write pointers in the storage (for checks).
    uint32_t get_readIndex() const { return static_cast<uint32_t>(m_pRead - c_pBufferStart); }
    uint32_t get_writeIndex() const { return static_cast<uint32_t>(m_pWrite - c_pBufferStart); }

private:
    static constexpr const char* kNotAllocated = "Not allocated";

    void Check() const {
        if (c_pBufferStart == nullptr) throw kNotAllocated;
    }
    // The five invariants, in this order; the first that fails is reported and the ring
    // starts over empty.
    void Verify(int line) {
        const char* broken = nullptr;
        if (m_dwUsed > MAX_ITEMS) {
            broken = "(0 <= m_dwUsed) && (m_dwUsed <= MAX_ITEMS)";
        } else if (m_dwFree > MAX_ITEMS) {
            broken = "(0 <= m_dwFree) && (m_dwFree <= MAX_ITEMS)";
        } else if (static_cast<uint32_t>(m_dwUsed + m_dwFree) != MAX_ITEMS) {
            broken = "(m_dwUsed + m_dwFree) == MAX_ITEMS";
        } else if (m_pRead < c_pBufferStart || m_pRead >= c_pBufferEnd) {
            broken = "(c_pBufferStart <= m_pRead) && (m_pRead < c_pBufferEnd)";
        } else if (m_pWrite < c_pBufferStart || m_pWrite >= c_pBufferEnd) {
            broken = "(c_pBufferStart <= m_pWrite) && (m_pWrite < c_pBufferEnd)";
        }
        if (broken == nullptr) return;
        if (vxring::AssertReport report = vxring::ReportHook())
            report(broken, "CircularBuffer", line);
        m_pRead = m_pWrite = c_pBufferStart;
        m_dwUsed = 0;
        m_dwFree = MAX_ITEMS;
    }
    T* Advance(T* p, uint32_t n) const {
        const uint32_t at = static_cast<uint32_t>(p - c_pBufferStart);
        return c_pBufferStart + (at + n) % MAX_ITEMS;
    }
    void Drop(uint32_t n) {
        m_pRead = Advance(m_pRead, n);
        m_dwUsed -= n;
        m_dwFree += n;
        if (m_dwUsed == 0) m_pRead = m_pWrite;
    }
    static void CopyElements(T* dst, const T* src, uint32_t n) { std::copy_n(src, n, dst); }

    T* c_pBufferStart = nullptr;
    T* c_pBufferEnd = nullptr;
    T* m_pWrite = nullptr;
    T* m_pRead = nullptr;
    uint32_t m_dwUsed = 0;
    uint32_t m_dwFree = MAX_ITEMS;
};
