// Files, folders, paths, modules, the event log and the debugger output.
//
// Paths: both '\' and '/' separate path components; a path handed out by this layer
// (program path, temp folder, current folder, full path names) uses '\' so that code
// that splits at the last backslash works as written. Drive letters ("C:...") and UNC
// paths ("\\server\share") name nothing here and fail with ERROR_PATH_NOT_FOUND /
// ERROR_BAD_NETPATH. Paths with the device prefixes "\\.\" and "\\?\" go to openers
// that other areas register (named pipes, device interfaces).
//
// Names of files and folders are case-sensitive as on this platform; search patterns of
// FindFirstFile match case-insensitively as on Windows.
//
// "...A" functions take and return UTF-8.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base.h"
#include "platform/kernel.h"
#include "platform/types.h"

// ---- Constants ---------------------------------------------------------------
inline constexpr DWORD FILE_SHARE_READ = 0x00000001;
inline constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
inline constexpr DWORD FILE_SHARE_DELETE = 0x00000004;

inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
inline constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x00000100;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
inline constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;  // a hint, nothing more here
// A link at the path is not followed: opening it fails (ERROR_INVALID_NAME).
inline constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;

inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;
inline constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFF;
inline constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFF;

inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x00000001;
inline constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x00000002;
inline constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x00000008;

inline constexpr DWORD LOAD_WITH_ALTERED_SEARCH_PATH = 0x00000008;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR = 0x00000100;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_APPLICATION_DIR = 0x00000200;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_DEFAULT_DIRS = 0x00001000;

inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x00000002;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x00000004;

inline constexpr WORD EVENTLOG_SUCCESS = 0x0000;
inline constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
inline constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
inline constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

inline constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;

// ---- Records -----------------------------------------------------------------
struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
};
static_assert(sizeof(WIN32_FIND_DATAW) == 592);
static_assert(offsetof(WIN32_FIND_DATAW, nFileSizeHigh) == 28);
static_assert(offsetof(WIN32_FIND_DATAW, cFileName) == 44);
static_assert(offsetof(WIN32_FIND_DATAW, cAlternateFileName) == 564);
using LPWIN32_FIND_DATAW = WIN32_FIND_DATAW*;
using WIN32_FIND_DATA = WIN32_FIND_DATAW;
using LPWIN32_FIND_DATA = WIN32_FIND_DATAW*;

struct WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    CHAR cFileName[MAX_PATH];
    CHAR cAlternateFileName[14];
};
static_assert(sizeof(WIN32_FIND_DATAA) == 320);
static_assert(offsetof(WIN32_FIND_DATAA, cFileName) == 44);
using LPWIN32_FIND_DATAA = WIN32_FIND_DATAA*;

struct WIN32_FILE_ATTRIBUTE_DATA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
};
static_assert(sizeof(WIN32_FILE_ATTRIBUTE_DATA) == 36);
using LPWIN32_FILE_ATTRIBUTE_DATA = WIN32_FILE_ATTRIBUTE_DATA*;

enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard, GetFileExMaxInfoLevel };

using PLARGE_INTEGER = LARGE_INTEGER*;
using PSID = void*;
// Callers cast the result to the export's real type; void(*)() casts without warnings.
using FARPROC = void (*)();

// ---- Files -------------------------------------------------------------------
// Regular files are kernel objects: CloseHandle closes them. A folder, FIFO, socket or
// device node is not opened (ERROR_ACCESS_DENIED). Share modes are accepted and not
// enforced. FILE_FLAG_OVERLAPPED is recorded with the handle; a transfer on a
// regular file with an OVERLAPPED fails with ERROR_NOT_SUPPORTED for now.
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                     DWORD dwMoveMethod);
BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                      DWORD dwMoveMethod);
DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize);
BOOL SetEndOfFile(HANDLE hFile);
BOOL FlushFileBuffers(HANDLE hFile);
// The creation time is the file's birth time where the file system keeps one, else its
// last change; it can not be set (SetFileTime ignores it).
BOOL GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime,
                 LPFILETIME lpLastWriteTime);
BOOL SetFileTime(HANDLE hFile, const FILETIME* lpCreationTime, const FILETIME* lpLastAccessTime,
                 const FILETIME* lpLastWriteTime);

// ---- Overlapped I/O ----------------------------------------------------------------
// An overlapped operation keeps its state in its OVERLAPPED record as on Windows: Internal
// holds STATUS_PENDING while the operation runs and its NTSTATUS once it has ended,
// InternalHigh the bytes moved. hEvent (when not null) is reset when the operation starts
// and set when it ends, also when it ends within the call that started it. Once an
// operation has ended nothing touches its buffer or its record again.
inline constexpr DWORD STATUS_PENDING = 0x00000103;
inline bool HasOverlappedIoCompleted(const OVERLAPPED* lpOverlapped) {
    // Read as the completing thread writes it: atomically, seeing the bytes it set before.
    return std::atomic_ref(const_cast<OVERLAPPED*>(lpOverlapped)->Internal)
               .load(std::memory_order_acquire) != STATUS_PENDING;
}
// The result of an operation: its bytes and, when it failed, FALSE with its error. While
// it runs: ERROR_IO_INCOMPLETE, or with bWait the wait for its end (on hEvent, or without
// an event until the operation ends).
BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                         LPDWORD lpNumberOfBytesTransferred, BOOL bWait);
// Cancels the operations that the calling thread started on hFile: each ends with
// ERROR_OPERATION_ABORTED (one that has gone too far to be taken back ends as it would
// have). TRUE also when none was running.
BOOL CancelIo(HANDLE hFile);
// Cancels one operation (lpOverlapped), or with null every operation on hFile, of any
// thread. ERROR_NOT_FOUND when no such operation was running.
BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);

BOOL DeleteFileW(LPCWSTR lpFileName);
BOOL DeleteFileA(LPCSTR lpFileName);
BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags);
BOOL MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName);
BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists);

// Attributes: DIRECTORY; READONLY is the owner write bit of a file; a regular file always
// carries ARCHIVE. SetFileAttributes changes only READONLY (of files).
DWORD GetFileAttributesW(LPCWSTR lpFileName);
DWORD GetFileAttributesA(LPCSTR lpFileName);
BOOL GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId,
                          LPVOID lpFileInformation);
BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes);
BOOL SetFileAttributesA(LPCSTR lpFileName, DWORD dwFileAttributes);

// ---- Folders -----------------------------------------------------------------
BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
BOOL CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
BOOL RemoveDirectoryW(LPCWSTR lpPathName);
BOOL RemoveDirectoryA(LPCSTR lpPathName);

// Entries come sorted by name, "." and ".." first where the pattern admits them.
HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData);
BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData);
HANDLE FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData);
BOOL FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData);
BOOL FindClose(HANDLE hFindFile);

// The process's temp folder ($TMPDIR, else /tmp), with a trailing separator.
DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer);
DWORD GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer);
UINT GetTempFileNameW(LPCWSTR lpPathName, LPCWSTR lpPrefixString, UINT uUnique,
                      LPWSTR lpTempFileName);
DWORD GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer);
// The system folder: "system" under the machine root, made on first use, without a
// trailing separator. Data files that the system's components read from the system
// folder are installed there.
UINT GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize);
UINT GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize);
BOOL SetCurrentDirectoryW(LPCWSTR lpPathName);
DWORD GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer,
                       LPWSTR* lpFilePart);
// True for an existing file or folder.
BOOL PathFileExistsW(LPCWSTR pszPath);
BOOL PathFileExistsA(LPCSTR pszPath);

// ---- Modules -----------------------------------------------------------------
// A name ending in ".dll" (any case) stands for the same name ending in ".so"; a name
// without extension gets ".so". A name without a separator is looked for in the
// program's folder first, then along the loader's search path. One module handle per
// loaded library, reference counted; a handle value is never given to another library.
HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
HMODULE LoadLibraryA(LPCSTR lpLibFileName);
HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
BOOL FreeLibrary(HMODULE hLibModule);
// Null module: the program.
HMODULE GetModuleHandleW(LPCWSTR lpModuleName);
// The module named as GetModuleHandleW does, or with FROM_ADDRESS the module whose image
// holds the address lpModuleName (a library the loader mapped by itself gets a handle
// too). The caller gets one reference to free unless UNCHANGED_REFCOUNT is given; the
// program is never freed. Other flags are refused.
BOOL GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule);
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);

// ---- Event log -----------------------------------------------------------------
// One append-only file under the machine root, shared by every process. A source can not
// be registered when that file can not be opened (e.g. its path is taken by a folder).
HANDLE RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName);
BOOL ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid,
                  WORD wNumStrings, DWORD dwDataSize, LPCWSTR* lpStrings, LPVOID lpRawData);
BOOL DeregisterEventSource(HANDLE hEventLog);

// ---- Debugger output -------------------------------------------------------------
// One record per call in the machine root's debugger-output file, written by a thread of
// the process soon after the call (plat::flush_debug_output waits for it); also written
// to standard error, before the call returns, when VX_DEBUG_STDERR is 1.
void OutputDebugStringW(LPCWSTR lpOutputString);
void OutputDebugStringA(LPCSTR lpOutputString);

// ---- Environment and machine -------------------------------------------------------
// Variable names match case-insensitively when no exact match exists, as on Windows.
DWORD GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize);
BOOL SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue);
DWORD ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize);
// The host name up to its first dot, upper case, at most 15 characters.
BOOL GetComputerNameW(LPWSTR lpBuffer, LPDWORD nSize);
BOOL GetComputerNameA(LPSTR lpBuffer, LPDWORD nSize);

inline constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
inline constexpr WORD PROCESSOR_ARCHITECTURE_ARM = 5;
inline constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
inline constexpr WORD PROCESSOR_ARCHITECTURE_ARM64 = 12;
inline constexpr WORD PROCESSOR_ARCHITECTURE_UNKNOWN = 0xFFFF;
inline constexpr DWORD PROCESSOR_INTEL_PENTIUM = 586;
inline constexpr DWORD PROCESSOR_AMD_X8664 = 8664;

struct SYSTEM_INFO {
    WORD wProcessorArchitecture;
    WORD wReserved;
    DWORD dwPageSize;
    LPVOID lpMinimumApplicationAddress;
    LPVOID lpMaximumApplicationAddress;
    DWORD_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
};
using LPSYSTEM_INFO = SYSTEM_INFO*;
static_assert(sizeof(SYSTEM_INFO) == 48);
static_assert(offsetof(SYSTEM_INFO, dwPageSize) == 4);
static_assert(offsetof(SYSTEM_INFO, lpMinimumApplicationAddress) == 8);
static_assert(offsetof(SYSTEM_INFO, dwActiveProcessorMask) == 24);
static_assert(offsetof(SYSTEM_INFO, dwNumberOfProcessors) == 32);
static_assert(offsetof(SYSTEM_INFO, dwAllocationGranularity) == 40);
static_assert(offsetof(SYSTEM_INFO, wProcessorRevision) == 46);
// The machine's processor architecture (from the kernel's machine name), the number
// of processors online and the page size; the processor level and revision are 0.
void GetSystemInfo(LPSYSTEM_INFO lpSystemInfo);

// ---- Unsuffixed names (UNICODE build) ------------------------------------------
inline HANDLE CreateFile(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                         DWORD creation, DWORD flags, HANDLE tmpl) {
    return CreateFileW(name, access, share, sa, creation, flags, tmpl);
}
inline BOOL DeleteFile(LPCWSTR name) {
    return DeleteFileW(name);
}
inline BOOL MoveFileEx(LPCWSTR from, LPCWSTR to, DWORD flags) {
    return MoveFileExW(from, to, flags);
}
inline BOOL MoveFile(LPCWSTR from, LPCWSTR to) {
    return MoveFileW(from, to);
}
inline BOOL CopyFile(LPCWSTR from, LPCWSTR to, BOOL failIfExists) {
    return CopyFileW(from, to, failIfExists);
}
inline DWORD GetFileAttributes(LPCWSTR name) {
    return GetFileAttributesW(name);
}
inline BOOL GetFileAttributesEx(LPCWSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
    return GetFileAttributesExW(name, level, info);
}
inline BOOL SetFileAttributes(LPCWSTR name, DWORD attrs) {
    return SetFileAttributesW(name, attrs);
}
inline BOOL CreateDirectory(LPCWSTR name, LPSECURITY_ATTRIBUTES sa) {
    return CreateDirectoryW(name, sa);
}
inline BOOL RemoveDirectory(LPCWSTR name) {
    return RemoveDirectoryW(name);
}
inline HANDLE FindFirstFile(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
    return FindFirstFileW(pattern, data);
}
inline BOOL FindNextFile(HANDLE h, LPWIN32_FIND_DATAW data) {
    return FindNextFileW(h, data);
}
inline DWORD GetTempPath(DWORD n, LPWSTR buf) {
    return GetTempPathW(n, buf);
}
inline UINT GetTempFileName(LPCWSTR path, LPCWSTR prefix, UINT unique, LPWSTR out) {
    return GetTempFileNameW(path, prefix, unique, out);
}
inline DWORD GetCurrentDirectory(DWORD n, LPWSTR buf) {
    return GetCurrentDirectoryW(n, buf);
}
inline UINT GetSystemDirectory(LPWSTR buf, UINT n) {
    return GetSystemDirectoryW(buf, n);
}
inline BOOL SetCurrentDirectory(LPCWSTR path) {
    return SetCurrentDirectoryW(path);
}
inline DWORD GetFullPathName(LPCWSTR name, DWORD n, LPWSTR buf, LPWSTR* part) {
    return GetFullPathNameW(name, n, buf, part);
}
inline BOOL PathFileExists(LPCWSTR path) {
    return PathFileExistsW(path);
}
inline HMODULE LoadLibrary(LPCWSTR name) {
    return LoadLibraryW(name);
}
inline HMODULE LoadLibraryEx(LPCWSTR name, HANDLE file, DWORD flags) {
    return LoadLibraryExW(name, file, flags);
}
inline HMODULE GetModuleHandle(LPCWSTR name) {
    return GetModuleHandleW(name);
}
inline BOOL GetModuleHandleEx(DWORD flags, LPCWSTR name, HMODULE* module) {
    return GetModuleHandleExW(flags, name, module);
}
inline DWORD GetModuleFileName(HMODULE module, LPWSTR buf, DWORD n) {
    return GetModuleFileNameW(module, buf, n);
}
inline HANDLE RegisterEventSource(LPCWSTR server, LPCWSTR source) {
    return RegisterEventSourceW(server, source);
}
inline BOOL ReportEvent(HANDLE log, WORD type, WORD category, DWORD id, PSID sid, WORD count,
                        DWORD dataSize, LPCWSTR* strings, LPVOID data) {
    return ReportEventW(log, type, category, id, sid, count, dataSize, strings, data);
}
inline void OutputDebugString(LPCWSTR text) {
    OutputDebugStringW(text);
}
inline DWORD GetEnvironmentVariable(LPCWSTR name, LPWSTR buf, DWORD n) {
    return GetEnvironmentVariableW(name, buf, n);
}
inline BOOL SetEnvironmentVariable(LPCWSTR name, LPCWSTR value) {
    return SetEnvironmentVariableW(name, value);
}
inline DWORD ExpandEnvironmentStrings(LPCWSTR src, LPWSTR dst, DWORD n) {
    return ExpandEnvironmentStringsW(src, dst, n);
}
inline BOOL GetComputerName(LPWSTR buf, LPDWORD n) {
    return GetComputerNameW(buf, n);
}

namespace plat {

// ---- The system's name ---------------------------------------------------------
// No platform call names this system: its name is PRETTY_NAME of os-release, else the
// kernel's name; its build is the kernel's release.
struct OsVersion {
    std::string name;
    std::string build;
};
OsVersion os_version();

// ---- Files other users can not have changed ---------------------------------------
// True when path names a regular file that no other user can have placed or changed:
// the file and its folder belong to the system's administrator or to this process's
// user, and neither is open to writing by every user.
bool file_is_trusted(std::u16string_view path);

// ---- Paths -------------------------------------------------------------------
// This platform's path for a Windows-style path: '\' and '/' both separate. No checks.
std::filesystem::path to_fs_path(std::u16string_view path);
std::filesystem::path to_fs_path(std::string_view utf8_path);
// The Windows-style form of a path of this platform ('\' separators), as handed out.
std::u16string to_win_path(const std::filesystem::path& path);
std::string to_win_path_utf8(const std::filesystem::path& path);
// True when path starts with "\\.\" or "\\?\" (either separator).
bool is_device_path(std::u16string_view path);
// A library's file name on this platform: a trailing ".dll" (any case) becomes ".so".
// Also maps search patterns, so that the plug-in loader's "*.dll" finds "*.so".
std::u16string library_file_name(std::u16string_view name);
// Windows search-pattern match ('*', '?', and the DOS rules for '.'), ignoring case.
bool match_file_pattern(std::u16string_view pattern, std::u16string_view name);

// FILETIME (100-ns ticks since 1601) <-> system clock.
FILETIME to_filetime(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point from_filetime(const FILETIME& ft);

// ---- Device namespaces -----------------------------------------------------------
// CreateFile hands a path under a registered prefix (e.g. "\\.\pipe\" or "\\?\hid#",
// matched ignoring case, longest prefix wins) to its opener. The path passed on has
// '\' in its prefix. The opener returns a handle or INVALID_HANDLE_VALUE with the last
// error set. An unclaimed device path fails with ERROR_FILE_NOT_FOUND.
using DeviceOpener = std::function<HANDLE(std::u16string_view path, DWORD access, DWORD share,
                                          DWORD creation, DWORD flags)>;
void register_device_namespace(std::u16string prefix, DeviceOpener opener);
void unregister_device_namespace(std::u16string_view prefix);

// ---- I/O objects -------------------------------------------------------------
// Base of every object that ReadFile/WriteFile/FlushFileBuffers reach (files, pipes,
// devices). Results and last errors follow the Windows calls; `done` is never null
// when `overlapped` is null.
class IoObject : public KernelObject {
public:
    virtual BOOL read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) = 0;
    virtual BOOL write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) = 0;
    virtual BOOL flush();
    // Cancels the running operations of one record (which) or, with null, those that thread
    // thread_id started (0: any thread); returns how many were found.
    virtual std::size_t cancel(const OVERLAPPED* which, DWORD thread_id);
};

// ---- Overlapped completion, for the objects that run overlapped operations ----------------
// Starts an operation: Internal STATUS_PENDING, InternalHigh 0, hEvent reset.
void begin_overlapped(OVERLAPPED* overlapped);
// Ends it with error (0: success) and the bytes moved: the record is written, then hEvent is
// set and GetOverlappedResult callers waiting without an event are woken.
void complete_overlapped(OVERLAPPED* overlapped, DWORD error, DWORD bytes);

// ---- Event log and debugger output, read back ------------------------------------------
struct EventRecord {
    std::chrono::system_clock::time_point time;
    std::uint32_t process_id = 0;
    std::string source;  // UTF-8
    WORD type = 0;
    WORD category = 0;
    DWORD event_id = 0;
    std::vector<std::string> strings;  // UTF-8
    std::vector<std::uint8_t> data;
};
// Every record of the machine's event log, oldest first. The log grows to a limit
// (16 MiB unless set for this process), then becomes "<path>.1", replacing the one
// before; the records of both files are read.
std::vector<EventRecord> read_event_log();
std::filesystem::path event_log_path();
void set_event_log_limit(std::uint64_t bytes);

// Every text written with OutputDebugString on this machine, oldest first (UTF-8),
// since the file was last moved aside: once it grows past a limit (16 MiB unless set
// for this process) it becomes "<path>.1", replacing the one before.
std::vector<std::string> read_debug_output();
std::filesystem::path debug_output_path();
void set_debug_output_limit(std::uint64_t bytes);
// Waits until every record of this process's OutputDebugString calls so far is in the
// file; reading it back here, changing the limit and the process's exit do so first.
void flush_debug_output();

}  // namespace plat

// ---- Files a caller names, and the process's private folders ------------------------------
namespace plat::com {
struct CallerIdentity;
}

namespace plat {

// While it lives, the calling thread opens, creates and looks up files with caller's
// rights: its file-system user and group ids and its supplementary groups (those the
// system lists for the caller's user) become the caller's. Other threads keep theirs.
// Null, or a caller of this process's own user, changes nothing. held() is false when
// the rights could not be taken (a process without the right to change its ids): the
// thread then opens nothing for the caller. Kept short: around the opening of the file,
// not the work on it, and on the thread that made it. Scopes do not nest.
class CallerFileRights {
public:
    // The caller of the call this thread serves (com::current_caller).
    CallerFileRights();
    explicit CallerFileRights(const com::CallerIdentity* caller);
    CallerFileRights(const CallerFileRights&) = delete;
    CallerFileRights& operator=(const CallerFileRights&) = delete;
    ~CallerFileRights();
    bool held() const { return held_; }

private:
    void take(const com::CallerIdentity* caller);
    struct Saved;
    std::unique_ptr<Saved> saved_;
    bool held_ = true;
};

// Makes the folder path names (its last component only) without following a link, then
// checks what stands there: a real folder of this process's user, mode 0700, in a folder
// in which nobody else can rename it. TRUE with ERROR_ALREADY_EXISTS when it stood there
// already and passes; FALSE with ERROR_ACCESS_DENIED when what stands there fails.
bool make_private_folder(std::string_view path);
// This process's scratch folder: "temp" under the machine root, a private folder as above,
// in the platform's form with a trailing separator; empty when it can not be had.
std::string private_temp_path();

}  // namespace plat
