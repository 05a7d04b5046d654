// Text conversions between UTF-16 (WCHAR) and byte code pages, and the wide-string
// functions the system needs: WCHAR is char16_t, so the C library's wide functions do
// not apply.
//
// Code pages: CP_UTF8, 1252 (Western European, single byte) and CP_ACP. On this
// platform the ANSI code page (CP_ACP, CP_THREAD_ACP, CP_OEMCP) is UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/types.h"

// ---- Code pages and flags --------------------------------------------------
inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_OEMCP = 1;
inline constexpr UINT CP_THREAD_ACP = 3;
inline constexpr UINT CP_UTF8 = 65001;

inline constexpr DWORD MB_PRECOMPOSED = 0x00000001;
inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
inline constexpr DWORD WC_COMPOSITECHECK = 0x00000200;
inline constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x00000400;
inline constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;

// CompareStringOrdinal results.
inline constexpr int CSTR_LESS_THAN = 1;
inline constexpr int CSTR_EQUAL = 2;
inline constexpr int CSTR_GREATER_THAN = 3;

using LPCWCH = const WCHAR*;
using LPCCH = const char*;

// The ANSI code page of the process: CP_UTF8.
UINT GetACP();

// Converts cbMultiByte bytes (-1: up to and including the NUL) to UTF-16. With
// cchWideChar 0 returns the size needed in characters. Returns 0 on failure with
// ERROR_INSUFFICIENT_BUFFER, ERROR_NO_UNICODE_TRANSLATION (invalid input and
// MB_ERR_INVALID_CHARS), ERROR_INVALID_PARAMETER or ERROR_INVALID_FLAGS. Invalid UTF-8
// without the flag becomes U+FFFD.
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar);

// Converts cchWideChar characters (-1: up to and including the NUL) to the code page.
// With cbMultiByte 0 returns the size needed in bytes. For code page 1252 a character
// without a byte becomes lpDefaultChar's first byte ('?' by default) and sets
// *lpUsedDefaultChar. For UTF-8 the default-char arguments must be null; lone
// surrogates become U+FFFD, or fail with ERROR_NO_UNICODE_TRANSLATION under
// WC_ERR_INVALID_CHARS.
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCCH lpDefaultChar,
                        LPBOOL lpUsedDefaultChar);

// ---- Wide strings (ordinal) ------------------------------------------------
// Length without the NUL; 0 for null.
int lstrlenW(LPCWSTR lpString);
// Copies with the NUL; returns lpString1, or null when either is null.
LPWSTR lstrcpyW(LPWSTR lpString1, LPCWSTR lpString2);
// Copies at most iMaxLength - 1 characters and always terminates (iMaxLength > 0).
LPWSTR lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength);
// Ordinal comparisons by UTF-16 code unit: <0, 0, >0. Null sorts before every string.
int lstrcmpW(LPCWSTR lpString1, LPCWSTR lpString2);
// As lstrcmpW after upper-casing each character (ASCII, Latin-1, Latin Extended-A,
// Greek and Cyrillic).
int lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2);
// cchCount -1 means NUL-terminated. Returns CSTR_LESS_THAN/EQUAL/GREATER_THAN, or 0 with
// ERROR_INVALID_PARAMETER.
int CompareStringOrdinal(LPCWCH lpString1, int cchCount1, LPCWCH lpString2, int cchCount2,
                         BOOL bIgnoreCase);

// The C runtime's wide-to-multibyte conversion in the default "C" locale, which no part of
// the system changes: each UTF-16 unit below 256 becomes the byte of that value; any other
// unit fails the whole text with EILSEQ (mbstr then holds an empty text). Converts up to
// the NUL or count characters (_TRUNCATE: as many as fit) into mbstr of sizeInBytes bytes,
// terminated. ERANGE (empty text) when they do not fit and count is not _TRUNCATE;
// STRUNCATE when _TRUNCATE cut them; EINVAL for bad arguments. *pReturnValue receives the
// bytes written with the terminator (0 on failure); with mbstr null, the bytes needed.
using errno_t = int;
inline constexpr std::size_t _TRUNCATE = static_cast<std::size_t>(-1);
inline constexpr errno_t STRUNCATE = 80;
errno_t wcstombs_s(std::size_t* pReturnValue, char* mbstr, std::size_t sizeInBytes,
                   const WCHAR* wcstr, std::size_t count);

// ---- Numbers in wide text (the C run time's wide conversions) ---------------
// Leading blanks (tab, line feed, vertical tab, form feed, carriage return, space), an
// optional sign, then decimal digits up to the first other character; 0 when there are
// none (and for null). A value beyond the 32-bit range gives INT_MAX or INT_MIN.
int _wtoi(const WCHAR* str);
// As the C run time with a 32-bit unsigned long: leading blanks, an optional sign, for
// base 16 an optional "0x"/"0X", digits of the base (2 to 36; 0 picks 8, 10 or 16 from
// the prefix) up to the first other character. No digits: 0 and *endptr = str. A value
// beyond 32 bits gives 0xFFFFFFFF; a minus sign negates modulo 2^32.
ULONG wcstoul(const WCHAR* str, WCHAR** endptr, int base);

inline int lstrlen(LPCWSTR s) {
    return lstrlenW(s);
}
inline LPWSTR lstrcpy(LPWSTR d, LPCWSTR s) {
    return lstrcpyW(d, s);
}
inline LPWSTR lstrcpyn(LPWSTR d, LPCWSTR s, int n) {
    return lstrcpynW(d, s, n);
}
inline int lstrcmp(LPCWSTR a, LPCWSTR b) {
    return lstrcmpW(a, b);
}
inline int lstrcmpi(LPCWSTR a, LPCWSTR b) {
    return lstrcmpiW(a, b);
}

namespace plat {

// UTF-16 -> UTF-8; lone surrogates become U+FFFD.
std::string to_utf8(std::u16string_view text);
// UTF-8 -> UTF-16; invalid sequences become U+FFFD (one per maximal bad subpart).
std::u16string to_utf16(std::string_view text);

// Windows-1252 <-> UTF-16. The five bytes the code page leaves undefined (0x81, 0x8D,
// 0x8F, 0x90, 0x9D) map to the control characters of the same value and back.
// Characters without a byte become '?' and set *lossy.
std::string to_cp1252(std::u16string_view text, bool* lossy = nullptr);
std::u16string from_cp1252(std::string_view bytes);

// Simple upper-case mapping used by the case-insensitive comparisons.
char16_t upcase16(char16_t c) noexcept;

// Length without the NUL; 0 for null.
std::size_t wcslen16(const char16_t* s) noexcept;
// Copies src into dst of dst_count characters, truncating to dst_count - 1 and always
// terminating (nothing is written when dst_count is 0). Returns false when truncated.
bool wcsncpy_s16(char16_t* dst, std::size_t dst_count, std::u16string_view src) noexcept;
// Ordinal comparisons: <0, 0, >0.
int wcscmp16(std::u16string_view a, std::u16string_view b) noexcept;
int wcsicmp16(std::u16string_view a, std::u16string_view b) noexcept;
// Case-insensitive equality (same mapping as wcsicmp16).
bool iequals16(std::u16string_view a, std::u16string_view b) noexcept;

}  // namespace plat
