// CVellicorProxy: the process's proxy, the connection to the service and the session.
#include "VellicorProxy.h"

#include <array>
#include <string>

#include "ComBoundary.h"
#include "VariantHolder.h"
#include "VellicorEventSink.h"
#include "WexleyLog.h"
#include "opcodes.h"
#include "platform/kernel.h"
#include "platform/oleauto.h"

namespace {

using plat::com::ComPtr;

constexpr int kCreateTries = 4;
constexpr DWORD kCreatePauseMs = 3000;
// The scanner types of the provider's session: no scanner in keyboard mode (8).
constexpr std::array<SHORT, 5> kSessionTypes = {6, 2, 3, 9, 11};
// Three events: barcode (1), remote management (8), plug and play (16).
constexpr const char16_t* kEventRegistration =
    u"<inArgs><cmdArgs><arg-int>3</arg-int><arg-int>1,8,16</arg-int></cmdArgs></inArgs>";

}  // namespace

CVellicorProxy* CVellicorProxy::GetInstance() {
    static CVellicorProxy proxy;
    return &proxy;
}

CVellicorProxy::CVellicorProxy() {
    RegisterVellicorInterfaces();
    RegisterVellicorEventSinkInterface();
    std::lock_guard lock(s_csScannerID);
    s_mapScannerID.clear();
}

CVellicorProxy::~CVellicorProxy() {
    // Events reach the sink on the service's threads: it leaves the service before the
    // proxy and the maps it writes go.
    NoThrow([&] { UnInitialize(); });
}

// ---- Connection -------------------------------------------------------------------------

bool CVellicorProxy::IsServiceGone(HRESULT hr) {
    return hr == RPC_E_DISCONNECTED || hr == RPC_E_SERVER_DIED || hr == CO_E_OBJNOTCONNECTED;
}

ComPtr<IVellicor> CVellicorProxy::Service() const {
    std::lock_guard lock(m_csState);
    return m_pVellicor;
}

bool CVellicorProxy::IsLogicalDeviceOpen() const {
    std::lock_guard lock(m_csState);
    return m_bLogicalDeviceOpen;
}

void CVellicorProxy::ServiceLost(IVellicor* service) {
    ComPtr<IVellicor> gone;
    ComPtr<IVellicorEventSink> sink;
    {
        std::lock_guard lock(m_csState);
        if (!service || m_pVellicor.get() != service) return;
        gone = std::move(m_pVellicor);
        sink = std::move(m_pEventSink);
        m_bLogicalDeviceOpen = false;
        m_bConnectionLost = true;
    }
    {
        // The ids were the service's; a service that comes back gives out its own.
        std::lock_guard lock(s_csScannerID);
        s_mapScannerID.clear();
    }
    WEXLEY_ERROR("CVellicorProxy::ServiceLost",
                 "Connection to the service lost; it is made again at the next discovery");
}

bool CVellicorProxy::Initialize() {
    std::lock_guard connect(m_csConnect);
    return InitializeLocked();
}

bool CVellicorProxy::InitializeLocked() {
    ComPtr<IVellicor> service;
    {
        std::lock_guard lock(m_csState);
        // Connected only with the sink advised: a sink that failed is made again.
        if (m_pVellicor && m_pEventSink) return true;
        service = m_pVellicor;
    }
    for (int attempt = 1; !service; ++attempt) {
        const HRESULT hr = CoCreateInstance(CLSID_Vellicor, nullptr, CLSCTX_ALL, IID_IVellicor,
                                            service.put_void());
        if (SUCCEEDED(hr) && service) break;
        service.reset();
        WEXLEY_ERROR("CVellicorProxy::Initialize", "Failed to create Vellicor Instance");
        if (attempt == kCreateTries) return false;
        Sleep(kCreatePauseMs);
    }
    {
        std::lock_guard lock(m_csState);
        m_pVellicor = service;
        m_bConnectionLost = false;
    }
    ComPtr<IVellicorEventSink> sink;
    if (auto* object = new (std::nothrow) CVellicorEventSink) {
        object->QueryInterface(IID_IVellicorEventSink, sink.put_void());
        object->Release();
    }
    if (!sink) {
        WEXLEY_ERROR("CVellicorProxy::Initialize", "Failed to create VellicorEventSink Instance");
        return false;
    }
    const HRESULT hr = sink->BecomeSink(service.get());
    if (FAILED(hr)) {
        if (IsServiceGone(hr)) ServiceLost(service.get());
        WEXLEY_ERROR("CVellicorProxy::Initialize",
                     "Failed to establish VellicorEventSink as a sink");
        return false;
    }
    std::lock_guard lock(m_csState);
    m_pEventSink = std::move(sink);
    return true;
}

bool CVellicorProxy::UnInitialize() {
    std::lock_guard connect(m_csConnect);
    if (!Service()) {
        std::lock_guard lock(m_csState);
        m_bConnectionLost = false;
        return true;
    }
    // The session goes first: the service would close it anyway when its object goes.
    CloseLogicalDeviceLocked();
    ComPtr<IVellicorEventSink> sink;
    ComPtr<IVellicor> service;
    {
        std::lock_guard lock(m_csState);
        sink = m_pEventSink;
        service = m_pVellicor;
    }
    if (sink) {
        const HRESULT hr = sink->UnBecomeSink();
        if (FAILED(hr) && IsServiceGone(hr)) {
            ServiceLost(service.get());
        } else if (FAILED(hr)) {
            WEXLEY_ERROR("CVellicorProxy::UnInitialize",
                         "Failed to unestablish VellicorEventSink as a sink");
            return false;
        }
    }
    {
        std::lock_guard lock(m_csState);
        sink = std::move(m_pEventSink);
        service = std::move(m_pVellicor);
        m_bLogicalDeviceOpen = false;
        m_bConnectionLost = false;
    }
    sink.reset();  // the sink first, then the service's object
    service.reset();
    return true;
}

bool CVellicorProxy::OpenLogicalDevice(std::u16string_view) {
    std::lock_guard connect(m_csConnect);
    bool lost = false;
    {
        std::lock_guard lock(m_csState);
        if (m_bLogicalDeviceOpen) return true;
        lost = !m_pVellicor && m_bConnectionLost;
        if (!m_pVellicor && !lost) {
            WEXLEY_ERROR("CVellicorProxy::OpenLogicalDevice", "Vellicor COM instance null");
            return false;
        }
    }
    if (lost && !InitializeLocked()) return false;
    return OpenLogicalDeviceLocked();
}

bool CVellicorProxy::OpenLogicalDeviceLocked() {
    const ComPtr<IVellicor> service = Service();
    if (!service) return false;
    const OwnedSafeArray types(SafeArrayCreateVector(VT_I2, 0, kSessionTypes.size()));
    if (!types) throw _com_error(E_OUTOFMEMORY);
    for (LONG i = 0; i < static_cast<LONG>(kSessionTypes.size()); ++i) {
        SHORT type = kSessionTypes[static_cast<std::size_t>(i)];
        SafeArrayPutElement(types.get(), &i, &type);
    }
    LONG status = -1;
    const HRESULT hr =
        service->Open(0, types.get(), static_cast<SHORT>(kSessionTypes.size()), &status);
    if (IsServiceGone(hr)) {
        ServiceLost(service.get());
        return false;
    }
    if (status != 0) return false;
    {
        std::lock_guard lock(m_csState);
        m_bLogicalDeviceOpen = true;
    }
    // A session that would receive no event is no session of the provider's.
    if (!RegisterForEvents()) {
        CloseLogicalDeviceLocked();
        return false;
    }
    return true;
}

bool CVellicorProxy::CloseLogicalDevice() {
    std::lock_guard connect(m_csConnect);
    return CloseLogicalDeviceLocked();
}

bool CVellicorProxy::CloseLogicalDeviceLocked() {
    ComPtr<IVellicor> service;
    {
        std::lock_guard lock(m_csState);
        if (!m_bLogicalDeviceOpen) return true;
        service = m_pVellicor;
    }
    UnRegisterForEvents();
    LONG status = -1;
    HRESULT hr = service ? service->Close(0, &status) : E_POINTER;
    if (IsServiceGone(hr)) ServiceLost(service.get());
    {
        std::lock_guard lock(m_csState);
        m_bLogicalDeviceOpen = false;
    }
    if (status == 0) return true;
    WEXLEY_ERROR("CVellicorProxy::CloseLogicalDevice",
                 "Vellicor Close failed. Return status: ", static_cast<int32_t>(status));
    return false;
}

bool CVellicorProxy::Reconnect() {
    std::lock_guard connect(m_csConnect);
    {
        std::lock_guard lock(m_csState);
        if (m_pVellicor) return true;
        if (!m_bConnectionLost) return false;
    }
    return InitializeLocked() && OpenLogicalDeviceLocked();
}

bool CVellicorProxy::RegisterForEvents() {
    return SendEventRegistration(REGISTER_FOR_EVENTS);
}

bool CVellicorProxy::UnRegisterForEvents() {
    return SendEventRegistration(UNREGISTER_FOR_EVENTS);
}

bool CVellicorProxy::SendEventRegistration(int32_t opcode) {
    const bool registering = opcode == REGISTER_FOR_EVENTS;
    const char* function =
        registering ? "CVellicorProxy::RegisterForEvents" : "CVellicorProxy::UnRegisterForEvents";
    const std::u16string request = kEventRegistration;
    if (registering && DataLineEnabled(LogArea::RegisterForEvents))
        WriteDataLine(function, "ExecCommand REGISTER_FOR_EVENTS, input: ", request);
    LONG status = -1;
    Exec(opcode, request, nullptr, status);
    if (status == 0) return true;
    WEXLEY_ERROR(function, "ExecCommand ", registering ? "REGISTER" : "UNREGISTER",
                 "_FOR_EVENTS Failed. Status = ", static_cast<int32_t>(status));
    if (registering && DataLineEnabled(LogArea::FailedCommands))
        WriteDataLine(function, "ExecCommand REGISTER_FOR_EVENTS, input: ", request);
    return false;
}

HRESULT CVellicorProxy::Exec(int32_t opcode, const std::u16string& request, _bstr_t* reply,
                             LONG& status) {
    const ComPtr<IVellicor> service = Service();
    if (!service) return E_POINTER;
    _bstr_t in{std::u16string_view(request)};
    OwnedBstr ownedIn(in.Detach());
    BSTR inXml = ownedIn.get();
    BSTR outXml = nullptr;
    const HRESULT hr = service->ExecCommand(opcode, &inXml, &outXml, &status);
    if (inXml != ownedIn.get()) {  // the service's string now
        static_cast<void>(ownedIn.release());
        ownedIn.reset(inXml);
    }
    _bstr_t out(outXml, false);  // freed here unless the caller takes it
    if (reply) *reply = out;
    if (IsServiceGone(hr)) ServiceLost(service.get());
    // A call that failed reports no success, whatever the status holds.
    if (FAILED(hr) && status == 0) status = -1;
    return hr;
}
