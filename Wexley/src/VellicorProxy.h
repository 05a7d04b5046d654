// Wexley's client of the service. This part: the translation of a service status into
// the ReturnValue of the provider's methods, and the two attribute lists behind a
// Tessel_BarcodeScanner instance: the one read that fills its properties, and the body
// of the store that writes its settings back.
#pragma once

#include <cstdint>

#include "MOFProperties.h"
#include "platform/comutil.h"

// 107, 113, 114, 300, 308 -> 114; 108, 112 -> 112; 117 -> 124; 118, 310, 311, 504 -> 123;
// 200 -> 104; 500 -> 109; 501 -> 108; 502 -> 106; 503 -> 118; 600 -> 110; any other
// status (0 and -1 among them) stays as it is.
int32_t MapStatusToReturnValue(const int32_t& status);

class CVellicorProxy {
public:
    // The property attribute list: "<attrib_list>" and the 56 attribute numbers of
    // MOFAttributeTable in the order of the read, joined by ",", then "</attrib_list>".
    static void FormatMOFAttribList(_bstr_t& list);

    // Appends to list the element of each of the 43 settable properties of the record
    // that holds a value, in the order of the store.
    static void FormatStoreAttribList(const MOFProperties& record, _bstr_t& list);

    // The element of one boolean ("True" for exactly 1, "False" otherwise) or byte
    // setting; the unset value (-1, 255) leaves element as it was.
    static _bstr_t& BoolAttribToXml(int32_t value, uint32_t attributeId, _bstr_t& element);
    static _bstr_t& ByteAttribToXml(int32_t value, uint32_t attributeId, _bstr_t& element);
};
