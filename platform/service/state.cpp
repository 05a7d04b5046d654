// The configuration and run-time state of services, shared by every process.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal.h"
#include "platform/registry.h"

namespace fs = std::filesystem;
using plat::local::Fd;

namespace plat::svc {
namespace {

fs::path status_path(std::u16string_view name) {
    return runtime_dir(name) / "status";
}
fs::path lock_path(std::u16string_view name) {
    return runtime_dir(name) / "lock";
}

bool read_record(int fd, StatusRecord& rec) {
    ssize_t n;
    do {
        n = ::pread(fd, &rec, sizeof rec, 0);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof rec) && rec.magic == kStatusMagic;
}

void flock_retry(int fd, int op) {
    while (::flock(fd, op) != 0 && errno == EINTR) {
    }
}

int pidfd_open(DWORD pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

}  // namespace

std::u16string service_key(std::u16string_view name) {
    return std::u16string(kServicesKey) + u"\\" + std::u16string(name);
}

std::optional<Config> read_config(std::u16string_view name) {
    if (name.empty() || name.find_first_of(u"\\/") != name.npos) return std::nullopt;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, service_key(name).c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    Config c;
    auto type = plat::reg_query_dword(key, u"Type");
    if (!type) {
        RegCloseKey(key);
        return std::nullopt;
    }
    c.type = *type;
    c.start = plat::reg_query_dword(key, u"Start").value_or(SERVICE_DEMAND_START);
    c.error_control = plat::reg_query_dword(key, u"ErrorControl").value_or(SERVICE_ERROR_NORMAL);
    auto first = [&](const char16_t* value) {
        auto v = plat::reg_query_strings(key, value);
        return v.empty() ? std::u16string() : v.front();
    };
    c.image_path = first(u"ImagePath");
    c.group = first(u"Group");
    c.display_name = first(u"DisplayName");
    if (c.display_name.empty()) c.display_name = name;
    c.object_name = first(u"ObjectName");
    c.depend_on_service = plat::reg_query_strings(key, u"DependOnService");
    c.depend_on_group = plat::reg_query_strings(key, u"DependOnGroup");
    c.delete_flag = plat::reg_query_dword(key, u"DeleteFlag").value_or(0) != 0;
    RegCloseKey(key);
    return c;
}

fs::path runtime_dir(std::u16string_view name) {
    fs::path dir = plat::machine_path("services") / plat::local::file_name_for(name);
    std::error_code ec;
    fs::create_directory(dir, ec);
    return dir;
}

Fd lock_manager() {
    // The manager's alone: no other user can hold it (flock needs only read access).
    return plat::local::lock_file(plat::machine_path("services") / ".lock", false, 0600);
}

StatusRecord read_status(std::u16string_view name, DWORD type) {
    StatusRecord rec{};
    rec.magic = kStatusMagic;
    rec.status.dwServiceType = type;
    rec.status.dwCurrentState = SERVICE_STOPPED;
    rec.status.dwWin32ExitCode = ERROR_SERVICE_NEVER_STARTED;
    Fd f(::open(status_path(name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!f) return rec;
    flock_retry(f.get(), LOCK_SH);
    StatusRecord stored{};
    if (read_record(f.get(), stored)) rec = stored;
    if (rec.status.dwCurrentState != SERVICE_STOPPED && !plat::local::lock_held(lock_path(name))) {
        // The process ended without reporting that it stopped.
        rec.status = {
            rec.status.dwServiceType, SERVICE_STOPPED, 0, ERROR_PROCESS_ABORTED, 0, 0, 0, 0, 0};
    }
    return rec;
}

bool write_status(std::u16string_view name, std::uint64_t instance,
                  const SERVICE_STATUS_PROCESS& status, std::uint32_t owner_pid, bool claim) {
    // The manager's alone: another user could hold a lock on a file it may read.
    Fd f(::open(status_path(name).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!f) return false;
    struct stat st {};
    if (::fstat(f.get(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0600)
        ::fchmod(f.get(), 0600);
    flock_retry(f.get(), LOCK_EX);
    StatusRecord rec{};
    bool had = read_record(f.get(), rec);
    if (had && rec.instance != instance && !claim) return false;
    rec = {kStatusMagic, owner_pid ? owner_pid : (had && !claim ? rec.owner_pid : 0), instance,
           status, 0};
    ssize_t n;
    do {
        n = ::pwrite(f.get(), &rec, sizeof rec, 0);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof rec);
}

void record_process(std::u16string_view name, std::uint64_t instance, std::uint32_t pid) {
    Fd f(::open(status_path(name).c_str(), O_RDWR | O_CLOEXEC));
    if (!f) return;
    flock_retry(f.get(), LOCK_EX);
    StatusRecord rec{};
    if (!read_record(f.get(), rec) || rec.instance != instance) return;
    rec.owner_pid = pid;
    if (rec.status.dwProcessId == 0 && rec.status.dwCurrentState == SERVICE_START_PENDING) {
        rec.status.dwProcessId = pid;
    }
    while (::pwrite(f.get(), &rec, sizeof rec, 0) < 0 && errno == EINTR) {
    }
}

void remove_service(std::u16string_view name) {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, service_key(name).c_str());
}

bool purge_if_deleted(std::u16string_view name) {
    auto c = read_config(name);
    if (!c || !c->delete_flag) return false;
    if (read_status(name, c->type).status.dwCurrentState != SERVICE_STOPPED) return false;
    remove_service(name);
    return true;
}

bool wait_state(std::u16string_view name, DWORD type, DWORD state, DWORD timeout_ms,
                SERVICE_STATUS_PROCESS* out) {
    fs::path dir = runtime_dir(name);
    Fd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (watch) {
        ::inotify_add_watch(watch.get(), dir.c_str(),
                            IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF);
    }
    const std::uint64_t start = plat::local::now_ms();
    DWORD ended_pid = 0;  // a process seen ending is not watched again
    for (;;) {
        StatusRecord rec = read_status(name, type);
        if (out) *out = rec.status;
        if (rec.status.dwCurrentState == state) return true;
        DWORD left = plat::local::remaining_ms(start, timeout_ms);
        if (left == 0) {
            SetLastError(ERROR_TIMEOUT);
            return false;
        }
        // The end of the process changes the status without a write: watch it too.
        DWORD pid = rec.status.dwProcessId;
        Fd process(pid && pid != ended_pid ? pidfd_open(pid) : -1);
        if (!watch) {
            // Without inotify (limit reached): look again after a short while.
            left = std::min<DWORD>(left, 20);
        }
        pollfd fds[2] = {{watch.get(), POLLIN, 0}, {process.get(), POLLIN, 0}};
        int rc = ::poll(fds, 2, left == INFINITE ? -1 : static_cast<int>(left));
        if (rc < 0 && errno != EINTR) {
            SetLastError(ERROR_GEN_FAILURE);
            return false;
        }
        if (rc > 0 && fds[1].revents) ended_pid = pid;
        if (watch) {
            char events[4096];
            while (::read(watch.get(), events, sizeof events) > 0) {
            }
        }
    }
}

}  // namespace plat::svc
