// Behaviours of the providers seen through their COM interfaces, each pinned by one
// case: the class factory of the event sink with an outer object.
#include "DecodeCache.h"
#include "ModuleLock.h"
#include "VellicorEventSink.h"
#include "provider_support.h"

namespace {

using namespace wexley_test;

// An outer object that shows the interfaces of the object it aggregates.
class Outer final : public plat::com::Object<Outer, IUnknown> {
public:
    ComPtr<IUnknown> inner;

private:
    friend class plat::com::Object<Outer, IUnknown>;
    ~Outer() override = default;
    void* query_extra(REFIID riid) override {
        void* p = nullptr;
        if (inner && SUCCEEDED(inner->QueryInterface(riid, &p)))
            static_cast<IUnknown*>(p)->Release();  // the caller's reference comes after
        return p;
    }
};

class Parts : public HostTest {};

// The sink's factory makes a sink inside an outer object: the sink's interfaces answer
// for the outer and count on it, the sink works as one made alone, and it holds the
// module until the outer lets it go. The event providers' factories refuse an outer.
TEST_F(Parts, EventSinkFactoryAggregates) {
    const Scanner scanner{5, "AGG1", "S1"};
    const LONG base = ModuleLockCount();
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(DllGetClassObject(CLSID_VellicorEventSink, IID_IClassFactory, factory.put_void()),
              S_OK);
    const LONG locks = ModuleLockCount();  // the factory held here
    EXPECT_EQ(locks, base + 1);
    auto outer = plat::com::make<Outer>();
    ComPtr<IUnknown> inner;
    EXPECT_EQ(factory->CreateInstance(outer->identity(), IID_IVellicorEventSink, inner.put_void()),
              CLASS_E_NOAGGREGATION);
    EXPECT_FALSE(inner);
    EXPECT_EQ(ModuleLockCount(), locks);
    ASSERT_EQ(factory->CreateInstance(outer->identity(), IID_IUnknown, inner.put_void()), S_OK);
    ASSERT_TRUE(inner);
    EXPECT_NE(inner.get(), outer->identity());
    EXPECT_EQ(ModuleLockCount(), locks + 1);
    outer->inner = std::move(inner);

    auto sink = outer.as<IVellicorEventSink>();
    ASSERT_TRUE(sink);
    ComPtr<IUnknown> identity;
    ASSERT_EQ(sink->QueryInterface(IID_IUnknown, identity.put_void()), S_OK);
    EXPECT_EQ(identity.get(), outer->identity());
    identity.reset();
    const ULONG held = sink->AddRef();
    EXPECT_EQ(outer->AddRef(), held + 1);
    outer->Release();
    sink->Release();

    // Connected, it counts the service's barcodes as the proxy's own sink does.
    ASSERT_EQ(sink->BecomeSink(service.get()), S_OK);
    EXPECT_EQ(service->SinkCount(), 1u);
    ASSERT_EQ(service->Fire(DISPID_BARCODEEVENT, 1, service->Documents().Barcode(scanner, 3, "AB")),
              S_OK);
    const std::u16string key = MakeScannerKey(u"AGG1", u"S1");
    EXPECT_EQ(CDecodeCache::GetInstance()->GetTotalDecodes(key), 1);
    EXPECT_EQ(sink->UnBecomeSink(), S_OK);
    EXPECT_EQ(service->SinkCount(), 0u);
    sink.reset();
    EXPECT_EQ(ModuleLockCount(), locks + 1);
    outer.reset();
    EXPECT_EQ(ModuleLockCount(), locks);

    for (const CLSID* clsid : {&CLSID_EventProv, &CLSID_FwupEventProv}) {
        ComPtr<IClassFactory> providers;
        ASSERT_EQ(DllGetClassObject(*clsid, IID_IClassFactory, providers.put_void()), S_OK);
        auto other = plat::com::make<Outer>();
        EXPECT_EQ(providers->CreateInstance(other->identity(), IID_IUnknown, inner.put_void()),
                  CLASS_E_NOAGGREGATION);
        EXPECT_FALSE(inner);
    }
    EXPECT_EQ(ModuleLockCount(), locks);
    factory.reset();
    EXPECT_EQ(ModuleLockCount(), base);
}

}  // namespace
