// Named pipes over Unix-domain SOCK_SEQPACKET sockets.
//
// Layout under "<machine root>/pipes":
//   .lock.<uid>           serialises the making and removal of instances among the
//                         processes of user <uid> (its own, 0600: nobody else holds it)
//   <NAME>/meta           the pipe's settings, written by its first instance
//   <NAME>/<id>.lock      held (flock) by the process of instance <id> while it lives;
//                         <id> is "<pid>-<start time>-<n>", so that a user who may not
//                         open the lock (0600) tells a live instance by its process
//   <NAME>/<id>.<n>.sock  the listening socket of instance <id> while it waits for a
//                         client; a client that connects renames it to "<id>.<n>.taken"
//                         so that others see the instance busy at once; the server
//                         removes it when it takes the connection
// An instance whose lock is free belongs to a process that died; whoever makes an
// instance of that pipe next removes its files. Users make and remove instances of one
// pipe without a common lock: an instance makes its lock before it counts the others,
// and the last one takes the settings away by a rename, putting them back when another
// instance came meanwhile.
#include "platform/pipes.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "../boundary/boundary.h"
#include "../kernel/sync_object.h"
#include "local.h"
#include "platform/text.h"

namespace fs = std::filesystem;
using plat::fail;
using plat::local::Fd;

namespace plat::pipes {
namespace {

constexpr std::u16string_view kPrefix = u"\\\\.\\pipe\\";
constexpr std::uint32_t kMetaMagic = 0x50495045;  // "PIPE"
constexpr DWORD kDefaultWaitMs = 50;
constexpr DWORD kMaxNameChars = 256;
// WRITE_DAC, WRITE_OWNER and ACCESS_SYSTEM_SECURITY: accepted and not used.
constexpr DWORD kSecurityRights = 0x00040000 | 0x00080000 | 0x01000000;

struct Meta {
    std::uint32_t magic;
    std::uint32_t message_type;  // PIPE_TYPE_MESSAGE or PIPE_TYPE_BYTE
    std::uint32_t access;        // PIPE_ACCESS_* of the server end
    std::uint32_t max_instances;
    std::uint32_t default_timeout;
    std::uint32_t out_size;
    std::uint32_t in_size;
};

// Open to the owner and the service group only; a pipe's folder takes the group.
fs::path pipes_root() {
    return plat::boundary::shared_folder("pipes");
}

// The folder of the pipe named by a "\\.\pipe\NAME" path, or nullopt (ERROR_INVALID_NAME).
std::optional<fs::path> pipe_folder(std::u16string_view path) {
    if (path.size() <= kPrefix.size()) return std::nullopt;
    for (std::size_t i = 0; i < kPrefix.size(); ++i) {
        char16_t c = path[i] == u'/' ? u'\\' : path[i];
        if (plat::upcase16(c) != plat::upcase16(kPrefix[i])) return std::nullopt;
    }
    auto name = path.substr(kPrefix.size());
    if (name.empty() || name.size() > kMaxNameChars) return std::nullopt;
    return pipes_root() / plat::local::file_name_for(name);
}

// This user's lock for making and removing instances.
Fd lock_pipes() {
    return plat::local::lock_file(pipes_root() / (".lock." + std::to_string(::geteuid())), false);
}

std::optional<Meta> read_meta(const fs::path& folder) {
    Meta m{};
    if (!plat::local::read_file_exact(folder / "meta", &m, sizeof m) || m.magic != kMetaMagic) {
        return std::nullopt;
    }
    return m;
}

// The record of an existing pipe in folder (from pipe_folder); nullopt with the last
// error set when the name is malformed or no such pipe exists.
std::optional<Meta> existing_pipe(const std::optional<fs::path>& folder) {
    if (!folder) {
        SetLastError(ERROR_INVALID_NAME);
        return std::nullopt;
    }
    auto meta = read_meta(*folder);
    if (!meta) SetLastError(ERROR_FILE_NOT_FOUND);
    return meta;
}

// Files of one instance, by id.
struct InstanceFiles {
    std::string id;
    std::vector<std::string> sockets;  // "<id>.<n>.sock" names
    std::vector<std::string> others;   // everything else of the instance
};

std::vector<InstanceFiles> list_instances(const fs::path& folder) {
    std::vector<InstanceFiles> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(folder, ec)) {
        std::string name = e.path().filename().string();
        auto dot = name.find('.');
        // Not an instance's: the settings (and their temporary forms), hidden entries.
        if (dot == std::string::npos || dot == 0 || name.substr(0, dot) == "meta") continue;
        std::string id = name.substr(0, dot);
        auto it = std::find_if(out.begin(), out.end(), [&](auto& i) { return i.id == id; });
        if (it == out.end()) {
            out.push_back({id, {}, {}});
            it = out.end() - 1;
        }
        bool socket = name.size() > 5 && name.compare(name.size() - 5, 5, ".sock") == 0;
        (socket ? it->sockets : it->others).push_back(name);
    }
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.id < b.id; });
    return out;
}

// Whether the process named by instance id ("<pid>-<start>-<n>") runs.
bool process_of_alive(const std::string& id) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(id.c_str(), &end, 10);
    if (end == id.c_str() || *end != '-') return false;
    const char* start_at = end + 1;
    const unsigned long long start = std::strtoull(start_at, &end, 10);
    if (end == start_at || *end != '-') return false;
    return plat::kernel::process_alive(static_cast<std::uint32_t>(pid), start);
}

// An instance lives while its lock is there and held; one whose lock this user may not
// open, and one being made (its lock not taken yet), while its process runs.
bool instance_alive(const fs::path& folder, const std::string& id) {
    const fs::path lock = folder / (id + ".lock");
    Fd f(::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!f) return errno != ENOENT && process_of_alive(id);
    int rc;
    do {
        rc = ::flock(f.get(), LOCK_SH | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno == EWOULDBLOCK) return true;
    return process_of_alive(id);
}

// Removes the files of instances whose process is gone; returns the live ones other
// than the instance `self`. Called with this user's pipes lock held.
std::size_t sweep_instances(const fs::path& folder, const std::string& self = {}) {
    std::size_t live = 0;
    for (auto& inst : list_instances(folder)) {
        if (inst.id == self) continue;
        if (instance_alive(folder, inst.id)) {
            ++live;
            continue;
        }
        for (auto& n : inst.sockets) ::unlink((folder / n).c_str());
        for (auto& n : inst.others) ::unlink((folder / n).c_str());
    }
    return live;
}

// One connection of a pipe end: the connected socket, what is left of a message that
// did not fit into a reader's buffer, and the peer's process id.
struct Connection {
    explicit Connection(Fd s) : socket(std::move(s)) {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
            peer_pid = static_cast<DWORD>(cred.pid);
        }
    }
    Fd socket;
    std::mutex mutex;  // pending and the non-blocking receive steps
    std::vector<char> pending;
    std::size_t pending_off = 0;
    DWORD peer_pid = 0;

    std::size_t pending_left() const { return pending.size() - pending_off; }
};

bool wants_read(DWORD access) {
    return access & (GENERIC_READ | GENERIC_ALL | 0x0001 /* FILE_READ_DATA */);
}
bool wants_write(DWORD access) {
    return access &
           (GENERIC_WRITE | GENERIC_ALL | 0x0002 /* FILE_WRITE_DATA */ | 0x0004 /* APPEND */);
}

class PipeEnd final : public plat::IoObject {
public:
    enum class State { listening, connected, disconnected, closed };

    // Client end over a connected socket.
    PipeEnd(Fd socket, const Meta& meta, DWORD access)
        : server_(false),
          message_type_(meta.message_type == PIPE_TYPE_MESSAGE),
          can_read_(wants_read(access)),
          can_write_(wants_write(access)),
          state_(State::connected),
          conn_(std::make_shared<Connection>(std::move(socket))) {}

    // Server end: an instance listening under folder.
    PipeEnd(fs::path folder, std::string id, Fd lock, const Meta& meta, DWORD pipe_mode,
            mode_t socket_mode)
        : server_(true),
          message_type_(meta.message_type == PIPE_TYPE_MESSAGE),
          can_read_(meta.access & PIPE_ACCESS_INBOUND),
          can_write_(meta.access & PIPE_ACCESS_OUTBOUND),
          read_message_(pipe_mode & PIPE_READMODE_MESSAGE),
          state_(State::disconnected),
          folder_(std::move(folder)),
          id_(std::move(id)),
          instance_lock_(std::move(lock)),
          socket_mode_(socket_mode),
          buffer_size_(std::max(meta.out_size, meta.in_size)) {}

    ~PipeEnd() override = default;

    bool is_server() const { return server_; }
    bool message_type() const { return message_type_; }

    // Makes the listening socket of a new generation (state listening). Server only.
    DWORD listen() {
        std::lock_guard lock(mutex_);
        return listen_locked();
    }

    BOOL read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) override;
    BOOL write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) override;
    BOOL flush() override { return TRUE; }
    void on_last_handle_closed() override;

    BOOL connect();
    BOOL disconnect();
    BOOL set_read_mode(DWORD mode);
    BOOL peek(void* buffer, DWORD size, DWORD* read, DWORD* total, DWORD* left);
    BOOL peer_pid(bool want_client, ULONG* pid);

private:
    DWORD listen_locked();
    // Takes a waiting client when there is one (listening -> connected).
    bool try_accept_locked();
    void drop_listener_locked();
    // The current connection, accepting a waiting client first; null with the error.
    std::shared_ptr<Connection> connection(DWORD& error);
    static void size_socket(int fd, std::size_t bytes);

    const bool server_;
    const bool message_type_;
    const bool can_read_;
    const bool can_write_;
    std::atomic<bool> read_message_{false};

    std::mutex read_mutex_;  // one reader at a time
    std::mutex mutex_;       // state, listener, connection
    State state_;
    std::shared_ptr<Connection> conn_;
    std::shared_ptr<Fd> listener_;

    // Server only.
    fs::path folder_;
    std::string id_;
    Fd instance_lock_;
    mode_t socket_mode_ = 0600;
    std::size_t buffer_size_ = 0;
    unsigned generation_ = 0;
    std::string socket_name_;
};

void PipeEnd::size_socket(int fd, std::size_t bytes) {
    if (bytes == 0) return;
    int want = static_cast<int>(std::min<std::size_t>(bytes * 2 + 4096, 1 << 30));
    int have = 0;
    socklen_t len = sizeof have;
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &have, &len) == 0 && have >= want) return;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
}

DWORD PipeEnd::listen_locked() {
    ++generation_;
    socket_name_ = id_ + "." + std::to_string(generation_) + ".sock";
    Fd s = plat::local::listen_at(folder_ / socket_name_, socket_mode_, 0);
    if (!s) return plat::local::error_from_errno(errno);
    // Accepts never wait: a call finds a client there or not, and ConnectNamedPipe waits
    // in poll without the lock, so that Disconnect and Close can wake it.
    if (::fcntl(s.get(), F_SETFL, ::fcntl(s.get(), F_GETFL) | O_NONBLOCK) != 0)
        return plat::local::error_from_errno(errno);
    listener_ = std::make_shared<Fd>(std::move(s));
    state_ = State::listening;
    return ERROR_SUCCESS;
}

void PipeEnd::drop_listener_locked() {
    if (listener_) {
        ::shutdown(listener_->get(), SHUT_RDWR);  // wakes a ConnectNamedPipe in poll
        listener_.reset();
    }
    if (!socket_name_.empty()) {
        ::unlink((folder_ / socket_name_).c_str());
        std::string taken = socket_name_.substr(0, socket_name_.size() - 5) + ".taken";
        ::unlink((folder_ / taken).c_str());
        socket_name_.clear();
    }
}

bool PipeEnd::try_accept_locked() {
    if (state_ != State::listening || !listener_) return false;
    int fd = ::accept4(listener_->get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return false;
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    size_socket(fd, buffer_size_);
    drop_listener_locked();
    conn_ = std::make_shared<Connection>(Fd(fd));
    state_ = State::connected;
    return true;
}

std::shared_ptr<Connection> PipeEnd::connection(DWORD& error) {
    std::lock_guard lock(mutex_);
    if (state_ == State::listening) try_accept_locked();
    switch (state_) {
        case State::connected:
            return conn_;
        case State::listening:
            error = ERROR_PIPE_LISTENING;
            return nullptr;
        case State::disconnected:
            error = ERROR_PIPE_NOT_CONNECTED;
            return nullptr;
        case State::closed:
            error = ERROR_BROKEN_PIPE;
            return nullptr;
    }
    return nullptr;
}

BOOL PipeEnd::read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) {
    *done = 0;
    if (overlapped) return fail(ERROR_NOT_SUPPORTED);
    if (!can_read_) return fail(ERROR_ACCESS_DENIED);
    std::lock_guard reader(read_mutex_);
    DWORD error = ERROR_SUCCESS;
    auto conn = connection(error);
    if (!conn) return fail(error);
    const bool message_mode = read_message_.load();
    char* out = static_cast<char*>(buffer);
    for (;;) {
        {
            std::lock_guard lock(conn->mutex);
            if (conn->pending_left() > 0) {
                std::size_t n = std::min<std::size_t>(size, conn->pending_left());
                if (n) std::memcpy(out, conn->pending.data() + conn->pending_off, n);
                conn->pending_off += n;
                *done = static_cast<DWORD>(n);
                if (conn->pending_left() == 0) {
                    conn->pending.clear();
                    conn->pending_off = 0;
                    return TRUE;
                }
                if (!message_mode) return TRUE;
                return fail(ERROR_MORE_DATA);
            }
            int fd = conn->socket.get();
            ssize_t len = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
            if (len > 0) {
                if (static_cast<std::size_t>(len) <= size) {
                    ssize_t n = ::recv(fd, out, static_cast<std::size_t>(len), MSG_DONTWAIT);
                    if (n >= 0) {
                        *done = static_cast<DWORD>(n);
                        return TRUE;
                    }
                } else {
                    conn->pending.resize(static_cast<std::size_t>(len));
                    conn->pending_off = 0;
                    ssize_t n =
                        ::recv(fd, conn->pending.data(), conn->pending.size(), MSG_DONTWAIT);
                    if (n < 0) conn->pending.clear();
                    continue;  // hand out the first part above
                }
            } else if (len == 0) {
                return fail(ERROR_BROKEN_PIPE);
            } else if (errno != EAGAIN && errno != EINTR) {
                SetLastError(errno == ECONNRESET ? ERROR_BROKEN_PIPE
                                                 : plat::local::error_from_errno(errno));
                return FALSE;
            }
        }
        if (plat::local::wait_readable(conn->socket.get(), INFINITE) < 0)
            return fail(ERROR_BROKEN_PIPE);
    }
}

BOOL PipeEnd::write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) {
    *done = 0;
    if (overlapped) return fail(ERROR_NOT_SUPPORTED);
    if (!can_write_) return fail(ERROR_ACCESS_DENIED);
    DWORD error = ERROR_SUCCESS;
    auto conn = connection(error);
    if (!conn) return fail(error);
    if (size == 0) return TRUE;
    int fd = conn->socket.get();
    bool resized = false;
    for (;;) {
        ssize_t n = ::send(fd, buffer, size, MSG_NOSIGNAL);
        if (n >= 0) {
            *done = static_cast<DWORD>(n);
            return TRUE;
        }
        if (errno == EINTR) continue;
        if (errno == EMSGSIZE && !resized) {
            size_socket(fd, size);
            resized = true;
            continue;
        }
        SetLastError(errno == ECONNRESET || errno == ENOTCONN
                         ? ERROR_NO_DATA
                         : plat::local::error_from_errno(errno));
        return FALSE;
    }
}

BOOL PipeEnd::connect() {
    std::shared_ptr<Fd> listener;
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::closed) return fail(ERROR_BROKEN_PIPE);
        if (state_ == State::connected || try_accept_locked()) return fail(ERROR_PIPE_CONNECTED);
        if (state_ == State::disconnected) {
            if (DWORD e = listen_locked(); e != ERROR_SUCCESS) return fail(e);
        }
        listener = listener_;
    }
    for (;;) {
        if (plat::local::wait_readable(listener->get(), INFINITE) < 0)
            return fail(ERROR_BROKEN_PIPE);
        std::lock_guard lock(mutex_);
        if (listener_ != listener) {                      // disconnected or closed meanwhile
            if (state_ == State::connected) return TRUE;  // another call took the client
            return fail(ERROR_BROKEN_PIPE);
        }
        if (try_accept_locked()) return TRUE;
    }
}

BOOL PipeEnd::disconnect() {
    if (!server_) return fail(ERROR_INVALID_FUNCTION);
    std::lock_guard lock(mutex_);
    if (state_ == State::closed) return fail(ERROR_INVALID_HANDLE);
    if (conn_) {
        ::shutdown(conn_->socket.get(), SHUT_RDWR);
        conn_.reset();
    }
    drop_listener_locked();
    state_ = State::disconnected;
    return TRUE;
}

void PipeEnd::on_last_handle_closed() {
    {
        std::lock_guard lock(mutex_);
        if (conn_) {
            ::shutdown(conn_->socket.get(), SHUT_RDWR);
            conn_.reset();
        }
        drop_listener_locked();
        state_ = State::closed;
    }
    if (!server_) return;
    Fd own = lock_pipes();
    ::unlink((folder_ / (id_ + ".lock")).c_str());
    instance_lock_.reset();
    if (sweep_instances(folder_) != 0) return;
    // The last instance: the settings go, unless an instance another user makes meanwhile
    // (its lock is made before it reads them) needs them.
    const fs::path meta = folder_ / "meta";
    const fs::path gone = folder_ / (".meta." + id_);
    if (::rename(meta.c_str(), gone.c_str()) == 0) {
        if (sweep_instances(folder_) != 0) ::link(gone.c_str(), meta.c_str());
        ::unlink(gone.c_str());
    }
    ::rmdir(folder_.c_str());
}

BOOL PipeEnd::set_read_mode(DWORD mode) {
    if (mode & ~(PIPE_READMODE_MESSAGE | PIPE_NOWAIT)) return fail(ERROR_INVALID_PARAMETER);
    if (mode & PIPE_NOWAIT) return fail(ERROR_NOT_SUPPORTED);
    bool message = mode & PIPE_READMODE_MESSAGE;
    if (message && !message_type_) return fail(ERROR_INVALID_PARAMETER);
    read_message_ = message;
    return TRUE;
}

BOOL PipeEnd::peek(void* buffer, DWORD size, DWORD* read, DWORD* total, DWORD* left) {
    DWORD r = 0, t = 0, l = 0;
    DWORD error = ERROR_SUCCESS;
    auto conn = connection(error);
    if (!conn) return fail(error);
    {
        std::lock_guard lock(conn->mutex);
        int fd = conn->socket.get();
        int queued = 0;
        if (::ioctl(fd, SIOCINQ, &queued) != 0) queued = 0;
        if (conn->pending_left() > 0) {
            std::size_t n = buffer ? std::min<std::size_t>(size, conn->pending_left()) : 0;
            if (n) std::memcpy(buffer, conn->pending.data() + conn->pending_off, n);
            r = static_cast<DWORD>(n);
            t = static_cast<DWORD>(conn->pending_left() + static_cast<std::size_t>(queued));
            l = static_cast<DWORD>(conn->pending_left() - n);
        } else {
            ssize_t len = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
            if (len == 0) return fail(ERROR_BROKEN_PIPE);
            if (len > 0) {
                std::size_t want = buffer ? std::min<std::size_t>(size, len) : 0;
                ssize_t n = want ? ::recv(fd, buffer, want, MSG_PEEK | MSG_DONTWAIT) : 0;
                r = n > 0 ? static_cast<DWORD>(n) : 0;
                t = static_cast<DWORD>(queued);
                l = static_cast<DWORD>(len - r);
            } else if (errno != EAGAIN)
                return fail(ERROR_BROKEN_PIPE);
        }
    }
    if (!message_type_) l = 0;
    if (read) *read = r;
    if (total) *total = t;
    if (left) *left = l;
    return TRUE;
}

BOOL PipeEnd::peer_pid(bool want_client, ULONG* pid) {
    if (!pid) return fail(ERROR_INVALID_PARAMETER);
    if (want_client != server_) {  // our own end's process
        *pid = static_cast<ULONG>(::getpid());
        return TRUE;
    }
    DWORD error = ERROR_SUCCESS;
    auto conn = connection(error);
    if (!conn) return fail(error);
    *pid = conn->peer_pid;
    return TRUE;
}

std::shared_ptr<PipeEnd> pipe_end(HANDLE h) {
    auto p = plat::object_as<PipeEnd>(h);
    if (!p) SetLastError(ERROR_INVALID_HANDLE);
    return p;
}

// The opener of "\\.\pipe\" paths: a client end of an existing instance.
HANDLE open_client(std::u16string_view path, DWORD access, DWORD, DWORD, DWORD) {
    auto folder = pipe_folder(path);
    auto meta = existing_pipe(folder);
    if (!meta) return INVALID_HANDLE_VALUE;
    if ((wants_write(access) && !(meta->access & PIPE_ACCESS_INBOUND)) ||
        (wants_read(access) && !(meta->access & PIPE_ACCESS_OUTBOUND))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    bool busy = false, denied = false;
    for (auto& inst : list_instances(*folder)) {
        bool alive = instance_alive(*folder, inst.id);
        if (alive && inst.sockets.empty()) busy = true;  // connected or disconnected
        for (auto& name : inst.sockets) {
            Fd s = plat::local::connect_to(*folder / name, true);
            if (!s) {
                if (errno == EAGAIN) busy = true;
                if (errno == EACCES) denied = true;
                if (alive) busy = true;
                continue;
            }
            std::string taken = name.substr(0, name.size() - 5) + ".taken";
            ::rename((*folder / name).c_str(), (*folder / taken).c_str());
            auto end = std::make_shared<PipeEnd>(std::move(s), *meta, access);
            return plat::make_handle(end);
        }
    }
    SetLastError(denied ? ERROR_ACCESS_DENIED : busy ? ERROR_PIPE_BUSY : ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

const bool registered = [] {
    plat::register_device_namespace(std::u16string(kPrefix), open_client);
    return true;
}();

std::atomic<unsigned> next_instance{0};

}  // namespace
}  // namespace plat::pipes

using namespace plat::pipes;

HANDLE CreateNamedPipeW(LPCWSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                        DWORD nOutBufferSize, DWORD nInBufferSize, DWORD nDefaultTimeOut,
                        LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
    auto folder = lpName ? pipe_folder(lpName) : std::nullopt;
    if (!folder) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    const DWORD access = dwOpenMode & PIPE_ACCESS_DUPLEX;
    const DWORD known_open = PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE |
                             FILE_FLAG_OVERLAPPED | FILE_FLAG_WRITE_THROUGH | kSecurityRights;
    const DWORD known_mode =
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_NOWAIT | PIPE_REJECT_REMOTE_CLIENTS;
    if (access == 0 || (dwOpenMode & ~known_open) || (dwPipeMode & ~known_mode) ||
        nMaxInstances == 0 || nMaxInstances > PIPE_UNLIMITED_INSTANCES ||
        ((dwPipeMode & PIPE_READMODE_MESSAGE) && !(dwPipeMode & PIPE_TYPE_MESSAGE))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (dwPipeMode & PIPE_NOWAIT) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    // A present and null access list lets every caller of the machine (the service
    // group) open the pipe; otherwise it is its owner's alone.
    bool open_to_all = false;
    if (lpSecurityAttributes && lpSecurityAttributes->lpSecurityDescriptor) {
        auto* sd =
            static_cast<const SECURITY_DESCRIPTOR*>(lpSecurityAttributes->lpSecurityDescriptor);
        open_to_all = (sd->Control & SE_DACL_PRESENT) && !sd->Dacl;
    }

    Fd own = lock_pipes();
    if (!own) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // Read for each instance: a copy made by fork() is another process.
    const auto pid = static_cast<std::uint32_t>(::getpid());
    const std::string process =
        std::to_string(pid) + "-" + std::to_string(plat::kernel::process_start_time(pid));
    const std::string id = process + "-" + std::to_string(next_instance++);
    const fs::path lock_path = *folder / (id + ".lock");
    // The instance's lock comes first: from then on the folder stays, and whoever counts
    // the instances counts this one. Only its owner may open it: a lock other users
    // could open they could hold, and keep a gone instance counted.
    Fd lock;
    for (int tries = 0; !lock && tries < 8; ++tries) {
        ::mkdir(folder->c_str(), 0700);
        Fd dir(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir) {
            if (errno == ENOENT) continue;  // the last instance of another user removed it
            SetLastError(plat::local::error_from_errno(errno));
            return INVALID_HANDLE_VALUE;
        }
        if (open_to_all)
            plat::boundary::share(dir.get(), true);
        else
            ::fchmod(dir.get(), 0700);
        lock = plat::local::lock_file(lock_path, true, 0600);
        if (!lock && errno != ENOENT) break;
    }
    if (!lock) {
        SetLastError(plat::local::error_from_errno(errno));
        return INVALID_HANDLE_VALUE;
    }
    auto refuse = [&](DWORD error) {
        ::unlink(lock_path.c_str());
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    };
    Meta meta{};
    const std::uint64_t start = plat::local::now_ms();
    for (;;) {
        const std::size_t live = sweep_instances(*folder, id);
        if (live == 0) {
            meta = {kMetaMagic,      dwPipeMode & PIPE_TYPE_MESSAGE,
                    access,          nMaxInstances,
                    nDefaultTimeOut, nOutBufferSize,
                    nInBufferSize};
            if (!plat::local::write_file_atomic(*folder / "meta", &meta, sizeof meta, 0644))
                return refuse(plat::local::error_from_errno(errno));
            break;
        }
        auto existing = read_meta(*folder);
        // Settings missing beside live instances: another user's last instance is
        // putting them back, for a moment.
        if (!existing && plat::local::remaining_ms(start, plat::scaled_ms(1000)) > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (!existing || (dwOpenMode & FILE_FLAG_FIRST_PIPE_INSTANCE) ||
            existing->access != access ||
            existing->message_type != (dwPipeMode & PIPE_TYPE_MESSAGE))
            return refuse(ERROR_ACCESS_DENIED);
        meta = *existing;
        if (meta.max_instances != PIPE_UNLIMITED_INSTANCES && live >= meta.max_instances)
            return refuse(ERROR_PIPE_BUSY);
        break;
    }
    auto end = std::make_shared<PipeEnd>(*folder, id, std::move(lock), meta, dwPipeMode,
                                         open_to_all ? plat::boundary::shared_file_mode() : 0600);
    if (DWORD e = end->listen(); e != ERROR_SUCCESS) return refuse(e);
    own.reset();
    return plat::make_handle(end);
}

BOOL ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped) {
    auto p = pipe_end(hNamedPipe);
    if (!p) return FALSE;
    if (!p->is_server()) return fail(ERROR_INVALID_FUNCTION);
    if (lpOverlapped) return fail(ERROR_NOT_SUPPORTED);
    return p->connect();
}

BOOL DisconnectNamedPipe(HANDLE hNamedPipe) {
    auto p = pipe_end(hNamedPipe);
    return p ? p->disconnect() : FALSE;
}

BOOL WaitNamedPipeW(LPCWSTR lpNamedPipeName, DWORD nTimeOut) {
    auto folder = lpNamedPipeName ? pipe_folder(lpNamedPipeName) : std::nullopt;
    auto meta = existing_pipe(folder);
    if (!meta) return FALSE;
    DWORD timeout = nTimeOut;
    if (timeout == NMPWAIT_USE_DEFAULT_WAIT) {
        timeout = meta->default_timeout ? meta->default_timeout : kDefaultWaitMs;
    }
    timeout = plat::scaled_ms(timeout);
    Fd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!watch || ::inotify_add_watch(watch.get(), folder->c_str(),
                                      IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM |
                                          IN_DELETE_SELF | IN_ONLYDIR) < 0) {
        return fail(ERROR_FILE_NOT_FOUND);
    }
    const std::uint64_t start = plat::local::now_ms();
    for (;;) {
        bool any_alive = false;
        for (auto& inst : list_instances(*folder)) {
            if (!instance_alive(*folder, inst.id)) continue;
            any_alive = true;
            if (!inst.sockets.empty()) return TRUE;
        }
        if (!any_alive) return fail(ERROR_FILE_NOT_FOUND);
        int rc = plat::local::wait_readable(watch.get(), plat::local::remaining_ms(start, timeout));
        if (rc == 0) return fail(ERROR_SEM_TIMEOUT);
        char events[4096];
        while (::read(watch.get(), events, sizeof events) > 0) {
        }
    }
}

BOOL SetNamedPipeHandleState(HANDLE hNamedPipe, LPDWORD lpMode, LPDWORD lpMaxCollectionCount,
                             LPDWORD lpCollectDataTimeout) {
    auto p = pipe_end(hNamedPipe);
    if (!p) return FALSE;
    if (lpMaxCollectionCount || lpCollectDataTimeout) return fail(ERROR_INVALID_PARAMETER);
    return lpMode ? p->set_read_mode(*lpMode) : TRUE;
}

BOOL PeekNamedPipe(HANDLE hNamedPipe, LPVOID lpBuffer, DWORD nBufferSize, LPDWORD lpBytesRead,
                   LPDWORD lpTotalBytesAvail, LPDWORD lpBytesLeftThisMessage) {
    auto p = pipe_end(hNamedPipe);
    if (!p) return FALSE;
    return p->peek(lpBuffer, nBufferSize, lpBytesRead, lpTotalBytesAvail, lpBytesLeftThisMessage);
}

BOOL GetNamedPipeClientProcessId(HANDLE Pipe, PULONG ClientProcessId) {
    auto p = pipe_end(Pipe);
    return p ? p->peer_pid(true, ClientProcessId) : FALSE;
}

BOOL GetNamedPipeServerProcessId(HANDLE Pipe, PULONG ServerProcessId) {
    auto p = pipe_end(Pipe);
    return p ? p->peer_pid(false, ServerProcessId) : FALSE;
}
