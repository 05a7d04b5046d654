// The WMI side of the providers' tests: a repository with the provider's classes, sinks
// that record what a provider hands WMI, and a fixture that plays the WMI host in the
// test's process (the registration exports, the provider objects found through their
// registrations, a call context for the client) beside the scripted service.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/comchannel.h"
#include "platform/wmi.h"
#include "proxy_test_support.h"
#include "wexley_exports.h"

namespace wexley_test {

using plat::com::ComPtr;

// Records Indicate and SetStatus; Wait blocks (bounded) until enough objects came.
class RecordingSink final : public plat::com::Object<RecordingSink, IWbemObjectSink> {
public:
    HRESULT Indicate(LONG count, IWbemClassObject** objects) override {
        std::unique_lock lock(m_cs);
        for (LONG i = 0; i < count; ++i) m_objects.emplace_back(objects[i]);
        m_changed.notify_all();
        // A held sink keeps the caller until it is let go (bounded).
        m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return !m_held; });
        return S_OK;
    }
    // Indicate returns only once Let is called.
    void Hold() {
        std::lock_guard lock(m_cs);
        m_held = true;
    }
    void Let() {
        std::lock_guard lock(m_cs);
        m_held = false;
        m_changed.notify_all();
    }
    HRESULT SetStatus(LONG flags, HRESULT result, BSTR, IWbemClassObject*) override {
        std::lock_guard lock(m_cs);
        m_statuses.emplace_back(flags, result);
        m_changed.notify_all();
        return S_OK;
    }
    bool WaitFor(std::size_t count) {
        std::unique_lock lock(m_cs);
        return m_changed.wait_for(lock, std::chrono::seconds(30),
                                  [&] { return m_objects.size() >= count; });
    }
    std::vector<ComPtr<IWbemClassObject>> Objects() const {
        std::lock_guard lock(m_cs);
        return m_objects;
    }
    std::vector<std::pair<LONG, HRESULT>> Statuses() const {
        std::lock_guard lock(m_cs);
        return m_statuses;
    }

private:
    mutable std::mutex m_cs;
    std::condition_variable m_changed;
    std::vector<ComPtr<IWbemClassObject>> m_objects;
    std::vector<std::pair<LONG, HRESULT>> m_statuses;
    bool m_held = false;
};

class InitSink final : public plat::com::Object<InitSink, IWbemProviderInitSink> {
public:
    HRESULT SetStatus(LONG status, LONG) override {
        statuses.push_back(status);
        return S_OK;
    }
    std::vector<LONG> statuses;
};

// A property's value as text ("null" when it has none), number or flag.
inline std::u16string Text(IWbemClassObject* object, const char16_t* name) {
    VARIANT v;
    VariantInit(&v);
    if (FAILED(object->Get(name, 0, &v, nullptr, nullptr))) return u"<missing>";
    std::u16string out = v.vt == VT_BSTR   ? std::u16string(plat::bstr_view(v.bstrVal))
                         : v.vt == VT_NULL ? u"null"
                                           : u"<type>";
    VariantClear(&v);
    return out;
}
inline int64_t Number(IWbemClassObject* object, const char16_t* name) {
    VARIANT v;
    VariantInit(&v);
    if (FAILED(object->Get(name, 0, &v, nullptr, nullptr))) return -1000;
    int64_t out = v.vt == VT_I4 ? v.lVal : v.vt == VT_UI1 ? v.bVal : v.vt == VT_NULL ? -999 : -998;
    VariantClear(&v);
    return out;
}
inline int Flag(IWbemClassObject* object, const char16_t* name) {
    VARIANT v;
    VariantInit(&v);
    if (FAILED(object->Get(name, 0, &v, nullptr, nullptr))) return -1000;
    const int out = v.vt == VT_BOOL ? (v.boolVal ? 1 : 0) : v.vt == VT_NULL ? -1 : -998;
    VariantClear(&v);
    return out;
}

inline BSTR Owned(std::u16string_view text) {
    return plat::alloc_bstr(text);
}

// A VARIANT holding text (VT_BSTR, owned) or a number (any other type); the caller
// clears it.
inline VARIANT MakeVariant(VARTYPE vt, const char16_t* text, LONG number) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    if (vt == VT_BSTR)
        v.bstrVal = Owned(text);
    else
        v.lVal = number;
    return v;
}

// An owned BSTR for a call.
class Text16 {
public:
    explicit Text16(std::u16string_view text) : m_b(plat::alloc_bstr(text)) {}
    ~Text16() { SysFreeString(m_b); }
    Text16(const Text16&) = delete;
    Text16& operator=(const Text16&) = delete;
    operator BSTR() const { return m_b; }

private:
    BSTR m_b;
};

inline std::u16string ScannerPath(std::u16string_view model, std::u16string_view serial) {
    return u"Tessel_BarcodeScanner.PartNumber=\"" + std::u16string(model) + u"\",SerialNumber=\"" +
           std::u16string(serial) + u"\"";
}

class HostTest : public ProxyTest {
protected:
    void SetUp() override {
        ProxyTest::SetUp();
        // Real time: the providers' threads are waited for with the product's bounds.
        plat::set_time_scale(1.0);
        const char* bin = std::getenv("VX_BIN_DIR");
        ASSERT_NE(bin, nullptr);
        std::string error;
        ASSERT_EQ(repository.compile_file(std::filesystem::path(bin) / "Wexley.mof", u"root\\cimv2",
                                          &error),
                  WBEM_S_NO_ERROR)
            << error;
        ns = repository.open_namespace(u"root\\cimv2");
        ASSERT_TRUE(ns);
        ASSERT_EQ(
            repository.get_class(u"root\\cimv2", u"Tessel_BarcodeScanner", scannerClass.put()),
            WBEM_S_NO_ERROR);
        Client(SecurityImpersonation);
    }
    void TearDown() override {
        scope.reset();
        scannerClass.reset();
        ns.reset();
        ProxyTest::TearDown();
    }

    // The calls that follow come from a client allowing this impersonation level.
    void Client(DWORD level) {
        scope.reset();
        scope = std::make_unique<plat::com::CallScope>(plat::com::CallerIdentity{1000, 1000, 4242},
                                                       level);
    }

    // The three registrations, and the provider objects behind them.
    void RegisterAll() {
        ASSERT_EQ(RegisterDecoupledProvider(&instanceRegistrar), S_OK);
        ASSERT_EQ(RegisterDiscoveryEventProvider(&discoveryRegistrar, &discoveryEvents), S_OK);
        ASSERT_EQ(RegisterFwUpdateEventProvider(&firmwareRegistrar, &firmwareEvents), S_OK);
        instances =
            plat::wmi::find_registration(WEXLEY_PROVIDER_SCOPE, WEXLEY_INSTANCE_PROVIDER_NAME)
                .as<IWbemServices>();
        discovery =
            plat::wmi::find_registration(WEXLEY_PROVIDER_SCOPE, WEXLEY_DISCOVERY_PROVIDER_NAME)
                .as<IWbemEventProvider>();
        firmware =
            plat::wmi::find_registration(WEXLEY_PROVIDER_SCOPE, WEXLEY_FWUPDATE_PROVIDER_NAME)
                .as<IWbemEventProvider>();
        ASSERT_TRUE(instances && discovery && firmware);
    }
    // Initialize of every provider, and both event providers subscribed.
    void InitializeAll() {
        auto init = plat::com::make<InitSink>();
        for (IUnknown* p :
             {static_cast<IUnknown*>(instances.get()), static_cast<IUnknown*>(discovery.get()),
              static_cast<IUnknown*>(firmware.get())}) {
            ComPtr<IWbemProviderInit> provider = ComPtr<IUnknown>(p).as<IWbemProviderInit>();
            ASSERT_TRUE(provider);
            ASSERT_EQ(
                provider->Initialize(nullptr, 0, nullptr, nullptr, ns.get(), nullptr, init.get()),
                WBEM_S_NO_ERROR);
        }
        EXPECT_EQ(init->statuses, (std::vector<LONG>{0, 0, 0}));
        for (IWbemEventProvider* p : {discovery.get(), firmware.get()}) {
            EXPECT_EQ(p->QueryInterface(IID_IWbemEventProviderSecurity, nullptr), E_POINTER);
            EXPECT_EQ(ComPtr<IWbemEventProvider>(p).as<IWbemEventProviderSecurity>()->AccessCheck(
                          u"WQL", u"SELECT * FROM WexleyDiscoveryEvent", 0, nullptr),
                      S_OK);
        }
        EXPECT_EQ(discovery->ProvideEvents(discoveryEventSink.get(), 0), S_OK);
        EXPECT_EQ(firmware->ProvideEvents(firmwareEventSink.get(), 0), S_OK);
    }
    // The unregistrations, and WMI letting go of the provider objects.
    void UnregisterAll() {
        instances.reset();
        discovery.reset();
        firmware.reset();
        EXPECT_EQ(UnRegisterDecoupledProvider(std::exchange(instanceRegistrar, nullptr)), S_OK);
        EXPECT_EQ(UnRegisterDiscoveryEventProvider(std::exchange(discoveryRegistrar, nullptr),
                                                   std::exchange(discoveryEvents, nullptr)),
                  S_OK);
        EXPECT_EQ(UnRegisterFwUpdateEventProvider(std::exchange(firmwareRegistrar, nullptr),
                                                  std::exchange(firmwareEvents, nullptr)),
                  S_OK);
    }

    // A method's in-parameters object with one value put, or null.
    ComPtr<IWbemClassObject> InParams(const char16_t* method, const char16_t* name = nullptr,
                                      VARIANT* value = nullptr) {
        ComPtr<IWbemClassObject> in, out, made;
        EXPECT_EQ(scannerClass->GetMethod(method, 0, in.put(), out.put()), WBEM_S_NO_ERROR);
        if (!in) return nullptr;
        EXPECT_EQ(in->SpawnInstance(0, made.put()), WBEM_S_NO_ERROR);
        if (name) {
            EXPECT_EQ(made->Put(name, 0, value, 0), WBEM_S_NO_ERROR);
        }
        return made;
    }
    // Runs a method on a scanner: the call's result and the out-parameters object.
    HRESULT Exec(const std::u16string& path, const char16_t* method, IWbemClassObject* in,
                 ComPtr<IWbemClassObject>* out) {
        auto sink = plat::com::make<RecordingSink>();
        const HRESULT hr =
            instances->ExecMethodAsync(Text16(path), Text16(method), 0, nullptr, in, sink.get());
        const auto objects = sink->Objects();
        if (out && !objects.empty()) *out = objects.front();
        return hr;
    }

    plat::wmi::Repository repository;
    ComPtr<IWbemServices> ns;
    ComPtr<IWbemClassObject> scannerClass;
    std::unique_ptr<plat::com::CallScope> scope;
    IWbemDecoupledRegistrar* instanceRegistrar = nullptr;
    IWbemDecoupledRegistrar* discoveryRegistrar = nullptr;
    IWbemDecoupledRegistrar* firmwareRegistrar = nullptr;
    IWbemDecoupledBasicEventProvider* discoveryEvents = nullptr;
    IWbemDecoupledBasicEventProvider* firmwareEvents = nullptr;
    ComPtr<IWbemServices> instances;
    ComPtr<IWbemEventProvider> discovery, firmware;
    ComPtr<RecordingSink> discoveryEventSink = plat::com::make<RecordingSink>();
    ComPtr<RecordingSink> firmwareEventSink = plat::com::make<RecordingSink>();
};

// The three providers registered and initialised, serving one scanner, M1 S1.
class OneScannerHostTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        AddScanner({7, "M1", "S1"});
        RegisterAll();
        InitializeAll();
    }
    void TearDown() override {
        Client(SecurityImpersonation);
        UnregisterAll();
        HostTest::TearDown();
    }
};

}  // namespace wexley_test
