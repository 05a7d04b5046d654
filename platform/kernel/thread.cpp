// Threads, thread ids, the mutexes each thread holds, handles and the stop helper.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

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

struct ThreadState {
    DWORD id = 0;
    DWORD exit_code = 0;
    bool started_here = false;  // by CreateThread, whose entry ends the thread object
    std::shared_ptr<ThreadObject> object;
    std::vector<std::shared_ptr<SyncObject>> owned;

    ~ThreadState() {
        abandon_thread_mutexes();
        if (object && !started_here) object->finish(exit_code);
    }
};

thread_local ThreadState t_state;

struct StartInfo {
    std::shared_ptr<ThreadObject> thread;
    LPTHREAD_START_ROUTINE routine;
    LPVOID parameter;
};

// Ends the thread object when the entry returns or unwinds (ExitThread).
struct ThreadEnd {
    ThreadObject* thread;
    ~ThreadEnd() {
        abandon_thread_mutexes();
        thread->finish(t_state.exit_code);
        t_state.object.reset();
    }
};

void* thread_entry(void* arg) {
    std::unique_ptr<StartInfo> info(static_cast<StartInfo*>(arg));
    ThreadObject& t = *info->thread;
    t_state.id = t.id;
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

void abandon_thread_mutexes() {
    auto owned = std::move(t_state.owned);
    t_state.owned.clear();
    if (owned.empty()) return;
    const Self self = current_self();
    for (auto& m : owned) m->abandon_by(self);
}

std::shared_ptr<ThreadObject> current_thread_object() {
    if (!t_state.object) t_state.object = std::make_shared<ThreadObject>(GetCurrentThreadId());
    return t_state.object;
}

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

DWORD GetCurrentProcessId() {
    return static_cast<DWORD>(getpid());
}

HANDLE GetCurrentProcess() {
    return plat::kernel::kCurrentProcess;
}
HANDLE GetCurrentThread() {
    return plat::kernel::kCurrentThread;
}

BOOL CloseHandle(HANDLE h) {
    if (h == plat::kernel::kCurrentProcess || h == plat::kernel::kCurrentThread) return TRUE;
    if (!plat::close_handle(h)) return fail(ERROR_INVALID_HANDLE);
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
    const bool valid =
        (priority >= THREAD_PRIORITY_LOWEST && priority <= THREAD_PRIORITY_HIGHEST) ||
        priority == THREAD_PRIORITY_IDLE || priority == THREAD_PRIORITY_TIME_CRITICAL;
    if (!valid) return fail(ERROR_INVALID_PARAMETER);
    t->priority.store(priority, std::memory_order_relaxed);
    return TRUE;
}

int GetThreadPriority(HANDLE h) {
    auto t = plat::kernel::thread_from_handle(h);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    return t->priority.load(std::memory_order_relaxed);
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
