// The object of one USB HID scanner of a transport with the management framework:
// the HID device (capabilities, one output report written at a time), the device
// mutex and events that make each management exchange atomic and carry replies,
// status reports, the device's loss and topology changes between threads, the bound
// management protocol, and the IBM report protocol (IbmReports.h) that carries
// management packets and labels.
//
// Threads and locks:
// - The reader thread (CScanner) is the only caller of ProcessData and SignalReadExit.
//   It meets the requester only through m_cbRmdResponse and m_abyStatusReport (under
//   m_mtxRmdResponse) and the auto-reset events m_hDIORespEvent and
//   m_hSncCmdRespEvent; m_bReadExited tells that it lost the device.
// - Every other thread reaches the device only through SendCommand, EnableScanning or
//   SendControlReport, which hold m_hDevAccessMutex (10 s waits, which the device's
//   removal ends) for one exchange and are the only callers of WriteReport.
// - The tunnel event m_bIsTunneledForCommand (a cradle's only: manual reset, signalled =
//   free) and m_hDevAccessMutex take their places in the plug-in's lock order
//   (Transport.h). m_crsCascadedDevices guards m_DevInfo and its cascade; it is taken
//   for reads and writes of the tree and never held across an exchange.
// - m_hDevRemoved is manual reset: once the device is gone it stays signalled, so
//   every waiter (Open's arrival delay, the arrival thread, SetActionSequence) sees it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ManagementOps.h"
#include "RMDProtocol.h"
#include "Scanner.h"
#include "Text.h"
#include "TransportProfile.h"
#include "decode_data.h"
#include "device_identity.h"
#include "platform/comchannel.h"
#include "platform/hid.h"

class CTransport;

// A cascade change a cradle reported by its "WUFEVTTC" label (RSM 3.0).
struct RSM3TopologyEvent {
    int32_t status;  // 1 CASCADE_SCANNER_CONNECTED, 0 CASCADE_SCANNER_DISCONNECTED
    uint8_t levels;  // n: digits of the address
    uint16_t slot;   // 0-based slot of the scanner that came or went
};

// A cascade change a cradle reported by a topology event packet (RSM 2). It keeps the
// context address; the scanner records it names are looked up when it is handled,
// under m_crsCascadedDevices, since the tree may be replaced in between.
struct RSM2TopologyEvent {
    uint8_t status;
    uint8_t depthLess1;  // context depth - 1
    uint8_t digits[14];  // the context digits as values, the root's first
};

// Why a firmware download was asked to stop.
enum class FirmwareStop { None, Abort, Removed };

inline constexpr int32_t CASCADE_SCANNER_DISCONNECTED = 0;
inline constexpr int32_t CASCADE_SCANNER_CONNECTED = 1;
// Topology events a scanner keeps until its topology thread takes them; beyond this
// a flooding device loses its oldest events (logged).
inline constexpr std::size_t MAX_QUEUED_TOPOLOGY_EVENTS = 64;
// How long a report write may stay pending unless its caller says otherwise.
inline constexpr DWORD REPORT_WRITE_WAIT_MS = 10000;

// The identity a posted record carries, taken from a scanner record under the
// cascade lock.
struct PostedIdentity {
    DeviceIdentity identity{};
    uint64_t hDevice = 0;
    // The slots (0-based, the root's child first) that lead from the root to the scanner
    // that read the label; empty: the root itself.
    std::vector<uint8_t> path;
};

class CHIDScanner : public CScanner {
public:
    // device: a handle to keep as the device handle until Open, or null.
    CHIDScanner(CTransport& transport, const char* devicePath, uint16_t pid, uint16_t vid,
                const char* serialNumber, HANDLE device);
    ~CHIDScanner() override;

    // ---- Slots -------------------------------------------------------------------------
    int Open(bool afterAttach) override;
    // Closes the device handle once no exchange writes to it (the device mutex is taken
    // for it), once; every later write fails without reaching the handle.
    void CloseDevice();
    int Close() override;
    int SendCommand(RMDRequest request, CommandResponse* response) override;
    int EnableScanning(bool enable) override;
    int SendControlReport() override;
    void ProcessData(const uint8_t* data, uint32_t length) override;
    void SignalReadExit(uint32_t error) override;
    bool FlushDIO() override;
    bool ProcessInterfaceCmd(const uint8_t* packet, uint16_t length, uint8_t* reply,
                             uint16_t* replyLength) override;
    // True while the scanner sends an image the host asked for; its cascade then takes
    // no command (no such transfer here).
    virtual bool IsImageTransferInProgress() const { return false; }

    // ---- Report protocol -----------------------------------------------------------------
    // One output report of the device's output report length (zero padded), pending at
    // most timeoutMs.
    bool WriteReport(const uint8_t* report, int length, DWORD timeoutMs = REPORT_WRITE_WAIT_MS);
    bool ProcessDIOCmd(const uint8_t* packet, uint16_t length, uint8_t* reply,
                       uint16_t* replyLength);
    bool GetDIOResponse(uint8_t* buffer, int* length);
    // A status report arrived within 10 s.
    bool GetSncCmdResponse();
    // One event packet of `length` bytes (opcode 0x30).
    void ProcessRSMEvent(const uint8_t* packet, std::size_t length);
    // A cascaded scanner's label inside an event; p points at the event tag and
    // `available` bytes follow it. owner is the sender (its path), with its identity when
    // the tree knows it (known).
    void ProcessProtocolDecodeData(const uint8_t* p, std::size_t available,
                                   const PostedIdentity& owner, bool known);
    bool RefreshPacketSize();

    // ---- Management helpers ----------------------------------------------------------------
    // The scanner's own exchange, and the export's (which addresses the command's target).
    ManagementExchange Direct();
    ManagementExchange ByExport();
    int SetSupervisorMode(bool on);
    int EnableTopologyChangeEvents(bool on);
    // Items the scanner answered for attribute 5005 (0: no context address).
    int IsContextAddressAvailable();
    int SetContextAddress();
    bool IsBluetoothFriendlyNameAvailable();
    int CheckToneStatus(int16_t attribute);
    int UpdateTone(const CommandRequest* request);
    int SetToneName(const std::string& name, int16_t attribute);
    int StartNewFirmware(CommandResponse* response);
    int SetActionSequence(const RMDRequest& request, uint16_t delayMs);
    int SetupScannerForEvents(bool enable);
    static std::string ToneNameFromPath(const CommandRequest* request);
    // Frees the cascade arrays below a record (C heap), recursively.
    static int FreeCascadedDevices(PnPDeviceInfo* record);

    // ---- State -----------------------------------------------------------------------------
    HANDLE GetDevAccessMutex() const { return m_hDevAccessMutex; }
    HANDLE GetDevRemovedEvent() const { return m_hDevRemoved; }
    void SignalDeviceRemoved();
    bool IsUnsolicitedEventsEnabled() const { return m_bUnsolicitedEventsEnabled.load(); }
    void SetUnsolicitedEventsEnabled(bool on) { m_bUnsolicitedEventsEnabled.store(on); }
    uint16_t GetVID() const { return m_DevInfo.wVID; }
    uint16_t GetPID() const { return m_DevInfo.wPID; }
    CTransport& Transport() const { return m_Transport; }
    // The identity of a record as posted records carry it (serial number and model empty
    // when its management data is unavailable); the caller holds m_crsCascadedDevices.
    static PostedIdentity IdentityOf(const PnPDeviceInfo& record);

    // ---- Members -----------------------------------------------------------------------------
    HIDP_CAPS m_HidCaps{};
    uint8_t m_abyStatusReport[4] = {};  // under m_mtxRmdResponse
    HANDLE m_hDIORespEvent = nullptr;
    HANDLE m_hDIOReadExit = nullptr;
    HANDLE m_hSncCmdRespEvent = nullptr;
    HANDLE m_hDevAccessMutex = nullptr;
    HANDLE m_hDevRemoved = nullptr;
    CRMDProtocol m_RMDProtocol;
    std::mutex m_crsRSM2Events;
    std::mutex m_crsRSM3Events;
    std::recursive_mutex m_crsCascadedDevices;
    DWORD m_dwMsgPostThrdId = 0;
    HANDLE m_hMsgPostThrdHdl = nullptr;
    HANDLE m_bIsTunneledForCommand = nullptr;
    DeviceIdentity m_FWTarget{};
    std::atomic<bool> m_bUnsolicitedEventsEnabled{false};
    HANDLE m_hTopologyChangedEvent = nullptr;  // manual reset: an RSM 2 event was queued
    std::list<RSM2TopologyEvent> m_lstRSM2Events;
    std::list<RSM3TopologyEvent> m_lstRSM3Events;
    // Reader thread: the code type and data of the decode-data event being assembled.
    std::vector<uint8_t> m_abyRSMDecodeData;
    std::atomic<bool> m_bDeviceRemovalInProgress{false};
    std::atomic<bool> m_bReadExited{false};
    // The arrival's attach and the removal's detach are posted under this lock, so that
    // no attach follows the detach; m_bRemoved is set by the removal.
    std::mutex m_mtxAnnounce;
    bool m_bRemoved = false;
    // False from an open until the host's first report to the device (WriteReport): what
    // the reader takes meanwhile may be the rest of a label whose start the open's flush
    // took.
    std::atomic<bool> m_bHostTalked{true};
    // The service was told of the scanner (Init's list, or the arrival's attach): its
    // reader runs, and its removal posts what it read before the detach.
    bool m_bAttachPosted = false;

    // ---- The gate of the scanner's data (DecodeGate.cpp) ---------------------------------
    // Every label, ISO/IEC 15434 record and cordless decode the scanner hands the service
    // goes through PassScannerData, which posts it or holds it until its scanner is
    // announced or taken into the tree; the rule is written out at the top of DecodeGate.cpp.
    // The held records, the announced mark and the release are under m_mtxAnnounce.
    struct HeldData {
        UINT message;               // WM_DECODE or WM_ISO15434
        void* block;                // the posted block (GlobalFree when dropped)
        DeviceIdentity* identity;   // inside block: filled as it goes
        std::vector<uint8_t> path;  // the reader's slots below the root
    };
    // Posts block (message's record, its identity at `identity`) for owner, or holds it.
    void PassScannerData(UINT message, void* block, DeviceIdentity* identity,
                         const PostedIdentity& owner);
    // An open after an attach holds what the readers assemble until the arrival announces it.
    void HoldUntilAnnounced(bool hold);
    // The arrival has just posted the attach (the caller holds m_mtxAnnounce): what was
    // held goes after it.
    void AnnouncedLocked();
    // The removal, before its detach (the caller holds m_mtxAnnounce): what an announced
    // scanner holds goes, the rest is dropped with a log line.
    void LeavingLocked();
    // A change was taken into the tree: what it can place goes.
    void ReleaseHeldDecodes();
    // The caller holds m_mtxAnnounce.
    void DropHeldDecodesLocked();
    // A record read at path that the tree lacks with no change pending: logged and freed
    // (the caller holds m_mtxAnnounce).
    void DropUnplacedLocked(UINT message, void* block, const std::vector<uint8_t>& path);
    // Topology threads handling a change now (the lists hold those still to come); counted
    // under the list's lock as a record leaves it.
    std::atomic<int> m_nTopologyHandling{0};
    // The identity of the deepest scanner the tree knows on path; known tells whether that
    // is the scanner at its end.
    PostedIdentity IdentityAt(const std::vector<uint8_t>& path, bool* known = nullptr);

    // ---- Firmware download (FirmwareDownload.cpp) ------------------------------------------
    // The checksum of a whole DAT file; the file pointer is back at 0 afterwards.
    bool IsDatFileChecksumValid(HANDLE file);
    // The records of a DAT file, each checked against this scanner's request packet size;
    // 0 when there is none or one is malformed. The file pointer is back at 0 afterwards.
    int GetDatFileRecordCount(HANDLE file);
    // The download of m_szFWFilePath: the status of the failure it reported, or 0.
    int ProcessDatFile();
    // Asks the running download to stop before its next record; it reports an abort
    // (FirmwareStop::Abort) or nothing (FirmwareStop::Removed: the scanner left).
    void StopThread_FW(FirmwareStop reason);
    // True when no firmware thread runs (any ended one joined and its handles closed);
    // false when one still runs after the bound.
    bool JoinThread_FW(DWORD timeoutMs);
    bool IsFirmwareThreadRunning();
    // After a component-start record was accepted: waits for what the device family
    // needs before the component's data (nothing here).
    virtual void AwaitComponentStart() {}
    // Posts a NotificationRecord naming the download's target to the service.
    void PostFirmwareUpdateEvent(UINT message, int32_t count, int16_t eventCode, int32_t component,
                                 int32_t status);

    // The thread and its handles, the path and the flags of the download's start (under
    // m_mtxFW); the rest belongs to the download thread while it runs.
    std::mutex m_mtxFW;
    std::string m_szFWFilePath;
    // Whose rights open the file: the client whose command started the download (none:
    // the service's own).
    std::optional<plat::com::CallerIdentity> m_FWFileReader;
    bool m_bDeleteFWFolder = false;
    HANDLE m_hFWUpdateThread = nullptr;
    DWORD m_dwFWThreadId = 0;
    HANDLE m_hFWAbortEvent = nullptr;  // manual reset: stop the download
    HANDLE m_hFWEnded = nullptr;       // manual reset: the download has posted its last word
    std::atomic<bool> m_bFWAbort{false};
    std::atomic<bool> m_bFWInProgress{false};
    std::atomic<FirmwareStop> m_FWStopReason{FirmwareStop::None};
    // The download holds the cradle's tunnel event (handed over by its command); with
    // bTunneledFWUpdateInProgress it has a tunnel open to a cordless target.
    bool m_bFWHoldsTunnel = false;
    std::atomic<bool> bTunneledFWUpdateInProgress{false};
    DeviceIdentity m_FWDownloadTarget{};  // the scanner the running download addresses

    // ---- Topology-change threads (TopologyThreads.cpp) -------------------------------------
    // Starts the thread of a variant (3: RSM 3.0, else RSM 2) unless it runs; self keeps
    // the scanner alive for the thread. 0 also when the thread cannot be created. The
    // thread waits for ReleaseThreadProcTopologyChange (or the stop).
    int StartThreadProcTopologyChange(int rsmVersion, const std::shared_ptr<CHIDScanner>& self);
    void ReleaseThreadProcTopologyChange();
    // Stops both threads and joins them (bounded; one that does not end is left running
    // and keeps its handle, never killed).
    void StopThreadProcTopologyChange();
    bool IsTopologyThreadRunning(int rsmVersion);

    // Each variant has its own thread, list, changed event and exit event, so that
    // neither swallows the other's wake-up and both are joined. The handles are made with
    // the scanner; m_mtxTopology guards the thread handles.
    // Set by CloseDevice under the device mutex, under which every write runs.
    bool m_bDeviceClosed = false;
    std::mutex m_mtxTopology;
    HANDLE m_hTopologyThread = nullptr;               // RSM 2
    HANDLE m_hTopologyThreadRSM3 = nullptr;           // RSM 3.0
    HANDLE m_hTopologyChangedEventRSM3 = nullptr;     // manual reset
    HANDLE m_hTopologyThreadExitEvent = nullptr;      // manual reset
    HANDLE m_hTopologyThreadExitEventRSM3 = nullptr;  // manual reset

    // ---- Host-mode switching (HostMode.cpp) ------------------------------------------------
    // DEVICE_SWITCH_HOST_MODE for this scanner: 0 or TL_ERR_CMD_FAILED. The response stays
    // as the caller passed it.
    int SwitchScannerHostMode(const CommandRequest* request, CommandResponse* response);

protected:
    // The wait for m_hDevAccessMutex (10 s), which the device's removal ends: WAIT_OBJECT_0
    // with the mutex held, WAIT_OBJECT_0 + 1 when the device is gone while another holds
    // it, else the wait's own result.
    DWORD WaitForDeviceMutex();
    // Waits for the device mutex: 0, -5 when the device is gone, -14 after the time-out,
    // else -4 (an abandoned mutex is released again first).
    int AcquireDeviceMutex();
    int ReleaseDeviceMutex(int result);
    // A decode assembled from decode-data events (code type, then data; length >= 1)
    // posted for owner: one label here.
    virtual void PostEventDecode(const uint8_t* data, std::size_t length,
                                 const PostedIdentity& owner);
    // Posts a decoded label; data and raw are copied into a zeroed record, a label longer
    // than the record as its first DECODE_DATA_SIZE bytes (with a log line).
    void PostDecode(uint16_t codeType, const uint8_t* data, std::size_t dataLength,
                    const uint8_t* raw, std::size_t rawLength, const PostedIdentity& owner);

private:
    // One management exchange through the export (command lock, packet-size retry) or
    // directly through SendCommand.
    int ExchangeByExport(RMDRequest& request, CommandResponse* response);
    void StoreStatusBytes(const uint8_t* report);
    // Posts the label assembled in the rings and empties them.
    void PostAssembledLabel(uint16_t codeType, const PostedIdentity& owner);
    void ClearLabel();
    // Adds n bytes to the label being assembled, as far as the ring has room.
    void AddLabelData(const uint8_t* data, std::size_t n);
    template <class Event>
    void QueueTopologyEvent(std::list<Event>& list, std::mutex& lock, HANDLE changed,
                            const Event& event);

    // The gate's state and steps (DecodeGate.cpp), under m_mtxAnnounce.
    bool HoldsDecodeLocked(const std::vector<uint8_t>& path);
    void ReleaseHeldDecodesLocked(bool leaving = false);
    bool TopologyChanging();
    bool m_bAnnounced = true;
    std::vector<HeldData> m_vecHeldDecodes;

    CTransport& m_Transport;
    // Reader thread: the bytes of the label being assembled that the ring had no room for.
    std::size_t m_nLabelBeyondRing = 0;
    // Reader thread: the label being assembled began before the host first wrote to the
    // device, so its start may be lost; it is dropped when it ends.
    bool m_bLabelStartUnseen = false;
};
