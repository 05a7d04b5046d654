// The local-server channel end to end: a test client (this process, and children of
// it) creates objects of the test server program, which CoCreateInstance starts.
#include "channel.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "../../kernel/heap_tuning.h"
#include "platform/kernel.h"
#include "platform/service.h"
#include "platform/trace.h"
#include "support/child_process.h"
#include "test_support.h"

using namespace plat::com;
using comtest::Array;
using comtest::Bstr;

namespace {

constexpr auto kBound = std::chrono::seconds(30);  // safety net only

using ChannelTest = comtest::LocalServerTest;

TEST_F(ChannelTest, CallsCarryStringsArraysAndOutParameters) {
    auto obj = create();
    ASSERT_TRUE(obj);
    LONG server = 0;
    ASSERT_EQ(obj->ServerPid(&server), S_OK);
    EXPECT_NE(server, ::getpid());

    Bstr in(u"h\u00e9llo"), out;
    EXPECT_EQ(obj->Echo(in.s, out.out()), S_OK);
    EXPECT_EQ(out.str(), u"echo:h\u00e9llo");

    Array values(comtest::long_array({1, 2, 3, 40}));
    LONG total = 0;
    EXPECT_EQ(obj->Sum(values.a, &total), S_OK);
    EXPECT_EQ(total, 46);

    // An [in, out] array passed by value is updated in place.
    Array squares(comtest::long_array({9, 9, 9, 9}));
    SAFEARRAY* same = squares.a;
    EXPECT_EQ(obj->Fill(squares.a), S_OK);
    EXPECT_EQ(squares.a, same);
    EXPECT_EQ(comtest::longs(squares.a), (std::vector<LONG>{0, 1, 4, 9}));

    SHORT twice = 0;
    EXPECT_EQ(obj->Twice(-8, &twice), S_OK);  // [out, retval]
    EXPECT_EQ(twice, -16);
    EXPECT_EQ(obj->Fail(S_FALSE), S_FALSE);
    EXPECT_EQ(obj->Fail(E_ACCESSDENIED), E_ACCESSDENIED);

    LONG pid = 0, uid = -1;
    EXPECT_EQ(obj->Caller(&pid, &uid), S_OK);  // the server knows who calls
    EXPECT_EQ(pid, ::getpid());
    EXPECT_EQ(uid, static_cast<LONG>(::getuid()));
}

TEST_F(ChannelTest, VariantsCarryEveryArrayElementType) {
    auto obj = create();
    ASSERT_TRUE(obj);
    struct Case {
        VARTYPE vt;
        std::vector<LONG> values;
    };
    const Case cases[] = {{VT_I2, {1, -2, 3}},
                          {VT_I4, {100000, 2}},
                          {VT_UI1, {1, 2, 255}},
                          {VT_BSTR, {1, 22, 333}},
                          {VT_VARIANT, {5, 6}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vt);
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_ARRAY | c.vt;
        v.parray = SafeArrayCreateVector(c.vt, 0, static_cast<ULONG>(c.values.size()));
        for (LONG i = 0; i < static_cast<LONG>(c.values.size()); ++i) {
            VARIANT e;
            VariantInit(&e);
            e.vt = VT_I4;
            e.lVal = c.values[i];
            if (c.vt == VT_VARIANT) {
                SafeArrayPutElement(v.parray, &i, &e);
                continue;
            }
            VariantChangeType(&e, &e, 0, c.vt);
            SafeArrayPutElement(
                v.parray, &i,
                c.vt == VT_BSTR ? static_cast<void*>(e.bstrVal) : static_cast<void*>(&e.llVal));
            VariantClear(&e);
        }
        ASSERT_EQ(obj->Swap(&v), S_OK);
        ASSERT_EQ(v.vt, VT_ARRAY | c.vt);
        for (LONG i = 0; i < static_cast<LONG>(c.values.size()); ++i) {
            LONG at = static_cast<LONG>(c.values.size()) - 1 - i;  // reversed
            VARIANT e;
            VariantInit(&e);
            if (c.vt == VT_VARIANT) {
                SafeArrayGetElement(v.parray, &at, &e);
            } else {
                e.vt = c.vt;
                SafeArrayGetElement(v.parray, &at, &e.llVal);
            }
            ASSERT_EQ(VariantChangeType(&e, &e, 0, VT_I4), S_OK);
            EXPECT_EQ(e.lVal, c.values[i]);
            VariantClear(&e);
        }
        VariantClear(&v);
    }
    // Scalars and text through the same [in, out] VARIANT*.
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(u"abc");
    ASSERT_EQ(obj->Swap(&v), S_OK);
    EXPECT_EQ(plat::bstr_view(v.bstrVal), u"ABC");
    VariantClear(&v);
    v.vt = VT_R8;
    v.dblVal = 1.25;
    ASSERT_EQ(obj->Swap(&v), S_OK);
    EXPECT_EQ(v.dblVal, 2.5);
}

// A value nested as deep as the sender may write reaches the server and comes back; one
// level deeper is refused by the sender and never sent.
TEST_F(ChannelTest, VariantsNestedToTheBoundComeBackAndDeeperOnesAreRefused) {
    auto obj = create();
    ASSERT_TRUE(obj);
    // levels arrays of one VARIANT each, around the number 7.
    const auto nested = [](int levels) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_I4;
        v.lVal = 7;
        for (int i = 0; i < levels; ++i) {
            SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, 1);
            LONG at = 0;
            SafeArrayPutElement(psa, &at, &v);
            VariantClear(&v);
            v.vt = VT_ARRAY | VT_VARIANT;
            v.parray = psa;
        }
        return v;
    };
    // How deep the value is, and the number at its bottom (-1: not as built).
    const auto depth_of = [](const VARIANT& top, LONG* bottom) {
        int levels = 0;
        VARIANT v;
        VariantInit(&v);
        VariantCopy(&v, &top);
        while (v.vt == (VT_ARRAY | VT_VARIANT) && v.parray) {
            VARIANT e;
            VariantInit(&e);
            LONG at = 0;
            if (FAILED(SafeArrayGetElement(v.parray, &at, &e))) break;
            VariantClear(&v);
            v = e;
            ++levels;
        }
        *bottom = v.vt == VT_I4 ? v.lVal : -1;
        VariantClear(&v);
        return levels;
    };
    struct Case {
        int levels;
        HRESULT hr;
    };
    const Case cases[] = {
        {1, S_OK}, {chan::kMaxDepth / 2, S_OK}, {chan::kMaxDepth / 2 + 1, E_INVALIDARG}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.levels);
        VARIANT v = nested(c.levels);
        EXPECT_EQ(obj->Swap(&v), c.hr);
        if (c.hr == S_OK) {
            LONG bottom = 0;
            EXPECT_EQ(depth_of(v, &bottom), c.levels);
            EXPECT_EQ(bottom, 7);
        }
        VariantClear(&v);
    }
    // The connection serves on.
    Bstr in(u"on"), out;
    EXPECT_EQ(obj->Echo(in.s, out.out()), S_OK);
}

TEST_F(ChannelTest, EventsReachTheClientsSinkWithAByRefString) {
    auto obj = create();
    ASSERT_TRUE(obj);
    auto sink = make<TestSink>(u"client");
    DWORD cookie = 0;
    ComPtr<IConnectionPoint> cp;
    ASSERT_EQ(comtest::advise(obj.get(), sink.get(), &cookie, &cp), S_OK);
    EXPECT_NE(cookie, 0u);

    Bstr text(u"event"), after;
    LONG result = -1;
    ASSERT_EQ(obj->Fire(11, text.s, after.out(), &result), S_OK);
    EXPECT_EQ(result, S_OK);
    EXPECT_EQ(sink->calls(), 1);
    EXPECT_EQ(sink->last_n(), 11);
    EXPECT_EQ(after.str(), u"event+client");  // the sink's change came back

    ComPtr<IEnumConnections> e;
    ASSERT_EQ(cp->EnumConnections(e.put()), S_OK);
    CONNECTDATA cd{};
    ULONG fetched = 0;
    ASSERT_EQ(e->Next(1, &cd, &fetched), S_OK);
    EXPECT_EQ(cd.dwCookie, cookie);
    ASSERT_NE(cd.pUnk, nullptr);
    // The server hands back our own sink: it arrives as the object itself.
    ComPtr<IUnknown> ours = sink.as<IUnknown>();
    IUnknown* identity = nullptr;
    cd.pUnk->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
    EXPECT_EQ(identity, ours.get());
    identity->Release();
    cd.pUnk->Release();

    EXPECT_EQ(cp->Unadvise(cookie + 1), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(cp->Unadvise(cookie), S_OK);
    ASSERT_EQ(obj->Fire(12, text.s, after.out(), &result), S_OK);
    EXPECT_EQ(sink->calls(), 1);
    EXPECT_EQ(after.str(), u"event");

    // The container's points come as proxies too.
    ComPtr<IConnectionPointContainer> cpc = obj.as<IConnectionPointContainer>();
    ComPtr<IEnumConnectionPoints> points;
    ASSERT_EQ(cpc->EnumConnectionPoints(points.put()), S_OK);
    IConnectionPoint* first = nullptr;
    ASSERT_EQ(points->Next(1, &first, nullptr), S_OK);
    IID iid{};
    EXPECT_EQ(first->GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, DIID_ITestEvents);
    first->Release();

    auto pci = obj.as<IProvideClassInfo2>();
    ASSERT_TRUE(pci);
    GUID source{};
    EXPECT_EQ(pci->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source), S_OK);
    EXPECT_EQ(source, DIID_ITestEvents);
    ComPtr<ITypeInfo> ti;
    ASSERT_EQ(pci->GetClassInfo(ti.put()), S_OK);
    BSTR name = nullptr;
    ti->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr);
    EXPECT_EQ(plat::bstr_view(name), u"TestObject");
    SysFreeString(name);
}

TEST_F(ChannelTest, DispatchErrorsComeBackWithTheirDetails) {
    auto obj = create();
    ASSERT_TRUE(obj);
    auto disp = obj.as<IDispatch>();
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"TWICE"), const_cast<LPOLESTR>(u"nothing")};
    DISPID ids[2] = {};
    EXPECT_EQ(disp->GetIDsOfNames(IID_NULL, names, 2, 0, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], 15);
    EXPECT_EQ(ids[1], DISPID_UNKNOWN);

    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_BSTR;
    arg.bstrVal = SysAllocString(u"nan");
    DISPPARAMS dp{&arg, nullptr, 1, 0};
    UINT arg_err = 99;
    EXCEPINFO excep{};
    VARIANT result;
    EXPECT_EQ(disp->Invoke(15, IID_NULL, 0, DISPATCH_METHOD, &dp, &result, &excep, &arg_err),
              DISP_E_TYPEMISMATCH);
    EXPECT_EQ(arg_err, 0u);
    EXPECT_EQ(disp->Invoke(77, IID_NULL, 0, DISPATCH_METHOD, &dp, &result, &excep, &arg_err),
              DISP_E_MEMBERNOTFOUND);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    EXPECT_EQ(disp->Invoke(15, IID_NULL, 0, DISPATCH_METHOD, &none, &result, &excep, &arg_err),
              DISP_E_BADPARAMCOUNT);
    VariantClear(&arg);
    arg.vt = VT_I4;
    arg.lVal = E_ACCESSDENIED;
    EXPECT_EQ(disp->Invoke(14, IID_NULL, 0, DISPATCH_METHOD, &dp, &result, &excep, &arg_err),
              DISP_E_EXCEPTION);
    EXPECT_EQ(excep.scode, E_ACCESSDENIED);

    // Named arguments cross to the server, which takes only the put value; names counted
    // but not given are refused before the call.
    arg.lVal = 4;
    DISPID put = DISPID_PROPERTYPUT, first = 0;
    DISPPARAMS named{&arg, &put, 1, 1};
    VariantInit(&result);
    EXPECT_EQ(disp->Invoke(15, IID_NULL, 0, DISPATCH_METHOD | DISPATCH_PROPERTYPUT, &named, &result,
                           &excep, &arg_err),
              S_OK);
    EXPECT_EQ(result.vt, VT_I2);
    EXPECT_EQ(result.iVal, 8);
    VariantClear(&result);
    named.rgdispidNamedArgs = &first;
    EXPECT_EQ(disp->Invoke(15, IID_NULL, 0, DISPATCH_METHOD | DISPATCH_PROPERTYPUT, &named, &result,
                           &excep, &arg_err),
              DISP_E_NONAMEDARGS);
    named.rgdispidNamedArgs = nullptr;
    EXPECT_EQ(disp->Invoke(15, IID_NULL, 0, DISPATCH_METHOD | DISPATCH_PROPERTYPUT, &named, &result,
                           &excep, &arg_err),
              E_INVALIDARG);

    // Interfaces the channel does not carry are refused.
    ComPtr<IClassFactory> cf;
    EXPECT_EQ(obj->QueryInterface(IID_IClassFactory, cf.put_void()), E_NOINTERFACE);
    ComPtr<IUnknown> odd;
    EXPECT_EQ(obj->QueryInterface(CLSID_TestInproc, odd.put_void()), E_NOINTERFACE);
}

TEST_F(ChannelTest, CallsOnOneConnectionRunConcurrently) {
    auto obj = create();
    ASSERT_TRUE(obj);
    LONG opened = -1;
    std::thread blocked([&] { obj->Block(1, 20000, &opened); });
    // While Block waits in the server, a second call on the same connection opens it.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(obj->Open(1), S_OK);
    blocked.join();
    EXPECT_EQ(opened, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST_F(ChannelTest, CallsFromSeveralThreadsAtOnceEachGetTheirOwnReply) {
    auto obj = create();
    ASSERT_TRUE(obj);
    constexpr int kThreads = 8;
    constexpr int kCalls = 200;
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                std::u16string text = u"t" + std::u16string(static_cast<std::size_t>(t + 1), u'x') +
                                      std::u16string(static_cast<std::size_t>(i % 7), u'y');
                Bstr in(text), out;
                if (obj->Echo(in.s, out.out()) != S_OK || out.str() != u"echo:" + text) ++wrong[t];
            }
        });
    }
    for (auto& c : callers) c.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// Large messages of several callers at once: a reader's buffer holds the start of one
// behind another it took, and keeps it whole when it makes room.
TEST_F(ChannelTest, LargeMessagesOfSeveralCallersAtOnceComeWhole) {
    auto obj = create();
    ASSERT_TRUE(obj);
    constexpr int kThreads = 6;
    constexpr int kCalls = 40;
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                const std::size_t n = 5000 + static_cast<std::size_t>(t * 7919 + i * 10007) % 30000;
                std::u16string text(n, static_cast<char16_t>(u'a' + t));
                for (std::size_t k = 0; k < n; k += 101)
                    text[k] = static_cast<char16_t>(u'A' + i % 26);
                Bstr in(text), out;
                if (obj->Echo(in.s, out.out()) != S_OK || out.str() != u"echo:" + text) ++wrong[t];
            }
        });
    }
    for (auto& c : callers) c.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

TEST_F(ChannelTest, ACallerReadsItsOwnReplyWhenNoOtherCallWaits) {
    auto obj = create();
    ASSERT_TRUE(obj);
    // The connection's first reader may hand over a reply; then it gives up the reading.
    Bstr first(u"first"), echoed;
    ASSERT_EQ(obj->Echo(first.s, echoed.out()), S_OK);
    const std::uint64_t handed = channel_stats().replies_handed;
    for (int i = 0; i < 50; ++i) {
        Bstr in(u"own"), out;
        ASSERT_EQ(obj->Echo(in.s, out.out()), S_OK);
        EXPECT_EQ(out.str(), u"echo:own");
    }
    EXPECT_EQ(channel_stats().replies_handed, handed);
}

TEST_F(ChannelTest, MessagesOfEverySizeComeWhole) {
    auto obj = create();
    ASSERT_TRUE(obj);
    // Around the size read at once, beyond the buffer kept between frames, and small
    // ones after a large one.
    for (std::size_t n : {0u, 1u, 16000u, 32760u, 32768u, 40000u, 700000u, 3u, 100000u, 5u}) {
        std::u16string text(n, u'a');
        for (std::size_t i = 0; i < n; i += 97) text[i] = static_cast<char16_t>(u'b' + i % 20);
        Bstr in(text), out;
        ASSERT_EQ(obj->Echo(in.s, out.out()), S_OK) << n;
        EXPECT_TRUE(out.str() == u"echo:" + text) << n;
    }
}

// A message done with gives its bytes' buffer to the thread's next writer, empty; a
// large one goes back to the heap.
TEST(PayloadBuffers, AThreadsNextWriterStartsWithTheLastSmallBufferEmpty) {
    const std::uint8_t bytes[64] = {1, 2, 3};
    const auto written = [&](std::size_t times) {
        chan::Writer w(nullptr);
        for (std::size_t i = 0; i < times; ++i) w.raw(bytes, sizeof bytes);
        return w.take();
    };
    chan::Message small = written(10);
    chan::Message large = written(100);
    const std::uint8_t* kept = small.payload.data();
    const std::uint8_t* big = large.payload.data();
    chan::keep_payload(std::move(small.payload));
    chan::keep_payload(std::move(large.payload));
    {
        chan::Writer next(nullptr);
        EXPECT_TRUE(next.payload().empty());
        EXPECT_EQ(next.payload().data(), kept);
        next.u8(9);
        EXPECT_EQ(next.payload(), std::vector<std::uint8_t>{9});
    }  // its buffer is kept again
    chan::Writer after(nullptr);
    EXPECT_EQ(after.payload().data(), kept);
    EXPECT_NE(after.payload().data(), big);
}

// A release sent from a thread-local's destructor writes its message after the thread's
// buffer is gone.
std::atomic<bool> g_written_at_end{false};
struct WritesAtTheEnd {
    ~WritesAtTheEnd() {
        chan::Writer w(nullptr);
        w.u32(0x01020304);
        const chan::Message m = w.take();
        g_written_at_end = m.payload == std::vector<std::uint8_t>{4, 3, 2, 1};
    }
};

TEST(PayloadBuffers, AMessageWrittenAsItsThreadEndsIsWhole) {
    g_written_at_end = false;
    std::thread([] {
        thread_local WritesAtTheEnd last;  // made before the buffer, so ended after it
        static_cast<void>(last);
        chan::Writer first(nullptr);
        first.u8(1);
    }).join();
    EXPECT_TRUE(g_written_at_end);
}

TEST_F(ChannelTest, ACallThatTimedOutLeavesTheConnectionServing) {
    auto obj = create();
    ASSERT_TRUE(obj);
    const DWORD saved = call_timeout();
    set_call_timeout(300);
    LONG opened = -1;
    const HRESULT timed_out = obj->Block(7, 30000, &opened);
    set_call_timeout(saved);
    EXPECT_EQ(timed_out, RPC_E_TIMEOUT);
    // The blocked call ends now and its reply is dropped; the connection goes on.
    EXPECT_EQ(obj->Open(7), S_OK);
    for (int i = 0; i < 20; ++i) {
        Bstr in(u"after"), out;
        EXPECT_EQ(obj->Echo(in.s, out.out()), S_OK);
        EXPECT_EQ(out.str(), u"echo:after");
    }
    auto sink = make<TestSink>(u"after");
    DWORD cookie = 0;
    ComPtr<IConnectionPoint> cp;
    ASSERT_EQ(comtest::advise(obj.get(), sink.get(), &cookie, &cp), S_OK);
    Bstr text(u"t"), after;
    LONG result = E_FAIL;
    EXPECT_EQ(obj->Fire(3, text.s, after.out(), &result), S_OK);
    EXPECT_EQ(result, S_OK);
    EXPECT_EQ(sink->calls(), 1);
    EXPECT_EQ(cp->Unadvise(cookie), S_OK);
}

TEST_F(ChannelTest, CallsAndEventsOfOneClientGoOnWhileAnEventIsServed) {
    auto obj = create();
    ASSERT_TRUE(obj);
    auto sink = make<TestSink>(u"held");
    DWORD cookie = 0;
    ComPtr<IConnectionPoint> cp;
    ASSERT_EQ(comtest::advise(obj.get(), sink.get(), &cookie, &cp), S_OK);
    sink->hold();
    HRESULT first = E_FAIL, second = E_FAIL;
    LONG first_result = E_FAIL, second_result = E_FAIL;
    std::thread a([&] {
        Bstr text(u"a"), after;
        first = obj->Fire(1, text.s, after.out(), &first_result);
    });
    EXPECT_TRUE(sink->wait_calls(1, kBound));
    // While the client serves that event, its calls get their replies...
    for (int i = 0; i < 10; ++i) {
        Bstr in(u"x"), out;
        EXPECT_EQ(obj->Echo(in.s, out.out()), S_OK);
        EXPECT_EQ(out.str(), u"echo:x");
    }
    // ...and an event that comes while a client thread waits for its reply is served.
    std::thread b([&] {
        Bstr text(u"b"), after;
        second = obj->Fire(2, text.s, after.out(), &second_result);
    });
    EXPECT_TRUE(sink->wait_calls(2, kBound));
    sink->release_hold();
    a.join();
    b.join();
    EXPECT_EQ(first, S_OK);
    EXPECT_EQ(second, S_OK);
    EXPECT_EQ(first_result, S_OK);
    EXPECT_EQ(second_result, S_OK);
    EXPECT_EQ(sink->calls(), 2);
    EXPECT_EQ(cp->Unadvise(cookie), S_OK);
}

TEST_F(ChannelTest, ASinkTheServerKeepsIsReleasedWhenTheServerEndsAfterTheClientLetGo) {
    auto obj = create();
    ASSERT_TRUE(obj);
    LONG server = 0;
    ASSERT_EQ(obj->ServerPid(&server), S_OK);
    SinkGone state;
    {
        auto sink = make<TestSink>(u"kept");
        sink->watch(&state);
        DWORD cookie = 0;
        ASSERT_EQ(comtest::advise(obj.get(), sink.get(), &cookie), S_OK);
        ASSERT_EQ(obj->Share(), S_OK);  // the server keeps the sink
        // Calls while a sink call is served leave the connection without a reader.
        for (int i = 0; i < 50; ++i) {
            LONG result = E_FAIL;
            std::thread fire([&] { obj->FireShared(&result); });
            Bstr in(u"x"), out;
            EXPECT_EQ(obj->Echo(in.s, out.out()), S_OK);
            fire.join();
            EXPECT_EQ(result, S_OK);
        }
    }
    obj.reset();  // the server ends with its last object; its end runs the client down
    EXPECT_TRUE(comtest::wait_gone(static_cast<pid_t>(server), kBound));
    EXPECT_TRUE(state.wait(kBound)) << "the sink the server kept was not released";
}

TEST_F(ChannelTest, ACallIntoAClientThatStopsAnsweringFailsWithinTheBound) {
    auto obj = create();
    ASSERT_TRUE(obj);
    ASSERT_EQ(obj->SetCallTimeout(300), S_OK);  // the server's bound for calls into clients
    auto sink = make<TestSink>(u"stuck");
    sink->hold();
    DWORD cookie = 0;
    ASSERT_EQ(comtest::advise(obj.get(), sink.get(), &cookie), S_OK);
    Bstr text(u"t"), after;
    LONG result = S_OK;
    ASSERT_EQ(obj->Fire(1, text.s, after.out(), &result), S_OK);
    EXPECT_EQ(result, RPC_E_TIMEOUT);
    EXPECT_TRUE(sink->wait_entered(kBound));
    sink->release_hold();
}

TEST(TypeDescriptions, OnlyTheFourInvokeKindsAreRead) {
    auto info = make<TypeInfo>(TKIND_DISPATCH, IID_ITestObject, u"T");
    info->method(1, u"M", {});
    chan::Writer w(nullptr);
    w.type_info(*info);
    // kind, guid, name "T", empty doc, flags, one function: its id and name "M", then
    // its kind.
    const std::size_t kind_at = 1 + sizeof(GUID) + (4 + 2) + 4 + 2 + 4 + 4 + (4 + 2);
    ASSERT_EQ(w.payload().at(kind_at), INVOKE_FUNC);
    struct Case {
        std::uint8_t kind;
        bool read;
    };
    for (const Case c : {Case{1, true}, Case{2, true}, Case{4, true}, Case{8, true}, Case{0, false},
                         Case{3, false}, Case{16, false}, Case{0xFF, false}}) {
        chan::Message m;
        m.payload = w.payload();
        m.payload[kind_at] = c.kind;
        chan::Reader r(nullptr, std::move(m));
        ComPtr<TypeInfo> read;
        const HRESULT hr = r.type_info(read);
        EXPECT_EQ(SUCCEEDED(hr), c.read) << int{c.kind};
        if (c.read) {
            ASSERT_TRUE(read);
            ASSERT_EQ(read->funcs().size(), 1u);
            EXPECT_EQ(read->funcs()[0].kind, static_cast<INVOKEKIND>(c.kind));
        }
    }
}

// A socket connected to the server of the test class, as another client would have.
int raw_socket() {
    std::string socket = chan::published_socket(CLSID_TestObject);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket.size() >= sizeof addr.sun_path) return -1;
    std::strcpy(addr.sun_path, socket.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST_F(ChannelTest, AServerThatDiesFailsPendingCallsAtOnce) {
    auto obj = create();
    ASSERT_TRUE(obj);
    LONG server = 0;
    ASSERT_EQ(obj->ServerPid(&server), S_OK);
    auto start = std::chrono::steady_clock::now();
    HRESULT pending = S_OK;
    LONG opened = -1;
    std::thread caller([&] { pending = obj->Block(5, 60000, &opened); });
    ::kill(server, SIGKILL);
    caller.join();
    EXPECT_EQ(pending, RPC_E_DISCONNECTED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    LONG pid = 0;
    EXPECT_EQ(obj->ServerPid(&pid), RPC_E_DISCONNECTED);
}

TEST_F(ChannelTest, AServerKilledWhileItsClientWaitsForEventsIsNoticedAndFailsTheNextCall) {
    auto obj = create();
    ASSERT_TRUE(obj);
    LONG server = 0;
    ASSERT_EQ(obj->ServerPid(&server), S_OK);
    std::mutex mutex;
    std::condition_variable cv;
    int told = 0;
    auto tell = [&] {
        std::lock_guard lock(mutex);
        ++told;
        cv.notify_all();
    };
    DisconnectNotice notice(obj.get(), tell);
    EXPECT_TRUE(notice.watching());
    {
        // A notice that ends first is never told.
        DisconnectNotice gone_first(obj.get(), [] { ADD_FAILURE() << "told after its end"; });
    }
    auto local = make<TestObject>();
    EXPECT_FALSE(DisconnectNotice(static_cast<ITestObject*>(local.get()), tell).watching());

    // No call is under way: the channel notices the closed connection by itself.
    ASSERT_EQ(::kill(server, SIGKILL), 0);
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(cv.wait_for(lock, kBound, [&] { return told == 1; }));
    }
    LONG pid = 0;
    EXPECT_EQ(obj->ServerPid(&pid), RPC_E_DISCONNECTED);
    Bstr in(u"x"), out;
    EXPECT_EQ(obj->Echo(in.s, out.out()), RPC_E_DISCONNECTED);
    DisconnectNotice late(obj.get(), tell);  // told at once
    std::lock_guard lock(mutex);
    EXPECT_EQ(told, 2);
    EXPECT_TRUE(comtest::wait_gone(server, kBound));
}

TEST_F(ChannelTest, ForeignObjectReferencesAreRefused) {
    auto obj = create();
    ASSERT_TRUE(obj);
    chan::ProxyManager* proxy = chan::proxy_of(obj.get());
    ASSERT_NE(proxy, nullptr);
    // A second connection names the object this connection was given.
    int fd = raw_socket();
    ASSERT_GE(fd, 0);
    auto other = chan::Connection::start(fd, chan::Connection::Role::client, {});
    for (std::uint64_t id : {proxy->id(), proxy->id() + 1, std::uint64_t{0}}) {
        chan::Writer w(other.get());
        HRESULT hr = S_OK;
        chan::Message reply;
        ASSERT_EQ(other->call(id, IID_ITestObject, chan::Op::DispGetTypeInfoCount, w, hr, reply),
                  S_OK);
        EXPECT_TRUE(FAILED(hr)) << id;
    }
    other->close();
}

TEST_F(ChannelTest, MalformedRequestsLeaveTheServerServing) {
    auto obj = create();
    ASSERT_TRUE(obj);
    int fd = raw_socket();
    ASSERT_GE(fd, 0);
    auto conn = chan::Connection::start(fd, chan::Connection::Role::client, {});
    // An object of its own on this connection, to aim requests at.
    HRESULT hr = S_OK;
    chan::Message reply;
    {
        chan::Writer w(conn.get());
        w.guid(CLSID_TestObject);
        w.u8(1);
        w.guid(IID_ITestObject);
        ASSERT_EQ(conn->call(0, IID_IUnknown, chan::Op::Activate, w, hr, reply), S_OK);
        ASSERT_EQ(hr, S_OK);
        ASSERT_EQ(reply.refs.size(), 1u);  // kept by the server until the connection ends
    }
    const std::uint64_t id = reply.refs[0].id;
    auto send = [&](const IID& iid, chan::Op op, auto&& fill) {
        chan::Writer w(conn.get());
        fill(w);
        chan::Message r;
        HRESULT result = S_OK;
        EXPECT_EQ(conn->call(id, iid, op, w, result, r), S_OK);
        return result;
    };
    auto invoke_prefix = [](chan::Writer& w, std::uint32_t args) {
        w.i32(4);  // Swap
        w.guid(IID_NULL);
        w.u32(0);
        w.u16(DISPATCH_METHOD);
        w.u8(1);
        w.u32(args);
    };
    // Counts and sizes that the message can not hold, nesting beyond the bound, and
    // operations of another interface.
    EXPECT_TRUE(FAILED(send(IID_ITestObject, chan::Op::DispInvoke,
                            [&](chan::Writer& w) { invoke_prefix(w, 0xFFFFFFFF); })));
    EXPECT_TRUE(FAILED(send(IID_ITestObject, chan::Op::DispInvoke, [&](chan::Writer& w) {
        invoke_prefix(w, 1);
        w.u16(VT_BYREF | VT_VARIANT);
        w.u16(VT_ARRAY | VT_I4);
        w.u8(1);
        w.u16(VT_I4);
        w.u16(1);
        w.u32(0x7FFFFFFF);
        w.i32(0);
    })));
    EXPECT_TRUE(FAILED(send(IID_ITestObject, chan::Op::DispInvoke, [&](chan::Writer& w) {
        invoke_prefix(w, 1);
        w.u16(VT_BYREF | VT_VARIANT);
        for (int i = 0; i < 200; ++i) {  // arrays of one variant holding an array ...
            w.u16(VT_ARRAY | VT_VARIANT);
            w.u8(1);
            w.u16(VT_VARIANT);
            w.u16(1);
            w.u32(1);
            w.i32(0);
        }
    })));
    EXPECT_TRUE(FAILED(send(IID_ITestObject, chan::Op::DispInvoke, [&](chan::Writer& w) {
        invoke_prefix(w, 1);
        w.u16(VT_BSTR);
        w.u16(VT_BSTR);
        w.u32(0x7FFFFFF0);  // a string longer than the message
    })));
    EXPECT_TRUE(FAILED(send(IID_ITestObject, chan::Op::DispGetIDsOfNames, [&](chan::Writer& w) {
        w.guid(IID_NULL);
        w.u32(0xFFFFFFFF);
    })));
    EXPECT_TRUE(FAILED(send(IID_ITestObject, chan::Op::EcNext, [](chan::Writer& w) { w.u32(1); })));
    EXPECT_TRUE(
        FAILED(send(IID_ITestObject, chan::Op::CpAdvise, [](chan::Writer& w) { w.u32(7); })));
    // Noise of every length for every operation.
    std::uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    const chan::Op ops[] = {chan::Op::DispInvoke,      chan::Op::DispGetIDsOfNames,
                            chan::Op::DispGetTypeInfo, chan::Op::CpcFindConnectionPoint,
                            chan::Op::QueryInterface,  chan::Op::PciGetClassInfo};
    for (int i = 0; i < 600; ++i) {
        chan::Op op = ops[next() % std::size(ops)];
        const IID& iid = op == chan::Op::CpcFindConnectionPoint ? IID_IConnectionPointContainer
                         : op == chan::Op::PciGetClassInfo      ? IID_IProvideClassInfo
                                                                : IID_ITestObject;
        std::size_t n = next() % 96;
        send(iid, op, [&](chan::Writer& w) {
            for (std::size_t b = 0; b < n; ++b) w.u8(static_cast<std::uint8_t>(next() >> 24));
        });
    }
    EXPECT_TRUE(conn->alive());
    conn->close();

    // A frame longer than any the server accepts ends that connection only.
    int bad = raw_socket();
    ASSERT_GE(bad, 0);
    const std::uint8_t head[5] = {0xFF, 0xFF, 0xFF, 0xFF, 1};
    ASSERT_EQ(::write(bad, head, sizeof head), 5);
    pollfd p{bad, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1);
    char c;
    EXPECT_EQ(::read(bad, &c, 1), 0);
    ::close(bad);

    Bstr in(u"still"), out;
    EXPECT_EQ(obj->Echo(in.s, out.out()), S_OK);
    EXPECT_EQ(out.str(), u"echo:still");
}

// A request frame too short for its own fields is refused as it stands, even when more
// bytes follow it at once: nothing of what follows is read as part of it.
TEST_F(ChannelTest, AShortRequestIsRefusedWithoutReadingWhatFollowsIt) {
    auto obj = create();
    ASSERT_TRUE(obj);
    LONG server = 0;
    ASSERT_EQ(obj->ServerPid(&server), S_OK);
    for (std::uint32_t len : {0u, 8u, 20u, 34u, 37u}) {
        SCOPED_TRACE(len);
        int fd = raw_socket();
        ASSERT_GE(fd, 0);
        // The frame, then in the same write bytes that would read as huge counts.
        std::vector<std::uint8_t> bytes(5 + len + 64, 0xFF);
        std::memcpy(bytes.data(), &len, 4);
        bytes[4] = 1;  // a request
        std::fill(bytes.begin() + 5, bytes.begin() + 5 + len, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 30000), 1);
        char c;
        EXPECT_EQ(::read(fd, &c, 1), 0);  // the connection ends
        ::close(fd);
        LONG now = 0;
        EXPECT_EQ(obj->ServerPid(&now), S_OK);
        EXPECT_EQ(now, server);
    }
}

// Resident bytes of process pid.
std::size_t resident_bytes(pid_t pid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/statm").c_str(), "r");
    if (!f) return 0;
    unsigned long size = 0, resident = 0;
    const int got = std::fscanf(f, "%lu %lu", &size, &resident);
    std::fclose(f);
    return got == 2 ? resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

TEST_F(ChannelTest, AValueSentForAnOutParameterIsNeitherGivenToTheCalleeNorKept) {
    auto obj = create();
    ASSERT_TRUE(obj);
    LONG server = 0;
    ASSERT_EQ(obj->ServerPid(&server), S_OK);
    int fd = raw_socket();
    ASSERT_GE(fd, 0);
    auto conn = chan::Connection::start(fd, chan::Connection::Role::client, {});
    HRESULT hr = S_OK;
    chan::Message reply;
    {
        chan::Writer w(conn.get());
        w.guid(CLSID_TestObject);
        w.u8(1);
        w.guid(IID_ITestObject);
        ASSERT_EQ(conn->call(0, IID_IUnknown, chan::Op::Activate, w, hr, reply), S_OK);
        ASSERT_EQ(hr, S_OK);
        ASSERT_EQ(reply.refs.size(), 1u);
    }
    const std::uint64_t id = reply.refs[0].id;
    // Echo(text, [out] result) with a megabyte sent in result, as a client that speaks
    // the wire itself (or reuses its variable) would send it.
    const std::u16string big(512 * 1024, u'x');
    VARIANT text, result;
    text.vt = result.vt = VT_BSTR;
    text.bstrVal = plat::alloc_bstr(u"t");
    result.bstrVal = plat::alloc_bstr(big);
    auto echo = [&](const IID& iid) {
        chan::Writer w(conn.get());
        w.i32(1);
        w.guid(IID_NULL);
        w.u32(0);
        w.u16(DISPATCH_METHOD);
        w.u8(1);
        w.u32(2);  // the last argument first
        w.u16(VT_BYREF | VT_BSTR);
        EXPECT_EQ(w.variant(result), S_OK);
        w.u16(VT_BSTR);
        EXPECT_EQ(w.variant(text), S_OK);
        w.u32(0);
        w.u8(0);
        w.u8(0);
        w.u8(0);
        chan::Message r;
        HRESULT callee = E_FAIL;
        EXPECT_EQ(conn->call(id, iid, chan::Op::DispInvoke, w, callee, r), S_OK);
        EXPECT_EQ(callee, S_OK);
        // The result comes back changed: the callee's own text, not the one sent.
        chan::Reader back(conn.get(), std::move(r));
        std::uint8_t changed = 0;
        VARIANT v;
        VariantInit(&v);
        EXPECT_TRUE(back.u8(changed));
        EXPECT_EQ(changed, 1);
        EXPECT_EQ(back.variant(v), S_OK);
        EXPECT_EQ(v.vt, VT_BSTR);
        EXPECT_EQ(std::u16string(plat::bstr_view(v.bstrVal)), u"echo:t");
        VariantClear(&v);
    };
    for (const IID& iid : {IID_ITestObject, IID_IDispatch}) {
        echo(iid);  // the server's buffers reach their size
        LONG strings_before = 0, strings_after = 0;
        ASSERT_EQ(obj->Strings(&strings_before), S_OK);
        const std::size_t resident_before = resident_bytes(server);
        for (int i = 0; i < 40; ++i) echo(iid);
        ASSERT_EQ(obj->Strings(&strings_after), S_OK);
        EXPECT_EQ(strings_after, strings_before);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // 40 megabytes would stay if the values were kept (a sanitizer's allocator keeps
        // freed blocks a while: there the count of strings tells).
        EXPECT_LT(resident_bytes(server), resident_before + (16u << 20));
#else
        static_cast<void>(resident_before);
#endif
    }
    VariantClear(&text);
    VariantClear(&result);
    conn->close();
}

TEST_F(ChannelTest, TheLastReleaseEndsTheLocalServer) {
    // Of several settings the C library leaves only the first in a process's environment, so
    // the case starts its server without settings of its own (the environment comes back
    // after the case).
    ASSERT_EQ(unsetenv("GLIBC_TUNABLES"), 0);
    auto obj = create();
    ASSERT_TRUE(obj);
    LONG server = 0;
    ASSERT_EQ(obj->ServerPid(&server), S_OK);
    // It starts with the C heap's caches of a server.
    EXPECT_EQ(vxtest::environment_of(server, "GLIBC_TUNABLES"),
              plat::kernel::server_heap_tunables(nullptr));

    // A locked class factory keeps the server while no object lives.
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(CLSID_TestObject, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                               factory.put_void()),
              S_OK);
    ASSERT_EQ(factory->LockServer(TRUE), S_OK);
    obj.reset();
    ComPtr<ITestObject> made;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_ITestObject, made.put_void()), S_OK);
    LONG same = 0;
    ASSERT_EQ(made->ServerPid(&same), S_OK);
    EXPECT_EQ(same, server);
    obj = made;
    made.reset();
    ASSERT_EQ(factory->LockServer(FALSE), S_OK);
    factory.reset();
    // A second object keeps it running.
    auto second = create();
    ASSERT_TRUE(second);
    LONG again = 0;
    second->ServerPid(&again);
    EXPECT_EQ(again, server);
    obj.reset();
    // Once the first object is gone, the server still serves the second.
    LONG live = 0;
    ASSERT_EQ(second->WaitLive(1, 30000, &live), S_OK);
    EXPECT_EQ(live, 1);
    EXPECT_EQ(second->ServerPid(&again), S_OK);
    second.reset();
    EXPECT_TRUE(comtest::wait_gone(server, kBound));
    // Proxies of a server that is gone fail at once; a new activation starts it anew.
    auto third = create();
    ASSERT_TRUE(third);
    LONG fresh = 0;
    EXPECT_EQ(third->ServerPid(&fresh), S_OK);
    EXPECT_NE(fresh, server);
}

// Waits (bounded) until no server publishes clsid.
bool wait_withdrawn(const CLSID& clsid, std::chrono::milliseconds bound) {
    int ino = ::inotify_init1(IN_CLOEXEC);
    if (ino < 0) return false;
    ::inotify_add_watch(ino, chan::classes_dir().c_str(), IN_DELETE | IN_MOVED_FROM);
    auto deadline = std::chrono::steady_clock::now() + bound;
    bool gone;
    while (!(gone = chan::published_socket(clsid).empty())) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{ino, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[4096];
        (void)!::read(ino, buf, sizeof buf);
    }
    ::close(ino);
    return gone;
}

TEST_F(ChannelTest, AClientWhileTheLastServerIsEndingIsServedByTheNextOne) {
    // One instance at a time, which takes a while to end after its last release.
    ASSERT_EQ(comtest::set_class_value(
                  comtest::clsid_key(CLSID_TestObject, u"LocalServer32"),
                  comtest::quoted(comtest::test_dir() / "com_test_server") + u" -Single"),
              ERROR_SUCCESS);
    LONG first = 0;
    {
        auto obj = create();
        ASSERT_TRUE(obj);
        ASSERT_EQ(obj->ServerPid(&first), S_OK);
    }
    ASSERT_TRUE(wait_withdrawn(CLSID_TestObject, kBound));
    auto obj = create();
    ASSERT_TRUE(obj);
    LONG next = 0;
    EXPECT_EQ(obj->ServerPid(&next), S_OK);
    EXPECT_NE(next, first);
}

// Sets the start time-out for one case and gives the earlier one back at its end.
class StartTimeout {
public:
    explicit StartTimeout(DWORD ms) : before_(chan::server_start_timeout()) {
        set_server_start_timeout(ms);
    }
    ~StartTimeout() { set_server_start_timeout(before_); }
    StartTimeout(const StartTimeout&) = delete;
    StartTimeout& operator=(const StartTimeout&) = delete;

private:
    DWORD before_;
};

// Counts the opens of one file.
class Opens {
public:
    explicit Opens(const std::filesystem::path& file) : ino_(::inotify_init1(IN_CLOEXEC)) {
        watching_ = ino_ >= 0 && ::inotify_add_watch(ino_, file.c_str(), IN_OPEN) >= 0;
    }
    ~Opens() {
        if (ino_ >= 0) ::close(ino_);
    }
    Opens(const Opens&) = delete;
    Opens& operator=(const Opens&) = delete;
    bool watching() const { return watching_; }
    // Waits (bounded) until the file was opened count times since the watch began.
    bool wait(int count, std::chrono::milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (opened_ < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{ino_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return false;
            alignas(inotify_event) char buf[4096];
            const ssize_t len = ::read(ino_, buf, sizeof buf);
            for (char* e = buf; len > 0 && e < buf + len;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(e);
                if (ev->mask & IN_OPEN) ++opened_;
                e += sizeof(inotify_event) + ev->len;
            }
        }
        return true;
    }

private:
    int ino_;
    bool watching_ = false;
    int opened_ = 0;
};

TEST_F(ChannelTest, TheNextServerStartsOnceTheLastOneHasEndedNotAtTheStartTimeOut) {
    // One instance at a time; once it has withdrawn its class, it ends when told.
    ASSERT_EQ(comtest::set_class_value(
                  comtest::clsid_key(CLSID_TestObject, u"LocalServer32"),
                  comtest::quoted(comtest::test_dir() / "com_test_server") + u" -SingleUntilTold"),
              ERROR_SUCCESS);
    // Far longer than the case's bound.
    const StartTimeout start_timeout(10 * 60 * 1000);
    // Set at the end of the case in any event, so that the last server ends.
    struct Told {
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, kServerMayEndName);
        ~Told() {
            if (!event) return;
            SetEvent(event);
            CloseHandle(event);
        }
    } told;
    ASSERT_NE(told.event, nullptr);
    LONG first = 0;
    {
        auto obj = create();
        ASSERT_TRUE(obj);
        ASSERT_EQ(obj->ServerPid(&first), S_OK);
    }
    ASSERT_TRUE(wait_withdrawn(CLSID_TestObject, kBound));
    // The activation looks at the last server's instance file twice: before it starts the
    // next server (which ends at once, the instance being taken), and when it begins to
    // wait for the last one to end.
    Opens opens(plat::machine_root() / "com" / "instances" /
                plat::guid_to_string(CLSID_TestObject) / std::to_string(first));
    ASSERT_TRUE(opens.watching());
    auto served = std::async(std::launch::async, [] {
        LONG next = 0;
        if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return next;
        if (auto obj = create()) {
            EXPECT_EQ(obj->ServerPid(&next), S_OK);
        }
        CoUninitialize();
        return next;
    });
    EXPECT_TRUE(opens.wait(2, kBound)) << "the activation did not wait for the last server";
    SetEvent(told.event);
    if (served.wait_for(kBound) != std::future_status::ready) {
        ADD_FAILURE() << "the next server was not started once the last one had ended";
        // A new entry in the folder of classes ends the activation's wait.
        const std::filesystem::path wake = std::filesystem::path(chan::classes_dir()) / "wake";
        std::ofstream{wake}.put('w');
        served.wait();
        std::filesystem::remove(wake);
    }
    const LONG next = served.get();
    EXPECT_NE(next, 0);
    EXPECT_NE(next, first);
    EXPECT_TRUE(comtest::wait_gone(static_cast<pid_t>(first), kBound));
}

// Played by a child of the test below: reaches the server, then says so.
VX_CHILD_ROLE_F(ChannelTest, ComClientSaysItReachedTheServer) {
    auto obj = create();
    ASSERT_TRUE(obj);
    LONG server = 0;
    ASSERT_EQ(obj->ServerPid(&server), S_OK);
    std::printf("client reached server %ld\n", static_cast<long>(server));
    std::fflush(stdout);
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Whether the open descriptors come down to at most most within a bound: the runtime may
// close one of its own (of an earlier activation) a moment later.
bool descriptors_come_down_to(std::size_t most) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (open_descriptors() > most) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Played by a child of the test below: activates under ever higher descriptor limits, from
// one too low for anything up to one that lets the server start, and counts what each
// failed activation left open.
VX_CHILD_ROLE_F(ChannelTest, ComClientActivatesAtItsDescriptorLimit) {
    {
        // Whatever the runtime keeps open after its first activation is open from here on.
        auto obj = create();
        ASSERT_TRUE(obj);
        LONG pid = 0;
        ASSERT_EQ(obj->ServerPid(&pid), S_OK);
        obj = nullptr;
        ASSERT_TRUE(comtest::wait_gone(static_cast<pid_t>(pid), kBound));
    }
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    const std::size_t start = open_descriptors();
    std::size_t before = 0;  // after the first activation, which has no descriptor to spare
    bool served = false;
    for (rlim_t more = 0; more < 24 && !served; ++more) {
        SCOPED_TRACE(more);
        rlimit low = old;
        low.rlim_cur = start + more;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        ComPtr<ITestObject> obj;
        const HRESULT hr = CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_LOCAL_SERVER,
                                            IID_ITestObject, obj.put_void());
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
        served = SUCCEEDED(hr);
        if (more == 0) {
            ASSERT_FALSE(served);
            before = open_descriptors();
        } else if (!served) {
            ASSERT_TRUE(descriptors_come_down_to(before)) << open_descriptors() << " open";
        }
    }
    EXPECT_TRUE(served);
}

TEST_F(ChannelTest, AnActivationThatFailsAtTheDescriptorLimitLeavesNothingOpen) {
    vxtest::Child child(vxtest::child("ComClientActivatesAtItsDescriptorLimit"));
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait(), 0);
}

TEST_F(ChannelTest, AServerStartedForAClientWritesNothingIntoItsOutput) {
    vxtest::Spawn spawn = vxtest::child("ComClientSaysItReachedTheServer");
    spawn.pipe_out = spawn.pipe_err = true;
    vxtest::Child child(spawn);
    ASSERT_TRUE(child.started());
    const std::string out = child.read_all(kBound);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_NE(out.find("client reached server"), std::string::npos) << out;
    EXPECT_EQ(out.find("com_test_server"), std::string::npos) << out;
}

TEST_F(ChannelTest, ActivationStartsTheServiceNamedByTheClassesAppId) {
    const std::u16string clsid_key = u"CLSID\\" + plat::guid_to_u16string(CLSID_TestObject);
    const std::u16string appid = u"{6B1D0E52-4F0C-4C83-9A4D-2E1B7F6A9C31}";
    const std::u16string service = u"VxTestObjectService";
    auto set_value = [](const std::u16string& key, const char16_t* name,
                        const std::u16string& value) {
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>((value.size() + 1) * sizeof(char16_t))),
                  ERROR_SUCCESS);
        RegCloseKey(k);
    };
    set_value(clsid_key, u"AppID", appid);
    set_value(u"AppID\\" + appid, u"LocalService", service);

    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm, nullptr);
    std::u16string command =
        comtest::quoted(comtest::test_dir() / "com_test_server") + u" -Service";
    SC_HANDLE svc =
        CreateServiceW(scm, service.c_str(), service.c_str(), SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                       command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    CloseServiceHandle(scm);
    ASSERT_NE(svc, nullptr);

    // The service is not running: activation starts it, not the LocalServer32 program.
    auto obj = create();
    ASSERT_TRUE(obj);
    LONG server = 0;
    ASSERT_EQ(obj->ServerPid(&server), S_OK);
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    ASSERT_TRUE(QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                                     sizeof status, &needed));
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(static_cast<LONG>(status.dwProcessId), server);

    // A second activation reaches the running service.
    auto again = create();
    ASSERT_TRUE(again);
    LONG same = 0;
    ASSERT_EQ(again->ServerPid(&same), S_OK);
    EXPECT_EQ(same, server);
    again.reset();
    obj.reset();
    SERVICE_STATUS stop{};
    ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &stop));
    EXPECT_TRUE(plat::wait_service_state(svc, SERVICE_STOPPED, 30000));
    DeleteService(svc);
    CloseServiceHandle(svc);
}

// Played by a child of the test below: holds an object with a sink until killed.
VX_CHILD_ROLE_F(ChannelTest, ComClientHoldsObject) {
    auto obj = create();
    ASSERT_TRUE(obj);
    auto sink = make<TestSink>(u"child");
    DWORD cookie = 0;
    ASSERT_EQ(comtest::advise(obj.get(), sink.get(), &cookie), S_OK);
    ASSERT_EQ(obj->Share(), S_OK);
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
}

TEST_F(ChannelTest, KilledClientIsRunDown) {
    auto obj = create();
    ASSERT_TRUE(obj);
    LONG live = 0;
    ASSERT_EQ(obj->WaitLive(1, 0, &live), S_OK);
    ASSERT_EQ(live, 1);

    vxtest::Spawn spawn = vxtest::child("ComClientHoldsObject");
    spawn.pipe_in = spawn.pipe_out = true;
    vxtest::Child child(spawn);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.read_until("ready\n", std::chrono::milliseconds(30000)));
    ASSERT_EQ(obj->WaitLive(2, 0, &live), S_OK);
    EXPECT_EQ(live, 2);

    child.kill();

    // The server releases what the dead client held: its object is destroyed.
    ASSERT_EQ(obj->WaitLive(1, 30000, &live), S_OK);
    EXPECT_EQ(live, 1);
    // Its sink, still referenced by the server, fails at once.
    auto start = std::chrono::steady_clock::now();
    LONG result = S_OK;
    ASSERT_EQ(obj->FireShared(&result), S_OK);
    EXPECT_EQ(result, RPC_E_DISCONNECTED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Played by a child of the test below: creates an object of the class and calls Echo
// on it for each line it reads, printing the call's result.
VX_CHILD_ROLE_F(ChannelTest, ComClientCallsObject) {
    auto obj = create();
    ASSERT_TRUE(obj);
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    char line[16];
    while (std::fgets(line, sizeof line, stdin)) {
        Bstr in(u"x"), out;
        std::printf("hr %08X\n", static_cast<unsigned>(obj->Echo(in.s, out.out())));
        std::fflush(stdout);
    }
}

TEST_F(ChannelTest, ADisconnectedObjectIsReleasedByTheChannelAtOnce) {
    // This process serves the class with one object.
    auto object = make<TestObject>();
    auto factory = make<ClassFactory>(
        [object](REFIID riid, void** ppv) { return object->QueryInterface(riid, ppv); });
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_TestObject, factory->identity(), CLSCTX_LOCAL_SERVER,
                                    REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    vxtest::Spawn spawn = vxtest::child("ComClientCallsObject");
    spawn.pipe_in = spawn.pipe_out = true;
    vxtest::Child child(spawn);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.read_until("ready\n", std::chrono::milliseconds(30000)));
    ASSERT_TRUE(child.write("call\n"));
    ASSERT_TRUE(child.read_until("hr 00000000\n", std::chrono::milliseconds(30000)));
    ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);

    const std::size_t exported = channel_stats().exported;
    EXPECT_EQ(CoDisconnectObject(nullptr, 0), E_INVALIDARG);
    EXPECT_EQ(CoDisconnectObject(object->identity(), 0), S_OK);
    EXPECT_EQ(channel_stats().exported, exported - 1);
    // The client's reference went with the channel: the last local one ends the object.
    factory.reset();
    object.reset();
    EXPECT_EQ(TestObject::live(), 0);
    // The client's proxy stays, and its calls fail.
    ASSERT_TRUE(child.write("call\n"));
    EXPECT_TRUE(child.read_until("hr 800401FD\n", std::chrono::milliseconds(30000)));
    child.close_in();
    EXPECT_EQ(child.wait(), 0);
}

TEST_F(ChannelTest, ATracedCallIsMarkedLeavingAndBackUnderOneKey) {
    // This process serves the class with one object.
    auto object = make<TestObject>();
    auto factory = make<ClassFactory>(
        [object](REFIID riid, void** ppv) { return object->QueryInterface(riid, ppv); });
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_TestObject, factory->identity(), CLSCTX_LOCAL_SERVER,
                                    REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    // A trace file as the benchmark makes it, with recording on; this process records
    // nothing into it.
    namespace tr = plat::trace;
    constexpr std::uint64_t kCapacity = 256;
    const std::filesystem::path file = plat::machine_root() / "channel-trace";
    {
        std::string image(tr::kHeaderSize + kCapacity * sizeof(tr::Record), '\0');
        const std::uint32_t on = 1;
        std::memcpy(image.data() + offsetof(tr::Header, on), &on, sizeof on);
        std::memcpy(image.data() + offsetof(tr::Header, capacity), &kCapacity, sizeof kCapacity);
        std::ofstream{file, std::ios::binary}.write(image.data(),
                                                    static_cast<std::streamsize>(image.size()));
    }
    vxtest::Spawn spawn = vxtest::child("ComClientCallsObject", {"VX_TRACE=" + file.string()});
    spawn.pipe_in = spawn.pipe_out = true;
    vxtest::Child child(spawn);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.read_until("ready\n", std::chrono::milliseconds(30000)));
    ASSERT_TRUE(child.write("call\n"));
    ASSERT_TRUE(child.read_until("hr 00000000\n", std::chrono::milliseconds(30000)));
    ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
    child.close_in();
    EXPECT_EQ(child.wait(), 0);

    // The client's calls to this process (the activation and the call): each left and came
    // back under the same key, peer and call number.
    std::ifstream in{file, std::ios::binary};
    std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(file);
    ASSERT_EQ(image.size(), tr::kHeaderSize + kCapacity * sizeof(tr::Record));
    std::multiset<std::pair<std::uint64_t, std::uint64_t>> sent, back;
    for (std::uint64_t i = 0; i < kCapacity; ++i) {
        tr::Record r;
        std::memcpy(&r, image.data() + tr::kHeaderSize + i * sizeof r, sizeof r);
        if (r.aux >> 32 != static_cast<std::uint64_t>(::getpid())) continue;  // calls to us
        if (r.point == static_cast<std::uint32_t>(tr::Point::com_send)) sent.insert({r.key, r.aux});
        if (r.point == static_cast<std::uint32_t>(tr::Point::com_back)) back.insert({r.key, r.aux});
    }
    EXPECT_GE(sent.size(), 2u);
    EXPECT_EQ(back, sent);
}

TEST_F(ChannelTest, ServersThatCanNotStartFailActivation) {
    struct Case {
        const char* what;
        std::u16string command;  // empty: not registered
        HRESULT hr;
    };
    constexpr CLSID clsid{0x7, 0x7, 0x7, {7, 7, 7, 7, 7, 7, 7, 7}};
    const Case cases[] = {
        {"not registered", u"", REGDB_E_CLASSNOTREG},
        {"no such program", u"\"/nonexistent/server\" -x", CO_E_SERVER_EXEC_FAILURE},
        {"ends without serving", u"/bin/true", CO_E_SERVER_EXEC_FAILURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.command.empty())
            comtest::set_class_value(comtest::clsid_key(clsid, u"LocalServer32"), c.command);
        ComPtr<ITestObject> obj;
        EXPECT_EQ(
            CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestObject, obj.put_void()),
            c.hr);
        EXPECT_EQ(obj, nullptr);
    }
}

}  // namespace

// An array with as many dimensions as the wire carries goes through whole, each bound in
// its place; one dimension more is refused before anything is written.
TEST(PayloadBuffers, ArraysOfTheMostDimensionsGoThroughAndMoreAreRefused) {
    const auto make = [](USHORT dims) {
        std::vector<SAFEARRAYBOUND> bounds(dims);
        for (USHORT i = 0; i < dims; ++i) bounds[i] = {i == 0 ? 2U : 1U, static_cast<LONG>(i)};
        return SafeArrayCreate(VT_I4, dims, bounds.data());
    };
    for (USHORT dims : {USHORT{1}, USHORT{32}}) {
        SCOPED_TRACE(dims);
        SAFEARRAY* psa = make(dims);
        ASSERT_NE(psa, nullptr);
        static_cast<LONG*>(psa->pvData)[1] = 41;
        chan::Writer w(nullptr);
        ASSERT_EQ(w.array(psa), S_OK);
        SafeArrayDestroy(psa);
        chan::Reader r(nullptr, w.take());
        SAFEARRAY* back = nullptr;
        ASSERT_EQ(r.array(back), S_OK);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(SafeArrayGetDim(back), dims);
        for (UINT d = 1; d <= dims; ++d) {
            LONG lo = -1, hi = -1;
            ASSERT_EQ(SafeArrayGetLBound(back, d, &lo), S_OK);
            ASSERT_EQ(SafeArrayGetUBound(back, d, &hi), S_OK);
            EXPECT_EQ(lo, static_cast<LONG>(d - 1));
            EXPECT_EQ(hi - lo, d == 1 ? 1 : 0);
        }
        EXPECT_EQ(static_cast<LONG*>(back->pvData)[1], 41);
        SafeArrayDestroy(back);
    }
    SAFEARRAY* wide = make(33);
    ASSERT_NE(wide, nullptr);
    chan::Writer w(nullptr);
    EXPECT_EQ(w.array(wide), E_INVALIDARG);
    SafeArrayDestroy(wide);
}
