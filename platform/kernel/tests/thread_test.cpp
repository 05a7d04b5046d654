/*
 * Exercises threads, their priorities, critical sections and clocks through the Win32-style calls,
 * and compares the results with what Linux itself reports. Worker threads report through atomics
 * and park on events, so a test can look at them while they are certainly still running and then
 * let them end. The priority tests translate levels into expected nice values, read the real ones
 * from the kernel, and take the process's own right to raise priorities into account. Last-error
 * values are cleared before a call that must fail, so that the code read afterwards comes from
 * that call.
 */
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <thread>
#include <vector>

#include "platform/base.h"
#include "platform/handle_faults.h"
#include "platform/kernel.h"

namespace {

// Milliseconds: 30 seconds as the limit for waits that should end much sooner. A broken wake-up
// then shows as a failed check instead of a hang.
constexpr DWORD kLong = 30000;

// Shared by a test and the thread it starts, which gets a bare pointer to it, so the test must see
// the thread end before the Gate leaves scope. The event is manual-reset: once set it stays set,
// even if the thread reaches its wait later.
struct Gate {
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<DWORD> seen_id{0};
    std::atomic<bool> unwound{false};
    ~Gate() { CloseHandle(go); }
};

DWORD wait_then_return(LPVOID p) {
    auto* g = static_cast<Gate*>(p);
    // Stored before the wait, so a zero in seen_id means that the thread has not run yet.
    g->seen_id = GetCurrentThreadId();
    WaitForSingleObject(g->go, kLong);
    return 42;
}

// Its destructor is the one place that sets the flag, which makes it a probe for whether the stack
// frame holding it was unwound.
struct SetOnUnwind {
    Gate* g;
    ~SetOnUnwind() { g->unwound = true; }
};

void leave_from_depth(Gate* g) {
    SetOnUnwind guard{g};
    // Does not return. The guard above is destroyed only if ending the thread unwinds the stack,
    // which a bare thread exit would not show.
    ExitThread(17);
}

DWORD exit_from_nested_frame(LPVOID p) {
    leave_from_depth(static_cast<Gate*>(p));
    return 0;  // not reached
}

// An injected close failure reports the failure and still closes the handle; it comes
// once, after the closes the countdown lets through.
TEST(CloseFailure, ComesOnceAfterTheCountdownAndClosesTheHandle) {
    // The count of live handles is the evidence that the close reported as failed still released
    // its handle: without that, the later comparison would be one too high.
    const std::size_t before = plat::live_handle_count();
    HANDLE first = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE second = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE third = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(third, nullptr);
    // The call returns the countdown that was in place, with -1 for none. With 1, the close of
    // first passes and uses up the countdown, the close of second fails, and third closes normally
    // because the failure comes once.
    EXPECT_EQ(plat::fail_close_after(1), -1);
    EXPECT_TRUE(CloseHandle(first));
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(second));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(plat::fail_close_after(-1), -1);  // it has happened
    EXPECT_TRUE(CloseHandle(third));
    EXPECT_EQ(plat::live_handle_count(), before);
    // Another thread's closes are not counted.
    HANDLE fourth = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Zero means that the very next close by this thread would fail. The close is therefore made
    // on another thread, which must neither fail nor use up the countdown.
    EXPECT_EQ(plat::fail_close_after(0), -1);
    BOOL closed = FALSE;
    std::thread other([&] { closed = CloseHandle(fourth); });
    other.join();
    EXPECT_TRUE(closed);
    // Returns the untouched 0 and disarms the failure at the same time. Left armed, it would hit
    // the next CloseHandle of a later test on this thread.
    EXPECT_EQ(plat::fail_close_after(-1), 0);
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
    // The thread is parked on the unset event, so it cannot have ended yet, and its exit code is
    // still the placeholder for a running thread.
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    SetEvent(g.go);
    ASSERT_EQ(WaitForSingleObject(t, kLong), WAIT_OBJECT_0);
    // Compared after the thread has ended, when seen_id is certain to be written: the id given to
    // the creator and the one the thread sees for itself must agree.
    EXPECT_EQ(g.seen_id.load(), id);
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_TRUE(CloseHandle(t));

    // Asks for a 64 KiB stack as well. The event is already set, but this thread function does not
    // wait on it; it leaves from a nested call with code 17 instead of the 0 after that call.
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
    // A missing start routine is refused before there is a thread, so no handle comes back that
    // would need closing.
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// The process id is read once; a forked child has its own.
TEST(Thread, ProcessIdIsTheProcessOwnAlsoInAForkedChild) {
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
    const pid_t child = fork();
    // A value remembered from before the fork would still be the parent's id, and the child would
    // exit with 1. It leaves through _exit so that the copied process runs neither the rest of the
    // tests nor the exit handlers.
    if (child == 0) _exit(GetCurrentProcessId() == static_cast<DWORD>(getpid()) ? 0 : 1);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
}

TEST(Thread, CreateSuspendedRunsOnlyAfterResume) {
    Gate g;
    // Opened in advance, so the suspension is the one thing that can hold the thread back when the
    // next checks find it not run.
    SetEvent(g.go);
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 0, wait_then_return, &g, CREATE_SUSPENDED, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    EXPECT_EQ(g.seen_id.load(), 0u);
    // ResumeThread returns the suspend count from before the call: 1 for a thread created
    // suspended, 0 for one that was not suspended, and the largest DWORD on failure.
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
        // GetCurrentThread gives a pseudo handle that means whichever thread uses it. Duplicating
        // it yields a real handle that the main thread can wait on, and setting ready afterwards
        // publishes the finished value of mine.
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &mine, 0,
                        FALSE, DUPLICATE_SAME_ACCESS);
        SetEvent(ready);
        WaitForSingleObject(go, kLong);
    });
    ASSERT_EQ(WaitForSingleObject(ready, kLong), WAIT_OBJECT_0);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(WaitForSingleObject(mine, 0), WAIT_TIMEOUT);
    SetEvent(go);
    // Waited on before join, so it is the end of the thread itself that must signal the handle.
    EXPECT_EQ(WaitForSingleObject(mine, kLong), WAIT_OBJECT_0);
    t.join();
    for (HANDLE h : {mine, ready, go}) CloseHandle(h);
}

// ---- Priorities, observed as the kernel's nice value of each thread -----------------

// Nice values the levels stand for around the process's own.
int ExpectedNice(int level) {
    // Each level step is worth five nice points, in the opposite direction. With a base of 0,
    // LOWEST (-2) gives 10 and HIGHEST (2) gives -10; with a base of 12, LOWEST would be 22 and is
    // clamped to 19.
    if (level == THREAD_PRIORITY_IDLE) return 19;
    if (level == THREAD_PRIORITY_TIME_CRITICAL) return -20;
    errno = 0;
    const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    return std::clamp(base - 5 * level, -20, 19);
}

int KernelNice(pid_t tid) {
    // A return of -1 is also a valid nice value, so errno, cleared first, is what tells a failure
    // from a result.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    EXPECT_EQ(errno, 0);
    return nice;
}

// Asks the kernel about the calling thread (pid 0 in the header). The capability sets span several
// 32-bit words, hence the index and mask macros. A failed query counts as not having the
// capability.
bool HasNiceCapability() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &header, caps) != 0) return false;
    return (caps[CAP_TO_INDEX(CAP_SYS_NICE)].effective & CAP_TO_MASK(CAP_SYS_NICE)) != 0;
}

// Whether the calling thread may set a thread's nice value below its current one.
bool MayRaiseTo(int nice) {
    // RLIMIT_NICE is stored as 20 minus the lowest nice value allowed: a limit of 25 permits down
    // to -5, and 0 permits no raising at all. The unlimited value is tested first because it makes
    // no sense in that subtraction.
    rlimit limit{};
    getrlimit(RLIMIT_NICE, &limit);
    return HasNiceCapability() || limit.rlim_cur == RLIM_INFINITY ||
           nice >= 20 - static_cast<int>(limit.rlim_cur);
}

// A process started at a high nice value has its lower levels clamped together.
bool LevelsApart() {
    // At a base of 0 the two levels are 10 and 19. From a base of 9 upwards both are 19, and a
    // test could no longer tell them apart or expect a step between them to be refused.
    return ExpectedNice(THREAD_PRIORITY_LOWEST) < ExpectedNice(THREAD_PRIORITY_IDLE);
}

// While it lives, the calling thread may not raise priorities: CAP_SYS_NICE is out of
// its effective set (still permitted, so it comes back) and RLIMIT_NICE is 0.
class WithoutRightToRaise {
public:
    WithoutRightToRaise() {
        getrlimit(RLIMIT_NICE, &limit_);
        // Only the soft limit drops to 0. The hard limit stays as it was, so the destructor can
        // put the old soft limit back without any privilege.
        const rlimit none{0, limit_.rlim_max};
        EXPECT_EQ(setrlimit(RLIMIT_NICE, &none), 0);
        EXPECT_EQ(syscall(SYS_capget, &header_, caps_), 0);
        __user_cap_data_struct lowered[_LINUX_CAPABILITY_U32S_3];
        // The change is made on a copy, because caps_ has to keep the sets as they were found for
        // the destructor to restore.
        std::copy(std::begin(caps_), std::end(caps_), lowered);
        lowered[CAP_TO_INDEX(CAP_SYS_NICE)].effective &= ~CAP_TO_MASK(CAP_SYS_NICE);
        EXPECT_EQ(syscall(SYS_capset, &header_, lowered), 0);
    }
    ~WithoutRightToRaise() {
        // The raw capset call acts on the calling thread alone, so the guard must be destroyed on
        // the thread that created it. The resource limit, in contrast, belongs to the whole
        // process while the guard lives.
        syscall(SYS_capset, &header_, caps_);
        setrlimit(RLIMIT_NICE, &limit_);
    }

private:
    rlimit limit_{};
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps_[_LINUX_CAPABILITY_U32S_3]{};
};

// A thread that reports its kernel id and its nice value as it starts, then waits.
struct Worker {
    // Both events are member initialisers and so exist before the constructor body starts the
    // thread that uses them.
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<pid_t> tid{0};
    std::atomic<int> nice_at_start{0};
    HANDLE thread = nullptr;

    explicit Worker(DWORD flags = 0) {
        thread = CreateThread(nullptr, 0, &Worker::Body, this, flags, nullptr);
    }
    ~Worker() {
        // The order matters: release the thread, wait for its end, then close the events it was
        // using. A worker created suspended must have been resumed by then, since it can only end
        // by running Body.
        SetEvent(go);
        WaitForSingleObject(thread, kLong);
        for (HANDLE h : {thread, go, ready}) CloseHandle(h);
    }
    // Waiting for ready first guarantees that tid is filled in. The event is manual-reset, so a
    // further call would return the id again.
    pid_t Started() {
        EXPECT_EQ(WaitForSingleObject(ready, kLong), WAIT_OBJECT_0);
        return tid.load();
    }
    // Static because CreateThread takes a plain function pointer; the object comes in as the
    // parameter. Both values are stored before ready is set, so whoever has waited for it reads
    // finished values.
    static DWORD Body(LPVOID p) {
        auto* w = static_cast<Worker*>(p);
        w->tid = gettid();
        w->nice_at_start = KernelNice(gettid());
        SetEvent(w->ready);
        WaitForSingleObject(w->go, kLong);
        return 0;
    }
};

TEST(ThreadPriority, LoweringNeedsNoRightAndRaisingIsRefusedWithoutIt) {
    if (!LevelsApart()) GTEST_SKIP() << "the process runs at a high nice value";
    Worker w;
    const pid_t tid = w.Started();
    const int process_nice = KernelNice(getpid());
    // Declared after the worker and so destroyed before it, which gives the rights back before the
    // worker is shut down.
    WithoutRightToRaise guard;
    // Goes downwards, so no step needs a right: at a process nice value of 0 the thread passes
    // through 0, 5, 10 and 19.
    for (int level : {THREAD_PRIORITY_NORMAL, THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_LOWEST,
                      THREAD_PRIORITY_IDLE}) {
        EXPECT_TRUE(SetThreadPriority(w.thread, level)) << level;
        EXPECT_EQ(KernelNice(tid), ExpectedNice(level)) << level;
        EXPECT_EQ(GetThreadPriority(w.thread), level) << level;
    }
    // The thread now stands at 19, so even LOWEST is a raise. A refusal must leave both the
    // kernel's value and the reported level as they were.
    for (int level :
         {THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_TIME_CRITICAL}) {
        SetLastError(0);
        EXPECT_FALSE(SetThreadPriority(w.thread, level)) << level;
        EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD) << level;
        EXPECT_EQ(KernelNice(tid), 19) << level;
        EXPECT_EQ(GetThreadPriority(w.thread), THREAD_PRIORITY_IDLE) << level;
    }
    SetLastError(0);
    EXPECT_FALSE(SetThreadPriority(w.thread, 7));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Linux keeps a nice value per thread; the process id names the main thread, which must not
    // have moved along with the worker.
    EXPECT_EQ(KernelNice(getpid()), process_nice);  // no other thread moved
}

TEST(ThreadPriority, RaisingFollowsTheRightToRaise) {
    Worker w;
    const pid_t tid = w.Started();
    for (int level :
         {THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_TIME_CRITICAL}) {
        // Read anew in each round, because an earlier raise may have succeeded. With a base of 0
        // and a limit of 30, levels down to -10 are granted and TIME_CRITICAL is refused, so the
        // thread must then still be at -10 and HIGHEST.
        const int before = KernelNice(tid);
        const int before_level = GetThreadPriority(w.thread);
        SetLastError(0);
        if (MayRaiseTo(ExpectedNice(level))) {
            EXPECT_TRUE(SetThreadPriority(w.thread, level)) << level;
            EXPECT_EQ(KernelNice(tid), ExpectedNice(level)) << level;
            EXPECT_EQ(GetThreadPriority(w.thread), level) << level;
        } else {
            EXPECT_FALSE(SetThreadPriority(w.thread, level)) << level;
            EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD) << level;
            EXPECT_EQ(KernelNice(tid), before) << level;
            EXPECT_EQ(GetThreadPriority(w.thread), before_level) << level;
        }
    }
}

TEST(ThreadPriority, ReadBackFromTheSystem) {
    if (!LevelsApart()) GTEST_SKIP() << "the process runs at a high nice value";
    Worker w;
    const pid_t tid = w.Started();
    EXPECT_EQ(GetThreadPriority(w.thread), THREAD_PRIORITY_NORMAL);
    // Changed behind the layer's back: the level nearest the kernel's value.
    ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(tid), ExpectedNice(-1) + 1), 0);
    // At a base of 0 the kernel's value is now 6, one away from BELOW_NORMAL (5) and four away
    // from LOWEST (10). A level merely remembered from earlier would still read NORMAL.
    EXPECT_EQ(GetThreadPriority(w.thread), THREAD_PRIORITY_BELOW_NORMAL);
    ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 19), 0);
    EXPECT_EQ(GetThreadPriority(w.thread), THREAD_PRIORITY_IDLE);
}

TEST(ThreadPriority, SuspendedCallingAndEndedThreads) {
    // Set before the thread ran its first line: it starts with the nice value.
    {
        Worker w(CREATE_SUSPENDED);
        // There is no running code yet to take the change, so it has to be in force by the time
        // Body records nice_at_start.
        EXPECT_TRUE(SetThreadPriority(w.thread, THREAD_PRIORITY_LOWEST));
        EXPECT_EQ(ResumeThread(w.thread), 1u);
        const pid_t tid = w.Started();
        EXPECT_EQ(w.nice_at_start.load(), ExpectedNice(THREAD_PRIORITY_LOWEST));
        EXPECT_EQ(KernelNice(tid), ExpectedNice(THREAD_PRIORITY_LOWEST));
    }
    // The calling thread through its pseudo handle (a thread the layer did not start).
    std::thread([] {
        // Done on a short-lived thread, because a process without the right to raise could not
        // bring the test's own thread back to normal afterwards.
        EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL));
        EXPECT_EQ(KernelNice(gettid()), ExpectedNice(THREAD_PRIORITY_BELOW_NORMAL));
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_BELOW_NORMAL);
    }).join();
    // An ended thread keeps the level as an attribute; its old id is not touched.
    HANDLE done = CreateThread(
        nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(done, kLong), WAIT_OBJECT_0);
    EXPECT_TRUE(SetThreadPriority(done, THREAD_PRIORITY_LOWEST));
    EXPECT_EQ(GetThreadPriority(done), THREAD_PRIORITY_LOWEST);
    CloseHandle(done);
    SetLastError(0);
    EXPECT_FALSE(SetThreadPriority(nullptr, THREAD_PRIORITY_NORMAL));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Failure is reported through a special return value, since zero is the valid level NORMAL.
    EXPECT_EQ(GetThreadPriority(nullptr), THREAD_PRIORITY_ERROR_RETURN);
}

TEST(StoppableThread, StopsAndJoins) {
    std::atomic<int> rounds{0};
    HANDLE work = CreateSemaphoreW(nullptr, 0, 1000, nullptr);
    {
        plat::StoppableThread t;
        // The body receives the stop event and puts it first in the array, so a stop request wins
        // when both objects are signalled. It counts a round for each unit of work taken and
        // returns 5 as soon as the wait gives index 0.
        ASSERT_TRUE(t.start([&](HANDLE stop) -> DWORD {
            HANDLE both[] = {stop, work};
            while (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) ++rounds;
            return 5;
        }));
        // Nobody has asked the thread to stop, so a join with no waiting time must report that it
        // is still running.
        EXPECT_FALSE(t.join(0));
        ReleaseSemaphore(work, 3, nullptr);
        EXPECT_TRUE(t.stop(kLong));
        DWORD code = 0;
        // The handle remains usable after stop, which allows the exit code to be read until t
        // leaves scope.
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
    // The thread waits on the stop event without a limit, so success here shows that the helper
    // signalled the event as well as waiting for the thread.
    EXPECT_TRUE(plat::stop_and_join(stop, t, kLong));
    for (HANDLE h : {stop, t, work}) CloseHandle(h);
}

TEST(CriticalSection, ReentrantAndExclusiveAcrossThreads) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    // The section is now entered twice, so it takes two leaves before another thread can get in.
    EXPECT_TRUE(TryEnterCriticalSection(&cs));  // re-entry by the holder
    auto other_can_enter = [&] {
        BOOL got = FALSE;
        // The attempt needs a thread of its own: the holder would simply re-enter and learn
        // nothing. The join makes it valid to read got afterwards, and a successful entry is
        // undone before the thread ends.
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

    // Reuses the storage, which is allowed because the section was deleted just before.
    EXPECT_TRUE(InitializeCriticalSectionAndSpinCount(&cs, 4000));
    EnterCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    DeleteCriticalSection(&cs);
}

TEST(Time, ClocksAgree) {
    LARGE_INTEGER f{}, a{}, b{};
    ASSERT_TRUE(QueryPerformanceFrequency(&f));
    // One count is one nanosecond at this frequency.
    EXPECT_EQ(f.QuadPart, 1000000000);
    ASSERT_TRUE(QueryPerformanceCounter(&a));
    const ULONGLONG t64 = GetTickCount64();
    const DWORD t32 = GetTickCount();
    ASSERT_TRUE(QueryPerformanceCounter(&b));
    EXPECT_GE(b.QuadPart, a.QuadPart);
    // The subtraction is modulo 2^32, so it survives the wrap of the 32-bit counter: 1 minus
    // 0xFFFFFFFF gives 2. It relies on t32 being read after t64, as a slightly negative difference
    // would turn into a huge one.
    EXPECT_LE(t32 - static_cast<DWORD>(t64), 1000u);

    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    const std::time_t now = std::time(nullptr);
    // FILETIME counts 100-nanosecond units from 1601 in two halves. Joining them, subtracting the
    // distance to 1970 and dividing by ten million gives Unix seconds; the two seconds of
    // tolerance cover the separate clock readings.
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
    // Around New Year the time zone can put the local date in the neighbouring year, so a
    // difference of one is accepted.
    EXPECT_LE(std::abs(lt.wYear - st.wYear), 1);
}

}  // namespace
