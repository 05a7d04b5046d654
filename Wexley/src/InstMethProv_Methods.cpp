// The twelve methods of Tessel_BarcodeScanner: one frame (gate, method name, path,
// instance, scanner identity, out-parameter object) and one proxy command per method.
#include <iterator>

#include "ComBoundary.h"
#include "Impersonation.h"
#include "InstMethProv.h"
#include "Trim.h"
#include "VariantHolder.h"
#include "WbemPut.h"
#include "WexleyLog.h"
#include "platform/text.h"
#include "wexley_interface.h"

// What one method call works with: the scanner, its in-parameter and its reply text.
struct MethodCall {
    CVellicorProxy& proxy;
    const _bstr_t& model;
    const _bstr_t& serial;
    _bstr_t text;
    int32_t number = 0;
    _bstr_t reply;
};

enum class InParam { None, Text, Number };

// One method: its name, its in-parameter, its command and the out-parameter of its reply
// text (null: none), which may be put as null when the reply is empty.
struct MethodRow {
    const char16_t* name;
    InParam kind;
    const char16_t* inName;
    int32_t (*run)(MethodCall& call);
    const char16_t* replyName = nullptr;
    bool nullWhenEmpty = false;
};

namespace {

using plat::com::ComPtr;

constexpr MethodRow kMethods[] = {
    {u"UpdateFirmware", InParam::Text, u"filePath",
     [](MethodCall& c) { return c.proxy.UpdateFirmware(c.model, c.serial, c.text); }},
    {u"StartNewFirmware", InParam::None, nullptr,
     [](MethodCall& c) { return c.proxy.StartNewFirmware(c.model, c.serial); }},
    {u"AbortFirmwareUpdate", InParam::None, nullptr,
     [](MethodCall& c) { return c.proxy.AbortFirmwareUpdate(c.model, c.serial); }},
    {u"ScanEnable", InParam::None, nullptr,
     [](MethodCall& c) { return c.proxy.ScanEnable(c.model, c.serial, true); }},
    {u"ScanDisable", InParam::None, nullptr,
     [](MethodCall& c) { return c.proxy.ScanEnable(c.model, c.serial, false); }},
    {u"RebootDevice", InParam::None, nullptr,
     [](MethodCall& c) { return c.proxy.RebootDevice(c.model, c.serial); }},
    {u"ControlBeeperLED", InParam::Number, u"beeperLEDCode",
     [](MethodCall& c) { return c.proxy.ControlBeeperLED(c.model, c.serial, c.number); }},
    {u"StoreAttributes", InParam::Text, u"attributeSettings",
     [](MethodCall& c) { return c.proxy.StoreAttributes(c.model, c.serial, c.text); }},
    {u"GetAllAttributes", InParam::None, nullptr,
     [](MethodCall& c) { return c.proxy.GetAllAttributes(c.model, c.serial, c.reply); },
     u"Attributes"},
    {u"GetAttributes", InParam::Text, u"attNumberList",
     [](MethodCall& c) { return c.proxy.GetAttributes(c.model, c.serial, c.text, c.reply); },
     u"attValueList", true},
    {u"SetAttributes", InParam::Text, u"attributeSettings",
     [](MethodCall& c) { return c.proxy.SetAttributes(c.model, c.serial, c.text); }},
    {u"UpdateAttribMetaFile", InParam::Text, u"filePath",
     [](MethodCall& c) { return c.proxy.UpdateAttribMetaFile(c.model, c.serial, c.text); }},
};

// The method's row, or null.
const MethodRow* FindMethod(const BSTR name) {
    for (const MethodRow& row : kMethods)
        if (plat::iequals16(plat::bstr_view(name), row.name)) return &row;
    return nullptr;
}

// An in-parameter as text; false when there is none. The host builds the in-parameters
// as the method's own, so a text parameter holds a string or nothing.
bool ReadText(IWbemClassObject* in, const char16_t* name, _bstr_t& text) {
    CVariant v;
    if (!in || FAILED(in->Get(name, 0, v.get(), nullptr, nullptr))) return false;
    if ((*v).vt != VT_BSTR) return false;
    text = _bstr_t(plat::bstr_view((*v).bstrVal));
    return true;
}

bool ReadNumber(IWbemClassObject* in, const char16_t* name, int32_t& number) {
    CVariant v;
    if (!in || FAILED(in->Get(name, 0, v.get(), nullptr, nullptr))) return false;
    if ((*v).vt == VT_NULL || (*v).vt == VT_EMPTY) return false;
    if (FAILED(VariantChangeType(v.get(), v.get(), 0, VT_I4))) return false;
    number = (*v).lVal;
    return true;
}

// The instance's key property, trimmed.
HRESULT ReadKey(IWbemClassObject* instance, const char16_t* name, _bstr_t& text) {
    CVariant v;
    const HRESULT hr = instance->Get(name, 0, v.get(), nullptr, nullptr);
    if (FAILED(hr)) return hr;
    if ((*v).vt != VT_BSTR) return WBEM_E_INVALID_OBJECT;
    std::u16string s(plat::bstr_view((*v).bstrVal));
    TrimWideString(s);
    text = _bstr_t(std::u16string_view(s));
    return S_OK;
}

}  // namespace

HRESULT CInstMethProv::ExecMethodAsync(const BSTR strObjectPath, const BSTR strMethodName, LONG,
                                       IWbemContext*, IWbemClassObject* pInParams,
                                       IWbemObjectSink* pResponseHandler) {
    return NoThrow([&]() -> HRESULT {
        ImpersonationGuard guard;
        HRESULT hr = guard.ImpersonateClient();
        if (FAILED(hr)) return hr;
        if (!pResponseHandler) return WBEM_E_INVALID_PARAMETER;
        const MethodRow* method = FindMethod(strMethodName);
        if (!method) return WBEM_E_NOT_SUPPORTED;
        if (FAILED(
                ValidateObjectPath(strObjectPath, WEXLEY_SCANNER_CLASS, WBEMPATH_INFO_IS_INST_REF)))
            return WBEM_E_INVALID_PARAMETER;
        ComPtr<IWbemClassObject> instance;
        hr = GetInstanceByPath(strObjectPath, instance.put(), true);
        if (FAILED(hr)) return hr;
        _bstr_t model, serial;
        hr = ReadKey(instance.get(), u"PartNumber", model);
        if (SUCCEEDED(hr)) hr = ReadKey(instance.get(), u"SerialNumber", serial);
        if (FAILED(hr)) return hr;
        ComPtr<IWbemClassObject> out;
        hr = RunMethod(*method, model, serial, pInParams, out.put());
        if (FAILED(hr)) return hr;
        IWbemClassObject* objects[] = {out.get()};
        pResponseHandler->Indicate(1, objects);
        pResponseHandler->SetStatus(WBEM_STATUS_COMPLETE, WBEM_S_NO_ERROR, nullptr, nullptr);
        return WBEM_S_NO_ERROR;
    });
}

HRESULT CInstMethProv::RunMethod(const MethodRow& method, const _bstr_t& model,
                                 const _bstr_t& serial, IWbemClassObject* pInParams,
                                 IWbemClassObject** ppOut) {
    CVellicorProxy* proxy = Proxy();
    if (!proxy) return WBEM_E_FAILED;
    MethodCall call{*proxy, model, serial, {}, 0, {}};
    // The in-parameter, read before anything is sent.
    if ((method.kind == InParam::Text && !ReadText(pInParams, method.inName, call.text)) ||
        (method.kind == InParam::Number && !ReadNumber(pInParams, method.inName, call.number)))
        return WBEM_E_INVALID_PARAMETER;
    // The command; it stands whatever follows.
    const int32_t status = method.run(call);
    // The out-parameters.
    const ComPtr<IWbemClassObject> classObject = ClassObject();
    ComPtr<IWbemClassObject> signature, out;
    HRESULT hr = classObject->GetMethod(method.name, 0, nullptr, signature.put());
    if (FAILED(hr)) return hr;
    hr = signature->SpawnInstance(0, out.put());
    if (FAILED(hr)) return hr;
    if (method.replyName) {
        VARIANT v;
        VariantInit(&v);
        if (method.nullWhenEmpty && call.reply.length() == 0) {
            v.vt = VT_NULL;
        } else {
            v.vt = VT_BSTR;
            v.bstrVal = call.reply.copy();
        }
        hr = PutValue(out.get(), method.replyName, v);
        if (FAILED(hr)) return hr;
    }
    hr = PutNumber(out.get(), u"ReturnValue", status);
    if (FAILED(hr)) return hr;
    *ppOut = out.detach();
    return WBEM_S_NO_ERROR;
}
