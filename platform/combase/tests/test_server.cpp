// The test's local server: serves TestObject until its last object is released.
#include <condition_variable>
#include <mutex>

#include "test_object.h"

int main() {
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 2;
    register_test_interfaces();
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    plat::com::set_server_process_released_handler([&] {
        std::lock_guard lock(mutex);
        released = true;
        cv.notify_all();
    });
    auto factory = plat::com::make_class_factory<TestObject>();
    DWORD cookie = 0;
    if (FAILED(CoRegisterClassObject(CLSID_TestObject, factory.get(), CLSCTX_LOCAL_SERVER,
                                     REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie)) ||
        FAILED(CoResumeClassObjects()))
        return 3;
    {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return released; });
    }
    CoRevokeClassObject(cookie);
    CoUninitialize();
    return 0;
}
