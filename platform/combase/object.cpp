// Class factories, connection points and their enumerators, class information and
// per-thread error information.
#include <algorithm>
#include <new>

#include "platform/comobject.h"

namespace plat::com {

// ---- ClassFactory ----------------------------------------------------------------------

HRESULT ClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return create_(riid, ppv);
}

HRESULT ClassFactory::LockServer(BOOL lock) {
    if (lock) {
        CoAddRefServerProcess();
    } else {
        CoReleaseServerProcess();
    }
    return S_OK;
}

namespace {

// ---- Enumerators over snapshots --------------------------------------------------------

using Sink = std::pair<ComPtr<IUnknown>, DWORD>;

// Hands out one item of a snapshot with a reference of the caller's.
void hand_out(const Sink& sink, CONNECTDATA& cd) {
    cd.pUnk = sink.first.get();
    cd.pUnk->AddRef();
    cd.dwCookie = sink.second;
}
void hand_out(ConnectionPoint* point, IConnectionPoint*& out) {
    out = point;
    out->AddRef();
}

// Enumerates a snapshot of items of type Stored as the interface's Items. A clone
// copies the snapshot and the position.
template <class I, class Stored, class Item>
class SnapshotEnumerator final : public Object<SnapshotEnumerator<I, Stored, Item>, I> {
public:
    explicit SnapshotEnumerator(std::vector<Stored> items, ComPtr<IUnknown> owner = nullptr,
                                std::size_t pos = 0)
        : items_(std::move(items)), owner_(std::move(owner)), pos_(pos) {}

    HRESULT Next(ULONG count, Item* out, ULONG* fetched) override {
        if (!out || (count > 1 && !fetched)) return E_POINTER;
        std::lock_guard lock(mutex_);
        ULONG n = 0;
        for (; n < count && pos_ < items_.size(); ++n, ++pos_) hand_out(items_[pos_], out[n]);
        if (fetched) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count) override {
        std::lock_guard lock(mutex_);
        std::size_t left = items_.size() - pos_;
        pos_ += std::min<std::size_t>(count, left);
        return count <= left ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        std::lock_guard lock(mutex_);
        pos_ = 0;
        return S_OK;
    }
    HRESULT Clone(I** ppEnum) override {
        if (!ppEnum) return E_POINTER;
        std::lock_guard lock(mutex_);
        *ppEnum = new SnapshotEnumerator(items_, owner_, pos_);
        return S_OK;
    }

private:
    std::mutex mutex_;
    std::vector<Stored> items_;
    ComPtr<IUnknown> owner_;  // keeps what the items point at alive
    std::size_t pos_;
};

using ConnectionEnumerator = SnapshotEnumerator<IEnumConnections, Sink, CONNECTDATA>;
using PointEnumerator =
    SnapshotEnumerator<IEnumConnectionPoints, ConnectionPoint*, IConnectionPoint*>;

// ---- Error information -----------------------------------------------------------------

class ErrorInfo final : public Object<ErrorInfo, IErrorInfo, ICreateErrorInfo> {
public:
    HRESULT GetGUID(GUID* g) override {
        if (!g) return E_POINTER;
        std::lock_guard lock(mutex_);
        *g = guid_;
        return S_OK;
    }
    HRESULT GetSource(BSTR* s) override { return get(source_, s); }
    HRESULT GetDescription(BSTR* s) override { return get(description_, s); }
    HRESULT GetHelpFile(BSTR* s) override { return get(help_file_, s); }
    HRESULT GetHelpContext(DWORD* c) override {
        if (!c) return E_POINTER;
        std::lock_guard lock(mutex_);
        *c = help_context_;
        return S_OK;
    }
    HRESULT SetGUID(REFGUID g) override {
        std::lock_guard lock(mutex_);
        guid_ = g;
        return S_OK;
    }
    HRESULT SetSource(LPOLESTR s) override { return set(source_, s); }
    HRESULT SetDescription(LPOLESTR s) override { return set(description_, s); }
    HRESULT SetHelpFile(LPOLESTR s) override { return set(help_file_, s); }
    HRESULT SetHelpContext(DWORD c) override {
        std::lock_guard lock(mutex_);
        help_context_ = c;
        return S_OK;
    }

private:
    HRESULT get(const std::u16string& v, BSTR* out) {
        if (!out) return E_POINTER;
        std::lock_guard lock(mutex_);
        *out = SysAllocStringLen(v.data(), static_cast<UINT>(v.size()));
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT set(std::u16string& v, LPOLESTR s) {
        std::lock_guard lock(mutex_);
        v = s ? std::u16string(s) : std::u16string();
        return S_OK;
    }

    std::mutex mutex_;
    GUID guid_ = GUID_NULL;
    std::u16string source_, description_, help_file_;
    DWORD help_context_ = 0;
};

struct ThreadError {
    IErrorInfo* info = nullptr;
    ~ThreadError() {
        if (info) info->Release();
    }
};
thread_local ThreadError t_error;

}  // namespace

// ---- ConnectionPoint ---------------------------------------------------------------------

ConnectionPoint::~ConnectionPoint() {
    for (CONNECTDATA& cd : sinks_) cd.pUnk->Release();
}

HRESULT ConnectionPoint::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IConnectionPoint) return E_NOINTERFACE;
    *ppv = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
}

HRESULT ConnectionPoint::GetConnectionInterface(IID* piid) {
    if (!piid) return E_POINTER;
    *piid = iid_;
    return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** ppCPC) {
    if (!ppCPC) return E_POINTER;
    *ppCPC = container_;
    container_->AddRef();
    return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
    if (!cookie) return E_POINTER;
    *cookie = 0;
    if (!sink) return E_POINTER;
    IUnknown* p = nullptr;
    if (FAILED(sink->QueryInterface(iid_, reinterpret_cast<void**>(&p))) || !p)
        return CONNECT_E_CANNOTCONNECT;
    HRESULT hr = S_OK;
    {
        std::lock_guard lock(mutex_);
        if (next_cookie_ == 0) {  // every cookie was handed out
            hr = CONNECT_E_ADVISELIMIT;
        } else {
            try {
                sinks_.push_back({p, next_cookie_});
                *cookie = next_cookie_++;
            } catch (const std::bad_alloc&) {
                hr = E_OUTOFMEMORY;
            }
        }
    }
    // A sink not taken is let go, outside the lock (a remote sink's release goes to its
    // process).
    if (FAILED(hr)) p->Release();
    return hr;
}

HRESULT ConnectionPoint::Unadvise(DWORD cookie) {
    IUnknown* gone = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(sinks_.begin(), sinks_.end(),
                               [&](const CONNECTDATA& cd) { return cd.dwCookie == cookie; });
        if (it == sinks_.end()) return CONNECT_E_NOCONNECTION;
        gone = it->pUnk;
        sinks_.erase(it);
    }
    gone->Release();  // outside the lock: a remote sink's release goes to its process
    return S_OK;
}

HRESULT ConnectionPoint::EnumConnections(IEnumConnections** ppEnum) {
    if (!ppEnum) return E_POINTER;
    std::vector<Sink> items;
    {
        std::lock_guard lock(mutex_);
        items.reserve(sinks_.size());
        for (CONNECTDATA& cd : sinks_) items.emplace_back(cd.pUnk, cd.dwCookie);
    }
    *ppEnum = new ConnectionEnumerator(std::move(items));
    return S_OK;
}

std::vector<ComPtr<IUnknown>> ConnectionPoint::snapshot() const {
    std::lock_guard lock(mutex_);
    std::vector<ComPtr<IUnknown>> out;
    out.reserve(sinks_.size());
    for (const CONNECTDATA& cd : sinks_) out.emplace_back(cd.pUnk);
    return out;
}

HRESULT ConnectionPoint::invoke_all(DISPID id, DISPPARAMS& params) const {
    HRESULT last = S_OK;
    for (const ComPtr<IUnknown>& sink : snapshot()) {
        auto* d = reinterpret_cast<IDispatch*>(sink.get());
        VARIANT result;
        VariantInit(&result);
        EXCEPINFO excep{};
        UINT arg_err = static_cast<UINT>(-1);
        HRESULT hr = d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result,
                               &excep, &arg_err);
        VariantClear(&result);
        SysFreeString(excep.bstrSource);
        SysFreeString(excep.bstrDescription);
        SysFreeString(excep.bstrHelpFile);
        if (FAILED(hr)) last = hr;
    }
    return last;
}

std::size_t ConnectionPoint::size() const {
    std::lock_guard lock(mutex_);
    return sinks_.size();
}

// ---- ConnectionPointContainerImpl -----------------------------------------------------

HRESULT ConnectionPointContainerImpl::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
    if (!ppEnum) return E_POINTER;
    *ppEnum = new PointEnumerator(points_, ComPtr<IConnectionPointContainer>(this));
    return S_OK;
}

HRESULT ConnectionPointContainerImpl::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
    if (!ppCP) return E_POINTER;
    *ppCP = nullptr;
    for (ConnectionPoint* p : points_) {
        if (p->iid() == riid) {
            p->AddRef();
            *ppCP = p;
            return S_OK;
        }
    }
    return CONNECT_E_NOCONNECTION;
}

// ---- ProvideClassInfo2Impl ----------------------------------------------------------------

HRESULT ProvideClassInfo2Impl::GetClassInfo(ITypeInfo** ppTI) {
    if (!ppTI) return E_POINTER;
    *ppTI = nullptr;
    if (!class_info_) return E_NOTIMPL;
    return class_info_.copy_to(ppTI);
}

HRESULT ProvideClassInfo2Impl::GetGUID(DWORD kind, GUID* pGUID) {
    if (!pGUID) return E_POINTER;
    if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) {
        *pGUID = GUID_NULL;
        return E_INVALIDARG;
    }
    *pGUID = source_;
    return S_OK;
}

}  // namespace plat::com

// ---- Error information functions ----------------------------------------------------------

HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo) {
    if (!pperrinfo) return E_POINTER;
    *pperrinfo = new (std::nothrow) plat::com::ErrorInfo();
    return *pperrinfo ? S_OK : E_OUTOFMEMORY;
}

HRESULT SetErrorInfo(ULONG, IErrorInfo* perrinfo) {
    if (perrinfo) perrinfo->AddRef();
    IErrorInfo* old = std::exchange(plat::com::t_error.info, perrinfo);
    if (old) old->Release();
    return S_OK;
}

HRESULT GetErrorInfo(ULONG, IErrorInfo** pperrinfo) {
    if (!pperrinfo) return E_POINTER;
    *pperrinfo = std::exchange(plat::com::t_error.info, nullptr);
    return *pperrinfo ? S_OK : S_FALSE;
}
