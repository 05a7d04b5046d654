// Internal: the machine root as a trust boundary (not part of the public interface).
//
// The machine root is shared by the administrator, the members of one group and, where
// it may be entered, everyone else. Everything that decides who may do what there is
// here, in one place:
//  - who may connect: a server admits its own user, the administrator and the members
//    of the service group (by the group database, never by what a process claims);
//  - the modes of what the root holds: folders members write into are group-owned,
//    setgid and sticky (03770), so that only an entry's owner (or the administrator)
//    renames or removes it; their files 0660; logs and files holding a label or a path
//    0640 in 02750 folders; a lock that the administrator's processes wait on is its
//    owner's alone (0600), since flock needs no more than read access. Every mode is
//    set on the open descriptor, never left to the umask;
//  - what is read back: a file is opened without following a link and trusted only
//    when it is a regular file of the administrator or of this process's own user;
//  - every wait on a lock has a bound.
// Without the group, everything is the owner's alone (0700 and 0600).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../pipes/local.h"
#include "platform/types.h"

namespace plat::boundary {

using plat::local::Fd;

// ---- Who may connect ----
// The group named by PLATFORM_SERVICE_GROUP, by default "vellicor".
std::string service_group_name();
// The group's id, or none when it does not exist (read once per process).
std::optional<gid_t> service_group();
// The groups of user uid (primary group gid) as the group database lists them, gid
// first; only gid when the user is not known here.
std::vector<gid_t> groups_of_user(uid_t uid, gid_t gid);
// Whether a server running as server_uid admits a client of uid (primary group gid):
// its own user, the administrator, or a member of the service group.
bool admits(uid_t server_uid, uid_t uid, gid_t gid);
// Whether this process may trust what a process of owner made (a server it talks to, a
// lock, marker, link or file it reads back): only its own user's and the administrator's.
bool trusted_owner(uid_t owner);

// ---- Modes ----
// A shared file (0660) and folder (03770: new entries take its group; only an entry's
// owner removes or renames it), or 0600 and 0700 without the group.
mode_t shared_file_mode();
mode_t shared_folder_mode();
// A file that holds a label or a path (0640) and its folder (02750), or 0600 and 0700.
mode_t log_file_mode();
mode_t log_folder_mode();
// Gives the open file or folder fd the service group and the shared mode, when this
// process owns it; the administrator also takes over another user's folder. False when
// fd is left as another user's.
bool share(int fd, bool folder);
// Gives the open file or folder fd, when this process owns it, the service group and
// `grouped`, or owner-only bits (`grouped` & 0700, kept setgid-free) without the group.
bool set_mode(int fd, mode_t grouped);
// The folder relative to the machine root, each missing part made (no link followed)
// and shared.
std::filesystem::path shared_folder(const std::string& relative);
// The folder (absolute) with its parents made; the folder given the log folder's mode
// when this process owns it and made it now or it lies in the machine root.
std::filesystem::path log_folder(const std::filesystem::path& folder);

// ---- What is read back ----
// Opens path (flags as for open, O_NOFOLLOW and O_CLOEXEC added) and keeps it only when
// it is a regular file of a trusted owner; else an invalid Fd with errno ELOOP for a
// link, EPERM for another user's file. With O_CREAT, a file of this process's user gets
// `mode` on its descriptor, whatever the umask.
Fd open_trusted(const std::filesystem::path& path, int flags, mode_t mode = 0600);
// The owner of the entry at path (a link's own), or none when it is missing.
std::optional<uid_t> owner_of(const std::filesystem::path& path);

// ---- Locks ----
// Opens the lock file at path for this process's own use, made when missing with mode
// (0600 unless said: nobody else can take it), set on the descriptor when it is ours. A
// lock another user made is never waited on: the administrator removes it and makes its
// own, others get an invalid Fd (errno EPERM).
Fd open_lock(const std::filesystem::path& path, mode_t mode = 0600);
// Takes flock operation op (LOCK_EX or LOCK_SH) on fd within timeout_ms (scaled;
// INFINITE waits without bound). False with errno ETIMEDOUT when it passed.
bool lock_within(int fd, int op, DWORD timeout_ms);
// The bound on a wait for a lock of the machine root that a peer holds for one change.
constexpr DWORD kLockWaitMs = 30000;

}  // namespace plat::boundary
