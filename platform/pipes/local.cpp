/*
 * Provides Unix-socket endpoints, file locks, timed waits and whole-file reads and writes, all
 * addressed by file system path. Listening and connecting share one helper that builds the socket
 * address and goes through an open folder when the path is too long. Functions that open something
 * return an owning descriptor, empty on failure, and a separate mapping turns errno values into
 * Windows error codes. Waits measure time from a start point on a steady clock, so a retry after a
 * signal does not lengthen them.
 */
#include "local.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "../boundary/boundary.h"
#include "platform/base.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace plat::local {
namespace {

// A socket address for path. When the path is too long, dir_fd receives the folder
// opened as a path descriptor and the address names the file through it.
std::optional<sockaddr_un> address_of(const fs::path& path, Fd& dir_fd) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string p = path.string();
    // The strict comparison leaves room for the terminating null.
    if (p.size() < sizeof addr.sun_path) {
        std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
        return addr;
    }
    // The address built below names this descriptor by number, so the caller must keep dir_fd open
    // until bind or connect has returned.
    dir_fd.reset(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) return std::nullopt;
    std::string via =
        "/proc/self/fd/" + std::to_string(dir_fd.get()) + "/" + path.filename().string();
    if (via.size() >= sizeof addr.sun_path) {
        // No system call failed here, so errno is set by hand for callers that read it.
        errno = ENAMETOOLONG;
        return std::nullopt;
    }
    std::memcpy(addr.sun_path, via.c_str(), via.size() + 1);
    return addr;
}

}  // namespace

// Turns any name into a single file name. Names that differ only in case share one file, since the
// name is upper-cased first. Bytes outside the plain set become a percent sign and two hex digits,
// so "a/b" gives "A%2FB". The percent sign is itself escaped, which keeps different names apart,
// and so is a leading dot, which rules out "." and "..".
std::string file_name_for(std::u16string_view name) {
    std::u16string upper(name);
    for (auto& c : upper) c = plat::upcase16(c);
    std::string utf8 = plat::to_utf8(upper);
    std::string out;
    for (unsigned char c : utf8) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || (c == '.' && !out.empty())) {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    constexpr std::size_t kMax = 160;
    // A long name keeps its first 160 characters and gains "~" with 16 hex digits, 177 in all. The
    // hash covers the whole upper-cased name, so long names with the same beginning still get
    // different files.
    if (out.size() > kMax) {
        std::uint64_t h = 1469598103934665603ull;  // FNV-1a over the whole name
        for (unsigned char c : utf8) h = (h ^ c) * 1099511628211ull;
        char tail[24];
        std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(h));
        out = out.substr(0, kMax) + tail;
    }
    return out;
}

Fd listen_at(const fs::path& path, mode_t mode, int backlog, int type) {
    // Bound in a folder of this process's own (0700) beside path, given its mode and group
    // there and then renamed into place: the socket is never reachable with the umask's
    // mode, and nothing done by path can be led to another entry.
    Fd parent(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return Fd();
    static std::atomic<unsigned> counter{0};
    // Process, thread and counter together keep concurrent calls from choosing the same folder;
    // mkdirat fails if the entry already exists.
    const std::string own = ".bind." + std::to_string(::getpid()) + "." +
                            std::to_string(::gettid()) + "." + std::to_string(counter++);
    if (::mkdirat(parent.get(), own.c_str(), 0700) != 0) return Fd();
    const std::string name = path.filename().string();
    Fd dir(::openat(parent.get(), own.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Removes the socket before the folder, since only an empty folder can be removed, and keeps
    // the first errno, which the clean-up calls could overwrite.
    auto fail = [&]() {
        const int saved = errno;
        if (dir) ::unlinkat(dir.get(), name.c_str(), 0);
        ::unlinkat(parent.get(), own.c_str(), AT_REMOVEDIR);
        errno = saved;
        return Fd();
    };
    if (!dir) return fail();
    Fd via;
    auto addr = address_of(path.parent_path() / own / name, via);
    if (!addr) return fail();
    Fd s(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    if (!s || ::bind(s.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0)
        return fail();
    // Group bits go with the service group, or else are dropped.
    const std::optional<gid_t> group = plat::boundary::service_group();
    // Without a service group, or if the change of group fails, 0660 becomes 0600.
    if ((mode & 077) != 0 && !(group && ::fchownat(dir.get(), name.c_str(), static_cast<uid_t>(-1),
                                                   *group, AT_SYMLINK_NOFOLLOW) == 0))
        mode &= 0700;
    // Mode and listen come before the rename, so a client that finds the socket under its final
    // name can connect at once. The rename also replaces an entry left there earlier.
    if (::fchmodat(dir.get(), name.c_str(), mode, 0) != 0 || ::listen(s.get(), backlog) != 0 ||
        ::renameat(dir.get(), name.c_str(), parent.get(), name.c_str()) != 0)
        return fail();
    ::unlinkat(parent.get(), own.c_str(), AT_REMOVEDIR);
    return s;
}

// With nonblocking set, a full backlog fails at once instead of waiting for the listener to
// accept.
Fd connect_to(const fs::path& path, bool nonblocking, int type) {
    Fd dir;
    auto addr = address_of(path, dir);
    if (!addr) return Fd();
    Fd s(::socket(AF_UNIX, type | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0));
    if (!s) return Fd();
    int rc;
    do {
        rc = ::connect(s.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Fd();
    // Only the connect was to be non-blocking; the caller gets a blocking socket either way.
    if (nonblocking) {
        int flags = ::fcntl(s.get(), F_GETFL);
        ::fcntl(s.get(), F_SETFL, flags & ~O_NONBLOCK);
    }
    return s;
}

// The caller keeps the returned descriptor open for as long as it needs the lock. With nonblocking
// set, timeout_ms is ignored and one try is made.
Fd lock_file(const fs::path& path, bool nonblocking, mode_t mode, DWORD timeout_ms) {
    Fd f = plat::boundary::open_lock(path, mode);
    if (!f) return Fd();
    if (!plat::boundary::lock_within(f.get(), LOCK_EX, nonblocking ? 0 : timeout_ms)) return Fd();
    return f;
}

// Probes with a shared lock that does not wait, which is refused only while someone holds the
// exclusive one. A lock gained by the probe goes when f closes. A file that cannot be opened
// counts as not held, and the answer can be out of date as soon as it is returned.
bool lock_held(const fs::path& path) {
    Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!f) return false;
    int rc;
    do {
        rc = ::flock(f.get(), LOCK_SH | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc != 0 && errno == EWOULDBLOCK;
}

// Good only for differences: the steady clock has no relation to the date and does not jump when
// the system time is set.
std::uint64_t now_ms() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// With a start of 1000 and a timeout of 500, 300 is left at 1200 and 0 from 1500 on. INFINITE is
// passed through and never counted down.
DWORD remaining_ms(std::uint64_t start_ms, DWORD timeout_ms) {
    if (timeout_ms == INFINITE) return INFINITE;
    std::uint64_t passed = now_ms() - start_ms;
    return passed >= timeout_ms ? 0 : static_cast<DWORD>(timeout_ms - passed);
}

// Returns 1 when fd is ready, 2 when only wake_fd is, 0 on timeout and -1 on error. A negative
// wake_fd means there is none.
int wait_readable(int fd, DWORD timeout_ms, int wake_fd) {
    std::uint64_t start = now_ms();
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        DWORD left = remaining_ms(start, timeout_ms);
        int rc = ::poll(fds, wake_fd >= 0 ? 2 : 1, left == INFINITE ? -1 : static_cast<int>(left));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return -1;
        if (rc == 0) return 0;
        // Any event counts, hang-up and error included, so the caller's next read finds out which.
        // When both are ready, fd wins.
        if (fds[0].revents) return 1;
        return 2;
    }
}

DWORD error_from_errno(int err) {
    switch (err) {
        case ENOENT:
        // A socket file that nobody listens on looks to the client like a pipe that does not
        // exist.
        case ECONNREFUSED:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENOMEM:
        case ENOBUFS:
        case EMSGSIZE:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EPIPE:
            return ERROR_NO_DATA;
        case ECONNRESET:
            return ERROR_BROKEN_PIPE;
        // A non-blocking connect to a Unix socket gives this when the listener's backlog is full.
        case EAGAIN:
            return ERROR_PIPE_BUSY;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case ENOEXEC:
            return ERROR_BAD_EXE_FORMAT;
        case ENOSPC:
            return ERROR_WRITE_FAULT;
        default:
            return ERROR_GEN_FAILURE;
    }
}

// Writes a temporary file beside path and renames it over the target, so a reader sees the old
// content or the whole new one. On failure the target is left as it was.
bool write_file_atomic(const fs::path& path, const void* data, std::size_t size, mode_t mode) {
    fs::path tmp = path;
    tmp += ".tmp" + std::to_string(::getpid()) + "." + std::to_string(::gettid());
    // A new file of ours: never one another user put under that name, nor through a link.
    ::unlink(tmp.c_str());
    Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!f) return false;
    const char* p = static_cast<const char*>(data);
    for (std::size_t off = 0; off < size;) {
        // A write may take only part of the data, so the loop goes on from the offset reached.
        ssize_t n = ::write(f.get(), p + off, size - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::unlink(tmp.c_str());
            return false;
        }
        off += static_cast<std::size_t>(n);
    }
    ::fchmod(f.get(), mode);
    // Closed before the rename. The mode was set again just above because the one given to open is
    // reduced by the umask.
    f.reset();
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Succeeds only if size bytes could be read; a longer file passes, and the rest is ignored. After
// a failure the buffer may be partly filled.
bool read_file_exact(const fs::path& path, void* data, std::size_t size) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f) return false;
    char* p = static_cast<char*>(data);
    for (std::size_t off = 0; off < size;) {
        ssize_t n = ::pread(f.get(), p + off, size - off, static_cast<off_t>(off));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace plat::local
