// The two event providers: CEventProv, the source of "WexleyDiscoveryEvent" (a scanner
// arrived or left), and CFwupEventProv, the source of "WexleyFirmwareUpdateEvent" (one
// step of a firmware update). WMI initialises a provider (it fetches its event class),
// asks whether a consumer may subscribe (AccessCheck) and hands it the sink of its
// consumers (ProvideEvents); each entry point first passes the impersonation gate, which
// refuses a client below the impersonate level with WBEM_E_ACCESS_DENIED.
//
// Delivery. Each kind has at most one event thread in the process. The first
// ProvideEvents that finds none starts it for its provider object; the thread fires into
// that object's first sink, and that object's destruction ends it. The event sink of the
// service hands events over without waiting for WMI: discovery records as the thread
// message WM_DISCOVERY_EVENT, firmware-update records through CFwupEventQueue and one
// signal of the module's notifier per record. Records reach a thread only while its id
// is published: a thread publishes its id once it can take events, and its stop
// withdraws the id before it wakes the thread, so that every record handed over before
// is fired and none is handed over after. A thread that ends by itself withdraws its id
// too, and each thread fires what is left in its queue once its id is withdrawn. A record
// that cannot be handed over is deleted by the sender.
//
// Lifetime. A provider and its thread share one EventThreadContext: the event class, the
// first sink and the stop flag. The destruction sets the flag, wakes the thread and
// joins it (bounded); only then does the provider let go of the context, so that no
// event reaches a sink after the provider released it. A thread that does not end in
// time keeps the context (and with it the sink) alive itself.
//
// Locks, in the order they are taken: a thread slot's m_csStart (starting and stopping),
// then its m_csPost (publishing the id: senders hold it shared while they hand over);
// a context's m_cs is held only for a copy or a change of its two pointers.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "ComBoundary.h"
#include "EventRecords.h"
#include "Impersonation.h"
#include "ModuleLock.h"
#include "VariantHolder.h"
#include "platform/comobject.h"
#include "platform/kernel.h"
#include "platform/wbem.h"

// The thread message that carries a CDiscoveryEventRecord (wParam) to the discovery thread.
inline constexpr UINT WM_DISCOVERY_EVENT = 0x8002;  // WM_APP + 2

// What a provider shares with its event thread.
struct EventThreadContext {
    EventThreadContext();
    ~EventThreadContext();
    EventThreadContext(const EventThreadContext&) = delete;
    EventThreadContext& operator=(const EventThreadContext&) = delete;

    plat::com::ComPtr<IWbemClassObject> EventClass() const;
    plat::com::ComPtr<IWbemObjectSink> Sink() const;

    mutable std::mutex m_cs;
    plat::com::ComPtr<IWbemClassObject> m_pEventClass;
    plat::com::ComPtr<IWbemObjectSink> m_pSink;  // the first sink; never replaced
    std::atomic<bool> m_bStopThread{false};
    HANDLE m_hReady;  // manual-reset: the thread can take events
};

// The module's one event thread of a kind.
class CEventThreadSlot {
public:
    using Wake = void (*)(DWORD threadId);
    CEventThreadSlot(LPTHREAD_START_ROUTINE proc, Wake wake) : m_proc(proc), m_wake(wake) {}
    CEventThreadSlot(const CEventThreadSlot&) = delete;
    CEventThreadSlot& operator=(const CEventThreadSlot&) = delete;

    // Starts the thread for owner unless one has been started: S_OK, or
    // WBEM_E_PROVIDER_FAILURE when it cannot be started (the next call tries again).
    HRESULT Start(const void* owner, const std::shared_ptr<EventThreadContext>& context);
    // When owner's call started the thread: withdraws its id, sets the stop flag, wakes
    // the thread and joins it. Nothing otherwise.
    void Stop(const void* owner, EventThreadContext& context);
    // The id of the running thread, 0 when none takes events. Senders read it and hand
    // over under a shared hold of PostLock.
    DWORD ThreadId() const { return m_dwThreadId.load(); }
    // Called by the thread as it ends: withdraws its id if it is still the published one,
    // and waits for a sender that is handing over to it.
    void Withdraw(DWORD threadId);
    std::shared_mutex& PostLock() { return m_csPost; }
    bool Running() const;

private:
    const LPTHREAD_START_ROUTINE m_proc;
    const Wake m_wake;
    mutable std::mutex m_csStart;
    std::shared_mutex m_csPost;
    HANDLE m_hThread = nullptr;
    DWORD m_dwStartedId = 0;
    const void* m_pOwner = nullptr;
    std::atomic<DWORD> m_dwThreadId{0};
    DWORD m_dwEndedId = 0;  // the last thread that withdrew itself (under m_csPost)
};

CEventThreadSlot& DiscoveryThread();
CEventThreadSlot& FwupEventThread();
// Wakes the firmware-update event thread: one signal per queued record.
void NotifyFwupEventThread();

// The entry points both providers share. Derived names its event class (kEventClass)
// and its thread slot (Slot()).
template <class Derived>
class CEventProviderImpl : public plat::com::Object<Derived, IWbemEventProvider,
                                                    IWbemEventProviderSecurity, IWbemProviderInit> {
public:
    // A repeated call answers WBEM_S_INITIALIZED through the init sink at once.
    HRESULT Initialize(LPWSTR, LONG, LPWSTR, LPWSTR, IWbemServices* pNamespace, IWbemContext* pCtx,
                       IWbemProviderInitSink* pInitSink) override;
    HRESULT ProvideEvents(IWbemObjectSink* pSink, LONG lFlags) override;
    // Granted when the client passes the gate and WMI's query object can be made for it.
    HRESULT AccessCheck(WBEM_CWSTR, WBEM_CWSTR, LONG, const BYTE*) override;

    // Creation as the registration export and the class factory make it.
    static HRESULT CreateInstance(REFIID riid, void** ppv);

protected:
    CEventProviderImpl() : m_context(std::make_shared<EventThreadContext>()) {}
    ~CEventProviderImpl() override {
        NoThrow([&] { Derived::Slot().Stop(this, *m_context); });
    }

private:
    CModuleLock m_moduleLock;
    std::mutex m_cs;  // the namespace and the holder
    plat::com::ComPtr<IWbemServices> m_pNamespace;
    std::unique_ptr<CExtendedStatusHolder> m_pExtendedStatus;
    std::shared_ptr<EventThreadContext> m_context;
};

class CEventProv final : public CEventProviderImpl<CEventProv> {
public:
    static constexpr const char16_t* kEventClass = u"WexleyDiscoveryEvent";
    static CEventThreadSlot& Slot() { return DiscoveryThread(); }
    // Fires one record into the context's sink and deletes it; the HRESULT of the last
    // call made.
    static HRESULT FireDiscoveryEvent(const EventThreadContext& context,
                                      std::unique_ptr<CDiscoveryEventRecord> record);
};

class CFwupEventProv final : public CEventProviderImpl<CFwupEventProv> {
public:
    static constexpr const char16_t* kEventClass = u"WexleyFirmwareUpdateEvent";
    static CEventThreadSlot& Slot() { return FwupEventThread(); }
    static HRESULT FireEvent(const EventThreadContext& context,
                             std::unique_ptr<CFwUpdateEventRecord> record);
};

// ---- The shared entry points ---------------------------------------------------------

template <class Derived>
HRESULT CEventProviderImpl<Derived>::CreateInstance(REFIID riid, void** ppv) {
    return NoThrow([&]() -> HRESULT {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        Derived* object = new (std::nothrow) Derived();
        if (!object) return E_OUTOFMEMORY;
        const HRESULT hr = object->QueryInterface(riid, ppv);
        object->Release();
        return hr;
    });
}

template <class Derived>
HRESULT CEventProviderImpl<Derived>::Initialize(LPWSTR, LONG, LPWSTR, LPWSTR,
                                                IWbemServices* pNamespace, IWbemContext* pCtx,
                                                IWbemProviderInitSink* pInitSink) {
    return NoThrow([&]() -> HRESULT {
        if (m_context->EventClass()) {
            if (!pInitSink) return WBEM_E_INVALID_PARAMETER;
            return pInitSink->SetStatus(WBEM_S_INITIALIZED, 0);
        }
        ImpersonationGuard guard;
        HRESULT hr = guard.ImpersonateClient();
        if (FAILED(hr)) return hr;
        if (!pNamespace || !pInitSink) return WBEM_E_INVALID_PARAMETER;
        {
            std::lock_guard lock(m_cs);
            if (m_pNamespace.get() != pNamespace) m_pNamespace = plat::com::ComPtr(pNamespace);
        }
        const OwnedBstr path(SysAllocString(Derived::kEventClass));
        if (!path) return E_OUTOFMEMORY;
        plat::com::ComPtr<IWbemClassObject> eventClass;
        hr = pNamespace->GetObject(path.get(), 0, pCtx, eventClass.put(), nullptr);
        if (FAILED(hr)) return hr;
        {
            std::lock_guard lock(m_cs);
            if (!m_pExtendedStatus) {
                m_pExtendedStatus = std::make_unique<CExtendedStatusHolder>(pNamespace, pCtx);
            }
        }
        {
            std::lock_guard lock(m_context->m_cs);
            if (!m_context->m_pEventClass) m_context->m_pEventClass = std::move(eventClass);
        }
        pInitSink->SetStatus(WBEM_S_INITIALIZED, 0);
        return WBEM_S_NO_ERROR;
    });
}

template <class Derived>
HRESULT CEventProviderImpl<Derived>::ProvideEvents(IWbemObjectSink* pSink, LONG) {
    return NoThrow([&]() -> HRESULT {
        ImpersonationGuard guard;
        HRESULT hr = guard.ImpersonateClient();
        if (FAILED(hr)) return hr;
        if (!pSink) return WBEM_E_INVALID_PARAMETER;
        {
            std::lock_guard lock(m_context->m_cs);
            if (!m_context->m_pSink) m_context->m_pSink = plat::com::ComPtr(pSink);
        }
        hr = Derived::Slot().Start(this, m_context);
        pSink->SetStatus(WBEM_STATUS_COMPLETE, hr, nullptr, nullptr);
        return hr;
    });
}

template <class Derived>
HRESULT CEventProviderImpl<Derived>::AccessCheck(WBEM_CWSTR, WBEM_CWSTR, LONG, const BYTE*) {
    return NoThrow([&]() -> HRESULT {
        ImpersonationGuard guard;
        HRESULT hr = guard.ImpersonateClient();
        if (FAILED(hr)) return hr;
        plat::com::ComPtr<IWbemQuery> query;
        return CoCreateInstance(CLSID_WbemQuery, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemQuery,
                                query.put_void());
    });
}
