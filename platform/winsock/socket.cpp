// Stream sockets of the Winsock calls: connected stream pairs for tests and RFCOMM
// sockets over the device bus's channels (devices/btbus.h).
//
// Each SOCKET is a Socket object in the handle table; its transfers are those of a
// StreamObject (stream.h). An RFCOMM socket starts without a descriptor: bind takes a
// channel of a present radio, listen makes it reachable and accept waits on the channel's
// listening socket and the object's eventfd, so that closesocket from another thread ends
// a blocked accept (WSAEINTR) before the channel goes; connect attaches the descriptor of
// a connection to a simulated device.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "../pipes/local.h"
#include "devices/btbus.h"
#include "platform/winsock.h"
#include "rfcomm.h"
#include "stream.h"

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

class Socket final : public StreamObject {
public:
    Socket(Fd fd, Fd wake) : StreamObject(std::move(fd), std::move(wake)) {}

    void on_last_handle_closed() override {
        {
            // A blocked accept sees closed_ (woken through the eventfd) and leaves before
            // its channel goes.
            std::unique_lock lock(mu_);
            closed_ = true;
            wake();
            accept_cv_.wait(lock, [&] { return accepting_ == 0; });
            channel_.reset();
        }
        StreamObject::on_last_handle_closed();
        forget_channel(this);
    }

    // Overlapped transfer; returns 0 on completion at once, else SOCKET_ERROR with the
    // last error (WSA_IO_PENDING when queued). A receive completes with the bytes that
    // had arrived, a send with what the connection took in one step.
    int start_wsa(bool send, char* buf, ULONG len, DWORD* done, OVERLAPPED* ov) {
        return start(send, buf, len, done, ov, Goal{}) ? 0 : SOCKET_ERROR;
    }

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
        if (fd() < 0) return fail_wsa(WSAENOTCONN);
        int posix_how = how == SD_RECEIVE ? SHUT_RD : how == SD_SEND ? SHUT_WR : SHUT_RDWR;
        if (::shutdown(fd(), posix_how) != 0 && errno != ENOTCONN) {
            return fail_wsa(wsa_error_from_errno(errno));
        }
        if (how != SD_RECEIVE) send_shut_ = true;
        wake();
        return 0;
    }

    // ---- RFCOMM ----------------------------------------------------------------------
    bool rfcomm = false;

    int bind_channel(std::uint64_t address, ULONG port) {
        const int r = bind_locked(address, port);
        if (r == 0) {
            std::uint64_t bound = 0;
            ULONG number = 0;
            name(false, &bound, &number);
            remember_channel(this, bound, static_cast<int>(number));
        }
        return r;
    }

    int bind_locked(std::uint64_t address, ULONG port) {
        std::lock_guard lock(mu_);
        if (closed_) return fail_wsa(WSAENOTSOCK);
        if (channel_ || fd() >= 0) return fail_wsa(WSAEINVAL);
        auto radios = btbus::radio_addresses();
        if (address == 0 && !radios.empty()) address = radios.front();
        if (std::find(radios.begin(), radios.end(), address) == radios.end())
            return fail_wsa(WSAEADDRNOTAVAIL);
        if (port != BT_PORT_ANY_VALUE && (port < 1 || port > btbus::kMaxChannel))
            return fail_wsa(WSAEINVAL);
        auto channel =
            btbus::Channel::take(address, port == BT_PORT_ANY_VALUE ? 0 : static_cast<int>(port));
        if (!channel) return fail_wsa(errno == EADDRINUSE ? WSAEADDRINUSE : WSAENOBUFS);
        channel_ = std::move(channel);
        return 0;
    }

    int listen_channel(int backlog) {
        std::lock_guard lock(mu_);
        if (closed_) return fail_wsa(WSAENOTSOCK);
        if (!channel_) return fail_wsa(WSAEINVAL);
        if (!channel_->listen(std::clamp(backlog, 1, 64))) return fail_wsa(WSAENOBUFS);
        return 0;
    }

    // The connected socket of the next accepted connection.
    SOCKET accept_connection(std::uint64_t* peer, ULONG* port) {
        int listen_fd = -1;
        std::uint64_t local = 0;
        int number = 0;
        {
            std::lock_guard lock(mu_);
            if (closed_) return fail_socket(WSAENOTSOCK);
            if (!channel_ || !channel_->listening()) return fail_socket(WSAEINVAL);
            listen_fd = channel_->listen_fd();
            local = channel_->address();
            number = channel_->number();
            ++accepting_;
        }
        struct Leave {
            Socket* self;
            ~Leave() {
                std::lock_guard lock(self->mu_);
                --self->accepting_;
                self->accept_cv_.notify_all();
            }
        } leave{this};
        for (;;) {
            btbus::Incoming in;
            const int r = btbus::accept_incoming(listen_fd, wake_fd(), &in);
            Fd conn(r == 1 ? in.fd : -1);
            {
                std::lock_guard lock(mu_);
                if (closed_) return fail_socket(WSAEINTR);
                if (r == 2) {
                    std::uint64_t count;
                    [[maybe_unused]] ssize_t n = ::read(wake_fd(), &count, sizeof count);
                    continue;
                }
                if (r < 0) return fail_socket(wsa_error_from_errno(errno));
                if (authenticate_ && !btbus::is_paired(in.peer)) {
                    btbus::answer(conn.get(), false);
                    continue;
                }
            }
            Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
            if (!wake) {
                btbus::answer(conn.get(), false);
                return fail_socket(WSAENOBUFS);
            }
            if (!btbus::answer(conn.get(), true)) continue;
            auto accepted = std::make_shared<Socket>(std::move(conn), std::move(wake));
            accepted->rfcomm = true;
            accepted->local_ = local;
            accepted->peer_ = in.peer;
            accepted->port_ = static_cast<ULONG>(number);
            if (peer != nullptr) *peer = in.peer;
            if (port != nullptr) *port = static_cast<ULONG>(number);
            return reinterpret_cast<SOCKET>(plat::make_handle(accepted));
        }
    }

    int connect_channel(std::uint64_t address, ULONG port, const GUID& service_class) {
        std::uint64_t local = 0;
        {
            std::lock_guard lock(mu_);
            if (closed_) return fail_wsa(WSAENOTSOCK);
            if (fd() >= 0) return fail_wsa(WSAEISCONN);
            if (channel_) return fail_wsa(WSAEINVAL);
            auto radios = btbus::radio_addresses();
            if (radios.empty()) return fail_wsa(WSAEHOSTUNREACH);
            local = radios.front();
        }
        if (port == 0) {
            for (auto& record : btbus::services(address)) {
                if (record.service_class == service_class) {
                    port = static_cast<ULONG>(record.channel);
                    break;
                }
            }
            if (port == 0) return fail_wsa(WSAECONNREFUSED);
        }
        if (port < 1 || port > btbus::kMaxChannel) return fail_wsa(WSAEINVAL);
        int conn = btbus::connect_channel(local, address, static_cast<int>(port), kConnectWaitMs);
        if (conn < 0) {
            return fail_wsa(errno == ETIMEDOUT ? WSAETIMEDOUT : WSAECONNREFUSED);
        }
        std::lock_guard lock(mu_);
        if (closed_) {
            ::close(conn);
            return fail_wsa(WSAEINTR);
        }
        attach(Fd(conn));
        local_ = local;
        peer_ = address;
        port_ = port;
        return 0;
    }

    int name(bool of_peer, std::uint64_t* address, ULONG* port) {
        std::lock_guard lock(mu_);
        if (closed_) return fail_wsa(WSAENOTSOCK);
        if (of_peer) {
            if (fd() < 0) return fail_wsa(WSAENOTCONN);
            *address = peer_;
            *port = port_;
            return 0;
        }
        if (channel_) {
            *address = channel_->address();
            *port = static_cast<ULONG>(channel_->number());
            return 0;
        }
        if (fd() < 0) return fail_wsa(WSAEINVAL);
        *address = local_;
        *port = port_;
        return 0;
    }

    int set_option(int option, bool on) {
        std::lock_guard lock(mu_);
        if (closed_) return fail_wsa(WSAENOTSOCK);
        if (option == kAuthenticate) authenticate_ = on;
        return 0;
    }

    int service(const GUID& service_class, const std::string& name, bool withdraw) {
        std::lock_guard lock(mu_);
        if (closed_ || !channel_) return fail_wsa(WSAEADDRNOTAVAIL);
        if (withdraw) {
            channel_->withdraw(service_class);
            return 0;
        }
        return channel_->publish(service_class, name) ? 0 : fail_wsa(WSAENOBUFS);
    }

    static constexpr ULONG BT_PORT_ANY_VALUE = ~0u;
    static constexpr int kAuthenticate = static_cast<int>(0x80000001);
    static constexpr DWORD kConnectWaitMs = 10000;

private:
    DWORD error_of(int err) override { return static_cast<DWORD>(wsa_error_from_errno(err)); }
    DWORD closed_error() override { return static_cast<DWORD>(WSAENOTSOCK); }
    DWORD shut_error() override { return static_cast<DWORD>(WSAESHUTDOWN); }

    BOOL transfer_file(bool send, char* buf, DWORD size, DWORD* done, OVERLAPPED* overlapped) {
        if (overlapped != nullptr) return start_wsa(send, buf, size, done, overlapped) == 0;
        // Without a record the call waits for its end.
        OVERLAPPED local{};
        if (start_wsa(send, buf, size, done, &local) != 0 &&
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
    static SOCKET fail_socket(int error) {
        SetLastError(static_cast<DWORD>(error));
        return INVALID_SOCKET;
    }

    static void remember_channel(Socket* s, std::uint64_t address, int number);
    static void forget_channel(Socket* s);

    // With mu_: the RFCOMM state. Lock order: mu_ before the channel table's lock.
    std::optional<btbus::Channel> channel_;
    std::condition_variable accept_cv_;  // accepting_ dropped
    int accepting_ = 0;
    bool authenticate_ = false;
    std::uint64_t local_ = 0;
    std::uint64_t peer_ = 0;
    ULONG port_ = 0;
};

std::shared_ptr<Socket> socket_from(SOCKET s) {
    return plat::object_as<Socket>(reinterpret_cast<HANDLE>(s));
}

std::atomic<int> g_startups{0};

// The channels bound in this process, for WSASetService.
struct ChannelTable {
    std::mutex mu;
    std::map<std::pair<std::uint64_t, int>, Socket*> bound;
};
ChannelTable& channel_table() {
    static auto* table = new ChannelTable;  // used until the process ends
    return *table;
}

void Socket::remember_channel(Socket* s, std::uint64_t address, int number) {
    auto& t = channel_table();
    std::lock_guard lock(t.mu);
    t.bound[{address, number}] = s;
}

void Socket::forget_channel(Socket* s) {
    auto& t = channel_table();
    std::lock_guard lock(t.mu);
    std::erase_if(t.bound, [&](const auto& entry) { return entry.second == s; });
}

std::shared_ptr<Socket> rfcomm_from(SOCKET s) {
    auto sock = socket_from(s);
    if (!sock) {
        SetLastError(static_cast<DWORD>(WSAENOTSOCK));
        return nullptr;
    }
    if (!sock->rfcomm) {
        SetLastError(static_cast<DWORD>(WSAEOPNOTSUPP));
        return nullptr;
    }
    return sock;
}

}  // namespace

SOCKET rfcomm_socket() {
    if (btbus::radio_addresses().empty()) {
        SetLastError(static_cast<DWORD>(WSAENETDOWN));
        return INVALID_SOCKET;
    }
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) {
        SetLastError(static_cast<DWORD>(WSAENOBUFS));
        return INVALID_SOCKET;
    }
    auto sock = std::make_shared<Socket>(Fd(), std::move(wake));
    sock->rfcomm = true;
    return reinterpret_cast<SOCKET>(plat::make_handle(sock));
}

int rfcomm_bind(SOCKET s, std::uint64_t address, ULONG port) {
    auto sock = rfcomm_from(s);
    return sock ? sock->bind_channel(address, port) : SOCKET_ERROR;
}

int rfcomm_listen(SOCKET s, int backlog) {
    auto sock = rfcomm_from(s);
    return sock ? sock->listen_channel(backlog) : SOCKET_ERROR;
}

SOCKET rfcomm_accept(SOCKET s, std::uint64_t* peer, ULONG* port) {
    auto sock = rfcomm_from(s);
    return sock ? sock->accept_connection(peer, port) : INVALID_SOCKET;
}

int rfcomm_connect(SOCKET s, std::uint64_t address, ULONG port, const GUID& service_class) {
    auto sock = rfcomm_from(s);
    return sock ? sock->connect_channel(address, port, service_class) : SOCKET_ERROR;
}

int rfcomm_name(SOCKET s, bool peer, std::uint64_t* address, ULONG* port) {
    auto sock = rfcomm_from(s);
    return sock ? sock->name(peer, address, port) : SOCKET_ERROR;
}

int rfcomm_set_option(SOCKET s, int option, bool on) {
    auto sock = rfcomm_from(s);
    return sock ? sock->set_option(option, on) : SOCKET_ERROR;
}

int rfcomm_service(std::uint64_t address, ULONG port, const GUID& service_class,
                   const std::string& name, bool withdraw) {
    auto& t = channel_table();
    std::lock_guard lock(t.mu);
    // Address 0: the channel of whichever radio this process bound it on.
    auto it = std::find_if(t.bound.begin(), t.bound.end(), [&](const auto& entry) {
        return (address == 0 || entry.first.first == address) &&
               entry.first.second == static_cast<int>(port);
    });
    if (it == t.bound.end()) {
        SetLastError(static_cast<DWORD>(WSAEADDRNOTAVAIL));
        return SOCKET_ERROR;
    }
    return it->second->service(service_class, name, withdraw);
}

bool is_socket(SOCKET s) {
    return socket_from(s) != nullptr;
}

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
    return sock->start_wsa(send, buffers[0].buf, buffers[0].len, done, ov);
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
