// GUID strings, random GUIDs and the task allocator.
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/oleauto.h"

namespace {

// The 16 bytes of a GUID in text order: Data1..Data3 most significant byte first.
void text_bytes(const GUID& g, BYTE out[16]) {
    // Shifts make the result independent of the host's byte order: for Data1 = 0x12345678, i = 0
    // yields 0x12 and i = 3 yields 0x78.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<BYTE>(g.Data1 >> (24 - 8 * i));
    out[4] = static_cast<BYTE>(g.Data2 >> 8);
    out[5] = static_cast<BYTE>(g.Data2);
    out[6] = static_cast<BYTE>(g.Data3 >> 8);
    out[7] = static_cast<BYTE>(g.Data3);
    std::memcpy(out + 8, g.Data4, 8);
}

GUID from_text_bytes(const BYTE b[16]) {
    GUID g;
    // The casts come before the shifts because a BYTE promotes to int, where a value of 0x80 or
    // more shifted by 24 would run into the sign bit.
    g.Data1 = (DWORD(b[0]) << 24) | (DWORD(b[1]) << 16) | (DWORD(b[2]) << 8) | b[3];
    g.Data2 = static_cast<WORD>((b[4] << 8) | b[5]);
    g.Data3 = static_cast<WORD>((b[6] << 8) | b[7]);
    std::memcpy(g.Data4, b + 8, 8);
    return g;
}

// Writes the 36 characters of the plain form.
template <class Char>
void format_plain(const GUID& g, bool upper, Char* out) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    BYTE b[16];
    text_bytes(g, b);
    int pos = 0;
    for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, 36 characters in
        // all. No NUL is written; callers that need one add it.
        if (i == 4 || i == 6 || i == 8 || i == 10) out[pos++] = Char('-');
        out[pos++] = Char(digits[b[i] >> 4]);
        out[pos++] = Char(digits[b[i] & 0xF]);
    }
}

// Takes char32_t so that a wide character is compared whole and not cut down to a byte that looks
// like a digit. Returns -1 for a non-digit.
int hex_value(char32_t c) {
    if (c >= '0' && c <= '9') return int(c - '0');
    if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return int(c - 'A' + 10);
    return -1;
}

// Reads the plain form (36 characters) or, when braced, the braced form (38).
template <class Char>
std::optional<GUID> parse(const Char* s, std::size_t n, bool braced) {
    if (braced) {
        // The length test comes first, so s[37] is read only when it exists. After the braces are
        // stripped, the rest is parsed as the plain form.
        if (n != 38 || s[0] != Char('{') || s[37] != Char('}')) return std::nullopt;
        ++s;
        n = 36;
    }
    if (n != 36) return std::nullopt;
    BYTE b[16];
    int byte = 0;
    for (std::size_t i = 0; i < 36;) {
        // These are the character positions of the hyphens. Each group between them has an even
        // number of digits, so the pair s[i], s[i + 1] never straddles a hyphen position or passes
        // index 35, and the 32 digits fill b exactly. The pair "1F" gives hi = 1, lo = 15 and the
        // byte 0x1F.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (s[i] != Char('-')) return std::nullopt;
            ++i;
            continue;
        }
        int hi = hex_value(static_cast<char32_t>(s[i]));
        int lo = hex_value(static_cast<char32_t>(s[i + 1]));
        if (hi < 0 || lo < 0) return std::nullopt;
        b[byte++] = static_cast<BYTE>((hi << 4) | lo);
        i += 2;
    }
    return from_text_bytes(b);
}

// The first character picks the form; testing n first keeps an empty text from being read.
template <class Char>
std::optional<GUID> parse_any(const Char* s, std::size_t n) {
    return (n > 0 && s[0] == Char('{')) ? parse(s, n, true) : parse(s, n, false);
}

// The string holds 38 characters plus a NUL, hence 39. The caller owns it and releases it with
// CoTaskMemFree.
HRESULT guid_to_task_string(REFGUID g, LPOLESTR* out) {
    if (!out) return E_INVALIDARG;
    *out = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(OLECHAR)));
    if (!*out) return E_OUTOFMEMORY;
    StringFromGUID2(g, *out, 39);
    return S_OK;
}

// The braced form into out; null text is the nil GUID, other text fails with bad.
HRESULT guid_from_string(LPCOLESTR text, GUID* out, HRESULT bad) {
    if (!out) return E_INVALIDARG;
    if (!text) {
        *out = GUID_NULL;
        return S_OK;
    }
    // Only the braced form is accepted. On bad text the output becomes the nil GUID, so it is
    // never left unset once out is non-null.
    auto g = parse(text, std::char_traits<char16_t>::length(text), true);
    *out = g.value_or(GUID_NULL);
    return g ? S_OK : bad;
}

}  // namespace

LPVOID CoTaskMemAlloc(SIZE_T cb) {
    // A zero size asks for one byte, so that a null result means failure and nothing else.
    return std::malloc(cb ? cb : 1);
}

LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb) {
    // realloc with size zero may free the block; asking for one byte avoids that. On failure the
    // old block stays valid and still belongs to the caller.
    return std::realloc(pv, cb ? cb : 1);
}

void CoTaskMemFree(LPVOID pv) {
    std::free(pv);
}

HRESULT CoCreateGuid(GUID* pguid) {
    if (!pguid) return E_INVALIDARG;
    BYTE b[16];
    std::size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // resumes at b + got until all 16 are filled.
    while (got < sizeof b) {
        ssize_t r = getrandom(b + got, sizeof b - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
        }
        got += static_cast<std::size_t>(r);
    }
    // In text order b[6] is the high byte of Data3 and b[8] the first of Data4. Only the marker
    // bits are replaced: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF in the next line.
    b[6] = static_cast<BYTE>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<BYTE>((b[8] & 0x3F) | 0x80);  // variant 10xx
    *pguid = from_text_bytes(b);
    return S_OK;
}

int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
    // The result counts the NUL. A buffer that is too small gets nothing written and yields 0.
    if (!lpsz || cchMax < 39) return 0;
    lpsz[0] = u'{';
    format_plain(rguid, true, lpsz + 1);
    lpsz[37] = u'}';
    lpsz[38] = 0;
    return 39;
}

HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) {
    return guid_to_task_string(rclsid, lplpsz);
}

HRESULT StringFromIID(REFIID rclsid, LPOLESTR* lplpsz) {
    return guid_to_task_string(rclsid, lplpsz);
}

HRESULT CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid) {
    return guid_from_string(lpsz, pclsid, CO_E_CLASSSTRING);
}

HRESULT IIDFromString(LPCOLESTR lpsz, IID* lpiid) {
    return guid_from_string(lpsz, lpiid, E_INVALIDARG);
}

// The string comes from malloc and is released with RpcStringFreeA. A null Uuid is written as the
// nil GUID.
RPC_STATUS UuidToStringA(const UUID* Uuid, RPC_CSTR* StringUuid) {
    if (!StringUuid) return ERROR_INVALID_PARAMETER;
    auto* s = static_cast<char*>(std::malloc(37));
    if (!s) return RPC_S_OUT_OF_MEMORY;
    format_plain(Uuid ? *Uuid : GUID_NULL, false, s);
    s[36] = 0;
    *StringUuid = reinterpret_cast<RPC_CSTR>(s);
    return RPC_S_OK;
}

RPC_STATUS UuidFromStringA(RPC_CSTR StringUuid, UUID* Uuid) {
    if (!Uuid) return ERROR_INVALID_PARAMETER;
    if (!StringUuid) {
        *Uuid = GUID_NULL;
        return RPC_S_OK;
    }
    const char* s = reinterpret_cast<const char*>(StringUuid);
    auto g = parse(s, std::strlen(s), false);
    // Bad text leaves *Uuid untouched, unlike guid_from_string, which sets the nil GUID. Braces
    // are rejected here.
    if (!g) return RPC_S_INVALID_STRING_UUID;
    *Uuid = *g;
    return RPC_S_OK;
}

// Clearing the caller's pointer makes a second call harmless, since free ignores null.
RPC_STATUS RpcStringFreeA(RPC_CSTR* String) {
    if (String) {
        std::free(*String);
        *String = nullptr;
    }
    return RPC_S_OK;
}

namespace plat {

std::string guid_to_string(const GUID& g, GuidFormat format) {
    if (format == GuidFormat::plain_lower) {
        std::string s(36, '\0');
        format_plain(g, false, s.data());
        return s;
    }
    // Every format other than plain_lower gets the braced uppercase form.
    std::string s(38, '\0');
    s[0] = '{';
    format_plain(g, true, s.data() + 1);
    s[37] = '}';
    return s;
}

std::u16string guid_to_u16string(const GUID& g, GuidFormat format) {
    std::string s = guid_to_string(g, format);
    // Widening one char at a time is correct because the text is pure ASCII.
    return std::u16string(s.begin(), s.end());
}

// Accepts the plain and the braced form, with digits in either case.
std::optional<GUID> parse_guid(std::string_view text) noexcept {
    return parse_any(text.data(), text.size());
}

std::optional<GUID> parse_guid(std::u16string_view text) noexcept {
    return parse_any(text.data(), text.size());
}

}  // namespace plat
