// The platform calls Fenwick makes beyond keyboard input: the event log, the shell's
// path test and code-page conversion. They are reached through namespace sys; until the
// io and text areas of the platform layer are present, a private stand-in serves.
#pragma once

#include <filesystem>

#include "platform/base.h"
#include "platform/input.h"

#if __has_include("platform/io.h") && __has_include("platform/text.h")
#include "platform/io.h"
#include "platform/text.h"
#define FENWICK_PLATFORM_STANDIN 0

namespace fenwick::sys {
using ::DeregisterEventSource;
using ::MultiByteToWideChar;
using ::PathFileExistsW;
using ::RegisterEventSourceW;
using ::ReportEventW;
inline std::filesystem::path ToFsPath(const WCHAR* path) {
    return plat::to_fs_path(path);
}
}  // namespace fenwick::sys

#else
#define FENWICK_PLATFORM_STANDIN 1

inline constexpr UINT CP_ACP = 0;
inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
inline constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
using PSID = void*;

namespace fenwick::sys {
HANDLE RegisterEventSourceW(LPCWSTR server, LPCWSTR source);
BOOL ReportEventW(HANDLE log, WORD type, WORD category, DWORD id, PSID sid, WORD count,
                  DWORD dataSize, LPCWSTR* strings, LPVOID data);
BOOL DeregisterEventSource(HANDLE log);
// CP_ACP is UTF-8 (invalid bytes become U+FFFD unless MB_ERR_INVALID_CHARS); 1252.
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* bytes, int count, WCHAR* out,
                        int capacity);
BOOL PathFileExistsW(LPCWSTR path);
std::filesystem::path ToFsPath(const WCHAR* path);
}  // namespace fenwick::sys

#endif
