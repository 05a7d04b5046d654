// Stream sockets of the Winsock calls.
//
// Each SOCKET is a Socket object in the handle table around one connected descriptor
// (non-blocking). An overlapped WSASend or WSARecv is first tried at once; when the
// connection can take or give nothing yet, the operation is queued in the socket and
// the socket's I/O thread (started with the first queued operation) waits in poll() on
// the descriptor and on a wake-up eventfd, performs the queued operations in order as
// the descriptor becomes ready and completes each: status and byte count into the
// OVERLAPPED, then its event set. Nothing polls: the thread sleeps in the kernel until
// the descriptor or the eventfd is ready.
//
// Ownership of a queued operation's buffer and OVERLAPPED passes to the layer until the
// operation completes. The I/O thread marks the operation it works on busy and does the
// transfer outside the lock; a cancellation waits until it is no longer busy, then
// removes and completes it, so that after CancelIoEx (or closesocket) nothing touches
// the caller's memory any more. closesocket aborts every queued operation, stops and
// joins the I/O thread and removes the handle; the descriptor itself is closed when the
// last call that still uses the object has returned.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "../pipes/local.h"
#include "platform/winsock.h"

using plat::local::Fd;

namespace plat::winsock {
namespace {

int wsa_error_from_errno(int err) {
    switch (err) {
        case EAGAIN:
            return WSAEWOULDBLOCK;
        case ECONNRESET:
        case EPIPE:
            return WSAECONNRESET;
        case ENOTCONN:
            return WSAENOTCONN;
        case ETIMEDOUT:
            return WSAETIMEDOUT;
        case EBADF:
        case ENOTSOCK:
            return WSAENOTSOCK;
        case EINVAL:
            return WSAEINVAL;
        case EFAULT:
            return WSAEFAULT;
        case ENOBUFS:
        case ENOMEM:
            return WSAENOBUFS;
        case EMSGSIZE:
            return WSAEMSGSIZE;
        case ECONNREFUSED:
            return WSAECONNREFUSED;
        case EINTR:
            return WSAEINTR;
        default:
            return WSAECONNABORTED;
    }
}

class Socket final : public IoObject {
public:
    Socket(Fd fd, Fd wake) : fd_(std::move(fd)), wake_(std::move(wake)) {}
    ~Socket() override { stop_io_thread(); }

    void on_last_handle_closed() override {
        {
            std::unique_lock lock(mu_);
            closed_ = true;
            abort_all(lock);
        }
        stop_io_thread();
    }

    // Overlapped transfer; returns 0 on completion at once, else SOCKET_ERROR with the
    // last error (WSA_IO_PENDING when queued).
    int start(bool send, char* buf, ULONG len, DWORD* done, OVERLAPPED* ov) {
        std::unique_lock lock(mu_);
        if (closed_) return fail_wsa(WSAENOTSOCK);
        if (send && send_shut_) return fail_wsa(WSAESHUTDOWN);
        auto& queue = send ? sends_ : recvs_;
        begin_overlapped(ov);
        if (queue.empty()) {
            ssize_t n = transfer(send, buf, len);
            if (n >= 0 || errno != EAGAIN) {
                if (n < 0) {
                    int error = wsa_error_from_errno(errno);
                    complete_overlapped(ov, static_cast<DWORD>(error), 0);
                    return fail_wsa(error);
                }
                if (done != nullptr) *done = static_cast<DWORD>(n);
                complete_overlapped(ov, 0, static_cast<DWORD>(n));
                return 0;
            }
        }
        queue.push_back(Op{buf, len, ov});
        if (!ensure_io_thread()) {
            queue.pop_back();
            complete_overlapped(ov, static_cast<DWORD>(WSAENOBUFS), 0);
            return fail_wsa(WSAENOBUFS);
        }
        wake();
        return fail_wsa(WSA_IO_PENDING);
    }

    // Aborts the queued operation which (every one when null); the number aborted. A
    // socket's operations are not told apart by the thread that started them.
    std::size_t cancel(const OVERLAPPED* which, DWORD /*thread_id*/) override {
        std::unique_lock lock(mu_);
        const OVERLAPPED* ov = which;
        std::size_t found = 0;
        for (auto* queue : {&sends_, &recvs_}) {
            for (;;) {
                auto it = ov != nullptr ? find(*queue, ov) : queue->begin();
                if (it == queue->end()) break;
                OVERLAPPED* target = it->ov;
                if (busy_ == target) {
                    // The I/O thread transfers it right now; it may complete it.
                    idle_cv_.wait(lock, [&] { return busy_ != target; });
                    continue;
                }
                complete(*it, WSA_OPERATION_ABORTED, 0);
                queue->erase(it);
                ++found;
                if (ov != nullptr) return found;
            }
        }
        return found;
    }

    // ReadFile and WriteFile on a socket.
    BOOL read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) override {
        return transfer_file(false, static_cast<char*>(buffer), size, done, overlapped);
    }
    BOOL write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) override {
        return transfer_file(true, static_cast<char*>(const_cast<void*>(buffer)), size, done,
                             overlapped);
    }

    int shutdown_socket(int how) {
        std::lock_guard lock(mu_);
        if (closed_) return fail_wsa(WSAENOTSOCK);
        int posix_how = how == SD_RECEIVE ? SHUT_RD : how == SD_SEND ? SHUT_WR : SHUT_RDWR;
        if (::shutdown(fd_.get(), posix_how) != 0 && errno != ENOTCONN) {
            return fail_wsa(wsa_error_from_errno(errno));
        }
        if (how != SD_RECEIVE) send_shut_ = true;
        wake();
        return 0;
    }

private:
    struct Op {
        char* buf;
        ULONG len;
        OVERLAPPED* ov;
    };

    BOOL transfer_file(bool send, char* buf, DWORD size, DWORD* done, OVERLAPPED* overlapped) {
        if (overlapped != nullptr) return start(send, buf, size, done, overlapped) == 0;
        // Without a record the call waits for its end.
        OVERLAPPED local{};
        if (start(send, buf, size, done, &local) != 0 &&
            GetLastError() != static_cast<DWORD>(WSA_IO_PENDING)) {
            return FALSE;
        }
        DWORD moved = 0;
        const BOOL ok = GetOverlappedResult(nullptr, &local, &moved, TRUE);
        if (done != nullptr) *done = moved;
        return ok;
    }

    static int fail_wsa(int error) {
        SetLastError(static_cast<DWORD>(error));
        return SOCKET_ERROR;
    }

    static std::deque<Op>::iterator find(std::deque<Op>& queue, const OVERLAPPED* ov) {
        for (auto it = queue.begin(); it != queue.end(); ++it) {
            if (it->ov == ov) return it;
        }
        return queue.end();
    }

    ssize_t transfer(bool send, char* buf, ULONG len) {
        if (send) return ::send(fd_.get(), buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
        return ::recv(fd_.get(), buf, len, MSG_DONTWAIT);
    }

    // With mu_ held.
    static void complete(Op& op, int error, std::size_t bytes) {
        complete_overlapped(op.ov, static_cast<DWORD>(error), static_cast<DWORD>(bytes));
    }

    void abort_all(std::unique_lock<std::mutex>& lock) {
        idle_cv_.wait(lock, [&] { return busy_ == nullptr; });
        for (auto* queue : {&sends_, &recvs_}) {
            for (auto& op : *queue) complete(op, WSA_OPERATION_ABORTED, 0);
            queue->clear();
        }
    }

    void wake() {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
    }

    // With mu_ held.
    bool ensure_io_thread() {
        if (io_thread_.joinable()) return true;
        try {
            io_thread_ = std::thread([this] { io_loop(); });
        } catch (...) {
            return false;
        }
        return true;
    }

    void stop_io_thread() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
            wake();
        }
        if (io_thread_.joinable() && io_thread_.get_id() != std::this_thread::get_id()) {
            io_thread_.join();
        }
    }

    // One queued operation of the front of queue, if the descriptor allows it now.
    void serve(std::unique_lock<std::mutex>& lock, bool send) {
        auto& queue = send ? sends_ : recvs_;
        while (!queue.empty()) {
            Op op = queue.front();
            busy_ = op.ov;
            lock.unlock();
            ssize_t n = transfer(send, op.buf, op.len);
            int err = errno;
            lock.lock();
            busy_ = nullptr;
            idle_cv_.notify_all();
            if (n < 0 && err == EAGAIN) return;
            complete(queue.front(), n < 0 ? wsa_error_from_errno(err) : 0,
                     n < 0 ? 0 : static_cast<std::size_t>(n));
            queue.pop_front();
        }
    }

    void io_loop() {
        std::unique_lock lock(mu_);
        while (!stopping_) {
            short events = 0;
            if (!recvs_.empty()) events |= POLLIN;
            if (!sends_.empty()) events |= POLLOUT;
            lock.unlock();
            // Without a queued operation the descriptor is left out: a hung-up
            // connection would otherwise wake the loop again and again.
            pollfd fds[2] = {{events != 0 ? fd_.get() : -1, events, 0}, {wake_.get(), POLLIN, 0}};
            int r = ::poll(fds, 2, -1);
            if (fds[1].revents & POLLIN) {
                std::uint64_t count;
                [[maybe_unused]] ssize_t n = ::read(wake_.get(), &count, sizeof count);
            }
            lock.lock();
            if (r <= 0 || stopping_) continue;
            short ready = fds[0].revents;
            if (ready & (POLLIN | POLLHUP | POLLERR)) serve(lock, false);
            if (ready & (POLLOUT | POLLHUP | POLLERR)) serve(lock, true);
        }
    }

    Fd fd_;
    Fd wake_;  // eventfd that wakes the I/O thread
    // Lock order: mu_, then the completion of an operation (its event and the waiters of
    // GetOverlappedResult), which takes no lock of a socket.
    std::mutex mu_;
    std::condition_variable idle_cv_;  // the I/O thread left an operation
    std::deque<Op> sends_;
    std::deque<Op> recvs_;
    OVERLAPPED* busy_ = nullptr;  // the operation the I/O thread transfers outside mu_
    bool closed_ = false;
    bool send_shut_ = false;
    bool stopping_ = false;
    std::thread io_thread_;
};

std::shared_ptr<Socket> socket_from(SOCKET s) {
    return plat::object_as<Socket>(reinterpret_cast<HANDLE>(s));
}

std::atomic<int> g_startups{0};

}  // namespace

bool make_stream_pair(SOCKET* host, int* peer) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        SetLastError(static_cast<DWORD>(wsa_error_from_errno(errno)));
        return false;
    }
    Fd mine(fds[0]);
    Fd theirs(fds[1]);
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) {
        SetLastError(static_cast<DWORD>(WSAENOBUFS));
        return false;
    }
    HANDLE h = plat::make_handle(std::make_shared<Socket>(std::move(mine), std::move(wake)));
    *host = reinterpret_cast<SOCKET>(h);
    *peer = theirs.release();
    return true;
}

}  // namespace plat::winsock

using plat::winsock::socket_from;

int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData) {
    BYTE major = static_cast<BYTE>(wVersionRequested & 0xFF);
    BYTE minor = static_cast<BYTE>(wVersionRequested >> 8);
    if (major < 1 || major > 2 || (major == 2 && minor > 2)) return WSAVERNOTSUPPORTED;
    if (lpWSAData == nullptr) return WSAEFAULT;
    std::memset(lpWSAData, 0, sizeof *lpWSAData);
    lpWSAData->wVersion = wVersionRequested;
    lpWSAData->wHighVersion = MAKEWORD(2, 2);
    std::strcpy(lpWSAData->szDescription, "WinSock 2.0");
    std::strcpy(lpWSAData->szSystemStatus, "Running");
    ++plat::winsock::g_startups;
    return 0;
}

int WSACleanup() {
    int n = plat::winsock::g_startups.load();
    while (n > 0 && !plat::winsock::g_startups.compare_exchange_weak(n, n - 1)) {
    }
    if (n <= 0) {
        WSASetLastError(WSANOTINITIALISED);
        return SOCKET_ERROR;
    }
    return 0;
}

int WSAGetLastError() {
    return static_cast<int>(GetLastError());
}

void WSASetLastError(int iError) {
    SetLastError(static_cast<DWORD>(iError));
}

int closesocket(SOCKET s) {
    if (!socket_from(s) || !plat::close_handle(reinterpret_cast<HANDLE>(s))) {
        WSASetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    return 0;
}

int shutdown(SOCKET s, int how) {
    auto sock = socket_from(s);
    if (!sock) {
        WSASetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    if (how < SD_RECEIVE || how > SD_BOTH) {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    return sock->shutdown_socket(how);
}

namespace {

int start_transfer(bool send, SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD done,
                   LPWSAOVERLAPPED ov, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
    auto sock = socket_from(s);
    if (!sock) {
        WSASetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    // One buffer, overlapped, no completion routine: what this layer serves.
    if (buffers == nullptr || count != 1 || ov == nullptr || routine != nullptr) {
        WSASetLastError(buffers == nullptr || ov == nullptr ? WSAEFAULT : WSAEOPNOTSUPP);
        return SOCKET_ERROR;
    }
    if (buffers[0].buf == nullptr && buffers[0].len != 0) {
        WSASetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    return sock->start(send, buffers[0].buf, buffers[0].len, done, ov);
}

}  // namespace

int WSASend(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesSent,
            DWORD /*dwFlags*/, LPWSAOVERLAPPED lpOverlapped,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    return start_transfer(true, s, lpBuffers, dwBufferCount, lpNumberOfBytesSent, lpOverlapped,
                          lpCompletionRoutine);
}

int WSARecv(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesRecvd,
            LPDWORD lpFlags, LPWSAOVERLAPPED lpOverlapped,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    if (lpFlags != nullptr) *lpFlags = 0;
    return start_transfer(false, s, lpBuffers, dwBufferCount, lpNumberOfBytesRecvd, lpOverlapped,
                          lpCompletionRoutine);
}

BOOL WSAGetOverlappedResult(SOCKET s, LPWSAOVERLAPPED lpOverlapped, LPDWORD lpcbTransfer,
                            BOOL fWait, LPDWORD lpdwFlags) {
    auto sock = socket_from(s);
    if (!sock) return plat::fail(static_cast<DWORD>(WSAENOTSOCK));
    if (lpOverlapped == nullptr) return plat::fail(static_cast<DWORD>(WSAEFAULT));
    if (lpdwFlags != nullptr) *lpdwFlags = 0;
    DWORD transferred = 0;
    const BOOL ok =
        GetOverlappedResult(reinterpret_cast<HANDLE>(s), lpOverlapped, &transferred, fWait);
    if (lpcbTransfer != nullptr) *lpcbTransfer = transferred;
    return ok;
}

WSAEVENT WSACreateEvent() {
    return CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

BOOL WSACloseEvent(WSAEVENT hEvent) {
    return CloseHandle(hEvent);
}

BOOL WSASetEvent(WSAEVENT hEvent) {
    return SetEvent(hEvent);
}

BOOL WSAResetEvent(WSAEVENT hEvent) {
    return ResetEvent(hEvent);
}

DWORD WSAWaitForMultipleEvents(DWORD cEvents, const WSAEVENT* lphEvents, BOOL fWaitAll,
                               DWORD dwTimeout, BOOL /*fAlertable*/) {
    return WaitForMultipleObjects(cEvents, lphEvents, fWaitAll, dwTimeout);
}
