// The service program's module: process start, the command line and registration,
// the service-or-local-server decision, the service's main function and control
// handler, the start-up sequence and the message loop, and what the process releases
// at exit.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Logging.h"
#include "ServiceConfig.h"
#include "VellicorIds.h"
#include "VellicorSeams.h"
#include "platform/kernel.h"
#include "platform/oleauto.h"
#include "platform/service.h"
#include "platform/user.h"

// The named mapping whose first 8 bytes hold the video completion port's handle.
inline constexpr const WCHAR* kVideoQueueName = u"SCANNER VIDEO QUEUE";
// The switch of the command line; the first four are searched for first.
enum class CommandSwitch {
    None,
    UnregServer,
    RegServer,
    UnregServerPerUser,
    RegServerPerUser,
    Service,
};
// Switches are words introduced by '-' or '/', in any case; a word ends at a blank, a
// tab or the end of the line.
CommandSwitch ParseCommandLine(std::u16string_view line);

// The video frames' way into the service: the completion port published in the named
// mapping, and the video thread that hands the frames to the clients.
struct CVideoHandler {
    HANDLE m_hCompletionPort = nullptr;
    HANDLE m_hVideoQueueMapping = nullptr;
    HANDLE m_hVideoThread = nullptr;
    DWORD m_dwVideoThreadId = 0;
    BSTR m_bstrScannerData = nullptr;  // one space: the scanner data of every video event

    // Frees the frames still queued and closes the port, which ends the thread's wait,
    // and the mapping, then waits up to
    // joinMs for the thread. Only once the thread has ended are its handle and the text
    // it reads released; a thread still running keeps them. True when it ended (or
    // never ran).
    bool Stop(DWORD joinMs);
    bool m_bPortClosed = false;
};

class CVellicorModule {
public:
    // Bound of the wait for the video thread at exit (a frame being fired to clients).
    static constexpr DWORD kVideoThreadJoinMs = 70000;
    // Bound of the wait for each event thread as the process ends.
    static constexpr DWORD kEventThreadsEndMs = 5000;

    // Process start: the single-instance guard, the video queue, the one-space text. The
    // seams are those main() bound; the module and the hub it makes use only these.
    explicit CVellicorModule(const VellicorSeams& seams);
    ~CVellicorModule();
    CVellicorModule(const CVellicorModule&) = delete;
    CVellicorModule& operator=(const CVellicorModule&) = delete;

    // The entry point: exit code of the process.
    int WinMain(int argc, char** argv);
    // The start-up sequence and the message loop, on the service's (or main) thread.
    HRESULT Run();
    void InitVellicor();
    void DoStartSvc();
    void DumpSystemInforToLog();
    void Handler(DWORD control);

    // The server-process count reached 0: as a local server the process ends.
    void OnServerProcessReleased();
    // True while the program runs as a service (its objects then hold no server-process
    // reference: a service does not end when its last client goes).
    bool IsService() const { return m_bService; }

    // Event-log line under the service name (also on standard output while not
    // running as a service).
    void LogEvent(const char* text);

    const VellicorSeams& Seams() const { return m_seams; }

    // Registration.
    HRESULT RegisterAppId(bool service, bool perUser);
    HRESULT UnregisterAppId(bool perUser);
    HRESULT RegisterServer(bool perUser);
    HRESULT UnregisterServer(bool perUser);
    bool IsInstalled();
    bool Install();
    bool Uninstall();

private:
    static void ServiceMainEntry(DWORD argc, LPWSTR* argv);
    static void HandlerEntry(DWORD control);
    void ServiceMain();
    void SetServiceStatus(DWORD state);
    HRESULT ProcessSwitch(CommandSwitch sw);
    HRESULT RegisterClassObjects(DWORD context, DWORD flags);
    void RevokeClassObjects();
    HRESULT RunMessageLoop();
    void printTestSpdLogEntries();
    void LoadXMLLite();
    void CreateSessionWindow();
    void IsRavelinInstalled();
    std::u16string ModulePath() const;
    // Ctrl-C and the close event end the message loop as the STOP control does.
    static BOOL ConsoleCtrlEntry(DWORD type);
    // Ends the message loop from another thread, also before the loop has begun.
    void RequestQuit();

    const VellicorSeams m_seams;
    std::u16string m_serviceName{kServiceName};
    bool m_bService = false;
    bool m_bDelayShutdown = true;
    bool m_bAnotherInstance = false;
    std::atomic<DWORD> m_dwThreadId{0};
    SERVICE_STATUS_HANDLE m_hServiceStatus = nullptr;
    std::mutex m_statusLock;
    SERVICE_STATUS m_status{};
    HANDLE m_hEventShutdown = nullptr;
    HANDLE m_hSingleInstance = nullptr;
    // On the heap: a video thread that outlives its bounded join keeps it.
    std::unique_ptr<CVideoHandler> m_pVideo = std::make_unique<CVideoHandler>();
    std::shared_ptr<SystemInfoLog> m_pSystemInfoLog;
    std::unique_ptr<CVXConfigurator> m_pConfigurator;
    std::vector<DWORD> m_classCookies;
    IUnknown* m_pClassFactory = nullptr;
    HMODULE m_hXmlLite = nullptr;
    HWND m_hSessionWnd = nullptr;
    std::atomic<bool> m_bQuitRequested{false};
};

// The module of the process; null outside the program's lifetime.
extern CVellicorModule* g_pVellicorModule;
