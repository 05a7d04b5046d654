// Threads, thread ids, the mutexes each thread holds, handles, priorities and the stop
// helper.
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <vector>

#include "platform/handle_faults.h"
#include "sync_object.h"

using plat::fail;

namespace plat::kernel {

namespace {

const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));

// Thread ids are never reused within the process, like handles.
std::atomic<DWORD> next_thread_id{4};

DWORD new_thread_id() {
    return next_thread_id.fetch_add(4, std::memory_order_relaxed);
}

void run_thread_end_hooks();

struct ThreadState {
    DWORD id = 0;
    DWORD exit_code = 0;
    bool started_here = false;  // by CreateThread, whose entry ends the thread object
    std::shared_ptr<ThreadObject> object;
    std::vector<std::shared_ptr<SyncObject>> owned;
    std::vector<void (*)()> at_end;

    ~ThreadState() {
        run_thread_end_hooks();
        abandon_thread_mutexes();
        if (object && !started_here) {
            object->ended();
            object->finish(exit_code);
        }
    }
};

thread_local ThreadState t_state;

void run_thread_end_hooks() {
    // A hook may add another; each runs once.
    while (!t_state.at_end.empty()) {
        auto hooks = std::move(t_state.at_end);
        t_state.at_end.clear();
        for (auto hook : hooks) hook();
    }
}

struct StartInfo {
    std::shared_ptr<ThreadObject> thread;
    LPTHREAD_START_ROUTINE routine;
    LPVOID parameter;
};

// Ends the thread object when the entry returns or unwinds (ExitThread).
struct ThreadEnd {
    ThreadObject* thread;
    ~ThreadEnd() {
        run_thread_end_hooks();
        abandon_thread_mutexes();
        thread->ended();
        thread->finish(t_state.exit_code);
        t_state.object.reset();
    }
};

void* thread_entry(void* arg) {
    std::unique_ptr<StartInfo> info(static_cast<StartInfo*>(arg));
    ThreadObject& t = *info->thread;
    // The thread's state is made before the thread counts as started: making it
    // registers its destructor with the loader, which a module being unloaded holds
    // while it joins the threads it started.
    t_state.id = t.id;
    t.run();
    t_state.started_here = true;
    t_state.object = info->thread;
    {
        std::unique_lock lock(t.start_mutex);
        t.start_cv.wait(lock, [&] { return t.suspend_count == 0; });
    }
    ThreadEnd end{&t};
    auto routine = info->routine;
    auto parameter = info->parameter;
    info.reset();
    t_state.exit_code = routine(parameter);
    return nullptr;
}

}  // namespace

void thread_owns(std::shared_ptr<SyncObject> mutex) {
    t_state.owned.push_back(std::move(mutex));
}

void thread_released(SyncObject* mutex) {
    auto& owned = t_state.owned;
    auto it = std::find_if(owned.begin(), owned.end(),
                           [&](const std::shared_ptr<SyncObject>& m) { return m.get() == mutex; });
    if (it != owned.end()) owned.erase(it);
}

void at_thread_end(void (*hook)()) {
    t_state.at_end.push_back(hook);
}

void abandon_thread_mutexes() {
    auto owned = std::move(t_state.owned);
    t_state.owned.clear();
    if (owned.empty()) return;
    const Self self = current_self();
    for (auto& m : owned) m->abandon_by(self);
}

std::shared_ptr<ThreadObject> current_thread_object() {
    if (!t_state.object) {
        t_state.object = std::make_shared<ThreadObject>(GetCurrentThreadId());
        t_state.object->run();
    }
    return t_state.object;
}

void ThreadObject::run() {
    std::lock_guard lock(sched_mutex);
    tid = ::gettid();
    sched_cv.notify_all();
}

void ThreadObject::ended() {
    std::lock_guard lock(sched_mutex);
    tid = 0;
    gone = true;
    sched_cv.notify_all();
}

namespace {

// Priorities are nice values, which Linux keeps per thread. The levels lie five nice
// values apart around the process's own nice value (read once, before the first
// change); IDLE and TIME_CRITICAL take the ends of the range. Raising a thread above
// what RLIMIT_NICE allows needs CAP_SYS_NICE, and the kernel refuses it otherwise.
constexpr int kNiceStep = 5;
constexpr int kLevels[] = {THREAD_PRIORITY_IDLE,         THREAD_PRIORITY_LOWEST,
                           THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_NORMAL,
                           THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
                           THREAD_PRIORITY_TIME_CRITICAL};
// A thread made by CreateThread publishes its kernel id as its first step.
constexpr auto kStartBound = std::chrono::seconds(30);

bool valid_level(int level) {
    return std::find(std::begin(kLevels), std::end(kLevels), level) != std::end(kLevels);
}

int process_nice() {
    static const int base = [] {
        errno = 0;
        const int n = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
        return errno == 0 ? n : 0;
    }();
    return base;
}

int nice_of(int level) {
    if (level == THREAD_PRIORITY_IDLE) return 19;
    if (level == THREAD_PRIORITY_TIME_CRITICAL) return -20;
    return std::clamp(process_nice() - kNiceStep * level, -20, 19);
}

// The level a nice value stands for: the one last set when it still matches, else
// the nearest.
int level_of(int nice, int last_set) {
    if (nice_of(last_set) == nice) return last_set;
    int best = THREAD_PRIORITY_NORMAL;
    for (int level : kLevels)
        if (std::abs(nice_of(level) - nice) < std::abs(nice_of(best) - nice)) best = level;
    return best;
}

DWORD error_of_errno(int e) {
    switch (e) {
        case EACCES:
            return ERROR_PRIVILEGE_NOT_HELD;  // raising without CAP_SYS_NICE
        case EPERM:
            return ERROR_ACCESS_DENIED;
        case ESRCH:
            return ERROR_INVALID_HANDLE;
        default:
            return ERROR_INVALID_PARAMETER;
    }
}

// Waits, with sched_mutex held, until t has published its kernel id or ended.
bool wait_started(ThreadObject& t, std::unique_lock<std::mutex>& lock) {
    return t.sched_cv.wait_for(lock, kStartBound, [&] { return t.tid != 0 || t.gone; });
}

}  // namespace

std::shared_ptr<ThreadObject> thread_from_handle(HANDLE h) {
    if (h == kCurrentThread) return current_thread_object();
    return std::dynamic_pointer_cast<ThreadObject>(plat::object_from_handle(h));
}

}  // namespace plat::kernel

using plat::kernel::t_state;
using plat::kernel::ThreadObject;

DWORD GetCurrentThreadId() {
    if (t_state.id == 0) t_state.id = plat::kernel::new_thread_id();
    return t_state.id;
}

namespace {
// The process id, read once per process (a forked child reads its own).
std::atomic<DWORD> g_process_id{0};
}  // namespace

DWORD GetCurrentProcessId() {
    DWORD id = g_process_id.load(std::memory_order_relaxed);
    if (id == 0) {
        static std::once_flag once;
        std::call_once(once, [] {
            pthread_atfork(nullptr, nullptr,
                           [] { g_process_id.store(0, std::memory_order_relaxed); });
        });
        id = static_cast<DWORD>(getpid());
        g_process_id.store(id, std::memory_order_relaxed);
    }
    return id;
}

HANDLE GetCurrentProcess() {
    return plat::kernel::kCurrentProcess;
}
HANDLE GetCurrentThread() {
    return plat::kernel::kCurrentThread;
}

namespace {
thread_local long t_closes_before_failure = -1;
}  // namespace

long plat::fail_close_after(long n) noexcept {
    const long before = t_closes_before_failure;
    t_closes_before_failure = n < 0 ? -1 : n;
    return before;
}

BOOL CloseHandle(HANDLE h) {
    if (h == plat::kernel::kCurrentProcess || h == plat::kernel::kCurrentThread) return TRUE;
    if (!plat::close_handle(h)) return fail(ERROR_INVALID_HANDLE);
    if (t_closes_before_failure >= 0 && t_closes_before_failure-- == 0)
        return fail(ERROR_INVALID_HANDLE);  // closed, but reported as failed
    return TRUE;
}

BOOL DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, LPHANDLE target,
                     DWORD, BOOL, DWORD options) {
    if (source_process != plat::kernel::kCurrentProcess ||
        target_process != plat::kernel::kCurrentProcess) {
        return fail(ERROR_INVALID_HANDLE);
    }
    HANDLE dup = nullptr;
    if (source == plat::kernel::kCurrentThread)
        dup = plat::make_handle(plat::kernel::current_thread_object());
    else
        dup = plat::duplicate_handle(source);
    if (!dup) return fail(ERROR_INVALID_HANDLE);
    if (options & DUPLICATE_CLOSE_SOURCE) plat::close_handle(source);
    if (target)
        *target = dup;
    else
        plat::close_handle(dup);
    return TRUE;
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stack_size, LPTHREAD_START_ROUTINE routine,
                    LPVOID parameter, DWORD flags, LPDWORD thread_id) {
    if (!routine) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto thread = std::make_shared<ThreadObject>(plat::kernel::new_thread_id());
    thread->suspend_count = (flags & CREATE_SUSPENDED) ? 1 : 0;
    HANDLE h = plat::make_handle(thread);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stack_size) {
        // At least 256 KiB: the platform's minimum granularity is small, ours is not.
        SIZE_T size = std::max<SIZE_T>(stack_size, 256 * 1024);
        size = (size + 0xFFFF) & ~SIZE_T{0xFFFF};
        pthread_attr_setstacksize(&attr, size);
    }
    auto* info = new plat::kernel::StartInfo{thread, routine, parameter};
    pthread_t pt;
    int rc = pthread_create(&pt, &attr, plat::kernel::thread_entry, info);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete info;
        plat::close_handle(h);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Returns once the thread has started, so that a module may end it from its
    // unload.
    {
        std::unique_lock lock(thread->sched_mutex);
        plat::kernel::wait_started(*thread, lock);
    }
    if (thread_id) *thread_id = thread->id;
    return h;
}

DWORD ResumeThread(HANDLE h) {
    auto t = plat::kernel::thread_from_handle(h);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return static_cast<DWORD>(-1);
    }
    std::lock_guard lock(t->start_mutex);
    DWORD previous = t->suspend_count;
    if (previous > 0 && --t->suspend_count == 0) t->start_cv.notify_all();
    return previous;
}

DWORD GetThreadId(HANDLE h) {
    auto t = plat::kernel::thread_from_handle(h);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return t->id;
}

BOOL GetExitCodeThread(HANDLE h, LPDWORD exit_code) {
    auto t = plat::kernel::thread_from_handle(h);
    if (!t) return fail(ERROR_INVALID_HANDLE);
    if (!exit_code) return fail(ERROR_INVALID_PARAMETER);
    t->lock();
    *exit_code = t->core().signalled ? t->core().exit_code : STILL_ACTIVE;
    t->unlock();
    return TRUE;
}

void ExitThread(DWORD exit_code) {
    t_state.exit_code = exit_code;
    // Unwinds the thread's frames, then ends it; the entry's guard ends the object.
    pthread_exit(nullptr);
}

BOOL SetThreadPriority(HANDLE h, int priority) {
    auto t = plat::kernel::thread_from_handle(h);
    if (!t) return fail(ERROR_INVALID_HANDLE);
    if (!plat::kernel::valid_level(priority)) return fail(ERROR_INVALID_PARAMETER);
    const int nice = plat::kernel::nice_of(priority);
    std::unique_lock lock(t->sched_mutex);
    if (!plat::kernel::wait_started(*t, lock)) return fail(ERROR_NOT_READY);
    // An ended thread keeps the level as its object's attribute.
    if (t->tid != 0 && ::setpriority(PRIO_PROCESS, static_cast<id_t>(t->tid), nice) != 0)
        return fail(plat::kernel::error_of_errno(errno));
    t->priority = priority;
    return TRUE;
}

int GetThreadPriority(HANDLE h) {
    auto t = plat::kernel::thread_from_handle(h);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    std::unique_lock lock(t->sched_mutex);
    if (!plat::kernel::wait_started(*t, lock)) {
        SetLastError(ERROR_NOT_READY);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    if (t->tid == 0) return t->priority;
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(t->tid));
    if (errno != 0) {
        SetLastError(plat::kernel::error_of_errno(errno));
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    return plat::kernel::level_of(nice, t->priority);
}

// ---- Stop request plus bounded join --------------------------------------------------

namespace plat {

bool stop_and_join(HANDLE stop_event, HANDLE thread, DWORD timeout_ms) {
    if (stop_event) SetEvent(stop_event);
    return WaitForSingleObject(thread, timeout_ms) == WAIT_OBJECT_0;
}

namespace {
struct StoppableBody {
    std::function<DWORD(HANDLE)> body;
    HANDLE stop;  // the thread's own handle to the stop event
};

DWORD stoppable_entry(LPVOID p) {
    std::unique_ptr<StoppableBody> b(static_cast<StoppableBody*>(p));
    DWORD rc = b->body(b->stop);
    CloseHandle(b->stop);
    return rc;
}
}  // namespace

StoppableThread::~StoppableThread() {
    stop(INFINITE);
    close_handles();
}

bool StoppableThread::start(std::function<DWORD(HANDLE)> body) {
    if (thread_ && !join(0)) {
        SetLastError(ERROR_BUSY);
        return false;
    }
    close_handles();
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!stop_) return false;
    HANDLE own = nullptr;
    DuplicateHandle(GetCurrentProcess(), stop_, GetCurrentProcess(), &own, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    auto* b = new StoppableBody{std::move(body), own};
    thread_ = CreateThread(nullptr, 0, stoppable_entry, b, 0, &id_);
    if (!thread_) {
        DWORD e = GetLastError();
        CloseHandle(own);
        delete b;
        close_handles();
        SetLastError(e);
        return false;
    }
    return true;
}

void StoppableThread::request_stop() {
    if (stop_) SetEvent(stop_);
}

bool StoppableThread::join(DWORD timeout_ms) {
    return !thread_ || WaitForSingleObject(thread_, timeout_ms) == WAIT_OBJECT_0;
}

bool StoppableThread::stop(DWORD timeout_ms) {
    request_stop();
    return join(timeout_ms);
}

void StoppableThread::close_handles() {
    if (thread_) CloseHandle(thread_);
    if (stop_) CloseHandle(stop_);
    thread_ = stop_ = nullptr;
    id_ = 0;
}

}  // namespace plat
