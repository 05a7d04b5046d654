// Where servers are found: each server process listens on one socket,
// "com/servers/<pid>.sock" under the machine root, and publishes each class it serves as
// a symbolic link "com/classes/{CLSID}" to that socket. A crashed server leaves a link
// nobody answers, which a client takes for "not running", and which the next server of
// the class replaces.
//
// Who may use a server: the folders, the socket and the marker files are open to their
// owner and the service group only (the folders sticky: only an entry's owner removes or
// replaces it), and a server refuses at once a client that is not its own user, the
// administrator or a member of that group (it sends it a refusal frame and closes). A
// client talks only to a server of its own user or the administrator, and trusts only
// links and marker files of those: what another user starts or leaves in the machine
// root is ignored (../boundary/boundary.h).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "../boundary/boundary.h"
#include "../pipes/local.h"
#include "channel.h"

namespace plat::com::chan {

namespace fs = std::filesystem;

namespace {

std::string servers_dir() {
    return plat::boundary::shared_folder("com/servers").string();
}

std::string class_name(const CLSID& clsid) {
    return plat::guid_to_string(clsid);
}

std::string own_socket_name() {
    return std::to_string(::getpid()) + ".sock";
}

// A socket address for path; a path too long for sun_path is reached through its
// folder's descriptor (dir_fd, closed by the caller).
bool make_address(const std::string& path, sockaddr_un& addr, int& dir_fd) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    dir_fd = -1;
    if (path.size() < sizeof addr.sun_path) {
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        return true;
    }
    fs::path p(path);
    dir_fd = ::open(p.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return false;
    std::string via = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + p.filename().string();
    if (via.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, via.c_str(), via.size() + 1);
    return true;
}

CallerIdentity peer_of(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    CallerIdentity id;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        id.uid = cred.uid;
        id.gid = cred.gid;
        id.pid = cred.pid;
    }
    return id;
}

// Sockets of servers that no longer exist (their process id is free).
void sweep_stale_sockets() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(servers_dir(), ec)) {
        std::string name = entry.path().filename().string();
        if (name.size() < 6 || name.substr(name.size() - 5) != ".sock") continue;
        char* end = nullptr;
        long pid = std::strtol(name.c_str(), &end, 10);
        if (pid <= 0 || std::string(end) != ".sock") continue;
        if (pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            fs::remove(entry.path(), ec);
    }
}

// Tells a client it is not admitted (a frame of its own, with nothing in it) and closes.
void refuse(int fd) {
    const std::uint8_t frame[5] = {0, 0, 0, 0, static_cast<std::uint8_t>(FrameType::refused)};
    (void)!::send(fd, frame, sizeof frame, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
}

class Listener {
public:
    bool running() const { return fd_ >= 0; }

    bool start() {
        if (fd_ >= 0) return true;
        sweep_stale_sockets();
        path_ = servers_dir() + "/" + own_socket_name();
        // Open to the service group (owner-only without it), never to everyone.
        plat::local::Fd listener = plat::local::listen_at(path_, 0660, 128, SOCK_STREAM);
        if (!listener) return false;
        const int fd = listener.release();
        fd_ = fd;
        thread_ = std::thread([fd] { accept_loop(fd); });
        return true;
    }

    void stop() {
        if (fd_ < 0) return;
        ::shutdown(fd_, SHUT_RDWR);  // wakes accept
        thread_.join();
        ::close(fd_);
        fd_ = -1;
        ::unlink(path_.c_str());
    }

private:
    static void accept_loop(int fd) {
        for (;;) {
            int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                const CallerIdentity peer = peer_of(c);
                if (!plat::boundary::admits(::geteuid(), peer.uid, peer.gid)) {
                    refuse(c);
                    continue;
                }
                Connection::start(c, Connection::Role::server, peer);
                continue;
            }
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(plat::scaled(std::chrono::milliseconds(100)));
                continue;
            }
            return;  // shut down
        }
    }

    int fd_ = -1;
    std::string path_;
    std::thread thread_;
};

struct ServerState {
    std::mutex mutex;
    Listener listener;
    std::map<std::string, std::weak_ptr<Connection>> clients;  // by server socket
    std::atomic<unsigned> tmp_counter{0};
};

ServerState& state() {
    static auto* s = new ServerState;  // never destroyed: used until exit
    return *s;
}

}  // namespace

std::string classes_dir() {
    return plat::boundary::shared_folder("com/classes").string();
}

namespace {

// The same folder without making it: a lookup, or a server that ends after its machine
// root was removed, must not bring it back.
std::string existing_classes_dir() {
    return (plat::machine_root() / "com" / "classes").string();
}

}  // namespace

namespace {

// "com/instances/{CLSID}/<pid>": a process that publishes a class holds an exclusive lock
// on such a file until it ends (the kernel drops it then), so that a client can tell a
// server that is still ending from one that is gone. A file nobody holds is stale.
std::string instances_dir(const CLSID& clsid) {
    return (plat::machine_root() / "com" / "instances" / class_name(clsid)).string();
}

// Marks this process as a server of clsid for the rest of its life.
void mark_server_of(const CLSID& clsid) {
    static std::mutex mutex;
    static std::map<std::string, int> marks;  // by file; the descriptors stay open until exit
    std::string dir = instances_dir(clsid);
    std::string path = dir + "/" + std::to_string(::getpid());
    std::lock_guard lock(mutex);
    if (marks.count(path)) return;
    plat::boundary::shared_folder("com/instances/" + class_name(clsid));
    for (int tries = 0; tries < 8; ++tries) {
        // The marker is this user's alone: flock needs only read access, and a client
        // that starts a server waits while a marker is held.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return;
        // A file another user left under this id is not ours to hold: make our own.
        struct stat own {};
        if (::fstat(fd, &own) != 0 || own.st_uid != ::geteuid()) {
            ::close(fd);
            ::unlink(path.c_str());
            continue;
        }
        ::fchmod(fd, 0600);
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        // A client may have removed the file as stale (an earlier process of this id)
        // before the lock was ours.
        struct stat held {
        }, named{};
        if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
            held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
            marks.emplace(path, fd);
            return;
        }
        ::close(fd);
    }
}

}  // namespace

std::vector<pid_t> servers_of(const CLSID& clsid) {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(instances_dir(clsid), ec)) {
        const std::string name = entry.path().filename().string();
        char* end = nullptr;
        long pid = std::strtol(name.c_str(), &end, 10);
        if (pid <= 0 || *end != 0 || pid == ::getpid()) continue;
        int fd = ::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        // Only a server of this user or the administrator counts: another user's file
        // could otherwise be held for ever to keep clients waiting.
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !plat::boundary::trusted_owner(st.st_uid)) {
            ::close(fd);
            continue;
        }
        if (::flock(fd, LOCK_SH | LOCK_NB) == 0)
            ::unlink(entry.path().c_str());  // its process is gone
        else if (errno == EWOULDBLOCK)
            pids.push_back(static_cast<pid_t>(pid));
        ::close(fd);
    }
    return pids;
}

void publish_class(const CLSID& clsid) {
    ServerState& s = state();
    {
        std::lock_guard lock(s.mutex);
        if (!s.listener.start()) return;
    }
    mark_server_of(clsid);
    std::string dir = classes_dir();
    std::string target = "../servers/" + own_socket_name();
    std::string tmp = dir + "/." + class_name(clsid) + "." + std::to_string(::getpid()) + "." +
                      std::to_string(s.tmp_counter.fetch_add(1));
    ::unlink(tmp.c_str());
    if (::symlink(target.c_str(), tmp.c_str()) != 0) return;
    if (::rename(tmp.c_str(), (dir + "/" + class_name(clsid)).c_str()) != 0) ::unlink(tmp.c_str());
}

void unpublish_class(const CLSID& clsid) {
    std::string link = existing_classes_dir() + "/" + class_name(clsid);
    char buf[PATH_MAX];
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return;
    buf[n] = 0;
    // Only our own publication: another server may have replaced it.
    if (std::string(buf) == "../servers/" + own_socket_name()) ::unlink(link.c_str());
}

void stop_listening() {
    ServerState& s = state();
    std::lock_guard lock(s.mutex);
    s.listener.stop();
}

std::string published_socket(const CLSID& clsid) {
    std::string dir = existing_classes_dir();
    std::string link = dir + "/" + class_name(clsid);
    // Only a publication of this user or the administrator.
    const std::optional<uid_t> owner = plat::boundary::owner_of(link);
    if (!owner || !plat::boundary::trusted_owner(*owner)) return {};
    char buf[PATH_MAX];
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return {};
    buf[n] = 0;
    fs::path target(buf);
    if (target.is_relative()) target = fs::path(dir) / target;
    target = target.lexically_normal();
    // A server's socket, never a path elsewhere that a link could name.
    if (target.parent_path() != (plat::machine_root() / "com" / "servers").lexically_normal())
        return {};
    return target.string();
}

std::shared_ptr<Connection> connect_to(const std::string& socket_path) {
    ServerState& s = state();
    {
        std::lock_guard lock(s.mutex);
        auto it = s.clients.find(socket_path);
        if (it != s.clients.end()) {
            if (auto c = it->second.lock(); c && c->alive()) return c;
            s.clients.erase(it);
        }
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    sockaddr_un addr;
    int dir_fd = -1;
    bool ok = make_address(socket_path, addr, dir_fd);
    ok = ok && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (dir_fd >= 0) ::close(dir_fd);
    if (!ok) {
        ::close(fd);
        return nullptr;
    }
    // Only a server of this user or the administrator: another user's could answer
    // anything.
    const CallerIdentity server = peer_of(fd);
    if (!plat::boundary::trusted_owner(server.uid)) {
        ::close(fd);
        return nullptr;
    }
    auto c = Connection::start(fd, Connection::Role::client, server);
    std::lock_guard lock(s.mutex);
    auto& slot = s.clients[socket_path];
    if (auto other = slot.lock(); other && other->alive()) {
        c->close();  // another thread connected meanwhile: use one connection per server
        return other;
    }
    slot = c;
    return c;
}

}  // namespace plat::com::chan

namespace plat::com {

std::string service_group_name() {
    return plat::boundary::service_group_name();
}

}  // namespace plat::com
