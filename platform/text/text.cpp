/*
 * Converts text between UTF-8, Windows-1252 and UTF-16, and compares, copies and parses UTF-16
 * strings. The Windows-style conversion calls check their arguments, then run a coding loop
 * against a sink that either counts or fills the caller's buffer, so the size query and the real
 * conversion follow the same path. The sink's state is turned into a return value or a last-error
 * code at the end. The plat functions use the same loops and tables but size their own output for
 * the worst case, so they have no short-buffer failure. Case-insensitive comparison everywhere
 * rests on one upper-casing function that maps a unit to a unit.
 */
#include "platform/text.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <type_traits>

#include "platform/base.h"

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// ---- Windows-1252 ----------------------------------------------------------
// Bytes 0x80..0x9F; the five undefined bytes map to the C1 control of the same value.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98
};

// Bytes outside 0x80..0x9F have the same value in Unicode, so the table covers those 32 alone.
// Example: 0x80 gives U+20AC, while 0xE9 stays U+00E9.
inline char16_t cp1252_to_unicode(unsigned char b) {
    return (b >= 0x80 && b < 0xA0) ? kCp1252High[b - 0x80] : char16_t(b);
}

// The byte for c, or -1 when the code page has none.
inline int unicode_to_cp1252(char16_t c) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return c;
    if (c > 0x2122) return -1;  // the largest character the page has
    // A C1 control has a byte only if it stands in the table: U+0081 gives 0x81, but U+0080 gives
    // -1 because byte 0x80 belongs to the euro.
    for (int i = 0; i < 32; ++i)
        if (kCp1252High[i] == c) return 0x80 + i;
    return -1;
}

// ---- Output sinks ------------------------------------------------------------
// Conversions write through a sink: one that only counts (size queries) or one that
// writes into a bounded buffer and notes when it ran out of room.
template <class T>
struct CountSink {
    // room() agrees to everything and full stays false, so a size query cannot end in a
    // short-buffer error.
    std::size_t n = 0;
    bool full = false;
    bool room(std::size_t) const { return true; }
    void put(T) { ++n; }
    // Takes a run of ASCII characters; returns how many it took.
    template <class S>
    std::size_t put_ascii(const S*, std::size_t k) {
        n += k;
        return k;
    }
};

template <class T>
struct BufferSink {
    // n never exceeds cap, which keeps cap - n from wrapping around. put() does no check of its
    // own, so a caller must first get true from room() for all the units it is about to write.
    T* out;
    std::size_t cap;
    std::size_t n = 0;
    bool full = false;
    bool room(std::size_t k) {
        if (cap - n >= k) return true;
        // A refused request leaves n where it was. The flag stays set and later tells finish()
        // that the output is incomplete.
        full = true;
        return false;
    }
    void put(T c) { out[n++] = c; }
    template <class S>
    std::size_t put_ascii(const S* s, std::size_t k) {
        // ASCII can be cut anywhere without splitting a character, so the part that fits is
        // copied, and the smaller return value tells the caller to stop.
        if (cap - n < k) {
            k = cap - n;
            full = true;
        }
        T* o = out + n;
        for (std::size_t i = 0; i < k; ++i) o[i] = static_cast<T>(s[i]);
        n += k;
        return k;
    }
};

// Length of the run of ASCII characters at s.
template <class S>
std::size_t ascii_run(const S* s, std::size_t n) {
    // The cast to unsigned matters for a signed S, where bytes from 0x80 up are negative and would
    // pass as ASCII.
    std::size_t i = 0;
    while (i < n && static_cast<std::make_unsigned_t<S>>(s[i]) < 0x80) ++i;
    return i;
}

// ---- UTF-8 -> UTF-16 -----------------------------------------------------------
// Decodes bytes; each ill-formed maximal subpart becomes one U+FFFD, or stops the
// conversion (returns false) when strict. Stops early when the sink is full.
template <class Sink>
bool decode_utf8(const unsigned char* s, std::size_t n, bool strict, Sink& sink) {
    std::size_t i = 0;
    while (i < n) {
        unsigned char b0 = s[i];
        if (b0 < 0x80) {
            std::size_t run = ascii_run(s + i, n - i);
            // Running out of room is not an encoding error, so the result is true; the caller
            // learns of it through sink.full.
            if (sink.put_ascii(s + i, run) < run) return true;
            i += run;
            continue;
        }
        int need;
        // Allowed range for the next continuation byte. Certain lead bytes narrow it for the first
        // one, which rejects overlong forms, surrogates and values above U+10FFFF without a check
        // on the finished value.
        unsigned char lo = 0x80, hi = 0xBF;
        char32_t cp;
        // C0 and C1 are left out because they could encode only values below 0x80, which already
        // have a one-byte form.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
            cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            cp = b0 & 0x0F;
            // After E0 a second byte below A0 would give a value under 0x800, which belongs in two
            // bytes.
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;  // no surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            cp = b0 & 0x07;
            // F0 90 starts at U+10000 and F4 8F ends at U+10FFFF, so the two limits enclose
            // exactly the four-byte range.
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            // Continuation bytes, C0, C1 and F5..FF cannot start a character. They are consumed
            // one at a time as errors.
            need = 0;
            cp = 0;
        }
        std::size_t j = i + 1;
        int k = 0;
        for (; k < need && j < n; ++k, ++j) {
            unsigned char b = s[j];
            // j stays on the byte that did not fit, so it is looked at again as a possible start:
            // F0 9F 98 41 gives one U+FFFD and then the letter A.
            if (b < lo || b > hi) break;
            // Each byte adds six bits. For E2 82 AC the value goes from 0x2 to 0x82 to 0x20AC.
            cp = (cp << 6) | (b & 0x3F);
            lo = 0x80;
            hi = 0xBF;
        }
        if (need == 0 || k < need) {
            if (strict) return false;
            if (!sink.room(1)) return true;
            sink.put(kReplacement);
        } else if (cp < 0x10000) {
            if (!sink.room(1)) return true;
            sink.put(static_cast<char16_t>(cp));
        } else {
            // Room for both halves is requested at once, so a pair is never split at the end of
            // the buffer. U+1F600 leaves 0xF600 after the subtraction, which gives D83D and DE00.
            if (!sink.room(2)) return true;
            cp -= 0x10000;
            sink.put(static_cast<char16_t>(0xD800 + (cp >> 10)));
            sink.put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        }
        // j is at least i + 1, so the loop moves forward on malformed input too.
        i = j;
    }
    return true;
}

// ---- UTF-16 -> UTF-8 -----------------------------------------------------------
template <class Sink>
bool encode_utf8(const char16_t* s, std::size_t n, bool strict, Sink& sink,
                 bool* replaced = nullptr) {
    // Surrogates are paired first, and then the length is chosen by value. In strict mode an
    // unpaired one ends the conversion with false; otherwise it becomes U+FFFD and sets *replaced,
    // which is not cleared here.
    std::size_t i = 0;
    while (i < n) {
        char32_t c = s[i];
        if (c < 0x80) {
            std::size_t run = ascii_run(s + i, n - i);
            if (sink.put_ascii(s + i, run) < run) return true;
            i += run;
            continue;
        }
        std::size_t used = 1;
        if (c >= 0xD800 && c <= 0xDFFF) {
            // The bound is tested before the next unit is read, so a high surrogate at the very
            // end counts as unpaired.
            if (c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
                used = 2;
            } else {
                if (strict) return false;
                if (replaced) *replaced = true;
                c = kReplacement;
            }
        }
        if (c < 0x800) {
            // Here and in the longer forms, room for the whole sequence is requested before its
            // first byte, so the output ends on a character boundary.
            if (!sink.room(2)) return true;
            // Example: U+00E9 gives 0xC0 | 3 = C3 and 0x80 | 0x29 = A9.
            sink.put(static_cast<char>(0xC0 | (c >> 6)));
            sink.put(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            if (!sink.room(3)) return true;
            sink.put(static_cast<char>(0xE0 | (c >> 12)));
            sink.put(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            sink.put(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            if (!sink.room(4)) return true;
            sink.put(static_cast<char>(0xF0 | (c >> 18)));
            sink.put(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            sink.put(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            sink.put(static_cast<char>(0x80 | (c & 0x3F)));
        }
        i += used;
    }
    return true;
}

template <class Sink>
void decode_cp1252(const unsigned char* s, std::size_t n, Sink& sink) {
    // There is no failure result, since every byte has a character; a full sink simply ends the
    // loop.
    for (std::size_t i = 0; i < n; ++i) {
        if (!sink.room(1)) return;
        sink.put(cp1252_to_unicode(s[i]));
    }
}

template <class Sink>
void encode_cp1252(const char16_t* s, std::size_t n, char fallback, bool* lossy, Sink& sink) {
    // Works unit by unit, so a surrogate pair becomes two fallback characters. *lossy is only ever
    // set to true, and the caller has to start it at false.
    for (std::size_t i = 0; i < n; ++i) {
        int b = unicode_to_cp1252(s[i]);
        if (b < 0) {
            b = static_cast<unsigned char>(fallback);
            if (lossy) *lossy = true;
        }
        if (!sink.room(1)) return;
        sink.put(static_cast<char>(b));
    }
}

// The system pages count as UTF-8 here, in step with GetACP(). They still differ from explicit
// CP_UTF8 in the flags and arguments accepted, so callers also look at the page number itself.
bool is_utf8(UINT cp) {
    return cp == CP_UTF8 || cp == CP_ACP || cp == CP_OEMCP || cp == CP_THREAD_ACP;
}

// Returns 0, the failure value of the conversion calls, so that an error can be set and returned
// in one statement.
int fail(DWORD error) {
    SetLastError(error);
    return 0;
}

// The result of a conversion through a sink: its count, or 0 with the error.
template <class Sink>
int finish(const Sink& sink) {
    // When the buffer was too small, n counts only what was written, so it must not be returned as
    // a success.
    if (sink.full) return fail(ERROR_INSUFFICIENT_BUFFER);
    if (sink.n > static_cast<std::size_t>(INT_MAX)) return fail(ERROR_INVALID_PARAMETER);
    return static_cast<int>(sink.n);
}

template <class T>
bool overlaps(const void* a, std::size_t an, const T* b, std::size_t bn) {
    // The first length is in bytes and the second in elements of T. Addresses are compared as
    // integers because ordering pointers into unrelated buffers is unspecified. Ranges that merely
    // touch do not overlap.
    auto pa = reinterpret_cast<std::uintptr_t>(a);
    auto pb = reinterpret_cast<std::uintptr_t>(b);
    return pa < pb + bn * sizeof(T) && pb < pa + an;
}

}  // namespace

UINT GetACP() {
    return CP_UTF8;
}

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar) {
    // A length of -1 means NUL-terminated, while 0 and anything lower are errors. An output size
    // of 0 is the size query, for which the output pointer may be null.
    if (!lpMultiByteStr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (cchWideChar > 0 && !lpWideCharStr))
        return fail(ERROR_INVALID_PARAMETER);
    bool utf8 = is_utf8(CodePage);
    if (!utf8 && CodePage != 1252) return fail(ERROR_INVALID_PARAMETER);
    // Explicit UTF-8 takes no other flag; the ANSI page accepts the single-byte ones.
    if (CodePage == CP_UTF8 ? (dwFlags & ~MB_ERR_INVALID_CHARS) != 0
                            : (dwFlags & ~(MB_PRECOMPOSED | MB_ERR_INVALID_CHARS)) != 0)
        return fail(ERROR_INVALID_FLAGS);
    // With -1 the terminator is part of the input, so it is converted and counted like any other
    // character.
    std::size_t n =
        cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<std::size_t>(cbMultiByte);
    // Writing two-byte units over bytes still to be read would corrupt the input. A size query
    // writes nothing and skips the test.
    if (cchWideChar > 0 && overlaps(lpMultiByteStr, n, lpWideCharStr, cchWideChar))
        return fail(ERROR_INVALID_PARAMETER);
    auto* s = reinterpret_cast<const unsigned char*>(lpMultiByteStr);
    bool strict = (dwFlags & MB_ERR_INVALID_CHARS) != 0;
    if (cchWideChar == 0) {
        CountSink<char16_t> sink;
        // decode_cp1252 returns nothing and cannot fail, so the comma expression supplies false as
        // its "failed" value.
        if (utf8 ? !decode_utf8(s, n, strict, sink) : (decode_cp1252(s, n, sink), false))
            return fail(ERROR_NO_UNICODE_TRANSLATION);
        return finish(sink);
    }
    BufferSink<char16_t> sink{lpWideCharStr, static_cast<std::size_t>(cchWideChar)};
    // On a strict failure the units decoded before the bad byte are already in the caller's
    // buffer, although the result is 0.
    if (utf8 ? !decode_utf8(s, n, strict, sink) : (decode_cp1252(s, n, sink), false))
        return fail(ERROR_NO_UNICODE_TRANSLATION);
    return finish(sink);
}

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCCH lpDefaultChar,
                        LPBOOL lpUsedDefaultChar) {
    if (!lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && !lpMultiByteStr))
        return fail(ERROR_INVALID_PARAMETER);
    bool utf8 = is_utf8(CodePage);
    if (!utf8 && CodePage != 1252) return fail(ERROR_INVALID_PARAMETER);
    if (CodePage == CP_UTF8) {
        if ((dwFlags & ~WC_ERR_INVALID_CHARS) != 0) return fail(ERROR_INVALID_FLAGS);
        // UTF-8 can encode every character, so an explicit request for it takes neither a default
        // character nor the flag reporting its use.
        if (lpDefaultChar || lpUsedDefaultChar) return fail(ERROR_INVALID_PARAMETER);
    } else if ((dwFlags & ~(WC_COMPOSITECHECK | WC_NO_BEST_FIT_CHARS |
                            (utf8 ? WC_ERR_INVALID_CHARS : 0))) != 0) {
        // The ANSI page (UTF-8 here) takes the single-byte flags and default-char
        // arguments, so that code written for a single-byte page keeps working.
        return fail(ERROR_INVALID_FLAGS);
    }
    std::size_t n = cchWideChar == -1 ? plat::wcslen16(lpWideCharStr) + 1
                                      : static_cast<std::size_t>(cchWideChar);
    // The wide text goes second because overlaps() scales only its second length by the element
    // size.
    if (cbMultiByte > 0 && overlaps(lpMultiByteStr, cbMultiByte, lpWideCharStr, n))
        return fail(ERROR_INVALID_PARAMETER);
    bool strict = (dwFlags & WC_ERR_INVALID_CHARS) != 0;
    // Used by the 1252 encoder alone. On the UTF-8 path an unpaired surrogate becomes U+FFFD
    // whatever default was passed.
    char fallback = lpDefaultChar ? *lpDefaultChar : '?';
    bool lossy = false;
    // Generic over the sink type, so counting and writing share the error handling and the report
    // on the default character. A strict failure returns before *lpUsedDefaultChar is written.
    auto run = [&](auto& sink) {
        if (utf8) {
            if (!encode_utf8(lpWideCharStr, n, strict, sink, &lossy))
                return fail(ERROR_NO_UNICODE_TRANSLATION);
            if (lpUsedDefaultChar) *lpUsedDefaultChar = lossy ? TRUE : FALSE;
        } else {
            encode_cp1252(lpWideCharStr, n, fallback, &lossy, sink);
            if (lpUsedDefaultChar) *lpUsedDefaultChar = lossy ? TRUE : FALSE;
        }
        return finish(sink);
    };
    if (cbMultiByte == 0) {
        CountSink<char> sink;
        return run(sink);
    }
    BufferSink<char> sink{lpMultiByteStr, static_cast<std::size_t>(cbMultiByte)};
    return run(sink);
}

// ---- Wide strings ------------------------------------------------------------

int lstrlenW(LPCWSTR lpString) {
    std::size_t n = plat::wcslen16(lpString);
    // Lengths beyond the int range are reported as INT_MAX instead of wrapping to a negative
    // number. A null string has length 0.
    return n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

LPWSTR lstrcpyW(LPWSTR lpString1, LPCWSTR lpString2) {
    if (!lpString1 || !lpString2) return nullptr;
    // The destination must hold the whole source and its terminator, as no size is passed in.
    // memmove allows the two to overlap.
    std::memmove(lpString1, lpString2, (plat::wcslen16(lpString2) + 1) * sizeof(WCHAR));
    return lpString1;
}

LPWSTR lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength) {
    if (!lpString1 || !lpString2) return nullptr;
    // Without room for a terminator nothing is written, and the destination pointer is still
    // returned.
    if (iMaxLength <= 0) return lpString1;
    // One unit is kept for the NUL: a maximum of 6 copies at most five characters. The loop tests
    // the limit before it reads, so a source longer than that needs no terminator within reach.
    std::size_t limit = static_cast<std::size_t>(iMaxLength) - 1;
    std::size_t n = 0;
    while (n < limit && lpString2[n]) ++n;
    std::memmove(lpString1, lpString2, n * sizeof(WCHAR));
    lpString1[n] = 0;
    return lpString1;
}

errno_t wcstombs_s(std::size_t* pReturnValue, char* mbstr, std::size_t sizeInBytes,
                   const WCHAR* wcstr, std::size_t count) {
    // Cleared first, so each error return below leaves the count at 0.
    if (pReturnValue) *pReturnValue = 0;
    // The destination and its size must be both present or both absent. Where there is a buffer,
    // it is made an empty string before the error is returned.
    if ((mbstr == nullptr) != (sizeInBytes == 0) || wcstr == nullptr) {
        if (mbstr && sizeInBytes > 0) mbstr[0] = '\0';
        return EINVAL;
    }
    // The characters to convert: up to the NUL, at most count of them.
    std::size_t n = 0;
    while (wcstr[n] != 0 && (count == _TRUNCATE || n < count)) {
        // The text is checked before anything is copied, so a unit above 0xFF gives EILSEQ even if
        // it lies behind the point where truncation would cut.
        if (wcstr[n] > 0xFF) {
            if (mbstr) mbstr[0] = '\0';
            return EILSEQ;
        }
        ++n;
    }
    if (mbstr == nullptr) {
        // The size query reports the terminator as well: "ABCD" needs 5.
        if (pReturnValue) *pReturnValue = n + 1;
        return 0;
    }
    errno_t result = 0;
    // Only _TRUNCATE permits a cut. "ABCDEF" into 4 bytes then keeps n = 3 and reports 4 written;
    // with a plain count the result is an empty string and ERANGE. The subtraction cannot wrap,
    // because a non-null buffer with size 0 was refused above.
    if (n + 1 > sizeInBytes) {
        if (count != _TRUNCATE) {
            mbstr[0] = '\0';
            return ERANGE;
        }
        n = sizeInBytes - 1;
        result = STRUNCATE;
    }
    for (std::size_t i = 0; i < n; ++i) mbstr[i] = static_cast<char>(wcstr[i]);
    mbstr[n] = '\0';
    if (pReturnValue) *pReturnValue = n + 1;
    return result;
}

namespace {

template <bool IgnoreCase>
int compare_units(const char16_t* a, std::size_t an, const char16_t* b, std::size_t bn) {
    // Compares by explicit length, so a NUL is an ordinary unit here, unlike in compare_nul.
    std::size_t n = an < bn ? an : bn;
    for (std::size_t i = 0; i < n; ++i) {
        char16_t x = a[i], y = b[i];
        if (x == y) continue;
        if constexpr (IgnoreCase) {
            // Folding is done only for units that differ. Upper-casing decides the order too: '['
            // (0x5B) is below 'a' (0x61) but above 'A' (0x41).
            x = plat::upcase16(x);
            y = plat::upcase16(y);
            if (x == y) continue;
        }
        return x < y ? -1 : 1;
    }
    // When one string is a prefix of the other, the shorter sorts first.
    return an == bn ? 0 : (an < bn ? -1 : 1);
}

template <bool IgnoreCase>
int compare_nul(const char16_t* a, const char16_t* b) {
    // Null equals null and sorts before any string, even an empty one.
    if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
    for (;; ++a, ++b) {
        char16_t x = *a, y = *b;
        if (x != y) {
            if constexpr (IgnoreCase) {
                x = plat::upcase16(x);
                y = plat::upcase16(y);
            }
            if (x != y) return x < y ? -1 : 1;
        }
        // Testing one side is enough, because both units are equal at this point. If just one
        // string had ended, the units would have differed and the loop would have returned, so
        // neither terminator is passed.
        if (x == 0) return 0;
    }
}

}  // namespace

int lstrcmpW(LPCWSTR lpString1, LPCWSTR lpString2) {
    return compare_nul<false>(lpString1, lpString2);
}

int lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2) {
    return compare_nul<true>(lpString1, lpString2);
}

namespace {

bool is_c_blank(char16_t c) {
    return c == u' ' || (c >= 0x09 && c <= 0x0D);
}

int digit_value(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'z') return c - u'a' + 10;
    if (c >= u'A' && c <= u'Z') return c - u'A' + 10;
    // Higher than the largest base, 36, so a comparison with the base also stops at the terminator
    // and at any other non-digit.
    return 99;
}

}  // namespace

int _wtoi(const WCHAR* str) {
    if (!str) return 0;
    while (is_c_blank(*str)) ++str;
    bool negative = false;
    if (*str == u'+' || *str == u'-') negative = *str++ == u'-';
    long long value = 0;
    for (; *str >= u'0' && *str <= u'9'; ++str) {
        value = value * 10 + (*str - u'0');
        // Held after each digit, so long inputs cannot overflow. The cap is one above INT_MAX
        // because that value negated is exactly INT_MIN; the positive case is reduced to INT_MAX
        // at the end.
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) return static_cast<int>(-value);
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

ULONG wcstoul(const WCHAR* str, WCHAR** endptr, int base) {
    const WCHAR* start = str;
    // Every return goes through here, so a non-null endptr is set on all paths. The cast is needed
    // because the text comes in as const but the end pointer is not.
    auto finish = [&](const WCHAR* end, ULONG value) {
        if (endptr) *endptr = const_cast<WCHAR*>(end);
        return value;
    };
    if (!str || base < 0 || base == 1 || base > 36) return finish(start, 0);
    while (is_c_blank(*str)) ++str;
    bool negative = false;
    if (*str == u'+' || *str == u'-') negative = *str++ == u'-';
    const bool hex_prefix = str[0] == u'0' && (str[1] == u'x' || str[1] == u'X');
    // The prefix counts only with a hex digit behind it. For "0x" the zero is parsed as a number
    // and the end pointer is left on the x. The tests run left to right and stop at the first
    // mismatch, so nothing after the terminator is read.
    if ((base == 0 || base == 16) && hex_prefix && digit_value(str[2]) < 16) {
        str += 2;
        base = 16;
    } else if (base == 0) {
        // The leading zero is not skipped, so a lone "0" still has a digit and is a valid number.
        // "017" gives 15.
        base = str[0] == u'0' ? 8 : 10;
    }
    const WCHAR* digits = str;
    unsigned long long value = 0;
    bool overflow = false;
    for (int d; (d = digit_value(*str)) < base; ++str) {
        value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        // The value is held at the 32-bit maximum while the loop goes on, so the end pointer lands
        // after the last digit and the multiplication stays within 64 bits.
        if (value > 0xFFFFFFFFull) {
            overflow = true;
            value = 0xFFFFFFFFull;
        }
    }
    // With no digits the end pointer returns to the original start, ahead of any blanks and sign
    // already skipped.
    if (str == digits) return finish(start, 0);
    // Overflow takes precedence over the sign: the maximum is returned, not its negation.
    if (overflow) return finish(str, 0xFFFFFFFFu);
    ULONG result = static_cast<ULONG>(value);
    // A minus sign negates modulo 2^32, so "-1" gives 0xFFFFFFFF and "-0x2" gives 0xFFFFFFFE.
    return finish(str, negative ? static_cast<ULONG>(0u - result) : result);
}

int CompareStringOrdinal(LPCWCH lpString1, int cchCount1, LPCWCH lpString2, int cchCount2,
                         BOOL bIgnoreCase) {
    if (!lpString1 || !lpString2 || cchCount1 < -1 || cchCount2 < -1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // -1 means measure up to the NUL. A count of 0 is valid here and compares as an empty string.
    std::size_t n1 = cchCount1 == -1 ? plat::wcslen16(lpString1) : std::size_t(cchCount1);
    std::size_t n2 = cchCount2 == -1 ? plat::wcslen16(lpString2) : std::size_t(cchCount2);
    int r = bIgnoreCase ? compare_units<true>(lpString1, n1, lpString2, n2)
                        : compare_units<false>(lpString1, n1, lpString2, n2);
    // Less, equal and greater are all non-zero results, which leaves 0 to mean failure.
    return r < 0 ? CSTR_LESS_THAN : (r == 0 ? CSTR_EQUAL : CSTR_GREATER_THAN);
}

namespace plat {

std::string to_utf8(std::u16string_view text) {
    // At most three bytes per UTF-16 unit (a surrogate pair takes four for two).
    std::string out(text.size() * 3, '\0');
    BufferSink<char> sink{out.data(), out.size()};
    // The buffer covers the worst case and strict is off, so neither a full sink nor a false
    // result can occur and the return value is ignored.
    encode_utf8(text.data(), text.size(), false, sink);
    out.resize(sink.n);
    return out;
}

// Each replacement uses up at least one byte, and a four-byte character yields two units, so
// malformed input fits the buffer as well. The unused tail is cut off afterwards.
std::u16string to_utf16(std::string_view text) {
    // Never more UTF-16 units than bytes.
    std::u16string out(text.size(), u'\0');
    BufferSink<char16_t> sink{out.data(), out.size()};
    decode_utf8(reinterpret_cast<const unsigned char*>(text.data()), text.size(), false, sink);
    out.resize(sink.n);
    return out;
}

std::string to_cp1252(std::u16string_view text, bool* lossy) {
    std::string out(text.size(), '\0');
    BufferSink<char> sink{out.data(), out.size()};
    bool used = false;
    encode_cp1252(text.data(), text.size(), '?', &used, sink);
    // Written in both cases, so the caller need not initialise it. No resize follows, as each unit
    // gives exactly one byte.
    if (lossy) *lossy = used;
    return out;
}

std::u16string from_cp1252(std::string_view bytes) {
    std::u16string out(bytes.size(), u'\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        out[i] = cp1252_to_unicode(static_cast<unsigned char>(bytes[i]));
    return out;
}

// Maps one unit to one unit, so folding never changes a length. Units outside the ranges handled
// here, surrogates among them, come back unchanged.
char16_t upcase16(char16_t c) noexcept {
    if (c < 0x61) return c;
    if (c <= 0x7A) return c - 0x20;
    if (c < 0xB5) return c;
    if (c < 0x100) {
        // The capitals of U+00B5 and U+00FF lie outside Latin-1, so the usual distance of 0x20
        // does not apply to them.
        if (c == 0xB5) return 0x039C;
        if (c == 0xFF) return 0x0178;
        // 0xF7 is the division sign and has no capital. 0xDF is below the range and stays as it
        // is.
        return (c >= 0xE0 && c != 0xF7) ? c - 0x20 : c;
    }
    if (c < 0x180) {  // Latin Extended-A: pairs of upper and lower case
        // In these stretches capitals are even and small letters odd: U+0161 becomes U+0160. The
        // gaps leave out letters that do not follow the pairing, such as U+0131 and U+0138.
        if ((c < 0x130 || (c >= 0x132 && c < 0x138) || (c >= 0x14A && c < 0x178)) && (c & 1))
            return c - 1;
        // Here the parity is reversed: U+017E becomes U+017D.
        if (((c >= 0x139 && c < 0x149) || (c >= 0x179 && c < 0x17F)) && !(c & 1)) return c - 1;
        return c;
    }
    if (c < 0x3AC) return c;
    if (c < 0x400) {  // Greek
        if (c == 0x3AC) return 0x386;
        if (c <= 0x3AF) return c - 0x25;
        // Final sigma U+03C2 shares its capital with U+03C3. Subtracting 0x20 would give U+03A2,
        // which is not a letter.
        if (c >= 0x3B1 && c <= 0x3CB) return c == 0x3C2 ? 0x3A3 : c - 0x20;
        if (c == 0x3CC) return 0x38C;
        if (c == 0x3CD || c == 0x3CE) return c - 0x3F;
        return c;
    }
    if (c < 0x530) {  // Cyrillic
        if (c >= 0x430 && c < 0x450) return c - 0x20;
        // This row lies 0x50 above its capitals: U+0451 becomes U+0401, whereas U+0436 above needs
        // 0x20.
        if (c >= 0x450 && c < 0x460) return c - 0x50;
        if (((c >= 0x460 && c < 0x482) || (c >= 0x48A && c < 0x4C0) || (c >= 0x4D0)) && (c & 1))
            return c - 1;
        // From U+04C1 the small letters are even, because U+04C0 has its partner at U+04CF, at the
        // end of the run.
        if (c >= 0x4C1 && c < 0x4CF && !(c & 1)) return c - 1;
        if (c == 0x4CF) return 0x4C0;
        return c;
    }
    if (c >= 0xFF41 && c <= 0xFF5A) return c - 0x20;  // full-width Latin
    return c;
}

std::size_t wcslen16(const char16_t* s) noexcept {
    // Null counts as empty, which lstrlenW passes on to its callers.
    if (!s) return 0;
    const char16_t* p = s;
    while (*p) ++p;
    return static_cast<std::size_t>(p - s);
}

bool wcsncpy_s16(char16_t* dst, std::size_t dst_count, std::u16string_view src) noexcept {
    if (!dst || dst_count == 0) return false;
    // One unit is reserved for the terminator. "abcdef" into 4 units copies 3, and the return
    // value is false because the text was cut.
    std::size_t n = src.size() < dst_count ? src.size() : dst_count - 1;
    std::memmove(dst, src.data(), n * sizeof(char16_t));
    dst[n] = 0;
    return n == src.size();
}

int wcscmp16(std::u16string_view a, std::u16string_view b) noexcept {
    return compare_units<false>(a.data(), a.size(), b.data(), b.size());
}

int wcsicmp16(std::u16string_view a, std::u16string_view b) noexcept {
    return compare_units<true>(a.data(), a.size(), b.data(), b.size());
}

bool iequals16(std::u16string_view a, std::u16string_view b) noexcept {
    // Unequal lengths settle the answer without a scan, which is valid because folding keeps the
    // length.
    return a.size() == b.size() && compare_units<true>(a.data(), a.size(), b.data(), b.size()) == 0;
}

}  // namespace plat
