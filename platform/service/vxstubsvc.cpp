// vxstubsvc: a service that does nothing but run until it is stopped. It stands in for
// system services that a program expects on the machine (install it under their name,
// e.g. "bthserv"), and tests use it as a service to start, control and stop.
//
// It accepts STOP, PAUSE/CONTINUE and SHUTDOWN, handles user controls 128-191 (any other
// user control is not handled), and records each start and control in the event log
// under the service's name: "started args=<arguments>" and
// "control <code> on <dispatcher|service|other> thread". User control 191 makes it stop
// with the service-specific exit code 191.
#include <cstdio>
#include <string>

#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/service.h"
#include "platform/text.h"

namespace {

DWORD g_dispatcher_thread = 0;
DWORD g_service_thread = 0;
std::u16string g_name;
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
HANDLE g_stop = nullptr;
DWORD g_specific_exit = 0;

void log_event(const std::string& text) {
    std::u16string wide = plat::to_utf16(text);
    LPCWSTR strings[] = {wide.c_str()};
    if (HANDLE log = RegisterEventSourceW(nullptr, g_name.c_str())) {
        ReportEventW(log, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
        DeregisterEventSource(log);
    }
}

void report(DWORD state, DWORD wait_hint = 0, DWORD checkpoint = 0) {
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = state;
    st.dwControlsAccepted =
        state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING || state == SERVICE_STOPPED
            ? 0
            : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN;
    st.dwWin32ExitCode = g_specific_exit ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
    st.dwServiceSpecificExitCode = g_specific_exit;
    st.dwCheckPoint = checkpoint;
    st.dwWaitHint = wait_hint;
    SetServiceStatus(g_status_handle, &st);
}

DWORD handler(DWORD control, DWORD, LPVOID, LPVOID) {
    DWORD self = GetCurrentThreadId();
    const char* thread = self == g_dispatcher_thread ? "dispatcher"
                         : self == g_service_thread  ? "service"
                                                     : "other";
    log_event("control " + std::to_string(control) + " on " + thread + " thread");
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            report(SERVICE_STOP_PENDING, 5000, 1);
            SetEvent(g_stop);
            return NO_ERROR;
        case SERVICE_CONTROL_PAUSE:
            report(SERVICE_PAUSED);
            return NO_ERROR;
        case SERVICE_CONTROL_CONTINUE:
            report(SERVICE_RUNNING);
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        case 191:
            g_specific_exit = 191;
            report(SERVICE_STOP_PENDING, 5000, 1);
            SetEvent(g_stop);
            return NO_ERROR;
        default:
            return control >= 128 && control < 191 ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void service_main(DWORD argc, LPWSTR* argv) {
    g_service_thread = GetCurrentThreadId();
    g_name = argv[0];
    g_status_handle = RegisterServiceCtrlHandlerExW(argv[0], handler, nullptr);
    if (!g_status_handle) return;
    g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    report(SERVICE_START_PENDING, 3000, 1);
    std::string args;
    for (DWORD i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + plat::to_utf8(argv[i]);
    log_event("started args=" + args);
    report(SERVICE_RUNNING);
    WaitForSingleObject(g_stop, INFINITE);
    report(SERVICE_STOPPED);
    CloseHandle(g_stop);
}

}  // namespace

int main() {
    g_dispatcher_thread = GetCurrentThreadId();
    WCHAR name[] = u"vxstubsvc";
    SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        DWORD error = GetLastError();
        std::fprintf(stderr, "vxstubsvc: StartServiceCtrlDispatcher failed: %u\n", error);
        return 1;
    }
    return 0;
}
