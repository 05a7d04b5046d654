#include "channel_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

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
    std::uint8_t answer[16];
    DWORD bound = static_cast<DWORD>(plat::scaled(kAnswerTime).count());
    if (plat::local::wait_readable(s.get(), bound) != 1) return ERROR_SEM_TIMEOUT;
    ssize_t n = ::recv(s.get(), answer, sizeof answer, MSG_DONTWAIT);
    if (n <= 0) return ERROR_FILE_NOT_FOUND;
    if (!accepted({answer, static_cast<std::size_t>(n)})) return ERROR_GEN_FAILURE;
    ::fcntl(s.get(), F_SETFL, ::fcntl(s.get(), F_GETFL) | O_NONBLOCK);
    plat::local::Fd w(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!w) return ERROR_NOT_ENOUGH_MEMORY;
    *socket = std::move(s);
    *wake = std::move(w);
    return 0;
}

void ChannelIo::close_io() {
    {
        std::lock_guard lock(mutex_);
        if (closing_) return;
        closing_ = true;
        closing();
    }
    signal();
    if (thread_.joinable()) thread_.join();
    socket_.reset();
}

void ChannelIo::signal() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
}

void ChannelIo::loop() {
    std::vector<std::uint8_t> buffer(buffer_);
    for (;;) {
        bool want_out;
        {
            std::lock_guard lock(mutex_);
            if (closing_) return;
            want_out = has_queued();
        }
        pollfd fds[2] = {{socket_.get(), static_cast<short>(POLLIN | (want_out ? POLLOUT : 0)), 0},
                         {wake_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return go_lost();
        }
        if (fds[1].revents) {
            std::uint64_t value;
            [[maybe_unused]] auto n = ::read(wake_.get(), &value, sizeof value);
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !take_in(buffer)) return go_lost();
        if ((fds[0].revents & POLLOUT) && !send_queued()) return go_lost();
    }
}

}  // namespace plat::devbus
