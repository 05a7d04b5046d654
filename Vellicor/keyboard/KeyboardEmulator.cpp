#include "KeyboardEmulator.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ConfigText.h"
#include "XMLTokenizer.h"
#include "emulator_interface.h"
#include "platform/io.h"
#include "platform/pipes.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/wtsapi.h"
#include "status_codes.h"
#include "vx_log.h"

namespace {

constexpr const WCHAR* kEventSource = u"DER-ER AVAV";
constexpr int kLaunchPasses = 10;
constexpr DWORD kLaunchPassMs = 2000;
constexpr DWORD kQuitWaitMs = 10000;
// How long, and how often, a write waits for a pipe whose one instance has another
// client.
constexpr DWORD kPipeBusyWaitMs = 1000;
constexpr int kPipeBusyAttempts = 3;
// Joins of the two threads: each of their waits is bounded well below this.
constexpr DWORD kJoinMs = 15000;
constexpr DWORD kQueueReadyMs = 10000;

constexpr const WCHAR* kEnableTemplate =
    u"<inArgs><cmdArgs><arg-bool>+</arg-bool></cmdArgs></inArgs>";
constexpr const WCHAR* kLocaleTemplate =
    u"<inArgs><cmdArgs><arg-int>+</arg-int></cmdArgs></inArgs>";
constexpr const WCHAR* kGetConfigTemplate = u"<inArgs></inArgs>";

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
               auto lower = [](char16_t c) {
                   return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
               };
               return lower(x) == lower(y);
           });
}

// Stops and joins a thread; one that has not ended within the bound is left running with
// its object (false), never destroyed under it.
bool StopAndJoin(std::unique_ptr<plat::StoppableThread>& thread, const char* name) {
    if (!thread) return true;
    thread->request_stop();
    if (!thread->join(kJoinMs)) {
        VX_LOG_ERROR("{} has not ended; it is left running", name);
        static_cast<void>(thread.release());
        return false;
    }
    thread.reset();
    return true;
}

// The command line the emulator expects: the setting, else its default.
std::u16string EmulatorCommandLine() {
    WCHAR value[64] = {};
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kEmulatorSettingsKey, kEmulatorCommandLineValue,
                     RRF_RT_REG_SZ, nullptr, value, &size) == ERROR_SUCCESS &&
        value[0] != 0)
        return value;
    return kDefaultEmulatorCommandLine;
}

}  // namespace

void ReportEmulatorEvent(const char* format, ...) {
    char message[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    message[1019] = '\0';
    const std::u16string text = u"\r\n\r\n" + plat::to_utf16(message);
    HANDLE log = RegisterEventSourceW(nullptr, kEventSource);
    if (log == nullptr) return;
    LPCWSTR strings[] = {text.c_str()};
    ReportEventW(log, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(log);
}

// ---- Process start and exit ----------------------------------------------------------

CKeyboardEmulator::CKeyboardEmulator(std::u16string folder) : m_folder(std::move(folder)) {
    ReadConfig();
    m_hSharingEvent = OpenEventW(EVENT_MODIFY_STATE, FALSE, kEmulatorSharingEvent);
    if (m_hSharingEvent == nullptr) {
        // Anyone, the emulator in the user's session too, may open it.
        SECURITY_DESCRIPTOR sd{};
        InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
        SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
        SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
        m_hSharingEvent = CreateEventW(&sa, FALSE, FALSE, kEmulatorSharingEvent);
    }
    m_dwConsoleSession = WTSGetActiveConsoleSessionId();
}

CKeyboardEmulator::~CKeyboardEmulator() {
    if (m_bSessionRegistered) WTSUnRegisterSessionNotification(m_hSessionWnd);
    StopThreads();
    if (m_hSharingEvent != nullptr) CloseHandle(m_hSharingEvent);
    std::lock_guard process(m_processLock);
    if (m_hEmulatorProcess != nullptr) CloseHandle(m_hEmulatorProcess);
}

bool CKeyboardEmulator::ReadConfig() {
    std::u16string file;
    switch (ReadConfigFile(m_folder + u"Config.xml", file)) {
        case ConfigRead::Ok:
            break;
        case ConfigRead::NotOpened:
            ReportEmulatorEvent("CONFIG.XML COULD NOT BE OPENED");
            return false;
        case ConfigRead::SizeUnknown:
            ReportEmulatorEvent("CONFIG.XML SIZE CANNOT BE DETERMINED");
            return false;
        case ConfigRead::NotRead:
        case ConfigRead::NotUtf8:
            ReportEmulatorEvent("CONFIG.XML COULD NOT BE READ");
            return false;
    }
    BSTR text = SysAllocStringLen(file.data(), static_cast<UINT>(file.size()));
    if (text == nullptr) return false;
    XMLTokenizer tokenizer;
    tokenizer.SetText(text);
    XMLElementEntry keys[5];
    const WCHAR* names[5] = {u"LOCALE", u"ENABLE", u"FUNCTION_KEY_MAPPING", u"INTER_KEY_DELAY",
                             u"TARN_PATH"};
    for (int i = 0; i < 5; ++i) keys[i].pszName = names[i];
    tokenizer.SetElementTable(keys, 5);
    tokenizer.FindNextElement(nullptr);
    auto value = [&](int i) {
        const XMLElementEntry& e = keys[i];
        if (e.pValue == nullptr || e.pValue == XMLTokenizer::kFoundWithoutText) return int64_t{0};
        return DecimalPrefix(std::u16string_view(e.pValue, e.nValueLength));
    };
    m_bEnabled = value(1) == 1;
    const int64_t locale = value(0);
    if (locale >= kLocaleDefault && locale <= kLocaleEnglish) m_nLocale = static_cast<int>(locale);
    // FUNCTION_KEY_MAPPING, INTER_KEY_DELAY and TARN_PATH are the emulator's own.
    SysFreeString(text);
    return true;
}

// ---- The pipes -----------------------------------------------------------------------

DWORD CKeyboardEmulator::GetEmulatorProcessId() const {
    std::lock_guard process(m_processLock);
    return m_dwEmulatorProcessId;
}

bool CKeyboardEmulator::IsEmulatorProcess(DWORD pid) const {
    if (pid == 0) return false;
    if (pid == GetEmulatorProcessId()) return true;
    // One that ran before this service started: the program the service would launch.
    const std::filesystem::path program = plat::process_program(pid);
    std::error_code ec;
    return !program.empty() &&
           std::filesystem::equivalent(
               program, plat::to_fs_path(plat::program_file_name(GetEmulatorPath())), ec);
}

bool CKeyboardEmulator::WriteTo(const WCHAR* pipe, const void* bytes, DWORD length) {
    // The emulator serves one client at a time: a busy pipe is waited for, a few times.
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < kPipeBusyAttempts; ++attempt) {
        h = CreateFileW(pipe, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PIPE_BUSY) break;
        if (!WaitNamedPipeW(pipe, kPipeBusyWaitMs) && GetLastError() != ERROR_SEM_TIMEOUT) break;
    }
    if (h == INVALID_HANDLE_VALUE) return false;
    ULONG server = 0;
    if (!GetNamedPipeServerProcessId(h, &server) || !IsEmulatorProcess(server)) {
        VX_LOG_ERROR("The pipe is served by process {}, not by the emulator; nothing written",
                     server);
        CloseHandle(h);
        return false;
    }
    DWORD mode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(h, &mode, nullptr, nullptr);
    DWORD written = 0;
    const bool ok = WriteFile(h, bytes, length, &written, nullptr) && written == length;
    CloseHandle(h);
    return ok;
}

bool CKeyboardEmulator::WritePipe(const void* bytes, DWORD length) {
    return WriteTo(kEmulatorDataPipe, bytes, length);
}

bool CKeyboardEmulator::QuitOnStop() {
    return WriteTo(kEmulatorControlPipe, kEmulatorQuit.data(),
                   static_cast<DWORD>(kEmulatorQuit.size()));
}

bool CKeyboardEmulator::IsEmulatorRunning() const {
    HANDLE running = OpenEventA(READ_CONTROL, FALSE, kEmulatorRunningEvent);
    if (running == nullptr) return false;
    CloseHandle(running);
    return true;
}

// ---- Threads -------------------------------------------------------------------------

void CKeyboardEmulator::StartEmulatorThreads() {
    StartThreads(false);
}

void CKeyboardEmulator::StartThreads(bool quitFirst) {
    std::lock_guard threads(m_threadsLock);
    // Whatever ran before ends first: its handles are closed, its thread joined.
    if (!StopAndJoin(m_launchThread, "ThreadProc_EmulatorLaunch")) m_bThreadsLeft = true;
    {
        std::lock_guard post(m_postLock);
        m_dwPipeThreadId = 0;
    }
    if (!StopAndJoin(m_pipeThread, "ThreadProc_EmulatorPipe")) m_bThreadsLeft = true;

    m_launchThread = std::make_unique<plat::StoppableThread>();
    if (!m_launchThread->start(
            [this, quitFirst](HANDLE stop) { return ThreadProc_EmulatorLaunch(stop, quitFirst); }))
        VX_LOG_ERROR("ThreadProc_EmulatorLaunch could not be started ({})", GetLastError());

    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_pipeThread = std::make_unique<plat::StoppableThread>();
    if (ready == nullptr || !m_pipeThread->start([this, ready](HANDLE stop) {
            return ThreadProc_EmulatorPipe(stop, ready);
        })) {
        VX_LOG_ERROR("ThreadProc_EmulatorPipe could not be started ({})", GetLastError());
    } else if (WaitForSingleObject(ready, kQueueReadyMs) == WAIT_OBJECT_0) {
        // Its queue exists: posts reach it from now on.
        std::lock_guard post(m_postLock);
        m_dwPipeThreadId = m_pipeThread->thread_id();
    }
    if (ready != nullptr) CloseHandle(ready);
}

bool CKeyboardEmulator::StopThreads() {
    std::lock_guard threads(m_threadsLock);
    if (!StopAndJoin(m_launchThread, "ThreadProc_EmulatorLaunch")) m_bThreadsLeft = true;
    {
        std::lock_guard post(m_postLock);
        m_dwPipeThreadId = 0;
    }
    if (!StopAndJoin(m_pipeThread, "ThreadProc_EmulatorPipe")) m_bThreadsLeft = true;
    return !m_bThreadsLeft;
}

DWORD CKeyboardEmulator::ThreadProc_EmulatorLaunch(HANDLE stop, bool quitFirst) {
    if (quitFirst) QuitOnConsoleDisconnect(stop);
    if (WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) return 0;
    Launch(stop);
    return 0;
}

void CKeyboardEmulator::Launch(HANDLE stop) {
    std::lock_guard launch(m_launchLock);
    ReportEmulatorEvent("Ravelin Launch Thread started by Vellicor.");
    if (IsEmulatorRunning()) {
        ReportEmulatorEvent("Ravelin Launch Error: Emulator already running");
        return;
    }
    {
        std::lock_guard process(m_processLock);
        if (m_hEmulatorProcess != nullptr) CloseHandle(m_hEmulatorProcess);
        m_hEmulatorProcess = nullptr;
        m_dwEmulatorProcessId = 0;
    }
    const DWORD console = WTSGetActiveConsoleSessionId();
    m_dwConsoleSession = console;

    // The emulator runs as the user logged on at the console, with that user's rights
    // only; until someone is logged on there, the launch tries again.
    for (int pass = 0; pass < kLaunchPasses; ++pass) {
        HANDLE token = nullptr;
        if (!WTSQueryUserToken(console, &token)) {
            if (WaitForSingleObject(stop, kLaunchPassMs) == WAIT_OBJECT_0) return;
            continue;
        }
        LPVOID environment = nullptr;
        if (!CreateEnvironmentBlock(&environment, token, TRUE)) environment = nullptr;
        STARTUPINFOW si{};
        si.cb = sizeof si;
        std::u16string desktop = u"winsta0\\default";
        si.lpDesktop = desktop.data();
        PROCESS_INFORMATION pi{};
        const std::u16string path = GetEmulatorPath();
        std::u16string commandLine = EmulatorCommandLine();
        const DWORD flags = NORMAL_PRIORITY_CLASS | CREATE_NEW_CONSOLE |
                            (environment != nullptr ? CREATE_UNICODE_ENVIRONMENT : 0);
        const BOOL started =
            CreateProcessAsUserW(token, path.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                                 flags, environment, nullptr, &si, &pi);
        const DWORD error = started ? 0 : GetLastError();
        if (environment != nullptr) DestroyEnvironmentBlock(environment);
        CloseHandle(token);
        if (started) {
            {
                std::lock_guard process(m_processLock);
                m_hEmulatorProcess = pi.hProcess;
                m_dwEmulatorProcessId = pi.dwProcessId;
            }
            if (pi.hThread != nullptr) CloseHandle(pi.hThread);
            ReportEmulatorEvent("Ravelin Launch Thread has exited with success.");
        } else {
            ReportEmulatorEvent(
                "Ravelin Launch Error: Create Process as User Failed with error code = %d",
                static_cast<int>(error));
        }
        return;
    }
    // Nobody was logged on at the console in any pass.
    ReportEmulatorEvent("Ravelin Launch Error: Could not locate WinLogon.exe");
}

DWORD CKeyboardEmulator::ThreadProc_EmulatorPipe(HANDLE stop, HANDLE ready) {
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    PostThreadMessageW(GetCurrentThreadId(), WM_EMULATOR_SYNC, 0, 0);
    SetEvent(ready);
    auto handle = [this](const MSG& m) {
        if (m.message == WM_EMULATOR_DATA) {
            auto* block = reinterpret_cast<uint8_t*>(m.wParam);
            uint32_t total = 0;
            std::memcpy(&total, block, sizeof total);
            if (!WritePipe(block, total)) VX_LOG_ERROR("Decode data did not reach the emulator");
            std::free(block);
            return true;
        }
        if (m.message == WM_EMULATOR_SYNC) return true;
        // The thread has no window and no timer: any other message has nowhere to go.
        return m.message != WM_EMULATOR_QUIT && m.message != WM_QUIT;
    };
    bool running = true;
    while (running) {
        const DWORD woke = MsgWaitForMultipleObjects(1, &stop, FALSE, INFINITE, QS_ALLINPUT);
        while (running && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) running = handle(msg);
        if (woke == WAIT_OBJECT_0) break;
        if (woke == WAIT_FAILED) break;
    }
    // Stopped: nothing is posted any more (the id was withdrawn first); what is queued
    // still goes out, or is freed.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_EMULATOR_DATA) {
            if (running) {
                handle(msg);
            } else {
                std::free(reinterpret_cast<void*>(msg.wParam));
            }
        }
    }
    return 0;
}

bool CKeyboardEmulator::PostDecodeData(const uint8_t* data, uint32_t length, uint32_t codeType,
                                       int32_t hostType) {
    if (data == nullptr) length = 0;
    auto* block = static_cast<uint8_t*>(std::malloc(sizeof(EmulatorDataHeader) + length));
    if (block == nullptr) return false;
    const EmulatorDataHeader header{static_cast<uint32_t>(length + sizeof(EmulatorDataHeader)),
                                    length, codeType, hostType};
    std::memcpy(block, &header, sizeof header);
    if (length != 0) std::memcpy(block + sizeof header, data, length);
    std::lock_guard post(m_postLock);
    if (m_dwPipeThreadId == 0 || !PostThreadMessageA(m_dwPipeThreadId, WM_EMULATOR_DATA,
                                                     reinterpret_cast<WPARAM>(block), 0)) {
        std::free(block);
        return false;
    }
    return true;
}

void CKeyboardEmulator::QuitOnConsoleDisconnect(HANDLE stop) {
    HANDLE emulator = nullptr;
    {
        std::lock_guard process(m_processLock);
        if (m_hEmulatorProcess == nullptr) return;
        emulator = plat::duplicate_handle(m_hEmulatorProcess);
    }
    WritePipe(kEmulatorQuit.data(), static_cast<DWORD>(kEmulatorQuit.size()));
    HANDLE waits[2] = {emulator, stop};
    const DWORD woke = WaitForMultipleObjects(stop != nullptr ? 2 : 1, waits, FALSE, kQuitWaitMs);
    if (woke == WAIT_OBJECT_0)
        ReportEmulatorEvent("Ravelin Quit on Console Disconnect Session Success");
    else
        ReportEmulatorEvent("Ravelin Quit on Console Disconnect Session Failed");
    CloseHandle(emulator);
    std::lock_guard process(m_processLock);
    if (m_hEmulatorProcess != nullptr) CloseHandle(m_hEmulatorProcess);
    m_hEmulatorProcess = nullptr;
    m_dwEmulatorProcessId = 0;
}

// ---- The session window ----------------------------------------------------------------

bool CKeyboardEmulator::RegisterSessionNotification(HWND window) {
    m_hSessionWnd = window;
    m_bSessionRegistered = WTSRegisterSessionNotification(window, NOTIFY_FOR_ALL_SESSIONS) != FALSE;
    return m_bSessionRegistered;
}

void CKeyboardEmulator::Restart(DWORD activeSession) {
    StartThreads(true);
    m_dwConsoleSession = activeSession;
}

LRESULT CKeyboardEmulator::SessionWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != WM_WTSSESSION_CHANGE) return DefWindowProcW(window, message, wParam, lParam);
    PWTS_SESSION_INFOW sessions = nullptr;
    DWORD count = 0;
    if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
        ReportEmulatorEvent("SESSION ENUMERATION FAILED. ERROR = %d",
                            static_cast<int>(GetLastError()));
        return 0;
    }
    std::string info;
    DWORD active = static_cast<DWORD>(-1);
    for (DWORD i = 0; i < count; ++i) {
        char one[64];
        std::snprintf(one, sizeof one, "{Id = %d, State = %d}",
                      static_cast<int>(sessions[i].SessionId), static_cast<int>(sessions[i].State));
        info += one;
        if (sessions[i].State == WTSActive) active = sessions[i].SessionId;
    }
    WTSFreeMemory(sessions);
    const int console = static_cast<int>(WTSGetActiveConsoleSessionId());
    const bool hasActive = active != static_cast<DWORD>(-1);
    switch (wParam) {
        case WTS_CONSOLE_CONNECT:
            ReportEmulatorEvent("USER SESSION: CONSOLE CONNECT. ID = %d. SessionInfo = %s", console,
                                info.c_str());
            if (hasActive && active != m_dwConsoleSession.load()) Restart(active);
            break;
        case WTS_CONSOLE_DISCONNECT:
            ReportEmulatorEvent("USER SESSION: CONSOLE DISCONNECT. ID = %d. SessionInfo = %s",
                                console, info.c_str());
            break;
        case WTS_SESSION_LOGON:
            ReportEmulatorEvent("USER SESSION: LOGON. ID = %d. SessionInfo = %s", console,
                                info.c_str());
            if (hasActive) Restart(active);
            break;
        case WTS_SESSION_LOGOFF:
            ReportEmulatorEvent("USER SESSION: LOGOFF. ID = %d. SessionInfo = %s", console,
                                info.c_str());
            break;
        default:
            break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// ---- The opcodes -------------------------------------------------------------------------

HRESULT CKeyboardEmulator::CheckRequest(BSTR inXML, const WCHAR* pattern, LONG* status) {
    if (!IsEmulatorRunning()) {
        *status = ERROR_REQUEST_FAILED;
        ReportEmulatorEvent("DER ER AVAV HAS STOPPED WORKING");
        return E_FAIL;
    }
    const std::u16string_view request = plat::bstr_view(inXML);
    if (request.size() >= kMaxRequest) {
        *status = ERROR_XML_INXML_EXCEED_LENGTH;
        return S_FALSE;
    }
    if (!MatchRequestTemplate(request, pattern)) {
        *status = ERROR_INVALID_INXML;
        return S_FALSE;
    }
    return S_OK;
}

HRESULT CKeyboardEmulator::OnEnable(BSTR inXML, LONG* status) {
    const HRESULT checked = CheckRequest(inXML, kEnableTemplate, status);
    if (checked != S_OK) return checked;
    std::u16string value;
    FindElementText(inXML, u"arg-bool", value);
    bool enable = false;
    if (EqualsNoCase(value, u"true")) {
        enable = true;
    } else if (!EqualsNoCase(value, u"false")) {
        *status = ERROR_XML_INVALID_ARG;
        return S_FALSE;
    }
    const std::string_view message = enable ? kEmulatorEnable : kEmulatorDisable;
    // The flag follows the emulator: it changes only when the emulator was told.
    if (!WritePipe(message.data(), static_cast<DWORD>(message.size()))) {
        *status = ERROR_REQUEST_FAILED;
        return S_FALSE;
    }
    m_bEnabled = enable;
    *status = STATUS_SUCCESS;
    return S_OK;
}

HRESULT CKeyboardEmulator::OnSetLocale(BSTR inXML, LONG* status) {
    const HRESULT checked = CheckRequest(inXML, kLocaleTemplate, status);
    if (checked != S_OK) return checked;
    std::u16string value;
    FindElementText(inXML, u"arg-int", value);
    if (value.empty() || value[0] < u'0' || value[0] > u'9') {
        *status = ERROR_XML_INVALID_ARG;
        return S_FALSE;
    }
    const int64_t locale = DecimalPrefix(value);
    std::string_view message;
    switch (locale) {
        case kLocaleDefault:
            message = kEmulatorDefault;
            break;
        case kLocaleFrench:
            message = kEmulatorFrench;
            break;
        case kLocaleEnglish:
            message = kEmulatorEnglish;
            break;
        default:
            *status = ERROR_XML_INVALID_ARG;
            return S_FALSE;
    }
    if (!WritePipe(message.data(), static_cast<DWORD>(message.size()))) {
        *status = ERROR_REQUEST_FAILED;
        return S_FALSE;
    }
    m_nLocale = static_cast<int>(locale);
    *status = STATUS_SUCCESS;
    return S_OK;
}

HRESULT CKeyboardEmulator::OnGetConfig(BSTR inXML, LONG* status, BSTR* outXML) {
    const HRESULT checked = CheckRequest(inXML, kGetConfigTemplate, status);
    if (checked != S_OK) return checked;
    const std::u16string reply = u"<outArgs>\r\n\t<arg-xml>\r\n\t\t<KeyEnumState>" +
                                 std::u16string(m_bEnabled ? u"1" : u"0") +
                                 u"</KeyEnumState>\r\n\t\t<KeyEnumLocale>" +
                                 plat::to_utf16(std::to_string(m_nLocale.load())) +
                                 u"</KeyEnumLocale>\r\n\t</arg-xml>\r\n</outArgs>";
    if (outXML != nullptr) {
        *outXML = SysAllocStringLen(reply.data(), static_cast<UINT>(reply.size()));
    }
    *status = STATUS_SUCCESS;
    return S_OK;
}
