// The call context, the query class and the decoupled registrars.
#include <vector>

#include "wmi_test_support.h"

namespace {

using namespace wmi_test;

// EXPECT is used because ASSERT returns without a value and cannot stand in a function that
// returns one. A failed creation is therefore recorded, and the caller goes on with the pointer as
// it is.
template <class I>
ComPtr<I> Create(const CLSID& clsid) {
    ComPtr<I> p;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, plat::com::iid_of<I>(),
                               p.put_void()),
              S_OK);
    return p;
}

using Context = ComThread;

// One name is set, cloned, replaced and deleted under different spellings, which must all reach
// the same entry.
TEST_F(Context, NamedValues) {
    auto ctx = Create<IWbemContext>(CLSID_WbemContext);
    Var y = Var::Str(u"Y");
    ASSERT_EQ(ctx->SetValue(u"IsMethodInvoke", 0, &y), WBEM_S_NO_ERROR);
    Var got;
    ASSERT_EQ(ctx->GetValue(u"ismethodinvoke", 0, &got), WBEM_S_NO_ERROR);
    EXPECT_EQ(got.text(), u"Y");
    Var missing;
    EXPECT_EQ(ctx->GetValue(u"Other", 0, &missing), WBEM_E_NOT_FOUND);
    EXPECT_EQ(missing.v.vt, VT_EMPTY);
    ComPtr<IWbemContext> copy;
    // The clone is made before the value is replaced, so that the two can differ: the copy keeps
    // "Y" while the source turns to 5.
    ASSERT_EQ(ctx->Clone(copy.put()), WBEM_S_NO_ERROR);
    Var n = Typed(VT_I4, 5);
    ASSERT_EQ(ctx->SetValue(u"ISMETHODINVOKE", 0, &n), WBEM_S_NO_ERROR);  // replaces
    Var fromCopy, replaced;
    copy->GetValue(u"IsMethodInvoke", 0, &fromCopy);
    ctx->GetValue(u"IsMethodInvoke", 0, &replaced);
    EXPECT_EQ(fromCopy.text(), u"Y");
    EXPECT_EQ(replaced.v.lVal, 5);
    SAFEARRAY* names = nullptr;
    ASSERT_EQ(ctx->GetNames(0, &names), WBEM_S_NO_ERROR);
    LONG upper = -1;
    SafeArrayGetUBound(names, 1, &upper);
    // An upper bound of 0 means one element. The second SetValue, in capitals, replaced the entry
    // and did not add another.
    EXPECT_EQ(upper, 0);
    // GetNames hands the array over to the caller, who has to destroy it.
    SafeArrayDestroy(names);
    ctx->DeleteValue(u"IsMethodInvoke", 0);
    EXPECT_EQ(ctx->GetValue(u"IsMethodInvoke", 0, &missing), WBEM_E_NOT_FOUND);
    copy->DeleteAll();
    EXPECT_EQ(copy->GetValue(u"IsMethodInvoke", 0, &missing), WBEM_E_NOT_FOUND);
}

using Query = ComThread;

// Language and text are judged apart: a good text under "SQL" gives the query-type error, a faulty
// text under "WQL" the query error. The language is matched without regard to case.
TEST_F(Query, ParsesWql) {
    auto q = Create<IWbemQuery>(CLSID_WbemQuery);
    struct Case {
        const char16_t* lang;
        const char16_t* text;
        HRESULT expected;
    } cases[] = {
        {u"WQL", u"select * from WexleyDiscoveryEvent", WBEM_S_NO_ERROR},
        {u"wql", u"SELECT PartNumber, Status FROM WexleyFirmwareUpdateEvent WHERE Type = 1",
         WBEM_S_NO_ERROR},
        {u"SQL", u"select * from X", WBEM_E_INVALID_QUERY_TYPE},
        {u"WQL", u"select from X", WBEM_E_INVALID_QUERY},
        {u"WQL", u"select * X", WBEM_E_INVALID_QUERY},
        {u"WQL", u"select * from X WHERE", WBEM_E_INVALID_QUERY},
        {u"WQL", u"select * from X trailing", WBEM_E_INVALID_QUERY},
        {u"WQL", u"select a,, b from X", WBEM_E_INVALID_QUERY},
        {u"WQL", u"", WBEM_E_INVALID_QUERY},
    };
    for (const Case& c : cases) EXPECT_EQ(q->Parse(c.lang, c.text, 0), c.expected);
    // A null language is a bad argument, unlike the empty text in the table, which counts as a bad
    // query.
    EXPECT_EQ(q->Parse(nullptr, u"select * from X", 0), WBEM_E_INVALID_PARAMETER);
    EXPECT_EQ(q->Empty(), WBEM_S_NO_ERROR);
}

// A provider object that counts its references.
struct Provider final : IUnknown {
    // Starts at 1 for the test's own hold. Release only counts and deletes nothing, so the object
    // can live on the stack and be read after others have let go.
    int refs = 1;
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        *ppv = riid == IID_IUnknown ? this : nullptr;
        // The out pointer is already null at this point, and a refused interface adds no
        // reference.
        if (!*ppv) return E_NOINTERFACE;
        ++refs;
        return S_OK;
    }
    ULONG AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG Release() override { return static_cast<ULONG>(--refs); }
};

using Registrars = ComThread;

// A registrar holds one reference to the provider from a successful Register until UnRegister or
// its own end. The count is followed through both ways out.
TEST_F(Registrars, RegistrationsHoldTheirProviders) {
    Provider provider;
    auto reg = Create<IWbemDecoupledRegistrar>(CLSID_WbemDecoupledRegistrar);
    auto basic = Create<IWbemDecoupledBasicEventProvider>(CLSID_WbemDecoupledBasicEventProvider);
    // This registrar needs an object; the basic event provider below may register without one.
    EXPECT_EQ(reg->Register(0, nullptr, nullptr, nullptr, u"root\\cimv2", u"Prov", nullptr),
              WBEM_E_INVALID_PARAMETER);
    EXPECT_EQ(reg->Register(0, nullptr, nullptr, nullptr, nullptr, u"Prov", &provider),
              WBEM_E_INVALID_PARAMETER);
    ASSERT_EQ(reg->Register(0, nullptr, nullptr, nullptr, u"root\\cimv2", u"Prov", &provider),
              WBEM_S_NO_ERROR);
    // One reference is the test's own, the other belongs to the registration. The two refused
    // calls before it must have added none.
    EXPECT_EQ(provider.refs, 2);
    // The name is new, so the refusal comes from the registrar, which already has a registration.
    EXPECT_EQ(reg->Register(0, nullptr, nullptr, nullptr, u"root\\cimv2", u"Other", &provider),
              WBEM_E_FAILED);
    // The basic event provider registers the same name without an object.
    ASSERT_EQ(basic->Register(0, nullptr, nullptr, nullptr, u"root\\cimv2", u"Prov", nullptr),
              WBEM_S_NO_ERROR);
    // Two registrations now share this name, one of them without an object. The lookup must return
    // the provider, whatever the case of the letters.
    EXPECT_EQ(plat::wmi::find_registration(u"ROOT\\CIMV2", u"prov").get(), &provider);
    EXPECT_EQ(plat::wmi::registrations().size(), 2u);
    auto second = Create<IWbemDecoupledRegistrar>(CLSID_WbemDecoupledRegistrar);
    // "PROV" equals "Prov" here, so another registrar cannot take the name. The refusal must leave
    // second free to register later in the test.
    EXPECT_EQ(second->Register(0, nullptr, nullptr, nullptr, u"root\\cimv2", u"PROV", &provider),
              WBEM_E_ALREADY_EXISTS);

    ASSERT_EQ(reg->UnRegister(), WBEM_S_NO_ERROR);
    EXPECT_EQ(provider.refs, 1);
    // The entry of the basic event provider still stands under this name, but it has no object to
    // give.
    EXPECT_FALSE(plat::wmi::find_registration(u"root\\cimv2", u"Prov"));
    EXPECT_EQ(reg->UnRegister(), WBEM_E_FAILED);
    ASSERT_EQ(basic->UnRegister(), WBEM_S_NO_ERROR);
    EXPECT_TRUE(plat::wmi::registrations().empty());

    // A registrar that goes ends its registration.
    ASSERT_EQ(second->Register(0, nullptr, nullptr, nullptr, u"root\\cimv2", u"Prov", &provider),
              WBEM_S_NO_ERROR);
    EXPECT_EQ(provider.refs, 2);
    second.reset();
    EXPECT_EQ(provider.refs, 1);
    EXPECT_TRUE(plat::wmi::registrations().empty());
}

}  // namespace
