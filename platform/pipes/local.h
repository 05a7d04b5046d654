// Internal: what named pipes and the service manager share of Unix-domain sockets, file
// locks and file names under the machine root (not part of the public interface).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/types.h"

namespace plat::local {

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// ---- Who may use what the machine shares ----
// The service's sockets, pipes and machine-wide files are open to their owner and to one
// group: the one named by PLATFORM_SERVICE_GROUP, by default "vellicor". When no such
// group exists they are the owner's alone. The administrator (uid 0) passes as always.
std::string service_group_name();
// The group's id, or none when it does not exist (read once per process).
std::optional<gid_t> service_group();
// The groups of user uid (primary group gid) as the group database lists them, gid
// first; only gid when the user is not known here.
std::vector<gid_t> groups_of_user(uid_t uid, gid_t gid);
// Whether a server running as server_uid admits a client of uid (primary group gid):
// its own user, the administrator, or a member of the service group (by the group
// database).
bool admits(uid_t server_uid, uid_t uid, gid_t gid);
// Whether this process may trust what a process of owner made (a server it talks to, a
// lock or marker file it relies on): only its own user's and the administrator's.
bool trusted_owner(uid_t owner);
// Modes of a shared file (0660) and folder (02770: new entries take its group), or
// 0600 and 0700 when there is no service group.
mode_t shared_file_mode();
mode_t shared_folder_mode();
// Gives the open file or folder fd the service group and the shared mode, when this
// process owns it; the administrator also takes over another user's folder. False when
// fd is left as another user's.
bool share(int fd, bool folder);
// The folder relative to the machine root, each missing part made (no link followed)
// and shared.
std::filesystem::path shared_folder(const std::string& relative);

// A file name for a case-insensitive name of the platform: the name upper-cased, with
// letters, digits, '-', '_' and '.' kept and every other byte of its UTF-8 form as
// "%XX"; a long result is cut and ends in a hash of the whole name.
std::string file_name_for(std::u16string_view name);

// Binds a new socket of `type` (SOCK_SEQPACKET unless said) at path and listens; the
// socket file gets `mode`. Paths longer than a socket address can hold go through the
// folder's descriptor. Returns the socket, or an invalid Fd with errno set.
Fd listen_at(const std::filesystem::path& path, mode_t mode, int backlog,
             int type = SOCK_SEQPACKET);
// Connects a new socket of `type` to path. With nonblocking, a full backlog fails with
// EAGAIN instead of waiting. The socket is blocking when returned.
Fd connect_to(const std::filesystem::path& path, bool nonblocking, int type = SOCK_SEQPACKET);

// Takes an exclusive lock on the file at path (created when missing) and keeps the
// descriptor; the lock goes with the descriptor, also when the process dies.
// An invalid Fd when the file can not be opened or (nonblocking) is locked already.
Fd lock_file(const std::filesystem::path& path, bool nonblocking, mode_t mode = 0644);
// True when some process holds a lock on the file at path.
bool lock_held(const std::filesystem::path& path);

// Waits until fd is readable (or hung up), wake_fd (when >= 0) is readable, or
// timeout_ms (already scaled; INFINITE waits without bound) passes. Returns 1 when fd
// is ready, 2 when wake_fd is, 0 on time-out, -1 on error.
int wait_readable(int fd, DWORD timeout_ms, int wake_fd = -1);

// Milliseconds left of a deadline measured from `start` (steady clock ms); INFINITE stays.
DWORD remaining_ms(std::uint64_t start_ms, DWORD timeout_ms);
std::uint64_t now_ms();

// The Windows error for an errno value of a socket or file call.
DWORD error_from_errno(int err);

// Writes data to path through a temporary file and a rename, so that readers see the
// old or the new content whole. False on failure.
bool write_file_atomic(const std::filesystem::path& path, const void* data, std::size_t size,
                       mode_t mode);
// Reads exactly size bytes from the start of the file; false when it is shorter or
// missing.
bool read_file_exact(const std::filesystem::path& path, void* data, std::size_t size);

}  // namespace plat::local
