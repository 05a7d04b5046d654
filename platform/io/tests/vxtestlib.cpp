// A library for the module tests: two exports and one symbol it only imports.
#include "platform/io.h"

extern "C" __attribute__((visibility("default"))) int vx_test_add(int a, int b) {
    return a + b;
}

// The path of this library as the module functions see it.
extern "C" __attribute__((visibility("default"))) DWORD vx_test_own_path(WCHAR* buf, DWORD n) {
    return GetModuleFileNameW(GetModuleHandleW(u"vxtestlib.dll"), buf, n);
}
