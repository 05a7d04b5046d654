// Windows and per-thread message queues: window classes, windows (top-level, child,
// message-only), posted and sent messages, the message loop, timers, and the records of
// device-change notifications delivered as window messages.
//
// A thread gets its queue on its first call of a receiving message function (GetMessage,
// PeekMessage, WaitMessage, MsgWaitForMultipleObjects, CreateWindowEx, SetTimer,
// PostQuitMessage, a cross-thread SendMessage); posting to others does not make one.
// Windows belong to the thread that created them; their messages are dispatched on that
// thread only. Window handles are never reused within a process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "platform/base.h"
#include "platform/types.h"

#ifndef CALLBACK
#define CALLBACK
#endif

using PDWORD_PTR = DWORD_PTR*;

// ---- Messages ----------------------------------------------------------------
inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_NCCREATE = 0x0081;
inline constexpr UINT WM_NCDESTROY = 0x0082;
inline constexpr UINT WM_INITDIALOG = 0x0110;
inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_DEVICECHANGE = 0x0219;
inline constexpr UINT WM_WTSSESSION_CHANGE = 0x02B1;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_APP = 0x8000;

// PeekMessage flags.
inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;
inline constexpr UINT PM_NOYIELD = 0x0002;

// Queue status bits (wake masks).
inline constexpr UINT QS_POSTMESSAGE = 0x0008;
inline constexpr UINT QS_TIMER = 0x0010;
inline constexpr UINT QS_SENDMESSAGE = 0x0040;
inline constexpr UINT QS_ALLPOSTMESSAGE = 0x0100;
inline constexpr UINT QS_ALLEVENTS = 0x04BF;
inline constexpr UINT QS_ALLINPUT = 0x04FF;

// MsgWaitForMultipleObjectsEx flags.
inline constexpr DWORD MWMO_WAITALL = 0x0001;
inline constexpr DWORD MWMO_ALERTABLE = 0x0002;
inline constexpr DWORD MWMO_INPUTAVAILABLE = 0x0004;

// SendMessageTimeout flags.
inline constexpr UINT SMTO_NORMAL = 0x0000;
inline constexpr UINT SMTO_BLOCK = 0x0001;
inline constexpr UINT SMTO_ABORTIFHUNG = 0x0002;
inline constexpr UINT SMTO_NOTIMEOUTIFNOTHUNG = 0x0008;
inline constexpr UINT SMTO_ERRORONEXIT = 0x0020;

// ---- Window styles, classes, show commands -------------------------------------
inline constexpr DWORD WS_OVERLAPPED = 0x00000000;
inline constexpr DWORD WS_POPUP = 0x80000000;
inline constexpr DWORD WS_CHILD = 0x40000000;
inline constexpr DWORD WS_VISIBLE = 0x10000000;
inline constexpr DWORD WS_CAPTION = 0x00C00000;
inline constexpr DWORD WS_SYSMENU = 0x00080000;
inline constexpr DWORD WS_THICKFRAME = 0x00040000;
inline constexpr DWORD WS_MINIMIZEBOX = 0x00020000;
inline constexpr DWORD WS_MAXIMIZEBOX = 0x00010000;
inline constexpr DWORD WS_OVERLAPPEDWINDOW =
    WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
inline constexpr DWORD WS_EX_LEFT = 0x00000000;
inline constexpr DWORD DS_FIXEDSYS = 0x0008;
inline constexpr DWORD DS_SETFONT = 0x0040;
inline constexpr DWORD DS_MODALFRAME = 0x0080;

inline constexpr UINT CS_VREDRAW = 0x0001;
inline constexpr UINT CS_HREDRAW = 0x0002;
inline constexpr UINT CS_GLOBALCLASS = 0x4000;

inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_SHOW = 5;

inline constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000u);

// Parent of a message-only window.
inline const HWND HWND_MESSAGE = reinterpret_cast<HWND>(static_cast<LONG_PTR>(-3));

// GetWindowLongPtr / SetWindowLongPtr indexes; non-negative indexes address the
// window's extra bytes (cbWndExtra).
inline constexpr int GWLP_WNDPROC = -4;
inline constexpr int GWLP_HINSTANCE = -6;
inline constexpr int GWLP_HWNDPARENT = -8;
inline constexpr int GWLP_ID = -12;
inline constexpr int GWL_STYLE = -16;
inline constexpr int GWL_EXSTYLE = -20;
inline constexpr int GWLP_USERDATA = -21;

// Timer intervals are clamped to this range (milliseconds, before the time scale).
inline constexpr UINT USER_TIMER_MINIMUM = 0x0000000A;
inline constexpr UINT USER_TIMER_MAXIMUM = 0x7FFFFFFF;

// ---- Integer resource and atom names -------------------------------------------
inline bool IS_INTRESOURCE(const void* p) noexcept {
    return (reinterpret_cast<ULONG_PTR>(p) >> 16) == 0;
}
inline LPCWSTR MAKEINTATOM(ATOM a) {
    return reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(a));
}

namespace plat {
// An integer resource id that converts to either string type, so that the system
// ids below can be passed to the A and the W functions alike.
struct IntResource {
    WORD id;
    operator LPCWSTR() const noexcept {
        return reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(id));
    }
    operator LPCSTR() const noexcept {
        return reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(id));
    }
};
}  // namespace plat

inline constexpr plat::IntResource IDI_APPLICATION{32512};
inline constexpr plat::IntResource IDC_ARROW{32512};

// ---- Records -------------------------------------------------------------------
struct POINT {
    LONG x;
    LONG y;
};
using LPPOINT = POINT*;

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
    DWORD lPrivate;
};
using PMSG = MSG*;
using LPMSG = MSG*;
static_assert(sizeof(MSG) == 48 && offsetof(MSG, message) == 8 && offsetof(MSG, wParam) == 16 &&
              offsetof(MSG, lParam) == 24 && offsetof(MSG, time) == 32 && offsetof(MSG, pt) == 36 &&
              offsetof(MSG, lPrivate) == 44);

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using TIMERPROC = void (*)(HWND, UINT, UINT_PTR, DWORD);
using WNDENUMPROC = BOOL (*)(HWND, LPARAM);

struct WNDCLASSEXW {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
    HICON hIconSm;
};
struct WNDCLASSEXA {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
    HICON hIconSm;
};
struct WNDCLASSW {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
};
using WNDCLASSEX = WNDCLASSEXW;
using WNDCLASS = WNDCLASSW;
static_assert(sizeof(WNDCLASSEXW) == 80 && offsetof(WNDCLASSEXW, lpfnWndProc) == 8 &&
              offsetof(WNDCLASSEXW, hInstance) == 24 &&
              offsetof(WNDCLASSEXW, lpszClassName) == 64 && offsetof(WNDCLASSEXW, hIconSm) == 72);
static_assert(sizeof(WNDCLASSEXA) == 80 && offsetof(WNDCLASSEXA, lpszClassName) == 64);
static_assert(sizeof(WNDCLASSW) == 72 && offsetof(WNDCLASSW, lpfnWndProc) == 8 &&
              offsetof(WNDCLASSW, hInstance) == 24 && offsetof(WNDCLASSW, lpszClassName) == 64);

// lParam of WM_NCCREATE and WM_CREATE.
struct CREATESTRUCTW {
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCWSTR lpszName;
    LPCWSTR lpszClass;
    DWORD dwExStyle;
};
using CREATESTRUCT = CREATESTRUCTW;
using LPCREATESTRUCTW = CREATESTRUCTW*;
static_assert(sizeof(CREATESTRUCTW) == 80 && offsetof(CREATESTRUCTW, hwndParent) == 24 &&
              offsetof(CREATESTRUCTW, cy) == 32 && offsetof(CREATESTRUCTW, x) == 44 &&
              offsetof(CREATESTRUCTW, style) == 48 && offsetof(CREATESTRUCTW, lpszName) == 56 &&
              offsetof(CREATESTRUCTW, lpszClass) == 64 && offsetof(CREATESTRUCTW, dwExStyle) == 72);

// ---- Device-change notifications (WM_DEVICECHANGE) -------------------------------
inline constexpr WPARAM DBT_DEVICEARRIVAL = 0x8000;
inline constexpr WPARAM DBT_DEVICEREMOVECOMPLETE = 0x8004;
inline constexpr WPARAM DBT_CUSTOMEVENT = 0x8006;
inline constexpr DWORD DBT_DEVTYP_DEVICEINTERFACE = 5;
inline constexpr DWORD DBT_DEVTYP_HANDLE = 6;

struct DEV_BROADCAST_HDR {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
};
using PDEV_BROADCAST_HDR = DEV_BROADCAST_HDR*;
static_assert(sizeof(DEV_BROADCAST_HDR) == 12);

// The name runs past the record's end; dbcc_size counts the whole block.
struct DEV_BROADCAST_DEVICEINTERFACE_W {
    DWORD dbcc_size;
    DWORD dbcc_devicetype;
    DWORD dbcc_reserved;
    GUID dbcc_classguid;
    WCHAR dbcc_name[1];
};
struct DEV_BROADCAST_DEVICEINTERFACE_A {
    DWORD dbcc_size;
    DWORD dbcc_devicetype;
    DWORD dbcc_reserved;
    GUID dbcc_classguid;
    char dbcc_name[1];
};
using DEV_BROADCAST_DEVICEINTERFACE = DEV_BROADCAST_DEVICEINTERFACE_W;
using PDEV_BROADCAST_DEVICEINTERFACE_W = DEV_BROADCAST_DEVICEINTERFACE_W*;
using PDEV_BROADCAST_DEVICEINTERFACE_A = DEV_BROADCAST_DEVICEINTERFACE_A*;
static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) == 32 &&
              offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_classguid) == 12 &&
              offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) == 28);
static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) == 32 &&
              offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) == 28);

struct DEV_BROADCAST_HANDLE {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
    HANDLE dbch_handle;
    HDEVNOTIFY dbch_hdevnotify;
    GUID dbch_eventguid;
    LONG dbch_nameoffset;
    BYTE dbch_data[1];
};
using PDEV_BROADCAST_HANDLE = DEV_BROADCAST_HANDLE*;
static_assert(sizeof(DEV_BROADCAST_HANDLE) == 56 &&
              offsetof(DEV_BROADCAST_HANDLE, dbch_handle) == 16 &&
              offsetof(DEV_BROADCAST_HANDLE, dbch_hdevnotify) == 24 &&
              offsetof(DEV_BROADCAST_HANDLE, dbch_eventguid) == 32 &&
              offsetof(DEV_BROADCAST_HANDLE, dbch_nameoffset) == 48 &&
              offsetof(DEV_BROADCAST_HANDLE, dbch_data) == 52);

// ---- Window classes ----------------------------------------------------------------
// Classes are per process and keyed by name (case-insensitive) and module instance, so
// two modules may each register a class of the same name; CS_GLOBALCLASS classes are
// found by name alone.
ATOM RegisterClassExW(const WNDCLASSEXW* wc);
ATOM RegisterClassExA(const WNDCLASSEXA* wc);
ATOM RegisterClassW(const WNDCLASSW* wc);
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance);

// ---- Windows --------------------------------------------------------------------------
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     LPVOID param);
HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     LPVOID param);
// Only the owner thread may destroy a window. WM_DESTROY goes to the window, then its
// children are destroyed (each fully), then WM_NCDESTROY goes to the window; afterwards
// the handle is dead for good and its queued posted messages and timers are gone.
BOOL DestroyWindow(HWND hwnd);
LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT DefWindowProcA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LONG_PTR GetWindowLongPtrW(HWND hwnd, int index);
LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value);
BOOL IsWindow(HWND hwnd);
HWND GetParent(HWND hwnd);
DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD processId);
// Every descendant of parent, depth first in creation order (parent null: the
// top-level windows); stops when the callback returns FALSE.
BOOL EnumChildWindows(HWND parent, WNDENUMPROC callback, LPARAM lParam);
BOOL ShowWindow(HWND hwnd, int cmdShow);
BOOL UpdateWindow(HWND hwnd);
HICON LoadIconW(HINSTANCE instance, LPCWSTR name);
HICON LoadIconA(HINSTANCE instance, LPCSTR name);
HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name);
HCURSOR LoadCursorA(HINSTANCE instance, LPCSTR name);

// ---- Messages -------------------------------------------------------------------------
// PostMessage to a window queues the message for the window's owner thread (a null
// window: the calling thread). Fails with ERROR_INVALID_WINDOW_HANDLE for a dead
// window and ERROR_NOT_ENOUGH_QUOTA when the queue is full; a block the message
// carries then stays the caller's.
BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
BOOL PostMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// ERROR_INVALID_THREAD_ID when the thread has no queue.
BOOL PostThreadMessageW(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam);
BOOL PostThreadMessageA(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam);
// Same thread: calls the procedure. Another thread: waits until the owner processes the
// message inside GetMessage, PeekMessage, WaitMessage or its own SendMessage, while
// serving messages sent to the caller; returns 0 when the owner thread ends first.
LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT SendMessageTimeoutW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT flags,
                            UINT timeoutMs, PDWORD_PTR result);
// > 0 for a message, 0 for WM_QUIT, -1 on error.
BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax);
BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags);
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessageW(const MSG* msg);
void PostQuitMessage(int exitCode);
BOOL WaitMessage();
LONG GetMessageTime();
// Waits for kernel handles or for input of the wake mask (QS_*) in the calling thread's
// queue: input that arrived since the thread last looked at its queue (GetMessage,
// PeekMessage), or with MWMO_INPUTAVAILABLE any input waiting. Returns WAIT_OBJECT_0 +
// nCount for input, otherwise as WaitForMultipleObjects; sent messages are left for the
// next GetMessage/PeekMessage. At most MAXIMUM_WAIT_OBJECTS - 1 handles.
DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll,
                                DWORD dwMilliseconds, DWORD dwWakeMask);
DWORD MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds,
                                  DWORD dwWakeMask, DWORD dwFlags);

// ---- Timers ----------------------------------------------------------------------------
// A window timer is keyed by (window, id) and replaced when set again; a thread timer
// (null window) gets a new id unless id names an existing timer of the thread.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs, TIMERPROC proc);
BOOL KillTimer(HWND hwnd, UINT_PTR id);

// ---- Unsuffixed names (UNICODE build) -----------------------------------------------------
inline ATOM RegisterClassEx(const WNDCLASSEXW* wc) {
    return RegisterClassExW(wc);
}
inline ATOM RegisterClass(const WNDCLASSW* wc) {
    return RegisterClassW(wc);
}
inline BOOL UnregisterClass(LPCWSTR className, HINSTANCE instance) {
    return UnregisterClassW(className, instance);
}
inline HWND CreateWindowEx(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x,
                           int y, int width, int height, HWND parent, HMENU menu,
                           HINSTANCE instance, LPVOID param) {
    return CreateWindowExW(exStyle, className, windowName, style, x, y, width, height, parent, menu,
                           instance, param);
}
inline LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}
inline LONG_PTR GetWindowLongPtr(HWND hwnd, int index) {
    return GetWindowLongPtrW(hwnd, index);
}
inline LONG_PTR SetWindowLongPtr(HWND hwnd, int index, LONG_PTR value) {
    return SetWindowLongPtrW(hwnd, index, value);
}
inline HICON LoadIcon(HINSTANCE instance, LPCWSTR name) {
    return LoadIconW(instance, name);
}
inline HCURSOR LoadCursor(HINSTANCE instance, LPCWSTR name) {
    return LoadCursorW(instance, name);
}
inline BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    return PostMessageW(hwnd, msg, wParam, lParam);
}
inline BOOL PostThreadMessage(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam) {
    return PostThreadMessageW(threadId, msg, wParam, lParam);
}
inline LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    return SendMessageW(hwnd, msg, wParam, lParam);
}
inline LRESULT SendMessageTimeout(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT flags,
                                  UINT timeoutMs, PDWORD_PTR result) {
    return SendMessageTimeoutW(hwnd, msg, wParam, lParam, flags, timeoutMs, result);
}
inline BOOL GetMessage(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax) {
    return GetMessageW(msg, hwnd, filterMin, filterMax);
}
inline BOOL PeekMessage(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags) {
    return PeekMessageW(msg, hwnd, filterMin, filterMax, removeFlags);
}
inline LRESULT DispatchMessage(const MSG* msg) {
    return DispatchMessageW(msg);
}

namespace plat {

// A thread's queue holds at most this many posted messages; further posts fail with
// ERROR_NOT_ENOUGH_QUOTA.
inline constexpr std::size_t posted_message_limit = 10000;

// Delivers a message to a window as the system delivers its notifications: on the
// window's owner thread, ahead of posted messages, inside that thread's next
// GetMessage/PeekMessage/WaitMessage (or at once when called on that thread), without
// making the caller wait. False when the window is dead.
bool send_notify_message(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// The same with a record (e.g. a DEV_BROADCAST_* block) that the layer copies: the
// procedure receives the copy's address as lParam, valid for the duration of the call.
bool send_notify_message(HWND hwnd, UINT msg, WPARAM wParam, const void* record, std::size_t size);

// ---- The handling bound -------------------------------------------------------
// A thread that must never wait on a command (a service's window thread, an event
// thread) marks itself watched. On a watched thread every window procedure and timer
// procedure call of the message loop is timed (the outermost one: a message sent to the
// thread's own window counts in the message that sent it), and so is every piece of
// work a HandlingTimer spans; one that takes longer than handling_bound_ms is reported:
// a line in the machine's slow-handling record (slow_handling_path(), appended whole)
// and a call of the process's reporter, if one is set. The bound is of the real clock
// (the time scale does not change it), less the time the thread was ready to run and
// waited for a CPU: a wait of its own (a lock, a join, an exchange) counts, the machine's
// load does not.
inline constexpr DWORD handling_bound_ms = 200;
// what names the thread in the reports ("the service's window thread"); kept.
void watch_handling(const char* what);
void unwatch_handling();
bool handling_watched();
// Called with each report's line (a service logs it as a warning).
using SlowHandlingReporter = void (*)(const char* line);
void set_slow_handling_reporter(SlowHandlingReporter reporter);
std::filesystem::path slow_handling_path();

// A moment of a watched thread: the real clock and the time it has waited for a CPU so
// far, in microseconds.
struct HandlingStamp {
    std::uint64_t us = 0;
    std::uint64_t queuedUs = 0;
};

// Times a piece of work of a watched thread outside the message loop, from its
// construction to its destruction; what names the work in the report. On a thread
// that is not watched it does nothing.
class HandlingTimer {
public:
    explicit HandlingTimer(const char* what);
    ~HandlingTimer();
    HandlingTimer(const HandlingTimer&) = delete;
    HandlingTimer& operator=(const HandlingTimer&) = delete;

private:
    const char* what_;
    HandlingStamp start_;
    std::uint64_t untimed_at_start_;
    bool outermost_;
};

// Takes the time from its construction to its destruction out of the timed call or
// HandlingTimer it lies in: time that is another's, not the watched thread's own work (a
// client's sink call on the client's event thread). Nested spans count once.
class UntimedHandling {
public:
    UntimedHandling();
    ~UntimedHandling();
    UntimedHandling(const UntimedHandling&) = delete;
    UntimedHandling& operator=(const UntimedHandling&) = delete;

private:
    HandlingStamp start_;
    bool counted_;  // the thread was watched when it began
    bool outermost_;
};

}  // namespace plat
