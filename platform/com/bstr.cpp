// BSTR: [4 bytes padding][4-byte byte length][characters][a zero byte after an odd
// length][NUL NUL]. The padding keeps
// the characters 8-byte aligned, as on the 64-bit platform.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "../kernel/heap_tuning.h"
#include "platform/allocation.h"
#include "platform/oleauto.h"

namespace {

constexpr std::size_t kHeader = 8;
// Largest byte length accepted, so that header and terminator can never overflow.
constexpr UINT kMaxBytes = 0x7FFFFFF0u;

// The counters, spread over slots of their own cache lines: a thread counts in its slot, so
// that threads that allocate and free strings at a high rate do not contend for one line.
struct alignas(64) Counters {
    std::atomic<std::int64_t> live{0};
    std::atomic<std::uint64_t> total{0};
};
constexpr unsigned kSlots = 16;
Counters g_counters[kSlots];
std::atomic<unsigned> g_nextSlot{0};

Counters& own_counters() {
    thread_local Counters& slot =
        g_counters[g_nextSlot.fetch_add(1, std::memory_order_relaxed) % kSlots];
    return slot;
}

unsigned char* base_of(BSTR s) {
    return reinterpret_cast<unsigned char*>(s) - kHeader;
}

// A new string of `bytes` bytes copied from src, or zeroed when src is null. An odd byte
// length is padded with a zero byte, so that the terminating NUL character starts on a
// character boundary and a reader of terminated text stops inside the block.
BSTR alloc_bytes(const void* src, UINT bytes) {
    if (bytes > kMaxBytes || plat::allocation_fails()) return nullptr;
    const std::size_t padded = std::size_t{bytes} + (bytes & 1u);
    auto* base = static_cast<unsigned char*>(std::malloc(kHeader + padded + sizeof(OLECHAR)));
    if (!base) return nullptr;
    std::memset(base, 0, 4);
    std::memcpy(base + 4, &bytes, 4);
    if (src && bytes)
        std::memcpy(base + kHeader, src, bytes);
    else
        std::memset(base + kHeader, 0, bytes);
    std::memset(base + kHeader + bytes, 0, padded - bytes + sizeof(OLECHAR));
    Counters& counters = own_counters();
    counters.live.fetch_add(1, std::memory_order_relaxed);
    counters.total.fetch_add(1, std::memory_order_relaxed);
    return reinterpret_cast<BSTR>(base + kHeader);
}

bool chars_to_bytes(std::size_t chars, UINT* bytes) {
    if (chars > kMaxBytes / sizeof(OLECHAR)) return false;
    *bytes = static_cast<UINT>(chars * sizeof(OLECHAR));
    return true;
}

}  // namespace

BSTR SysAllocString(const OLECHAR* psz) {
    if (!psz) return nullptr;
    UINT bytes;
    if (!chars_to_bytes(std::char_traits<char16_t>::length(psz), &bytes)) return nullptr;
    return alloc_bytes(psz, bytes);
}

BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
    UINT bytes;
    if (!chars_to_bytes(ui, &bytes)) return nullptr;
    return alloc_bytes(strIn, bytes);
}

BSTR SysAllocStringByteLen(LPCSTR psz, UINT len) {
    return alloc_bytes(psz, len);
}

INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len) {
    if (!pbstr) return FALSE;
    UINT bytes;
    if (!chars_to_bytes(len, &bytes)) return FALSE;
    // psz may point into the old string: copy before freeing.
    BSTR fresh = alloc_bytes(psz, bytes);
    if (!fresh) return FALSE;
    if (!psz && *pbstr) {
        UINT keep = SysStringByteLen(*pbstr);
        std::memcpy(fresh, *pbstr, keep < bytes ? keep : bytes);
    }
    SysFreeString(*pbstr);
    *pbstr = fresh;
    return TRUE;
}

INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
    if (!pbstr) return FALSE;
    if (!psz) {
        SysFreeString(*pbstr);
        *pbstr = nullptr;
        return TRUE;
    }
    std::size_t n = std::char_traits<char16_t>::length(psz);
    if (n > kMaxBytes / sizeof(OLECHAR)) return FALSE;
    return SysReAllocStringLen(pbstr, psz, static_cast<UINT>(n));
}

UINT SysStringByteLen(BSTR bstr) {
    if (!bstr) return 0;
    UINT bytes;
    std::memcpy(&bytes, base_of(bstr) + 4, 4);
    return bytes;
}

UINT SysStringLen(BSTR pbstr) {
    return SysStringByteLen(pbstr) / sizeof(OLECHAR);
}

void SysFreeString(BSTR bstrString) {
    if (!bstrString) return;
    own_counters().live.fetch_sub(1, std::memory_order_relaxed);
    UINT bytes;
    std::memcpy(&bytes, base_of(bstrString) + 4, 4);
    std::free(base_of(bstrString));
    plat::kernel::note_heap_freed(kHeader + bytes + sizeof(OLECHAR));
}

namespace plat {

ObjectStats bstr_stats() noexcept {
    ObjectStats stats{0, 0};
    for (const Counters& counters : g_counters) {
        stats.live += counters.live.load(std::memory_order_relaxed);
        stats.total += counters.total.load(std::memory_order_relaxed);
    }
    return stats;
}

BSTR alloc_bstr(std::u16string_view text) {
    UINT bytes;
    if (!chars_to_bytes(text.size(), &bytes)) return nullptr;
    return alloc_bytes(text.data(), bytes);
}

std::u16string_view bstr_view(BSTR s) noexcept {
    return s ? std::u16string_view(s, SysStringLen(s)) : std::u16string_view();
}

}  // namespace plat
