#include "PnPHandler.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "DeviceDiscovery.h"
#include "Text.h"
#include "host_types.h"
#include "platform/hid.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/user.h"
#include "vx_log.h"
#include "window_messages.h"

namespace {

constexpr char kVendorText[] = "vid_05e0";
constexpr std::size_t kPathBufferSize = sizeof(BasicUSBDevice::szDevicePath);
constexpr DWORD kAttachJoinMs = 30000;
constexpr uint32_t kWaitFailed = 0xFFFFFFFF;

HANDLE OpenInterface(const char* devicePath) {
    return CreateFileA(devicePath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
}

// Closes the handle a registration opened; a failure is only logged.
void CloseProbe(HANDLE probe) {
    if (!CloseHandle(probe))
        VX_LOG_AT("RegisterTesselDevice", spdlog::level::err,
                  "CloseHandle failure : GetLastError() = {}", GetLastError());
}

// True when a scanner's fields hold the path and serial number.
bool FitsScanner(const char* devicePath, const std::string& serial) {
    if (std::strlen(devicePath) < DEVICE_PATH_SIZE && serial.size() < SERIAL_NUMBER_SIZE)
        return true;
    VX_LOG_AT("RegisterTesselDevice", spdlog::level::warn,
              "RegisterTesselDevice: path or serial number too long for a scanner: {}", devicePath);
    return false;
}

// Appends a new scanner to the list.
void Append(const ScannerPtr& scanner) {
    std::lock_guard lock(g_crsScannerList);
    listScannerObj.push_back(scanner);
}

// The attach threads that may still run, for the join at unload. Each is started
// suspended, so that its handle and id are stored in its scanner before it runs; a thread
// that has ended is joined (at once) and closed when the next one starts.
class AttachThreads {
public:
    void Start(const ScannerPtr& scanner) {
        Reap();
        auto* param = new ScannerPtr(scanner);
        DWORD id = 0;
        HANDLE thread =
            CreateThread(nullptr, 0, &AttachThreads::Entry, param, CREATE_SUSPENDED, &id);
        if (thread == nullptr) {
            delete param;
        } else {
            {
                std::lock_guard lock(scanner->m_mtxAnnounce);
                scanner->m_hAttachThread = thread;
                scanner->m_dwAttachThreadId = id;
            }
            {
                std::lock_guard lock(m_mutex);
                m_threads.push_back({thread, scanner});
            }
        }
        VX_LOG_AT("HandleDeviceInterfaceChange", spdlog::level::debug,
                  "HandleDeviceInterfaceChange: Created Thread ID = {} to Post messages to "
                  "Vellicor layer",
                  id);
        if (thread != nullptr) ResumeThread(thread);
    }

    void StopAll() {
        std::vector<Running> threads;
        {
            std::lock_guard lock(m_mutex);
            threads.swap(m_threads);
        }
        for (const Running& r : threads) {
            if (ScannerPtr scanner = r.scanner.lock()) {
                std::lock_guard lock(scanner->m_mtxAnnounce);
                scanner->m_bRemoved = true;
                scanner->SignalDeviceRemoved();
            }
        }
        for (const Running& r : threads) {
            if (WaitForSingleObject(r.thread, kAttachJoinMs) != WAIT_OBJECT_0)
                VX_LOG_ERROR("An attach thread did not end at unload");
            CloseHandle(r.thread);
        }
    }

private:
    struct Running {
        HANDLE thread;
        std::weak_ptr<CHIDScanner> scanner;
    };

    static DWORD Entry(LPVOID param) {
        const std::unique_ptr<ScannerPtr> scanner(static_cast<ScannerPtr*>(param));
        return PostMessageAfterDeviceInstall(*scanner);
    }

    void Reap() {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_threads, [](const Running& r) {
            if (WaitForSingleObject(r.thread, 0) != WAIT_OBJECT_0) return false;
            CloseHandle(r.thread);
            return true;
        });
    }

    std::mutex m_mutex;
    std::vector<Running> m_threads;
};

// Made before the unload's own static object (MakeAttachThreads), so that it is destroyed
// after the unload has joined through it.
AttachThreads& Attachers() {
    static AttachThreads threads;
    return threads;
}

// The path of a change's block, which may fill its field without a terminator.
std::string PathOf(const BasicUSBDevice* block) {
    return std::string(block->szDevicePath, strnlen(block->szDevicePath, kPathBufferSize));
}

// A scanner registered for an arrival whose removal came during the registration: it was
// never announced, so it only leaves the list (and no attach thread starts for it).
void Withdraw(const ScannerPtr& scanner) {
    {
        std::lock_guard lock(g_crsScannerList);
        listScannerObj.remove(scanner);
    }
    std::lock_guard lock(scanner->m_mtxAnnounce);
    scanner->m_bRemoved = true;
    scanner->SignalDeviceRemoved();
}

// The arrival steps: registration, GUID, attach thread; removedSince tells, once the
// scanner is listed, whether the device's removal came meanwhile.
void Arrive(const char* path, const std::function<bool()>& removedSince) {
    VX_LOG_INFO("HandleDeviceInterfaceChange: SCANNER_ATTACHED message");
    ScannerPtr scanner = RegisterTesselDevice(path);
    if (!scanner) return;
    if (removedSince()) {
        Withdraw(scanner);
        return;
    }
    {
        std::lock_guard lock(scanner->m_mtxDevice);
        CopyFixedString(scanner->m_DevInfo.GUID,
                        GuidFromSerial(FieldText(scanner->m_DevInfo.SerialNumber)));
    }
    Attachers().Start(scanner);
}

// The arrivals the window hands on, registered one at a time in the order they came, on
// a thread of their own: a registration opens the device and reads it, and the window
// thread serves every plug-in and the service, so it never waits for a device. Removals
// stay on the window thread, so that a detach keeps its place among the service's device
// changes; each first marks the arrivals of its path not yet done, and an arrival marked
// so is dropped, or its scanner withdrawn once registered. The thread starts with the
// first arrival and ends at unload.
class DeviceChanges {
public:
    DeviceChanges()
        : m_hWork(CreateEventA(nullptr, FALSE, FALSE, nullptr)),
          m_hIdle(CreateEventA(nullptr, TRUE, TRUE, nullptr)) {}
    ~DeviceChanges() {
        CloseHandle(m_hWork);
        CloseHandle(m_hIdle);
    }
    DeviceChanges(const DeviceChanges&) = delete;
    DeviceChanges& operator=(const DeviceChanges&) = delete;

    // Takes the arrival's block over. One that no thread can take (none could be started)
    // is handled at once; one that comes after the unload is only freed.
    void HandArrival(BasicUSBDevice* block) {
        {
            std::lock_guard lock(m_mutex);
            if (m_bStopped) {
                GlobalFree(block);
                return;
            }
            if (m_hThread == nullptr)
                m_hThread = CreateThread(nullptr, 0, &DeviceChanges::Entry, this, 0, nullptr);
            if (m_hThread != nullptr) {
                m_queue.push_back({block, PathOf(block), false});
                ResetEvent(m_hIdle);
                SetEvent(m_hWork);
                return;
            }
        }
        VX_LOG_WARN("No thread for device arrivals: the arrival is handled on the window thread");
        HandleDeviceInterfaceChange(SCANNER_ATTACHED, block);
    }

    // A removal of path is about to be handled: every arrival of the path not yet done is
    // marked.
    void MarkRemoved(const std::string& path) {
        std::lock_guard lock(m_mutex);
        for (Arrival& a : m_queue)
            if (EqualsIgnoreCase(a.path.c_str(), path.c_str())) a.removed = true;
        if (m_bBusy && EqualsIgnoreCase(m_sCurrentPath.c_str(), path.c_str()))
            m_bCurrentRemoved = true;
    }

    bool WaitHandled(DWORD boundMs) {
        return WaitForSingleObject(m_hIdle, boundMs) == WAIT_OBJECT_0;
    }

    // Unload: the arrivals not yet taken are dropped, the one being handled ends, and the
    // thread is joined within a bound; an arrival handed on later starts a new one.
    void Stop() {
        HANDLE thread = nullptr;
        std::deque<Arrival> dropped;
        {
            std::lock_guard lock(m_mutex);
            m_bStopped = true;
            thread = m_hThread;
            dropped.swap(m_queue);
        }
        for (const Arrival& a : dropped) GlobalFree(a.block);
        if (thread == nullptr) {
            // None ran: the queue opens again at once.
            std::lock_guard lock(m_mutex);
            m_bStopped = false;
            return;
        }
        SetEvent(m_hWork);
        if (WaitForSingleObject(thread, kAttachJoinMs) != WAIT_OBJECT_0) {
            // It still runs: it keeps its handle and the queue stays closed.
            VX_LOG_ERROR("The device-arrival thread did not end at unload");
            return;
        }
        CloseHandle(thread);
        std::lock_guard lock(m_mutex);
        m_hThread = nullptr;
        m_bStopped = false;
        SetEvent(m_hIdle);
    }

private:
    struct Arrival {
        BasicUSBDevice* block;
        std::string path;
        bool removed;  // its removal came before it was taken
    };

    static DWORD Entry(LPVOID self) {
        static_cast<DeviceChanges*>(self)->Run();
        return 0;
    }

    void Run() {
        for (;;) {
            WaitForSingleObject(m_hWork, INFINITE);
            for (;;) {
                Arrival arrival{};
                {
                    std::lock_guard lock(m_mutex);
                    m_bBusy = false;
                    if (m_bStopped) return;
                    if (m_queue.empty()) {
                        SetEvent(m_hIdle);
                        break;
                    }
                    arrival = m_queue.front();
                    m_queue.pop_front();
                    m_bBusy = true;
                    m_sCurrentPath = arrival.path;
                    m_bCurrentRemoved = arrival.removed;
                }
                if (arrival.removed) {
                    VX_LOG_INFO(
                        "HandleDeviceInterfaceChange: SCANNER_ATTACHED message of a "
                        "device removed since: nothing to register");
                } else {
                    Arrive(arrival.path.c_str(), [this] {
                        std::lock_guard lock(m_mutex);
                        return m_bCurrentRemoved;
                    });
                }
                GlobalFree(arrival.block);
            }
        }
    }

    std::mutex m_mutex;
    std::deque<Arrival> m_queue;     // under m_mutex
    HANDLE m_hThread = nullptr;      // under m_mutex
    bool m_bStopped = false;         // under m_mutex
    bool m_bBusy = false;            // under m_mutex: an arrival is being handled
    std::string m_sCurrentPath;      // under m_mutex: its path
    bool m_bCurrentRemoved = false;  // under m_mutex: its removal came meanwhile
    const HANDLE m_hWork;            // auto-reset: an arrival was queued, or the unload
    const HANDLE m_hIdle;            // manual-reset: set while no arrival waits to be handled
};

// Made with the attach threads' list, before the unload's static object.
DeviceChanges& Changes() {
    static DeviceChanges changes;
    return changes;
}

// The removal of a listed scanner: the scanner unlinked, so that no command finds it once
// the service knows it has gone, the waiting attach thread stopped, the detach posted with
// the scanner's identity.
void RemoveScanner(const ScannerPtr& scanner) {
    {
        std::lock_guard lock(g_crsScannerList);
        listScannerObj.remove(scanner);
    }
    {
        std::lock_guard lock(scanner->m_mtxAnnounce);
        scanner->m_bRemoved = true;
        scanner->SignalDeviceRemoved();
        if (auto* record = static_cast<PnPDeviceInfo*>(GlobalAlloc(GPTR, sizeof(PnPDeviceInfo)))) {
            record->nEventType = SCANNER_DETTACHED;
            record->nScannerType = SCANNER_TYPES_HIDKB;
            record->byDevType = DEVTYPE_CRADLE;
            record->pCascadedDevices = nullptr;
            record->bIsTopologyChange = 0;
            VX_LOG_INFO(
                "Sending WM_DEVICE_NOTIFICATION : SCANNER_DETTACHED message to Vellicor layer");
            if (!PostMessageA(g_hServiceWnd.load(), WM_DEVICE_NOTIFICATION,
                              reinterpret_cast<WPARAM>(record),
                              static_cast<LPARAM>(scanner->CommandHandle())))
                GlobalFree(record);
        }
    }
}

// The attach thread once installation has settled: opens the scanner, reads its identity
// into its record and posts a copy, unless the scanner was removed meanwhile.
void Announce(const ScannerPtr& scanner) {
    PnPDeviceInfo* block = nullptr;
    {
        DeviceUse use(*scanner);
        if (use.Open(true) != 0) return;
        PnPDeviceInfo& info = scanner->m_DevInfo;
        std::memset(info.ModelNumber, 0, sizeof info.ModelNumber);
        info.nEventType = SCANNER_ATTACHED;
        info.nScannerType = SCANNER_TYPES_HIDKB;
        info.hDevice = scanner->CommandHandle();
        info.nDeviceCount = 0;
        VX_LOG_AT("PostMessageAfterDeviceInstall", spdlog::level::info,
                  "Populating RSM data. Handle = {}",
                  fmt::ptr(reinterpret_cast<void*>(info.hDevice)));
        if (PopulateRSMData(&info, scanner->GetDevHandle()) != 0) {
            VX_LOG_AT("PostMessageAfterDeviceInstall", spdlog::level::info,
                      "Populating RSM data failed. Marking as non RSM device.");
            MarkWithoutIdentity(&info);
        }
        block = static_cast<PnPDeviceInfo*>(GlobalAlloc(GPTR, sizeof(PnPDeviceInfo)));
        if (block == nullptr) {
            VX_LOG_AT("PostMessageAfterDeviceInstall", spdlog::level::err,
                      "No memory for the attach record: the scanner is not announced");
            return;
        }
        CopyDevice(block, &info);
        block->wVID = info.wVID;
        block->wPID = info.wPID;
        block->bIsTopologyChange = 0;
        block->nEventType = SCANNER_ATTACHED;
    }
    std::lock_guard lock(scanner->m_mtxAnnounce);
    if (scanner->m_bRemoved) {
        // Its detach has gone to the service: an attach now would leave a ghost there.
        GlobalFree(block);
        return;
    }
    VX_LOG_AT("PostMessageAfterDeviceInstall", spdlog::level::info,
              "Sending WM_DEVICE_NOTIFICATION : SCANNER_ATTACHED message to Vellicor layer. "
              "Handle = {}",
              fmt::ptr(reinterpret_cast<void*>(block->hDevice)));
    if (!PostMessageA(g_hServiceWnd.load(), WM_DEVICE_NOTIFICATION, reinterpret_cast<WPARAM>(block),
                      static_cast<LPARAM>(scanner->CommandHandle())))
        GlobalFree(block);
}

}  // namespace

HWND InitPnPHandler(HWND serviceWindow) {
    return CreatePnPHandlerWindow(serviceWindow, g_hInstance, WndProc, 0);
}

LRESULT CALLBACK WndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DESTROY) {
        for (const ScannerPtr& scanner : ListedScanners()) {
            if (!scanner->IsOpen()) continue;
            scanner->Close();
            scanner->SetOpen(false);
        }
        return 0;
    }
    if (message == WM_VX_DEVICE_CHANGE) {
        VX_LOG_INFO("WndProc: WM_VX_DEVICE_CHANGE message received");
        auto* block = reinterpret_cast<BasicUSBDevice*>(lParam);
        if (block != nullptr) {
            bool mine = false;
            if (block->sDeviceKind == SCANNER_TYPES_HIDKB) {
                VX_LOG_INFO("WndProc: WM_VX_DEVICE_CHANGE if for a HIDKB Device. Process it.");
                mine = true;
            } else {
                VX_LOG_INFO(
                    "WndProc: Received WM_VX_DEVICE_CHANGE is NOT for a HIDKB Device. Check "
                    "whether it should be processed in all COM Libs");
                if (block->sDeviceKind == USB_DEVICE_KIND_REMOVAL) {
                    VX_LOG_INFO(
                        "WndProc: Received WM_VX_DEVICE_CHANGE should be processed in all COM "
                        "Libs");
                    mine = true;
                }
            }
            if (mine && block->sEvent == SCANNER_ATTACHED) {
                Changes().HandArrival(block);
            } else if (mine) {
                if (block->sEvent == SCANNER_DETTACHED) Changes().MarkRemoved(PathOf(block));
                HandleDeviceInterfaceChange(block->sEvent, block);
            } else {
                VX_LOG_INFO("WndProc: Received WM_VX_DEVICE_CHANGE ignores");
                GlobalFree(block);
            }
        }
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

int EnumerateUSBDevices(HWND window, const GUID* interfaceClass, uint16_t vid, uint16_t pid) {
    VX_LOG_INFO("Enumerating USB devices for VID = {} PID = {}", vid, pid);
    return EnumerateInterfaces(interfaceClass, [&](const char* devicePath) {
        VX_LOG_AT("EnumerateUSBDevices", spdlog::level::info, "devDetail->DevicePath: {}",
                  devicePath);
        std::string cleaned;
        RemoveKeyboardSuffix(devicePath, &cleaned);
        if (cleaned.size() >= kPathBufferSize) {
            VX_LOG_AT("EnumerateUSBDevices", spdlog::level::warn,
                      "Device path too long, skipped: {}", devicePath);
            return;
        }
        char chComaptibleDevPath[kPathBufferSize] = {};
        std::memcpy(chComaptibleDevPath, cleaned.data(), cleaned.size());
        VX_LOG_AT("EnumerateUSBDevices", spdlog::level::info, "chComaptibleDevPath: {}",
                  chComaptibleDevPath);
        RegisterTesselDevice(window, chComaptibleDevPath, vid, pid);
    });
}

bool RegisterTesselDevice(HWND, const char* devicePath, uint16_t vid, uint16_t pid) {
    VX_LOG_INFO("RegisterTesselDevice: Started for {}", devicePath);
    if (!IsVendorPath(devicePath, kVendorText)) return false;
    bool appended = false;
    HANDLE probe = OpenInterface(devicePath);
    if (probe == INVALID_HANDLE_VALUE) {
        VX_LOG_WARN("RegisterTesselDevice: Error while Create File {}", GetLastError());
    } else {
        HIDD_ATTRIBUTES attributes{};
        HIDP_CAPS caps{};
        if (!ReadHidCapabilities(probe, vid, &attributes, &caps)) {
            CloseProbe(probe);
            return false;
        }
        if (attributes.VendorID != vid || attributes.ProductID != pid) {
            VX_LOG_INFO("RegisterTesselDevice: Vendor ID and Product ID doesnt match");
            CloseProbe(probe);
        } else {
            VX_LOG_INFO("RegisterTesselDevice: Vendor ID and Product ID are matching");
            std::string serial;
            if (!ReadUsbSerialNumber(probe, &serial)) {
                CloseProbe(probe);
                return false;
            }
            VX_LOG_INFO("RegisterTesselDevice: Existing dev list has {} elements",
                        ListedScanners().size());
            bool listed = false;
            for (const ScannerPtr& scanner : ListedScanners()) {
                VX_LOG_INFO("RegisterTesselDevice: Existing S/N = {} new S/N = {}",
                            scanner->m_szSerialNumber, serial);
                if (serial == scanner->m_szSerialNumber) {
                    VX_LOG_INFO("RegisterTesselDevice: Device is already in our list");
                    listed = true;
                    break;
                }
            }
            if (!listed && FitsScanner(devicePath, serial)) {
                VX_LOG_INFO("RegisterTesselDevice: Found a new device that is not our list");
                auto scanner = std::make_shared<CHIDScanner>(
                    devicePath, attributes.ProductID, attributes.VendorID, serial.c_str(), probe);
                // The probe is the registration's: closed before anyone else sees the scanner.
                CloseProbe(probe);
                scanner->SetDevHandle(nullptr);
                Append(scanner);
                appended = true;
            } else {
                CloseProbe(probe);
            }
        }
    }
    VX_LOG_INFO("RegisterTesselDevice: Completed for {}", devicePath);
    return appended;
}

ScannerPtr RegisterTesselDevice(const char* devicePath) {
    VX_LOG_INFO("RegisterTesselDevice:: Started for {} ", devicePath);
    if (!IsVendorPath(devicePath, kVendorText)) return nullptr;
    HANDLE probe = OpenInterface(devicePath);
    if (probe == INVALID_HANDLE_VALUE) {
        VX_LOG_WARN("RegisterTesselDevice:: Unable to open handle. Error = {}", GetLastError());
        return nullptr;
    }
    VX_LOG_INFO("RegisterTesselDevice:: Handle open success. Value ={}", fmt::ptr(probe));
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof attributes;
    if (!HidD_GetAttributes(probe, &attributes)) {
        VX_LOG_WARN("HidD_GetAttributes returned FALSE");
        CloseProbe(probe);
        return nullptr;
    }
    std::string serial;
    if (!ReadUsbSerialNumber(probe, &serial)) {
        VX_LOG_ERROR(
            "RegisterTesselDevice:: HidD_GetSerialNumberString failed. RegisterTesselDevice "
            "Exiting.");
        CloseProbe(probe);
        return nullptr;
    }
    VX_LOG_INFO("RegisterTesselDevice:: Check whether device already available in our device list");
    // The serial number the device reported when it was registered: the record's may have
    // been replaced by the asset information's since.
    const auto scanners = ListedScanners();
    const bool listed = std::any_of(scanners.begin(), scanners.end(), [&](const ScannerPtr& s) {
        return serial == s->m_szSerialNumber;
    });
    if (listed) {
        VX_LOG_INFO(
            "RegisterTesselDevice:: Device already available in our device list. Ignore this.");
        CloseProbe(probe);
        return nullptr;
    }
    if (!FitsScanner(devicePath, serial)) {
        CloseProbe(probe);
        return nullptr;
    }
    VX_LOG_INFO(
        "RegisterTesselDevice:: Device not available in our device list. Create a new device "
        "and add it into the list");
    auto scanner = std::make_shared<CHIDScanner>(devicePath, attributes.ProductID,
                                                 attributes.VendorID, serial.c_str(), probe);
    CloseProbe(probe);
    scanner->SetDevHandle(nullptr);
    Append(scanner);
    return scanner;
}

int HandleDeviceInterfaceChange(int event, BasicUSBDevice* block) {
    // The path may fill its field without a terminator.
    char path[kPathBufferSize + 1] = {};
    std::memcpy(path, block->szDevicePath, kPathBufferSize);
    if (event == SCANNER_ATTACHED) {
        Arrive(path, [] { return false; });
    } else if (event == SCANNER_DETTACHED) {
        VX_LOG_INFO("HandleDeviceInterfaceChange: SCANNER_DETTACHED message");
        ScannerPtr match;
        for (const ScannerPtr& scanner : ListedScanners()) {
            VX_LOG_INFO(
                "HandleDeviceInterfaceChange: Comparing device path {} with {} in the list.", path,
                scanner->GetDevicePath());
            if (EqualsIgnoreCase(path, scanner->GetDevicePath())) {
                match = scanner;
                break;
            }
        }
        if (match) {
            VX_LOG_INFO(
                "HandleDeviceInterfaceChange: Matching Device for removal found in the list");
            RemoveScanner(match);
        } else {
            VX_LOG_INFO("Matching Device for removal NOT found in the list");
        }
    }
    GlobalFree(block);
    return 1;
}

uint32_t PostMessageAfterDeviceInstall(const ScannerPtr& scanner) {
    const DWORD id = GetCurrentThreadId();
    VX_LOG_DEBUG("PostMessageAfterDeviceInstall started Thread ID = {}", id);
    {
        std::lock_guard lock(scanner->m_mtxDevice);
        scanner->m_DevInfo.bHasCascadedDevices = 0;
    }
    uint32_t exitCode = 0;
    switch (WaitForDeviceInstall(scanner->GetDevRemovedEvent())) {
        case InstallWait::Settled:
            Announce(scanner);
            break;
        case InstallWait::DeviceRemoved:
            break;
        case InstallWait::GaveUp:
        case InstallWait::Failed:
            exitCode = kWaitFailed;
            break;
    }
    {
        std::lock_guard lock(scanner->m_mtxAnnounce);
        scanner->m_hAttachThread = nullptr;
        scanner->m_dwAttachThreadId = 0;
    }
    VX_LOG_DEBUG("PostMessageAfterDeviceInstall Completed Thread ID = {}", id);
    return exitCode;
}

bool WaitDeviceChangesHandled(DWORD boundMs) {
    return Changes().WaitHandled(boundMs);
}

void MakeAttachThreads() {
    Attachers();
    Changes();
}

void StopAttachThreads() {
    // No change is handled after this, so no attach thread starts after the next line.
    Changes().Stop();
    Attachers().StopAll();
}
