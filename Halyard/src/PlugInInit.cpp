#include "PlugInInit.h"

#include <cstddef>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "BluetoothAuth.h"
#include "BluetoothListener.h"
#include "CascadeTree.h"
#include "DeviceDiscovery.h"
#include "HalyardCascades.h"
#include "HalyardGlobals.h"
#include "PlugInWindow.h"
#include "SSIScanner.h"
#include "ScannerAttach.h"
#include "ScannerRemoval.h"
#include "Text.h"
#include "TopologyThread.h"
#include "host_types.h"
#include "platform/bluetooth.h"
#include "platform/dbt.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/setupapi.h"
#include "platform/user.h"
#include "plugin_exports.h"
#include "pnp_device_info.h"
#include "transport_results.h"
#include "vx_log.h"

namespace {

constexpr std::size_t kMaxInitRecords = 255;

HBLUETOOTH_AUTHENTICATION_REGISTRATION ghBtAuthRegistration = nullptr;
HDEVNOTIFY ghDevNotify = nullptr;
int gWindowTag = 0;  // the hidden window class's instance when the module has none

// A scanner listed before Init (opened with the Open export) prepared as the attach
// prepares a connected one and described in its record of the service's array; its own
// record becomes a copy of it.
void SetUpListedScanner(CSSIScanner& s, PnPDeviceInfo* record) {
    VX_LOG_INFO("Populating RSM data");
    *record = PnPDeviceInfo{};
    record->hDevice = s.DeviceHandleValue();
    {
        std::lock_guard lock(s.m_crsCascadedDevices);
        record->nComPort = s.m_DevInfo.nComPort;
        record->nBaudRate = s.m_DevInfo.nBaudRate;
    }
    PrepareScanner(s, true);
    VX_LOG_INFO("Populating RSM data");
    // The connected scanner is the root of its cascade, which holds scanners of this host type.
    record->byDevType = DEVTYPE_RS232;
    record->nScannerType = SCANNER_TYPES_SSI_BT;
    const bool read = FindAndPopulateData(record, true) == 0;
    if (!read) {
        std::memset(record->SerialNumber, 0, sizeof record->SerialNumber);
        std::memset(record->ModelNumber, 0, sizeof record->ModelNumber);
        std::memset(record->DoM, 0, sizeof record->DoM);
        std::memset(record->Firmware, 0, sizeof record->Firmware);
        record->bRSMDataUnavailable = 1;
        record->nScannerType = SCANNER_TYPES_SSI_BT;
        record->byDevType = DEVTYPE_RS232;
        record->pCascadedDevices = nullptr;
        record->nDeviceCount = 0;
        record->byRSMVersion = RSM_VERSION_NONE;
    } else {
        record->bRSMDataUnavailable = 0;
        VX_LOG_INFO("RSM data Populated  Model = {} S/N = {}", FieldText(record->ModelNumber),
                    FieldText(record->SerialNumber));
    }
    {
        std::lock_guard lock(s.m_crsCascadedDevices);
        CHIDScanner::FreeCascadedDevices(&s.m_DevInfo);
        CopyDevice(&s.m_DevInfo, record, false, cascade::RecordForm::Bluetooth);
    }
    if (!read) return;
    if (s.m_bTopologyEventsEnabled) {
        VX_LOG_INFO("Device is supporting unsolicited events. Starting Topology change thread..");
        s.m_Gate.FollowTopology(true);
        if (!StartTopologyThread(s)) {
            s.m_bTopologyEventsEnabled = false;
            s.m_Gate.FollowTopology(false);
        }
    } else {
        VX_LOG_INFO(
            "Device is not supporting unsolicited events. Topology change thread not started");
    }
    // The scanner is free for a command.
    ResetEvent(s.m_bIsTunneledForCommand);
    SetEvent(s.m_bIsTunneledForCommand);
}

}  // namespace

int Init(HWND serviceWindow, PnPDeviceInfo* devices, uint64_t* count,
         const SerialPortSetting* /*ports*/, int32_t /*portCount*/, int32_t /*ipCount*/) {
    // "Disabled": four bytes at most, whatever the value's type, read as a number; any
    // but 0 keeps the plug-in out. A longer value does not count.
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kBtSettingsKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        DWORD value = 0, size = sizeof value;
        const LSTATUS rc = RegQueryValueExA(key, "Disabled", nullptr, nullptr,
                                            reinterpret_cast<BYTE*>(&value), &size);
        RegCloseKey(key);
        if (rc == ERROR_SUCCESS && value != 0) return TL_FAILURE;
    }
    VX_LOG_INFO("Received a Init call");
    if (count != nullptr) *count = 0;
    ghServiceWnd = nullptr;
    VX_LOG_INFO("Populate the Bluetooth address look up table from registry.");
    BtAddressFilter filter = PopulateBtAddrLookupTable();
    VX_LOG_INFO("gbIsBtAddrsFilterEnabled = {}", filter.enabled);
    // No entry, no filter: pairing is not filtered by address.
    if (filter.table.empty()) {
        filter.enabled = false;
        VX_LOG_INFO(
            "Bluetooth address look up table created from registry is empty. Disable filtering. "
            "gbIsBtAddrsFilterEnabled = {}",
            filter.enabled);
    }
    SetPairingFilter(std::move(filter));
    if (serviceWindow == nullptr) return TL_ERR_BAD_ARG;
    ghServiceWnd = serviceWindow;
    if (ghBtAuthRegistration == nullptr)
        if (BluetoothRegisterForAuthenticationEx(nullptr, &ghBtAuthRegistration, fnAuthCallBackEx,
                                                 nullptr) != 0)
            VX_LOG_DEBUG("BluetoothRegisterForAuthenticationEx - Failure");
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
        if (ghDevNotify == nullptr)
            VX_LOG_AT("RegisterForNotification", spdlog::level::debug,
                      "Unable to register for device notifications. Error = {}", GetLastError());
    }
    {
        // Held through the walk: the listener lists no scanner meanwhile, and no removal
        // frees one of those walked.
        std::lock_guard lock(m_crsCommandLock);
        StartBluetoothListener();
        std::vector<CSSIScanner*> scanners = gScannerList.Snapshot();
        if (devices == nullptr) scanners.clear();
        if (scanners.size() > kMaxInitRecords) scanners.resize(kMaxInitRecords);
        if (count != nullptr) *count = scanners.size();
        VX_LOG_INFO(
            "******************* Number of scanners detected = {} **************************",
            scanners.size());
        for (std::size_t i = 0; i < scanners.size(); ++i)
            SetUpListedScanner(*scanners[i], &devices[i]);
    }
    StartCommandHandler();
    return TL_SUCCESS;
}

void ShutdownPlugIn() {
    // In order: nothing new arrives (the listener, the worker), the removals under way
    // end, then every scanner left is taken out of the list, all of them are closed (their
    // threads and downloads stopped, the commands on them ended), and only then freed, in
    // the list's order. The service is told nothing.
    FinishBluetoothListeners();
    StopCommandHandler();
    FinishRemovals();
    std::vector<CSSIScanner*> scanners;
    for (CSSIScanner* scanner : gScannerList.Snapshot()) {
        if (gScannerList.Remove(scanner)) scanners.push_back(scanner);
    }
    std::vector<bool> closed;
    for (CSSIScanner* scanner : scanners) closed.push_back(CloseScanner(scanner));
    for (std::size_t i = 0; i < scanners.size(); ++i) FreeScanner(scanners[i], closed[i]);
    if (ghBtAuthRegistration != nullptr) BluetoothUnregisterAuthentication(ghBtAuthRegistration);
    ghBtAuthRegistration = nullptr;
    // No pairing answer reads the filter any more.
    SetPairingFilter(BtAddressFilter{});
    if (ghDevNotify != nullptr) UnregisterDeviceNotification(ghDevNotify);
    ghDevNotify = nullptr;
    // Only its own thread may destroy the window; elsewhere it goes with that thread.
    if (ghPnPHandlerWnd != nullptr &&
        GetWindowThreadProcessId(ghPnPHandlerWnd, nullptr) == GetCurrentThreadId())
        DestroyWindow(ghPnPHandlerWnd);
    ghPnPHandlerWnd = nullptr;
    ghServiceWnd = nullptr;
}
