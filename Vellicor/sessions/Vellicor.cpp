// CVellicor: construction and destruction, the session (Open, Close, GetScanners), the
// client's scanner types, the event ring and the client-event thread.
#include "Vellicor.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "CommLib.h"
#include "Device.h"
#include "EventHandler.h"
#include "EventQueue.h"
#include "Logging.h"
#include "ServiceConfig.h"
#include "VellicorModule.h"
#include "host_types.h"
#include "opcodes.h"
#include "platform/comchannel.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/trace.h"
#include "platform/user.h"
#include "status_codes.h"

namespace {

// Bound of the wait for the event hub while the service is still starting.
constexpr int kHubAttempts = 1000;
constexpr DWORD kHubAttemptMs = 5;
constexpr DWORD kCommandLockScannersMs = 10000;
// The wait for the device changes a topology refresh posted (the plug-and-play thread
// may be firing to a firmware client meanwhile).
constexpr DWORD kSettleTopologyMs = 5000;
// The client-event thread ends within the channel's call time-out (a sink call in
// progress) and this margin; without a call time-out, within the second bound.
constexpr DWORD kClientThreadMarginMs = 5000;
constexpr DWORD kClientThreadUnboundedMs = 60000;

bool ReadInternalDevSupport() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    DWORD value = 0;
    DWORD type = 0;
    DWORD size = sizeof value;
    const LSTATUS status = RegQueryValueExW(key, u"InternalDevSupport", nullptr, &type,
                                            reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value && value != 0;
}

// The elements of a one-dimensional SAFEARRAY of one of the element types; the array
// is accessed until the object goes. ok() is false when it can not be accessed.
template <class T>
class ArrayAccess {
public:
    ArrayAccess(SAFEARRAY* array, std::initializer_list<VARTYPE> types) {
        VARTYPE vt = VT_EMPTY;
        if (array == nullptr || SafeArrayGetDim(array) != 1 ||
            FAILED(SafeArrayGetVartype(array, &vt)) ||
            std::find(types.begin(), types.end(), vt) == types.end() ||
            SafeArrayGetElemsize(array) != sizeof(T))
            return;
        void* data = nullptr;
        if (FAILED(SafeArrayAccessData(array, &data))) return;
        array_ = array;
        data_ = static_cast<T*>(data);
        count_ = array->rgsabound[0].cElements;
    }
    ~ArrayAccess() {
        if (array_ != nullptr) SafeArrayUnaccessData(array_);
    }
    ArrayAccess(const ArrayAccess&) = delete;
    ArrayAccess& operator=(const ArrayAccess&) = delete;

    bool ok() const { return array_ != nullptr; }
    T* data() const { return data_; }
    ULONG count() const { return count_; }

private:
    SAFEARRAY* array_ = nullptr;
    T* data_ = nullptr;
    ULONG count_ = 0;
};

int32_t CountScanners(const Device* device) {
    int32_t n = 1;
    for (int32_t i = 0; i < MAX_CASCADED_DEVICES; ++i)
        if (const Device* child = device->GetCascadedDevice(i)) n += CountScanners(child);
    return n;
}

}  // namespace

// ---- CClientEventData -----------------------------------------------------------------

CClientEventData::CClientEventData(const CClientEventData& other)
    : pClient(other.pClient),
      wEventType(other.wEventType),
      sKind(other.sKind),
      wFormat(other.wFormat),
      nSize(other.nSize),
      pText(other.pText),
      pLabel(other.pLabel ? std::make_unique<PendingBarcodeLabel>(*other.pLabel) : nullptr) {
    VariantInit(&vData);
    if (other.bstrXml != nullptr) bstrXml = SysAllocString(other.bstrXml);
    VariantCopy(&vData, &other.vData);
}

void CClientEventData::Clear() {
    SysFreeString(bstrXml);
    bstrXml = nullptr;
    pText.reset();
    VariantClear(&vData);
}

// ---- Construction and destruction --------------------------------------------------------

HRESULT CVellicor::CreateInstance(REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    CVellicor* client = nullptr;
    try {
        client = new CVellicor();
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = client->QueryInterface(riid, object);
    client->Release();
    return hr;
}

CVellicor::CVellicor() {
    bool created = false;
    if (GetLoggingManager() == nullptr) {
        const int result = StartLogging(&created);
        if (created) VX_LOG_DEBUG("Initializing Logging from App Start returns {}", result);
    }
    RegisterVellicorInterfaces();
    add_connection_point(m_cpEvents);
    add_connection_point(m_cpPropertyNotify);
    set_class_info(VellicorClassInfo(), DIID_IVellicorEvents);
    // A local server ends when its last object goes; a service never does.
    if (g_pVellicorModule != nullptr && !g_pVellicorModule->IsService()) m_serverRef.emplace();

    m_hEventDataReady = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hEventExit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_bInternalDevSupport = ReadInternalDevSupport() ? 1 : 0;
    m_hClientEventThread = CreateThread(nullptr, 0, &CVellicor::ThreadProc_ClientEvent, this, 0,
                                        &m_dwClientEventThreadId);
}

void CVellicor::operator delete(CVellicor* client, std::destroying_delete_t) {
    // A session the client left open: its claims go and it leaves the client list, so
    // that no raiser finds the object any more.
    if (!client->IsClosed()) {
        LONG status = 0;
        client->Close(&status);
    }
    if (!client->StopClientEventThread()) {
        // The thread is inside a sink call past its bound: the server need not wait for it.
        client->m_serverRef.reset();
        if (client->m_threadState.exchange(ThreadState::LeftToThread) != ThreadState::Ended) {
            VX_LOG_ERROR("ThreadProc_ClientEvent of {} has not ended; the object is left to it",
                         fmt::ptr(client));
            return;
        }
        // It ended meanwhile, leaving the object here.
    }
    client->Destroy();
}

void CVellicor::Destroy() {
    if (m_hClientEventThread != nullptr) {
        CloseHandle(m_hClientEventThread);
        m_hClientEventThread = nullptr;
    }
    this->~CVellicor();
    ::operator delete(static_cast<void*>(this));
}

bool CVellicor::StopClientEventThread() {
    if (m_hClientEventThread == nullptr) return true;
    SetEvent(m_hEventExit);
    const DWORD timeout = plat::com::call_timeout();
    const DWORD bound =
        timeout == INFINITE ? kClientThreadUnboundedMs : timeout + kClientThreadMarginMs;
    if (WaitForSingleObject(m_hClientEventThread, bound) != WAIT_OBJECT_0) return false;
    CloseHandle(m_hClientEventThread);
    m_hClientEventThread = nullptr;
    return true;
}

CVellicor::~CVellicor() {
    {
        std::lock_guard lock(m_crsClientEvents);
        while (m_cbClientEvents.get_countUsed() > 0) delete m_cbClientEvents.ReadItem();
    }
    if (m_hEventDataReady != nullptr) CloseHandle(m_hEventDataReady);
    if (m_hEventExit != nullptr) CloseHandle(m_hEventExit);
    {
        std::lock_guard lock(m_crsTypes);
        std::fill(std::begin(m_sScannerTypes), std::end(m_sScannerTypes), int16_t{0});
        m_nScannerTypeCount = 0;
    }
    ReleaseFormattingScript();
}

// ---- Open, Close ------------------------------------------------------------------------

HRESULT CVellicor::Open(LONG appHandle, SAFEARRAY* sfTypes, SHORT lengthOfTypes, LONG* status) {
    if (status == nullptr) return E_POINTER;
    std::lock_guard session(m_crsSessionOps);
    VX_LOG_INFO("{} Calling Open ", fmt::ptr(this));
    auto refuse = [&](int32_t code, const char* name) {
        *status = code;
        VX_LOG_ERROR("{} Open Failed. Returns {} ", fmt::ptr(this), name);
        return S_FALSE;
    };
    if (appHandle != 0) return refuse(ERROR_INVALID_APPHANDLE, "ERROR_INVALID_APPHANDLE");
    if (!IsClosed()) return refuse(ERROR_ALREADY_OPENED, "ERROR_ALREADY_OPENED");
    if (lengthOfTypes < 1 || lengthOfTypes > MAX_SCANNER_TYPES)
        return refuse(ERROR_INCORRECT_NUMBER_OF_TYPES, "ERROR_INCORRECT_NUMBER_OF_TYPES");

    int16_t types[MAX_SCANNER_TYPES] = {};
    {
        ArrayAccess<SHORT> array(sfTypes, {VT_I2});
        if (!array.ok())
            return refuse(ERROR_INVALID_BUFFER_POINTER, "ERROR_INVALID_BUFFER_POINTER");
        if (array.data() == nullptr)
            return refuse(ERROR_NULL_BUFFER_POINTER, "ERROR_NULL_BUFFER_POINTER");
        if (array.count() < static_cast<ULONG>(lengthOfTypes))
            return refuse(ERROR_INCORRECT_BUFFER_SIZE, "ERROR_INCORRECT_BUFFER_SIZE");
        std::copy_n(array.data(), lengthOfTypes, types);
    }
    for (int i = 0; i < lengthOfTypes; ++i) {
        if (types[i] < 1 || types[i] > MAX_SCANNER_TYPES)
            return refuse(ERROR_INVALID_ARG, "ERROR_INVALID_ARG");
        if (std::find(types + i + 1, types + lengthOfTypes, types[i]) != types + lengthOfTypes)
            return refuse(ERROR_DUPLICATE_TYPES, "ERROR_DUPLICATE_TYPES");
    }

    for (int attempt = 1; g_pEventHandler == nullptr && attempt <= kHubAttempts; ++attempt) {
        VX_LOG_INFO("g_pEventHandler is NULL. waiting 5ms before retrying. Attempt : {}", attempt);
        Sleep(kHubAttemptMs);
    }
    if (g_pEventHandler == nullptr) return refuse(ERROR_NULL_POINTER, "ERROR_NULL_POINTER");

    if (!g_pEventHandler->AddToList(appHandle, types, lengthOfTypes, this))
        return refuse(ERROR_DUPLICATE_CLIENT, "ERROR_DUPLICATE_CLIENT");
    // The types are in place before the session counts as open: the raisers skip a
    // closed client.
    {
        std::lock_guard lock(m_crsTypes);
        std::fill(std::begin(m_sScannerTypes), std::end(m_sScannerTypes), int16_t{0});
        std::copy_n(types, lengthOfTypes, m_sScannerTypes);
        m_nScannerTypeCount = lengthOfTypes;
    }
    m_bSessionOpen = 1;
    *status = STATUS_SUCCESS;
    VX_LOG_INFO("{} Open Success. ", fmt::ptr(this));
    return S_OK;
}

HRESULT CVellicor::Close(LONG appHandle, LONG* status) {
    if (status == nullptr) return E_POINTER;
    std::lock_guard session(m_crsSessionOps);
    VX_LOG_INFO("{} Calling Close ", fmt::ptr(this));
    if (appHandle != 0) {
        *status = ERROR_INVALID_APPHANDLE;
        VX_LOG_ERROR("{} Close Failed. Returns ERROR_INVALID_APPHANDLE ", fmt::ptr(this));
        return S_FALSE;
    }
    if (IsClosed()) {
        *status = ERROR_ALREADY_CLOSED;
        VX_LOG_ERROR("{} Close Failed. Returns ERROR_ALREADY_CLOSED ", fmt::ptr(this));
        return S_FALSE;
    }
    CEventHandler* hub = g_pEventHandler;
    auto clearTypes = [&] {
        std::lock_guard lock(m_crsTypes);
        std::fill(std::begin(m_sScannerTypes), std::end(m_sScannerTypes), int16_t{0});
        m_nScannerTypeCount = 0;
    };
    if (hub == nullptr) {
        clearTypes();
        *status = ERROR_NULL_POINTER;
        VX_LOG_ERROR("{} Close Failed. Returns ERROR_NULL_POINTER ", fmt::ptr(this));
        return S_FALSE;
    }
    {
        std::lock_guard devices(hub->m_crsDeviceList);
        for (Device* device : hub->m_lstDevices) {
            if (device->m_bIsLocked != 0 && device->m_pLockOwner == this) {
                device->SetLocked(0);
                device->SetLockOwner(nullptr);
            }
        }
    }
    // Closed before it leaves the list: from here on no raiser picks the client.
    m_bSessionOpen = 0;
    hub->RemoveFromList(this);
    clearTypes();
    // The script belongs to the session.
    ReleaseFormattingScript();
    *status = STATUS_SUCCESS;
    VX_LOG_INFO("Close Success");
    return S_OK;
}

HRESULT CVellicor::Close(LONG* status) {
    std::lock_guard session(m_crsSessionOps);
    VX_LOG_INFO("{} Calling Close forcefully (to handle non-graceful close of apps)",
                fmt::ptr(this));
    m_bSessionOpen = 1;
    return Close(0, status);
}

// ---- GetScanners ------------------------------------------------------------------------

HRESULT CVellicor::GetScanners(SHORT* numberOfScanners, SAFEARRAY* sfScannerIDList, BSTR* outXML,
                               LONG* status) {
    if (status == nullptr) return E_POINTER;
    CEventHandler* hub = g_pEventHandler;
    if (hub != nullptr) {
        VX_LOG_DEBUG("***Waiting for Command Lock");
        const DWORD wait = WaitForSingleObject(hub->m_h_CommandLock, kCommandLockScannersMs);
        if (wait != WAIT_OBJECT_0) {
            if (wait == WAIT_TIMEOUT)
                VX_LOG_DEBUG("***Waiting for command lock Timedout");
            else
                VX_LOG_DEBUG("***Waiting for command lock returns {}", wait);
            *status = ERROR_REQUEST_FAILED;
            return S_FALSE;
        }
        VX_LOG_DEBUG("***Lock acquired. Proceeding in command");
    }
    // Released on every path from here on.
    CommandLock lock(hub != nullptr ? hub->m_h_CommandLock : nullptr);
    VX_LOG_INFO("{} Calling GetScanners ", fmt::ptr(this));
    auto refuse = [&](int32_t code, const char* name) {
        *status = code;
        VX_LOG_ERROR("{} GetScanners Failed. Returns {} ", fmt::ptr(this), name);
        return S_FALSE;
    };
    if (IsClosed()) return refuse(ERROR_CLOSED, "ERROR_CLOSED");
    if (hub == nullptr) return refuse(ERROR_NULL_POINTER, "ERROR_NULL_POINTER");
    if (numberOfScanners == nullptr || outXML == nullptr)
        return refuse(ERROR_NULL_BUFFER_POINTER, "ERROR_NULL_BUFFER_POINTER");
    *outXML = nullptr;  // an out parameter: never read

    ArrayAccess<LONG> array(sfScannerIDList, {VT_I4, VT_INT});
    if (!array.ok()) return refuse(ERROR_INVALID_BUFFER_POINTER, "ERROR_INVALID_BUFFER_POINTER");
    if (array.data() == nullptr)
        return refuse(ERROR_NULL_BUFFER_POINTER, "ERROR_NULL_BUFFER_POINTER");
    *numberOfScanners = 0;
    int32_t listed = 0;
    {
        std::lock_guard devices(hub->m_crsDeviceList);
        for (const Device* root : hub->m_lstDevices) listed += CountScanners(root);
    }
    if (array.count() < static_cast<ULONG>(listed))
        return refuse(ERROR_INCORRECT_BUFFER_SIZE, "ERROR_INCORRECT_BUFFER_SIZE");

    // The writer fills a list of its own: scanners that arrive while the cascades are
    // refreshed may make it longer than the client's array, which is never overrun.
    int32_t ids[MAX_NUM_DEVICES] = {};
    int16_t count = 0;
    std::string xml;
    if (hub->CreateOutXml_GetScanners(xml, ids, &count, this) != 0)
        return refuse(ERROR_INVALID_BUFFER_POINTER, "ERROR_INVALID_BUFFER_POINTER");
    if (static_cast<ULONG>(count) > array.count())
        return refuse(ERROR_INCORRECT_BUFFER_SIZE, "ERROR_INCORRECT_BUFFER_SIZE");
    std::copy_n(ids, count, array.data());
    *numberOfScanners = count;
    *outXML = plat::alloc_bstr(plat::to_utf16(xml));
    *status = STATUS_SUCCESS;
    VX_LOG_INFO("{} GetScanners Success. Number of Scanners = {} ", fmt::ptr(this), count);
    return S_OK;
}

// ---- Cascade refresh ------------------------------------------------------------------------

// Called by the writers under the device-list lock: the refresh is only noted here, and
// sent by SettleRefreshedTopology once the lock is given back, so that no exchange with a
// scanner runs under it (the window takes it for every decode).
int CVellicor::GetCascadScanners(Device* device) {
    CEventHandler* hub = g_pEventHandler;
    if (hub == nullptr) return 1;
    std::lock_guard devices(hub->m_crsDeviceList);
    if (device == nullptr || device->m_bIsFWUpdateInProgress != 0) return 0;
    CommLib* lib = hub->FindCommLib(device->m_szHostType);
    if (lib == nullptr || lib->m_pfnSendCommand == nullptr) return 0;
    std::lock_guard refreshes(m_crsRefreshes);
    m_pendingRefreshes.push_back({device->m_hDevice, device->m_wScannerID, lib});
    return 0;
}

void CVellicor::SettleRefreshedTopology() {
    CEventHandler* hub = g_pEventHandler;
    std::vector<PendingRefresh> pending;
    {
        std::lock_guard refreshes(m_crsRefreshes);
        pending.swap(m_pendingRefreshes);
    }
    if (hub == nullptr || pending.empty()) return;
    for (const PendingRefresh& refresh : pending) {
        auto request = std::make_unique<CommandRequest>();
        std::memset(request.get(), 0, sizeof(CommandRequest));
        request->nOpcode = REFRESH_TOPOLOGY;
        request->byMode = CMD_MODE_SYNC;
        auto response = std::make_unique<CommandResponse>();
        std::memset(response.get(), 0, sizeof(CommandResponse));
        VX_LOG_DEBUG(
            "GetCascadScanners: Calling REFRESH_TOPOLOGY of Scanner ID = {} through {} COM lib ",
            refresh.id, refresh.lib->m_strFriendlyName);
        const int result =
            refresh.lib->m_pfnSendCommand(refresh.hDevice, request.get(), response.get());
        VX_LOG_DEBUG("GetCascadScanners: Calling REFRESH_TOPOLOGY returns {}", result);
    }
    // What the refreshes posted is in the device list before the caller reads it.
    hub->SettleDeviceChanges(kSettleTopologyMs);
}

void CVellicor::SettleDeviceChanges() {
    if (CEventHandler* hub = g_pEventHandler) hub->SettleDeviceChanges(kSettleTopologyMs);
}

// ---- Scanner types ------------------------------------------------------------------------

int CVellicor::IsScannerTypeExcluded(const std::string& hostType, uint8_t noManagementData) {
    if (hostType.empty()) return 1;
    int32_t code = HostTypeCodeFromName(hostType.c_str());
    if (code == SCANNER_TYPES_VIRTUAL) code = SCANNER_TYPES_UNKNOWN;
    std::lock_guard lock(m_crsTypes);
    for (int16_t i = 0; i < m_nScannerTypeCount; ++i) {
        const int16_t type = m_sScannerTypes[i];
        switch (type) {
            case SCANNER_TYPES_ALL:
                return 0;
            case 4:  // USBIBMHID scanners with management data
                if (code == SCANNER_TYPES_IBMHID && noManagementData == 0) return 0;
                break;
            case 5:  // MERAK and SSI scanners
                if (code == SCANNER_TYPES_MERAK || code == SCANNER_TYPES_SSI) return 0;
                break;
            case SCANNER_TYPES_IBMHID:  // also the IBM hand-held scanners in OPOS mode
                if (code == SCANNER_TYPES_IBMHID || code == SCANNER_TYPES_OPOS) return 0;
                break;
            case SCANNER_TYPES_VIRTUAL:
                break;
            default:
                if (code == type) return 0;
                break;
        }
    }
    return 1;
}

bool CVellicor::AdmitsScannerType(int32_t scannerType) const {
    std::lock_guard lock(m_crsTypes);
    if (m_nScannerTypeCount > 0 && m_sScannerTypes[0] == SCANNER_TYPES_ALL) return true;
    for (int16_t i = 0; i < m_nScannerTypeCount; ++i) {
        if (m_sScannerTypes[i] == scannerType) return true;
        if (scannerType == SCANNER_TYPES_OPOS && m_sScannerTypes[i] == SCANNER_TYPES_IBMHID)
            return true;
    }
    return false;
}

// ---- Event ring and client-event thread -----------------------------------------------------

bool CVellicor::PushEvent(CClientEventData* event) {
    if (event == nullptr) return false;
    const uint32_t needed = event->sKind == POS_EVT_BAR ? 2 : 1;
    bool stored = false;
    {
        std::lock_guard lock(m_crsClientEvents);
        if (m_cbClientEvents.get_countFree() >= needed) {
            m_cbClientEvents.WriteItem(event);
            stored = true;
        }
        SetEvent(m_hEventDataReady);
    }
    if (!stored) delete event;
    return stored;
}

uint32_t CVellicor::PendingEvents() {
    std::lock_guard lock(m_crsClientEvents);
    return m_cbClientEvents.get_countUsed();
}

DWORD CVellicor::ThreadProc_ClientEvent(LPVOID param) {
    auto* client = static_cast<CVellicor*>(param);
    // Its own handling of each event is bounded; the client's sink calls and formatting
    // script are the client's time (InClientsTime).
    plat::watch_handling("a client's event thread");
    client->ClientEventLoop();
    plat::unwatch_handling();
    if (client->m_threadState.exchange(ThreadState::Ended) == ThreadState::LeftToThread) {
        VX_LOG_INFO("ThreadProc_ClientEvent of {} has ended; the object left to it goes",
                    fmt::ptr(client));
        client->Destroy();
    }
    return 0;
}

std::unique_ptr<CClientEventData> CVellicor::TakeEvent() {
    VX_LOG_INFO(
        "ThreadProc_ClientEvent of {} has received an event. Waiting for accessing Circular "
        "buffer",
        fmt::ptr(this));
    std::unique_ptr<CClientEventData> event;
    {
        // The raisers push under this lock: it is not held over the thread's lines.
        std::lock_guard lock(m_crsClientEvents);
        if (m_cbClientEvents.get_countUsed() > 0) {
            event.reset(m_cbClientEvents.ReadItem());
            if (plat::trace::on()) {
                plat::trace::set_current(reinterpret_cast<uintptr_t>(event.get()));
                plat::trace::mark(plat::trace::Point::event_take, plat::trace::current());
            }
        }
    }
    if (event)
        VX_LOG_INFO(
            "ThreadProc_ClientEvent of {} has read a event from Circular buffer and take a copy",
            fmt::ptr(this));
    VX_LOG_INFO("ThreadProc_ClientEvent of {} has completed accessing Circular buffer",
                fmt::ptr(this));
    return event;
}

void CVellicor::ClientEventLoop() {
    // The exit comes first: a wait returns the lowest signalled index, so an object that
    // goes waits for the event being fired only, never for what its ring still holds.
    const HANDLE handles[2] = {m_hEventExit, m_hEventDataReady};
    for (;;) {
        VX_LOG_INFO("ThreadProc_ClientEvent of {} is waiting for events", fmt::ptr(this));
        const DWORD wait = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        if (wait == WAIT_OBJECT_0) {
            VX_LOG_INFO("ThreadProc_ClientEvent of {} has received the exit event", fmt::ptr(this));
            return;
        }
        if (wait == WAIT_ABANDONED_0 || wait == WAIT_ABANDONED_0 + 1) {
            VX_LOG_INFO("ThreadProc_ClientEvent of {} has WAIT_ABANDONED", fmt::ptr(this));
            return;
        }
        if (wait == WAIT_FAILED) {
            VX_LOG_INFO("ThreadProc_ClientEvent of {} has WAIT_FAILED with GetLastError of {}",
                        fmt::ptr(this), GetLastError());
            return;
        }
        if (wait != WAIT_OBJECT_0 + 1) continue;

        const plat::HandlingTimer timer("an event of the client's ring");
        if (std::unique_ptr<CClientEventData> event = TakeEvent()) FireRingEvent(*event);

        bool empty = false;
        {
            std::lock_guard lock(m_crsClientEvents);
            empty = m_cbClientEvents.get_countUsed() == 0;
            if (empty) ResetEvent(m_hEventDataReady);
        }
        if (empty)
            VX_LOG_INFO("ThreadProc_ClientEvent of {}  Circular buffer is empty", fmt::ptr(this));
    }
}

namespace {

// A call whose time is the client's, not the event thread's own handling: a sink call, the
// client's formatting script (bounded apart).
template <class Call>
auto InClientsTime(Call call) {
    const plat::UntimedHandling clients;
    return call();
}

}  // namespace

void CVellicor::FireRingEvent(CClientEventData& event) {
    const auto type = static_cast<SHORT>(event.wEventType);
    switch (event.sKind) {
        case POS_EVT_PNP:
            VX_LOG_INFO("ThreadProc_ClientEvent of {}  is sending PnP event", fmt::ptr(this));
            InClientsTime([&] { return PNPEvent(type, &event.bstrXml); });
            break;
        case POS_EVT_BAR: {
            CEventHandler* hub = g_pEventHandler;
            if (event.pLabel && hub != nullptr) {
                std::u16string text = event.pText
                                          ? *event.pText
                                          : std::u16string(event.bstrXml ? event.bstrXml : u"",
                                                           SysStringLen(event.bstrXml));
                InClientsTime([&] { hub->FormatBarcodeLabel(this, *event.pLabel, text); });
                SysFreeString(event.bstrXml);
                event.bstrXml = plat::alloc_bstr(text);
            } else if (event.pText && event.bstrXml == nullptr) {
                event.bstrXml = plat::alloc_bstr(*event.pText);
            }
            event.pText.reset();
            VX_LOG_INFO("ThreadProc_ClientEvent of {}  is sending bar code event ", fmt::ptr(this));
            const HRESULT hr = InClientsTime([&] { return BarcodeEvent(type, &event.bstrXml); });
            if (hub != nullptr) hub->IsLiveClient(hr, this);
            break;
        }
        case POS_EVT_NOTIFICATION:
            VX_LOG_INFO("ThreadProc_ClientEvent of {}  is sending notification event ",
                        fmt::ptr(this));
            InClientsTime([&] { return ScannerNotificationEvent(type, &event.bstrXml); });
            break;
        case POS_EVT_PROG_BAR:
            VX_LOG_INFO("ThreadProc_ClientEvent of {}  is sending parameter bar code event ",
                        fmt::ptr(this));
            InClientsTime([&] {
                return ParameterBarcode(type, event.nSize, static_cast<SHORT>(event.wFormat),
                                        &event.vData, &event.bstrXml);
            });
            break;
        case POS_EVT_ISO15434:
            InClientsTime([&] {
                return BinaryDataEvent(type, event.nSize, static_cast<SHORT>(event.wFormat),
                                       &event.vData, &event.bstrXml);
            });
            break;
        case POS_EVT_IMG:
        case POS_EVT_VDO:
        case POS_EVT_CMD:
        case POS_EVT_RMD: {
            // A client whose sink fails these loses its subscription and its claims.
            const HRESULT hr = InClientsTime([&] {
                switch (event.sKind) {
                    case POS_EVT_IMG:
                        return ImageEvent(type, event.nSize, static_cast<SHORT>(event.wFormat),
                                          &event.vData, &event.bstrXml);
                    case POS_EVT_VDO:
                        return VideoEvent(type, event.nSize, &event.vData, &event.bstrXml);
                    case POS_EVT_CMD:
                        return CommandResponseEvent(type, &event.bstrXml);
                    default:
                        return ScanRMDEvent(type, &event.bstrXml);
                }
            });
            if (CEventHandler* hub = g_pEventHandler; hub != nullptr && FAILED(hr))
                hub->IsLiveClient(hr, this);
            break;
        }
        default:
            break;
    }
}

// ---- CClientRefs ------------------------------------------------------------------------

CClientRefs::~CClientRefs() {
    for (CVellicor* client : m_clients) client->Release();
}

void CClientRefs::Take(CVellicor* const* clients, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        if (clients[i] != nullptr && clients[i]->TryAddRef()) m_clients.push_back(clients[i]);
    }
}
