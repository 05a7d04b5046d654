/*
 * Arms one-shot watches on registry keys and signals them when a later commit touches the key.
 * arm_watch notes the hive generation it saw as a baseline, hands a Watch to the process-wide
 * WatchHub and, without an event, sleeps on that Watch. Changes reach WatchHub::check from
 * hive_changed for this process and from the hub's inotify thread for others; it compares the
 * stamps in the hive's current image with the baselines. The hub's mutex guards the watch list,
 * and whoever removes a watch under that lock is the one who signals it.
 */
#include "notify.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <map>
#include <memory>
#include <new>
#include <thread>

#include "platform/base.h"
#include "platform/kernel.h"

namespace plat::reg {

namespace {

struct ArmedTarget {
    WatchTarget target;
    std::uint64_t baseline = 0;  // the hive's generation when armed
};

// Held by shared_ptr from the hub's list, from a running check and from a blocked arm_watch, so it
// outlives its removal from the list until the last of them lets go.
struct Watch {
    const void* owner = nullptr;
    std::vector<ArmedTarget> targets;
    bool subtree = false;
    DWORD filter = 0;
    HANDLE event = nullptr;  // our own handle to the caller's event
    // Blocking callers wait on these.
    std::mutex mutex;
    std::condition_variable cv;
    bool fired = false;
};

// The caller passes the same images map for a whole check, so a snapshot once taken is reused for
// the other watches. A hive that can't be read is skipped, which leaves the watch armed.
bool has_fired(const Watch& w, std::map<Hive*, std::shared_ptr<const Image>>& images) {
    for (const auto& t : w.targets) {
        auto& image = images[t.target.hive];
        if (!image && t.target.hive->snapshot(image) != ERROR_SUCCESS) continue;
        NodePtr n = find(image->root, t.target.path);
        // A key deleted and created again at the same path gets a new id from Edit, so it counts
        // as deleted too.
        if (!n || n->id != t.target.id) return true;  // deleted
        std::uint64_t values = w.subtree ? n->tree_value_stamp : n->value_stamp;
        std::uint64_t names = w.subtree ? n->tree_name_stamp : n->name_stamp;
        // An edit stamps a node with its commit's generation. With a baseline of 7, a value set by
        // commit 8 gives 8 > 7 and fires; a stamp of 7 was already in the image seen when arming.
        if ((w.filter & REG_NOTIFY_CHANGE_LAST_SET) && values > t.baseline) return true;
        if ((w.filter & REG_NOTIFY_CHANGE_NAME) && names > t.baseline) return true;
    }
    return false;
}

void signal(Watch& w) {
    // With an event nobody waits on cv, so setting the event and closing our duplicate is the
    // whole job.
    if (w.event) {
        SetEvent(w.event);
        plat::close_handle(w.event);
        w.event = nullptr;
        return;
    }
    std::lock_guard lock(w.mutex);
    w.fired = true;
    w.cv.notify_all();
}

class WatchHub {
public:
    ~WatchHub() {
        if (thread_) {
            // The eventfd ends the thread's endless poll. The join comes before the closes because
            // run() still uses both descriptors.
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
            thread_->join();
        }
        if (inotify_fd_ >= 0) ::close(inotify_fd_);
        if (wake_fd_ >= 0) ::close(wake_fd_);
    }

    // In the child of fork(): the watcher thread and the threads that armed watches did
    // not come along, and nothing they held may be waited for or joined.
    void forget_after_fork() {
        abandoned_ = thread_.release();  // kept reachable; never joined
        // Another thread of the parent may have held the mutex at the fork, and no thread in the
        // child could unlock it.
        new (&mutex_) std::mutex;
        // Swapped aside rather than cleared, so that no Watch is destroyed while its condition
        // variable still counts a vanished waiter.
        abandoned_watches_.swap(watches_);
        if (inotify_fd_ >= 0) ::close(inotify_fd_);
        if (wake_fd_ >= 0) ::close(wake_fd_);
        inotify_fd_ = wake_fd_ = -1;
    }

    // Does its work once; thread_ is set last, so a failed attempt leaves it null and the next
    // call tries again. After a fork it is null as well, and the child gets its own thread and
    // descriptors.
    LONG start() {
        std::lock_guard lock(mutex_);
        if (thread_) return ERROR_SUCCESS;
        int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (in < 0) return errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_TOO_MANY_OPEN_FILES;
        if (::inotify_add_watch(in, registry_dir().c_str(), IN_MOVED_TO) < 0) {
            ::close(in);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) {
            ::close(in);
            return ERROR_TOO_MANY_OPEN_FILES;
        }
        // Both descriptors are stored before the thread starts, because run() reads them without
        // the lock.
        inotify_fd_ = in;
        wake_fd_ = wake;
        thread_ = std::make_unique<std::thread>([this] { run(); });
        return ERROR_SUCCESS;
    }

    void add(const std::shared_ptr<Watch>& w) {
        std::lock_guard lock(mutex_);
        watches_.push_back(w);
    }

    // Fires every watch (on hive, or on any hive when null) whose key changed.
    void check(Hive* hive) {
        // The list is copied under the lock and examined without it: reading a hive may be slow,
        // and fire() takes the same non-recursive mutex.
        std::vector<std::shared_ptr<Watch>> candidates;
        {
            std::lock_guard lock(mutex_);
            for (const auto& w : watches_) {
                if (!hive || std::any_of(w->targets.begin(), w->targets.end(),
                                         [&](const auto& t) { return t.target.hive == hive; })) {
                    candidates.push_back(w);
                }
            }
        }
        if (candidates.empty()) return;
        std::map<Hive*, std::shared_ptr<const Image>> images;
        for (const auto& w : candidates) {
            if (has_fired(*w, images)) fire(w);
        }
    }

    // Owners are compared by address only. Cancelling fires the watch instead of just dropping it,
    // so a blocked arm_watch returns.
    void cancel(const void* owner) {
        std::vector<std::shared_ptr<Watch>> mine;
        {
            std::lock_guard lock(mutex_);
            for (const auto& w : watches_) {
                if (w->owner == owner) mine.push_back(w);
            }
        }
        for (const auto& w : mine) fire(w);
    }

    bool empty() {
        std::lock_guard lock(mutex_);
        return watches_.empty();
    }

private:
    // Removes w and signals it, once, whichever thread gets here first. The signal is
    // given under the lock: a check that finds w gone may rely on it having been given.
    void fire(const std::shared_ptr<Watch>& w) {
        std::lock_guard lock(mutex_);
        auto it = std::find(watches_.begin(), watches_.end(), w);
        if (it == watches_.end()) return;
        watches_.erase(it);
        signal(*w);
    }

    void run() {
        alignas(inotify_event) char buf[4096];
        pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            std::vector<Hive*> changed;
            bool all = false;
            // Reads until the non-blocking descriptor is empty, so a burst of renames leads to one
            // round of checks.
            for (;;) {
                ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
                if (n <= 0) break;
                for (char* p = buf; p < buf + n;) {
                    auto* ev = reinterpret_cast<inotify_event*>(p);
                    // The kernel dropped events, so the names read don't tell which hives changed
                    // and all watches must be checked.
                    if (ev->mask & IN_Q_OVERFLOW) all = true;
                    if (ev->len > 0) {
                        // Names that belong to no hive opened in this process give null and are
                        // ignored.
                        if (Hive* h = hive_by_file_name(ev->name)) changed.push_back(h);
                    }
                    // Events vary in length: a 13-letter name such as "user-1000.reg" is padded
                    // with nulls to 16 bytes, so p moves by 16 + 16 = 32.
                    p += sizeof(inotify_event) + ev->len;
                }
            }
            if (all) {
                check(nullptr);
                continue;
            }
            std::sort(changed.begin(), changed.end());
            changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
            for (Hive* h : changed) check(h);
        }
    }

    std::mutex mutex_;
    std::vector<std::shared_ptr<Watch>> watches_;
    std::unique_ptr<std::thread> thread_;
    std::thread* abandoned_ = nullptr;
    std::vector<std::shared_ptr<Watch>> abandoned_watches_;
    int inotify_fd_ = -1;
    int wake_fd_ = -1;
};

WatchHub& hub() {
    static WatchHub h;
    // The static initializer registers the handler once per process, after h has been constructed.
    static const bool fork_handler = [] {
        ::pthread_atfork(nullptr, nullptr, [] { hub().forget_after_fork(); });
        return true;
    }();
    (void)fork_handler;
    return h;
}

}  // namespace

LONG arm_watch(const void* owner, const std::vector<WatchTarget>& targets, bool subtree,
               DWORD filter, HANDLE event) {
    auto& h = hub();
    // Listen before taking the baseline, so that no change falls in between.
    if (LONG rc = h.start(); rc != ERROR_SUCCESS) return rc;
    auto w = std::make_shared<Watch>();
    w->owner = owner;
    w->subtree = subtree;
    w->filter = filter;
    for (const auto& t : targets) {
        std::shared_ptr<const Image> image;
        if (LONG rc = t.hive->snapshot(image); rc != ERROR_SUCCESS) return rc;
        NodePtr n = find(image->root, t.path);
        // The path must still lead to the very key the caller opened, not to a successor of the
        // same name.
        if (!n || n->id != t.id) return ERROR_KEY_DELETED;
        w->targets.push_back(ArmedTarget{t, image->generation});
    }
    if (event) {
        // Our own duplicate lets the caller close its handle while the watch is armed; signal()
        // closes ours.
        w->event = plat::duplicate_handle(event);
        if (!w->event) return ERROR_INVALID_HANDLE;
    }
    h.add(w);
    // A change made between the baseline and add() found no watch to fire.
    for (const auto& t : w->targets) h.check(t.target.hive);
    if (!event) {
        std::unique_lock lock(w->mutex);
        // The check just above may already have fired the watch; the predicate then lets wait
        // return at once.
        w->cv.wait(lock, [&] { return w->fired; });
    }
    return ERROR_SUCCESS;
}

void hive_changed(Hive* hive) {
    auto& h = hub();
    // Our own commit's rename also reaches run() through inotify; that later check no longer finds
    // the watches fired here.
    if (!h.empty()) h.check(hive);
}

void cancel_watches(const void* owner) {
    auto& h = hub();
    if (!h.empty()) h.cancel(owner);
}

}  // namespace plat::reg
