#include "channel_io.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/base.h"

namespace plat::devbus {

bool gone(int err) {
    return err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ECONNREFUSED;
}

int send_now(int fd, const std::vector<std::uint8_t>& datagram) {
    for (;;) {
        if (::send(fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
            return 0;
        if (errno != EINTR) return errno == EWOULDBLOCK ? EAGAIN : errno;
    }
}

DWORD greet_device(const BusEntry& entry, const std::vector<std::uint8_t>& hello,
                   const std::function<bool(std::span<const std::uint8_t>)>& accepted,
                   plat::local::Fd* socket, plat::local::Fd* wake) {
    plat::local::Fd s = plat::local::connect_to(folder() / entry.stamp.channel, true);
    // The simulator went meanwhile (or is not there yet to take connections).
    if (!s) return errno == EAGAIN ? ERROR_BUSY : ERROR_FILE_NOT_FOUND;
    if (send_now(s.get(), hello) != 0) return ERROR_FILE_NOT_FOUND;
    if (accepted) {
        std::uint8_t answer[16];
        DWORD bound = static_cast<DWORD>(plat::scaled(kAnswerTime).count());
        if (plat::local::wait_readable(s.get(), bound) != 1) return ERROR_SEM_TIMEOUT;
        ssize_t n = ::recv(s.get(), answer, sizeof answer, MSG_DONTWAIT);
        if (n <= 0) return ERROR_FILE_NOT_FOUND;
        if (!accepted({answer, static_cast<std::size_t>(n)})) return ERROR_GEN_FAILURE;
    }
    ::fcntl(s.get(), F_SETFL, ::fcntl(s.get(), F_GETFL) | O_NONBLOCK);
    plat::local::Fd w(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!w) return ERROR_NOT_ENOUGH_MEMORY;
    *socket = std::move(s);
    *wake = std::move(w);
    return 0;
}

namespace {

constexpr std::uint64_t kSocketTag = 0;
constexpr std::uint64_t kWakeTag = 1;

std::atomic<std::uint64_t> g_claims{0};
std::atomic<std::uint64_t> g_waiter_reads{0};
std::atomic<std::uint64_t> g_refused{0};

void post_event(int fd) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

}  // namespace

// What waiters hold: it outlives the channel, which detaches it as it closes.
class ChannelIo::Pump final : public plat::kernel::WaitPump {
public:
    explicit Pump(ChannelIo* io) : io_(io) {}
    int claim(int wake) override {
        std::lock_guard lock(mutex_);
        return io_ ? io_->claim(wake) : -1;
    }
    bool pump(bool readable) override {
        std::lock_guard lock(mutex_);
        return io_ && io_->pump(readable);
    }
    void release() override {
        std::lock_guard lock(mutex_);
        if (io_) io_->unclaim();
    }
    void detach() {
        std::lock_guard lock(mutex_);
        io_ = nullptr;
    }

private:
    std::mutex mutex_;
    ChannelIo* io_;
};

ChannelIo::ChannelIo(plat::local::Fd socket, plat::local::Fd wake, std::size_t buffer)
    : socket_(std::move(socket)),
      wake_(std::move(wake)),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      pump_(std::make_shared<Pump>(this)),
      buffer_(buffer) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    bool ok = epoll_ && ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) == 0;
    ev.data.u64 = kSocketTag;
    ok = ok && ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, socket_.get(), &ev) == 0;
    // Without its epoll the I/O thread reports the device gone.
    if (ok)
        armed_ = EPOLLIN;
    else
        epoll_.reset();
}

std::shared_ptr<plat::kernel::WaitPump> ChannelIo::io_pump() const {
    return pump_;
}

ChannelIo::Stats ChannelIo::stats() {
    return {g_claims.load(), g_waiter_reads.load(), g_refused.load()};
}

void ChannelIo::arm() {
    const std::uint32_t want =
        (claimed_ ? 0u : std::uint32_t{EPOLLIN}) | (has_queued() ? std::uint32_t{EPOLLOUT} : 0u);
    if (want == armed_ || !epoll_) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = kSocketTag;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, socket_.get(), &ev) == 0) armed_ = want;
}

int ChannelIo::claim(int wake) {
    std::lock_guard lock(mutex_);
    if (closing_ || lost_ || !epoll_) return -1;
    if (claimed_) {
        g_refused.fetch_add(1, std::memory_order_relaxed);
        return -1;
    }
    claimed_ = true;
    claimer_wake_ = wake;
    arm();
    if (armed_ & EPOLLIN) {
        // The I/O thread would still read: leave it to it.
        claimed_ = false;
        return -1;
    }
    g_claims.fetch_add(1, std::memory_order_relaxed);
    return socket_.get();
}

bool ChannelIo::pump(bool readable) {
    {
        std::lock_guard lock(mutex_);
        if (closing_ || lost_) return false;
    }
    if (!readable) return true;
    g_waiter_reads.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(read_mutex_);
    // A device that went is reported by the I/O thread, which hears the hang-up too.
    return take_in(buffer_);
}

void ChannelIo::unclaim() {
    std::lock_guard lock(mutex_);
    claimed_ = false;
    claimer_wake_ = -1;
    arm();
    unclaimed_.notify_all();
}

void ChannelIo::close_io() {
    {
        std::unique_lock lock(mutex_);
        if (closing_) return;
        closing_ = true;
        closing();
        if (claimed_) post_event(claimer_wake_);
        unclaimed_.wait(lock, [this] { return !claimed_; });
    }
    pump_->detach();
    signal();
    if (thread_.joinable()) thread_.join();
    socket_.reset();
}

void ChannelIo::signal() {
    post_event(wake_.get());
}

void ChannelIo::loop() {
    if (!epoll_) return go_lost();
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (closing_) return;
            arm();
        }
        epoll_event events[2];
        const int n = ::epoll_wait(epoll_.get(), events, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return go_lost();
        }
        std::uint32_t ready = 0;
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == kWakeTag) {
                std::uint64_t value;
                [[maybe_unused]] auto r = ::read(wake_.get(), &value, sizeof value);
            } else {
                ready = events[i].events;
            }
        }
        if (ready & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
            std::unique_lock lock(read_mutex_);
            if (!take_in(buffer_)) {
                lock.unlock();
                return go_lost();
            }
        }
        if ((ready & EPOLLOUT) && !send_queued()) return go_lost();
    }
}

}  // namespace plat::devbus
