// A library for the module tests: two exports and one symbol it only imports.
#include "platform/io.h"

extern "C" __attribute__((visibility("default"))) int vx_test_add(int a, int b) {
    return a + b;
}

// The path of this library as the module functions see it.
extern "C" __attribute__((visibility("default"))) DWORD vx_test_own_path(WCHAR* buf, DWORD n) {
    return GetModuleFileNameW(GetModuleHandleW(u"vxtestlib.dll"), buf, n);
}

// The same, found by an address inside this library rather than by its name.
extern "C" __attribute__((visibility("default"))) DWORD vx_test_own_path_by_address(WCHAR* buf,
                                                                                    DWORD n) {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&vx_test_own_path_by_address), &self))
        return 0;
    return GetModuleFileNameW(self, buf, n);
}
