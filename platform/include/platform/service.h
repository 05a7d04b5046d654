// The service control manager, the service side of it (dispatcher, control handlers,
// status reports) and message boxes.
//
// Services are recorded in the registry under
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\<name> (Type, Start, ErrorControl,
// ImagePath, DisplayName, DependOnService, ObjectName), so any process of the machine
// sees them. There is no manager process: each call acts on state kept under the machine
// root. StartService runs the service's program in the background, in a session of its
// own, with a small environment (PATH, HOME, LANG, TZ, TMPDIR, the machine root, the time
// scale, the debug-output switch, sanitizer options) and its standard output and error
// appended to "<machine root>/services/<NAME>/output.log" (the name in capitals).
// Programs run under the account of the process that starts them.
//
// Dependencies: a service named in DependOnService that is installed here is started
// first (and waited for); one that is not installed here (such as "RPCSS") counts as a
// running system service of the platform.
//
// A service process that ends without reporting SERVICE_STOPPED is seen as stopped with
// ERROR_PROCESS_ABORTED at once; nothing it leaves blocks the next start.
#pragma once

#include "platform/base.h"
#include "platform/types.h"

// ---- Handles -------------------------------------------------------------------
struct SC_HANDLE__ {
    int unused;
};
using SC_HANDLE = SC_HANDLE__*;
using LPSC_HANDLE = SC_HANDLE*;
struct SERVICE_STATUS_HANDLE__ {
    int unused;
};
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;

// ---- Access rights ---------------------------------------------------------------
inline constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
inline constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr DWORD SC_MANAGER_LOCK = 0x0008;
inline constexpr DWORD SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
inline constexpr DWORD SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0x000F003F;

inline constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
inline constexpr DWORD SERVICE_START = 0x0010;
inline constexpr DWORD SERVICE_STOP = 0x0020;
inline constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
inline constexpr DWORD SERVICE_INTERROGATE = 0x0080;
inline constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0x000F01FF;

// ---- Service types, start types, error control -------------------------------------
inline constexpr DWORD SERVICE_KERNEL_DRIVER = 0x00000001;
inline constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x00000002;
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;
inline constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x00000020;
inline constexpr DWORD SERVICE_WIN32 = 0x00000030;
inline constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x00000100;

inline constexpr DWORD SERVICE_BOOT_START = 0;
inline constexpr DWORD SERVICE_SYSTEM_START = 1;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;

inline constexpr DWORD SERVICE_ERROR_IGNORE = 0;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;
inline constexpr DWORD SERVICE_ERROR_SEVERE = 2;
inline constexpr DWORD SERVICE_ERROR_CRITICAL = 3;

inline constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFF;
inline constexpr WCHAR SC_GROUP_IDENTIFIERW = u'+';

// ---- States, controls, accepted controls ------------------------------------------
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr DWORD SERVICE_CONTROL_PARAMCHANGE = 6;
inline constexpr DWORD SERVICE_CONTROL_NETBINDADD = 7;
inline constexpr DWORD SERVICE_CONTROL_NETBINDREMOVE = 8;
inline constexpr DWORD SERVICE_CONTROL_NETBINDENABLE = 9;
inline constexpr DWORD SERVICE_CONTROL_NETBINDDISABLE = 10;

inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x00000001;
inline constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x00000002;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x00000004;
inline constexpr DWORD SERVICE_ACCEPT_PARAMCHANGE = 0x00000008;
inline constexpr DWORD SERVICE_ACCEPT_NETBINDCHANGE = 0x00000010;

inline constexpr DWORD SERVICE_RUNS_IN_SYSTEM_PROCESS = 0x00000001;

inline constexpr const WCHAR* SERVICES_ACTIVE_DATABASEW = u"ServicesActive";

// ---- Records -------------------------------------------------------------------
struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;
static_assert(sizeof(SERVICE_STATUS) == 28);

struct SERVICE_STATUS_PROCESS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
    DWORD dwProcessId;
    DWORD dwServiceFlags;
};
using LPSERVICE_STATUS_PROCESS = SERVICE_STATUS_PROCESS*;
static_assert(sizeof(SERVICE_STATUS_PROCESS) == 36);
static_assert(offsetof(SERVICE_STATUS_PROCESS, dwProcessId) == 28);

enum SC_STATUS_TYPE { SC_STATUS_PROCESS_INFO = 0 };

// Strings point into the caller's buffer, behind the record. lpDependencies is a
// double-NUL-terminated list.
struct QUERY_SERVICE_CONFIGW {
    DWORD dwServiceType;
    DWORD dwStartType;
    DWORD dwErrorControl;
    LPWSTR lpBinaryPathName;
    LPWSTR lpLoadOrderGroup;
    DWORD dwTagId;
    LPWSTR lpDependencies;
    LPWSTR lpServiceStartName;
    LPWSTR lpDisplayName;
};
using LPQUERY_SERVICE_CONFIGW = QUERY_SERVICE_CONFIGW*;
static_assert(sizeof(QUERY_SERVICE_CONFIGW) == 64);
static_assert(offsetof(QUERY_SERVICE_CONFIGW, lpBinaryPathName) == 16);
static_assert(offsetof(QUERY_SERVICE_CONFIGW, dwTagId) == 32);
static_assert(offsetof(QUERY_SERVICE_CONFIGW, lpDisplayName) == 56);

using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD dwNumServicesArgs, LPWSTR* lpServiceArgVectors);
using LPHANDLER_FUNCTION = void (*)(DWORD dwControl);
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD dwControl, DWORD dwEventType, LPVOID lpEventData,
                                        LPVOID lpContext);

struct SERVICE_TABLE_ENTRYW {
    LPWSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};
using LPSERVICE_TABLE_ENTRYW = SERVICE_TABLE_ENTRYW*;
static_assert(sizeof(SERVICE_TABLE_ENTRYW) == 16);

// ---- The manager -----------------------------------------------------------------
// lpMachineName: null, empty or this computer's name (else RPC_S_SERVER_UNAVAILABLE).
// lpDatabaseName: null or "ServicesActive" (else ERROR_DATABASE_DOES_NOT_EXIST).
SC_HANDLE OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess);
// Own- and share-process services with demand, automatic or disabled start. Records
// Type, Start, ErrorControl, ImagePath (REG_EXPAND_SZ), DisplayName (the service name
// when none is given), DependOnService / DependOnGroup (REG_MULTI_SZ, only when there
// are any), Group (when given) and ObjectName ("LocalSystem" when none is given). The
// password is not stored.
SC_HANDLE CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName,
                         DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType,
                         DWORD dwErrorControl, LPCWSTR lpBinaryPathName, LPCWSTR lpLoadOrderGroup,
                         LPDWORD lpdwTagId, LPCWSTR lpDependencies, LPCWSTR lpServiceStartName,
                         LPCWSTR lpPassword);
SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess);
// A stopped service is removed at once; a running one is marked (DeleteFlag) and
// removed when it stops.
BOOL DeleteService(SC_HANDLE hService);
BOOL CloseServiceHandle(SC_HANDLE hSCObject);

// Runs the service's program and returns once its dispatcher has started the service's
// main function (state START_PENDING or later), or fails: ERROR_SERVICE_ALREADY_RUNNING,
// ERROR_SERVICE_DISABLED, ERROR_SERVICE_MARKED_FOR_DELETE, ERROR_SERVICE_DEPENDENCY_FAIL,
// ERROR_CIRCULAR_DEPENDENCY, the program's file error (e.g. ERROR_FILE_NOT_FOUND), or
// ERROR_SERVICE_REQUEST_TIMEOUT when the program did not start its dispatcher within
// 30 s (scaled) or ended before; such a program is ended.
BOOL StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCWSTR* lpServiceArgVectors);
// Delivers a control to the service's handler and returns the status it reports after
// the handler returned. Codes: STOP, PAUSE, CONTINUE, INTERROGATE, SHUTDOWN,
// PARAMCHANGE, NETBIND* and user codes 128-255. Fails with ERROR_SERVICE_NOT_ACTIVE
// (stopped), ERROR_SERVICE_CANNOT_ACCEPT_CTRL (start or stop pending, or the control
// is not in the accepted set), ERROR_INVALID_SERVICE_CONTROL (the handler did not
// handle it), ERROR_SERVICE_REQUEST_TIMEOUT (no answer within 30 s, scaled); in these
// cases lpServiceStatus holds the current status.
BOOL ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus);
BOOL QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus);
BOOL QueryServiceStatusEx(SC_HANDLE hService, SC_STATUS_TYPE InfoLevel, LPBYTE lpBuffer,
                          DWORD cbBufSize, LPDWORD pcbBytesNeeded);
BOOL QueryServiceConfigW(SC_HANDLE hService, LPQUERY_SERVICE_CONFIGW lpServiceConfig,
                         DWORD cbBufSize, LPDWORD pcbBytesNeeded);
BOOL ChangeServiceConfigW(SC_HANDLE hService, DWORD dwServiceType, DWORD dwStartType,
                          DWORD dwErrorControl, LPCWSTR lpBinaryPathName, LPCWSTR lpLoadOrderGroup,
                          LPDWORD lpdwTagId, LPCWSTR lpDependencies, LPCWSTR lpServiceStartName,
                          LPCWSTR lpPassword, LPCWSTR lpDisplayName);

// ---- In the service's process ----------------------------------------------------------
// Connects the process to the manager, runs the service's main function on a thread of
// its own and delivers controls to its handler on the calling thread. Returns TRUE when
// the service has reported SERVICE_STOPPED (after its main function returned, waiting
// at most 30 s, scaled, for that). Fails with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
// when the program was not started by StartService, ERROR_SERVICE_ALREADY_RUNNING when
// called a second time.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable);
// ERROR_SERVICE_NOT_IN_EXE when the name is not the service the process runs.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR lpServiceName,
                                                  LPHANDLER_FUNCTION lpHandlerProc);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR lpServiceName,
                                                    LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                    LPVOID lpContext);
// The status is visible to every process at once. ERROR_INVALID_DATA for a state
// outside 1-7.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus);

// ---- Message boxes -------------------------------------------------------------------
// No one sees a box here: MessageBox writes "<caption>: <text>" on standard error and an
// error record with the text to the event log (source: the caption, "Error" when null),
// and returns IDOK.
inline constexpr UINT MB_OK = 0x00000000;
inline constexpr UINT MB_OKCANCEL = 0x00000001;
inline constexpr UINT MB_ICONHAND = 0x00000010;
inline constexpr UINT MB_ICONERROR = 0x00000010;
inline constexpr UINT MB_ICONSTOP = 0x00000010;
inline constexpr UINT MB_ICONQUESTION = 0x00000020;
inline constexpr UINT MB_ICONEXCLAMATION = 0x00000030;
inline constexpr UINT MB_ICONWARNING = 0x00000030;
inline constexpr UINT MB_ICONINFORMATION = 0x00000040;
inline constexpr UINT MB_ICONASTERISK = 0x00000040;
inline constexpr UINT MB_SETFOREGROUND = 0x00010000;
inline constexpr UINT MB_TOPMOST = 0x00040000;
inline constexpr UINT MB_SERVICE_NOTIFICATION = 0x00200000;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);

// ---- Unsuffixed names (UNICODE build) ------------------------------------------------
using SERVICE_TABLE_ENTRY = SERVICE_TABLE_ENTRYW;
using LPSERVICE_TABLE_ENTRY = SERVICE_TABLE_ENTRYW*;
using LPSERVICE_MAIN_FUNCTION = LPSERVICE_MAIN_FUNCTIONW;
using QUERY_SERVICE_CONFIG = QUERY_SERVICE_CONFIGW;
using LPQUERY_SERVICE_CONFIG = QUERY_SERVICE_CONFIGW*;
inline constexpr const WCHAR* SERVICES_ACTIVE_DATABASE = SERVICES_ACTIVE_DATABASEW;
inline constexpr WCHAR SC_GROUP_IDENTIFIER = SC_GROUP_IDENTIFIERW;
inline SC_HANDLE OpenSCManager(LPCWSTR machine, LPCWSTR database, DWORD access) {
    return OpenSCManagerW(machine, database, access);
}
inline SC_HANDLE CreateService(SC_HANDLE scm, LPCWSTR name, LPCWSTR display, DWORD access,
                               DWORD type, DWORD start, DWORD errorControl, LPCWSTR path,
                               LPCWSTR group, LPDWORD tag, LPCWSTR dependencies, LPCWSTR startName,
                               LPCWSTR password) {
    return CreateServiceW(scm, name, display, access, type, start, errorControl, path, group, tag,
                          dependencies, startName, password);
}
inline SC_HANDLE OpenService(SC_HANDLE scm, LPCWSTR name, DWORD access) {
    return OpenServiceW(scm, name, access);
}
inline BOOL StartService(SC_HANDLE service, DWORD argc, LPCWSTR* argv) {
    return StartServiceW(service, argc, argv);
}
inline BOOL QueryServiceConfig(SC_HANDLE service, LPQUERY_SERVICE_CONFIGW config, DWORD size,
                               LPDWORD needed) {
    return QueryServiceConfigW(service, config, size, needed);
}
inline BOOL ChangeServiceConfig(SC_HANDLE service, DWORD type, DWORD start, DWORD errorControl,
                                LPCWSTR path, LPCWSTR group, LPDWORD tag, LPCWSTR dependencies,
                                LPCWSTR startName, LPCWSTR password, LPCWSTR display) {
    return ChangeServiceConfigW(service, type, start, errorControl, path, group, tag, dependencies,
                                startName, password, display);
}
inline BOOL StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRYW* table) {
    return StartServiceCtrlDispatcherW(table);
}
inline SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(LPCWSTR name, LPHANDLER_FUNCTION handler) {
    return RegisterServiceCtrlHandlerW(name, handler);
}
inline SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(LPCWSTR name,
                                                          LPHANDLER_FUNCTION_EX handler,
                                                          LPVOID context) {
    return RegisterServiceCtrlHandlerExW(name, handler, context);
}
inline int MessageBox(HWND hWnd, LPCWSTR text, LPCWSTR caption, UINT type) {
    return MessageBoxW(hWnd, text, caption, type);
}

namespace plat {

// Blocks until the service of hService (opened with SERVICE_QUERY_STATUS) is in
// `state`, or timeout_ms (scaled) has passed; wakes on every status change and on the
// end of the service's process, without polling. The last status seen goes to *out
// when out is not null. False with ERROR_TIMEOUT on time-out.
bool wait_service_state(SC_HANDLE hService, DWORD state, DWORD timeout_ms,
                        SERVICE_STATUS_PROCESS* out = nullptr);

}  // namespace plat
