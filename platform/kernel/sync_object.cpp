/*
 * Implements the state changes and the sleeping behind events, mutexes, semaphores and thread
 * objects, on top of Linux futexes. State sits in a SyncCore, either inside the object or in a
 * file shared between processes, and is read and changed under the object's lock. A change that
 * may satisfy a waiter bumps the generation word under the lock, then wakes sleepers after
 * unlocking. wait_objects first tries to take the objects, and if that fails it sleeps in poll()
 * or on the generation words and tries again. Nothing is handed to a woken thread: it has to win
 * the object in a new attempt.
 */
#include "sync_object.h"

#include <linux/futex.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "heap_tuning.h"
#include "named.h"
#include "tsan.h"

namespace plat::kernel {

namespace {

// shared must match what futex_wake_all is given for the same word: a private wait is not found by
// a shared wake, or the reverse. A null deadline sleeps without limit.
long futex_wait_until(std::atomic<std::uint32_t>* word, std::uint32_t expected, bool shared,
                      const timespec* deadline) {
    // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC time.
    return syscall(SYS_futex, word, shared ? FUTEX_WAIT_BITSET : FUTEX_WAIT_BITSET_PRIVATE,
                   expected, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
}

long futex_waitv_until(const futex_waitv* waiters, unsigned count, const timespec* deadline) {
    return syscall(SYS_futex_waitv, waiters, count, 0, deadline, CLOCK_MONOTONIC);
}

// Sleeps until the generation of one object differs from gens[i] or the deadline passes.
void sleep_on(const std::shared_ptr<SyncObject>* objs, const std::uint32_t* gens, DWORD count,
              std::int64_t deadline_ns) {
    timespec ts{};
    const timespec* pts = nullptr;
    // A negative deadline means none, and pts stays null. Otherwise the time is split for the
    // kernel: 2,500,000,000 ns becomes 2 s and 500,000,000 ns.
    if (deadline_ns >= 0) {
        ts.tv_sec = deadline_ns / 1'000'000'000;
        ts.tv_nsec = deadline_ns % 1'000'000'000;
        pts = &ts;
    }
    // One object needs just the plain futex call. The result is ignored, since the caller tries
    // again after any return, be it a wake, a signal, a timeout or a changed word.
    if (count == 1) {
        futex_wait_until(&objs[0]->core().gen, gens[0], objs[0]->named(), pts);
        return;
    }
    std::array<futex_waitv, MAXIMUM_WAIT_OBJECTS> v{};
    for (DWORD i = 0; i < count; ++i) {
        v[i].val = gens[i];
        v[i].uaddr = reinterpret_cast<std::uintptr_t>(&objs[i]->core().gen);
        v[i].flags = FUTEX_32 | (objs[i]->named() ? 0 : FUTEX_PRIVATE_FLAG);
    }
    if (futex_waitv_until(v.data(), count, pts) < 0 && errno == ENOSYS) {
        // Without it a wait on several objects could only poll: refuse to run instead.
        std::fputs("platform: futex_waitv is missing (Linux 5.16 or later is required)\n", stderr);
        std::abort();
    }
}

// Takes the first object that is ready, in the caller's order, so a lower index wins. One lock is
// held at a time, so no lock order is needed here. If index 2 is an abandoned mutex, the result is
// WAIT_ABANDONED_0 + 2, and the caller owns it all the same.
DWORD try_any(const std::shared_ptr<SyncObject>* objs, DWORD count, const Self& self) {
    for (DWORD i = 0; i < count; ++i) {
        SyncObject& o = *objs[i];
        o.lock();
        if (o.signalled_for(self)) {
            Take t = o.take(self);
            o.unlock();
            if (t.became_owner) thread_owns(objs[i]);
            return (t.abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
        }
        o.unlock();
    }
    return WAIT_TIMEOUT;
}

// order lists the indices of objs in lock order.
DWORD try_all(const std::shared_ptr<SyncObject>* objs, DWORD count, const DWORD* order,
              const Self& self) {
    // Locking in one agreed order keeps two threads that wait for the same objects in different
    // orders from blocking each other for good. All locks are held from the test to the last take,
    // so either every object is taken or none is changed.
    for (DWORD k = 0; k < count; ++k) objs[order[k]]->lock();
    bool all = true;
    for (DWORD i = 0; i < count && all; ++i) all = objs[i]->signalled_for(self);
    std::array<Take, MAXIMUM_WAIT_OBJECTS> taken{};
    if (all) {
        for (DWORD i = 0; i < count; ++i) taken[i] = objs[i]->take(self);
    }
    for (DWORD k = count; k-- > 0;) objs[order[k]]->unlock();
    if (!all) return WAIT_TIMEOUT;
    DWORD result = WAIT_OBJECT_0;
    // Runs backwards so that the lowest abandoned index is the one left in result. With mutexes 1
    // and 3 abandoned it returns WAIT_ABANDONED_0 + 1.
    for (DWORD i = count; i-- > 0;) {
        if (taken[i].became_owner) thread_owns(objs[i]);
        if (taken[i].abandoned) result = WAIT_ABANDONED_0 + i;
    }
    return result;
}

// A thread whose waits kept finding their objects signalled has been working off a
// backlog; before it sleeps again the C heap's free pages are given back, since what the
// burst freed would otherwise stay resident for good. A thread that drains a backlog
// after a single wait counts no such waits: the bytes freed since the last trim
// (heap_tuning.h) catch that.
constexpr unsigned kBurstWaits = 256;
// Counts waits satisfied at the first attempt; wait_objects sets it back to 0 when a wait gets
// past its early returns.
thread_local unsigned t_waits_without_sleep = 0;

// The descriptor a thread sleeps on in poll() while it drives a source of its wait,
// made on its first such wait.
struct WakeFd {
    int fd = -1;
    ~WakeFd() {
        if (fd >= 0) ::close(fd);
    }
};
thread_local WakeFd t_wake;

// Non-blocking, so neither a signaller's write nor drain can hang on it. Returns a negative value
// when no descriptor could be made, and the next call tries again.
int wake_fd() {
    if (t_wake.fd < 0) t_wake.fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return t_wake.fd;
}

// One read sets an eventfd's counter back to 0 however many signals were added, so several wakes
// cost one pass.
void drain(int fd) {
    std::uint64_t value;
    [[maybe_unused]] auto n = ::read(fd, &value, sizeof value);
}

std::uint32_t cached_pid = 0;
std::uint64_t cached_start = 0;

// Both values change after a fork, so current_self also registers this to run in the child.
// Without that, a child would pass for its parent as a mutex owner.
void refresh_process_identity() {
    cached_pid = static_cast<std::uint32_t>(getpid());
    cached_start = process_start_time(cached_pid);
}

}  // namespace

std::int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Turns a relative time into an absolute one, so that repeated sleeps do not stretch the wait.
// INFINITE gives -1, which the waits read as no deadline; 1500 ms gives now plus 1,500,000,000 ns.
// The widening to 64 bits comes before the multiplication, which would overflow a DWORD.
std::int64_t deadline_after(DWORD scaled_ms) {
    if (scaled_ms == INFINITE) return -1;
    return monotonic_ns() + static_cast<std::int64_t>(scaled_ms) * 1'000'000;
}

// Names the calling thread by thread id, process id and process start time. The start time tells a
// process from a later one that was given the same pid. The process part is cached; the thread id
// is asked for on each call.
Self current_self() {
    static std::once_flag once;
    std::call_once(once, [] {
        refresh_process_identity();
        pthread_atfork(nullptr, nullptr, refresh_process_identity);
    });
    return Self{GetCurrentThreadId(), cached_pid, cached_start};
}

// Wakes every sleeper, since it is not known here which of them can take the object. Those that
// lose simply sleep again.
void futex_wake_all(std::atomic<std::uint32_t>* word, bool shared) {
    syscall(SYS_futex, word, shared ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
            0);
}

// ---- SyncObject ----------------------------------------------------------------

SyncObject::SyncObject(Kind kind) : core_(&own_core_) {
    own_core_.kind = static_cast<std::uint32_t>(kind);
}

// file_ keeps alive the memory that core_ and shared_lock_ point into, so it must stay set as long
// as the object is used.
SyncObject::SyncObject(std::shared_ptr<NamedFile> file, SyncCore* core, pthread_mutex_t* lock)
    : core_(core), shared_lock_(lock), file_(std::move(file)) {}

SyncObject::~SyncObject() = default;

void SyncObject::lock() {
    if (shared_lock_)
        lock_shared(shared_lock_);
    else
        local_lock_.lock();
}

void SyncObject::unlock() {
    if (shared_lock_)
        pthread_mutex_unlock(shared_lock_);
    else
        local_lock_.unlock();
}

namespace {
bool owned_by(const SyncCore& c, const Self& self) {
    return c.owner_tid == self.tid && c.owner_pid == self.pid && c.owner_start == self.start;
}
}  // namespace

// Tells whether self could take the object now; the lock must be held. A mutex is ready for its
// own owner too, which is what makes recursive waits work. A thread object stays ready once finish
// has run.
bool SyncObject::signalled_for(const Self& self) const {
    const SyncCore& c = *core_;
    switch (static_cast<Kind>(c.kind)) {
        case Kind::event:
        case Kind::thread:
            return c.signalled != 0;
        case Kind::semaphore:
            return c.count > 0;
        case Kind::mutex:
            return c.owner_tid == 0 || owned_by(c, self);
        default:
            return false;
    }
}

// Must follow a true signalled_for under the same lock, since nothing is checked again: a
// semaphore at 0 would go to -1. Manual-reset events and threads are left signalled for other
// waiters.
Take SyncObject::take(const Self& self) {
    SyncCore& c = *core_;
    VX_TSAN_ACQUIRE(core_);
    Take t;
    switch (static_cast<Kind>(c.kind)) {
        case Kind::event:
            if (!c.manual_reset) c.signalled = 0;
            break;
        case Kind::semaphore:
            --c.count;
            break;
        case Kind::mutex:
            if (c.owner_tid == 0) {
                c.owner_tid = self.tid;
                c.owner_pid = self.pid;
                c.owner_start = self.start;
                c.recursion = 1;
                // The abandoned mark is reported to one taker and then cleared, so the next owner
                // sees an ordinary mutex.
                t.abandoned = c.abandoned != 0;
                c.abandoned = 0;
                t.became_owner = true;
            } else {
                ++c.recursion;
            }
            break;
        default:
            break;
    }
    return t;
}

// Marks a change and must be called with the lock held, which also guards wake_fds_. The new
// generation makes a futex sleep with the old value return at once; the descriptors reach threads
// that sleep in poll() instead.
void SyncObject::bump() {
    VX_TSAN_RELEASE(core_);
    core_->gen.fetch_add(1, std::memory_order_seq_cst);
    for (int fd : wake_fds_) {
        // A waiter that signals what it waits on sees the change itself.
        if (fd == t_wake.fd) continue;
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    }
}

// Removes a single entry. An object listed twice in one wait was added twice and is removed twice.
void SyncObject::remove_wake_fd(int fd) {
    auto it = std::find(wake_fds_.begin(), wake_fds_.end(), fd);
    if (it != wake_fds_.end()) wake_fds_.erase(it);
}

// Called after bump. The waiter adds itself to waiters before it reads gen, and the signaller
// changes gen before it reads waiters, all sequentially consistent. So either the signaller sees
// the waiter, or the waiter sees the new generation, and no wake is lost. With no waiters the
// system call is saved.
void SyncObject::notify() {
    if (core_->waiters.load(std::memory_order_seq_cst) != 0) futex_wake_all(&core_->gen, named());
}

// Named objects are identified by device and inode, so every process sorts them alike and two
// objects on one file compare equal. Unnamed ones use their address, behind an all-ones first part
// that sorts them after the named.
SyncObject::OrderKey SyncObject::order_key() const {
    if (file_) return {file_->dev(), file_->ino()};
    return {~std::uint64_t{0}, reinterpret_cast<std::uintptr_t>(this)};
}

BOOL SyncObject::set_event() {
    lock();
    // Setting an event that is already set wakes nobody: whoever could take it can do so already.
    bool changed = core_->signalled == 0;
    if (changed) {
        core_->signalled = 1;
        bump();
    }
    unlock();
    if (changed) notify();
    return TRUE;
}

BOOL SyncObject::reset_event() {
    lock();
    // No bump here, as becoming unsignalled can not satisfy a waiter.
    core_->signalled = 0;
    unlock();
    return TRUE;
}

BOOL SyncObject::release_mutex() {
    const Self self = current_self();
    lock();
    if (core_->owner_tid == 0 || !owned_by(*core_, self)) {
        unlock();
        return fail(ERROR_NOT_OWNER);
    }
    // Only the last release frees the mutex. Taken twice, the first release goes from 2 to 1 and
    // keeps the owner, the second reaches 0 and wakes waiters.
    bool freed = --core_->recursion == 0;
    if (freed) {
        core_->owner_tid = 0;
        core_->owner_pid = 0;
        core_->owner_start = 0;
        bump();
    }
    unlock();
    if (freed) {
        thread_released(this);
        notify();
    }
    return TRUE;
}

BOOL SyncObject::release_semaphore(LONG count, LPLONG previous) {
    if (count <= 0) return fail(ERROR_INVALID_PARAMETER);
    lock();
    LONG before = core_->count;
    // Added in 64 bits because the sum may exceed a LONG. With count 3, maximum 4 and a release of
    // 2, the sum 5 is refused and the count stays 3.
    if (static_cast<std::int64_t>(before) + count > core_->maximum) {
        unlock();
        return fail(ERROR_TOO_MANY_POSTS);
    }
    core_->count = before + count;
    bump();
    unlock();
    notify();
    if (previous) *previous = before;
    return TRUE;
}

// Frees a mutex whose owner is gone. The owner is tested under the same lock as the change, so a
// mutex that has passed to someone else in the meantime is left alone. All recursion levels are
// dropped at once.
template <class Owns>
void SyncObject::abandon_if(Owns owns) {
    lock();
    bool hit = core_->owner_tid != 0 && owns(*core_);
    if (hit) {
        core_->owner_tid = 0;
        core_->owner_pid = 0;
        core_->owner_start = 0;
        core_->recursion = 0;
        core_->abandoned = 1;
        bump();
    }
    unlock();
    if (hit) notify();
}

void SyncObject::abandon_by(const Self& self) {
    abandon_if([&](const SyncCore& c) { return owned_by(c, self); });
}

void SyncObject::owner_process_died(std::uint32_t pid, std::uint64_t start) {
    abandon_if([&](const SyncCore& c) { return c.owner_pid == pid && c.owner_start == start; });
}

// The exit code is stored before the object becomes signalled, both under the lock, so whoever
// sees the signal can also find the code.
void SyncObject::finish(DWORD exit_code) {
    lock();
    core_->exit_code = exit_code;
    core_->signalled = 1;
    bump();
    unlock();
    notify();
}

void SyncObject::WatchSlot::release() {
    if (token) reaper_unwatch(token);
    *this = WatchSlot{};
}

// Looks for a mutex owner in another process that has died, and frees the mutex if so. True tells
// the caller to try again. The slot remembers which process is being watched, so passes with the
// same owner do not register a second time, and a new owner replaces the old watch.
bool SyncObject::check_foreign_owner(bool watch, WatchSlot& slot) {
    lock();
    const std::uint32_t tid = core_->owner_tid;
    const std::uint32_t pid = core_->owner_pid;
    const std::uint64_t start = core_->owner_start;
    unlock();
    const Self self = current_self();
    if (tid == 0 || (pid == self.pid && start == self.start)) {
        slot.release();
        return false;
    }
    if (slot.token && slot.pid == pid && slot.start == start) return false;
    slot.release();
    bool dead = false;
    if (watch) {
        // The weak pointer keeps a watch from prolonging the object's life. An owner found dead
        // while registering is reported through dead and handled right below.
        slot.token = reaper_watch(pid, start, weak_from_this(), &dead);
        slot.pid = pid;
        slot.start = start;
    } else {
        // The deadline has passed, so no sleep follows that a watch could end; one direct look is
        // enough.
        dead = !process_alive(pid, start);
    }
    if (!dead) return false;
    slot.release();
    owner_process_died(pid, start);
    return true;
}

// ---- Waits -------------------------------------------------------------------------

namespace {

// A wait for any of unnamed objects, one of which names a source the waiter may drive:
// the source when it can be taken, else null.
std::shared_ptr<WaitPump> pump_of(const std::shared_ptr<SyncObject>* objs, DWORD count) {
    std::shared_ptr<WaitPump> found;
    for (DWORD i = 0; i < count; ++i) {
        // One named object rules this out: another process that signals it has its own wake_fds_
        // and can not write to this thread's descriptor.
        if (objs[i]->named()) return nullptr;
    }
    for (DWORD i = 0; i < count && !found; ++i) {
        objs[i]->lock();
        found = objs[i]->pump();
        objs[i]->unlock();
    }
    return found;
}

// Sleeps in poll() on the source's socket and the thread's wake descriptor, reading the
// socket when it is readable, until attempt() takes an object or the deadline passes.
// False when the source could not be driven (the caller then sleeps as other waits do).
template <class Attempt>
bool pumped_wait(const std::shared_ptr<SyncObject>* objs, DWORD count, std::int64_t deadline_ns,
                 WaitPump& pump, Attempt attempt, DWORD& result) {
    // A count a late change left from an earlier wait only makes the first poll return.
    const int wake = wake_fd();
    if (wake < 0) return false;
    // Registered before the first attempt, so a signal that arrives between an attempt and the
    // poll leaves the descriptor readable and the poll returns at once.
    for (DWORD i = 0; i < count; ++i) {
        objs[i]->lock();
        objs[i]->add_wake_fd(wake);
        objs[i]->unlock();
    }
    const int source = pump.claim(wake);
    bool driven = source >= 0;
    while (driven) {
        result = attempt();
        if (result != WAIT_TIMEOUT) break;
        timespec ts{};
        const timespec* pts = nullptr;
        if (deadline_ns >= 0) {
            // ppoll takes a relative time, so what is left is worked out again on each pass.
            // Running out breaks with driven still true and result WAIT_TIMEOUT, which the caller
            // returns as the outcome.
            const std::int64_t left = deadline_ns - monotonic_ns();
            if (left <= 0) break;
            ts.tv_sec = left / 1'000'000'000;
            ts.tv_nsec = left % 1'000'000'000;
            pts = &ts;
        }
        pollfd fds[2] = {{source, POLLIN, 0}, {wake, POLLIN, 0}};
        // An interrupted poll just goes round again; any other error gives the wait back to the
        // futex path.
        if (::ppoll(fds, 2, pts, nullptr) < 0 && errno != EINTR) driven = false;
        if (fds[1].revents) drain(wake);
        if ((fds[0].revents || fds[1].revents) && !pump.pump(fds[0].revents != 0)) driven = false;
    }
    if (source >= 0) pump.release();
    // Undone on every way out of the loop, so that no object keeps a descriptor which is closed
    // when the thread ends.
    for (DWORD i = 0; i < count; ++i) {
        objs[i]->lock();
        objs[i]->remove_wake_fd(wake);
        objs[i]->unlock();
    }
    return driven;
}

}  // namespace

// Waits for any or all of objs and returns a WAIT_ code. count must be between 1 and
// MAXIMUM_WAIT_OBJECTS, and with all set no object may appear twice, since try_all would lock it
// twice.
DWORD wait_objects(std::shared_ptr<SyncObject>* objs, DWORD count, bool all,
                   std::int64_t deadline_ns) {
    const Self self = current_self();
    std::array<DWORD, MAXIMUM_WAIT_OBJECTS> order{};
    if (all) {
        for (DWORD i = 0; i < count; ++i) order[i] = i;
        std::sort(order.begin(), order.begin() + count,
                  [&](DWORD a, DWORD b) { return objs[a]->order_key() < objs[b]->order_key(); });
    }
    auto attempt = [&] {
        return all ? try_all(objs, count, order.data(), self) : try_any(objs, count, self);
    };
    DWORD result = attempt();
    if (result != WAIT_TIMEOUT) {
        ++t_waits_without_sleep;
        return result;
    }
    bool has_named_mutex = false;
    for (DWORD i = 0; i < count; ++i)
        has_named_mutex |= objs[i]->named() && objs[i]->kind() == Kind::mutex;
    // A wait that has already run out, such as one with 0 ms, ends here without registering. With
    // a named mutex it goes on, because its owner's process may have died, and one check could
    // still free it.
    if (!has_named_mutex && deadline_ns >= 0 && monotonic_ns() >= deadline_ns) return result;
    // The count is cleared as it is read. After 256 waits without sleep the heap is trimmed
    // outright; after 255 only if it is due.
    if (std::exchange(t_waits_without_sleep, 0) >= kBurstWaits)
        plat::kernel::trim_heap();
    else
        plat::kernel::trim_heap_if_due();
    if (!all) {
        if (auto pump = pump_of(objs, count)) {
            if (pumped_wait(objs, count, deadline_ns, *pump, attempt, result)) return result;
            // The source closed or went: its I/O thread ends what waits; sleep until then.
        }
    }

    // Register as a sleeper so that signallers wake us, then loop until taken.
    for (DWORD i = 0; i < count; ++i) objs[i]->core().waiters.fetch_add(1);
    std::array<SyncObject::WatchSlot, MAXIMUM_WAIT_OBJECTS> watches{};

    std::array<std::uint32_t, MAXIMUM_WAIT_OBJECTS> gens{};
    for (;;) {
        // Read before the attempt on purpose. If gen is 7 here and a signal makes it 8 after the
        // attempt failed, the sleep compares against 7 and returns at once.
        for (DWORD i = 0; i < count; ++i)
            gens[i] = objs[i]->core().gen.load(std::memory_order_seq_cst);
        result = attempt();
        if (result != WAIT_TIMEOUT) break;
        // Tested after the attempt, so an object that became ready just at the deadline is still
        // taken.
        const bool expired = deadline_ns >= 0 && monotonic_ns() >= deadline_ns;
        if (has_named_mutex) {
            bool changed = false;
            for (DWORD i = 0; i < count; ++i) {
                if (objs[i]->named() && objs[i]->kind() == Kind::mutex)
                    changed |= objs[i]->check_foreign_owner(!expired, watches[i]);
            }
            // A freed mutex may now be ours, so try again before giving up or sleeping, even past
            // the deadline.
            if (changed) continue;
        }
        if (expired) break;
        sleep_on(objs, gens.data(), count, deadline_ns);
    }
    // Undoes the registration for each object. A watch left behind would stay with the reaper, and
    // a waiters count left too high would cost each later signal a needless system call.
    for (DWORD i = 0; i < count; ++i) {
        watches[i].release();
        objs[i]->core().waiters.fetch_sub(1);
    }
    return result;
}

}  // namespace plat::kernel
