#include "PlugInWindow.h"

#include <cstddef>
#include <cstring>
#include <mutex>
#include <string_view>

#include "BluetoothListener.h"
#include "HalyardGlobals.h"
#include "SSIScanner.h"
#include "ScannerRemoval.h"
#include "parameter_barcode.h"
#include "platform/bluetooth.h"
#include "platform/dbt.h"
#include "platform/kernel.h"
#include "platform/setupapi.h"
#include "platform/user.h"
#include "vx_log.h"
#include "window_messages.h"

namespace {

void PostAdapterState(uint16_t type) {
    auto* block =
        static_cast<ParameterBarcodeData*>(GlobalAlloc(GMEM_FIXED, sizeof(ParameterBarcodeData)));
    if (block == nullptr) return;
    block->dwType = type;
    block->nDataLength = 0;
    if (!PostMessageA(ghServiceWnd, WM_VX_BT_PAIRING, reinterpret_cast<WPARAM>(block),
                      reinterpret_cast<LPARAM>(block)))
        GlobalFree(block);
}

// A device-handle event: a Bluetooth connection that ends detaches its scanner; the other
// Bluetooth events are only named.
void HandleDeviceHandleChangeMessage(WPARAM event, const DEV_BROADCAST_HANDLE& handle) {
    // Nothing is read past the broadcast's size.
    const std::size_t at = offsetof(DEV_BROADCAST_HANDLE, dbch_data);
    if (event != DBT_CUSTOMEVENT || handle.dbch_size < at) return;
    const GUID& guid = handle.dbch_eventguid;
    if (guid == GUID_BLUETOOTH_HCI_EVENT && handle.dbch_size >= at + sizeof(BTH_HCI_EVENT_INFO)) {
        BTH_HCI_EVENT_INFO info{};
        std::memcpy(&info, handle.dbch_data, sizeof info);
        if (info.connected == 1) {
            VX_LOG_DEBUG("PBTH_HCI_EVENT_INFO - Connection is beign initiated...");
        } else if (info.connected == 0) {
            HandleBTConnectionEnded(info.bthAddress);
        }
    }
    if (guid == GUID_BLUETOOTH_L2CAP_EVENT) VX_LOG_DEBUG("GUID_BLUETOOTH_L2CAP_EVENT");
    if (guid == GUID_BLUETOOTH_RADIO_IN_RANGE) VX_LOG_DEBUG("GUID_BLUETOOTH_RADIO_IN_RANGE");
    if (guid == GUID_BLUETOOTH_RADIO_OUT_OF_RANGE)
        VX_LOG_DEBUG("GUID_BLUETOOTH_RADIO_OUT_OF_RANGE");
    if (guid == GUID_BTHPORT_DEVICE_INTERFACE) VX_LOG_DEBUG("GUID_BTHPORT_DEVICE_INTERFACE");
}

// The interface's name, never read past the broadcast's size.
std::string_view DeviceName(const DEV_BROADCAST_DEVICEINTERFACE_A& di) {
    const std::size_t at = offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name);
    const std::size_t room = di.dbcc_size > at ? di.dbcc_size - at : 0;
    return std::string_view(di.dbcc_name, strnlen(di.dbcc_name, room));
}

}  // namespace

LRESULT HalyardWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_DESTROY: {
            // Every listed scanner whose connection is open is closed.
            std::lock_guard lock(m_crsCommandLock);
            for (CSSIScanner* scanner : gScannerList.Snapshot()) {
                if (!scanner->IsDeviceOpen()) continue;
                scanner->Close();
                scanner->SetDeviceOpen(false);
            }
            return 0;
        }
        case WM_BT_DEVICE_DETACHED:
            VX_LOG_DEBUG("+++++++++++++++++++++BT device got detached++++++++++++++++++++");
            HandleBTDeviceRemove(static_cast<uint64_t>(wParam), true);
            return 0;
        case WM_DEVICECHANGE: {
            const auto* hdr = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
            if (hdr == nullptr || (wParam & 0xC000) != 0x8000) return 0;
            if (hdr->dbch_devicetype == DBT_DEVTYP_HANDLE) {
                HandleDeviceHandleChangeMessage(
                    wParam, *reinterpret_cast<const DEV_BROADCAST_HANDLE*>(lParam));
                return 0;
            }
            if (hdr->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return 0;
            VX_LOG_INFO(
                "WndProc: It is a DBT_DEVTYP_DEVICEINTERFACE call HandleDeviceInterfaceChange");
            const auto* di = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(lParam);
            if (std::memcmp(&di->dbcc_classguid, &GUID_BTHPORT_DEVICE_INTERFACE, sizeof(GUID)) != 0)
                return 0;
            if (wParam == DBT_DEVICEARRIVAL) {
                VX_LOG_DEBUG("Bluetooth adapter attached");
                VX_LOG_INFO("HandleDeviceInterfaceChange: DBT_DEVICEARRIVAL message. Path = {}",
                            DeviceName(*di));
                StartBluetoothListener();
                PostAdapterState(BLUETOOTH_ADAPTER_ON);
                VX_LOG_WARN(
                    "HandleDeviceInterfaceChange:: BLUETOOTH_ADAPTER_ON event created and sent to "
                    "Vellicor.");
            } else if (wParam == DBT_DEVICEREMOVECOMPLETE) {
                VX_LOG_DEBUG("Bluetooth adapter dettached");
                VX_LOG_INFO("HandleDeviceInterfaceChange: DBT_DEVICEREMOVECOMPLETE message");
                StopBluetoothListener();
                PostAdapterState(BLUETOOTH_ADAPTER_OFF);
                VX_LOG_INFO(
                    "HandleDeviceInterfaceChange:: BLUETOOTH_ADAPTER_OFF event created and sent to "
                    "Vellicor.");
            }
            return 0;
        }
        case WM_VX_DEVICE_CHANGE:
            if (lParam != 0) GlobalFree(reinterpret_cast<void*>(lParam));
            return 0;
        default:
            return DefWindowProcA(hwnd, msg, wParam, lParam);
    }
}
