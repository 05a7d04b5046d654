// The descriptions and typed proxies of the broker's interfaces.
#include "broker_protocol.h"

#include <limits>
#include <mutex>
#include <string>

#include "platform/combase.h"
#include "platform/comutil.h"

namespace plat::wmi {
namespace {

class SinkProxy final : public plat::com::DispatchProxy<IWbemBrokerSink> {
public:
    using DispatchProxy::DispatchProxy;
    HRESULT Indicate(BSTR className, BSTR objectText) override {
        return call(kSinkIndicate, className, objectText);
    }
    HRESULT SetStatus(LONG flags, LONG result, BSTR text) override {
        return call(kSinkSetStatus, flags, result, text);
    }
};

class ServicesProxy final : public plat::com::DispatchProxy<IWbemBrokerServices> {
public:
    using DispatchProxy::DispatchProxy;
    HRESULT OpenNamespace(BSTR ns) override { return call(kOpenNamespace, ns); }
    HRESULT GetClass(BSTR ns, BSTR className, BSTR* classText) override {
        return call(kGetClass, ns, className, classText);
    }
    HRESULT GetObjectAsync(BSTR ns, BSTR path, LONG flags, VARIANT context, LONG impLevel,
                           IDispatch* sink) override {
        return call(kGetObjectAsync, ns, path, flags, context, impLevel, sink);
    }
    HRESULT CreateInstanceEnumAsync(BSTR ns, BSTR className, LONG flags, VARIANT context,
                                    LONG impLevel, IDispatch* sink) override {
        return call(kCreateInstanceEnumAsync, ns, className, flags, context, impLevel, sink);
    }
    HRESULT PutInstanceAsync(BSTR ns, BSTR className, BSTR objectText, LONG flags, VARIANT context,
                             LONG impLevel, IDispatch* sink) override {
        return call(kPutInstanceAsync, ns, className, objectText, flags, context, impLevel, sink);
    }
    HRESULT ExecMethodAsync(BSTR ns, BSTR path, BSTR method, BSTR inText, LONG flags,
                            VARIANT context, LONG impLevel, IDispatch* sink) override {
        return call(kExecMethodAsync, ns, path, method, inText, flags, context, impLevel, sink);
    }
    HRESULT ExecNotificationQueryAsync(BSTR ns, BSTR language, BSTR query, LONG flags,
                                       VARIANT context, LONG impLevel, IDispatch* sink,
                                       LONG* cookie) override {
        return call(kExecNotificationQueryAsync, ns, language, query, flags, context, impLevel,
                    sink, cookie);
    }
    HRESULT CancelAsyncCall(LONG cookie) override { return call(kCancelAsyncCall, cookie); }
};

}  // namespace

void register_broker_interfaces() {
    static std::once_flag once;
    std::call_once(once, [] {
        using plat::com::TypeInfo;
        constexpr USHORT kOut = PARAMFLAG_FOUT;
        constexpr WORD kFlags = TYPEFLAG_FDUAL | TYPEFLAG_FDISPATCHABLE;
        auto sink = plat::com::make<TypeInfo>(TKIND_DISPATCH, IID_IWbemBrokerSink,
                                              u"IWbemBrokerSink", kFlags);
        sink->method<&IWbemBrokerSink::Indicate>(kSinkIndicate, u"Indicate",
                                                 {{u"className"}, {u"objectText"}})
            .method<&IWbemBrokerSink::SetStatus>(kSinkSetStatus, u"SetStatus",
                                                 {{u"flags"}, {u"result"}, {u"text"}});
        plat::com::register_interface(sink);
        plat::com::register_proxy(IID_IWbemBrokerSink, plat::com::proxy_factory<SinkProxy>);

        using S = IWbemBrokerServices;
        auto services = plat::com::make<TypeInfo>(TKIND_DISPATCH, IID_IWbemBrokerServices,
                                                  u"IWbemBrokerServices", kFlags);
        services->method<&S::OpenNamespace>(kOpenNamespace, u"OpenNamespace", {{u"ns"}})
            .method<&S::GetClass>(kGetClass, u"GetClass",
                                  {{u"ns"}, {u"className"}, {u"classText", 0, kOut}})
            .method<&S::GetObjectAsync>(
                kGetObjectAsync, u"GetObjectAsync",
                {{u"ns"}, {u"path"}, {u"flags"}, {u"context"}, {u"impLevel"}, {u"sink"}})
            .method<&S::CreateInstanceEnumAsync>(
                kCreateInstanceEnumAsync, u"CreateInstanceEnumAsync",
                {{u"ns"}, {u"className"}, {u"flags"}, {u"context"}, {u"impLevel"}, {u"sink"}})
            .method<&S::PutInstanceAsync>(kPutInstanceAsync, u"PutInstanceAsync",
                                          {{u"ns"},
                                           {u"className"},
                                           {u"objectText"},
                                           {u"flags"},
                                           {u"context"},
                                           {u"impLevel"},
                                           {u"sink"}})
            .method<&S::ExecMethodAsync>(kExecMethodAsync, u"ExecMethodAsync",
                                         {{u"ns"},
                                          {u"path"},
                                          {u"method"},
                                          {u"inText"},
                                          {u"flags"},
                                          {u"context"},
                                          {u"impLevel"},
                                          {u"sink"}})
            .method<&S::ExecNotificationQueryAsync>(kExecNotificationQueryAsync,
                                                    u"ExecNotificationQueryAsync",
                                                    {{u"ns"},
                                                     {u"language"},
                                                     {u"query"},
                                                     {u"flags"},
                                                     {u"context"},
                                                     {u"impLevel"},
                                                     {u"sink"},
                                                     {u"cookie", 0, kOut}})
            .method<&S::CancelAsyncCall>(kCancelAsyncCall, u"CancelAsyncCall", {{u"cookie"}});
        plat::com::register_interface(services);
        plat::com::register_proxy(IID_IWbemBrokerServices, plat::com::proxy_factory<ServicesProxy>);
    });
}

HRESULT context_to_variant(IWbemContext* context, VARIANT& out) {
    VariantInit(&out);
    if (!context) return WBEM_S_NO_ERROR;
    SAFEARRAY* names = nullptr;
    HRESULT hr = context->GetNames(0, &names);
    if (FAILED(hr)) return hr;
    LONG upper = -1;
    SafeArrayGetUBound(names, 1, &upper);
    const ULONG count = static_cast<ULONG>(upper + 1);
    SAFEARRAY* pairs = SafeArrayCreateVector(VT_VARIANT, 0, count * 2);
    if (!pairs) {
        SafeArrayDestroy(names);
        return WBEM_E_OUT_OF_MEMORY;
    }
    for (LONG i = 0; i <= upper && SUCCEEDED(hr); ++i) {
        VARIANT name, value;
        VariantInit(&name);
        VariantInit(&value);
        name.vt = VT_BSTR;
        hr = SafeArrayGetElement(names, &i, &name.bstrVal);
        if (SUCCEEDED(hr)) hr = context->GetValue(name.bstrVal, 0, &value);
        LONG at = i * 2;
        if (SUCCEEDED(hr)) hr = SafeArrayPutElement(pairs, &at, &name);
        ++at;
        if (SUCCEEDED(hr)) hr = SafeArrayPutElement(pairs, &at, &value);
        VariantClear(&name);
        VariantClear(&value);
    }
    SafeArrayDestroy(names);
    if (FAILED(hr)) {
        SafeArrayDestroy(pairs);
        return hr;
    }
    out.vt = VT_ARRAY | VT_VARIANT;
    out.parray = pairs;
    return WBEM_S_NO_ERROR;
}

HRESULT context_from_variant(const VARIANT& in, plat::com::ComPtr<IWbemContext>& out) {
    out = nullptr;
    if (in.vt == VT_EMPTY || in.vt == VT_NULL) return WBEM_S_NO_ERROR;
    if (in.vt != (VT_ARRAY | VT_VARIANT) || !in.parray || SafeArrayGetDim(in.parray) != 1)
        return WBEM_E_INVALID_CONTEXT;
    // Bounds as the array holds them, reckoned wide: a sender chooses both.
    const SAFEARRAYBOUND& bound = in.parray->rgsabound[0];
    const long long lower = bound.lLbound;
    const long long count = bound.cElements;
    if (count % 2 != 0 || lower + count - 1 > std::numeric_limits<LONG>::max())
        return WBEM_E_INVALID_CONTEXT;
    plat::com::ComPtr<IWbemContext> context;
    HRESULT hr = CoCreateInstance(CLSID_WbemContext, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IWbemContext, context.put_void());
    if (FAILED(hr)) return hr;
    for (long long k = 0; k < count && SUCCEEDED(hr); k += 2) {
        VARIANT name, value;
        VariantInit(&name);
        VariantInit(&value);
        LONG at_name = static_cast<LONG>(lower + k);
        LONG at_value = static_cast<LONG>(lower + k + 1);
        hr = SafeArrayGetElement(in.parray, &at_name, &name);
        if (SUCCEEDED(hr)) hr = SafeArrayGetElement(in.parray, &at_value, &value);
        // A name is a whole string: one with a NUL inside would be read as its start.
        if (SUCCEEDED(hr))
            hr = name.vt == VT_BSTR && name.bstrVal &&
                         std::char_traits<char16_t>::length(name.bstrVal) ==
                             SysStringLen(name.bstrVal)
                     ? context->SetValue(name.bstrVal, 0, &value)
                     : WBEM_E_INVALID_CONTEXT;
        VariantClear(&name);
        VariantClear(&value);
    }
    if (FAILED(hr)) return hr;
    out = std::move(context);
    return WBEM_S_NO_ERROR;
}

HRESULT object_text(IWbemClassObject* object, BSTR& class_name, BSTR& text) {
    class_name = text = nullptr;
    if (!object) return WBEM_E_INVALID_PARAMETER;
    VARIANT name;
    VariantInit(&name);
    HRESULT hr = object->Get(u"__CLASS", 0, &name, nullptr, nullptr);
    if (FAILED(hr)) return hr;
    if (name.vt != VT_BSTR) {
        VariantClear(&name);
        return WBEM_E_INVALID_OBJECT;
    }
    hr = object->GetObjectText(0, &text);
    if (FAILED(hr)) {
        VariantClear(&name);
        return hr;
    }
    class_name = name.bstrVal;  // taken over from the variant
    return WBEM_S_NO_ERROR;
}

}  // namespace plat::wmi
