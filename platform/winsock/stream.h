// Internal: overlapped transfers on a byte-stream descriptor, shared by stream sockets and
// serial ports (not part of the public interface).
//
// A transfer is first tried at once; what can not be finished at once is queued, and the
// object's I/O thread (started with the first queued transfer) waits in poll() on the
// descriptor, a wake-up eventfd and the nearest deadline, performs the queued transfers in
// order as the descriptor becomes ready and completes each: status and byte count into
// the OVERLAPPED, then its event set. Nothing polls: the thread sleeps in the kernel until
// the descriptor, the eventfd or the deadline is due.
//
// How much a transfer waits for is its Goal: at least `min` bytes (0: completes at once
// with what is there), a total deadline, and an interval deadline after the first byte.
//
// Ownership of a queued transfer's buffer and OVERLAPPED passes to the object until it
// completes. The I/O thread marks the transfer it works on busy and moves bytes outside
// the lock; a cancellation waits until it is no longer busy, then removes and completes
// it, so that after CancelIoEx (or the last handle's close) nothing touches the caller's
// memory any more. The descriptor is closed with the object, when the last call that
// still uses it has returned.
#pragma once

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "../pipes/local.h"
#include "platform/io.h"

namespace plat::winsock {

class StreamObject : public IoObject {
public:
    struct Goal {
        std::size_t min = 1;           // bytes before the transfer completes (capped by length)
        DWORD total_ms = INFINITE;     // scaled already; INFINITE: none
        DWORD interval_ms = INFINITE;  // after the first byte; INFINITE: none
    };

    // fd may be invalid until attach(); wake is the object's eventfd.
    StreamObject(plat::local::Fd fd, plat::local::Fd wake);
    ~StreamObject() override;

    void on_last_handle_closed() override;
    std::size_t cancel(const OVERLAPPED* which, DWORD thread_id) override;

    // Starts a transfer: true when it completed at once (its error, if any, is the last
    // error and the OVERLAPPED's status), else false with ERROR_IO_PENDING (queued) or
    // the error. error_of maps errno to the caller's error codes; `closed` is the error
    // of an object whose handle went.
    bool start(bool send, char* buf, DWORD len, DWORD* done, OVERLAPPED* ov, const Goal& goal);

    // Aborts the queued transfers of one direction (ERROR_OPERATION_ABORTED).
    void abort(bool sends, bool recvs);
    // Bytes waiting to be read on the descriptor.
    DWORD available();
    // Discards the bytes waiting to be read.
    void discard_input();

protected:
    // The error of a failed transfer for an errno value.
    virtual DWORD error_of(int err) = 0;
    // The error of a transfer on an object whose handle went.
    virtual DWORD closed_error() = 0;
    // The error of a send after the sending side was shut.
    virtual DWORD shut_error() { return error_of(EPIPE); }
    // True when the descriptor's end was reached; the read that saw it completes, and the
    // object then reports end for reads (sockets read 0; serial ports fail).
    virtual void on_end_of_stream() {}
    // The error of a read that meets the end (0: the read completes with its bytes).
    virtual DWORD end_error() { return 0; }

    // With mu_ held.
    void wake();
    void attach(plat::local::Fd fd);  // with mu_ held
    int fd() const { return fd_.get(); }
    int wake_fd() const { return wake_.get(); }

    std::mutex mu_;
    bool closed_ = false;
    bool send_shut_ = false;

private:
    struct Op {
        char* buf;
        DWORD len;
        OVERLAPPED* ov;
        DWORD got;
        std::size_t min;
        std::uint64_t deadline;  // steady ms; 0: none
        DWORD interval_ms;
        std::uint64_t last;  // steady ms of the last byte
    };

    static std::deque<Op>::iterator find(std::deque<Op>& queue, const OVERLAPPED* ov);
    ssize_t transfer(bool send, char* buf, DWORD len);
    void complete(Op& op, DWORD error);
    void abort_all(std::unique_lock<std::mutex>& lock);
    bool ensure_io_thread();
    void stop_io_thread();
    // Moves what the descriptor allows now for the front of a queue; true when the front
    // completed (the next may go on).
    void serve(std::unique_lock<std::mutex>& lock, bool send);
    // Completes fronts whose deadline passed; the poll time-out to the next deadline.
    int expire(std::uint64_t now);
    void io_loop();

    plat::local::Fd fd_;
    plat::local::Fd wake_;
    // Lock order: mu_, then the completion of an operation (its event and the waiters of
    // GetOverlappedResult), which takes no lock of a stream.
    std::condition_variable idle_cv_;  // the I/O thread left an operation
    std::deque<Op> sends_;
    std::deque<Op> recvs_;
    OVERLAPPED* busy_ = nullptr;  // the operation the I/O thread transfers outside mu_
    bool ended_ = false;          // the descriptor reported the end
    bool stopping_ = false;
    std::thread io_thread_;
};

}  // namespace plat::winsock
