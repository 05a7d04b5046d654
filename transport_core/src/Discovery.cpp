// Finding the transport's scanners and following them: enumeration at Init, the
// hidden child window that receives the service's WM_VX_DEVICE_CHANGE, the arrival
// thread that opens, prepares and announces a scanner, and the removal.
//
// The window procedure runs on the service's main thread, which never waits for a
// device: it hands each change on to the transport's device-change thread, which takes
// them one at a time in the order they came. An arrival is registered there (its device
// probed) and handed to an arrival thread of its own, which holds a reference to its
// scanner. A removal marks its scanner removed at once on the window (its waits end, its
// exchanges fail, it posts no attach), and any arrival of its path not yet done; then,
// on the device-change thread, the scanner's reader ends, what it read and held is
// posted, and then its detach, after which nothing of it is posted. Joining its threads
// and closing its device, which may wait for a command, is left to the teardown thread.
// The scanner goes when its last user lets go. An attach is never posted after the
// detach.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CascadeTree.h"
#include "DeviceDiscovery.h"
#include "Transport.h"
#include "basic_usb_device.h"
#include "platform/hid.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/setupapi.h"
#include "platform/text.h"
#include "platform/user.h"
#include "posted_blocks.h"
#include "vx_log.h"
#include "window_messages.h"

namespace {

LRESULT CALLBACK PnPWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* transport = reinterpret_cast<CTransport*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (transport == nullptr) return DefWindowProcA(hwnd, message, wParam, lParam);
    return transport->WndProc(hwnd, message, wParam, lParam);
}

// Opens a device-interface path for overlapped reading and writing.
HANDLE OpenInterface(const char* path) {
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

void CloseProbe(HANDLE handle, const char* message) {
    if (!CloseHandle(handle)) VX_LOG_ERROR(fmt::runtime(message), GetLastError());
}

constexpr char kProbeCloseFailure[] = "CloseHandle failure : GetLastError() = {}";

// A reader whose device has gone ends at its next read; one still reading after this is
// stopped.
constexpr DWORD kReaderEndMs = 2000;

struct ArrivalStart {
    CTransport* transport;
    ScannerPtr scanner;
};

DWORD ArrivalThreadEntry(LPVOID param) {
    std::unique_ptr<ArrivalStart> start(static_cast<ArrivalStart*>(param));
    return start->transport->PostMessageAfterDeviceInstall(start->scanner);
}

}  // namespace

HWND CTransport::InitPnPHandler(HWND serviceWindow) {
    HWND window = CreatePnPHandlerWindow(serviceWindow,
                                         PnPHandlerInstance(m_Profile.szModuleName, &m_Profile),
                                         PnPWndProc, reinterpret_cast<LONG_PTR>(this));
    if (window == nullptr) return nullptr;
    m_dwWindowThread = GetCurrentThreadId();
    return window;
}

void CTransport::DestroyHiddenWindow() {
    if (m_hHiddenWindow == nullptr) return;
    SetWindowLongPtrW(m_hHiddenWindow, GWLP_USERDATA, 0);
    // Only its own thread may destroy it; elsewhere it stays, answering nothing.
    if (GetCurrentThreadId() == m_dwWindowThread) DestroyWindow(m_hHiddenWindow);
    m_hHiddenWindow = nullptr;
}

int CTransport::EnumerateUSBDevices(HWND window, const GUID* interfaceClass, uint16_t vid,
                                    uint16_t usage) {
    VX_LOG_INFO("Enumerating USB devices for VID = {} Usage = {}", vid, usage);
    return EnumerateInterfaces(interfaceClass, [&](const char* devicePath) {
        RegisterTesselDevice(window, devicePath, vid, usage);
    });
}

bool CTransport::RegisterTesselDevice(HWND, const char* devicePath, uint16_t vid, uint16_t usage) {
    if (!IsVendorPath(devicePath, m_Profile.szVendorText)) return false;
    const bool verbose = m_Profile.bEnumerationLogsEachStep;
    const char* const closeFailure = m_Profile.bOneProbeCloseText
                                         ? kProbeCloseFailure
                                         : "CloseHandle() failed. GetLastError() = {}";
    if (verbose) VX_LOG_DEBUG("Create File for {}", devicePath);
    HANDLE probe = OpenInterface(devicePath);
    if (probe == INVALID_HANDLE_VALUE) {
        if (verbose)
            VX_LOG_WARN(
                "RegisterTesselDevice HID_DEVICE: Invalid Handle for HID_DEVICE. Last error = {}",
                GetLastError());
        return false;
    }
    if (verbose) VX_LOG_INFO("RegisterTesselDevice HID_DEVICE: CreateFile success for HID_DEVICE");
    HIDD_ATTRIBUTES attributes{};
    HIDP_CAPS caps{};
    if (!ReadHidCapabilities(probe, vid, &attributes, &caps)) {
        CloseProbe(probe, kProbeCloseFailure);
        return false;
    }
    if (vid == 0 || usage == 0 || attributes.VendorID != vid || caps.Usage != usage) {
        if (verbose) VX_LOG_INFO("RegisterTesselDevice HID_DEVICE: This is not a MERAK device");
        CloseProbe(probe, closeFailure);
        return false;
    }
    if (verbose) VX_LOG_INFO("RegisterTesselDevice HID_DEVICE: MERAK Device found");
    std::string serial;
    if (!ReadUsbSerialNumber(probe, &serial)) {
        if (m_Profile.bEnumerationLogsSerialFailure)
            VX_LOG_WARN("RegisterTesselDevice HID_DEVICE : HidD_GetSerialNumberString failed");
        CloseProbe(probe, closeFailure);
        return false;
    }
    bool registered = false;
    if (const ScannerPtr listed = FindScannerByUsbSerial(serial)) {
        // The same scanner met again: it keeps its object, under the path met last.
        if (m_Profile.bEnumerationTakesNewPath) {
            VX_LOG_INFO(
                "RegisterTesselDevice HID_DEVICE: Save handle information in existing device "
                "object");
            listed->SetDevicePath(devicePath);
            registered = true;
        }
    } else {
        if (verbose) {
            VX_LOG_INFO("RegisterTesselDevice HID_DEVICE: Found a new device that is not our list");
            VX_LOG_INFO("RegisterTesselDevice HID_DEVICE: Creating scanner object Device path = {}",
                        devicePath);
            VX_LOG_INFO(
                "RegisterTesselDevice HID_DEVICE: Add the created scanner device into the list");
        }
        AddScanner(
            NewScanner(devicePath, attributes.ProductID, attributes.VendorID, serial.c_str()));
        registered = true;
    }
    CloseProbe(probe, closeFailure);
    return registered;
}

bool CTransport::RegisterTesselDevice(const char* devicePath) {
    VX_LOG_INFO("RegisterTesselDevice:: Started for {} ", devicePath);
    if (!IsVendorPath(devicePath, m_Profile.szVendorText)) return false;
    const char* const closeFailure = m_Profile.bOneProbeCloseText
                                         ? kProbeCloseFailure
                                         : "CloseHanled() failed. GetLastError() = {}";
    HANDLE probe = OpenInterface(devicePath);
    if (probe == INVALID_HANDLE_VALUE) {
        VX_LOG_INFO("RegisterTesselDevice:: Unable to open handle. Error ={}", GetLastError());
        return false;
    }
    VX_LOG_INFO("RegisterTesselDevice:: Handle open success");
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof attributes;
    if (!HidD_GetAttributes(probe, &attributes)) {
        VX_LOG_WARN("HidD_GetAttributes returned FALSE");
        CloseProbe(probe, closeFailure);
        return false;
    }
    std::string serial;
    if (!ReadUsbSerialNumber(probe, &serial)) {
        VX_LOG_WARN(
            "RegisterTesselDevice:: HidD_GetSerialNumberString failed. RegisterTesselDevice "
            "Exiting.");
        CloseProbe(probe, closeFailure);
        return false;
    }
    VX_LOG_INFO("RegisterTesselDevice:: Check whether device already available in our device list");
    bool added = false;
    if (HasUsbSerial(serial)) {
        VX_LOG_INFO(
            "RegisterTesselDevice:: Device already available in our device list. Ignore this.");
    } else {
        VX_LOG_INFO(
            "RegisterTesselDevice:: Device not available in our device list. Create a new device "
            "and add it into the list");
        AddScanner(
            NewScanner(devicePath, attributes.ProductID, attributes.VendorID, serial.c_str()));
        added = true;
    }
    CloseProbe(probe, closeFailure);
    return added;
}

LRESULT CTransport::WndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DESTROY) {
        // No device change runs under the closes.
        m_Changes.Stop();
        for (const ScannerPtr& scanner : Scanners()) {
            if (scanner->IsDeviceOpen()) {
                scanner->Close();
                scanner->SetDeviceOpen(false);
            }
        }
        return 0;
    }
    if (message == WM_VX_DEVICE_CHANGE) {
        auto* block = reinterpret_cast<BasicUSBDevice*>(lParam);
        VX_LOG_INFO("WndProc: WM_VX_DEVICE_CHANGE message received");
        if (block == nullptr) return 0;
        const char* word = m_Profile.szDeviceWord;
        if (block->sDeviceKind == m_Profile.nDeviceKind) {
            if (word != nullptr)
                VX_LOG_INFO("WndProc: WM_VX_DEVICE_CHANGE if for a {} Device. Process it.", word);
            else
                VX_LOG_INFO("WndProc: Received WM_VX_DEVICE_CHANGE for {}", m_Profile.szPlugInName);
            HandleDeviceInterfaceChange(block->sEvent, block);
            return DefWindowProcA(hwnd, message, wParam, lParam);
        }
        if (word != nullptr)
            VX_LOG_INFO(
                "WndProc: Received WM_VX_DEVICE_CHANGE is NOT for a {} Device. Check whether it "
                "should be processed in all COM Libs",
                word);
        if (block->sDeviceKind == USB_DEVICE_KIND_REMOVAL) {
            VX_LOG_INFO(
                "WndProc: Received WM_VX_DEVICE_CHANGE should be processed in all COM Libs");
            HandleDeviceInterfaceChange(block->sEvent, block);
        } else {
            VX_LOG_INFO("WndProc: Received WM_VX_DEVICE_CHANGE ignores");
            GlobalFree(block);
        }
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

int CTransport::HandleDeviceInterfaceChange(int16_t arrivalOrRemoval, void* blockPointer) {
    auto* block = static_cast<BasicUSBDevice*>(blockPointer);
    char path[sizeof block->szDevicePath + 1] = {};
    std::memcpy(path, block->szDevicePath, sizeof block->szDevicePath);
    if (GlobalFree(block) != nullptr)
        VX_LOG_WARN("HandleDeviceInterfaceChange:GlobalFree FAILED. Error = {}", GetLastError());
    if (arrivalOrRemoval == SCANNER_ATTACHED) {
        VX_LOG_INFO("HandleDeviceInterfaceChange: SCANNER_ATTACHED message");
        uint64_t number;
        {
            std::lock_guard lock(m_mtxArrivals);
            number = ++m_nArrivals;
            m_vecArrivals.push_back({number, path, false});
        }
        m_Changes.Hand([this, device = std::string(path), number] { Arrive(device, number); });
    } else if (arrivalOrRemoval == SCANNER_DETTACHED) {
        VX_LOG_INFO("HandleDeviceInterfaceChange: SCANNER_DETTACHED message");
        {
            // An arrival of the path not yet done is dropped, or its scanner withdrawn.
            std::lock_guard lock(m_mtxArrivals);
            for (PendingArrival& arrival : m_vecArrivals)
                if (EqualsIgnoreCase(arrival.path.c_str(), path)) arrival.withdrawn = true;
        }
        ScannerPtr match;
        for (const ScannerPtr& scanner : Scanners()) {
            VX_LOG_INFO(
                "HandleDeviceInterfaceChange: Comparing device path {} with {} in the list.", path,
                scanner->GetDevicePath());
            if (EqualsIgnoreCase(scanner->GetDevicePath(), path)) {
                match = scanner;
                break;
            }
        }
        // Its waits end now; what the service sees of its removal follows the device
        // changes before it.
        if (match) MarkRemoved(match);
        m_Changes.Hand([this, device = std::string(path), match] { Depart(device, match); });
    }
    return 1;
}

void CTransport::Arrive(const std::string& path, uint64_t number) {
    auto withdrawn = [&] {
        std::lock_guard lock(m_mtxArrivals);
        for (const PendingArrival& arrival : m_vecArrivals)
            if (arrival.number == number) return arrival.withdrawn;
        return true;
    };
    if (withdrawn() || m_Changes.Stopping()) {
        VX_LOG_INFO(
            "HandleDeviceInterfaceChange: SCANNER_ATTACHED message of a device removed since: "
            "nothing to register");
    } else if (RegisterTesselDevice(path.c_str())) {
        if (ScannerPtr scanner = FindScannerByPath(path.c_str())) {
            {
                std::lock_guard lock(scanner->m_crsCascadedDevices);
                CopyFixedString(scanner->m_DevInfo.GUID,
                                GuidFromSerial(scanner->GetUsbSerialNumber()));
            }
            // Withdrawn while it was registered: the removal that follows takes it.
            if (!withdrawn() && !Unloading()) StartArrivalThread(scanner);
        }
    }
    std::lock_guard lock(m_mtxArrivals);
    std::erase_if(m_vecArrivals, [&](const PendingArrival& a) { return a.number == number; });
}

void CTransport::Depart(const std::string& path, const ScannerPtr& found) {
    ScannerPtr scanner = found;
    if (!scanner) {
        // Registered since the window looked.
        for (const ScannerPtr& listed : Scanners()) {
            if (EqualsIgnoreCase(listed->GetDevicePath(), path.c_str())) {
                scanner = listed;
                MarkRemoved(scanner);
                break;
            }
        }
    }
    if (!scanner) {
        VX_LOG_INFO(
            "HandleDeviceInterfaceChange:Matching Device for removal NOT found in the list");
        return;
    }
    VX_LOG_INFO("HandleDeviceInterfaceChange: Matching Device for removal found in the list");
    PostRemoval(scanner);
}

void CTransport::StartArrivalThread(const ScannerPtr& scanner) {
    auto* start = new ArrivalStart{this, scanner};
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, ArrivalThreadEntry, start, CREATE_SUSPENDED, &id);
    if (thread == nullptr) {
        delete start;
        return;
    }
    {
        std::lock_guard lock(scanner->m_mtxAnnounce);
        scanner->m_hMsgPostThrdHdl = thread;
        scanner->m_dwMsgPostThrdId = id;
    }
    VX_LOG_DEBUG(
        "HandleDeviceInterfaceChange: Created Thread ID = {} to Post messages to Vellicor layer",
        id);
    ResumeThread(thread);
}

void CTransport::MarkRemoved(const ScannerPtr& scanner) {
    // Seen before the removal is signalled: a download that sees it may end at once.
    const bool updating = m_Seams.firmware != nullptr && scanner->IsFirmwareThreadRunning();
    {
        // From here on the arrival posts no attach: the detach is the last word.
        std::lock_guard lock(scanner->m_mtxAnnounce);
        scanner->m_bRemoved = true;
        scanner->SignalDeviceRemoved();
    }
    if (updating)
        VX_LOG_INFO(
            "HandleDeviceInterfaceChange:Device removed while firmware update is in progress. "
            "Terminating fw update thread. ");
    // A download stopped for a removal posts nothing more: the detach tells the service.
    if (m_Seams.firmware != nullptr) m_Seams.firmware->SignalRemoved(*scanner);
    UnlinkScanner(scanner);
}

void CTransport::PostRemoval(const ScannerPtr& scanner) {
    bool told;
    {
        std::lock_guard lock(scanner->m_mtxAnnounce);
        told = scanner->m_bAttachPosted;
    }
    if (!told) {
        // The service never heard of it: no detach; what it read and held goes with it.
        {
            std::lock_guard lock(scanner->m_mtxAnnounce);
            scanner->LeavingLocked();
        }
        VX_LOG_INFO("{} removed before it was announced: no detach is posted",
                    scanner->GetDevicePath());
        m_Teardown.Hand([this, scanner] { EndRemovedScanner(scanner); });
        return;
    }
    // The service knows it: the reader ends by itself once the device has gone, and what it
    // read goes before the detach.
    if (scanner->m_hReadThrdHdl != nullptr &&
        WaitForSingleObject(scanner->m_hReadThrdHdl, kReaderEndMs) != WAIT_OBJECT_0)
        VX_LOG_INFO("The reader of {} still reads after its removal: it is stopped",
                    scanner->GetDevicePath());
    scanner->Close();
    auto* block = static_cast<PnPDeviceInfo*>(GlobalAlloc(GPTR, sizeof(PnPDeviceInfo)));
    if (block != nullptr) {
        block->nEventType = SCANNER_DETTACHED;
        {
            std::lock_guard tree(scanner->m_crsCascadedDevices);
            block->nScannerType = scanner->m_DevInfo.nScannerType != 0
                                      ? scanner->m_DevInfo.nScannerType
                                      : m_Profile.nScannerType;
        }
        block->byDevType = DEVTYPE_CRADLE;
        block->pCascadedDevices = nullptr;
        block->bIsTopologyChange = 0;
    }
    {
        std::lock_guard lock(scanner->m_mtxAnnounce);
        scanner->LeavingLocked();
        if (block != nullptr) {
            VX_LOG_INFO(
                "HandleDeviceInterfaceChange:ending WM_DEVICE_NOTIFICATION : SCANNER_DETTACHED "
                "message to Vellicor layer");
            PostDetach(block, scanner->DeviceHandleValue());
        }
    }
    m_Teardown.Hand([this, scanner] { EndRemovedScanner(scanner); });
}

void CTransport::EndRemovedScanner(const ScannerPtr& scanner) {
    if (m_Seams.firmware != nullptr)
        m_Seams.firmware->Stop(*scanner);  // a cooperative stop, joined
    // The arrival thread may start topology threads until it ends: they stop after it.
    StopScannerThreads(scanner);
    if (m_Seams.topology != nullptr) {
        uint8_t version;
        {
            std::lock_guard tree(scanner->m_crsCascadedDevices);
            version = scanner->m_DevInfo.byRSMVersion;
        }
        if (version == RSM_VERSION_3)
            VX_LOG_INFO("HandleDeviceInterfaceChange:RSM 3: Stopping Topology change thread...");
        if (scanner->IsUnsolicitedEventsEnabled())
            VX_LOG_INFO("HandleDeviceInterfaceChange: Stopping Topology change thread...");
        m_Seams.topology->Stop(*scanner);
    }
    // Nothing of it posts any more; a device opened later may take its handle's value.
    ForgetDetached(scanner->DeviceHandleValue());
    scanner->CloseDevice();
    scanner->SetDeviceOpen(false);
}

uint32_t CTransport::PostMessageAfterDeviceInstall(const ScannerPtr& scanner) {
    const DWORD id = GetCurrentThreadId();
    VX_LOG_DEBUG("PostMessageAfterDeviceInstall started Thread ID = {}", id);
    auto done = [&](uint32_t result) {
        VX_LOG_DEBUG("PostMessageAfterDeviceInstall Completed Thread ID = {}", id);
        return result;
    };
    switch (WaitForDeviceInstall(scanner->GetDevRemovedEvent())) {
        case InstallWait::Settled:
            break;
        case InstallWait::DeviceRemoved:
            return done(0);
        case InstallWait::GaveUp:
        case InstallWait::Failed:
            return done(static_cast<uint32_t>(-1));
    }
    if (scanner->Open(true) != 0) return done(static_cast<uint32_t>(-1));

    const uint64_t handle = scanner->DeviceHandleValue();
    PnPDeviceInfo record{};
    {
        std::lock_guard lock(scanner->m_crsCascadedDevices);
        CopyFixedString(record.SerialNumber, FieldText(scanner->m_DevInfo.SerialNumber));
        CopyFixedString(record.GUID, FieldText(scanner->m_DevInfo.GUID));
        scanner->m_DevInfo.ModelNumber[0] = '\0';
        scanner->m_DevInfo.nEventType = SCANNER_ATTACHED;
        scanner->m_DevInfo.nScannerType = m_Profile.nScannerType;
        scanner->m_DevInfo.hDevice = handle;
        scanner->m_DevInfo.nDeviceCount = 0;
    }
    record.hDevice = handle;
    record.nScannerType = m_Profile.nScannerType;
    // The switch is made whatever the log level: a log line's arguments are evaluated
    // only when the line is written.
    const bool disable = m_bDSDevDisable.load() != 0;
    const int switched = scanner->EnableScanning(!disable);
    if (disable)
        VX_LOG_DEBUG("Device Disable on Device attach Returns {}", switched);
    else
        VX_LOG_DEBUG("Device Enable on Device attach Returns {}", switched);
    SequentialTunnelBreakDown(handle);
    scanner->SetUnsolicitedEventsEnabled(false);
    if (m_nUnsolicitedEvents.load() == 1) {
        VX_LOG_INFO(
            "Unsolicited Events enabled in Vellicor. So Try to enable in the scanner. Thread ID = "
            "{}",
            id);
        if (scanner->SetupScannerForEvents(true) == 0) {
            VX_LOG_INFO("Unsolicited Events enabled for {} Thread ID = {}",
                        scanner->GetUsbSerialNumber(), id);
            scanner->SetUnsolicitedEventsEnabled(true);
        }
    }
    VX_LOG_INFO("Populating RSM data");
    // The tree is read into a record of its own and then takes the scanner's place.
    if (FindAndPopulateData(&record, false) != 0) {
        VX_LOG_INFO("Populating RSM data failed. Marking as non RSM device.");
        record.bRSMDataUnavailable = 1;
        record.DoM[0] = record.Firmware[0] = record.ModelNumber[0] = record.SerialNumber[0] = '\0';
        record.byDevType = DEVTYPE_DIRECT;
        record.pCascadedDevices = nullptr;
        record.bHasCascadedDevices = 0;
        record.nDeviceCount = 0;
        record.byRSMVersion = RSM_VERSION_NONE;
    } else {
        VX_LOG_INFO("RSM data Populated  Model = {} S/N = {}", FieldText(record.ModelNumber),
                    FieldText(record.SerialNumber));
        if (m_Seams.hostModes != nullptr) m_Seams.hostModes->DetectScannerType(*this, &record);
        record.bRSMDataUnavailable = 0;
        if (record.byDevType == DEVTYPE_CRADLE) {
            record.bIsTopologyChange = 0;
            CreateTunnelEvent(*scanner);
            if (record.byRSMVersion == RSM_VERSION_3 && m_Profile.bRsm3TopologyEvents)
                scanner->EnableTopologyChangeEvents(true);
        }
    }
    record.bPresent = 1;
    {
        std::lock_guard lock(scanner->m_crsCascadedDevices);
        ClearCascadedDevices(&scanner->m_DevInfo);
        CopyDevice(&scanner->m_DevInfo, &record, false);
    }
    ClearCascadedDevices(&record);

    AnnounceAttach(scanner, record.byDevType == DEVTYPE_CRADLE);
    return done(0);
}

void CTransport::AnnounceAttach(const ScannerPtr& scanner, bool cradleTree) {
    const uint64_t handle = scanner->DeviceHandleValue();
    // A cradle's topology threads are made before the attach and begin after it: whoever
    // sees the attach may unload the plug-in at once, and a thread made during the unload
    // could not run, nor be joined, before its code is gone.
    const bool cradle = cradleTree && m_Seams.topology != nullptr;
    if (cradle) m_Seams.topology->Start(*this, scanner);
    VX_LOG_INFO("Sending WM_DEVICE_NOTIFICATION : SCANNER_ATTACHED message to Vellicor layer");
    auto* block = static_cast<PnPDeviceInfo*>(GlobalAlloc(GPTR, sizeof(PnPDeviceInfo)));
    if (block != nullptr) {
        {
            std::lock_guard lock(scanner->m_crsCascadedDevices);
            CopyDevice(block, &scanner->m_DevInfo, true);
            block->wVID = scanner->m_DevInfo.wVID;
            block->wPID = scanner->m_DevInfo.wPID;
        }
        block->bIsTopologyChange = 0;
        block->nEventType = SCANNER_ATTACHED;
        std::lock_guard lock(scanner->m_mtxAnnounce);
        // Removed, or the plug-in is going: the service is not told of it.
        if (scanner->m_bRemoved || Unloading()) {
            ReleaseEventBlock(static_cast<int32_t>(WM_DEVICE_NOTIFICATION), block);
        } else {
            PostBlock(WM_DEVICE_NOTIFICATION, block, handle);
            scanner->AnnouncedLocked();
        }
    }
    // Only now: a change the cradle reported meanwhile waits for the tree the attach gave,
    // and for the decodes held under it.
    if (cradle) m_Seams.topology->Release(*scanner);
}
