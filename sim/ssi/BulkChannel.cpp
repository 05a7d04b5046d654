#include "ssisim/BulkChannel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <system_error>

#include "devicebus/bluetooth.h"

namespace ssisim {

BulkChannel::BulkChannel(Take take) : take_(std::move(take)) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

BulkChannel::BulkChannel(uint64_t address, int channel, Take take) : BulkChannel(std::move(take)) {
    server_ = sim::devicebus::StreamServer::rfcomm(address, channel, [this](int fd) { Serve(fd); });
}

BulkChannel::~BulkChannel() {
    server_.reset();  // no further connection comes
    const uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
    std::lock_guard lock(mu_);
    if (reader_.joinable()) reader_.join();
    ::close(wake_);
}

bool BulkChannel::Cut(Bytes* pending, std::vector<Bytes>* packets) {
    std::size_t at = 0;
    while (pending->size() - at >= 2) {
        const std::size_t length = ((*pending)[at] << 8) | (*pending)[at + 1];
        if (length < 4) return false;
        if (pending->size() - at < length) break;
        packets->emplace_back(pending->begin() + static_cast<std::ptrdiff_t>(at),
                              pending->begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
    pending->erase(pending->begin(), pending->begin() + static_cast<std::ptrdiff_t>(at));
    return true;
}

void BulkChannel::Serve(int fd) {
    std::lock_guard lock(mu_);
    // The connection before has ended (the server holds one at a time).
    if (reader_.joinable()) reader_.join();
    reader_ = std::thread([this, fd] { ReadLoop(fd); });
}

void BulkChannel::ReadLoop(int fd) {
    Bytes pending;
    uint8_t chunk[4096];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) break;
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        pending.insert(pending.end(), chunk, chunk + n);
        std::vector<Bytes> packets;
        const bool sound = Cut(&pending, &packets);
        take_(packets, static_cast<std::size_t>(n));
        if (!sound) break;
    }
    ::close(fd);
}

}  // namespace ssisim
