// What one client process can send a local server: the input is the byte stream of the
// client's end of a connection, read by a server connection of this process that serves
// an object of a dual interface (strings, by-ref variants and arrays, an [out] string,
// an interface argument). After each input the connection has ended, everything it
// exported is released, and no string or object made for it is left.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "channel.h"
#include "fuzz_support.h"
#include "platform/comobject.h"
#include "platform/oleauto.h"

namespace {

// {6F1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}
constexpr CLSID CLSID_FuzzTarget{
    0x6F1B2C3D, 0x4E5F, 0x4A6B, {0x8C, 0x7D, 0x9E, 0x0F, 0x1A, 0x2B, 0x3C, 0x4D}};
// {7A2C3D4E-5F60-4B7C-9D8E-0F1A2B3C4D5E}
constexpr IID IID_IFuzzTarget{
    0x7A2C3D4E, 0x5F60, 0x4B7C, {0x9D, 0x8E, 0x0F, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}};

struct IFuzzTarget : IDispatch {
    // result = text; [out] result.
    virtual HRESULT Echo(BSTR text, BSTR* result) = 0;
    // [in, out]: a string doubled, anything else left.
    virtual HRESULT Swap(VARIANT* value) = 0;
    // The number of elements of an array.
    virtual HRESULT Count(SAFEARRAY* values, LONG* count) = 0;
    // Holds the object until the next call of Hold (null lets it go).
    virtual HRESULT Hold(IDispatch* object) = 0;
};

}  // namespace

VX_COM_INTERFACE(IFuzzTarget, IDispatch, IID_IFuzzTarget);

namespace {

std::atomic<long> g_live{0};

class FuzzTarget final
    : public plat::com::Object<FuzzTarget, plat::com::DispatchImpl<IFuzzTarget>> {
public:
    FuzzTarget() { ++g_live; }

    HRESULT Echo(BSTR text, BSTR* result) override {
        *result = plat::alloc_bstr(plat::bstr_view(text));
        return S_OK;
    }
    HRESULT Swap(VARIANT* value) override {
        if (!value || value->vt != VT_BSTR) return S_OK;
        std::u16string twice(plat::bstr_view(value->bstrVal));
        twice += twice;
        SysFreeString(value->bstrVal);
        value->bstrVal = plat::alloc_bstr(twice);
        return S_OK;
    }
    HRESULT Count(SAFEARRAY* values, LONG* count) override {
        *count = values && values->cDims ? static_cast<LONG>(values->rgsabound[0].cElements) : 0;
        return S_OK;
    }
    HRESULT Hold(IDispatch* object) override {
        held_ = object;
        return S_OK;
    }

private:
    friend class plat::com::Object<FuzzTarget, plat::com::DispatchImpl<IFuzzTarget>>;
    ~FuzzTarget() override { --g_live; }
    plat::com::ComPtr<IDispatch> held_;
};

void Register() {
    auto info = plat::com::make<plat::com::TypeInfo>(TKIND_DISPATCH, IID_IFuzzTarget,
                                                     u"IFuzzTarget", TYPEFLAG_FDUAL);
    info->method<&IFuzzTarget::Echo>(1, u"Echo", {{u"text"}, {u"result", 0, PARAMFLAG_FOUT}})
        .method<&IFuzzTarget::Swap>(2, u"Swap", {{u"value"}})
        .method<&IFuzzTarget::Count>(
            3, u"Count",
            {{u"values", VT_ARRAY | VT_VARIANT}, {u"count", 0, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}})
        .method<&IFuzzTarget::Hold>(4, u"Hold", {{u"object"}});
    plat::com::register_interface(info);
    plat::com::register_proxy(IID_IFuzzTarget, nullptr);
    auto factory = plat::com::make_class_factory<FuzzTarget>();
    DWORD cookie = 0;
    if (FAILED(CoRegisterClassObject(CLSID_FuzzTarget, factory.get(), CLSCTX_LOCAL_SERVER,
                                     REGCLS_MULTIPLEUSE, &cookie)))
        std::abort();
}

// Reads the client's end until the server closes the connection.
void Drain(int fd) {
    char buffer[65536];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vxfuzz::InitProcess();
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) std::abort();
    // A server's call into the client (a query of an object the input names) is not
    // answered: it fails soon.
    plat::com::set_call_timeout(100);
    Register();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto strings = plat::bstr_stats().live;
    const auto connections = plat::com::channel_stats().connections;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    {
        auto conn = plat::com::chan::Connection::start(
            sv[0], plat::com::chan::Connection::Role::server,
            {static_cast<std::uint32_t>(::getuid()), static_cast<std::uint32_t>(::getgid()),
             static_cast<std::int32_t>(::getpid())});
        std::thread drain(Drain, sv[1]);
        for (size_t at = 0; at < size;) {
            const ssize_t n = ::send(sv[1], data + at, size - at, MSG_NOSIGNAL);
            if (n <= 0) break;  // the server ended the connection
            at += static_cast<size_t>(n);
        }
        ::shutdown(sv[1], SHUT_WR);
        drain.join();
    }
    ::close(sv[1]);
    // The calls the connection served end on their workers; then what they held goes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (plat::com::channel_stats().connections > connections) {
        if (std::chrono::steady_clock::now() > deadline) std::abort();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    plat::com::chan::wait_for_releases();
    if (g_live.load() != 0 || plat::bstr_stats().live != strings) std::abort();
    return 0;
}
