// The key under which the caches of the provider keep one scanner: its model number and
// its serial number. The two are kept apart by a NUL, which neither XML nor an object
// path can carry, so that no two scanners share a key (model "AB" with serial "C1" and
// model "A" with serial "BC1" are two scanners).
#pragma once

#include <string>
#include <string_view>

inline std::u16string MakeScannerKey(std::u16string_view model, std::u16string_view serial) {
    std::u16string key(model);
    key += u'\0';
    key += serial;
    return key;
}
