// Kernel objects of the platform layer: handles, waits, events, mutexes, semaphores,
// critical sections, threads, time, the process allocator, named file mappings and
// I/O completion ports. Names, return values and last-error codes follow the
// platform; our own helpers live in namespace plat.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "platform/base.h"
#include "platform/types.h"

using PULONG_PTR = ULONG_PTR*;

// ---- Constants ---------------------------------------------------------------
inline constexpr DWORD STILL_ACTIVE = 259;

// Access rights of synchronisation objects.
inline constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
inline constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003;
inline constexpr DWORD MUTEX_MODIFY_STATE = 0x0001;
inline constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001;
inline constexpr DWORD SEMAPHORE_MODIFY_STATE = 0x0002;
inline constexpr DWORD SEMAPHORE_ALL_ACCESS = 0x001F0003;

// CreateEventEx flags.
inline constexpr DWORD CREATE_EVENT_MANUAL_RESET = 0x00000001;
inline constexpr DWORD CREATE_EVENT_INITIAL_SET = 0x00000002;

// DuplicateHandle options.
inline constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x00000001;
inline constexpr DWORD DUPLICATE_SAME_ACCESS = 0x00000002;

// Thread creation and priorities.
inline constexpr DWORD CREATE_SUSPENDED = 0x00000004;
inline constexpr DWORD STACK_SIZE_PARAM_IS_A_RESERVATION = 0x00010000;
inline constexpr int THREAD_PRIORITY_IDLE = -15;
inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
inline constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

// Global and local memory flags.
inline constexpr UINT GMEM_FIXED = 0x0000;
inline constexpr UINT GMEM_MOVEABLE = 0x0002;
inline constexpr UINT GMEM_ZEROINIT = 0x0040;
inline constexpr UINT GMEM_MODIFY = 0x0080;
inline constexpr UINT GPTR = GMEM_FIXED | GMEM_ZEROINIT;
inline constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;
inline constexpr UINT LMEM_FIXED = 0x0000;
inline constexpr UINT LMEM_MOVEABLE = 0x0002;
inline constexpr UINT LMEM_ZEROINIT = 0x0040;
inline constexpr UINT LMEM_MODIFY = 0x0080;
inline constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;
inline constexpr UINT LHND = LMEM_MOVEABLE | LMEM_ZEROINIT;
inline constexpr DWORD HEAP_ZERO_MEMORY = 0x00000008;

// File mapping protection and view access.
inline constexpr DWORD PAGE_READONLY = 0x02;
inline constexpr DWORD PAGE_READWRITE = 0x04;
inline constexpr DWORD SEC_COMMIT = 0x08000000;
inline constexpr DWORD FILE_MAP_COPY = 0x0001;
inline constexpr DWORD FILE_MAP_WRITE = 0x0002;
inline constexpr DWORD FILE_MAP_READ = 0x0004;
inline constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001F;
// Offsets of views are multiples of this.
inline constexpr DWORD ALLOCATION_GRANULARITY = 0x10000;

// ---- Records -----------------------------------------------------------------
struct OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;
static_assert(sizeof(OVERLAPPED) == 32);
static_assert(offsetof(OVERLAPPED, Internal) == 0 && offsetof(OVERLAPPED, InternalHigh) == 8);
static_assert(offsetof(OVERLAPPED, Offset) == 16 && offsetof(OVERLAPPED, OffsetHigh) == 20);
static_assert(offsetof(OVERLAPPED, Pointer) == 16 && offsetof(OVERLAPPED, hEvent) == 24);

// A re-entrant in-process lock. LockCount is the lock word (0 free, 1 held, 2 held with
// waiters), OwningThread holds the owner's thread id, RecursionCount its depth.
struct CRITICAL_SECTION {
    PVOID DebugInfo;
    LONG LockCount;
    LONG RecursionCount;
    HANDLE OwningThread;
    HANDLE LockSemaphore;
    ULONG_PTR SpinCount;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;
using PCRITICAL_SECTION = CRITICAL_SECTION*;
static_assert(sizeof(CRITICAL_SECTION) == 40);

// Security descriptors carry one fact here: whether the access list is present and
// null (anyone may open the object). Objects made without one are the owner's alone.
struct SECURITY_DESCRIPTOR {
    BYTE Revision;
    BYTE Sbz1;
    WORD Control;
    PVOID Owner;
    PVOID Group;
    PVOID Sacl;
    PVOID Dacl;
};
using PSECURITY_DESCRIPTOR = PVOID;
inline constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
inline constexpr WORD SE_DACL_PRESENT = 0x0004;
inline constexpr WORD SE_DACL_DEFAULTED = 0x0008;
BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD dwRevision);
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent,
                               PVOID pDacl, BOOL bDaclDefaulted);

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID lpThreadParameter);
using PTHREAD_START_ROUTINE = LPTHREAD_START_ROUTINE;

// ---- Handles -----------------------------------------------------------------
// Closes a handle of any kind of the process.
BOOL CloseHandle(HANDLE hObject);
// Within the current process only (both process handles GetCurrentProcess()).
BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                     LPHANDLE lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle,
                     DWORD dwOptions);
// Pseudo handles: (HANDLE)-1 and (HANDLE)-2, valid only in the calling process/thread.
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();
DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();

// ---- Named objects -------------------------------------------------------------
// Events, mutexes, semaphores and mappings share one namespace per machine root, seen
// by every process. Names are case-sensitive; "Global\" and "Local\" at the start name
// the same namespace; any other character, '\' included, is part of the name. An object
// lives while some process holds a handle (or a view) to it, and goes with the last one,
// also when that one crashes. Creating an existing object returns a handle to it with
// ERROR_ALREADY_EXISTS; a name held by another kind of object gives ERROR_INVALID_HANDLE.

// ---- Events ------------------------------------------------------------------
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCWSTR lpName);
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCSTR lpName);
HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES lpEventAttributes, LPCWSTR lpName, DWORD dwFlags,
                      DWORD dwDesiredAccess);
HANDLE OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
HANDLE OpenEventA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);
inline HANDLE CreateEvent(LPSECURITY_ATTRIBUTES a, BOOL manual, BOOL initial, LPCWSTR name) {
    return CreateEventW(a, manual, initial, name);
}
inline HANDLE CreateEventEx(LPSECURITY_ATTRIBUTES a, LPCWSTR name, DWORD flags, DWORD access) {
    return CreateEventExW(a, name, flags, access);
}
inline HANDLE OpenEvent(DWORD access, BOOL inherit, LPCWSTR name) {
    return OpenEventW(access, inherit, name);
}

// ---- Mutexes -----------------------------------------------------------------
// A mutex whose owner thread ends (or whose owner process dies) is abandoned: the next
// waiter gets WAIT_ABANDONED(+index) and owns it.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName);
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCSTR lpName);
HANDLE OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
BOOL ReleaseMutex(HANDLE hMutex);
inline HANDLE CreateMutex(LPSECURITY_ATTRIBUTES a, BOOL initialOwner, LPCWSTR name) {
    return CreateMutexW(a, initialOwner, name);
}
inline HANDLE OpenMutex(DWORD access, BOOL inherit, LPCWSTR name) {
    return OpenMutexW(access, inherit, name);
}

// ---- Semaphores --------------------------------------------------------------
HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes, LONG lInitialCount,
                        LONG lMaximumCount, LPCWSTR lpName);
HANDLE OpenSemaphoreW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount);
inline HANDLE CreateSemaphore(LPSECURITY_ATTRIBUTES a, LONG initial, LONG maximum, LPCWSTR name) {
    return CreateSemaphoreW(a, initial, maximum, name);
}
inline HANDLE OpenSemaphore(DWORD access, BOOL inherit, LPCWSTR name) {
    return OpenSemaphoreW(access, inherit, name);
}

// ---- Waits -------------------------------------------------------------------
// Events, mutexes, semaphores and threads are waitable, named or not, in any mix.
// Time-outs in milliseconds go through the time scale.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                             DWORD dwMilliseconds);
// Signals one object (event, mutex or semaphore), then waits on another. The two steps
// are not one atomic step.
DWORD SignalObjectAndWait(HANDLE hObjectToSignal, HANDLE hObjectToWaitOn, DWORD dwMilliseconds,
                          BOOL bAlertable);

// ---- Critical sections -------------------------------------------------------
void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount);
void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// ---- Threads -----------------------------------------------------------------
// Threads are never killed: a bounded join is WaitForSingleObject(thread, timeout).
HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId);
// Returns the previous suspend count, or (DWORD)-1 on failure.
DWORD ResumeThread(HANDLE hThread);
DWORD GetThreadId(HANDLE hThread);
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
// Ends the calling thread; destructors of its frames run.
[[noreturn]] void ExitThread(DWORD dwExitCode);
// A priority is the thread's scheduling weight (its nice value); GetThreadPriority reads
// it back from the system. Raising it without the right to (CAP_SYS_NICE, RLIMIT_NICE)
// fails with ERROR_PRIVILEGE_NOT_HELD.
BOOL SetThreadPriority(HANDLE hThread, int nPriority);
int GetThreadPriority(HANDLE hThread);

// ---- Console control ---------------------------------------------------------
inline constexpr DWORD CTRL_C_EVENT = 0;
inline constexpr DWORD CTRL_BREAK_EVENT = 1;
inline constexpr DWORD CTRL_CLOSE_EVENT = 2;
inline constexpr DWORD CTRL_LOGOFF_EVENT = 5;
inline constexpr DWORD CTRL_SHUTDOWN_EVENT = 6;
using PHANDLER_ROUTINE = BOOL (*)(DWORD dwCtrlType);
// SIGINT arrives as CTRL_C_EVENT, SIGTERM as CTRL_CLOSE_EVENT. Handlers run on a thread
// of the layer, the last added first, until one returns TRUE; when none does, the
// process ends by the signal. A null handler with TRUE ignores CTRL_C_EVENT (FALSE
// stops ignoring it). Removing a handler waits for a call of it that is under way.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add);

// ---- Time --------------------------------------------------------------------
// Sleep and SleepEx go through the time scale; Sleep(0) yields.
void Sleep(DWORD dwMilliseconds);
DWORD SleepEx(DWORD dwMilliseconds, BOOL bAlertable);
// Monotonic milliseconds since an arbitrary start (not scaled).
DWORD GetTickCount();
ULONGLONG GetTickCount64();
BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);
void GetSystemTime(LPSYSTEMTIME lpSystemTime);
void GetLocalTime(LPSYSTEMTIME lpSystemTime);
// 100-ns intervals since 1601-01-01 UTC.
void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);

// ---- Process allocator -------------------------------------------------------
// One allocator for the whole process: a block from GlobalAlloc, LocalAlloc or HeapAlloc
// may be freed by any module with any of the matching free calls. Moveable memory is
// fixed here: the handle is the block's address. A pointer that is not a live block is
// refused with ERROR_INVALID_HANDLE.
HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
HGLOBAL GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags);
// Null on success; hMem with ERROR_INVALID_HANDLE when it is not a live block.
HGLOBAL GlobalFree(HGLOBAL hMem);
SIZE_T GlobalSize(HGLOBAL hMem);
LPVOID GlobalLock(HGLOBAL hMem);
BOOL GlobalUnlock(HGLOBAL hMem);
HGLOBAL GlobalHandle(LPCVOID pMem);
HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes);
HLOCAL LocalReAlloc(HLOCAL hMem, SIZE_T uBytes, UINT uFlags);
HLOCAL LocalFree(HLOCAL hMem);
SIZE_T LocalSize(HLOCAL hMem);
LPVOID LocalLock(HLOCAL hMem);
BOOL LocalUnlock(HLOCAL hMem);
HANDLE GetProcessHeap();
LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes);
BOOL HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem);

// ---- File mappings -----------------------------------------------------------
// Page-file backed (hFile INVALID_HANDLE_VALUE) mappings, named or not. Named ones are
// shared with other processes and vanish when the last process holding one (a handle
// or a view) goes away, also by a crash.
HANDLE CreateFileMappingW(HANDLE hFile, LPSECURITY_ATTRIBUTES lpFileMappingAttributes,
                          DWORD flProtect, DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow,
                          LPCWSTR lpName);
HANDLE CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES lpFileMappingAttributes,
                          DWORD flProtect, DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow,
                          LPCSTR lpName);
HANDLE OpenFileMappingW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
HANDLE OpenFileMappingA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
LPVOID MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                     DWORD dwFileOffsetLow, SIZE_T dwNumberOfBytesToMap);
LPVOID MapViewOfFileEx(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                       DWORD dwFileOffsetLow, SIZE_T dwNumberOfBytesToMap, LPVOID lpBaseAddress);
BOOL UnmapViewOfFile(LPCVOID lpBaseAddress);
inline HANDLE CreateFileMapping(HANDLE file, LPSECURITY_ATTRIBUTES a, DWORD protect, DWORD high,
                                DWORD low, LPCWSTR name) {
    return CreateFileMappingW(file, a, protect, high, low, name);
}
inline HANDLE OpenFileMapping(DWORD access, BOOL inherit, LPCWSTR name) {
    return OpenFileMappingW(access, inherit, name);
}

// ---- I/O completion ports ----------------------------------------------------
// In-process. Packets are delivered in the order they were posted. Closing the port
// wakes every waiter with FALSE and ERROR_ABANDONED_WAIT_0.
HANDLE CreateIoCompletionPort(HANDLE FileHandle, HANDLE ExistingCompletionPort,
                              ULONG_PTR CompletionKey, DWORD NumberOfConcurrentThreads);
BOOL PostQueuedCompletionStatus(HANDLE CompletionPort, DWORD dwNumberOfBytesTransferred,
                                ULONG_PTR dwCompletionKey, LPOVERLAPPED lpOverlapped);
// On time-out: FALSE, *lpOverlapped null, GetLastError() == WAIT_TIMEOUT.
BOOL GetQueuedCompletionStatus(HANDLE CompletionPort, LPDWORD lpNumberOfBytesTransferred,
                               PULONG_PTR lpCompletionKey, LPOVERLAPPED* lpOverlapped,
                               DWORD dwMilliseconds);

namespace plat {

// ---- Completion port seam for other areas -------------------------------------
// The port behind a completion-port handle. An object that completes I/O keeps a
// shared_ptr to it and posts each completion with its key.
class CompletionPort : public KernelObject {
public:
    // False once the port is closed.
    virtual bool post(DWORD bytes, ULONG_PTR key, OVERLAPPED* overlapped) = 0;
};
std::shared_ptr<CompletionPort> completion_port_from_handle(HANDLE port);

// A handle kind that can complete its I/O on a port derives from this as well as from
// KernelObject; CreateIoCompletionPort(file, port, key, n) calls associate().
class CompletionAssociable {
public:
    virtual ~CompletionAssociable() = default;
    // False (with the last error set) when the object can not be associated.
    virtual bool associate(std::shared_ptr<CompletionPort> port, ULONG_PTR key) = 0;
};

// ---- Allocator counters ------------------------------------------------------
struct AllocStats {
    std::size_t live_blocks;
    std::size_t live_bytes;
    std::size_t total_allocs;
    std::size_t total_frees;
};
AllocStats global_alloc_stats();

// ---- Stop request plus bounded join ------------------------------------------
// Signals stop_event and waits up to timeout_ms (scaled) for thread to end.
// True when the thread has ended.
bool stop_and_join(HANDLE stop_event, HANDLE thread, DWORD timeout_ms);

// A thread with a stop request. The body gets a manual-reset stop event that it waits
// on beside its work and returns when it is set. The body owns what it captures, so a
// thread that outlives a bounded join touches nothing of its owner.
class StoppableThread {
public:
    StoppableThread() = default;
    StoppableThread(const StoppableThread&) = delete;
    StoppableThread& operator=(const StoppableThread&) = delete;
    // Requests the stop and waits for the end without bound.
    ~StoppableThread();

    // Starts the thread; false (with the last error) on failure or when one runs.
    bool start(std::function<DWORD(HANDLE stop_event)> body);
    void request_stop();
    // True when the thread has ended (or none was started).
    bool join(DWORD timeout_ms);
    // request_stop() then join(timeout_ms).
    bool stop(DWORD timeout_ms);

    HANDLE thread_handle() const { return thread_; }
    HANDLE stop_event() const { return stop_; }
    DWORD thread_id() const { return id_; }

private:
    void close_handles();
    HANDLE thread_ = nullptr;
    HANDLE stop_ = nullptr;
    DWORD id_ = 0;
};

}  // namespace plat
