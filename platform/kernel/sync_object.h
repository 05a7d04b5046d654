// Internal: the waitable objects (events, mutexes, semaphores, threads) and the
// helpers they share.
//
// Design of the waits. Every waitable object has a state record (SyncCore) guarded by
// a lock, and a 32-bit generation word that is bumped whenever the object may have
// become signalled. A waiter reads the generations, tries to take the object(s) under
// their locks and, if it can not, sleeps in the kernel until one of the generation
// words differs from what it read (futex for one object, futex_waitv for several).
// A change between the read and the sleep makes the sleep return at once, so no
// wake-up is lost and nothing polls.
//
// Unnamed objects keep the record in process memory with a std::mutex and private
// futexes. Named objects keep it in a file mapped from the machine root (see named.h)
// with a robust process-shared pthread mutex and shared futexes, so one wait may mix
// both kinds. A named mutex held by a process that dies is released by the waiters'
// process: a reaper thread watches the owner through a pidfd while someone waits.
//
// For ThreadSanitizer (tsan.h), every bump releases the record and every take acquires
// it: what a thread wrote before it signalled an object is visible to the thread whose
// wait took it.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "wait_pump.h"

namespace plat::kernel {

class NamedFile;

enum class Kind : std::uint32_t { event = 1, mutex = 2, semaphore = 3, thread = 4, section = 5 };

// Identity of a thread across processes.
struct Self {
    std::uint32_t tid;
    std::uint32_t pid;
    std::uint64_t start;  // start time of the process, tells a reused pid apart
};
Self current_self();

// State of a waitable object. Plain data: it also lives in shared files.
struct SyncCore {
    std::atomic<std::uint32_t> gen;
    std::atomic<std::uint32_t> waiters;
    std::uint32_t kind;
    std::uint32_t manual_reset;
    std::uint32_t signalled;  // events, threads
    std::int32_t count;       // semaphores
    std::int32_t maximum;
    std::uint32_t recursion;  // mutexes: depth of the owner's holds
    std::uint32_t abandoned;  // mutexes: the last owner ended without releasing
    std::uint32_t owner_tid;  // mutexes: 0 when free
    std::uint32_t owner_pid;
    std::uint32_t exit_code;  // threads
    std::uint64_t owner_start;
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

// Result of taking a signalled object.
struct Take {
    bool abandoned = false;     // a mutex taken after its owner ended
    bool became_owner = false;  // a mutex taken by a thread that did not hold it
};

class SyncObject : public KernelObject, public std::enable_shared_from_this<SyncObject> {
public:
    // An unnamed object.
    explicit SyncObject(Kind kind);
    // A named object whose record lives in file.
    SyncObject(std::shared_ptr<NamedFile> file, SyncCore* core, pthread_mutex_t* lock);
    ~SyncObject() override;

    Kind kind() const { return static_cast<Kind>(core_->kind); }
    bool named() const { return shared_lock_ != nullptr; }
    SyncCore& core() { return *core_; }

    void lock();
    void unlock();
    // Both with the lock held.
    bool signalled_for(const Self& self) const;
    Take take(const Self& self);

    // Bumps the generation and wakes sleepers; call after a change, without the lock.
    void notify();

    // Key that orders locks of a wait-all: named objects by file identity first, then
    // unnamed ones by address. Equal keys mean the same object.
    struct OrderKey {
        std::uint64_t a, b;
        auto operator<=>(const OrderKey&) const = default;
    };
    OrderKey order_key() const;

    // Named mutex held by another process: checks that the owner is alive and, when it
    // is not, abandons the mutex; with watch, has the reaper watch the owner while the
    // caller sleeps (slot remembers whom; release() it when done). Returns true when
    // the state changed.
    struct WatchSlot {
        std::uint32_t pid = 0;
        std::uint64_t start = 0;
        std::uint64_t token = 0;
        void release();
    };
    bool check_foreign_owner(bool watch, WatchSlot& slot);
    // Called when process (pid, start) has ended: abandons the mutex if it owned it.
    void owner_process_died(std::uint32_t pid, std::uint64_t start);

    // Operations of the platform calls, with the platform's results.
    BOOL set_event();
    BOOL reset_event();
    BOOL release_mutex();
    BOOL release_semaphore(LONG count, LPLONG previous);
    // Ends the mutexes the calling thread still holds (thread exit).
    void abandon_by(const Self& self);
    // Threads: signals the end with the exit code.
    void finish(DWORD exit_code);

    // Unnamed objects, each with the lock held: the source a waiter may drive (see
    // wait_pump.h), and the descriptors of waiters in poll() that every change wakes.
    void set_pump(std::weak_ptr<WaitPump> pump) { pump_ = std::move(pump); }
    std::shared_ptr<WaitPump> pump() const { return pump_.lock(); }
    void add_wake_fd(int fd) { wake_fds_.push_back(fd); }
    void remove_wake_fd(int fd);

private:
    void bump();
    // Abandons the mutex when its owner is the one owns(core) names, waking waiters.
    template <class Owns>
    void abandon_if(Owns owns);
    SyncCore own_core_{};
    std::mutex local_lock_;
    SyncCore* core_;
    pthread_mutex_t* shared_lock_ = nullptr;
    std::shared_ptr<NamedFile> file_;
    std::weak_ptr<WaitPump> pump_;
    std::vector<int> wake_fds_;
};

class ThreadObject final : public SyncObject {
public:
    explicit ThreadObject(DWORD thread_id) : SyncObject(Kind::thread), id(thread_id) {}
    const DWORD id;
    // CREATE_SUSPENDED: the thread waits here until its count reaches 0.
    std::mutex start_mutex;
    std::condition_variable start_cv;
    DWORD suspend_count = 0;

    // Scheduling. The kernel's id of the thread is known from its first instruction
    // to its last: run() and ended() are called by the thread itself, so while
    // sched_mutex is held and tid is not 0 the id names this thread and no other.
    // sched_mutex is a leaf lock.
    std::mutex sched_mutex;
    std::condition_variable sched_cv;  // tid published
    pid_t tid = 0;
    bool gone = false;  // the thread has ended
    int priority = THREAD_PRIORITY_NORMAL;
    void run();
    void ended();
};

// Remembers that the calling thread owns mutex, so that it is abandoned when the
// thread ends; forget() when it is released.
void thread_owns(std::shared_ptr<SyncObject> mutex);
void thread_released(SyncObject* mutex);
// Abandons every mutex the calling thread holds (called as the thread ends).
void abandon_thread_mutexes();
// Runs hook on the calling thread as it ends, before waiters on the thread see its end:
// what the layer keeps per thread is freed before a join returns.
void at_thread_end(void (*hook)());

// Futex helpers. shared selects a process-shared futex.
void futex_wake_all(std::atomic<std::uint32_t>* word, bool shared);

// Waits on objs (1..64) with the platform's results. deadline_ns is an absolute
// CLOCK_MONOTONIC time or -1 for no bound.
DWORD wait_objects(std::shared_ptr<SyncObject>* objs, DWORD count, bool all,
                   std::int64_t deadline_ns);
std::int64_t monotonic_ns();
// Absolute deadline for a platform time-out (already scaled), -1 for INFINITE.
std::int64_t deadline_after(DWORD scaled_ms);

// The reaper watches processes that own named mutexes others wait on.
std::uint64_t reaper_watch(std::uint32_t pid, std::uint64_t start, std::weak_ptr<SyncObject> obj,
                           bool* already_dead);
void reaper_unwatch(std::uint64_t token);
bool process_alive(std::uint32_t pid, std::uint64_t start);
std::uint64_t process_start_time(std::uint32_t pid);

// The thread object of the calling thread, made on first use for threads this layer
// did not start (signalled when the thread ends).
std::shared_ptr<ThreadObject> current_thread_object();
// Resolves the GetCurrentThread() pseudo handle as well as real thread handles.
std::shared_ptr<ThreadObject> thread_from_handle(HANDLE h);

// UTF-8 to UTF-16 for the ...A calls; false on a malformed sequence.
bool utf8_to_utf16(const char* s, std::u16string& out);

}  // namespace plat::kernel
