#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "platform/kernel.h"

namespace {

constexpr DWORD kLong = 30000;

struct Gate {
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<DWORD> seen_id{0};
    std::atomic<bool> unwound{false};
    ~Gate() { CloseHandle(go); }
};

DWORD wait_then_return(LPVOID p) {
    auto* g = static_cast<Gate*>(p);
    g->seen_id = GetCurrentThreadId();
    WaitForSingleObject(g->go, kLong);
    return 42;
}

struct SetOnUnwind {
    Gate* g;
    ~SetOnUnwind() { g->unwound = true; }
};

void leave_from_depth(Gate* g) {
    SetOnUnwind guard{g};
    ExitThread(17);
}

DWORD exit_from_nested_frame(LPVOID p) {
    leave_from_depth(static_cast<Gate*>(p));
    return 0;  // not reached
}

TEST(Thread, ExitCodesAndIds) {
    Gate g;
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 0, wait_then_return, &g, 0, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(GetThreadId(t), id);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    SetEvent(g.go);
    ASSERT_EQ(WaitForSingleObject(t, kLong), WAIT_OBJECT_0);
    EXPECT_EQ(g.seen_id.load(), id);
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_TRUE(CloseHandle(t));

    HANDLE x = CreateThread(nullptr, 64 * 1024, exit_from_nested_frame, &g, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(x, kLong), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(x, &code));
    EXPECT_EQ(code, 17u);
    EXPECT_TRUE(g.unwound);  // ExitThread ran the destructors of the frames it left
    CloseHandle(x);

    EXPECT_EQ(GetThreadId(GetCurrentThread()), GetCurrentThreadId());
    EXPECT_TRUE(GetExitCodeThread(GetCurrentThread(), &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    SetLastError(0);
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Thread, CreateSuspendedRunsOnlyAfterResume) {
    Gate g;
    SetEvent(g.go);
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 0, wait_then_return, &g, CREATE_SUSPENDED, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    EXPECT_EQ(g.seen_id.load(), 0u);
    EXPECT_EQ(ResumeThread(t), 1u);
    ASSERT_EQ(WaitForSingleObject(t, kLong), WAIT_OBJECT_0);
    EXPECT_EQ(g.seen_id.load(), id);
    EXPECT_EQ(ResumeThread(t), 0u);
    CloseHandle(t);
    EXPECT_EQ(ResumeThread(nullptr), static_cast<DWORD>(-1));
}

TEST(Thread, ForeignThreadHandleIsSignalledAtItsEnd) {
    HANDLE mine = nullptr;
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread t([&] {
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &mine, 0,
                        FALSE, DUPLICATE_SAME_ACCESS);
        SetEvent(ready);
        WaitForSingleObject(go, kLong);
    });
    ASSERT_EQ(WaitForSingleObject(ready, kLong), WAIT_OBJECT_0);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(WaitForSingleObject(mine, 0), WAIT_TIMEOUT);
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(mine, kLong), WAIT_OBJECT_0);
    t.join();
    for (HANDLE h : {mine, ready, go}) CloseHandle(h);
}

TEST(Thread, PriorityIsRecorded) {
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL));
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_ABOVE_NORMAL);
    EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), 7));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL));
}

TEST(StoppableThread, StopsAndJoins) {
    std::atomic<int> rounds{0};
    HANDLE work = CreateSemaphoreW(nullptr, 0, 1000, nullptr);
    {
        plat::StoppableThread t;
        ASSERT_TRUE(t.start([&](HANDLE stop) -> DWORD {
            HANDLE both[] = {stop, work};
            while (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) ++rounds;
            return 5;
        }));
        EXPECT_FALSE(t.join(0));
        ReleaseSemaphore(work, 3, nullptr);
        EXPECT_TRUE(t.stop(kLong));
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(t.thread_handle(), &code));
        EXPECT_EQ(code, 5u);
    }
    // The stop request wins over work only when no work is pending first (lowest index),
    // so the thread may have stopped before taking all three.
    EXPECT_LE(rounds.load(), 3);

    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD id = 0;
    HANDLE t = CreateThread(
        nullptr, 0, [](LPVOID p) -> DWORD { return WaitForSingleObject(p, INFINITE); }, stop, 0,
        &id);
    EXPECT_TRUE(plat::stop_and_join(stop, t, kLong));
    for (HANDLE h : {stop, t, work}) CloseHandle(h);
}

TEST(CriticalSection, ReentrantAndExclusiveAcrossThreads) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EXPECT_TRUE(TryEnterCriticalSection(&cs));  // re-entry by the holder
    auto other_can_enter = [&] {
        BOOL got = FALSE;
        std::thread t([&] {
            got = TryEnterCriticalSection(&cs);
            if (got) LeaveCriticalSection(&cs);
        });
        t.join();
        return got != FALSE;
    };
    EXPECT_FALSE(other_can_enter());
    LeaveCriticalSection(&cs);
    EXPECT_FALSE(other_can_enter());  // still held once
    LeaveCriticalSection(&cs);
    EXPECT_TRUE(other_can_enter());

    // Contended, with nested entries: no increment is lost.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 20000; ++k) {
                EnterCriticalSection(&cs);
                EnterCriticalSection(&cs);
                ++counter;
                LeaveCriticalSection(&cs);
                LeaveCriticalSection(&cs);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 4 * 20000);
    DeleteCriticalSection(&cs);

    EXPECT_TRUE(InitializeCriticalSectionAndSpinCount(&cs, 4000));
    EnterCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    DeleteCriticalSection(&cs);
}

TEST(Time, ClocksAgree) {
    LARGE_INTEGER f{}, a{}, b{};
    ASSERT_TRUE(QueryPerformanceFrequency(&f));
    EXPECT_EQ(f.QuadPart, 1000000000);
    ASSERT_TRUE(QueryPerformanceCounter(&a));
    const ULONGLONG t64 = GetTickCount64();
    const DWORD t32 = GetTickCount();
    ASSERT_TRUE(QueryPerformanceCounter(&b));
    EXPECT_GE(b.QuadPart, a.QuadPart);
    EXPECT_LE(t32 - static_cast<DWORD>(t64), 1000u);

    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    const std::time_t now = std::time(nullptr);
    const ULONGLONG v = (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    const long long unix_seconds = static_cast<long long>((v - 116444736000000000ull) / 10000000);
    EXPECT_LE(std::llabs(unix_seconds - static_cast<long long>(now)), 2);

    SYSTEMTIME st{};
    GetSystemTime(&st);
    std::tm utc{};
    gmtime_r(&now, &utc);
    EXPECT_EQ(st.wYear, utc.tm_year + 1900);
    EXPECT_TRUE(st.wMonth >= 1 && st.wMonth <= 12 && st.wDay >= 1 && st.wDay <= 31);
    EXPECT_LT(st.wDayOfWeek, 7);
    EXPECT_LT(st.wMilliseconds, 1000);
    SYSTEMTIME lt{};
    GetLocalTime(&lt);
    EXPECT_LE(std::abs(lt.wYear - st.wYear), 1);
}

}  // namespace
