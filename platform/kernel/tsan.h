// Internal: what ThreadSanitizer must be told about the layer's own synchronisation.
//
// Critical sections sleep in futexes and waitable objects hand their state over through
// records that may live in shared files, so the sanitizer sees memory operations where
// there is a lock or a signal. The macros below name the edges: a critical section is a
// mutex (created, locked, unlocked, destroyed); signalling an object releases it and a
// wait that takes it acquires it, so whatever the signaller wrote before is visible to
// the thread the wait returns in. They are empty in every other build.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define VX_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VX_TSAN 1
#endif
#endif

#if defined(VX_TSAN)
#include <sanitizer/tsan_interface.h>

#define VX_TSAN_MUTEX_CREATE(m) __tsan_mutex_create(m, 0)
#define VX_TSAN_MUTEX_DESTROY(m) __tsan_mutex_destroy(m, 0)
#define VX_TSAN_MUTEX_PRE_LOCK(m, flags) __tsan_mutex_pre_lock(m, flags)
#define VX_TSAN_MUTEX_POST_LOCK(m, flags) __tsan_mutex_post_lock(m, flags, 0)
#define VX_TSAN_MUTEX_PRE_UNLOCK(m) __tsan_mutex_pre_unlock(m, 0)
#define VX_TSAN_MUTEX_POST_UNLOCK(m) __tsan_mutex_post_unlock(m, 0)
#define VX_TSAN_TRY_LOCK __tsan_mutex_try_lock
#define VX_TSAN_TRY_LOCK_FAILED __tsan_mutex_try_lock_failed
#define VX_TSAN_RELEASE(addr) __tsan_release(addr)
#define VX_TSAN_ACQUIRE(addr) __tsan_acquire(addr)
#else
#define VX_TSAN_MUTEX_CREATE(m) ((void)0)
#define VX_TSAN_MUTEX_DESTROY(m) ((void)0)
#define VX_TSAN_MUTEX_PRE_LOCK(m, flags) ((void)0)
#define VX_TSAN_MUTEX_POST_LOCK(m, flags) ((void)0)
#define VX_TSAN_MUTEX_PRE_UNLOCK(m) ((void)0)
#define VX_TSAN_MUTEX_POST_UNLOCK(m) ((void)0)
#define VX_TSAN_TRY_LOCK 0u
#define VX_TSAN_TRY_LOCK_FAILED 0u
#define VX_TSAN_RELEASE(addr) ((void)0)
#define VX_TSAN_ACQUIRE(addr) ((void)0)
#endif
