// Internals of the user area shared by its sources: thread queues, windows and classes.
//
// Locking: the window table's mutex is taken before a queue's mutex, never after; no two
// queue mutexes are held at once; no lock is held while a window procedure, a timer
// procedure or an enumeration callback runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/kernel.h"
#include "platform/user.h"

namespace plat::user {

using Clock = std::chrono::steady_clock;

// Id of the calling thread (the kernel thread id).
DWORD current_tid();
// Milliseconds of the monotonic clock, as the time stamp of a message.
DWORD tick_count();

class Queue;

// Times one call into a window or timer procedure on a watched thread (see
// watch_handling); reports it when it took longer than the bound.
class MessageSpan {
public:
    MessageSpan(HWND hwnd, UINT msg, const std::u16string* className);
    ~MessageSpan();
    MessageSpan(const MessageSpan&) = delete;
    MessageSpan& operator=(const MessageSpan&) = delete;

private:
    HWND hwnd_;
    UINT msg_;
    const std::u16string* class_;
    HandlingStamp start_;
    std::uint64_t untimed_at_start_;
    bool outermost_;
};

// A message waiting in its receiver's queue of sent messages: a SendMessage whose sender
// waits for the result, a notification nobody waits for, or a request to the owner thread
// to destroy one of its windows.
struct SentMessage {
    enum class Kind { Message, Destroy };
    Kind kind = Kind::Message;
    HWND hwnd = nullptr;
    UINT msg = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    std::vector<std::byte> record;  // a copied record; lParam is its address during the call
    std::shared_ptr<Queue> sender;  // null: nobody waits
    // Guarded by sender->mutex.
    LRESULT result = 0;
    bool handled = false;  // a procedure ran (not: window gone, or its thread ended)
    bool done = false;
};

struct Timer {
    HWND hwnd;
    UINT_PTR id;
    TIMERPROC proc;
    Clock::duration period;
    Clock::time_point due;
    bool ready;  // elapsed and not yet retrieved (several periods make one WM_TIMER)
};

// FIFO of posted messages in a growable ring, so that a post does not allocate.
class MessageRing {
public:
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    MSG& at(std::size_t i) { return buf_[(head_ + i) & (buf_.size() - 1)]; }
    void push(const MSG& m);
    void erase(std::size_t i);
    template <class Pred>
    void remove_if(Pred pred) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < count_; ++i) {
            if (!pred(at(i))) at(kept++) = at(i);
        }
        count_ = kept;
        if (count_ == 0) release();
    }
    void clear() {
        count_ = 0;
        release();
    }

private:
    void release();
    std::vector<MSG> buf_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

// The message queue of one thread. Only the owner thread retrieves from it and waits on
// its condition; any thread posts or sends into it.
class Queue {
public:
    explicit Queue(DWORD tid) : tid(tid) {}

    const DWORD tid;
    std::mutex mutex;
    std::condition_variable cv;

    // Guarded by mutex.
    bool alive = true;
    bool waiting = false;  // the owner is blocked on cv
    MessageRing posted;
    std::deque<std::shared_ptr<SentMessage>> sent;
    bool quit = false;
    int quit_code = 0;
    std::vector<Timer> timers;
    UINT changed = 0;  // QS_* bits of input that arrived since the owner last looked
    // Set while the owner waits on kernel handles and its queue together: signalled
    // when input of wake_mask arrives.
    HANDLE wake_event = nullptr;
    UINT wake_mask = 0;

    // For SMTO_ABORTIFHUNG: when the owner last looked at its queue, and whether it is
    // blocked waiting for input now.
    std::atomic<Clock::rep> last_look{Clock::now().time_since_epoch().count()};
    std::atomic<bool> idle{false};

    // Queues a posted message: 0, ERROR_NOT_ENOUGH_QUOTA, or ERROR_INVALID_THREAD_ID
    // when the owner thread has ended.
    DWORD post(const MSG& m);
    // Queues a sent message; false when the owner thread has ended.
    bool enqueue_sent(std::shared_ptr<SentMessage> m);
    bool hung() const;

    // Records new input; true when the owner must be woken. Caller holds mutex.
    bool signal_locked(UINT bits) {
        changed |= bits;
        if (wake_event && (bits & wake_mask)) SetEvent(wake_event);
        return waiting;
    }
    // Blocks the owner until notified or until deadline (Clock::time_point::max(): none).
    void wait_locked(std::unique_lock<std::mutex>& lock, Clock::time_point deadline);
};

// The calling thread's queue, made on first use.
Queue& current_queue();
std::shared_ptr<Queue> current_queue_ptr();
// The calling thread's queue if it has one.
Queue* current_queue_if_any();
// The queue of a thread, if it has one.
std::shared_ptr<Queue> queue_of_thread(DWORD tid);

// Runs the sent messages waiting in q (owner thread, lock held; released around each
// call). True when at least one ran.
bool process_sent(Queue& q, std::unique_lock<std::mutex>& lock);
// Hands the result of a sent message to its waiting sender, if any.
void complete_sent(SentMessage& m, LRESULT result, bool handled);
// Sends m to another thread's queue and waits for its result, serving messages sent to
// // the caller meanwhile unless SMTO_BLOCK. INFINITE or a scaled time-out in ms. False on
// time-out (ERROR_TIMEOUT) or when no procedure ran because the window died or its thread
// ended (ERROR_INVALID_WINDOW_HANDLE).
bool send_and_wait(Queue& receiver, std::shared_ptr<SentMessage> m, UINT flags, DWORD timeoutMs,
                   bool abortIfHung);

// ---- Windows -------------------------------------------------------------------------
struct WindowClass {
    std::u16string name;
    std::u16string folded;  // lower-case key
    ATOM atom = 0;
    UINT style = 0;
    WNDPROC proc = nullptr;
    int cbClsExtra = 0;
    int cbWndExtra = 0;
    HINSTANCE instance = nullptr;
    HICON icon = nullptr;
    HICON iconSm = nullptr;
    HCURSOR cursor = nullptr;
    HBRUSH background = nullptr;
    std::atomic<int> windows{0};
};

enum class WindowState { Creating, Alive, Destroying, Dead };

struct Window {
    HWND hwnd = nullptr;
    std::shared_ptr<Queue> owner;
    std::shared_ptr<WindowClass> cls;
    HWND parent = nullptr;  // the parent of a WS_CHILD window
    bool message_only = false;
    std::u16string name;
    std::atomic<HWND> owner_window{nullptr};  // the owner of a top-level window
    std::atomic<WNDPROC> proc{nullptr};
    std::atomic<LONG_PTR> userdata{0};
    std::atomic<LONG_PTR> id{0};
    std::atomic<HINSTANCE> instance{nullptr};
    std::atomic<LONG> style{0};
    std::atomic<LONG> exstyle{0};
    std::atomic<WindowState> state{WindowState::Creating};
    std::vector<HWND> children;  // creation order; guarded by the window table's mutex
    std::mutex extra_mutex;
    std::vector<std::byte> extra;

    bool live() const { return state.load(std::memory_order_acquire) != WindowState::Dead; }
};

struct WindowTable {
    std::shared_mutex mutex;
    std::unordered_map<std::uintptr_t, std::shared_ptr<Window>> map;
    std::uintptr_t next = 0x10010;  // above the special handle values; step 2, never reused
};
WindowTable& window_table();

inline std::uintptr_t key_of(HWND h) {
    return reinterpret_cast<std::uintptr_t>(h);
}

// The live window of h, or null.
std::shared_ptr<Window> find_window(HWND h);
// The same, with ERROR_INVALID_WINDOW_HANDLE as the last error when there is none.
std::shared_ptr<Window> window_of(HWND h);
// Calls the window's procedure (the default procedure when it has none).
LRESULT call_window(Window& w, UINT msg, WPARAM wParam, LPARAM lParam);
// The owner thread's half of DestroyWindow.
void destroy_window_tree(const std::shared_ptr<Window>& w);
// Marks every window of a queue whose thread ended as dead and asks the owners of
// their children on other threads to destroy those.
void destroy_thread_windows(Queue& q);

}  // namespace plat::user
