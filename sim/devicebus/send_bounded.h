// Sending one datagram to a host, shared by the device servers.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace sim::devicebus {

// How long a send waits for a host that takes no messages.
inline constexpr int kSendBoundMs = 1000;

// Sends one datagram, waiting a bounded time for room; false when it could not go.
inline bool send_bounded(int fd, const std::vector<std::uint8_t>& datagram) {
    for (bool waited = false;;) {
        if (::send(fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
            return true;
        if (errno == EINTR) continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || waited) return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, kSendBoundMs);
        waited = true;
    }
}

}  // namespace sim::devicebus
