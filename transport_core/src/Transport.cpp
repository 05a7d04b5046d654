// The plug-in level of the framework: the exports that are not commands, Init, the
// scanner list, posting to the service, and the release of everything at unload.
#include "Transport.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>

#include "AssetInfo.h"
#include "CascadeTree.h"
#include "CommandHandler.h"
#include "DeviceDiscovery.h"
#include "platform/hid.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/user.h"
#include "posted_blocks.h"
#include "vx_log.h"

namespace {
constexpr DWORD kArrivalJoinMs = 30000;
// Init's wait for the preparation of the scanners it found; one not prepared by then is
// announced when it is.
constexpr DWORD kInitPreparationMs = 5000;
// Rounds of taking a free tunnel that another user takes first.
constexpr int kTunnelAttempts = 3;
}  // namespace

DWORD TakeTunnel(HANDLE tunnelEvent, DWORD waitMs) {
    const DWORD wait = WaitForSingleObject(tunnelEvent, waitMs);
    if (wait == WAIT_OBJECT_0) ResetEvent(tunnelEvent);
    return wait;
}

DWORD TakeFreeTunnel(HANDLE tunnelEvent) {
    return TakeTunnel(tunnelEvent, 0);
}

void FreeTunnel(HANDLE tunnelEvent) {
    if (tunnelEvent != nullptr) SetEvent(tunnelEvent);
}

CTransport::TunnelTake CTransport::LockCommandAndTunnel(
    HANDLE tunnel, HANDLE stop, std::unique_lock<std::recursive_mutex>* lock) {
    for (int attempt = 0; attempt < kTunnelAttempts; ++attempt) {
        if (tunnel != nullptr) {
            // A stop wins over a tunnel that comes free at the same time.
            const HANDLE waits[] = {stop, tunnel};
            const DWORD wait = stop != nullptr
                                   ? WaitForMultipleObjects(2, waits, FALSE, kTunnelWaitMs)
                                   : WaitForSingleObject(tunnel, kTunnelWaitMs);
            if (stop != nullptr && wait == WAIT_OBJECT_0) return TunnelTake::Stopping;
            if (wait != (stop != nullptr ? WAIT_OBJECT_0 + 1 : WAIT_OBJECT_0))
                return TunnelTake::Busy;
        }
        *lock = std::unique_lock(m_crsCommandLock);
        if (tunnel == nullptr || TakeFreeTunnel(tunnel) == WAIT_OBJECT_0) return TunnelTake::Taken;
        lock->unlock();
    }
    return TunnelTake::Busy;
}

void FreeResponseList(CommandResponse* reply, int32_t command) {
    if (command == ATTR_GET) {
        auto* list = reply->ListPointer<AttributeEntry>();
        if (list != nullptr) {
            const std::size_t n = GlobalSize(list) / sizeof(AttributeEntry);
            for (std::size_t i = 0; i < n; ++i) VariantClear(&list[i].vValue);
            GlobalFree(list);
        }
    } else if (command == ATTR_GETALL) {
        if (auto* list = reply->ListPointer<uint16_t>()) GlobalFree(list);
    } else if (command == ATTR_GETNEXT || command == RMD_GETOFFSET_CMD) {
        AttributeEntry item = reply->InlineEntry();
        VariantClear(&item.vValue);
        reply->SetInlineEntry(item);
        return;
    } else {
        return;
    }
    reply->SetListPointer(nullptr);
}

CTransport::CTransport(const TransportProfile& profile, TransportSeams seams)
    : m_Profile(profile), m_Seams(seams) {
    // The logger registry is made before the transport, so that it is destroyed after it:
    // the transport's destruction at unload still logs.
    spdlog::default_logger_raw();
}

CTransport::~CTransport() {
    // Process detach: the hidden window lets go of the transport first (no message
    // reaches it any more), then the scanners removed before are ended, then the worker
    // (it reaches scanners), then every scanner's threads, then the scanners themselves.
    // A thread about to start sees the unload first and starts nothing; one that started
    // before it is joined below.
    m_bUnloading.store(true);
    DestroyHiddenWindow();
    m_Changes.Stop();
    m_Teardown.Stop();
    m_pCommandHandler.reset();
    std::list<ScannerPtr> scanners;
    {
        std::lock_guard lock(m_crsScannerList);
        scanners.swap(m_lstScanners);
    }
    for (const ScannerPtr& scanner : scanners) {
        scanner->SignalDeviceRemoved();
        if (m_Seams.firmware != nullptr) m_Seams.firmware->Stop(*scanner);
        StopScannerThreads(scanner);
        if (m_Seams.topology != nullptr) m_Seams.topology->Stop(*scanner);
        if (scanner->m_DevInfo.byInterface == 0) scanner->CloseDevice();
    }
    scanners.clear();
    for (PnPDeviceInfo* array : m_vecInitArrays) {
        for (std::size_t i = 0; i < CASCADE_SLOTS; ++i) ClearCascadedDevices(&array[i]);
        std::free(array);
    }
}

// ---- Exports ----------------------------------------------------------------------------------

void CTransport::GetPlugInName(char* name) const {
    if (name == nullptr) return;
    std::memcpy(name, m_Profile.szPlugInName, std::strlen(m_Profile.szPlugInName) + 1);
}

void CTransport::SetGlobalConfigs(int unsolicitedEvents, int deviceInitDelayMs,
                                  const uint8_t* config) {
    m_nUnsolicitedEvents.store(unsolicitedEvents);
    m_nDeviceInitDelay.store(std::max(deviceInitDelayMs, 0));
    const CVXConfigurator block = CVXConfigurator::FromBlock(config);
    m_bSSDevDisable.store(block.bSSDevDisable);
    m_bDSDevDisable.store(block.bDSDevDisable);
    m_dwFlashRspTimeout.store(static_cast<uint32_t>(std::max(block.nMerakFlashRspTimeout, 0)));
}

void CTransport::SetLoggingConfiguration(const LoggingConfiguration* cfg) {
    const std::string line = std::string(m_Profile.szDebugTag) +
                             " >> ENGDBG >>  Set the logging configuration of the COM Lib";
    OutputDebugStringA(line.c_str());
    if (cfg == nullptr) return;
    m_abyLoggingFlags[0] = cfg->byReserved;
    m_abyLoggingFlags[1] = cfg->byEngDbgFlag;
    if (cfg->pLogger != nullptr) {
        m_pLogger = cfg->pLogger;
        // The service's logger is the process's default already when the plug-in runs in
        // the service; it is set only when it is another one.
        if (spdlog::default_logger_raw() != m_pLogger.get()) spdlog::set_default_logger(m_pLogger);
    }
    // Logged to the logger just registered, so that the line reaches the service's log.
    if (m_Profile.bLogFlashRspTimeout)
        VX_LOG_DEBUG("Configurations - gDWRegFlashRspTimeout: {}", m_dwFlashRspTimeout.load());
}

// ---- Scanner list
// --------------------------------------------------------------------------------

ScannerPtr CTransport::FindScanner(uint64_t deviceHandle) const {
    std::lock_guard lock(m_crsScannerList);
    for (const ScannerPtr& scanner : m_lstScanners) {
        if (scanner->DeviceHandleValue() == deviceHandle) return scanner;
    }
    return nullptr;
}

ScannerPtr CTransport::FindScannerByPath(const char* devicePath) const {
    std::lock_guard lock(m_crsScannerList);
    for (const ScannerPtr& scanner : m_lstScanners) {
        if (EqualsIgnoreCase(scanner->GetDevicePath(), devicePath)) return scanner;
    }
    return nullptr;
}

bool CTransport::HasUsbSerial(const std::string& serial) const {
    return FindScannerByUsbSerial(serial) != nullptr;
}

ScannerPtr CTransport::FindScannerByUsbSerial(const std::string& serial) const {
    std::lock_guard lock(m_crsScannerList);
    for (const ScannerPtr& scanner : m_lstScanners)
        if (scanner->GetUsbSerialNumber() == serial) return scanner;
    return nullptr;
}

std::vector<ScannerPtr> CTransport::Scanners() const {
    std::lock_guard lock(m_crsScannerList);
    return {m_lstScanners.begin(), m_lstScanners.end()};
}

void CTransport::AddScanner(ScannerPtr scanner) {
    std::lock_guard lock(m_crsScannerList);
    m_lstScanners.push_back(std::move(scanner));
}

ScannerPtr CTransport::NewScanner(const char* devicePath, uint16_t pid, uint16_t vid,
                                  const char* serial) {
    if (m_Seams.family != nullptr)
        return m_Seams.family->CreateScanner(*this, devicePath, pid, vid, serial);
    return std::make_shared<CHIDScanner>(*this, devicePath, pid, vid, serial, nullptr);
}

void CTransport::UnlinkScanner(const ScannerPtr& scanner) {
    std::lock_guard lock(m_crsScannerList);
    m_lstScanners.remove(scanner);
}

// ---- Posting
// ---------------------------------------------------------------------------------------

bool CTransport::Post(UINT message, const void* block, uint64_t deviceHandle) const {
    return PostMessageW(ServiceWindow(), message, reinterpret_cast<WPARAM>(block),
                        static_cast<LPARAM>(deviceHandle)) != FALSE;
}

void PostServiceBlock(HWND window, UINT message, void* block, uint64_t deviceHandle) {
    if (block == nullptr) return;
    if (!PostMessageW(window, message, reinterpret_cast<WPARAM>(block),
                      static_cast<LPARAM>(deviceHandle))) {
        VX_LOG_WARN("Posting message {:#x} to the service failed; its block is freed", message);
        ReleaseEventBlock(static_cast<int32_t>(message), block);
    }
}

void CTransport::PostBlock(UINT message, void* block, uint64_t deviceHandle) const {
    std::lock_guard lock(m_mtxDetached);
    if (deviceHandle != 0 && std::find(m_vecDetached.begin(), m_vecDetached.end(), deviceHandle) !=
                                 m_vecDetached.end()) {
        // The service no longer knows the scanner: it would drop the block unseen.
        VX_LOG_WARN("Message {:#x} of a scanner whose detach has gone is not posted", message);
        ReleaseEventBlock(static_cast<int32_t>(message), block);
        return;
    }
    PostServiceBlock(ServiceWindow(), message, block, deviceHandle);
}

void CTransport::PostDetach(PnPDeviceInfo* block, uint64_t deviceHandle) {
    std::lock_guard lock(m_mtxDetached);
    PostServiceBlock(ServiceWindow(), WM_DEVICE_NOTIFICATION, block, deviceHandle);
    m_vecDetached.push_back(deviceHandle);
}

void CTransport::ForgetDetached(uint64_t deviceHandle) {
    std::lock_guard lock(m_mtxDetached);
    std::erase(m_vecDetached, deviceHandle);
}

// ---- Asset information -------------------------------------------------------------------------

int CTransport::PopulateExAssetInfo(uint64_t deviceHandle, ExAssetInfo* block) {
    static constexpr AssetReadStyle kStyle{
        .bLogProductString = true,
        .szInfo1Text =
            "Get USB_STRING_INDEX_ASSET_INFO1 return TRUE. USB_STRING_INDEX_ASSET_INFO1 = {}",
    };
    // Every field that no line names stays empty.
    ExAssetInfo read{};
    const int result = ReadExAssetInfo(reinterpret_cast<HANDLE>(deviceHandle), &read, kStyle);
    if (result == 0) *block = read;
    return result;
}

int CTransport::PopulateExAssetInfo(PnPDeviceInfo* record) {
    return PopulateExAssetInfo(record->hDevice, &record->AssetInfo);
}

// ---- Init
// ----------------------------------------------------------------------------------------------

void CTransport::CreateTunnelEvent(CHIDScanner& scanner) {
    if (scanner.m_bIsTunneledForCommand == nullptr)
        scanner.m_bIsTunneledForCommand = CreateEventW(nullptr, TRUE, TRUE, nullptr);
}

// Init opens and prepares its scanners side by side, each on a thread of its own, and waits
// for them within one bound; then it closes the round. A preparation that ends after that (its
// scanner did not answer in time) announces its scanner itself, as an arrival does, so
// that no scanner holds the service's start.
struct CTransport::InitRound {
    std::mutex mutex;
    std::condition_variable done;
    std::size_t pending = 0;
    bool closed = false;
};

struct CTransport::InitPreparation {
    std::shared_ptr<InitRound> round;
    ScannerPtr scanner;
    PnPDeviceInfo record{};
    bool opened = false;
    bool prepared = false;  // within the round: the record is Init's (under the round's lock)
};

namespace {

struct InitPreparationStart {
    CTransport* transport;
    std::shared_ptr<CTransport::InitPreparation> job;
};

}  // namespace

DWORD CTransport::InitPreparationEntry(LPVOID param) {
    std::unique_ptr<InitPreparationStart> start(static_cast<InitPreparationStart*>(param));
    start->transport->RunInitPreparation(*start->job);
    return 0;
}

int CTransport::Init(HWND serviceWindow, PnPDeviceInfo* devices, uint64_t* count) {
    VX_LOG_INFO("Received a Init call");
    if (count != nullptr) *count = 0;
    m_hServiceWindow.store(nullptr);
    GUID hidGuid{};
    HidD_GetHidGuid(&hidGuid);
    if (serviceWindow == nullptr) return TL_ERR_BAD_ARG;
    m_hServiceWindow.store(serviceWindow);
    m_hHiddenWindow = InitPnPHandler(serviceWindow);
    EnumerateUSBDevices(m_hHiddenWindow, &hidGuid, m_Profile.wVendorId, m_Profile.wUsage);
    if (m_Seams.family != nullptr) m_Seams.family->AfterEnumeration(*this);

    // A scanner that cannot be opened is left out (and forgotten until it arrives again):
    // its record would carry a handle that was never opened or is closed already, and the
    // service addresses every command and detach by the handle.
    const std::vector<ScannerPtr> scanners = Scanners();
    auto round = std::make_shared<InitRound>();
    std::vector<std::shared_ptr<InitPreparation>> jobs;
    for (const ScannerPtr& scanner : scanners) {
        if (devices == nullptr) break;
        if (jobs.size() == MAX_INIT_DEVICES) {
            VX_LOG_WARN("{} scanners found; only {} can be reported", scanners.size(), jobs.size());
            break;
        }
        auto job = std::make_shared<InitPreparation>();
        job->round = round;
        job->scanner = scanner;
        jobs.push_back(std::move(job));
    }
    round->pending = jobs.size();
    for (const std::shared_ptr<InitPreparation>& job : jobs) {
        auto* start = new InitPreparationStart{this, job};
        DWORD id = 0;
        HANDLE thread =
            CreateThread(nullptr, 0, InitPreparationEntry, start, CREATE_SUSPENDED, &id);
        if (thread == nullptr) {
            delete start;
            RunInitPreparation(*job);  // here, then
            continue;
        }
        {
            // Joined with the scanner's arrival thread, whose place it takes.
            std::lock_guard lock(job->scanner->m_mtxAnnounce);
            job->scanner->m_hMsgPostThrdHdl = thread;
            job->scanner->m_dwMsgPostThrdId = id;
        }
        ResumeThread(thread);
    }
    {
        std::unique_lock lock(round->mutex);
        round->done.wait_for(lock, std::chrono::milliseconds(kInitPreparationMs),
                             [&] { return round->pending == 0; });
        round->closed = true;
    }

    // In the order found. A record prepared within the round is no thread's any more.
    std::size_t reported = devices != nullptr ? 0 : std::min(scanners.size(), MAX_INIT_DEVICES);
    for (const std::shared_ptr<InitPreparation>& job : jobs) {
        bool prepared;
        {
            std::lock_guard lock(round->mutex);
            prepared = job->prepared;
        }
        if (!prepared) {
            VX_LOG_WARN("Scanner {} has not answered within {} ms: it is announced once it has",
                        job->scanner->GetUsbSerialNumber(), kInitPreparationMs);
            continue;
        }
        if (!job->opened) {
            VX_LOG_WARN("Scanner {} could not be opened; not reported",
                        job->scanner->GetUsbSerialNumber());
            StopScannerThreads(job->scanner);
            UnlinkScanner(job->scanner);
            continue;
        }
        TakeInInitList(job->scanner, &job->record);
        devices[reported++] = job->record;
    }
    if (count != nullptr) *count = reported;
    VX_LOG_INFO("Number of scanners detected = {}", reported);
    if (!m_pCommandHandler) m_pCommandHandler = std::make_unique<CCommandHandler>(*this);
    return TL_SUCCESS;
}

bool CTransport::OpenInitScanner(const ScannerPtr& scanner, PnPDeviceInfo* record) {
    std::memset(record, 0, sizeof *record);
    record->byInterface = scanner->m_DevInfo.byInterface;
    record->wVID = scanner->m_DevInfo.wVID;
    record->wPID = scanner->m_DevInfo.wPID;
    CopyFixedString(record->SerialNumber, scanner->GetUsbSerialNumber());
    const std::string guid = GuidFromSerial(scanner->GetUsbSerialNumber());
    CopyFixedString(record->GUID, guid);
    {
        std::lock_guard lock(scanner->m_crsCascadedDevices);
        CopyFixedString(scanner->m_DevInfo.GUID, guid);
    }
    // What its reader assembles is held until Init's list or its own attach announces it.
    const int opened = scanner->Open(false);
    record->hDevice = scanner->DeviceHandleValue();
    record->nScannerType = m_Profile.nScannerType;
    // What the service reads of a scanner that gives nothing more.
    record->byDevType = DEVTYPE_DIRECT;
    record->bRSMDataUnavailable = 1;
    record->bPresent = 1;
    record->byRSMVersion = RSM_VERSION_NONE;
    return opened == 0;
}

void CTransport::RunInitPreparation(InitPreparation& job) {
    // The open may wait for the scanner too.
    job.opened = OpenInitScanner(job.scanner, &job.record);
    if (job.opened) PrepareRecord(job.scanner, &job.record);
    {
        std::lock_guard lock(job.round->mutex);
        if (!job.round->closed) {
            job.prepared = true;
            if (--job.round->pending == 0) job.round->done.notify_all();
            return;
        }
    }
    if (!job.opened) {
        // The service never hears of it; its removal or the unload ends it.
        VX_LOG_WARN("Scanner {} could not be opened; not announced",
                    job.scanner->GetUsbSerialNumber());
        job.scanner->Close();
        return;
    }
    // Init has gone on without it: the tree the scanner keeps is announced, as an arrival's.
    VX_LOG_INFO("Scanner {} answered after Init: it is announced as an arrival",
                job.scanner->GetUsbSerialNumber());
    const bool cradle = job.record.byDevType == DEVTYPE_CRADLE;
    ClearCascadedDevices(&job.record);
    AnnounceAttach(job.scanner, cradle);
}

void CTransport::TakeInInitList(const ScannerPtr& scanner, PnPDeviceInfo* record) {
    // The service reads the cascade arrays of the list after Init.
    if (record->bHasCascadedDevices && record->pCascadedDevices != nullptr)
        m_vecInitArrays.push_back(record->pCascadedDevices);
    const bool cradle = record->byDevType == DEVTYPE_CRADLE && m_Seams.topology != nullptr;
    if (cradle) m_Seams.topology->Start(*this, scanner);
    {
        // Init's list tells the service of it; what its reader held goes behind the list.
        std::lock_guard lock(scanner->m_mtxAnnounce);
        scanner->AnnouncedLocked();
    }
    if (cradle) m_Seams.topology->Release(*scanner);
}

void CTransport::PrepareScanner(const ScannerPtr& scanner, PnPDeviceInfo* record) {
    PrepareRecord(scanner, record);
    TakeInInitList(scanner, record);
}

void CTransport::PrepareRecord(const ScannerPtr& scanner, PnPDeviceInfo* record) {
    const uint64_t handle = scanner->DeviceHandleValue();
    record->hDevice = handle;
    SequentialTunnelBreakDown(handle);
    // The switch is made whatever the log level: a log line's arguments are evaluated
    // only when the line is written.
    const bool enable = m_bSSDevDisable.load() == 0;
    const int switched = scanner->EnableScanning(enable);
    if (enable)
        VX_LOG_DEBUG("Device Enable on Service Start Returns {}", switched);
    else
        VX_LOG_DEBUG("Device Disable on Service Start Returns {}", switched);
    scanner->SetUnsolicitedEventsEnabled(false);
    if (m_nUnsolicitedEvents.load() == 1) {
        VX_LOG_INFO("Unsolicited Events enabled in Vellicor. So Try to enable in the scanner. ");
        if (scanner->SetupScannerForEvents(true) == 0) {
            VX_LOG_INFO("Unsolicited Events enabled for {}", scanner->GetUsbSerialNumber());
            scanner->SetUnsolicitedEventsEnabled(true);
        }
    }
    VX_LOG_INFO("Populating RSM data");
    if (FindAndPopulateData(record, true) != 0) {
        record->bRSMDataUnavailable = 1;
        record->DoM[0] = record->Firmware[0] = record->ModelNumber[0] = record->SerialNumber[0] =
            '\0';
        record->nScannerType = m_Profile.nScannerType;
        record->byDevType = DEVTYPE_DIRECT;
        record->pCascadedDevices = nullptr;
        record->bHasCascadedDevices = 0;
        record->nDeviceCount = 0;
        record->byRSMVersion = RSM_VERSION_NONE;
        std::lock_guard lock(scanner->m_crsCascadedDevices);
        ClearCascadedDevices(&scanner->m_DevInfo);
        CopyDevice(&scanner->m_DevInfo, record, false);
        return;
    }
    if (m_Seams.hostModes != nullptr) m_Seams.hostModes->DetectScannerType(*this, record);
    record->bRSMDataUnavailable = 0;
    VX_LOG_INFO("RSM data Populated  Model = {} S/N = {}", FieldText(record->ModelNumber),
                FieldText(record->SerialNumber));
    if (record->byDevType == DEVTYPE_CRADLE) {
        {
            std::lock_guard lock(scanner->m_crsCascadedDevices);
            ClearCascadedDevices(&scanner->m_DevInfo);
            CopyDevice(&scanner->m_DevInfo, record, false);
        }
        CreateTunnelEvent(*scanner);
        if (record->byRSMVersion == RSM_VERSION_3 && m_Profile.bRsm3TopologyEvents)
            scanner->EnableTopologyChangeEvents(true);
    } else if (record->byDevType == DEVTYPE_DIRECT) {
        std::lock_guard lock(scanner->m_crsCascadedDevices);
        ClearCascadedDevices(&scanner->m_DevInfo);
        CopyDevice(&scanner->m_DevInfo, record, false);
        scanner->m_DevInfo.nDeviceCount = 0;
        scanner->m_DevInfo.bRSMDataUnavailable = 0;
    }
}

// ---- Threads of a scanner
// --------------------------------------------------------------------------

void CTransport::StopScannerThreads(const ScannerPtr& scanner) {
    // The arrival thread ends soon once the device is marked removed: its waits end and
    // its exchanges fail.
    HANDLE arrival = nullptr;
    {
        std::lock_guard lock(scanner->m_mtxAnnounce);
        arrival = scanner->m_hMsgPostThrdHdl;
        scanner->m_hMsgPostThrdHdl = nullptr;
    }
    if (arrival != nullptr) {
        if (GetCurrentThreadId() != GetThreadId(arrival) &&
            WaitForSingleObject(arrival, kArrivalJoinMs) != WAIT_OBJECT_0)
            VX_LOG_ERROR("Arrival thread of {} did not end", scanner->GetDevicePath());
        CloseHandle(arrival);
    }
    scanner->Close();
}

CLeavingLine::~CLeavingLine() {
    if (m_text != nullptr) VX_LOG_INFO("{}", m_text);
}
