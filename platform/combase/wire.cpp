// Encoding of calls: integers little-endian as in memory, strings as UTF-16 with a
// length, variants and arrays with their type, and interface pointers as object
// references listed after the payload.
#include <cstring>
#include <limits>

#include "channel.h"

namespace plat::com::chan {

namespace {

// Turns the values of a call into a message and back. Writer appends to the payload and Reader
// consumes it from the front, so each pair of functions must keep the same order and widths.
// Interface pointers go into a list beside the payload, which holds their index; Writer withdraws
// its exports unless take() passes the message on, and Reader releases the sender's references
// that were not taken. Counts, sizes and nesting are checked before Reader allocates or loops by
// them. Payload buffers are recycled through one spare per thread.
constexpr std::uint32_t kNullString = 0xFFFFFFFF;
// Applied on both sides; it also sizes the bounds array on the stack in Reader::array.
constexpr std::uint16_t kMaxDims = 32;
// Reader::type_info refuses larger counts before looping over them; kMaxParams does the same for
// one member's parameters.
constexpr std::uint32_t kMaxFuncs = 4096;
constexpr std::uint16_t kMaxParams = 256;

bool is_object_type(VARTYPE vt) noexcept {
    return vt == VT_UNKNOWN || vt == VT_DISPATCH;
}

const IID& object_iid(VARTYPE vt) noexcept {
    return vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown;
}

// Element types a SAFEARRAY may carry over the channel.
bool array_element_ok(VARTYPE vt) noexcept {
    return plain_vartype_size(vt) != 0 || vt == VT_BSTR || vt == VT_VARIANT || is_object_type(vt);
}

}  // namespace

// A plain view of a by-ref argument: the value it points at (not a copy).
HRESULT byref_view(const VARIANT& arg, VARIANT& view) {
    // The view borrows any string, array or interface pointer from the argument, so the caller
    // must not VariantClear it.
    VariantInit(&view);
    VARTYPE base = arg.vt & ~VT_BYREF;
    if (!arg.byref) return E_INVALIDARG;
    if (base == VT_VARIANT) {
        view = *arg.pvarVal;
        // A reference inside the VARIANT is refused, so callers get a plain value after one step.
        return (view.vt & VT_BYREF) ? DISP_E_BADVARTYPE : S_OK;
    }
    if (base == VT_DECIMAL) {
        view.decVal = *arg.pdecVal;
    } else if (base & VT_ARRAY) {
        view.parray = *arg.pparray;
    } else if (std::size_t n = plain_vartype_size(base)) {
        // Copies just the n bytes of the type, as the variable behind the pointer may be no
        // larger.
        std::memcpy(&view.llVal, arg.byref, n);
    } else if (base == VT_BSTR || base == VT_UNKNOWN || base == VT_DISPATCH) {
        std::memcpy(&view.llVal, arg.byref, sizeof(void*));
    } else {
        return DISP_E_BADVARTYPE;
    }
    // Set last, because the DECIMAL copy above overwrites the type field.
    view.vt = base;
    return S_OK;
}

// ---- Payload buffers -------------------------------------------------------------------

namespace {
constexpr std::size_t kKeepPayload = 4096;  // bigger buffers go back to the heap
// The flag is plain, so that a message written or read while the thread's locals are
// destroyed (a release sent from a destructor) still finds out that the buffer is gone.
thread_local bool t_spare_gone = false;
// Its destructor raises the flag at thread exit; from then on both functions below leave t_spare
// alone.
struct Spare {
    std::vector<std::uint8_t> buffer;
    ~Spare() { t_spare_gone = true; }
};
thread_local Spare t_spare;
}  // namespace

std::vector<std::uint8_t> spare_payload() noexcept {
    std::vector<std::uint8_t> payload;
    // The swap leaves the spare empty, so a second message started meanwhile on this thread gets
    // its own new buffer.
    if (!t_spare_gone) payload.swap(t_spare.buffer);
    return payload;
}

void keep_payload(std::vector<std::uint8_t>&& payload) noexcept {
    // Keeps the larger buffer within the limit: a capacity of 1024 replaces 512, while 8192 is not
    // kept.
    if (t_spare_gone || payload.capacity() > kKeepPayload ||
        payload.capacity() <= t_spare.buffer.capacity())
        return;
    // Clearing drops the bytes but keeps the capacity, which is what the next message reuses.
    payload.clear();
    t_spare.buffer.swap(payload);
}

// ---- Writer --------------------------------------------------------------------------

Writer::~Writer() {
    // Exports still listed were not passed on by take(), so no receiver will release them. One
    // count is returned for each export_object call.
    for (std::uint64_t id : exported_) conn_->unexport(id, 1);
    keep_payload(std::move(msg_.payload));
}

// Emptying the list first passes responsibility for the exports to whoever gets the message; the
// destructor then withdraws nothing.
Message Writer::take() noexcept {
    exported_.clear();
    return std::move(msg_);
}

// Starts the message over, for instance after a value failed halfway. The exports made so far are
// withdrawn, as their references are dropped too.
void Writer::clear() {
    for (std::uint64_t id : exported_) conn_->unexport(id, 1);
    exported_.clear();
    msg_.payload.clear();
    msg_.refs.clear();
}

void Writer::raw(const void* p, std::size_t n) {
    auto* b = static_cast<const std::uint8_t*>(p);
    msg_.payload.insert(msg_.payload.end(), b, b + n);
}

// The length counts UTF-16 units, unlike bstr, which counts bytes: "Fire" is written as 4 and then
// 8 bytes.
void Writer::text(std::u16string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    raw(s.data(), s.size() * sizeof(char16_t));
}

void Writer::bstr(BSTR s) {
    // A null string gets its own marker, so it comes back as null and not as an empty string of
    // length 0.
    if (!s) {
        u32(kNullString);
        return;
    }
    UINT bytes = SysStringByteLen(s);
    u32(bytes);
    raw(s, bytes);
}

HRESULT Writer::object(IUnknown* p, const IID& iid) {
    if (!p) {
        u32(kNoRef);
        return S_OK;
    }
    if (!conn_) return E_UNEXPECTED;
    ObjRef ref{};
    ref.iid = iid;
    ProxyManager* m = proxy_of(p);
    // A proxy of this same connection stands for an object on the peer's side, so the peer gets
    // its own id back. A proxy of another connection is exported like a local object.
    if (m && &m->connection() == conn_) {
        ref.kind = RefKind::receiver;
        ref.id = m->id();
    } else {
        ref.kind = RefKind::sender;
        ref.id = conn_->export_object(p, iid);
        if (ref.id == 0) return E_OUTOFMEMORY;
        // Remembered so that the destructor or clear() can withdraw it.
        exported_.push_back(ref.id);
    }
    // Taken before the push, so the first reference has index 0.
    u32(static_cast<std::uint32_t>(msg_.refs.size()));
    msg_.refs.push_back(ref);
    return S_OK;
}

HRESULT Writer::variant(const VARIANT& v, int depth) {
    if (depth > kMaxDepth) return E_INVALIDARG;
    VARTYPE vt = v.vt;
    // The type comes first, as Reader::variant chooses the decoding by it.
    u16(vt);
    if (vt & VT_BYREF) return DISP_E_BADVARTYPE;  // by-ref values travel as plain ones
    if (vt & VT_ARRAY) return array(v.parray, depth + 1);
    switch (vt) {
        case VT_EMPTY:
        case VT_NULL:
            return S_OK;
        case VT_DECIMAL: {
            DECIMAL d = v.decVal;
            // The field lies over the VARIANT's type; zeroing it makes the bytes depend on the
            // value alone.
            d.wReserved = 0;
            raw(&d, sizeof d);
            return S_OK;
        }
        case VT_BSTR:
            bstr(v.bstrVal);
            return S_OK;
        case VT_UNKNOWN:
        case VT_DISPATCH:
            return object(v.punkVal, object_iid(vt));
        default:
            if (std::size_t n = plain_vartype_size(vt)) {
                raw(&v.llVal, n);
                return S_OK;
            }
            return DISP_E_BADVARTYPE;
    }
}

HRESULT Writer::array(SAFEARRAY* psa, int depth) {
    if (depth > kMaxDepth) return E_INVALIDARG;
    if (!psa) {
        u8(0);
        return S_OK;
    }
    // A presence byte, so a null array stays distinct from one without elements.
    u8(1);
    VARTYPE vt = VT_EMPTY;
    if (FAILED(SafeArrayGetVartype(psa, &vt)) || !array_element_ok(vt)) return DISP_E_BADVARTYPE;
    if (psa->cDims == 0 || psa->cDims > kMaxDims || psa->cbElements != vartype_size(vt))
        return E_INVALIDARG;
    u16(vt);
    u16(psa->cDims);
    std::uint64_t total = 1;
    for (USHORT i = 0; i < psa->cDims; ++i) {
        u32(psa->rgsabound[i].cElements);
        i32(psa->rgsabound[i].lLbound);
        total *= psa->rgsabound[i].cElements;
        // Checked at each dimension: total stays below 2^32 before the next multiplication, so the
        // 64-bit product can not overflow. 70000 by 70000 gives 4,900,000,000 and is refused.
        if (total > std::numeric_limits<std::uint32_t>::max()) return E_INVALIDARG;
    }
    // The bounds are already written, so an empty array keeps its type and shape. Its data pointer
    // is not looked at.
    if (total == 0) return S_OK;
    if (!psa->pvData) return E_INVALIDARG;
    if (FAILED(SafeArrayLock(psa))) return E_UNEXPECTED;
    HRESULT hr = S_OK;
    auto* data = static_cast<std::uint8_t*>(psa->pvData);
    if (std::size_t n = plain_vartype_size(vt)) {
        // Plain elements go out as one block; the other types need an encoding per element.
        raw(data, n * total);
    } else {
        for (std::uint64_t i = 0; i < total && SUCCEEDED(hr); ++i) {
            void* slot = data + i * psa->cbElements;
            if (vt == VT_BSTR) {
                bstr(*static_cast<BSTR*>(slot));
            } else if (vt == VT_VARIANT) {
                hr = variant(*static_cast<VARIANT*>(slot), depth + 1);
            } else {
                hr = object(*static_cast<IUnknown**>(slot), object_iid(vt));
            }
        }
    }
    // Reached after a failed element as well, as the loop ends through hr and not by returning.
    SafeArrayUnlock(psa);
    return hr;
}

void Writer::type_info(const TypeInfo& t, int depth) {
    u8(static_cast<std::uint8_t>(t.kind()));
    guid(t.guid());
    text(t.name());
    text(t.doc());
    u16(t.type_flags());
    u32(static_cast<std::uint32_t>(t.funcs().size()));
    for (const FuncDesc& f : t.funcs()) {
        i32(f.id);
        text(f.name);
        u8(static_cast<std::uint8_t>(f.kind));
        text(f.doc);
        u16(static_cast<std::uint16_t>(f.params.size()));
        for (const ParamDesc& p : f.params) {
            text(p.name);
            u16(p.vt);
            u16(p.flags);
        }
    }
    // At the depth limit an empty list is written, which cuts deeper types off instead of failing
    // and stays within the depth Reader accepts.
    if (depth >= kMaxDepth) {
        u16(0);
        return;
    }
    u16(static_cast<std::uint16_t>(t.impl_types().size()));
    for (const TypeInfo::ImplType& impl : t.impl_types()) {
        i32(impl.flags);
        type_info(*impl.type, depth + 1);
    }
}

// Copies the strings and leaves them with the caller. Reader::excep_info takes the fields in this
// order.
void Writer::excep_info(const EXCEPINFO& e) {
    u16(e.wCode);
    bstr(e.bstrSource);
    bstr(e.bstrDescription);
    bstr(e.bstrHelpFile);
    u32(e.dwHelpContext);
    i32(e.scode);
}

// ---- Reader --------------------------------------------------------------------------

Reader::~Reader() {
    // A sender reference that was not taken still holds a count at the peer, which is given back
    // here. Receiver references name this side's own exports and need no release.
    for (std::size_t i = 0; i < msg_.refs.size(); ++i) {
        if (!taken_[i] && msg_.refs[i].kind == RefKind::sender && conn_)
            conn_->release_remote(msg_.refs[i].id, 1);
    }
    keep_payload(std::move(msg_.payload));
}

bool Reader::raw(void* p, std::size_t n) {
    // The length is checked before the copy, and a reader that has already failed reads nothing
    // more.
    if (!ok_ || remaining() < n) return fail();
    std::memcpy(p, msg_.payload.data() + pos_, n);
    pos_ += n;
    return true;
}

bool Reader::text(std::u16string& s) {
    std::uint32_t n = 0;
    // Dividing the remaining bytes avoids an overflow of n * 2, and the check comes before resize,
    // so a false length can not cause a large allocation.
    if (!u32(n) || remaining() / sizeof(char16_t) < n) return fail();
    s.resize(n);
    return raw(s.data(), n * sizeof(char16_t));
}

bool Reader::bstr(BSTR& s) {
    // Null on each failing path, so the caller has nothing to free then.
    s = nullptr;
    std::uint32_t bytes = 0;
    if (!u32(bytes)) return false;
    if (bytes == kNullString) return true;
    if (remaining() < bytes) return fail();
    s = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(msg_.payload.data() + pos_), bytes);
    if (!s) return fail();
    pos_ += bytes;
    return true;
}

HRESULT Reader::object(void** out, IID* iid_out) {
    *out = nullptr;
    std::uint32_t index = 0;
    if (!u32(index)) return RPC_E_INVALID_DATA;
    if (index == kNoRef) return S_OK;
    // An index may be used once. A second use would take two references for the single count that
    // the sender exported.
    if (index >= msg_.refs.size() || taken_[index]) {
        fail();
        return RPC_E_INVALID_DATA;
    }
    // From here the destructor no longer releases this reference.
    taken_[index] = true;
    const ObjRef& ref = msg_.refs[index];
    if (iid_out) *iid_out = ref.iid;
    if (!conn_) return E_UNEXPECTED;
    // The kinds are named from the sender's view: a sender object is imported here, while a
    // receiver object is one this side exported and is looked up by id.
    if (ref.kind == RefKind::sender) return conn_->import_object(ref.id, ref.iid, out);
    if (ref.kind == RefKind::receiver) {
        HRESULT hr = S_OK;
        *out = conn_->exported_interface(ref.id, ref.iid, hr);
        return hr;
    }
    fail();
    return RPC_E_INVALID_DATA;
}

// Reads one array element into its slot. A nested VARIANT raises the depth, so arrays of variants
// holding arrays run into kMaxDepth.
HRESULT Reader::element(VARTYPE vt, void* slot, int depth) {
    if (std::size_t n = plain_vartype_size(vt)) return raw(slot, n) ? S_OK : RPC_E_INVALID_DATA;
    if (vt == VT_BSTR) return bstr(*static_cast<BSTR*>(slot)) ? S_OK : RPC_E_INVALID_DATA;
    if (vt == VT_VARIANT) return variant(*static_cast<VARIANT*>(slot), depth + 1);
    if (is_object_type(vt)) return object(static_cast<void**>(slot));
    return DISP_E_BADVARTYPE;
}

HRESULT Reader::variant(VARIANT& v, int depth) {
    // The type is stored after its value has been read, so a failure leaves VT_EMPTY and nothing
    // to clear.
    VariantInit(&v);
    if (depth > kMaxDepth) return fail(), RPC_E_INVALID_DATA;
    std::uint16_t vt = 0;
    if (!u16(vt)) return RPC_E_INVALID_DATA;
    if (vt & VT_BYREF) return fail(), DISP_E_BADVARTYPE;  // by-ref values come as plain ones
    HRESULT hr = S_OK;
    if (vt & VT_ARRAY) {
        // Beside the element type, VT_ARRAY must be the sole flag.
        if ((vt & ~VT_TYPEMASK) != VT_ARRAY || !array_element_ok(vt & VT_TYPEMASK))
            return fail(), DISP_E_BADVARTYPE;
        SAFEARRAY* psa = nullptr;
        hr = array(psa, depth + 1);
        if (FAILED(hr)) return hr;
        VARTYPE elem = VT_EMPTY;
        // The element type comes twice, in the VARIANT and in the array's header. If they differ,
        // the array would be read as the wrong type, so it is destroyed.
        if (psa && (FAILED(SafeArrayGetVartype(psa, &elem)) || (vt & VT_TYPEMASK) != elem)) {
            SafeArrayDestroy(psa);
            return fail(), RPC_E_INVALID_DATA;
        }
        v.vt = vt;
        v.parray = psa;
        return S_OK;
    }
    switch (vt) {
        case VT_EMPTY:
        case VT_NULL:
            v.vt = vt;
            return S_OK;
        case VT_DECIMAL: {
            DECIMAL d{};
            if (!raw(&d, sizeof d)) return RPC_E_INVALID_DATA;
            v.decVal = d;
            // Must follow the copy of the DECIMAL, which covers the type field.
            v.vt = VT_DECIMAL;
            return S_OK;
        }
        case VT_BSTR: {
            BSTR s = nullptr;
            if (!bstr(s)) return RPC_E_INVALID_DATA;
            v.vt = VT_BSTR;
            v.bstrVal = s;
            return S_OK;
        }
        case VT_UNKNOWN:
        case VT_DISPATCH: {
            void* p = nullptr;
            hr = object(&p);
            if (FAILED(hr)) return hr;
            v.vt = vt;
            v.punkVal = static_cast<IUnknown*>(p);
            return S_OK;
        }
        default:
            if (std::size_t n = plain_vartype_size(vt)) {
                // Clears the bytes a shorter type does not fill.
                v.llVal = 0;
                if (!raw(&v.llVal, n)) return RPC_E_INVALID_DATA;
                v.vt = vt;
                return S_OK;
            }
            return fail(), DISP_E_BADVARTYPE;
    }
}

HRESULT Reader::array(SAFEARRAY*& psa, int depth) {
    psa = nullptr;
    if (depth > kMaxDepth) return fail(), RPC_E_INVALID_DATA;
    std::uint8_t present = 0;
    if (!u8(present)) return RPC_E_INVALID_DATA;
    if (!present) return S_OK;
    std::uint16_t vt = 0, dims = 0;
    if (!u16(vt) || !u16(dims)) return RPC_E_INVALID_DATA;
    if (!array_element_ok(vt)) return fail(), DISP_E_BADVARTYPE;
    if (dims == 0 || dims > kMaxDims) return fail(), RPC_E_INVALID_DATA;
    SAFEARRAYBOUND bounds[kMaxDims];
    std::uint64_t total = 1;
    for (std::uint16_t i = 0; i < dims; ++i) {
        // On the wire in the array's own order (last dimension first); SafeArrayCreate
        // takes dimension 1 first.
        SAFEARRAYBOUND& b = bounds[dims - 1 - i];
        // With two dimensions, the first pair on the wire goes to bounds[1] and the second to
        // bounds[0].
        if (!u32(b.cElements) || !i32(b.lLbound)) return RPC_E_INVALID_DATA;
        total *= b.cElements;
        if (total > std::numeric_limits<std::uint32_t>::max()) return fail(), RPC_E_INVALID_DATA;
    }
    // Every element takes at least one byte on the wire: a short message can not make
    // a large array.
    std::size_t plain = plain_vartype_size(vt);
    // For 4-byte elements, a claim of 1000 needs 4000 bytes still unread. Other types count one
    // byte each, a lower bound.
    if (total * (plain ? plain : 1) > remaining()) return fail(), RPC_E_INVALID_DATA;
    psa = SafeArrayCreate(vt, dims, bounds);
    if (!psa) return fail(), E_OUTOFMEMORY;
    HRESULT hr = S_OK;
    auto* data = static_cast<std::uint8_t*>(psa->pvData);
    if (plain) {
        if (total && !raw(data, plain * total)) hr = RPC_E_INVALID_DATA;
    } else {
        for (std::uint64_t i = 0; i < total && SUCCEEDED(hr); ++i)
            hr = element(vt, data + i * psa->cbElements, depth);
    }
    if (FAILED(hr)) {
        // Also frees the elements read so far. SafeArrayCreate zeroes the storage, so slots not
        // yet reached hold nulls.
        SafeArrayDestroy(psa);
        psa = nullptr;
    }
    return hr;
}

HRESULT Reader::type_info(ComPtr<TypeInfo>& t, int depth) {
    // Stays empty until the whole description has been read; a failure does not hand out a partial
    // one.
    t.reset();
    if (depth > kMaxDepth) return fail(), RPC_E_INVALID_DATA;
    std::uint8_t kind = 0;
    GUID g{};
    std::u16string name, doc;
    std::uint16_t flags = 0;
    std::uint32_t nfuncs = 0;
    if (!u8(kind) || !guid(g) || !text(name) || !text(doc) || !u16(flags) || !u32(nfuncs))
        return RPC_E_INVALID_DATA;
    if (kind > TKIND_UNION || nfuncs > kMaxFuncs) return fail(), RPC_E_INVALID_DATA;
    auto info =
        make<TypeInfo>(static_cast<TYPEKIND>(kind), g, std::move(name), flags, std::move(doc));
    for (std::uint32_t i = 0; i < nfuncs; ++i) {
        FuncDesc f;
        std::uint8_t fkind = 0;
        std::uint16_t nparams = 0;
        if (!i32(f.id) || !text(f.name) || !u8(fkind) || !text(f.doc) || !u16(nparams))
            return RPC_E_INVALID_DATA;
        if (nparams > kMaxParams) return fail(), RPC_E_INVALID_DATA;
        // Exactly one kind is accepted: a combination such as get and put together is refused.
        if (fkind != INVOKE_FUNC && fkind != INVOKE_PROPERTYGET && fkind != INVOKE_PROPERTYPUT &&
            fkind != INVOKE_PROPERTYPUTREF)
            return fail(), RPC_E_INVALID_DATA;
        f.kind = static_cast<INVOKEKIND>(fkind);
        f.params.resize(nparams);
        for (ParamDesc& p : f.params) {
            if (!text(p.name) || !u16(p.vt) || !u16(p.flags)) return RPC_E_INVALID_DATA;
        }
        info->add(std::move(f));
    }
    std::uint16_t nimpl = 0;
    if (!u16(nimpl)) return RPC_E_INVALID_DATA;
    for (std::uint16_t i = 0; i < nimpl; ++i) {
        std::int32_t iflags = 0;
        ComPtr<TypeInfo> impl;
        if (!i32(iflags)) return RPC_E_INVALID_DATA;
        // Each nested type goes one level deeper, so the check at the top ends a chain that is too
        // long.
        HRESULT hr = type_info(impl, depth + 1);
        if (FAILED(hr)) return hr;
        info->implement(std::move(impl), iflags);
    }
    t = std::move(info);
    return S_OK;
}

bool Reader::excep_info(EXCEPINFO& e) {
    // Zeroed first: the chain below stops at the first failure, and strings not yet read are then
    // null, which SysFreeString accepts.
    std::memset(&e, 0, sizeof e);
    if (u16(e.wCode) && bstr(e.bstrSource) && bstr(e.bstrDescription) && bstr(e.bstrHelpFile) &&
        u32(e.dwHelpContext) && i32(e.scode))
        return true;
    SysFreeString(e.bstrSource);
    SysFreeString(e.bstrDescription);
    SysFreeString(e.bstrHelpFile);
    // Zeroed again so that the caller does not free the same strings a second time.
    std::memset(&e, 0, sizeof e);
    return false;
}

}  // namespace plat::com::chan
