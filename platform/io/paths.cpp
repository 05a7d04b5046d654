// Path forms, search patterns, file times and device namespaces.
#include <cerrno>
#include <mutex>
#include <vector>

#include "internal.h"

namespace fs = std::filesystem;

namespace plat::io {

// Translates between the Windows view of files and the Linux one: errno values to Windows errors,
// path spellings, statx results to attributes and FILETIMEs, and wildcard patterns to matches on
// names. A caller's path goes through resolve, which sets the last error and returns nullopt on
// refusal, or hands the path to to_fs_path. Device paths take another route: open_device looks in
// a process-wide list of prefixes, guarded by one mutex, that register_device_namespace and
// unregister_device_namespace edit. Both directions of time conversion share the tick constants,
// and prefix lookup and pattern matching share fold, so letter case is treated alike.
DWORD error_from_errno(int err) {
    switch (err) {
        case 0:
            return NO_ERROR;
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
        case ETXTBSY:
            return ERROR_ACCESS_DENIED;
        case EEXIST:
            return ERROR_FILE_EXISTS;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return ERROR_DISK_FULL;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case ENOTEMPTY:
            return ERROR_DIR_NOT_EMPTY;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case ELOOP:
            return ERROR_INVALID_NAME;
        case EXDEV:
            return ERROR_NOT_SAME_DEVICE;
        case EBUSY:
            return ERROR_BUSY;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case ENODEV:
        case ENXIO:
            return ERROR_DEV_NOT_EXIST;
        default:
            return ERROR_GEN_FAILURE;
    }
}

namespace {

bool is_sep(char16_t c) {
    return c == u'\\' || c == u'/';
}

bool is_drive(std::u16string_view p) {
    return p.size() >= 2 && p[1] == u':' &&
           ((p[0] >= u'A' && p[0] <= u'Z') || (p[0] >= u'a' && p[0] <= u'z'));
}

}  // namespace

std::optional<fs::path> resolve(std::u16string_view p) {
    if (p.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return std::nullopt;
    }
    // Tested before the character loop below, which would otherwise refuse "C:\x" for its colon
    // and report ERROR_INVALID_NAME instead of ERROR_PATH_NOT_FOUND.
    if (is_drive(p)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return std::nullopt;
    }
    if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1])) {
        // Device namespaces are reached through CreateFile only; UNC paths name nothing.
        if (plat::is_device_path(p)) {
            // is_device_path guarantees four units, so substr(4) cannot throw. "\\?\C:\x" leaves
            // "C:\x" and reports the same error as the plain drive path.
            SetLastError(is_drive(p.substr(4)) ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);
        } else {
            SetLastError(ERROR_BAD_NETPATH);
        }
        return std::nullopt;
    }
    // Linux accepts nearly all of these characters in names, so they must be refused here. The
    // control range includes zero: an embedded one would cut the path short once it is passed on
    // through c_str(). Separators pass, so "\a\b" and "a\b" are both accepted.
    for (char16_t c : p) {
        if (c < 0x20 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|' ||
            c == u'?' || c == u'*') {
            SetLastError(ERROR_INVALID_NAME);
            return std::nullopt;
        }
    }
    return plat::to_fs_path(p);
}

std::optional<fs::path> resolve(LPCWSTR p) {
    return resolve(wview(p));
}

DWORD missing_error(const fs::path& p) {
    fs::path parent = p.parent_path();
    // A bare relative name has no parent part; its folder is the current directory, so only the
    // file can be missing.
    if (parent.empty()) return ERROR_FILE_NOT_FOUND;
    struct statx st;
    return stat_path(parent, st) && S_ISDIR(st.stx_mode) ? ERROR_FILE_NOT_FOUND
                                                         : ERROR_PATH_NOT_FOUND;
}

bool stat_path(const fs::path& p, struct statx& st) {
    return ::statx(AT_FDCWD, p.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME,
                   &st) == 0;
}

bool stat_fd(int fd, struct statx& st) {
    // With AT_EMPTY_PATH the empty name makes statx report on fd itself rather than on a name
    // below it.
    return ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME,
                   &st) == 0;
}

DWORD attributes_of(const struct statx& st) {
    // Returns before the write-bit test, so a directory is never reported as read-only, whatever
    // its mode.
    if (S_ISDIR(st.stx_mode)) return FILE_ATTRIBUTE_DIRECTORY;
    DWORD a = FILE_ATTRIBUTE_ARCHIVE;
    // Only the owner's write bit counts, not whether this process may write: mode 0444 gives
    // ARCHIVE and READONLY, mode 0644 just ARCHIVE.
    if (!(st.stx_mode & S_IWUSR)) a |= FILE_ATTRIBUTE_READONLY;
    return a;
}

namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kEpochDelta = 11'644'473'600LL * kTicksPerSecond;  // 1601 -> 1970

// Ticks are 100 ns units since 1601. Anything earlier is clamped to 0, as a negative count would
// turn into a huge date when made unsigned. The Unix epoch, 116444736000000000 ticks, splits into
// high 0x019DB1DE and low 0xD53E8000.
FILETIME from_ticks(std::int64_t ticks) {
    if (ticks < 0) ticks = 0;
    auto u = static_cast<std::uint64_t>(ticks);
    return FILETIME{static_cast<DWORD>(u & 0xFFFFFFFFu), static_cast<DWORD>(u >> 32)};
}

}  // namespace

// The nanoseconds count forward even before 1970: half a second before the epoch is tv_sec -1 and
// tv_nsec 500000000, giving -10000000 + 5000000 = -5000000 ticks before the delta is added.
FILETIME filetime_of(const struct statx_timestamp& ts) {
    return from_ticks(ts.tv_sec * kTicksPerSecond + ts.tv_nsec / 100 + kEpochDelta);
}

FILETIME creation_time_of(const struct statx& st) {
    // Not every file system records a birth time; stx_mask tells whether the kernel filled it in.
    // The fallback is the time of the last status change, which moves when, for example, the mode
    // is changed.
    return filetime_of((st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_ctime);
}

void fill_attribute_data(const struct statx& st, WIN32_FILE_ATTRIBUTE_DATA& out) {
    out.dwFileAttributes = attributes_of(st);
    out.ftCreationTime = creation_time_of(st);
    out.ftLastAccessTime = filetime_of(st.stx_atime);
    out.ftLastWriteTime = filetime_of(st.stx_mtime);
    // A directory has a size on Linux, but it is reported as 0 here. A 5 GiB file gives high 1 and
    // low 0x40000000.
    std::uint64_t size = S_ISDIR(st.stx_mode) ? 0 : st.stx_size;
    out.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    out.nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
}

}  // namespace plat::io

namespace plat {

fs::path to_fs_path(std::u16string_view path) {
    std::u16string s(path);
    for (auto& c : s) {
        if (c == u'\\') c = u'/';
    }
    return fs::path(to_utf8(s));
}

fs::path to_fs_path(std::string_view utf8_path) {
    std::string s(utf8_path);
    // Working on bytes is enough: all bytes of a multi-byte UTF-8 character are 0x80 or above, so
    // none can be mistaken for a backslash.
    for (auto& c : s) {
        if (c == '\\') c = '/';
    }
    return fs::path(s);
}

std::u16string to_win_path(const fs::path& path) {
    std::u16string s = to_utf16(path.native());
    for (auto& c : s) {
        if (c == u'/') c = u'\\';
    }
    return s;
}

std::string to_win_path_utf8(const fs::path& path) {
    std::string s = path.native();
    for (auto& c : s) {
        if (c == '/') c = '\\';
    }
    return s;
}

// Either separator is accepted in each place, so "//./x" counts too. Callers rely on the length
// test when they index the first four units or take substr(4).
bool is_device_path(std::u16string_view p) {
    return p.size() >= 4 && io::is_sep(p[0]) && io::is_sep(p[1]) &&
           (p[2] == u'.' || p[2] == u'?') && io::is_sep(p[3]);
}

namespace {

char16_t fold(char16_t c) {
    return upcase16(c);
}

bool ends_with_ci(std::u16string_view s, std::u16string_view suffix) {
    if (s.size() < suffix.size()) return false;
    auto tail = s.substr(s.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        if (fold(tail[i]) != fold(suffix[i])) return false;
    }
    return true;
}

bool starts_with_ci(std::u16string_view s, std::u16string_view prefix) {
    // Cutting s to the prefix's length first turns the suffix test into a comparison of the whole
    // piece.
    return s.size() >= prefix.size() && ends_with_ci(s.substr(0, prefix.size()), prefix);
}

}  // namespace

bool io::same_name(std::u16string_view a, std::u16string_view b) {
    return iequals16(a, b);
}

namespace {

// Pattern tokens after the Windows translation of '*', '?' and '.'.
enum class Tok : char16_t { Star, DosStar, DosQm, DosDot, Lit };
struct Token {
    Tok kind;
    char16_t ch;
};

std::vector<Token> translate(std::u16string_view p) {
    std::vector<Token> t;
    // Untranslated, "*.*" would be a special case of the dot rules below; as "*" it plainly
    // matches every name, with or without a dot.
    if (p == u"*.*") p = u"*";
    for (std::size_t i = 0; i < p.size(); ++i) {
        char16_t c = p[i];
        // Zero stands for the end of the pattern. The kind of a '*' or '.' depends on this
        // following character: "*.txt" becomes DosStar and four literals, while "*." becomes
        // DosStar and DosDot.
        char16_t next = i + 1 < p.size() ? p[i + 1] : 0;
        if (c == u'*') {
            t.push_back({next == u'.' ? Tok::DosStar : Tok::Star, 0});
        } else if (c == u'?') {
            t.push_back({Tok::DosQm, 0});
        } else if (c == u'.' && (next == 0 || next == u'?' || next == u'*')) {
            t.push_back({Tok::DosDot, 0});
        } else {
            t.push_back({Tok::Lit, fold(c)});
        }
    }
    return t;
}

}  // namespace

// Runs all possible matches side by side, one token at a time, so there is no backtracking. An
// empty pattern matches only an empty name.
bool match_file_pattern(std::u16string_view pattern, std::u16string_view name) {
    const auto toks = translate(pattern);
    const std::size_t n = name.size(), m = toks.size();
    const std::size_t last_dot = name.rfind(u'.');
    // reach[j]: the name positions at which token j may start.
    std::vector<std::vector<bool>> reach(m + 1, std::vector<bool>(n + 1, false));
    reach[0][0] = true;
    for (std::size_t j = 0; j < m; ++j) {
        const Token& t = toks[j];
        for (std::size_t i = 0; i <= n; ++i) {
            if (!reach[j][i]) continue;
            auto& next = reach[j + 1];
            switch (t.kind) {
                case Tok::Lit:
                    if (i < n && fold(name[i]) == t.ch) next[i + 1] = true;
                    break;
                case Tok::Star:
                    for (std::size_t k = i; k <= n; ++k) next[k] = true;
                    break;
                // With "*.txt" and "a.b.txt" the last dot is at 3, so the run may end at 0 to 3;
                // the literal dot then fits at 1 and 3, and only the one at 3 leads to a match. A
                // run that starts beyond the last dot may go to the end.
                case Tok::DosStar: {
                    // Any run that does not pass the name's last dot.
                    std::size_t end =
                        (last_dot != std::u16string_view::npos && last_dot >= i) ? last_dot : n;
                    for (std::size_t k = i; k <= end; ++k) next[k] = true;
                    break;
                }
                case Tok::DosQm:
                    // One character; at a dot or the end it matches nothing.
                    if (i < n && name[i] != u'.') {
                        next[i + 1] = true;
                    } else {
                        next[i] = true;
                    }
                    break;
                case Tok::DosDot:
                    // A dot, or nothing at the end of the name.
                    if (i < n && name[i] == u'.') next[i + 1] = true;
                    // This lets "*." match "abc", whose end DosStar can reach, but not "a.b",
                    // where DosStar stops at the dot and "b" is left over.
                    if (i == n) next[i] = true;
                    break;
            }
        }
    }
    return reach[m][n];
}

// The suffix is found in any case and the stem keeps its own: "Foo.DLL" becomes "Foo.so". Other
// names come back unchanged; adding a missing extension is left to the caller.
std::u16string library_file_name(std::u16string_view name) {
    if (!ends_with_ci(name, u".dll")) return std::u16string(name);
    std::u16string s(name.substr(0, name.size() - 4));
    s += u".so";
    return s;
}

FILETIME to_filetime(std::chrono::system_clock::time_point t) {
    auto ticks =
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100 +
        io::kEpochDelta;
    return io::from_ticks(ticks);
}

std::chrono::system_clock::time_point from_filetime(const FILETIME& ft) {
    // The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    auto ticks = static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                                           ft.dwLowDateTime);
    auto ns = std::chrono::nanoseconds((ticks - io::kEpochDelta) * 100);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(ns));
}

// ---- Device namespaces ---------------------------------------------------------

namespace {

struct Namespace {
    std::u16string prefix;
    // Shared so that open_device can keep an opener alive during a call while another thread
    // replaces or removes the entry.
    std::shared_ptr<DeviceOpener> opener;
};

struct Namespaces {
    std::mutex mutex;
    std::vector<Namespace> list;
};

Namespaces& namespaces() {
    static auto* n = new Namespaces;  // never destroyed: openers may run at exit
    return *n;
}

// "\\.\" paths use '\' throughout; "\\?\" paths are taken literally after the prefix.
std::u16string normalise_device_path(std::u16string_view p) {
    std::u16string s(p);
    // The caller must pass at least four units; these writes do not check the length.
    s[0] = s[1] = s[3] = u'\\';
    if (s[2] == u'.') {
        for (auto& c : s) {
            if (c == u'/') c = u'\\';
        }
    }
    return s;
}

}  // namespace

void register_device_namespace(std::u16string prefix, DeviceOpener opener) {
    if (is_device_path(prefix)) prefix = normalise_device_path(prefix);
    auto& ns = namespaces();
    std::lock_guard lock(ns.mutex);
    auto shared = std::make_shared<DeviceOpener>(std::move(opener));
    for (auto& n : ns.list) {
        // Equal length plus a matching start means the same prefix apart from case. Replacing it
        // keeps prefixes unique, so two entries of one length can't both match a path.
        if (n.prefix.size() == prefix.size() && starts_with_ci(n.prefix, prefix)) {
            n.opener = std::move(shared);
            return;
        }
    }
    ns.list.push_back({std::move(prefix), std::move(shared)});
}

// Removes the entry for later lookups only: an opener already picked by open_device may still be
// running on another thread when this returns. An unknown prefix is ignored.
void unregister_device_namespace(std::u16string_view prefix) {
    std::u16string key(prefix);
    if (is_device_path(key)) key = normalise_device_path(key);
    auto& ns = namespaces();
    std::lock_guard lock(ns.mutex);
    std::erase_if(ns.list, [&](const Namespace& n) {
        return n.prefix.size() == key.size() && starts_with_ci(n.prefix, key);
    });
}

namespace io {

HANDLE open_device(std::u16string_view path, DWORD access, DWORD share, DWORD creation,
                   DWORD flags) {
    std::u16string p = normalise_device_path(path);
    std::shared_ptr<DeviceOpener> opener;
    {
        auto& ns = namespaces();
        std::lock_guard lock(ns.mutex);
        std::size_t best = 0;
        for (auto& n : ns.list) {
            // The longest matching prefix wins, whatever the order of registration: "\\.\pipe\x"
            // goes to "\\.\pipe\" (9 units) rather than "\\.\" (4 units).
            if (n.prefix.size() > best && starts_with_ci(p, n.prefix)) {
                best = n.prefix.size();
                opener = n.opener;
            }
        }
    }
    if (!opener) {
        SetLastError(is_drive(std::u16string_view(p).substr(4)) ? ERROR_PATH_NOT_FOUND
                                                                : ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Called after the lock is released, so an opener may itself open devices or change the list
    // without deadlock. It receives the whole normalised path, prefix included.
    return (*opener)(p, access, share, creation, flags);
}

}  // namespace io

BOOL IoObject::flush() {
    return fail(ERROR_INVALID_FUNCTION);
}

}  // namespace plat
