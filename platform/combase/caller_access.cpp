// What another user could write. The permission bits are read as the kernel applies them
// to that user (owner, else one of the user's groups, else everyone); the folders above
// the path are taken as they really are, links followed, so that "a/../b" or a linked
// folder is judged where it leads.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "../boundary/boundary.h"
#include "../pipes/local.h"
#include "platform/comchannel.h"
#include "platform/io.h"

namespace plat::com {

namespace {

namespace fs = std::filesystem;

struct User {
    uid_t uid = 0;
    std::vector<gid_t> groups;
};

User this_process() {
    User u;
    u.uid = ::geteuid();
    u.groups.push_back(::getegid());
    const int n = ::getgroups(0, nullptr);
    if (n > 0) {
        std::vector<gid_t> more(static_cast<std::size_t>(n));
        const int got = ::getgroups(n, more.data());
        if (got > 0) u.groups.insert(u.groups.end(), more.begin(), more.begin() + got);
    }
    return u;
}

User from_identity(const CallerIdentity& id) {
    return User{id.uid, plat::boundary::groups_of_user(id.uid, id.gid)};
}

// bits: 4 read, 2 write, 1 search.
bool allowed(const User& u, const struct stat& st, unsigned bits) {
    if (u.uid == 0) return true;
    unsigned granted = st.st_mode & 07;
    if (st.st_uid == u.uid) {
        granted = (st.st_mode >> 6) & 07;
    } else if (std::find(u.groups.begin(), u.groups.end(), st.st_gid) != u.groups.end()) {
        granted = (st.st_mode >> 3) & 07;
    }
    return (granted & bits) == bits;
}

}  // namespace

bool may_write_path(std::string_view path, const CallerIdentity* user) {
    std::string text(path);
    while (text.size() > 1 && (text.back() == '\\' || text.back() == '/')) text.pop_back();
    if (text.empty()) return false;
    std::error_code ec;
    const fs::path target = fs::absolute(plat::to_fs_path(text), ec);
    if (ec || !target.has_filename()) return false;
    const std::string name = target.filename().string();
    if (name == "." || name == "..") return false;
    const fs::path folder = fs::canonical(target.parent_path(), ec);
    if (ec) return false;
    const User u = user != nullptr ? from_identity(*user) : this_process();

    // Every folder from the root down must be searchable.
    fs::path walked;
    for (const fs::path& part : folder) {
        walked /= part;
        struct stat st {};
        if (::stat(walked.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !allowed(u, st, 1))
            return false;
    }
    struct stat st {};
    const fs::path at = folder / name;
    if (::lstat(at.c_str(), &st) != 0) {
        // Nothing there yet: it is made in the folder above.
        return errno == ENOENT && ::stat(folder.c_str(), &st) == 0 && allowed(u, st, 2 | 1);
    }
    if (S_ISDIR(st.st_mode)) return allowed(u, st, 2 | 1);
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && allowed(u, st, 2);
}

}  // namespace plat::com
