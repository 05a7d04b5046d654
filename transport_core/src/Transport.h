// One transport plug-in with the management framework, for the whole process: the
// scanner list, the command lock, the service window and the plug-in's hidden child
// window, the asynchronous command worker and the settings the service hands over.
// A plug-in builds one CTransport from its profile and forwards its exports to it.
//
// Lock order of the plug-in (take them only in this order):
//   1. m_crsCommandLock        one command to any scanner at a time (re-entrant)
//   2. the worker's queue lock  only to add or take one record (CommandHandler.h)
//   3. a cradle's tunnel event  m_bIsTunneledForCommand (6 s waits)
//   4. a scanner's device mutex m_hDevAccessMutex (10 s waits, one exchange)
// Every user takes a tunnel event while it holds the command lock (a topology thread
// and the worker wait for a busy tunnel without it, then take both in order). A command
// may hand its tunnel to a firmware download, whose thread never takes the command lock:
// its records and its final break-down are exchanges of the scanner alone. So a tunnel
// found busy under the command lock is a download's: a command does not wait for it
// there (that would stall every scanner of the plug-in) but answers -14 at once.
// m_crsScannerList guards the list for one step (find, add, unlink) and is never held
// while another lock is taken. Scanners are shared objects: every thread that works
// with one holds a reference, so removal unlinks it and the last user frees it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CascadeTree.h"
#include "CommandHandler.h"
#include "HIDScanner.h"
#include "TransportProfile.h"
#include "TransportSeams.h"
#include "WorkThread.h"
#include "command_blocks.h"
#include "logging_configuration.h"
#include "platform/types.h"
#include "plugin_interface.h"
#include "pnp_device_info.h"
#include "rmd_request.h"

using ScannerPtr = std::shared_ptr<CHIDScanner>;

// Posts a GlobalAlloc'd block to the service window, which then owns it; frees it (with
// what hangs below it) when the post fails.
void PostServiceBlock(HWND window, UINT message, void* block, uint64_t deviceHandle);

class CTransport final : public IAsyncCommandHost {
public:
    explicit CTransport(const TransportProfile& profile, TransportSeams seams = {});
    CTransport(const CTransport&) = delete;
    CTransport& operator=(const CTransport&) = delete;
    // Process detach: stops every thread of the plug-in and frees every scanner.
    ~CTransport();

    // ---- Exports ---------------------------------------------------------------------
    void GetPlugInName(char* name) const;
    void SetGlobalConfigs(int unsolicitedEvents, int deviceInitDelayMs, const uint8_t* config);
    void SetLoggingConfiguration(const LoggingConfiguration* cfg);
    int Init(HWND serviceWindow, PnPDeviceInfo* devices, uint64_t* count);
    int SendCommand(uint64_t deviceHandle, const CommandRequest* request,
                    CommandResponse* response);
    int SendCommand_Device(uint64_t deviceHandle, const RMDRequest* request,
                           CommandResponse* response);
    int DeviceEnable(uint64_t deviceHandle, bool enable);

    // ---- Scanner list ----------------------------------------------------------------
    ScannerPtr FindScanner(uint64_t deviceHandle) const;
    ScannerPtr FindScannerByPath(const char* devicePath) const;
    bool HasUsbSerial(const std::string& serial) const;
    ScannerPtr FindScannerByUsbSerial(const std::string& serial) const;
    std::vector<ScannerPtr> Scanners() const;
    void AddScanner(ScannerPtr scanner);
    // The scanner object of the transport's device family for a HID interface.
    ScannerPtr NewScanner(const char* devicePath, uint16_t pid, uint16_t vid, const char* serial);
    void UnlinkScanner(const ScannerPtr& scanner);

    // ---- Service side ------------------------------------------------------------------
    HWND ServiceWindow() const { return m_hServiceWindow.load(); }
    HWND HiddenWindow() const { return m_hHiddenWindow; }
    // Posts a message to the service window; false (the block stays the caller's) when
    // the post fails.
    bool Post(UINT message, const void* block, uint64_t deviceHandle) const;
    // Posts a GlobalAlloc'd block, freeing it when the post fails.
    // Nothing is posted for a scanner after its detach (the block is freed).
    void PostBlock(UINT message, void* block, uint64_t deviceHandle) const;
    // Posts a scanner's detach, the last message of it; ForgetDetached lets the handle's
    // value be posted for again once nothing of the scanner can post any more.
    void PostDetach(PnPDeviceInfo* block, uint64_t deviceHandle);
    void ForgetDetached(uint64_t deviceHandle);

    const TransportProfile& Profile() const { return m_Profile; }
    const TransportSeams& Seams() const { return m_Seams; }
    int UnsolicitedEvents() const { return m_nUnsolicitedEvents.load(); }
    DWORD DeviceInitDelayMs() const { return static_cast<DWORD>(m_nDeviceInitDelay.load()); }
    // True from the start of the unload on: no thread of a scanner may start any more. The
    // unload runs under the loader's lock, which a new thread needs before it runs: one
    // started then could neither be joined nor end before the code it runs is gone.
    bool Unloading() const { return m_bUnloading.load(); }
    bool DisableAtAttach() const { return m_bDSDevDisable.load() != 0; }
    // The wait for a scanner's answer to a firmware flash record, in ms.
    uint32_t FlashResponseTimeoutMs() const { return m_dwFlashRspTimeout.load(); }
    CCommandHandler* CommandHandler() const { return m_pCommandHandler.get(); }

    // Init's preparation of a scanner it opened: any old tunnel broken down, scanning
    // enabled or disabled, event mode, the management identity and cascade read into
    // record and kept in the scanner, and the tunnel event of a cradle. The cascade
    // arrays of record stay the transport's until unload (the service reads them after
    // Init); a cradle's topology threads are started, and what its reader held goes out.
    void PrepareScanner(const ScannerPtr& scanner, PnPDeviceInfo* record);

    // One scanner Init prepares on a thread of its own, and the round they belong to.
    struct InitRound;
    struct InitPreparation;

    // ---- Command entry ---------------------------------------------------------------------
    enum class TunnelTake { Taken, Busy, Stopping };
    // Takes the command lock and a cradle's tunnel event (none: the lock alone) in the
    // plug-in's lock order, for a thread outside a command. While the tunnel is busy the
    // caller waits for it (6 s at most per round, or until stop, which may be null)
    // without holding the lock; every other user takes the tunnel under the lock, so a
    // tunnel found free under it is the caller's. Busy: nothing is held.
    TunnelTake LockCommandAndTunnel(HANDLE tunnel, HANDLE stop,
                                    std::unique_lock<std::recursive_mutex>* lock);
    // Breaks a tunnel to a cascaded target down and frees the cradle's tunnel event when
    // this command owns it.
    int AfterSendCommand(const ScannerPtr& scanner, const CommandRequest* request, bool owned);

    // ---- Cascades (Cascade.cpp) ----------------------------------------------------------
    int ReportNextHop(uint64_t handle, CommandResponse* reply, uint8_t* hops);
    int ReportCurrentContext(uint64_t handle, CommandResponse* reply, uint8_t* levels);
    int SetupTunnel(uint64_t handle, uint8_t hop, uint8_t* depth, uint8_t* levels,
                    CommandResponse* reply);
    int BreakDownTunnel(uint64_t handle, uint8_t* depth, uint8_t* levels, CommandResponse* reply);
    int SuperTunnelBreakDown(uint64_t handle);
    int SequentialTunnelBreakDown(uint64_t handle);
    // The identity of a scanner (its profile's unmanaged cradles refused: -1).
    int PopulateScannerInfo(PnPDeviceInfo* record);
    // Reads the firmware version into the record first: -1 when it cannot be read or
    // names one of the profile's unmanaged cradles, else the identity read.
    int PopulateScannerInfoExceptCradles(PnPDeviceInfo* record);
    // The identity attributes alone.
    int ReadIdentity(PnPDeviceInfo* record);
    // Reads a scanner's identity and, for a cradle, its whole cascade through tunnels;
    // level counts the cradles above the record.
    int FindAndPopulateData(PnPDeviceInfo* record, bool recursive, int level = 0);
    // The cascade read again for a refresh: topology::kReadCutShort when a request of the
    // read got no answer, as the slots it left unread may hold scanners.
    int RereadCascade(PnPDeviceInfo* record);
    int FindAndSuperTunnelDevice(uint64_t handle, const char* targetSerial, CommandResponse* reply);
    int FindAndTunnelDeviceRSM3(uint64_t handle, const char* targetSerial, CommandResponse* reply);
    int InformTopologyChange(const ScannerPtr& scanner);
    int SendHIDScannerCommand(uint64_t handle, int code);
    void CompareDevices(PnPDeviceInfo& oldTree, PnPDeviceInfo& newTree);
    int PostTopologyChangeMessages(bool detach, PnPDeviceInfo* child, PnPDeviceInfo* parent);
    int PostTopologyChangeForTree(bool detach, PnPDeviceInfo* node, PnPDeviceInfo* parent);
    // The export's exchange with one scanner, and the poster of topology blocks.
    ManagementExchange ExchangeOf(uint64_t handle);
    cascade::TopologyPost TopologyPoster() const;
    // FindAndPopulateData with every request, identity reads included, through exchange.
    int DiscoverThrough(const ManagementExchange& exchange, PnPDeviceInfo* record, int level);

    // ---- Asset information (AssetInfo.cpp) ------------------------------------------------
    int PopulateExAssetInfo(PnPDeviceInfo* record);
    int PopulateExAssetInfo(uint64_t deviceHandle, ExAssetInfo* block);

    // ---- Discovery (Discovery.cpp) -----------------------------------------------------------
    HWND InitPnPHandler(HWND serviceWindow);
    int EnumerateUSBDevices(HWND window, const GUID* interfaceClass, uint16_t vid, uint16_t usage);
    bool RegisterTesselDevice(HWND window, const char* devicePath, uint16_t vid, uint16_t usage);
    bool RegisterTesselDevice(const char* devicePath);
    int HandleDeviceInterfaceChange(int16_t arrivalOrRemoval, void* block);
    // True once every device change handed on so far has been handled and every scanner
    // removed so far has had its threads joined and its device closed (off the window
    // thread), within the bound (each wait).
    bool WaitRemovalsEnded(DWORD boundMs) const {
        return m_Changes.WaitIdle(boundMs) && m_Teardown.WaitIdle(boundMs);
    }
    LRESULT WndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    // The arrival thread's work for one scanner.
    uint32_t PostMessageAfterDeviceInstall(const ScannerPtr& scanner);

    // ---- The asynchronous worker's side (CommandHandler.h) ------------------------------------
    int ExecuteQueued(uint64_t deviceHandle, RMDRequest& request, CommandResponse* reply) override;
    void PostQueuedReply(uint64_t deviceHandle, CommandResponse* reply) override;

    // ---- Members -----------------------------------------------------------------------------
    std::recursive_mutex m_crsCommandLock;

private:
    // Opens the tunnel to request.TargetSerial through the cradle whose tunnel event the
    // worker holds: 0 with the target's identity in reply, else -4.
    int MakeTunnel(CHIDScanner& scanner, const RMDRequest& request, CommandResponse* reply);
    // Opens the tunnel to a cordless scanner through the cradle whose tunnel event the
    // caller owns: 0 with the found scanner's identity in reply, else -4 with nothing of
    // the tunnel left open.
    int OpenTunnel(uint64_t deviceHandle, uint8_t rsmVersion, const char* target,
                   CommandResponse* reply);

    // One command under the command lock: the target taken, the opcode carried out, the
    // tunnel broken down and its event freed.
    struct CommandRun {
        ScannerPtr scanner;
        uint64_t handle = 0;
        const CommandRequest* request = nullptr;
        CommandResponse* response = nullptr;
        bool queued = false;  // handed to the worker, which takes the target itself
        struct {
            HANDLE tunnel = nullptr;  // the cradle's tunnel event, if any
            bool owned = false;       // this command took it
            bool cascaded = false;    // and opened a tunnel to a cordless scanner
        } hold;
        std::string target;  // the request's serial number
        bool forCascaded = false;
        DeviceIdentity ownIdentity{};
        uint8_t version = 0;
        CommandResponse local{};
    };
    // The management request an attribute or action opcode builds, with what it owns.
    struct BuiltRequest {
        RMDRequest rmd{};
        AttributeEntry action{};
        AttributeEntry* setItems = nullptr;  // the plug-in's copy for 5004 and 5005
    };
    int SendCommandLocked(const ScannerPtr& scanner, uint64_t deviceHandle,
                          const CommandRequest* request, CommandResponse* response);
    // Decides whether the command is for the scanner or a cordless scanner behind it and
    // takes the tunnel; non-zero is the command's result, with nothing held.
    int TakeTarget(CommandRun& run);
    int CarryOut(CommandRun& run);
    // A result when the opcode ends here, else the request in built.
    std::optional<int> BuildRequest(CommandRun& run, BuiltRequest* built);
    // Queues the request or sends it and answers.
    int SendBuilt(CommandRun& run, BuiltRequest& built);
    // The opcodes carried out at once in both modes.
    int RunAtOnce(CommandRun& run);
    int ReadScale(CommandRun& run);
    void StartArrivalThread(const ScannerPtr& scanner);
    // On m_Changes: registers the device on path and starts its arrival thread, unless a
    // removal of the path came meanwhile.
    void Arrive(const std::string& path, uint64_t arrival);
    // On m_Changes: the removal of the device on path (scanner: the one the window found
    // and marked, or none).
    void Depart(const std::string& path, const ScannerPtr& scanner);
    // Marks the scanner removed (its waits end, its exchanges fail, it posts no attach)
    // and unlinks it, so that no command finds it once the service knows it has gone.
    void MarkRemoved(const ScannerPtr& scanner);
    // After MarkRemoved, on m_Changes: what the service must see last of the scanner (its
    // reader stopped, the decodes it read and held posted, then its detach); the rest
    // (EndRemovedScanner) is handed to m_Teardown.
    void PostRemoval(const ScannerPtr& scanner);
    // Joins a removed scanner's threads and closes its device.
    void EndRemovedScanner(const ScannerPtr& scanner);
    void StopScannerThreads(const ScannerPtr& scanner);
    // Opens a scanner that Init found and fills what its record holds before the
    // preparation; false when it could not be opened.
    bool OpenInitScanner(const ScannerPtr& scanner, PnPDeviceInfo* record);
    static DWORD InitPreparationEntry(LPVOID param);
    // Prepares the scanner of job; one that ends after Init closed its round is announced.
    void RunInitPreparation(InitPreparation& job);
    // PrepareScanner without the cascade arrays kept or the topology threads started.
    void PrepareRecord(const ScannerPtr& scanner, PnPDeviceInfo* record);
    // A scanner of Init's list: its arrays kept, its topology threads started, and what its
    // reader held let go behind the list.
    void TakeInInitList(const ScannerPtr& scanner, PnPDeviceInfo* record);
    // Posts the attach of a prepared scanner whose tree it keeps (cradleTree: a cradle's,
    // whose topology threads start around it), unless it was removed or the plug-in goes.
    void AnnounceAttach(const ScannerPtr& scanner, bool cradleTree);
    // Makes a cradle's tunnel event (free).
    static void CreateTunnelEvent(CHIDScanner& scanner);
    void DestroyHiddenWindow();

    const TransportProfile& m_Profile;
    const TransportSeams m_Seams;
    mutable std::mutex m_crsScannerList;
    std::list<ScannerPtr> m_lstScanners;
    std::atomic<bool> m_bUnloading{false};
    std::atomic<HWND> m_hServiceWindow{nullptr};
    HWND m_hHiddenWindow = nullptr;
    DWORD m_dwWindowThread = 0;
    std::unique_ptr<CCommandHandler> m_pCommandHandler;
    std::atomic<int> m_nUnsolicitedEvents{0};
    std::atomic<int> m_nDeviceInitDelay{0};
    std::atomic<uint8_t> m_bSSDevDisable{0};
    std::atomic<uint8_t> m_bDSDevDisable{0};
    std::atomic<uint32_t> m_dwFlashRspTimeout{0};
    uint8_t m_abyLoggingFlags[2] = {};
    std::shared_ptr<spdlog::logger> m_pLogger;
    // The cascade arrays Init handed to the service (it reads them after Init); freed
    // at unload.
    std::vector<PnPDeviceInfo*> m_vecInitArrays;
    // The arrivals handed to m_Changes and not yet done, numbered by m_nArrivals (under
    // m_mtxArrivals).
    struct PendingArrival {
        uint64_t number;
        std::string path;
        bool withdrawn;  // its removal came
    };
    std::mutex m_mtxArrivals;
    std::vector<PendingArrival> m_vecArrivals;
    uint64_t m_nArrivals = 0;
    // The scanners whose detach has gone: nothing more of theirs is posted (under
    // m_mtxDetached, which each post takes).
    mutable std::mutex m_mtxDetached;
    std::vector<uint64_t> m_vecDetached;
    // Last, so that they are stopped before anything they reach goes (and stopped first
    // in the destructor's body, device changes before the ends they hand on).
    CWorkThread m_Teardown;
    CWorkThread m_Changes;
};
