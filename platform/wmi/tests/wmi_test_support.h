// Helpers of the WMI stand-in's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/combase.h"
#include "platform/text.h"
#include "platform/wbem.h"
#include "platform/wmi.h"

namespace wmi_test {

using plat::com::ComPtr;

// COM on the test's thread for its length.
struct ComThread : testing::Test {
    void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
    void TearDown() override { CoUninitialize(); }
};

// An owned VARIANT.
struct Var {
    VARIANT v;
    Var() { VariantInit(&v); }
    ~Var() { VariantClear(&v); }
    Var(const Var&) = delete;
    Var& operator=(const Var&) = delete;
    static Var Str(std::u16string_view s) {
        Var r;
        r.v.vt = VT_BSTR;
        r.v.bstrVal = plat::alloc_bstr(s);
        return r;
    }
    // Emptying the source leaves one owner, so the BSTR is freed once. Copying is deleted, so Str
    // and Typed depend on this move to return by value.
    Var(Var&& o) noexcept : v(o.v) { VariantInit(&o.v); }
    VARIANT* operator&() { return &v; }
    std::u16string text() const { return std::u16string(plat::bstr_view(v.bstrVal)); }
};

// Stores the bits through llVal whatever vt says; on a little-endian machine Typed(VT_I4, 5) then
// reads back as lVal 5. Use a vt that owns nothing, because the destructor passes the result to
// VariantClear.
inline Var Typed(VARTYPE vt, LONGLONG bits) {
    Var r;
    r.v.vt = vt;
    r.v.llVal = bits;
    return r;
}

inline std::u16string Text(IWbemClassObject* object) {
    BSTR s = nullptr;
    EXPECT_EQ(object->GetObjectText(0, &s), WBEM_S_NO_ERROR);
    std::u16string out(plat::bstr_view(s));
    SysFreeString(s);
    return out;
}

}  // namespace wmi_test
