// CVellicor, the COM object through which one client uses the service: its session
// (Open, Close, GetScanners), its commands (ExecCommand, ExecCommandAsync: the
// dispatcher), its events (the ten fire methods of _IVellicorEvents, the event ring and
// the client-event thread that drains it).
//
// Life of an object. The class factory makes one object per CoCreateInstance; COM's
// references keep it, and the channel releases them when the client process dies. The
// event hub lists the object from Open to Close in its client list, without a
// reference of its own: code that uses a listed object outside the client-list lock
// first takes a reference with TryAddRef under that lock, which fails once the count
// has reached 0 (the object is going), and releases it when done. The destructor closes
// a session that is still open, which removes the object from the client list, before
// it frees anything.
//
// The client-event thread. The raisers push CClientEventData records into the ring
// under m_crsClientEvents and set m_hEventDataReady; the thread takes one record per
// pass and fires it with no lock held, so a slow sink holds up only its own client: every
// event the service sends a client goes this way.
// It also runs the client's formatting script on each barcode before firing it, so a
// slow script, too, holds up only its own client.
// Every sink call is bounded by the channel's call time-out, so the stop request
// (m_hEventExit) and join at the last Release end within that bound; the thread is never
// killed, and an object whose thread outlives the bound is not destroyed.
//
// Locks of the object, after the hub's (EventHandler.h): m_crsClientEvents guards the
// ring; m_crsSession guards the session's types. Neither is held while another lock
// is taken or a sink is called.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "EventHandlerXml.h"
#include "FenwickLibrary.h"
#include "VellicorSeams.h"
#include "XMLProcessor.h"
#include "circular_buffer.h"
#include "command_blocks.h"
#include "platform/comobject.h"
#include "platform/comtypeinfo.h"
#include "platform/types.h"
#include "vellicor_interface.h"

class Device;
class CommLib;
class CVellicor;

inline constexpr uint32_t CLIENT_EVENT_RING_SIZE = 5000;
inline constexpr int16_t MAX_SCANNER_TYPES = 15;

// One event waiting in a client's ring (every kind the hub raises). The raisers make it;
// the client-event thread fires and frees it.
struct CClientEventData {
    CVellicor* pClient = nullptr;
    BSTR bstrXml = nullptr;
    uint16_t wEventType = 0;
    int16_t sKind = 0;  // the POS_EVT_ kind it was raised as
    VARIANT vData{};    // binary payload (parameter barcode, image, video, binary data)
    uint16_t wFormat = 0;
    int32_t nSize = 0;
    // A barcode's document, one for all the clients it goes to: the client's event thread
    // makes its own BSTR of it (bstrXml) as it fires the event.
    std::shared_ptr<const std::u16string> pText;
    // A barcode whose datalabel the client's script formats before it is fired.
    std::unique_ptr<PendingBarcodeLabel> pLabel;

    CClientEventData() { VariantInit(&vData); }
    // A new BSTR of the text up to its first NUL, the shared document and a deep copy of
    // the payload.
    CClientEventData(const CClientEventData& other);
    CClientEventData& operator=(const CClientEventData&) = delete;
    ~CClientEventData() { Clear(); }
    // Frees the text, lets the shared document go and clears the payload.
    void Clear();
};

// The event side of the object: IDispatch of _IVellicorEvents, answering by name
// without regard to case and checking and converting the arguments of Invoke, and the
// ten fire methods, each of which calls that event on every sink advised to the
// object's connection point.
class CVellicorEvents : public _IVellicorEvents {
public:
    using interface_type = _IVellicorEvents;

    HRESULT GetTypeInfoCount(UINT* pctinfo) override;
    HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** ppTInfo) override;
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                          DISPID* dispids) override;
    HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* excep, UINT* argErr) override;

    // Fire methods: the last failing Invoke result, or 0 when every sink accepted the
    // event or there is none.
    HRESULT ImageEvent(SHORT eventType, LONG size, SHORT imageFormat, VARIANT* sfImageData,
                       BSTR* pScannerData);
    HRESULT VideoEvent(SHORT eventType, LONG size, VARIANT* sfvideoData, BSTR* pScannerData);
    HRESULT BarcodeEvent(SHORT eventType, BSTR* pscanData);
    HRESULT PNPEvent(SHORT eventType, BSTR* ppnpData);
    HRESULT CommandResponseEvent(SHORT status, BSTR* prspData);
    HRESULT ScanRMDEvent(SHORT eventType, BSTR* prmdData);
    HRESULT IOEvent(SHORT type, BYTE data);
    HRESULT ScannerNotificationEvent(SHORT notificationType, BSTR* pScannerData);
    HRESULT BinaryDataEvent(SHORT eventType, LONG size, SHORT sDataFormat, VARIANT* sfBinaryData,
                            BSTR* pScannerData);
    HRESULT ParameterBarcode(SHORT eventType, LONG size, SHORT imageFormat, VARIANT* sfImageData,
                             BSTR* pData);

protected:
    ~CVellicorEvents() = default;
    // The connection point of _IVellicorEvents, a member of the object.
    virtual const plat::com::ConnectionPoint& EventPoint() const = 0;

private:
    // Invokes id on every sink with args (last argument first).
    HRESULT Fire(DISPID id, VARIANTARG* args, UINT count);
};

// The service's command lock (an auto-reset event) held by a scope: set again when
// the scope ends, unless given back earlier with Release.
class CommandLock {
public:
    // lock: a handle the caller has waited for successfully (null: nothing held).
    explicit CommandLock(HANDLE lock = nullptr) : m_hLock(lock) {}
    ~CommandLock() { Release(); }
    CommandLock(const CommandLock&) = delete;
    CommandLock& operator=(const CommandLock&) = delete;
    void Hold(HANDLE lock) {
        Release();
        m_hLock = lock;
    }
    void Release();
    bool IsHeld() const { return m_hLock != nullptr; }

private:
    HANDLE m_hLock;
};

class CVellicor final
    : public plat::com::Object<CVellicor, plat::com::DispatchImpl<IVellicor>, CVellicorEvents,
                               plat::com::ConnectionPointContainerImpl,
                               plat::com::ProvideClassInfo2Impl>,
      public IXmlClient {
public:
    CVellicor();

    // The class's creation function (the class factory's).
    static HRESULT CreateInstance(REFIID riid, void** object);

    // Adds a reference unless the object is already going (count 0); false then.
    bool TryAddRef() noexcept { return try_add_ref(); }

    // The last reference went: a session still open is closed and the client-event
    // thread is stopped and joined within a bound (it ends after the event it is firing,
    // whatever the ring still holds); only then is the object destroyed. A thread that
    // has not ended (a sink call that does not return) is left the object, which no
    // longer keeps the server: the thread destroys it when it ends.
    static void operator delete(CVellicor* client, std::destroying_delete_t);

    // ---- IVellicor -------------------------------------------------------------------
    HRESULT Open(LONG appHandle, SAFEARRAY* sfTypes, SHORT lengthOfTypes, LONG* status) override;
    HRESULT Close(LONG appHandle, LONG* status) override;
    HRESULT GetScanners(SHORT* numberOfScanners, SAFEARRAY* sfScannerIDList, BSTR* outXML,
                        LONG* status) override;
    HRESULT ExecCommand(LONG opcode, BSTR* inXML, BSTR* outXML, LONG* status) override;
    HRESULT ExecCommandAsync(LONG opcode, BSTR* inXML, LONG* status) override;

    // The forced close of a session the client did not close (a client registering
    // again while listed, or the destructor).
    HRESULT Close(LONG* status);

    // ---- Session --------------------------------------------------------------------
    // True while no session is open.
    bool IsClosed() const { return m_bSessionOpen.load() != 1; }
    // 0 when the session's types admit a device of this host type, else 1.
    int IsScannerTypeExcluded(const std::string& hostType, uint8_t noManagementData) override;
    // The first registered type (1: all), and whether scannerType is one of the
    // registered ones (13, USBOPOS, also through 6, USBIBMHID).
    bool AdmitsScannerType(int32_t scannerType) const;

    // ---- Commands -------------------------------------------------------------------
    HRESULT ExecCommand_SynAsyn(LONG opcode, BSTR* inXML, LONG* status, BSTR* outXML,
                                bool synchronous);
    // Sends opcode to every root scanner outside the IBM and keyboard host types; 0, or 1
    // without a hub.
    int SendCommandToAllDevices(int32_t opcode);
    int RebootAllDevices();
    // REFRESH_TOPOLOGY to the plug-in of a cradle or serial root; 0, or 1 without a hub.
    int GetCascadScanners(Device* device) override;
    void SettleRefreshedTopology() override;
    void SettleDeviceChanges() override;
    const GUID* GetFormattingGuid() const override;
    uint64_t FormattingOwner() const override { return m_formattingOwner.load(); }

    // The scanner of id among the roots and their cascades, the root of its tree into
    // root (when not null); null when it is not listed. The caller holds m_crsDeviceList.
    Device* FindScanner(int32_t id, Device** root);

    // ---- Events ---------------------------------------------------------------------
    // Puts an event into the ring: a barcode needs room for two, the others for one.
    // False (the record freed) when there is no room.
    bool PushEvent(CClientEventData* event);
    // The video source (plug-in device handle) and whether DEVICE_CAPTURE_VIDEO chose it.
    uint64_t GetVideoDevice() const { return m_hVideoDevice.load(); }
    void SetVideoDevice(uint64_t device) { m_hVideoDevice = device; }
    bool IsVideoDevicePinned() const { return m_bVideoDevicePinned.load() != 0; }
    void SetVideoDevicePinned(bool pinned) { m_bVideoDevicePinned = pinned ? 1 : 0; }
    // Events waiting in the ring (for checks).
    uint32_t PendingEvents();

private:
    friend class plat::com::Object<CVellicor, plat::com::DispatchImpl<IVellicor>, CVellicorEvents,
                                   plat::com::ConnectionPointContainerImpl,
                                   plat::com::ProvideClassInfo2Impl>;
    ~CVellicor() override;

    static DWORD ThreadProc_ClientEvent(LPVOID param);
    // Stops the client-event thread and waits for it within a bound; true when it ended.
    bool StopClientEventThread();
    // Destroys the object (its thread has ended, or is the caller).
    void Destroy();
    void ClientEventLoop();
    // Takes the oldest event out of the ring (a copy); null when the ring is empty,
    // which resets m_hEventDataReady.
    std::unique_ptr<CClientEventData> TakeEvent();
    void FireRingEvent(CClientEventData& event);

    struct CommandContext;
    HRESULT PreDispatchCommand(LONG opcode, BSTR* inXML, LONG* status, BSTR* outXML);
    HRESULT RunOpcode(CommandContext& ctx);
    HRESULT Forward(CommandContext& ctx);
    HRESULT ForwardHandleZero(CommandContext& ctx, const char* plugin, bool withResponse);
    // The seams of keyboard emulation and of the formatting engine (null: empty).
    static IKeyboardEmulation* KeyboardSeam();
    static IFormattingEngine* FormattingSeam();
    // True, with status 503, when a firmware update runs on the command's target (told to
    // the debugger rather than the log for toDebugger).
    bool IsFWUpdateInProgress(CommandContext& ctx, bool toDebugger = false);
    bool IsOpcodeUnsupportedByHostType(int32_t opcode, const char* hostType) const;

    // ---- Preparations ---------------------------------------------------------------
    int RegisterForEvents(int32_t opcode, int32_t count, const int32_t* groups, int32_t listed,
                          LONG* status);
    bool GetDATNameFromPlugIn(const WCHAR* archivePath, std::u16string& datPath,
                              std::string& folder);
    bool IsWaveFile(const WCHAR* path);
    int CheckHostModeArgument(const WCHAR* hostModeId, int32_t boolCount, const uint8_t* bools,
                              int32_t& mode, LONG* status);
    HRESULT PrepareFirmwareFromPlugIn(CommandContext& ctx);
    HRESULT PrepareTone(CommandContext& ctx);
    HRESULT PrepareHostMode(CommandContext& ctx, bool cdc);
    void RemovePhantomDevices();

    const plat::com::ConnectionPoint& EventPoint() const override { return m_cpEvents; }
    // Removes the client's formatting script from the engine (its id stays the client's).
    void ReleaseFormattingScript();

    plat::com::ConnectionPoint m_cpEvents{this, DIID_IVellicorEvents};
    plat::com::ConnectionPoint m_cpPropertyNotify{this, IID_IPropertyNotifySink};

    // Open and Close of this object, one at a time (taken before any of the hub's
    // locks; re-entered by the forced close).
    std::recursive_mutex m_crsSessionOps;
    // The session's types (a leaf lock: the client filters read them under the hub's).
    mutable std::mutex m_crsTypes;
    int16_t m_sScannerTypes[MAX_SCANNER_TYPES] = {};
    int16_t m_nScannerTypeCount = 0;
    std::atomic<uint8_t> m_bSessionOpen{0};
    // The client's formatting-script id: made by its first assignment and kept for the
    // object's life (a new script replaces the program under it), so the barcode thread
    // reads it without a lock once m_bHasFormattingGuid is set. m_crsFormatting
    // serialises the client's assignments (a leaf lock).
    std::mutex m_crsFormatting;
    GUID m_formattingGuid{};
    std::atomic<bool> m_bHasFormattingGuid{false};
    // The user of the connection that assigned the script (kInProcessOwner for a client of
    // the service's own process): its runs are bounded together.
    static constexpr uint64_t kInProcessOwner = uint64_t{1} << 32;
    std::atomic<uint64_t> m_formattingOwner{kInProcessOwner};
    CScriptAssignLimit m_scriptAssignLimit;
    uint8_t m_bInternalDevSupport = 0;
    std::atomic<uint64_t> m_hVideoDevice{0};
    std::atomic<int32_t> m_bVideoDevicePinned{0};
    // As a local server (not as a service) every object keeps the server running.
    std::optional<plat::com::ServerProcessRef> m_serverRef;

    CCircularBuffer<CClientEventData*, CLIENT_EVENT_RING_SIZE> m_cbClientEvents;
    std::mutex m_crsClientEvents;
    HANDLE m_hEventDataReady = nullptr;
    HANDLE m_hEventExit = nullptr;
    HANDLE m_hClientEventThread = nullptr;
    DWORD m_dwClientEventThreadId = 0;
    // Who destroys the object: the destroyer, unless its wait for the thread ran out,
    // in which case the one of the two that comes second.
    enum class ThreadState { Running, Ended, LeftToThread };
    std::atomic<ThreadState> m_threadState{ThreadState::Running};
    // Cascade refreshes noted under the device-list lock, sent after it (a leaf lock).
    struct PendingRefresh {
        uint64_t hDevice;
        int32_t id;
        CommLib* lib;
    };
    std::mutex m_crsRefreshes;
    std::vector<PendingRefresh> m_pendingRefreshes;
};

// Client objects used outside the hub's client-list lock (the direct fires of the
// raisers, the video thread): each is taken with a reference under that lock and
// released when this goes, after the caller has left the hub's locks (a release may
// destroy the object, which takes them).
class CClientRefs {
public:
    CClientRefs() = default;
    ~CClientRefs();
    CClientRefs(const CClientRefs&) = delete;
    CClientRefs& operator=(const CClientRefs&) = delete;

    // The caller holds m_crsClientList; clients that are going are left out.
    void Take(CVellicor* const* clients, int32_t count);
    const std::vector<CVellicor*>& Clients() const { return m_clients; }
    bool empty() const { return m_clients.empty(); }

private:
    std::vector<CVellicor*> m_clients;
};
