// The registry: hierarchical keys with typed values, shared by every process of the
// machine and kept under the machine root. Key and value names are case-insensitive
// and case-preserving; '\' separates key names. Values are raw bytes as on the
// platform (REG_SZ data is UTF-16 with its terminator, REG_DWORD 4 bytes little-endian).
//
// HKEY_LOCAL_MACHINE is one hive for the machine. HKEY_USERS holds one hive per user
// (named by the numeric uid); HKEY_CURRENT_USER is the hive of the calling process's
// uid. HKEY_CLASSES_ROOT is the merged view of HKEY_LOCAL_MACHINE\SOFTWARE\Classes and
// HKEY_CURRENT_USER\Software\Classes: per-user keys and values win on read; values are
// written to the per-user key when it exists, new keys go to the machine classes unless
// their parent exists only per-user.
//
// Every function returns a system error code (ERROR_SUCCESS on success) and leaves
// GetLastError alone, as on the platform.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

using REGSAM = DWORD;
using LSTATUS = LONG;
using PFILETIME = FILETIME*;

// Predefined keys (sign-extended 32-bit values, as on 64-bit Windows).
inline const HKEY HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(
    static_cast<ULONG_PTR>(static_cast<LONG_PTR>(static_cast<LONG>(0x80000000))));
inline const HKEY HKEY_CURRENT_USER = reinterpret_cast<HKEY>(
    static_cast<ULONG_PTR>(static_cast<LONG_PTR>(static_cast<LONG>(0x80000001))));
inline const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(
    static_cast<ULONG_PTR>(static_cast<LONG_PTR>(static_cast<LONG>(0x80000002))));
inline const HKEY HKEY_USERS = reinterpret_cast<HKEY>(
    static_cast<ULONG_PTR>(static_cast<LONG_PTR>(static_cast<LONG>(0x80000003))));

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_LINK = 6;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;
inline constexpr DWORD REG_QWORD_LITTLE_ENDIAN = 11;

// Access rights.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_WOW64_RES = 0x0300;
inline constexpr REGSAM STANDARD_RIGHTS_READ = READ_CONTROL;
inline constexpr REGSAM STANDARD_RIGHTS_WRITE = READ_CONTROL;
inline constexpr REGSAM STANDARD_RIGHTS_ALL = 0x001F0000;
inline constexpr REGSAM WRITE_DAC = 0x00040000;
inline constexpr REGSAM WRITE_OWNER = 0x00080000;
inline constexpr REGSAM KEY_READ =
    (STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & ~SYNCHRONIZE;
inline constexpr REGSAM KEY_WRITE =
    (STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & ~SYNCHRONIZE;
inline constexpr REGSAM KEY_EXECUTE = KEY_READ;
inline constexpr REGSAM KEY_ALL_ACCESS =
    (STANDARD_RIGHTS_ALL | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY |
     KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY | KEY_CREATE_LINK) &
    ~SYNCHRONIZE;
static_assert(KEY_READ == 0x20019 && KEY_WRITE == 0x20006 && KEY_ALL_ACCESS == 0xF003F);

// Options of RegCreateKeyEx / RegOpenKeyEx.
inline constexpr DWORD REG_OPTION_RESERVED = 0x0;
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0x0;
inline constexpr DWORD REG_OPTION_VOLATILE = 0x1;
inline constexpr DWORD REG_OPTION_CREATE_LINK = 0x2;
inline constexpr DWORD REG_OPTION_BACKUP_RESTORE = 0x4;
inline constexpr DWORD REG_OPTION_OPEN_LINK = 0x8;

// Dispositions of RegCreateKeyEx.
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Filters of RegNotifyChangeKeyValue.
inline constexpr DWORD REG_NOTIFY_CHANGE_NAME = 0x1;
inline constexpr DWORD REG_NOTIFY_CHANGE_ATTRIBUTES = 0x2;
inline constexpr DWORD REG_NOTIFY_CHANGE_LAST_SET = 0x4;
inline constexpr DWORD REG_NOTIFY_CHANGE_SECURITY = 0x8;
inline constexpr DWORD REG_NOTIFY_THREAD_AGNOSTIC = 0x10000000;
inline constexpr DWORD REG_LEGAL_CHANGE_FILTER =
    REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_LAST_SET |
    REG_NOTIFY_CHANGE_SECURITY | REG_NOTIFY_THREAD_AGNOSTIC;

// Restrictions of RegGetValue.
inline constexpr DWORD RRF_RT_REG_NONE = 0x00000001;
inline constexpr DWORD RRF_RT_REG_SZ = 0x00000002;
inline constexpr DWORD RRF_RT_REG_EXPAND_SZ = 0x00000004;
inline constexpr DWORD RRF_RT_REG_BINARY = 0x00000008;
inline constexpr DWORD RRF_RT_REG_DWORD = 0x00000010;
inline constexpr DWORD RRF_RT_REG_MULTI_SZ = 0x00000020;
inline constexpr DWORD RRF_RT_REG_QWORD = 0x00000040;
inline constexpr DWORD RRF_RT_DWORD = RRF_RT_REG_BINARY | RRF_RT_REG_DWORD;
inline constexpr DWORD RRF_RT_QWORD = RRF_RT_REG_BINARY | RRF_RT_REG_QWORD;
inline constexpr DWORD RRF_RT_ANY = 0x0000FFFF;
inline constexpr DWORD RRF_SUBKEY_WOW6464KEY = 0x00010000;
inline constexpr DWORD RRF_SUBKEY_WOW6432KEY = 0x00020000;
inline constexpr DWORD RRF_NOEXPAND = 0x10000000;
inline constexpr DWORD RRF_ZEROONFAILURE = 0x20000000;

// Limits of names, in characters without the terminator.
inline constexpr DWORD MAX_KEY_NAME_CHARS = 255;
inline constexpr DWORD MAX_VALUE_NAME_CHARS = 16383;

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                      PHKEY phkResult);
LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass,
                        DWORD dwOptions, REGSAM samDesired,
                        const SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition);
LSTATUS RegCloseKey(HKEY hKey);
LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                         LPBYTE lpData, LPDWORD lpcbData);
LSTATUS RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType,
                     PVOID pvData, LPDWORD pcbData);
LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                       const BYTE* lpData, DWORD cbData);
LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
// Deletes a key without subkeys (ERROR_ACCESS_DENIED when it has some). An empty
// lpSubKey names hKey's own key.
LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD Reserved);
// Deletes hKey\lpSubKey with everything below it; a null lpSubKey deletes hKey's
// subkeys and values but keeps the key.
LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                      LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                      PFILETIME lpftLastWriteTime);
LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                      LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                         LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                         LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                         LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime);
// Makes every change committed so far durable on disk.
LSTATUS RegFlushKey(HKEY hKey);
// One-shot watch: hEvent is set once when the key (bWatchSubtree: or any key below it)
// changes as dwNotifyFilter says, whichever process made the change, or when the key is
// deleted or its last handle closed. Without fAsynchronous the call blocks until then.
LSTATUS RegNotifyChangeKeyValue(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter, HANDLE hEvent,
                                BOOL fAsynchronous);

// 8-bit forms (UTF-8) for the callers that use them.
LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                      PHKEY phkResult);
// String data (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) is returned as UTF-8; sizes are of
// the converted data.
LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                         LPBYTE lpData, LPDWORD lpcbData);
LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                      LPSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime);

// Unsuffixed names (UNICODE build).
inline LSTATUS RegOpenKeyEx(HKEY k, LPCWSTR sub, DWORD options, REGSAM sam, PHKEY result) {
    return RegOpenKeyExW(k, sub, options, sam, result);
}
inline LSTATUS RegCreateKeyEx(HKEY k, LPCWSTR sub, DWORD reserved, LPWSTR cls, DWORD options,
                              REGSAM sam, const SECURITY_ATTRIBUTES* sa, PHKEY result,
                              LPDWORD disposition) {
    return RegCreateKeyExW(k, sub, reserved, cls, options, sam, sa, result, disposition);
}
inline LSTATUS RegQueryValueEx(HKEY k, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                               LPDWORD size) {
    return RegQueryValueExW(k, name, reserved, type, data, size);
}
inline LSTATUS RegGetValue(HKEY k, LPCWSTR sub, LPCWSTR name, DWORD flags, LPDWORD type, PVOID data,
                           LPDWORD size) {
    return RegGetValueW(k, sub, name, flags, type, data, size);
}
inline LSTATUS RegSetValueEx(HKEY k, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data,
                             DWORD size) {
    return RegSetValueExW(k, name, reserved, type, data, size);
}
inline LSTATUS RegDeleteValue(HKEY k, LPCWSTR name) {
    return RegDeleteValueW(k, name);
}
inline LSTATUS RegDeleteKey(HKEY k, LPCWSTR sub) {
    return RegDeleteKeyW(k, sub);
}
inline LSTATUS RegDeleteKeyEx(HKEY k, LPCWSTR sub, REGSAM sam, DWORD reserved) {
    return RegDeleteKeyExW(k, sub, sam, reserved);
}
inline LSTATUS RegDeleteTree(HKEY k, LPCWSTR sub) {
    return RegDeleteTreeW(k, sub);
}
inline LSTATUS RegEnumKeyEx(HKEY k, DWORD index, LPWSTR name, LPDWORD cch, LPDWORD reserved,
                            LPWSTR cls, LPDWORD cchClass, PFILETIME time) {
    return RegEnumKeyExW(k, index, name, cch, reserved, cls, cchClass, time);
}
inline LSTATUS RegEnumValue(HKEY k, DWORD index, LPWSTR name, LPDWORD cch, LPDWORD reserved,
                            LPDWORD type, LPBYTE data, LPDWORD size) {
    return RegEnumValueW(k, index, name, cch, reserved, type, data, size);
}
inline LSTATUS RegQueryInfoKey(HKEY k, LPWSTR cls, LPDWORD cchClass, LPDWORD reserved,
                               LPDWORD subKeys, LPDWORD maxSubKeyLen, LPDWORD maxClassLen,
                               LPDWORD values, LPDWORD maxValueNameLen, LPDWORD maxValueLen,
                               LPDWORD securityDescriptor, PFILETIME lastWrite) {
    return RegQueryInfoKeyW(k, cls, cchClass, reserved, subKeys, maxSubKeyLen, maxClassLen, values,
                            maxValueNameLen, maxValueLen, securityDescriptor, lastWrite);
}

namespace plat {

// A REG_DWORD value of an open key; nullopt when it is absent or of another type.
std::optional<DWORD> reg_query_dword(HKEY key, LPCWSTR name);
// The strings of a string value of an open key: the one of REG_SZ or REG_EXPAND_SZ (not
// expanded), each of REG_MULTI_SZ; none when it is absent or of another type.
std::vector<std::u16string> reg_query_strings(HKEY key, LPCWSTR name);

}  // namespace plat
