// Private stand-in for the platform's event log, path test and code pages, used only
// while those areas of the platform layer are absent. Events go to one line each in
// "fenwick-events.log" under the machine root: source, type, category, id and the
// string, tab-separated, with CR and LF written as \r and \n.
#include "Platform.h"

#if FENWICK_PLATFORM_STANDIN

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

namespace fenwick::sys {

namespace {

std::string Utf8(const WCHAR* s) {
    std::string out;
    for (; s && *s; ++s) {
        unsigned c = *s;
        if (c >= 0xD800 && c <= 0xDBFF && s[1] >= 0xDC00 && s[1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[1] - 0xDC00);
            ++s;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

struct EventSource : plat::KernelObject {
    std::string name;
};

constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

}  // namespace

HANDLE RegisterEventSourceW(LPCWSTR, LPCWSTR source) {
    auto obj = std::make_shared<EventSource>();
    obj->name = Utf8(source);
    return plat::make_handle(obj);
}

BOOL ReportEventW(HANDLE log, WORD type, WORD category, DWORD id, PSID, WORD count, DWORD,
                  LPCWSTR* strings, LPVOID) {
    auto source = plat::object_as<EventSource>(log);
    if (!source) return FALSE;
    std::string line = source->name + '\t' + std::to_string(type) + '\t' +
                       std::to_string(category) + '\t' + std::to_string(id) + '\t';
    for (char c : count > 0 ? Utf8(strings[0]) : std::string()) {
        if (c == '\r') {
            line += "\\r";
        } else if (c == '\n') {
            line += "\\n";
        } else {
            line += c;
        }
    }
    line += '\n';
    const auto path = plat::machine_root() / "fenwick-events.log";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return FALSE;
    ::flock(fd, LOCK_EX);
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    return ok ? TRUE : FALSE;
}

BOOL DeregisterEventSource(HANDLE log) {
    return plat::close_handle(log) ? TRUE : FALSE;
}

int MultiByteToWideChar(UINT codePage, DWORD flags, const char* bytes, int count, WCHAR* out,
                        int capacity) {
    std::u16string units;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    if (codePage == 1252) {
        for (int i = 0; i < count; ++i) {
            units += b[i] >= 0x80 && b[i] < 0xA0 ? kCp1252High[b[i] - 0x80] : char16_t(b[i]);
        }
    } else {
        for (int i = 0; i < count;) {
            unsigned c = b[i];
            int extra = c < 0x80         ? 0
                        : (c >> 5) == 6  ? 1
                        : (c >> 4) == 14 ? 2
                        : (c >> 3) == 30 ? 3
                                         : -1;
            bool valid = extra >= 0 && i + extra < count;
            unsigned v = extra == 0 ? c : extra == 1 ? c & 0x1F : extra == 2 ? c & 0x0F : c & 0x07;
            for (int k = 1; valid && k <= extra; ++k) {
                valid = (b[i + k] & 0xC0) == 0x80;
                v = (v << 6) | (b[i + k] & 0x3F);
            }
            valid = valid && !(extra == 1 && v < 0x80) && !(extra == 2 && v < 0x800) &&
                    !(extra == 3 && (v < 0x10000 || v > 0x10FFFF)) && !(v >= 0xD800 && v <= 0xDFFF);
            if (!valid) {
                if (flags & MB_ERR_INVALID_CHARS) {
                    SetLastError(1113);
                    return 0;
                }
                units += u'\uFFFD';
                ++i;
                continue;
            }
            if (v >= 0x10000) {
                units += static_cast<char16_t>(0xD800 + ((v - 0x10000) >> 10));
                units += static_cast<char16_t>(0xDC00 + ((v - 0x10000) & 0x3FF));
            } else {
                units += static_cast<char16_t>(v);
            }
            i += extra + 1;
        }
    }
    if (capacity == 0) return static_cast<int>(units.size());
    if (static_cast<int>(units.size()) > capacity) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::copy(units.begin(), units.end(), out);
    return static_cast<int>(units.size());
}

std::filesystem::path ToFsPath(const WCHAR* path) {
    std::string p = Utf8(path);
    for (char& c : p) {
        if (c == '\\') c = '/';
    }
    return p;
}

BOOL PathFileExistsW(LPCWSTR path) {
    std::error_code ec;
    return path && *path && std::filesystem::exists(ToFsPath(path), ec) ? TRUE : FALSE;
}

}  // namespace fenwick::sys

#endif
