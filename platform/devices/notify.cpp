// Device-interface notifications. While any window of the process is registered, one
// watcher thread follows the bus: inotify on the bus folder shows entries written,
// replaced and deleted, and a pidfd per serving process shows a simulator that died with
// its devices present. Each change of an entry's presence, or of how often it arrived,
// becomes arrival and removal messages to the registered windows.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "bus_internal.h"
#include "platform/dbt.h"
#include "platform/kernel.h"
#include "platform/text.h"

using plat::fail;

namespace {

namespace devbus = plat::devbus;

struct Change {
    WPARAM code;  // DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE
    GUID interface_class;
    std::string path;
};

class WatchRun;

// A window's registration; the handle table owns it, the notifier lists it.
class Registration : public plat::KernelObject {
public:
    Registration(HWND window, bool all_classes, const GUID& cls, bool wide)
        : window(window), all_classes(all_classes), interface_class(cls), wide(wide) {}
    void on_last_handle_closed() override;

    const HWND window;
    const bool all_classes;
    const GUID interface_class;
    const bool wide;  // _W records, else _A
    // Guarded by the notifier's lock: changes reach the registration once it is armed,
    // that is once the watcher has taken in every change made before it registered.
    std::uint64_t ticket = 0;
    bool armed = false;
    bool live = true;  // guarded by the notifier's delivery lock
};

class Notifier {
public:
    static Notifier& instance() {
        static auto* n = new Notifier;  // never destroyed: the watcher may run at exit
        return *n;
    }
    // False with the last error set when the watcher can not start.
    bool add(const std::shared_ptr<Registration>& r);
    void remove(Registration* r);

    // Called by the watcher thread of run.
    std::uint64_t sync_point();
    void deliver(const WatchRun* run, const std::vector<Change>& changes);
    void arm(std::uint64_t up_to);

private:
    std::mutex mutex_;  // regs_, run_, tickets_, Registration::ticket/armed
    std::condition_variable armed_;
    std::vector<std::shared_ptr<Registration>> regs_;
    std::unique_ptr<WatchRun> run_;
    std::uint64_t tickets_ = 0;
    std::mutex deliver_mutex_;  // held while messages go out; Registration::live
};

// One run of the watcher thread with the state only that thread touches.
class WatchRun {
public:
    WatchRun() : self_(::getpid()) {}
    ~WatchRun() {
        for (auto& [pid, fd] : owners_) ::close(fd);
        for (int fd : {inotify_, wake_, sync_}) {
            if (fd >= 0) ::close(fd);
        }
    }
    WatchRun(const WatchRun&) = delete;
    WatchRun& operator=(const WatchRun&) = delete;

    // Watches the bus folder and takes in the devices there now; false with the last error.
    bool open() {
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        sync_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (wake_ < 0 || sync_ < 0 || inotify_ < 0 ||
            ::inotify_add_watch(inotify_, devbus::folder().c_str(),
                                IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                                    IN_DELETE_SELF | IN_ONLYDIR) < 0) {
            SetLastError(errno == ENOMEM || errno == ENOSPC || errno == EMFILE
                             ? ERROR_NOT_ENOUGH_MEMORY
                             : ERROR_GEN_FAILURE);
            return false;
        }
        std::vector<Change> ignored;
        rescan(ignored);
        return true;
    }

    void start(Notifier& notifier) {
        thread_ = std::thread([this, &notifier] { loop(notifier); });
    }
    // Asks the thread to take in what happened so far and arm new registrations.
    void request_sync() { signal(sync_); }
    void stop() {
        signal(wake_);
        if (thread_.joinable()) thread_.join();
    }

private:
    // What the watcher last saw of an entry with a device interface.
    struct Seen {
        std::uint64_t arrivals;
        std::uint64_t arrival;
        bool present;
        GUID interface_class;
        std::string path;
        std::int64_t owner;
    };

    static void signal(int fd) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    }
    static void drain(int fd) {
        std::uint64_t value;
        [[maybe_unused]] auto n = ::read(fd, &value, sizeof value);
    }

    void loop(Notifier& notifier) {
        for (;;) {
            std::vector<pollfd> fds{{wake_, POLLIN, 0}, {sync_, POLLIN, 0}, {inotify_, POLLIN, 0}};
            std::vector<std::int64_t> pids;
            for (auto& [pid, fd] : owners_) {
                fds.push_back({fd, POLLIN, 0});
                pids.push_back(pid);
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[0].revents) return;
            // The sync point is read before the events, so that every change made before
            // a registration is taken in before it is armed.
            std::optional<std::uint64_t> sync;
            if (fds[1].revents) {
                drain(sync_);
                sync = notifier.sync_point();
            }
            std::set<std::string> touched;
            bool overflow = read_events(touched);
            for (std::size_t i = 0; i < pids.size(); ++i) {
                if (!fds[i + 3].revents) continue;
                // A serving process ended: its entries are looked at again.
                ::close(owners_[pids[i]]);
                owners_.erase(pids[i]);
                for (auto& [file, seen] : seen_) {
                    if (seen.present && seen.owner == pids[i]) touched.insert(file);
                }
            }
            std::vector<Change> changes;
            if (overflow) {
                rescan(changes);
            } else {
                for (auto& file : touched) refresh(file, changes);
            }
            drop_idle_owners();
            if (!changes.empty()) notifier.deliver(this, changes);
            if (sync) notifier.arm(*sync);
        }
    }

    // Names of entry files the pending events are about; true when events were lost.
    bool read_events(std::set<std::string>& touched) {
        alignas(inotify_event) char buf[16384];
        bool overflow = false;
        for (;;) {
            ssize_t n = ::read(inotify_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                if (ev->mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_IGNORED)) overflow = true;
                if (ev->len > 0) {
                    std::string name(ev->name);
                    if (devbus::is_entry_file(name)) touched.insert(name);
                }
                p += sizeof(inotify_event) + ev->len;
            }
        }
        return overflow;
    }

    // Looks at every entry seen before and every entry there now.
    void rescan(std::vector<Change>& changes) {
        std::set<std::string> files;
        for (auto& [file, seen] : seen_) files.insert(file);
        std::error_code ec;
        for (auto& item : std::filesystem::directory_iterator(devbus::folder(), ec)) {
            std::string name = item.path().filename().string();
            if (devbus::is_entry_file(name)) files.insert(name);
        }
        for (auto& file : files) refresh(file, changes);
    }

    // The changes of an entry since it was last seen. Its arrival count tells how often
    // the device came (and, between, went) meanwhile, also when the events of those steps
    // were taken in together.
    void refresh(const std::string& file, std::vector<Change>& changes) {
        std::optional<Seen> now;
        if (auto open = devbus::open_entry(file)) {
            const auto& d = open->decoded();
            if (d.entry.interface_class != GUID_NULL) {
                // Follow the serving process before looking at the lock, so that a death
                // after the look still shows.
                if (d.stamp.owner_pid > 0 && d.stamp.owner_pid != self_)
                    watch_owner(d.stamp.owner_pid);
                now = Seen{d.stamp.arrivals,        d.stamp.arrival,        open->held(),
                           d.entry.interface_class, d.entry.interface_path, d.stamp.owner_pid};
            }
        }
        std::uint64_t base = 0;
        std::optional<Seen> was;
        if (auto it = seen_.find(file); it != seen_.end()) {
            const Seen& prev = it->second;
            bool same_line =
                now && (now->arrivals > prev.arrivals ||
                        (now->arrivals == prev.arrivals && now->arrival == prev.arrival));
            if (same_line) {
                base = prev.arrivals;
                if (prev.present) was = prev;
            } else if (prev.present) {
                changes.push_back({DBT_DEVICEREMOVECOMPLETE, prev.interface_class, prev.path});
            }
            seen_.erase(it);
        }
        if (!now) return;
        constexpr std::uint64_t kMaxReplayed = 8;
        std::uint64_t comings = std::min(now->arrivals - base, kMaxReplayed);
        auto arrival = [&] {
            changes.push_back({DBT_DEVICEARRIVAL, now->interface_class, now->path});
        };
        auto removal = [&] {
            changes.push_back({DBT_DEVICEREMOVECOMPLETE, now->interface_class, now->path});
        };
        if (was && (comings > 0 || !now->present))
            changes.push_back({DBT_DEVICEREMOVECOMPLETE, was->interface_class, was->path});
        for (std::uint64_t i = 1; i <= comings; ++i) {
            arrival();
            if (i < comings || !now->present) removal();
        }
        seen_[file] = *now;
    }

    void watch_owner(std::int64_t pid) {
        if (owners_.contains(pid)) return;
        int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
        if (fd >= 0) owners_[pid] = fd;
    }

    void drop_idle_owners() {
        for (auto it = owners_.begin(); it != owners_.end();) {
            bool used = std::any_of(seen_.begin(), seen_.end(), [&](const auto& s) {
                return s.second.present && s.second.owner == it->first;
            });
            if (used) {
                ++it;
            } else {
                ::close(it->second);
                it = owners_.erase(it);
            }
        }
    }

    const std::int64_t self_;
    int wake_ = -1;     // stop request
    int sync_ = -1;     // a registration waits to be armed
    int inotify_ = -1;  // the bus folder
    std::thread thread_;
    std::map<std::string, Seen> seen_;    // entries with a device interface
    std::map<std::int64_t, int> owners_;  // pidfd of each process serving a present device
};

bool Notifier::add(const std::shared_ptr<Registration>& r) {
    std::unique_lock lock(mutex_);
    if (!run_) {
        auto run = std::make_unique<WatchRun>();
        if (!run->open()) return false;
        run->start(*this);
        run_ = std::move(run);
        r->armed = true;
        regs_.push_back(r);
        return true;
    }
    r->ticket = ++tickets_;
    regs_.push_back(r);
    run_->request_sync();
    // The watcher answers at once; the bound only guards against a watcher that died.
    if (!armed_.wait_for(lock, std::chrono::seconds(10), [&] { return r->armed; })) r->armed = true;
    return true;
}

std::uint64_t Notifier::sync_point() {
    std::lock_guard lock(mutex_);
    return tickets_;
}

void Notifier::arm(std::uint64_t up_to) {
    {
        std::lock_guard lock(mutex_);
        for (auto& r : regs_) {
            if (r->ticket <= up_to) r->armed = true;
        }
    }
    armed_.notify_all();
}

void Notifier::remove(Registration* r) {
    {
        std::lock_guard deliver(deliver_mutex_);
        r->live = false;
    }
    std::unique_ptr<WatchRun> stopping;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(regs_, [r](const auto& p) { return p.get() == r; });
        if (regs_.empty()) stopping = std::move(run_);
    }
    if (stopping) stopping->stop();
}

std::vector<std::uint8_t> make_record(const Change& c, bool wide) {
    constexpr std::size_t name_at = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
    static_assert(name_at == offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name));
    std::u16string name16 = wide ? plat::to_utf16(c.path) : std::u16string();
    std::size_t name_bytes = wide ? (name16.size() + 1) * sizeof(WCHAR) : c.path.size() + 1;
    std::size_t size = name_at + name_bytes;
    std::vector<std::uint8_t> record(std::max(size, sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)));
    DEV_BROADCAST_HDR hdr{static_cast<DWORD>(size), DBT_DEVTYP_DEVICEINTERFACE, 0};
    std::memcpy(record.data(), &hdr, sizeof hdr);
    std::memcpy(record.data() + offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_classguid),
                &c.interface_class, sizeof(GUID));
    if (wide) {
        std::memcpy(record.data() + name_at, name16.c_str(), name_bytes);
    } else {
        std::memcpy(record.data() + name_at, c.path.c_str(), name_bytes);
    }
    return record;
}

void Notifier::deliver(const WatchRun* run, const std::vector<Change>& changes) {
    std::vector<std::shared_ptr<Registration>> regs;
    {
        std::lock_guard lock(mutex_);
        if (run_.get() != run) return;  // a run that is stopping
        for (auto& r : regs_) {
            if (r->armed) regs.push_back(r);
        }
    }
    std::lock_guard deliver(deliver_mutex_);
    for (auto& c : changes) {
        for (auto& r : regs) {
            if (!r->live || (!r->all_classes && r->interface_class != c.interface_class)) continue;
            auto record = make_record(c, r->wide);
            plat::send_notify_message(r->window, WM_DEVICECHANGE, c.code, record.data(),
                                      record.size());
        }
    }
}

void Registration::on_last_handle_closed() {
    Notifier::instance().remove(this);
}

HDEVNOTIFY register_notification(HANDLE recipient, LPVOID filter, DWORD flags, bool wide) {
    if (flags & ~(DEVICE_NOTIFY_SERVICE_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (flags & DEVICE_NOTIFY_SERVICE_HANDLE) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    HWND window = static_cast<HWND>(recipient);
    if (!IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    DEV_BROADCAST_HDR hdr{};
    if (filter) std::memcpy(&hdr, filter, sizeof hdr);
    if (filter && hdr.dbch_devicetype == DBT_DEVTYP_HANDLE) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (!filter || hdr.dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        hdr.dbch_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    GUID cls;
    std::memcpy(&cls,
                static_cast<const std::uint8_t*>(filter) +
                    offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_classguid),
                sizeof cls);
    auto r = std::make_shared<Registration>(window, flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES,
                                            cls, wide);
    if (!Notifier::instance().add(r)) return nullptr;
    return plat::make_handle(r);
}

}  // namespace

HDEVNOTIFY RegisterDeviceNotificationW(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags) {
    return register_notification(hRecipient, NotificationFilter, Flags, true);
}

HDEVNOTIFY RegisterDeviceNotificationA(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags) {
    return register_notification(hRecipient, NotificationFilter, Flags, false);
}

BOOL UnregisterDeviceNotification(HDEVNOTIFY Handle) {
    if (!plat::object_as<Registration>(Handle) || !plat::close_handle(Handle))
        return fail(ERROR_INVALID_HANDLE);
    return TRUE;
}
