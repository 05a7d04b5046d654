// The core every area of the platform layer stands on: the process's handle table,
// the per-thread last error, the machine root and the time scale.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/types.h"

// ---- Last error ------------------------------------------------------------
DWORD GetLastError();
void SetLastError(DWORD code);

namespace plat {

// The failure of a BOOL call: sets the last error and returns FALSE.
inline BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// ---- Handle table ----------------------------------------------------------
// Every object behind a HANDLE derives from KernelObject. Handle values are never
// reused within a process, so a stale handle can never reach another object.
class KernelObject {
public:
    virtual ~KernelObject() = default;
    // Called when the last handle to the object is closed (before the object itself
    // may be destroyed, since other owners can still hold a shared_ptr).
    virtual void on_last_handle_closed() {}
};

// Registers obj and returns a fresh handle for it.
HANDLE make_handle(std::shared_ptr<KernelObject> obj);
// The object behind h, or null when h is not a live handle.
std::shared_ptr<KernelObject> object_from_handle(HANDLE h);
template <class T>
std::shared_ptr<T> object_as(HANDLE h) {
    return std::dynamic_pointer_cast<T>(object_from_handle(h));
}
// A second handle to the object of h (DuplicateHandle within the process); null on failure.
HANDLE duplicate_handle(HANDLE h);
// Removes h from the table; false when h was not live.
bool close_handle(HANDLE h);
// Number of live handles (for tests that check that nothing leaks).
std::size_t live_handle_count();

// ---- Machine root ----------------------------------------------------------
// The folder that holds every machine-wide thing: registry, services, named objects,
// pipes, event log, device bus. PLATFORM_ROOT names it; the default is
// /var/lib/vellicor for root and ~/.local/state/vellicor for other users.
// Created on first use.
std::filesystem::path machine_root();
// The same folder's path; nothing is created (a tool checks first that it exists).
std::filesystem::path machine_root_path();
// A sub-folder of the machine root, created on first use.
std::filesystem::path machine_path(const std::string& relative);
// Makes the folder (and its parents) for files that hold labels or paths, such as logs:
// open to its owner and the service group only (02750; 0700 without the group). An
// existing folder is given that mode only when it lies in the machine root.
std::filesystem::path make_log_folder(const std::filesystem::path& folder);
// Opens path (open flags; no link followed) as a file this process may trust: a regular
// file of the administrator or of this process's user. The descriptor, or -1 with errno
// (EPERM for another user's file, ELOOP for a link).
int open_trusted_file(const std::filesystem::path& path, int flags);
// Gives the open file, when it is this process's, the mode of such a file (0640 with the
// service group; 0600 without it). False when it could not.
bool set_log_file_mode(int fd);

// ---- Time scale ------------------------------------------------------------
// Every bounded wait and sleep of the system goes through scaled(). A factor below 1
// makes time-outs pass sooner; tests set it through PLATFORM_TIME_SCALE or here.
double time_scale();
void set_time_scale(double factor);
// A platform time-out in milliseconds scaled by the factor; INFINITE stays INFINITE.
DWORD scaled_ms(DWORD ms);
std::chrono::milliseconds scaled(std::chrono::milliseconds d);

}  // namespace plat
