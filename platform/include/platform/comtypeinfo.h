// Type information for dual and dispatch interfaces with fixed DISPIDs, and IDispatch
// implemented by table from it: GetIDsOfNames resolves names without regard to case,
// Invoke checks the argument count and types (converting by-value arguments to the
// declared types) and calls the member.
//
//   auto info = plat::com::make<plat::com::TypeInfo>(TKIND_DISPATCH, IID_ITest, u"ITest",
//                                                      TYPEFLAG_FDUAL);
//   info->method<&ITest::Echo>(1, u"Echo", {{u"text"}, {u"result"}})
//       .method<&ITest::Sum>(2, u"Sum", {{u"values", VT_ARRAY | VT_I4}, {u"total"}});
//   plat::com::register_interface(info);
//   class Test : public plat::com::Object<Test, plat::com::DispatchImpl<ITest>> { ... };
#pragma once

#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/comobject.h"

namespace plat::com {

// ---- Variant types of C++ parameter types ------------------------------------
namespace detail {
template <class T>
struct vt_of {
    static constexpr VARTYPE value = VT_EMPTY;  // no automatic type: give it explicitly
};
// clang-format off
template <> struct vt_of<SHORT> { static constexpr VARTYPE value = VT_I2; };
template <> struct vt_of<USHORT> { static constexpr VARTYPE value = VT_UI2; };
template <> struct vt_of<LONG> { static constexpr VARTYPE value = VT_I4; };
template <> struct vt_of<ULONG> { static constexpr VARTYPE value = VT_UI4; };
template <> struct vt_of<LONGLONG> { static constexpr VARTYPE value = VT_I8; };
template <> struct vt_of<ULONGLONG> { static constexpr VARTYPE value = VT_UI8; };
template <> struct vt_of<BYTE> { static constexpr VARTYPE value = VT_UI1; };
template <> struct vt_of<CHAR> { static constexpr VARTYPE value = VT_I1; };
template <> struct vt_of<FLOAT> { static constexpr VARTYPE value = VT_R4; };
template <> struct vt_of<DOUBLE> { static constexpr VARTYPE value = VT_R8; };
template <> struct vt_of<CY> { static constexpr VARTYPE value = VT_CY; };
template <> struct vt_of<BSTR> { static constexpr VARTYPE value = VT_BSTR; };
template <> struct vt_of<IUnknown*> { static constexpr VARTYPE value = VT_UNKNOWN; };
template <> struct vt_of<IDispatch*> { static constexpr VARTYPE value = VT_DISPATCH; };
template <> struct vt_of<SAFEARRAY*> { static constexpr VARTYPE value = VT_ARRAY | VT_VARIANT; };
template <> struct vt_of<VARIANT> { static constexpr VARTYPE value = VT_VARIANT; };
// clang-format on
template <class T>
struct vt_of<T*> {
    static constexpr VARTYPE value =
        vt_of<T>::value == VT_EMPTY ? VT_EMPTY : (VT_BYREF | vt_of<T>::value);
};

// The value of a variant as the C++ parameter type T. Scalars and pointers sit at
// offset 8 whatever their variant type, so a declared VT_BOOL reads as SHORT alike.
template <class T>
T arg_from(VARIANTARG& v) noexcept {
    if constexpr (std::is_same_v<T, VARIANT>) {
        return v;
    } else {
        static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 8);
        T t;
        std::memcpy(&t, &v.llVal, sizeof(T));
        return t;
    }
}

// What a member function pointer declares: its interface, parameter types and a thunk
// that calls it with arguments taken from variants.
template <auto M>
struct member_traits;
template <class I, class... A, HRESULT (I::*M)(A...)>
struct member_traits<M> {
    using interface_type = I;
    static constexpr std::size_t arity = sizeof...(A);
    static constexpr VARTYPE types[arity + 1] = {vt_of<A>::value..., VT_EMPTY};
    static HRESULT thunk(void* instance, VARIANTARG* args) {
        return call(instance, args, std::index_sequence_for<A...>{});
    }
    template <std::size_t... N>
    static HRESULT call(void* instance, VARIANTARG* args, std::index_sequence<N...>) {
        return (static_cast<I*>(instance)->*M)(arg_from<A>(args[N])...);
    }
};
}  // namespace detail

// ---- Type information --------------------------------------------------------
struct ParamDesc {
    std::u16string name;
    VARTYPE vt = VT_EMPTY;  // VT_BYREF for pointers, VT_ARRAY | element for arrays
    USHORT flags = PARAMFLAG_FIN;
};

// Calls the member on instance with every argument in declaration order, each already
// of its declared type (a retval parameter points at the result).
using MemberThunk = HRESULT (*)(void* instance, VARIANTARG* args);

struct FuncDesc {
    MEMBERID id = DISPID_UNKNOWN;
    std::u16string name;
    INVOKEKIND kind = INVOKE_FUNC;
    std::vector<ParamDesc> params;
    std::u16string doc;
    MemberThunk thunk = nullptr;  // null: the member can not be called through Invoke
};

// A parameter as written in a declaration: the type is taken from the C++ parameter
// when vt is VT_EMPTY, the flags are [in] for values and [in, out] for pointers when
// flags is 0.
struct ParamSpec {
    const char16_t* name = u"";
    VARTYPE vt = VT_EMPTY;
    USHORT flags = 0;
};

class TypeInfo final : public Object<TypeInfo, ITypeInfo> {
public:
    struct ImplType {
        ComPtr<TypeInfo> type;
        INT flags = 0;
    };

    TypeInfo(TYPEKIND kind, const GUID& guid, std::u16string name, WORD flags = 0,
             std::u16string doc = {});

    // ---- building (before the description is shared) --------------------------
    TypeInfo& add(FuncDesc func);
    // A member of a dispatch interface, without code (events: the sink implements it).
    TypeInfo& method(MEMBERID id, std::u16string name, std::initializer_list<ParamSpec> params,
                     std::u16string doc = {});
    // A member implemented by the C++ member function M of the interface.
    template <auto M>
    TypeInfo& method(MEMBERID id, std::u16string name, std::initializer_list<ParamSpec> params,
                     std::u16string doc = {}, INVOKEKIND kind = INVOKE_FUNC) {
        using T = detail::member_traits<M>;
        return add(make_func(id, std::move(name), params, T::types, T::arity, std::move(doc), kind,
                             &T::thunk));
    }
    // An interface of a class (TKIND_COCLASS).
    TypeInfo& implement(ComPtr<TypeInfo> type, INT impl_flags = 0);

    // ---- reading --------------------------------------------------------------
    TYPEKIND kind() const noexcept { return kind_; }
    const GUID& guid() const noexcept { return guid_; }
    const std::u16string& name() const noexcept { return name_; }
    const std::u16string& doc() const noexcept { return doc_; }
    WORD type_flags() const noexcept { return flags_; }
    const std::vector<FuncDesc>& funcs() const noexcept { return funcs_; }
    const std::vector<ImplType>& impl_types() const noexcept { return impls_; }
    // The member with this id callable with these DISPATCH_ flags; null when none.
    const FuncDesc* find(MEMBERID id, WORD dispatch_flags = DISPATCH_METHOD) const noexcept;
    // By name, without regard to case.
    const FuncDesc* find(std::u16string_view name) const noexcept;

    // ---- ITypeInfo --------------------------------------------------------------
    HRESULT GetTypeAttr(TYPEATTR** ppTypeAttr) override;
    HRESULT GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) override;
    HRESULT GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) override;
    HRESULT GetImplTypeFlags(UINT index, INT* pImplTypeFlags) override;
    HRESULT GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) override;
    // DISP_E_MEMBERNOTFOUND (no such member), DISP_E_NONAMEDARGS (named arguments but
    // a property put's one), DISP_E_BADPARAMCOUNT, DISP_E_TYPEMISMATCH with *puArgErr
    // the argument's index in rgvarg, DISP_E_EXCEPTION with scode = the member's
    // failure; a success of the member (S_FALSE too) is returned as it is.
    HRESULT Invoke(PVOID pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams,
                   VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;
    HRESULT GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString,
                             DWORD* pdwHelpContext, BSTR* pBstrHelpFile) override;
    HRESULT GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) override;
    void ReleaseTypeAttr(TYPEATTR* pTypeAttr) override;

private:
    static FuncDesc make_func(MEMBERID id, std::u16string name,
                              std::initializer_list<ParamSpec> specs, const VARTYPE* deduced,
                              std::size_t count, std::u16string doc, INVOKEKIND kind,
                              MemberThunk thunk);

    TYPEKIND kind_;
    GUID guid_;
    std::u16string name_;
    WORD flags_;
    std::u16string doc_;
    std::vector<FuncDesc> funcs_;
    std::vector<ImplType> impls_;
};

// ---- Registered interfaces ---------------------------------------------------
// Makes an interface's description known to the process: the channel then marshals
// it through IDispatch (both sides of a connection register the interfaces they use),
// DispatchImpl serves it, and typed proxies read their parameter types from it.
void register_interface(ComPtr<TypeInfo> info);
// The registered description of iid, or null.
TypeInfo* find_interface(const IID& iid) noexcept;

// ---- IDispatch by table ------------------------------------------------------
// IDispatch of the dual interface Itf from its registered description.
template <class Itf>
class DispatchImpl : public Itf {
public:
    using interface_type = Itf;

    HRESULT GetTypeInfoCount(UINT* pctinfo) override {
        if (!pctinfo) return E_POINTER;
        *pctinfo = info() ? 1 : 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT index, LCID, ITypeInfo** ppTInfo) override {
        if (!ppTInfo) return E_POINTER;
        *ppTInfo = nullptr;
        if (index != 0) return DISP_E_BADINDEX;
        TypeInfo* ti = info();
        if (!ti) return TYPE_E_ELEMENTNOTFOUND;
        ti->AddRef();
        *ppTInfo = ti;
        return S_OK;
    }
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        TypeInfo* ti = info();
        return ti ? ti->GetIDsOfNames(names, count, ids) : E_NOTIMPL;
    }
    HRESULT Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excep, UINT* arg_err) override {
        if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        TypeInfo* ti = info();
        if (!ti) return E_NOTIMPL;
        return ti->Invoke(static_cast<Itf*>(this), id, flags, params, result, excep, arg_err);
    }

protected:
    ~DispatchImpl() = default;

private:
    static TypeInfo* info() noexcept { return find_interface(iid_of<Itf>()); }
};

}  // namespace plat::com
