// Behaviours of the providers seen through their COM interfaces, each pinned by one
// case: the class factory of the event sink with an outer object; the decode statistics
// in an instance; the call context's "IsMethodInvoke"; the settings a model does not
// support; RasterMode on an update; the instance provider's unregistration and a repeated
// Initialize; a scanner whose attribute read lacks its model and serial number; the
// discovery thread's end while events wait for it.
#include <algorithm>

#include "DecodeCache.h"
#include "EventProviders.h"
#include "MOFProperties.h"
#include "ModuleLock.h"
#include "VellicorEventSink.h"
#include "opcodes.h"
#include "platform/user.h"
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

class Parts : public HostTest {
protected:
    void TearDown() override {
        Client(SecurityImpersonation);
        UnregisterAll();
        HostTest::TearDown();
    }
    void Start() {
        RegisterAll();
        InitializeAll();
    }

    // A value of the call context's "IsMethodInvoke"; none: no context at all.
    struct MethodInvoke {
        VARTYPE vt;  // VT_EMPTY: no context
        const char16_t* text;
        LONG number;
    };
    // The instance a retrieval by path delivers, or null.
    ComPtr<IWbemClassObject> Get(const std::u16string& path,
                                 MethodInvoke invoke = {VT_EMPTY, nullptr, 0}) {
        ComPtr<IWbemContext> context;
        if (invoke.vt != VT_EMPTY) {
            EXPECT_EQ(CoCreateInstance(CLSID_WbemContext, nullptr, CLSCTX_INPROC_SERVER,
                                       IID_IWbemContext, context.put_void()),
                      S_OK);
            VARIANT v = MakeVariant(invoke.vt, invoke.text, invoke.number);
            EXPECT_EQ(context->SetValue(u"IsMethodInvoke", 0, &v), WBEM_S_NO_ERROR);
            VariantClear(&v);
        }
        auto sink = plat::com::make<RecordingSink>();
        if (FAILED(instances->GetObjectAsync(Text16(path), 0, context.get(), sink.get())))
            return nullptr;
        const auto objects = sink->Objects();
        return objects.empty() ? nullptr : objects.front();
    }
    // The instances of an enumeration, which must succeed.
    std::vector<ComPtr<IWbemClassObject>> Enumerate() {
        auto sink = plat::com::make<RecordingSink>();
        EXPECT_EQ(instances->CreateInstanceEnumAsync(Text16(u"Tessel_BarcodeScanner"), 0, nullptr,
                                                     sink.get()),
                  WBEM_S_NO_ERROR);
        EXPECT_EQ(sink->Statuses(), (std::vector<std::pair<LONG, HRESULT>>{{0, WBEM_S_NO_ERROR}}));
        return sink->Objects();
    }
    // Puts an instance back; the attributes of the store command it caused.
    std::vector<service_docs::AttributeValue> Put(IWbemClassObject* instance) {
        const std::size_t mark = Mark();
        auto sink = plat::com::make<RecordingSink>();
        EXPECT_EQ(instances->PutInstanceAsync(instance, 0, nullptr, sink.get()), WBEM_S_NO_ERROR);
        const auto commands = CommandsSince(mark);
        EXPECT_EQ(commands.size(), 1u);
        if (commands.size() != 1 || commands[0].first != RSM_ATTR_STORE) return {};
        return service->Read(RSM_ATTR_STORE, commands[0].second).attributes;
    }
    static void PutByte(IWbemClassObject* instance, const char16_t* name, BYTE value) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_UI1;
        v.bVal = value;
        EXPECT_EQ(instance->Put(name, 0, &v, 0), WBEM_S_NO_ERROR);
    }
    static void PutFlag(IWbemClassObject* instance, const char16_t* name, bool value) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BOOL;
        v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
        EXPECT_EQ(instance->Put(name, 0, &v, 0), WBEM_S_NO_ERROR);
    }
    static std::vector<service_docs::AttributeValue> Without(
        std::vector<service_docs::AttributeValue> values, std::initializer_list<uint16_t> ids) {
        std::erase_if(values, [&](const auto& v) {
            return std::find(ids.begin(), ids.end(), v.id) != ids.end();
        });
        return values;
    }
};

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

    // Connected, it counts the service's barcodes as the proxy's own sink does (in the
    // process's cache, which an earlier run of the case counted in too).
    ASSERT_EQ(sink->BecomeSink(service.get()), S_OK);
    EXPECT_EQ(service->SinkCount(), 1u);
    const std::u16string key = MakeScannerKey(u"AGG1", u"S1");
    const int32_t before = CDecodeCache::GetInstance()->GetTotalDecodes(key);
    ASSERT_EQ(service->Fire(DISPID_BARCODEEVENT, 1, service->Documents().Barcode(scanner, 3, "AB")),
              S_OK);
    EXPECT_EQ(CDecodeCache::GetInstance()->GetTotalDecodes(key), before + 1);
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

// An instance carries its scanner's decode statistics: the count of barcode events and
// the text of the last one, per scanner and not per model; a scanner without barcodes
// shows 0 and an empty text.
TEST_F(Parts, DecodeStatisticsGoIntoTheInstance) {
    const Scanner first{41, "DECODE1", "S1"}, second{42, "DECODE1", "S2"},
        quiet{43, "DECODE1", "S3"};
    for (const Scanner& s : {first, second, quiet}) AddScanner(s);
    Start();
    const auto before = [](const char16_t* serial) {
        return CDecodeCache::GetInstance()->GetTotalDecodes(MakeScannerKey(u"DECODE1", serial));
    };
    const int32_t firstBefore = before(u"S1"), secondBefore = before(u"S2");
    auto& docs = service->Documents();
    for (const char* data : {"AB", "CD", "XYZ"})
        ASSERT_EQ(service->Fire(DISPID_BARCODEEVENT, 1, docs.Barcode(first, 3, data)), S_OK);
    ASSERT_EQ(service->Fire(DISPID_BARCODEEVENT, 1, docs.Barcode(second, 3, "Q")), S_OK);
    const struct {
        const char16_t* serial;
        int64_t count;
        std::u16string last;
    } expected[] = {
        {u"S1", firstBefore + 3, u"XYZ"},
        {u"S2", secondBefore + 1, u"Q"},
        {u"S3", 0, u""},
    };
    const auto objects = Enumerate();
    ASSERT_EQ(objects.size(), 3u);
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const auto& e = expected[i];
        SCOPED_TRACE(U8(e.serial));
        const ComPtr<IWbemClassObject> retrieved = Get(ScannerPath(u"DECODE1", e.serial));
        ASSERT_TRUE(retrieved);
        for (IWbemClassObject* o : {objects[i].get(), retrieved.get()}) {
            EXPECT_EQ(Text(o, u"SerialNumber"), e.serial);
            EXPECT_EQ(Number(o, u"TotalDecodes"), e.count);
            EXPECT_EQ(Number(o, u"TotalGoodDecodes"), e.count);
            EXPECT_EQ(Text(o, u"LastDecodeData"), e.last);
        }
    }
}

// Only "IsMethodInvoke" equal to "Y" lets a retrieval take the record cached by an earlier
// read, without asking the scanner; every other retrieval reads the scanner and caches
// what it read.
TEST_F(Parts, MethodInvokeContextServesTheCachedRecord) {
    const Scanner scanner{31, "CACHE1", "S1"};
    AddScanner(scanner);
    Start();
    const std::u16string path = ScannerPath(u"CACHE1", u"S1");
    ASSERT_TRUE(Get(path));  // read and cached: firmware FW1
    std::u16string cached = u"FW1";
    const struct {
        const char* what;
        MethodInvoke invoke;
        bool fromCache;
    } cases[] = {
        {"Y", {VT_BSTR, u"Y", 0}, true},          {"no context", {VT_EMPTY, nullptr, 0}, false},
        {"Y again", {VT_BSTR, u"Y", 0}, true},    {"y", {VT_BSTR, u"y", 0}, false},
        {"Yes", {VT_BSTR, u"Yes", 0}, false},     {"empty", {VT_BSTR, u"", 0}, false},
        {"a number", {VT_I4, nullptr, 1}, false}, {"Y at last", {VT_BSTR, u"Y", 0}, true},
    };
    int version = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The scanner's firmware changes before every retrieval.
        const std::u16string firmware = u"FW" + plat::to_utf16(std::to_string(++version));
        auto values = InstanceValues(u"CACHE1", u"S1");
        for (auto& v : values)
            if (v.id == 20004) v.text = firmware;
        service->SetScannerData(scanner.id, {SupportedNumbers(), values});
        const std::size_t mark = Mark();
        const ComPtr<IWbemClassObject> instance = Get(path, c.invoke);
        ASSERT_TRUE(instance);
        EXPECT_EQ(CommandsSince(mark).size(), c.fromCache ? 0u : 1u);
        if (!c.fromCache) cached = firmware;
        EXPECT_EQ(Text(instance.get(), u"FirmwareVersion"), cached);
    }
}

// A setting whose attribute the model does not support is neither shown nor stored, even
// when the scanner's read carries a value for it.
TEST_F(Parts, SettingsOfUnsupportedAttributesAreLeftOut) {
    const Scanner scanner{61, "NOUPCA1", "S1"};
    AddScanner(scanner);
    auto supported = SupportedNumbers();
    std::erase(supported, uint16_t(1));  // UPCA
    service->SetScannerData(scanner.id, {supported, InstanceValues(u"NOUPCA1", u"S1")});
    Start();
    const ComPtr<IWbemClassObject> instance = Get(ScannerPath(u"NOUPCA1", u"S1"));
    ASSERT_TRUE(instance);
    EXPECT_EQ(Flag(instance.get(), u"UPCA"), -1);  // the read said True
    EXPECT_EQ(Flag(instance.get(), u"UPCE"), 0);
    PutFlag(instance.get(), u"UPCA", true);
    PutFlag(instance.get(), u"UPCE", true);
    std::vector<std::pair<uint16_t, int64_t>> items;
    for (const auto& a : Put(instance.get())) items.emplace_back(a.id, a.number);
    EXPECT_EQ(items, (std::vector<std::pair<uint16_t, int64_t>>{{2, 1}, {145, 2}, {140, 1}}));
}

// Every setting of a model that supports them all is shown with the value its scanner
// read, and an update stores each one exactly once with that value, except InCradle and
// OperationMode, which are shown only.
TEST_F(Parts, EverySettingIsShownAndStoredOnce) {
    const Scanner scanner{81, "ALLSET1", "S1"};
    AddScanner(scanner);
    auto supported = SupportedNumbers();
    auto values = InstanceValues(u"ALLSET1", u"S1");
    std::erase_if(values, [](const auto& v) { return v.type != 'S'; });
    std::vector<std::pair<uint16_t, int64_t>> stored;
    int64_t n = 0;
    for (const MOFAttribute& a : MOFAttributeTable()) {
        if (a.kind == MOFKind::Text) continue;
        const auto id = static_cast<uint16_t>(a.id);
        if (std::find(supported.begin(), supported.end(), id) == supported.end())
            supported.push_back(id);
        const bool flag = a.kind == MOFKind::Switch;
        const int64_t value = flag ? n % 2 : n % 3;  // RasterMode takes 0 to 2 as given
        ++n;
        values.push_back({id, flag ? 'F' : 'B', u"", value});
        if (id != 25000 && id != 25001) stored.emplace_back(id, value);
    }
    ASSERT_EQ(n, 45);
    service->SetScannerData(scanner.id, {supported, values});
    Start();
    const ComPtr<IWbemClassObject> instance = Get(ScannerPath(u"ALLSET1", u"S1"));
    ASSERT_TRUE(instance);
    for (const auto& v : values) {
        const MOFAttribute* a = FindMOFAttribute(v.id);
        ASSERT_NE(a, nullptr);
        if (a->kind == MOFKind::Text) continue;
        SCOPED_TRACE(U8(a->property));
        EXPECT_EQ(a->kind == MOFKind::Switch ? Flag(instance.get(), a->property)
                                             : Number(instance.get(), a->property),
                  v.number);
    }
    std::vector<std::pair<uint16_t, int64_t>> items;
    for (const auto& a : Put(instance.get())) items.emplace_back(a.id, a.number);
    std::sort(items.begin(), items.end());
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(items, stored);
}

// An update stores RasterMode 0 to 2 as given and every larger value, 255 included, as 2.
TEST_F(Parts, RasterModeIsStoredAtMostTwo) {
    const Scanner scanner{51, "RASTER1", "S1"};
    AddScanner(scanner);
    auto supported = SupportedNumbers();
    supported.push_back(518);
    auto values = InstanceValues(u"RASTER1", u"S1");
    values.push_back({518, 'B', u"", 1});
    service->SetScannerData(scanner.id, {supported, values});
    Start();
    const ComPtr<IWbemClassObject> instance = Get(ScannerPath(u"RASTER1", u"S1"));
    ASSERT_TRUE(instance);
    EXPECT_EQ(Number(instance.get(), u"RasterMode"), 1);
    PutByte(instance.get(), u"BeeperVolume", 7);
    const std::pair<BYTE, int64_t> cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {254, 2}, {255, 2}};
    for (const auto& [given, stored] : cases) {
        SCOPED_TRACE(int(given));
        PutByte(instance.get(), u"RasterMode", given);
        const auto attributes = Put(instance.get());
        ASSERT_FALSE(attributes.empty());
        EXPECT_EQ(attributes.front().id, 518);  // first of the stored list
        EXPECT_EQ(attributes.front().number, stored);
        // Another byte setting keeps what it is given.
        EXPECT_EQ(std::count_if(attributes.begin(), attributes.end(),
                                [](const auto& a) { return a.id == 140 && a.number == 7; }),
                  1);
    }
}

// The instance provider's unregistration closes the session with the service while WMI
// still holds the provider, and leaves the sink attached until the provider goes; with
// no session open it sends the service nothing.
TEST_F(Parts, InstanceProviderUnregistrationClosesTheSession) {
    AddScanner({71, "UNREG1", "S1"});
    Start();
    ASSERT_TRUE(service->SessionOpen());
    std::size_t mark = Mark();
    EXPECT_EQ(UnRegisterDecoupledProvider(std::exchange(instanceRegistrar, nullptr)), S_OK);
    EXPECT_FALSE(service->SessionOpen());
    auto calls = service->Calls();
    ASSERT_EQ(calls.size(), mark + 2);
    EXPECT_EQ(calls[mark].method, "ExecCommand");
    EXPECT_EQ(calls[mark].opcode, UNREGISTER_FOR_EVENTS);
    EXPECT_EQ(calls[mark + 1].method, "Close");
    EXPECT_FALSE(
        plat::wmi::find_registration(WEXLEY_PROVIDER_SCOPE, WEXLEY_INSTANCE_PROVIDER_NAME));
    EXPECT_EQ(service->SinkCount(), 1u);

    // A provider registered again and never initialised: nothing reaches the service.
    IWbemDecoupledRegistrar* again = nullptr;
    ASSERT_EQ(RegisterDecoupledProvider(&again), S_OK);
    mark = Mark();
    EXPECT_EQ(UnRegisterDecoupledProvider(again), S_OK);
    EXPECT_EQ(service->Calls().size(), mark);

    instances.reset();  // WMI lets go of the first provider: the sink leaves
    EXPECT_EQ(service->SinkCount(), 0u);
}

// A provider whose Initialize failed to start the proxy starts it at the next Initialize.
TEST_F(Parts, RepeatedInitializeRetriesAFailedProxyStart) {
    AddScanner({81, "INIT1", "S1"});
    RegisterAll();
    const ComPtr<IWbemProviderInit> provider = instances.as<IWbemProviderInit>();
    ASSERT_TRUE(provider);
    auto init = plat::com::make<InitSink>();
    service->RefuseNextAdvise();
    EXPECT_EQ(provider->Initialize(nullptr, 0, nullptr, nullptr, ns.get(), nullptr, init.get()),
              WBEM_E_FAILED);
    EXPECT_TRUE(init->statuses.empty());
    EXPECT_EQ(service->SinkCount(), 0u);
    EXPECT_FALSE(service->SessionOpen());
    EXPECT_EQ(provider->Initialize(nullptr, 0, nullptr, nullptr, ns.get(), nullptr, init.get()),
              WBEM_S_NO_ERROR);
    EXPECT_EQ(init->statuses, std::vector<LONG>{WBEM_S_INITIALIZED});
    EXPECT_EQ(service->SinkCount(), 1u);
    EXPECT_TRUE(service->SessionOpen());
    const auto objects = Enumerate();
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(Text(objects[0].get(), u"SerialNumber"), u"S1");
}

// Scanners whose attribute read carries neither model nor serial number are listed under
// the names of the service's list, each apart, beside the others: under the empty names
// of the read they would share one record of no known model, and the enumeration would
// fail.
TEST_F(Parts, ScannersWhoseReadLacksTheirNamesAreListedUnderTheListsNames) {
    const Scanner scanners[] = {{91, "KEYS1", "S1"}, {92, "KEYS1", "S2"}, {93, "KEYS2", "S3"}};
    for (const Scanner& s : scanners) AddScanner(s);
    for (const Scanner& s : {scanners[0], scanners[1]}) {
        const auto values = InstanceValues(plat::to_utf16(s.model), plat::to_utf16(s.serial));
        service->SetScannerData(s.id, {SupportedNumbers(), Without(values, {533, 534})});
    }
    Start();
    const auto objects = Enumerate();
    ASSERT_EQ(objects.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Text(objects[i].get(), u"PartNumber"), plat::to_utf16(scanners[i].model));
        EXPECT_EQ(Text(objects[i].get(), u"SerialNumber"), plat::to_utf16(scanners[i].serial));
        EXPECT_EQ(Text(objects[i].get(), u"DateOfManufacture"), u"01JAN20");
    }
}

// Discovery events that wait for the discovery thread when its stop comes (the thread
// busy in WMI's Indicate meanwhile) are all fired before it ends.
TEST_F(Parts, DiscoveryThreadFiresWhatWaitedAtItsStop) {
    const auto slot = NewDiscoveryThreadSlot();
    ASSERT_EQ(
        repository.get_class(u"root\\cimv2", u"WexleyDiscoveryEvent", slot->m_pEventClass.put()),
        WBEM_S_NO_ERROR);
    auto sink = plat::com::make<RecordingSink>();
    slot->m_pSink = ComPtr<IWbemObjectSink>(sink.get());
    const std::size_t before = DiscoveryTakers().Count();
    ASSERT_EQ(slot->Start(), S_OK);
    ASSERT_EQ(DiscoveryTakers().Count(), before + 1);
    const DWORD thread = slot->ThreadId();
    ASSERT_NE(thread, 0u);
    const auto hand = [](const char16_t* serial) {
        _bstr_t data(u"<scanners/>"), model(u"M1"), serialText(serial);
        CVellicorEventSink::DispatchDiscoveryEvent(data, model, serialText, 1);
    };
    sink->Hold();
    hand(u"S1");
    ASSERT_TRUE(sink->WaitFor(1));  // the thread is inside Indicate
    hand(u"S2");
    hand(u"S3");
    // The stop as the slot makes it: the flag, then the thread woken.
    slot->m_bStopThread = true;
    ASSERT_TRUE(PostThreadMessageW(thread, WM_QUIT, 0, 0));
    sink->Let();
    slot->Stop();
    EXPECT_EQ(DiscoveryTakers().Count(), before);
    const auto objects = sink->Objects();
    ASSERT_EQ(objects.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(Text(objects[i].get(), u"SerialNumber"),
                  u"S" + plat::to_utf16(std::to_string(i + 1)));
}

// A WM_QUIT that another hand posts to the discovery thread, without the stop flag, does
// not end it: it stays a taker and fires what it is handed after it.
TEST_F(Parts, DiscoveryThreadOutlivesAQuitWithoutItsStop) {
    const auto slot = NewDiscoveryThreadSlot();
    ASSERT_EQ(
        repository.get_class(u"root\\cimv2", u"WexleyDiscoveryEvent", slot->m_pEventClass.put()),
        WBEM_S_NO_ERROR);
    auto sink = plat::com::make<RecordingSink>();
    slot->m_pSink = ComPtr<IWbemObjectSink>(sink.get());
    const std::size_t before = DiscoveryTakers().Count();
    ASSERT_EQ(slot->Start(), S_OK);
    const auto hand = [](const char16_t* serial) {
        _bstr_t data(u"<scanners/>"), model(u"M1"), serialText(serial);
        CVellicorEventSink::DispatchDiscoveryEvent(data, model, serialText, 1);
    };
    ASSERT_TRUE(PostThreadMessageW(slot->ThreadId(), WM_QUIT, 0, 0));
    hand(u"S1");  // behind the quit in the thread's queue
    ASSERT_TRUE(sink->WaitFor(1));
    EXPECT_EQ(DiscoveryTakers().Count(), before + 1);
    hand(u"S2");
    ASSERT_TRUE(sink->WaitFor(2));
    slot->Stop();
    EXPECT_EQ(DiscoveryTakers().Count(), before);
    const auto objects = sink->Objects();
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(Text(objects[0].get(), u"SerialNumber"), u"S1");
    EXPECT_EQ(Text(objects[1].get(), u"SerialNumber"), u"S2");
}

}  // namespace
