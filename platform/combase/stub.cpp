// Stubs: the server side of every marshalled interface. A request reaches only an
// object this connection was given, through an interface of the operation's family.
#include <cstring>

#include "channel.h"

namespace plat::com::chan {

namespace {

// Limits the counts read from a request before any vector is sized by them: 1024 arguments or
// names pass, 1025 is answered with RPC_E_INVALID_DATA.
constexpr std::uint32_t kMaxArgs = 1024;
// A Next that asks for more items than this is refused, not cut down to the limit.
constexpr ULONG kMaxFetch = 1024;

// Releases an interface pointer when leaving a scope.
struct Held {
    // Held takes over one reference. The pointer may be null, and since it is untyped it must be a
    // COM interface pointer, whose table starts with the IUnknown methods.
    void* p;
    ~Held() {
        if (p) static_cast<IUnknown*>(p)->Release();
    }
};

// Ties each operation to the interfaces that have it. The serve functions cast an untyped pointer
// by operation alone, so dispatch must ask here first: EcNext sent with IID_IEnumConnectionPoints
// gives false and never reaches a cast.
bool family_ok(Op op, const IID& iid) noexcept {
    switch (op) {
        case Op::QueryInterface:
            // Any interface may be asked for here; dispatch still requires can_stub and a
            // successful lookup on the connection.
            return true;
        case Op::DispGetTypeInfoCount:
        case Op::DispGetTypeInfo:
        case Op::DispGetIDsOfNames:
        case Op::DispInvoke:
            // An interface derived from IDispatch begins with the IDispatch methods, so the later
            // cast to IDispatch holds for it too.
            return iid == IID_IDispatch || is_dispatch_based(iid);
        case Op::CfCreateInstance:
        case Op::CfLockServer:
            return iid == IID_IClassFactory;
        case Op::CpcEnumConnectionPoints:
        case Op::CpcFindConnectionPoint:
            return iid == IID_IConnectionPointContainer;
        case Op::CpGetConnectionInterface:
        case Op::CpGetConnectionPointContainer:
        case Op::CpAdvise:
        case Op::CpUnadvise:
        case Op::CpEnumConnections:
            return iid == IID_IConnectionPoint;
        case Op::EcNext:
        case Op::EcSkip:
        case Op::EcReset:
        case Op::EcClone:
            return iid == IID_IEnumConnections;
        case Op::EcpNext:
        case Op::EcpSkip:
        case Op::EcpReset:
        case Op::EcpClone:
            return iid == IID_IEnumConnectionPoints;
        case Op::PciGetClassInfo:
            // IProvideClassInfo2 extends IProvideClassInfo, so GetClassInfo can be called through
            // either, but GetGUID needs the second.
            return iid == IID_IProvideClassInfo || iid == IID_IProvideClassInfo2;
        case Op::Pci2GetGUID:
            return iid == IID_IProvideClassInfo2;
        // Takes unknown operation values and also Activate, which dispatch handles before it asks.
        default:
            return false;
    }
}

// Writes an interface pointer the callee returned (and releases the callee's reference).
HRESULT put_object(Writer& out, HRESULT hr, void* p, const IID& iid) {
    // Held comes before the check of hr, so a pointer that a callee set in spite of failing is
    // released as well.
    Held held{p};
    if (FAILED(hr)) return hr;
    HRESULT o = out.object(static_cast<IUnknown*>(p), iid);
    // A failed write replaces the callee's result; otherwise its own success code, S_FALSE for
    // instance, reaches the client.
    return FAILED(o) ? o : hr;
}

// Makes an object through make for an interface the channel can carry and writes it.
template <class Make>
HRESULT put_new_object(Writer& out, const IID& iid, Make make) {
    // Tested before make runs, so that no object is created, with whatever side effects that has,
    // only to be undeliverable.
    if (!can_stub(iid)) return E_NOINTERFACE;
    void* p = nullptr;
    HRESULT hr = make(&p);
    return put_object(out, hr, p, iid);
}

HRESULT put_type_info(Writer& out, HRESULT hr, ITypeInfo* ti) {
    Held held{ti};
    if (FAILED(hr)) return hr;
    // The cast also yields null for a null ti, so a callee that reports success without a
    // description ends in E_NOTIMPL too.
    auto* ours = dynamic_cast<TypeInfo*>(ti);
    if (!ours) return E_NOTIMPL;  // only descriptions of this layer travel
    out.type_info(*ours);
    return hr;
}

// Whether the parameter that argument i of count fills is [out] only, as the interface's
// description declares it: named arguments come first and name their parameter,
// positional ones follow in reverse order.
bool out_only(const FuncDesc* f, std::uint32_t i, std::uint32_t count,
              const std::vector<DISPID>& named) {
    // With no description nothing counts as [out] only, and the callee sees what the caller sent.
    if (!f) return false;
    std::size_t param = 0;
    if (i < named.size()) {
        // Negative ids such as DISPID_PROPERTYPUT mark a role and are no parameter index.
        if (named[i] < 0) return false;
        param = static_cast<std::size_t>(named[i]);
    } else {
        // With count 3 and nothing named, argument 0 fills parameter 2 and argument 2 fills
        // parameter 0. The caller keeps i below count, so the subtraction cannot wrap.
        param = count - 1 - i;
    }
    // More arguments may come than the description has parameters; the surplus is left alone.
    if (param >= f->params.size()) return false;
    const USHORT flags = f->params[param].flags;
    return (flags & PARAMFLAG_FOUT) && !(flags & PARAMFLAG_FIN);
}

// Empties a by-ref argument's storage to the null of its type: what the callee of an
// [out] parameter receives, whatever the caller sent.
void make_null(VARIANT& storage, VARTYPE base) {
    // Frees what the client sent. For a by-ref VARIANT the resulting empty variant is already the
    // null value.
    VariantClear(&storage);
    if (base == VT_VARIANT) return;
    // Zeroes the whole value, so the callee reads a null string, a null pointer or 0 through its
    // by-ref pointer; the type is put back afterwards.
    std::memset(&storage, 0, sizeof storage);
    storage.vt = base;
}

// Reads the whole request, makes the call, then writes the reply in a fixed order: for each by-ref
// argument a changed flag and, if set, the value; then the result, the exception info and the
// argument error, each if the client asked for it.
HRESULT invoke(IDispatch* target, const IID& iid, Reader& in, Writer& out) {
    std::int32_t id = 0;
    IID riid{};
    std::uint32_t lcid = 0;
    std::uint16_t flags = 0;
    std::uint8_t has_params = 0;
    if (!in.i32(id) || !in.guid(riid) || !in.u32(lcid) || !in.u16(flags) || !in.u8(has_params))
        return RPC_E_INVALID_DATA;

    // Arguments own their values; a by-ref argument points into its storage, which the
    // callee may change. span remembers each by-ref value as it came, to tell whether
    // it changed.
    std::uint32_t count = 0;
    std::vector<VARIANT> args, storage;
    std::vector<std::pair<std::size_t, std::size_t>> span;
    std::vector<DISPID> named;
    // Runs on every return below, including those in the middle of reading. By-ref arguments are
    // skipped because they own nothing: their value is freed once, through storage. Being declared
    // after the vectors, it is destroyed before them.
    struct Cleanup {
        std::vector<VARIANT>& a;
        std::vector<VARIANT>& s;
        ~Cleanup() {
            for (VARIANT& v : a)
                if (!(v.vt & VT_BYREF)) VariantClear(&v);
            for (VARIANT& v : s) VariantClear(&v);
        }
    } cleanup{args, storage};

    if (has_params) {
        // Each argument takes at least the two bytes of its type, so a count above the bytes left
        // cannot be true: with 10 bytes left, 11 is refused before anything is allocated.
        if (!in.u32(count) || count > kMaxArgs || count > in.remaining()) return RPC_E_INVALID_DATA;
        args.resize(count);
        // The size is final here, since args will hold pointers into these elements and a later
        // resize could move them.
        storage.resize(count);
        span.resize(count);
        for (VARIANT& v : args) VariantInit(&v);
        for (VARIANT& v : storage) VariantInit(&v);
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint16_t vt = 0;
            if (!in.u16(vt)) return RPC_E_INVALID_DATA;
            std::size_t start = in.position();
            HRESULT hr = in.variant(storage[i]);
            if (FAILED(hr)) return hr;
            span[i] = {start, in.position()};
            VARIANT& a = args[i];
            if (!(vt & VT_BYREF)) {
                // The type arrives twice, before the value and within it, and the two must agree.
                if (storage[i].vt != vt) return RPC_E_INVALID_DATA;
                // A plain copy moves ownership to args; marking the storage empty keeps the value
                // from being freed twice.
                a = storage[i];
                storage[i].vt = VT_EMPTY;
                continue;
            }
            VARTYPE base = vt & ~VT_BYREF;
            a.vt = vt;
            if (base == VT_VARIANT) {
                // A by-ref VARIANT points at the whole element, so the type inside may be whatever
                // was sent.
                a.pvarVal = &storage[i];
            } else if (storage[i].vt != base) {
                return RPC_E_INVALID_DATA;
            } else if (base == VT_DECIMAL) {
                // A DECIMAL covers the whole VARIANT, type field included, so its address is not
                // that of the other union members.
                a.pdecVal = &storage[i].decVal;
            } else {
                // The remaining union members share one address, so llVal stands for all of them.
                a.byref = &storage[i].llVal;
            }
        }
        std::uint32_t nnamed = 0;
        if (!in.u32(nnamed) || nnamed > count) return RPC_E_INVALID_DATA;
        named.resize(nnamed);
        for (DISPID& d : named)
            if (!in.i32(d)) return RPC_E_INVALID_DATA;
        // A value sent for an [out] parameter is dropped before the call: the callee
        // overwrites such a parameter without freeing what it held.
        ComPtr<ITypeInfo> own;
        // The description known for the interface comes first, then the object's own. When own
        // supplied it, own must outlive desc and f, which both end with this block.
        const TypeInfo* desc = find_interface(iid);
        if (!desc && SUCCEEDED(target->GetTypeInfo(0, lcid, own.put())))
            desc = dynamic_cast<const TypeInfo*>(own.get());
        const FuncDesc* f = desc ? desc->find(id, flags) : nullptr;
        // span still describes the value as it came. If the client sent 5 for an [out] parameter
        // and the callee leaves the 0 set here, the comparison after the call sees a change and
        // sends the 0 back.
        for (std::uint32_t i = 0; i < count; ++i)
            if ((args[i].vt & VT_BYREF) && out_only(f, i, count, named))
                make_null(storage[i], args[i].vt & ~VT_BYREF);
    }
    std::uint8_t has_result = 0, has_excep = 0, has_argerr = 0;
    if (!in.u8(has_result) || !in.u8(has_excep) || !in.u8(has_argerr)) return RPC_E_INVALID_DATA;

    DISPPARAMS dp{args.data(), named.data(), count, static_cast<UINT>(named.size())};
    VARIANT result;
    VariantInit(&result);
    EXCEPINFO excep;
    std::memset(&excep, 0, sizeof excep);
    UINT arg_err = static_cast<UINT>(-1);
    HRESULT hr = target->Invoke(id, riid, lcid, flags, has_params ? &dp : nullptr,
                                has_result ? &result : nullptr, has_excep ? &excep : nullptr,
                                has_argerr ? &arg_err : nullptr);
    // The callback is an address in this process and means nothing to the client, so it is run
    // here and cleared before the info is written.
    if (excep.pfnDeferredFillIn) {
        excep.pfnDeferredFillIn(&excep);
        excep.pfnDeferredFillIn = nullptr;
    }

    HRESULT put = S_OK;
    for (std::uint32_t i = 0; i < count && SUCCEEDED(put); ++i) {
        if (!(args[i].vt & VT_BYREF)) continue;
        // A callee that stores a DECIMAL through pdecVal may overwrite the type field lying under
        // it, and the writer needs that type.
        if ((args[i].vt & ~VT_BYREF) == VT_DECIMAL) storage[i].vt = VT_DECIMAL;
        // Unchanged values are not sent back (the caller keeps its own).
        Writer probe(nullptr);
        // Compares by writing the value again and matching the bytes against those received. An
        // integer 5 still at 5 gives the same bytes and flag 0; at 6 it gives flag 1 and the new
        // value. A value the probe cannot write counts as changed.
        bool same = SUCCEEDED(probe.variant(storage[i])) &&
                    probe.payload().size() == span[i].second - span[i].first &&
                    std::memcmp(probe.payload().data(), in.payload().data() + span[i].first,
                                probe.payload().size()) == 0;
        out.u8(same ? 0 : 1);
        if (!same) put = out.variant(storage[i]);
    }
    if (SUCCEEDED(put) && has_result) put = out.variant(result);
    if (SUCCEEDED(put) && has_excep) out.excep_info(excep);
    if (SUCCEEDED(put) && has_argerr) out.u32(arg_err);
    // The result and the exception strings belong to the caller of Invoke, so they are freed
    // whether or not they could be written.
    VariantClear(&result);
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
    if (FAILED(put)) {
        // Drops the half-written reply, so that the failure does not travel with part of the
        // values.
        out.clear();
        return put;
    }
    // Outputs are written even when Invoke failed: with DISP_E_EXCEPTION the exception info is the
    // very thing the client needs.
    return hr;
}

// d is borrowed; dispatch holds the reference for the length of the call.
HRESULT serve_dispatch(Op op, const IID& iid, IDispatch* d, Reader& in, Writer& out) {
    switch (op) {
        case Op::DispGetTypeInfoCount: {
            UINT n = 0;
            HRESULT hr = d->GetTypeInfoCount(&n);
            if (SUCCEEDED(hr)) out.u32(n);
            return hr;
        }
        case Op::DispGetTypeInfo: {
            std::uint32_t index = 0, lcid = 0;
            if (!in.u32(index) || !in.u32(lcid)) return RPC_E_INVALID_DATA;
            ITypeInfo* ti = nullptr;
            HRESULT hr = d->GetTypeInfo(index, lcid, &ti);
            return put_type_info(out, hr, ti);
        }
        case Op::DispGetIDsOfNames: {
            IID riid{};
            std::uint32_t count = 0, lcid = 0;
            if (!in.guid(riid) || !in.u32(count) || count > kMaxArgs) return RPC_E_INVALID_DATA;
            std::vector<std::u16string> names(count);
            for (auto& n : names)
                if (!in.text(n)) return RPC_E_INVALID_DATA;
            if (!in.u32(lcid)) return RPC_E_INVALID_DATA;
            std::vector<LPOLESTR> ptrs(count);
            // The pointers lead into names, which must stay unchanged until the call returns.
            for (std::uint32_t i = 0; i < count; ++i) ptrs[i] = names[i].data();
            // Preset so that an id the callee leaves untouched goes out as DISPID_UNKNOWN.
            std::vector<DISPID> ids(count, DISPID_UNKNOWN);
            HRESULT hr = d->GetIDsOfNames(riid, ptrs.data(), count, lcid, ids.data());
            // Sent on failure as well, since GetIDsOfNames can fail for one name and still resolve
            // others: three names always give three ids.
            for (DISPID i : ids) out.i32(i);
            return hr;
        }
        case Op::DispInvoke:
            return invoke(d, iid, in, out);
        default:
            return RPC_E_INVALID_DATA;
    }
}

// The casts below rest on family_ok having matched op to the interface behind itf.
HRESULT serve_points(Op op, void* itf, Reader& in, Writer& out) {
    switch (op) {
        case Op::CpcEnumConnectionPoints: {
            IEnumConnectionPoints* e = nullptr;
            HRESULT hr = static_cast<IConnectionPointContainer*>(itf)->EnumConnectionPoints(&e);
            return put_object(out, hr, e, IID_IEnumConnectionPoints);
        }
        case Op::CpcFindConnectionPoint: {
            IID iid{};
            if (!in.guid(iid)) return RPC_E_INVALID_DATA;
            IConnectionPoint* cp = nullptr;
            HRESULT hr =
                static_cast<IConnectionPointContainer*>(itf)->FindConnectionPoint(iid, &cp);
            return put_object(out, hr, cp, IID_IConnectionPoint);
        }
        case Op::CpGetConnectionInterface: {
            IID iid{};
            HRESULT hr = static_cast<IConnectionPoint*>(itf)->GetConnectionInterface(&iid);
            if (SUCCEEDED(hr)) out.guid(iid);
            return hr;
        }
        case Op::CpGetConnectionPointContainer: {
            IConnectionPointContainer* c = nullptr;
            HRESULT hr = static_cast<IConnectionPoint*>(itf)->GetConnectionPointContainer(&c);
            return put_object(out, hr, c, IID_IConnectionPointContainer);
        }
        case Op::CpAdvise: {
            void* sink = nullptr;
            HRESULT o = in.object(&sink);
            // Ends this call's reference to the sink, also when reading it failed. A connection
            // point that keeps the sink takes its own reference in Advise.
            Held held{sink};
            if (FAILED(o)) return o;
            DWORD cookie = 0;
            HRESULT hr =
                static_cast<IConnectionPoint*>(itf)->Advise(static_cast<IUnknown*>(sink), &cookie);
            if (SUCCEEDED(hr)) out.u32(cookie);
            return hr;
        }
        case Op::CpUnadvise: {
            std::uint32_t cookie = 0;
            if (!in.u32(cookie)) return RPC_E_INVALID_DATA;
            return static_cast<IConnectionPoint*>(itf)->Unadvise(cookie);
        }
        case Op::CpEnumConnections: {
            IEnumConnections* e = nullptr;
            HRESULT hr = static_cast<IConnectionPoint*>(itf)->EnumConnections(&e);
            return put_object(out, hr, e, IID_IEnumConnections);
        }
        default:
            return RPC_E_INVALID_DATA;
    }
}

// Writes one item a Next returned and releases it; after a failed put, releases only.
void put_item(Writer& out, HRESULT& put, CONNECTDATA& cd) {
    // put keeps the first failure, so later items are no longer written as objects, yet their
    // references are still released.
    if (SUCCEEDED(put)) put = out.object(cd.pUnk, IID_IUnknown);
    out.u32(cd.dwCookie);
    if (cd.pUnk) cd.pUnk->Release();
}
void put_item(Writer& out, HRESULT& put, IConnectionPoint* cp) {
    if (SUCCEEDED(put)) put = out.object(cp, IID_IConnectionPoint);
    if (cp) cp->Release();
}

// Serves both enumerator kinds: ops names the four operations of one kind, and Item selects the
// matching put_item.
template <class Item, class I>
HRESULT serve_enum(const EnumOps& ops, Op op, I* e, const IID& iid, Reader& in, Writer& out) {
    std::uint32_t n = 0;
    if (op == ops.next) {
        if (!in.u32(n) || n == 0 || n > kMaxFetch) return RPC_E_INVALID_DATA;
        // Items start out as zeros, so an entry the callee counts but does not fill is a null
        // pointer.
        std::vector<Item> items(n, Item{});
        ULONG got = 0;
        HRESULT hr = e->Next(n, items.data(), &got);
        // Caps the count at the vector's size: if the callee claims 7 for a request of 5, 5 are
        // read. A failed Next counts as having returned nothing.
        got = FAILED(hr) ? 0 : std::min<ULONG>(got, n);
        HRESULT put = S_OK;
        // The count precedes the items. Asked for 10 with 3 left, the enumerator returns S_FALSE,
        // and the reply holds 3, three items and that S_FALSE.
        if (SUCCEEDED(hr)) out.u32(got);
        for (ULONG i = 0; i < got; ++i) put_item(out, put, items[i]);
        return FAILED(put) ? put : hr;
    }
    if (op == ops.skip) {
        if (!in.u32(n)) return RPC_E_INVALID_DATA;
        return e->Skip(n);
    }
    if (op == ops.reset) return e->Reset();
    if (op == ops.clone) {
        I* c = nullptr;
        HRESULT hr = e->Clone(&c);
        return put_object(out, hr, c, iid);
    }
    return RPC_E_INVALID_DATA;
}

// Only the eight enumerator calls reach here.
HRESULT serve_enums(Op op, void* itf, Reader& in, Writer& out) {
    // Relies on the order of Op: the four Ecp values must stay above the four Ec values.
    if (op >= Op::EcpNext)
        return serve_enum<IConnectionPoint*>(kPointsOps, op,
                                             static_cast<IEnumConnectionPoints*>(itf),
                                             IID_IEnumConnectionPoints, in, out);
    return serve_enum<CONNECTDATA>(kConnectionsOps, op, static_cast<IEnumConnections*>(itf),
                                   IID_IEnumConnections, in, out);
}

}  // namespace

// Answers one request through hr and out. The message moves into the reader, while op, object and
// iid are still read from req. The checks run from cheap to costly: operation against interface,
// whether it can be carried, then the object lookup.
void dispatch(Connection& conn, Request& req, HRESULT& hr, Writer& out) {
    Reader in(&conn, std::move(req.msg));
    if (req.op == Op::Activate) {
        CLSID clsid{};
        std::uint8_t mode = 0;
        IID iid{};
        // Activation addresses no existing object, so its object id must be 0. It is accepted on
        // the server side of a connection alone, with mode 0 or 1.
        if (req.object != 0 || conn.role() != Connection::Role::server || !in.guid(clsid) ||
            !in.u8(mode) || mode > 1 || !in.guid(iid)) {
            hr = RPC_E_INVALID_DATA;
            return;
        }
        hr = put_new_object(out, iid, [&](void** p) {
            return serve_activation(clsid, static_cast<ActivateMode>(mode), iid, p);
        });
        return;
    }
    if (!family_ok(req.op, req.iid)) {
        hr = RPC_E_INVALID_DATA;
        return;
    }
    if (!can_stub(req.iid)) {
        hr = E_NOINTERFACE;
        return;
    }
    // On null the lookup has put the reason in hr. Otherwise it hands over a reference, which
    // keeps the object alive through the call even if its other references go meanwhile.
    void* itf = conn.exported_interface(req.object, req.iid, hr);
    if (!itf) return;
    Held held{itf};
    switch (req.op) {
        // The lookup was the whole work: getting here means the object has the interface.
        case Op::QueryInterface:
            hr = S_OK;
            return;
        case Op::DispGetTypeInfoCount:
        case Op::DispGetTypeInfo:
        case Op::DispGetIDsOfNames:
        case Op::DispInvoke:
            hr = serve_dispatch(req.op, req.iid, static_cast<IDispatch*>(itf), in, out);
            return;
        case Op::CfCreateInstance: {
            IID iid{};
            if (!in.guid(iid)) {
                hr = RPC_E_INVALID_DATA;
                return;
            }
            hr = put_new_object(out, iid, [&](void** p) {
                // The outer object is null because COM does not aggregate across processes.
                return static_cast<IClassFactory*>(itf)->CreateInstance(nullptr, iid, p);
            });
            return;
        }
        case Op::CfLockServer: {
            std::uint8_t lock = 0;
            hr = in.u8(lock) ? static_cast<IClassFactory*>(itf)->LockServer(lock ? TRUE : FALSE)
                             : RPC_E_INVALID_DATA;
            return;
        }
        case Op::PciGetClassInfo: {
            ITypeInfo* ti = nullptr;
            hr = static_cast<IProvideClassInfo*>(itf)->GetClassInfo(&ti);
            hr = put_type_info(out, hr, ti);
            return;
        }
        case Op::Pci2GetGUID: {
            std::uint32_t kind = 0;
            GUID g = GUID_NULL;
            if (!in.u32(kind)) {
                hr = RPC_E_INVALID_DATA;
                return;
            }
            hr = static_cast<IProvideClassInfo2*>(itf)->GetGUID(kind, &g);
            if (SUCCEEDED(hr)) out.guid(g);
            return;
        }
        case Op::EcNext:
        case Op::EcSkip:
        case Op::EcReset:
        case Op::EcClone:
        case Op::EcpNext:
        case Op::EcpSkip:
        case Op::EcpReset:
        case Op::EcpClone:
            hr = serve_enums(req.op, itf, in, out);
            return;
        default:
            // What is left after the cases above and family_ok are the connection point
            // operations.
            hr = serve_points(req.op, itf, in, out);
            return;
    }
}

}  // namespace plat::com::chan
