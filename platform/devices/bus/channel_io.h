// The host side of a device channel, shared by the HID and the pipe channel.
//
// One connected SOCK_SEQPACKET socket per handle, one datagram per message, so every
// message keeps its boundaries. The opening thread connects, sends `open` and waits
// (bounded) for the device's answer. Then one I/O thread per channel blocks in poll() on
// the socket and an eventfd; nothing polls on a timer:
//   - socket readable: take_in() takes every waiting datagram without blocking;
//   - socket writable (asked for only while has_queued()): send_queued() sends what the
//     callers queued, in order;
//   - eventfd: something was queued, or close_io() asks the thread to end.
// End of file, a reset or a failed send means the device went: go_lost() runs and the
// thread ends. mutex_ guards the state and what the channel keeps beside it, and is never
// held while a sink is called.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "../../pipes/local.h"
#include "bus_internal.h"

namespace plat::devbus {

// Bound of the device's answer to `open` and to a request.
inline constexpr std::chrono::milliseconds kAnswerTime{5000};

// True for the errno of a send or receive whose device went.
bool gone(int err);

// Sends one datagram without blocking: 0, EAGAIN or the errno.
int send_now(int fd, const std::vector<std::uint8_t>& datagram);

// Connects to the entry's channel, sends hello and waits (bounded) for the device's
// answer, which accepted() checks; the socket is then made non-blocking and a wake
// eventfd made. 0 with *socket and *wake set, or the error for the opener.
DWORD greet_device(const BusEntry& entry, const std::vector<std::uint8_t>& hello,
                   const std::function<bool(std::span<const std::uint8_t>)>& accepted,
                   plat::local::Fd* socket, plat::local::Fd* wake);

class ChannelIo {
protected:
    // buffer: the size of the largest datagram the device sends, plus one.
    ChannelIo(plat::local::Fd socket, plat::local::Fd wake, std::size_t buffer)
        : socket_(std::move(socket)), wake_(std::move(wake)), buffer_(buffer) {}
    virtual ~ChannelIo() = default;
    ChannelIo(const ChannelIo&) = delete;
    ChannelIo& operator=(const ChannelIo&) = delete;

    void start_io() {
        thread_ = std::thread([this] { loop(); });
    }
    // Ends the I/O thread (closing() runs first, with mutex_ held) and closes the socket;
    // the channel's destructor calls it before its members go. Only the first call acts.
    void close_io();
    // Wakes the I/O thread.
    void signal();
    // With mutex_ held: the error every new operation gets, or 0.
    DWORD state_error() const {
        if (closing_) return ERROR_OPERATION_ABORTED;
        if (lost_) return ERROR_DEVICE_NOT_CONNECTED;
        return 0;
    }

    // With mutex_ held: whether messages wait for room in the socket.
    virtual bool has_queued() const = 0;
    // Takes every waiting datagram; false when the device went.
    virtual bool take_in(std::vector<std::uint8_t>& buffer) = 0;
    // Sends queued messages while the socket takes them; false when the device went.
    virtual bool send_queued() = 0;
    // The device went: sets lost_ and fails what waits.
    virtual void go_lost() = 0;
    // With mutex_ held, once, as the channel closes.
    virtual void closing() {}

    plat::local::Fd socket_;
    plat::local::Fd wake_;

    std::mutex mutex_;  // lost_, closing_ and what the channel keeps beside them
    bool lost_ = false;
    bool closing_ = false;

private:
    void loop();

    const std::size_t buffer_;
    std::thread thread_;
};

}  // namespace plat::devbus
