// Building blocks for objects of the component model: interface identities, an owning
// interface pointer, a thread-safe reference-counted object base with QueryInterface
// over its interfaces, class factories, connection points and class information.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/combase.h"

namespace plat::com {

// ---- Interface identities ----------------------------------------------------
// interface_traits<I> names an interface's IID and the interface it extends (void for
// IUnknown). Declare one with VX_COM_INTERFACE(Interface, Base, IID) at global scope.
template <class I>
struct interface_traits;

template <class I>
const IID& iid_of() noexcept {
    return interface_traits<I>::iid();
}

}  // namespace plat::com

#define VX_COM_INTERFACE(Itf, Base, Iid)                 \
    template <>                                          \
    struct plat::com::interface_traits<Itf> {            \
        using base = Base;                               \
        static const IID& iid() noexcept { return Iid; } \
    }

VX_COM_INTERFACE(IUnknown, void, IID_IUnknown);
VX_COM_INTERFACE(IDispatch, IUnknown, IID_IDispatch);
VX_COM_INTERFACE(IClassFactory, IUnknown, IID_IClassFactory);
VX_COM_INTERFACE(ITypeInfo, IUnknown, IID_ITypeInfo);
VX_COM_INTERFACE(IProvideClassInfo, IUnknown, IID_IProvideClassInfo);
VX_COM_INTERFACE(IProvideClassInfo2, IProvideClassInfo, IID_IProvideClassInfo2);
VX_COM_INTERFACE(IConnectionPointContainer, IUnknown, IID_IConnectionPointContainer);
VX_COM_INTERFACE(IConnectionPoint, IUnknown, IID_IConnectionPoint);
VX_COM_INTERFACE(IEnumConnections, IUnknown, IID_IEnumConnections);
VX_COM_INTERFACE(IEnumConnectionPoints, IUnknown, IID_IEnumConnectionPoints);
VX_COM_INTERFACE(IPropertyNotifySink, IUnknown, IID_IPropertyNotifySink);
VX_COM_INTERFACE(IServerSecurity, IUnknown, IID_IServerSecurity);
VX_COM_INTERFACE(IClientSecurity, IUnknown, IID_IClientSecurity);
VX_COM_INTERFACE(IErrorInfo, IUnknown, IID_IErrorInfo);
VX_COM_INTERFACE(ICreateErrorInfo, IUnknown, IID_ICreateErrorInfo);

namespace plat::com {

// ---- ComPtr ------------------------------------------------------------------
// Owns one reference to an interface.
template <class T>
class ComPtr {
public:
    ComPtr() noexcept = default;
    ComPtr(std::nullptr_t) noexcept {}
    // Adds a reference of its own.
    ComPtr(T* p) noexcept : p_(p) {
        if (p_) p_->AddRef();
    }
    ComPtr(const ComPtr& o) noexcept : ComPtr(o.p_) {}
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    ComPtr(const ComPtr<U>& o) noexcept : ComPtr(static_cast<T*>(o.get())) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    ComPtr(ComPtr<U>&& o) noexcept : p_(o.detach()) {}
    ~ComPtr() { reset(); }

    ComPtr& operator=(ComPtr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }

    // Takes over a reference the caller owns.
    static ComPtr attach(T* p) noexcept {
        ComPtr r;
        r.p_ = p;
        return r;
    }
    T* detach() noexcept { return std::exchange(p_, nullptr); }
    void reset() noexcept {
        if (T* p = std::exchange(p_, nullptr)) p->Release();
    }
    // Releases what is held and gives the slot to an out-parameter.
    T** put() noexcept {
        reset();
        return &p_;
    }
    void** put_void() noexcept { return reinterpret_cast<void**>(put()); }

    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    T& operator*() const noexcept { return *p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    // QueryInterface for U.
    template <class U>
    ComPtr<U> as() const noexcept {
        ComPtr<U> r;
        if (p_) p_->QueryInterface(iid_of<U>(), r.put_void());
        return r;
    }
    // Hands out a new reference through an out-parameter.
    HRESULT copy_to(T** out) const noexcept {
        if (!out) return E_POINTER;
        *out = p_;
        if (p_) p_->AddRef();
        return S_OK;
    }

private:
    T* p_ = nullptr;
};

template <class T, class U>
bool operator==(const ComPtr<T>& a, const ComPtr<U>& b) noexcept {
    return a.get() == b.get();
}
template <class T>
bool operator==(const ComPtr<T>& a, std::nullptr_t) noexcept {
    return a.get() == nullptr;
}

// ---- Object ------------------------------------------------------------------
namespace detail {
template <class B>
struct interface_of {
    using type = B;
};
template <class B>
requires requires {
    typename B::interface_type;
}
struct interface_of<B> {
    using type = typename B::interface_type;
};

// True when riid names I or an interface I extends (IUnknown aside).
template <class I>
bool matches(REFIID riid) noexcept {
    if constexpr (std::is_same_v<I, IUnknown>) {
        return false;
    } else {
        return riid == iid_of<I>() || matches<typename interface_traits<I>::base>(riid);
    }
}
}  // namespace detail

// A reference-counted object implementing the interfaces of Bases (interfaces, or
// implementation mixins that name their interface as interface_type). The count is
// atomic; the object starts with one reference and deletes itself at the last Release.
// QueryInterface answers the Bases in order, each for its own IID and the IIDs it
// extends (so the first dual interface answers IDispatch), IUnknown with the first;
// query_extra may answer more.
template <class Derived, class... Bases>
class Object : public Bases... {
public:
    Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = find(riid);
        if (!*ppv) *ppv = query_extra(riid);
        if (!*ppv) return E_NOINTERFACE;
        static_cast<IUnknown*>(*ppv)->AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override {
        ULONG n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (n == 0) delete static_cast<Derived*>(this);
        return n;
    }
    // Adds a reference unless the count has already reached 0 (the object is being
    // destroyed): for a holder that finds the object through a list of its own, under
    // the lock that the object's destructor takes to leave that list.
    bool try_add_ref() noexcept {
        ULONG n = refs_.load(std::memory_order_relaxed);
        while (n != 0) {
            if (refs_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
        }
        return false;
    }

    // This object's identity.
    IUnknown* identity() noexcept {
        using First =
            typename detail::interface_of<std::tuple_element_t<0, std::tuple<Bases...>>>::type;
        return static_cast<First*>(static_cast<Derived*>(this));
    }

protected:
    virtual ~Object() = default;
    // Another interface pointer for riid (without a reference), or null.
    virtual void* query_extra(REFIID) { return nullptr; }

private:
    template <class B>
    void* pointer_if(REFIID riid) noexcept {
        using I = typename detail::interface_of<B>::type;
        return detail::matches<I>(riid) ? static_cast<I*>(static_cast<Derived*>(this)) : nullptr;
    }
    void* find(REFIID riid) noexcept {
        void* found = nullptr;
        ((found = found ? found : pointer_if<Bases>(riid)), ...);
        if (!found && riid == IID_IUnknown) found = identity();
        return found;
    }

    std::atomic<ULONG> refs_{1};
};

// An Object that may also be made as part of an outer object (aggregation). Made with an
// outer, its interfaces hand QueryInterface, AddRef and Release to the outer, and the
// outer holds it through its inner unknown, which alone counts the object's life and
// answers the object's own interfaces (each with a reference on the outer). Made without
// one, it is an Object like any other.
template <class Derived, class... Bases>
class AggregableObject : public Object<Derived, Bases...> {
    using Base = Object<Derived, Bases...>;

public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        return outer_ ? outer_->QueryInterface(riid, ppv) : Base::QueryInterface(riid, ppv);
    }
    ULONG AddRef() override { return outer_ ? outer_->AddRef() : Base::AddRef(); }
    ULONG Release() override { return outer_ ? outer_->Release() : Base::Release(); }

    // A new object of Derived inside outer (not held: the outer owns the object, never
    // the other way round); *ppv is its inner unknown with the one reference. An outer
    // may ask for IID_IUnknown alone: any other riid gives CLASS_E_NOAGGREGATION.
    template <class... Args>
    static HRESULT create_aggregated(IUnknown* outer, REFIID riid, void** ppv, Args&&... args) {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!outer || riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
        auto* object = new (std::nothrow) Derived(std::forward<Args>(args)...);
        if (!object) return E_OUTOFMEMORY;
        object->outer_ = outer;
        *ppv = &object->inner_;
        return S_OK;
    }

private:
    // The inner unknown: the object's own count and interfaces.
    struct Inner final : IUnknown {
        explicit Inner(AggregableObject* self) : self_(self) {}
        HRESULT QueryInterface(REFIID riid, void** ppv) override {
            if (!ppv) return E_POINTER;
            if (riid != IID_IUnknown) return self_->Base::QueryInterface(riid, ppv);
            *ppv = this;
            AddRef();
            return S_OK;
        }
        ULONG AddRef() override { return self_->Base::AddRef(); }
        ULONG Release() override { return self_->Base::Release(); }
        AggregableObject* self_;
    };

    IUnknown* outer_ = nullptr;
    Inner inner_{this};
};

// A new object of T owned by the returned pointer.
template <class T, class... Args>
ComPtr<T> make(Args&&... args) {
    return ComPtr<T>::attach(new T(std::forward<Args>(args)...));
}

// ---- Classes of the layer itself ---------------------------------------------
// Classes that this layer serves in every process, as the platform's own in-process
// servers are registered there: CoGetClassObject and CoCreateInstance with
// CLSCTX_INPROC_SERVER find them after the process's own registrations and before the
// registry. An area registers its classes when the library loads; the class object is
// made on first use and kept.
using SystemClassObjectMaker = ComPtr<IUnknown> (*)();
void register_system_class(const CLSID& clsid, SystemClassObjectMaker make_class_object);

// ---- Server-process reference ------------------------------------------------
// Holds one server-process reference (CoAddRefServerProcess) for its lifetime; an
// object of a local server keeps one so that the last release ends the server.
class ServerProcessRef {
public:
    ServerProcessRef() noexcept { CoAddRefServerProcess(); }
    ServerProcessRef(const ServerProcessRef&) noexcept : ServerProcessRef() {}
    ServerProcessRef& operator=(const ServerProcessRef&) noexcept { return *this; }
    ~ServerProcessRef() { CoReleaseServerProcess(); }
};

// ---- Class factory -----------------------------------------------------------
// A class factory whose CreateInstance calls create(riid, ppv). No aggregation;
// LockServer holds a server-process reference.
class ClassFactory final : public Object<ClassFactory, IClassFactory> {
public:
    using Create = std::function<HRESULT(REFIID riid, void** ppv)>;
    explicit ClassFactory(Create create) : create_(std::move(create)) {}

    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
    HRESULT LockServer(BOOL lock) override;

private:
    friend class Object<ClassFactory, IClassFactory>;
    ~ClassFactory() = default;
    Create create_;
};

// A factory making objects of T with its default constructor.
template <class T>
ComPtr<ClassFactory> make_class_factory() {
    return make<ClassFactory>([](REFIID riid, void** ppv) -> HRESULT {
        T* obj = new (std::nothrow) T();
        if (!obj) return E_OUTOFMEMORY;
        HRESULT hr = obj->QueryInterface(riid, ppv);
        obj->Release();
        return hr;
    });
}

// ---- Connection points -------------------------------------------------------
// A connection point embedded in its container object: it shares the container's
// reference count. Sinks are kept as the interface the point serves (QueryInterface at
// Advise), each with a cookie counting from 1.
class ConnectionPoint final : public IConnectionPoint {
public:
    ConnectionPoint(IConnectionPointContainer* container, const IID& iid) noexcept
        : container_(container), iid_(iid) {}
    ConnectionPoint(const ConnectionPoint&) = delete;
    ConnectionPoint& operator=(const ConnectionPoint&) = delete;
    ~ConnectionPoint();

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override { return container_->AddRef(); }
    ULONG Release() override { return container_->Release(); }
    HRESULT GetConnectionInterface(IID* piid) override;
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override;
    // CONNECT_E_CANNOTCONNECT when the sink does not offer the interface.
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
    // CONNECT_E_NOCONNECTION for an unknown cookie.
    HRESULT Unadvise(DWORD cookie) override;
    HRESULT EnumConnections(IEnumConnections** ppEnum) override;

    const IID& iid() const noexcept { return iid_; }
    // The sinks at this moment, each with a reference held by the returned list, so that
    // they can be called without the point's lock while others advise and unadvise.
    // Each pointer is of the point's interface.
    std::vector<ComPtr<IUnknown>> snapshot() const;
    // Calls Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, params) on every
    // sink of a snapshot (a point serving a dispatch interface). Returns the last
    // failure, or S_OK when every sink accepted the call or there is none.
    HRESULT invoke_all(DISPID id, DISPPARAMS& params) const;
    std::size_t size() const;

private:
    IConnectionPointContainer* container_;
    IID iid_;
    mutable std::mutex mutex_;
    std::vector<CONNECTDATA> sinks_;
    DWORD next_cookie_ = 1;
};

// The container side: FindConnectionPoint and EnumConnectionPoints over the points the
// object adds (its own members) in its constructor.
class ConnectionPointContainerImpl : public IConnectionPointContainer {
public:
    using interface_type = IConnectionPointContainer;

    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
    // CONNECT_E_NOCONNECTION for an interface without a point.
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

protected:
    void add_connection_point(ConnectionPoint& point) { points_.push_back(&point); }

private:
    std::vector<ConnectionPoint*> points_;
};

// ---- Class information -------------------------------------------------------
// IProvideClassInfo2 from the class's type information and its default source
// interface, given by the object with set_class_info in its constructor.
class ProvideClassInfo2Impl : public IProvideClassInfo2 {
public:
    using interface_type = IProvideClassInfo2;

    HRESULT GetClassInfo(ITypeInfo** ppTI) override;
    // E_INVALIDARG for a kind other than GUIDKIND_DEFAULT_SOURCE_DISP_IID.
    HRESULT GetGUID(DWORD kind, GUID* pGUID) override;

protected:
    ~ProvideClassInfo2Impl() = default;
    void set_class_info(ComPtr<ITypeInfo> class_info, const IID& default_source) {
        class_info_ = std::move(class_info);
        source_ = default_source;
    }

private:
    ComPtr<ITypeInfo> class_info_;
    IID source_ = GUID_NULL;
};

}  // namespace plat::com
