#include "PlugInInit.h"

#include <cstddef>
#include <mutex>
#include <utility>

#include "BluetoothAuth.h"
#include "BluetoothListener.h"
#include "CascadeTree.h"
#include "DeviceDiscovery.h"
#include "HalyardGlobals.h"
#include "PlugInWindow.h"
#include "SSIScanner.h"
#include "ScannerRemoval.h"
#include "platform/bluetooth.h"
#include "platform/dbt.h"
#include "platform/registry.h"
#include "platform/setupapi.h"
#include "platform/user.h"
#include "plugin_exports.h"
#include "transport_results.h"
#include "vx_log.h"

namespace {

constexpr std::size_t kMaxInitRecords = 255;

HBLUETOOTH_AUTHENTICATION_REGISTRATION ghBtAuthRegistration = nullptr;
HDEVNOTIFY ghDevNotify = nullptr;
int gWindowTag = 0;  // the hidden window class's instance when the module has none

}  // namespace

int Init(HWND serviceWindow, PnPDeviceInfo* devices, uint64_t* count,
         const SerialPortSetting* /*ports*/, int32_t /*portCount*/, int32_t /*ipCount*/) {
    // "Disabled": a DWORD other than 0 keeps the plug-in out; other types do not count.
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kBtSettingsKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        DWORD type = 0, value = 0, size = sizeof value;
        const LSTATUS rc = RegQueryValueExA(key, "Disabled", nullptr, &type,
                                            reinterpret_cast<BYTE*>(&value), &size);
        RegCloseKey(key);
        if (rc == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value && value != 0)
            return TL_FAILURE;
    }
    VX_LOG_INFO("Received a Init call");
    if (count != nullptr) *count = 0;
    ghServiceWnd = nullptr;
    VX_LOG_INFO("Populate the Bluetooth address look up table from registry.");
    BtAddressFilter filter = PopulateBtAddrLookupTable();
    VX_LOG_INFO("gbIsBtAddrsFilterEnabled = {}", filter.enabled);
    SetPairingFilter(std::move(filter));
    if (serviceWindow == nullptr) return TL_ERR_BAD_ARG;
    ghServiceWnd = serviceWindow;
    if (ghBtAuthRegistration == nullptr)
        BluetoothRegisterForAuthenticationEx(nullptr, &ghBtAuthRegistration, fnAuthCallBackEx,
                                             nullptr);
    if (ghPnPHandlerWnd == nullptr) {
        ghPnPHandlerWnd = CreatePnPHandlerWindow(
            serviceWindow, PnPHandlerInstance("Halyard", &gWindowTag), HalyardWndProc, 0);
        DEV_BROADCAST_DEVICEINTERFACE_A filter{};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = GUID_BTHPORT_DEVICE_INTERFACE;
        if (ghPnPHandlerWnd != nullptr)
            ghDevNotify =
                RegisterDeviceNotificationA(ghPnPHandlerWnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    }
    StartBluetoothListener();
    std::size_t listed = 0;
    {
        std::lock_guard lock(m_crsCommandLock);
        for (CSSIScanner* scanner : gScannerList.Snapshot()) {
            if (listed >= kMaxInitRecords || devices == nullptr) break;
            std::lock_guard tree(scanner->m_crsCascadedDevices);
            CopyDevice(&devices[listed], &scanner->m_DevInfo, true);
            ++listed;
        }
    }
    if (count != nullptr) *count = listed;
    VX_LOG_INFO(
        "******************* SSI_BT Init completed. Scanners = {} **************************",
        listed);
    StartCommandHandler();
    return TL_SUCCESS;
}

void ShutdownPlugIn() {
    // In order: nothing new arrives (the listener, the worker), the removals under way
    // end, then every scanner left is released (its threads and downloads stopped, the
    // commands on it ended) and freed. The service is told nothing.
    StopBluetoothListener();
    StopCommandHandler();
    FinishRemovals();
    for (CSSIScanner* scanner : gScannerList.Snapshot()) {
        if (gScannerList.Remove(scanner)) ReleaseScanner(scanner);
    }
    if (ghBtAuthRegistration != nullptr) BluetoothUnregisterAuthentication(ghBtAuthRegistration);
    ghBtAuthRegistration = nullptr;
    if (ghDevNotify != nullptr) UnregisterDeviceNotification(ghDevNotify);
    ghDevNotify = nullptr;
    // Only its own thread may destroy the window; elsewhere it goes with that thread.
    if (ghPnPHandlerWnd != nullptr &&
        GetWindowThreadProcessId(ghPnPHandlerWnd, nullptr) == GetCurrentThreadId())
        DestroyWindow(ghPnPHandlerWnd);
    ghPnPHandlerWnd = nullptr;
    ghServiceWnd = nullptr;
}
