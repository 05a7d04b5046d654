// Thread message queues: creation, posting, sent messages, and the end of a thread.
#include "user_internal.h"

namespace plat::user {

DWORD current_tid() {
    return GetCurrentThreadId();
}

DWORD tick_count() {
    return GetTickCount();
}

// ---- MessageRing ---------------------------------------------------------------

void MessageRing::push(const MSG& m) {
    if (count_ == buf_.size()) {
        // The size stays a power of two (64, 128, 256 and so on), because slots are found by
        // masking with size - 1. The copy puts the oldest message in slot 0, hence the new head.
        std::vector<MSG> bigger(buf_.empty() ? 64 : buf_.size() * 2);
        for (std::size_t i = 0; i < count_; ++i) bigger[i] = at(i);
        buf_.swap(bigger);
        head_ = 0;
    }
    // With 64 slots, head 60 and 10 messages, the next goes to slot 70 & 63 = 6.
    buf_[(head_ + count_) & (buf_.size() - 1)] = m;
    ++count_;
}

// Removes message i, counted from the oldest; i must be below the count. Taking the oldest only
// moves the head. From the middle, the later ones move up one place, which keeps their order but
// costs time for each of them.
void MessageRing::erase(std::size_t i) {
    if (i == 0) {
        head_ = (head_ + 1) & (buf_.size() - 1);
    } else {
        for (std::size_t j = i; j + 1 < count_; ++j) at(j) = at(j + 1);
    }
    if (--count_ == 0) release();
}

// Called when the ring is empty: it moves the head and may replace the buffer, so any message
// still inside would be lost.
void MessageRing::release() {
    head_ = 0;
    // Give back what a burst made the ring grow to; keep a small ring for the next posts.
    if (buf_.size() > 1024) std::vector<MSG>(64).swap(buf_);
}

// ---- Queue -------------------------------------------------------------------------

DWORD Queue::post(const MSG& m) {
    bool wake;
    {
        std::lock_guard lock(mutex);
        // Tested under the lock with which end_queue clears alive, so nothing enters a queue after
        // its end.
        if (!alive) return ERROR_INVALID_THREAD_ID;
        if (posted.size() >= plat::posted_message_limit) return ERROR_NOT_ENOUGH_QUOTA;
        posted.push(m);
        wake = signal_locked(QS_POSTMESSAGE | QS_ALLPOSTMESSAGE);
    }
    // Notified after the lock is released, so the woken thread does not run straight into it.
    if (wake) cv.notify_one();
    return 0;
}

// False only when the thread has ended. A message accepted here is completed either by deliver()
// or, if the thread ends first, by end_queue, so its sender gets an answer. Unlike posts, sent
// messages have no limit.
bool Queue::enqueue_sent(std::shared_ptr<SentMessage> m) {
    bool wake;
    {
        std::lock_guard lock(mutex);
        if (!alive) return false;
        sent.push_back(std::move(m));
        wake = signal_locked(QS_SENDMESSAGE);
    }
    if (wake) cv.notify_one();
    return true;
}

// Reads only atomics and takes no lock, so other threads may call it. A thread asleep in a wait is
// not hung however long it sleeps; otherwise its last look must be over 5 seconds old, scaled.
bool Queue::hung() const {
    if (idle.load(std::memory_order_acquire)) return false;
    auto since = Clock::now() - Clock::time_point(Clock::duration(last_look.load()));
    return since > plat::scaled(std::chrono::milliseconds(5000));
}

// Sleeps until notified or until the deadline, and may also wake for no reason, so callers test
// their condition again in a loop. The caller must hold the lock and be the queue's own thread.
// complete_sent reads waiting under the same lock to decide whether to notify.
void Queue::wait_locked(std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
    waiting = true;
    idle.store(true, std::memory_order_release);
    if (deadline == Clock::time_point::max()) {
        cv.wait(lock);
    } else {
        cv.wait_until(lock, deadline);
    }
    idle.store(false, std::memory_order_release);
    // The time asleep must not count as time without a look.
    last_look.store(Clock::now().time_since_epoch().count());
    waiting = false;
}

// ---- Thread queues -------------------------------------------------------------------

namespace {

struct QueueRegistry {
    std::mutex mutex;
    std::unordered_map<DWORD, std::shared_ptr<Queue>> map;
};

QueueRegistry& registry() {
    static auto* r = new QueueRegistry;  // never destroyed: threads may end during exit
    return *r;
}

// Ends the queue with its thread: waiting senders get 0, posted messages and timers are
// dropped, and the thread's windows die.
void end_queue(const std::shared_ptr<Queue>& q) {
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        auto it = r.map.find(q->tid);
        // Out of the registry first, so that no new lookup finds a queue about to end. An entry
        // that by now holds another queue under the same id is left alone.
        if (it != r.map.end() && it->second == q) r.map.erase(it);
    }
    std::deque<std::shared_ptr<SentMessage>> pending;
    {
        std::lock_guard lock(q->mutex);
        q->alive = false;
        // Taken together with clearing alive, so pending holds every message that was accepted and
        // not yet run.
        pending.swap(q->sent);
        q->posted.clear();
        q->timers.clear();
        q->quit = false;
    }
    // Done without this queue's lock, because complete_sent takes the sender's: two threads ending
    // or answering each other could otherwise block one another.
    for (auto& m : pending) complete_sent(*m, 0, false);
    destroy_thread_windows(*q);
}

struct ThreadQueue {
    std::shared_ptr<Queue> queue;
    // The member is still set while end_queue runs, so current_queue_if_any() keeps naming this
    // queue as the windows are destroyed.
    ~ThreadQueue() {
        if (queue) end_queue(queue);
    }
};

thread_local ThreadQueue t_queue;

}  // namespace

Queue& current_queue() {
    // The reference stays good after the temporary pointer is gone, since t_queue holds the queue
    // until the thread ends.
    return *current_queue_ptr();
}

std::shared_ptr<Queue> current_queue_ptr() {
    // A thread gets its queue on first use. t_queue belongs to this thread alone and needs no
    // lock; the registry is shared and does.
    if (!t_queue.queue) {
        auto q = std::make_shared<Queue>(current_tid());
        {
            auto& r = registry();
            std::lock_guard lock(r.mutex);
            r.map[q->tid] = q;
        }
        t_queue.queue = std::move(q);
    }
    return t_queue.queue;
}

Queue* current_queue_if_any() {
    return t_queue.queue.get();
}

std::shared_ptr<Queue> queue_of_thread(DWORD tid) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.map.find(tid);
    return it == r.map.end() ? nullptr : it->second;
}

// ---- Sent messages -------------------------------------------------------------------

void complete_sent(SentMessage& m, LRESULT result, bool handled) {
    // A message without a sender comes from send_notify_message, and nobody waits for it.
    if (!m.sender) return;
    Queue& s = *m.sender;
    bool wake;
    {
        std::lock_guard lock(s.mutex);
        m.result = result;
        m.handled = handled;
        // Set under the sender's lock, the one send_and_wait holds when it tests done, so the
        // wake-up cannot be lost and the result is complete when done is seen. A sender that gave
        // up does no harm: the message is shared and still exists.
        m.done = true;
        wake = s.waiting;
    }
    if (wake) s.cv.notify_one();
}

namespace {

// Runs one sent message on the owner thread of its window.
void deliver(SentMessage& m) {
    struct Reply {
        SentMessage& m;
        LRESULT result = 0;
        bool handled = false;
        ~Reply() { complete_sent(m, result, handled); }  // also when a procedure throws
    } reply{m};
    auto w = find_window(m.hwnd);
    // The window may have gone since the message was queued. The reply then says not handled,
    // which send_and_wait turns into an invalid handle error.
    if (!w || w->owner.get() != current_queue_if_any()) return;
    reply.handled = true;
    if (m.kind == SentMessage::Kind::Destroy) {
        destroy_window_tree(w);
        reply.result = TRUE;
        return;
    }
    LPARAM lp = m.record.empty() ? m.lParam : reinterpret_cast<LPARAM>(m.record.data());
    reply.result = call_window(*w, m.msg, m.wParam, lp);
}

}  // namespace

bool process_sent(Queue& q, std::unique_lock<std::mutex>& lock) {
    bool any = false;
    while (!q.sent.empty()) {
        // Taken out before the lock is released: a procedure that itself sends or retrieves comes
        // back into this function and must not find the same message again.
        auto m = std::move(q.sent.front());
        q.sent.pop_front();
        lock.unlock();
        struct Relock {
            std::unique_lock<std::mutex>& lock;
            // The caller gets its lock back even when deliver() throws.
            ~Relock() { lock.lock(); }
        } relock{lock};
        deliver(*m);
        any = true;
    }
    q.changed &= ~QS_SENDMESSAGE;
    return any;
}

bool send_and_wait(Queue& receiver, std::shared_ptr<SentMessage> m, UINT flags, DWORD timeoutMs,
                   bool abortIfHung) {
    // Creates the calling thread's queue if needed, since the reply wakes the sender through it.
    // The receiver must be another thread's queue.
    auto self = current_queue_ptr();
    if (abortIfHung && receiver.hung()) {
        SetLastError(ERROR_TIMEOUT);
        return false;
    }
    m->sender = self;
    if (!receiver.enqueue_sent(m)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    const bool bounded = timeoutMs != INFINITE;
    auto deadline = bounded ? Clock::now() + std::chrono::milliseconds(plat::scaled_ms(timeoutMs))
                            : Clock::time_point::max();
    std::unique_lock lock(self->mutex);
    while (!m->done) {
        // Running incoming messages while waiting lets two threads send to each other without both
        // standing still; SMTO_BLOCK gives that up. The continue is needed: the lock was released,
        // and a reply that came then found waiting false and sent no notification.
        if (!(flags & SMTO_BLOCK) && process_sent(*self, lock)) continue;
        if (bounded && Clock::now() >= deadline) {
            if ((flags & SMTO_NOTIMEOUTIFNOTHUNG) && !receiver.hung()) {
                // The receiver is busy but still looks at its queue, so it gets another full
                // time-out from now.
                deadline = Clock::now() + std::chrono::milliseconds(plat::scaled_ms(timeoutMs));
            } else {
                // The receiver still runs the message later; its result goes nowhere.
                SetLastError(ERROR_TIMEOUT);
                return false;
            }
        }
        self->wait_locked(lock, deadline);
    }
    if (!m->handled) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    return true;
}

}  // namespace plat::user
