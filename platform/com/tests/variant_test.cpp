/*
 * Exercises the VARIANT functions end to end: clearing, deep and indirect copying, and type
 * conversion by value, in place, by reference and through an object. Variants are built by small
 * helpers that hand ownership of strings to the caller, so the tests pair what they build with
 * VariantClear or a conversion that frees it. Ownership of objects is checked through the
 * reference count of a counted object, which rests at 1 when no variant holds it. Conversions run
 * mostly from one table whose loop also checks that a failed call leaves the destination as it
 * was.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "counted.h"
#include "leak_check.h"
#include "platform/oleauto.h"
#include "platform/text.h"

namespace {

using Variant = LeakChecked;

// A record that crosses module boundaries with a VARIANT at offset 8.
struct Entry {
    // The first three members fill bytes 0 to 3 and the reserved bytes 4 to 7, which puts the
    // variant at 8 without hidden padding.
    SHORT number;
    char type;
    BYTE property;
    BYTE reserved[4];
    VARIANT value;  // its value union at 16
    char elemType;
    BYTE reserved3[7];
};
// The offsets pin the variant at 24 bytes: it starts at 8 and the next member at 32. The tail is 1
// + 7 bytes, which gives 40 in total, so a change in the size of VARIANT stops the build here.
static_assert(offsetof(Entry, value) == 8 && offsetof(Entry, elemType) == 32);
static_assert(sizeof(Entry) == 40);

// The returned variant owns a new string and the caller must clear it. The length comes from the
// view, so text with an embedded null keeps its full length.
VARIANT bstr_variant(std::u16string_view text) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = plat::alloc_bstr(text);
    return v;
}

TEST_F(Variant, ClearFreesWhatItOwnsAndLeavesReferencesAlone) {
    VARIANT v = bstr_variant(u"text");
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(v.vt, VT_EMPTY);

    // The object lives on the stack and starts with one reference of its own. A count of 1 later
    // on means that the variants have given back what they took.
    Counted obj;
    v.vt = VT_DISPATCH;
    v.pdispVal = &obj;
    // Storing the pointer does not count as a reference, yet VariantClear releases one. Without
    // this call the release would use up the object's own reference.
    obj.AddRef();
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(obj.refs, 1u);

    // By reference: nothing that is referred to is freed or released.
    BSTR owned = SysAllocString(u"kept");
    // The tag can be overwritten directly because the clear before left v empty, so nothing it
    // owned is lost.
    v.vt = VT_BSTR | VT_BYREF;
    v.pbstrVal = &owned;
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(plat::bstr_view(owned), u"kept");
    IUnknown* punk = &obj;
    v.vt = VT_UNKNOWN | VT_BYREF;
    v.ppunkVal = &punk;
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(obj.refs, 1u);
    SysFreeString(owned);

    SAFEARRAY* a = SafeArrayCreateVector(VT_BSTR, 0, 2);
    // Index 1 is the last slot of a two-element array with lower bound 0; element 0 is left unset,
    // so the array is destroyed with one filled and one unfilled string slot.
    LONG i = 1;
    BSTR y = SysAllocString(u"y");
    ASSERT_EQ(SafeArrayPutElement(a, &i, y), S_OK);  // stores a copy
    SysFreeString(y);
    v.vt = VT_ARRAY | VT_BSTR;
    v.parray = a;
    // A locked array makes SafeArrayDestroy fail, and VariantClear returns that error before it
    // resets the tag. The variant still owns the array, so the second clear, after the unlock, is
    // the one that frees it.
    SafeArrayLock(a);
    EXPECT_EQ(VariantClear(&v), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(v.vt, VT_ARRAY | VT_BSTR);  // untouched
    SafeArrayUnlock(a);
    EXPECT_EQ(VariantClear(&v), S_OK);

    // These tags fail for different reasons: 15, VT_RECORD and 0x7FF are no accepted base type,
    // VT_VARIANT needs a reference or array flag, VT_EMPTY may not carry VT_BYREF, and VT_VECTOR
    // is a flag that is not accepted.
    for (VARTYPE bad : {VARTYPE(15), VARTYPE(VT_VARIANT), VARTYPE(VT_EMPTY | VT_BYREF),
                        VARTYPE(VT_I4 | VT_VECTOR), VARTYPE(VT_RECORD), VARTYPE(0x7FF)}) {
        v.vt = bad;
        EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE) << bad;
    }
}

TEST_F(Variant, CopyIsDeepAndCopyIndFollowsTheReference) {
    Counted obj;
    // The vector value-initializes its elements, so their tags start as zero, which is VT_EMPTY,
    // without a call to VariantInit.
    std::vector<VARIANT> sources(3);
    // The explicit length of 3 keeps the null in the middle. A copy that stopped at the null would
    // have length 1 and fail the length check further down.
    sources[0] = bstr_variant(std::u16string(u"a\0b", 3));
    sources[1].vt = VT_UNKNOWN;
    sources[1].punkVal = &obj;
    obj.AddRef();
    sources[2].vt = VT_ARRAY | VT_VARIANT;
    sources[2].parray = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    LONG zero = 0;
    VARIANT inner = bstr_variant(u"inner");
    // The array keeps its own copy of the variant, so inner is cleared right after and the array's
    // element must still be valid when it is copied below.
    SafeArrayPutElement(sources[2].parray, &zero, &inner);
    VariantClear(&inner);

    for (auto& src : sources) {
        VARIANT dst = bstr_variant(u"overwritten");  // freed by the copy
        ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
        EXPECT_EQ(dst.vt, src.vt);
        if (src.vt == VT_BSTR) {
            EXPECT_NE(dst.bstrVal, src.bstrVal);
            EXPECT_EQ(plat::bstr_view(dst.bstrVal), plat::bstr_view(src.bstrVal));
        }
        if (src.vt & VT_ARRAY) {
            EXPECT_NE(dst.parray, src.parray);
        }
        if (src.vt == VT_UNKNOWN) {
            // Three holders: the object's own reference, the source variant and the fresh copy.
            // Clearing dst brings the count back to 2.
            EXPECT_EQ(obj.refs, 3u);
        }
        VariantClear(&dst);
    }
    EXPECT_EQ(obj.refs, 2u);

    // By reference: VariantCopy copies the reference, VariantCopyInd the value.
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_BSTR | VT_BYREF;
    // The reference names the pointer field inside sources[0], not the characters, so a copied
    // reference must hold the same address.
    ref.pbstrVal = &sources[0].bstrVal;
    VARIANT dst;
    VariantInit(&dst);
    ASSERT_EQ(VariantCopy(&dst, &ref), S_OK);
    EXPECT_EQ(dst.pbstrVal, &sources[0].bstrVal);
    // dst is still a reference here. Clearing it on the way frees nothing, so the string in
    // sources[0] survives and dst ends with its own copy.
    ASSERT_EQ(VariantCopyInd(&dst, &ref), S_OK);
    EXPECT_EQ(dst.vt, VT_BSTR);
    EXPECT_NE(dst.bstrVal, sources[0].bstrVal);
    EXPECT_EQ(SysStringLen(dst.bstrVal), 3u);
    VariantClear(&dst);

    VARIANT vref;
    VariantInit(&vref);
    vref.vt = VT_VARIANT | VT_BYREF;
    vref.pvarVal = &sources[1];
    // Source and destination are the same variant. The value must be fetched, with its own
    // reference, before vref is cleared; the count of 3 stands for the object itself, sources[1]
    // and vref.
    ASSERT_EQ(VariantCopyInd(&vref, &vref), S_OK);  // in place
    EXPECT_EQ(vref.vt, VT_UNKNOWN);
    EXPECT_EQ(obj.refs, 3u);
    VariantClear(&vref);

    LONG number = 7;
    // ref can be given a new tag without a clear, because a by-reference variant owns nothing.
    ref.vt = VT_I4 | VT_BYREF;
    ref.plVal = &number;
    ASSERT_EQ(VariantCopyInd(&dst, &ref), S_OK);
    EXPECT_EQ(dst.vt, VT_I4);
    EXPECT_EQ(dst.lVal, 7);

    for (auto& src : sources) VariantClear(&src);
    EXPECT_EQ(obj.refs, 1u);
}

TEST_F(Variant, LivesInsideARecordAtItsOffset) {
    Entry e{};
    // This byte lies directly behind the variant, so a write beyond its 24 bytes would change it.
    // The check after the copy and the clear looks for that.
    e.elemType = 'B';
    VariantInit(&e.value);
    e.value = bstr_variant(u"value");
    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(VariantCopy(&copy, &e.value), S_OK);
    // The record's string is freed before the copy is read, which shows that the copy has a string
    // of its own.
    VariantClear(&e.value);
    EXPECT_EQ(e.elemType, 'B');
    EXPECT_EQ(plat::bstr_view(copy.bstrVal), u"value");
    VariantClear(&copy);
}

// One conversion: source, target type, flags, expected result.
struct Change {
    // Rows are initialized by position, so the order of these members must match the table. The
    // src member may own a string, which the loop clears once the row is done.
    const char* name;
    VARIANT src;
    VARTYPE to;
    USHORT flags;
    HRESULT hr;
    // Expected value: text for VT_BSTR, else the 64-bit value or double below.
    std::u16string text;
    // Results of unsigned 64-bit type are compared by bit pattern: the largest VT_UI8 value is
    // written as -1.
    long long integer;
    double real;
};

// Narrow types store only their own union member. The default branch writes the full 64 bits, so
// make(VT_UI8, -1) holds 18446744073709551615, and tags such as 15 can be built for the failure
// rows.
VARIANT make(VARTYPE vt, long long v) {
    VARIANT r;
    VariantInit(&r);
    r.vt = vt;
    switch (vt) {
        case VT_I1:
            r.cVal = static_cast<CHAR>(v);
            break;
        case VT_I2:
            r.iVal = static_cast<SHORT>(v);
            break;
        case VT_BOOL:
            r.boolVal = static_cast<VARIANT_BOOL>(v);
            break;
        case VT_UI1:
            r.bVal = static_cast<BYTE>(v);
            break;
        case VT_UI2:
            r.uiVal = static_cast<USHORT>(v);
            break;
        case VT_I4:
            r.lVal = static_cast<LONG>(v);
            break;
        case VT_UI4:
            r.ulVal = static_cast<ULONG>(v);
            break;
        default:
            r.llVal = v;
            break;
    }
    return r;
}
// For VT_R4 the value is narrowed first, so 0.1 becomes the nearest float. The text row for it
// then depends on the shorter precision used for floats.
VARIANT real(VARTYPE vt, double d) {
    VARIANT r;
    VariantInit(&r);
    r.vt = vt;
    if (vt == VT_R4)
        r.fltVal = static_cast<float>(d);
    else
        r.dblVal = d;
    return r;
}
// The length is found by the terminating null, so this helper suits plain literals only. The
// caller owns the string.
VARIANT text(const char16_t* s) {
    return bstr_variant(s);
}

// Reads the member that belongs to the tag and widens it, with sign extension for signed members
// and zero extension for unsigned ones. VT_UI8 falls to the default and comes back as signed.
long long integer_of(const VARIANT& v) {
    switch (v.vt) {
        case VT_I1:
            return v.cVal;
        case VT_I2:
            return v.iVal;
        case VT_BOOL:
            return v.boolVal;
        case VT_UI1:
            return v.bVal;
        case VT_UI2:
            return v.uiVal;
        case VT_I4:
            return v.lVal;
        case VT_INT:
            return v.intVal;
        case VT_UI4:
            return v.ulVal;
        case VT_UINT:
            return v.uintVal;
        default:
            return v.llVal;
    }
}

TEST_F(Variant, ChangeTypeTable) {
    const HRESULT OK = S_OK, OVER = DISP_E_OVERFLOW, MISMATCH = DISP_E_TYPEMISMATCH;
    // Many rows sit on a limit: 255 fits VT_UI1 and 256 does not, -128.4 rounds to -128 and fits
    // VT_I1, while 127.5 rounds to 128 and does not. The value columns of failing rows are
    // placeholders, since the loop does not read them.
    std::vector<Change> cases = {
        // Numbers to numbers.
        {"i4 to ui1", make(VT_I4, 255), VT_UI1, 0, OK, {}, 255, 0},
        {"i4 to ui1 over", make(VT_I4, 256), VT_UI1, 0, OVER, {}, 0, 0},
        {"i4 to ui1 negative", make(VT_I4, -1), VT_UI1, 0, OVER, {}, 0, 0},
        {"i4 to i1", make(VT_I4, -128), VT_I1, 0, OK, {}, -128, 0},
        {"i4 to i1 over", make(VT_I4, 128), VT_I1, 0, OVER, {}, 0, 0},
        {"ui4 to i4 over", make(VT_UI4, 0x80000000), VT_I4, 0, OVER, {}, 0, 0},
        {"i8 to ui8 negative", make(VT_I8, -5), VT_UI8, 0, OVER, {}, 0, 0},
        {"i2 to int", make(VT_I2, -300), VT_INT, 0, OK, {}, -300, 0},
        {"empty to i4", VARIANT{}, VT_I4, 0, OK, {}, 0, 0},
        {"r8 rounds half even", real(VT_R8, 2.5), VT_I4, 0, OK, {}, 2, 0},
        {"r8 rounds half even up", real(VT_R8, 3.5), VT_I2, 0, OK, {}, 4, 0},
        {"r8 negative half", real(VT_R8, -2.5), VT_I4, 0, OK, {}, -2, 0},
        {"r8 to i1 edge", real(VT_R8, -128.4), VT_I1, 0, OK, {}, -128, 0},
        {"r8 to i1 over", real(VT_R8, 127.5), VT_I1, 0, OVER, {}, 0, 0},
        {"r8 to ui4 over", real(VT_R8, 4294967295.5), VT_UI4, 0, OVER, {}, 0, 0},
        {"r8 nan", real(VT_R8, std::nan("")), VT_I4, 0, OVER, {}, 0, 0},
        {"r8 to r4 over", real(VT_R8, 1e39), VT_R4, 0, OVER, {}, 0, 0},
        {"i4 to r8", make(VT_I4, -7), VT_R8, 0, OK, {}, 0, -7.0},
        // Booleans.
        {"bool true to i4", make(VT_BOOL, VARIANT_TRUE), VT_I4, 0, OK, {}, -1, 0},
        {"bool true to ui1", make(VT_BOOL, VARIANT_TRUE), VT_UI1, 0, OK, {}, 255, 0},
        {"bool raw 1 to i2", make(VT_BOOL, 1), VT_I2, 0, OK, {}, 1, 0},
        {"i4 to bool", make(VT_I4, 17), VT_BOOL, 0, OK, {}, VARIANT_TRUE, 0},
        {"r8 zero to bool", real(VT_R8, 0.0), VT_BOOL, 0, OK, {}, VARIANT_FALSE, 0},
        {"bool to text", make(VT_BOOL, VARIANT_TRUE), VT_BSTR, 0, OK, u"-1", 0, 0},
        {"bool to alpha text", make(VT_BOOL, VARIANT_TRUE), VT_BSTR, VARIANT_ALPHABOOL, OK, u"True",
         0, 0},
        {"false to alpha text", make(VT_BOOL, 0), VT_BSTR, VARIANT_ALPHABOOL, OK, u"False", 0, 0},
        {"text True", text(u" true "), VT_BOOL, 0, OK, {}, VARIANT_TRUE, 0},
        {"text FALSE", text(u"FALSE"), VT_BOOL, 0, OK, {}, VARIANT_FALSE, 0},
        {"text number to bool", text(u"0"), VT_BOOL, 0, OK, {}, VARIANT_FALSE, 0},
        {"text -1 to bool", text(u"-1"), VT_BOOL, 0, OK, {}, VARIANT_TRUE, 0},
        {"text yes to bool", text(u"yes"), VT_BOOL, 0, MISMATCH, {}, 0, 0},
        // Numbers to text.
        {"i4 to text", make(VT_I4, -2147483647 - 1), VT_BSTR, 0, OK, u"-2147483648", 0, 0},
        {"ui8 to text", make(VT_UI8, -1), VT_BSTR, 0, OK, u"18446744073709551615", 0, 0},
        {"i1 to text", make(VT_I1, -5), VT_BSTR, 0, OK, u"-5", 0, 0},
        {"r8 to text", real(VT_R8, 0.1), VT_BSTR, 0, OK, u"0.1", 0, 0},
        {"r8 15 digits", real(VT_R8, 2.0 / 3.0), VT_BSTR, 0, OK, u"0.666666666666667", 0, 0},
        {"r8 exponent", real(VT_R8, 1e20), VT_BSTR, 0, OK, u"1E+20", 0, 0},
        {"r8 small exponent", real(VT_R8, -1.5e-7), VT_BSTR, 0, OK, u"-1.5E-07", 0, 0},
        {"r4 to text", real(VT_R4, 0.1), VT_BSTR, 0, OK, u"0.1", 0, 0},
        {"empty to text", VARIANT{}, VT_BSTR, 0, OK, u"", 0, 0},
        // Text to numbers.
        {"text to i4", text(u"  -42  "), VT_I4, 0, OK, {}, -42, 0},
        {"text plus", text(u"+7"), VT_UI1, 0, OK, {}, 7, 0},
        {"text groups", text(u"1,234,567"), VT_I4, 0, OK, {}, 1234567, 0},
        {"text fraction rounds", text(u"2.5"), VT_I4, 0, OK, {}, 2, 0},
        {"text fraction rounds up", text(u"2.51"), VT_I4, 0, OK, {}, 3, 0},
        {"text exponent", text(u"1.5e3"), VT_I2, 0, OK, {}, 1500, 0},
        {"text small", text(u"0.0004"), VT_I4, 0, OK, {}, 0, 0},
        {"text i2 max", text(u"32767"), VT_I2, 0, OK, {}, 32767, 0},
        {"text i2 over", text(u"32768"), VT_I2, 0, OVER, {}, 0, 0},
        {"text ui1 negative", text(u"-1"), VT_UI1, 0, OVER, {}, 0, 0},
        {"text i8 min", text(u"-9223372036854775808"), VT_I8, 0, OK, {}, INT64_MIN, 0},
        {"text i8 over", text(u"9223372036854775808"), VT_I8, 0, OVER, {}, 0, 0},
        {"text huge", text(u"1e30"), VT_UI8, 0, OVER, {}, 0, 0},
        {"text ui8 max", text(u"18446744073709551615"), VT_UI8, 0, OK, {}, -1, 0},
        {"text ui8 over", text(u"18446744073709551616"), VT_UI8, 0, OVER, {}, 0, 0},
        {"text negative half", text(u"-0.5"), VT_I4, 0, OK, {}, 0, 0},
        {"text to r4", text(u"0.5"), VT_R4, 0, OK, {}, 0, 0.5},
        {"i8 to r4", make(VT_I8, 3), VT_R4, 0, OK, {}, 0, 3.0},
        {"text to r8", text(u"-1.25E-3"), VT_R8, 0, OK, {}, 0, -0.00125},
        {"text r8 over", text(u"1e400"), VT_R8, 0, OVER, {}, 0, 0},
        {"text r4 over", text(u"1e39"), VT_R4, 0, OVER, {}, 0, 0},
        {"text empty", text(u""), VT_I4, 0, MISMATCH, {}, 0, 0},
        {"text word", text(u"12abc"), VT_I4, 0, MISMATCH, {}, 0, 0},
        {"text inner blank", text(u"1 2"), VT_I4, 0, MISMATCH, {}, 0, 0},
        {"text bad exponent", text(u"1e"), VT_R8, 0, MISMATCH, {}, 0, 0},
        {"text leading group", text(u",5"), VT_I4, 0, MISMATCH, {}, 0, 0},
        {"text two points", text(u"1.2.3"), VT_R8, 0, MISMATCH, {}, 0, 0},
        // Other pairs.
        {"null to i4", make(VT_NULL, 0), VT_I4, 0, MISMATCH, {}, 0, 0},
        {"i4 to empty", make(VT_I4, 3), VT_EMPTY, 0, OK, {}, 0, 0},
        {"cy to i4", make(VT_CY, 10000), VT_I4, 0, MISMATCH, {}, 0, 0},
        {"bad target", make(VT_I4, 3), 15, 0, DISP_E_BADVARTYPE, {}, 0, 0},
        {"bad source", make(15, 3), VT_I4, 0, DISP_E_BADVARTYPE, {}, 0, 0},
    };
    // Taken by reference, since the loop clears the source that the row owns.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting with a string tests both outcomes: success has to free it, and failure has to
        // leave it readable.
        VARIANT out = text(u"previous");
        HRESULT hr = VariantChangeType(&out, &c.src, c.flags, c.to);
        ASSERT_EQ(hr, c.hr);
        if (FAILED(hr)) {
            EXPECT_EQ(out.vt, VT_BSTR);  // left as it was
            EXPECT_EQ(plat::bstr_view(out.bstrVal), u"previous");
        } else {
            ASSERT_EQ(out.vt, c.to);
            if (c.to == VT_BSTR) {
                // Both sides become UTF-8 so that a mismatch is reported as readable text.
                EXPECT_EQ(plat::to_utf8(plat::bstr_view(out.bstrVal)), plat::to_utf8(c.text));
            } else if (c.to == VT_R8) {
                EXPECT_DOUBLE_EQ(out.dblVal, c.real);
            } else if (c.to == VT_R4) {
                // The expected value is narrowed to float as well, so both sides carry the same
                // rounding.
                EXPECT_FLOAT_EQ(out.fltVal, static_cast<float>(c.real));
            } else if (c.to != VT_EMPTY) {
                EXPECT_EQ(integer_of(out), c.integer);
            }
        }
        VariantClear(&out);
        VariantClear(&c.src);
    }
}

TEST_F(Variant, ChangeTypeInPlaceByReferenceAndThroughObjects) {
    VARIANT v = text(u"123");
    // Source and destination are one variant, so the text must be converted before it is cleared.
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I2), S_OK);  // the text is freed
    EXPECT_EQ(v.vt, VT_I2);
    EXPECT_EQ(v.iVal, 123);
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_BSTR), S_OK);
    EXPECT_EQ(plat::bstr_view(v.bstrVal), u"123");
    EXPECT_EQ(VariantChangeType(&v, &v, 0, VT_UI1), S_OK);
    EXPECT_EQ(v.bVal, 123);
    VARIANT bad = text(u"x");
    // A failed conversion in place keeps the source, so bad still owns its text and has to be
    // cleared below.
    EXPECT_EQ(VariantChangeType(&bad, &bad, 0, VT_I4), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(plat::bstr_view(bad.bstrVal), u"x");
    VariantClear(&bad);

    // A by-ref source converts the value it names; the named value stays.
    BSTR named = SysAllocString(u"77");
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_BSTR | VT_BYREF;
    ref.pbstrVal = &named;
    VARIANT out;
    VariantInit(&out);
    ASSERT_EQ(VariantChangeTypeEx(&out, &ref, LOCALE_USER_DEFAULT, 0, VT_I4), S_OK);
    EXPECT_EQ(out.lVal, 77);
    // ref turns from a reference into a plain VT_I4. Clearing the reference does not free the
    // string, so named is still released by hand.
    EXPECT_EQ(VariantChangeType(&ref, &ref, 0, VT_I4), S_OK);
    EXPECT_EQ(ref.lVal, 77);
    EXPECT_EQ(plat::bstr_view(named), u"77");
    SysFreeString(named);

    // Objects: the value property, unless VARIANT_NOVALUEPROP; and IUnknown <-> IDispatch.
    Counted obj;
    VARIANT o;
    VariantInit(&o);
    o.vt = VT_DISPATCH;
    o.pdispVal = &obj;
    obj.AddRef();
    // The object is no string itself; the text comes from its value property, read through Invoke.
    ASSERT_EQ(VariantChangeType(&out, &o, 0, VT_BSTR), S_OK);
    EXPECT_EQ(plat::bstr_view(out.bstrVal), u"42");
    // The flag blocks the property read. The call fails, so out keeps the string "42" until the
    // next successful conversion frees it.
    EXPECT_EQ(VariantChangeType(&out, &o, VARIANT_NOVALUEPROP, VT_I4), DISP_E_TYPEMISMATCH);
    ASSERT_EQ(VariantChangeType(&out, &o, 0, VT_UNKNOWN), S_OK);
    // The object, o and out hold one reference apiece; QueryInterface supplied the one in out.
    EXPECT_EQ(obj.refs, 3u);
    VariantClear(&out);
    VariantClear(&o);
    EXPECT_EQ(obj.refs, 1u);
}

}  // namespace
