
/*
 * Exercises the Win32 window, message queue, sent message, wait and timer calls that
 * platform/user.h offers, together with the layer's own time scale and slow-handling reports. Most
 * cases create windows through make_window, whose procedure hands messages to a std::function, so
 * a test can record what arrived, on which thread and in what order. LoopThread supplies a second
 * thread that pumps its own window; Latch and condition variables order the threads, and joins or
 * completed sends come before their results are read. Last-error codes belong to a thread, so they
 * are read on the thread that made the failing call.
 */
#include "platform/user.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel.h"

namespace {

DWORD this_tid() {
    return GetCurrentThreadId();
}

// A bound for waits that should end at once; reaching it is a failure, not a path.
constexpr auto kSafety = std::chrono::seconds(30);

// Dispatches the calling thread's messages until done() holds; false when it does not
// within kSafety.
bool pump_until(const std::function<bool()>& done) {
    // The deadline is fixed once, so time spent inside dispatched handlers counts against the same
    // 30 seconds as the waits do.
    const auto deadline = std::chrono::steady_clock::now() + kSafety;
    MSG m;
    while (!done()) {
        if (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageW(&m);
            continue;
        }
        // The cast rounds towards zero: with 400 microseconds left the count is 0 and the wait has
        // run out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // MWMO_INPUTAVAILABLE makes the wait end for input that is already queued, even if an
        // earlier peek has looked at it. Without the flag such a message could leave this thread
        // asleep until the deadline.
        MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left.count()), QS_ALLINPUT,
                                    MWMO_INPUTAVAILABLE);
    }
    return true;
}

// A one-shot flag that threads can wait on.
class Latch {
public:
    // The flag changes under the mutex, so a waiter cannot miss it between testing the predicate
    // and going to sleep. Nothing clears it again: a wait that starts after set() returns true at
    // once.
    void set() {
        std::lock_guard lock(m_);
        set_ = true;
        cv_.notify_all();
    }
    // Returns false when kSafety passes without a set(). The predicate absorbs spurious wake-ups.
    bool wait() {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, kSafety, [&] { return set_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool set_ = false;
};

// A procedure that forwards to a std::function kept in the window's user data.
using Handler = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

// The Handler pointer travels from CreateWindowExW's last argument through lpCreateParams into
// GWLP_USERDATA, where later messages find it. The window keeps a bare pointer, so the Handler
// must outlive the window.
LRESULT CALLBACK HandlerProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
        SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    // Looked up after the store above, so the handler sees WM_NCCREATE itself as well. With no
    // handler, or an empty one, the message falls through to the default procedure.
    auto* fn = reinterpret_cast<Handler*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    if (fn && *fn) return (*fn)(h, msg, wp, lp);
    return DefWindowProcW(h, msg, wp, lp);
}

const WCHAR* handler_class() {
    // A static initialised by a lambda registers the class once, even when several threads make
    // their first window together; the others wait for the initialisation to finish. A second
    // registration of the same name and module would fail.
    static const WCHAR* name = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = HandlerProc;
        wc.lpszClassName = u"VxTestHandler";
        EXPECT_NE(RegisterClassExW(&wc), 0);
        return u"VxTestHandler";
    }();
    return name;
}

// Passes fn as the creation parameter, which HandlerProc picks up; null gives a window with
// default behaviour. The window belongs to the calling thread, and that thread has to pump and
// destroy it.
HWND make_window(Handler* fn, HWND parent = nullptr, DWORD style = 0) {
    // HWND_MESSAGE is a marker for message-only windows, not a real parent, so such a window does
    // not become a child.
    if (parent && parent != HWND_MESSAGE) style |= WS_CHILD;
    return CreateWindowExW(0, handler_class(), u"test", style, 0, 0, 10, 10, parent, nullptr,
                           nullptr, fn);
}

// A thread that owns a window and serves it with a message loop until WM_QUIT.
class LoopThread {
public:
    // Returns once the window exists, so hwnd() and tid() can be read without a lock afterwards.
    // before_loop runs after that point and may block on something the creator does later; were it
    // run before ready is set, both threads would wait for each other. It is captured by value
    // because it can still be running when the constructor has returned.
    explicit LoopThread(Handler fn, std::function<void()> before_loop = {}) : fn_(std::move(fn)) {
        std::promise<void> ready;
        auto f = ready.get_future();
        thread_ = std::thread([this, &ready, before_loop] {
            tid_ = this_tid();
            hwnd_ = make_window(&fn_);
            ready.set_value();
            if (before_loop) before_loop();
            // The loop tests for > 0 because GetMessageW gives 0 for WM_QUIT but -1 for an error;
            // a plain truth test would keep looping on the error.
            MSG m;
            while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
        });
        f.wait();
    }
    ~LoopThread() { stop(); }
    // WM_QUIT is posted behind what is already in the queue, so earlier posts are dispatched
    // before the loop ends. After the join, data the handler wrote can be read without a lock. The
    // joinable test makes a second call, such as the destructor's after an explicit stop(), do
    // nothing.
    void stop() {
        if (!thread_.joinable()) return;
        PostThreadMessageW(tid_, WM_QUIT, 0, 0);
        thread_.join();
    }
    HWND hwnd() const { return hwnd_; }
    DWORD tid() const { return tid_; }

private:
    // The window holds the address of this member, so it is filled before the thread starts, and
    // the destructor joins the thread before it goes.
    Handler fn_;
    HWND hwnd_ = nullptr;
    DWORD tid_ = 0;
    std::thread thread_;
};

// ---- Posting ----------------------------------------------------------------------

TEST(PostMessage, PerSenderOrderAndDispatchOnOwnerThreadOnly) {
    constexpr int kSenders = 4;
    constexpr int kEach = 2000;
    std::mutex mu;
    std::condition_variable cv;
    // Indexed by sender, which travels in wParam, while lParam carries the sequence number. mu
    // guards this and count.
    std::vector<std::vector<LPARAM>> seen(kSenders);
    int count = 0;
    std::atomic<int> wrong_thread{0};
    DWORD owner = 0;

    // Declared after the data its handler captures, so it is destroyed, and its thread joined,
    // before that data goes.
    LoopThread loop([&](HWND h, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
        if (msg != WM_APP) return DefWindowProcW(h, msg, wp, lp);
        // Reading owner needs no lock: it is written before the first sender starts, and messages
        // that arrive during creation return on the line above.
        if (this_tid() != owner) ++wrong_thread;
        std::lock_guard lock(mu);
        seen[wp].push_back(lp);
        if (++count == kSenders * kEach) cv.notify_all();
        return 0;
    });
    owner = loop.tid();

    std::vector<std::thread> senders;
    // The senders post 4 * 2000 = 8000 messages, which may all be waiting at once if the owner is
    // slow, so the product has to stay within the queue's limit.
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int i = 0; i < kEach; ++i) ASSERT_TRUE(PostMessageW(loop.hwnd(), WM_APP, s, i));
        });
    }
    // Joining shows that the posts were made, not that they were handled; the wait on count below
    // covers the handling.
    for (auto& t : senders) t.join();
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, kSafety, [&] { return count == kSenders * kEach; }));
    }
    EXPECT_EQ(wrong_thread.load(), 0);
    for (int s = 0; s < kSenders; ++s) {
        ASSERT_EQ(seen[s].size(), static_cast<std::size_t>(kEach));
        // Order is promised per sender only. Messages of different senders may interleave in any
        // way, so nothing compares one row with another.
        for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[s][i], i) << "sender " << s;
    }
}

// The queue starts as WM_APP+1, WM_USER, WM_APP+2 for the window, then WM_APP+3 for the thread.
// The filtered peeks take WM_APP+1 and WM_APP+3 out of it, which leaves WM_USER at the head and
// WM_APP+2 behind it when the window is destroyed.
TEST(PostMessage, FailsForDeadWindowAndKeepsFifoWithFilters) {
    HWND h = make_window(nullptr);
    ASSERT_NE(h, nullptr);
    for (UINT m : {WM_APP + 1, WM_USER, WM_APP + 2}) ASSERT_TRUE(PostMessageW(h, m, 0, 0));
    ASSERT_TRUE(PostThreadMessageW(this_tid(), WM_APP + 3, 0, 0));

    MSG m;
    // A range filter takes the first matching message; the rest keep their order.
    ASSERT_TRUE(PeekMessageW(&m, nullptr, WM_APP, WM_APP + 0x10, PM_REMOVE));
    EXPECT_EQ(m.message, WM_APP + 1u);
    // Window -1 takes thread messages only.
    ASSERT_TRUE(PeekMessageW(&m, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, WM_APP + 3u);
    EXPECT_EQ(m.hwnd, nullptr);
    ASSERT_TRUE(PeekMessageW(&m, h, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(m.message, WM_USER);
    EXPECT_EQ(m.hwnd, h);

    ASSERT_TRUE(DestroyWindow(h));
    // Posted messages of a destroyed window are gone with it.
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    // Clearing the code first proves that the failing call set it, rather than some earlier one.
    SetLastError(0);
    EXPECT_FALSE(PostMessageW(h, WM_APP, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(IsWindow(h));
    EXPECT_FALSE(DestroyWindow(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    // A new window never gets the dead handle.
    HWND again = make_window(nullptr);
    EXPECT_NE(again, h);
    DestroyWindow(again);
}

// A range takes the messages from its bottom to its top, both included; a bottom of 0 is
// a bound like any other, and only 0 to 0 takes everything.
TEST(PostMessage, RangeFiltersTakeOnlyTheirRange) {
    HWND h = make_window(nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(PostMessageW(h, WM_APP + 5, 0, 0));
    struct Case {
        UINT min, max;
        bool takes;
    };
    const Case cases[] = {
        {0, WM_APP + 4, false}, {WM_APP + 6, WM_APP + 9, false}, {WM_APP + 5, WM_APP + 5, true},
        {0, WM_APP + 5, true},  {WM_APP, WM_APP + 9, true},      {0, 0, true},
    };
    MSG m;
    // PM_NOREMOVE leaves the single message in place, so each row is tried against the same queue.
    // The row 0 to WM_APP+4 is the telling one: if a bottom of 0 meant no filter, it would take
    // WM_APP+5.
    for (const Case& c : cases) {
        EXPECT_EQ(PeekMessageW(&m, nullptr, c.min, c.max, PM_NOREMOVE) != FALSE, c.takes)
            << std::hex << c.min << ".." << c.max;
    }
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, WM_APP + 5u);
    DestroyWindow(h);
}

TEST(PostMessage, QueueHoldsTenThousandThenQuotaError) {
    HWND h = make_window(nullptr);
    ASSERT_NE(h, nullptr);
    // wParam carries the index, so the first message removed below can be recognised as the
    // oldest.
    for (std::size_t i = 0; i < plat::posted_message_limit; ++i) {
        ASSERT_TRUE(PostMessageW(h, WM_APP, i, 0)) << i;
    }
    SetLastError(0);
    EXPECT_FALSE(PostMessageW(h, WM_APP, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
    // Thread messages count against the same limit as window messages, so the full queue refuses
    // this one too.
    EXPECT_FALSE(PostThreadMessageW(this_tid(), WM_APP, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);

    MSG m;
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.wParam, 0u);
    EXPECT_TRUE(PostMessageW(h, WM_APP, 1, 0));  // room for one again
    // Starts at 1 for the message already removed. With a limit of L, L - 1 are left and one more
    // was posted, so the loop adds L and the total is L + 1; the two refused posts left no trace.
    std::size_t n = 1;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) ++n;
    EXPECT_EQ(n, plat::posted_message_limit + 1);
    DestroyWindow(h);
}

// A thread has no message queue until it makes a call that needs one. The latches hold the target
// thread before its first peek while the early post is tried, then hold the test until the queue
// exists.
TEST(PostThreadMessage, NeedsTheTargetQueue) {
    Latch has_tid, posted_early, has_queue, done;
    std::atomic<DWORD> tid{0};
    std::vector<UINT> got;
    std::thread t([&] {
        tid = this_tid();
        has_tid.set();
        posted_early.wait();
        MSG m;
        PeekMessageW(&m, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // makes the queue
        has_queue.set();
        while (GetMessageW(&m, nullptr, 0, 0) > 0) got.push_back(m.message);
        // The loop ends on WM_QUIT without recording it, but m still holds that message, so it is
        // added here and shows up last in got.
        got.push_back(m.message);
    });
    ASSERT_TRUE(has_tid.wait());
    SetLastError(0);
    EXPECT_FALSE(PostThreadMessageW(tid, WM_APP, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
    posted_early.set();
    ASSERT_TRUE(has_queue.wait());
    EXPECT_TRUE(PostThreadMessageW(tid, WM_APP + 7, 0, 0));
    // A WM_QUIT posted this way is an ordinary entry in the queue, so it arrives behind WM_APP+7.
    EXPECT_TRUE(PostThreadMessageW(tid, WM_QUIT, 3, 0));
    t.join();
    EXPECT_EQ(got, (std::vector<UINT>{WM_APP + 7, WM_QUIT}));
    // The queue ends with its thread.
    EXPECT_FALSE(PostThreadMessageW(tid, WM_APP, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

// ---- WM_QUIT ------------------------------------------------------------------------

TEST(Quit, ComesAfterPostedMessagesAndBeforeTimers) {
    HWND h = make_window(nullptr);
    ASSERT_TRUE(PostMessageW(h, WM_APP, 1, 0));
    // Records a quit request instead of queueing a message: WM_QUIT is produced once no posted
    // message is left. That is why message 2, posted after the request, still comes before it.
    PostQuitMessage(42);
    ASSERT_TRUE(PostMessageW(h, WM_APP, 2, 0));

    MSG m;
    ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), 1);
    EXPECT_EQ(m.wParam, 1u);
    // Peeking does not consume the quit request.
    ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), 1);
    EXPECT_EQ(m.wParam, 2u);
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(m.message, WM_QUIT);
    // Returns 0 and clears the request, so the peek after it finds nothing. The exit code 42
    // arrives in wParam.
    EXPECT_EQ(GetMessageW(&m, nullptr, 0, 0), 0);
    EXPECT_EQ(m.message, WM_QUIT);
    EXPECT_EQ(m.wParam, 42u);
    EXPECT_EQ(m.hwnd, nullptr);
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));  // consumed
    DestroyWindow(h);
}

// An error is -1, which is nonzero and so would count as success in a bare truth test; this is why
// the message loops here compare with > 0.
TEST(GetMessage, ReportsErrorsAsMinusOne) {
    MSG m;
    EXPECT_EQ(GetMessageW(&m, reinterpret_cast<HWND>(0x12345678), 0, 0), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(GetMessageW(nullptr, nullptr, 0, 0), -1);
    // A window of another thread is not the caller's to pump.
    LoopThread other(
        [](HWND h, UINT msg, WPARAM wp, LPARAM lp) { return DefWindowProcW(h, msg, wp, lp); });
    EXPECT_EQ(GetMessageW(&m, other.hwnd(), 0, 0), -1);
    // Built by hand, since no retrieval call hands a thread a message for another thread's window.
    // Dispatch must refuse it, or the procedure would run on the wrong thread.
    m = MSG{other.hwnd(), WM_APP, 0, 0, 0, {0, 0}, 0};
    EXPECT_EQ(DispatchMessageW(&m), 0);
    EXPECT_EQ(GetLastError(), ERROR_WINDOW_OF_OTHER_THREAD);
}

// ---- SendMessage ---------------------------------------------------------------------

TEST(SendMessage, SameThreadCallsTheProcedureDirectly) {
    DWORD ran_on = 0;
    Handler fn = [&](HWND h, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
        if (msg != WM_APP) return DefWindowProcW(h, msg, wp, lp);
        ran_on = this_tid();
        return static_cast<LRESULT>(wp + lp);
    };
    HWND h = make_window(&fn);
    EXPECT_EQ(SendMessageW(h, WM_APP, 40, 2), 42);
    EXPECT_EQ(ran_on, this_tid());
    DWORD_PTR r = 0;
    // The return value tells whether the message was handled; the procedure's own result, 1 + 2 =
    // 3, comes back through r.
    EXPECT_TRUE(SendMessageTimeoutW(h, WM_APP, 1, 2, SMTO_NORMAL, 10, &r));
    EXPECT_EQ(r, 3u);
    DestroyWindow(h);
    EXPECT_EQ(SendMessageW(h, WM_APP, 1, 1), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST(SendMessage, AcrossThreadsRunsOnOwnerAndServesTheWaitingSender) {
    // The sender's own window gets a message sent back from inside the owner's
    // procedure; that only completes if the waiting sender serves it.
    DWORD caller = this_tid();
    DWORD back_ran_on = 0;
    Handler back = [&](HWND h, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
        if (msg != WM_APP + 1) return DefWindowProcW(h, msg, wp, lp);
        back_ran_on = this_tid();
        return 7;
    };
    HWND mine = make_window(&back);
    DWORD owner_ran_on = 0;
    LoopThread loop([&](HWND h, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
        if (msg != WM_APP) return DefWindowProcW(h, msg, wp, lp);
        owner_ran_on = this_tid();
        // The owner is itself blocked here until the first sender runs the nested call, so two
        // threads wait on each other's windows at the same time.
        return static_cast<LRESULT>(wp) * 10 + SendMessageW(mine, WM_APP + 1, 0, 0);
    });
    // The owner computes 5 * 10 and adds the 7 that comes back from this thread's window, giving
    // 57. The plain variables may be read afterwards because the send returns only when the
    // owner's procedure has finished.
    EXPECT_EQ(SendMessageW(loop.hwnd(), WM_APP, 5, 0), 57);
    EXPECT_EQ(owner_ran_on, loop.tid());
    EXPECT_EQ(back_ran_on, caller);
    DestroyWindow(mine);
}

TEST(SendMessage, SentMessagesGoBeforePostedOnes) {
    std::vector<UINT> order;
    Latch queued;
    LoopThread loop(
        [&](HWND h, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
            if (msg >= WM_APP && msg <= WM_APP + 2) order.push_back(msg);
            return DefWindowProcW(h, msg, wp, lp);
        },
        [&] { queued.wait(); });  // the owner pumps only once all are queued
    ASSERT_TRUE(PostMessageW(loop.hwnd(), WM_APP, 0, 0));
    // Returns without waiting for the window's procedure; the owner is still held in before_loop,
    // so a waiting send would block here.
    ASSERT_TRUE(plat::send_notify_message(loop.hwnd(), WM_APP + 1, 0, 0));
    ASSERT_TRUE(plat::send_notify_message(loop.hwnd(), WM_APP + 2, 0, 0));
    queued.set();
    // Stopping posts WM_QUIT behind WM_APP, so the posted message is still dispatched, and the
    // join makes order readable without a lock.
    loop.stop();
    EXPECT_EQ(order, (std::vector<UINT>{WM_APP + 1, WM_APP + 2, WM_APP}));
}

TEST(SendMessage, TimeoutAndBlockFlags) {
    Latch release, entered;
    LoopThread loop([&](HWND h, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
        if (msg == WM_APP) {
            entered.set();
            release.wait();
            return 1;
        }
        if (msg == WM_APP + 1) return 2;
        return DefWindowProcW(h, msg, wp, lp);
    });
    // Keeps the owner inside its WM_APP handler, so it cannot serve a second message until release
    // is set. The send needs a thread of its own because it blocks for just as long.
    std::thread busy([&] { SendMessageW(loop.hwnd(), WM_APP, 0, 0); });
    ASSERT_TRUE(entered.wait());
    // At this scale the 10000 ms bound passes in about 10 ms. The latches wait through the
    // standard library, so their 30 seconds are not shortened with it.
    plat::set_time_scale(0.001);  // the owner is busy: let a 10 s bound pass at once
    DWORD_PTR r = 99;
    SetLastError(0);
    EXPECT_FALSE(SendMessageTimeoutW(loop.hwnd(), WM_APP + 1, 0, 0, SMTO_BLOCK, 10000, &r));
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    // A time-out leaves the result variable as it was, so the 99 put there beforehand survives.
    EXPECT_EQ(r, 99u);
    plat::set_time_scale(1.0);
    // Releasing the owner and joining the busy sender come before the last call, which then finds
    // an owner that pumps again.
    release.set();
    busy.join();
    EXPECT_TRUE(SendMessageTimeoutW(loop.hwnd(), WM_APP + 1, 0, 0, SMTO_NORMAL, 30000, &r));
    EXPECT_EQ(r, 2u);
}

// A sender must not hang on a thread that has gone. The owner's wait reports the sent message
// without calling the procedure, and the thread then ends with the message pending; the send comes
// back with 0 and ran stays false.
TEST(SendMessage, OwnerThreadEndingUnblocksTheSender) {
    bool ran = false;
    Handler fn = [&](HWND h, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
        if (msg != WM_APP) return DefWindowProcW(h, msg, wp, lp);
        ran = true;
        return 5;
    };
    Latch made;
    HWND h = nullptr;
    std::thread owner([&] {
        h = make_window(&fn);
        made.set();
        // Ends once the message is in its queue, without serving it.
        EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, QS_SENDMESSAGE, 0),
                  WAIT_OBJECT_0);
    });
    ASSERT_TRUE(made.wait());
    EXPECT_EQ(SendMessageW(h, WM_APP, 0, 0), 0);
    owner.join();
    EXPECT_FALSE(ran);
    EXPECT_FALSE(IsWindow(h));
}

// ---- Waiting on handles and input -----------------------------------------------------

TEST(MsgWait, HandlesOrNewInput) {
    // Manual reset: once set, the event stays signalled through later waits until ResetEvent, so
    // the steps below set and reset it on purpose.
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(ev, nullptr);
    HWND h = make_window(nullptr);

    // A post from another thread is new input.
    std::thread poster([&] { PostMessageW(h, WM_APP, 0, 0); });
    // With one handle, WAIT_OBJECT_0 means the event and WAIT_OBJECT_0 + 1, the index just past
    // the handles, means input.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, INFINITE, QS_POSTMESSAGE),
              WAIT_OBJECT_0 + 1);
    poster.join();

    // Input the thread has looked at is not new: now the handle ends the wait.
    MSG m;
    // Peeking without removal marks the message as seen but keeps it queued. The waits below need
    // both: it no longer counts as new, yet it still satisfies MWMO_INPUTAVAILABLE.
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE));
    std::thread setter([&] { SetEvent(ev); });
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0);
    setter.join();
    // Left signalled, the event would end the next wait by itself and hide whether queued input
    // counts.
    ResetEvent(ev);
    // ... unless any waiting input counts.
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &ev, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE),
              WAIT_OBJECT_0 + 1);

    // Input outside the mask does not end the wait (time-outs through the time scale).
    plat::set_time_scale(0.001);
    // The posted message is still queued, but the mask asks for sent messages only. The 10000 ms
    // bound passes in about 10 ms at this scale; both forms are tried, with a handle and with
    // none.
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &ev, 10000, QS_SENDMESSAGE, MWMO_INPUTAVAILABLE),
              WAIT_TIMEOUT);
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 10000, QS_SENDMESSAGE, MWMO_INPUTAVAILABLE),
              WAIT_TIMEOUT);
    plat::set_time_scale(1.0);

    // A timer that elapses is input.
    ASSERT_TRUE(SetTimer(h, 1, 10, nullptr));
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, INFINITE, QS_TIMER), WAIT_OBJECT_0 + 1);
    KillTimer(h, 1);

    // Wait-all: the handle and new input together.
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE));
    SetEvent(ev);
    std::thread poster2([&] { PostMessageW(h, WM_APP, 1, 0); });
    // Passing TRUE asks for the event and new input at once, so the set event alone does not end
    // the wait. Success is WAIT_OBJECT_0, not the input index.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, TRUE, INFINITE, QS_POSTMESSAGE), WAIT_OBJECT_0);
    poster2.join();

    // Input takes one of the wait slots, so at most MAXIMUM_WAIT_OBJECTS - 1 handles are allowed.
    // The full count is refused as a bad parameter.
    HANDLE many[MAXIMUM_WAIT_OBJECTS] = {};
    EXPECT_EQ(MsgWaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many, FALSE, 0, QS_ALLINPUT),
              WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(ev);
    DestroyWindow(h);
}

// ---- Notifications from outside the owner thread --------------------------------------

TEST(Notify, CopiesTheRecordForTheCall) {
    // A promise takes one value: a second matching arrival would make set_value throw inside the
    // procedure.
    std::promise<std::u16string> got;
    LoopThread loop([&](HWND h, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
        if (msg == WM_DEVICECHANGE && wp == DBT_DEVICEARRIVAL) {
            auto* hdr = reinterpret_cast<DEV_BROADCAST_HDR*>(lp);
            // The header is the common start of the device records; its type has to be checked
            // before the pointer is read as the longer interface record.
            if (hdr && hdr->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
                auto* di = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(lp);
                got.set_value(di->dbcc_name);
            }
            return TRUE;
        }
        return DefWindowProcW(h, msg, wp, lp);
    });
    const std::u16string path = u"\\\\?\\hid#vid_05e0&pid_1300#1";
    // The structure ends in a name array of nominal length one, so the size is counted from the
    // name's offset instead of with sizeof. The path has 27 characters, so (27 + 1) * 2 = 56 bytes
    // follow the fixed part, terminator included.
    std::vector<std::byte> block(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) +
                                 (path.size() + 1) * sizeof(WCHAR));
    auto* di = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(block.data());
    di->dbcc_size = static_cast<DWORD>(block.size());
    di->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    std::memcpy(di->dbcc_name, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    // Passing the size lets the layer copy the block, and the handler's lParam then points at a
    // copy instead of at this vector.
    ASSERT_TRUE(plat::send_notify_message(loop.hwnd(), WM_DEVICECHANGE, DBT_DEVICEARRIVAL,
                                          block.data(), block.size()));
    std::fill(block.begin(), block.end(), std::byte{0});  // the caller's block is free at once
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(kSafety), std::future_status::ready);
    EXPECT_EQ(f.get(), path);
    loop.stop();
    // The window went with its thread, so a notification to it is refused.
    EXPECT_FALSE(plat::send_notify_message(loop.hwnd(), WM_DEVICECHANGE, 0, 0));
}

// ---- Windows ------------------------------------------------------------------------------

TEST(Window, CreationMessagesAndCreateParams) {
    std::vector<UINT> seen;
    LPVOID params_in_nccreate = nullptr, params_in_create = nullptr;
    Handler fn = [&](HWND h, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
        seen.push_back(msg);
        if (msg == WM_NCCREATE)
            params_in_nccreate = reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams;
        if (msg == WM_CREATE)
            params_in_create = reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams;
        return DefWindowProcW(h, msg, wp, lp);
    };
    // The window procedure reads the handler from lpCreateParams; keep &fn there and
    // check that it is the same pointer in both creation messages.
    HWND h = make_window(&fn);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(params_in_nccreate, &fn);
    EXPECT_EQ(params_in_create, &fn);
    // Checked before DestroyWindow, so the list holds the creation messages and nothing else.
    EXPECT_EQ(seen, (std::vector<UINT>{WM_NCCREATE, WM_CREATE}));
    EXPECT_EQ(GetWindowThreadProcessId(h, nullptr), this_tid());
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    EXPECT_EQ(pid, GetCurrentProcessId());
    // ShowWindow returns whether the window was visible before, not whether it succeeded; this one
    // was created without WS_VISIBLE, so FALSE is right.
    EXPECT_FALSE(ShowWindow(h, SW_HIDE));
    EXPECT_TRUE(UpdateWindow(h));
    DestroyWindow(h);
}

// Lets WM_NCCREATE through to the default procedure and turns down WM_CREATE, which makes the
// creating call return null. LongPtrSlots also uses it as a replacement procedure with an answer
// it can recognise.
LRESULT CALLBACK RefuseCreate(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_CREATE) return -1;
    return DefWindowProcW(h, msg, wp, lp);
}

TEST(Window, ClassesArePerModuleAndCreationCanBeRefused) {
    // Makes distinct module handles out of plain numbers. They serve as keys that keep class names
    // apart.
    auto module = [](int n) { return reinterpret_cast<HINSTANCE>(static_cast<ULONG_PTR>(n)); };
    WNDCLASSEXA a{};
    a.cbSize = sizeof a;
    a.style = CS_HREDRAW | CS_VREDRAW;
    a.lpfnWndProc = DefWindowProcA;
    a.hInstance = module(0x1000);
    a.hIcon = LoadIconA(nullptr, IDI_APPLICATION);
    a.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    a.lpszClassName = "PnPHandler";
    EXPECT_NE(a.hIcon, nullptr);
    EXPECT_NE(a.hCursor, nullptr);
    ATOM first = RegisterClassExA(&a);
    ASSERT_NE(first, 0);
    EXPECT_EQ(RegisterClassExA(&a), 0);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
    // Another module may register the same name with its own procedure.
    a.hInstance = module(0x2000);
    a.lpfnWndProc = RefuseCreate;
    EXPECT_NE(RegisterClassExA(&a), 0);
    // The name is already taken in module 0x2000, yet the expected error is the one for a bad
    // parameter: the size is judged before the duplicate name.
    a.cbSize = 48;
    EXPECT_EQ(RegisterClassExA(&a), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // Class names match without regard to case, so the lower-case spelling finds the class.
    HWND ok = CreateWindowExA(WS_EX_LEFT, "pnphandler", "PnPHandler-Dummy Window", 0, 0, 0, 640,
                              480, nullptr, nullptr, module(0x1000), nullptr);
    ASSERT_NE(ok, nullptr);
    // Shows that the module chose the class: the same name in module 0x2000 would have given
    // RefuseCreate.
    EXPECT_EQ(GetWindowLongPtrW(ok, GWLP_WNDPROC), reinterpret_cast<LONG_PTR>(&DefWindowProcA));
    // The wide call finds a class registered through the ANSI one; names are shared between the
    // two forms.
    HWND refused = CreateWindowExW(0, u"PnPHandler", u"x", 0, 0, 0, 1, 1, nullptr, nullptr,
                                   module(0x2000), nullptr);
    EXPECT_EQ(refused, nullptr);
    // By atom, too.
    HWND by_atom = CreateWindowExW(0, MAKEINTATOM(first), u"", 0, 0, 0, 1, 1, nullptr, nullptr,
                                   module(0x1000), nullptr);
    EXPECT_NE(by_atom, nullptr);

    // A class cannot go while a window of it exists, so both windows are destroyed before the next
    // attempt.
    EXPECT_FALSE(UnregisterClassW(u"PnPHandler", module(0x1000)));
    EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
    DestroyWindow(ok);
    DestroyWindow(by_atom);
    EXPECT_TRUE(UnregisterClassW(u"PnPHandler", module(0x1000)));
    // Module 0x2000 still has a class of this name; the lookup must not reach across to it.
    EXPECT_FALSE(UnregisterClassW(u"PnPHandler", module(0x1000)));
    EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);
    EXPECT_EQ(
        CreateWindowExW(0, u"NoSuchClass", u"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr),
        nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
    // Succeeds with no DestroyWindow before it, so the refused creation left no window behind in
    // that class.
    EXPECT_TRUE(UnregisterClassW(u"PNPHANDLER", module(0x2000)));
}

TEST(Window, AGlobalClassMayShareItsNameOnlyWithOtherModulesOwnClasses) {
    auto module = [](int n) { return reinterpret_cast<HINSTANCE>(static_cast<ULONG_PTR>(n)); };
    WNDCLASSEXW w{};
    w.cbSize = sizeof w;
    w.lpfnWndProc = DefWindowProcW;
    w.hInstance = module(0x3000);
    w.lpszClassName = u"SharedClassName";
    ASSERT_NE(RegisterClassExW(&w), 0);
    // Another module's global class of the same name is its own class.
    w.style = CS_GLOBALCLASS;
    w.hInstance = module(0x4000);
    EXPECT_NE(RegisterClassExW(&w), 0);
    // A second global class of that name is refused, whatever its module.
    w.hInstance = module(0x5000);
    // The style is still CS_GLOBALCLASS from the step before, so this is the second global class
    // of the name. As it was refused, there are two registrations to undo below, not three.
    EXPECT_EQ(RegisterClassExW(&w), 0);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
    EXPECT_TRUE(UnregisterClassW(u"SharedClassName", module(0x4000)));
    EXPECT_TRUE(UnregisterClassW(u"SharedClassName", module(0x3000)));
}
TEST(Window, LongPtrSlots) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    // Sixteen extra bytes hold two 8-byte slots, at offsets 0 and 8. Index 9 would need bytes 9 to
    // 16, one past the end at 15.
    wc.cbWndExtra = 16;
    wc.lpszClassName = u"VxExtra";
    ASSERT_NE(RegisterClassW(&wc), 0);
    HWND h = CreateWindowExW(0, u"VxExtra", u"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    struct Case {
        int index;
        LONG_PTR value;
    };
    for (Case c : {Case{GWLP_USERDATA, 0x1234}, Case{0, -5}, Case{8, 77}, Case{GWLP_ID, 3}}) {
        // SetWindowLongPtrW returns the previous value, which is 0 for a slot in a new window. The
        // value -5 also shows that the sign survives the round trip.
        EXPECT_EQ(SetWindowLongPtrW(h, c.index, c.value), 0) << c.index;
        EXPECT_EQ(GetWindowLongPtrW(h, c.index), c.value) << c.index;
    }
    // A 0 from GetWindowLongPtrW may be a stored value or a failure; the last error, cleared
    // first, tells them apart.
    SetLastError(0);
    EXPECT_EQ(GetWindowLongPtrW(h, 9), 0);  // past the extra bytes
    EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX);
    // Swaps the procedure and returns the old one. The window can still be destroyed normally,
    // since RefuseCreate passes other messages to the default procedure.
    EXPECT_EQ(SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&RefuseCreate)),
              reinterpret_cast<LONG_PTR>(&DefWindowProcW));
    EXPECT_EQ(SendMessageW(h, WM_CREATE, 0, 0), -1);  // the new procedure answers
    DestroyWindow(h);
    EXPECT_EQ(GetWindowLongPtrW(h, GWLP_USERDATA), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    SetLastError(0);
    EXPECT_EQ(SetWindowLongPtrW(h, GWLP_USERDATA, 0x1234), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_TRUE(UnregisterClassW(u"VxExtra", nullptr));
}

// Records every WM_DESTROY / WM_NCDESTROY as "D<name>" / "N<name>".
struct Tree {
    std::vector<std::string> log;
    std::map<HWND, std::string> names;
    bool quit_when_gone = false;
    // Captures this, and the windows keep the address of fn, so a Tree must stay in place, neither
    // moved nor copied, while its windows live. There is no lock: one Tree serves the windows of
    // one thread.
    Handler fn = [this](HWND h, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
        if (msg == WM_DESTROY) log.push_back("D" + names[h]);
        if (msg == WM_NCDESTROY) {
            log.push_back("N" + names[h]);
            // The quit request goes to the thread that owns the window, because the procedure runs
            // there.
            if (quit_when_gone) PostQuitMessage(0);
        }
        return DefWindowProcW(h, msg, wp, lp);
    };
    // The name is stored after creation, so creation messages arrive while the window is still
    // unnamed; only destruction is logged, by which time the name is known.
    HWND add(const std::string& name, HWND parent) {
        HWND h = make_window(&fn, parent);
        names[h] = name;
        return h;
    }
};

// lp carries the address of the vector to fill; returning TRUE asks for the next window.
BOOL CALLBACK Collect(HWND h, LPARAM lp) {
    reinterpret_cast<std::vector<HWND>*>(lp)->push_back(h);
    return TRUE;
}
// Returns FALSE when the vector reaches two entries, which ends the enumeration and makes
// EnumChildWindows return FALSE as well.
BOOL CALLBACK StopAtSecond(HWND h, LPARAM lp) {
    auto* v = reinterpret_cast<std::vector<HWND>*>(lp);
    v->push_back(h);
    return v->size() < 2;
}

TEST(Window, ChildEnumerationAndDestructionOrder) {
    Tree t;
    HWND root = t.add("root", HWND_MESSAGE);
    HWND a = t.add("a", root);
    HWND a1 = t.add("a1", a);
    HWND b = t.add("b", root);
    ASSERT_TRUE(root && a && a1 && b);
    EXPECT_EQ(GetParent(a1), a);
    EXPECT_EQ(GetParent(a), root);
    EXPECT_EQ(GetParent(root), nullptr);

    std::vector<HWND> all;
    EXPECT_TRUE(EnumChildWindows(root, Collect, reinterpret_cast<LPARAM>(&all)));
    EXPECT_EQ(all, (std::vector<HWND>{a, a1, b}));  // every descendant, depth first
    std::vector<HWND> two;
    EXPECT_FALSE(EnumChildWindows(root, StopAtSecond, reinterpret_cast<LPARAM>(&two)));
    EXPECT_EQ(two.size(), 2u);

    // A child created by another thread belongs to that thread.
    Tree other;
    other.quit_when_gone = true;
    Latch made;
    HWND c = nullptr;
    DWORD c_thread = 0;
    std::thread th([&] {
        c_thread = this_tid();
        c = other.add("c", root);
        made.set();
        MSG m;
        while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
    });
    // The latch orders the threads: c and c_thread are written before it is set and read after
    // this wait.
    ASSERT_TRUE(made.wait());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(GetWindowThreadProcessId(c, nullptr), c_thread);
    all.clear();
    EnumChildWindows(root, Collect, reinterpret_cast<LPARAM>(&all));
    EXPECT_EQ(all, (std::vector<HWND>{a, a1, b, c}));
    EXPECT_FALSE(DestroyWindow(c));  // only its owner thread may destroy it
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Destroys c on its own thread and waits for that.
    EXPECT_TRUE(DestroyWindow(root));
    EXPECT_FALSE(IsWindow(c));
    // The thread ends by itself: the WM_NCDESTROY of c posts the quit request that stops its loop.
    th.join();

    // WM_DESTROY reaches a parent before its children and WM_NCDESTROY after them, so a1's pair
    // lies inside a's, and root's pair encloses the whole list.
    EXPECT_EQ(t.log,
              (std::vector<std::string>{"Droot", "Da", "Da1", "Na1", "Na", "Db", "Nb", "Nroot"}));
    EXPECT_EQ(other.log, (std::vector<std::string>{"Dc", "Nc"}));
    for (HWND h : {root, a, a1, b, c}) EXPECT_FALSE(IsWindow(h));
}

TEST(Window, ThreadEndKillsItsWindows) {
    HWND h = nullptr;
    // The join comes before h is read, so the thread has ended and its windows with it, although
    // nothing called DestroyWindow.
    std::thread([&] { h = make_window(nullptr); }).join();
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(IsWindow(h));
    EXPECT_FALSE(PostMessageW(h, WM_APP, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(SendMessageW(h, WM_APP, 0, 0), 0);
}

TEST(Window, CloseDestroysThroughTheDefaultProcedure) {
    Tree t;
    HWND h = t.add("w", nullptr);
    // The default procedure answers WM_CLOSE by destroying the window. Within one thread this is a
    // nested call, so the window is gone when the send returns.
    EXPECT_EQ(SendMessageW(h, WM_CLOSE, 0, 0), 0);
    EXPECT_FALSE(IsWindow(h));
    EXPECT_EQ(t.log, (std::vector<std::string>{"Dw", "Nw"}));
}

// ---- Timers -----------------------------------------------------------------------------

int g_proc_ticks = 0;
void CALLBACK CountTicks(HWND, UINT msg, UINT_PTR, DWORD) {
    if (msg == WM_TIMER) ++g_proc_ticks;
}

TEST(Timer, FiresRepeatedlyUntilKilled) {
    int window_ticks = 0;
    Handler fn = [&](HWND h, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
        if (msg == WM_TIMER && wp == 7) ++window_ticks;
        return DefWindowProcW(h, msg, wp, lp);
    };
    HWND h = make_window(&fn);
    // A window's timer keeps the id the caller chose; the timers below have no window and are
    // given an id.
    EXPECT_EQ(SetTimer(h, 7, 10, nullptr), 7u);
    UINT_PTR thread_timer = SetTimer(nullptr, 0, 10, CountTicks);
    ASSERT_NE(thread_timer, 0u);
    UINT_PTR second = SetTimer(nullptr, 0, 10, CountTicks);
    EXPECT_NE(second, thread_timer);                               // a new id each time
    EXPECT_EQ(SetTimer(nullptr, second, 20, CountTicks), second);  // an existing id: replaced
    EXPECT_TRUE(KillTimer(nullptr, second));

    EXPECT_TRUE(pump_until([&] { return window_ticks >= 3 && g_proc_ticks >= 3; }))
        << window_ticks << " " << g_proc_ticks;

    // A forged WM_TIMER procedure address is never called.
    MSG forged{nullptr, WM_TIMER, 12345, reinterpret_cast<LPARAM>(&CountTicks), 0, {0, 0}, 0};
    // The thread timer is still running, but nothing except the forged message is dispatched
    // between the two readings, so an honest tick cannot raise the count.
    int before = g_proc_ticks;
    DispatchMessageW(&forged);
    EXPECT_EQ(g_proc_ticks, before);

    EXPECT_TRUE(KillTimer(h, 7));
    EXPECT_FALSE(KillTimer(h, 7));
    EXPECT_TRUE(KillTimer(nullptr, thread_timer));
    // With the timers gone, the queue stays empty: a posted marker is the next message.
    MSG m;
    ASSERT_TRUE(PostMessageW(h, WM_APP, 0, 0));
    ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), 1);
    EXPECT_EQ(m.message, WM_APP);
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    DestroyWindow(h);
    // A window that is gone gets no timer.
    EXPECT_EQ(SetTimer(h, 7, 10, nullptr), 0u);
    EXPECT_FALSE(KillTimer(h, 7));
}

// The expected order is posted messages, then the quit request, then timers: 0, 1 and 2 for slow,
// WM_QUIT, and at last fast's tick, although that tick was due first.
TEST(Timer, TimerMessagesComeOnlyWhenNothingElseIsQueued) {
    HWND fast = make_window(nullptr);
    HWND slow = make_window(nullptr);
    ASSERT_TRUE(SetTimer(fast, 2, 10, nullptr));
    ASSERT_TRUE(SetTimer(slow, 1, 50, nullptr));
    // When the slow timer's tick arrives, the fast one has elapsed too and waits.
    MSG m;
    // Filters by window and message, so fast's tick stays pending. By the first tick of the 50 ms
    // timer, the 10 ms one has long been due.
    ASSERT_EQ(GetMessageW(&m, slow, WM_TIMER, WM_TIMER), 1);
    for (WPARAM i = 0; i < 3; ++i) ASSERT_TRUE(PostMessageW(slow, WM_APP, i, 0));
    PostQuitMessage(5);
    for (WPARAM i = 0; i < 3; ++i) {
        ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), 1);
        EXPECT_EQ(m.message, WM_APP);
        EXPECT_EQ(m.wParam, i);
    }
    // The quit request is used up here and does not close the queue; the next call still delivers
    // the timer.
    EXPECT_EQ(GetMessageW(&m, nullptr, 0, 0), 0);
    ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), 1);
    EXPECT_EQ(m.message, WM_TIMER);
    EXPECT_EQ(m.hwnd, fast);
    EXPECT_EQ(m.wParam, 2u);
    DestroyWindow(fast);
    DestroyWindow(slow);
}

// ---- The handling bound ---------------------------------------------------------------

std::vector<std::string> g_reports;
void record_report(const char* line) {
    g_reports.push_back(line);
}

// Takes the reports of the case from here on; the size of the record before them, which
// the case gives back, so that it passes.
std::uintmax_t take_reports() {
    const std::filesystem::path record = plat::slow_handling_path();
    const std::uintmax_t before =
        std::filesystem::exists(record) ? std::filesystem::file_size(record) : 0;
    g_reports.clear();
    plat::set_slow_handling_reporter(&record_report);
    return before;
}

// A span of another's time in a timed call (UntimedHandling) is not its time.
TEST(HandlingBound, OnlyAWatchedThreadsSlowCallsAreReportedEachOnce) {
    const std::filesystem::path record = plat::slow_handling_path();
    std::error_code ec;
    const std::uintmax_t before = take_reports();
    // The time is what is simulated: a procedure kept from returning.
    auto slow = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
    Handler fn = [&](HWND h, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
        if (msg == WM_APP + 1) slow();
        // The nested send runs the slow branch inside the timed dispatch, so the outer message is
        // reported and the inner one gets no line of its own.
        if (msg == WM_APP + 2) SendMessageW(h, WM_APP + 1, 0, 0);  // counted in this one
        if (msg == WM_APP + 4) {                                   // another's time: not counted
            const plat::UntimedHandling theirs;
            slow();
        }
        return DefWindowProcW(h, msg, wp, lp);
    };
    HWND h = make_window(&fn);
    MSG m;
    auto dispatch_all = [&] {
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
    };
    // Not watched: nothing is reported.
    PostMessageW(h, WM_APP + 1, 0, 0);
    dispatch_all();
    EXPECT_TRUE(g_reports.empty());

    // Starts watching the calling thread under this name, which appears in the reports. Three
    // lines are expected from here: messages 0x8001 and 0x8002, and the piece of work. WM_APP+3 is
    // quick, and the time in WM_APP+4 and in the last block is excluded.
    plat::watch_handling("the test's thread");
    PostMessageW(h, WM_APP + 3, 0, 0);  // within the bound
    PostMessageW(h, WM_APP + 1, 0, 0);
    PostMessageW(h, WM_APP + 2, 0, 0);
    PostMessageW(h, WM_APP + 4, 0, 0);
    dispatch_all();
    {
        const plat::HandlingTimer timer("a piece of work");
        slow();
    }
    {
        const plat::HandlingTimer timer("work around another's");
        const plat::UntimedHandling theirs;
        {
            const plat::UntimedHandling nested;  // counted once
            slow();
        }
    }
    plat::unwatch_handling();
    plat::set_slow_handling_reporter(nullptr);
    DestroyWindow(h);

    char window[32];
    std::snprintf(window, sizeof window, "%p", static_cast<void*>(h));
    const std::string prefix = "Slow handling on the test's thread: ";
    ASSERT_EQ(g_reports.size(), 3u);
    // rfind with position 0 compares at the start of the line only, so the test does not depend on
    // the duration that follows.
    EXPECT_EQ(
        g_reports[0].rfind(
            prefix + "message 0x8001 of window " + window + " (class VxTestHandler) took ", 0),
        0u)
        << g_reports[0];
    EXPECT_EQ(g_reports[1].rfind(prefix + "message 0x8002 of window " + window, 0), 0u)
        << g_reports[1];
    EXPECT_EQ(g_reports[2].rfind(prefix + "a piece of work took ", 0), 0u) << g_reports[2];
    // The record holds the same lines; it is given back, so that this case passes.
    std::vector<std::string> recorded;
    {
        std::ifstream in(record);
        // Skips what the record held before the case, so only the appended lines are compared.
        in.seekg(static_cast<std::streamoff>(before));
        for (std::string line; std::getline(in, line);) recorded.push_back(line);
    }
    // Done before the comparison, so lines that differ still leave the record at its old size. The
    // error_code overload does not throw.
    std::filesystem::resize_file(record, before, ec);
    EXPECT_EQ(recorded, g_reports);
}

// Time a watched thread spent ready to run while its CPU went to another thread is the
// machine's load, not the thread's own: it is not counted. A wait of its own (a sleep) is.
TEST(HandlingBound, TimeWaitingForACpuIsNotTheThreadsOwn) {
    // This Linux file gives a thread's time spent waiting in the run queue; without it the two
    // kinds of time cannot be told apart.
    if (::access("/proc/thread-self/schedstat", R_OK) != 0)
        GTEST_SKIP() << "the system tells no thread's time waiting for a CPU";
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    // Picks the first CPU the process may use, since CPU 0 may be excluded: with CPUs 2 and 3
    // allowed, the result is 2.
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) ++cpu;
    ASSERT_LT(cpu, CPU_SETSIZE);
    auto pin = [cpu] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        return pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
    };
    const std::filesystem::path record = plat::slow_handling_path();
    std::error_code ec;
    const std::uintmax_t before = take_reports();

    std::mutex mutex;
    std::condition_variable changed;
    bool started = false, ready = true;
    std::atomic<bool> done{false};
    // The watched thread shares one CPU with a busy one and yields it to it (an idle
    // thread): kept from its CPU for as long as the busy one runs.
    std::thread watched([&] {
        sched_param none{};
        // SCHED_IDLE gives way to the normal thread on the same CPU. If either step fails, crowded
        // stays false and the spin below is skipped.
        const bool crowded = pin() && pthread_setschedparam(pthread_self(), SCHED_IDLE, &none) == 0;
        plat::watch_handling("the crowded thread");
        {
            // Starts before started is announced, so the busy thread's run falls inside the timed
            // span.
            const plat::HandlingTimer timer("work kept from its CPU");
            {
                std::lock_guard lock(mutex);
                started = true;
                ready = crowded;
            }
            changed.notify_all();
            // Spins instead of waiting: a blocked thread would not be ready to run, and the time
            // would then count as its own.
            while (crowded && !done.load()) {
            }
        }
        {
            // The same 300 ms, but spent in a wait of the thread's own choosing, so this one must
            // be reported.
            const plat::HandlingTimer timer("work that sleeps");
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        plat::unwatch_handling();
    });
    std::thread busy([&] {
        const bool pinned = pin();
        std::unique_lock lock(mutex);
        // Waits until the watched thread's timer is running; started and ready are read under the
        // mutex they were written under.
        changed.wait(lock, [&] { return started; });
        const bool crowd = ready && pinned;
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (crowd && std::chrono::steady_clock::now() < until) {
        }
        // Set whether or not the busy loop ran, as the watched thread may be spinning on it.
        done = true;
    });
    busy.join();
    watched.join();
    plat::set_slow_handling_reporter(nullptr);
    // The record is cut back before the first assertion on the results, since a failing ASSERT
    // leaves the test at once.
    std::filesystem::resize_file(record, before, ec);
    ASSERT_TRUE(ready) << "the threads could not be made to share a CPU";
    std::string reports;
    for (const std::string& line : g_reports) reports += line + "\n";
    ASSERT_EQ(g_reports.size(), 1u) << reports;
    EXPECT_EQ(g_reports[0].rfind("Slow handling on the crowded thread: work that sleeps took ", 0),
              0u)
        << g_reports[0];
}

// What a thread's wait on handles and input together keeps for the thread is gone once a
// join of the thread returns, even while the thread's own per-thread data is still being
// freed.
struct ThreadsEnd {
    std::mutex mutex;
    std::condition_variable cv;
    bool checked = false;
    bool left = false;
};
struct HeldAtTheThreadsEnd {
    ThreadsEnd* end = nullptr;
    ~HeldAtTheThreadsEnd() {
        // In a thread that never set the pointer there is nothing to hold.
        if (end == nullptr) return;
        std::unique_lock lock(end->mutex);
        end->cv.wait_for(lock, kSafety, [&] { return end->checked; });
        // Set and announced with the mutex held, so the test, which owns the structure, cannot get
        // past its wait and free it before this destructor lets the lock go.
        end->left = true;
        end->cv.notify_all();
    }
};
thread_local HeldAtTheThreadsEnd t_heldAtTheEnd;

TEST(MsgWait, AJoinedThreadLeavesNoHandleOfItsWait) {
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(never, nullptr);
    // Taken after the event is created, so the event is part of the baseline.
    const std::size_t baseline = plat::live_handle_count();
    ThreadsEnd end;
    struct Start {
        HANDLE never;
        ThreadsEnd* end;
    } start{never, &end};
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* s = static_cast<Start*>(p);
            // A wait of 0 ms on an unset event times out at once; the call is made for what it
            // leaves attached to the thread. Its result becomes the exit code checked below.
            const DWORD woke = MsgWaitForMultipleObjects(1, &s->never, FALSE, 0, QS_ALLINPUT);
            // Made after the wait's own data: freed before it, and held until the check.
            t_heldAtTheEnd.end = s->end;
            return woke;
        },
        &start, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // Must succeed while the thread is still held in the destructor of t_heldAtTheEnd, because
    // checked is not yet set.
    ASSERT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, static_cast<DWORD>(WAIT_TIMEOUT));
    // The thread's own handle would otherwise count as one above the baseline.
    CloseHandle(thread);
    EXPECT_EQ(plat::live_handle_count(), baseline);
    std::unique_lock lock(end.mutex);
    end.checked = true;
    end.cv.notify_all();
    // The wait releases the mutex, which lets the destructor see checked and set left. Returning
    // earlier would take end away while the thread still uses it.
    EXPECT_TRUE(end.cv.wait_for(lock, kSafety, [&] { return end.left; }));
    lock.unlock();
    // A thread the layer did not start frees it as it ends as well.
    std::thread other([never] {
        EXPECT_EQ(MsgWaitForMultipleObjects(1, &never, FALSE, 0, QS_ALLINPUT),
                  static_cast<DWORD>(WAIT_TIMEOUT));
    });
    // For a std::thread the join itself waits until the per-thread data has been destroyed, so no
    // handshake is needed before counting.
    other.join();
    EXPECT_EQ(plat::live_handle_count(), baseline);
    CloseHandle(never);
}

}  // namespace
