/*
 * Checks what waiting on events, semaphores, mutexes and threads returns and, just as important,
 * what it consumes. Many tests therefore follow a wait with another one with time-out 0, which
 * reads the state left behind without blocking. Where several threads take part, events and
 * semaphores put them into a known order, and waits that must succeed have a generous limit. Mutex
 * tests depend on which thread makes a call, since ownership, recursion and abandonment belong to
 * the thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/kernel.h"

namespace {

// Closes the handles of a test at scope end.
struct Handles {
    std::vector<HANDLE> list;
    // Returns the handle so that a create call can be wrapped directly. From then on the list owns
    // it, and a test must not close it as well.
    HANDLE add(HANDLE h) {
        EXPECT_NE(h, nullptr);
        list.push_back(h);
        return h;
    }
    ~Handles() {
        for (HANDLE h : list) CloseHandle(h);
    }
};

constexpr DWORD kLong = 30000;  // bound of waits that must succeed

// A value used as a handle that names no object; waits on it are expected to fail with
// ERROR_INVALID_HANDLE.
HANDLE bad_handle() {
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x7FFF0000));
}

TEST(Wait, SingleObjectCodes) {
    struct Case {
        const char* what;
        // A function instead of a ready handle, so each case gets a fresh object just before its
        // two waits.
        HANDLE (*make)();
        // The pair shows whether a successful wait uses up the signal. An auto-reset event gives
        // success and then a time-out, a manual-reset event succeeds twice, and a mutex succeeds
        // twice because its owner may take it again.
        DWORD first, second;  // results of two waits with time-out 0
    };
    const Case cases[] = {
        {"manual event set", [] { return CreateEventW(nullptr, TRUE, TRUE, nullptr); },
         WAIT_OBJECT_0, WAIT_OBJECT_0},
        {"auto event set", [] { return CreateEventW(nullptr, FALSE, TRUE, nullptr); },
         WAIT_OBJECT_0, WAIT_TIMEOUT},
        {"event clear", [] { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }, WAIT_TIMEOUT,
         WAIT_TIMEOUT},
        {"semaphore 1", [] { return CreateSemaphoreW(nullptr, 1, 5, nullptr); }, WAIT_OBJECT_0,
         WAIT_TIMEOUT},
        {"semaphore 0", [] { return CreateSemaphoreW(nullptr, 0, 5, nullptr); }, WAIT_TIMEOUT,
         WAIT_TIMEOUT},
        {"free mutex (recursive)", [] { return CreateMutexW(nullptr, FALSE, nullptr); },
         WAIT_OBJECT_0, WAIT_OBJECT_0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Handles hs;
        HANDLE h = hs.add(c.make());
        EXPECT_EQ(WaitForSingleObject(h, 0), c.first);
        EXPECT_EQ(WaitForSingleObject(h, 0), c.second);
    }

    // A valid handle to an object that cannot be waited on; it must fail with the same error as a
    // handle that names nothing.
    HANDLE mapping =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, nullptr);
    Handles hs;
    hs.add(mapping);
    for (HANDLE h : {bad_handle(), static_cast<HANDLE>(nullptr), mapping}) {
        SetLastError(0);
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

TEST(Wait, TimeOutGoesThroughTimeScale) {
    Handles hs;
    HANDLE e = hs.add(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // The scale applies beyond this test, so it is set back to 1.0 at the end. Left at 0.001, the
    // 30-second limits of later tests would shrink to 30 milliseconds.
    plat::set_time_scale(0.001);
    // A minute scaled to 60 ms: a time-out path without waiting for it.
    EXPECT_EQ(WaitForSingleObject(e, 60000), WAIT_TIMEOUT);
    HANDLE two[] = {e, e};
    EXPECT_EQ(WaitForMultipleObjects(2, two, FALSE, 60000), WAIT_TIMEOUT);
    plat::set_time_scale(1.0);
}

TEST(Wait, AnyTakesLowestSignalledIndexOnly) {
    Handles hs;
    HANDLE ev[4];
    for (auto& e : ev) e = hs.add(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    // Index 3 is signalled before index 1, yet the first wait must report 1: the position in the
    // array decides, not the time of the signal.
    SetEvent(ev[3]);
    SetEvent(ev[1]);
    EXPECT_EQ(WaitForMultipleObjects(4, ev, FALSE, 0), WAIT_OBJECT_0 + 1);
    // Only index 1 was consumed.
    EXPECT_EQ(WaitForMultipleObjects(4, ev, FALSE, 0), WAIT_OBJECT_0 + 3);
    // Both auto-reset events have been used up by the two waits before, one by each.
    EXPECT_EQ(WaitForMultipleObjects(4, ev, FALSE, 0), WAIT_TIMEOUT);
}

TEST(Wait, AllTakesEverythingOrNothing) {
    Handles hs;
    HANDLE a = hs.add(CreateEventW(nullptr, FALSE, TRUE, nullptr));
    HANDLE s = hs.add(CreateSemaphoreW(nullptr, 1, 1, nullptr));
    HANDLE b = hs.add(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    HANDLE all[] = {a, s, b};
    // Event b is clear, so the wait as a whole times out although a and s were available.
    EXPECT_EQ(WaitForMultipleObjects(3, all, TRUE, 0), WAIT_TIMEOUT);
    // Nothing was taken by the failed attempt.
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
    // The check above consumed the auto-reset event, so it is set again for the wait that is meant
    // to succeed.
    SetEvent(a);

    // The signal may arrive before the wait starts or while it is blocked, and the result has to
    // be the same in both cases.
    std::thread setter([&] { SetEvent(b); });
    EXPECT_EQ(WaitForMultipleObjects(3, all, TRUE, kLong), WAIT_OBJECT_0);
    setter.join();
    // A successful wait for all takes from every object at once: both auto-reset events are clear
    // again and the semaphore is at 0.
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
}

TEST(Wait, BadArgumentsFail) {
    Handles hs;
    HANDLE e = hs.add(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    HANDLE dup = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &dup, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    hs.add(dup);
    // One more entry than the limit of 64. The same array serves the case with no handles and the
    // accepted wait on exactly 64.
    std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, e);
    // The two handles differ in value but name one event, so the refusal in wait-all has to
    // compare objects, not handle values.
    HANDLE twice[] = {e, dup};  // one object twice
    HANDLE with_bad[] = {e, bad_handle()};
    struct Case {
        const char* what;
        DWORD count;
        const HANDLE* handles;
        BOOL all;
        DWORD error;
    };
    const Case cases[] = {
        {"no handles", 0, many.data(), FALSE, ERROR_INVALID_PARAMETER},
        {"65 handles", MAXIMUM_WAIT_OBJECTS + 1, many.data(), FALSE, ERROR_INVALID_PARAMETER},
        {"same object twice in wait-all", 2, twice, TRUE, ERROR_INVALID_PARAMETER},
        {"bad handle", 2, with_bad, FALSE, ERROR_INVALID_HANDLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.all, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // Waiting for any one of them has no such restriction, so a repeated object is accepted, up to
    // the full 64 entries. The event is manual-reset and therefore still set for both waits.
    EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many.data(), FALSE, 0), WAIT_OBJECT_0);
}

TEST(Wait, AutoResetEventReleasesOneWaiterPerSet) {
    Handles hs;
    HANDLE ev = hs.add(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    HANDLE done = hs.add(CreateSemaphoreW(nullptr, 0, 100, nullptr));
    constexpr int kWaiters = 6;
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i) {
        threads.emplace_back([&] {
            if (WaitForSingleObject(ev, kLong) == WAIT_OBJECT_0) ++woken;
            // Released after the counter is raised, so once the main thread gets past done, woken
            // already includes this waiter.
            ReleaseSemaphore(done, 1, nullptr);
        });
    }
    for (int k = 1; k <= kWaiters; ++k) {
        SetEvent(ev);
        // Waiting here before the next SetEvent is essential: setting an auto-reset event that is
        // still set has no further effect, so two quick sets could release a single thread.
        ASSERT_EQ(WaitForSingleObject(done, kLong), WAIT_OBJECT_0);
        EXPECT_EQ(woken.load(), k);
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
}

TEST(Mutex, RecursionAndOwnership) {
    Handles hs;
    // Created as owned, which counts as the first of three acquisitions by this thread; the two
    // waits below add one each.
    HANDLE m = hs.add(CreateMutexW(nullptr, TRUE, nullptr));
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    HANDLE both[] = {m, m};
    // Waiting for any takes index 0 alone, so the repeated handle adds one level of recursion, not
    // two.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0);

    std::thread other([&] {
        // The last-error value belongs to the thread, so it is cleared and read inside the lambda.
        SetLastError(0);
        EXPECT_FALSE(ReleaseMutex(m));
        EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
        EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
    });
    other.join();
    // Three releases match the three acquisitions. The fourth fails because the mutex then has no
    // owner, and the last thread proves that it is free.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(ReleaseMutex(m));
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);

    std::thread taker([&] {
        EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
        // Released before the thread ends, which would otherwise abandon the mutex.
        EXPECT_TRUE(ReleaseMutex(m));
    });
    taker.join();
}

// Returns while still owning the mutex, which is what abandons it.
DWORD take_and_return(LPVOID p) {
    WaitForSingleObject(static_cast<HANDLE>(p), 0);
    return 7;
}

TEST(Mutex, AbandonedWhenOwnerThreadEnds) {
    Handles hs;
    HANDLE m = hs.add(CreateMutexW(nullptr, FALSE, nullptr));
    HANDLE e = hs.add(CreateEventW(nullptr, TRUE, FALSE, nullptr));

    // A thread of this layer and a thread of the standard library both abandon it.
    HANDLE t = hs.add(CreateThread(nullptr, 0, take_and_return, m, 0, nullptr));
    ASSERT_EQ(WaitForSingleObject(t, kLong), WAIT_OBJECT_0);
    HANDLE pair[] = {e, m};
    // The event at index 0 is clear, so the result names index 1, offset from the abandoned base
    // instead of the normal one. The wait still succeeds, and the caller must release the mutex.
    EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, kLong), WAIT_ABANDONED_0 + 1);
    // The waiter owns it now, and the next owner finds it in order.
    EXPECT_TRUE(ReleaseMutex(m));
    // Abandonment is reported to one new owner; after a proper release the result is plain success
    // again.
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m));

    std::thread foreign([&] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); });
    foreign.join();
    SetEvent(e);
    HANDLE all[] = {e, m};
    // In a wait for all, an abandoned member changes the result: it carries that member's index
    // where a clean wait would give WAIT_OBJECT_0.
    EXPECT_EQ(WaitForMultipleObjects(2, all, TRUE, kLong), WAIT_ABANDONED_0 + 1);
    EXPECT_TRUE(ReleaseMutex(m));
}

TEST(Mutex, WaiterBlockedOnOwnerIsWokenByAbandonment) {
    Handles hs;
    HANDLE m = hs.add(CreateMutexW(nullptr, FALSE, nullptr));
    HANDLE owned = hs.add(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE finish = hs.add(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::thread owner([&] {
        WaitForSingleObject(m, 0);
        SetEvent(owned);
        WaitForSingleObject(finish, kLong);
    });
    // Makes sure that the owner holds the mutex before this thread asks for it; otherwise the wait
    // below could simply win it.
    ASSERT_EQ(WaitForSingleObject(owned, kLong), WAIT_OBJECT_0);
    // Another thread lets the owner go, so that this one can already be blocked on the mutex when
    // it is abandoned.
    std::thread ender([&] { SetEvent(finish); });
    EXPECT_EQ(WaitForSingleObject(m, kLong), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(m));
    owner.join();
    ender.join();
}

TEST(Mutex, WaitAllInAnyOrderKeepsExclusion) {
    // A local and a named mutex, taken together in both orders by several threads.
    Handles hs;
    HANDLE a = hs.add(CreateMutexW(nullptr, FALSE, nullptr));
    HANDLE b = hs.add(CreateMutexW(nullptr, FALSE, u"kt-wait-all"));
    // Plain integers, guarded by nothing except the two mutexes. A second thread inside would make
    // the incremented value 2 or lose counts from the expected 8000.
    long inside = 0, rounds = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Odd threads ask for a then b, even threads for b then a. Taking them one after the
            // other in these orders could deadlock; taking both in one step cannot leave a thread
            // holding just one.
            HANDLE order[2] = {t % 2 ? a : b, t % 2 ? b : a};
            for (int i = 0; i < 2000; ++i) {
                ASSERT_EQ(WaitForMultipleObjects(2, order, TRUE, kLong), WAIT_OBJECT_0);
                EXPECT_EQ(++inside, 1);
                ++rounds;
                --inside;
                ReleaseMutex(a);
                ReleaseMutex(b);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(rounds, 4 * 2000);
}

TEST(Semaphore, Limits) {
    Handles hs;
    HANDLE s = hs.add(CreateSemaphoreW(nullptr, 2, 3, nullptr));
    LONG previous = -1;
    // The count goes from 2 to the maximum of 3, and the call reports the value from before the
    // release.
    EXPECT_TRUE(ReleaseSemaphore(s, 1, &previous));
    EXPECT_EQ(previous, 2);
    SetLastError(0);
    // Reset to a value the call would not produce, to show that a refused release leaves the
    // output alone. The count stays at 3 too, as the three successful waits below confirm.
    previous = -1;
    EXPECT_FALSE(ReleaseSemaphore(s, 1, &previous));
    EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
    EXPECT_EQ(previous, -1);
    SetLastError(0);
    EXPECT_FALSE(ReleaseSemaphore(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseSemaphore(s, 3, &previous));
    EXPECT_EQ(previous, 0);

    struct Bad {
        LONG initial, maximum;
    };
    // In turn: a negative start value, a start value above the maximum, and a maximum of zero.
    for (Bad b : {Bad{-1, 1}, Bad{2, 1}, Bad{0, 0}}) {
        SetLastError(0);
        EXPECT_EQ(CreateSemaphoreW(nullptr, b.initial, b.maximum, nullptr), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    HANDLE event = hs.add(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    SetLastError(0);
    EXPECT_FALSE(ReleaseSemaphore(event, 1, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Wait, SignalObjectAndWait) {
    Handles hs;
    HANDLE m = hs.add(CreateMutexW(nullptr, TRUE, nullptr));
    HANDLE e = hs.add(CreateEventW(nullptr, FALSE, TRUE, nullptr));
    // The mutex is released and the event, already set, is taken in one call. The thread below can
    // then acquire the mutex, which proves that the release happened.
    EXPECT_EQ(SignalObjectAndWait(m, e, 0, FALSE), WAIT_OBJECT_0);
    std::thread t([&] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); });
    t.join();
}

TEST(Handles, CloseAndDuplicate) {
    const std::size_t before = plat::live_handle_count();
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE dup = nullptr;
    // The source handle is closed as part of the duplication, so closing e again must fail, while
    // dup keeps the event alive and usable.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &dup, 0, FALSE,
                                DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
    EXPECT_NE(dup, e);
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(e));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(SetEvent(dup));
    EXPECT_TRUE(CloseHandle(dup));
    EXPECT_EQ(plat::live_handle_count(), before);
    // A closed handle is never reused for another object.
    HANDLE next = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_NE(next, e);
    EXPECT_NE(next, dup);
    // The stale value must be rejected and not reach the event created in the meantime.
    EXPECT_FALSE(SetEvent(e));
    CloseHandle(next);
}

}  // namespace
