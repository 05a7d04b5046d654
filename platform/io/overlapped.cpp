// Overlapped results and cancellation, common to every object that runs overlapped
// operations.
//
// The state of an operation lives in its OVERLAPPED record: Internal is read and written
// as an atomic word (STATUS_PENDING, then the NTSTATUS of the end, stored after
// InternalHigh with release order), so GetOverlappedResult may read it on any thread.
// Callers waiting without an event sleep on one process-wide condition that every
// completion notifies after storing the status under its mutex, so no wake-up is lost.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "internal.h"

namespace plat::io {
namespace {

constexpr DWORD kStatusSuccess = 0;
// Windows errors with an NTSTATUS of their own; others travel as NTSTATUS of the
// Win32 facility (0xC007xxxx).
struct StatusPair {
    DWORD error;
    DWORD status;
};
constexpr StatusPair kStatuses[] = {
    {ERROR_OPERATION_ABORTED, 0xC0000120},     // STATUS_CANCELLED
    {ERROR_DEVICE_NOT_CONNECTED, 0xC000009D},  // STATUS_DEVICE_NOT_CONNECTED
    {ERROR_INVALID_USER_BUFFER, 0xC0000206},   // STATUS_INVALID_BUFFER_SIZE
    {ERROR_GEN_FAILURE, 0xC0000001},           // STATUS_UNSUCCESSFUL
    {ERROR_INVALID_HANDLE, 0xC0000008},        // STATUS_INVALID_HANDLE
    {ERROR_ACCESS_DENIED, 0xC0000022},         // STATUS_ACCESS_DENIED
    {ERROR_SEM_TIMEOUT, 0xC00000B5},           // STATUS_IO_TIMEOUT
};
constexpr DWORD kWin32Facility = 0xC0070000;

DWORD status_of(DWORD error) {
    if (error == 0) return kStatusSuccess;
    for (auto& p : kStatuses) {
        if (p.error == error) return p.status;
    }
    return kWin32Facility | (error & 0xFFFF);
}

DWORD error_of(DWORD status) {
    if (status == kStatusSuccess) return 0;
    for (auto& p : kStatuses) {
        if (p.status == status) return p.error;
    }
    if ((status & 0xFFFF0000) == kWin32Facility) return status & 0xFFFF;
    return ERROR_GEN_FAILURE;
}

std::atomic_ref<ULONG_PTR> status_word(OVERLAPPED* o) {
    return std::atomic_ref<ULONG_PTR>(o->Internal);
}

struct Completions {
    std::mutex mutex;
    std::condition_variable ended;
};
Completions& completions() {
    static auto* c = new Completions;  // never destroyed: operations may end at exit
    return *c;
}

}  // namespace
}  // namespace plat::io

namespace plat {

std::size_t IoObject::cancel(const OVERLAPPED*, DWORD) {
    return 0;
}

void begin_overlapped(OVERLAPPED* o) {
    o->InternalHigh = 0;
    io::status_word(o).store(STATUS_PENDING, std::memory_order_release);
    if (o->hEvent) ResetEvent(o->hEvent);
}

void complete_overlapped(OVERLAPPED* o, DWORD error, DWORD bytes) {
    HANDLE event = o->hEvent;
    o->InternalHigh = bytes;
    auto& c = io::completions();
    {
        std::lock_guard lock(c.mutex);
        io::status_word(o).store(io::status_of(error), std::memory_order_release);
    }
    c.ended.notify_all();
    if (event) SetEvent(event);
}

}  // namespace plat

using namespace plat::io;

BOOL GetOverlappedResult(HANDLE, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                         BOOL bWait) {
    if (!lpOverlapped || !lpNumberOfBytesTransferred) return fail(ERROR_INVALID_PARAMETER);
    auto word = status_word(lpOverlapped);
    if (word.load(std::memory_order_acquire) == STATUS_PENDING) {
        if (!bWait) return fail(ERROR_IO_INCOMPLETE);
        if (lpOverlapped->hEvent) WaitForSingleObject(lpOverlapped->hEvent, INFINITE);
        // Without an event (or with one that someone else reset) the end itself is awaited.
        auto& c = completions();
        std::unique_lock lock(c.mutex);
        c.ended.wait(lock, [&] { return word.load(std::memory_order_acquire) != STATUS_PENDING; });
    }
    DWORD status = static_cast<DWORD>(word.load(std::memory_order_acquire));
    *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
    DWORD error = error_of(status);
    return error ? fail(error) : TRUE;
}

BOOL CancelIo(HANDLE hFile) {
    auto obj = plat::object_as<plat::IoObject>(hFile);
    if (!obj) return fail(ERROR_INVALID_HANDLE);
    obj->cancel(nullptr, GetCurrentThreadId());
    return TRUE;
}

BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
    auto obj = plat::object_as<plat::IoObject>(hFile);
    if (!obj) return fail(ERROR_INVALID_HANDLE);
    if (obj->cancel(lpOverlapped, 0) == 0) return fail(ERROR_NOT_FOUND);
    return TRUE;
}
