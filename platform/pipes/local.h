// Internal: what named pipes and the service manager share of Unix-domain sockets, file
// locks and file names under the machine root (not part of the public interface). Who
// may use them, and their modes, are ../boundary/boundary.h's.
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

// A file name for a case-insensitive name of the platform: the name upper-cased, with
// letters, digits, '-', '_' and '.' kept and every other byte of its UTF-8 form as
// "%XX"; a long result is cut and ends in a hash of the whole name.
std::string file_name_for(std::u16string_view name);

// Binds a new socket of `type` (SOCK_SEQPACKET unless said) at path and listens; the
// socket file gets `mode` (group bits with the service group, dropped without it) before
// it appears at path, by a rename that replaces what was there. Paths longer than a
// socket address can hold go through a folder's descriptor. Returns the socket, or an
// invalid Fd with errno set.
Fd listen_at(const std::filesystem::path& path, mode_t mode, int backlog,
             int type = SOCK_SEQPACKET);
// Connects a new socket of `type` to path. With nonblocking, a full backlog fails with
// EAGAIN instead of waiting. The socket is blocking when returned.
Fd connect_to(const std::filesystem::path& path, bool nonblocking, int type = SOCK_SEQPACKET);

// Takes an exclusive lock on the file at path (created when missing with mode, set on
// its descriptor when it is ours; no link followed) and keeps the descriptor; the lock
// goes with the descriptor, also when the process dies. A wait is bounded by
// timeout_ms (scaled). An invalid Fd when the file can not be opened, is another
// user's (the administrator removes such a file and makes its own) or is locked
// already (nonblocking) or still when the time passed (errno ETIMEDOUT).
Fd lock_file(const std::filesystem::path& path, bool nonblocking, mode_t mode = 0600,
             DWORD timeout_ms = 30000);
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
