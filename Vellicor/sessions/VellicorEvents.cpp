// The event side of CVellicor: the ten fire methods of _IVellicorEvents and the object's
// own IDispatch of that interface.
#include <cstring>

#include "Logging.h"
#include "Vellicor.h"
#include "platform/combase.h"
#include "platform/text.h"

namespace {

// Packs a value into a by-value argument. VariantInit sets only the type to VT_EMPTY, so the type
// tag and the matching union member must be set together, here VT_I2 with iVal.
VARIANTARG Short(SHORT value) {
    VARIANTARG v;
    VariantInit(&v);
    v.vt = VT_I2;
    v.iVal = value;
    return v;
}

VARIANTARG Long(LONG value) {
    VARIANTARG v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}

VARIANTARG Byte(BYTE value) {
    VARIANTARG v;
    VariantInit(&v);
    v.vt = VT_UI1;
    v.bVal = value;
    return v;
}

// Borrows the caller's BSTR variable instead of copying the string. A sink can therefore replace
// the text in place, and the variable must outlive the Fire call. Clearing such a by-reference
// variant would not free the string.
VARIANTARG TextRef(BSTR* text) {
    VARIANTARG v;
    VariantInit(&v);
    v.vt = VT_BYREF | VT_BSTR;
    v.pbstrVal = text;
    return v;
}

VARIANTARG VariantRef(VARIANT* value) {
    VARIANTARG v;
    VariantInit(&v);
    v.vt = VT_BYREF | VT_VARIANT;
    v.pvarVal = value;
    return v;
}

// Makes the thread's error object from what a failed sink call reported.
void SetErrorInfoFrom(const EXCEPINFO& excep) {
    // Failing to build an error object is silent: the thread's current one stays and Fire still
    // returns the sink's HRESULT. Null strings are skipped, so a sink that left the EXCEPINFO
    // untouched yields an error object without text.
    ICreateErrorInfo* create = nullptr;
    if (FAILED(CreateErrorInfo(&create)) || create == nullptr) return;
    if (excep.bstrSource != nullptr) create->SetSource(excep.bstrSource);
    if (excep.bstrDescription != nullptr) create->SetDescription(excep.bstrDescription);
    if (excep.bstrHelpFile != nullptr) create->SetHelpFile(excep.bstrHelpFile);
    create->SetHelpContext(excep.dwHelpContext);
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
        // SetErrorInfo takes its own reference, so both local references are released here and the
        // thread keeps the object alive.
        SetErrorInfo(0, info);
        info->Release();
    }
    create->Release();
}

}  // namespace

// ---- Firing ---------------------------------------------------------------------------

HRESULT CVellicorEvents::Fire(DISPID id, VARIANTARG* args, UINT count) {
    // The sinks of this moment, each held by the snapshot while it is called.
    const std::vector<plat::com::ComPtr<IUnknown>> sinks = EventPoint().snapshot();
    // One failing sink does not stop the others. The result is the failure seen last, or S_OK if
    // none failed or no sink is connected: results of E_FAIL, S_OK, E_ABORT give E_ABORT.
    HRESULT last = S_OK;
    for (const plat::com::ComPtr<IUnknown>& sink : sinks) {
        if (!sink) continue;
        // The cast does no QueryInterface, so each pointer held by the connection point must
        // already be an IDispatch pointer.
        auto* dispatch = reinterpret_cast<IDispatch*>(sink.get());
        // The same argument array goes to each sink in turn, so what one sink writes through a
        // by-reference argument is what the next one reads.
        DISPPARAMS params{args, nullptr, count, 0};
        VARIANT result;
        VariantInit(&result);
        EXCEPINFO excep;
        // Zeroing matters because the strings are freed below even when the sink never fills them,
        // and SysFreeString accepts null.
        std::memset(&excep, 0, sizeof excep);
        UINT argErr = static_cast<UINT>(-1);
        const HRESULT hr = dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD,
                                            &params, &result, &excep, &argErr);
        // Events give no value back, but a sink may still return one, which has to be released.
        VariantClear(&result);
        if (FAILED(hr)) {
            SetErrorInfoFrom(excep);
            last = hr;
        }
        // The strings a sink puts in the EXCEPINFO belong to the caller. They are freed only after
        // SetErrorInfoFrom has read them.
        SysFreeString(excep.bstrSource);
        SysFreeString(excep.bstrDescription);
        SysFreeString(excep.bstrHelpFile);
    }
    return last;
}

HRESULT CVellicorEvents::ImageEvent(SHORT eventType, LONG size, SHORT imageFormat,
                                    VARIANT* sfImageData, BSTR* pScannerData) {
    // DISPPARAMS holds arguments last to first, so the array reverses the parameter list:
    // pScannerData is at index 0 and eventType at index 4. The count passed to Fire must equal the
    // array length.
    VARIANTARG args[5] = {TextRef(pScannerData), VariantRef(sfImageData), Short(imageFormat),
                          Long(size), Short(eventType)};
    return Fire(DISPID_IMAGEEVENT, args, 5);
}

HRESULT CVellicorEvents::VideoEvent(SHORT eventType, LONG size, VARIANT* sfvideoData,
                                    BSTR* pScannerData) {
    VARIANTARG args[4] = {TextRef(pScannerData), VariantRef(sfvideoData), Long(size),
                          Short(eventType)};
    return Fire(DISPID_VIDEOEVENT, args, 4);
}

HRESULT CVellicorEvents::BarcodeEvent(SHORT eventType, BSTR* pscanData) {
    VARIANTARG args[2] = {TextRef(pscanData), Short(eventType)};
    return Fire(DISPID_BARCODEEVENT, args, 2);
}

HRESULT CVellicorEvents::PNPEvent(SHORT eventType, BSTR* ppnpData) {
    VARIANTARG args[2] = {TextRef(ppnpData), Short(eventType)};
    return Fire(DISPID_PNPEVENT, args, 2);
}

HRESULT CVellicorEvents::CommandResponseEvent(SHORT status, BSTR* prspData) {
    VARIANTARG args[2] = {TextRef(prspData), Short(status)};
    return Fire(DISPID_COMMANDRESPONSEEVENT, args, 2);
}

HRESULT CVellicorEvents::ScanRMDEvent(SHORT eventType, BSTR* prmdData) {
    VARIANTARG args[2] = {TextRef(prmdData), Short(eventType)};
    return Fire(DISPID_SCANRMDEVENT, args, 2);
}

HRESULT CVellicorEvents::IOEvent(SHORT type, BYTE data) {
    // Both arguments go by value, so unlike in the other events a sink has nothing it can write
    // back to the caller.
    VARIANTARG args[2] = {Byte(data), Short(type)};
    return Fire(DISPID_IOEVENT, args, 2);
}

HRESULT CVellicorEvents::ScannerNotificationEvent(SHORT notificationType, BSTR* pScannerData) {
    VARIANTARG args[2] = {TextRef(pScannerData), Short(notificationType)};
    return Fire(DISPID_SCANNERNOTIFICATIONEVENT, args, 2);
}

HRESULT CVellicorEvents::BinaryDataEvent(SHORT eventType, LONG size, SHORT sDataFormat,
                                         VARIANT* sfBinaryData, BSTR* pScannerData) {
    VARIANTARG args[5] = {TextRef(pScannerData), VariantRef(sfBinaryData), Short(sDataFormat),
                          Long(size), Short(eventType)};
    return Fire(DISPID_BINARYDATAEVENT, args, 5);
}

HRESULT CVellicorEvents::ParameterBarcode(SHORT eventType, LONG size, SHORT imageFormat,
                                          VARIANT* sfImageData, BSTR* pData) {
    VARIANTARG args[5] = {TextRef(pData), VariantRef(sfImageData), Short(imageFormat), Long(size),
                          Short(eventType)};
    return Fire(DISPID_PARAMETERBARCODE, args, 5);
}

// ---- IDispatch of _IVellicorEvents --------------------------------------------------------

HRESULT CVellicorEvents::GetTypeInfoCount(UINT* pctinfo) {
    if (pctinfo == nullptr) return E_POINTER;
    *pctinfo = plat::com::find_interface(DIID_IVellicorEvents) != nullptr ? 1 : 0;
    return S_OK;
}

HRESULT CVellicorEvents::GetTypeInfo(UINT index, LCID, ITypeInfo** ppTInfo) {
    if (ppTInfo == nullptr) return E_POINTER;
    *ppTInfo = nullptr;
    if (index != 0) return DISP_E_BADINDEX;
    plat::com::TypeInfo* info = plat::com::find_interface(DIID_IVellicorEvents);
    if (info == nullptr) return TYPE_E_ELEMENTNOTFOUND;
    // The reference handed out is the caller's to release.
    info->AddRef();
    *ppTInfo = info;
    return S_OK;
}

HRESULT CVellicorEvents::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* dispids) {
    if (count > 0 && (names == nullptr || dispids == nullptr)) return E_POINTER;
    HRESULT hr = S_OK;
    for (UINT i = 0; i < count; ++i) {
        // Each entry gets a result even after an earlier one failed. With one known and one
        // unknown name, the first gets its id, the second DISPID_UNKNOWN, and the call returns
        // DISP_E_UNKNOWNNAME.
        dispids[i] = DISPID_UNKNOWN;
        if (names[i] == nullptr) {
            hr = DISP_E_UNKNOWNNAME;
            continue;
        }
        for (const VellicorEventDesc& e : kVellicorEvents) {
            if (plat::iequals16(names[i], e.name)) {
                dispids[i] = e.id;
                break;
            }
        }
        if (dispids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

HRESULT CVellicorEvents::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result,
                                EXCEPINFO*, UINT* argErr) {
    if (params == nullptr) return DISP_E_BADVARTYPE;
    // Five is the capacity of the converted array below.
    if (params->cArgs > 5) return DISP_E_BADPARAMCOUNT;
    // Arguments are matched by position only. The one named argument let through is a lone
    // DISPID_PROPERTYPUT.
    if (params->cNamedArgs > 0 &&
        !(params->cNamedArgs == 1 && params->rgdispidNamedArgs != nullptr &&
          params->rgdispidNamedArgs[0] == DISPID_PROPERTYPUT))
        return DISP_E_NONAMEDARGS;
    if (result != nullptr) VariantInit(result);
    const VellicorEventDesc* event = FindVellicorEvent(id);
    if (event == nullptr) return DISP_E_MEMBERNOTFOUND;
    // The count must match exactly, as no event argument is optional.
    if (params->cArgs != event->argCount || (params->cArgs > 0 && params->rgvarg == nullptr))
        return DISP_E_BADPARAMCOUNT;

    // The arguments in declaration order, each of its declared type.
    struct Converted {
        VARIANT value;
        // Set only for values made by VariantChangeType. The others are shallow copies whose
        // contents still belong to the caller, so clearing them would free the caller's data.
        bool owned = false;
        Converted() { VariantInit(&value); }
        ~Converted() {
            if (owned) VariantClear(&value);
        }
    } a[5];
    for (UINT position = 0; position < event->argCount; ++position) {
        // Undoes the reversed order: with five arguments, position 0 maps to a[4] and position 4
        // to a[0].
        const UINT i = event->argCount - 1 - position;
        const VARIANT& given = params->rgvarg[position];
        if (given.vt == event->types[i]) {
            a[i].value = given;
            continue;
        }
        if (FAILED(VariantChangeType(&a[i].value, &given, 0, event->types[i]))) {
            // Reports the index in rgvarg, not the declared one: a bad first argument of five
            // gives 4.
            if (argErr != nullptr) *argErr = position;
            return DISP_E_TYPEMISMATCH;
        }
        a[i].owned = true;
    }
    // Calling an event through this IDispatch fires it to the connected sinks, and the result is
    // Fire's. Each case reads a fixed union member, so it must agree with the types in the event's
    // table entry. Converted values live until the call returns.
    switch (id) {
        case DISPID_IMAGEEVENT:
            return ImageEvent(a[0].value.iVal, a[1].value.lVal, a[2].value.iVal, a[3].value.pvarVal,
                              a[4].value.pbstrVal);
        case DISPID_VIDEOEVENT:
            return VideoEvent(a[0].value.iVal, a[1].value.lVal, a[2].value.pvarVal,
                              a[3].value.pbstrVal);
        case DISPID_BARCODEEVENT:
            return BarcodeEvent(a[0].value.iVal, a[1].value.pbstrVal);
        case DISPID_PNPEVENT:
            return PNPEvent(a[0].value.iVal, a[1].value.pbstrVal);
        case DISPID_COMMANDRESPONSEEVENT:
            return CommandResponseEvent(a[0].value.iVal, a[1].value.pbstrVal);
        case DISPID_SCANRMDEVENT:
            return ScanRMDEvent(a[0].value.iVal, a[1].value.pbstrVal);
        case DISPID_IOEVENT:
            return IOEvent(a[0].value.iVal, a[1].value.bVal);
        case DISPID_SCANNERNOTIFICATIONEVENT:
            return ScannerNotificationEvent(a[0].value.iVal, a[1].value.pbstrVal);
        case DISPID_BINARYDATAEVENT:
            return BinaryDataEvent(a[0].value.iVal, a[1].value.lVal, a[2].value.iVal,
                                   a[3].value.pvarVal, a[4].value.pbstrVal);
        case DISPID_PARAMETERBARCODE:
            return ParameterBarcode(a[0].value.iVal, a[1].value.lVal, a[2].value.iVal,
                                    a[3].value.pvarVal, a[4].value.pbstrVal);
        // An id in the event table without a case here ends up like an unknown one, so a new event
        // needs both.
        default:
            return DISP_E_MEMBERNOTFOUND;
    }
}
