/*
 * Runs overlapped sends and receives on one byte-stream descriptor for its callers. start() moves
 * what it can on the calling thread; a transfer that has to wait joins the send or receive queue,
 * where io_loop() sleeps in poll() and hands ready queues to serve(). expire() ends transfers
 * whose time is up and gives poll() its time-out. The queues, busy_ and the state flags are
 * guarded by mu_, which is released while bytes of a queued transfer move. Removing a queued
 * transfer from another thread therefore means waiting on idle_cv_ until busy_ lets go of it.
 */
#include "stream.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace plat::winsock {

using plat::local::Fd;

StreamObject::StreamObject(Fd fd, Fd wake) : fd_(std::move(fd)), wake_(std::move(wake)) {}

StreamObject::~StreamObject() {
    stop_io_thread();
}

// closed_ is set before abort_all() because its wait releases mu_: a start() that slips in then is
// refused instead of queuing behind the abort. The lock is dropped before the join, since the I/O
// thread needs mu_ to leave its loop.
void StreamObject::on_last_handle_closed() {
    {
        std::unique_lock lock(mu_);
        closed_ = true;
        abort_all(lock);
        wake();
    }
    stop_io_thread();
}

void StreamObject::attach(Fd fd) {
    fd_ = std::move(fd);
}

bool StreamObject::start(bool send, char* buf, DWORD len, DWORD* done, OVERLAPPED* ov,
                         const Goal& goal) {
    std::unique_lock lock(mu_);
    // The refusals here and below return before begin_overlapped(), so they leave the OVERLAPPED
    // alone.
    if (closed_ || !fd_) {
        SetLastError(closed_ ? closed_error() : error_of(ENOTCONN));
        return false;
    }
    if (send && send_shut_) {
        SetLastError(shut_error());
        return false;
    }
    auto& queue = send ? sends_ : recvs_;
    begin_overlapped(ov);
    const std::uint64_t now = plat::local::now_ms();
    // min is capped by the length, or a goal of 10 bytes with a buffer of 4 could never be met. A
    // deadline is absolute: now 5000 with a total of 200 gives 5200.
    Op op{buf,
          len,
          ov,
          0,
          std::min<std::size_t>(goal.min, len),
          goal.total_ms == INFINITE ? 0 : now + goal.total_ms,
          goal.interval_ms,
          now};
    // With transfers already queued, trying at once would let these bytes overtake theirs. A
    // transfer the I/O thread is working on is still in its queue, so it counts too.
    if (queue.empty()) {
        // As much as the descriptor takes or gives now.
        for (;;) {
            if (!send && ended_) {
                DWORD error = end_error();
                complete(op, error);
                if (done != nullptr) *done = op.got;
                SetLastError(error);
                return error == 0;
            }
            ssize_t n = op.got < op.len || op.len == 0
                            ? transfer(send, op.buf + op.got, op.len - op.got)
                            : 0;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) {
                DWORD error = error_of(errno);
                complete(op, error);
                SetLastError(error);
                return false;
            }
            // Zero bytes for a non-empty read is the end of the stream. The next round completes
            // the read through the ended_ branch, as it does for later reads.
            if (n == 0 && !send && op.len > 0) {
                ended_ = true;
                on_end_of_stream();
                continue;
            }
            if (n > 0) {
                op.got += static_cast<DWORD>(n);
                op.last = now;
            }
            // With min 5, a first receive of 3 bytes is not enough: the loop tries again until it
            // has 5 or meets EAGAIN. A transfer with min 0 is satisfied even by EAGAIN.
            const bool reached = op.got >= op.min && (op.got > 0 || op.min == 0);
            if (reached || op.len == 0 || (n < 0 && op.min == 0)) {
                if (done != nullptr) *done = op.got;
                complete(op, 0);
                SetLastError(0);
                return true;
            }
            if (n < 0) break;  // EAGAIN: the rest waits
        }
    }
    // Bytes moved so far stay counted in op.got, so the I/O thread carries on behind them.
    queue.push_back(op);
    if (!ensure_io_thread()) {
        queue.pop_back();
        complete(op, ERROR_NOT_ENOUGH_MEMORY);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    // A running thread may be asleep in poll() without this descriptor or with a later deadline;
    // the wake makes it work out both again.
    wake();
    SetLastError(ERROR_IO_PENDING);
    return false;
}

std::size_t StreamObject::cancel(const OVERLAPPED* which, DWORD /*thread_id*/) {
    std::unique_lock lock(mu_);
    std::size_t found = 0;
    for (auto* queue : {&sends_, &recvs_}) {
        for (;;) {
            auto it = which != nullptr ? find(*queue, which) : queue->begin();
            if (it == queue->end()) break;
            OVERLAPPED* target = it->ov;
            // Waiting releases mu_, so the transfer may complete and leave the queue meanwhile.
            // The search starts afresh; if the transfer is gone, it is not counted as cancelled.
            if (busy_ == target) {
                // The I/O thread moves its bytes right now; it may complete it.
                idle_cv_.wait(lock, [&] { return busy_ != target; });
                continue;
            }
            complete(*it, ERROR_OPERATION_ABORTED);
            queue->erase(it);
            ++found;
            if (which != nullptr) return found;
        }
    }
    return found;
}

void StreamObject::abort(bool sends, bool recvs) {
    std::unique_lock lock(mu_);
    idle_cv_.wait(lock, [&] { return busy_ == nullptr; });
    if (sends) {
        for (auto& op : sends_) complete(op, ERROR_OPERATION_ABORTED);
        sends_.clear();
    }
    if (recvs) {
        for (auto& op : recvs_) complete(op, ERROR_OPERATION_ABORTED);
        recvs_.clear();
    }
}

DWORD StreamObject::available() {
    std::lock_guard lock(mu_);
    int n = 0;
    if (!fd_ || ::ioctl(fd_.get(), FIONREAD, &n) != 0 || n < 0) return 0;
    return static_cast<DWORD>(n);
}

void StreamObject::discard_input() {
    std::unique_lock lock(mu_);
    // Waiting for busy_ keeps two threads from reading the descriptor at once; mu_ then stays held
    // until the input is drained.
    idle_cv_.wait(lock, [&] { return busy_ == nullptr; });
    if (!fd_) return;
    char scratch[4096];
    for (;;) {
        ssize_t n = ::recv(fd_.get(), scratch, sizeof scratch, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
    }
}

std::deque<StreamObject::Op>::iterator StreamObject::find(std::deque<Op>& queue,
                                                          const OVERLAPPED* ov) {
    return std::find_if(queue.begin(), queue.end(), [&](const Op& op) { return op.ov == ov; });
}

// MSG_DONTWAIT keeps the call from blocking whatever the descriptor's own mode, and MSG_NOSIGNAL
// turns a broken connection into EPIPE instead of a SIGPIPE for the process.
ssize_t StreamObject::transfer(bool send, char* buf, DWORD len) {
    if (send) return ::send(fd_.get(), buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    return ::recv(fd_.get(), buf, len, MSG_DONTWAIT);
}

// Leaves the queue as it is: callers remove a queued transfer themselves, under the same hold of
// mu_, so that it can't complete twice.
void StreamObject::complete(Op& op, DWORD error) {
    complete_overlapped(op.ov, error, op.got);
}

void StreamObject::abort_all(std::unique_lock<std::mutex>& lock) {
    idle_cv_.wait(lock, [&] { return busy_ == nullptr; });
    for (auto* queue : {&sends_, &recvs_}) {
        for (auto& op : *queue) complete(op, ERROR_OPERATION_ABORTED);
        queue->clear();
    }
}

// The eventfd keeps its count, so a wake sent while the thread is outside poll() still ends its
// next wait.
void StreamObject::wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

bool StreamObject::ensure_io_thread() {
    if (io_thread_.joinable()) return true;
    try {
        // The new thread first blocks on mu_, which start() holds, and so finds the transfer
        // already queued.
        io_thread_ = std::thread([this] { io_loop(); });
    } catch (...) {
        return false;
    }
    return true;
}

void StreamObject::stop_io_thread() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        wake();
    }
    // A thread can't join itself. After an earlier join the thread is no longer joinable, so the
    // destructor may call this again.
    if (io_thread_.joinable() && io_thread_.get_id() != std::this_thread::get_id()) {
        io_thread_.join();
    }
}

void StreamObject::serve(std::unique_lock<std::mutex>& lock, bool send) {
    auto& queue = send ? sends_ : recvs_;
    while (!queue.empty()) {
        Op& front = queue.front();
        if (!send && ended_) {
            complete(front, end_error());
            queue.pop_front();
            continue;
        }
        busy_ = front.ov;
        char* at = front.buf + front.got;
        const DWORD left = front.len - front.got;
        lock.unlock();
        ssize_t n = left > 0 ? transfer(send, at, left) : 0;
        // errno is saved before locking and notifying, which may change it.
        int err = errno;
        lock.lock();
        busy_ = nullptr;
        idle_cv_.notify_all();
        Op& op = queue.front();  // cancellations wait for busy_, so it is still the front
        if (n < 0 && err == EINTR) continue;
        if (n < 0 && err == EAGAIN) {
            if (op.min == 0) {
                complete(op, 0);
                queue.pop_front();
                continue;
            }
            return;
        }
        if (n < 0) {
            complete(op, error_of(err));
            queue.pop_front();
            continue;
        }
        if (n == 0 && !send && left > 0) {
            ended_ = true;
            on_end_of_stream();
            // A read that already holds bytes succeeds with them; the next read reports the end.
            complete(op, op.got > 0 ? 0 : end_error());
            queue.pop_front();
            continue;
        }
        op.got += static_cast<DWORD>(n);
        op.last = plat::local::now_ms();
        if (op.got >= op.min || op.got == op.len) {
            complete(op, 0);
            queue.pop_front();
        }
    }
}

// Only fronts are timed. With a deadline of 5200, the last byte at 5050 and an interval of 100,
// the front is due at 5150; at 5100 the result is 50. Expiry completes with status 0 and the bytes
// so far, perhaps none. A result of 0 means a front was completed, -1 that no deadline is set.
int StreamObject::expire(std::uint64_t now) {
    std::uint64_t next = 0;
    for (auto* queue : {&sends_, &recvs_}) {
        if (queue->empty()) continue;
        Op& op = queue->front();
        std::uint64_t due = op.deadline;
        if (op.interval_ms != INFINITE && op.got > 0) {
            std::uint64_t gap = op.last + op.interval_ms;
            due = due == 0 ? gap : std::min(due, gap);
        }
        if (due == 0) continue;
        if (now >= due) {
            complete(op, 0);
            queue->pop_front();
            return 0;  // look again at once
        }
        next = next == 0 ? due : std::min(next, due);
    }
    return next == 0 ? -1 : static_cast<int>(std::min<std::uint64_t>(next - now, 1u << 30));
}

void StreamObject::io_loop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
        int timeout = expire(plat::local::now_ms());
        if (timeout == 0) continue;
        short events = 0;
        if (!recvs_.empty()) events |= POLLIN;
        if (!sends_.empty()) events |= POLLOUT;
        const int fd = fd_.get();
        lock.unlock();
        // Without a queued operation the descriptor is left out: a hung-up connection
        // would otherwise wake the loop again and again.
        pollfd fds[2] = {{events != 0 ? fd : -1, events, 0}, {wake_.get(), POLLIN, 0}};
        int r = ::poll(fds, 2, timeout);
        // revents starts at 0, so a failed poll() reads as nothing ready.
        if (fds[1].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] ssize_t n = ::read(wake_.get(), &count, sizeof count);
        }
        lock.lock();
        if (r <= 0 || stopping_) continue;
        short ready = fds[0].revents;
        // Hang-up and error go to both directions, as poll() reports them unasked; serve() returns
        // at once on an empty queue.
        if (ready & (POLLIN | POLLHUP | POLLERR)) serve(lock, false);
        if (ready & (POLLOUT | POLLHUP | POLLERR)) serve(lock, true);
    }
}

}  // namespace plat::winsock
