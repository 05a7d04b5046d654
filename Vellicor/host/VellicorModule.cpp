#include "VellicorModule.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "EventHandler.h"
#include "RegistryScripts.h"
#include "platform/combase.h"
#include "platform/comchannel.h"
#include "platform/comobject.h"
#include "platform/io.h"
#include "platform/pipes.h"
#include "platform/registry.h"
#include "platform/text.h"

CVellicorModule* g_pVellicorModule = nullptr;

namespace {

std::string Narrow(std::u16string_view text) {
    return plat::to_utf8(text);
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
        if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
        if (x != y) return false;
    }
    return true;
}

// The word after each '-' or '/' of the line, in order.
std::vector<std::u16string_view> SwitchWords(std::u16string_view line) {
    std::vector<std::u16string_view> words;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != u'-' && line[i] != u'/') continue;
        std::size_t end = line.find_first_of(u" \t", i + 1);
        if (end == std::u16string_view::npos) end = line.size();
        words.push_back(line.substr(i + 1, end - i - 1));
    }
    return words;
}

// A service or service manager handle, closed when it goes.
struct ScHandleClose {
    void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using OwnedScHandle = std::unique_ptr<SC_HANDLE__, ScHandleClose>;

// Waits while the service is in `pending`, by the platform's rule: a tenth of the wait
// hint, at least 1 s and at most 10 s, per round; time-out when the check point has not
// advanced within the wait hint.
enum class PendingWait { Done, QueryFailed, TimedOut };
PendingWait WaitWhilePending(SC_HANDLE service, SERVICE_STATUS_PROCESS& status, DWORD pending) {
    ULONGLONG start = GetTickCount64();
    DWORD checkPoint = status.dwCheckPoint;
    while (status.dwCurrentState == pending) {
        Sleep(std::clamp<DWORD>(status.dwWaitHint / 10, 1000, 10000));
        DWORD needed = 0;
        if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                  sizeof status, &needed))
            return PendingWait::QueryFailed;
        if (status.dwCheckPoint > checkPoint) {
            start = GetTickCount64();
            checkPoint = status.dwCheckPoint;
        } else if (GetTickCount64() - start > plat::scaled_ms(status.dwWaitHint)) {
            return PendingWait::TimedOut;
        }
    }
    return PendingWait::Done;
}

// The session window's procedure: keyboard emulation's, while it is bound.
LRESULT SessionWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    IKeyboardEmulation* keyboard =
        g_pVellicorModule != nullptr ? g_pVellicorModule->Seams().keyboard : nullptr;
    return keyboard != nullptr ? keyboard->SessionWndProc(window, message, wParam, lParam)
                               : DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

CommandSwitch ParseCommandLine(std::u16string_view line) {
    const std::vector<std::u16string_view> words = SwitchWords(line);
    struct Named {
        const char16_t* name;
        CommandSwitch value;
    };
    static constexpr Named kFirst[] = {
        {u"UnregServer", CommandSwitch::UnregServer},
        {u"RegServer", CommandSwitch::RegServer},
        {u"UnregServerPerUser", CommandSwitch::UnregServerPerUser},
        {u"RegServerPerUser", CommandSwitch::RegServerPerUser},
    };
    for (std::u16string_view word : words)
        for (const Named& n : kFirst)
            if (EqualsNoCase(word, n.name)) return n.value;
    for (std::u16string_view word : words)
        if (EqualsNoCase(word, u"Service")) return CommandSwitch::Service;
    return CommandSwitch::None;
}

// ---- Process start and exit ----------------------------------------------------------
CVellicorModule::CVellicorModule(const VellicorSeams& seams) : m_seams(seams) {
    g_pVellicorModule = this;
    m_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    m_status.dwCurrentState = SERVICE_STOPPED;
    m_status.dwControlsAccepted = SERVICE_ACCEPT_STOP;

    // The single-instance guard comes first, so that a second instance publishes
    // nothing before it leaves.
    SetLastError(ERROR_SUCCESS);
    HANDLE guard = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 32,
                                      m_serviceName.c_str());
    DWORD error = GetLastError();
    if ((guard != nullptr && error == ERROR_ALREADY_EXISTS) ||
        (guard == nullptr && error == ERROR_ACCESS_DENIED)) {
        if (guard != nullptr) CloseHandle(guard);
        m_bAnotherInstance = true;
        return;
    }
    m_hSingleInstance = guard;

    // The video queue: the port's handle in the first 8 bytes of the named mapping, only
    // in a mapping this process made.
    m_pVideo->m_hCompletionPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    HANDLE mapping =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 32, kVideoQueueName);
    if (mapping != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mapping);
        mapping = nullptr;
    }
    if (mapping != nullptr) {
        void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
        if (view != nullptr) {
            auto port = reinterpret_cast<std::uint64_t>(m_pVideo->m_hCompletionPort);
            std::memcpy(view, &port, sizeof port);
            UnmapViewOfFile(view);
            m_pVideo->m_hVideoQueueMapping = mapping;
        } else {
            CloseHandle(mapping);
        }
    }

    m_pVideo->m_bstrScannerData = SysAllocString(u" ");
}

bool CVideoHandler::Stop(DWORD joinMs) {
    // The thread reads the port's handle: it stays, closed (handles are never reused).
    // Frames still queued are the service's: freed before the port goes.
    if (!m_bPortClosed && m_hCompletionPort != nullptr) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* frame = nullptr;
        while (GetQueuedCompletionStatus(m_hCompletionPort, &bytes, &key, &frame, 0))
            if (frame != nullptr) GlobalFree(frame);
        CloseHandle(m_hCompletionPort);
    }
    m_bPortClosed = true;
    if (m_hVideoQueueMapping != nullptr) CloseHandle(m_hVideoQueueMapping);
    m_hVideoQueueMapping = nullptr;
    if (m_hVideoThread != nullptr) {
        if (WaitForSingleObject(m_hVideoThread, joinMs) != WAIT_OBJECT_0) return false;
        CloseHandle(m_hVideoThread);
        m_hVideoThread = nullptr;
    }
    SysFreeString(m_bstrScannerData);
    m_bstrScannerData = nullptr;
    return true;
}

CVellicorModule::~CVellicorModule() {
    m_pSystemInfoLog.reset();
    // A thread still firing a frame keeps what it reads: the handler is left to it.
    if (!m_pVideo->Stop(kVideoThreadJoinMs)) static_cast<void>(m_pVideo.release());
    if (m_hEventShutdown != nullptr) CloseHandle(m_hEventShutdown);
    if (m_hSingleInstance != nullptr) CloseHandle(m_hSingleInstance);
    if (m_pClassFactory != nullptr) m_pClassFactory->Release();
    if (g_pVellicorModule == this) g_pVellicorModule = nullptr;
}

// ---- Entry point ---------------------------------------------------------------------
int CVellicorModule::WinMain(int argc, char** argv) {
    std::u16string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += u' ';
        line += plat::to_utf16(argv[i]);
    }
    CommandSwitch sw = ParseCommandLine(line);
    if (m_bAnotherInstance) {
        // A person who typed a switch learns why nothing happened.
        if (sw != CommandSwitch::None)
            std::fprintf(stderr,
                         "Vellicor: another Vellicor runs in this machine root, so this one "
                         "changes nothing and ends (exit code 1); the running one is "
                         "registered already. Run it again once that one has ended.\n");
        return 1;
    }
    if (m_pVideo->m_bstrScannerData == nullptr) return static_cast<int>(E_OUTOFMEMORY);

    if (sw != CommandSwitch::None) return static_cast<int>(ProcessSwitch(sw));

    // Service or local server, by the AppID's "LocalService" value.
    HKEY appIds = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_CLASSES_ROOT, u"AppID", 0, KEY_READ, &appIds);
    if (status != ERROR_SUCCESS) return status;
    HKEY appId = nullptr;
    status = RegOpenKeyExW(appIds, kAppIdText, 0, KEY_READ, &appId);
    RegCloseKey(appIds);
    if (status != ERROR_SUCCESS) return status;
    WCHAR value[130] = {};
    DWORD type = 0;
    DWORD size = sizeof value;
    status = RegQueryValueExW(appId, u"LocalService", nullptr, &type,
                              reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(appId);
    m_bService = status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) &&
                 size >= sizeof(WCHAR) && size % sizeof(WCHAR) == 0 &&
                 value[size / sizeof(WCHAR) - 1] == 0;

    SetConsoleCtrlHandler(&CVellicorModule::ConsoleCtrlEntry, TRUE);
    plat::com::set_server_process_released_handler([this] { OnServerProcessReleased(); });
    int exitCode = 0;
    if (m_bService) {
        SERVICE_TABLE_ENTRYW table[] = {
            {m_serviceName.data(), &CVellicorModule::ServiceMainEntry},
            {nullptr, nullptr},
        };
        const BOOL dispatched = StartServiceCtrlDispatcherW(table);
        const DWORD error = dispatched ? ERROR_SUCCESS : GetLastError();
        std::lock_guard lock(m_statusLock);
        if (!dispatched) m_status.dwWin32ExitCode = error;
        exitCode = static_cast<int>(m_status.dwWin32ExitCode);
    } else {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        exitCode = static_cast<int>(Run());
        CoUninitialize();
    }
    plat::com::set_server_process_released_handler(nullptr);
    SetConsoleCtrlHandler(&CVellicorModule::ConsoleCtrlEntry, FALSE);
    return exitCode;
}

BOOL CVellicorModule::ConsoleCtrlEntry(DWORD) {
    // A stop from the console stops the program as STOP stops the service: the emulator
    // it launched is told to quit too.
    if (g_pVellicorModule != nullptr) {
        if (g_pVellicorModule->m_seams.keyboard != nullptr)
            g_pVellicorModule->m_seams.keyboard->QuitEmulator();
        g_pVellicorModule->RequestQuit();
    }
    return TRUE;
}

void CVellicorModule::RequestQuit() {
    // Run looks at the flag after the thread's queue exists and before its loop.
    m_bQuitRequested = true;
    DWORD thread = m_dwThreadId.load();
    if (thread != 0) PostThreadMessageW(thread, WM_QUIT, 0, 0);
}

HRESULT CVellicorModule::ProcessSwitch(CommandSwitch sw) {
    switch (sw) {
        case CommandSwitch::UnregServer:
        case CommandSwitch::UnregServerPerUser: {
            bool perUser = sw == CommandSwitch::UnregServerPerUser;
            HRESULT hr = UnregisterServer(perUser);
            HRESULT appHr = UnregisterAppId(perUser);
            return FAILED(hr) ? hr : appHr;
        }
        case CommandSwitch::RegServer:
        case CommandSwitch::RegServerPerUser: {
            bool perUser = sw == CommandSwitch::RegServerPerUser;
            HRESULT hr = RegisterAppId(false, perUser);
            if (SUCCEEDED(hr)) hr = RegisterServer(perUser);
            return hr;
        }
        case CommandSwitch::Service: {
            HRESULT hr = RegisterAppId(true, false);
            if (SUCCEEDED(hr)) hr = RegisterServer(false);
            return hr;
        }
        case CommandSwitch::None:
            break;
    }
    return S_OK;
}

// ---- Registration --------------------------------------------------------------------
std::u16string CVellicorModule::ModulePath() const {
    WCHAR path[4096] = {};
    DWORD n = GetModuleFileNameW(nullptr, path, 4096);
    return std::u16string(path, n < 4096 ? n : 0);
}

HRESULT CVellicorModule::RegisterAppId(bool service, bool perUser) {
    if (IsInstalled() && !Uninstall()) return E_FAIL;
    HKEY root = OpenClassesRoot(perUser);
    if (root == nullptr) return E_FAIL;
    HRESULT hr = ApplyRegistryScript(root, AppIdScript(), true);
    if (SUCCEEDED(hr)) {
        std::u16string path = std::u16string(u"AppID\\") + kAppIdText;
        HKEY key = nullptr;
        LSTATUS status = RegOpenKeyExW(root, path.c_str(), 0, KEY_ALL_ACCESS, &key);
        if (status == ERROR_SUCCESS) {
            RegDeleteValueW(key, u"LocalService");
            if (service) {
                status =
                    RegSetValueExW(key, u"LocalService", 0, REG_SZ,
                                   reinterpret_cast<const BYTE*>(m_serviceName.c_str()),
                                   static_cast<DWORD>((m_serviceName.size() + 1) * sizeof(WCHAR)));
            }
            RegCloseKey(key);
        }
        if (status != ERROR_SUCCESS) hr = HRESULT_FROM_WIN32(static_cast<DWORD>(status));
    }
    if (root != HKEY_CLASSES_ROOT) RegCloseKey(root);
    if (SUCCEEDED(hr) && service && !IsInstalled() && !Install()) hr = E_FAIL;
    return hr;
}

HRESULT CVellicorModule::UnregisterAppId(bool perUser) {
    if (IsInstalled() && !Uninstall()) return E_FAIL;
    HKEY root = OpenClassesRoot(perUser);
    if (root == nullptr) return E_FAIL;
    std::u16string path = std::u16string(u"AppID\\") + kAppIdText;
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
        RegDeleteValueW(key, u"LocalService");
        RegCloseKey(key);
    }
    HRESULT hr = ApplyRegistryScript(root, AppIdScript(), false);
    if (root != HKEY_CLASSES_ROOT) RegCloseKey(root);
    return hr;
}

HRESULT CVellicorModule::RegisterServer(bool perUser) {
    HKEY root = OpenClassesRoot(perUser);
    if (root == nullptr) return E_FAIL;
    HRESULT hr = ApplyRegistryScript(root, ClassScript(u"\"" + ModulePath() + u"\""), true);
    if (root != HKEY_CLASSES_ROOT) RegCloseKey(root);
    return hr;
}

HRESULT CVellicorModule::UnregisterServer(bool perUser) {
    HKEY root = OpenClassesRoot(perUser);
    if (root == nullptr) return E_FAIL;
    HRESULT hr = ApplyRegistryScript(root, ClassScript(u"\"" + ModulePath() + u"\""), false);
    if (root != HKEY_CLASSES_ROOT) RegCloseKey(root);
    return hr;
}

bool CVellicorModule::IsInstalled() {
    OwnedScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (scm == nullptr) return false;
    return OwnedScHandle(OpenServiceW(scm.get(), m_serviceName.c_str(), SERVICE_QUERY_CONFIG)) !=
           nullptr;
}

bool CVellicorModule::Install() {
    std::u16string title = m_serviceName;
    OwnedScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (scm == nullptr) {
        MessageBoxW(nullptr, u"Could not open Service Manager", title.c_str(), MB_OK);
        return false;
    }
    std::u16string path = u"\"" + ModulePath() + u"\"";
    // Double-NUL-terminated list of dependencies.
    static constexpr WCHAR kDependencies[] = u"RPCSS\0";
    const OwnedScHandle service(
        CreateServiceW(scm.get(), m_serviceName.c_str(), m_serviceName.c_str(), SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                       path.c_str(), nullptr, nullptr, kDependencies, nullptr, nullptr));
    if (service == nullptr) {
        MessageBoxW(nullptr, u"Could not start service", title.c_str(), MB_OK);
        return false;
    }
    return true;
}

bool CVellicorModule::Uninstall() {
    std::u16string title = m_serviceName;
    OwnedScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (scm == nullptr) {
        MessageBoxW(nullptr, u"Could not open Service Manager", title.c_str(), MB_OK);
        return false;
    }
    const OwnedScHandle owned(
        OpenServiceW(scm.get(), m_serviceName.c_str(), SERVICE_STOP | DELETE));
    if (owned == nullptr) {
        MessageBoxW(nullptr, u"Could not open service", title.c_str(), MB_OK);
        return false;
    }
    SC_HANDLE service = owned.get();
    SERVICE_STATUS status{};
    if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) {
        DWORD error = GetLastError();
        if (error != ERROR_SERVICE_NOT_ACTIVE && !(error == ERROR_SERVICE_CANNOT_ACCEPT_CTRL &&
                                                   status.dwCurrentState == SERVICE_STOP_PENDING))
            MessageBoxW(nullptr, u"Could not stop service", title.c_str(), MB_OK);
    }
    bool deleted = DeleteService(service) != FALSE;
    if (!deleted) MessageBoxW(nullptr, u"Could not delete service", title.c_str(), MB_OK);
    return deleted;
}

// ---- Service main function and control handler --------------------------------------------
void CVellicorModule::ServiceMainEntry(DWORD, LPWSTR*) {
    if (g_pVellicorModule != nullptr) g_pVellicorModule->ServiceMain();
}

void CVellicorModule::HandlerEntry(DWORD control) {
    if (g_pVellicorModule != nullptr) g_pVellicorModule->Handler(control);
}

void CVellicorModule::ServiceMain() {
    {
        std::lock_guard lock(m_statusLock);
        m_status.dwCurrentState = SERVICE_START_PENDING;
    }
    m_dwThreadId = GetCurrentThreadId();
    // The thread's message queue exists before a STOP can post its WM_QUIT.
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    // From here on the control handler may run on the dispatcher's thread: the status
    // and its handle are written only under the status lock.
    SERVICE_STATUS_HANDLE handle =
        RegisterServiceCtrlHandlerW(m_serviceName.c_str(), &HandlerEntry);
    if (handle == nullptr) {
        LogEvent("Handler not installed");
        return;
    }
    {
        std::lock_guard lock(m_statusLock);
        m_hServiceStatus = handle;
        m_status.dwWin32ExitCode = S_OK;
        m_status.dwCheckPoint = 0;
        m_status.dwWaitHint = 0;
    }
    SetServiceStatus(SERVICE_START_PENDING);

    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    m_bDelayShutdown = false;
    HRESULT hr = Run();
    {
        std::lock_guard lock(m_statusLock);
        m_status.dwWin32ExitCode = static_cast<DWORD>(hr);
    }
    CoUninitialize();
    SetServiceStatus(SERVICE_STOPPED);
    LogEvent("Service stopped");
}

void CVellicorModule::SetServiceStatus(DWORD state) {
    // The service's thread and the control handler both report.
    std::lock_guard lock(m_statusLock);
    m_status.dwCurrentState = state;
    if (m_hServiceStatus != nullptr) ::SetServiceStatus(m_hServiceStatus, &m_status);
}

void CVellicorModule::Handler(DWORD control) {
    switch (control) {
        case SERVICE_CONTROL_STOP: {
            // "@@QUIT" on the emulator's control pipe, when this service launched it.
            if (m_seams.keyboard != nullptr) m_seams.keyboard->QuitEmulator();
            // The registry watch and the configuration block are released by the
            // service's thread once its loop has ended: a STOP may come while start-up
            // still creates and uses them.
            SetServiceStatus(SERVICE_STOP_PENDING);
            RequestQuit();
            break;
        }
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE:
        case SERVICE_CONTROL_INTERROGATE:
        case SERVICE_CONTROL_SHUTDOWN:
            break;
        default:
            LogEvent("Bad service request");
            break;
    }
}

void CVellicorModule::LogEvent(const char* text) {
    char line[256];
    std::snprintf(line, sizeof line, "%s", text);
    std::u16string wide = plat::to_utf16(line);
    HANDLE source = RegisterEventSourceW(nullptr, m_serviceName.c_str());
    if (source != nullptr) {
        LPCWSTR strings[] = {wide.c_str()};
        ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
        DeregisterEventSource(source);
    }
    if (!m_bService) {
        std::printf("%s\n", line);
        std::fflush(stdout);
    }
}

// ---- End of a local server ----------------------------------------------------------------
void CVellicorModule::OnServerProcessReleased() {
    // As a service, releases never end the process.
    if (m_bService) return;
    if (m_bDelayShutdown && m_hEventShutdown != nullptr)
        SetEvent(m_hEventShutdown);
    else
        PostThreadMessageW(m_dwThreadId, WM_QUIT, 0, 0);
}

// ---- Start-up sequence ----------------------------------------------------------------------
HRESULT CVellicorModule::Run() {
    if (m_dwThreadId == 0) m_dwThreadId = GetCurrentThreadId();
    // This thread runs every window of the service: no message may keep it long.
    plat::set_slow_handling_reporter([](const char* line) { VX_LOG_WARN("{}", line); });
    plat::watch_handling("the service's window thread");
    MSG peek;
    PeekMessageW(&peek, nullptr, WM_USER, WM_USER, PM_NOREMOVE);

    // 1. A single-threaded request; refused on a thread of the multithreaded apartment.
    HRESULT comHr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // 2.
    LogEvent("Service started with Automation Cache = ON");
    // 3. Every caller is admitted: no access list.
    SECURITY_DESCRIPTOR sd{};
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
    CoInitializeSecurity(&sd, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT,
                         RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    // 4. Registered suspended, so that no client reaches the class before the end of
    // start-up; the manager sees the service running from here on.
    RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED);
    LogEvent("Service started");
    if (m_bService) SetServiceStatus(SERVICE_RUNNING);
    RevokeClassObjects();
    // 5.
    int logging = StartLogging();
    VX_LOG_DEBUG("Initializing Logging from Service Start returns {}", logging);
    // 6.
    m_pSystemInfoLog = std::make_shared<SystemInfoLog>(GetLoggingManager()->GetLogFolder());
    // 7.
    printTestSpdLogEntries();
    // 8.
    DoStartSvc();
    // 9.
    LoadXMLLite();
    // 10.
    VX_LOG_INFO("Initializing Vellicor Starting");
    InitVellicor();
    VX_LOG_INFO("Initializing Vellicor Completed");
    // 11.
    DumpSystemInforToLog();
    // 12.
    CreateSessionWindow();
    // 13.
    IsRavelinInstalled();
    // 14., 15.
    if (m_seams.keyboard != nullptr) m_seams.keyboard->LoadDataFormatSettings();
    if (m_seams.formatting != nullptr) m_seams.formatting->Load();
    // 16.
    HRESULT hr = RunMessageLoop();

    // What the STOP control ends, now that start-up and the loop are over: the
    // registry watch, and the configuration block, which nothing reads any more.
    if (g_pEventHandler != nullptr) {
        g_pEventHandler->StopThread_RefreshLogConfig();
        g_pEventHandler->SetConfigurator(nullptr);
        // No event thread works on while the process's objects are destroyed at its exit:
        // one that has not ended within the bound leaves the process without them.
        if (!g_pEventHandler->StopEventThreads(kEventThreadsEndMs)) {
            VX_LOG_ERROR("An event thread has not ended: the process exits without its clean-up");
            spdlog::default_logger()->flush();
            std::_Exit(EXIT_FAILURE);
        }
    }
    m_pConfigurator.reset();
    if (SUCCEEDED(comHr)) CoUninitialize();
    plat::unwatch_handling();
    spdlog::default_logger()->flush();
    return hr;
}

HRESULT CVellicorModule::RegisterClassObjects(DWORD context, DWORD flags) {
    if (m_pClassFactory == nullptr) {
        // Creation goes through the client objects' seam; without it the class is not
        // available.
        IClientSessions* sessions = m_seams.sessions;
        auto factory =
            plat::com::make<plat::com::ClassFactory>([sessions](REFIID riid, void** object) {
                return sessions != nullptr ? sessions->CreateVellicorObject(riid, object)
                                           : CLASS_E_CLASSNOTAVAILABLE;
            });
        m_pClassFactory = factory.detach();
    }
    DWORD cookie = 0;
    HRESULT hr = CoRegisterClassObject(CLSID_Vellicor, m_pClassFactory, context, flags, &cookie);
    if (SUCCEEDED(hr)) m_classCookies.push_back(cookie);
    return hr;
}

void CVellicorModule::RevokeClassObjects() {
    for (DWORD cookie : m_classCookies) CoRevokeClassObject(cookie);
    m_classCookies.clear();
}

HRESULT CVellicorModule::RunMessageLoop() {
    HRESULT hr = RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED);
    if (FAILED(hr)) return hr;

    plat::StoppableThread monitor;
    if (m_bDelayShutdown) {
        m_hEventShutdown = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        const DWORD mainThread = m_dwThreadId;
        const HANDLE shutdown = m_hEventShutdown;
        bool started = shutdown != nullptr && monitor.start([mainThread, shutdown](HANDLE stop) {
            HANDLE waits[] = {shutdown, stop};
            if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0)
                PostThreadMessageW(mainThread, WM_QUIT, 0, 0);
            return DWORD{0};
        });
        if (!started) {
            RevokeClassObjects();
            return E_FAIL;
        }
    }
    hr = CoResumeClassObjects();
    if (FAILED(hr)) {
        RevokeClassObjects();
        return hr;
    }

    MSG msg;
    while (!m_bQuitRequested && GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }

    RevokeClassObjects();
    monitor.stop(INFINITE);
    // No pause before the exit: every client object is gone and its thread joined (or
    // left to end on its own), and the next client's activation waits for this process
    // to have ended, so that any pause here would be the next client's.
    return S_OK;
}

void CVellicorModule::printTestSpdLogEntries() {
    VX_LOG_DEBUG("his is a test log entry : DEBUG");
    VX_LOG_INFO("This is a test log entry : INFO");
    VX_LOG_WARN("This is a test log entry : WARNING");
    VX_LOG_ERROR("This is a test log entry : ERROR");
    VX_LOG_CRITICAL("This is a test log entry : CRITICAL");
}

void CVellicorModule::DoStartSvc() {
    OwnedScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (scm == nullptr) {
        VX_LOG_DEBUG("OpenSCManager failed ({})", GetLastError());
        return;
    }
    OwnedScHandle owned(OpenServiceW(scm.get(), u"bthserv", SERVICE_ALL_ACCESS));
    if (owned == nullptr) {
        VX_LOG_DEBUG("OpenService failed ({})", GetLastError());
        return;
    }
    SC_HANDLE service = owned.get();
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof status, &needed)) {
        VX_LOG_DEBUG("QueryServiceStatusEx failed ({})", GetLastError());
        return;
    }
    if (status.dwCurrentState != SERVICE_STOPPED && status.dwCurrentState != SERVICE_STOP_PENDING) {
        VX_LOG_DEBUG("Cannot start the service because it is already running");
        return;
    }
    switch (WaitWhilePending(service, status, SERVICE_STOP_PENDING)) {
        case PendingWait::Done:
            break;
        case PendingWait::QueryFailed:
            VX_LOG_DEBUG("QueryServiceStatusEx failed ({})", GetLastError());
            return;
        case PendingWait::TimedOut:
            VX_LOG_DEBUG("Timeout waiting for service to stop");
            return;
    }
    if (!StartServiceW(service, 0, nullptr)) {
        VX_LOG_DEBUG("StartService failed ({})", GetLastError());
        return;
    }
    VX_LOG_DEBUG("Service start pending...");
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof status, &needed)) {
        VX_LOG_DEBUG("QueryServiceStatusEx failed ({})", GetLastError());
        return;
    }
    // A failed query or a time-out only ends the wait.
    WaitWhilePending(service, status, SERVICE_START_PENDING);
    if (status.dwCurrentState == SERVICE_RUNNING) {
        VX_LOG_DEBUG("Service started successfully.");
    } else {
        VX_LOG_DEBUG("Service not started.");
        VX_LOG_DEBUG("  Current State: {}", status.dwCurrentState);
        VX_LOG_DEBUG("  Exit Code: {}", status.dwWin32ExitCode);
        VX_LOG_DEBUG("  Check Point: {}", status.dwCheckPoint);
        VX_LOG_DEBUG("  Wait Hint: {}\n", status.dwWaitHint);
    }
}

void CVellicorModule::LoadXMLLite() {
    std::u16string path = ModulePath();
    std::size_t slash = path.find_last_of(u"\\/");
    path = (slash == std::u16string::npos ? std::u16string() : path.substr(0, slash + 1)) +
           u"xmllite.dll";
    // Stays loaded for the life of the process.
    m_hXmlLite = LoadLibraryW(path.c_str());
    if (m_hXmlLite != nullptr)
        VX_LOG_DEBUG("Loading {} has passed", Narrow(path));
    else
        VX_LOG_DEBUG("Loading {} has failed", Narrow(path));
}

void CVellicorModule::InitVellicor() {
    if (g_pEventHandler == nullptr) g_pEventHandler = new CEventHandler(std::string(), m_seams);
    CUnSolicitedEvents reader;
    int unsolicited = reader.ReadConfig();
    g_pEventHandler->SetUnsolicitedEvents(unsolicited);
    VX_LOG_INFO("Unsolicited Events registry value is {}", unsolicited);

    m_pConfigurator = CVXConfiguratorReader::Create();
    g_pEventHandler->SetConfigurator(m_pConfigurator.get());
    int delay = reader.ReadDevInitDelay();
    g_pEventHandler->SetDevInitDelay(delay);
    VX_LOG_DEBUG("Dev Init Delay is {}", delay);
    g_pEventHandler->Init();
    g_pEventHandler->StartThread_RefreshLogConfig();
    g_pEventHandler->GetNonDecodeEventFilterRegistry();
    if (m_seams.video != nullptr) m_seams.video->Start(*m_pVideo);
}

void CVellicorModule::CreateSessionWindow() {
    IKeyboardEmulation* keyboard = m_seams.keyboard;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &SessionWindowProc;
    wc.lpszClassName = u"SESSIONWNDCLASS";
    RegisterClassExW(&wc);
    m_hSessionWnd = CreateWindowExW(0, u"SESSIONWNDCLASS", u"SESSIONWND", WS_OVERLAPPEDWINDOW,
                                    CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                    nullptr, nullptr, nullptr, nullptr);
    bool registered = false;
    if (m_hSessionWnd != nullptr) {
        ShowWindow(m_hSessionWnd, SW_HIDE);
        registered = keyboard == nullptr || keyboard->RegisterSessionNotification(m_hSessionWnd);
    }
    if ((m_hSessionWnd == nullptr || !registered) && keyboard != nullptr)
        keyboard->ReportEmulatorEvent("COULD NOT REGISTER FOR SESSION EVENTS SUCCESSFULLY.");
}

void CVellicorModule::IsRavelinInstalled() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return;
    VX_LOG_INFO("Registry key open success");
    bool present = RegQueryValueExW(key, u"RavelinInstalled", nullptr, nullptr, nullptr, nullptr) ==
                   ERROR_SUCCESS;
    RegCloseKey(key);
    if (!present) return;
    VX_LOG_INFO("Registry key present: RavelinInstalled");
    if (m_seams.keyboard != nullptr) {
        m_seams.keyboard->StartEmulatorThreads();
        VX_LOG_INFO("Ravelin launched");
    }
}

// ---- System information ------------------------------------------------------------------
void CVellicorModule::DumpSystemInforToLog() {
    std::string productVersion;
    char path[MAX_PATH] = {};
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (g_pEventHandler != nullptr && length > 0 && length < MAX_PATH)
        g_pEventHandler->GetVersionString(productVersion, path);

    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    const std::string architecture =
        system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64   ? "x64"
        : system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_INTEL ? "x86"
                                                                        : "Other";
    const DWORD processors = system.dwNumberOfProcessors;
    const plat::OsVersion os = plat::os_version();

    VX_LOG_INFO("Vellicor System information is logged to a separate file at the same location.");
    if (m_pSystemInfoLog != nullptr)
        m_pSystemInfoLog->WriteSystemInformation(productVersion, os.name, os.build, architecture,
                                                 static_cast<unsigned>(processors));
}
