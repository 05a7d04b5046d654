/*
 * Implements the test class, its client-side proxy and its event sink, and registers the type
 * descriptions that tie them together. Proxy calls and descriptions share the method numbers 1 to
 * 16, so the two lists must change together. State that outlives one object (live count, gates,
 * shared sinks) sits in one process-wide structure under one mutex. Events go from an object's
 * connection point, or from the shared list, through fire_text to each sink's Invoke, which may
 * replace the text it is handed.
 */
#include "test_object.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include "platform/text.h"

using namespace plat::com;

namespace {

// Each method hands its number and its arguments to call. The numbers must equal the DISPIDs given
// in register_test_interfaces, and the arguments must keep the order of the interface.
class TestObjectProxy final : public DispatchProxy<ITestObject> {
public:
    using DispatchProxy::DispatchProxy;
    HRESULT Echo(BSTR text, BSTR* result) override { return call(1, text, result); }
    HRESULT Sum(SAFEARRAY* values, LONG* total) override { return call(2, values, total); }
    HRESULT Fill(SAFEARRAY* values) override { return call(3, values); }
    HRESULT Swap(VARIANT* value) override { return call(4, value); }
    HRESULT Fire(LONG n, BSTR text, BSTR* after, LONG* result) override {
        return call(5, n, text, after, result);
    }
    HRESULT Caller(LONG* pid, LONG* uid) override { return call(6, pid, uid); }
    HRESULT ServerPid(LONG* pid) override { return call(7, pid); }
    HRESULT Share() override { return call(8); }
    HRESULT FireShared(LONG* result) override { return call(9, result); }
    HRESULT WaitLive(LONG count, LONG timeout_ms, LONG* live) override {
        return call(10, count, timeout_ms, live);
    }
    HRESULT Block(LONG gate, LONG timeout_ms, LONG* opened) override {
        return call(11, gate, timeout_ms, opened);
    }
    HRESULT Open(LONG gate) override { return call(12, gate); }
    HRESULT SetCallTimeout(LONG ms) override { return call(13, ms); }
    HRESULT Fail(LONG code) override { return call(14, code); }
    HRESULT Twice(SHORT value, SHORT* result) override { return call(15, value, result); }
    HRESULT Strings(LONG* live) override { return call(16, live); }
};

struct Shared {
    // Guards every other field. The one condition variable serves both waits on the live count and
    // waits on gates, so changes use notify_all and each waiter checks its own condition again.
    std::mutex mutex;
    std::condition_variable cv;
    long live = 0;
    std::map<LONG, bool> gates;
    // Holds references, so a sink added here stays alive even after the object that shared it is
    // gone.
    std::vector<ComPtr<IUnknown>> sinks;
};
Shared& shared() {
    // Allocated and never deleted, so that an object destroyed during static destruction can still
    // lock the mutex and lower the count.
    static auto* s = new Shared;
    return *s;
}

// Fires OnText(n, &text) to sinks, returning the last failure or S_OK.
HRESULT fire_text(const std::vector<ComPtr<IUnknown>>& sinks, LONG n, BSTR* text) {
    // All sinks get the same text pointer in turn, so each sees what the one before it left: "a"
    // fired to sinks tagged x and y ends as "a+x+y".
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    args[1].vt = VT_I4;  // rgvarg holds the last argument first
    args[1].lVal = n;
    args[0].vt = VT_BYREF | VT_BSTR;
    args[0].pbstrVal = text;
    DISPPARAMS dp{args, nullptr, 2, 0};
    HRESULT last = S_OK;
    for (const ComPtr<IUnknown>& s : sinks) {
        // No QueryInterface is made here, so the stored pointers must already be the sinks'
        // IDispatch pointers.
        auto* d = reinterpret_cast<IDispatch*>(s.get());
        VARIANT result;
        VariantInit(&result);
        EXCEPINFO excep{};
        UINT arg_err = static_cast<UINT>(-1);
        HRESULT hr = d->Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &dp, &result,
                               &excep, &arg_err);
        VariantClear(&result);
        // A failing sink does not stop the firing; the sinks after it are still called, and a
        // later success does not clear the error.
        if (FAILED(hr)) last = hr;
    }
    return last;
}

}  // namespace

void register_test_interfaces() {
    static std::once_flag once;
    // Every TestObject constructor comes through here, so the registration is guarded to run once
    // per process.
    std::call_once(once, [] {
        auto info = make<TypeInfo>(TKIND_DISPATCH, IID_ITestObject, u"ITestObject", TYPEFLAG_FDUAL);
        // The element type of an array is spelled out because a C++ parameter of type SAFEARRAY*
        // does not show it.
        info->method<&ITestObject::Echo>(1, u"Echo", {{u"text"}, {u"result", 0, PARAMFLAG_FOUT}})
            .method<&ITestObject::Sum>(
                2, u"Sum", {{u"values", VT_ARRAY | VT_I4}, {u"total", 0, PARAMFLAG_FOUT}})
            .method<&ITestObject::Fill>(
                3, u"Fill", {{u"values", VT_ARRAY | VT_I4, PARAMFLAG_FIN | PARAMFLAG_FOUT}})
            .method<&ITestObject::Swap>(4, u"Swap", {{u"value"}})
            .method<&ITestObject::Fire>(
                5, u"Fire",
                {{u"n"}, {u"text"}, {u"after", 0, PARAMFLAG_FOUT}, {u"result", 0, PARAMFLAG_FOUT}})
            .method<&ITestObject::Caller>(
                6, u"Caller", {{u"pid", 0, PARAMFLAG_FOUT}, {u"uid", 0, PARAMFLAG_FOUT}})
            .method<&ITestObject::ServerPid>(7, u"ServerPid", {{u"pid", 0, PARAMFLAG_FOUT}})
            .method<&ITestObject::Share>(8, u"Share", {})
            .method<&ITestObject::FireShared>(9, u"FireShared", {{u"result", 0, PARAMFLAG_FOUT}})
            .method<&ITestObject::WaitLive>(
                10, u"WaitLive", {{u"count"}, {u"timeout"}, {u"live", 0, PARAMFLAG_FOUT}})
            .method<&ITestObject::Block>(11, u"Block",
                                         {{u"gate"}, {u"timeout"}, {u"opened", 0, PARAMFLAG_FOUT}})
            .method<&ITestObject::Open>(12, u"Open", {{u"gate"}})
            .method<&ITestObject::SetCallTimeout>(13, u"SetCallTimeout", {{u"ms"}})
            .method<&ITestObject::Fail>(14, u"Fail", {{u"code"}})
            .method<&ITestObject::Twice>(
                15, u"Twice", {{u"value"}, {u"result", 0, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}})
            .method<&ITestObject::Strings>(16, u"Strings", {{u"live", 0, PARAMFLAG_FOUT}});
        register_interface(info);
        register_proxy(IID_ITestObject, proxy_factory<TestObjectProxy>);

        auto events = make<TypeInfo>(TKIND_DISPATCH, DIID_ITestEvents, u"ITestEvents");
        // The events have no C++ interface to take types from, so both are given by hand. They
        // must match what fire_text packs and what TestSink::Invoke checks.
        events->method(1, u"OnText", {{u"n", VT_I4}, {u"text", VT_BYREF | VT_BSTR}});
        register_interface(events);
    });
}

ComPtr<TypeInfo> test_class_info() {
    static ComPtr<TypeInfo> info = [] {
        // Must come before the find_interface calls below, which look up what it registers.
        register_test_interfaces();
        auto c = make<TypeInfo>(TKIND_COCLASS, CLSID_TestObject, u"TestObject");
        c->implement(find_interface(IID_ITestObject), IMPLTYPEFLAG_FDEFAULT);
        // The source flag marks the interface as one the class calls on its clients instead of
        // implementing.
        c->implement(find_interface(DIID_ITestEvents),
                     IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE);
        return c;
    }();
    return info;
}

// ---- TestObject ------------------------------------------------------------------------

TestObject::TestObject() {
    register_test_interfaces();
    add_connection_point(events_);
    set_class_info(test_class_info(), DIID_ITestEvents);
    std::lock_guard lock(shared().mutex);
    ++shared().live;
}

TestObject::~TestObject() {
    std::lock_guard lock(shared().mutex);
    --shared().live;
    // Wakes WaitLive, whose condition can only become true when the count falls.
    shared().cv.notify_all();
}

long TestObject::live() {
    std::lock_guard lock(shared().mutex);
    return shared().live;
}

HRESULT TestObject::Echo(BSTR text, BSTR* result) {
    std::u16string s = u"echo:" + std::u16string(plat::bstr_view(text));
    *result = plat::alloc_bstr(s);
    return S_OK;
}

HRESULT TestObject::Sum(SAFEARRAY* values, LONG* total) {
    *total = 0;
    VARTYPE vt = VT_EMPTY;
    // The element type is checked before the data is touched, since the loop reads it as LONG. On
    // failure total stays 0.
    if (!values || FAILED(SafeArrayGetVartype(values, &vt)) || vt != VT_I4) return E_INVALIDARG;
    LONG* data = nullptr;
    if (FAILED(SafeArrayAccessData(values, reinterpret_cast<void**>(&data)))) return E_FAIL;
    for (ULONG i = 0; i < values->rgsabound[0].cElements; ++i) *total += data[i];
    SafeArrayUnaccessData(values);
    return S_OK;
}

HRESULT TestObject::Fill(SAFEARRAY* values) {
    LONG* data = nullptr;
    if (!values || FAILED(SafeArrayAccessData(values, reinterpret_cast<void**>(&data))))
        return E_INVALIDARG;
    // Four elements become 0, 1, 4, 9; their old values are not read.
    for (ULONG i = 0; i < values->rgsabound[0].cElements; ++i) data[i] = static_cast<LONG>(i * i);
    SafeArrayUnaccessData(values);
    return S_OK;
}

// The type tag picks the case: text first, then arrays, and anything else is treated as a number.
HRESULT TestObject::Swap(VARIANT* value) {
    if (!value) return E_POINTER;
    if (value->vt == VT_BSTR) {
        std::u16string s(plat::bstr_view(value->bstrVal));
        for (char16_t& c : s) c = plat::upcase16(c);
        // The old string is freed only after its text was copied into s; the variant then owns the
        // new one.
        SysFreeString(value->bstrVal);
        value->bstrVal = plat::alloc_bstr(s);
        return S_OK;
    }
    if (value->vt & VT_ARRAY) {
        // Reverses the elements of a one-dimensional array of any element type.
        SAFEARRAY* psa = value->parray;
        if (!psa || psa->cDims != 1) return E_INVALIDARG;
        auto* data = static_cast<BYTE*>(psa->pvData);
        ULONG n = psa->rgsabound[0].cElements, size = psa->cbElements;
        std::vector<BYTE> tmp(size);
        // Swaps raw bytes from both ends inward, so elements that are pointers move without being
        // copied or freed. With n = 5, elements 0 and 4, then 1 and 3 change places, and the
        // middle one stays.
        for (ULONG i = 0; i < n / 2; ++i) {
            BYTE* a = data + i * size;
            BYTE* b = data + (n - 1 - i) * size;
            std::copy(a, a + size, tmp.begin());
            std::copy(b, b + size, a);
            std::copy(tmp.begin(), tmp.end(), b);
        }
        return S_OK;
    }
    VARIANT d;
    VariantInit(&d);
    // Doubling goes through a double so that one path serves all numeric types: a VT_I4 of 21
    // becomes 42.0, then a VT_I4 of 42. A value that cannot convert is left as it was.
    if (FAILED(VariantChangeType(&d, value, 0, VT_R8))) return DISP_E_TYPEMISMATCH;
    d.dblVal *= 2;
    VARTYPE vt = value->vt;
    HRESULT hr = VariantChangeType(value, &d, 0, vt);
    return hr;
}

HRESULT TestObject::Fire(LONG n, BSTR text, BSTR* after, LONG* result) {
    // Sinks free and replace the string they are given, so they get a copy and not the caller's
    // text. Whatever they leave is handed out through after, for the receiver to free.
    BSTR copy = plat::alloc_bstr(plat::bstr_view(text));
    *result = fire_text(events_.snapshot(), n, &copy);
    *after = copy;
    return S_OK;
}

HRESULT TestObject::Caller(LONG* pid, LONG* uid) {
    *pid = 0;
    *uid = -1;
    // Impersonation has to begin first, because the checks below expect to see it both in
    // is_impersonating and in the call context.
    HRESULT hr = CoImpersonateClient();
    if (FAILED(hr)) return hr;
    auto c = current_caller();
    if (!c || !is_impersonating()) return E_FAIL;
    *pid = c->pid;
    *uid = static_cast<LONG>(c->uid);
    ComPtr<IServerSecurity> context;
    hr = CoGetCallContext(IID_IServerSecurity, context.put_void());
    if (FAILED(hr)) return hr;
    if (!context->IsImpersonating()) return E_FAIL;
    return CoRevertToSelf();
}

HRESULT TestObject::ServerPid(LONG* pid) {
    *pid = static_cast<LONG>(::getpid());
    return S_OK;
}

HRESULT TestObject::Share() {
    auto sinks = events_.snapshot();
    std::lock_guard lock(shared().mutex);
    // Appends without looking for duplicates: sharing the same sink twice makes FireShared call it
    // twice.
    for (auto& s : sinks) shared().sinks.push_back(s);
    return S_OK;
}

HRESULT TestObject::FireShared(LONG* result) {
    std::vector<ComPtr<IUnknown>> sinks;
    {
        // The list is copied so that the sinks are called without the lock. A sink may block or
        // call back into a method that takes this mutex, which is not recursive.
        std::lock_guard lock(shared().mutex);
        sinks = shared().sinks;
    }
    BSTR text = plat::alloc_bstr(u"shared");
    *result = fire_text(sinks, 0, &text);
    SysFreeString(text);
    return S_OK;
}

HRESULT TestObject::WaitLive(LONG count, LONG timeout_ms, LONG* live) {
    std::unique_lock lock(shared().mutex);
    // The object being called counts itself, so a count of 1 waits until it is the last one. A
    // timeout still returns S_OK, and live tells the two outcomes apart.
    shared().cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                         [&] { return shared().live <= count; });
    *live = shared().live;
    return S_OK;
}

HRESULT TestObject::Block(LONG gate, LONG timeout_ms, LONG* opened) {
    std::unique_lock lock(shared().mutex);
    *opened = shared().cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                   [&] { return shared().gates[gate]; });
    return S_OK;
}

HRESULT TestObject::Open(LONG gate) {
    std::lock_guard lock(shared().mutex);
    shared().gates[gate] = true;
    shared().cv.notify_all();
    return S_OK;
}

HRESULT TestObject::SetCallTimeout(LONG ms) {
    set_call_timeout(static_cast<DWORD>(ms));
    return S_OK;
}

HRESULT TestObject::Fail(LONG code) {
    // The code becomes the call's own HRESULT, so zero or a positive code reads as success.
    return code;
}

HRESULT TestObject::Twice(SHORT value, SHORT* result) {
    *result = static_cast<SHORT>(value * 2);
    return S_OK;
}

HRESULT TestObject::Strings(LONG* live) {
    *live = static_cast<LONG>(plat::bstr_stats().live);
    return S_OK;
}

// ---- TestSink ---------------------------------------------------------------------------

HRESULT TestSink::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                         UINT*) {
    if (id != 1) return DISP_E_MEMBERNOTFOUND;
    if (!params || params->cArgs != 2) return DISP_E_BADPARAMCOUNT;
    // Arguments are stored last first, so n is at index 1 and the text at index 0.
    if (params->rgvarg[1].vt != VT_I4 || params->rgvarg[0].vt != (VT_BYREF | VT_BSTR))
        return DISP_E_TYPEMISMATCH;
    std::unique_lock lock(mutex_);
    // The call is counted and announced before the hold, so wait_entered and wait_calls can return
    // while it is still blocked. The wait gives up the mutex, which lets release_hold in.
    ++calls_;
    last_n_ = params->rgvarg[1].lVal;
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
    BSTR* text = params->rgvarg[0].pbstrVal;
    // The new text is built before the old string is freed, since it is read from it. The caller's
    // variable then owns the replacement.
    std::u16string s = std::u16string(plat::bstr_view(*text)) + u"+" + tag_;
    SysFreeString(*text);
    *text = plat::alloc_bstr(s);
    return S_OK;
}
