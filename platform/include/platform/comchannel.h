// The local-server channel seen from its users: typed proxies of dual interfaces, the
// identity of the caller a thread serves, call time-outs, and the end of a local server.
//
// A client in another process reaches a server's objects through proxies over a
// Unix-domain socket under the machine root. Interface pointers travel as object
// references that are valid only on their connection; calls of IUnknown, IDispatch,
// IClassFactory, the connection-point interfaces and IProvideClassInfo(2) are
// marshalled, and any interface registered with register_interface or register_proxy
// is called through IDispatch::Invoke: both processes register the interfaces they pass
// (a client registers the event interfaces its sinks serve). By-ref arguments are
// [in, out]: a changed value comes back and replaces the caller's, freeing the old one.
// Calls run concurrently on channel threads of the process that owns the object (up to
// 256 at once per connection; more wait their turn); callbacks into a client run on the
// client's channel threads. A server holds at most 64 connections of one user other than
// the administrator and its own, takes frames of at most 4 MiB from its clients (a client
// at most 32 MiB from its server), and ends a connection whose frame begun, or whose first
// request, does not come within 30 s. When a process dies, every reference it held on the other
// side is released, and its proxies fail at once with RPC_E_DISCONNECTED.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/comtypeinfo.h"

namespace plat::com {

// ---- Typed proxies -----------------------------------------------------------
// A typed proxy gives a dual interface's vtable to a client of a remote object and
// forwards each method to Invoke on the generic dispatch proxy (inner).
class DispatchProxyBase {
public:
    virtual ~DispatchProxyBase() = default;
    // The interface pointer QueryInterface hands out.
    virtual IUnknown* interface_pointer() noexcept = 0;
};
using ProxyFactory = std::unique_ptr<DispatchProxyBase> (*)(IDispatch* inner);

// Makes iid (an interface extending IDispatch) reachable on remote objects; factory
// builds its typed proxy, or is null for a dispatch interface whose proxy is the
// generic IDispatch one. Both sides may call it; registering again replaces.
void register_proxy(const IID& iid, ProxyFactory factory);

template <class P>
std::unique_ptr<DispatchProxyBase> proxy_factory(IDispatch* inner) {
    return std::make_unique<P>(inner);
}

namespace detail {
// Calls Invoke on inner with C++ arguments, reading parameter types and flags from the
// description of iid when one is registered. A retval parameter (the last one, flagged
// PARAMFLAG_FRETVAL) receives the result. A member failure reported as
// DISP_E_EXCEPTION comes back as the member's own HRESULT.
HRESULT invoke_typed(IDispatch* inner, const IID& iid, DISPID id, VARIANTARG* args,
                     std::size_t count, const VARTYPE* deduced);

template <class T>
void to_arg(VARIANTARG& v, const T& value) noexcept {
    v.vt = VT_EMPTY;
    if constexpr (std::is_same_v<T, VARIANT>) {
        v = value;
    } else {
        static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 8);
        v.llVal = 0;
        std::memcpy(&v.llVal, &value, sizeof(T));
    }
}
}  // namespace detail

// Base of a typed proxy for Itf:
//   class TestProxy : public plat::com::DispatchProxy<ITest> {
//   public:
//       using DispatchProxy::DispatchProxy;
//       HRESULT Echo(BSTR text, BSTR* result) override { return call(1, text, result); }
//   };
//   plat::com::register_proxy(IID_ITest, plat::com::proxy_factory<TestProxy>);
template <class Itf>
class DispatchProxy : public Itf, public DispatchProxyBase {
public:
    explicit DispatchProxy(IDispatch* inner) noexcept : inner_(inner) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        return inner_->QueryInterface(riid, ppv);
    }
    ULONG AddRef() override { return inner_->AddRef(); }
    ULONG Release() override { return inner_->Release(); }
    HRESULT GetTypeInfoCount(UINT* pctinfo) override { return inner_->GetTypeInfoCount(pctinfo); }
    HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** ppTInfo) override {
        return inner_->GetTypeInfo(index, lcid, ppTInfo);
    }
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                          DISPID* ids) override {
        return inner_->GetIDsOfNames(riid, names, count, lcid, ids);
    }
    HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* excep, UINT* arg_err) override {
        return inner_->Invoke(id, riid, lcid, flags, params, result, excep, arg_err);
    }
    IUnknown* interface_pointer() noexcept override { return static_cast<Itf*>(this); }

protected:
    // Calls member id with the arguments in declaration order.
    template <class... A>
    HRESULT call(DISPID id, A... args) {
        static constexpr VARTYPE deduced[sizeof...(A) + 1] = {plat::com::detail::vt_of<A>::value...,
                                                              VT_EMPTY};
        VARIANTARG argv[sizeof...(A) + 1];
        std::size_t i = 0;
        ((detail::to_arg(argv[i++], args)), ...);
        return detail::invoke_typed(inner_, iid_of<Itf>(), id, argv, sizeof...(A), deduced);
    }

private:
    IDispatch* inner_;
};

// ---- Calls and callers -------------------------------------------------------
// The identity of the process whose call this thread is serving, as the channel knows
// it from the socket (the peer's credentials). A call made by a thread that impersonates
// the caller it serves (CoImpersonateClient) carries that caller's identity, and the
// server serves it as that caller's when the calling process runs as the administrator
// (from any other process, as the process's own).
struct CallerIdentity {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::int32_t pid = 0;
};
// Null on a thread that is not serving a call from another process.
std::optional<CallerIdentity> current_caller();
// True between CoImpersonateClient and CoRevertToSelf of the serving thread.
bool is_impersonating();

// Whether user (null: this process's effective user) could itself create or replace what
// path names (UTF-8, '\' and '/' both separate; a trailing separator is ignored): the user
// may search every folder above it; what stands there already is a folder the user may
// write into or a file of one link that the user may write, never a link; when nothing
// stands there, the user may write the folder above. The administrator (uid 0) passes the
// permission bits, not the rest. A service checks a folder or file that a client names
// with the client's identity (current_caller) before it writes there for the client.
bool may_write_path(std::string_view path, const CallerIdentity* user);

// Makes the calling thread serve a call for caller until the scope ends, as a channel
// thread does: a host that calls an object in its own process on behalf of a client
// (a WMI host calling a provider) gives the object the client's identity and the
// impersonation level the client allows (SECURITY_IMPERSONATION_LEVEL; other values are
// kept as they are, as a token would carry them). Scopes nest.
class CallScope {
public:
    CallScope(const CallerIdentity& caller, DWORD token_level);
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
    ~CallScope();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The impersonation level (RPC_C_IMP_LEVEL_*) this process gives servers by default:
// that of CoInitializeSecurity, or RPC_C_IMP_LEVEL_IDENTIFY when none (or the default)
// was given.
DWORD default_impersonation_level();

// Tells a client that the process behind a proxy is gone: handler runs once, on a channel
// thread, when the connection to that process ends (the process died or closed it), and
// at once on the constructing thread when it has ended already. It watches nothing when
// proxy is not a proxy of another process's object (watching() is false). Destroying the
// notice waits for a handler that runs and stops any later run; a handler must not
// destroy its own notice.
class DisconnectNotice {
public:
    DisconnectNotice(IUnknown* proxy, std::function<void()> handler);
    DisconnectNotice(const DisconnectNotice&) = delete;
    DisconnectNotice& operator=(const DisconnectNotice&) = delete;
    ~DisconnectNotice();
    bool watching() const noexcept { return state_ != nullptr; }

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The group whose members, beside a server's own user and the administrator, may use
// the machine's local servers, pipes and shared files: the setting
// PLATFORM_SERVICE_GROUP, by default "vellicor" (with no such group, only the owner). A
// server refuses anyone else at once, and their activation fails with E_ACCESSDENIED.
std::string service_group_name();

// Bound of every outgoing call of this process: a peer that does not answer within it
// gives RPC_E_TIMEOUT (through the time scale; INFINITE for none). Default 60,000 ms.
void set_call_timeout(DWORD ms);
DWORD call_timeout();

// Bound of the wait for a local server that CoCreateInstance / CoGetClassObject start
// until it publishes the class (through the time scale). Default 30,000 ms.
void set_server_start_timeout(DWORD ms);

// Runs when CoReleaseServerProcess brings the server-process count to 0 (after every
// class object is suspended): the local server's signal to end. Null clears it.
void set_server_process_released_handler(std::function<void()> handler);

// Counts for tests.
struct ChannelStats {
    std::size_t connections = 0;       // open connections of this process
    std::size_t exported = 0;          // objects of this process referenced by peers
    std::size_t imported = 0;          // proxies of peers' objects alive in this process
    std::uint64_t replies_handed = 0;  // replies read by a thread other than their caller
};
ChannelStats channel_stats();

}  // namespace plat::com
