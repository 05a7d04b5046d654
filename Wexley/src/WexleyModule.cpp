// The module's entry points: the provider registration and unregistration exports that
// the WMI host calls, and the COM server's class objects and unload answer.
//
// The object map has three creatable classes, the event sink and the two event
// providers (only the sink can be made inside an outer object); each has one class factory, made on
// first request and kept in its slot until the module unloads. A factory counts as one lock on the
// module while anybody besides its slot holds it. CInstMethProv has no entry: only its registration
// export makes it.
#include <array>
#include <atomic>
#include <mutex>

#include "ComBoundary.h"
#include "EventProviders.h"
#include "InstMethProv.h"
#include "ModuleLock.h"
#include "VellicorEventSink.h"
#include "VellicorProxy.h"
#include "WexleyLog.h"
#include "wexley_exports.h"

namespace {

using plat::com::ComPtr;

std::atomic<LONG> s_nModuleLocks{0};

// An entry's creation: a new object, inside outer when there is one, asked for riid.
using Creator = HRESULT (*)(IUnknown* outer, REFIID riid, void** ppv);

HRESULT CreateEventSink(IUnknown* outer, REFIID riid, void** ppv) {
    return NoThrow([&]() -> HRESULT {
        RegisterVellicorEventSinkInterface();
        if (outer) return CVellicorEventSink::create_aggregated(outer, riid, ppv);
        auto* object = new (std::nothrow) CVellicorEventSink;
        if (!object) return E_OUTOFMEMORY;
        const HRESULT hr = object->QueryInterface(riid, ppv);
        object->Release();
        return hr;
    });
}

// The classes that refuse an outer object.
template <HRESULT (*Create)(REFIID riid, void** ppv)>
HRESULT CreateAlone(IUnknown* outer, REFIID riid, void** ppv) {
    return outer ? CLASS_E_NOAGGREGATION : Create(riid, ppv);
}

struct ObjectMapEntry {
    const CLSID* clsid;
    Creator create;
};

// In the order in which lookup and registration walk them.
constexpr std::array<ObjectMapEntry, 3> kObjectMap = {{
    {&CLSID_VellicorEventSink, &CreateEventSink},
    {&CLSID_EventProv, &CreateAlone<&CEventProv::CreateInstance>},
    {&CLSID_FwupEventProv, &CreateAlone<&CFwupEventProv::CreateInstance>},
}};

// The class factory of one entry. Its slot holds the first reference; every further one
// holds the module.
class CWexleyClassFactory final : public plat::com::Object<CWexleyClassFactory, IClassFactory> {
public:
    explicit CWexleyClassFactory(Creator create) : m_create(create) {}

    ULONG AddRef() override {
        const ULONG n = Object::AddRef();
        if (n == 2) LockModule();
        return n;
    }
    ULONG Release() override {
        const ULONG n = Object::Release();
        if (n == 1) UnlockModule();
        return n;
    }

    HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override {
        if (!ppvObject) return E_POINTER;
        *ppvObject = nullptr;
        if (pUnkOuter && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
        return m_create(pUnkOuter, riid, ppvObject);
    }
    HRESULT LockServer(BOOL fLock) override {
        if (fLock)
            LockModule();
        else
            UnlockModule();
        return S_OK;
    }

private:
    friend class plat::com::Object<CWexleyClassFactory, IClassFactory>;
    ~CWexleyClassFactory() override = default;
    const Creator m_create;
};

struct FactorySlots {
    std::mutex cs;  // the making of factories
    std::array<ComPtr<IClassFactory>, kObjectMap.size()> slots;
};

FactorySlots& Factories() {
    static FactorySlots factories;
    return factories;
}

// The error records of one registration export, each followed by the HRESULT.
struct RegistrationTexts {
    const char* function;
    const char* registrarFailed;  // WMI's decoupled registrar cannot be made
    const char* createFailed;     // the provider object cannot be made
    const char* registerFailed;   // the registrar refuses it
};

// The frame of every registration: a new Provider registered under name with a new
// decoupled registrar, which *registrar holds afterwards (null again after a failure).
template <class Provider>
HRESULT RegisterWithRegistrar(const RegistrationTexts& text, const char16_t* name,
                              IWbemDecoupledRegistrar** registrar) {
    HRESULT hr = CoCreateInstance(CLSID_WbemDecoupledRegistrar, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IWbemDecoupledRegistrar, reinterpret_cast<void**>(registrar));
    if (FAILED(hr)) {
        WriteErrorLine(__FILE__, __LINE__, text.function, text.registrarFailed, hr);
        return hr;
    }
    IUnknown* provider = nullptr;
    hr = Provider::CreateInstance(IID_IUnknown, reinterpret_cast<void**>(&provider));
    if (FAILED(hr)) {
        WriteErrorLine(__FILE__, __LINE__, text.function, text.createFailed, hr);
        (*registrar)->Release();
        *registrar = nullptr;
        return hr;
    }
    hr =
        (*registrar)->Register(0, nullptr, nullptr, nullptr, WEXLEY_PROVIDER_SCOPE, name, provider);
    provider->Release();
    if (FAILED(hr)) {
        WriteErrorLine(__FILE__, __LINE__, text.function, text.registerFailed, hr);
        (*registrar)->Release();
        *registrar = nullptr;
    }
    return hr;
}

// The frame of the two event-provider registrations: the provider, then its basic event
// provider, whose failure is logged (where asked) but not returned.
template <class Provider>
HRESULT RegisterEventProvider(const RegistrationTexts& text, const char16_t* name,
                              bool logBasicRegisterFailure, IWbemDecoupledRegistrar** registrar,
                              IWbemDecoupledBasicEventProvider** eventProvider) {
    const HRESULT registered = RegisterWithRegistrar<Provider>(text, name, registrar);
    if (FAILED(registered)) return registered;
    const char* function = text.function;
    HRESULT hr = CoCreateInstance(CLSID_WbemDecoupledBasicEventProvider, nullptr,
                                  CLSCTX_INPROC_SERVER, IID_IWbemDecoupledBasicEventProvider,
                                  reinterpret_cast<void**>(eventProvider));
    if (FAILED(hr)) {
        WriteErrorLine(__FILE__, __LINE__, function,
                       "Failed to create WbemDecoupledBasicEventProvider. HRESULT : ", hr);
        *eventProvider = nullptr;
        return registered;
    }
    hr = (*eventProvider)
             ->Register(0, nullptr, nullptr, nullptr, WEXLEY_PROVIDER_SCOPE, name, nullptr);
    if (FAILED(hr)) {
        if (logBasicRegisterFailure)
            WriteErrorLine(__FILE__, __LINE__, function,
                           "Failed to register event provider with decoupled basic event "
                           "provider. HRESULT : ",
                           hr);
        (*eventProvider)->Release();
        *eventProvider = nullptr;
    }
    return registered;
}

// Both event-provider unregistrations: the basic event provider, then the registrar; the
// result of the last UnRegister made. A registrar whose basic event provider is missing
// (its registration failed) is withdrawn all the same.
HRESULT UnRegisterEventProvider(IWbemDecoupledRegistrar* registrar,
                                IWbemDecoupledBasicEventProvider* eventProvider) {
    HRESULT hr = S_OK;
    if (eventProvider) {
        hr = eventProvider->UnRegister();
        eventProvider->Release();
    }
    if (registrar) {
        hr = registrar->UnRegister();
        registrar->Release();
    }
    return hr;
}

}  // namespace

LONG LockModule() {
    return ++s_nModuleLocks;
}

LONG UnlockModule() {
    return --s_nModuleLocks;
}

LONG ModuleLockCount() {
    return s_nModuleLocks.load();
}

extern "C" {

HRESULT RegisterDecoupledProvider(IWbemDecoupledRegistrar** registrar) {
    return NoThrow([&] {
        return RegisterWithRegistrar<CInstMethProv>(
            {"RegisterDecoupledProvider",
             "Failed to create WbemDecoupledRegistrar COM instance. HRESULT = ",
             "Failed to create CInstMethProv COM instance. HRESULT = ",
             "Failed to register CInstMethProv instance with DecoupledRegistrar. HRESULT = "},
            WEXLEY_INSTANCE_PROVIDER_NAME, registrar);
    });
}

HRESULT RegisterDiscoveryEventProvider(IWbemDecoupledRegistrar** registrar,
                                       IWbemDecoupledBasicEventProvider** eventProvider) {
    return NoThrow([&] {
        return RegisterEventProvider<CEventProv>(
            {"RegisterDiscoveryEventProvider",
             "Failed to create WbemDecoupledRegistrar. HRESULT : ",
             "Failed to create CEventProv COM instance. HRESULT: ",
             "Failed to register CEventProv instance with DecoupledRegistrar. HRESULT: "},
            WEXLEY_DISCOVERY_PROVIDER_NAME, true, registrar, eventProvider);
    });
}

HRESULT RegisterFwUpdateEventProvider(IWbemDecoupledRegistrar** registrar,
                                      IWbemDecoupledBasicEventProvider** eventProvider) {
    return NoThrow([&] {
        return RegisterEventProvider<CFwupEventProv>(
            {"RegisterFwUpdateEventProvider", "Failed to create WbemDecoupledRegistrar. HRESULT : ",
             "Failed to create CFwupEventProv COM instance. HRESULT: ",
             "Failed to register CFwupEventProv instance with DecoupledRegistrar. HRESULT: "},
            WEXLEY_FWUPDATE_PROVIDER_NAME, false, registrar, eventProvider);
    });
}

HRESULT UnRegisterDecoupledProvider(IWbemDecoupledRegistrar* registrar) {
    if (!registrar) return S_OK;
    // The session's end is the proxy's; the registration is withdrawn whatever it did.
    NoThrow([] { CVellicorProxy::GetInstance()->CloseLogicalDevice(); });
    const HRESULT hr = registrar->UnRegister();
    registrar->Release();
    return hr;
}

HRESULT UnRegisterDiscoveryEventProvider(IWbemDecoupledRegistrar* registrar,
                                         IWbemDecoupledBasicEventProvider* eventProvider) {
    return UnRegisterEventProvider(registrar, eventProvider);
}

HRESULT UnRegisterFwUpdateEventProvider(IWbemDecoupledRegistrar* registrar,
                                        IWbemDecoupledBasicEventProvider* eventProvider) {
    return UnRegisterEventProvider(registrar, eventProvider);
}

HRESULT DllCanUnloadNow() {
    return ModuleLockCount() == 0 ? S_OK : S_FALSE;
}

HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    for (std::size_t i = 0; i < kObjectMap.size(); ++i) {
        if (*kObjectMap[i].clsid != rclsid) continue;
        FactorySlots& factories = Factories();
        ComPtr<IClassFactory> factory;
        {
            std::lock_guard lock(factories.cs);
            if (!factories.slots[i]) {
                factories.slots[i] = ComPtr<IClassFactory>::attach(
                    new (std::nothrow) CWexleyClassFactory(kObjectMap[i].create));
                if (!factories.slots[i]) return E_OUTOFMEMORY;
            }
            factory = factories.slots[i];
        }
        if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
        *ppv = factory.detach();
        return S_OK;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

}  // extern "C"
