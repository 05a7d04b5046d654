#include "ScannerAttach.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include "CascadeTree.h"
#include "HalyardCascades.h"
#include "HalyardGlobals.h"
#include "SSIScanner.h"
#include "Text.h"
#include "TopologyThread.h"
#include "host_types.h"
#include "platform/kernel.h"
#include "platform/setupapi.h"
#include "platform/user.h"
#include "platform/winsock.h"
#include "platform/ws2bth.h"
#include "pnp_device_info.h"
#include "posted_blocks.h"
#include "transport_results.h"
#include "vx_log.h"
#include "window_messages.h"

namespace {

constexpr int kInstallWaitCalls = 60;
constexpr DWORD kInstallRetryMs = 2000;
constexpr DWORD kInitReplyMs = 10000;
constexpr DWORD kPendingDecodesPauseMs = 1000;  // after the announcement, before they go
constexpr ULONG kBulkChannel = 1;
constexpr int kBulkFailed = 1;  // the thread's result when the bulk connection failed

}  // namespace

void PrepareScanner(CSSIScanner& s, bool serviceStart) {
    const bool disable = (serviceStart ? gbSSDevDisable : gbDSDevDisable) != 0;
    const int switched = s.EnableScanning(!disable);
    if (serviceStart) {
        if (disable)
            VX_LOG_DEBUG("Device Disable on Service Start Returns {}", switched);
        else
            VX_LOG_DEBUG("Device Enable on Service Start Returns {}", switched);
    } else {
        if (disable)
            VX_LOG_DEBUG("Device Disable on Device attach Returns {}", switched);
        else
            VX_LOG_DEBUG("Device Enable on Device attach Returns {}", switched);
    }
    // No tunnel of an earlier connection is left before the events are set up.
    SequentialTunnelBreakDown(s.DeviceHandleValue());
    if (gnUnsolicitedEvents != 1) return;
    if (serviceStart)
        VX_LOG_INFO("Unsolicited Events enabled in Vellicor. So Try to enable in the scanner. ");
    else
        VX_LOG_INFO(
            "Unsolicited Events enabled in Vellicor. So Try to enable in the scanner. Thread ID = "
            "{}",
            GetCurrentThreadId());
    if (s.SetupScannerForEvents() != 0) return;
    std::string serial;
    {
        std::lock_guard lock(s.m_crsCascadedDevices);
        serial = FieldText(s.m_DevInfo.SerialNumber);
    }
    if (serviceStart)
        VX_LOG_INFO("Unsolicited Events enabled for {}", serial);
    else
        VX_LOG_INFO("Unsolicited Events enabled for {} Thread ID = {}", serial,
                    GetCurrentThreadId());
    s.m_bTopologyEventsEnabled = true;
}

void PostAttach(CSSIScanner& s) {
    VX_LOG_INFO("Sending WM_DEVICE_NOTIFICATION : SCANNER_ATTACHED message to Vellicor layer");
    auto* block = static_cast<PnPDeviceInfo*>(GlobalAlloc(GPTR, sizeof(PnPDeviceInfo)));
    if (block == nullptr) return;
    {
        std::lock_guard lock(s.m_crsCascadedDevices);
        CopyDevice(block, &s.m_DevInfo, true, cascade::RecordForm::Bluetooth);
        // What the copy leaves out: the connection kind, and the GUID, which holds the
        // address text.
        block->byInterface = s.m_DevInfo.byInterface;
        CopyFixedString(block->GUID, FieldText(s.m_DevInfo.GUID));
    }
    block->bIsTopologyChange = 0;
    block->nEventType = SCANNER_ATTACHED;
    if (!PostMessageA(ghServiceWnd, WM_DEVICE_NOTIFICATION, reinterpret_cast<WPARAM>(block),
                      static_cast<LPARAM>(s.DeviceHandleValue())))
        ReleaseEventBlock(static_cast<int32_t>(WM_DEVICE_NOTIFICATION), block);
}

int PostMessageAfterDeviceInstall(CSSIScanner* scanner, HANDLE stopEvent) {
    CSSIScanner& s = *scanner;
    VX_LOG_DEBUG("PostMessageAfterDeviceInstall started Thread ID = {}", GetCurrentThreadId());
    {
        std::lock_guard lock(s.m_crsCascadedDevices);
        s.m_DevInfo.bHasCascadedDevices = 0;
    }
    // Every way out ends with these two lines.
    auto finish = [](int result) {
        VX_LOG_AT("PostMessageAfterDeviceInstall", spdlog::level::debug,
                  "-- Closing m_hMsgPostThrdHdl");
        VX_LOG_AT("PostMessageAfterDeviceInstall", spdlog::level::debug,
                  "PostMessageAfterDeviceInstall Completed Thread ID = {}", GetCurrentThreadId());
        return result;
    };
    const HANDLE removed[2] = {s.m_hDevRemoved, stopEvent};
    for (int calls = 1;; ++calls) {
        const DWORD r = CMP_WaitNoPendingInstallEvents(0);
        if (r == WAIT_OBJECT_0) {
            VX_LOG_DEBUG(
                "PostMessageAfterDeviceInstall CMP_WaitNoPendingInstallEvents signaled Thread ID = "
                "{}",
                GetCurrentThreadId());
            break;
        }
        if (r == WAIT_FAILED) return finish(TL_FAILURE);
        if (r != WAIT_TIMEOUT) continue;
        VX_LOG_DEBUG(
            "PostMessageAfterDeviceInstall CMP_WaitNoPendingInstallEvents WAIT_TIMEOUT Thread ID = "
            "{}",
            GetCurrentThreadId());
        if (calls >= kInstallWaitCalls) {
            VX_LOG_DEBUG(
                "PostMessageAfterDeviceInstall CMP_WaitNoPendingInstallEvents Maximum retry "
                "reached");
            return finish(TL_FAILURE);
        }
        const DWORD waited = WaitForMultipleObjects(2, removed, FALSE, kInstallRetryMs);
        if (waited < WAIT_OBJECT_0 + 2) {
            VX_LOG_DEBUG("Device removed while waiting. Exiting PostMessageAfterDeviceInstall ");
            return finish(TL_SUCCESS);
        }
        if (waited == WAIT_TIMEOUT)
            VX_LOG_DEBUG("Device is available So proceeding PostMessageAfterDeviceInstall ");
    }
    {
        std::lock_guard lock(s.m_crsCascadedDevices);
        s.m_DevInfo.nEventType = SCANNER_ATTACHED;
        s.m_DevInfo.nScannerType = SCANNER_TYPES_SSI_BT;
        s.m_DevInfo.hDevice = s.DeviceHandleValue();
        s.m_DevInfo.nDeviceCount = 0;
    }
    s.m_bTopologyEventsEnabled = false;
    PrepareScanner(s, false);
    VX_LOG_INFO("Populating RSM data");
    // The scanner's identity and the scanners cascaded behind it.
    PnPDeviceInfo identity{};
    identity.hDevice = s.DeviceHandleValue();
    identity.nScannerType = SCANNER_TYPES_SSI_BT;
    identity.byDevType = DEVTYPE_RS232;
    const int populated = FindAndPopulateData(&identity, false);
    std::string model;
    {
        std::lock_guard lock(s.m_crsCascadedDevices);
        PnPDeviceInfo& info = s.m_DevInfo;
        if (populated != 0) {
            VX_LOG_INFO("Populating RSM data failed. Marking as non RSM device.");
            info.bRSMDataUnavailable = 1;
            CopyFixedString(info.DoM, "");
            CopyFixedString(info.Firmware, "");
            CopyFixedString(info.ModelNumber, "");
            CopyFixedString(info.SerialNumber, "");
            info.byRSMVersion = RSM_VERSION_NONE;
        } else {
            CopyFixedString(info.ModelNumber, FieldText(identity.ModelNumber));
            CopyFixedString(info.SerialNumber, FieldText(identity.SerialNumber));
            CopyFixedString(info.DoM, FieldText(identity.DoM));
            CopyFixedString(info.Firmware, FieldText(identity.Firmware));
            info.byRSMVersion = identity.byRSMVersion;
            VX_LOG_INFO("RSM data Populated  Model = {} S/N = {}", FieldText(info.ModelNumber),
                        FieldText(info.SerialNumber));
            info.bRSMDataUnavailable = 0;
            info.bIsTopologyChange = 0;
        }
        // A scanner with management data is the root of its cascade; one without can have
        // none.
        info.byDevType = populated == 0 ? DEVTYPE_RS232 : DEVTYPE_DIRECT;
        CHIDScanner::FreeCascadedDevices(&info);
        info.nDeviceCount = 0;
        if (populated == 0 && identity.bHasCascadedDevices != 0) {
            info.pCascadedDevices = identity.pCascadedDevices;
            info.bHasCascadedDevices = 1;
            info.nDeviceCount = identity.nDeviceCount;
            identity.pCascadedDevices = nullptr;
            identity.bHasCascadedDevices = 0;
        }
        model = FieldText(info.ModelNumber);
    }
    if (populated == 0) s.m_Gate.IdentityRead();
    const bool asksInit = model != KT5900_MODEL;
    const bool initWritten =
        asksInit && s.WriteReport(kScannerInitRequest, sizeof kScannerInitRequest);
    if (initWritten) {
        const HANDLE waits[3] = {s.m_hInitRespEvent, s.m_hDevRemoved, stopEvent};
        const DWORD r = WaitForMultipleObjects(3, waits, FALSE, kInitReplyMs);
        if (r == WAIT_OBJECT_0) {
            ResetEvent(s.m_hInitRespEvent);
            if (s.m_ScannerInitResp[0] > 40 && s.m_ScannerInitResp[40] != 0) {
                VX_LOG_INFO("Device is supporting Bulk FW Update. Starting Bulk Data socket..");
                SOCKET bulk = WSASocketW(AF_BTH, SOCK_STREAM, BTHPROTO_RFCOMM, nullptr, 0,
                                         WSA_FLAG_OVERLAPPED);
                SOCKADDR_BTH to{};
                to.addressFamily = AF_BTH;
                to.btAddr = std::strtoull(s.GetDevicePath().c_str(), nullptr, 16);
                to.serviceClassId = RFCOMM_PROTOCOL_UUID;
                to.port = kBulkChannel;
                if (bulk != INVALID_SOCKET &&
                    connect(bulk, reinterpret_cast<SOCKADDR*>(&to), sizeof to) == 0) {
                    VX_LOG_INFO("Successfully connected to bulk socket");
                    s.m_BulkSocket = bulk;
                } else {
                    // Never announced: what it read is logged, and what it reads from
                    // now on is not taken.
                    VX_LOG_ERROR("Failed to connected to bulk socket error code {}\n",
                                 WSAGetLastError());
                    if (bulk != INVALID_SOCKET) closesocket(bulk);
                    s.m_Gate.Refuse();
                    return finish(kBulkFailed);
                }
            } else {
                VX_LOG_INFO("Device is does not supporting Bulk FW Update.");
            }
        } else if (r == WAIT_TIMEOUT) {
            VX_LOG_ERROR("Get Scanner Init RESPONSE TIMED OUT!!! .... ");
        } else {
            return finish(TL_SUCCESS);  // removed or stopped: never announced
        }
    }
    if (s.m_bTopologyEventsEnabled)
        VX_LOG_INFO("Device is supporting unsolicited events. Starting Topology change thread..");
    else
        VX_LOG_INFO(
            "Device is not supporting unsolicited events. Topology change thread not started");
    // Nothing read of it and its link takes no more writes: it has gone (its reader may
    // not have seen the end yet), and what was read names no scanner.
    if (populated != 0 && asksInit && !initWritten) {
        VX_LOG_INFO("The scanner left before it was announced");
        return finish(TL_SUCCESS);
    }
    if (!s.m_Gate.Announce([&] { PostAttach(s); }, s.ReaderEnded())) {
        VX_LOG_INFO("The scanner left before it was announced");
        return finish(TL_SUCCESS);
    }
    // Joins and leaves of the cascade are followed once the root is announced, so that
    // no change names a scanner the service does not know yet. The held decodes go
    // before the first change the thread makes to the tree, should it come within the
    // pause.
    // The gate follows the changes before the thread takes in the first.
    if (s.m_bTopologyEventsEnabled) {
        s.m_Gate.FollowTopology(true);
        if (!StartTopologyThread(s)) {
            VX_LOG_ERROR("The topology change thread of the scanner {} did not start",
                         s.GetDevicePath());
            s.m_bTopologyEventsEnabled = false;
            s.m_Gate.FollowTopology(false);
        }
    }
    if (s.HasPendingDecodes()) {
        VX_LOG_INFO("There are pending decode data events in the queue");
        const HANDLE waits[2] = {s.m_hDevRemoved, stopEvent};
        WaitForMultipleObjects(2, waits, FALSE, kPendingDecodesPauseMs);
    }
    s.SetDeviceReady();
    return finish(TL_SUCCESS);
}
