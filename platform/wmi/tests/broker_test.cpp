// What travels between the broker and its clients: call contexts, class texts, and the
// names of WMI results.
#include <climits>

#include "broker_protocol.h"
#include "platform/wmi.h"
#include "wmi_internal.h"
#include "wmi_test_support.h"

namespace {

using namespace wmi_test;
using plat::com::ComPtr;

using Broker = ComThread;

// Two values go out through context_to_variant and come back through context_from_variant as a
// second context. The trip must keep names, types and values, and must leave no array alive behind
// it.
TEST_F(Broker, ContextTravelsWithItsValues) {
    ComPtr<IWbemContext> context;
    ASSERT_EQ(CoCreateInstance(CLSID_WbemContext, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemContext,
                               context.put_void()),
              S_OK);
    Var yes = Var::Str(u"Y");
    Var number = Typed(VT_I4, 42);
    ASSERT_EQ(context->SetValue(u"IsMethodInvoke", 0, &yes), WBEM_S_NO_ERROR);
    ASSERT_EQ(context->SetValue(u"Count", 0, &number), WBEM_S_NO_ERROR);
    // Counted before the wire array exists, so the comparison after VariantClear holds only if
    // clearing releases that array and neither conversion keeps another one.
    const auto arrays = plat::safearray_stats().live;

    Var wire;
    ASSERT_EQ(plat::wmi::context_to_variant(context.get(), wire.v), WBEM_S_NO_ERROR);
    EXPECT_EQ(wire.v.vt, VT_ARRAY | VT_VARIANT);
    ComPtr<IWbemContext> back;
    ASSERT_EQ(plat::wmi::context_from_variant(wire.v, back), WBEM_S_NO_ERROR);
    ASSERT_TRUE(back);
    Var got;
    // Set as IsMethodInvoke and asked for in lower case: the rebuilt context must also find names
    // without regard to case.
    ASSERT_EQ(back->GetValue(u"ismethodinvoke", 0, &got), WBEM_S_NO_ERROR);
    EXPECT_EQ(got.text(), u"Y");
    Var count;
    ASSERT_EQ(back->GetValue(u"Count", 0, &count), WBEM_S_NO_ERROR);
    EXPECT_EQ(count.v.vt, VT_I4);
    EXPECT_EQ(count.v.lVal, 42);
    VariantClear(&wire.v);
    EXPECT_EQ(plat::safearray_stats().live, arrays);

    // No context travels as nothing, and comes back as none.
    Var none;
    ASSERT_EQ(plat::wmi::context_to_variant(nullptr, none.v), WBEM_S_NO_ERROR);
    EXPECT_EQ(none.v.vt, VT_EMPTY);
    // back still holds the context from the first half, so an empty variant has to end with the
    // pointer cleared, not left as it was.
    ASSERT_EQ(plat::wmi::context_from_variant(none.v, back), WBEM_S_NO_ERROR);
    EXPECT_FALSE(back);
}

// The array carries name and value side by side. A wrong element type, an odd count or an unusable
// name must give the error and leave the out pointer empty.
TEST_F(Broker, ContextOfAnotherShapeIsRefused) {
    struct Case {
        VARTYPE element;
        ULONG count;
    };
    // Three VARIANTs leave a name without its value; two VT_I4 have an even count but the wrong
    // element type.
    for (const Case& c : {Case{VT_VARIANT, 3}, Case{VT_I4, 2}}) {
        Var v;
        v.v.vt = VT_ARRAY | c.element;
        v.v.parray = SafeArrayCreateVector(c.element, 0, c.count);
        ComPtr<IWbemContext> out;
        EXPECT_EQ(plat::wmi::context_from_variant(v.v, out), WBEM_E_INVALID_CONTEXT);
        EXPECT_FALSE(out);
    }
    // A name that is no text.
    Var pair;
    pair.v.vt = VT_ARRAY | VT_VARIANT;
    // New elements start as VT_EMPTY, so element type and count pass here and only the type of the
    // name can cause the refusal.
    pair.v.parray = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    ComPtr<IWbemContext> out;
    EXPECT_EQ(plat::wmi::context_from_variant(pair.v, out), WBEM_E_INVALID_CONTEXT);

    // Names that are not whole strings: an odd byte length, a NUL inside.
    for (BSTR name : {SysAllocStringByteLen("abc", 3), SysAllocStringLen(u"a\0b", 3)}) {
        // Three bytes are one and a half UTF-16 units, and a reader that stops at NUL would take
        // the second name for a plain "a".
        Var named;
        named.v.vt = VT_ARRAY | VT_VARIANT;
        named.v.parray = SafeArrayCreateVector(VT_VARIANT, 0, 2);
        LONG at = 0;
        Var text;
        text.v.vt = VT_BSTR;
        text.v.bstrVal = name;
        ASSERT_EQ(SafeArrayPutElement(named.v.parray, &at, &text.v), S_OK);
        ComPtr<IWbemContext> refused;
        EXPECT_EQ(plat::wmi::context_from_variant(named.v, refused), WBEM_E_INVALID_CONTEXT);
        EXPECT_FALSE(refused);
    }
}

// The upper bound is lower + count - 1. For INT_MIN and 0 that is INT_MIN - 1, for INT_MAX and 2
// it is INT_MAX + 1; neither fits a LONG, so the sum needs a wider type.
TEST_F(Broker, ContextBoundsAtTheEndsOfTheRangeAreReckonedWide) {
    struct Case {
        LONG lower;
        ULONG count;
        HRESULT result;
    };
    const Case cases[] = {
        {INT_MIN, 0, WBEM_S_NO_ERROR},  // empty: its upper bound is below INT_MIN
        {INT_MIN, 2, WBEM_S_NO_ERROR},
        {INT_MAX - 1, 2, WBEM_S_NO_ERROR},     // the last pair of the range
        {INT_MAX, 2, WBEM_E_INVALID_CONTEXT},  // a pair past the range
    };
    for (const Case& c : cases) {
        // SAFEARRAYBOUND takes the count first and the lower bound second, the reverse of the
        // order in Case.
        SAFEARRAYBOUND bound{c.count, c.lower};
        Var v;
        v.v.vt = VT_ARRAY | VT_VARIANT;
        v.v.parray = SafeArrayCreate(VT_VARIANT, 1, &bound);
        ASSERT_NE(v.v.parray, nullptr);
        // The empty array has no slots to fill, and in the refused case ++at would overflow a
        // LONG.
        if (c.count == 2 && c.result == WBEM_S_NO_ERROR) {
            Var name = Var::Str(u"Name");
            Var value = Typed(VT_I4, 7);
            LONG at = c.lower;
            ASSERT_EQ(SafeArrayPutElement(v.v.parray, &at, &name.v), S_OK);
            ++at;
            ASSERT_EQ(SafeArrayPutElement(v.v.parray, &at, &value.v), S_OK);
        }
        ComPtr<IWbemContext> out;
        EXPECT_EQ(plat::wmi::context_from_variant(v.v, out), c.result) << c.lower << " " << c.count;
        // An empty array still yields a context, unlike VT_EMPTY, which yields none.
        EXPECT_EQ(static_cast<bool>(out), c.result == WBEM_S_NO_ERROR);
        if (out && c.count == 2) {
            Var got;
            EXPECT_EQ(out->GetValue(u"Name", 0, &got), WBEM_S_NO_ERROR);
            EXPECT_EQ(got.v.lVal, 7);
        }
    }
}

// A refused query must leave the class name empty and the condition false, even for "SELECT * FROM
// E WHERE", where the class stands before the fault.
TEST_F(Broker, QueriesNameTheirClassAndCondition) {
    struct Case {
        const char16_t* language;
        const char16_t* query;
        HRESULT result;
        const char16_t* class_name;
        bool condition;
    };
    const Case cases[] = {
        {u"WQL", u"SELECT * FROM WexleyDiscoveryEvent", WBEM_S_NO_ERROR, u"WexleyDiscoveryEvent",
         false},
        {u"wql", u"select Status, PartNumber from E where Status = 1", WBEM_S_NO_ERROR, u"E", true},
        {u"WQL", u"SELECT * FROM E WHERE", WBEM_E_INVALID_QUERY, u"", false},
        {u"WQL", u"DELETE FROM E", WBEM_E_INVALID_QUERY, u"", false},
        {u"SQL", u"SELECT * FROM E", WBEM_E_INVALID_QUERY_TYPE, u"", false},
    };
    for (const Case& c : cases) {
        plat::wmi::WqlQuery q;
        EXPECT_EQ(plat::wmi::parse_wql(c.language, c.query, q), c.result) << plat::to_utf8(c.query);
        EXPECT_EQ(q.class_name, c.class_name);
        EXPECT_EQ(q.condition, c.condition);
    }
}

TEST(BrokerErrors, ResultsAreNamed) {
    EXPECT_EQ(plat::wmi::error_name(WBEM_E_INVALID_OBJECT_PATH), "WBEM_E_INVALID_OBJECT_PATH");
    EXPECT_EQ(plat::wmi::error_name(WBEM_E_ACCESS_DENIED), "WBEM_E_ACCESS_DENIED");
    EXPECT_EQ(plat::wmi::error_name(WBEM_E_SHUTTING_DOWN), "WBEM_E_SHUTTING_DOWN");
    EXPECT_EQ(plat::wmi::error_name(WBEM_S_NO_ERROR), "WBEM_S_NO_ERROR");
    // A code without a name comes back as its eight hexadecimal digits in upper case. The cast is
    // needed because the literal is too large for a signed 32-bit value.
    EXPECT_EQ(plat::wmi::error_name(static_cast<HRESULT>(0x8004FFFF)), "0x8004FFFF");
}

}  // namespace
