// The process allocator behind GlobalAlloc, LocalAlloc and HeapAlloc. Every live block
// is recorded (in shards, to keep threads apart), so a pointer that is not a live block
// is refused instead of corrupting the heap.
//
// Large blocks (kMapped bytes and more) are pages of their own: fresh pages read as
// zeros, so a zero-filled block costs no clearing and only the pages written become
// resident, and freeing gives them back at once. Left to the C heap, a large block that
// is allocated and freed again and again (the service's document buffers) is served from
// the heap and cleared in full each time.
//
// The C heap serves all threads of the process from a few arenas. By default each new
// thread gets an arena of its own, up to eight per core; after a burst every arena keeps
// the pages its remaining live blocks sit on, scattered over what the burst made it grow
// to, which no trim gives back.
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "heap_tuning.h"
#include "platform/kernel.h"

using plat::fail;

namespace {

struct Block {
    SIZE_T size;
    UINT flags;
    UINT locks;
    SIZE_T mapped;  // length of the block's own pages, 0 for a block of the C heap
};

constexpr SIZE_T kMapped = 256 * 1024;

constexpr int kHeapArenas = 4;
// Set as the platform is loaded, before the process starts its threads.
[[maybe_unused]] const bool g_arenas_bounded = ::mallopt(M_ARENA_MAX, kHeapArenas) == 1;
// A fixed trim threshold also fixes the mapping threshold: the C heap would otherwise raise
// both after a large mapped block is freed, keep the next large blocks in its arenas and
// up to twice their size free at an arena's top, resident after a burst.
constexpr int kHeapTrimThreshold = 32 * 1024;
[[maybe_unused]] const bool g_trim_fixed = ::mallopt(M_TRIM_THRESHOLD, kHeapTrimThreshold) == 1;

constexpr const char* kServerTcache = "glibc.malloc.tcache_count=2";

struct Shard {
    std::mutex mutex;
    std::unordered_map<void*, Block> blocks;
};

struct Heap {
    std::array<Shard, 64> shards;
    std::atomic<std::size_t> live_blocks{0};
    std::atomic<std::size_t> live_bytes{0};
    std::atomic<std::size_t> total_allocs{0};
    std::atomic<std::size_t> total_frees{0};

    Shard& shard(const void* p) {
        auto v = reinterpret_cast<std::uintptr_t>(p) >> 4;
        return shards[(v ^ (v >> 6) ^ (v >> 12)) % shards.size()];
    }
};

Heap& heap() {
    static auto* h = new Heap;  // blocks may be freed during exit
    return *h;
}

// A pseudo handle for the one process heap.
const HANDLE kProcessHeap = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x0FEE0000));

void* allocate(UINT flags, SIZE_T bytes) {
    void* p = nullptr;
    SIZE_T mapped = 0;
    if (bytes >= kMapped) {
        const auto page = static_cast<SIZE_T>(::sysconf(_SC_PAGESIZE));
        mapped = (bytes + page - 1) / page * page;
        p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) p = nullptr;
    } else {
        // A zero-byte block still has an address of its own.
        p = (flags & GMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1)
                                    : std::malloc(bytes ? bytes : 1);
    }
    if (!p) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto& h = heap();
    {
        auto& s = h.shard(p);
        std::lock_guard lock(s.mutex);
        s.blocks.emplace(p, Block{bytes, flags & (GMEM_MOVEABLE | GMEM_ZEROINIT), 0, mapped});
    }
    h.live_blocks.fetch_add(1, std::memory_order_relaxed);
    h.live_bytes.fetch_add(bytes, std::memory_order_relaxed);
    h.total_allocs.fetch_add(1, std::memory_order_relaxed);
    return p;
}

// Frees p when it is a live block.
bool release(void* p) {
    auto& h = heap();
    SIZE_T size = 0, mapped = 0;
    {
        auto& s = h.shard(p);
        std::lock_guard lock(s.mutex);
        auto it = s.blocks.find(p);
        if (it == s.blocks.end()) return false;
        size = it->second.size;
        mapped = it->second.mapped;
        s.blocks.erase(it);
    }
    if (mapped != 0) {
        ::munmap(p, mapped);
    } else {
        std::free(p);
        plat::kernel::note_heap_freed(size);
    }
    h.live_blocks.fetch_sub(1, std::memory_order_relaxed);
    h.live_bytes.fetch_sub(size, std::memory_order_relaxed);
    h.total_frees.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Runs fn on the record of a live block under its shard's lock; false when p is none.
template <class Fn>
bool with_block(const void* p, Fn&& fn) {
    auto& s = heap().shard(p);
    std::lock_guard lock(s.mutex);
    auto it = s.blocks.find(const_cast<void*>(p));
    if (it == s.blocks.end()) return false;
    fn(it->second);
    return true;
}

HGLOBAL reallocate(HGLOBAL mem, SIZE_T bytes, UINT flags) {
    if (flags & GMEM_MODIFY) {
        bool ok = with_block(
            mem, [&](Block& b) { b.flags = (b.flags & ~GMEM_MOVEABLE) | (flags & GMEM_MOVEABLE); });
        if (!ok) SetLastError(ERROR_INVALID_HANDLE);
        return ok ? mem : nullptr;
    }
    Block old{};
    if (!with_block(mem, [&](Block& b) { old = b; })) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (bytes <= old.size) {
        // Shrinks in place: the block keeps its address.
        with_block(mem, [&](Block& b) { b.size = bytes; });
        heap().live_bytes.fetch_sub(old.size - bytes, std::memory_order_relaxed);
        return mem;
    }
    // Growing may move the block, which fixed memory allows only when asked to.
    if (!((old.flags | flags) & GMEM_MOVEABLE)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    void* p = allocate(old.flags & GMEM_MOVEABLE, bytes);
    if (!p) return nullptr;
    std::memcpy(p, mem, old.size);
    if (flags & GMEM_ZEROINIT) std::memset(static_cast<char*>(p) + old.size, 0, bytes - old.size);
    release(mem);
    return p;
}

}  // namespace

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
    return allocate(flags, bytes);
}

HGLOBAL GlobalReAlloc(HGLOBAL mem, SIZE_T bytes, UINT flags) {
    return reallocate(mem, bytes, flags);
}

HGLOBAL GlobalFree(HGLOBAL mem) {
    if (!mem) return nullptr;
    if (!release(mem)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return mem;
    }
    return nullptr;
}

SIZE_T GlobalSize(HGLOBAL mem) {
    SIZE_T size = 0;
    if (!mem || !with_block(mem, [&](Block& b) { size = b.size; })) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return size;
}

LPVOID GlobalLock(HGLOBAL mem) {
    if (!mem || !with_block(mem, [](Block& b) {
            if (b.flags & GMEM_MOVEABLE) ++b.locks;
        })) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return mem;
}

BOOL GlobalUnlock(HGLOBAL mem) {
    bool was_locked = false;
    UINT left = 0;
    if (!mem || !with_block(mem, [&](Block& b) {
            was_locked = b.locks > 0;
            if (was_locked) left = --b.locks;
        })) {
        return fail(ERROR_INVALID_HANDLE);
    }
    if (left > 0) return TRUE;
    // Fixed memory has no lock count: it is "not locked" once unlocked.
    return fail(was_locked ? NO_ERROR : ERROR_NOT_LOCKED);
}

HGLOBAL GlobalHandle(LPCVOID p) {
    if (!p || !with_block(p, [](Block&) {})) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return const_cast<LPVOID>(p);
}

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
    return allocate(flags, bytes);
}
HLOCAL LocalReAlloc(HLOCAL mem, SIZE_T bytes, UINT flags) {
    return reallocate(mem, bytes, flags);
}
HLOCAL LocalFree(HLOCAL mem) {
    return GlobalFree(mem);
}
SIZE_T LocalSize(HLOCAL mem) {
    return GlobalSize(mem);
}
LPVOID LocalLock(HLOCAL mem) {
    return GlobalLock(mem);
}
BOOL LocalUnlock(HLOCAL mem) {
    return GlobalUnlock(mem);
}

HANDLE GetProcessHeap() {
    return kProcessHeap;
}

LPVOID HeapAlloc(HANDLE heap_handle, DWORD flags, SIZE_T bytes) {
    if (heap_handle != kProcessHeap) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return allocate((flags & HEAP_ZERO_MEMORY) ? GMEM_ZEROINIT : GMEM_FIXED, bytes);
}

BOOL HeapFree(HANDLE heap_handle, DWORD, LPVOID mem) {
    if (heap_handle != kProcessHeap) return fail(ERROR_INVALID_HANDLE);
    if (!mem) return TRUE;
    if (!release(mem)) return fail(ERROR_INVALID_PARAMETER);
    return TRUE;
}

namespace plat {

AllocStats global_alloc_stats() {
    auto& h = heap();
    return AllocStats{h.live_blocks.load(), h.live_bytes.load(), h.total_allocs.load(),
                      h.total_frees.load()};
}

}  // namespace plat

std::string plat::kernel::server_heap_tunables(const char* inherited) {
    const std::string_view own = inherited ? inherited : "";
    const std::string_view name = "glibc.malloc.tcache_count=";
    // The value is name=value settings separated by colons.
    for (std::size_t at = 0; at <= own.size();) {
        const std::size_t end = std::min(own.find(':', at), own.size());
        if (own.substr(at, end - at).starts_with(name)) return std::string(own);
        at = end + 1;
    }
    return own.empty() ? std::string(kServerTcache) : std::string(own) + ":" + kServerTcache;
}

namespace {

std::atomic<std::size_t> g_freed_since_trim{0};

// Trims are spaced: under a steady stream of frees a trim per megabyte would run hundreds
// of times a second, each walking the arenas and giving back pages the next burst faults
// in again. A trim that falls due too soon after the last one is left to a thread of its
// own, which makes it once the spacing has passed; it sleeps while no trim is pending.
class Trimmer {
public:
    static Trimmer& instance() {
        static auto* t = new Trimmer;  // its thread runs until the process ends
        return *t;
    }

    // A trim now, or, when the last one was too recent, one made later.
    void request(bool forced) noexcept {
        // Threads that go to sleep while a trim is pending, or while another thread
        // decides, go on at once.
        if (m_pending.load(std::memory_order_relaxed)) return;
        std::unique_lock lock(m_mutex, std::try_to_lock);
        if (!lock.owns_lock()) return;
        if (!forced &&
            g_freed_since_trim.load(std::memory_order_relaxed) < plat::kernel::kHeapTrimAfter)
            return;
        const auto now = Clock::now();
        if (m_trims == 0 || now - m_last >= plat::kernel::kHeapTrimSpacing) {
            Record(now);
            lock.unlock();
            ::malloc_trim(0);
            return;
        }
        if (m_pending.load(std::memory_order_relaxed)) return;
        if (!m_started) {
            try {
                std::thread([this] { Run(); }).detach();
                m_started = true;
            } catch (const std::system_error&) {
                Record(now);  // no thread for later: trim now
                lock.unlock();
                ::malloc_trim(0);
                return;
            }
        }
        m_pending = true;
        m_changed.notify_all();
    }

    std::size_t trims() {
        std::lock_guard lock(m_mutex);
        return m_trims;
    }

    bool wait_idle(std::chrono::milliseconds bound) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, bound,
                                  [this] { return !m_pending.load(std::memory_order_relaxed); });
    }

private:
    using Clock = std::chrono::steady_clock;

    void Record(Clock::time_point now) {
        g_freed_since_trim.store(0, std::memory_order_relaxed);
        m_last = now;
        ++m_trims;
    }

    void Run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] { return m_pending.load(std::memory_order_relaxed); });
            m_changed.wait_until(lock, m_last + plat::kernel::kHeapTrimSpacing,
                                 [this] { return !m_pending.load(std::memory_order_relaxed); });
            if (!m_pending.load(std::memory_order_relaxed)) continue;
            const auto now = Clock::now();
            if (now - m_last < plat::kernel::kHeapTrimSpacing) continue;
            Record(now);
            ::malloc_trim(0);
            m_pending = false;
            m_changed.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::atomic<bool> m_pending{false};
    bool m_started = false;
    Clock::time_point m_last{};
    std::size_t m_trims = 0;
};

}  // namespace

void plat::kernel::note_heap_freed(std::size_t bytes) noexcept {
    g_freed_since_trim.fetch_add(bytes, std::memory_order_relaxed);
}

void plat::kernel::trim_heap() noexcept {
    Trimmer::instance().request(true);
}

void plat::kernel::trim_heap_if_due() noexcept {
    if (g_freed_since_trim.load(std::memory_order_relaxed) >= kHeapTrimAfter)
        Trimmer::instance().request(false);
}

std::size_t plat::kernel::heap_trims() {
    return Trimmer::instance().trims();
}

bool plat::kernel::wait_for_pending_trim(std::chrono::milliseconds bound) {
    return Trimmer::instance().wait_idle(bound);
}

std::string plat::kernel::server_heap_variable() {
    return std::string(kHeapTunables) + "=" + server_heap_tunables(std::getenv(kHeapTunables));
}
