// Type information, IDispatch by table, the registry of interfaces the channel can
// marshal, and calls of typed proxies.
#include <cstring>
#include <shared_mutex>
#include <unordered_map>

#include "channel.h"
#include "platform/text.h"

namespace plat::com {

namespace {

// Describes interfaces as tables of members and uses the tables for name lookup, IDispatch calls
// and marshalling decisions. TypeInfo::Invoke turns a DISPPARAMS into VARIANTs in declaration
// order, runs the member's thunk on them and reports a failure as DISP_E_EXCEPTION.
// detail::invoke_typed goes the other way: it packs a typed call's arguments into
// IDispatch::Invoke and unpacks the result into the caller's storage. Both take types and
// directions from FuncDesc, though invoke_typed falls back on the deduced types when no
// description fits. A process-wide registry, guarded by a shared mutex, maps an IID to its
// description and proxy factory.
struct IidHash {
    std::size_t operator()(const IID& g) const noexcept {
        // An IID is 16 bytes, read as two halves; memcpy avoids assumptions about alignment. A
        // plain a ^ b would give 0 whenever the halves are equal and the same value for swapped
        // halves, so b is scaled first.
        std::uint64_t a, b;
        std::memcpy(&a, &g, 8);
        std::memcpy(&b, reinterpret_cast<const char*>(&g) + 8, 8);
        return std::hash<std::uint64_t>()(a ^ (b * 0x9E3779B97F4A7C15ull));
    }
};

// What is known of one IID. The description and the factory come from separate calls in either
// order, so one may be missing while the other is set.
struct Registered {
    ComPtr<TypeInfo> info;
    ProxyFactory factory = nullptr;
    bool proxy = false;  // register_proxy was called
};

struct InterfaceRegistry {
    // Lookups take it shared, registrations exclusively.
    std::shared_mutex mutex;
    std::unordered_map<IID, Registered, IidHash> map;
};

// Built at first use, so a registration made during static initialisation already finds it
// constructed.
InterfaceRegistry& registry() {
    static auto* r = new InterfaceRegistry;  // never destroyed: used until exit
    return *r;
}

// Interfaces that can_stub and can_proxy accept without a registry entry. is_dispatch_based
// answers false for them, IDispatch included.
bool builtin(const IID& iid) noexcept {
    return iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IClassFactory ||
           iid == IID_IConnectionPointContainer || iid == IID_IConnectionPoint ||
           iid == IID_IEnumConnections || iid == IID_IEnumConnectionPoints ||
           iid == IID_IProvideClassInfo || iid == IID_IProvideClassInfo2;
}

// Uses the length, so embedded zeros survive. The caller frees the string.
BSTR make_bstr(const std::u16string& s) {
    return SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
}

// The value of a by-value argument as the declared type: borrowed when it already has
// that type (also through a reference), converted into owned storage otherwise.
HRESULT coerce(const VARIANT& arg, VARTYPE declared, VARIANT& out, bool& owned) {
    owned = false;
    const VARIANT* src = &arg;
    // One level of VARIANT reference is unwrapped before the declared type is looked at.
    if (arg.vt == (VT_BYREF | VT_VARIANT)) {
        if (!arg.pvarVal) return DISP_E_TYPEMISMATCH;
        src = arg.pvarVal;
    }
    if (declared == VT_VARIANT) {
        out = *src;
        return S_OK;
    }
    VARIANT view;
    // The view holds the value pointed at: VT_BYREF | VT_I4 pointing at 7 becomes VT_I4 with 7. A
    // string or array in it still belongs to the caller, so owned stays false.
    if (src->vt & VT_BYREF) {
        if (FAILED(chan::byref_view(*src, view))) return DISP_E_TYPEMISMATCH;
        src = &view;
    }
    if (declared & VT_ARRAY) {
        // Arrays are passed as they are; the member checks their elements.
        if (!(src->vt & VT_ARRAY)) return DISP_E_TYPEMISMATCH;
        out = *src;
        out.vt = declared;
        return S_OK;
    }
    if (src->vt == declared) {
        out = *src;
        return S_OK;
    }
    VARIANT tmp;
    VariantInit(&tmp);
    // Converts into a temporary, so out is not written on failure. Declared VT_I2, the text "7"
    // becomes 7, while "x" ends in DISP_E_TYPEMISMATCH.
    if (FAILED(VariantChangeType(&tmp, src, 0, declared))) return DISP_E_TYPEMISMATCH;
    out = tmp;
    // The caller must now VariantClear out; in the borrowed cases above it must not.
    owned = true;
    return S_OK;
}

}  // namespace

// ---- TypeInfo -------------------------------------------------------------------------

TypeInfo::TypeInfo(TYPEKIND kind, const GUID& guid, std::u16string name, WORD flags,
                   std::u16string doc)
    : kind_(kind), guid_(guid), name_(std::move(name)), flags_(flags), doc_(std::move(doc)) {}

// Order matters: both find functions return the first match, so an earlier entry hides a later one
// with the same id and kind.
TypeInfo& TypeInfo::add(FuncDesc func) {
    funcs_.push_back(std::move(func));
    return *this;
}

// Describes a member without a thunk. It can be looked up by name or id, but Invoke answers
// E_NOTIMPL for it.
TypeInfo& TypeInfo::method(MEMBERID id, std::u16string name,
                           std::initializer_list<ParamSpec> params, std::u16string doc) {
    return add(
        make_func(id, std::move(name), params, nullptr, 0, std::move(doc), INVOKE_FUNC, nullptr));
}

// The position in the list becomes the reference handed out by GetRefTypeOfImplType, which is the
// index plus one.
TypeInfo& TypeInfo::implement(ComPtr<TypeInfo> type, INT impl_flags) {
    impls_.push_back({std::move(type), impl_flags});
    return *this;
}

// Merges the written parameter specs with the types deduced from a C++ signature, if there are
// any. With deduced types, count fixes the number of parameters: missing specs give unnamed
// parameters and surplus ones are ignored. Without them the specs alone decide.
FuncDesc TypeInfo::make_func(MEMBERID id, std::u16string name,
                             std::initializer_list<ParamSpec> params, const VARTYPE* deduced,
                             std::size_t count, std::u16string doc, INVOKEKIND kind,
                             MemberThunk thunk) {
    FuncDesc f;
    f.id = id;
    f.name = std::move(name);
    f.kind = kind;
    f.doc = std::move(doc);
    f.thunk = thunk;
    std::size_t n = deduced ? count : params.size();
    f.params.resize(n);
    auto desc = params.begin();
    for (std::size_t i = 0; i < n; ++i) {
        ParamDesc& p = f.params[i];
        ParamSpec s = desc != params.end() ? *desc++ : ParamSpec{};
        p.name = s.name ? s.name : u"";
        VARTYPE vt = s.vt;
        // With VT_I2 deduced, a declared VT_BOOL stays. With VT_BYREF | VT_I4 deduced, a declared
        // VT_I4 gives way, as it would lose the reference.
        if (deduced && deduced[i] != VT_EMPTY) {
            // A declared type may refine the C++ one (VT_BOOL for a SHORT, the element
            // of an array), never change its reference-ness.
            if (vt == VT_EMPTY || ((vt & VT_BYREF) != (deduced[i] & VT_BYREF))) vt = deduced[i];
        }
        p.vt = vt;
        // Without explicit flags a value is [in] and a reference [in, out]. A pure output or a
        // return value therefore has to be flagged in its spec.
        p.flags = s.flags ? s.flags
                          : ((vt & VT_BYREF) ? (PARAMFLAG_FIN | PARAMFLAG_FOUT) : PARAMFLAG_FIN);
    }
    return f;
}

// INVOKEKIND and the DISPATCH_ flags share their bit values, so one mask selects the kinds. A
// property's get and put can share an id and still be told apart.
const FuncDesc* TypeInfo::find(MEMBERID id, WORD dispatch_flags) const noexcept {
    for (const FuncDesc& f : funcs_)
        if (f.id == id && (f.kind & dispatch_flags)) return &f;
    return nullptr;
}

// Ignores the kind: of several members with one name the first is returned.
const FuncDesc* TypeInfo::find(std::u16string_view name) const noexcept {
    for (const FuncDesc& f : funcs_)
        if (plat::iequals16(f.name, name)) return &f;
    return nullptr;
}

HRESULT TypeInfo::GetTypeAttr(TYPEATTR** ppTypeAttr) {
    if (!ppTypeAttr) return E_POINTER;
    // Freed by ReleaseTypeAttr with the matching delete. The nothrow form turns lack of memory
    // into an HRESULT rather than an exception.
    auto* a = new (std::nothrow) TYPEATTR{};
    if (!a) return E_OUTOFMEMORY;
    a->guid = guid_;
    a->lcid = LOCALE_NEUTRAL;
    a->memidConstructor = MEMBERID_NIL;
    a->memidDestructor = MEMBERID_NIL;
    a->typekind = kind_;
    a->cFuncs = static_cast<WORD>(funcs_.size());
    a->cImplTypes = static_cast<WORD>(impls_.size());
    a->cbSizeVft = static_cast<WORD>(kind_ == TKIND_COCLASS ? 0 : 7 * sizeof(void*));
    a->cbAlignment = 8;
    a->wTypeFlags = flags_;
    a->wMajorVerNum = 1;
    *ppTypeAttr = a;
    return S_OK;
}

void TypeInfo::ReleaseTypeAttr(TYPEATTR* pTypeAttr) {
    delete pTypeAttr;
}

HRESULT TypeInfo::GetNames(MEMBERID memid, BSTR* names, UINT max, UINT* count) {
    if (!names || !count) return E_POINTER;
    *count = 0;
    // 0xF covers all four invoke kinds, so a member is found whatever its kind.
    const FuncDesc* f = find(memid, 0xF);
    if (!f) return TYPE_E_ELEMENTNOTFOUND;
    if (max == 0) return S_OK;
    names[(*count)++] = make_bstr(f->name);
    // Stops when the caller's array is full: with max 2, the member and its first parameter are
    // returned. The caller frees the strings.
    for (const ParamDesc& p : f->params) {
        if (*count == max) break;
        names[(*count)++] = make_bstr(p.name);
    }
    return S_OK;
}

HRESULT TypeInfo::GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) {
    if (!pRefType) return E_POINTER;
    if (index >= impls_.size()) return TYPE_E_ELEMENTNOTFOUND;
    *pRefType = index + 1;
    return S_OK;
}

HRESULT TypeInfo::GetImplTypeFlags(UINT index, INT* pImplTypeFlags) {
    if (!pImplTypeFlags) return E_POINTER;
    if (index >= impls_.size()) return TYPE_E_ELEMENTNOTFOUND;
    *pImplTypeFlags = impls_[index].flags;
    return S_OK;
}

HRESULT TypeInfo::GetRefTypeInfo(HREFTYPE ref, ITypeInfo** ppTInfo) {
    if (!ppTInfo) return E_POINTER;
    *ppTInfo = nullptr;
    // References start at 1, so 0 is invalid and reference 1 means impls_[0].
    if (ref == 0 || ref > impls_.size()) return TYPE_E_ELEMENTNOTFOUND;
    ITypeInfo* t = impls_[ref - 1].type.get();
    // This reference belongs to the caller.
    t->AddRef();
    *ppTInfo = t;
    return S_OK;
}

HRESULT TypeInfo::GetDocumentation(MEMBERID memid, BSTR* name, BSTR* doc, DWORD* help_context,
                                   BSTR* help_file) {
    const std::u16string* n = &name_;
    const std::u16string* d = &doc_;
    // MEMBERID_NIL asks about the type itself. Strings are allocated after the lookup, so an
    // unknown member leaves nothing to free.
    if (memid != MEMBERID_NIL) {
        const FuncDesc* f = find(memid, 0xF);
        if (!f) return TYPE_E_ELEMENTNOTFOUND;
        n = &f->name;
        d = &f->doc;
    }
    if (name) *name = make_bstr(*n);
    if (doc) *doc = make_bstr(*d);
    if (help_context) *help_context = 0;
    if (help_file) *help_file = nullptr;
    return S_OK;
}

HRESULT TypeInfo::GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) {
    if (!names || !ids) return E_POINTER;
    if (count == 0) return E_INVALIDARG;
    // Set before anything can fail, so an early return leaves DISPID_UNKNOWN in the unresolved
    // entries.
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    if (!names[0]) return E_POINTER;
    const FuncDesc* f = find(std::u16string_view(names[0]));
    if (!f) return DISP_E_UNKNOWNNAME;
    ids[0] = f->id;
    HRESULT hr = S_OK;
    for (UINT i = 1; i < count; ++i) {
        if (!names[i]) return E_POINTER;
        for (std::size_t p = 0; p < f->params.size(); ++p) {
            if (plat::iequals16(f->params[p].name, names[i])) ids[i] = static_cast<MEMBERID>(p);
        }
        // The loop goes on after an unknown parameter, so the names that do match still get their
        // ids.
        if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

// Finds the member, checks named arguments and the count, converts each argument, then calls the
// thunk with an array in declaration order. Output pointers other than params may be left out;
// result, excep and arg_err are each tested for null.
HRESULT TypeInfo::Invoke(PVOID instance, MEMBERID memid, WORD flags, DISPPARAMS* params,
                         VARIANT* result, EXCEPINFO* excep, UINT* arg_err) {
    if (!params) return E_INVALIDARG;
    if (result) VariantInit(result);
    const FuncDesc* f = find(memid, flags);
    if (!f) return DISP_E_MEMBERNOTFOUND;
    if (!f->thunk || !instance) return E_NOTIMPL;
    if (params->cNamedArgs &&
        !(params->cNamedArgs == 1 && (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) &&
          params->rgdispidNamedArgs && params->rgdispidNamedArgs[0] == DISPID_PROPERTYPUT))
        return DISP_E_NONAMEDARGS;

    const std::size_t n = f->params.size();
    std::size_t in_count = n;
    std::size_t retval = n;
    // A trailing [retval] parameter is not among the caller's arguments. With two parameters, the
    // second a return value, in_count is 1 and the thunk still receives two slots.
    if (n && (f->params[n - 1].flags & PARAMFLAG_FRETVAL)) {
        retval = n - 1;
        in_count = n - 1;
    }
    // The count must match exactly; there are no defaults for omitted arguments. It is checked
    // before rgvarg, which may be null when no arguments are due.
    if (params->cArgs != in_count) return DISP_E_BADPARAMCOUNT;
    if (in_count && !params->rgvarg) return E_INVALIDARG;

    std::vector<VARIANT> args(n);
    // Marks the slots that coerce filled with its own storage. The others borrow from the caller,
    // and clearing them would free the caller's strings or arrays.
    std::vector<bool> owned(n, false);
    VARIANT ret;
    VariantInit(&ret);
    auto cleanup = [&] {
        for (std::size_t i = 0; i < n; ++i)
            if (owned[i]) VariantClear(&args[i]);
    };
    for (std::size_t i = 0; i < in_count; ++i) {
        // rgvarg holds the last argument first.
        const UINT pos = static_cast<UINT>(in_count - 1 - i);
        const VARIANT& a = params->rgvarg[pos];
        const VARTYPE declared = f->params[i].vt;
        VariantInit(&args[i]);
        HRESULT hr = S_OK;
        // A reference is not converted, because the member writes through it: a converted copy
        // would take the output and the caller would not see it.
        if (declared & VT_BYREF) {
            VARTYPE base = declared & ~VT_BYREF;
            if (a.vt == declared || (base == VT_VARIANT && a.vt == (VT_BYREF | VT_VARIANT))) {
                args[i] = a;
            } else if ((base & VT_ARRAY) && (a.vt & VT_BYREF) && (a.vt & VT_ARRAY)) {
                args[i] = a;  // arrays: the member checks the elements
            } else {
                hr = DISP_E_TYPEMISMATCH;
            }
        } else {
            bool own = false;
            hr = coerce(a, declared, args[i], own);
            owned[i] = own;
        }
        if (FAILED(hr)) {
            cleanup();
            // Reported as the position in rgvarg, not in the declaration.
            if (arg_err) *arg_err = pos;
            return hr;
        }
    }
    if (retval < n) {
        VARTYPE base = f->params[retval].vt & ~VT_BYREF;
        // The type is set before the call, so a string or interface pointer the thunk stores is
        // released if the result is dropped. For VT_VARIANT the thunk fills the whole of ret, type
        // included.
        ret.vt = base == VT_VARIANT ? VARTYPE{VT_EMPTY} : base;
        args[retval].vt = f->params[retval].vt;
        args[retval].byref = base == VT_VARIANT   ? static_cast<void*>(&ret)
                             : base == VT_DECIMAL ? static_cast<void*>(&ret.decVal)
                                                  : static_cast<void*>(&ret.llVal);
    }
    HRESULT hr = f->thunk(instance, args.data());
    cleanup();
    if (retval < n) {
        // A DECIMAL overlaps the VARIANT's type field, so the type can be set only after the value
        // has been written.
        if ((f->params[retval].vt & ~VT_BYREF) == VT_DECIMAL) ret.vt = VT_DECIMAL;
        // A shallow copy that hands ownership to the caller, which is why ret is cleared only in
        // the other branch.
        if (SUCCEEDED(hr) && result) {
            *result = ret;
        } else {
            VariantClear(&ret);
        }
    }
    if (FAILED(hr)) {
        if (excep) {
            std::memset(excep, 0, sizeof *excep);
            excep->scode = hr;
            IErrorInfo* info = nullptr;
            // GetErrorInfo takes the thread's error object and clears it, so it is read once,
            // here. The strings go to the caller, who frees them.
            if (GetErrorInfo(0, &info) == S_OK && info) {
                info->GetSource(&excep->bstrSource);
                info->GetDescription(&excep->bstrDescription);
                info->GetHelpFile(&excep->bstrHelpFile);
                info->GetHelpContext(&excep->dwHelpContext);
                info->Release();
            }
        }
        return DISP_E_EXCEPTION;
    }
    // Success codes other than S_OK, such as S_FALSE, reach the caller unchanged.
    return hr;
}

// ---- Registry ---------------------------------------------------------------------------

void register_interface(ComPtr<TypeInfo> info) {
    if (!info) return;
    // Read before info is moved into the map below.
    const IID iid = info->guid();
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    // Replaces the description alone; a factory registered earlier for this IID stays.
    r.map[iid].info = std::move(info);
}

// Returns a borrowed pointer, null for an unknown IID. No reference is added, so the caller does
// not release it.
TypeInfo* find_interface(const IID& iid) noexcept {
    auto& r = registry();
    std::shared_lock lock(r.mutex);
    auto it = r.map.find(iid);
    return it == r.map.end() ? nullptr : it->second.info.get();
}

// Works without a description. A null factory still sets the proxy flag, which is enough for
// is_dispatch_based and can_proxy.
void register_proxy(const IID& iid, ProxyFactory factory) {
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    Registered& e = r.map[iid];
    e.factory = factory;
    e.proxy = true;
}

namespace chan {

bool is_dispatch_based(const IID& iid) noexcept {
    if (builtin(iid)) return false;
    auto& r = registry();
    std::shared_lock lock(r.mutex);
    auto it = r.map.find(iid);
    if (it == r.map.end()) return false;
    return it->second.proxy ||
           (it->second.info && (it->second.info->kind() == TKIND_DISPATCH ||
                                (it->second.info->type_flags() & TYPEFLAG_FDUAL)));
}

// Null means either an unknown IID or an entry without a factory.
ProxyFactory find_proxy_factory(const IID& iid) noexcept {
    auto& r = registry();
    std::shared_lock lock(r.mutex);
    auto it = r.map.find(iid);
    return it == r.map.end() ? nullptr : it->second.factory;
}

bool can_stub(const IID& iid) noexcept {
    return builtin(iid) || is_dispatch_based(iid);
}

// Stricter than can_stub: a dual interface registered by description alone can be stubbed but not
// proxied.
bool can_proxy(const IID& iid) noexcept {
    if (builtin(iid)) return true;
    auto& r = registry();
    std::shared_lock lock(r.mutex);
    auto it = r.map.find(iid);
    if (it == r.map.end()) return false;
    if (it->second.factory) return true;
    // Without a typed proxy only a pure dispatch interface can be offered: a dual
    // interface's vtable goes beyond IDispatch.
    if (it->second.proxy) return true;
    const TypeInfo* t = it->second.info.get();
    return t && t->kind() == TKIND_DISPATCH && !(t->type_flags() & TYPEFLAG_FDUAL);
}

}  // namespace chan

// ---- Typed proxies ------------------------------------------------------------------------

namespace detail {

// Carries a typed proxy's call over IDispatch::Invoke. args holds the raw arguments in declaration
// order, including a trailing pointer for the return value, which is filled from the VARIANT
// result after the call.
HRESULT invoke_typed(IDispatch* inner, const IID& iid, DISPID id, VARIANTARG* args,
                     std::size_t count, const VARTYPE* deduced) {
    const TypeInfo* info = find_interface(iid);
    const FuncDesc* f = info ? info->find(id, DISPATCH_METHOD | DISPATCH_PROPERTYGET) : nullptr;
    // A description with another parameter count can not be matched to args, so the deduced types
    // are used.
    if (f && f->params.size() != count) f = nullptr;

    std::size_t in_count = count;
    bool has_retval = f && count && (f->params[count - 1].flags & PARAMFLAG_FRETVAL);
    if (has_retval) in_count = count - 1;

    // Per argument: its declared type and the caller's storage. The raw value of each
    // argument sits at offset 8 of args[i]; pointers there are the caller's.
    std::vector<VARIANT> argv(in_count);
    std::vector<BSTR> in_copies;            // private copies of [in]-only BSTR* arguments
    in_copies.reserve(in_count);            // pointers into it are handed out
    std::vector<SAFEARRAY*> arrays(count);  // [in, out] arrays passed by value
    std::vector<SAFEARRAY*> locked;
    for (std::size_t i = 0; i < in_count; ++i) {
        VARTYPE vt = f ? f->params[i].vt : deduced[i];
        // The fallback flags: 3 is [in, out] for a reference, 1 is [in] for a value.
        USHORT flags = f ? f->params[i].flags : ((vt & VT_BYREF) ? 3 : 1);
        if (vt == VT_EMPTY) vt = deduced[i];
        // Filled from the back, as IDispatch expects the last argument first.
        VARIANT& v = argv[in_count - 1 - i];
        if (vt == VT_VARIANT && !(deduced[i] & VT_BYREF)) {
            v = args[i];  // a VARIANT passed by value
            continue;
        }
        VariantInit(&v);
        // Copies all eight bytes whatever the type; v.vt, set at the end, tells how many count.
        v.llVal = args[i].llVal;
        if ((vt & VT_ARRAY) && !(vt & VT_BYREF)) {
            SAFEARRAY* psa = args[i].parray;
            VARTYPE elem = VT_EMPTY;
            // The array's real element type replaces the declared one, so the receiver sees what
            // is in it.
            if (psa && SUCCEEDED(SafeArrayGetVartype(psa, &elem))) vt = VT_ARRAY | elem;
            if (psa && (flags & PARAMFLAG_FOUT)) {
                // [in, out] by value: the callee's changes come back into this array.
                arrays[i] = psa;
                // SafeArrayDestroy refuses a locked array, so the lock keeps the caller's array
                // alive while the callee holds a reference to it.
                if (SUCCEEDED(SafeArrayLock(psa))) locked.push_back(psa);
                v.vt = VT_BYREF | vt;
                v.pparray = &arrays[i];
                continue;
            }
        } else if (vt & VT_BYREF) {
            VARTYPE base = vt & ~VT_BYREF;
            bool in = flags & PARAMFLAG_FIN;
            bool out = flags & PARAMFLAG_FOUT;
            if (!v.byref) {
                for (SAFEARRAY* psa : locked) SafeArrayUnlock(psa);
                return E_POINTER;
            }
            // Cleared so that the callee does not read or free what happened to be in the caller's
            // variable.
            if (out && !in) {
                // [out]: what the pointer holds is not the caller's value yet.
                if (base == VT_BSTR) *v.pbstrVal = nullptr;
                if (base == VT_UNKNOWN || base == VT_DISPATCH) *v.ppunkVal = nullptr;
                if (base & VT_ARRAY) *v.pparray = nullptr;
                if (base == VT_VARIANT) VariantInit(v.pvarVal);
            } else if (in && !out && base == VT_BSTR) {
                // [in]: the callee must not replace the caller's string.
                BSTR copy = *v.pbstrVal
                                ? SysAllocStringByteLen(reinterpret_cast<LPCSTR>(*v.pbstrVal),
                                                        SysStringByteLen(*v.pbstrVal))
                                : nullptr;
                in_copies.push_back(copy);
                // Points the callee at the private slot. If it stores another string there, the
                // cleanup below frees that one.
                v.byref = &in_copies.back();
            }
        }
        v.vt = vt;
    }
    DISPPARAMS dp{argv.data(), nullptr, static_cast<UINT>(in_count), 0};
    VARIANT result;
    VariantInit(&result);
    EXCEPINFO excep;
    std::memset(&excep, 0, sizeof excep);
    UINT arg_err = 0;
    HRESULT hr = inner->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &dp,
                               has_retval ? &result : nullptr, &excep, &arg_err);

    // The locks must go before any SafeArrayDestroy, which fails on a locked array.
    for (SAFEARRAY* psa : locked) SafeArrayUnlock(psa);
    for (std::size_t i = 0; i < count; ++i) {
        // An [in, out] array replaced by one of another shape can not reach the caller.
        if (arrays[i] && arrays[i] != args[i].parray) SafeArrayDestroy(arrays[i]);
    }
    for (BSTR s : in_copies) SysFreeString(s);
    // Undoes the wrapping of TypeInfo::Invoke: a member that failed with E_ACCESSDENIED shows that
    // code to the typed caller, not DISP_E_EXCEPTION.
    if (hr == DISP_E_EXCEPTION && FAILED(excep.scode)) hr = excep.scode;
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
    if (has_retval) {
        VARIANT& r = args[count - 1];  // the caller's out pointer
        VARTYPE base = f->params[count - 1].vt & ~VT_BYREF;
        if (SUCCEEDED(hr) && r.byref) {
            if (base == VT_VARIANT) {
                *static_cast<VARIANT*>(r.byref) = result;
                // The caller owns the contents now. Emptying result keeps the VariantClear below
                // from freeing them.
                VariantInit(&result);
            } else if (result.vt == base ||
                       SUCCEEDED(VariantChangeType(&result, &result, 0, base))) {
                if (base == VT_DECIMAL) {
                    // This field lies over the VARIANT's type, so it still holds VT_DECIMAL and
                    // must be zeroed before the copy.
                    result.decVal.wReserved = 0;
                    std::memcpy(r.byref, &result.decVal, sizeof(DECIMAL));
                } else {
                    // A plain type copies its own size, for example 2 bytes for VT_I2, so that
                    // nothing beyond the caller's variable is written. Size 0 stands for the
                    // pointer types.
                    std::size_t n = plain_vartype_size(base);
                    std::memcpy(r.byref, &result.llVal, n ? n : sizeof(void*));
                }
                VariantInit(&result);
            } else {
                hr = DISP_E_TYPEMISMATCH;
            }
        }
        // Frees what was not handed over: a result after a failed call, a null out pointer or a
        // failed conversion.
        VariantClear(&result);
    }
    return hr;
}

}  // namespace detail

}  // namespace plat::com
