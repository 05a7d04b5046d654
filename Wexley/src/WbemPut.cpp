/*
 * Puts text and numbers into WMI objects through PutValue, the one place that calls Put and clears
 * the VARIANT.
 */
#include "WbemPut.h"

#include "platform/comutil.h"

HRESULT PutValue(IWbemClassObject* object, const char16_t* name, VARIANT& value) {
    const HRESULT hr = object->Put(name, 0, &value, 0);
    VariantClear(&value);
    return hr;
}

HRESULT PutOwnedBstr(IWbemClassObject* object, const char16_t* name, BSTR owned) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = owned;
    return PutValue(object, name, v);
}

HRESULT PutTextCopy(IWbemClassObject* object, const char16_t* name, std::u16string_view text) {
    const BSTR copy = plat::alloc_bstr(text);
    // Must be caught here, because PutOwnedBstr would put a null BSTR as a null string instead of
    // reporting the lack of memory.
    if (!copy) _com_issue_error(E_OUTOFMEMORY);
    return PutOwnedBstr(object, name, copy);
}

HRESULT PutNumber(IWbemClassObject* object, const char16_t* name, int32_t number) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = number;
    return PutValue(object, name, v);
}
