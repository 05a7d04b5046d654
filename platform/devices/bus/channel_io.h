// The host side of a device channel, shared by the HID and the pipe channel.
//
// One connected SOCK_SEQPACKET socket per handle, one datagram per message, so every
// message keeps its boundaries. The opening thread connects, sends `open` and waits
// (bounded) for the device's answer. Then one I/O thread per channel blocks in
// epoll_wait() on the socket and an eventfd; nothing polls on a timer:
//   - socket readable: take_in() takes every waiting datagram without blocking;
//   - socket writable (asked for only while has_queued()): send_queued() sends what the
//     callers queued, in order;
//   - eventfd: something was queued, or close_io() asks the thread to end.
// End of file, a reset or a failed send means the device went: go_lost() runs and the
// thread ends. mutex_ guards the state and what the channel keeps beside it, and is never
// held while a sink is called.
//
// A thread waiting for an operation of the channel may read the socket in the I/O
// thread's stead (io_pump(), see the kernel's wait_pump.h; the HID channel offers it for
// its reads): while it has claimed the socket, the I/O thread's epoll no longer asks for
// input, so only the waiter wakes when a datagram comes. read_mutex_ lets one thread at a
// time take datagrams in, so the sink hears them in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "../../kernel/wait_pump.h"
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
// eventfd made. 0 with *socket and *wake set, or the error for the opener. Without
// accepted, it does not wait: the answer comes in as the first message.
DWORD greet_device(const BusEntry& entry, const std::vector<std::uint8_t>& hello,
                   const std::function<bool(std::span<const std::uint8_t>)>& accepted,
                   plat::local::Fd* socket, plat::local::Fd* wake);

class ChannelIo {
protected:
    // buffer: the size of the largest datagram the device sends, plus one.
    ChannelIo(plat::local::Fd socket, plat::local::Fd wake, std::size_t buffer);
    virtual ~ChannelIo() = default;
    ChannelIo(const ChannelIo&) = delete;
    ChannelIo& operator=(const ChannelIo&) = delete;

    void start_io() {
        thread_ = std::thread([this] { loop(); });
    }
    // Ends the I/O thread (closing() runs first, with mutex_ held), waits for a waiter
    // that reads the socket to give it back, and closes the socket; the channel's
    // destructor calls it before its members go. Only the first call acts.
    void close_io();
    // What a waiting thread drives to read the socket itself.
    std::shared_ptr<plat::kernel::WaitPump> io_pump() const;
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

public:
    // For tests: how often a waiter claimed a channel's socket, how often one read it, and
    // how often one found it claimed by another.
    struct Stats {
        std::uint64_t claims;
        std::uint64_t waiter_reads;
        std::uint64_t refused;
    };
    static Stats stats();

private:
    class Pump;
    void loop();
    // With mutex_ held: asks the I/O thread's epoll for what it is to wait for now.
    void arm();
    // The waiter's side of Pump.
    int claim(int wake);
    bool pump(bool readable);
    void unclaim();

    plat::local::Fd epoll_;
    std::thread thread_;
    std::shared_ptr<Pump> pump_;

    std::mutex read_mutex_;             // one thread takes datagrams in at a time
    std::vector<std::uint8_t> buffer_;  // under read_mutex_

    // Under mutex_:
    std::uint32_t armed_ = 0;  // the socket's events in epoll_
    bool claimed_ = false;     // a waiter reads the socket
    int claimer_wake_ = -1;    // and is woken here when the channel closes
    std::condition_variable unclaimed_;
};

}  // namespace plat::devbus
