#include "DeviceDiscovery.h"

#include <cstring>
#include <vector>

#include "Text.h"
#include "platform/base.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/setupapi.h"
#include "platform/text.h"
#include "vx_log.h"

namespace {

constexpr char kWindowClass[] = "PnPHandler";
constexpr char kWindowTitle[] = "PnPHandler-Dummy Window";
constexpr int kMaxInstallPolls = 60;
constexpr DWORD kInstallWaitMs = 2000;
constexpr ULONG kSerialBufferBytes = 256;
constexpr std::size_t kSerialNarrowBytes = 512;
// Indexes in a row that fail other than by their end before the walk gives up.
constexpr int kMaxFailedIndexes = 64;
// Larger than any interface path the platform gives, with the detail's fixed part.
constexpr DWORD kMaxDetailBytes = 64 * 1024;

constexpr const char* kRegister = "RegisterTesselDevice";
constexpr const char* kAnnounce = "PostMessageAfterDeviceInstall";

}  // namespace

HINSTANCE PnPHandlerInstance(const char* moduleName, const void* tag) {
    HINSTANCE instance = GetModuleHandleW(plat::to_utf16(moduleName).c_str());
    return instance != nullptr ? instance : reinterpret_cast<HINSTANCE>(const_cast<void*>(tag));
}

HWND CreatePnPHandlerWindow(HWND serviceWindow, HINSTANCE instance, WNDPROC procedure,
                            LONG_PTR userData) {
    // Classes are kept per module: each plug-in registers its own "PnPHandler".
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = procedure;
    wc.hInstance = instance;
    wc.hIcon = LoadIconA(nullptr, IDI_APPLICATION);
    wc.hIconSm = LoadIconA(nullptr, IDI_APPLICATION);
    wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    wc.lpszClassName = kWindowClass;
    RegisterClassExA(&wc);
    HWND window = CreateWindowExA(WS_EX_LEFT, kWindowClass, kWindowTitle, WS_CHILD, 0, 0, 640, 480,
                                  serviceWindow, nullptr, instance, nullptr);
    if (window == nullptr) return nullptr;
    SetWindowLongPtrW(window, GWLP_USERDATA, userData);
    ShowWindow(window, SW_HIDE);
    UpdateWindow(window);
    return window;
}

int EnumerateInterfaces(const GUID* interfaceClass,
                        const std::function<void(const char* devicePath)>& visit) {
    HDEVINFO set = SetupDiGetClassDevsA(interfaceClass, nullptr, nullptr,
                                        DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return 0;
    int result = 1;
    int failed = 0;
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, interfaceClass, index, &data)) {
            if (GetLastError() == ERROR_NO_MORE_ITEMS || ++failed > kMaxFailedIndexes) break;
            continue;
        }
        failed = 0;
        DWORD needed = 0;
        SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &needed, nullptr);
        if (needed <= offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) ||
            needed > kMaxDetailBytes)
            continue;
        std::vector<uint8_t> buffer(needed);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        result =
            SetupDiGetDeviceInterfaceDetailA(set, &data, detail, needed, nullptr, nullptr) ? 1 : 0;
        // The path must end within the detail.
        const std::size_t room = needed - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
        if (result != 0 && std::memchr(detail->DevicePath, '\0', room) != nullptr)
            visit(detail->DevicePath);
    }
    SetupDiDestroyDeviceInfoList(set);
    return result;
}

bool IsVendorPath(const char* devicePath, const char* vendorText) {
    if (ToLowerAscii(devicePath).find(vendorText) == std::string::npos) {
        VX_LOG_AT(kRegister, spdlog::level::info, "Not a Korvo Device. DevcePath : {}", devicePath);
        return false;
    }
    VX_LOG_AT(kRegister, spdlog::level::info, "Found a Korvo device. Device path : {}", devicePath);
    return true;
}

bool ReadHidCapabilities(HANDLE device, uint16_t vid, HIDD_ATTRIBUTES* attributes,
                         HIDP_CAPS* caps) {
    attributes->Size = sizeof(HIDD_ATTRIBUTES);
    if (!HidD_GetAttributes(device, attributes)) {
        VX_LOG_AT(kRegister, spdlog::level::warn, "HidD_GetAttributes returned FALSE");
        return false;
    }
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    if (!HidD_GetPreparsedData(device, &preparsed)) {
        VX_LOG_AT(kRegister, spdlog::level::warn,
                  "HidD_GetPreparsedData returned FALSE. GetLastError = {}", GetLastError());
        return false;
    }
    bool read = true;
    if (attributes->VendorID == vid) read = HidP_GetCaps(preparsed, caps) == HIDP_STATUS_SUCCESS;
    if (!HidD_FreePreparsedData(preparsed))
        VX_LOG_AT(kRegister, spdlog::level::warn,
                  "HidD_FreePreparsedData returned FALSE. GetLastError = {}", GetLastError());
    return read;
}

bool ReadUsbSerialNumber(HANDLE device, std::string* serial) {
    // One unit more than the request may fill, so that the text always ends.
    WCHAR wide[kSerialBufferBytes / sizeof(WCHAR) + 1] = {};
    if (!HidD_GetSerialNumberString(device, wide, kSerialBufferBytes)) return false;
    char narrow[kSerialNarrowBytes] = {};
    std::size_t written = 0;
    const errno_t error = wcstombs_s(&written, narrow, sizeof narrow, wide, 256);
    if (error != 0)
        VX_LOG_AT(kRegister, spdlog::level::err, "Failure in wcstombs_s : error_t = {}", error);
    serial->assign(narrow, ::strnlen(narrow, sizeof narrow));
    return true;
}

InstallWait WaitForDeviceInstall(HANDLE removedEvent) {
    const DWORD id = GetCurrentThreadId();
    for (int poll = 1;; ++poll) {
        const DWORD install = CMP_WaitNoPendingInstallEvents(0);
        if (install == WAIT_OBJECT_0) {
            VX_LOG_AT(kAnnounce, spdlog::level::debug,
                      "PostMessageAfterDeviceInstall CMP_WaitNoPendingInstallEvents signeled "
                      "Thread ID = {}",
                      id);
            return InstallWait::Settled;
        }
        if (install != WAIT_TIMEOUT) return InstallWait::Failed;
        VX_LOG_AT(kAnnounce, spdlog::level::debug,
                  "PostMessageAfterDeviceInstall CMP_WaitNoPendingInstallEvents WAIT_TIMEOUT "
                  "Thread ID = {}",
                  id);
        if (poll == kMaxInstallPolls) {
            VX_LOG_AT(kAnnounce, spdlog::level::debug,
                      "PostMessageAfterDeviceInstall CMP_WaitNoPendingInstallEvents Maximum retry "
                      "reached");
            return InstallWait::GaveUp;
        }
        const DWORD wait = WaitForSingleObject(removedEvent, kInstallWaitMs);
        if (wait == WAIT_OBJECT_0) {
            VX_LOG_AT(kAnnounce, spdlog::level::debug,
                      "Device removed while waiting. Exiting PostMessageAfterDeviceInstall ");
            return InstallWait::DeviceRemoved;
        }
        if (wait == WAIT_TIMEOUT)
            VX_LOG_AT(kAnnounce, spdlog::level::debug,
                      "Device is available So proceeding PostMessageAfterDeviceInstall ");
    }
}

std::string GuidFromSerial(std::string_view serial) {
    if (serial.size() > 32) return std::string(serial.substr(4, 32));
    return std::string(serial.substr(0, serial.find(':')));
}
