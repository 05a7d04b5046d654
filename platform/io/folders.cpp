// Folders: create, remove, search, temp files, current and full path names.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "internal.h"

namespace fs = std::filesystem;

namespace plat::io {
namespace {

// A finished search: the matching entries, handed out one by one.
class FindObject final : public KernelObject {
public:
    struct Entry {
        std::u16string name;
        WIN32_FILE_ATTRIBUTE_DATA data;
    };
    std::vector<Entry> entries;
    std::size_t next = 0;
};

bool is_sep(char16_t c) {
    return c == u'\\' || c == u'/';
}

// Name order of the platform's file system: by upper-cased name, "." and ".." first.
bool name_less(const std::u16string& a, const std::u16string& b) {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](char16_t x, char16_t y) { return upcase16(x) < upcase16(y); });
}

// Runs a search; narrow keeps only names that fit the "A" record.
HANDLE find_first(std::u16string_view search, bool narrow) {
    if (search.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto cut = search.find_last_of(u"\\/");
    std::u16string_view dir_part =
        cut == std::u16string_view::npos ? std::u16string_view() : search.substr(0, cut + 1);
    std::u16string_view pattern =
        cut == std::u16string_view::npos ? search : search.substr(cut + 1);
    if (pattern.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    for (char16_t c : pattern) {
        if (c < 0x20 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|') {
            SetLastError(ERROR_INVALID_NAME);
            return INVALID_HANDLE_VALUE;
        }
    }
    fs::path dir = ".";
    if (!dir_part.empty()) {
        auto resolved = resolve(dir_part);
        if (!resolved) return INVALID_HANDLE_VALUE;
        dir = *resolved;
    }
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                         : error_from_errno(errno));
        return INVALID_HANDLE_VALUE;
    }
    auto obj = std::make_shared<FindObject>();
    std::vector<std::string> names = {".", ".."};
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    for (const auto& n : names) {
        if (!valid_utf8(n) || (narrow && n.size() >= MAX_PATH)) continue;
        std::u16string wide = to_utf16(n);
        if (wide.size() >= MAX_PATH || !plat::match_file_pattern(pattern, wide)) continue;
        struct statx st;
        int flags = AT_STATX_SYNC_AS_STAT;
        if (::statx(::dirfd(d), n.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &st) != 0 &&
            ::statx(::dirfd(d), n.c_str(), flags | AT_SYMLINK_NOFOLLOW,
                    STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
            continue;  // gone meanwhile
        }
        FindObject::Entry entry{std::move(wide), {}};
        fill_attribute_data(st, entry.data);
        obj->entries.push_back(std::move(entry));
    }
    ::closedir(d);
    std::stable_sort(obj->entries.begin(), obj->entries.end(),
                     [](const FindObject::Entry& a, const FindObject::Entry& b) {
                         bool a_dot = a.name == u"." || a.name == u"..";
                         bool b_dot = b.name == u"." || b.name == u"..";
                         if (a_dot != b_dot) return a_dot;
                         if (a_dot) return a.name.size() < b.name.size();
                         return name_less(a.name, b.name);
                     });
    if (obj->entries.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return make_handle(std::move(obj));
}

template <class Data>
void fill_common(const FindObject::Entry& e, Data& out) {
    out.dwFileAttributes = e.data.dwFileAttributes;
    out.ftCreationTime = e.data.ftCreationTime;
    out.ftLastAccessTime = e.data.ftLastAccessTime;
    out.ftLastWriteTime = e.data.ftLastWriteTime;
    out.nFileSizeHigh = e.data.nFileSizeHigh;
    out.nFileSizeLow = e.data.nFileSizeLow;
    out.dwReserved0 = 0;
    out.dwReserved1 = 0;
    out.cAlternateFileName[0] = 0;
}

void fill(const FindObject::Entry& e, WIN32_FIND_DATAW& out) {
    fill_common(e, out);
    copy_out<char16_t>(e.name, out.cFileName, MAX_PATH);
}

void fill(const FindObject::Entry& e, WIN32_FIND_DATAA& out) {
    fill_common(e, out);
    copy_out<char>(to_utf8(e.name), out.cFileName, MAX_PATH);
}

template <class Data>
BOOL find_next(HANDLE h, Data* data) {
    auto obj = object_as<FindObject>(h);
    if (!obj) return fail(ERROR_INVALID_HANDLE);
    if (!data) return fail(ERROR_INVALID_PARAMETER);
    if (obj->next >= obj->entries.size()) return fail(ERROR_NO_MORE_FILES);
    fill(obj->entries[obj->next++], *data);
    return TRUE;
}

template <class Data>
HANDLE find_first_into(std::u16string_view search, Data* data) {
    if (!data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = find_first(search, std::is_same_v<Data, WIN32_FIND_DATAA>);
    if (h != INVALID_HANDLE_VALUE) find_next(h, data);
    return h;
}

fs::path temp_folder() {
    const char* env = std::getenv("TMPDIR");
    fs::path p = env && *env ? fs::path(env) : fs::path("/tmp");
    std::error_code ec;
    if (p.is_relative()) p = fs::absolute(p, ec);
    return p.lexically_normal();
}

std::u16string temp_path_text() {
    std::u16string s = to_win_path(temp_folder());
    if (s.empty() || s.back() != u'\\') s += u'\\';
    return s;
}

}  // namespace
}  // namespace plat::io

using namespace plat::io;

BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES) {
    auto path = resolve(lpPathName);
    if (!path) return FALSE;
    if (::mkdir(path->c_str(), 0777) != 0) {
        SetLastError(errno == EEXIST                       ? ERROR_ALREADY_EXISTS
                     : errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                           : error_from_errno(errno));
        return FALSE;
    }
    return TRUE;
}

BOOL CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES sa) {
    return CreateDirectoryW(Wide(lpPathName), sa);
}

BOOL RemoveDirectoryW(LPCWSTR lpPathName) {
    auto path = resolve(lpPathName);
    if (!path) return FALSE;
    struct statx st;
    if (::statx(AT_FDCWD, path->c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &st) != 0)
        return fail_path(*path);
    if (S_ISLNK(st.stx_mode)) {
        // A link to a folder is removed as the link.
        struct statx target;
        if (!stat_path(*path, target) || !S_ISDIR(target.stx_mode)) return fail(ERROR_DIRECTORY);
        if (::unlink(path->c_str()) != 0) return fail_errno();
        return TRUE;
    }
    if (!S_ISDIR(st.stx_mode)) return fail(ERROR_DIRECTORY);
    if (::rmdir(path->c_str()) != 0)
        return fail(errno == EEXIST ? ERROR_DIR_NOT_EMPTY : error_from_errno(errno));
    return TRUE;
}

BOOL RemoveDirectoryA(LPCSTR lpPathName) {
    return RemoveDirectoryW(Wide(lpPathName));
}

HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
    return find_first_into(wview(lpFileName), lpFindFileData);
}

BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
    return find_next(hFindFile, lpFindFileData);
}

HANDLE FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData) {
    std::u16string search = lpFileName ? to_utf16(lpFileName) : std::u16string();
    return find_first_into(std::u16string_view(search), lpFindFileData);
}

BOOL FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData) {
    return find_next(hFindFile, lpFindFileData);
}

BOOL FindClose(HANDLE hFindFile) {
    if (!plat::object_as<FindObject>(hFindFile) || !plat::close_handle(hFindFile))
        return fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer) {
    return copy_out<char16_t>(temp_path_text(), lpBuffer, nBufferLength);
}

DWORD GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer) {
    return copy_out<char>(to_utf8(temp_path_text()), lpBuffer, nBufferLength);
}

UINT GetTempFileNameW(LPCWSTR lpPathName, LPCWSTR lpPrefixString, UINT uUnique,
                      LPWSTR lpTempFileName) {
    if (!lpPathName || !lpTempFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string base(lpPathName);
    if (base.size() > MAX_PATH - 14) {
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return 0;
    }
    auto folder = resolve(base);
    if (!folder) return 0;
    if (!base.empty() && !is_sep(base.back())) base += u'\\';
    base += wview(lpPrefixString).substr(0, 3);
    auto name_for = [&](UINT n) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%X.TMP", n & 0xFFFF);
        return base + to_utf16(hex);
    };
    if (uUnique != 0) {
        copy_out<char16_t>(name_for(uUnique), lpTempFileName, MAX_PATH);
        return uUnique;
    }
    auto seed = static_cast<UINT>(std::chrono::steady_clock::now().time_since_epoch().count() ^
                                  static_cast<UINT>(::getpid()));
    for (UINT i = 0; i < 0xFFFF; ++i) {
        UINT n = (seed + i) % 0xFFFF + 1;  // 1..0xFFFF
        std::u16string name = name_for(n);
        fs::path p = plat::to_fs_path(name);
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            copy_out<char16_t>(name, lpTempFileName, MAX_PATH);
            return n;
        }
        if (errno != EEXIST) {
            SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_DIRECTORY
                                                             : error_from_errno(errno));
            return 0;
        }
    }
    SetLastError(ERROR_FILE_EXISTS);
    return 0;
}

DWORD GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) {
        SetLastError(error_from_errno(ec.value()));
        return 0;
    }
    return copy_out<char16_t>(plat::to_win_path(cwd), lpBuffer, nBufferLength);
}

UINT GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize) {
    return copy_out<char16_t>(plat::to_win_path(plat::machine_path("system")), lpBuffer, uSize);
}

UINT GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize) {
    return copy_out<char>(plat::to_win_path_utf8(plat::machine_path("system")), lpBuffer, uSize);
}

BOOL SetCurrentDirectoryW(LPCWSTR lpPathName) {
    auto path = resolve(lpPathName);
    if (!path) return FALSE;
    struct statx st;
    if (!stat_path(*path, st)) return fail_path(*path);
    if (!S_ISDIR(st.stx_mode)) return fail(ERROR_DIRECTORY);
    if (::chdir(path->c_str()) != 0) return fail_errno();
    return TRUE;
}

DWORD GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer,
                       LPWSTR* lpFilePart) {
    if (lpFilePart) *lpFilePart = nullptr;
    auto name = wview(lpFileName);
    if (name.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    std::u16string full;
    if (plat::is_device_path(name)) {
        full = name;
        for (auto& c : full) {
            if (c == u'/') c = u'\\';
        }
    } else if (name.size() >= 2 && is_sep(name[0]) && is_sep(name[1])) {
        SetLastError(ERROR_BAD_NETPATH);
        return 0;
    } else if (name.size() >= 2 && name[1] == u':') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return 0;
    } else {
        // Lexical only, like the platform: the path need not exist.
        fs::path p = plat::to_fs_path(name);
        if (p.is_relative()) {
            std::error_code ec;
            p = fs::current_path(ec) / p;
        }
        full = plat::to_win_path(p.lexically_normal());
    }
    DWORD n = copy_out<char16_t>(full, lpBuffer, nBufferLength);
    if (n == full.size() && lpFilePart && !full.empty() && full.back() != u'\\') {
        *lpFilePart = lpBuffer + full.find_last_of(u'\\') + 1;
    }
    return n;
}

BOOL PathFileExistsW(LPCWSTR pszPath) {
    auto path = resolve(pszPath);
    if (!path) return FALSE;
    struct statx st;
    if (!stat_path(*path, st)) return fail_path(*path);
    return TRUE;
}

BOOL PathFileExistsA(LPCSTR pszPath) {
    return PathFileExistsW(Wide(pszPath));
}
