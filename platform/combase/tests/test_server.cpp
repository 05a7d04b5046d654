// The test's local server: serves TestObject until its last object is released.
// Started with "-Service" by the service manager, it serves as a service instead,
// until it is stopped. Started with "-Single", it is the only instance of the machine
// as a service program is: a second one ends at once with 1, and the first, once it
// has withdrawn its class, takes a while to end (until a second one was tried, at most
// two seconds). Started with "-SingleUntilTold", it is the same, but the first ends only
// once its client sets kServerMayEndName (at most two minutes).
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/kernel.h"
#include "platform/service.h"
#include "test_object.h"

namespace {

std::mutex g_mutex;
std::condition_variable g_cv;
bool g_done = false;

void finish() {
    std::lock_guard lock(g_mutex);
    g_done = true;
    g_cv.notify_all();
}

constexpr char16_t kInstanceName[] = u"VxTestServerInstance";
constexpr char16_t kSecondTriedName[] = u"VxTestServerSecondTried";
constexpr DWORD kEndingMs = 2000;
constexpr DWORD kToldMs = 120000;

// Registers the class object and serves until finish() is called.
int serve(bool as_service) {
    // Console lines, as a server started by hand shows them.
    std::fputs("com_test_server: serving\n", stdout);
    std::fflush(stdout);
    std::fputs("com_test_server: serving on standard error\n", stderr);
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 2;
    register_test_interfaces();
    if (!as_service) plat::com::set_server_process_released_handler(finish);
    auto factory = plat::com::make_class_factory<TestObject>();
    DWORD cookie = 0;
    if (FAILED(CoRegisterClassObject(CLSID_TestObject, factory.get(), CLSCTX_LOCAL_SERVER,
                                     REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie)) ||
        FAILED(CoResumeClassObjects()))
        return 3;
    {
        std::unique_lock lock(g_mutex);
        g_cv.wait(lock, [] { return g_done; });
    }
    CoRevokeClassObject(cookie);
    CoUninitialize();
    return 0;
}

SERVICE_STATUS_HANDLE g_status_handle = nullptr;

void report(DWORD state) {
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = state;
    s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
    SetServiceStatus(g_status_handle, &s);
}

DWORD handler(DWORD control, DWORD, LPVOID, LPVOID) {
    if (control == SERVICE_CONTROL_STOP) {
        report(SERVICE_STOP_PENDING);
        finish();
    }
    return NO_ERROR;
}

void service_main(DWORD, LPWSTR*) {
    g_status_handle = RegisterServiceCtrlHandlerExW(u"VxTestObjectService", handler, nullptr);
    if (!g_status_handle) return;
    report(SERVICE_RUNNING);
    serve(true);
    report(SERVICE_STOPPED);
}

}  // namespace

int serve_single(bool until_told) {
    HANDLE tried = CreateEventW(nullptr, TRUE, FALSE, kSecondTriedName);
    HANDLE told = until_told ? CreateEventW(nullptr, TRUE, FALSE, kServerMayEndName) : nullptr;
    SetLastError(ERROR_SUCCESS);
    HANDLE guard =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 32, kInstanceName);
    if (guard == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
        SetEvent(tried);
        return 1;
    }
    int code = serve(false);
    if (told) {
        WaitForSingleObject(told, kToldMs);
        CloseHandle(told);
    } else {
        WaitForSingleObject(tried, kEndingMs);
    }
    CloseHandle(guard);
    CloseHandle(tried);
    return code;
}

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "-Single") == 0) return serve_single(false);
    if (argc > 1 && std::strcmp(argv[1], "-SingleUntilTold") == 0) return serve_single(true);
    if (argc > 1 && std::strcmp(argv[1], "-Service") == 0) {
        char16_t name[] = u"VxTestObjectService";
        SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
        return StartServiceCtrlDispatcherW(table) ? 0 : 4;
    }
    return serve(false);
}
