// Critical sections: a futex lock word with an owner and a recursion depth, all in the
// caller's CRITICAL_SECTION. LockCount: 0 free, 1 held, 2 held and someone sleeps. The
// outermost enter and leave are told to ThreadSanitizer as a mutex's lock and unlock.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>

#include "platform/kernel.h"
#include "tsan.h"

namespace {

std::atomic_ref<LONG> lock_word(LPCRITICAL_SECTION cs) {
    return std::atomic_ref<LONG>(cs->LockCount);
}
std::atomic_ref<HANDLE> owner(LPCRITICAL_SECTION cs) {
    return std::atomic_ref<HANDLE>(cs->OwningThread);
}
HANDLE self_tag() {
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentThreadId()));
}

void futex(LONG* word, int op, LONG value) {
    syscall(SYS_futex, word, op, value, nullptr, nullptr, 0);
}

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    InitializeCriticalSectionAndSpinCount(cs, 0);
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spin) {
    std::memset(static_cast<void*>(cs), 0, sizeof *cs);
    VX_TSAN_MUTEX_CREATE(cs);
    cs->SpinCount = spin;  // kept for the caller; a sleeping waiter costs no spin here
    return TRUE;
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) {
    const HANDLE me = self_tag();
    if (owner(cs).load(std::memory_order_relaxed) == me) {
        ++cs->RecursionCount;
        return;
    }
    VX_TSAN_MUTEX_PRE_LOCK(cs, 0);
    auto word = lock_word(cs);
    LONG expected = 0;
    if (!word.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
        // Mark the word contended and sleep until the holder leaves.
        while (word.exchange(2, std::memory_order_acquire) != 0)
            futex(&cs->LockCount, FUTEX_WAIT_PRIVATE, 2);
    }
    VX_TSAN_MUTEX_POST_LOCK(cs, 0);
    owner(cs).store(me, std::memory_order_relaxed);
    cs->RecursionCount = 1;
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    const HANDLE me = self_tag();
    if (owner(cs).load(std::memory_order_relaxed) == me) {
        ++cs->RecursionCount;
        return TRUE;
    }
    VX_TSAN_MUTEX_PRE_LOCK(cs, VX_TSAN_TRY_LOCK);
    LONG expected = 0;
    if (!lock_word(cs).compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
        VX_TSAN_MUTEX_POST_LOCK(cs, VX_TSAN_TRY_LOCK | VX_TSAN_TRY_LOCK_FAILED);
        return FALSE;
    }
    VX_TSAN_MUTEX_POST_LOCK(cs, VX_TSAN_TRY_LOCK);
    owner(cs).store(me, std::memory_order_relaxed);
    cs->RecursionCount = 1;
    return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    // A leave by a thread that does not hold the section is ignored.
    if (owner(cs).load(std::memory_order_relaxed) != self_tag()) return;
    if (--cs->RecursionCount > 0) return;
    owner(cs).store(nullptr, std::memory_order_relaxed);
    VX_TSAN_MUTEX_PRE_UNLOCK(cs);
    if (lock_word(cs).exchange(0, std::memory_order_release) == 2)
        futex(&cs->LockCount, FUTEX_WAKE_PRIVATE, 1);
    VX_TSAN_MUTEX_POST_UNLOCK(cs);
}

void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    VX_TSAN_MUTEX_DESTROY(cs);
    std::memset(static_cast<void*>(cs), 0, sizeof *cs);
}
