// The two event providers: CEventProv, the source of "WexleyDiscoveryEvent" (a scanner
// arrived or left), and CFwupEventProv, the source of "WexleyFirmwareUpdateEvent" (one
// step of a firmware update). WMI initialises a provider (it fetches its event class),
// asks whether a consumer may subscribe (AccessCheck) and hands it the sink of its
// consumers (ProvideEvents); each entry point first passes the impersonation gate, which
// refuses a client below the impersonate level with WBEM_E_ACCESS_DENIED.
//
// Each provider object has an event thread of its own, started by its first
// ProvideEvents and ended by its destruction, and shares one CEventThreadSlot with it.
// The service's event sink hands a record to the kind's taker, the newest thread that
// has published itself, without waiting for WMI: a discovery record as the thread
// message WM_DISCOVERY_EVENT, a firmware-update record into the slot's own queue. A
// thread withdraws itself before it fires what is left in its inbox, so every record
// handed to it is fired into its own provider's sink and none after its end.
//
// Locks: a slot's m_csStart is held over a start or a stop (the join included); the
// takers' lock, shared by senders while they hand over, is taken by a thread alone as
// it publishes or withdraws itself; a slot's m_cs only for a copy of its two pointers.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "ComBoundary.h"
#include "EventRecords.h"
#include "FwupEventQueue.h"
#include "Impersonation.h"
#include "ModuleLock.h"
#include "VariantHolder.h"
#include "platform/comobject.h"
#include "platform/kernel.h"
#include "platform/wbem.h"

// The thread message that carries a CDiscoveryEventRecord (wParam) to the discovery thread.
inline constexpr UINT WM_DISCOVERY_EVENT = 0x8002;  // WM_APP + 2

// One provider object's event thread and what the two share.
class CEventThreadSlot : public std::enable_shared_from_this<CEventThreadSlot> {
public:
    // How the thread is woken to look at its stop flag.
    using Wake = void (*)(CEventThreadSlot& slot);
    CEventThreadSlot(LPTHREAD_START_ROUTINE proc, Wake wake);
    ~CEventThreadSlot();
    CEventThreadSlot(const CEventThreadSlot&) = delete;
    CEventThreadSlot& operator=(const CEventThreadSlot&) = delete;

    // Starts the thread unless it has been started, and waits until it takes records:
    // S_OK, or WBEM_E_PROVIDER_FAILURE when it cannot be started (the next call tries
    // again).
    HRESULT Start();
    // Sets the stop flag, wakes the thread and joins it (bounded); nothing when it was
    // never started. A thread that does not end in time keeps the slot alive itself.
    void Stop();
    DWORD ThreadId() const { return m_dwThreadId; }

    plat::com::ComPtr<IWbemClassObject> EventClass() const;
    plat::com::ComPtr<IWbemObjectSink> Sink() const;

    mutable std::mutex m_cs;  // the two pointers below
    plat::com::ComPtr<IWbemClassObject> m_pEventClass;
    plat::com::ComPtr<IWbemObjectSink> m_pSink;  // the first sink; never replaced
    std::atomic<bool> m_bStopThread{false};
    HANDLE m_hStop;                 // manual-reset, set with the stop flag
    HANDLE m_hWake;                 // auto-reset, set once per record queued
    HANDLE m_hReady;                // manual-reset, set once the thread takes records
    CFwupEventQueue m_fwupRecords;  // the firmware-update records handed to this thread

private:
    const LPTHREAD_START_ROUTINE m_proc;
    const Wake m_wake;
    std::mutex m_csStart;
    HANDLE m_hThread = nullptr;
    std::atomic<DWORD> m_dwThreadId{0};
};

// The threads of one kind that take records, the newest last.
class CEventTakers {
public:
    void Publish(std::shared_ptr<CEventThreadSlot> slot);
    // Once it returns, no sender is handing over to slot, and none will.
    void Withdraw(const CEventThreadSlot& slot);
    // Calls hand(taker) for the newest taker, under a shared hold; false when none.
    template <class Hand>
    bool HandOver(Hand hand) {
        std::shared_lock lock(m_cs);
        if (m_takers.empty()) return false;
        hand(*m_takers.back());
        return true;
    }
    std::size_t Count() const;

private:
    mutable std::shared_mutex m_cs;
    std::vector<std::shared_ptr<CEventThreadSlot>> m_takers;
};

CEventTakers& DiscoveryTakers();
CEventTakers& FwupEventTakers();
std::shared_ptr<CEventThreadSlot> NewDiscoveryThreadSlot();
std::shared_ptr<CEventThreadSlot> NewFwupEventThreadSlot();

// The entry points both providers share. Derived names its event class (kEventClass)
// and makes its thread's slot (NewSlot()).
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
    CEventProviderImpl() : m_slot(Derived::NewSlot()) {}
    ~CEventProviderImpl() override {
        NoThrow([&] { m_slot->Stop(); });
    }

private:
    CModuleLock m_moduleLock;
    std::mutex m_cs;  // the namespace and the holder
    plat::com::ComPtr<IWbemServices> m_pNamespace;
    std::unique_ptr<CExtendedStatusHolder> m_pExtendedStatus;
    std::shared_ptr<CEventThreadSlot> m_slot;
};

class CEventProv final : public CEventProviderImpl<CEventProv> {
public:
    static constexpr const char16_t* kEventClass = u"WexleyDiscoveryEvent";
    static std::shared_ptr<CEventThreadSlot> NewSlot() { return NewDiscoveryThreadSlot(); }
    // Fires one record into the slot's sink and deletes it; the HRESULT of the last
    // call made.
    static HRESULT FireDiscoveryEvent(const CEventThreadSlot& slot,
                                      std::unique_ptr<CDiscoveryEventRecord> record);
};

class CFwupEventProv final : public CEventProviderImpl<CFwupEventProv> {
public:
    static constexpr const char16_t* kEventClass = u"WexleyFirmwareUpdateEvent";
    static std::shared_ptr<CEventThreadSlot> NewSlot() { return NewFwupEventThreadSlot(); }
    static HRESULT FireEvent(const CEventThreadSlot& slot,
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
        if (m_slot->EventClass()) {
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
            std::lock_guard lock(m_slot->m_cs);
            if (!m_slot->m_pEventClass) m_slot->m_pEventClass = std::move(eventClass);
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
            std::lock_guard lock(m_slot->m_cs);
            if (!m_slot->m_pSink) m_slot->m_pSink = plat::com::ComPtr(pSink);
        }
        hr = m_slot->Start();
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
