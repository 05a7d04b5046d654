// Helpers shared by the sources of the io area (not part of the public interface).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/io.h"
#include "platform/text.h"

namespace plat::io {

using plat::fail;
using plat::to_utf16;
using plat::to_utf8;
// True when s is valid UTF-8 (so that its UTF-16 form converts back to the same bytes).
inline bool valid_utf8(std::string_view s) {
    return to_utf8(to_utf16(s)) == s;
}

inline std::u16string_view wview(LPCWSTR s) {
    return s ? std::u16string_view(s) : std::u16string_view();
}

// Names compared as the platform's file system does: ignoring case.
bool same_name(std::u16string_view a, std::u16string_view b);

// The Windows error for an errno value of a file operation.
DWORD error_from_errno(int err);

// A file-system path from a caller's path, or nullopt with the last error set:
// null/empty, drive-qualified, UNC, device and malformed paths are refused.
std::optional<std::filesystem::path> resolve(std::u16string_view path);
std::optional<std::filesystem::path> resolve(LPCWSTR path);

// A UTF-8 argument of an "...A" function as the argument of its "...W" form.
class Wide {
public:
    explicit Wide(LPCSTR s) : null_(!s) {
        if (s) text_ = to_utf16(s);
    }
    operator LPCWSTR() const { return null_ ? nullptr : text_.c_str(); }

private:
    bool null_;
    std::u16string text_;
};

// CreateFile of a "\\.\" or "\\?\" path: the registered opener, or ERROR_FILE_NOT_FOUND.
HANDLE open_device(std::u16string_view path, DWORD access, DWORD share, DWORD creation,
                   DWORD flags);

// For a path that does not exist: ERROR_PATH_NOT_FOUND when its folder is missing too,
// else ERROR_FILE_NOT_FOUND.
DWORD missing_error(const std::filesystem::path& p);

// The failure of a BOOL call with the error of errno, or with the error of errno for a
// call on path p (missing_error when it does not exist).
inline BOOL fail_errno() {
    return fail(error_from_errno(errno));
}
inline BOOL fail_path(const std::filesystem::path& p) {
    return fail(errno == ENOENT ? missing_error(p) : error_from_errno(errno));
}

// File status: statx of a path (following links) or of an open descriptor; false with
// errno set on failure.
bool stat_path(const std::filesystem::path& p, struct statx& st);
bool stat_fd(int fd, struct statx& st);
// Windows attributes, times and size of a status.
DWORD attributes_of(const struct statx& st);
FILETIME filetime_of(const struct statx_timestamp& ts);
FILETIME creation_time_of(const struct statx& st);
// The status as a find record / attribute record (name left alone).
void fill_attribute_data(const struct statx& st, WIN32_FILE_ATTRIBUTE_DATA& out);

// Copies text and its terminator into buf of n units when it fits and returns its
// length; otherwise returns the units needed including the terminator.
template <class Ch>
DWORD copy_out(std::basic_string_view<Ch> text, Ch* buf, DWORD n) {
    if (!buf || text.size() + 1 > n) return static_cast<DWORD>(text.size() + 1);
    std::memcpy(buf, text.data(), text.size() * sizeof(Ch));
    buf[text.size()] = Ch{};
    return static_cast<DWORD>(text.size());
}

}  // namespace plat::io
