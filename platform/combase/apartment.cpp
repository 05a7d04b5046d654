// Initialisation of threads, process security, the call context of serving threads and
// the channel's settings.
#include <atomic>
#include <cstring>
#include <mutex>

#include "channel.h"
#include "platform/base.h"
#include "platform/kernel.h"

namespace plat::com {

namespace {

// One thread's nesting of CoInitializeEx calls. The model is that of the outermost call and means
// something only while count is above 0; CoUninitialize reads it to know whether the thread was
// counted in g_mta_threads.
struct ThreadInit {
    ULONG count = 0;
    DWORD model = COINIT_MULTITHREADED;
};
thread_local ThreadInit t_init;
thread_local bool t_channel_thread = false;
// Counts threads, not calls: a thread adds one on its first multithreaded initialisation and takes
// it away when its own count returns to 0.
std::atomic<long> g_mta_threads{0};

std::atomic<DWORD> g_call_timeout{60000};
std::atomic<DWORD> g_start_timeout{30000};

struct Security {
    std::mutex mutex;
    bool set = false;
    DWORD authn_level = 0;
    DWORD imp_level = 0;
};
// Allocated once and never deleted, so the mutex stays usable for code that runs during static
// destruction.
Security& security() {
    static auto* s = new Security;
    return *s;
}

// The call context handed out by CoGetCallContext.
class ServerSecurity final : public Object<ServerSecurity, IServerSecurity> {
public:
    HRESULT QueryBlanket(DWORD* authn_svc, DWORD* authz_svc, OLECHAR** server_princ,
                         DWORD* authn_level, DWORD* imp_level, void** privs,
                         DWORD* capabilities) override {
        // The object keeps no state of its own: each query looks at the calling thread's current
        // call, so a pointer kept after the call has ended gets RPC_E_CALL_COMPLETE when no other
        // call is current.
        if (!chan::current_call()) return RPC_E_CALL_COMPLETE;
        if (authn_svc) *authn_svc = RPC_C_AUTHN_WINNT;
        if (authz_svc) *authz_svc = RPC_C_AUTHZ_NONE;
        if (server_princ) *server_princ = nullptr;
        if (authn_level) *authn_level = RPC_C_AUTHN_LEVEL_PKT;
        if (imp_level) *imp_level = RPC_C_IMP_LEVEL_IMPERSONATE;
        if (privs) *privs = nullptr;
        if (capabilities) *capabilities = EOAC_NONE;
        return S_OK;
    }
    HRESULT ImpersonateClient() override { return CoImpersonateClient(); }
    HRESULT RevertToSelf() override { return CoRevertToSelf(); }
    BOOL IsImpersonating() override { return is_impersonating() ? TRUE : FALSE; }
};

}  // namespace

namespace chan {

void mark_channel_thread() noexcept {
    t_channel_thread = true;
}

bool thread_initialised() noexcept {
    // With thread A in the multithreaded apartment, thread B gets true without initialising
    // itself, and false again once A's count is back to 0 and no other such thread remains.
    return t_init.count > 0 || t_channel_thread ||
           g_mta_threads.load(std::memory_order_relaxed) > 0;
}

DWORD server_start_timeout() noexcept {
    return g_start_timeout.load(std::memory_order_relaxed);
}

}  // namespace chan

// Returns a copy, which stays valid after the call ends. It names the caller whether or not the
// thread is impersonating.
std::optional<CallerIdentity> current_caller() {
    chan::CallContext* c = chan::current_call();
    if (!c) return std::nullopt;
    return c->caller;
}

bool is_impersonating() {
    chan::CallContext* c = chan::current_call();
    return c && c->impersonating;
}

// Lives on the heap because the thread's current call points at context until the scope ends.
struct CallScope::State {
    chan::CallContext context;
    chan::CallContext* saved = nullptr;
};

CallScope::CallScope(const CallerIdentity& caller, DWORD token_level)
    : state_(std::make_unique<State>()) {
    state_->context.caller = caller;
    state_->context.token_level = token_level;
    // The replaced call is kept so that scopes can nest. They must end in reverse order and on the
    // thread that opened them, since the current call is per thread.
    state_->saved = chan::set_current_call(&state_->context);
}

CallScope::~CallScope() {
    chan::set_current_call(state_->saved);
}

DWORD default_impersonation_level() {
    Security& s = security();
    std::lock_guard lock(s.mutex);
    // Until security is set, or when it was set with the default level, proxies get the identify
    // level.
    return s.set && s.imp_level != RPC_C_IMP_LEVEL_DEFAULT ? s.imp_level : RPC_C_IMP_LEVEL_IDENTIFY;
}

void set_call_timeout(DWORD ms) {
    g_call_timeout.store(ms, std::memory_order_relaxed);
}
DWORD call_timeout() {
    return g_call_timeout.load(std::memory_order_relaxed);
}
void set_server_start_timeout(DWORD ms) {
    g_start_timeout.store(ms, std::memory_order_relaxed);
}

}  // namespace plat::com

using namespace plat::com;

HRESULT CoInitializeEx(LPVOID, DWORD dwCoInit) {
    // Other flags are dropped here, so two calls that differ only in those flags agree on the
    // model.
    DWORD model =
        (dwCoInit & COINIT_APARTMENTTHREADED) ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
    ThreadInit& t = t_init;
    if (t.count > 0) {
        // The count is left alone, so a caller that gets this failure must not call CoUninitialize
        // for it: that would undo an earlier successful call.
        if (t.model != model) return RPC_E_CHANGED_MODE;
        ++t.count;
        return S_FALSE;
    }
    t.model = model;
    t.count = 1;
    if (model == COINIT_MULTITHREADED) g_mta_threads.fetch_add(1, std::memory_order_relaxed);
    return S_OK;
}

HRESULT CoInitialize(LPVOID pvReserved) {
    return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED);
}

void CoUninitialize() {
    ThreadInit& t = t_init;
    if (t.count == 0) return;
    if (--t.count == 0 && t.model == COINIT_MULTITHREADED)
        g_mta_threads.fetch_sub(1, std::memory_order_relaxed);
}

HRESULT CoInitializeSecurity(PVOID, LONG, SOLE_AUTHENTICATION_SERVICE*, void*, DWORD dwAuthnLevel,
                             DWORD dwImpLevel, void*, DWORD, void*) {
    Security& s = security();
    std::lock_guard lock(s.mutex);
    // The first call in the process wins; check and store share one lock, so of two racing threads
    // exactly one succeeds.
    if (s.set) return RPC_E_TOO_LATE;
    s.set = true;
    s.authn_level = dwAuthnLevel;
    s.imp_level = dwImpLevel;
    return S_OK;
}

HRESULT CoSetProxyBlanket(IUnknown* pProxy, DWORD dwAuthnSvc, DWORD dwAuthzSvc,
                          OLECHAR* pServerPrincName, DWORD dwAuthnLevel, DWORD dwImpLevel,
                          RPC_AUTH_IDENTITY_HANDLE pAuthInfo, DWORD dwCapabilities) {
    if (!pProxy) return E_INVALIDARG;
    ComPtr<IClientSecurity> security;
    HRESULT hr = pProxy->QueryInterface(IID_IClientSecurity, security.put_void());
    if (FAILED(hr)) return hr;
    return security->SetBlanket(pProxy, dwAuthnSvc, dwAuthzSvc, pServerPrincName, dwAuthnLevel,
                                dwImpLevel, pAuthInfo, dwCapabilities);
}

HRESULT CoGetCallContext(REFIID riid, void** ppInterface) {
    if (!ppInterface) return E_POINTER;
    *ppInterface = nullptr;
    if (!chan::current_call()) return RPC_E_CALL_COMPLETE;
    auto ctx = make<ServerSecurity>();
    return ctx->QueryInterface(riid, ppInterface);
}

HRESULT CoImpersonateClient() {
    chan::CallContext* c = chan::current_call();
    if (!c) return RPC_E_CALL_COMPLETE;
    // Only a flag on the call context changes here. OpenThreadToken and is_impersonating read it,
    // and it lasts until CoRevertToSelf or the end of the context.
    c->impersonating = true;
    return S_OK;
}

HRESULT CoRevertToSelf() {
    chan::CallContext* c = chan::current_call();
    if (!c) return RPC_E_CALL_COMPLETE;
    c->impersonating = false;
    return S_OK;
}

namespace {

// A thread's impersonation token: the level it was opened with.
class Token final : public plat::KernelObject {
public:
    explicit Token(DWORD level) : level(level) {}
    // Copied from the call when the token is opened, so later reverting does not change it.
    const DWORD level;
};

}  // namespace

BOOL OpenThreadToken(HANDLE ThreadHandle, DWORD, BOOL, PHANDLE TokenHandle) {
    if (!TokenHandle) return plat::fail(ERROR_INVALID_PARAMETER);
    *TokenHandle = nullptr;
    if (ThreadHandle != GetCurrentThread()) return plat::fail(ERROR_INVALID_HANDLE);
    chan::CallContext* c = chan::current_call();
    // Serving a call is not enough: without a prior CoImpersonateClient there is no token to open.
    if (!c || !c->impersonating) return plat::fail(ERROR_NO_TOKEN);
    *TokenHandle = plat::make_handle(std::make_shared<Token>(c->token_level));
    return TRUE;
}

BOOL GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                         LPVOID TokenInformation, DWORD TokenInformationLength,
                         PDWORD ReturnLength) {
    auto token = plat::object_as<Token>(TokenHandle);
    if (!token) return plat::fail(ERROR_INVALID_HANDLE);
    if (TokenInformationClass != TokenImpersonationLevel || !ReturnLength)
        return plat::fail(ERROR_INVALID_PARAMETER);
    *ReturnLength = sizeof(DWORD);
    // The needed size is already stored by now, so a null buffer with length 0 yields
    // ERROR_INSUFFICIENT_BUFFER and a ReturnLength of 4, and a second call can pass a buffer of
    // that size.
    if (!TokenInformation || TokenInformationLength < sizeof(DWORD))
        return plat::fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(TokenInformation, &token->level, sizeof(DWORD));
    return TRUE;
}
