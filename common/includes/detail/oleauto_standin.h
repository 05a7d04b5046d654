// TEMPORARY: a stand-in for the automation types until "platform/oleauto.h" exists.
// Only the size and alignment matter here; nothing may use its members.
#pragma once

#include <cstdint>

#include "platform/types.h"

using BSTR = WCHAR*;

struct VARIANT {
    uint16_t vt;
    uint16_t wReserved1;
    uint16_t wReserved2;
    uint16_t wReserved3;
    union {
        int64_t llVal;
        void* byref;
        uint8_t bytes[16];
    };
};
static_assert(sizeof(VARIANT) == 24 && alignof(VARIANT) == 8);
