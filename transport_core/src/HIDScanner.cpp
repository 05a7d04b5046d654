// The HID scanner object: lifetime, the device, exchanges and management helpers.
// The report protocol is HIDReports.cpp.
#include "HIDScanner.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "Attribute.h"
#include "ManagementOps.h"
#include "Text.h"
#include "Transport.h"
#include "platform/hid.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/text.h"
#include "platform/user.h"
#include "vx_log.h"
#include "window_messages.h"

namespace {

constexpr DWORD kDeviceMutexWaitMs = 10000;

// Input reports an open device keeps while its reader is busy: the most the HID class
// keeps.
constexpr ULONG kInputReportBuffers = 512;

constexpr int16_t ATTR_BT_FRIENDLY_NAME = 607;

}  // namespace

CHIDScanner::CHIDScanner(CTransport& transport, const char* devicePath, uint16_t pid, uint16_t vid,
                         const char* serialNumber, HANDLE device)
    : m_RMDProtocol(RMDProtocolRules{.szCountWord = transport.Profile().szAttribsCountWord,
                                     .bLogFlashExecSteps = transport.Profile().bLogFlashExecSteps}),
      m_Transport(transport) {
    VX_LOG_INFO("CHIDScanner: Creating Scanner Object for Device {} Starting",
                serialNumber != nullptr ? serialNumber : "");
    if (device != nullptr) {
        m_hDevHandle = device;
        m_bDeviceOpen = 1;
    }
    m_DevInfo.wVID = vid;
    m_DevInfo.wPID = pid;
    m_DevInfo.byInterface = 0;
    SetDevicePath(devicePath);
    if (serialNumber != nullptr) {
        CopyFixedString(m_DevInfo.SerialNumber, serialNumber);
        m_strUsbSerial = serialNumber;
    }
    m_hDIORespEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_hDIOReadExit = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_hSncCmdRespEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_hDevRemoved = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hDevAccessMutex = CreateMutexW(nullptr, FALSE, nullptr);
    m_hTopologyChangedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hTopologyChangedEventRSM3 = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hTopologyThreadExitEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hTopologyThreadExitEventRSM3 = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    VX_LOG_INFO("CHIDScanner: Creating Scanner Object for Device {} Completed",
                serialNumber != nullptr ? serialNumber : "");
}

CHIDScanner::~CHIDScanner() {
    VX_LOG_DEBUG("~CHIDScanner: Calling HID Scanner Destructor");
    Close();
    {
        std::lock_guard lock(m_mtxAnnounce);
        DropHeldDecodesLocked();
    }
    const std::pair<HANDLE*, const char*> handles[] = {
        {&m_hDevAccessMutex, "m_hDevAccessMutex"},
        {&m_hDIORespEvent, "m_hDIORespEvent"},
        {&m_hDIOReadExit, "m_hDIOReadExit"},
        {&m_hSncCmdRespEvent, "m_hSncCmdRespEvent"},
        {&m_hTopologyChangedEvent, "m_hTopologyChangedEvent"},
        {&m_hTopologyChangedEventRSM3, "m_hTopologyChangedEventRSM3"},
        {&m_hTopologyThreadExitEvent, "m_hTopologyThreadExitEvent"},
        {&m_hTopologyThreadExitEventRSM3, "m_hTopologyThreadExitEventRSM3"},
        {&m_hTopologyThread, "m_hTopologyThread"},
        {&m_hTopologyThreadRSM3, "m_hTopologyThreadRSM3"},
        {&m_hFWUpdateThread, "m_hFWUpdateThread"},
        {&m_hFWAbortEvent, "m_hFWAbortEvent"},
        {&m_hFWEnded, "m_hFWEnded"},
        {&m_hDevRemoved, "m_hDevRemoved"},
        {&m_bIsTunneledForCommand, "m_bIsTunneledForCommand"},
        {&m_hMsgPostThrdHdl, "m_hMsgPostThrdHdl"},
    };
    for (const auto& [handle, name] : handles) {
        if (*handle == nullptr) continue;
        if (!CloseHandle(*handle))
            VX_LOG_DEBUG("~CHIDScanner: Unable to close {}. GetLastError = {}", name,
                         GetLastError());
        *handle = nullptr;
    }
    VX_LOG_DEBUG(
        "~CHIDScanner: Waiting to access cascaded device structure safely in scanner distructor");
    std::lock_guard lock(m_crsCascadedDevices);
    VX_LOG_DEBUG("~CHIDScanner: Accesing cascaded device structure");
    FreeCascadedDevices(&m_DevInfo);
    VX_LOG_DEBUG("~CHIDScanner: Accesing cascaded device structure completed");
}

// ---- Lifetime ------------------------------------------------------------------------------

int CHIDScanner::Open(bool afterAttach) {
    if (IsReaderRunning()) return TL_ERR_ALREADY_OPEN;
    HANDLE device = CreateFileA(GetDevicePath().c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    m_hDevHandle = device;
    if (device == INVALID_HANDLE_VALUE) return TL_FAILURE;
    m_bDeviceOpen = 1;
    m_bReadExited.store(false);
    // What the scanner sent before the host first writes to it may be the rest of a label
    // whose start this flush (or the handle's ring) took: no such label goes on.
    m_bHostTalked.store(false);
    HidD_FlushQueue(device);
    // A 3,000-byte label is 53 reports: the handle keeps a burst of labels while the
    // reader is late, where the default ring of 32 would drop the oldest.
    if (!HidD_SetNumInputBuffers(device, kInputReportBuffers))
        VX_LOG_DEBUG("Input buffers of {} not set: {}", GetDevicePath(), GetLastError());
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof attributes;
    HidD_GetAttributes(device, &attributes);
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    if (HidD_GetPreparsedData(device, &preparsed) && preparsed != nullptr) {
        HidP_GetCaps(preparsed, &m_HidCaps);
        HidD_FreePreparsedData(preparsed);
    }
    if (const char* starting = m_Transport.Profile().szReaderThreadsStarting)
        VX_LOG_INFO("{}", starting);
    else
        VX_LOG_DEBUG("Starting Reader Thread...");
    // Until Init's list or the arrival announces it, what the reader assembles is held.
    HoldUntilAnnounced(true);
    if (StartReaderThread() != 0) {
        // Nothing would read the device: it is let go at once.
        VX_LOG_ERROR("Reader thread of {} could not be started; the device is closed",
                     GetDevicePath());
        CloseDevice();
        m_bDeviceOpen = 0;
        return TL_FAILURE;
    }
    m_RMDProtocol.Bind(this);
    if (afterAttach) {
        VX_LOG_DEBUG("Waiting before calling Get Packet size...");
        const DWORD wait = WaitForSingleObject(m_hDevRemoved, m_Transport.DeviceInitDelayMs());
        if (wait == WAIT_OBJECT_0) {
            VX_LOG_DEBUG("Device removed while waiting");
            return TL_ERR_DEVICE_REMOVED;
        }
        if (wait != WAIT_TIMEOUT) return TL_SUCCESS;
        VX_LOG_DEBUG("Waiting Completed");
    } else {
        VX_LOG_DEBUG("Opening Device from Initialization.. No Need to wait");
    }
    RefreshPacketSize();
    return TL_SUCCESS;
}

int CHIDScanner::Close() {
    m_RMDProtocol.Unbind();
    return static_cast<int>(StopReaderThread());
}

void CHIDScanner::CloseDevice() {
    const DWORD wait = WaitForSingleObject(m_hDevAccessMutex, kDeviceMutexWaitMs);
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
        // An exchange still writes: its handle is left open rather than closed under it.
        VX_LOG_ERROR("Device handle of {} left open: an exchange still holds the device",
                     GetDevicePath());
        return;
    }
    const HANDLE device = m_hDevHandle.load();
    if (!m_bDeviceClosed && device != nullptr && device != INVALID_HANDLE_VALUE &&
        !CloseHandle(device))
        VX_LOG_WARN("HandleDeviceInterfaceChange: Closing device handle failed with error code {}",
                    GetLastError());
    m_bDeviceClosed = true;
    ReleaseMutex(m_hDevAccessMutex);
}

void CHIDScanner::SignalDeviceRemoved() {
    SetEvent(m_hDevRemoved);
}

// ---- Exchanges -------------------------------------------------------------------------------

DWORD CHIDScanner::WaitForDeviceMutex() {
    const HANDLE waits[] = {m_hDevAccessMutex, m_hDevRemoved};
    return WaitForMultipleObjects(2, waits, FALSE, kDeviceMutexWaitMs);
}

int CHIDScanner::AcquireDeviceMutex() {
    const DWORD wait = WaitForDeviceMutex();
    if (wait == WAIT_OBJECT_0) return 0;
    if (wait == WAIT_OBJECT_0 + 1) return TL_ERR_DEVICE_REMOVED;
    if (wait == WAIT_TIMEOUT) return TL_ERR_TIMEOUT;
    // An abandoned mutex is ours now: give it back so that later exchanges can run.
    if (wait == WAIT_ABANDONED) ReleaseMutex(m_hDevAccessMutex);
    return TL_ERR_CMD_FAILED;
}

int CHIDScanner::ReleaseDeviceMutex(int result) {
    return ReleaseMutex(m_hDevAccessMutex) ? result : TL_ERR_MUTEX_RELEASE;
}

int CHIDScanner::SendCommand(RMDRequest request, CommandResponse* response) {
    const bool steps = m_Transport.Profile().bLogCommandSteps;
    if (steps) VX_LOG_INFO("SendCommand: Waiting on device access mutex indefinitely");
    if (int rc = AcquireDeviceMutex(); rc != 0) return rc;
    if (steps) {
        VX_LOG_INFO("SendCommand: Acquired device access mutex");
        VX_LOG_INFO("SendCommand: Sending command IBM HID Opcode: {}", request.nCommand);
    }
    int result = TL_ERR_CMD_FAILED;
    try {
        // A closed scanner (still listed until its removal ends) is sent nothing; the
        // protocol would answer such a request with success.
        result = m_RMDProtocol.Scanner() == nullptr ? TL_ERR_DEVICE_REMOVED
                                                    : m_RMDProtocol.Execute(request, response);
    } catch (const std::exception& e) {
        VX_LOG_ERROR("Management exchange failed: {}", e.what());
        result = TL_ERR_CMD_FAILED;
    }
    if (steps)
        VX_LOG_INFO("SendCommand: Sent  command IBM HID Opcode: {}, result: {}", request.nCommand,
                    result);
    return ReleaseDeviceMutex(result);
}

bool CHIDScanner::WriteReport(const uint8_t* report, int length, DWORD timeoutMs) {
    m_bHostTalked.store(true);
    const std::size_t size = m_HidCaps.OutputReportByteLength;
    const HANDLE device = m_hDevHandle.load();
    if (m_bDeviceClosed || device == nullptr || device == INVALID_HANDLE_VALUE || length < 0 ||
        static_cast<std::size_t>(length) > size)
        return false;
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) return false;
    std::vector<uint8_t> buffer(size);
    std::memcpy(buffer.data(), report, static_cast<std::size_t>(length));
    OVERLAPPED ov{};
    ov.hEvent = event;
    const bool logBytes = m_Transport.Profile().bReportWriteLogsBytes;
    VX_LOG_INFO("Writing packet to hid channel STARTING...");
    if (logBytes) VX_LOG_INFO("WriteReport :{}", HexDump(report, static_cast<std::size_t>(length)));
    const BOOL written = WriteFile(device, buffer.data(), static_cast<DWORD>(size), nullptr, &ov);
    if (!logBytes) VX_LOG_INFO("WriteFile returned with {}", written);
    bool ok = false;
    DWORD done = 0;
    if (written) {
        if (!logBytes) VX_LOG_INFO("Writing packet to hid channel COMPLETED..");
        ok = true;
    } else if (const DWORD error = GetLastError(); error == ERROR_IO_PENDING) {
        if (logBytes)
            VX_LOG_INFO("Waiting for Single Object retuern with timeout: {} ms", timeoutMs);
        DWORD wait;
        {
            // A device slow to take the report holds the thread for the device's time, not
            // the host's: the reader's handling bound does not count it.
            const plat::UntimedHandling device;
            wait = WaitForSingleObject(event, timeoutMs);
        }
        VX_LOG_INFO("Writing packet to hid channel RETURNED ..Waiting for Async write response");
        if (wait == WAIT_OBJECT_0) {
            ok = GetOverlappedResult(device, &ov, &done, FALSE) != FALSE;
            if (ok) VX_LOG_INFO("Writing packet to hid channel COMPLETED..");
        } else {
            VX_LOG_CRITICAL("Writing packet to hid channel TIMEOUT..");
            // The write must complete before its buffer and event go.
            CancelIo(device);
            GetOverlappedResult(device, &ov, &done, TRUE);
        }
    } else if (logBytes && error == 0) {
        VX_LOG_INFO("Writing packet to hid channel COMPLETED..");
        ok = true;
    } else {
        VX_LOG_CRITICAL("WriteFile returned with GEtLast Error {}", error);
    }
    CloseHandle(event);
    return ok;
}

bool CHIDScanner::ProcessInterfaceCmd(const uint8_t* packet, uint16_t length, uint8_t* reply,
                                      uint16_t* replyLength) {
    return ProcessDIOCmd(packet, length, reply, replyLength);
}

bool CHIDScanner::RefreshPacketSize() {
    // An exchange like any other: no other exchange's reply, no handle being closed.
    if (AcquireDeviceMutex() != 0) return false;
    uint16_t requestSize = 0, replySize = 0;
    const bool ok = m_RMDProtocol.QueryPacketSize(&requestSize, &replySize);
    if (ok) {
        SetRespPacketSize(replySize);
        SetReqPacketSize(requestSize);
    }
    return ReleaseDeviceMutex(0) == 0 && ok;
}

int CHIDScanner::ExchangeByExport(RMDRequest& request, CommandResponse* response) {
    return m_Transport.SendCommand_Device(DeviceHandleValue(), &request, response);
}

ManagementExchange CHIDScanner::Direct() {
    return [this](const RMDRequest* request, CommandResponse* response) {
        return SendCommand(*request, response);
    };
}

ManagementExchange CHIDScanner::ByExport() {
    return [this](const RMDRequest* request, CommandResponse* response) {
        RMDRequest copy = *request;
        return ExchangeByExport(copy, response);
    };
}

// ---- Management helpers -------------------------------------------------------------------------

int CHIDScanner::SetSupervisorMode(bool on) {
    return ::SetSupervisorMode(ByExport(), on);
}

int CHIDScanner::EnableTopologyChangeEvents(bool on) {
    return ::EnableTopologyChangeEvents(Direct(), on);
}

int CHIDScanner::IsContextAddressAvailable() {
    OneItemReply get(ATTR_CONTEXT_ADDRESS);
    if (SendCommand(get.request, &get.response) != 0) return 0;  // no answer: not available
    return get.response.ListCount();
}

int CHIDScanner::SetContextAddress() {
    OneItemRequest set(ATTR_SET, CAttribute(ATTR_CONTEXT_ADDRESS, 'S', 0, "1"));
    CommandResponse reply{};
    const int rc = SendCommand(set.request, &reply);
    return rc != 0 ? rc : reply.nStatus;
}

bool CHIDScanner::IsBluetoothFriendlyNameAvailable() {
    OneItemReply get(ATTR_BT_FRIENDLY_NAME);
    if (SendCommand(get.request, &get.response) != 0) return false;
    return get.response.ListCount() > 0 && get.response.nStatus == 0;
}

int CHIDScanner::CheckToneStatus(int16_t attribute) {
    return ::CheckToneStatus(Direct(), attribute, m_Transport.Profile().szToneCheckStartLog);
}

int CHIDScanner::UpdateTone(const CommandRequest* request) {
    return ::UpdateTone(Direct(), request);
}

int CHIDScanner::SetToneName(const std::string& name, int16_t attribute) {
    return ::SetToneName(Direct(), name, attribute);
}

int CHIDScanner::StartNewFirmware(CommandResponse* response) {
    RMDRequest start{};
    start.nCommand = RMD_START_NEW_FIRMWARE;
    start.wLength = 4;
    return SendCommand(start, response) == 0 && response->nStatus == 0 ? TL_SUCCESS
                                                                       : TL_ERR_CMD_FAILED;
}

int CHIDScanner::SetActionSequence(const RMDRequest& request, uint16_t delayMs) {
    return ::SetActionSequence(ByExport(), m_hDevRemoved, request, delayMs);
}

int CHIDScanner::SetupScannerForEvents(bool enable) {
    if (!enable) return TL_ERR_CMD_FAILED;
    return ::SetupScannerForEvents(ByExport(), Direct());
}

std::string CHIDScanner::ToneNameFromPath(const CommandRequest* request) {
    return ::ToneNameFromPath(request);
}

int CHIDScanner::FreeCascadedDevices(PnPDeviceInfo* record) {
    if (record->bHasCascadedDevices && record->pCascadedDevices != nullptr) {
        for (std::size_t i = 0; i < CASCADE_SLOTS; ++i)
            FreeCascadedDevices(&record->pCascadedDevices[i]);
        std::free(record->pCascadedDevices);
    }
    record->pCascadedDevices = nullptr;
    record->bHasCascadedDevices = 0;
    return 0;
}

PostedIdentity CHIDScanner::IdentityOf(const PnPDeviceInfo& record) {
    PostedIdentity posted;
    if (!record.bRSMDataUnavailable) {
        CopyFixedString(posted.identity.SerialNumber, FieldText(record.SerialNumber));
        CopyFixedString(posted.identity.ModelNumber, FieldText(record.ModelNumber));
    }
    CopyFixedString(posted.identity.GUID, FieldText(record.GUID));
    posted.identity.byDevType = record.byDevType;
    posted.hDevice = record.hDevice;
    return posted;
}
