// IDispatch by table: names, argument counts and types, member results.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "test_support.h"

using namespace plat::com;
using comtest::Bstr;

namespace {

// Checks IDispatch on a table-described test object, from name lookup through calls to type
// information. SetUp registers the test interfaces, then makes the object and takes its IDispatch,
// so each test starts with a fresh obj_ and disp_. Most tests run a case table through one loop.
// They compare the HRESULT first and look at the outputs that belong to that outcome.
class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        register_test_interfaces();
        obj_ = make<TestObject>();
        disp_ = obj_.as<IDispatch>();
    }
    ComPtr<TestObject> obj_;
    ComPtr<IDispatch> disp_;
};

// Names after the first are parameters of the first, and their ids are zero-based positions.
// {"fire", "TEXT", "n"} gives {5, 1, 0}: member 5, then its second and first parameters.
TEST_F(DispatchTest, NamesResolveWithoutRegardToCase) {
    struct Case {
        std::vector<std::u16string> names;
        HRESULT hr;
        std::vector<DISPID> ids;
    };
    const Case cases[] = {
        {{u"Echo"}, S_OK, {1}},
        {{u"eCHO"}, S_OK, {1}},
        {{u"TWICE"}, S_OK, {15}},
        {{u"Nothing"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
        {{u"fire", u"TEXT", u"n"}, S_OK, {5, 1, 0}},
        {{u"Fire", u"bogus"}, DISP_E_UNKNOWNNAME, {5, DISPID_UNKNOWN}},
    };
    for (const Case& c : cases) {
        std::vector<LPOLESTR> names;
        for (auto& n : c.names) names.push_back(const_cast<LPOLESTR>(n.c_str()));
        // Filled with 99 so that an entry the call leaves untouched differs from DISPID_UNKNOWN,
        // which marks an unresolved name.
        std::vector<DISPID> ids(names.size(), 99);
        EXPECT_EQ(disp_->GetIDsOfNames(IID_NULL, names.data(), static_cast<UINT>(names.size()),
                                       LOCALE_USER_DEFAULT, ids.data()),
                  c.hr);
        EXPECT_EQ(ids, c.ids);
    }
    // The interface argument of GetIDsOfNames is reserved and has to be IID_NULL; another value is
    // refused although the name exists.
    LPOLESTR name = const_cast<LPOLESTR>(u"Echo");
    DISPID id = 0;
    EXPECT_EQ(disp_->GetIDsOfNames(IID_IUnknown, &name, 1, 0, &id), DISP_E_UNKNOWNINTERFACE);

    // An event interface's description resolves its names the same way.
    TypeInfo* events = find_interface(DIID_ITestEvents);
    // The pointer is borrowed from the registry, so the test does not release it.
    ASSERT_NE(events, nullptr);
    LPOLESTR ev = const_cast<LPOLESTR>(u"ontext");
    EXPECT_EQ(events->GetIDsOfNames(&ev, 1, &id), S_OK);
    EXPECT_EQ(id, 1);
}

// A variant built for a case table.
VARIANT var(VARTYPE vt, LONG value = 0, const char16_t* text = nullptr) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    if (vt == VT_BSTR) {
        v.bstrVal = SysAllocString(text);
    } else {
        v.lVal = value;
    }
    return v;
}

TEST_F(DispatchTest, InvokeChecksCountsAndConvertsTypes) {
    struct Case {
        const char* what;
        DISPID id;
        std::vector<VARIANT> args;  // in declaration order
        HRESULT hr;
        // Arguments lie in reverse order in rgvarg: of three, the first declared is at index 2 and
        // the last at index 0.
        UINT arg_err;  // index in rgvarg, when the call fails on an argument
        SHORT result;  // Twice's result
    };
    std::vector<Case> cases = {
        {"same type", 15, {var(VT_I2, 5)}, S_OK, 0, 10},
        {"converted from VT_I4", 15, {var(VT_I4, 21)}, S_OK, 0, 42},
        {"converted from text", 15, {var(VT_BSTR, 0, u"7")}, S_OK, 0, 14},
        {"text that is no number", 15, {var(VT_BSTR, 0, u"x")}, DISP_E_TYPEMISMATCH, 0, 0},
        {"too many arguments", 15, {var(VT_I2, 1), var(VT_I2, 2)}, DISP_E_BADPARAMCOUNT, 0, 0},
        {"too few arguments", 15, {}, DISP_E_BADPARAMCOUNT, 0, 0},
        {"unknown member", 99, {var(VT_I2, 1)}, DISP_E_MEMBERNOTFOUND, 0, 0},
        {"S_FALSE passes", 14, {var(VT_I4, S_FALSE)}, S_FALSE, 0, 0},
        {"failure as exception", 14, {var(VT_I4, E_ACCESSDENIED)}, DISP_E_EXCEPTION, 0, 0},
        // Block(gate, timeout, opened*): the last argument must be a reference.
        {"value where a reference is declared",
         11,
         {var(VT_I4, 1), var(VT_I4, 0), var(VT_I4, 0)},
         DISP_E_TYPEMISMATCH,
         0,
         0},
        {"text where a number is declared",
         11,
         {var(VT_BSTR, 0, u"one"), var(VT_I4, 0), var(VT_I4, 0)},
         DISP_E_TYPEMISMATCH,
         2,
         0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A reversed shallow copy: strings stay owned by c.args, so rgvarg must not be cleared as
        // well.
        std::vector<VARIANT> rgvarg(c.args.rbegin(), c.args.rend());
        DISPPARAMS dp{rgvarg.data(), nullptr, static_cast<UINT>(rgvarg.size()), 0};
        VARIANT result;
        VariantInit(&result);
        EXCEPINFO excep{};
        // An arbitrary start value. TypeInfo::Invoke writes the index when an argument fails to
        // convert, not for a wrong count or an unknown member, so it is compared for type
        // mismatches alone.
        UINT arg_err = 12345;
        HRESULT hr = disp_->Invoke(c.id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &dp,
                                   &result, &excep, &arg_err);
        EXPECT_EQ(hr, c.hr);
        if (hr == DISP_E_TYPEMISMATCH) {
            EXPECT_EQ(arg_err, c.arg_err);
        }
        // The member's own failure code travels in scode, while Invoke itself returns
        // DISP_E_EXCEPTION.
        if (hr == DISP_E_EXCEPTION) {
            EXPECT_EQ(excep.scode, E_ACCESSDENIED);
        }
        if (c.id == 15 && hr == S_OK) {
            EXPECT_EQ(result.vt, VT_I2);
            EXPECT_EQ(result.iVal, c.result);
        }
        VariantClear(&result);
        // Frees the strings of the table, which rgvarg merely pointed at.
        for (VARIANT& v : c.args) VariantClear(&v);
    }
}

// No argument may be named, but the value of a property put.
TEST_F(DispatchTest, OnlyThePutValueMayBeNamed) {
    struct Case {
        const char* what;
        WORD flags;
        DISPID named;
        HRESULT hr;
    };
    const Case cases[] = {
        {"an argument named on a call", DISPATCH_METHOD, 0, DISP_E_NONAMEDARGS},
        {"an argument named on a put", DISPATCH_METHOD | DISPATCH_PROPERTYPUT, 0,
         DISP_E_NONAMEDARGS},
        {"the put value named on a put", DISPATCH_METHOD | DISPATCH_PROPERTYPUT, DISPID_PROPERTYPUT,
         S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VARIANT arg = var(VT_I2, 4);
        DISPID named = c.named;
        DISPPARAMS dp{&arg, &named, 1, 1};
        VARIANT result;
        VariantInit(&result);
        // Member 15 is a method, so DISPATCH_METHOD lets the lookup find it, while the added
        // DISPATCH_PROPERTYPUT bit allows a named put value. The null excep and arg_err pointers
        // are accepted too.
        EXPECT_EQ(disp_->Invoke(15, IID_NULL, 0, c.flags, &dp, &result, nullptr, nullptr), c.hr);
        if (c.hr == S_OK) {
            EXPECT_EQ(result.vt, VT_I2);
            EXPECT_EQ(result.iVal, 8);
        }
        VariantClear(&result);
    }
}

TEST_F(DispatchTest, InvokeTakesArgumentsLastFirstAndWritesByRefOutputs) {
    Bstr text(u"t"), after;
    LONG result = -1;
    // Filled back to front: n is declared first and so sits in rgvarg[3].
    VARIANT rgvarg[4];
    for (VARIANT& v : rgvarg) VariantInit(&v);
    rgvarg[3].vt = VT_I4;  // n
    rgvarg[3].lVal = 3;
    rgvarg[2].vt = VT_BSTR;  // text
    rgvarg[2].bstrVal = text.s;
    rgvarg[1].vt = VT_BYREF | VT_BSTR;  // after
    rgvarg[1].pbstrVal = after.out();
    rgvarg[0].vt = VT_BYREF | VT_I4;  // result
    rgvarg[0].plVal = &result;
    auto sink = make<TestSink>(u"s");
    DWORD cookie = 0;
    // The sink has to be connected before the call, because the checks below read what reached it.
    ASSERT_EQ(comtest::advise(obj_->identity(), sink.get(), &cookie), S_OK);
    DISPPARAMS dp{rgvarg, nullptr, 4, 0};
    ASSERT_EQ(disp_->Invoke(5, IID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(sink->last_n(), 3);
    // "t+s" joins the text passed in with the string the sink was made with. It arrives through
    // the pointer in rgvarg[1], since by-ref arguments are handed on without a copy.
    EXPECT_EQ(after.str(), u"t+s");
    EXPECT_EQ(result, S_OK);

    // Named arguments other than a property put's are refused.
    DISPID named = 0;
    DISPPARAMS with_named{rgvarg, &named, 4, 1};
    EXPECT_EQ(
        disp_->Invoke(5, IID_NULL, 0, DISPATCH_METHOD, &with_named, nullptr, nullptr, nullptr),
        DISP_E_NONAMEDARGS);
}

TEST_F(DispatchTest, TypeInformationDescribesTheInterface) {
    UINT count = 0;
    EXPECT_EQ(disp_->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    ComPtr<ITypeInfo> ti;
    // The object offers one description, at index 0, so index 1 is already out of range.
    EXPECT_EQ(disp_->GetTypeInfo(1, 0, ti.put()), DISP_E_BADINDEX);
    ASSERT_EQ(disp_->GetTypeInfo(0, 0, ti.put()), S_OK);
    // Room for the member's name and four parameter names: names[0] is "Fire", and names[i] is
    // parameter i - 1.
    BSTR names[5] = {};
    UINT got = 0;
    ASSERT_EQ(ti->GetNames(5, names, 5, &got), S_OK);
    ASSERT_EQ(got, 5u);
    EXPECT_EQ(plat::bstr_view(names[0]), u"Fire");
    EXPECT_EQ(plat::bstr_view(names[2]), u"text");
    // GetNames allocates each string for the caller.
    for (UINT i = 0; i < got; ++i) SysFreeString(names[i]);
    // A borrowed view of the same object; ti holds the reference that keeps it alive.
    auto* ours = dynamic_cast<TypeInfo*>(ti.get());
    ASSERT_NE(ours, nullptr);
    const FuncDesc* sum = ours->find(2);
    ASSERT_NE(sum, nullptr);
    EXPECT_EQ(sum->params[0].vt, VT_ARRAY | VT_I4);
    EXPECT_EQ(sum->params[1].vt, VT_BYREF | VT_I4);
    EXPECT_EQ(sum->params[1].flags, PARAMFLAG_FOUT);
    // The return value is a declared parameter. This is why member 15 has two parameters here but
    // takes one argument in the calls above.
    EXPECT_EQ(ours->find(15)->params[1].flags, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL);
}

}  // namespace
