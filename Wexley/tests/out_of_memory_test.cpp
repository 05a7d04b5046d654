// What the provider does when memory runs out: every COM entry point and every callback of
// the XML reader ends with its HRESULT instead of letting an exception out, releases what
// it held, leaves no string behind and never reports a failed call as a success. Each
// case makes the first, second, third ... allocation of its call fail in turn
// (failing_allocations.h). Also here: the settings of an instance are put in the settings
// table's order, and a plug-and-play document is parsed once whatever its size.
#include <atomic>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "ContentHandlerImpl.h"
#include "EventProviders.h"
#include "EventRecords.h"
#include "InstMethProv.h"
#include "SaxParse.h"
#include "VariantHolder.h"
#include "VellicorEventSink.h"
#include "failing_allocations.h"
#include "notification.h"
#include "provider_support.h"

namespace {

using namespace wexley_test;

// The thread acts for nobody.
bool Impersonating() {
    HANDLE token = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) return false;
    CloseHandle(token);
    return true;
}

// An object's values as MOF text ("<none>" without an object).
std::u16string TextOf(IWbemClassObject* object) {
    if (!object) return u"<none>";
    BSTR text = nullptr;
    if (FAILED(object->GetObjectText(0, &text))) return u"<no text>";
    std::u16string out(plat::bstr_view(text));
    SysFreeString(text);
    return out;
}

// What one call gave: its HRESULT and what it delivered; a method reports success only
// with the "ReturnValue" 0.
struct Outcome {
    HRESULT hr = S_OK;
    std::u16string delivered;
    bool success = SUCCEEDED(hr);
};

// One operation of a client, its call made through the run. Every run must end with its
// HRESULT; a run whose allocation failed either fails or gives exactly what a run without
// failure gives; no run leaves a string or the client's impersonation behind.
struct Operation {
    const char* name;
    std::function<Outcome(AllocationFailureRun&)> run;
    // An enumeration leaves out a scanner whose attributes cannot be read.
    bool mayLeaveOut = false;
};

void SweepAllocationFailures(const Operation& op) {
    SCOPED_TRACE(op.name);
    AllocationFailureRun plain;
    const unsigned long long before = plat::allocation_count();
    const Outcome normal = op.run(plain);
    ASSERT_TRUE(SUCCEEDED(normal.hr));
    // About a hundred runs, spread over all the call's allocations.
    const long step =
        std::max<long>(1, static_cast<long>((plat::allocation_count() - before) / 100));
    int failedRuns = 0;
    for (long n = 0;; n += step) {
        const auto live = plat::bstr_stats().live;
        AllocationFailureRun run{n};
        std::optional<Outcome> got;
        try {
            got = op.run(run);
        } catch (...) {
            ADD_FAILURE() << "an exception left the call when allocation " << n << " failed";
        }
        EXPECT_FALSE(Impersonating()) << n;
        EXPECT_EQ(plat::bstr_stats().live, live)
            << "strings left when allocation " << n << " failed";
        if (got && run.failed && got->success && !(op.mayLeaveOut && got->delivered.empty())) {
            EXPECT_EQ(plat::to_utf8(got->delivered), plat::to_utf8(normal.delivered))
                << "success reported when allocation " << n << " failed";
        }
        if (got && FAILED(got->hr)) ++failedRuns;
        if (!run.failed) break;
    }
    EXPECT_GT(failedRuns, 0);
    // Nothing stays locked or half done: the call works as before.
    const Outcome after = op.run(plain);
    EXPECT_EQ(after.hr, normal.hr);
    EXPECT_EQ(plat::to_utf8(after.delivered), plat::to_utf8(normal.delivered));
}

class ProviderOutOfMemory : public OneScannerHostTest {
protected:
    // The call's result and the objects its sink received, as text.
    template <class Call>
    Outcome Delivered(AllocationFailureRun& run, Call call) {
        auto sink = plat::com::make<RecordingSink>();
        Outcome out{run([&] { return call(sink.get()); }), u""};
        out.success = SUCCEEDED(out.hr);
        for (const auto& object : sink->Objects()) {
            out.delivered += TextOf(object.get());
            const int64_t returned = Number(object.get(), u"ReturnValue");  // -1000: none
            if (returned != -1000 && returned != 0) out.success = false;
        }
        return out;
    }
};

TEST_F(ProviderOutOfMemory, ProviderCallsEndWithTheirResult) {
    const std::u16string path = ScannerPath(u"M1", u"S1");
    ComPtr<IWbemClassObject> instance;
    {
        auto sink = plat::com::make<RecordingSink>();
        ASSERT_EQ(instances->GetObjectAsync(Text16(path), 0, nullptr, sink.get()), WBEM_S_NO_ERROR);
        ASSERT_EQ(sink->Objects().size(), 1u);
        instance = sink->Objects()[0];
    }
    ComPtr<IWbemContext> methodContext;
    ASSERT_EQ(CoCreateInstance(CLSID_WbemContext, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemContext,
                               methodContext.put_void()),
              S_OK);
    {
        CVariant yes;
        (*yes).vt = VT_BSTR;
        (*yes).bstrVal = Owned(u"Y");
        ASSERT_EQ(methodContext->SetValue(u"IsMethodInvoke", 0, yes.get()), S_OK);
    }
    CVariant list;
    (*list).vt = VT_BSTR;
    (*list).bstrVal = Owned(u"<attrib_list>1,2</attrib_list>");
    const ComPtr<IWbemClassObject> getIn = InParams(u"GetAttributes", u"attNumberList", list.get());
    const Operation operations[] = {
        {"read by path",
         [&](AllocationFailureRun& run) {
             return Delivered(run, [&](IWbemObjectSink* s) {
                 return instances->GetObjectAsync(Text16(path), 0, nullptr, s);
             });
         }},
        {"read by path from the cache",
         [&](AllocationFailureRun& run) {
             return Delivered(run, [&](IWbemObjectSink* s) {
                 return instances->GetObjectAsync(Text16(path), 0, methodContext.get(), s);
             });
         }},
        {"enumeration",
         [&](AllocationFailureRun& run) {
             return Delivered(run, [&](IWbemObjectSink* s) {
                 return instances->CreateInstanceEnumAsync(nullptr, 0, nullptr, s);
             });
         },
         true},
        {"update",
         [&](AllocationFailureRun& run) {
             return Delivered(run, [&](IWbemObjectSink* s) {
                 return instances->PutInstanceAsync(instance.get(), 0, nullptr, s);
             });
         }},
        {"GetAttributes",
         [&](AllocationFailureRun& run) {
             return Delivered(run, [&](IWbemObjectSink* s) {
                 return instances->ExecMethodAsync(Text16(path), Text16(u"GetAttributes"), 0,
                                                   nullptr, getIn.get(), s);
             });
         }},
        {"RebootDevice",
         [&](AllocationFailureRun& run) {
             return Delivered(run, [&](IWbemObjectSink* s) {
                 return instances->ExecMethodAsync(Text16(path), Text16(u"RebootDevice"), 0,
                                                   nullptr, nullptr, s);
             });
         }},
        {"creation and Initialize", [&](AllocationFailureRun& run) {
             auto init = plat::com::make<InitSink>();
             const HRESULT hr = run([&] {
                 ComPtr<IUnknown> fresh;
                 HRESULT made = CInstMethProv::CreateInstance(IID_IUnknown, fresh.put_void());
                 ComPtr<IWbemProviderInit> provider;
                 if (SUCCEEDED(made))
                     made = fresh->QueryInterface(IID_IWbemProviderInit, provider.put_void());
                 return SUCCEEDED(made) ? provider->Initialize(nullptr, 0, nullptr, nullptr,
                                                               ns.get(), nullptr, init.get())
                                        : made;
             });
             return Outcome{hr, u""};
         }}};
    for (const Operation& op : operations) SweepAllocationFailures(op);
}

// A key of the path whose value cannot be copied for lack of memory fails the read with the
// provider's own out-of-memory status: the read does not go on as if the key were missing,
// which would tell the client that the path names no scanner.
TEST_F(ProviderOutOfMemory, AKeyThatCannotBeCopiedFailsTheReadForLackOfMemory) {
    Text16 path(ScannerPath(u"M1", u"S1"));
    std::size_t outOfMemory = 0;
    for (long n = 0;; ++n) {
        AllocationFailureRun run{n};
        const Outcome got = Delivered(run, [&](IWbemObjectSink* s) {
            return instances->GetObjectAsync(path, 0, nullptr, s);
        });
        if (!run.failed) {
            EXPECT_TRUE(got.success);
            break;
        }
        outOfMemory += got.hr == WBEM_E_OUT_OF_MEMORY ? 1 : 0;
    }
    EXPECT_GT(outOfMemory, 0u);
}

// The events of the service, through the sink's dispatch as the service calls it. No event
// thread takes discovery or firmware-update records here; the records are the next case's.
class SinkOutOfMemory : public ProxyTest {
protected:
    void SetUp() override {
        ProxyTest::SetUp();
        AddScanner({7, "M1", "S1"});
        Connect();
        sink = plat::com::make<CVellicorEventSink>();
    }
    void TearDown() override {
        sink.reset();
        ProxyTest::TearDown();
    }
    Outcome Invoke(AllocationFailureRun& run, DISPID dispid, SHORT type,
                   const std::u16string& text) {
        BSTR event = Owned(text);
        VARIANTARG args[2];
        VariantInit(&args[0]);
        VariantInit(&args[1]);
        args[0].vt = VT_BYREF | VT_BSTR;
        args[0].pbstrVal = &event;
        args[1].vt = VT_I2;
        args[1].iVal = type;
        DISPPARAMS params{args, nullptr, 2, 0};
        _IVellicorEvents* events = sink.get();
        const HRESULT hr = run([&] {
            return events->Invoke(dispid, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr,
                                  nullptr);
        });
        SysFreeString(event);
        return {hr, u""};
    }

    ComPtr<CVellicorEventSink> sink;
};

TEST_F(SinkOutOfMemory, EventsEndWithTheirResult) {
    const Scanner scanner{7, "M1", "S1"};
    const Scanner cradle{8, "C1", "CS1", true, true, {scanner, {9, "M2", "S2"}}};
    auto& docs = service->Documents();
    const std::u16string barcode = docs.Barcode(scanner, 3, "0123");
    const std::u16string removal = docs.PnpCradleWithCascaded(cradle, 0);
    const std::u16string firmware = docs.Firmware(scanner, SCANNER_UF_SESS_START, 300, 0, 0);
    const Operation operations[] = {
        {"barcode", [&](auto& run) { return Invoke(run, DISPID_BARCODEEVENT, 1, barcode); }},
        {"plug and play", [&](auto& run) { return Invoke(run, DISPID_PNPEVENT, 1, removal); }},
        {"firmware update",
         [&](auto& run) {
             return Invoke(run, DISPID_SCANRMDEVENT, SCANNER_UF_SESS_START, firmware);
         }},
    };
    for (const Operation& op : operations) SweepAllocationFailures(op);
}

// The proxy connects only whole: Initialize says true only with its sink advised on the
// service, and a failed one leaves nothing advised.
class ProxyOutOfMemory : public ProxyTest {};

TEST_F(ProxyOutOfMemory, InitializeSucceedsOnlyWithItsSinkAdvised) {
    int failedRuns = 0;
    for (long n = 0;; ++n) {
        auto fresh = std::make_unique<CVellicorProxy>();
        AllocationFailureRun run{n};
        const bool connected = run([&] { return fresh->Initialize(); });
        EXPECT_EQ(service->SinkCount(), connected ? 1u : 0u) << "allocation " << n;
        if (!connected) ++failedRuns;
        fresh.reset();
        EXPECT_EQ(service->SinkCount(), 0u) << "allocation " << n;
        if (!run.failed) {
            EXPECT_TRUE(connected);
            break;
        }
    }
    EXPECT_GT(failedRuns, 0);
}

// Holds an event thread inside its sink's Indicate for as long as the guard lives: the
// plug call gives the thread an event of its own, and the thread fires nothing (and frees
// no string) until the guard goes. Counting the process's strings around a call is then
// free of the thread's work.
class HeldEventThread {
public:
    template <class Plug>
    HeldEventThread(RecordingSink& sink, Plug plug) : m_sink(sink) {
        const std::size_t fired = m_sink.Objects().size();
        m_sink.Hold();
        plug();
        m_held = m_sink.WaitFor(fired + 1);
    }
    ~HeldEventThread() { m_sink.Let(); }
    HeldEventThread(const HeldEventThread&) = delete;
    HeldEventThread& operator=(const HeldEventThread&) = delete;
    bool Held() const { return m_held; }

private:
    RecordingSink& m_sink;
    bool m_held = false;
};

// A record that cannot be made for an event leaves no string: the strings it would have
// taken over are freed by its creator.
TEST_F(ProviderOutOfMemory, RecordsThatCannotBeMadeLeaveNoString) {
    const std::size_t discovered = discoveryEventSink->Objects().size();
    const std::size_t fired = firmwareEventSink->Objects().size();
    {
        // Both event threads stay held to the end: a record fired while strings are counted
        // would free its strings in the middle of a call.
        const HeldEventThread discovery(*discoveryEventSink, [] {
            _bstr_t data(u"<scanner/>"), model(u"M1"), serial(u"S1");
            CVellicorEventSink::DispatchDiscoveryEvent(data, model, serial, 1);
        });
        ASSERT_TRUE(discovery.Held());
        for (long n = 0;; ++n) {
            const auto live = plat::bstr_stats().live;
            bool thrown = false;
            {
                _bstr_t data(u"<scanner/>"), model(u"M1"), serial(u"S1");
                AllocationFailureRun run{n};
                try {
                    run([&] {
                        CVellicorEventSink::DispatchDiscoveryEvent(data, model, serial, 1);
                    });
                } catch (...) {
                    thrown = true;
                }
            }
            if (!thrown) break;
            EXPECT_EQ(plat::bstr_stats().live, live)
                << "strings left when allocation " << n << " failed";
        }

        auto eventSink = plat::com::make<CVellicorEventSink>();
        const std::u16string text =
            service->Documents().Firmware({7, "M1", "S1"}, SCANNER_UF_SESS_INFO, 0, 0, 0);
        const HeldEventThread firmware(*firmwareEventSink, [&] {
            BSTR event = Owned(text);
            eventSink->OnScanRMDEvent(SCANNER_UF_SESS_INFO, &event);
            SysFreeString(event);
        });
        ASSERT_TRUE(firmware.Held());
        for (long n = 0;; ++n) {
            const auto live = plat::bstr_stats().live;
            BSTR event = Owned(text);
            bool thrown = false;
            AllocationFailureRun run{n};
            try {
                run([&] { eventSink->OnScanRMDEvent(SCANNER_UF_SESS_INFO, &event); });
            } catch (...) {
                thrown = true;
            }
            SysFreeString(event);
            if (!run.failed) break;
            if (thrown) {
                EXPECT_EQ(plat::bstr_stats().live, live)
                    << "strings left when allocation " << n << " failed";
            }
        }
    }
    // Each thread's plug and the call that could be made.
    EXPECT_TRUE(discoveryEventSink->WaitFor(discovered + 2));
    EXPECT_TRUE(firmwareEventSink->WaitFor(fired + 2));
}

// A record that cannot be made has taken none of its strings: they are all still the
// creator's.
TEST(EventRecordsOutOfMemory, ARecordThatCannotBeMadeTakesNoString) {
    for (long n = 0;; ++n) {
        BSTR model = SysAllocString(u"M"), serial = SysAllocString(u"S"),
             data = SysAllocString(u"<d/>");
        const auto live = plat::bstr_stats().live;
        std::unique_ptr<CEventRecord> record;
        AllocationFailureRun run{n};
        try {
            record = run([&] {
                return std::make_unique<CFwUpdateEventRecord>(model, serial, data, 3, 0, 1, 40);
            });
        } catch (...) {
        }
        if (record) {
            record.reset();
            EXPECT_EQ(plat::bstr_stats().live, live - 3);
            break;
        }
        ASSERT_EQ(plat::bstr_stats().live, live)
            << "strings taken when allocation " << n << " failed";
        for (BSTR s : {model, serial, data}) SysFreeString(s);
    }
}

// A scanner's fields as a reader of a plug-and-play document gives them ("failed" when it
// fails). Only the read runs with allocations failing.
struct ScannerRead {
    int32_t result = 1;
    _bstr_t id, model, serial;
    int32_t status = -1, pnp = 9;

    std::string Text() const {
        if (result != 0) return "failed";
        return plat::to_utf8(id.view()) + "/" + plat::to_utf8(model.view()) + "/" +
               plat::to_utf8(serial.view()) + " status " + std::to_string(status) + " pnp " +
               std::to_string(pnp);
    }
};

// A reader of an event document either fails or reads what it reads with memory: the text
// of an element that cannot be had for lack of memory is no empty text.
class EventReadersOutOfMemory : public WexleyTest {};

TEST_F(EventReadersOutOfMemory, AnElementThatCannotBeReadFailsTheRead) {
    const std::u16string id =
        u"<scannerID>5</scannerID><modelnumber>M</modelnumber><serialnumber>S</serialnumber>";
    BSTR xml = Owned(u"<outArgs><arg-xml><scanners><scanner>" + id + u"<pnp>0</pnp><scanner>" + id +
                     u"<pnp>1</pnp></scanner></scanner></scanners><status>1</status>"
                     u"</arg-xml></outArgs>");
    using Reader = std::function<void(ScannerRead&)>;
    const std::pair<const char*, Reader> readers[] = {
        {"root",
         [xml](ScannerRead& r) {
             r.result = CVellicorEventSink::GetRootScannerInfo(xml, r.id, r.model, r.serial,
                                                               r.status, r.pnp);
         }},
        {"nested",
         [xml](ScannerRead& r) {
             r.result =
                 CVellicorEventSink::GetNestedScannerInfo(xml, r.id, r.model, r.serial, r.pnp);
         }},
        {"nested at 0",
         [xml](ScannerRead& r) {
             r.result =
                 CVellicorEventSink::GetNestedScannerInfoAt(xml, 0, r.id, r.model, r.serial, r.pnp);
         }},
    };
    for (const auto& [name, reader] : readers) {
        SCOPED_TRACE(name);
        auto readWhole = [&reader](AllocationFailureRun& run) {
            ScannerRead r;
            try {
                run([&] { reader(r); });
            } catch (...) {  // a string that cannot be made throws: the read failed
                r.result = 1;
            }
            return r.Text();
        };
        AllocationFailureRun plain;
        const std::string normal = readWhole(plain);
        ASSERT_NE(normal, "failed");
        int failedRuns = 0;
        for (long n = 0;; ++n) {
            AllocationFailureRun run{n};
            const std::string got = readWhole(run);
            if (got == "failed")
                ++failedRuns;
            else
                EXPECT_EQ(got, normal) << "read when allocation " << n << " failed";
            if (!run.failed) break;
        }
        EXPECT_GT(failedRuns, 0);
    }
    SysFreeString(xml);
}

// A handler whose hook throws at its second element, and counts the hooks that ran.
struct ThrowingHandler final : CContentHandlerImpl {
    int elements = 0;
    void OnStartElement(std::u16string_view) override {
        if (++elements == 2) throw std::bad_alloc();
    }
};

TEST_F(SinkOutOfMemory, AnExceptionOfACallbackStopsTheParseAndReachesItsCaller) {
    ThrowingHandler handler;
    HRESULT caught = S_OK;
    try {
        SaxParse(handler, _bstr_t(u"<a><b/><c/><d/></a>"));
    } catch (const _com_error& e) {
        caught = e.Error();
    }
    EXPECT_EQ(caught, E_OUTOFMEMORY);
    EXPECT_EQ(handler.elements, 2);  // nothing after the throw
}

// A plug-and-play event is parsed once, whatever the number of its nested scanners: one
// DOM document is made for it.
TEST_F(SinkOutOfMemory, NestedScannersAreReadFromOneParse) {
    ComPtr<IClassFactory> documents;
    ASSERT_EQ(CoGetClassObject(CLSID_DOMDocument30, CLSCTX_INPROC_SERVER, nullptr,
                               IID_IClassFactory, documents.put_void()),
              S_OK);
    std::atomic<int> made{0};
    auto counting = plat::com::make<plat::com::ClassFactory>([&](REFIID riid, void** ppv) {
        ++made;
        return documents->CreateInstance(nullptr, riid, ppv);
    });
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_DOMDocument30, counting->identity(), CLSCTX_INPROC_SERVER,
                                    REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    std::u16string text =
        u"<outArgs><arg-xml><status>0</status><scanners><scanner><scannerID>1</scannerID>"
        u"<modelnumber>C</modelnumber><serialnumber>C1</serialnumber>";
    for (int i = 2; i < 18; ++i) {
        const std::u16string n = plat::to_utf16(std::to_string(i));
        text += u"<scanner><scannerID>" + n +
                u"</scannerID><modelnumber>M</modelnumber>"
                u"<serialnumber>S" +
                n + u"</serialnumber></scanner>";
    }
    text += u"</scanner></scanners></arg-xml></outArgs>";
    BSTR event = Owned(text);
    sink->OnPNPEvent(0, &event);
    SysFreeString(event);
    CoRevokeClassObject(cookie);
    EXPECT_EQ(made.load(), 1);
}

// Wraps an instance and keeps the names of the properties put into it, in order.
class RecordingInstance final : public plat::com::Object<RecordingInstance, IWbemClassObject> {
public:
    explicit RecordingInstance(ComPtr<IWbemClassObject> inner) : m_inner(std::move(inner)) {}
    HRESULT Get(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE* type, LONG* flavor) override {
        return m_inner->Get(name, flags, value, type, flavor);
    }
    HRESULT Put(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE type) override {
        puts.emplace_back(name);
        return m_inner->Put(name, flags, value, type);
    }
    HRESULT GetNames(LPCWSTR qualifier, LONG flags, VARIANT* value, SAFEARRAY** names) override {
        return m_inner->GetNames(qualifier, flags, value, names);
    }
    HRESULT Clone(IWbemClassObject** copy) override { return m_inner->Clone(copy); }
    HRESULT GetObjectText(LONG flags, BSTR* text) override {
        return m_inner->GetObjectText(flags, text);
    }
    HRESULT SpawnInstance(LONG flags, IWbemClassObject** made) override {
        return m_inner->SpawnInstance(flags, made);
    }
    HRESULT InheritsFrom(LPCWSTR ancestor) override { return m_inner->InheritsFrom(ancestor); }
    HRESULT GetMethod(LPCWSTR name, LONG flags, IWbemClassObject** in,
                      IWbemClassObject** out) override {
        return m_inner->GetMethod(name, flags, in, out);
    }

    std::vector<std::u16string> puts;

private:
    friend class plat::com::Object<RecordingInstance, IWbemClassObject>;
    ~RecordingInstance() override = default;
    ComPtr<IWbemClassObject> m_inner;
};

TEST_F(ProviderOutOfMemory, SettingsArePutInTheTableOrder) {
    {
        auto sink = plat::com::make<RecordingSink>();
        ASSERT_EQ(
            instances->GetObjectAsync(Text16(ScannerPath(u"M1", u"S1")), 0, nullptr, sink.get()),
            WBEM_S_NO_ERROR);  // the model's supported attributes are known from here
    }
    MOFProperties record;
    record.PartNumber = u"M1";
    record.SerialNumber = u"S1";
    record.InCradle = 0;
    record.UPCA = 1;
    record.UPCE = 0;
    record.BeeperFreq = 2;
    record.BeeperVolume = 1;
    ComPtr<IWbemClassObject> spawned;
    ASSERT_EQ(scannerClass->SpawnInstance(0, spawned.put()), WBEM_S_NO_ERROR);
    auto instance = plat::com::make<RecordingInstance>(spawned);
    ASSERT_EQ(static_cast<CInstMethProv*>(instances.get())->SetProperties(instance.get(), record),
              WBEM_S_NO_ERROR);
    std::vector<std::u16string> settings;
    for (const auto& name : instance->puts)
        for (const char16_t* s : {u"InCradle", u"UPCA", u"UPCE", u"BeeperFreq", u"BeeperVolume"})
            if (name == s) settings.push_back(name);
    EXPECT_EQ(settings, (std::vector<std::u16string>{u"InCradle", u"UPCA", u"UPCE", u"BeeperFreq",
                                                     u"BeeperVolume"}));
}

// A supported byte setting the attribute read did not carry shows its unset value, 255; a
// switch left unread stays null.
TEST_F(ProviderOutOfMemory, AnUnreadByteSettingShows255) {
    {
        auto sink = plat::com::make<RecordingSink>();
        ASSERT_EQ(
            instances->GetObjectAsync(Text16(ScannerPath(u"M1", u"S1")), 0, nullptr, sink.get()),
            WBEM_S_NO_ERROR);  // the model's supported attributes are known from here
    }
    MOFProperties record;
    record.PartNumber = u"M1";
    record.SerialNumber = u"S1";
    record.UPCA = 1;
    record.BeeperFreq = 0;
    ComPtr<IWbemClassObject> instance;
    ASSERT_EQ(scannerClass->SpawnInstance(0, instance.put()), WBEM_S_NO_ERROR);
    ASSERT_EQ(static_cast<CInstMethProv*>(instances.get())->SetProperties(instance.get(), record),
              WBEM_S_NO_ERROR);
    EXPECT_EQ(Number(instance.get(), u"BeeperVolume"), 255);
    EXPECT_EQ(Number(instance.get(), u"BeeperFreq"), 0);
    EXPECT_EQ(Flag(instance.get(), u"UPCA"), 1);
    EXPECT_EQ(Flag(instance.get(), u"UPCE"), -1);
}

}  // namespace
