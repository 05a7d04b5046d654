// The object model in one process: initialisation, objects, connection points, class
// information, error information, class objects and in-process activation.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/allocation.h"
#include "platform/comobject.h"
#include "support/child_process.h"
#include "test_support.h"

using namespace plat::com;
using comtest::Bstr;

namespace {

// Drives the object model through its public calls and checks both the result codes and what each
// call leaves behind: reference counts, cookies, cleared outputs and published links. Cases on
// this fixture run between an initialisation and its matching uninitialisation on the test's
// thread; the others need no such state or set it up in a child process. Class registrations are
// visible to the whole process, so a case that registers a class object also revokes it.
// CLSID_Local shows why: several cases register it, and a later one expects it to be unknown.
class ComTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        register_test_interfaces();
    }
    void TearDown() override { CoUninitialize(); }
};

// Process security is set once per process: the case runs in a process of its own, as
// often as it runs.
TEST(ComInit, ModelsAreCountedPerThreadAndMayNotChange) {
    // The expectations are made in the child; its exit code brings their result back, and its
    // output is shown only when that code is not 0.
    const vxtest::Output counted = vxtest::run(vxtest::child("CountsModels"));
    EXPECT_EQ(counted.code, 0) << counted.out;
}

VX_CHILD_ROLE(CountsModels) {
    // The model is counted per thread, so a new thread starts from zero whatever the child's main
    // thread has done.
    std::thread([] {
        struct Step {
            DWORD model;
            HRESULT expected;
        };
        const Step steps[] = {
            {COINIT_MULTITHREADED, S_OK},
            {COINIT_MULTITHREADED, S_FALSE},
            {COINIT_APARTMENTTHREADED, RPC_E_CHANGED_MODE},
        };
        // The first entry sets the model, the second only raises the count, and the refused change
        // of model is not counted. Two successes therefore need two uninitialise calls, not three.
        for (const Step& s : steps) EXPECT_EQ(CoInitializeEx(nullptr, s.model), s.expected);
        CoUninitialize();
        CoUninitialize();  // balanced: the thread is uninitialised again
        // S_OK rather than S_FALSE proves that the count came back to zero, which also frees the
        // thread to take the other model. CoInitialize enters the apartment-threaded one, as the
        // next two results show.
        EXPECT_EQ(CoInitialize(nullptr), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        CoUninitialize();
        CoUninitialize();
        // Without initialisation (and no multithreaded apartment in the process).
        ComPtr<IUnknown> obj;
        EXPECT_EQ(
            CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_ALL, IID_IUnknown, obj.put_void()),
            CO_E_NOTINITIALIZED);
        // Process security is set once; outside a call there is no caller.
        EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT,
                                       RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
                  S_OK);
        // The arguments equal those of the accepted call: being second is what gets this call
        // refused, not a different setting.
        EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT,
                                       RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
                  RPC_E_TOO_LATE);
        EXPECT_EQ(CoImpersonateClient(), RPC_E_CALL_COMPLETE);
        EXPECT_FALSE(current_caller().has_value());
    }).join();
}

// An object that can be aggregated, and an outer object that shows its interface.
class Notified final : public AggregableObject<Notified, IPropertyNotifySink> {
public:
    Notified() { ++live; }
    HRESULT OnChanged(DISPID id) override {
        last = id;
        return S_OK;
    }
    HRESULT OnRequestEdit(DISPID) override { return S_FALSE; }
    // Objects alive now, over the whole process. The aggregation case reads it to see that a
    // refused creation leaves nothing and that the inner object ends with its outer.
    static inline std::atomic<int> live{0};
    DISPID last = 0;

private:
    // The destructor is private, so code outside cannot delete the object past its reference
    // count; the base that ends it needs this friendship.
    friend class Object<Notified, IPropertyNotifySink>;
    ~Notified() override { --live; }
};

class Outer final : public Object<Outer, IUnknown> {
public:
    // The inner object's own IUnknown, not one of its other interfaces. Those count on the outer,
    // so holding one here would make the outer keep itself alive.
    ComPtr<IUnknown> inner;

private:
    friend class Object<Outer, IUnknown>;
    ~Outer() override = default;
    // Asks the inner object for an interface this class does not have itself. The result is a
    // pointer without a reference of its own: the one QueryInterface took is given back at once,
    // and the pointer stays good because the outer owns the inner object. It is null when there is
    // no inner object or when that object refuses.
    void* query_extra(REFIID riid) override {
        void* p = nullptr;
        if (inner && SUCCEEDED(inner->QueryInterface(riid, &p)))
            static_cast<IUnknown*>(p)->Release();  // the caller's reference comes after
        return p;
    }
};

TEST_F(ComTest, AggregatedObjectSharesItsOutersIdentityAndCount) {
    auto outer = make<Outer>();
    ComPtr<IUnknown> inner;
    // Only IUnknown may be asked for, and only with an outer.
    EXPECT_EQ(
        Notified::create_aggregated(outer->identity(), IID_IPropertyNotifySink, inner.put_void()),
        CLASS_E_NOAGGREGATION);
    EXPECT_EQ(Notified::create_aggregated(nullptr, IID_IUnknown, inner.put_void()),
              CLASS_E_NOAGGREGATION);
    // Both refusals must leave the output empty and no half-made object behind.
    EXPECT_FALSE(inner);
    EXPECT_EQ(Notified::live, 0);
    ASSERT_EQ(Notified::create_aggregated(outer->identity(), IID_IUnknown, inner.put_void()), S_OK);
    ASSERT_TRUE(inner);
    // The inner object's own IUnknown has to differ from the outer's: it is the one pointer
    // through which the outer can control the inner object's life.
    EXPECT_NE(inner.get(), outer->identity());
    EXPECT_EQ(Notified::live, 1);
    // The outer takes its reference and the local one is dropped, so that from here the outer
    // alone keeps the inner object alive.
    outer->inner = inner;
    inner.reset();

    // The outer shows the inner object's interface; that interface counts on the outer and
    // gives the outer as its identity.
    const ULONG before = outer->AddRef() - 1;
    // AddRef returns the raised count, so one less is the count before it; this Release restores
    // that count.
    outer->Release();
    auto notify = outer.as<IPropertyNotifySink>();
    ASSERT_TRUE(notify);
    EXPECT_EQ(notify->OnChanged(7), S_OK);
    // The value arrives in the inner object itself: the call through the outer's interface was not
    // answered by a copy or a stand-alone object.
    EXPECT_EQ(static_cast<Notified*>(notify.get())->last, 7);
    // Counts on the outer: with before = 1, notify made it 2, this AddRef makes it 3 and the
    // Release below 2 again. An interface that counted on the inner object would not follow these
    // numbers.
    EXPECT_EQ(notify->AddRef(), before + 2);
    EXPECT_EQ(notify->Release(), before + 1);
    ComPtr<IUnknown> identity;
    ASSERT_EQ(notify->QueryInterface(IID_IUnknown, identity.put_void()), S_OK);
    EXPECT_EQ(identity.get(), outer->identity());
    // Both pointers hold the outer. Unless they are released first, the reset of outer below would
    // not be the last release and the inner object would still be alive.
    identity.reset();
    notify.reset();
    EXPECT_EQ(Notified::live, 1);
    // The inner object goes with its outer.
    outer.reset();
    EXPECT_EQ(Notified::live, 0);
}

TEST_F(ComTest, QueryInterfaceAnswersEachInterfaceWithOneIdentity) {
    auto obj = make<TestObject>();
    IUnknown* identity = nullptr;
    ASSERT_EQ(obj->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    struct Case {
        const IID* iid;
        HRESULT expected;
    };
    const Case cases[] = {
        {&IID_ITestObject, S_OK},
        {&IID_IDispatch, S_OK},
        {&IID_IConnectionPointContainer, S_OK},
        {&IID_IProvideClassInfo2, S_OK},
        {&IID_IProvideClassInfo, S_OK},
        {&IID_IClassFactory, E_NOINTERFACE},
        {&DIID_ITestEvents, E_NOINTERFACE},
    };
    for (const Case& c : cases) {
        // Starts as a non-null value, so that the null check on failure proves the call cleared
        // the output instead of leaving it alone.
        void* p = reinterpret_cast<void*>(1);
        ASSERT_EQ(obj->QueryInterface(*c.iid, &p), c.expected);
        if (FAILED(c.expected)) {
            EXPECT_EQ(p, nullptr);
            continue;
        }
        // Valid for whichever interface was returned, since each begins with the methods of
        // IUnknown.
        auto* unk = static_cast<IUnknown*>(p);
        IUnknown* again = nullptr;
        ASSERT_EQ(unk->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&again)), S_OK);
        // Pointers may differ between interfaces, but asking any of the listed ones for IUnknown
        // has to give the same address; that is how COM callers tell whether two pointers are one
        // object.
        EXPECT_EQ(again, identity);
        again->Release();
        unk->Release();
    }
    // IDispatch is the dual interface's own.
    void* d = nullptr;
    void* t = nullptr;
    obj->QueryInterface(IID_IDispatch, &d);
    obj->QueryInterface(IID_ITestObject, &t);
    // Equal addresses show that the object has a single IDispatch, the base of ITestObject, and
    // not a second one beside it.
    EXPECT_EQ(d, t);
    static_cast<IUnknown*>(d)->Release();
    static_cast<IUnknown*>(t)->Release();
    identity->Release();
}

// Reports its own destruction through a counter that outlives it, as nothing may be read from the
// object once its last reference is gone.
struct Counted final : Object<Counted, IUnknown> {
    explicit Counted(std::atomic<int>& d) : destroyed(d) {}
    ~Counted() override { ++destroyed; }
    std::atomic<int>& destroyed;
};

// Eight threads each take and give back 20000 references, 160000 pairs on one object. A lost
// increment could destroy it early, a lost decrement would keep the last Release from returning 0.
TEST(ComObject, ReferenceCountsAreSafeAcrossThreads) {
    std::atomic<int> destroyed{0};
    auto* obj = new Counted(destroyed);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([obj] {
            for (int i = 0; i < 20000; ++i) {
                // The reference from new is held throughout, so the count stays at 1 or more
                // however the threads interleave.
                obj->AddRef();
                obj->Release();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_EQ(obj->Release(), 0u);
    EXPECT_EQ(destroyed.load(), 1);
}

TEST_F(ComTest, ConnectionPointAdvisesUnadvisesAndEnumerates) {
    auto obj = make<TestObject>();
    ComPtr<IConnectionPointContainer> cpc = obj.as<IConnectionPointContainer>();
    ComPtr<IConnectionPoint> cp;
    ASSERT_EQ(cpc->FindConnectionPoint(DIID_ITestEvents, cp.put()), S_OK);
    ComPtr<IConnectionPoint> none;
    EXPECT_EQ(cpc->FindConnectionPoint(IID_IPropertyNotifySink, none.put()),
              CONNECT_E_NOCONNECTION);
    EXPECT_EQ(none, nullptr);

    auto s1 = make<TestSink>(u"a");
    auto s2 = make<TestSink>(u"b");
    DWORD c1 = 0, c2 = 0, c3 = 0;
    EXPECT_EQ(cp->Advise(s1.get(), &c1), S_OK);
    EXPECT_EQ(cp->Advise(s2.get(), &c2), S_OK);
    EXPECT_NE(c1, c2);
    auto other = make<TestObject>();  // does not implement the events
    // The refusal depends on the events interface: TestObject has IDispatch but answers
    // E_NOINTERFACE for DIID_ITestEvents. The cookie stays 0.
    EXPECT_EQ(cp->Advise(other->identity(), &c3), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(c3, 0u);

    ComPtr<IEnumConnections> e;
    ASSERT_EQ(cp->EnumConnections(e.put()), S_OK);
    CONNECTDATA cd[3] = {};
    ULONG fetched = 0;
    // Three are asked for and two exist, so S_FALSE means "fewer than asked", not failure; fetched
    // says how many entries are filled. They come in the order of the advises.
    EXPECT_EQ(e->Next(3, cd, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    EXPECT_EQ(cd[0].dwCookie, c1);
    EXPECT_EQ(cd[1].dwCookie, c2);
    // Next hands out a reference with each entry, and the caller has to release it.
    cd[0].pUnk->Release();
    cd[1].pUnk->Release();

    // A cookie that was never given out: the sum lies above both c1 and c2.
    EXPECT_EQ(cp->Unadvise(c1 + c2 + 100), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(cp->Unadvise(c1), S_OK);
    // A cookie is good for one Unadvise; repeating it is an error and does not touch the other
    // connection.
    EXPECT_EQ(cp->Unadvise(c1), CONNECT_E_NOCONNECTION);

    IID iid{};
    EXPECT_EQ(cp->GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, DIID_ITestEvents);
    ComPtr<IConnectionPointContainer> back;
    EXPECT_EQ(cp->GetConnectionPointContainer(back.put()), S_OK);
    // The point leads back to the very container it was found through, not merely to an equal one.
    EXPECT_EQ(back.get(), cpc.get());

    ComPtr<IEnumConnectionPoints> points;
    ASSERT_EQ(cpc->EnumConnectionPoints(points.put()), S_OK);
    IConnectionPoint* got[2] = {};
    EXPECT_EQ(points->Next(2, got, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    EXPECT_EQ(got[0], cp.get());
    // As with the connections, the enumerator's reference belongs to the caller.
    got[0]->Release();
}

// An advise whose connection cannot be kept (memory runs out as it is listed) fails with
// E_OUTOFMEMORY, hands out no cookie and gives the sink its reference back; the point
// serves the next advise.
TEST_F(ComTest, AnAdviseThatCannotListItsSinkFailsAndKeepsNoReference) {
    auto obj = make<TestObject>();
    ComPtr<IConnectionPoint> cp;
    ASSERT_EQ(obj.as<IConnectionPointContainer>()->FindConnectionPoint(DIID_ITestEvents, cp.put()),
              S_OK);
    auto sink = make<TestSink>(u"a");
    // The count cannot be read directly; a pair of AddRef and Release returns it without changing
    // it. The same pair after the failed advise shows whether a reference leaked.
    sink->AddRef();
    const ULONG before = sink->Release();
    // Not 0, so that the check below can see the failed call clear it.
    DWORD cookie = 7;
    // Makes the next allocation fail. Nothing but Advise may stand between this line and the one
    // that switches the failure off, or another allocation would take it.
    plat::fail_allocation_after(0);
    const HRESULT hr = cp->Advise(sink.get(), &cookie);
    // Passing -1 switches the failure off, and a returned -1 tells that it had been used. This
    // comes before the assertions, which may allocate memory themselves.
    const bool reached = plat::fail_allocation_after(-1) == -1;
    ASSERT_TRUE(reached) << "the advise made no allocation";
    EXPECT_EQ(hr, E_OUTOFMEMORY);
    EXPECT_EQ(cookie, 0u);
    sink->AddRef();
    EXPECT_EQ(sink->Release(), before);
    EXPECT_EQ(cp->Advise(sink.get(), &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
    EXPECT_EQ(cp->Unadvise(cookie), S_OK);
}

TEST_F(ComTest, FiringHoldsEverySinkOfItsSnapshot) {
    auto obj = make<TestObject>();
    std::atomic<int> destroyed{0};
    struct Sink final : Object<Sink, IDispatch> {
        explicit Sink(std::atomic<int>& d) : destroyed(d) {}
        ~Sink() override { ++destroyed; }
        HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
        HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
        HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
        HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                       UINT*) override {
            return S_OK;
        }
        // Advise accepts only an object that answers for the events interface. Those events arrive
        // through IDispatch, so a request for their id is turned into one for IDispatch; without
        // this the advise below would be refused.
        HRESULT QueryInterface(REFIID riid, void** ppv) override {
            return Object::QueryInterface(riid == DIID_ITestEvents ? IID_IDispatch : riid, ppv);
        }
        std::atomic<int>& destroyed;
    };
    auto sink = make<Sink>(destroyed);
    DWORD cookie = 0;
    ComPtr<IConnectionPoint> cp;
    ASSERT_EQ(comtest::advise(obj->identity(), sink.get(), &cookie, &cp), S_OK);
    // Now the connection point holds the only reference to the sink.
    sink.reset();
    // The snapshot is no part of the COM interface, so the case goes to the class behind it.
    auto* point = static_cast<ConnectionPoint*>(cp.get());
    auto snapshot = point->snapshot();
    ASSERT_EQ(snapshot.size(), 1u);
    // Takes away the point's reference while the snapshot is still in use, as a sink that
    // disconnects during a firing would. Destruction may come only when the snapshot is cleared.
    EXPECT_EQ(cp->Unadvise(cookie), S_OK);
    EXPECT_EQ(destroyed.load(), 0);  // the snapshot still holds it
    snapshot.clear();
    EXPECT_EQ(destroyed.load(), 1);
}

TEST_F(ComTest, FireCallsEverySinkWithAByRefString) {
    auto obj = make<TestObject>();
    auto s1 = make<TestSink>(u"one");
    auto s2 = make<TestSink>(u"two");
    DWORD c1 = 0, c2 = 0;
    ASSERT_EQ(comtest::advise(obj->identity(), s1.get(), &c1), S_OK);
    ASSERT_EQ(comtest::advise(obj->identity(), s2.get(), &c2), S_OK);
    Bstr text(u"x"), after;
    LONG result = -1;
    ASSERT_EQ(obj->Fire(7, text.s, after.out(), &result), S_OK);
    EXPECT_EQ(result, S_OK);
    // Each sink adds a plus sign and its name to the same string, in the order of the advises: "x"
    // becomes "x+one", then "x+one+two". If each got its own copy, one of the names would be
    // missing.
    EXPECT_EQ(after.str(), u"x+one+two");
    EXPECT_EQ(s1->last_n(), 7);
    EXPECT_EQ(s2->calls(), 1);
}

TEST_F(ComTest, ProvideClassInfo2NamesTheDefaultSource) {
    auto obj = make<TestObject>();
    auto pci = obj.as<IProvideClassInfo2>();
    GUID g{};
    EXPECT_EQ(pci->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &g), S_OK);
    EXPECT_EQ(g, DIID_ITestEvents);
    EXPECT_EQ(pci->GetGUID(2, &g), E_INVALIDARG);
    EXPECT_EQ(pci->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, nullptr), E_POINTER);
    ComPtr<ITypeInfo> ti;
    ASSERT_EQ(pci->GetClassInfo(ti.put()), S_OK);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(ti->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->typekind, TKIND_COCLASS);
    EXPECT_EQ(attr->guid, CLSID_TestObject);
    // Two implemented types are expected; the checks below look at index 1, the event source.
    ASSERT_EQ(attr->cImplTypes, 2);
    // The attributes belong to the type information and may not be read after this.
    ti->ReleaseTypeAttr(attr);
    INT flags = 0;
    EXPECT_EQ(ti->GetImplTypeFlags(1, &flags), S_OK);
    EXPECT_EQ(flags, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE);
    HREFTYPE ref = 0;
    ComPtr<ITypeInfo> source;
    // Going from an index to its type takes two steps: the index gives a reference, and the
    // reference gives the type information.
    ASSERT_EQ(ti->GetRefTypeOfImplType(1, &ref), S_OK);
    ASSERT_EQ(ti->GetRefTypeInfo(ref, source.put()), S_OK);
    BSTR name = nullptr;
    EXPECT_EQ(source->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(plat::bstr_view(name), u"ITestEvents");
    SysFreeString(name);
}

// No initialisation is needed: the error object belongs to the thread and not to an apartment.
TEST(ErrorInfo, IsSetForTheThreadAndTakenOnce) {
    ComPtr<ICreateErrorInfo> create;
    ASSERT_EQ(CreateErrorInfo(create.put()), S_OK);
    create->SetDescription(const_cast<LPOLESTR>(u"broken"));
    auto info = create.as<IErrorInfo>();
    ASSERT_EQ(SetErrorInfo(0, info.get()), S_OK);
    ComPtr<IErrorInfo> got;
    ASSERT_EQ(GetErrorInfo(0, got.put()), S_OK);
    EXPECT_EQ(got.get(), info.get());
    Bstr d;
    got->GetDescription(d.out());
    EXPECT_EQ(d.str(), u"broken");
    ComPtr<IErrorInfo> none;
    // The first GetErrorInfo took the object away from the thread, so the second finds nothing:
    // S_FALSE and a null output.
    EXPECT_EQ(GetErrorInfo(0, none.put()), S_FALSE);
    EXPECT_EQ(none, nullptr);
}

// {0656D2DE-8318-4F9A-A30D-EDECA88F0E67}
constexpr CLSID CLSID_Local{
    0x0656D2DE, 0x8318, 0x4F9A, {0xA3, 0x0D, 0xED, 0xEC, 0xA8, 0x8F, 0x0E, 0x67}};

TEST_F(ComTest, ClassObjectsAreFoundOnlyWhileResumedAndRegistered) {
    auto factory = make_class_factory<TestObject>();
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_Local, factory.get(), CLSCTX_INPROC_SERVER,
                                    REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie),
              S_OK);
    ComPtr<ITestObject> obj;
    // Registered but suspended, the class is reported exactly like one that was never registered.
    EXPECT_EQ(CoCreateInstance(CLSID_Local, nullptr, CLSCTX_INPROC_SERVER, IID_ITestObject,
                               obj.put_void()),
              REGDB_E_CLASSNOTREG);
    ASSERT_EQ(CoResumeClassObjects(), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_Local, nullptr, CLSCTX_ALL, IID_ITestObject, obj.put_void()),
              S_OK);
    Bstr in(u"hi"), out;
    EXPECT_EQ(obj->Echo(in.s, out.out()), S_OK);
    EXPECT_EQ(out.str(), u"echo:hi");
    ComPtr<IClassFactory> cf;
    EXPECT_EQ(CoGetClassObject(CLSID_Local, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               cf.put_void()),
              S_OK);
    // In the same process the caller gets the registered factory itself, without a proxy.
    EXPECT_EQ(cf.get(), factory.get());
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    // The first revoke used up the cookie.
    EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
    EXPECT_EQ(CoCreateInstance(CLSID_Local, nullptr, CLSCTX_INPROC_SERVER, IID_ITestObject,
                               obj.put_void()),
              REGDB_E_CLASSNOTREG);
}

TEST_F(ComTest, LastServerProcessReferenceSuspendsClassesAndSignals) {
    int signalled = 0;
    // The handler refers to a local variable, so it has to be taken off again before this case
    // returns.
    set_server_process_released_handler([&] { ++signalled; });
    auto factory = make_class_factory<TestObject>();
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_Local, factory.get(), CLSCTX_LOCAL_SERVER,
                                    REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    auto link = plat::machine_root() / "com/classes" / plat::guid_to_string(CLSID_Local);
    // Registered without REGCLS_SUSPENDED, the class is published at once, with no call to resume.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    DWORD second = 0;
    // A second multiple-use registration of a published class is refused, so only the first cookie
    // needs revoking.
    EXPECT_EQ(CoRegisterClassObject(CLSID_Local, factory.get(), CLSCTX_LOCAL_SERVER,
                                    REGCLS_MULTIPLEUSE, &second),
              CO_E_OBJISREG);

    EXPECT_EQ(CoAddRefServerProcess(), 1u);
    EXPECT_EQ(CoAddRefServerProcess(), 2u);
    EXPECT_EQ(CoReleaseServerProcess(), 1u);
    EXPECT_EQ(signalled, 0);
    // The count goes 2, 1, 0, and the handler runs on the step to 0 alone.
    EXPECT_EQ(CoReleaseServerProcess(), 0u);
    EXPECT_EQ(signalled, 1);
    EXPECT_EQ(CoReleaseServerProcess(), 0u);  // no count below zero, no second signal
    EXPECT_EQ(signalled, 1);
    // Looks at the link itself: following it would report a link whose target is gone as absent,
    // though it is still there.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
    ComPtr<IClassFactory> cf;
    EXPECT_EQ(CoGetClassObject(CLSID_Local, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               cf.put_void()),
              REGDB_E_CLASSNOTREG);
    set_server_process_released_handler(nullptr);
    // Suspended is not revoked: the registration still exists and its cookie is still valid.
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
}

// A single-use local class object serves one activation: the class stays published
// while another registration of it is still unused, and is withdrawn with the last one.
TEST_F(ComTest, SingleUseClassObjectsAreWithdrawnOnceEachServedItsActivation) {
    const auto link = plat::machine_root() / "com/classes" / plat::guid_to_string(CLSID_Local);
    const auto published = [&] {
        return std::filesystem::is_symlink(std::filesystem::symlink_status(link));
    };
    for (int registrations : {1, 2}) {
        SCOPED_TRACE(registrations);
        std::vector<ComPtr<IClassFactory>> factories;
        std::vector<DWORD> cookies;
        for (int i = 0; i < registrations; ++i) {
            factories.push_back(make_class_factory<TestObject>());
            DWORD cookie = 0;
            // Suspended at first, so that all registrations are in place before the class is
            // published by the one resume below.
            ASSERT_EQ(
                CoRegisterClassObject(CLSID_Local, factories.back().get(), CLSCTX_LOCAL_SERVER,
                                      REGCLS_SINGLEUSE | REGCLS_SUSPENDED, &cookie),
                S_OK);
            cookies.push_back(cookie);
        }
        ASSERT_EQ(CoResumeClassObjects(), S_OK);
        for (int served = 0; served < registrations; ++served) {
            EXPECT_TRUE(published()) << served;
            ComPtr<IClassFactory> cf;
            ASSERT_EQ(CoGetClassObject(CLSID_Local, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                                       cf.put_void()),
                      S_OK);
            // Registrations serve in the order they were made. With two, the first activation gets
            // factory 0 and leaves the link for factory 1; the second gets factory 1, and then the
            // link goes.
            EXPECT_EQ(cf.get(), factories[served].get());
        }
        EXPECT_FALSE(published());
        ComPtr<IClassFactory> none;
        EXPECT_NE(CoGetClassObject(CLSID_Local, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                                   none.put_void()),
                  S_OK);
        // A registration that has served its activation is withdrawn but keeps its cookie, which
        // still has to be revoked.
        for (DWORD cookie : cookies) EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    }
}

TEST_F(ComTest, InprocServer32LibraryServesItsClass) {
    // The library path is the value of the class's InprocServer32 key; no class object is
    // registered for this class in the process.
    ASSERT_EQ(comtest::set_class_value(
                  comtest::clsid_key(CLSID_TestInproc, u"InprocServer32"),
                  plat::to_utf16((comtest::test_dir() / "com_test_inproc.so").string())),
              ERROR_SUCCESS);
    ComPtr<ITestObject> obj;
    ASSERT_EQ(CoCreateInstance(CLSID_TestInproc, nullptr, CLSCTX_INPROC_SERVER, IID_ITestObject,
                               obj.put_void()),
              S_OK);
    Bstr in(u"lib"), out;
    EXPECT_EQ(obj->Echo(in.s, out.out()), S_OK);
    EXPECT_EQ(out.str(), u"echo:lib");
    SHORT twice = 0;
    EXPECT_EQ(obj->Twice(21, &twice), S_OK);
    EXPECT_EQ(twice, 42);
    // The same library serves the class object.
    ComPtr<IClassFactory> cf;
    EXPECT_EQ(CoGetClassObject(CLSID_TestInproc, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               cf.put_void()),
              S_OK);

    // {...} with a library that does not exist, and a class nobody registered.
    constexpr CLSID missing{0x1, 0x2, 0x3, {1, 2, 3, 4, 5, 6, 7, 8}};
    ASSERT_EQ(comtest::set_class_value(comtest::clsid_key(missing, u"InprocServer32"),
                                       u"/nonexistent/none.so"),
              ERROR_SUCCESS);
    // A class whose library cannot be loaded and a class nobody registered give different errors,
    // so a caller can tell a broken installation from a missing one.
    EXPECT_EQ(
        CoCreateInstance(missing, nullptr, CLSCTX_INPROC_SERVER, IID_ITestObject, obj.put_void()),
        CO_E_DLLNOTFOUND);
    EXPECT_EQ(CoCreateInstance(CLSID_Local, nullptr, CLSCTX_ALL, IID_ITestObject, obj.put_void()),
              REGDB_E_CLASSNOTREG);
}

TEST_F(ComTest, ProgIDNamesItsClass) {
    ASSERT_EQ(comtest::set_class_value(u"Test.Object.1\\CLSID",
                                       plat::guid_to_u16string(CLSID_TestObject)),
              ERROR_SUCCESS);
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(u"Test.Object.1", &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_TestObject);
    // An unknown name also clears the output: the id found by the call before must not survive the
    // failure.
    EXPECT_EQ(CLSIDFromProgID(u"Test.Nothing", &clsid), CO_E_CLASSSTRING);
    EXPECT_EQ(clsid, CLSID_NULL);
}

}  // namespace
