// The local-server channel: an Invoke round trip into another process with a BSTR
// argument, and events fired from the server into a client's sink. The program is its
// own server: started with --com-server (through LocalServer32) it serves the class.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/comchannel.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "support/temp_root.h"

using namespace plat::com;

namespace {

// {B2E3C8A1-5D44-4F6B-9C0E-7A1D2F3E4B5C}
constexpr CLSID CLSID_Bench{
    0xB2E3C8A1, 0x5D44, 0x4F6B, {0x9C, 0x0E, 0x7A, 0x1D, 0x2F, 0x3E, 0x4B, 0x5C}};
// {C3F4D9B2-6E55-4A7C-8D1F-8B2E3A4F5C6D}
constexpr IID IID_IBench{
    0xC3F4D9B2, 0x6E55, 0x4A7C, {0x8D, 0x1F, 0x8B, 0x2E, 0x3A, 0x4F, 0x5C, 0x6D}};
// {D4A5EAC3-7F66-4B8D-9E20-9C3F4B5A6D7E}
constexpr IID DIID_IBenchEvents{
    0xD4A5EAC3, 0x7F66, 0x4B8D, {0x9E, 0x20, 0x9C, 0x3F, 0x4B, 0x5A, 0x6D, 0x7E}};

struct IBench : IDispatch {
    virtual HRESULT Echo(BSTR text, BSTR* result) = 0;  // 1
    virtual HRESULT Fire(LONG count, BSTR text) = 0;    // 2: count events OnData(&text)
};

}  // namespace

VX_COM_INTERFACE(IBench, IDispatch, IID_IBench);

namespace {

class BenchProxy final : public DispatchProxy<IBench> {
public:
    using DispatchProxy::DispatchProxy;
    HRESULT Echo(BSTR text, BSTR* result) override { return call(1, text, result); }
    HRESULT Fire(LONG count, BSTR text) override { return call(2, count, text); }
};

class Bench final : public Object<Bench, DispatchImpl<IBench>, ConnectionPointContainerImpl> {
public:
    Bench() { add_connection_point(events_); }
    HRESULT Echo(BSTR text, BSTR* result) override {
        *result = SysAllocStringLen(text, SysStringLen(text));
        return S_OK;
    }
    HRESULT Fire(LONG count, BSTR text) override {
        BSTR copy = SysAllocStringLen(text, SysStringLen(text));
        VARIANT arg;
        VariantInit(&arg);
        arg.vt = VT_BYREF | VT_BSTR;
        arg.pbstrVal = &copy;
        DISPPARAMS dp{&arg, nullptr, 1, 0};
        HRESULT hr = S_OK;
        for (LONG i = 0; i < count && SUCCEEDED(hr); ++i) hr = events_.invoke_all(1, dp);
        SysFreeString(copy);
        return hr;
    }

private:
    ServerProcessRef ref_;
    ConnectionPoint events_{this, DIID_IBenchEvents};
};

class Sink final : public Object<Sink, IDispatch> {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        return Object::QueryInterface(riid == DIID_IBenchEvents ? IID_IDispatch : riid, ppv);
    }
    HRESULT GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS* dp, VARIANT*, EXCEPINFO*,
                   UINT*) override {
        return dp && dp->cArgs == 1 ? S_OK : DISP_E_BADPARAMCOUNT;
    }
};

void register_interfaces() {
    auto info = make<TypeInfo>(TKIND_DISPATCH, IID_IBench, u"IBench", TYPEFLAG_FDUAL);
    info->method<&IBench::Echo>(1, u"Echo", {{u"text"}, {u"result", 0, PARAMFLAG_FOUT}})
        .method<&IBench::Fire>(2, u"Fire", {{u"count"}, {u"text"}});
    register_interface(info);
    register_proxy(IID_IBench, proxy_factory<BenchProxy>);
    auto events = make<TypeInfo>(TKIND_DISPATCH, DIID_IBenchEvents, u"IBenchEvents");
    events->method(1, u"OnData", {{u"data", VT_BYREF | VT_BSTR}});
    register_interface(events);
}

int serve() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    register_interfaces();
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    set_server_process_released_handler([&] {
        std::lock_guard lock(mutex);
        done = true;
        cv.notify_all();
    });
    DWORD cookie = 0;
    auto factory = make_class_factory<Bench>();
    if (FAILED(CoRegisterClassObject(CLSID_Bench, factory.get(), CLSCTX_LOCAL_SERVER,
                                     REGCLS_MULTIPLEUSE, &cookie)))
        return 1;
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done; });
    lock.unlock();
    CoRevokeClassObject(cookie);
    return 0;
}

ComPtr<IBench> g_bench;

void BM_InvokeRoundTripBstr(benchmark::State& state) {
    std::u16string text(static_cast<std::size_t>(state.range(0)), u'x');
    BSTR in = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    for (auto _ : state) {
        BSTR out = nullptr;
        if (FAILED(g_bench->Echo(in, &out))) state.SkipWithError("Echo failed");
        SysFreeString(out);
    }
    SysFreeString(in);
}
BENCHMARK(BM_InvokeRoundTripBstr)->Arg(32)->Arg(4096)->UseRealTime();

// Events the server fires into this process's sink; one item per event.
void BM_EventToClientSink(benchmark::State& state) {
    auto sink = make<Sink>();
    ComPtr<IConnectionPointContainer> cpc = g_bench.as<IConnectionPointContainer>();
    ComPtr<IConnectionPoint> cp;
    DWORD cookie = 0;
    if (!cpc || FAILED(cpc->FindConnectionPoint(DIID_IBenchEvents, cp.put())) ||
        FAILED(cp->Advise(sink.get(), &cookie))) {
        state.SkipWithError("advise failed");
        return;
    }
    BSTR text = SysAllocString(u"<scannerID>1</scannerID><datalabel>0x41 0x42</datalabel>");
    constexpr LONG kBatch = 100;
    for (auto _ : state) {
        if (FAILED(g_bench->Fire(kBatch, text))) state.SkipWithError("Fire failed");
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    SysFreeString(text);
    cp->Unadvise(cookie);
}
BENCHMARK(BM_EventToClientSink)->UseRealTime();

// The floor under both: one small message to another process over a Unix stream socket
// and its echo back.
void BM_SocketRoundTripToProcess(benchmark::State& state) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return state.SkipWithError("socketpair");
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pair[0]);
        char buf[256];
        for (;;) {
            const ssize_t n = ::recv(pair[1], buf, sizeof buf, 0);
            if (n <= 0 || ::send(pair[1], buf, static_cast<std::size_t>(n), 0) != n) ::_exit(0);
        }
    }
    ::close(pair[1]);
    char out[128] = {}, in[128];
    bool failed = false;
    for (auto _ : state) {
        if (::send(pair[0], out, sizeof out, 0) != sizeof out) failed = true;
        for (std::size_t got = 0; !failed && got < sizeof in;) {
            const ssize_t n = ::recv(pair[0], in + got, sizeof in - got, 0);
            if (n <= 0) failed = true;
            got += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        if (failed) break;
    }
    ::close(pair[0]);
    ::waitpid(child, nullptr, 0);
    if (failed) state.SkipWithError("echo failed");
}
BENCHMARK(BM_SocketRoundTripToProcess)->UseRealTime();

// The same call within one process through IDispatch by table, for comparison.
void BM_InvokeByTableInProcess(benchmark::State& state) {
    auto obj = make<Bench>();
    BSTR in = SysAllocString(u"0123456789abcdef0123456789abcdef");
    for (auto _ : state) {
        BSTR out = nullptr;
        VARIANT args[2];
        VariantInit(&args[0]);
        VariantInit(&args[1]);
        args[1].vt = VT_BSTR;
        args[1].bstrVal = in;
        args[0].vt = VT_BYREF | VT_BSTR;
        args[0].pbstrVal = &out;
        DISPPARAMS dp{args, nullptr, 2, 0};
        obj->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr);
        SysFreeString(out);
    }
    SysFreeString(in);
}
BENCHMARK(BM_InvokeByTableInProcess);

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--com-server") == 0) return serve();

    // The server, started through LocalServer32, inherits this root.
    vxtest::TempRoot root;
    if (!root.made()) return 2;

    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    register_interfaces();
    std::u16string command =
        u"\"" + plat::to_utf16(std::filesystem::read_symlink("/proc/self/exe").string()) +
        u"\" --com-server";
    std::u16string key = u"CLSID\\" + plat::guid_to_u16string(CLSID_Bench) + u"\\LocalServer32";
    HKEY k = nullptr;
    RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                    nullptr);
    RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                   static_cast<DWORD>((command.size() + 1) * sizeof(char16_t)));
    RegCloseKey(k);
    int rc = 1;
    if (SUCCEEDED(CoCreateInstance(CLSID_Bench, nullptr, CLSCTX_LOCAL_SERVER, IID_IBench,
                                   g_bench.put_void()))) {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        rc = 0;
    }
    g_bench.reset();
    CoUninitialize();
    return rc;
}
