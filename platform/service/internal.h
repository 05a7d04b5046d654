// Internal: what the manager side and the service side of the service area share.
//
// A service's configuration is its registry key. Its run-time state lives in
// "<machine root>/services/<NAME>/":
//   status   the status record (StatusRecord), written in place under an exclusive
//            flock and read under a shared one, so every process sees it whole and at
//            once; waiters watch the folder with inotify
//   lock     held (flock) by the service's process for its whole life: a record that is
//            not STOPPED while nobody holds the lock belongs to a process that died
//   control  the listening socket of the service's dispatcher (SOCK_SEQPACKET), made by
//            StartService and inherited by the process; each control is one connection
//            with one request and one reply
//   output.log  the process's standard output and error
// "<machine root>/services/.lock" serialises starting, creating and deleting services.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../pipes/local.h"
#include "platform/service.h"

namespace plat::svc {

inline constexpr const char16_t* kServicesKey = u"SYSTEM\\CurrentControlSet\\Services";
// How long a program gets to connect its dispatcher, and a handler to answer.
inline constexpr DWORD kRequestTimeoutMs = 30000;

// The environment variables through which StartService hands a process its channel.
inline constexpr const char* kEnvName = "VX_SERVICE_NAME";
inline constexpr const char* kEnvLockFd = "VX_SERVICE_LOCK_FD";
inline constexpr const char* kEnvControlFd = "VX_SERVICE_CONTROL_FD";
inline constexpr const char* kEnvInstance = "VX_SERVICE_INSTANCE";

struct StatusRecord {
    std::uint32_t magic;
    std::uint32_t owner_pid;  // the process of the instance, also once it has stopped
    std::uint64_t instance;   // counts the starts of the service
    SERVICE_STATUS_PROCESS status;
    std::uint32_t pad;
};
inline constexpr std::uint32_t kStatusMagic = 0x53565354;  // "SVST"
static_assert(sizeof(StatusRecord) == 56);

// Messages on the control socket.
enum class RequestKind : std::uint32_t { start = 1, control = 2 };
struct Request {
    std::uint32_t magic;
    RequestKind kind;
    std::uint32_t control;
    std::uint32_t reserved;
    std::uint64_t instance;
    // start: the arguments follow, UTF-16, each with its terminator
};
struct Reply {
    std::uint32_t magic;
    std::uint32_t error;  // NO_ERROR, or what the handler answered
    SERVICE_STATUS_PROCESS status;
};
inline constexpr std::uint32_t kWireMagic = 0x53564343;  // "SVCC"

// ---- Configuration ------------------------------------------------------------
struct Config {
    DWORD type = SERVICE_WIN32_OWN_PROCESS;
    DWORD start = SERVICE_DEMAND_START;
    DWORD error_control = SERVICE_ERROR_NORMAL;
    std::u16string image_path;
    std::u16string group;
    std::u16string display_name;
    std::u16string object_name;
    std::vector<std::u16string> depend_on_service;
    std::vector<std::u16string> depend_on_group;
    bool delete_flag = false;
};

std::u16string service_key(std::u16string_view name);
// The configuration, or nullopt when the service is not installed.
std::optional<Config> read_config(std::u16string_view name);

// ---- Run-time state -------------------------------------------------------------
std::filesystem::path runtime_dir(std::u16string_view name);
plat::local::Fd lock_manager();

// The status as every process sees it: a record that is not STOPPED whose process is
// gone reads as STOPPED with ERROR_PROCESS_ABORTED. A service never started reads as
// STOPPED with ERROR_SERVICE_NEVER_STARTED.
StatusRecord read_status(std::u16string_view name, DWORD type);
// Writes the record of an instance; false when another instance owns it now. A new
// instance claims the record; owner_pid 0 keeps the recorded one.
bool write_status(std::u16string_view name, std::uint64_t instance,
                  const SERVICE_STATUS_PROCESS& status, std::uint32_t owner_pid = 0,
                  bool claim = false);

// Records the process of a started instance: always as the owner, and as the status's
// process id while the service has not reported a status of its own yet.
void record_process(std::u16string_view name, std::uint64_t instance, std::uint32_t pid);

// Removes a service's registry key. Its run-time folder stays (with the last status
// and output) until a service of that name is created again. Called with the manager
// lock.
void remove_service(std::u16string_view name);
// Removes a service marked for deletion once it has stopped. Called with the manager
// lock; true when it was removed.
bool purge_if_deleted(std::u16string_view name);

// Blocks until the service is in `state` or timeout_ms (scaled already) passes.
bool wait_state(std::u16string_view name, DWORD type, DWORD state, DWORD timeout_ms,
                SERVICE_STATUS_PROCESS* out);

// The channel a process got from StartService (empty name when it got none).
struct Inherited {
    std::u16string name;
    int lock_fd = -1;
    int control_fd = -1;
    std::uint64_t instance = 0;
};
const Inherited& inherited_channel();

}  // namespace plat::svc
