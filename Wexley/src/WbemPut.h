// Putting the properties of WMI objects: every put passes flags 0 and CIM type 0, so that
// the type the class declares applies, and frees what it put, whatever Put returned.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/wbem.h"

// Puts value; the VARIANT is cleared afterwards.
HRESULT PutValue(IWbemClassObject* object, const char16_t* name, VARIANT& value);
// Puts a BSTR the caller hands over (a null one as a null string); it is freed afterwards.
HRESULT PutOwnedBstr(IWbemClassObject* object, const char16_t* name, BSTR owned);
// Puts a copy of text. Out of memory throws _com_error(E_OUTOFMEMORY).
HRESULT PutTextCopy(IWbemClassObject* object, const char16_t* name, std::u16string_view text);
HRESULT PutNumber(IWbemClassObject* object, const char16_t* name, int32_t number);
