/*
 * Decides who may connect, gives files and folders their group and mode, opens files that are read
 * back, and takes file locks with a bound on the wait. Admission and modes depend on the service
 * group, which is looked up once and kept; without it everything falls back to the owner alone.
 * Files are opened first and then checked and changed through the descriptor, so the answer holds
 * for the file in hand even if the path comes to name another. The functions at the end offer some
 * of this to the rest of plat.
 */
#include "boundary.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/base.h"

namespace fs = std::filesystem;

namespace plat::boundary {

// ---- Who may connect ----

std::string service_group_name() {
    const char* v = std::getenv("PLATFORM_SERVICE_GROUP");
    return v && *v ? std::string(v) : std::string("vellicor");
}

std::optional<gid_t> service_group() {
    static const std::optional<gid_t> gid = []() -> std::optional<gid_t> {
        const std::string name = service_group_name();
        std::vector<char> buffer(16384);
        group g{};
        group* found = nullptr;
        // ERANGE means the buffer is too small for the group's entry, so it doubles, from 16384 to
        // 32768 and on. Any other failure leaves found null and counts as no group.
        while (::getgrnam_r(name.c_str(), &g, buffer.data(), buffer.size(), &found) == ERANGE)
            buffer.resize(buffer.size() * 2);
        if (!found) return std::nullopt;
        return found->gr_gid;
    }();
    return gid;
}

std::vector<gid_t> groups_of_user(uid_t uid, gid_t gid) {
    // Starts with the primary group, so a user the database does not know still has that one.
    std::vector<gid_t> groups{gid};
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    while (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (found == nullptr) return groups;
    int count = 32;
    groups.resize(static_cast<std::size_t>(count));
    // When the list does not fit, count comes back as the number needed: for a user in 40 groups
    // the call with 32 fails and the next one fits.
    while (::getgrouplist(pw.pw_name, gid, groups.data(), &count) < 0)
        groups.resize(static_cast<std::size_t>(count));
    groups.resize(static_cast<std::size_t>(count));
    return groups;
}

bool admits(uid_t server_uid, uid_t uid, gid_t gid) {
    // Settled before the group is looked at, so the administrator and the server's own user get in
    // even where the service group does not exist.
    if (uid == 0 || uid == server_uid) return true;
    const std::optional<gid_t> group = service_group();
    if (!group) return false;
    const std::vector<gid_t> groups = groups_of_user(uid, gid);
    return std::find(groups.begin(), groups.end(), *group) != groups.end();
}

bool trusted_owner(uid_t owner) {
    return owner == 0 || owner == ::geteuid();
}

// ---- Modes ----

mode_t shared_file_mode() {
    return service_group() ? 0660 : 0600;
}

mode_t shared_folder_mode() {
    return service_group() ? 03770 : 0700;
}

mode_t log_file_mode() {
    return service_group() ? 0640 : 0600;
}

mode_t log_folder_mode() {
    return service_group() ? 02750 : 0700;
}

namespace {

// Sets owner and group first and the mode last, since a change of owner can clear the setgid bit.
// Returns false without touching anything when the entry belongs to another user and may not be
// taken over.
bool give_mode(int fd, mode_t grouped, bool take_over_folder) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    const uid_t self = ::geteuid();
    // Only the administrator takes over, and only when the caller asked for it; share asks for
    // folders and not for files.
    if (st.st_uid != self && !(take_over_folder && self == 0)) return false;
    const std::optional<gid_t> group = service_group();
    // Without the group, or when this user may not give it (not a member), the owner's
    // own group goes with owner-only bits.
    const bool with_group = group && ::fchown(fd, self, *group) == 0;
    if (!with_group && st.st_uid != self && ::fchown(fd, self, static_cast<gid_t>(-1)) != 0)
        return false;
    // Without the group 0640 becomes 0600, and a folder asked for 02750 gets 0700.
    const mode_t owner_only = S_ISDIR(st.st_mode) ? 0700 : (grouped & 0700);
    return ::fchmod(fd, with_group ? grouped : owner_only) == 0;
}

}  // namespace

bool share(int fd, bool folder) {
    return give_mode(fd, folder ? 03770 : 0660, folder);
}

bool set_mode(int fd, mode_t grouped) {
    return give_mode(fd, grouped, false);
}

fs::path shared_folder(const std::string& relative) {
    fs::path at = plat::machine_root();
    for (const fs::path& part : fs::path(relative)) {
        // Dots are dropped, not followed: "x/../../y" becomes x/y below the root.
        if (part.empty() || part == "." || part == "..") continue;
        at /= part;
        ::mkdir(at.c_str(), 0700);  // shared below, once it is known to be a folder
        // A link or a plain file under this name does not open as a folder, so its mode is not
        // touched.
        Fd dir(::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir) share(dir.get(), true);
    }
    return at;
}

fs::path log_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    // Remembers whether this call made the folder. One that was there before and lies outside the
    // machine root is returned with its mode unchanged, as other programs may use it.
    const bool made = ::mkdir(folder.c_str(), 0700) == 0;  // opened to the group below
    const fs::path root = fs::weakly_canonical(plat::machine_root(), ec);
    const fs::path at = fs::weakly_canonical(folder, ec);
    // Compares whole path parts, so /r/ab does not count as inside /r/a. Both paths have had their
    // links resolved before.
    const bool in_root =
        !ec && std::mismatch(root.begin(), root.end(), at.begin(), at.end()).first == root.end();
    if (!made && !in_root) return folder;
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir) give_mode(dir.get(), 02750, false);
    return folder;
}

// ---- What is read back ----

Fd open_trusted(const fs::path& path, int flags, mode_t mode) {
    Fd f(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!f) return Fd();
    struct stat st {};
    if (::fstat(f.get(), &st) != 0) return Fd();
    // Asked of the open descriptor, so swapping the path after the open changes nothing.
    if (!S_ISREG(st.st_mode) || !trusted_owner(st.st_uid)) {
        errno = EPERM;
        return Fd();
    }
    // A file this process may have made takes its mode from here, not from the umask.
    if ((flags & O_CREAT) != 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) != mode &&
        ::fchmod(f.get(), mode) != 0)
        return Fd();
    return f;
}

std::optional<uid_t> owner_of(const fs::path& path) {
    struct stat st {};
    // Any failure gives none, not only a missing entry.
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_uid;
}

// ---- Locks ----

Fd open_lock(const fs::path& path, mode_t mode) {
    // The second try is for the administrator, after another user's file was removed. If a foreign
    // file is there yet again, the call gives up with EPERM instead of going round for ever.
    for (int tries = 0; tries < 2; ++tries) {
        Fd f(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode));
        // A lock this user may read but not write is opened for reading, which is enough for
        // flock.
        if (!f && errno == EACCES) f.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!f) return Fd();
        struct stat st {};
        if (::fstat(f.get(), &st) != 0) return Fd();
        if (st.st_uid == ::geteuid()) {
            // Corrects both a new file narrowed by the umask and an older one that was left too
            // open, such as 0666 where 0600 is asked.
            if ((st.st_mode & 07777) != mode) ::fchmod(f.get(), mode);
            return f;
        }
        if (st.st_uid == 0) return f;  // the administrator's lock, opened to us on purpose
        // Another user's file could be held for ever: never wait on it.
        if (::geteuid() != 0) {
            errno = EPERM;
            return Fd();
        }
        ::unlink(path.c_str());
    }
    errno = EPERM;
    return Fd();
}

// Tries at least once, whatever the bound, and looks at the clock only after a failed try. The
// pauses go 1, 2, 4, 8, 16, 32 and then 50 ms, so a wait can pass its bound by about one pause.
bool lock_within(int fd, int op, DWORD timeout_ms) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(plat::scaled_ms(timeout_ms));
    // flock has no time-out: it is tried at growing intervals (1 ms up to 50 ms), so an
    // uncontended lock costs one call and a held one a few calls a second.
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (::flock(fd, op | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        // With a bound of 0 errno stays EWOULDBLOCK, so a caller can tell a lock that is held now
        // from a wait that ran out, which gives ETIMEDOUT.
        if (errno != EWOULDBLOCK || timeout_ms == 0) return false;
        // INFINITE is tested by itself because the deadline worked out from it is still a finite
        // time.
        if (timeout_ms != INFINITE && std::chrono::steady_clock::now() >= deadline) {
            errno = ETIMEDOUT;
            return false;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

}  // namespace plat::boundary

namespace plat {

std::filesystem::path make_log_folder(const std::filesystem::path& folder) {
    return boundary::log_folder(folder);
}

int open_trusted_file(const std::filesystem::path& path, int flags) {
    // Hands the descriptor over: from here the caller has to close it.
    return boundary::open_trusted(path, flags).release();
}

bool set_log_file_mode(int fd) {
    // Gives 0600 where there is no service group, and false when the file belongs to another user.
    return boundary::set_mode(fd, 0640);
}

}  // namespace plat
