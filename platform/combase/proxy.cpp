// Proxies: the client side of every marshalled interface. Each interface of a remote
// object is a part of the object's one proxy, which is its identity and holds the
// references the peer counted for it.
#include <cstring>

#include "channel.h"

namespace plat::com::chan {

namespace {

// Answered only by proxies of this layer, to find the proxy behind an interface.
// {5C1D7C4A-3E0B-4D2F-9A61-7B0E44C2A915}
constexpr IID IID_ProxyManager{
    0x5C1D7C4A, 0x3E0B, 0x4D2F, {0x9A, 0x61, 0x7B, 0x0E, 0x44, 0xC2, 0xA9, 0x15}};

constexpr ULONG kMaxFetch = 1024;

// Common part of every proxy interface: IUnknown goes to the proxy, calls go to the
// peer for the interface the part stands for.
template <class I>
class Part : public I, public ProxyPart {
public:
    Part(ProxyManager* m, const IID& iid) noexcept : m_(m), iid_(iid) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        return m_->QueryInterface(riid, ppv);
    }
    ULONG AddRef() override { return m_->AddRef(); }
    ULONG Release() override { return m_->Release(); }
    void* pointer() noexcept override { return static_cast<I*>(this); }

protected:
    Connection& conn() const noexcept { return m_->connection(); }
    // Sends the call; on success hr is the callee's result and r reads its outputs.
    HRESULT call(Op op, Writer& w, HRESULT& hr, std::unique_ptr<Reader>& r) {
        Message reply;
        HRESULT t = m_->call(iid_, op, w, hr, reply);
        if (FAILED(t)) return t;
        r = std::make_unique<Reader>(&conn(), std::move(reply));
        return S_OK;
    }
    // A call without outputs.
    HRESULT simple(Op op, Writer& w) {
        return get(op, w, [](Reader&) { return S_OK; });
    }
    // A call with outputs: read takes them from the reply when the callee succeeded.
    template <class Read>
    HRESULT get(Op op, Writer& w, Read read) {
        HRESULT hr = S_OK;
        std::unique_ptr<Reader> r;
        HRESULT t = call(op, w, hr, r);
        if (FAILED(t)) return t;
        if (FAILED(hr)) return hr;
        HRESULT o = read(*r);
        return FAILED(o) ? o : hr;
    }
    // A call whose only output is a 32-bit value.
    HRESULT get_u32(Op op, Writer& w, std::uint32_t& out) {
        return get(op, w, [&](Reader& r) { return r.u32(out) ? S_OK : RPC_E_INVALID_DATA; });
    }
    // A call whose only output is a GUID.
    HRESULT get_guid(Op op, Writer& w, GUID& out) {
        return get(op, w, [&](Reader& r) { return r.guid(out) ? S_OK : RPC_E_INVALID_DATA; });
    }
    // A call whose only output is an interface pointer.
    HRESULT get_object(Op op, Writer& w, void** out) {
        if (!out) return E_POINTER;
        *out = nullptr;
        return get(op, w, [&](Reader& r) { return r.object(out); });
    }
    // A call whose only output is type information.
    HRESULT get_type_info(Op op, Writer& w, ITypeInfo** out) {
        if (!out) return E_POINTER;
        *out = nullptr;
        return get(op, w, [&](Reader& r) {
            ComPtr<TypeInfo> ti;
            HRESULT o = r.type_info(ti);
            if (SUCCEEDED(o)) *out = ti.detach();
            return o;
        });
    }

    ProxyManager* m_;
    IID iid_;
};

// ---- IDispatch -----------------------------------------------------------------------

bool same_shape(SAFEARRAY* a, SAFEARRAY* b) {
    VARTYPE va = VT_EMPTY, vb = VT_EMPTY;
    if (a->cDims != b->cDims || FAILED(SafeArrayGetVartype(a, &va)) ||
        FAILED(SafeArrayGetVartype(b, &vb)) || va != vb)
        return false;
    for (USHORT i = 0; i < a->cDims; ++i) {
        if (a->rgsabound[i].cElements != b->rgsabound[i].cElements ||
            a->rgsabound[i].lLbound != b->rgsabound[i].lLbound)
            return false;
    }
    return true;
}

// Stores the value the callee left in a by-ref argument into the caller's storage,
// freeing what the storage held ([in, out] semantics). An array of the same shape is
// updated in place, so that the caller's array stays the same object.
HRESULT write_back(VARIANT& arg, VARIANT& value) {
    VARTYPE base = arg.vt & ~VT_BYREF;
    if (base == VT_VARIANT) {
        VariantClear(arg.pvarVal);
        *arg.pvarVal = value;
        return S_OK;
    }
    if (value.vt != base) {
        VariantClear(&value);
        return RPC_E_INVALID_DATA;
    }
    if (base & VT_ARRAY) {
        SAFEARRAY* old = *arg.pparray;
        if (old && value.parray && same_shape(old, value.parray) &&
            SUCCEEDED(SafeArrayCopyData(value.parray, old))) {
            SafeArrayDestroy(value.parray);
            return S_OK;
        }
        if (old) SafeArrayDestroy(old);  // a locked array stays its owner's
        *arg.pparray = value.parray;
        return S_OK;
    }
    switch (base) {
        case VT_BSTR:
            SysFreeString(*arg.pbstrVal);
            *arg.pbstrVal = value.bstrVal;
            return S_OK;
        case VT_UNKNOWN:
        case VT_DISPATCH:
            if (*arg.ppunkVal) (*arg.ppunkVal)->Release();
            *arg.ppunkVal = value.punkVal;
            return S_OK;
        case VT_DECIMAL:
            value.decVal.wReserved = 0;
            *arg.pdecVal = value.decVal;
            return S_OK;
        default:
            std::memcpy(arg.byref, &value.llVal, plain_vartype_size(base));
            return S_OK;
    }
}

class DispatchPart : public Part<IDispatch> {
public:
    using Part::Part;

    HRESULT GetTypeInfoCount(UINT* pctinfo) override {
        if (!pctinfo) return E_POINTER;
        Writer w(&conn());
        return get_u32(Op::DispGetTypeInfoCount, w, *pctinfo);
    }

    HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** ppTInfo) override {
        Writer w(&conn());
        w.u32(index);
        w.u32(lcid);
        return get_type_info(Op::DispGetTypeInfo, w, ppTInfo);
    }

    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                          DISPID* ids) override {
        if (!ids || (count && !names)) return E_POINTER;
        if (count > kMaxFetch) return E_INVALIDARG;
        Writer w(&conn());
        w.guid(riid);
        w.u32(count);
        for (UINT i = 0; i < count; ++i) {
            if (!names[i]) return E_POINTER;
            w.text(std::u16string_view(names[i]));
        }
        w.u32(lcid);
        HRESULT hr = S_OK;
        std::unique_ptr<Reader> r;
        HRESULT t = call(Op::DispGetIDsOfNames, w, hr, r);
        if (FAILED(t)) return t;
        for (UINT i = 0; i < count; ++i) {
            if (!r->i32(ids[i])) return RPC_E_INVALID_DATA;
        }
        return hr;
    }

    HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* excep, UINT* arg_err) override {
        if (params && ((params->cArgs && !params->rgvarg) ||
                       (params->cNamedArgs && !params->rgdispidNamedArgs) ||
                       params->cNamedArgs > params->cArgs))
            return E_INVALIDARG;
        Writer w(&conn());
        w.i32(id);
        w.guid(riid);
        w.u32(lcid);
        w.u16(flags);
        w.u8(params ? 1 : 0);
        if (params) {
            w.u32(params->cArgs);
            for (UINT i = 0; i < params->cArgs; ++i) {
                const VARIANT& a = params->rgvarg[i];
                w.u16(a.vt);
                HRESULT hr;
                if (a.vt & VT_BYREF) {
                    VARIANT view;
                    hr = byref_view(a, view);
                    if (SUCCEEDED(hr)) hr = w.variant(view);
                } else {
                    hr = w.variant(a);
                }
                if (FAILED(hr)) return hr;
            }
            w.u32(params->cNamedArgs);
            for (UINT i = 0; i < params->cNamedArgs; ++i) w.i32(params->rgdispidNamedArgs[i]);
        }
        w.u8(result ? 1 : 0);
        w.u8(excep ? 1 : 0);
        w.u8(arg_err ? 1 : 0);
        if (result) VariantInit(result);

        HRESULT hr = S_OK;
        std::unique_ptr<Reader> r;
        HRESULT t = call(Op::DispInvoke, w, hr, r);
        if (FAILED(t)) return t;
        // Refused before the object was called (no such object any more): no outputs.
        if (FAILED(hr) && r->remaining() == 0) return hr;
        // Outputs: each by-ref argument (unchanged or its new value), then the result,
        // the exception and the argument index that were asked for.
        HRESULT bad = S_OK;
        if (params) {
            for (UINT i = 0; i < params->cArgs && SUCCEEDED(bad); ++i) {
                VARIANT& a = params->rgvarg[i];
                if (!(a.vt & VT_BYREF)) continue;
                std::uint8_t changed = 0;
                if (!r->u8(changed)) {
                    bad = RPC_E_INVALID_DATA;
                } else if (changed) {
                    VARIANT v;
                    bad = r->variant(v);
                    if (SUCCEEDED(bad)) bad = write_back(a, v);
                }
            }
        }
        if (SUCCEEDED(bad) && result) bad = r->variant(*result);
        if (SUCCEEDED(bad) && excep && !r->excep_info(*excep)) bad = RPC_E_INVALID_DATA;
        if (SUCCEEDED(bad) && arg_err) {
            std::uint32_t v = 0;
            if (r->u32(v)) {
                *arg_err = v;
            } else {
                bad = RPC_E_INVALID_DATA;
            }
        }
        return FAILED(bad) ? bad : hr;
    }
};

// A typed proxy over its own dispatch part for the dual interface.
class TypedPart : public ProxyPart {
public:
    TypedPart(std::unique_ptr<DispatchPart> inner, ProxyFactory factory)
        : inner_(std::move(inner)), typed_(factory(inner_.get())) {}
    void* pointer() noexcept override { return typed_->interface_pointer(); }

private:
    std::unique_ptr<DispatchPart> inner_;
    std::unique_ptr<DispatchProxyBase> typed_;
};

// ---- IClassFactory -----------------------------------------------------------------

class ClassFactoryPart : public Part<IClassFactory> {
public:
    using Part::Part;
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        if (!can_proxy(riid)) return E_NOINTERFACE;
        Writer w(&conn());
        w.guid(riid);
        return get_object(Op::CfCreateInstance, w, ppv);
    }
    HRESULT LockServer(BOOL lock) override {
        Writer w(&conn());
        w.u8(lock ? 1 : 0);
        return simple(Op::CfLockServer, w);
    }
};

// ---- Connection points ---------------------------------------------------------------

class ContainerPart : public Part<IConnectionPointContainer> {
public:
    using Part::Part;
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override {
        Writer w(&conn());
        return get_object(Op::CpcEnumConnectionPoints, w, reinterpret_cast<void**>(ppEnum));
    }
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override {
        Writer w(&conn());
        w.guid(riid);
        return get_object(Op::CpcFindConnectionPoint, w, reinterpret_cast<void**>(ppCP));
    }
};

class PointPart : public Part<IConnectionPoint> {
public:
    using Part::Part;
    HRESULT GetConnectionInterface(IID* piid) override {
        if (!piid) return E_POINTER;
        Writer w(&conn());
        return get_guid(Op::CpGetConnectionInterface, w, *piid);
    }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override {
        Writer w(&conn());
        return get_object(Op::CpGetConnectionPointContainer, w, reinterpret_cast<void**>(ppCPC));
    }
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override {
        if (!cookie) return E_POINTER;
        *cookie = 0;
        if (!sink) return E_POINTER;
        Writer w(&conn());
        HRESULT o = w.object(sink, IID_IUnknown);
        if (FAILED(o)) return o;
        return get_u32(Op::CpAdvise, w, *cookie);
    }
    HRESULT Unadvise(DWORD cookie) override {
        Writer w(&conn());
        w.u32(cookie);
        return simple(Op::CpUnadvise, w);
    }
    HRESULT EnumConnections(IEnumConnections** ppEnum) override {
        Writer w(&conn());
        return get_object(Op::CpEnumConnections, w, reinterpret_cast<void**>(ppEnum));
    }
};

// Reads one item an enumerator's Next returned.
HRESULT read_item(Reader& r, CONNECTDATA& cd) {
    HRESULT o = r.object(reinterpret_cast<void**>(&cd.pUnk));
    if (FAILED(o)) return o;
    return r.u32(cd.dwCookie) ? S_OK : RPC_E_INVALID_DATA;
}
HRESULT read_item(Reader& r, IConnectionPoint*& point) {
    return r.object(reinterpret_cast<void**>(&point));
}

// An enumerator of Items; Next fetches in rounds of at most kMaxFetch items.
template <class I, class Item, EnumOps Ops>
class EnumPart : public Part<I> {
public:
    using Part<I>::Part;
    HRESULT Next(ULONG count, Item* items, ULONG* fetched) override {
        if (!items || (count > 1 && !fetched)) return E_POINTER;
        if (fetched) *fetched = 0;
        ULONG done = 0;
        HRESULT hr = S_OK;
        while (done < count) {
            ULONG ask = std::min(count - done, kMaxFetch);
            Writer w(&this->conn());
            w.u32(ask);
            std::unique_ptr<Reader> r;
            HRESULT t = this->call(Ops.next, w, hr, r);
            if (FAILED(t)) return t;
            if (FAILED(hr)) return hr;
            std::uint32_t got = 0;
            if (!r->u32(got) || got > ask) return RPC_E_INVALID_DATA;
            for (std::uint32_t i = 0; i < got; ++i) {
                HRESULT o = read_item(*r, items[done + i]);
                if (FAILED(o)) return o;
                if (fetched) *fetched = done + i + 1;
            }
            done += got;
            if (got < ask) break;
        }
        return done == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count) override {
        Writer w(&this->conn());
        w.u32(count);
        return this->simple(Ops.skip, w);
    }
    HRESULT Reset() override {
        Writer w(&this->conn());
        return this->simple(Ops.reset, w);
    }
    HRESULT Clone(I** ppEnum) override {
        Writer w(&this->conn());
        return this->get_object(Ops.clone, w, reinterpret_cast<void**>(ppEnum));
    }
};

using EnumConnectionsPart = EnumPart<IEnumConnections, CONNECTDATA, kConnectionsOps>;
using EnumPointsPart = EnumPart<IEnumConnectionPoints, IConnectionPoint*, kPointsOps>;

// ---- IProvideClassInfo(2) ------------------------------------------------------------

class ClassInfoPart : public Part<IProvideClassInfo2> {
public:
    using Part::Part;
    HRESULT GetClassInfo(ITypeInfo** ppTI) override {
        Writer w(&conn());
        return get_type_info(Op::PciGetClassInfo, w, ppTI);
    }
    HRESULT GetGUID(DWORD kind, GUID* pGUID) override {
        if (!pGUID) return E_POINTER;
        *pGUID = GUID_NULL;
        Writer w(&conn());
        w.u32(kind);
        return get_guid(Op::Pci2GetGUID, w, *pGUID);
    }
};

}  // namespace

// ---- ProxyManager ----------------------------------------------------------------------

ProxyManager::ProxyManager(std::shared_ptr<Connection> conn, std::uint64_t id) noexcept
    : conn_(std::move(conn)), id_(id) {
    g_imported.fetch_add(1);
}

ProxyManager::~ProxyManager() {
    g_imported.fetch_sub(1);
}

ULONG ProxyManager::AddRef() {
    return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
}

ULONG ProxyManager::Release() {
    ULONG n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) {
        conn_->proxy_released(this);
        delete this;
    }
    return n;
}

bool ProxyManager::try_add_ref() noexcept {
    ULONG n = refs_.load(std::memory_order_relaxed);
    while (n != 0) {
        if (refs_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
    }
    return false;
}

HRESULT ProxyManager::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_ProxyManager) {
        AddRef();
        *ppv = static_cast<IUnknown*>(this);
        return S_OK;
    }
    return get_interface(riid, false, ppv);
}

HRESULT ProxyManager::get_interface(const IID& iid, bool known_remote, void** out) {
    *out = nullptr;
    if (iid == IID_IUnknown) {
        AddRef();
        *out = static_cast<IUnknown*>(this);
        return S_OK;
    }
    {
        std::lock_guard lock(parts_mutex_);
        for (auto& [i, part] : parts_) {
            if (i == iid) {
                AddRef();
                *out = part->pointer();
                return S_OK;
            }
        }
    }
    if (!can_proxy(iid)) return E_NOINTERFACE;
    if (!known_remote) {
        Writer w(&*conn_);
        HRESULT hr = S_OK;
        Message reply;
        HRESULT t = conn_->call(id_, iid, Op::QueryInterface, w, hr, reply);
        if (FAILED(t)) return t;
        if (FAILED(hr)) return hr;
    }
    std::lock_guard lock(parts_mutex_);
    for (auto& [i, part] : parts_) {
        if (i == iid) {
            AddRef();
            *out = part->pointer();
            return S_OK;
        }
    }
    auto part = make_part(iid);
    if (!part) return E_NOINTERFACE;
    *out = part->pointer();
    parts_.emplace_back(iid, std::move(part));
    AddRef();
    return S_OK;
}

std::unique_ptr<ProxyPart> ProxyManager::make_part(const IID& iid) {
    if (iid == IID_IDispatch) return std::make_unique<DispatchPart>(this, iid);
    if (iid == IID_IClassFactory) return std::make_unique<ClassFactoryPart>(this, iid);
    if (iid == IID_IConnectionPointContainer) return std::make_unique<ContainerPart>(this, iid);
    if (iid == IID_IConnectionPoint) return std::make_unique<PointPart>(this, iid);
    if (iid == IID_IEnumConnections) return std::make_unique<EnumConnectionsPart>(this, iid);
    if (iid == IID_IEnumConnectionPoints) return std::make_unique<EnumPointsPart>(this, iid);
    if (iid == IID_IProvideClassInfo || iid == IID_IProvideClassInfo2)
        return std::make_unique<ClassInfoPart>(this, iid);
    if (!is_dispatch_based(iid)) return nullptr;
    auto inner = std::make_unique<DispatchPart>(this, iid);
    if (ProxyFactory factory = find_proxy_factory(iid))
        return std::make_unique<TypedPart>(std::move(inner), factory);
    return inner;
}

ProxyManager* proxy_of(IUnknown* p) noexcept {
    void* m = nullptr;
    if (!p || FAILED(p->QueryInterface(IID_ProxyManager, &m)) || !m) return nullptr;
    auto* manager = static_cast<ProxyManager*>(static_cast<IUnknown*>(m));
    manager->Release();  // the caller holds p, and with it the proxy
    return manager;
}

}  // namespace plat::com::chan
