// Posting, sending and retrieving messages; the message loop; timers.
#include <algorithm>
#include <cmath>

#include "../kernel/sync_object.h"
#include "user_internal.h"

using namespace plat::user;
using plat::fail;

namespace {

// The time of the last message that GetMessageW or PeekMessageW gave this thread, also of one only
// looked at; 0 before the first.
thread_local LONG t_message_time = 0;

// The source of ids for timers without a window. All threads draw from it, and the first id is
// 0x100.
std::atomic<UINT_PTR> g_next_thread_timer{0x100};

// What a GetMessage or PeekMessage call takes from the queue.
struct Filter {
    std::shared_ptr<Window> window;  // set: only this window's messages
    bool thread_only = false;        // window -1: only messages without a window
    UINT min = 0;
    UINT max = 0;

    // Both limits 0 mean no limit. Otherwise both ends belong to the range: with 0x100 and 0x109,
    // message 0x109 passes and 0x10A does not.
    bool in_range(UINT m) const { return (min == 0 && max == 0) || (m >= min && m <= max); }
    bool takes(HWND h) const {
        if (thread_only) return h == nullptr;
        // Without a window every message passes, thread messages included; with one, the handle
        // must be the same.
        return !window || h == window->hwnd;
    }
};

// Fills f from the arguments of a retrieving call. False, with the last error set, when hwnd is
// neither null nor -1 and names no window of the calling thread.
bool make_filter(HWND hwnd, UINT min, UINT max, Filter& f) {
    f.min = min;
    f.max = max;
    if (!hwnd) return true;
    if (hwnd == reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1))) {
        f.thread_only = true;
        return true;
    }
    auto w = find_window(hwnd);
    // A thread may read only messages of its own windows. current_queue_if_any() makes no queue
    // just for this test; a thread without one owns no window and is refused too.
    if (!w || w->owner.get() != current_queue_if_any()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    // The filter shares ownership of the window, so that take() can still ask it whether it is
    // live after the window was destroyed during a wait.
    f.window = std::move(w);
    return true;
}

// Marks elapsed timers ready (several elapsed periods make one WM_TIMER) and returns
// when the next of the others elapses.
Clock::time_point update_timers(Queue& q, Clock::time_point now) {
    auto next = Clock::time_point::max();
    for (auto& t : q.timers) {
        if (!t.ready && now >= t.due) {
            t.ready = true;
            // The next due time stays on the timer's own grid when it can. With a period of 100 ms
            // and due at 1000, a look at 1010 gives 1100; a look at 1250 finds 1100 already past
            // and gives 1350, so missed periods are dropped.
            t.due += t.period;
            if (t.due <= now) t.due = now + t.period;
            q.changed |= QS_TIMER;
        }
        // A ready timer is left out: its message already waits, and a filter may keep refusing it.
        // Once its due time had passed, counting it would make the loop of GetMessageW spin
        // instead of sleep.
        if (!t.ready) next = std::min(next, t.due);
    }
    return next;
}

// What is waiting in the queue, as QS_* bits.
UINT input_status_locked(const Queue& q) {
    UINT bits = 0;
    // A pending quit counts as a posted message, with the same bits that PostQuitMessage signals.
    if (!q.posted.empty() || q.quit) bits |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
    if (!q.sent.empty()) bits |= QS_SENDMESSAGE;
    for (const auto& t : q.timers) {
        if (t.ready) {
            bits |= QS_TIMER;
            break;
        }
    }
    return bits;
}

enum class Take { Message, None, Error };

// One look at the queue, in the platform's order: sent messages (run here), posted
// messages in FIFO order, WM_QUIT, then WM_TIMER. Caller holds q's lock.
Take take(Queue& q, std::unique_lock<std::mutex>& lock, const Filter& f, bool remove, MSG& out,
          Clock::time_point& next_timer) {
    // This comes first because it releases the lock while window procedures run. They may destroy
    // the filter's window, post messages or change timers, so nothing read from q before this call
    // would still hold.
    process_sent(q, lock);
    if (f.window && !f.window->live()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return Take::Error;
    }
    const auto now = Clock::now();
    // hung() measures from this time whether the thread still looks at its queue.
    q.last_look.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    next_timer = q.timers.empty() ? Clock::time_point::max() : update_timers(q, now);
    // From here on, changed holds only what arrives after this look. It is cleared even when the
    // filter refuses what is waiting, so WaitMessage then sleeps until something new comes. It
    // must follow update_timers, which sets QS_TIMER in it.
    q.changed = 0;
    for (std::size_t i = 0, n = q.posted.size(); i < n; ++i) {
        const MSG& m = q.posted.at(i);
        if (f.takes(m.hwnd) && f.in_range(m.message)) {
            // m refers to a slot of the ring, so it is copied out before erase changes the ring.
            out = m;
            if (remove) q.posted.erase(i);
            return Take::Message;
        }
    }
    // Quit is a flag and not an entry of the ring, so it is seen only when no posted message
    // passes the filter. Just the range is tested: a call for one window gets WM_QUIT too.
    if (q.quit && f.in_range(WM_QUIT)) {
        out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q.quit_code), 0, tick_count(), {0, 0}, 0};
        if (remove) q.quit = false;
        return Take::Message;
    }
    // WM_TIMER is made at the moment it is taken, with the current time. lParam carries the
    // timer's procedure, which DispatchMessageW compares with the live timers. Without remove the
    // timer stays ready and the next look finds it again.
    if (f.in_range(WM_TIMER)) {
        for (auto& t : q.timers) {
            if (t.ready && f.takes(t.hwnd)) {
                out = MSG{t.hwnd,       WM_TIMER, t.id, reinterpret_cast<LPARAM>(t.proc),
                          tick_count(), {0, 0},   0};
                if (remove) t.ready = false;
                return Take::Message;
            }
        }
    }
    return Take::None;
}

// Sends without waiting for a result. A window of the calling thread is called at once, before the
// return; for another thread the message is queued with no sender, so complete_sent has nobody to
// wake. A record that is not empty takes the place of lParam.
bool notify(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, std::vector<std::byte> record) {
    auto w = window_of(hwnd);
    if (!w) return false;
    // For a direct call the pointer is good until this function returns, since record is its own
    // parameter. For a queued message deliver() takes the address from the message's record.
    if (!record.empty()) lParam = reinterpret_cast<LPARAM>(record.data());
    if (w->owner.get() == current_queue_if_any()) {
        call_window(*w, msg, wParam, lParam);
        return true;
    }
    auto m = std::make_shared<SentMessage>();
    m->hwnd = hwnd;
    m->msg = msg;
    m->wParam = wParam;
    m->lParam = lParam;
    m->record = std::move(record);  // the buffer moves with its address
    // The queue refuses when its thread has ended in the meantime; to the caller that is a window
    // that no longer exists.
    if (!w->owner->enqueue_sent(std::move(m))) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    return true;
}

// The live window of h when the calling thread owns it; null with the last error set
// otherwise.
std::shared_ptr<Window> own_window(HWND h) {
    auto w = window_of(h);
    if (!w) return nullptr;
    if (w->owner.get() != current_queue_if_any()) {
        SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
        return nullptr;
    }
    return w;
}

// TRUE for NO_ERROR; otherwise FALSE with err as the last error.
BOOL succeeded(DWORD err) {
    if (err == NO_ERROR) return TRUE;
    return fail(err);
}

}  // namespace

namespace plat {

bool send_notify_message(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    return notify(hwnd, msg, wParam, lParam, {});
}

// Copies the record, so the caller may free or change its buffer as soon as this returns. A null
// record or size 0 sends lParam 0.
bool send_notify_message(HWND hwnd, UINT msg, WPARAM wParam, const void* record, std::size_t size) {
    std::vector<std::byte> copy;
    if (record && size) {
        auto p = static_cast<const std::byte*>(record);
        copy.assign(p, p + size);
    }
    return notify(hwnd, msg, wParam, 0, std::move(copy));
}

}  // namespace plat

// ---- Posting ---------------------------------------------------------------------------

BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    const MSG m{hwnd, msg, wParam, lParam, tick_count(), {0, 0}, 0};
    DWORD err;
    if (!hwnd) {
        // A null window posts to the calling thread itself, and its queue is created here if it
        // has none yet.
        err = current_queue().post(m);
    } else {
        // The table lock keeps the window, and with it its queue, alive during the post.
        auto& t = window_table();
        // The order is the table's lock first, then the queue's inside post(). Code that holds a
        // queue's lock must not wait for the table's, or the two could block each other.
        std::shared_lock lock(t.mutex);
        auto it = t.map.find(key_of(hwnd));
        if (it == t.map.end() || !it->second->live()) {
            err = ERROR_INVALID_WINDOW_HANDLE;
        } else {
            err = it->second->owner->post(m);
            // The owner's queue may have ended while its window is still in the table. The caller
            // named a window and not a thread, so the error is put in those terms.
            if (err == ERROR_INVALID_THREAD_ID) err = ERROR_INVALID_WINDOW_HANDLE;
        }
    }
    return succeeded(err);
}

BOOL PostMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    return PostMessageW(hwnd, msg, wParam, lParam);
}

BOOL PostThreadMessageW(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam) {
    // Only a thread that already has a queue is found. The shared pointer keeps the queue alive
    // after the lookup, and post() tests under the queue's lock whether the thread has ended
    // since.
    auto q = queue_of_thread(threadId);
    DWORD err = q ? q->post(MSG{nullptr, msg, wParam, lParam, tick_count(), {0, 0}, 0})
                  : ERROR_INVALID_THREAD_ID;
    return succeeded(err);
}

BOOL PostThreadMessageA(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam) {
    return PostThreadMessageW(threadId, msg, wParam, lParam);
}

void PostQuitMessage(int exitCode) {
    Queue& q = current_queue();
    std::lock_guard lock(q.mutex);
    // Quit is kept as state: a second call before WM_QUIT is taken replaces the exit code and adds
    // no second message. The result of signal_locked is not needed, as the only thread that waits
    // on this queue is the one running here.
    q.quit = true;
    q.quit_code = exitCode;
    q.signal_locked(QS_POSTMESSAGE | QS_ALLPOSTMESSAGE);
}

// ---- Sending ---------------------------------------------------------------------------

LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto w = window_of(hwnd);
    if (!w) return 0;
    // A window of the calling thread is called directly. Queued, the message would wait for the
    // very thread that waits for its result.
    if (w->owner.get() == current_queue_if_any()) return call_window(*w, msg, wParam, lParam);
    auto m = std::make_shared<SentMessage>();
    m->hwnd = hwnd;
    m->msg = msg;
    m->wParam = wParam;
    m->lParam = lParam;
    // A failed send returns 0 like a procedure that answered 0; only the last error tells them
    // apart.
    if (!send_and_wait(*w->owner, m, SMTO_NORMAL, INFINITE, false)) return 0;
    return m->result;
}

LRESULT SendMessageTimeoutW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT flags,
                            UINT timeoutMs, PDWORD_PTR result) {
    auto w = window_of(hwnd);
    if (!w) return 0;
    LRESULT r;
    if (w->owner.get() == current_queue_if_any()) {
        // The time-out does not apply to a window of the calling thread: the call runs to its end.
        r = call_window(*w, msg, wParam, lParam);
    } else {
        auto m = std::make_shared<SentMessage>();
        m->hwnd = hwnd;
        m->msg = msg;
        m->wParam = wParam;
        m->lParam = lParam;
        // On failure *result is left untouched, so a caller may read it only after a nonzero
        // return.
        if (!send_and_wait(*w->owner, m, flags, timeoutMs, flags & SMTO_ABORTIFHUNG)) return 0;
        r = m->result;
    }
    if (result) *result = static_cast<DWORD_PTR>(r);
    return TRUE;
}

// ---- Retrieving ------------------------------------------------------------------------

BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax) {
    if (!msg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    Filter f;
    if (!make_filter(hwnd, filterMin, filterMax, f)) return -1;
    Queue& q = current_queue();
    std::unique_lock lock(q.mutex);
    // The look and the start of the wait happen under one hold of the lock, so a message posted
    // between them cannot be missed. A wake-up promises nothing: each turn looks again, and
    // next_timer ends the sleep when a timer falls due.
    for (;;) {
        Clock::time_point next_timer;
        switch (take(q, lock, f, true, *msg, next_timer)) {
            case Take::Message:
                t_message_time = static_cast<LONG>(msg->time);
                return msg->message == WM_QUIT ? 0 : 1;
            case Take::Error:
                return -1;
            case Take::None:
                break;
        }
        q.wait_locked(lock, next_timer);
    }
}

BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags) {
    if (!msg) return fail(ERROR_INVALID_PARAMETER);
    Filter f;
    if (!make_filter(hwnd, filterMin, filterMax, f)) return FALSE;
    Queue& q = current_queue();
    std::unique_lock lock(q.mutex);
    Clock::time_point next_timer;
    // Even a call that finds nothing runs the waiting sent messages and clears q.changed. Without
    // PM_REMOVE the message stays and the next look returns it again.
    if (take(q, lock, f, removeFlags & PM_REMOVE, *msg, next_timer) != Take::Message) return FALSE;
    t_message_time = static_cast<LONG>(msg->time);
    return TRUE;
}

BOOL WaitMessage() {
    Queue& q = current_queue();
    std::unique_lock lock(q.mutex);
    for (;;) {
        // Sent messages are run here and also end the wait, since their procedures may have
        // changed what the caller waits for.
        if (process_sent(q, lock)) return TRUE;
        auto next_timer =
            q.timers.empty() ? Clock::time_point::max() : update_timers(q, Clock::now());
        // Only input since the last look counts, and it is not cleared here: until GetMessageW or
        // PeekMessageW looks at the queue, a further call returns at once.
        if (q.changed) return TRUE;
        q.wait_locked(lock, next_timer);
    }
}

BOOL TranslateMessage(const MSG*) {
    return FALSE;
}

LRESULT DispatchMessageW(const MSG* msg) {
    if (!msg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (msg->message == WM_TIMER && msg->lParam) {
        // Only a procedure of a live timer of this thread is called, never an address
        // taken from the message alone.
        Queue* q = current_queue_if_any();
        if (!q) return 0;
        TIMERPROC proc = nullptr;
        {
            // The lock covers only the search. The procedure runs after it is released, because it
            // may call SetTimer or KillTimer, which take the same lock. A timer killed after its
            // message was taken is not found, and its procedure is not called.
            std::lock_guard lock(q->mutex);
            for (auto& t : q->timers) {
                if (t.hwnd == msg->hwnd && t.id == msg->wParam &&
                    reinterpret_cast<LPARAM>(t.proc) == msg->lParam) {
                    proc = t.proc;
                    break;
                }
            }
        }
        if (proc) {
            const MessageSpan span(msg->hwnd, WM_TIMER, nullptr);
            proc(msg->hwnd, WM_TIMER, msg->wParam, tick_count());
        }
        return 0;
    }
    if (!msg->hwnd) return 0;  // a thread message has no procedure
    // A message for another thread's window is not dispatched, as procedures run only on the
    // thread that owns the window.
    auto w = own_window(msg->hwnd);
    if (!w) return 0;
    return call_window(*w, msg->message, msg->wParam, msg->lParam);
}

LONG GetMessageTime() {
    return t_message_time;
}

namespace {

// The calling thread's event that its queue sets while the thread waits on kernel
// handles and input together. It is closed as the thread ends, before a join of the
// thread returns.
thread_local HANDLE t_wake_event = nullptr;

HANDLE thread_wake_event() {
    if (t_wake_event == nullptr) {
        // An auto-reset event, not set at first: a wait that it ends also resets it. If creation
        // fails the handle stays null, and the next call tries again.
        t_wake_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (t_wake_event != nullptr)
            plat::kernel::at_thread_end([] {
                CloseHandle(t_wake_event);
                t_wake_event = nullptr;
            });
    }
    return t_wake_event;
}

// The time-out to hand a kernel wait for the time left until `until`. The wait scales
// what it gets, so it gets the unscaled equivalent.
DWORD kernel_timeout_until(Clock::time_point until) {
    if (until == Clock::time_point::max()) return INFINITE;
    auto left = std::chrono::duration<double, std::milli>(until - Clock::now()).count();
    if (left <= 0) return 0;
    // Rounded up, so that the wait does not end just before the time and loop for the rest. With
    // 10 ms left and a scale of 4, 2.5 becomes 3, which the wait stretches to 12 ms.
    double ms = std::ceil(left / plat::time_scale());
    // A long finite wait is cut to one below INFINITE, which would mean no time-out. The caller's
    // loop checks its deadline and waits on.
    return ms >= static_cast<double>(INFINITE - 1) ? INFINITE - 1 : static_cast<DWORD>(ms);
}

}  // namespace

DWORD MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds,
                                  DWORD dwWakeMask, DWORD dwFlags) {
    // One place fewer than a kernel wait allows, because the thread's wake event takes the last
    // one.
    if (nCount > MAXIMUM_WAIT_OBJECTS - 1 || (nCount && !pHandles) ||
        (dwFlags & ~(MWMO_WAITALL | MWMO_ALERTABLE | MWMO_INPUTAVAILABLE))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    Queue& q = current_queue();
    const auto deadline =
        dwMilliseconds == INFINITE
            ? Clock::time_point::max()
            : Clock::now() + std::chrono::milliseconds(plat::scaled_ms(dwMilliseconds));
    const bool wait_all = (dwFlags & MWMO_WAITALL) && nCount > 0;
    // Caller holds q's lock.
    auto has_input = [&](Clock::time_point& next_timer) {
        next_timer = q.timers.empty() ? Clock::time_point::max() : update_timers(q, Clock::now());
        // With MWMO_INPUTAVAILABLE anything still in the queue counts, also what an earlier look
        // left there. Without it, only what arrived since that look does.
        UINT bits = (dwFlags & MWMO_INPUTAVAILABLE) ? input_status_locked(q) : q.changed;
        return (bits & dwWakeMask) != 0;
    };

    if (nCount == 0) {
        std::unique_lock lock(q.mutex);
        for (;;) {
            Clock::time_point next_timer;
            // Input is tested before the deadline, so a time-out of 0 still reports what is there.
            // No handles means the input's index is 0.
            if (has_input(next_timer)) return WAIT_OBJECT_0;
            if (Clock::now() >= deadline) return WAIT_TIMEOUT;
            q.wait_locked(lock, std::min(deadline, next_timer));
        }
    }

    // The handles and the thread's wake event, which the queue sets on new input.
    HANDLE wake = thread_wake_event();
    if (!wake) return WAIT_FAILED;
    HANDLE all[MAXIMUM_WAIT_OBJECTS];
    std::copy(pHandles, pHandles + nCount, all);
    all[nCount] = wake;
    {
        // Clearing an old signal and arming the event are one step under the lock. Input that came
        // before is seen by has_input below, and later input of the mask sets the event, so none
        // falls between.
        std::lock_guard lock(q.mutex);
        ResetEvent(wake);
        q.wake_event = wake;
        q.wake_mask = dwWakeMask;
    }
    // On every way out the queue must forget the event, or later input would go on setting it.
    struct Disarm {
        Queue& q;
        ~Disarm() {
            std::lock_guard lock(q.mutex);
            q.wake_event = nullptr;
            q.idle.store(false);
        }
    } disarm{q};
    for (;;) {
        Clock::time_point next_timer;
        {
            std::lock_guard lock(q.mutex);
            if (has_input(next_timer)) {
                // Input is looked at before the handles, so it is reported even if one of them is
                // already set. Sent messages are not run in this wait; they are input of the mask
                // like the rest.
                if (!wait_all) return WAIT_OBJECT_0 + nCount;
                // For a wait on all, the event stands for the input among the handles. An earlier
                // pass may have used up its signal, so it is set again while the input is there.
                SetEvent(wake);  // the input is there; the handles decide
            }
        }
        // A thread asleep in the kernel wait does not look at its queue; idle keeps hung() from
        // taking it for a stuck one.
        q.idle.store(true);
        DWORD r = WaitForMultipleObjects(nCount + 1, all, wait_all ? TRUE : FALSE,
                                         kernel_timeout_until(std::min(deadline, next_timer)));
        q.idle.store(false);
        if (r == WAIT_TIMEOUT) {
            if (Clock::now() >= deadline) return WAIT_TIMEOUT;
            continue;  // a timer is due: is it input of the mask?
        }
        if (!wait_all && r == WAIT_OBJECT_0 + nCount) continue;  // new input: of the mask?
        return r;
    }
}

DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll,
                                DWORD dwMilliseconds, DWORD dwWakeMask) {
    return MsgWaitForMultipleObjectsEx(nCount, pHandles, dwMilliseconds, dwWakeMask,
                                       fWaitAll ? MWMO_WAITALL : 0);
}

// ---- Timers ----------------------------------------------------------------------------

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs, TIMERPROC proc) {
    std::shared_ptr<Queue> q;
    if (hwnd) {
        // Both ways lead to the calling thread's own queue, so nobody has to be woken: the thread
        // works out its next due time before it sleeps again.
        auto w = own_window(hwnd);
        if (!w) return 0;
        q = w->owner;
    } else {
        q = current_queue_ptr();
    }
    elapseMs = std::clamp(elapseMs, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
    // At least 1 ms, also when scaling gives 0: update_timers needs a period that moves the due
    // time forward.
    const auto period = std::chrono::milliseconds(std::max<DWORD>(1, plat::scaled_ms(elapseMs)));
    const auto due = Clock::now() + period;
    std::lock_guard lock(q->mutex);
    for (auto& t : q->timers) {
        // The same window and id restart the existing timer. Clearing ready drops a WM_TIMER of
        // the old setting that was not taken yet.
        if (t.hwnd == hwnd && t.id == id) {
            t.proc = proc;
            t.period = period;
            t.due = due;
            t.ready = false;
            return hwnd && !id ? 1 : id;
        }
    }
    // The caller's id matched no timer of this thread, so it is ignored and a new one is given;
    // the caller must use the returned id from now on.
    if (!hwnd) id = g_next_thread_timer.fetch_add(1);
    q->timers.push_back(Timer{hwnd, id, proc, period, due, false});
    // 0 would mean failure, so a window's timer with id 0 returns 1. It is still stored under 0,
    // which is the id that KillTimer and WM_TIMER use.
    return hwnd && !id ? 1 : id;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
    std::shared_ptr<Queue> q;
    if (hwnd) {
        auto w = window_of(hwnd);
        if (!w) return FALSE;
        q = w->owner;
    } else if (current_queue_if_any()) {
        q = current_queue_ptr();
    }
    if (q) {
        std::lock_guard lock(q->mutex);
        auto it = std::find_if(q->timers.begin(), q->timers.end(),
                               [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
        if (it != q->timers.end()) {
            // The ready mark goes with the timer, so a WM_TIMER not yet taken is never delivered.
            q->timers.erase(it);
            return TRUE;
        }
    }
    return fail(ERROR_INVALID_PARAMETER);
}
