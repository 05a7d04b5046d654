// The twelve methods of Tessel_BarcodeScanner: one frame (gate, method name, path,
// instance, scanner identity, out-parameter object) and one proxy command per method.
#include <iterator>

#include "Impersonation.h"
#include "InstMethProv.h"
#include "Trim.h"
#include "VariantHolder.h"
#include "WexleyLog.h"
#include "platform/text.h"
#include "wexley_interface.h"

namespace {

using plat::com::ComPtr;

enum Method {
    UpdateFirmware,
    StartNewFirmware,
    AbortFirmwareUpdate,
    ScanEnable,
    ScanDisable,
    RebootDevice,
    ControlBeeperLED,
    StoreAttributes,
    GetAllAttributes,
    GetAttributes,
    SetAttributes,
    UpdateAttribMetaFile,
};

constexpr const char16_t* kMethodNames[] = {
    u"UpdateFirmware",   u"StartNewFirmware", u"AbortFirmwareUpdate", u"ScanEnable",
    u"ScanDisable",      u"RebootDevice",     u"ControlBeeperLED",    u"StoreAttributes",
    u"GetAllAttributes", u"GetAttributes",    u"SetAttributes",       u"UpdateAttribMetaFile",
};

// The method's index, or -1.
int FindMethod(const BSTR name) {
    for (std::size_t i = 0; i < std::size(kMethodNames); ++i)
        if (plat::iequals16(plat::bstr_view(name), kMethodNames[i])) return static_cast<int>(i);
    return -1;
}

// An in-parameter as text (a value of another type converted); false when there is none.
bool ReadText(IWbemClassObject* in, const char16_t* name, _bstr_t& text) {
    CVariant v;
    if (!in || FAILED(in->Get(name, 0, v.get(), nullptr, nullptr))) return false;
    if ((*v).vt == VT_NULL || (*v).vt == VT_EMPTY) return false;
    if ((*v).vt != VT_BSTR && FAILED(VariantChangeType(v.get(), v.get(), 0, VT_BSTR))) return false;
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

HRESULT PutOut(IWbemClassObject* out, const char16_t* name, VARIANT& value) {
    return out->Put(name, 0, &value, 0);
}

}  // namespace

HRESULT CInstMethProv::ExecMethodAsync(const BSTR strObjectPath, const BSTR strMethodName, LONG,
                                       IWbemContext*, IWbemClassObject* pInParams,
                                       IWbemObjectSink* pResponseHandler) {
    ImpersonationGuard guard;
    HRESULT hr = guard.ImpersonateClient();
    if (FAILED(hr)) return hr;
    if (!pResponseHandler) return WBEM_E_INVALID_PARAMETER;
    const int method = FindMethod(strMethodName);
    if (method < 0) return WBEM_E_NOT_SUPPORTED;
    if (FAILED(ValidateObjectPath(strObjectPath, WEXLEY_SCANNER_CLASS, WBEMPATH_INFO_IS_INST_REF)))
        return WBEM_E_INVALID_PARAMETER;
    ComPtr<IWbemClassObject> instance;
    hr = GetInstanceByPath(strObjectPath, instance.put(), true);
    if (FAILED(hr)) return hr;
    _bstr_t model, serial;
    hr = ReadKey(instance.get(), u"PartNumber", model);
    if (SUCCEEDED(hr)) hr = ReadKey(instance.get(), u"SerialNumber", serial);
    if (FAILED(hr)) return hr;
    ComPtr<IWbemClassObject> out;
    hr = RunMethod(method, model, serial, pInParams, out.put());
    if (FAILED(hr)) return hr;
    IWbemClassObject* objects[] = {out.get()};
    pResponseHandler->Indicate(1, objects);
    pResponseHandler->SetStatus(WBEM_STATUS_COMPLETE, WBEM_S_NO_ERROR, nullptr, nullptr);
    return WBEM_S_NO_ERROR;
}

HRESULT CInstMethProv::RunMethod(int method, const _bstr_t& model, const _bstr_t& serial,
                                 IWbemClassObject* pInParams, IWbemClassObject** ppOut) {
    CVellicorProxy* proxy = Proxy();
    if (!proxy) return WBEM_E_FAILED;
    // The in-parameter, read before anything is sent.
    _bstr_t text;
    int32_t number = 0;
    switch (method) {
        case UpdateFirmware:
        case UpdateAttribMetaFile:
            if (!ReadText(pInParams, u"filePath", text)) return WBEM_E_INVALID_PARAMETER;
            break;
        case ControlBeeperLED:
            if (!ReadNumber(pInParams, u"beeperLEDCode", number)) return WBEM_E_INVALID_PARAMETER;
            break;
        case GetAttributes:
            if (!ReadText(pInParams, u"attNumberList", text)) return WBEM_E_INVALID_PARAMETER;
            break;
        case SetAttributes:
        case StoreAttributes:
            if (!ReadText(pInParams, u"attributeSettings", text)) return WBEM_E_INVALID_PARAMETER;
            break;
        default:
            break;
    }
    // The command; it stands whatever follows.
    _bstr_t reply;
    int32_t status = -1;
    switch (method) {
        case UpdateFirmware:
            status = proxy->UpdateFirmware(model, serial, text);
            break;
        case StartNewFirmware:
            status = proxy->StartNewFirmware(model, serial);
            break;
        case AbortFirmwareUpdate:
            status = proxy->AbortFirmwareUpdate(model, serial);
            break;
        case ScanEnable:
            status = proxy->ScanEnable(model, serial, true);
            break;
        case ScanDisable:
            status = proxy->ScanEnable(model, serial, false);
            break;
        case RebootDevice:
            status = proxy->RebootDevice(model, serial);
            break;
        case ControlBeeperLED:
            status = proxy->ControlBeeperLED(model, serial, number);
            break;
        case StoreAttributes:
            status = proxy->StoreAttributes(model, serial, text);
            break;
        case GetAllAttributes:
            status = proxy->GetAllAttributes(model, serial, reply);
            break;
        case GetAttributes:
            status = proxy->GetAttributes(model, serial, text, reply);
            break;
        case SetAttributes:
            status = proxy->SetAttributes(model, serial, text);
            break;
        case UpdateAttribMetaFile:
            status = proxy->UpdateAttribMetaFile(model, serial, text);
            break;
        default:
            return WBEM_E_NOT_SUPPORTED;
    }
    // The out-parameters.
    const ComPtr<IWbemClassObject> classObject = ClassObject();
    ComPtr<IWbemClassObject> signature, out;
    HRESULT hr = classObject->GetMethod(kMethodNames[method], 0, nullptr, signature.put());
    if (FAILED(hr)) return hr;
    hr = signature->SpawnInstance(0, out.put());
    if (FAILED(hr)) return hr;
    if (method == GetAllAttributes || method == GetAttributes) {
        CVariant v;
        if (method == GetAttributes && reply.length() == 0) {
            (*v).vt = VT_NULL;
        } else {
            (*v).vt = VT_BSTR;
            (*v).bstrVal = reply.copy();
        }
        hr = PutOut(out.get(), method == GetAllAttributes ? u"Attributes" : u"attValueList", *v);
        if (FAILED(hr)) return hr;
    }
    CVariant v;
    (*v).vt = VT_I4;
    (*v).lVal = status;
    hr = PutOut(out.get(), u"ReturnValue", *v);
    if (FAILED(hr)) return hr;
    *ppOut = out.detach();
    return WBEM_S_NO_ERROR;
}
