// VARIANT life cycle and type conversion.
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "platform/oleauto.h"
#include "platform/text.h"

namespace {

// Types a variant may hold by value, by reference and as an array. VT_RECORD is left
// out: records need IRecordInfo, which nothing here provides.
bool scalar_type(VARTYPE t) {
    switch (t) {
        case VT_I2:
        case VT_I4:
        case VT_R4:
        case VT_R8:
        case VT_CY:
        case VT_DATE:
        case VT_BSTR:
        case VT_DISPATCH:
        case VT_ERROR:
        case VT_BOOL:
        case VT_UNKNOWN:
        case VT_DECIMAL:
        case VT_I1:
        case VT_UI1:
        case VT_UI2:
        case VT_UI4:
        case VT_I8:
        case VT_UI8:
        case VT_INT:
        case VT_UINT:
            return true;
        // VT_EMPTY, VT_NULL and VT_VARIANT end up here too; valid_type decides about them, since
        // they are allowed only in some positions.
        default:
            return false;
    }
}

// Splits the tag into base type and flags and checks that the pair makes sense. VT_ARRAY | VT_BSTR
// passes, and so does VT_ARRAY | VT_BYREF with a scalar base, while VT_EMPTY | VT_BYREF fails. The
// other functions rely on this check before they touch the union.
bool valid_type(VARTYPE vt) {
    VARTYPE base = vt & VT_TYPEMASK;
    VARTYPE flags = vt & ~VT_TYPEMASK;
    // A flag other than these two, VT_VECTOR for example, makes the whole tag invalid whatever its
    // base.
    if (flags & ~(VT_ARRAY | VT_BYREF)) return false;
    if (flags == 0) return base == VT_EMPTY || base == VT_NULL || scalar_type(base);
    return scalar_type(base) || base == VT_VARIANT;  // a variant only by reference or in arrays
}

// Copies by byte length, so embedded nulls and an odd number of bytes survive. Both callers test
// for a null string first, which keeps null as null and lets a null result mean that memory ran
// out.
BSTR copy_bstr(BSTR s) {
    return SysAllocStringByteLen(reinterpret_cast<LPCSTR>(s), SysStringByteLen(s));
}

// ---- Numbers -----------------------------------------------------------------
// A source value on its way to another type.
struct Number {
    // Selects which of the three members holds the value. The others stay zero, which the test for
    // VT_BOOL in store_number relies on when it looks at i and u together.
    enum Kind { Signed, Unsigned, Real } kind;
    long long i = 0;
    unsigned long long u = 0;
    double d = 0;
};

// Rounds half to even, as integer conversions do.
double round_even(double d) {
    // std::round takes halves away from zero, so 2.5 gives 3 here. That is right except for exact
    // halves.
    double r = std::round(d);
    // For an exact half, rounding d / 2 and doubling gives the even neighbour: 2.5 becomes 1.25,
    // then 1, then 2, and 3.5 becomes 1.75, then 2, then 4.
    if (std::fabs(d - std::trunc(d)) == 0.5) r = 2.0 * std::round(d / 2.0);
    return r;
}

// Integer range check of a number; the result as a signed or unsigned 64-bit value.
template <class T>
HRESULT to_integer(const Number& n, T* out) {
    using L = std::numeric_limits<T>;
    switch (n.kind) {
        case Number::Signed:
            if constexpr (L::is_signed) {
                // Both limits are widened to long long, so the comparison is done in one signed
                // type for all widths.
                if (n.i < static_cast<long long>(L::min()) ||
                    n.i > static_cast<long long>(L::max()))
                    return DISP_E_OVERFLOW;
            } else {
                // The sign has to be tested first. Cast to unsigned, -5 becomes a huge value that
                // still lies within the 64-bit limit and would pass as a VT_UI8.
                if (n.i < 0 || static_cast<unsigned long long>(n.i) > L::max())
                    return DISP_E_OVERFLOW;
            }
            *out = static_cast<T>(n.i);
            return S_OK;
        case Number::Unsigned:
            if (n.u > static_cast<unsigned long long>(L::max())) return DISP_E_OVERFLOW;
            *out = static_cast<T>(n.u);
            return S_OK;
        case Number::Real: {
            // NaN compares false with both bounds, so without this test it would get past the
            // range check and reach a cast that is undefined.
            if (std::isnan(n.d)) return DISP_E_OVERFLOW;
            // Rounding comes before the range check, because it can push a value over the limit:
            // for a signed byte 127.4 gives 127 and fits, while 127.5 gives 128 and does not.
            double r = round_even(n.d);
            // Compare in double: the bounds 2^63 and 2^64 are exact there.
            double lo = static_cast<double>(L::min());
            // The upper bound is exclusive, since the largest 64-bit integers have no exact
            // double. A signed byte has lo = -128 and so 128; an unsigned byte has 255 / 2 = 127,
            // plus 1, doubled, which is 256.
            double hi_excl = L::is_signed ? -lo : 2.0 * (static_cast<double>(L::max() / 2) + 1);
            if (r < lo || r >= hi_excl) return DISP_E_OVERFLOW;
            *out = static_cast<T>(r);
            return S_OK;
        }
    }
    return DISP_E_TYPEMISMATCH;
}

// Integers beyond 2^53 may lose their low bits here: 2^53 + 1 has no double of its own. No 64-bit
// integer is out of range for a double.
double to_double(const Number& n) {
    switch (n.kind) {
        case Number::Signed:
            return static_cast<double>(n.i);
        case Number::Unsigned:
            return static_cast<double>(n.u);
        default:
            return n.d;
    }
}

bool is_blank(char16_t c) {
    // The range 9 to 13 covers tab, line feed, vertical tab, form feed and carriage return. Other
    // Unicode spaces do not count as blanks, so text around which they stand is refused as a
    // number.
    return c == u' ' || (c >= 9 && c <= 13);
}

// Reads decimal text as the invariant locale writes it: blanks around, an optional sign,
// digits with ',' group separators, an optional '.' fraction and an optional exponent.
// The value is digits x 10^exp10.
struct DecimalText {
    // As an example, "-1,250.50" is held as negative, digits "12505" and exp10 -1. Zero is held as
    // no digits at all with exp10 0.
    bool negative = false;
    std::string digits;  // significant digits, no leading zeros
    long exp10 = 0;
};

// Expects a fresh DecimalText, as it appends to digits and sets negative only when a sign is
// present. On false the output may be partly filled and must not be used. The order is fixed:
// blanks, sign, digits, exponent, blanks, end of text.
bool parse_decimal(std::u16string_view s, DecimalText* out) {
    std::size_t i = 0, n = s.size();
    while (i < n && is_blank(s[i])) ++i;
    if (i < n && (s[i] == u'+' || s[i] == u'-')) out->negative = s[i++] == u'-';
    // any records that some digit was seen, even a zero that is not stored. It tells "0", which is
    // a number, from "" and ".", which are not.
    bool any = false, in_fraction = false;
    long fraction_digits = 0;
    for (; i < n; ++i) {
        char16_t c = s[i];
        if (c >= u'0' && c <= u'9') {
            any = true;
            // Leading zeros are not stored. In the integer part they are skipped entirely, but in
            // the fraction they still have to be counted: "0.0004" ends with digits "4", four
            // fraction digits and exp10 -4.
            if (!out->digits.empty() || c != u'0')
                out->digits.push_back(static_cast<char>(c));
            else if (!in_fraction)
                continue;
            if (in_fraction) ++fraction_digits;
        } else if (c == u',' && any && !in_fraction) {
            // A separator needs a digit before it and is not allowed in the fraction, so ",5" is
            // refused. The size of the groups is not checked: "1,2,3" reads as 123.
            continue;
        } else if (c == u'.' && !in_fraction) {
            in_fraction = true;
        } else {
            // Whatever stops the loop must be an exponent or trailing blanks. A second point, as
            // in "1.2.3", stops here and fails the end test below.
            break;
        }
    }
    if (!any) return false;
    long exponent = 0;
    if (i < n && (s[i] == u'e' || s[i] == u'E')) {
        std::size_t j = i + 1;
        bool neg = false;
        if (j < n && (s[j] == u'+' || s[j] == u'-')) neg = s[j++] == u'-';
        // An exponent letter must be followed by at least one digit, so "1e" and "1e+" are no
        // numbers.
        if (j >= n || s[j] < u'0' || s[j] > u'9') return false;
        // Further digits are still consumed once the exponent reaches 100000, but no longer added.
        // The value stays at 999999 or less, so it cannot overflow however long the text is.
        for (; j < n && s[j] >= u'0' && s[j] <= u'9'; ++j)
            if (exponent < 100000) exponent = exponent * 10 + (s[j] - u'0');
        exponent = neg ? -exponent : exponent;
        i = j;
    }
    while (i < n && is_blank(s[i])) ++i;
    // Text that remains after the blanks makes the whole input invalid, as in "12abc" or "1 2".
    if (i != n) return false;
    // Drop trailing zeros into the exponent, so that the digit count is meaningful.
    long exp10 = exponent - fraction_digits;
    // "1500" becomes digits "15" with exponent 2. After this the last stored digit is not zero,
    // which the rounding in number_from_text needs.
    while (!out->digits.empty() && out->digits.back() == '0') {
        out->digits.pop_back();
        ++exp10;
    }
    // Zero drops its exponent, so that "0e50" does not look like a number with fifty digits.
    out->exp10 = out->digits.empty() ? 0 : exp10;
    return true;
}

// The value of decimal text: an integer rounded half to even when it fits 64 bits, else
// a real that says how large it is.
HRESULT number_from_text(std::u16string_view s, Number* out, bool want_real) {
    DecimalText t;
    if (!parse_decimal(s, &t)) return DISP_E_TYPEMISMATCH;
    // Number of digits before the decimal point: 5 - 1 = 4 for 1250.5, and 1 - 4 = -3 for 0.0004.
    // It serves as the measure of size from here on.
    long int_digits = static_cast<long>(t.digits.size()) + t.exp10;
    // The largest 64-bit value has 20 digits. A longer number becomes a real, which to_integer
    // then refuses: 1e30 has 31 digits.
    if (want_real || int_digits > 20) {
        // The number is rebuilt without separators, for example "12505e-1", so from_chars can read
        // it and rounds just once. The sign is applied afterwards.
        std::string text = t.digits.empty() ? std::string("0") : t.digits;
        text += 'e';
        text += std::to_string(t.exp10);
        double d = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), d);
        if (r.ec == std::errc::result_out_of_range) {
            // from_chars reports values that are too large and too small with the same code. The
            // digit count tells them apart: 1e400 has 401 integer digits and is an overflow,
            // 1e-400 has -399 and becomes zero.
            if (int_digits > 0) return DISP_E_OVERFLOW;
            d = 0;
        }
        out->kind = Number::Real;
        out->d = t.negative ? -d : d;
        return S_OK;
    }
    // Integer part, then round by the first dropped digit and the rest.
    unsigned long long m = 0;
    bool overflow = false;
    // Positions beyond the stored digits supply the zeros kept in the exponent, so "15" with
    // exponent 2 yields 1, 5, 0, 0. A count of zero or less skips the loop and leaves m at 0.
    for (long k = 0; k < int_digits; ++k) {
        unsigned d = k < static_cast<long>(t.digits.size()) ? t.digits[k] - '0' : 0;
        // Twenty digits can still exceed 64 bits, as 18446744073709551616 does. The builtins wrap
        // instead of trapping, so the flag has to remember the overflow.
        if (__builtin_mul_overflow(m, 10ull, &m) || __builtin_add_overflow(m, d, &m))
            overflow = true;
    }
    // A negative count means a value below 0.1, which rounds to zero, so -1 switches the rounding
    // off. With a count of 0, as in 0.5, the first stored digit is the one that decides.
    long first_dropped = int_digits < 0 ? -1 : int_digits;  // index into digits
    if (first_dropped >= 0 && first_dropped < static_cast<long>(t.digits.size())) {
        char f = t.digits[first_dropped];
        bool rest =
            first_dropped + 1 < static_cast<long>(t.digits.size());  // nonzero: no trailing zeros
        // A 5 rounds up if more digits follow or if m is odd: 2.5 stays 2, 2.51 gives 3 and 3.5
        // gives 4. The carry may overflow too and is checked.
        if (f > '5' || (f == '5' && (rest || (m & 1))))
            if (__builtin_add_overflow(m, 1ull, &m)) overflow = true;
    }
    if (overflow) return DISP_E_OVERFLOW;
    if (t.negative) {
        // The negative side reaches one further than the positive one, so a magnitude of exactly
        // 2^63 is accepted and gives the smallest signed value.
        if (m > 0x8000000000000000ull) return DISP_E_OVERFLOW;
        out->kind = Number::Signed;
        // The negation is done in unsigned arithmetic, where it wraps; negating the smallest
        // signed value directly would overflow.
        out->i = static_cast<long long>(0 - m);
    } else {
        // Non-negative values go out as unsigned, so those above the signed maximum still reach
        // VT_UI8. For VT_I8 to_integer applies the tighter limit.
        out->kind = Number::Unsigned;
        out->u = m;
    }
    return S_OK;
}

// Widens char by char, which is right only for ASCII, the output that std::to_chars produces.
std::u16string ascii16(const char* s, std::size_t n) {
    return std::u16string(s, s + n);
}

std::u16string text_of_real(double d, int precision) {
    // Handles negative zero as well, which compares equal to 0 and would otherwise be written as
    // "-0".
    if (d == 0) return u"0";
    char buf[64];
    // The general format drops trailing zeros and changes to an exponent for very large or small
    // values. With 15 digits, 2.0 / 3.0 gives 0.666666666666667 and 1e20 gives 1e+20, whose letter
    // is then made upper case. The output does not depend on the C locale.
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, precision);
    for (char* p = buf; p < r.ptr; ++p)
        if (*p == 'e') *p = 'E';
    return ascii16(buf, static_cast<std::size_t>(r.ptr - buf));
}

template <class T>
std::u16string text_of_integer(T v) {
    // The longest 64-bit values, the smallest signed and the largest unsigned, take 20 characters,
    // so the buffer cannot run out. No terminator is written; the length comes from r.ptr.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return ascii16(buf, static_cast<std::size_t>(r.ptr - buf));
}

// ---- Conversion --------------------------------------------------------------
// Source of a by-value scalar as a number; false when it is none.
bool number_of(const VARIANT& v, Number* n) {
    switch (v.vt) {
        // An empty variant counts as zero, which lets it convert to the number types.
        case VT_EMPTY:
            *n = {Number::Signed, 0};
            return true;
        case VT_I1:
            *n = {Number::Signed, v.cVal};
            return true;
        case VT_I2:
            *n = {Number::Signed, v.iVal};
            return true;
        case VT_I4:
            *n = {Number::Signed, v.lVal};
            return true;
        case VT_INT:
            *n = {Number::Signed, v.intVal};
            return true;
        case VT_I8:
            *n = {Number::Signed, v.llVal};
            return true;
        // The raw value is kept: VARIANT_TRUE reads as -1, and a boolean that holds 1 reads as 1.
        case VT_BOOL:
            *n = {Number::Signed, v.boolVal};
            return true;
        case VT_UI1:
            *n = {Number::Unsigned, 0, v.bVal};
            return true;
        case VT_UI2:
            *n = {Number::Unsigned, 0, v.uiVal};
            return true;
        case VT_UI4:
            *n = {Number::Unsigned, 0, v.ulVal};
            return true;
        case VT_UINT:
            *n = {Number::Unsigned, 0, v.uintVal};
            return true;
        case VT_UI8:
            *n = {Number::Unsigned, 0, v.ullVal};
            return true;
        case VT_R4:
            *n = {Number::Real, 0, 0, v.fltVal};
            return true;
        case VT_R8:
            *n = {Number::Real, 0, 0, v.dblVal};
            return true;
        // VT_CY, VT_DATE, VT_DECIMAL and VT_ERROR land here, so convert refuses to turn them into
        // another number type.
        default:
            return false;
    }
}

// Asks number_of with a zeroed probe instead of keeping a second list, so a type added there
// becomes a valid target here. It must then be added to store_number too. VT_EMPTY reads as a
// number but is no number type to convert to.
bool is_number_type(VARTYPE t) {
    Number n;
    VARIANT probe{};
    probe.vt = t;
    return t != VT_EMPTY && number_of(probe, &n);
}

// The text of a by-value scalar; false when it has none.
bool text_of(const VARIANT& v, USHORT flags, std::u16string* out) {
    switch (v.vt) {
        case VT_EMPTY:
            out->clear();
            return true;
        case VT_BOOL:
            // Both flags give the same English words; no localized form is produced.
            if (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL)) {
                *out = v.boolVal ? u"True" : u"False";
                return true;
            }
            break;  // its number: "-1" for VARIANT_TRUE
        // Seven digits suit a float. Widened to double, the float 0.1 would show as
        // 0.100000001490116 with fifteen.
        case VT_R4:
            *out = text_of_real(v.fltVal, 7);
            return true;
        case VT_R8:
            *out = text_of_real(v.dblVal, 15);
            return true;
        default:
            break;
    }
    Number n;
    // Only integers and booleans are left at this point, since reals have returned above. That is
    // why the choice that follows needs just the signed and unsigned forms.
    if (!number_of(v, &n)) return false;
    *out = n.kind == Number::Signed ? text_of_integer(n.i) : text_of_integer(n.u);
    return true;
}

// Sets res (empty on entry) to v as the number type t.
HRESULT store_number(const Number& n, VARTYPE t, VARIANT* res) {
    HRESULT hr = S_OK;
    switch (t) {
        case VT_I1:
            hr = to_integer(n, &res->cVal);
            break;
        case VT_I2:
            hr = to_integer(n, &res->iVal);
            break;
        case VT_I4:
            hr = to_integer(n, &res->lVal);
            break;
        case VT_INT:
            hr = to_integer(n, &res->intVal);
            break;
        case VT_I8:
            hr = to_integer(n, &res->llVal);
            break;
        case VT_UI1:
            hr = to_integer(n, &res->bVal);
            break;
        case VT_UI2:
            hr = to_integer(n, &res->uiVal);
            break;
        case VT_UI4:
            hr = to_integer(n, &res->ulVal);
            break;
        case VT_UINT:
            hr = to_integer(n, &res->uintVal);
            break;
        case VT_UI8:
            hr = to_integer(n, &res->ullVal);
            break;
        case VT_R8:
            res->dblVal = to_double(n);
            break;
        case VT_R4: {
            double d = to_double(n);
            // Only finite values are range checked, so 1e39 overflows while an infinity or NaN
            // passes through as the float of the same kind.
            if (std::isfinite(d) && std::fabs(d) > FLT_MAX) return DISP_E_OVERFLOW;
            res->fltVal = static_cast<float>(d);
            break;
        }
        case VT_BOOL:
            // A value other than zero is true, without rounding first: 17 and 0.25 both give
            // VARIANT_TRUE.
            res->boolVal = (n.kind == Number::Real ? n.d != 0 : (n.i != 0 || n.u != 0))
                               ? VARIANT_TRUE
                               : VARIANT_FALSE;
            break;
        default:
            return DISP_E_TYPEMISMATCH;
    }
    // The tag is set last and only on success, so after a failure res is still empty and clearing
    // it does nothing harmful.
    if (SUCCEEDED(hr)) res->vt = t;
    return hr;
}

// Declared ahead because convert and convert_value_property call each other.
HRESULT convert(const VARIANT& src, USHORT flags, LCID lcid, VARTYPE vt, VARIANT* res);

// An object's value property, read through IDispatch and then converted.
HRESULT convert_value_property(IDispatch* d, USHORT flags, LCID lcid, VARTYPE vt, VARIANT* res) {
    // A null object has no property to read, and the flag also stops the second round when a
    // property value is itself an object.
    if (!d || (flags & VARIANT_NOVALUEPROP)) return DISP_E_TYPEMISMATCH;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT value;
    VariantInit(&value);
    HRESULT hr = d->Invoke(DISPID_VALUE, GUID_NULL, lcid, DISPATCH_PROPERTYGET, &none, &value,
                           nullptr, nullptr);
    // Whatever Invoke reports, the caller sees a type mismatch.
    if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
    // The value must not be an object again (no endless chain).
    hr = convert(value, flags | VARIANT_NOVALUEPROP, lcid, vt, res);
    // The property value is owned here and is released whether or not the conversion worked; res
    // holds its own copy.
    VariantClear(&value);
    return hr;
}

// src is valid and by value; res is empty. Leaves res empty on failure.
HRESULT convert(const VARIANT& src, USHORT flags, LCID lcid, VARTYPE vt, VARIANT* res) {
    // The equal-type case comes first, so arrays, currency, dates and VT_NULL can be copied
    // although they have no conversion to other types.
    if (src.vt == vt) return VariantCopy(res, &src);
    // res is already empty, so success needs no further work.
    if (vt == VT_EMPTY) return src.vt == VT_NULL ? DISP_E_TYPEMISMATCH : S_OK;
    if (src.vt == VT_NULL || vt == VT_NULL) return DISP_E_TYPEMISMATCH;
    if ((src.vt & VT_ARRAY) || (vt & VT_ARRAY)) return DISP_E_TYPEMISMATCH;

    if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
        if (src.vt != VT_UNKNOWN && src.vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
        void* p = nullptr;
        // A null object converts to a null pointer of the other type. Otherwise QueryInterface
        // adds the reference that res will own, so no AddRef follows.
        if (src.punkVal && FAILED(src.punkVal->QueryInterface(
                               vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch, &p)))
            return DISP_E_TYPEMISMATCH;
        res->punkVal = static_cast<IUnknown*>(p);
        res->vt = vt;
        return S_OK;
    }
    // This must stay behind the interface branch, or a request for IUnknown would read the value
    // property instead of the object. A VT_UNKNOWN source is not asked for a property and ends as
    // a mismatch below.
    if (src.vt == VT_DISPATCH) return convert_value_property(src.pdispVal, flags, lcid, vt, res);

    if (vt == VT_BSTR) {
        std::u16string text;
        if (!text_of(src, flags, &text)) return DISP_E_TYPEMISMATCH;
        res->bstrVal = plat::alloc_bstr(text);
        if (!res->bstrVal) return E_OUTOFMEMORY;
        res->vt = VT_BSTR;
        return S_OK;
    }
    // Refuses targets such as VT_CY or VT_DATE before the source is read, so text for them is not
    // parsed at all.
    if (!is_number_type(vt)) return DISP_E_TYPEMISMATCH;

    Number n;
    if (src.vt == VT_BSTR) {
        std::u16string_view text = plat::bstr_view(src.bstrVal);
        // The words are tried before the number. Text that is neither word, such as "-1" or "yes",
        // goes on to the number parser, which accepts the first and refuses the second.
        if (vt == VT_BOOL) {
            std::size_t a = 0, b = text.size();
            while (a < b && is_blank(text[a])) ++a;
            while (b > a && is_blank(text[b - 1])) --b;
            std::u16string_view word = text.substr(a, b - a);
            if (plat::iequals16(word, u"True") || plat::iequals16(word, u"False")) {
                res->boolVal = plat::iequals16(word, u"True") ? VARIANT_TRUE : VARIANT_FALSE;
                res->vt = VT_BOOL;
                return S_OK;
            }
        }
        // VT_BOOL asks for a real so that a fraction still counts as nonzero: "0.4" is true,
        // whereas an integer would round it to 0 and make it false.
        bool want_real = vt == VT_R4 || vt == VT_R8 || vt == VT_BOOL;
        HRESULT hr = number_from_text(text, &n, want_real);
        if (FAILED(hr)) return hr;
    } else if (!number_of(src, &n)) {
        return DISP_E_TYPEMISMATCH;
    }
    // A boolean keeps its bit pattern in unsigned types (VARIANT_TRUE is all ones).
    if (src.vt == VT_BOOL && n.i < 0) {
        // Unsigned targets would refuse -1 in the range check, so they take the bits instead.
        // Other targets leave the switch and are stored as ordinary numbers.
        switch (vt) {
            case VT_UI1:
            case VT_UI2:
            case VT_UI4:
            case VT_UINT:
            case VT_UI8:
                // The union is zeroed first because the copy fills only the bytes of the target
                // type: one byte of -1 gives 255 for VT_UI1, two bytes give 65535 for VT_UI2.
                res->ullVal = 0;
                std::memcpy(&res->ullVal, &n.i, plat::plain_vartype_size(vt));  // little-endian
                res->vt = vt;
                return S_OK;
            default:
                break;
        }
    }
    return store_number(n, vt, res);
}

}  // namespace

// Writes the header without reading it, so it suits uninitialized memory. It frees nothing, and
// the value union keeps its old bytes; a variant that owns something has to go through
// VariantClear.
void VariantInit(VARIANTARG* pvarg) {
    if (!pvarg) return;
    pvarg->vt = VT_EMPTY;
    pvarg->wReserved1 = pvarg->wReserved2 = pvarg->wReserved3 = 0;
}

// Releases by tag, then marks the variant empty. The tag is read, so the variant must have been
// initialized. On error the tag and value are left as they were, and the variant still owns its
// content.
HRESULT VariantClear(VARIANTARG* pvarg) {
    if (!pvarg) return E_INVALIDARG;
    if (!valid_type(pvarg->vt)) return DISP_E_BADVARTYPE;
    VARTYPE vt = pvarg->vt;
    if (!(vt & VT_BYREF)) {
        if (vt & VT_ARRAY) {
            HRESULT hr = SafeArrayDestroy(pvarg->parray);
            if (FAILED(hr)) return hr;
        } else if (vt == VT_BSTR) {
            SysFreeString(pvarg->bstrVal);
        } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
            if (pvarg->punkVal) pvarg->punkVal->Release();
        }
    }
    pvarg->vt = VT_EMPTY;
    pvarg->llVal = 0;
    return S_OK;
}

HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
    if (!pvargDest || !pvargSrc) return E_INVALIDARG;
    if (!valid_type(pvargSrc->vt)) return DISP_E_BADVARTYPE;
    // Without this, the clear below would free the source before it could be copied.
    if (pvargDest == pvargSrc) return S_OK;
    // The source's tag has been checked by now, so a bad source leaves the destination alone. A
    // failure after this point leaves the destination empty, since its old value is gone.
    HRESULT hr = VariantClear(pvargDest);
    if (FAILED(hr)) return hr;
    VARTYPE vt = pvargSrc->vt;
    if (vt & VT_BYREF) {
        *pvargDest = *pvargSrc;
    } else if (vt & VT_ARRAY) {
        // The array is copied before the struct assignment, so on failure the destination does not
        // end up pointing at the source's array.
        SAFEARRAY* copy = nullptr;
        hr = SafeArrayCopy(pvargSrc->parray, &copy);
        if (FAILED(hr)) return hr;
        *pvargDest = *pvargSrc;
        pvargDest->parray = copy;
    } else if (vt == VT_BSTR) {
        BSTR copy = nullptr;
        // A null string stays null and is not an error; only a failed allocation is reported.
        if (pvargSrc->bstrVal && !(copy = copy_bstr(pvargSrc->bstrVal))) return E_OUTOFMEMORY;
        *pvargDest = *pvargSrc;
        pvargDest->bstrVal = copy;
    } else {
        // Plain values need just the struct assignment below; an interface pointer also needs a
        // reference for its second holder.
        if ((vt == VT_UNKNOWN || vt == VT_DISPATCH) && pvargSrc->punkVal)
            pvargSrc->punkVal->AddRef();
        *pvargDest = *pvargSrc;
    }
    return S_OK;
}

// Builds the value in a local first and touches the destination only when that has worked. This
// lets source and destination be the same variant, and keeps the destination's old value if the
// fetch fails.
HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc) {
    if (!pvarDest || !pvargSrc) return E_INVALIDARG;
    if (!(pvargSrc->vt & VT_BYREF)) return VariantCopy(pvarDest, pvargSrc);
    if (!valid_type(pvargSrc->vt)) return DISP_E_BADVARTYPE;
    if (!pvargSrc->byref) return E_INVALIDARG;
    VARTYPE vt = pvargSrc->vt & ~VT_BYREF;
    VARIANT value;
    VariantInit(&value);
    HRESULT hr = S_OK;
    if (vt == VT_VARIANT) {
        // One level only: a reference to a reference is refused.
        if (pvargSrc->pvarVal->vt & VT_BYREF) return E_INVALIDARG;
        // VariantCopy also checks the tag of the variant that is referred to.
        hr = VariantCopy(&value, pvargSrc->pvarVal);
    } else if (vt & VT_ARRAY) {
        hr = SafeArrayCopy(*pvargSrc->pparray, &value.parray);
        value.vt = vt;
    } else if (vt == VT_BSTR) {
        BSTR s = *pvargSrc->pbstrVal;
        if (s && !(value.bstrVal = copy_bstr(s))) return E_OUTOFMEMORY;
        value.vt = vt;
    } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
        // Both interface types are read through ppunkVal, and the copy takes a reference of its
        // own.
        value.punkVal = *pvargSrc->ppunkVal;
        if (value.punkVal) value.punkVal->AddRef();
        value.vt = vt;
    } else if (vt == VT_DECIMAL) {
        value.decVal = *pvargSrc->pdecVal;  // overlays the type field: set it after
        value.vt = vt;
    } else {
        // The scalar types that reach this branch have a nonzero entry in plain_vartype_size. A
        // type added to scalar_type needs an entry there too, or nothing would be copied.
        std::memcpy(&value.llVal, pvargSrc->byref, plat::plain_vartype_size(vt));
        value.vt = vt;
    }
    if (FAILED(hr)) return hr;
    // The source is a reference, so clearing the destination never frees what it names.
    hr = VariantClear(pvarDest);
    // The destination can refuse, for instance when it holds a locked array. The local value then
    // has no new owner and must be released here.
    if (FAILED(hr)) {
        VariantClear(&value);
        return hr;
    }
    *pvarDest = value;
    // The assignment has passed ownership to the destination, so value is not cleared; that would
    // free what was just handed over.
    return S_OK;
}

// Works in three steps: VariantCopyInd resolves references into a local source, convert fills a
// local result, and only then is the destination cleared and replaced. Source and destination may
// therefore be one variant, and a failed conversion leaves the destination unchanged.
HRESULT VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID lcid,
                            USHORT wFlags, VARTYPE vt) {
    if (!pvargDest || !pvarSrc) return E_INVALIDARG;
    if (!valid_type(pvarSrc->vt) || !valid_type(vt)) return DISP_E_BADVARTYPE;
    if (vt & VT_BYREF) return DISP_E_TYPEMISMATCH;
    VARIANT src;
    VariantInit(&src);
    HRESULT hr = VariantCopyInd(&src, pvarSrc);
    if (FAILED(hr)) return hr;
    VARIANT res;
    VariantInit(&res);
    hr = convert(src, wFlags, lcid, vt, &res);
    // The local copy is released before the result is checked, which covers both success and
    // failure.
    VariantClear(&src);
    if (FAILED(hr)) {
        VariantClear(&res);
        return hr;
    }
    hr = VariantClear(pvargDest);  // also when pvargDest is pvarSrc
    if (FAILED(hr)) {
        VariantClear(&res);
        return hr;
    }
    *pvargDest = res;
    return S_OK;
}

HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags,
                          VARTYPE vt) {
    // The locale is passed on only to an object's Invoke; the number and text conversions here
    // give the same result for all locales.
    return VariantChangeTypeEx(pvargDest, pvarSrc, LOCALE_INVARIANT, wFlags, vt);
}

namespace plat {

// Gives the byte count for types whose value can be copied as plain bytes. Zero marks those that
// own or point to something, such as VT_BSTR, as well as VT_EMPTY and unknown tags.
std::size_t plain_vartype_size(VARTYPE vt) noexcept {
    switch (vt) {
        case VT_I1:
        case VT_UI1:
            return 1;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
            return 2;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_R4:
        case VT_ERROR:
            return 4;
        case VT_I8:
        case VT_UI8:
        case VT_R8:
        case VT_CY:
        case VT_DATE:
            return 8;
        case VT_DECIMAL:
            return sizeof(DECIMAL);
        default:
            return 0;
    }
}

// Extends the plain sizes with pointers and whole variants. Pointer types follow the width of the
// build target, and a tag that neither function knows gives 0.
std::size_t vartype_size(VARTYPE vt) noexcept {
    switch (vt) {
        case VT_INT_PTR:
        case VT_UINT_PTR:
        case VT_BSTR:
        case VT_UNKNOWN:
        case VT_DISPATCH:
            return sizeof(void*);
        case VT_VARIANT:
            return sizeof(VARIANT);
        default:
            return plain_vartype_size(vt);
    }
}

}  // namespace plat
