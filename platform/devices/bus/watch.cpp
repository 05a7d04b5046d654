// The bus's watch for device-interface notifications: inotify on the bus folder shows
// entries written, replaced and deleted, and a pidfd per serving process shows a
// simulator that died with its devices present. Each change of an entry's presence, or of
// how often it arrived, becomes arrival and removal changes for the sink.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "bus_internal.h"
#include "platform/base.h"
#include "platform/user.h"

namespace plat::devbus {

namespace {

// The watcher thread with the state only that thread touches.
class BusWatch final : public devices::DeviceWatch {
public:
    explicit BusWatch(devices::ChangeSink& sink) : sink_(sink), self_(::getpid()) {}
    ~BusWatch() override {
        stop();
        for (auto& [pid, fd] : owners_) ::close(fd);
        for (int fd : {inotify_, wake_, sync_}) {
            if (fd >= 0) ::close(fd);
        }
    }
    BusWatch(const BusWatch&) = delete;
    BusWatch& operator=(const BusWatch&) = delete;

    // Watches the bus folder and takes in the devices there now; false with the last error.
    bool open() {
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        sync_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (wake_ < 0 || sync_ < 0 || inotify_ < 0 ||
            ::inotify_add_watch(inotify_, folder().c_str(),
                                IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                                    IN_DELETE_SELF | IN_ONLYDIR) < 0) {
            SetLastError(errno == ENOMEM || errno == ENOSPC || errno == EMFILE
                             ? ERROR_NOT_ENOUGH_MEMORY
                             : ERROR_GEN_FAILURE);
            return false;
        }
        std::vector<devices::Change> ignored;
        rescan(ignored);
        return true;
    }

    void start() {
        thread_ = std::thread([this] { loop(); });
    }
    void request_sync() override { signal(sync_); }

private:
    void stop() {
        if (!thread_.joinable()) return;
        signal(wake_);
        thread_.join();
    }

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

    void loop() {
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
                sync = sink_.sync_point();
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
            std::vector<devices::Change> changes;
            if (overflow) {
                rescan(changes);
            } else {
                for (auto& file : touched) refresh(file, changes);
            }
            drop_idle_owners();
            if (!changes.empty()) sink_.deliver(*this, changes);
            if (sync) sink_.caught_up(*sync);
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
                    if (is_entry_file(name)) touched.insert(name);
                }
                p += sizeof(inotify_event) + ev->len;
            }
        }
        return overflow;
    }

    // Looks at every entry seen before and every entry there now.
    void rescan(std::vector<devices::Change>& changes) {
        std::set<std::string> files;
        for (auto& [file, seen] : seen_) files.insert(file);
        std::error_code ec;
        for (auto& item : std::filesystem::directory_iterator(folder(), ec)) {
            std::string name = item.path().filename().string();
            if (is_entry_file(name)) files.insert(name);
        }
        for (auto& file : files) refresh(file, changes);
    }

    // The changes of an entry since it was last seen. Its arrival count tells how often
    // the device came (and, between, went) meanwhile, also when the events of those steps
    // were taken in together.
    void refresh(const std::string& file, std::vector<devices::Change>& changes) {
        std::optional<Seen> now;
        if (auto open = open_entry(file)) {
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

    devices::ChangeSink& sink_;
    const std::int64_t self_;
    int wake_ = -1;     // stop request
    int sync_ = -1;     // a registration waits to be armed
    int inotify_ = -1;  // the bus folder
    std::thread thread_;
    std::map<std::string, Seen> seen_;    // entries with a device interface
    std::map<std::int64_t, int> owners_;  // pidfd of each process serving a present device
};

}  // namespace

std::unique_ptr<devices::DeviceWatch> start_watch(devices::ChangeSink& sink) {
    auto watch = std::make_unique<BusWatch>(sink);
    if (!watch->open()) return nullptr;
    watch->start();
    return watch;
}

}  // namespace plat::devbus
