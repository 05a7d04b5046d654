// The event hub: the one object between the transport plug-ins and the clients. It
// keeps the device registry (root devices, backup list, scanner ids), the client
// list, the command lock, the nine event queues with their threads, the registry
// watch, the plug-in loader and the serial-port and IP settings of "Config.xml".
//
// Lock order of the service (take them only in this order; release in reverse):
//   1. m_h_CommandLock            one command at a time (an event: any thread may
//                                 release it)
//   2. m_crsEventQueue[kind]      held to add or take one event of that kind (not
//                                 while it is raised)
//   3. m_crsDeviceList            device list, backup list, every Device, the search
//                                 results; the XMLProcessor writer lock comes after it
//   4. m_crsClientList            client list and every node's event mask
//   5. a client's ring lock       (m_crsClientEvents of the client object)
//   6. a CLockedList's own lock   innermost, for one list step only
// Nothing that can block on a client (a liveness probe, an event fire) is done while
// m_crsDeviceList is held, and the hub's event threads fire no event at all: they fill
// the clients' rings, which the clients' own event threads fire.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "CommLib.h"
#include "Device.h"
#include "EventHandlerXml.h"
#include "EventQueue.h"
#include "LockedList.h"
#include "VellicorSeams.h"
#include "basic_usb_device.h"
#include "device_identity.h"
#include "global_config.h"
#include "platform/types.h"
#include "plugin_interface.h"

class CVellicor;
class CEventHandler;

// The hub of the process; created once at service start and never deleted.
extern CEventHandler* g_pEventHandler;

// Event-mask bits of a client's subscription.
inline constexpr int32_t EVENTMASK_BARCODE = 1;
inline constexpr int32_t EVENTMASK_IMAGE = 2;
inline constexpr int32_t EVENTMASK_VIDEO = 4;
inline constexpr int32_t EVENTMASK_RMD = 8;
inline constexpr int32_t EVENTMASK_PNP = 16;
inline constexpr int32_t EVENTMASK_OTHER = 32;

inline constexpr std::size_t MAX_CLIENTS_FILTERED = 255;
inline constexpr std::size_t MAX_PORT_ENTRIES = 50;
inline constexpr std::size_t MAX_SEARCH_DEPTH = 8;  // entries of the search chains

// The service's registry key below HKEY_LOCAL_MACHINE.
inline constexpr char VELLICOR_REGISTRY_KEY[] = "SOFTWARE\\Korvo\\Korvo Scanners\\Vellicor";

// One registered client session.
struct ClientNode {
    ClientNode* pNext = nullptr;
    void* pUnused = nullptr;
    CVellicor* pClient = nullptr;
    int32_t nEventMask = 0;
};

// The registered clients, newest first; mirrored in g_ClientList. Guarded by the
// hub's m_crsClientList.
class CClientList {
public:
    // sessions (may be null) closes the earlier registration of a client that is added
    // again.
    explicit CClientList(IClientSessions* sessions = nullptr) : m_pSessions(sessions) {}
    CClientList(const CClientList&) = delete;
    CClientList& operator=(const CClientList&) = delete;
    ~CClientList();

    bool Add(CVellicor* client);
    bool Remove(CVellicor* client);  // always true
    ClientNode* Find(CVellicor* client) const;
    int32_t GetCount() const { return m_nCount; }
    ClientNode* GetHead() const { return m_pHead; }
    void FreeAll();

private:
    IClientSessions* const m_pSessions;
    ClientNode* m_pHead = nullptr;
    int32_t m_nCount = 0;
};

// One entry of the serial-port table of "Config.xml".
struct PortEntry {
    int32_t nPort;
    int32_t nBaud;
    int32_t nHostType;
};

// The hub's XML members (request reading, reply and event texts) are those of its
// base class, to which the hub gives its device registry and the formatting engine;
// "Config.xml" fills the hub's port table. The message window, the raisers and the
// client objects are the seams the hub was made with.
class CEventHandler final : public IDeviceRegistry,
                            public IConfigPortTable,
                            public CEventHandlerXml {
public:
    // Reads "Config.xml" from programFolder (empty: the program's own folder) and
    // starts the plug-and-play thread. Without seams, every seam is empty.
    explicit CEventHandler(std::string programFolder);
    CEventHandler(std::string programFolder, const VellicorSeams& seams);
    // The service never deletes its hub; tests do: every thread is stopped and joined
    // and what the queues still hold is released.
    ~CEventHandler();
    CEventHandler(const CEventHandler&) = delete;
    CEventHandler& operator=(const CEventHandler&) = delete;

    // ---- Start-up (service host) -------------------------------------------------
    // Creates the hidden window, registers it for HID interface notices, loads the
    // plug-ins.
    void Init();
    void StartThread_RefreshLogConfig();
    void StopThread_RefreshLogConfig();
    // Ends the event threads within bound ms in all (each ends after the event it is
    // raising, whatever its queue still holds) and releases what their queues hold; false
    // (logged) when a thread has not ended. The service does so before its process exits,
    // so that no event thread is at work while the process's objects are destroyed.
    bool StopEventThreads(DWORD bound);
    void GetNonDecodeEventFilterRegistry();
    bool SetConfigurator(CVXConfigurator* configurator);
    void SetUnsolicitedEvents(int32_t value) { m_nUnsolicitedEvents = value; }
    void SetDevInitDelay(int32_t ms) { m_nDevInitDelay = ms; }

    // ---- Event queues ------------------------------------------------------------
    void StartThreads();
    void AddEventToQueue(uint16_t kind, int32_t message, void* block, uint64_t hDevice);
    void ThreadEvtProcess(uint16_t kind);
    bool IsThreadStarted(uint16_t kind) const { return m_bThreadStarted[kind].load(); }

    // ---- Settling the device list -------------------------------------------------
    // The device changes the plug-ins post to the window become the device list's on
    // the plug-and-play thread. SettleDeviceChanges posts a marker behind what was
    // posted before the call; the window queues it behind the device changes it took
    // (the window only queues it: it never waits), and the plug-and-play thread marks
    // it settled once every change before it is in the list. Waits at most timeoutMs;
    // true when settled. The caller holds no lock the window or the plug-and-play
    // thread takes (m_crsDeviceList, a queue's, the client list's).
    bool SettleDeviceChanges(DWORD timeoutMs);
    // The window's part: queues marker ticket behind the plug-and-play events.
    void QueueSettleMarker(uint64_t ticket);

    // ---- Classification and transport settings ------------------------------------
    static int32_t GetScannerTypeFromName(const char* name);
    void SetHostTypeName(int32_t code, Device* device);
    bool GetUSBDeviceType(const char* devicePath, BasicUSBDevice* usbDevice);
    // The caller holds m_crsDeviceList.
    Device* GetDevice(uint64_t hDevice, const DeviceIdentity* identity);
    bool UpdatePortInfo();
    int32_t GetSerialPortSettings(int32_t hostTypeCode, SerialPortSetting* ports) const;
    int32_t GetIPDeviceCount() const { return m_nIPDeviceCount; }
    void SetIPDeviceCount(int32_t value) override { m_nIPDeviceCount = value; }
    void ClearPortTable() override;
    void AddPort(int32_t port) override;
    void SetPortBaud(int32_t port, int32_t baud) override;
    void SetPortHostType(int32_t port, const char* name) override;
    int32_t GetPortCount() const { return m_nPortCount; }
    const PortEntry& GetPortEntry(std::size_t index) const { return m_aPorts[index]; }

    // ---- Device registry (callers hold m_crsDeviceList) ----------------------------
    std::recursive_mutex& DeviceListLock() override { return m_crsDeviceList; }
    const std::list<Device*>& RootDevices() const override { return m_lstDevices; }
    int32_t LastScannerId() const override { return m_nNextDeviceId; }
    bool AssignDeviceId(Device** ppDevice);
    bool FindCascadedDevice(Device* device, const DeviceIdentity* identity);
    int FindCascadedDuplicates(Device* listed, Device* newDevice);
    int FindCascadedParent(Device* device, const PnPDeviceInfo* block);
    // The next new id from the counter, for records made at start-up; false (logged)
    // when the ids are used up.
    bool TakeNewDeviceId(Device* device);
    // Appends a root to g_DeviceList, then to m_lstDevices.
    void AppendRootDevice(Device* device);
    // The first loaded plug-in of this name, in load order; for "USBOPOS" without one
    // (and oposFallback) the first "USBIBMHID"; null when none.
    CommLib* FindCommLib(std::string_view name, bool oposFallback = true) const;

    // ---- Device attach and detach (the plug-and-play thread) -------------------------
    // Each takes m_crsDeviceList itself and owns the block (freed on every path).
    bool AttachDevice(PnPDeviceInfo* block, uint64_t hDevice);
    bool DetachDevice(PnPDeviceInfo* block, uint64_t hDevice);
    // The callers below hold m_crsDeviceList.
    void AttachCascadedDevices(Device* parent, const PnPDeviceInfo* record, uint64_t hDevice,
                               int depth = 0);
    bool BackUpAndClearDevice(Device* device);
    void RemoveDuplicates(Device* device);
    // Frees the cascade arrays below a block (not the block itself).
    static void ClearAllMemory(PnPDeviceInfo* block);

    // ---- Client registry --------------------------------------------------------------
    // Registers a client that opened its session; false for a null client.
    bool AddToList(int32_t appHandle, const int16_t* types, int16_t typeCount, CVellicor* client);
    void RemoveFromList(CVellicor* client);
    // The client's node, searched under m_crsClientList; the caller holds that lock while
    // it uses the node.
    ClientNode* FindClient(CVellicor* client);
    // The open clients whose mask holds every bit of mask, newest first, into clients
    // (MAX_CLIENTS_FILTERED places; null: m_apFilteredClients); their number. The Ex
    // form also asks that the client's types admit the device's scanner type. The
    // pointers stay valid while the caller holds m_crsClientList.
    int32_t FilterClientsByType(int16_t mask, CVellicor** clients);
    int32_t FilterClientsByTypeEx(int16_t mask, const Device* device, CVellicor** clients);
    // A fire to the client failed (result not 0): it loses its subscription and its
    // claims and firmware locks.
    void IsLiveClient(int32_t result, CVellicor* client);
    // REGISTER_FOR_EVENTS (1001) adds, UNREGISTER_FOR_EVENTS removes the six masks (0:
    // unused place); false with status 400 for a client that is not registered.
    bool UpdateEventSubscription(CVellicor* client, int32_t opcode, const int32_t* masks,
                                 LONG* status);
    // A scanner reported video mode: image and video clients that did not choose their
    // video source follow it. The caller holds both list locks.
    void RetargetVideoClients(const Device* device, uint64_t hDevice);

    // ---- Event raisers (each on its kind's thread; each owns the block) --------------
    void RaisePNPEvent(int32_t message, void* block, uint64_t hDevice, int32_t param1,
                       int32_t param2);
    void RaiseScanRMDEvent(int32_t message, void* block, uint64_t hDevice);
    void RaiseVideoEvent(int32_t message, void* block, uint64_t hDevice, int32_t param1);
    void RaiseImageEvent(int32_t message, void* block, uint64_t hDevice, int32_t param1,
                         int32_t param2);
    void RaiseBarcodeEvent(int32_t message, void* block, uint64_t hDevice);
    void RaiseCommandResponseEvent(int32_t message, void* block, uint64_t hDevice);
    void RaiseNotificationEvent(int32_t message, void* block, uint64_t hDevice);
    void RaiseISO15434Event(int32_t message, void* block, uint64_t hDevice, int32_t param1,
                            int32_t param2);
    void RaiseProgramingBarcodeEvent(int32_t message, void* block, uint64_t hDevice);
    // The clients, document and data of an image or ISO/IEC 15434 record's event; false
    // (with a log line) when the record, its scanner or the document is missing, its data
    // lie outside the block, or no client takes the event.
    struct RecordEvent;
    bool PrepareRecordEvent(RecordEvent& event, int32_t message, void* block, uint64_t hDevice,
                            int32_t param1, int32_t param2);
    // Plug-and-play events to the clients' rings, and the firmware document of an update
    // cut short to firmware clients directly.
    void SendPnPEvent(int16_t eventType, std::string document, std::string hostType,
                      uint8_t noManagementData, uint8_t firmwareFlag, std::string firmwareDocument);

    // The seams the hub was made with.
    const VellicorSeams& Seams() const { return m_seams; }

    // ---- Members -----------------------------------------------------------------
    // Search results.
    Device* m_pFoundDevice = nullptr;
    Device* m_pParentDevice = nullptr;
    Device* m_apDevicePath[MAX_SEARCH_DEPTH] = {};
    int32_t m_nDevicePathDepth = 0;
    Device* m_pDuplicateParent = nullptr;
    int32_t m_nDuplicateIndex = -1;
    Device* m_apDuplicatePath[MAX_SEARCH_DEPTH] = {};
    int32_t m_nDuplicatePathDepth = 0;

    HANDLE m_h_CommandLock = nullptr;
    std::list<Device*> m_lstDevices;
    std::recursive_mutex m_crsDeviceList;
    std::recursive_mutex m_crsClientList;
    std::list<CommLib*> m_lstCommLibs;
    CClientList m_ClientList;
    int32_t m_nNextDeviceId = 0;
    int32_t m_nUnsolicitedEvents = 0;
    int32_t m_nDevInitDelay = 0;

    HANDLE m_hRegChangeEvent = nullptr;
    HANDLE m_hRegWatchThread = nullptr;
    HANDLE m_hRegWatchExitEvent = nullptr;
    std::atomic<uint8_t> m_bRegWatchRunning{0};
    uint8_t m_bNonDecodeEventFilter = 1;

    CVXConfigurator* m_pConfigurator = nullptr;
    HWND m_hWnd = nullptr;

    std::array<CEventQueue, POS_EVT_COUNT> m_pEventQueue;
    std::array<std::recursive_mutex, POS_EVT_COUNT> m_crsEventQueue;
    std::array<HANDLE, POS_EVT_COUNT> m_hThread = {};
    std::array<HANDLE, POS_EVT_COUNT> m_hThreadExitEvent = {};
    // Set once the kind's thread runs; cleared (for good) only when its thread could no
    // longer wait for events. Events are queued only while it is set.
    std::array<std::atomic<bool>, POS_EVT_COUNT> m_bThreadStarted = {};
    std::array<HANDLE, POS_EVT_COUNT> m_hThreadDataEvent = {};
    HDEVNOTIFY m_hDevNotify = nullptr;

    CVellicor* m_apFilteredClients[MAX_CLIENTS_FILTERED] = {};
    std::list<Device*> m_lstBackup;
    CommLibManager m_CommLibManager;

    PortEntry m_aPorts[MAX_PORT_ENTRIES] = {};
    int32_t m_nPortCount = 0;
    int32_t m_nIPDeviceCount = -1;

    // The folder of the program (ends without a separator); "Config.xml" and the
    // plug-ins are found there.
    std::string m_strProgramFolder;

    // Deletes a record with every record below it.
    static void DeleteDeviceTree(Device* device);

private:
    const VellicorSeams m_seams;

    void StartThread_PnP();
    bool StartKindThread(uint16_t kind, DWORD* threadId);
    void RefreshLogConfig();
    static DWORD RegWatchThreadProc(LPVOID param);
    bool FindCascadedDuplicatesAt(Device* parent, Device* newDevice, std::size_t depth);
    bool FindCascadedParentAt(Device* device, const char* serial, const char* model,
                              std::size_t depth);
    bool FindCascadedDeviceAt(Device* device, const DeviceIdentity* identity, std::size_t depth);

    HKEY m_hRegWatchKey = nullptr;
    std::mutex m_mtxThreadStart;

    // A scanner's data (barcodes and ISO/IEC 15434 records, each kind on its own thread)
    // and the plug-and-play events of one plug-in device handle (a root scanner with its
    // cascade) are raised in the order they were queued, across their threads: a scanner's
    // data after its attach and before its detach. The order has two sides: the
    // plug-and-play events (slot 0) and the scanner data of every such kind together (slot
    // 1). A data event waits for the changes queued before it; a change waits until as many
    // data events of its handle were raised as were queued before it (none queued after it
    // can be raised first, so the count names exactly those). Events of other handles never
    // wait for each other, and settle markers take no place.
    // The side of kind (-1: a kind outside the order).
    static int OrderSlot(uint16_t kind);
    // Whether node of slot takes a place in its handle's order.
    static bool TakesPlace(int slot, const EventQueueNode& node);
    // Takes the next place in the order of node's handle (under the kind's queue lock).
    void TakePlace(int slot, EventQueueNode& node);
    // Waits until the other side has raised the events of node's handle queued before it,
    // with an error line for every kOrderReportMs it goes on; it never gives up: false
    // only once this thread is being stopped (the event is then released unraised). The
    // plug-and-play thread waits so; a data thread sets an event aside instead (and
    // reports it as often), so that it takes the other scanners' data meanwhile.
    bool WaitForEarlier(int slot, const EventQueueNode& node);
    // Whether the other side has raised the events of node's handle queued before it (or
    // will raise none any more); it does not wait.
    bool TurnCame(int slot, const EventQueueNode& node);
    // One more event of node's handle raised (or released unraised).
    void CountRaised(int slot, const EventQueueNode& node);
    // A thread of the slot has ended: nothing waits for that side any more.
    void EndOrder(int slot);
    // The slot's thread is asked to stop: its wait for the other ends.
    void StopOrder(int slot);
    struct OrderCounts {
        uint64_t queued[2] = {};
        uint64_t raised[2] = {};
    };
    std::mutex m_mtxOrder;
    std::condition_variable m_cvOrder;
    // The handles with events queued and not yet raised; an entry goes once all are.
    std::unordered_map<uint64_t, OrderCounts> m_mapOrder;
    bool m_bOrderEnded[2] = {};
    bool m_bOrderStopping[2] = {};

    // Settle markers: tickets handed out, and the highest one settled.
    void MarkSettled(uint64_t ticket);
    std::mutex m_mtxSettle;
    std::condition_variable m_cvSettle;
    uint64_t m_nSettleIssued = 0;
    uint64_t m_nSettled = 0;
};

// The raisers' seam as main() binds it: hands each queued event to its kind's raiser of
// the hub (EventHandler_Raisers.cpp).
class CEventRaisers final : public IEventRaisers {
public:
    void Raise(CEventHandler* hub, uint16_t kind, const EventQueueNode& node) override;
};

// The settle marker (wParam: its ticket), posted by the service to its own window.
inline constexpr UINT WM_VX_SETTLE_DEVICES = 0x8016;
