// Processes: starting a program (as the caller or as the user a token names), process
// handles that a wait can take, exit codes, user tokens and environment blocks.
//
// A program is named as on Windows: a name ending in ".exe" (any case) stands for the
// same name without it, as ".dll" stands for ".so". The child's arguments are the words
// of the command line split by the Windows rules, the first word included (its argv[0]);
// without a command line the program's path is the only word. Without
// lpApplicationName the first word names the program, looked for in the program's
// folder, then the current folder, then along PATH.
//
// A process handle is signalled when the process has ended; its exit code is then the
// child's exit status (128 + the signal for a child ended by one). Children are reaped
// by the layer. Nothing here ends a process from outside.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/base.h"
#include "platform/kernel.h"
#include "platform/types.h"

// ---- Constants ---------------------------------------------------------------
inline constexpr DWORD CREATE_NEW_CONSOLE = 0x00000010;
inline constexpr DWORD NORMAL_PRIORITY_CLASS = 0x00000020;
inline constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400;
inline constexpr DWORD CREATE_NO_WINDOW = 0x08000000;
inline constexpr DWORD DETACHED_PROCESS = 0x00000008;

inline constexpr DWORD STARTF_USESHOWWINDOW = 0x00000001;

// Process and token access rights (recorded, not enforced).
inline constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
inline constexpr DWORD PROCESS_ALL_ACCESS = 0x001FFFFF;
inline constexpr DWORD TOKEN_ASSIGN_PRIMARY = 0x0001;
inline constexpr DWORD TOKEN_DUPLICATE = 0x0002;
inline constexpr DWORD TOKEN_QUERY = 0x0008;

// ---- Records -----------------------------------------------------------------
// lpDesktop, the window and console fields are accepted and have no effect here.
struct STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};
using LPSTARTUPINFOW = STARTUPINFOW*;
using STARTUPINFO = STARTUPINFOW;
static_assert(sizeof(STARTUPINFOW) == 104);
static_assert(offsetof(STARTUPINFOW, lpDesktop) == 16 && offsetof(STARTUPINFOW, dwFlags) == 60);
static_assert(offsetof(STARTUPINFOW, hStdInput) == 80 && offsetof(STARTUPINFOW, hStdError) == 96);

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;
static_assert(sizeof(PROCESS_INFORMATION) == 24 &&
              offsetof(PROCESS_INFORMATION, dwProcessId) == 16);

// ---- Processes -----------------------------------------------------------------
// Starts a program as the calling process's user. lpEnvironment: a block of
// "NAME=value" strings, each NUL-terminated, ended by an empty one, in UTF-16 with
// CREATE_UNICODE_ENVIRONMENT and in UTF-8 without; null: the caller's environment. The
// child's standard streams are the caller's. lpProcessInformation receives a process
// handle and a handle of no thread (null); the caller closes the process handle.
// ERROR_FILE_NOT_FOUND when the program is missing, ERROR_BAD_EXE_FORMAT or
// ERROR_ACCESS_DENIED when it can not be run.
BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                    LPSECURITY_ATTRIBUTES lpProcessAttributes,
                    LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles,
                    DWORD dwCreationFlags, LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory,
                    LPSTARTUPINFOW lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation);
// The same as the user hToken names, in the token's session: the child runs with that
// user's ids and groups and without any other right, and finds its session id in its
// environment (ProcessIdToSessionId). Starting a program as another user needs a
// caller with the right to change its user (root); others get ERROR_PRIVILEGE_NOT_HELD.
BOOL CreateProcessAsUserW(HANDLE hToken, LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                          LPSECURITY_ATTRIBUTES lpProcessAttributes,
                          LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles,
                          DWORD dwCreationFlags, LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory,
                          LPSTARTUPINFOW lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation);
// STILL_ACTIVE while the process runs.
BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
// 0 with ERROR_INVALID_HANDLE for a handle that is no process of this layer. The
// GetCurrentProcess() pseudo handle gives the caller's id.
DWORD GetProcessId(HANDLE Process);
// The session of a process: the caller's own (from its environment; 0 when it was not
// started into a session), or that of a child started here.
BOOL ProcessIdToSessionId(DWORD dwProcessId, DWORD* pSessionId);

inline BOOL CreateProcess(LPCWSTR app, LPWSTR cmd, LPSECURITY_ATTRIBUTES pa,
                          LPSECURITY_ATTRIBUTES ta, BOOL inherit, DWORD flags, LPVOID env,
                          LPCWSTR dir, LPSTARTUPINFOW si, LPPROCESS_INFORMATION pi) {
    return CreateProcessW(app, cmd, pa, ta, inherit, flags, env, dir, si, pi);
}
inline BOOL CreateProcessAsUser(HANDLE token, LPCWSTR app, LPWSTR cmd, LPSECURITY_ATTRIBUTES pa,
                                LPSECURITY_ATTRIBUTES ta, BOOL inherit, DWORD flags, LPVOID env,
                                LPCWSTR dir, LPSTARTUPINFOW si, LPPROCESS_INFORMATION pi) {
    return CreateProcessAsUserW(token, app, cmd, pa, ta, inherit, flags, env, dir, si, pi);
}

// ---- Environment blocks --------------------------------------------------------
// A UTF-16 block for CreateProcessAsUser with CREATE_UNICODE_ENVIRONMENT: with bInherit
// the calling process's variables, then the token's user in USERNAME, USER, LOGNAME,
// HOME and USERPROFILE (hToken null: the caller's). Freed with DestroyEnvironmentBlock.
BOOL CreateEnvironmentBlock(LPVOID* lpEnvironment, HANDLE hToken, BOOL bInherit);
BOOL DestroyEnvironmentBlock(LPVOID lpEnvironment);

namespace plat {

// ---- User tokens ---------------------------------------------------------------
// A token for a user of this machine (by login name) in a session; the session area
// makes them for WTSQueryUserToken. Null with ERROR_NO_SUCH_USER for an unknown user.
HANDLE make_user_token(const std::string& user, DWORD session);
// The login name of the user a token names; empty for a handle that is no token.
std::string token_user(HANDLE token);

// The name of this platform for a program named the Windows way: a trailing ".exe"
// (any case) is dropped.
std::u16string program_file_name(std::u16string_view name);

// The program file a process of this machine runs, by its id; empty when there is no
// such process or its program can not be read.
std::filesystem::path process_program(DWORD pid);

}  // namespace plat
