/*
 * Exercises SAFEARRAY through its public functions: layout and bounds, locking, element ownership,
 * and building an array step by step. The fixture compares the live counts of strings and arrays
 * before and after each test, so a forgotten destroy fails it. Interface ownership is followed
 * instead through the reference count of a Counted object.
 */
#include <gtest/gtest.h>

#include <string>

#include "counted.h"
#include "leak_check.h"
#include "platform/oleauto.h"

namespace {

using SafeArray = LeakChecked;

TEST_F(SafeArray, LayoutBoundsAndLocks) {
    // Each pair is element count, then lower bound: dimension 1 runs from 1 to 3 and dimension 2
    // from -2 to 1.
    SAFEARRAYBOUND bounds[2] = {{3, 1}, {4, -2}};  // dimension 1 first
    SAFEARRAY* a = SafeArrayCreate(VT_I4, 2, bounds);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(SafeArrayGetDim(a), 2u);
    EXPECT_EQ(SafeArrayGetElemsize(a), 4u);
    EXPECT_EQ(a->rgsabound[1].cElements, 3u);  // stored last dimension first
    EXPECT_EQ(a->rgsabound[0].lLbound, -2);
    VARTYPE vt = 0;
    EXPECT_EQ(SafeArrayGetVartype(a, &vt), S_OK);
    EXPECT_EQ(vt, VT_I4);
    EXPECT_TRUE(a->fFeatures & FADF_HAVEVARTYPE);

    struct Bound {
        UINT dim;
        HRESULT hr;
        LONG lower = 0, upper = 0;
    };
    for (const Bound& b : {Bound{1, S_OK, 1, 3}, Bound{2, S_OK, -2, 1}, Bound{0, DISP_E_BADINDEX},
                           Bound{3, DISP_E_BADINDEX}}) {
        // The outputs are compared only on success, so the test says nothing about their value
        // after a bad dimension.
        LONG lo = 99, hi = 99;
        EXPECT_EQ(SafeArrayGetLBound(a, b.dim, &lo), b.hr);
        EXPECT_EQ(SafeArrayGetUBound(a, b.dim, &hi), b.hr);
        if (b.hr == S_OK) {
            EXPECT_EQ(lo, b.lower);
            EXPECT_EQ(hi, b.upper);
        }
    }

    // Dimension 1 varies fastest.
    LONG idx[2] = {2, -1};
    LONG value = 1234;
    ASSERT_EQ(SafeArrayPutElement(a, idx, &value), S_OK);
    LONG* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(a, reinterpret_cast<void**>(&data)), S_OK);
    // The offset is (2 - 1) + (-1 + 2) * 3 = 4, where 3 is the size of dimension 1.
    EXPECT_EQ(data[(2 - 1) + (-1 + 2) * 3], 1234);
    EXPECT_EQ(a->cLocks, 1u);
    // The lock taken by SafeArrayAccessData is still held, so destroy and resize must both refuse
    // and leave the array usable.
    EXPECT_EQ(SafeArrayDestroy(a), DISP_E_ARRAYISLOCKED);
    SAFEARRAYBOUND grow{5, -2};
    EXPECT_EQ(SafeArrayRedim(a, &grow), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(SafeArrayUnaccessData(a), S_OK);
    // The count is already back at 0, so one more unlock is an error.
    EXPECT_EQ(SafeArrayUnlock(a), E_UNEXPECTED);

    // Each pair is just outside one bound: 0 is below 1, 4 is above 3, and 2 is above the upper
    // bound 1 of dimension 2.
    LONG outside[][2] = {{0, -1}, {4, -1}, {1, 2}};
    for (LONG* bad : outside) {
        LONG out = 0;
        EXPECT_EQ(SafeArrayGetElement(a, bad, &out), DISP_E_BADINDEX);
        EXPECT_EQ(SafeArrayPutElement(a, bad, &value), DISP_E_BADINDEX);
    }
    EXPECT_EQ(SafeArrayDestroy(a), S_OK);
    EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);

    SAFEARRAYBOUND none{0, 0};
    // No dimensions, then two types that have no element size: all give a null array.
    EXPECT_EQ(SafeArrayCreate(VT_I4, 0, &none), nullptr);
    EXPECT_EQ(SafeArrayCreate(VT_EMPTY, 1, &none), nullptr);
    EXPECT_EQ(SafeArrayCreate(VT_RECORD, 1, &none), nullptr);
    SAFEARRAY* empty = SafeArrayCreateVector(VT_UI1, 0, 0);
    void* p = nullptr;
    ASSERT_EQ(SafeArrayAccessData(empty, &p), S_OK);
    EXPECT_NE(p, nullptr);  // empty arrays still have data
    SafeArrayUnaccessData(empty);
    LONG hi = 0;
    EXPECT_EQ(SafeArrayGetUBound(empty, 1, &hi), S_OK);
    EXPECT_EQ(hi, -1);
    SafeArrayDestroy(empty);
}

TEST_F(SafeArray, BstrElementsAreCopiedAndFreed) {
    SAFEARRAY* a = SafeArrayCreateVector(VT_BSTR, 0, 3);
    ASSERT_TRUE(a->fFeatures & FADF_BSTR);
    BSTR s = SysAllocString(u"first");
    // Each put stores its own copy, so s can be freed and three strings remain.
    for (LONG i = 0; i < 3; ++i) ASSERT_EQ(SafeArrayPutElement(a, &i, s), S_OK);
    SysFreeString(s);
    EXPECT_EQ(plat::bstr_stats().live, 3);
    LONG one = 1;
    // Replacing frees the old element; putting an element into itself is safe.
    BSTR* data = nullptr;
    SafeArrayAccessData(a, reinterpret_cast<void**>(&data));
    // Borrowed from the array, not owned by the test: the put below frees this very string after
    // copying it.
    BSTR self = data[1];
    SafeArrayUnaccessData(a);
    ASSERT_EQ(SafeArrayPutElement(a, &one, self), S_OK);
    EXPECT_EQ(plat::bstr_stats().live, 3);
    BSTR got = nullptr;
    ASSERT_EQ(SafeArrayGetElement(a, &one, &got), S_OK);
    EXPECT_EQ(plat::bstr_view(got), u"first");
    SysFreeString(got);

    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(SafeArrayCopy(a, &copy), S_OK);
    EXPECT_EQ(plat::bstr_stats().live, 6);
    // Shrinking frees the dropped elements, growing adds null ones.
    SAFEARRAYBOUND shrink{1, 0};
    ASSERT_EQ(SafeArrayRedim(copy, &shrink), S_OK);
    // The original keeps its 3 strings and the shrunk copy 1, which makes 4.
    EXPECT_EQ(plat::bstr_stats().live, 4);
    SAFEARRAYBOUND grow{4, 0};
    ASSERT_EQ(SafeArrayRedim(copy, &grow), S_OK);
    LONG three = 3;
    ASSERT_EQ(SafeArrayGetElement(copy, &three, &got), S_OK);
    EXPECT_EQ(got, nullptr);
    SafeArrayDestroy(copy);
    SafeArrayDestroy(a);
    // Starts as a stale pointer that is never followed, to show that copying a null array
    // overwrites the output with null.
    SAFEARRAY* null_copy = a;
    EXPECT_EQ(SafeArrayCopy(nullptr, &null_copy), S_OK);
    EXPECT_EQ(null_copy, nullptr);
}

TEST_F(SafeArray, VariantAndInterfaceElements) {
    Counted obj;
    SAFEARRAY* a = SafeArrayCreateVector(VT_VARIANT, 1, 2);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(u"in a variant");
    LONG first = 1, second = 2;
    ASSERT_EQ(SafeArrayPutElement(a, &first, &v), S_OK);
    // The array holds its own copy of the string, so clearing v does not affect the element.
    VariantClear(&v);
    v.vt = VT_DISPATCH;
    // Set without AddRef, so v owns no reference and must not be cleared. The count of 2 is the
    // initial one plus the array's.
    v.pdispVal = &obj;
    ASSERT_EQ(SafeArrayPutElement(a, &second, &v), S_OK);
    EXPECT_EQ(obj.refs, 2u);
    VARIANT got;  // uninitialised on purpose: GetElement treats it as empty
    got.vt = VT_BSTR;
    // An invalid pointer that would be freed if SafeArrayGetElement cleared the output first.
    got.bstrVal = reinterpret_cast<BSTR>(0x1);
    ASSERT_EQ(SafeArrayGetElement(a, &first, &got), S_OK);
    EXPECT_EQ(plat::bstr_view(got.bstrVal), u"in a variant");
    VariantClear(&got);

    SAFEARRAY* u = SafeArrayCreateVector(VT_UNKNOWN, 0, 1);
    VARTYPE vt = 0;
    EXPECT_EQ(SafeArrayGetVartype(u, &vt), S_OK);
    EXPECT_EQ(vt, VT_UNKNOWN);
    GUID iid{};
    EXPECT_EQ(SafeArrayGetIID(u, &iid), S_OK);
    EXPECT_EQ(iid, IID_IUnknown);
    LONG zero = 0;
    ASSERT_EQ(SafeArrayPutElement(u, &zero, static_cast<IUnknown*>(&obj)), S_OK);
    EXPECT_EQ(obj.refs, 3u);
    IUnknown* out = nullptr;
    ASSERT_EQ(SafeArrayGetElement(u, &zero, &out), S_OK);
    EXPECT_EQ(obj.refs, 4u);
    out->Release();

    // A variant holding the arrays releases everything when cleared.
    VARIANT holder;
    VariantInit(&holder);
    holder.vt = VT_ARRAY | VT_VARIANT;
    // The holder takes over the array a, which must not be destroyed separately.
    holder.parray = a;
    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(SafeArrayCopy(u, &copy), S_OK);
    // Releasing out brought the count to 3, and the copied array adds one again.
    EXPECT_EQ(obj.refs, 4u);
    EXPECT_EQ(SafeArrayCopyData(u, copy), S_OK);  // replaces, releasing the old element
    EXPECT_EQ(obj.refs, 4u);
    SafeArrayDestroy(copy);
    SafeArrayDestroy(u);
    // Destroying copy and u has brought the count down to 2. Clearing the holder destroys a and
    // its variant, leaving only the initial reference.
    EXPECT_EQ(VariantClear(&holder), S_OK);
    EXPECT_EQ(obj.refs, 1u);
}

TEST_F(SafeArray, DescriptorAndDataInSteps) {
    SAFEARRAY* a = nullptr;
    EXPECT_EQ(SafeArrayAllocDescriptor(0, &a), E_INVALIDARG);
    ASSERT_EQ(SafeArrayAllocDescriptorEx(VT_I2, 1, &a), S_OK);
    EXPECT_EQ(a->cbElements, 2u);
    // Has to be set before the data is allocated: a new descriptor has zero elements, and the
    // block is sized from this bound.
    a->rgsabound[0] = {10, 0};
    ASSERT_EQ(SafeArrayAllocData(a), S_OK);
    // The last valid index of 10 elements from 0.
    LONG i = 9;
    SHORT s = -3;
    ASSERT_EQ(SafeArrayPutElement(a, &i, &s), S_OK);
    SHORT* p = nullptr;
    ASSERT_EQ(SafeArrayPtrOfIndex(a, &i, reinterpret_cast<void**>(&p)), S_OK);
    EXPECT_EQ(*p, -3);
    ASSERT_EQ(SafeArrayDestroyData(a), S_OK);
    EXPECT_EQ(a->pvData, nullptr);
    ASSERT_EQ(SafeArrayDestroyDescriptor(a), S_OK);
}

// A descriptor takes every dimension count its field can hold, and no more.
TEST_F(SafeArray, DescriptorsOfTheMostDimensions) {
    SAFEARRAY* a = nullptr;
    ASSERT_EQ(SafeArrayAllocDescriptor(0xFFFF, &a), S_OK);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(SafeArrayGetDim(a), 0xFFFFu);
    ASSERT_EQ(SafeArrayDestroyDescriptor(a), S_OK);
    // Reset because the old pointer is dead, and so that the refused call can be seen to leave it
    // null.
    a = nullptr;
    EXPECT_EQ(SafeArrayAllocDescriptor(0x10000, &a), E_INVALIDARG);
    EXPECT_EQ(a, nullptr);
    ASSERT_EQ(SafeArrayAllocDescriptorEx(VT_I4, 0xFFFF, &a), S_OK);
    EXPECT_EQ(SafeArrayGetDim(a), 0xFFFFu);
    // No data was ever allocated, so destroying the descriptor alone releases everything.
    ASSERT_EQ(SafeArrayDestroyDescriptor(a), S_OK);
}

}  // namespace
