// The event hub: construction, start-up, the event queues and their threads, the
// registry watch and the client container.
#include "EventHandler.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>

#include "Logging.h"
#include "platform/base.h"
#include "platform/combase.h"
#include "platform/devices.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/user.h"
#include "pnp_device_info.h"
#include "window_messages.h"

CEventHandler* g_pEventHandler = nullptr;
CLockedList<Device> g_DeviceList;
CLockedList<ClientNode> g_ClientList;

namespace {

// How long a scanner-data or plug-and-play event waits for the events of its device handle
// queued before it between two error lines. These threads only hand events on (no client
// holds them), so a line means a fault; the event goes on waiting and is never dropped.
constexpr long kOrderReportMs = 10000;

struct KindInfo {
    const char* szStartLine;  // info line when the kind's thread starts
    const char* szRaiser;     // the kind's raise function, for the drain's debug line
    const char* szThread;     // the thread, in the handling bound's reports
};

constexpr KindInfo kKinds[POS_EVT_COUNT] = {
    {"Started PnP Thread. ThreadID = {}", "RaisePNPEvent", "the hub's plug-and-play thread"},
    {"Started RMD Thread. ThreadID = {}", "RaiseScanRMDEvent", "the hub's firmware event thread"},
    {"Started Video Thread. ThreadID = {}", "RaiseVideoEvent", "the hub's video event thread"},
    {"Started Image Thread. ThreadID = {}", "RaiseImageEvent", "the hub's image event thread"},
    {"Started Barcode Thread. ThreadID = {}", "RaiseBarcodeEvent", "the hub's barcode thread"},
    {"Started CMD Response Thread. ThreadID = {}", "RaiseCommandResponseEvent",
     "the hub's command response thread"},
    {"Started Notification Thread. ThreadID = {}", "RaiseNotificationEvent",
     "the hub's notification thread"},
    {"Started POS_EVT_ISO15434 Thread. ThreadID = {}", "RaiseISO15434Event",
     "the hub's ISO/IEC 15434 thread"},
    {"Started ProgramingBarcode Thread. ThreadID = {}", "RaiseProgramingBarcodeEvent",
     "the hub's parameter barcode thread"},
};

// The kinds of scanner data that keep their place behind their scanner's device changes,
// with what the waiting line calls an event of each.
struct DataKind {
    uint16_t kind;
    const char* szEvent;
};
constexpr DataKind kDataKinds[] = {
    {POS_EVT_BAR, "A barcode"},
    {POS_EVT_ISO15434, "An ISO/IEC 15434"},
};

const char* DataEventName(uint16_t kind) {
    for (const DataKind& data : kDataKinds)
        if (data.kind == kind) return data.szEvent;
    return nullptr;
}

struct ThreadStart {
    CEventHandler* hub;
    uint16_t kind;
};

DWORD EventThreadProc(LPVOID param) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(param));
    start->hub->ThreadEvtProcess(start->kind);
    return 0;
}

// The first two int32 of a block (its bytes 0-3 and 4-7).
void ReadLeadingInts(const void* block, int32_t& first, int32_t& second) {
    std::memcpy(&first, block, sizeof first);
    std::memcpy(&second, static_cast<const char*>(block) + sizeof first, sizeof second);
}

}  // namespace

// ---- Construction -----------------------------------------------------------------

CEventHandler::CEventHandler(std::string programFolder)
    : CEventHandler(std::move(programFolder), VellicorSeams{}) {}

CEventHandler::CEventHandler(std::string programFolder, const VellicorSeams& seams)
    : CEventHandlerXml(static_cast<IDeviceRegistry&>(*this), seams.formatting),
      m_ClientList(seams.sessions),
      m_strProgramFolder(programFolder.empty() ? GetProgramFolder() : std::move(programFolder)),
      m_seams(seams) {
    m_nIPDeviceCount = -1;
    VX_LOG_INFO("Creating new CEventHandler object");
    m_nNextDeviceId = 0;

    ClearPortTable();
    UpdatePortInfo();

    m_h_CommandLock = CreateEventW(nullptr, FALSE, TRUE, nullptr);

    StartThread_PnP();

    // In the service's private temporary folder: nobody else can place anything there.
    const std::string tempPath = plat::private_temp_path();
    if (tempPath.empty()) {
        VX_LOG_ERROR("The service's temporary folder is not private; no Vellicor temp directory");
    } else {
        std::string tempFolder = tempPath + "Vellicor";
        SetLastError(ERROR_SUCCESS);
        CreateDirectoryA(tempFolder.c_str(), nullptr);
        VX_LOG_INFO("Creating Vellicor temp directory in {} returns {}", tempFolder,
                    GetLastError());
    }

    m_hRegWatchExitEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_bRegWatchRunning = 1;
    m_bNonDecodeEventFilter = 1;
}

bool CEventHandler::StopEventThreads(DWORD bound) {
    // Every thread is asked first, so that they end side by side within the one bound.
    for (uint16_t kind = 0; kind < POS_EVT_COUNT; ++kind) {
        if (m_hThread[kind] == nullptr) continue;
        StopOrder(OrderSlot(kind));
        SetEvent(m_hThreadExitEvent[kind]);
    }
    const auto start = std::chrono::steady_clock::now();
    bool allEnded = true;
    for (uint16_t kind = 0; kind < POS_EVT_COUNT; ++kind) {
        if (m_hThread[kind] == nullptr) continue;
        DWORD left = bound;
        if (bound != INFINITE) {
            // The bound's own units (the waits are scaled by the layer).
            const double spent =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count() /
                plat::time_scale();
            left = spent >= bound ? 0 : static_cast<DWORD>(bound - spent);
        }
        if (WaitForSingleObject(m_hThread[kind], left) != WAIT_OBJECT_0) {
            VX_LOG_ERROR("StopEventThreads: the thread of event kind {} has not ended", kind);
            allEnded = false;
            continue;
        }
        CloseHandle(m_hThread[kind]);
        m_hThread[kind] = nullptr;
        std::lock_guard lock(m_crsEventQueue[kind]);
        EventQueueNode node{};
        while (m_pEventQueue[kind].Pop(node)) {
            if (node.nMessage == static_cast<int32_t>(WM_VX_SETTLE_DEVICES))
                MarkSettled(node.hDevice);
            else
                ReleaseEventBlock(node.nMessage, node.pBlock);
        }
    }
    return allEnded;
}

CEventHandler::~CEventHandler() {
    StopThread_RefreshLogConfig();
    StopEventThreads(INFINITE);
    for (uint16_t kind = 0; kind < POS_EVT_COUNT; ++kind) {
        if (m_hThreadExitEvent[kind] != nullptr) CloseHandle(m_hThreadExitEvent[kind]);
        if (m_hThreadDataEvent[kind] != nullptr) CloseHandle(m_hThreadDataEvent[kind]);
        EventQueueNode node{};
        while (m_pEventQueue[kind].Pop(node)) ReleaseEventBlock(node.nMessage, node.pBlock);
    }

    if (m_hDevNotify != nullptr) UnregisterDeviceNotification(m_hDevNotify);
    if (m_hWnd != nullptr && IsWindow(m_hWnd)) DestroyWindow(m_hWnd);

    {
        std::lock_guard lock(m_crsDeviceList);
        for (Device* device : m_lstDevices) {
            g_DeviceList.Remove(device);
            DeleteDeviceTree(device);
        }
        m_lstDevices.clear();
        for (Device* device : m_lstBackup) DeleteDeviceTree(device);
        m_lstBackup.clear();
    }
    {
        std::lock_guard lock(m_crsClientList);
        m_ClientList.FreeAll();
    }
    // Plug-ins stay loaded: a transport may still run threads in its code.
    for (CommLib* lib : m_lstCommLibs) delete lib;
    m_lstCommLibs.clear();

    if (m_h_CommandLock != nullptr) CloseHandle(m_h_CommandLock);
    if (g_pEventHandler == this) g_pEventHandler = nullptr;
}

void CEventHandler::DeleteDeviceTree(Device* device) {
    if (device == nullptr) return;
    for (int32_t i = 0; i < MAX_CASCADED_DEVICES; ++i)
        DeleteDeviceTree(device->GetCascadedDevice(i));
    delete device;
}

bool CEventHandler::SetConfigurator(CVXConfigurator* configurator) {
    m_pConfigurator = configurator;
    return true;
}

// ---- Start-up --------------------------------------------------------------------

void CEventHandler::Init() {
    m_hWnd = m_seams.messageWindow != nullptr ? m_seams.messageWindow->Create(this) : nullptr;

    VX_LOG_INFO("RegisterForNotification: Start registering device notifications");
    GUID hidGuid{};
    HidD_GetHidGuid(&hidGuid);
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_reserved = 0;
    filter.dbcc_classguid = hidGuid;
    m_hDevNotify = RegisterDeviceNotificationW(m_hWnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    const DWORD error = m_hDevNotify != nullptr ? ERROR_SUCCESS : GetLastError();
    if (error == ERROR_SUCCESS) {
        VX_LOG_INFO("RegisterForNotification: Successfully Completed");
    } else {
        VX_LOG_INFO("RegisterForNotification: Failed. Error  = {}", error);
    }

    m_CommLibManager.SetWindowHandle(m_hWnd);
    const int loaded = m_CommLibManager.LoadPlugins(this);
    VX_LOG_INFO("COM Libs loaded. Number of COM Libs = {}", loaded);
}

void CEventHandler::GetNonDecodeEventFilterRegistry() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, VELLICOR_REGISTRY_KEY, 0, KEY_ALL_ACCESS, &key) ==
        ERROR_SUCCESS) {
        VX_LOG_INFO("Registry key open success");
        uint8_t data[4] = {};
        DWORD size = sizeof data;
        DWORD type = 0;
        if (RegQueryValueExA(key, "NonDecodeEventFilter", nullptr, &type, data, &size) ==
            ERROR_SUCCESS) {
            uint32_t value = 0;
            std::memcpy(&value, data, sizeof value);
            VX_LOG_INFO(
                "Registry key query success : ScanAvoidanceAsNotificationEvent, key value = {}",
                value);
            m_bNonDecodeEventFilter = value != 0 ? 1 : 0;
        }
    }
    VX_LOG_INFO("Enable ScanAvoidanceAsNotificationEventReg = {} ", m_bNonDecodeEventFilter);
    if (key != nullptr) RegCloseKey(key);
}

// ---- Registry watch --------------------------------------------------------------

// Opens the service key and asks for one notice of a value change directly under
// it; null when the key cannot be opened (no notices then).
static HKEY ArmRegistryWatch(HANDLE changeEvent) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, VELLICOR_REGISTRY_KEY, 0, KEY_NOTIFY, &key) !=
        ERROR_SUCCESS) {
        return nullptr;
    }
    RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, changeEvent, TRUE);
    return key;
}

void CEventHandler::StartThread_RefreshLogConfig() {
    if (m_hRegWatchThread != nullptr) return;
    if (m_hRegWatchExitEvent == nullptr) {  // started again after a stop
        m_hRegWatchExitEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_bRegWatchRunning = 1;
    }
    m_hRegChangeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Armed before the thread runs, so that no change after this call is missed.
    m_hRegWatchKey = ArmRegistryWatch(m_hRegChangeEvent);
    m_hRegWatchThread =
        CreateThread(nullptr, 0, &CEventHandler::RegWatchThreadProc, this, 0, nullptr);
}

DWORD CEventHandler::RegWatchThreadProc(LPVOID param) {
    static_cast<CEventHandler*>(param)->RefreshLogConfig();
    return 0;
}

void CEventHandler::RefreshLogConfig() {
    const HANDLE handles[2] = {m_hRegChangeEvent, m_hRegWatchExitEvent};
    while (m_bRegWatchRunning != 0) {
        const DWORD wait = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        if (wait == WAIT_OBJECT_0) {
            // Close before the reset (closing a watched key signals its event), and
            // re-arm before the plug-ins are served, so no change goes unseen.
            if (m_hRegWatchKey != nullptr) RegCloseKey(m_hRegWatchKey);
            ResetEvent(m_hRegChangeEvent);
            m_hRegWatchKey = ArmRegistryWatch(m_hRegChangeEvent);

            OutputDebugStringA("Refreshing Logging Configuration");
            ReadEngDbgStrRegistry();
            const int refreshed = m_CommLibManager.RefreshLogConfig(this);
            VX_LOG_INFO("Logging configuration refreshed in {} COM Libs", refreshed);
        } else if (wait == WAIT_OBJECT_0 + 1) {
            m_bRegWatchRunning = 0;
        } else {
            break;  // a handle went bad: nothing more to watch
        }
    }
    if (m_hRegWatchKey != nullptr) {
        RegCloseKey(m_hRegWatchKey);
        m_hRegWatchKey = nullptr;
    }
    OutputDebugStringA("Exiting ThreadProc_MonitorLoggingRegistry");
}

void CEventHandler::StopThread_RefreshLogConfig() {
    if (m_hRegWatchExitEvent != nullptr) SetEvent(m_hRegWatchExitEvent);
    if (m_hRegWatchThread != nullptr) {
        // The thread waits on both events: they are closed only after it has ended.
        WaitForSingleObject(m_hRegWatchThread, INFINITE);
        CloseHandle(m_hRegWatchThread);
        m_hRegWatchThread = nullptr;
    }
    if (m_hRegChangeEvent != nullptr) {
        CloseHandle(m_hRegChangeEvent);
        m_hRegChangeEvent = nullptr;
    }
    if (m_hRegWatchExitEvent != nullptr) {
        CloseHandle(m_hRegWatchExitEvent);
        m_hRegWatchExitEvent = nullptr;
    }
}

// ---- Event queues ----------------------------------------------------------------

// Threads are started under their own lock, not the queue's: StartThreads runs under
// the client-list lock, which comes after every queue lock. A kind is started once: a
// kind whose thread has stopped stays stopped.
bool CEventHandler::StartKindThread(uint16_t kind, DWORD* threadId) {
    std::lock_guard lock(m_mtxThreadStart);
    if (m_bThreadStarted[kind] || m_hThread[kind] != nullptr) return false;
    m_hThreadExitEvent[kind] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hThreadDataEvent[kind] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hThread[kind] =
        CreateThread(nullptr, 0, &EventThreadProc, new ThreadStart{this, kind}, 0, threadId);
    // Published last: a producer that sees the flag finds the events in place.
    m_bThreadStarted[kind] = true;
    return true;
}

void CEventHandler::StartThread_PnP() {
    DWORD threadId = 0;
    if (StartKindThread(POS_EVT_PNP, &threadId))
        VX_LOG_INFO(fmt::runtime(kKinds[POS_EVT_PNP].szStartLine), threadId);
}

void CEventHandler::StartThreads() {
    for (uint16_t kind = POS_EVT_RMD; kind < POS_EVT_COUNT; ++kind) {
        DWORD threadId = 0;
        if (m_bThreadStarted[kind] || !StartKindThread(kind, &threadId)) continue;
        VX_LOG_INFO(fmt::runtime(kKinds[kind].szStartLine), threadId);
        if (kind == POS_EVT_BAR) {
            if (SetThreadPriority(m_hThread[kind], THREAD_PRIORITY_HIGHEST)) {
                VX_LOG_DEBUG("SetThreadPriority SUCCEEDED");
            } else {
                VX_LOG_DEBUG("SetThreadPriority FAILED with GetLastError : {}", GetLastError());
            }
        }
    }
}

void CEventHandler::AddEventToQueue(uint16_t kind, int32_t message, void* block, uint64_t hDevice) {
    if (message == 0 && block == nullptr && hDevice == 0) return;
    if (kind >= POS_EVT_COUNT) {
        VX_LOG_ERROR("AddEventToQueue: unknown event kind {} for message {:#x}", kind, message);
        ReleaseEventBlock(message, block);
        return;
    }

    bool queued = false;
    {
        std::lock_guard lock(m_crsEventQueue[kind]);
        if (m_bThreadStarted[kind]) {
            EventQueueNode node{message, block, hDevice, 0, 0, 0};
            if (block != nullptr) {
                switch (kind) {
                    case POS_EVT_PNP:
                        node.nParam2 = static_cast<const PnPDeviceInfo*>(block)->nEventType;
                        break;
                    case POS_EVT_VDO:
                    case POS_EVT_IMG:
                    case POS_EVT_ISO15434:
                    case POS_EVT_PROG_BAR:
                        ReadLeadingInts(block, node.nParam1, node.nParam2);
                        break;
                    case POS_EVT_CMD:
                        if (message == static_cast<int32_t>(WM_CAPABILITIES)) {
                            ReadLeadingInts(block, node.nParam1, node.nParam2);
                        }
                        break;
                    default:
                        break;
                }
            }
            TakePlace(OrderSlot(kind), node);
            m_pEventQueue[kind].Push(node);
            queued = true;
        }
    }
    if (queued || m_bThreadStarted[kind]) SetEvent(m_hThreadDataEvent[kind]);
    // Nobody will raise it: a block that belongs to the service is freed here.
    if (!queued) ReleaseEventBlock(message, block);
}

// ---- Settling the device list ------------------------------------------------------

bool CEventHandler::SettleDeviceChanges(DWORD timeoutMs) {
    // Without a window nothing is posted; on the window's own thread nothing posted
    // could be taken while this waits.
    if (m_hWnd == nullptr || GetWindowThreadProcessId(m_hWnd, nullptr) == GetCurrentThreadId())
        return true;
    uint64_t ticket = 0;
    {
        std::lock_guard lock(m_mtxSettle);
        ticket = ++m_nSettleIssued;
    }
    if (!PostMessageW(m_hWnd, WM_VX_SETTLE_DEVICES, static_cast<WPARAM>(ticket), 0)) return false;
    std::unique_lock lock(m_mtxSettle);
    const bool settled =
        m_cvSettle.wait_for(lock, plat::scaled(std::chrono::milliseconds(timeoutMs)),
                            [&] { return m_nSettled >= ticket; });
    if (!settled)
        VX_LOG_ERROR("The device changes posted before marker {} were not taken within {} ms",
                     ticket, timeoutMs);
    return settled;
}

void CEventHandler::QueueSettleMarker(uint64_t ticket) {
    bool queued = false;
    {
        std::lock_guard lock(m_crsEventQueue[POS_EVT_PNP]);
        if (m_bThreadStarted[POS_EVT_PNP]) {
            EventQueueNode node{
                static_cast<int32_t>(WM_VX_SETTLE_DEVICES), nullptr, ticket, 0, 0, 0};
            TakePlace(OrderSlot(POS_EVT_PNP), node);
            m_pEventQueue[POS_EVT_PNP].Push(node);
            queued = true;
        }
    }
    if (queued)
        SetEvent(m_hThreadDataEvent[POS_EVT_PNP]);
    else
        MarkSettled(ticket);  // nothing will take a change any more
}

// ---- The order of scanner data and plug-and-play events -------------------------------

int CEventHandler::OrderSlot(uint16_t kind) {
    if (kind == POS_EVT_PNP) return 0;
    return DataEventName(kind) != nullptr ? 1 : -1;
}

bool CEventHandler::TakesPlace(int slot, const EventQueueNode& node) {
    return slot >= 0 && node.nMessage != static_cast<int32_t>(WM_VX_SETTLE_DEVICES);
}

void CEventHandler::TakePlace(int slot, EventQueueNode& node) {
    if (!TakesPlace(slot, node)) return;
    std::lock_guard lock(m_mtxOrder);
    OrderCounts& counts = m_mapOrder[node.hDevice];
    node.nAfter = counts.queued[1 - slot];
    ++counts.queued[slot];
}

bool CEventHandler::WaitForEarlier(int slot, const EventQueueNode& node) {
    if (!TakesPlace(slot, node)) return true;
    const int other = 1 - slot;
    std::unique_lock lock(m_mtxOrder);
    auto turn = [&] {
        if (m_bOrderStopping[slot] || m_bOrderEnded[other]) return true;
        const auto it = m_mapOrder.find(node.hDevice);
        return it == m_mapOrder.end() || it->second.raised[other] >= node.nAfter;
    };
    while (
        !m_cvOrder.wait_for(lock, plat::scaled(std::chrono::milliseconds(kOrderReportMs)), turn)) {
        VX_LOG_ERROR(
            "A {} event of device handle {:#x} still waits for the events queued before it "
            "after {} ms",
            slot == 0 ? "plug-and-play" : "scanner data", node.hDevice, kOrderReportMs);
    }
    // A stop frees what waits, even once another thread of the other slot has ended: the
    // one raising the earlier events may still be at it.
    return !m_bOrderStopping[slot];
}

bool CEventHandler::TurnCame(int slot, const EventQueueNode& node) {
    if (!TakesPlace(slot, node)) return true;
    const int other = 1 - slot;
    std::lock_guard lock(m_mtxOrder);
    if (m_bOrderEnded[other]) return true;
    const auto it = m_mapOrder.find(node.hDevice);
    return it == m_mapOrder.end() || it->second.raised[other] >= node.nAfter;
}

void CEventHandler::CountRaised(int slot, const EventQueueNode& node) {
    if (!TakesPlace(slot, node)) return;
    {
        std::lock_guard lock(m_mtxOrder);
        const auto it = m_mapOrder.find(node.hDevice);
        if (it == m_mapOrder.end()) return;
        OrderCounts& counts = it->second;
        ++counts.raised[slot];
        // Nothing of the handle is waiting or queued: the next event starts it afresh.
        if (counts.raised[0] == counts.queued[0] && counts.raised[1] == counts.queued[1])
            m_mapOrder.erase(it);
        m_cvOrder.notify_all();
    }
    // Scanner data set aside for this change may go now.
    if (slot != 0) return;
    for (const DataKind& data : kDataKinds)
        if (m_bThreadStarted[data.kind]) SetEvent(m_hThreadDataEvent[data.kind]);
}

void CEventHandler::EndOrder(int slot) {
    if (slot < 0) return;
    std::lock_guard lock(m_mtxOrder);
    m_bOrderEnded[slot] = true;
    m_cvOrder.notify_all();
}

void CEventHandler::StopOrder(int slot) {
    if (slot < 0) return;
    std::lock_guard lock(m_mtxOrder);
    m_bOrderStopping[slot] = true;
    m_cvOrder.notify_all();
}

void CEventHandler::MarkSettled(uint64_t ticket) {
    std::lock_guard lock(m_mtxSettle);
    m_nSettled = std::max(m_nSettled, ticket);
    m_cvSettle.notify_all();
}

void CEventHandler::ThreadEvtProcess(uint16_t kind) {
    // The raisers call clients' event sinks from this thread.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Raising an event never waits on a client or a command: each is held to the bound.
    plat::watch_handling(kKinds[kind].szThread);
    const int slot = OrderSlot(kind);
    // A scanner-data thread sets aside an event whose scanner's earlier device changes are
    // not raised yet, with every later one of its handle, and goes on with the others; the
    // plug-and-play thread wakes it as it raises changes. The plug-and-play thread waits
    // for the data before a change in place (no data thread ever waits long).
    const char* const parks = slot == 1 ? DataEventName(kind) : nullptr;
    std::deque<EventQueueNode> parked;  // in queue order
    auto raise = [&](const EventQueueNode& node) {
        const plat::HandlingTimer timer("an event of its queue");
        if (node.nMessage == static_cast<int32_t>(WM_VX_SETTLE_DEVICES)) {
            MarkSettled(node.hDevice);
            return true;
        }
        bool turn = true;
        if (parks == nullptr) {
            // The events waited for are the other thread's, timed there.
            const plat::UntimedHandling other;
            turn = WaitForEarlier(slot, node);
        }
        if (!turn) {
            // Stopped while it waited: the process is going.
            ReleaseEventBlock(node.nMessage, node.pBlock);
            CountRaised(slot, node);
            return false;
        }
        VX_LOG_DEBUG("ThreadEvtProcess: event kind {} to {}", kind, kKinds[kind].szRaiser);
        if (m_seams.raisers != nullptr)
            m_seams.raisers->Raise(this, kind, node);
        else
            ReleaseEventBlock(node.nMessage, node.pBlock);
        CountRaised(slot, node);
        return true;
    };
    // Whether node must wait: its turn has not come, or one of its handle waits before it.
    auto mustPark = [&](const EventQueueNode& node, std::size_t before) {
        for (std::size_t i = 0; i < before; ++i)
            if (parked[i].hDevice == node.hDevice) return true;
        return !TurnCame(slot, node);
    };
    // Raises the set-aside barcodes whose turn came, in order.
    auto raiseParked = [&] {
        for (std::size_t i = 0; i < parked.size();) {
            if (mustPark(parked[i], i)) {
                ++i;
                continue;
            }
            const EventQueueNode node = parked[i];
            parked.erase(parked.begin() + static_cast<std::ptrdiff_t>(i));
            raise(node);
        }
    };
    // The exit comes first: a wait returns the lowest signalled index, and the exit is
    // looked at again before each event, so that a stop waits for the event being raised
    // only, never for what the queue still holds.
    const HANDLE handles[2] = {m_hThreadExitEvent[kind], m_hThreadDataEvent[kind]};
    bool stopping = false;
    while (!stopping) {
        const DWORD wait = WaitForMultipleObjects(
            2, handles, FALSE, parked.empty() ? INFINITE : static_cast<DWORD>(kOrderReportMs));
        if (wait == WAIT_OBJECT_0) break;
        if (wait == WAIT_FAILED) {
            // Nothing would raise this kind's events any more: the kind is stopped, so
            // that later events are released as they come, and what waits is released.
            const DWORD error = GetLastError();
            std::lock_guard lock(m_crsEventQueue[kind]);
            m_bThreadStarted[kind] = false;
            std::size_t dropped = 0;
            EventQueueNode node{};
            EndOrder(slot);
            for (const EventQueueNode& waiting : parked) {
                ReleaseEventBlock(waiting.nMessage, waiting.pBlock);
                ++dropped;
            }
            parked.clear();
            while (m_pEventQueue[kind].Pop(node)) {
                if (node.nMessage == static_cast<int32_t>(WM_VX_SETTLE_DEVICES)) {
                    MarkSettled(node.hDevice);
                    continue;
                }
                ReleaseEventBlock(node.nMessage, node.pBlock);
                ++dropped;
            }
            VX_LOG_ERROR(
                "ThreadEvtProcess: waiting for events of kind {} failed with error {}; the kind "
                "is stopped and {} queued events are released",
                kind, error, dropped);
            break;
        }
        if (wait == WAIT_TIMEOUT && !parked.empty()) {
            VX_LOG_ERROR(
                "{} event of device handle {:#x} still waits for the events queued "
                "before it after {} ms",
                parks, parked.front().hDevice, kOrderReportMs);
        } else if (wait != WAIT_OBJECT_0 + 1) {
            continue;
        }

        // One event at a time is taken under the queue's lock and raised without it: a
        // client slow to take an event holds up only its own ring, never this thread or
        // the message window that queues the next events.
        for (;;) {
            if (WaitForSingleObject(m_hThreadExitEvent[kind], 0) == WAIT_OBJECT_0) {
                stopping = true;
                break;
            }
            raiseParked();
            EventQueueNode node{};
            bool taken = false;
            {
                std::lock_guard lock(m_crsEventQueue[kind]);
                taken = m_pEventQueue[kind].Pop(node);
                if (!taken) ResetEvent(m_hThreadDataEvent[kind]);
            }
            if (!taken) {
                // A change raised since the look above set the event before the reset.
                raiseParked();
                break;
            }
            if (parks != nullptr && TakesPlace(slot, node) && mustPark(node, parked.size())) {
                parked.push_back(node);
                continue;
            }
            if (!raise(node)) {
                stopping = true;
                break;
            }
        }
    }
    // What was set aside is not raised: the process is going.
    for (const EventQueueNode& node : parked) {
        ReleaseEventBlock(node.nMessage, node.pBlock);
        CountRaised(slot, node);
    }
    EndOrder(slot);
    VX_LOG_DEBUG("================== ThreadEvtProcess :: m_hThreadExitEvent[{}] signaled.........",
                 kind);
    plat::unwatch_handling();
    if (SUCCEEDED(com)) CoUninitialize();
    VX_LOG_DEBUG("================== ThreadEvtProcess :: m_hThread[{}] exiting.........", kind);
}

// ---- Clients ---------------------------------------------------------------------

CClientList::~CClientList() {
    FreeAll();
}

bool CClientList::Add(CVellicor* client) {
    if (client == nullptr) return false;
    if (Find(client) != nullptr) {
        if (m_pSessions != nullptr) m_pSessions->ForcedClose(client);
        // The forced close removes the registration; make sure of it.
        while (Find(client) != nullptr) Remove(client);
    }
    auto* node = new ClientNode{};
    node->pClient = client;
    g_ClientList.Append(node);
    node->pNext = m_pHead;
    m_pHead = node;
    ++m_nCount;
    return true;
}

bool CClientList::Remove(CVellicor* client) {
    ClientNode* previous = nullptr;
    for (ClientNode* node = m_pHead; node != nullptr; previous = node, node = node->pNext) {
        if (node->pClient != client) continue;
        g_ClientList.Remove(node);
        (previous != nullptr ? previous->pNext : m_pHead) = node->pNext;
        delete node;
        --m_nCount;
        break;
    }
    return true;
}

ClientNode* CClientList::Find(CVellicor* client) const {
    if (client == nullptr) return nullptr;
    for (ClientNode* node = m_pHead; node != nullptr; node = node->pNext) {
        if (node->pClient == client) return node;
    }
    return nullptr;
}

void CClientList::FreeAll() {
    while (m_pHead != nullptr) {
        ClientNode* node = m_pHead;
        m_pHead = node->pNext;
        g_ClientList.Remove(node);
        delete node;
    }
    m_nCount = 0;
}
