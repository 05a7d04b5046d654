// Terminal sessions: the sessions of the machine, the one attached to the console, the
// user logged on in each, and the session-change notices that windows register for.
//
// The sessions are a source under the machine root that every process sees and that
// the session tool (vxsession) or the plat::sessions calls below change, as logons,
// logoffs and console switches would: each change is recorded, and every window
// registered in any process of the machine root receives WM_WTSSESSION_CHANGE (wParam
// the code, lParam the session id) on its thread, in the order of the changes. A fresh
// machine has session 0 ("Services", disconnected, no user) and no console session.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/base.h"
#include "platform/types.h"
#include "platform/user.h"

// ---- Constants ---------------------------------------------------------------
inline const HANDLE WTS_CURRENT_SERVER_HANDLE = nullptr;
inline constexpr DWORD WTS_CURRENT_SESSION = 0xFFFFFFFF;
// WTSGetActiveConsoleSessionId while no session is attached to the console.
inline constexpr DWORD WTS_NO_CONSOLE_SESSION = 0xFFFFFFFF;

// WTSRegisterSessionNotification flags.
inline constexpr DWORD NOTIFY_FOR_THIS_SESSION = 0;
inline constexpr DWORD NOTIFY_FOR_ALL_SESSIONS = 1;

// wParam of WM_WTSSESSION_CHANGE.
inline constexpr WPARAM WTS_CONSOLE_CONNECT = 0x1;
inline constexpr WPARAM WTS_CONSOLE_DISCONNECT = 0x2;
inline constexpr WPARAM WTS_REMOTE_CONNECT = 0x3;
inline constexpr WPARAM WTS_REMOTE_DISCONNECT = 0x4;
inline constexpr WPARAM WTS_SESSION_LOGON = 0x5;
inline constexpr WPARAM WTS_SESSION_LOGOFF = 0x6;
inline constexpr WPARAM WTS_SESSION_LOCK = 0x7;
inline constexpr WPARAM WTS_SESSION_UNLOCK = 0x8;
inline constexpr WPARAM WTS_SESSION_REMOTE_CONTROL = 0x9;

enum WTS_CONNECTSTATE_CLASS {
    WTSActive,
    WTSConnected,
    WTSConnectQuery,
    WTSShadow,
    WTSDisconnected,
    WTSIdle,
    WTSListen,
    WTSReset,
    WTSDown,
    WTSInit
};

// ---- Records -----------------------------------------------------------------
struct WTS_SESSION_INFOW {
    DWORD SessionId;
    LPWSTR pWinStationName;
    WTS_CONNECTSTATE_CLASS State;
};
using PWTS_SESSION_INFOW = WTS_SESSION_INFOW*;
using WTS_SESSION_INFO = WTS_SESSION_INFOW;
using PWTS_SESSION_INFO = WTS_SESSION_INFOW*;
static_assert(sizeof(WTS_SESSION_INFOW) == 24 &&
              offsetof(WTS_SESSION_INFOW, pWinStationName) == 8 &&
              offsetof(WTS_SESSION_INFOW, State) == 16);

// ---- Calls ---------------------------------------------------------------------
// The sessions in the order of their ids; the caller frees the array with WTSFreeMemory.
// hServer must be WTS_CURRENT_SERVER_HANDLE, Version 1.
BOOL WTSEnumerateSessionsW(HANDLE hServer, DWORD Reserved, DWORD Version,
                           PWTS_SESSION_INFOW* ppSessionInfo, DWORD* pCount);
void WTSFreeMemory(PVOID pMemory);
// The session attached to the console, or WTS_NO_CONSOLE_SESSION.
DWORD WTSGetActiveConsoleSessionId();
// Delivers the session-change notices to hWnd (a window of this process) from now on:
// those of every session with NOTIFY_FOR_ALL_SESSIONS, else those of the caller's own
// session (ProcessIdToSessionId). A window that is destroyed stops receiving them.
BOOL WTSRegisterSessionNotification(HWND hWnd, DWORD dwFlags);
BOOL WTSUnRegisterSessionNotification(HWND hWnd);
// A token of the user logged on in a session, for CreateProcessAsUser; closed with
// CloseHandle. ERROR_CTX_WINSTATION_NOT_FOUND for a session that does not exist,
// ERROR_NO_TOKEN when nobody is logged on in it.
BOOL WTSQueryUserToken(ULONG SessionId, PHANDLE phToken);

inline BOOL WTSEnumerateSessions(HANDLE server, DWORD reserved, DWORD version,
                                 PWTS_SESSION_INFOW* info, DWORD* count) {
    return WTSEnumerateSessionsW(server, reserved, version, info, count);
}

namespace plat::sessions {

struct Session {
    DWORD id = 0;
    WTS_CONNECTSTATE_CLASS state = WTSDisconnected;
    std::string user;  // empty while nobody is logged on
};

// The sessions in the order of their ids, and the console's session.
std::vector<Session> list();
DWORD console();

// The changes, each recorded for every process of the machine root; ERROR_SUCCESS or
// the reason for a refusal (ERROR_INVALID_PARAMETER, ERROR_NO_SUCH_USER,
// ERROR_CTX_WINSTATION_NOT_FOUND).
// A user logs on in a session (made when it does not exist; session 0 is refused): the
// session becomes active with that user. WTS_SESSION_LOGON.
DWORD logon(DWORD id, const std::string& user);
// The user of a session logs off; the session ends (and leaves the console).
// WTS_SESSION_LOGOFF.
DWORD logoff(DWORD id);
// The console attaches to a session (made, without user, when it does not exist): the
// session it leaves is disconnected first (WTS_CONSOLE_DISCONNECT), then
// WTS_CONSOLE_CONNECT for this one, which becomes active (connected without a user).
DWORD connect_console(DWORD id);
// The console leaves a session, which becomes disconnected. WTS_CONSOLE_DISCONNECT.
DWORD disconnect_console(DWORD id);

}  // namespace plat::sessions
