// Files opened with a caller's rights, and the process's own private folders.
//
// The kernel checks a file's permissions against the calling thread's file-system ids
// and supplementary groups, and these are per thread: the raw system calls change only
// the thread that makes them. (The C library's setgroups, setuid and their kin change
// every thread of the process, so they are never used here.) Taking a caller's rights
// sets the groups first, then the group id, then the user id; giving them back goes the
// other way, so that the thread never holds a mix that grants more than either side. A
// file-system user id other than 0 also drops the capabilities that pass permission
// bits; the kernel gives them back with the id.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "../boundary/boundary.h"
#include "../pipes/local.h"
#include "internal.h"
#include "platform/comchannel.h"

namespace plat {

namespace {

namespace fs = std::filesystem;

constexpr long kKeep = -1;  // setfsuid / setfsgid: change nothing, return the current id

long set_fsuid(long uid) {
    return ::syscall(SYS_setfsuid, uid);
}
long set_fsgid(long gid) {
    return ::syscall(SYS_setfsgid, gid);
}
bool set_thread_groups(const std::vector<gid_t>& groups) {
    return ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}
std::vector<gid_t> thread_groups() {
    const int n = ::getgroups(0, nullptr);  // a plain system call: this thread's groups
    std::vector<gid_t> groups(static_cast<std::size_t>(n > 0 ? n : 0));
    const int got = n > 0 ? ::getgroups(n, groups.data()) : 0;
    groups.resize(static_cast<std::size_t>(got > 0 ? got : 0));
    return groups;
}

}  // namespace

struct CallerFileRights::Saved {
    long fsuid = 0;
    long fsgid = 0;
    std::vector<gid_t> groups;
    bool groupsSet = false;
    bool fsgidSet = false;
    bool fsuidSet = false;
};

CallerFileRights::CallerFileRights() {
    const std::optional<com::CallerIdentity> caller = com::current_caller();
    take(caller ? &*caller : nullptr);
}

CallerFileRights::CallerFileRights(const com::CallerIdentity* caller) {
    take(caller);
}

void CallerFileRights::take(const com::CallerIdentity* caller) {
    if (caller == nullptr || caller->uid == ::geteuid()) return;  // our own rights serve
    held_ = false;
    saved_ = std::make_unique<Saved>();
    Saved& s = *saved_;
    s.fsuid = set_fsuid(kKeep);
    s.fsgid = set_fsgid(kKeep);
    s.groups = thread_groups();
    s.groupsSet = set_thread_groups(plat::boundary::groups_of_user(caller->uid, caller->gid));
    if (!s.groupsSet) return;
    set_fsgid(caller->gid);
    s.fsgidSet = set_fsgid(kKeep) == static_cast<long>(caller->gid);
    if (!s.fsgidSet) return;
    set_fsuid(caller->uid);
    s.fsuidSet = set_fsuid(kKeep) == static_cast<long>(caller->uid);
    held_ = s.fsuidSet;
}

CallerFileRights::~CallerFileRights() {
    if (!saved_) return;
    const Saved& s = *saved_;
    if (s.fsuidSet) set_fsuid(s.fsuid);
    if (s.fsgidSet) set_fsgid(s.fsgid);
    if (s.groupsSet) set_thread_groups(s.groups);
}

// ---- Private folders ----------------------------------------------------------------------

namespace {

bool owned_by_us(const struct stat& st) {
    return st.st_uid == ::geteuid();
}

// A folder that nobody but us (or the administrator) can rename entries of.
bool holds_safely(const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

}  // namespace

bool make_private_folder(std::string_view path) {
    const fs::path folder = to_fs_path(path).lexically_normal();
    const fs::path target = folder.has_filename() ? folder : folder.parent_path();
    if (target.empty()) return fail(ERROR_INVALID_PARAMETER);
    const bool made = ::mkdir(target.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return fail(io::error_from_errno(errno));
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !owned_by_us(st) ||
        (st.st_mode & 07777) != 0700 || !holds_safely(target.parent_path()))
        return fail(ERROR_ACCESS_DENIED);
    SetLastError(made ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
    return true;
}

std::string private_temp_path() {
    const fs::path folder = machine_root() / "temp";
    if (!make_private_folder(folder.string())) return {};
    return to_win_path_utf8(folder) + "\\";
}

}  // namespace plat
