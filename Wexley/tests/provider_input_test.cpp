// What the providers answer to clients and hosts that do not play by the rules: a client
// below the impersonate level, paths, classes, keys, methods and parameters that name
// nothing, a service that goes away and comes back; and that a provider's end stops its
// thread and lets go of everything WMI gave it.
#include <functional>
#include <thread>

#include "EventProviders.h"
#include "FwupEventQueue.h"
#include "InstMethProv.h"
#include "ModuleLock.h"
#include "VellicorEventSink.h"
#include "notification.h"
#include "opcodes.h"
#include "provider_support.h"

namespace {

using namespace wexley_test;

class Input : public OneScannerHostTest {
protected:
    ComPtr<IWbemEventProviderSecurity> Security(IWbemEventProvider* p) {
        return ComPtr<IWbemEventProvider>(p).as<IWbemEventProviderSecurity>();
    }
    ComPtr<IWbemProviderInit> Init(IUnknown* p) {
        return ComPtr<IUnknown>(p).as<IWbemProviderInit>();
    }
    // Reads the scanner once, so that its model's attributes and its record are known.
    void ReadScanner() {
        auto sink = plat::com::make<RecordingSink>();
        ASSERT_EQ(
            instances->GetObjectAsync(Text16(ScannerPath(u"M1", u"S1")), 0, nullptr, sink.get()),
            WBEM_S_NO_ERROR);
    }
};

// Every entry point that serves a client refuses one below the impersonate level, and one
// whose call cannot be impersonated gets that failure; the refused operations answer
// WBEM_E_NOT_SUPPORTED to everybody.
TEST_F(Input, ImpersonationLevel) {
    auto sink = plat::com::make<RecordingSink>();
    auto init = plat::com::make<InitSink>();
    const std::u16string path = ScannerPath(u"M1", u"S1");
    // A new instance provider, not yet initialised, for Initialize.
    ComPtr<IUnknown> fresh;
    ASSERT_EQ(CInstMethProv::CreateInstance(IID_IUnknown, fresh.put_void()), S_OK);
    ComPtr<IUnknown> freshEvents;
    ASSERT_EQ(CEventProv::CreateInstance(IID_IUnknown, freshEvents.put_void()), S_OK);
    const std::function<HRESULT()> gated[] = {
        [&] {
            return Init(fresh.get())
                ->Initialize(nullptr, 0, nullptr, nullptr, ns.get(), nullptr, init.get());
        },
        [&] {
            return Init(freshEvents.get())
                ->Initialize(nullptr, 0, nullptr, nullptr, ns.get(), nullptr, init.get());
        },
        [&] { return instances->CreateInstanceEnumAsync(nullptr, 0, nullptr, sink.get()); },
        [&] { return instances->GetObjectAsync(Text16(path), 0, nullptr, sink.get()); },
        [&] { return instances->PutInstanceAsync(scannerClass.get(), 0, nullptr, sink.get()); },
        [&] {
            return instances->ExecMethodAsync(Text16(path), Text16(u"RebootDevice"), 0, nullptr,
                                              nullptr, sink.get());
        },
        [&] { return instances->DeleteInstanceAsync(Text16(path), 0, nullptr, sink.get()); },
        [&] {
            return instances->ExecQueryAsync(Text16(u"WQL"), Text16(u"x"), 0, nullptr, sink.get());
        },
        [&] { return discovery->ProvideEvents(sink.get(), 0); },
        [&] { return firmware->ProvideEvents(sink.get(), 0); },
        [&] { return Security(discovery.get())->AccessCheck(u"WQL", u"x", 0, nullptr); },
        [&] { return Security(firmware.get())->AccessCheck(u"WQL", u"x", 0, nullptr); },
    };
    const std::size_t before = service->Calls().size();
    for (DWORD level : {DWORD(SecurityAnonymous), DWORD(SecurityIdentification)}) {
        Client(level);
        for (std::size_t i = 0; i < std::size(gated); ++i)
            EXPECT_EQ(gated[i](), WBEM_E_ACCESS_DENIED) << "level " << level << " entry " << i;
        EXPECT_EQ(instances->OpenNamespace(nullptr, 0, nullptr, nullptr, nullptr),
                  WBEM_E_NOT_SUPPORTED);
        EXPECT_EQ(instances->ExecMethod(nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr),
                  WBEM_E_NOT_SUPPORTED);
    }
    scope.reset();  // not serving a call: nobody to impersonate
    for (std::size_t i = 0; i < std::size(gated); ++i)
        EXPECT_EQ(gated[i](), RPC_E_CALL_COMPLETE) << "entry " << i;
    EXPECT_EQ(instances->PutClassAsync(nullptr, 0, nullptr, sink.get()), WBEM_E_NOT_SUPPORTED);
    EXPECT_TRUE(sink->Objects().empty());
    EXPECT_TRUE(sink->Statuses().empty());
    EXPECT_TRUE(init->statuses.empty());
    EXPECT_EQ(service->Calls().size(), before);
}

// Paths that do not name a scanner instance: WBEM_E_INVALID_PARAMETER for a path that is
// no instance path of the class, WBEM_E_INVALID_OBJECT_PATH for keys that name no scanner.
TEST_F(Input, ObjectPaths) {
    const struct {
        std::u16string path;
        HRESULT expected;
    } cases[] = {
        {ScannerPath(u"M1", u"S1"), WBEM_S_NO_ERROR},
        {u"tessel_barcodescanner.PartNumber=\"M1\",SerialNumber=\"S1\"", WBEM_S_NO_ERROR},
        {u"\\\\.\\root\\cimv2:Tessel_BarcodeScanner.PartNumber=\"M1\",SerialNumber=\"S1\"",
         WBEM_S_NO_ERROR},
        {u"", WBEM_E_INVALID_PARAMETER},
        {u"Tessel_BarcodeScanner.PartNumber=\"M1", WBEM_E_INVALID_PARAMETER},
        {u"Tessel_BarcodeScanner", WBEM_E_INVALID_PARAMETER},
        {u"Other_Scanner.PartNumber=\"M1\",SerialNumber=\"S1\"", WBEM_E_INVALID_PARAMETER},
        {ScannerPath(u"M9", u"S9"), WBEM_E_INVALID_OBJECT_PATH},
        {u"Tessel_BarcodeScanner.partnumber=\"M1\",serialnumber=\"S1\"",
         WBEM_E_INVALID_OBJECT_PATH},
        {u"Tessel_BarcodeScanner.PartNumber=\"M1\"", WBEM_E_INVALID_OBJECT_PATH},
        {u"Tessel_BarcodeScanner.PartNumber=1,SerialNumber=\"S1\"", WBEM_E_INVALID_OBJECT_PATH},
    };
    NewMessages();
    for (const auto& c : cases) {
        SCOPED_TRACE(U8(c.path));
        auto sink = plat::com::make<RecordingSink>();
        EXPECT_EQ(instances->GetObjectAsync(Text16(c.path), 0, nullptr, sink.get()), c.expected);
        EXPECT_EQ(sink->Objects().size(), c.expected == WBEM_S_NO_ERROR ? 1u : 0u);
        const auto messages = NewMessages();
        if (c.expected != WBEM_S_NO_ERROR) {
            ASSERT_FALSE(messages.empty());
            EXPECT_EQ(messages.back(),
                      "GetInstanceByPath failed in GetObjectAsync for object path: " + U8(c.path));
        }
    }
    auto sink = plat::com::make<RecordingSink>();
    EXPECT_EQ(instances->GetObjectAsync(Text16(ScannerPath(u"M1", u"S1")), 0, nullptr, nullptr),
              WBEM_E_INVALID_PARAMETER);
}

// Methods: an unknown name, a path of no instance, an in-parameter missing or null; and
// nothing reaches the service.
TEST_F(Input, Methods) {
    const std::u16string good = ScannerPath(u"M1", u"S1");
    VARIANT nullValue;
    VariantInit(&nullValue);
    nullValue.vt = VT_NULL;
    const struct {
        std::u16string path;
        const char16_t* method;
        ComPtr<IWbemClassObject> in;
        HRESULT expected;
    } cases[] = {
        {good, u"SelfDestruct", nullptr, WBEM_E_NOT_SUPPORTED},
        {u"garbage", u"SelfDestruct", nullptr, WBEM_E_NOT_SUPPORTED},
        {u"Tessel_BarcodeScanner", u"RebootDevice", nullptr, WBEM_E_INVALID_PARAMETER},
        {u"Other.PartNumber=\"M1\",SerialNumber=\"S1\"", u"RebootDevice", nullptr,
         WBEM_E_INVALID_PARAMETER},
        {ScannerPath(u"M9", u"S9"), u"RebootDevice", nullptr, WBEM_E_INVALID_OBJECT_PATH},
        {good, u"UpdateFirmware", nullptr, WBEM_E_INVALID_PARAMETER},
        {good, u"UpdateFirmware", InParams(u"UpdateFirmware"), WBEM_E_INVALID_PARAMETER},
        {good, u"UpdateFirmware", InParams(u"UpdateFirmware", u"filePath", &nullValue),
         WBEM_E_INVALID_PARAMETER},
        {good, u"ControlBeeperLED", InParams(u"ControlBeeperLED"), WBEM_E_INVALID_PARAMETER},
        {good, u"SetAttributes", nullptr, WBEM_E_INVALID_PARAMETER},
    };
    ReadScanner();
    const std::size_t before = service->Commands().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(U8(c.path) + " " + U8(c.method));
        ComPtr<IWbemClassObject> out;
        EXPECT_EQ(Exec(c.path, c.method, c.in.get(), &out), c.expected);
        EXPECT_FALSE(out);
    }
    EXPECT_EQ(service->Commands().size(), before);
    // An attribute list that is no list is refused by the proxy, before anything is sent.
    VARIANT list;
    VariantInit(&list);
    list.vt = VT_BSTR;
    list.bstrVal = Owned(u"<attrib_list>1</attrib_list><inject/>");
    ComPtr<IWbemClassObject> out;
    EXPECT_EQ(Exec(good, u"GetAttributes",
                   InParams(u"GetAttributes", u"attNumberList", &list).get(), &out),
              WBEM_S_NO_ERROR);
    VariantClear(&list);
    ASSERT_TRUE(out);
    EXPECT_EQ(Number(out.get(), u"ReturnValue"), -1);
    EXPECT_EQ(Text(out.get(), u"attValueList"), u"null");
    EXPECT_EQ(service->Commands().size(), before);
}

// Instance updates: flags, keys and classes it cannot take.
TEST_F(Input, Updates) {
    ReadScanner();
    auto sink = plat::com::make<RecordingSink>();
    ComPtr<IWbemClassObject> instance;
    ASSERT_EQ(scannerClass->SpawnInstance(0, instance.put()), WBEM_S_NO_ERROR);
    // No keys.
    EXPECT_EQ(instances->PutInstanceAsync(instance.get(), 0, nullptr, sink.get()),
              WBEM_E_PROVIDER_NOT_CAPABLE);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = Owned(u"M1");
    instance->Put(u"PartNumber", 0, &v, 0);
    VariantClear(&v);
    v.vt = VT_BSTR;
    v.bstrVal = Owned(u"S1");
    instance->Put(u"SerialNumber", 0, &v, 0);
    VariantClear(&v);
    for (LONG flags : {2, 0x80, 0x81, 0x20000})
        EXPECT_EQ(instances->PutInstanceAsync(instance.get(), flags, nullptr, sink.get()),
                  WBEM_E_PROVIDER_NOT_CAPABLE)
            << flags;
    EXPECT_EQ(instances->PutInstanceAsync(instance.get(), 0, nullptr, nullptr),
              WBEM_E_INVALID_PARAMETER);
    EXPECT_EQ(instances->PutInstanceAsync(nullptr, 0, nullptr, sink.get()),
              WBEM_E_INVALID_PARAMETER);
    // An instance of another class with the same keys: its settings cannot be read.
    ComPtr<IWbemClassObject> eventClass, other;
    ASSERT_EQ(repository.get_class(u"root\\cimv2", u"WexleyDiscoveryEvent", eventClass.put()),
              WBEM_S_NO_ERROR);
    ASSERT_EQ(eventClass->SpawnInstance(0, other.put()), WBEM_S_NO_ERROR);
    for (const char16_t* name : {u"PartNumber", u"SerialNumber"}) {
        v.vt = VT_BSTR;
        v.bstrVal = Owned(name[0] == u'P' ? u"M1" : u"S1");
        other->Put(name, 0, &v, 0);
        VariantClear(&v);
    }
    const std::size_t before = service->Commands().size();
    EXPECT_EQ(instances->PutInstanceAsync(other.get(), 0, nullptr, sink.get()), WBEM_E_FAILED);
    EXPECT_EQ(service->Commands().size(), before);
    // A setting of the wrong type (the model's other settings left null).
    ASSERT_EQ(repository.compile(u"class Impostor { [key] string PartNumber; [key] string "
                                 u"SerialNumber; string UPCA; boolean UPCE; uint8 BeeperFreq; "
                                 u"uint8 BeeperVolume; };",
                                 u"root\\cimv2"),
              WBEM_S_NO_ERROR);
    ComPtr<IWbemClassObject> impostorClass, impostor;
    ASSERT_EQ(repository.get_class(u"root\\cimv2", u"Impostor", impostorClass.put()),
              WBEM_S_NO_ERROR);
    ASSERT_EQ(impostorClass->SpawnInstance(0, impostor.put()), WBEM_S_NO_ERROR);
    for (const auto& [name, text] :
         {std::pair{u"PartNumber", u"M1"}, std::pair{u"SerialNumber", u"S1"},
          std::pair{u"UPCA", u"yes"}}) {
        v.vt = VT_BSTR;
        v.bstrVal = Owned(text);
        impostor->Put(name, 0, &v, 0);
        VariantClear(&v);
    }
    EXPECT_EQ(instances->PutInstanceAsync(impostor.get(), 0, nullptr, sink.get()),
              WBEM_E_TYPE_MISMATCH);
    EXPECT_EQ(service->Commands().size(), before);
    // A fresh instance with the keys alone: nothing of the scanner is overwritten.
    EXPECT_EQ(instances->PutInstanceAsync(instance.get(), 1, nullptr, sink.get()), WBEM_S_NO_ERROR);
    const auto commands = service->Commands();
    ASSERT_EQ(commands.size(), before + 1);
    EXPECT_TRUE(service->Read(RSM_ATTR_STORE, commands.back().second).attributes.empty());
}

// The service goes away: calls answer what the Parts give a failed call, its events stop;
// it comes back: the provider connects again and events flow from the new service.
TEST_F(Input, ServiceGoneThenBack) {
    const std::u16string path = ScannerPath(u"M1", u"S1");
    service->Script("ExecCommand", REBOOT_SCANNER, {RPC_E_DISCONNECTED, -1});
    ComPtr<IWbemClassObject> out;
    ASSERT_EQ(Exec(path, u"RebootDevice", nullptr, &out), WBEM_S_NO_ERROR);
    EXPECT_EQ(Number(out.get(), u"ReturnValue"), -1);
    auto restarted = plat::com::make<ScriptedService>();
    restarted->SetScanners({{9, "M1", "S1"}});
    restarted->SetScannerData(9, {SupportedNumbers(), InstanceValues(u"M1", u"S1")});
    registration->Replace(restarted);
    service->DropSinks();  // the old process's references end with it
    // The next enumeration connects to the new service.
    auto sink = plat::com::make<RecordingSink>();
    ASSERT_EQ(instances->CreateInstanceEnumAsync(nullptr, 0, nullptr, sink.get()), WBEM_S_NO_ERROR);
    ASSERT_EQ(sink->Objects().size(), 1u);
    EXPECT_TRUE(restarted->SessionOpen());
    EXPECT_EQ(restarted->SinkCount(), 1u);
    ASSERT_EQ(Exec(path, u"RebootDevice", nullptr, &out), WBEM_S_NO_ERROR);
    EXPECT_EQ(Number(out.get(), u"ReturnValue"), 0);
    EXPECT_EQ(restarted->Commands().back().second,
              std::u16string(u"<inArgs><scannerID>9</scannerID></inArgs>"));
    // Its events reach the consumers.
    ASSERT_EQ(
        restarted->Fire(DISPID_PNPEVENT, 1, restarted->Documents().PnpDirect({9, "M1", "S1"}, 0)),
        S_OK);
    ASSERT_TRUE(discoveryEventSink->WaitFor(1));
    EXPECT_EQ(Number(discoveryEventSink->Objects()[0].get(), u"Status"), 0);
    service = restarted;  // the fixture's checks go to the running one
}

// The module's class objects.
TEST_F(Input, ClassObjects) {
    ComPtr<IClassFactory> factory, again;
    EXPECT_EQ(DllGetClassObject(CLSID_EventProv, IID_IClassFactory, nullptr), E_POINTER);
    EXPECT_EQ(DllGetClassObject(CLSID_InstMethProv, IID_IClassFactory, factory.put_void()),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_FALSE(factory);
    EXPECT_EQ(DllGetClassObject(CLSID_EventProv, IID_IDispatch, factory.put_void()), E_NOINTERFACE);
    const LONG locks = ModuleLockCount();
    ASSERT_EQ(DllGetClassObject(CLSID_EventProv, IID_IClassFactory, factory.put_void()), S_OK);
    ASSERT_EQ(DllGetClassObject(CLSID_EventProv, IID_IUnknown, again.put_void()), S_OK);
    EXPECT_EQ(factory.get(), again.get());
    EXPECT_EQ(ModuleLockCount(), locks + 1);  // held outside its slot: one lock
    again.reset();
    ComPtr<IUnknown> object;
    EXPECT_EQ(factory->CreateInstance(factory.get(), IID_IUnknown, object.put_void()),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IWbemEventProvider, object.put_void()), S_OK);
    EXPECT_EQ(ModuleLockCount(), locks + 2);
    object.reset();
    factory->LockServer(TRUE);
    factory.reset();
    EXPECT_EQ(ModuleLockCount(), locks + 1);
    ASSERT_EQ(DllGetClassObject(CLSID_FwupEventProv, IID_IClassFactory, factory.put_void()), S_OK);
    factory->LockServer(FALSE);
    factory.reset();
    EXPECT_EQ(ModuleLockCount(), locks);
    ASSERT_EQ(DllGetClassObject(CLSID_VellicorEventSink, IID_IClassFactory, factory.put_void()),
              S_OK);
    ComPtr<IVellicorEventSink> sink;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IVellicorEventSink, sink.put_void()), S_OK);
}

// Events handed over while the event thread is busy in WMI's Indicate are still fired
// when the provider ends meanwhile: its end waits for them, and the queue is left empty.
TEST_F(Input, EventsQueuedBeforeAProviderEndsAreFired) {
    const Scanner scanners[] = {{7, "M1", "S1"}, {8, "M2", "S2"}, {9, "M3", "S3"}};
    struct Kind {
        const char* what;
        RecordingSink* sink;
        std::function<void(const Scanner&)> fire;
        std::function<void()> end;
    };
    const Kind kinds[] = {
        {"discovery", discoveryEventSink.get(),
         [&](const Scanner& s) {
             service->Fire(DISPID_PNPEVENT, 1, service->Documents().PnpDirect(s, 0));
         },
         [&] {
             discovery.reset();
             EXPECT_EQ(UnRegisterDiscoveryEventProvider(std::exchange(discoveryRegistrar, nullptr),
                                                        std::exchange(discoveryEvents, nullptr)),
                       S_OK);
         }},
        {"firmware", firmwareEventSink.get(),
         [&](const Scanner& s) {
             service->Fire(DISPID_SCANRMDEVENT, SCANNER_UF_SESS_INFO,
                           service->Documents().Firmware(s, SCANNER_UF_SESS_INFO, 0, 0, 0));
         },
         [&] {
             firmware.reset();
             EXPECT_EQ(UnRegisterFwUpdateEventProvider(std::exchange(firmwareRegistrar, nullptr),
                                                       std::exchange(firmwareEvents, nullptr)),
                       S_OK);
         }},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.what);
        k.sink->Hold();
        k.fire(scanners[0]);
        ASSERT_TRUE(k.sink->WaitFor(1));  // the thread is inside Indicate
        k.fire(scanners[1]);
        k.fire(scanners[2]);
        std::thread ending(k.end);  // waits for the event thread
        k.sink->Let();
        ending.join();
        const auto objects = k.sink->Objects();
        ASSERT_EQ(objects.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(Text(objects[i].get(), u"SerialNumber"), plat::to_utf16(scanners[i].serial));
    }
    EXPECT_EQ(DiscoveryTakers().Count(), 0u);
    EXPECT_EQ(FwupEventTakers().Count(), 0u);
}

// One kind of event provider as the tests below drive it: a further provider object
// subscribed with a sink, and an event of the service that reaches its consumers.
struct EventKind {
    const char* what;
    const CLSID* clsid;
    CEventTakers& (*takers)();
    std::function<void(ScriptedService&, const Scanner&)> fire;
};

const EventKind kEventKinds[] = {
    {"discovery", &CLSID_EventProv, &DiscoveryTakers,
     [](ScriptedService& service, const Scanner& s) {
         service.Fire(DISPID_PNPEVENT, 1, service.Documents().PnpDirect(s, 1));
     }},
    {"firmware", &CLSID_FwupEventProv, &FwupEventTakers,
     [](ScriptedService& service, const Scanner& s) {
         service.Fire(DISPID_SCANRMDEVENT, SCANNER_UF_SESS_INFO,
                      service.Documents().Firmware(s, SCANNER_UF_SESS_INFO, 0, 0, 0));
     }},
};

class EventThreads : public Input {
protected:
    // A provider object of kind, made by its class factory, initialised and subscribed
    // with sink, as a client of the impersonate level calls it (from any thread).
    ComPtr<IWbemEventProvider> Subscribed(const EventKind& kind, RecordingSink* sink) {
        plat::com::CallScope call(plat::com::CallerIdentity{1000, 1000, 4242},
                                  SecurityImpersonation);
        ComPtr<IClassFactory> factory;
        EXPECT_EQ(DllGetClassObject(*kind.clsid, IID_IClassFactory, factory.put_void()), S_OK);
        ComPtr<IWbemEventProvider> provider;
        if (!factory) return provider;
        EXPECT_EQ(factory->CreateInstance(nullptr, IID_IWbemEventProvider, provider.put_void()),
                  S_OK);
        if (!provider) return provider;
        auto init = plat::com::make<InitSink>();
        EXPECT_EQ(Init(provider.get())
                      ->Initialize(nullptr, 0, nullptr, nullptr, ns.get(), nullptr, init.get()),
                  WBEM_S_NO_ERROR);
        EXPECT_EQ(provider->ProvideEvents(sink, 0), S_OK);
        return provider;
    }
    static std::vector<std::u16string> Serials(const RecordingSink& sink) {
        std::vector<std::u16string> out;
        for (const auto& o : sink.Objects()) out.push_back(Text(o.get(), u"SerialNumber"));
        return out;
    }
    // The sink's references beside the test's own.
    static ULONG OtherReferences(RecordingSink& sink) {
        const ULONG count = sink.AddRef();
        sink.Release();
        return count - 2;
    }
};

// Providers of a kind that start while another ends, over and over: each end stops its
// own thread at once (withdrawn, its sink let go), and each event of the service goes to
// the newest provider's sink only.
TEST_F(EventThreads, ProvidersStartingWhileOthersEndEachStopTheirOwnThread) {
    for (const EventKind& kind : kEventKinds) {
        SCOPED_TRACE(kind.what);
        CEventTakers& takers = kind.takers();
        const std::size_t fixture = takers.Count();  // the registered provider's thread
        auto oldSink = plat::com::make<RecordingSink>();
        ComPtr<IWbemEventProvider> old = Subscribed(kind, oldSink.get());
        for (int cycle = 0; cycle < 40; ++cycle) {
            SCOPED_TRACE("cycle " + std::to_string(cycle));
            auto newSink = plat::com::make<RecordingSink>();
            ComPtr<IWbemEventProvider> next;
            if (cycle % 2 == 0) {
                std::thread starting([&] { next = Subscribed(kind, newSink.get()); });
                old.reset();
                starting.join();
            } else {
                next = Subscribed(kind, newSink.get());
                old.reset();
            }
            ASSERT_TRUE(next);
            ASSERT_EQ(takers.Count(), fixture + 1);
            EXPECT_EQ(OtherReferences(*oldSink), 0u);
            const std::size_t oldSeen = oldSink->Objects().size();
            const std::string serial = "C" + std::to_string(cycle);
            kind.fire(*service, {7, "M1", serial});
            ASSERT_TRUE(newSink->WaitFor(1));
            EXPECT_EQ(Serials(*newSink), std::vector<std::u16string>{plat::to_utf16(serial)});
            EXPECT_EQ(oldSink->Objects().size(), oldSeen);
            old = std::move(next);
            oldSink = newSink;
        }
        old.reset();
        EXPECT_EQ(takers.Count(), fixture);
        EXPECT_EQ(OtherReferences(*oldSink), 0u);
    }
}

// A provider asked for its events twice runs one thread: one taker, each event fired once,
// and at its end that thread stopped and the sink let go.
TEST_F(EventThreads, ASecondProvideEventsStartsNoSecondThread) {
    for (const EventKind& kind : kEventKinds) {
        SCOPED_TRACE(kind.what);
        CEventTakers& takers = kind.takers();
        const std::size_t fixture = takers.Count();
        auto sink = plat::com::make<RecordingSink>();
        ComPtr<IWbemEventProvider> provider = Subscribed(kind, sink.get());
        ASSERT_TRUE(provider);
        {
            plat::com::CallScope call(plat::com::CallerIdentity{1000, 1000, 4242},
                                      SecurityImpersonation);
            EXPECT_EQ(provider->ProvideEvents(sink.get(), 0), S_OK);
        }
        EXPECT_EQ(takers.Count(), fixture + 1);
        kind.fire(*service, {7, "M1", "T1"});
        ASSERT_TRUE(sink->WaitFor(1));
        provider.reset();
        EXPECT_EQ(takers.Count(), fixture);
        EXPECT_EQ(Serials(*sink), std::vector<std::u16string>{u"T1"});
        EXPECT_EQ(OtherReferences(*sink), 0u);
    }
}

// A provider that ends while a newer one of its kind takes events: it fires what was
// handed to it before it ends, and nothing handed to the newer one reaches its sink, even
// while the newer one's thread is busy in WMI's Indicate.
TEST_F(EventThreads, ARecordOfANewerProviderNeverReachesAnEndingOnesSink) {
    for (const EventKind& kind : kEventKinds) {
        SCOPED_TRACE(kind.what);
        CEventTakers& takers = kind.takers();
        const std::size_t fixture = takers.Count();
        auto firstSink = plat::com::make<RecordingSink>();
        auto secondSink = plat::com::make<RecordingSink>();
        firstSink->Hold();
        secondSink->Hold();
        ComPtr<IWbemEventProvider> first = Subscribed(kind, firstSink.get());
        kind.fire(*service, {7, "M1", "S1"});
        ASSERT_TRUE(firstSink->WaitFor(1));  // the first thread is inside Indicate
        ComPtr<IWbemEventProvider> second = Subscribed(kind, secondSink.get());
        kind.fire(*service, {7, "M1", "S2"});
        ASSERT_TRUE(secondSink->WaitFor(1));   // the second thread is inside Indicate
        kind.fire(*service, {7, "M1", "S3"});  // waits for the second thread
        std::thread ending([provider = std::move(first)]() mutable { provider.reset(); });
        firstSink->Let();
        ending.join();
        EXPECT_EQ(takers.Count(), fixture + 1);
        secondSink->Let();
        ASSERT_TRUE(secondSink->WaitFor(2));
        second.reset();
        EXPECT_EQ(Serials(*firstSink), std::vector<std::u16string>{u"S1"});
        EXPECT_EQ(Serials(*secondSink), (std::vector<std::u16string>{u"S2", u"S3"}));
        EXPECT_EQ(takers.Count(), fixture);
        EXPECT_EQ(OtherReferences(*firstSink), 0u);
        EXPECT_EQ(OtherReferences(*secondSink), 0u);
    }
}

// A session's information of an unknown firmware (500) after a successful step: the
// scanner's instance shows the warning, code 111, and the extended code the download
// left, 111 only where it was not 0.
TEST_F(Input, SessionInformationOfUnknownFirmwareAsTheInstanceShowsIt) {
    const std::u16string path = ScannerPath(u"M1", u"S1");
    const struct {
        const char* what;
        int16_t step;  // the successful step before
        int64_t codeEx;
    } cases[] = {
        {"after a download start", SCANNER_UF_DL_START, 111},
        {"after a download's progress", SCANNER_UF_DL_PROGRESS, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VARIANT file = MakeVariant(VT_BSTR, u"/fw/new.dat", 0);
        ComPtr<IWbemClassObject> out;
        ASSERT_EQ(Exec(path, u"UpdateFirmware",
                       InParams(u"UpdateFirmware", u"filePath", &file).get(), &out),
                  WBEM_S_NO_ERROR);
        VariantClear(&file);
        ASSERT_TRUE(out);
        ASSERT_EQ(Number(out.get(), u"ReturnValue"), 0);
        for (const auto& [code, status] :
             {std::pair<int16_t, int32_t>{c.step, 0}, {SCANNER_UF_SESS_INFO, 500}})
            ASSERT_EQ(
                service->Fire(DISPID_SCANRMDEVENT, code,
                              service->Documents().Firmware({7, "M1", "S1"}, code, 4, status, 1)),
                S_OK);
        auto sink = plat::com::make<RecordingSink>();
        ASSERT_EQ(instances->GetObjectAsync(Text16(path), 0, nullptr, sink.get()), WBEM_S_NO_ERROR);
        ASSERT_EQ(sink->Objects().size(), 1u);
        IWbemClassObject* scanner = sink->Objects()[0].get();
        EXPECT_EQ(Text(scanner, u"FirmwareUpdateStatus"), u"Warning: Firmware Unknown");
        EXPECT_EQ(Number(scanner, u"FirmwareUpdateStatusCode"), 111);
        EXPECT_EQ(Number(scanner, u"FirmwareUpdateStatusCodeEx"), c.codeEx);
    }
}

// The optional numbers of a firmware-update event are written whenever the service's
// event carries them, 0 included (a download's first component is 0, a start's size 0).
TEST_F(Input, FirmwareEventNumbersOfZeroAreWritten) {
    const struct {
        int16_t code;
        int32_t count, component;
        int64_t softwareComponent, progress, size;  // -999: not set
    } cases[] = {
        {SCANNER_UF_SESS_START, 0, 0, -999, -999, 0}, {SCANNER_UF_DL_START, 0, 0, 0, -999, -999},
        {SCANNER_UF_DL_PROGRESS, 0, 0, 0, 0, -999},   {SCANNER_UF_DL_END, 0, 0, 0, -999, 0},
        {SCANNER_UF_DL_PROGRESS, 4, 2, 2, 4, -999},
    };
    for (const auto& c : cases)
        ASSERT_EQ(service->Fire(DISPID_SCANRMDEVENT, c.code,
                                service->Documents().Firmware({7, "M1", "S1"}, c.code, c.count, 0,
                                                              c.component)),
                  S_OK);
    ASSERT_TRUE(firmwareEventSink->WaitFor(std::size(cases)));
    const auto objects = firmwareEventSink->Objects();
    ASSERT_EQ(objects.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("event " + std::to_string(i));
        EXPECT_EQ(Number(objects[i].get(), u"SoftwareComponent"), cases[i].softwareComponent);
        EXPECT_EQ(Number(objects[i].get(), u"Progress"), cases[i].progress);
        EXPECT_EQ(Number(objects[i].get(), u"Size"), cases[i].size);
    }
}

// A provider's end: its thread ends, it keeps no reference to the sink WMI gave it, and a
// provider made afterwards starts a thread of its own that delivers.
TEST_F(Input, CleanStopAndRestart) {
    ASSERT_EQ(DiscoveryTakers().Count(), 1u);
    ASSERT_EQ(FwupEventTakers().Count(), 1u);
    UnregisterAll();
    EXPECT_EQ(DiscoveryTakers().Count(), 0u);
    EXPECT_EQ(FwupEventTakers().Count(), 0u);
    EXPECT_EQ(discoveryEventSink->AddRef(), 2u);  // only the test's own, and this one
    discoveryEventSink->Release();
    EXPECT_EQ(firmwareEventSink->AddRef(), 2u);
    firmwareEventSink->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
    // Events while nobody listens are dropped, not kept for later.
    service->Fire(DISPID_PNPEVENT, 1, service->Documents().PnpDirect({7, "M1", "S1"}, 1));
    service->Fire(DISPID_SCANRMDEVENT, SCANNER_UF_DL_PROGRESS,
                  service->Documents().Firmware({7, "M1", "S1"}, SCANNER_UF_DL_PROGRESS, 1, 0, 1));

    // A second cycle in the same process.
    discoveryEventSink = plat::com::make<RecordingSink>();
    RegisterAll();
    InitializeAll();
    ASSERT_EQ(service->Fire(DISPID_PNPEVENT, 1, service->Documents().PnpDirect({7, "M1", "S1"}, 0)),
              S_OK);
    ASSERT_TRUE(discoveryEventSink->WaitFor(1));
    EXPECT_EQ(discoveryEventSink->Objects().size(), 1u);
    EXPECT_EQ(Number(discoveryEventSink->Objects()[0].get(), u"Status"), 0);
}

// An event-provider registration whose basic event provider is missing is withdrawn all
// the same, so that its provider object and thread end.
TEST_F(Input, UnregistrationWithoutBasicEventProvider) {
    IWbemDecoupledBasicEventProvider* events = std::exchange(discoveryEvents, nullptr);
    events->UnRegister();
    events->Release();
    discovery.reset();
    EXPECT_EQ(UnRegisterDiscoveryEventProvider(std::exchange(discoveryRegistrar, nullptr), nullptr),
              S_OK);
    EXPECT_EQ(DiscoveryTakers().Count(), 0u);
    EXPECT_FALSE(
        plat::wmi::find_registration(WEXLEY_PROVIDER_SCOPE, WEXLEY_DISCOVERY_PROVIDER_NAME));
    EXPECT_EQ(UnRegisterDecoupledProvider(nullptr), S_OK);
}

// The firmware-update provider delivers whichever provider WMI initialises first.
TEST_F(Input, FirmwareEventsWhateverTheStartOrder) {
    UnregisterAll();
    firmwareEventSink = plat::com::make<RecordingSink>();
    ASSERT_EQ(RegisterFwUpdateEventProvider(&firmwareRegistrar, &firmwareEvents), S_OK);
    firmware = plat::wmi::find_registration(WEXLEY_PROVIDER_SCOPE, WEXLEY_FWUPDATE_PROVIDER_NAME)
                   .as<IWbemEventProvider>();
    ASSERT_TRUE(firmware);
    auto init = plat::com::make<InitSink>();
    ASSERT_EQ(ComPtr<IWbemEventProvider>(firmware).as<IWbemProviderInit>()->Initialize(
                  nullptr, 0, nullptr, nullptr, ns.get(), nullptr, init.get()),
              WBEM_S_NO_ERROR);
    ASSERT_EQ(firmware->ProvideEvents(firmwareEventSink.get(), 0), S_OK);
    // The instance provider comes afterwards and connects to the service.
    ASSERT_EQ(RegisterDecoupledProvider(&instanceRegistrar), S_OK);
    instances = plat::wmi::find_registration(WEXLEY_PROVIDER_SCOPE, WEXLEY_INSTANCE_PROVIDER_NAME)
                    .as<IWbemServices>();
    ASSERT_EQ(ComPtr<IWbemServices>(instances).as<IWbemProviderInit>()->Initialize(
                  nullptr, 0, nullptr, nullptr, ns.get(), nullptr, init.get()),
              WBEM_S_NO_ERROR);
    ASSERT_EQ(service->Fire(
                  DISPID_SCANRMDEVENT, SCANNER_UF_SESS_START,
                  service->Documents().Firmware({7, "M1", "S1"}, SCANNER_UF_SESS_START, 5, 0, 0)),
              S_OK);
    ASSERT_TRUE(firmwareEventSink->WaitFor(1));
    EXPECT_EQ(Number(firmwareEventSink->Objects()[0].get(), u"Type"), 1);
    EXPECT_EQ(Number(firmwareEventSink->Objects()[0].get(), u"Size"), 5);
}

// A failed delivery of an enumeration is the enumeration's result, even when later ones
// succeed.
class RefusingSink final : public plat::com::Object<RefusingSink, IWbemObjectSink> {
public:
    HRESULT Indicate(LONG, IWbemClassObject**) override {
        return ++calls == 1 ? WBEM_E_FAILED : S_OK;
    }
    HRESULT SetStatus(LONG, HRESULT result, BSTR, IWbemClassObject*) override {
        status = result;
        return S_OK;
    }
    int calls = 0;
    HRESULT status = S_OK;
};

TEST_F(Input, EnumerationReportsAFailedDelivery) {
    AddScanner({8, "M2", "S2"});
    auto sink = plat::com::make<RefusingSink>();
    EXPECT_EQ(instances->CreateInstanceEnumAsync(nullptr, 0, nullptr, sink.get()), WBEM_E_FAILED);
    EXPECT_EQ(sink->calls, 2);
    EXPECT_EQ(sink->status, WBEM_E_FAILED);
}

// Provider objects share the proxy: the end of one that is not the last leaves the
// service connected for the others.
TEST_F(Input, SecondInstanceProviderLeavesTheConnection) {
    ComPtr<IUnknown> second;
    ASSERT_EQ(CInstMethProv::CreateInstance(IID_IUnknown, second.put_void()), S_OK);
    auto init = plat::com::make<InitSink>();
    ASSERT_EQ(
        Init(second.get())->Initialize(nullptr, 0, nullptr, nullptr, ns.get(), nullptr, init.get()),
        WBEM_S_NO_ERROR);
    EXPECT_EQ(service->CountOf("Open"), 1u);  // one session for both
    second.reset();
    EXPECT_TRUE(service->SessionOpen());
    EXPECT_EQ(service->SinkCount(), 1u);
    auto sink = plat::com::make<RecordingSink>();
    EXPECT_EQ(instances->CreateInstanceEnumAsync(nullptr, 0, nullptr, sink.get()), WBEM_S_NO_ERROR);
    EXPECT_EQ(sink->Objects().size(), 1u);
}

// Discovery events: a scanner behind two cradles is reported; a scanner without model and
// serial number is not; an event without payload is sent with an empty one, and said so.
TEST_F(Input, DiscoveryEventsOfEveryScanner) {
    const Scanner inner{31, "CL9", "L9"};
    const Scanner first{29, "CR8", "C8", true}, second{30, "CR9", "C9", true};
    ASSERT_EQ(service->Fire(DISPID_PNPEVENT, 1,
                            service->Documents().PnpCascadedOnly({first, second}, inner, 0)),
              S_OK);
    ASSERT_TRUE(discoveryEventSink->WaitFor(1));
    NewMessages();
    _bstr_t data, model(u" \t"), serial(u" ");
    CVellicorEventSink::DispatchDiscoveryEvent(data, model, serial, 1);
    EXPECT_EQ(model, u" \t");  // kept: nothing was sent
    _bstr_t m(u"M7"), s(u"S7");
    CVellicorEventSink::DispatchDiscoveryEvent(data, m, s, 1);
    EXPECT_EQ(m.length(), 0u);  // taken over
    // A scanner that names only its model or only its serial number is reported too.
    _bstr_t data8(u"<d/>"), model8(u""), serial8(u"S8");
    CVellicorEventSink::DispatchDiscoveryEvent(data8, model8, serial8, 1);
    _bstr_t data9(u"<d/>"), model9(u"M9"), serial9(u" ");
    CVellicorEventSink::DispatchDiscoveryEvent(data9, model9, serial9, 1);
    ASSERT_TRUE(discoveryEventSink->WaitFor(4));
    const auto objects = discoveryEventSink->Objects();
    ASSERT_EQ(objects.size(), 4u);
    EXPECT_EQ(Text(objects[2].get(), u"SerialNumber"), u"S8");
    EXPECT_EQ(Text(objects[3].get(), u"PartNumber"), u"M9");
    EXPECT_EQ(Text(objects[0].get(), u"PartNumber"), u"CL9");
    EXPECT_EQ(Text(objects[0].get(), u"SerialNumber"), u"L9");
    EXPECT_EQ(Number(objects[0].get(), u"Status"), 0);
    EXPECT_EQ(Text(objects[1].get(), u"PartNumber"), u"M7");
    EXPECT_EQ(Text(objects[1].get(), u"EventData"), u"");
    EXPECT_EQ(
        NewMessages(),
        std::vector<std::string>{
            "Warning: Event data empty for discovery event for scanner model: M7 serial: S7"});
}

// Registrations that WMI refuses: a name already taken. The provider's registration
// fails whole; a refused basic event provider leaves the provider registered.
TEST_F(Input, RefusedRegistrations) {
    NewMessages();
    IWbemDecoupledRegistrar* registrar = nullptr;
    IWbemDecoupledBasicEventProvider* events = nullptr;
    EXPECT_EQ(RegisterDecoupledProvider(&registrar), WBEM_E_ALREADY_EXISTS);
    EXPECT_EQ(registrar, nullptr);
    EXPECT_EQ(RegisterDiscoveryEventProvider(&registrar, &events), WBEM_E_ALREADY_EXISTS);
    EXPECT_EQ(registrar, nullptr);
    EXPECT_EQ(events, nullptr);
    const std::string taken = std::to_string(WBEM_E_ALREADY_EXISTS);
    EXPECT_EQ(
        NewMessages(),
        (std::vector<std::string>{
            "RegOpenKeyEx Failed",  // the new provider reads the log's switches
            "Failed to register CInstMethProv instance with DecoupledRegistrar. HRESULT = " + taken,
            "Failed to register CEventProv instance with DecoupledRegistrar. HRESULT: " + taken}));

    // The firmware provider's basic registration is taken by another.
    UnregisterAll();
    ComPtr<IWbemDecoupledBasicEventProvider> other;
    ASSERT_EQ(CoCreateInstance(CLSID_WbemDecoupledBasicEventProvider, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IWbemDecoupledBasicEventProvider, other.put_void()),
              S_OK);
    ASSERT_EQ(other->Register(0, nullptr, nullptr, nullptr, WEXLEY_PROVIDER_SCOPE,
                              WEXLEY_FWUPDATE_PROVIDER_NAME, nullptr),
              S_OK);
    NewMessages();
    EXPECT_EQ(RegisterFwUpdateEventProvider(&firmwareRegistrar, &firmwareEvents), S_OK);
    EXPECT_NE(firmwareRegistrar, nullptr);
    EXPECT_EQ(firmwareEvents, nullptr);
    EXPECT_TRUE(NewMessages().empty());
    EXPECT_TRUE(plat::wmi::find_registration(WEXLEY_PROVIDER_SCOPE, WEXLEY_FWUPDATE_PROVIDER_NAME));
    other->UnRegister();
}

}  // namespace
