// Keyboard emulation: the service's side of the keyboard emulator Ravelin, which types
// decoded data into the console session.
//
// The emulator is a program beside the service. A launch thread starts it in the
// console session as that session's user (no other right), and a pipe thread writes
// the decode data that the hidden window posts to it, one block per message, to the
// emulator's data pipe. The opcodes 6300 to 6302 switch emulation on and off, set its
// locale and report both. Every write first checks that the pipe's server is the
// emulator this service launched. The session window's notices restart the emulator
// when a user logs on or the console moves to another active session: the old threads
// are stopped and joined first, and the new launch thread tells the old emulator to
// quit (waiting for it at most 10 s) before it starts the new one, so the service's
// thread never waits for the emulator.
//
// Threads and locks. The enable flag, the locale and the console session are atomics.
// m_threadsLock serialises starting and stopping the two threads; m_launchLock
// serialises launches; m_processLock guards the emulator's process handle and id;
// m_postLock guards the pipe thread's id against posts while it is replaced. Order:
// m_threadsLock, then m_launchLock, then m_processLock; m_postLock is taken alone.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/kernel.h"
#include "platform/oleauto.h"
#include "platform/types.h"
#include "platform/user.h"

// Thread messages of the pipe thread.
inline constexpr UINT WM_EMULATOR_DATA = 0x8A8D;  // wParam: a block from PostDecodeData
inline constexpr UINT WM_EMULATOR_SYNC = 0x89F2;
inline constexpr UINT WM_EMULATOR_QUIT = 0x89F0;

// A keyboard-emulation line of the event log (source "DER-ER AVAV"), printf-style.
void ReportEmulatorEvent(const char* format, ...) __attribute__((format(printf, 1, 2)));

class CKeyboardEmulator {
public:
    // Locales of the emulator.
    static constexpr int kLocaleDefault = 0;
    static constexpr int kLocaleFrench = 1;
    static constexpr int kLocaleEnglish = 2;
    // Requests of this many characters or more are refused.
    static constexpr std::size_t kMaxRequest = 409601;

    // folder: the program's folder with its trailing separator, where "Config.xml" and
    // the emulator are. Reads the keyboard-emulation keys of "Config.xml" and opens (or
    // makes) the sharing event.
    explicit CKeyboardEmulator(std::u16string folder);
    // Stops the threads; the emulator itself is left running.
    ~CKeyboardEmulator();

    // Stops and joins the launch and pipe threads, each within a bound; false when one
    // has not ended (now or before): it still uses this object, which must then stay.
    bool StopThreads();
    CKeyboardEmulator(const CKeyboardEmulator&) = delete;
    CKeyboardEmulator& operator=(const CKeyboardEmulator&) = delete;

    // The keyboard-emulation keys of "Config.xml"; false (defaults kept) when it could
    // not be read.
    bool ReadConfig();

    // Writes one message to the data pipe; false when the pipe can not be opened, its
    // server is not the emulator this service launched, or the write fails.
    bool WritePipe(const void* bytes, DWORD length);
    // "@@QUIT" on the control pipe, under the same check (service STOP).
    bool QuitOnStop();
    // True while "Global\RAVELIN" exists.
    bool IsEmulatorRunning() const;

    // Starts the launch thread, then the pipe thread (stopping earlier ones first).
    void StartEmulatorThreads();
    // Tells the emulator this service launched to quit and waits for it (at most 10 s,
    // or until stop is set).
    void QuitOnConsoleDisconnect(HANDLE stop = nullptr);

    // The session window: registration for notices and its procedure.
    bool RegisterSessionNotification(HWND window);
    LRESULT SessionWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    // The opcodes: S_OK (status STATUS_SUCCESS), S_FALSE (refused; the status says
    // why), or E_FAIL with status 118 while the emulator does not run.
    HRESULT OnEnable(BSTR inXML, LONG* status);
    HRESULT OnSetLocale(BSTR inXML, LONG* status);
    HRESULT OnGetConfig(BSTR inXML, LONG* status, BSTR* outXML);

    // Hands decode data to the pipe thread; false (nothing kept) when there is no pipe
    // thread or the block can not be made or posted.
    bool PostDecodeData(const uint8_t* data, uint32_t length, uint32_t codeType, int32_t hostType);

    bool IsEnabled() const { return m_bEnabled.load(); }
    int GetLocale() const { return m_nLocale.load(); }
    DWORD GetConsoleSession() const { return m_dwConsoleSession.load(); }
    std::u16string GetEmulatorPath() const { return m_folder + u"Ravelin.exe"; }
    // The process id of the emulator this service launched; 0 when none.
    DWORD GetEmulatorProcessId() const;

private:
    DWORD ThreadProc_EmulatorLaunch(HANDLE stop, bool quitFirst);
    DWORD ThreadProc_EmulatorPipe(HANDLE stop, HANDLE ready);
    void Launch(HANDLE stop);
    void StartThreads(bool quitFirst);
    void Restart(DWORD activeSession);
    // Writes one message to a pipe of the emulator; only to a server that is the emulator
    // this service launched or, running before the service started, the program it would
    // launch.
    bool WriteTo(const WCHAR* pipe, const void* bytes, DWORD length);
    bool IsEmulatorProcess(DWORD pid) const;
    // Checks the request's length and template; S_OK when it may be handled.
    HRESULT CheckRequest(BSTR inXML, const WCHAR* pattern, LONG* status);

    const std::u16string m_folder;
    std::atomic<bool> m_bEnabled{false};
    std::atomic<int> m_nLocale{kLocaleEnglish};
    std::atomic<DWORD> m_dwConsoleSession{0};
    HANDLE m_hSharingEvent = nullptr;

    std::mutex m_threadsLock;
    bool m_bThreadsLeft = false;  // a thread outlived its join (m_threadsLock)
    std::unique_ptr<plat::StoppableThread> m_launchThread;
    std::unique_ptr<plat::StoppableThread> m_pipeThread;

    std::mutex m_launchLock;

    mutable std::mutex m_processLock;
    HANDLE m_hEmulatorProcess = nullptr;
    DWORD m_dwEmulatorProcessId = 0;

    std::mutex m_postLock;
    DWORD m_dwPipeThreadId = 0;

    HWND m_hSessionWnd = nullptr;
    bool m_bSessionRegistered = false;
};
