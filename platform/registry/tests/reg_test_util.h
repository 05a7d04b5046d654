// Helpers shared by the registry tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "support/child_process.h"

namespace regtest {

inline std::u16string text_of(const std::vector<BYTE>& data) {
    std::u16string s(data.size() / 2, u'\0');
    std::memcpy(s.data(), data.data(), s.size() * 2);
    return s;
}

inline std::vector<BYTE> bytes_of(std::u16string_view s, bool terminated = true) {
    std::vector<BYTE> out((s.size() + (terminated ? 1 : 0)) * 2, 0);
    std::memcpy(out.data(), s.data(), s.size() * 2);
    return out;
}

inline LONG set_dword(HKEY key, const char16_t* name, DWORD v) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
}

inline LONG set_sz(HKEY key, const char16_t* name, std::u16string_view text) {
    auto data = bytes_of(text);
    return RegSetValueExW(key, name, 0, REG_SZ, data.data(), static_cast<DWORD>(data.size()));
}

// Reads a value whole; the type through type when given.
inline LONG get(HKEY key, const char16_t* name, std::vector<BYTE>& data, DWORD* type = nullptr) {
    DWORD size = 0;
    LONG rc = RegQueryValueExW(key, name, nullptr, type, nullptr, &size);
    if (rc != ERROR_SUCCESS) return rc;
    data.assign(size, 0);
    rc = RegQueryValueExW(key, name, nullptr, type, data.data(), &size);
    data.resize(size);
    return rc;
}

inline DWORD get_dword(HKEY key, const char16_t* name) {
    DWORD v = 0xDEADBEEF, size = 4;
    EXPECT_EQ(RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size),
              ERROR_SUCCESS);
    return v;
}

// A key created (or opened) for all access; closed by the caller.
inline HKEY create(HKEY root, const char16_t* path) {
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    return k;
}

// The key at path, emptied of whatever an earlier test left there.
inline HKEY fresh(HKEY root, const char16_t* path) {
    LONG rc = RegDeleteTreeW(root, path);
    EXPECT_TRUE(rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) << rc;
    return create(root, path);
}

inline bool exists(HKEY root, const char16_t* path) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
}

// Runs this test program again as a child playing role, with the given variables set,
// in the same machine root; returns its exit code.
inline int run_child(const std::string& role, const std::vector<std::string>& vars = {}) {
    return vxtest::Child(vxtest::child(role, vars)).wait();
}

}  // namespace regtest
