// Pending device installation on the bus: the marks simulators leave in the bus folder
// and the configuration manager's wait for them to go.
//
// A poll takes the bus lock, so that two pollers never take the same poll of a counted
// mark. A mark counts only while its owner holds its lock; a file whose lock is free is
// the leftover of an owner that died, and the poll deletes it. A wait with a time-out
// watches the bus folder (inotify) before it looks at the marks, so that a mark that goes
// in between still wakes it; nothing else can wake it, so a mark whose owner dies is seen
// at the deadline at the latest.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <system_error>

#include "bus_internal.h"
#include "platform/base.h"

namespace plat::devbus {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHold = "hold";
constexpr std::size_t kMaxMarkFile = 64;

// The contents of an open mark file; nullopt when they are no mark.
std::optional<InstallMarkText> read_mark(int fd) {
    char text[kMaxMarkFile];
    ssize_t n = ::pread(fd, text, sizeof text, 0);
    if (n <= 0) return std::nullopt;
    return decode_install_mark(std::string_view(text, static_cast<std::size_t>(n)));
}

bool write_mark(int fd, std::optional<std::uint32_t> polls) {
    const std::string text = encode_install_mark(polls);
    return ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
           ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
}

}  // namespace

bool is_install_mark_file(std::string_view name) {
    return name.size() > kInstallMarkPrefix.size() &&
           name.substr(0, kInstallMarkPrefix.size()) == kInstallMarkPrefix &&
           name.find('/') == std::string_view::npos;
}

std::string encode_install_mark(std::optional<std::uint32_t> polls) {
    return (polls ? std::to_string(*polls) : std::string(kHold)) + "\n";
}

std::optional<InstallMarkText> decode_install_mark(std::string_view text) {
    if (text.empty() || text.back() != '\n') return std::nullopt;
    text.remove_suffix(1);
    if (text == kHold) return InstallMarkText{true, 0};
    std::uint32_t polls = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), polls, 10);
    if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size() ||
        polls > kMaxInstallPolls)
        return std::nullopt;
    return InstallMarkText{false, polls};
}

std::optional<bool> poll_install_marks(bool consume) {
    try {
        BusLock lock;
        bool pending = false;
        std::error_code ec;
        for (auto& item : fs::directory_iterator(folder(), ec)) {
            const std::string name = item.path().filename().string();
            if (!is_install_mark_file(name)) continue;
            int fd = ::open(item.path().c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            if (fd < 0) continue;
            if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
                ::unlink(item.path().c_str());  // its owner is gone
            } else if (errno == EWOULDBLOCK) {
                if (auto mark = read_mark(fd)) {
                    if (mark->hold) {
                        pending = true;
                    } else if (mark->polls > 0) {
                        pending = true;
                        if (consume) write_mark(fd, mark->polls - 1);
                    }
                }
            }
            ::close(fd);
        }
        return pending;
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

DWORD wait_no_pending_installs(DWORD timeout_ms) {
    auto pending = poll_install_marks(true);
    if (!pending) {
        SetLastError(ERROR_GEN_FAILURE);
        return WAIT_FAILED;
    }
    if (!*pending) return WAIT_OBJECT_0;
    if (timeout_ms == 0) return WAIT_TIMEOUT;

    int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 || ::inotify_add_watch(watch, folder().c_str(),
                                         IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM |
                                             IN_ONLYDIR) < 0) {
        if (watch >= 0) ::close(watch);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return WAIT_FAILED;
    }
    using Clock = std::chrono::steady_clock;
    const bool infinite = timeout_ms == INFINITE;
    const auto deadline = Clock::now() + std::chrono::milliseconds(plat::scaled_ms(timeout_ms));
    DWORD result = WAIT_TIMEOUT;
    for (;;) {
        pending = poll_install_marks(false);
        if (!pending) {
            SetLastError(ERROR_GEN_FAILURE);
            result = WAIT_FAILED;
            break;
        }
        if (!*pending) {
            result = WAIT_OBJECT_0;
            break;
        }
        int wait_ms = -1;
        if (!infinite) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
        }
        pollfd p{watch, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) < 0 && errno != EINTR) {
            SetLastError(ERROR_GEN_FAILURE);
            result = WAIT_FAILED;
            break;
        }
        alignas(inotify_event) char events[4096];
        while (::read(watch, events, sizeof events) > 0) {
        }
    }
    ::close(watch);
    return result;
}

}  // namespace plat::devbus
