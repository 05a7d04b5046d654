// The broker of the WMI host: the server side of IWbemBrokerServices.
//
// Each client session is an object of the local-server channel, called on the channel's
// threads. A call finds the class in the repository, the provider by the class's
// provider qualifier among the process's registrations, initialises that provider once
// (per registration, so a provider registered anew is initialised anew), and calls it in
// a call scope that carries the client's identity and impersonation level. The
// provider's results go through a forwarding sink straight to the client's sink.
//
// Events: the first notification query of an event provider gives it the provider's hub
// sink (ProvideEvents); the hub hands each event to every subscription of its class.
// A subscription owns a delivery thread and a bounded queue, so a slow or dead client
// never holds a provider's thread; ending a subscription joins its thread, and after
// that no call reaches the client's sink.
//
// Lock order: State::init_mutex, then State::mutex, then a Subscription's mutex. No
// provider or client is called while State::mutex or a Subscription's mutex is held;
// providers are initialised under init_mutex.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "broker_protocol.h"
#include "platform/combase.h"
#include "platform/comutil.h"
#include "platform/text.h"
#include "wmi_internal.h"

namespace plat::wmi {

using plat::com::ComPtr;

namespace {

// Events waiting for one client; more are dropped.
constexpr std::size_t kMaxQueued = 4096;

// SECURITY_IMPERSONATION_LEVEL of an RPC_C_IMP_LEVEL_*; other values are kept.
DWORD token_level(LONG imp) {
    return imp >= 1 && imp <= 4 ? static_cast<DWORD>(imp - 1) : static_cast<DWORD>(imp);
}

// The calling thread acts for the client whose call it serves, at the level the client
// allows.
class ClientScope {
public:
    explicit ClientScope(LONG imp) : scope_(caller(), token_level(imp)) {}

private:
    static plat::com::CallerIdentity caller() {
        auto c = plat::com::current_caller();
        return c ? *c : plat::com::CallerIdentity{};
    }
    plat::com::CallScope scope_;
};

bool is_system(std::u16string_view name) {
    return name.size() >= 2 && name[0] == u'_' && name[1] == u'_';
}

// ---- Subscriptions ------------------------------------------------------------------

class Subscription {
public:
    Subscription(LONG cookie, std::u16string class_name, ComPtr<IWbemBrokerSink> sink)
        : cookie_(cookie), class_name_(std::move(class_name)), sink_(std::move(sink)) {
        thread_ = std::thread([this] { run(); });
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { end(S_OK); }

    LONG cookie() const noexcept { return cookie_; }
    const std::u16string& class_name() const noexcept { return class_name_; }

    void post(const std::u16string& class_name, const std::u16string& text) {
        {
            std::lock_guard lock(mutex_);
            if (stop_ || dead_ || queue_.size() >= kMaxQueued) return;
            queue_.emplace_back(class_name, text);
        }
        cv_.notify_one();
    }

    // Ends delivery: joins the thread, tells the sink status unless it is S_OK or the
    // client is gone, and lets go of the sink. No call reaches the sink afterwards.
    void end(HRESULT status) {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_one();
        if (thread_.joinable()) thread_.join();
        ComPtr<IWbemBrokerSink> sink = std::move(sink_);
        if (sink && status != S_OK && !dead_)
            sink->SetStatus(WBEM_STATUS_COMPLETE, status, nullptr);
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            // Idle waits are bounded; a stop request wakes the thread at once.
            if (!cv_.wait_for(lock, std::chrono::seconds(60),
                              [this] { return stop_ || !queue_.empty(); }))
                continue;
            if (stop_) return;
            auto [name, text] = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            const _bstr_t bname{std::u16string_view(name)}, btext{std::u16string_view(text)};
            const HRESULT hr = sink_->Indicate(bname, btext);
            lock.lock();
            if (FAILED(hr)) {
                dead_ = true;  // the client is gone or refuses: nothing more for it
                queue_.clear();
                return;
            }
        }
    }

    const LONG cookie_;
    const std::u16string class_name_;
    ComPtr<IWbemBrokerSink> sink_;  // used by the thread; released by end() after the join
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::pair<std::u16string, std::u16string>> queue_;
    bool stop_ = false;
    bool dead_ = false;
    std::thread thread_;
};

class HubSink;

}  // namespace

// ---- Broker state -----------------------------------------------------------------------

struct Broker::State {
    explicit State(const Repository& r) : repository(r) {}

    const Repository& repository;

    std::mutex init_mutex;  // provider initialisation and ProvideEvents, one at a time

    struct Provider {
        bool initialised = false;
        ComPtr<IWbemObjectSink> hub;  // given to ProvideEvents
    };

    mutable std::mutex mutex;
    std::condition_variable idle;
    bool stopping = false;
    std::size_t calls = 0;
    std::size_t sessions = 0;
    std::map<std::uint64_t, Provider> providers;  // by registration serial
    std::map<LONG, std::shared_ptr<Subscription>> subscriptions;
    LONG next_cookie = 0;

    // Hands an event to every subscription of its class.
    void dispatch(IWbemClassObject* object) {
        BSTR name = nullptr, text = nullptr;
        if (FAILED(object_text(object, name, text))) return;
        const _bstr_t bname(name, false), btext(text, false);
        const std::u16string cls(bname.view()), body(btext.view());
        std::vector<std::shared_ptr<Subscription>> targets;
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
            for (const auto& [cookie, sub] : subscriptions) targets.push_back(sub);
        }
        for (const auto& sub : targets)
            if (plat::iequals16(sub->class_name(), cls) ||
                object->InheritsFrom(sub->class_name().c_str()) == S_OK)
                sub->post(cls, body);
    }

    // Ends and forgets one subscription; false when there is none by that cookie.
    bool cancel(LONG cookie, HRESULT status) {
        std::shared_ptr<Subscription> sub;
        {
            std::lock_guard lock(mutex);
            auto it = subscriptions.find(cookie);
            if (it == subscriptions.end()) return false;
            sub = std::move(it->second);
            subscriptions.erase(it);
        }
        sub->end(status);
        return true;
    }
};

namespace {

using State = Broker::State;

// The sink an event provider fires into.
class HubSink final : public plat::com::Object<HubSink, IWbemObjectSink> {
public:
    explicit HubSink(std::weak_ptr<State> state) : state_(std::move(state)) {}
    HRESULT Indicate(LONG count, IWbemClassObject** objects) override {
        if (count < 0 || (count > 0 && !objects)) return WBEM_E_INVALID_PARAMETER;
        auto state = state_.lock();
        if (!state) return WBEM_S_NO_ERROR;
        for (LONG i = 0; i < count; ++i)
            if (objects[i]) state->dispatch(objects[i]);
        return WBEM_S_NO_ERROR;
    }
    HRESULT SetStatus(LONG, HRESULT, BSTR, IWbemClassObject*) override { return WBEM_S_NO_ERROR; }

private:
    friend class plat::com::Object<HubSink, IWbemObjectSink>;
    ~HubSink() override = default;
    std::weak_ptr<State> state_;
};

// The results of one provider call, forwarded to the client's sink as they come.
class ForwardSink final : public plat::com::Object<ForwardSink, IWbemObjectSink> {
public:
    explicit ForwardSink(ComPtr<IWbemBrokerSink> client) : client_(std::move(client)) {}
    HRESULT Indicate(LONG count, IWbemClassObject** objects) override {
        if (count < 0 || (count > 0 && !objects)) return WBEM_E_INVALID_PARAMETER;
        for (LONG i = 0; i < count; ++i) {
            BSTR name = nullptr, text = nullptr;
            HRESULT hr = object_text(objects[i], name, text);
            if (FAILED(hr)) return hr;
            const _bstr_t bname(name, false), btext(text, false);
            hr = client_->Indicate(bname, btext);
            if (FAILED(hr)) return hr;
        }
        return WBEM_S_NO_ERROR;
    }
    HRESULT SetStatus(LONG flags, HRESULT result, BSTR text, IWbemClassObject*) override {
        return client_->SetStatus(flags, result, text);
    }

private:
    friend class plat::com::Object<ForwardSink, IWbemObjectSink>;
    ~ForwardSink() override = default;
    ComPtr<IWbemBrokerSink> client_;
};

// What Initialize reports.
class InitSink final : public plat::com::Object<InitSink, IWbemProviderInitSink> {
public:
    HRESULT SetStatus(LONG status, LONG) override {
        {
            std::lock_guard lock(mutex_);
            status_ = status;
            done_ = true;
        }
        cv_.notify_all();
        return WBEM_S_NO_ERROR;
    }
    // The status reported within bound; WBEM_E_PROVIDER_LOAD_FAILURE when none came.
    HRESULT wait(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, bound, [this] { return done_; }))
            return WBEM_E_PROVIDER_LOAD_FAILURE;
        return status_;
    }

private:
    friend class plat::com::Object<InitSink, IWbemProviderInitSink>;
    ~InitSink() override = default;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    HRESULT status_ = S_OK;
};

// Counts a call in flight for the broker's stop, or refuses it once the broker stops.
class CallGuard {
public:
    explicit CallGuard(State& state) : state_(state) {
        std::lock_guard lock(state_.mutex);
        if (state_.stopping) {
            hr_ = WBEM_E_SHUTTING_DOWN;
            return;
        }
        ++state_.calls;
    }
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;
    ~CallGuard() {
        if (FAILED(hr_)) return;
        std::lock_guard lock(state_.mutex);
        if (--state_.calls == 0) state_.idle.notify_all();
    }
    HRESULT hr() const noexcept { return hr_; }

private:
    State& state_;
    HRESULT hr_ = S_OK;
};

// The class of a call, its provider's registration and the provider object.
struct Target {
    ClassPtr def;
    Registration registration;
};

// The provider that serves the class: WBEM_E_INVALID_CLASS for a class the namespace
// lacks, WBEM_E_PROVIDER_NOT_FOUND for one without a provider qualifier or whose
// provider is not registered.
HRESULT resolve(State& state, std::u16string_view ns, std::u16string_view class_name, Target& out) {
    HRESULT hr = S_OK;
    out.def = find_class(state.repository, ns, class_name, hr);
    if (!out.def) return hr == WBEM_E_NOT_FOUND ? WBEM_E_INVALID_CLASS : hr;
    std::u16string provider;
    for (const Qualifier& q : out.def->qualifiers)
        if (plat::iequals16(q.name, u"provider") && q.value.get().vt == VT_BSTR)
            provider = plat::bstr_view(q.value.get().bstrVal);
    if (provider.empty()) return WBEM_E_PROVIDER_NOT_FOUND;
    std::vector<Registration> all = registrations();
    std::set<std::uint64_t> live;
    for (Registration& r : all) {
        live.insert(r.serial);
        if (!r.basic_event_provider && r.provider && plat::iequals16(r.scope, out.def->ns) &&
            plat::iequals16(r.name, provider))
            out.registration = r;
    }
    // Forget what belonged to registrations that have ended.
    std::vector<ComPtr<IWbemObjectSink>> dropped;
    {
        std::lock_guard lock(state.mutex);
        for (auto it = state.providers.begin(); it != state.providers.end();) {
            if (live.count(it->first)) {
                ++it;
                continue;
            }
            dropped.push_back(std::move(it->second.hub));
            it = state.providers.erase(it);
        }
    }
    return out.registration.provider ? WBEM_S_NO_ERROR : WBEM_E_PROVIDER_NOT_FOUND;
}

// Initialises the target's provider unless done for its registration.
HRESULT ensure_initialised(State& state, const Target& target, IWbemContext* context, LONG imp) {
    std::lock_guard init_lock(state.init_mutex);
    {
        std::lock_guard lock(state.mutex);
        if (state.providers[target.registration.serial].initialised) return WBEM_S_NO_ERROR;
    }
    ComPtr<IWbemProviderInit> init = target.registration.provider.as<IWbemProviderInit>();
    if (init) {
        ComPtr<IWbemServices> ns = state.repository.open_namespace(target.def->ns);
        if (!ns) return WBEM_E_INVALID_NAMESPACE;
        auto sink = plat::com::make<InitSink>();
        std::u16string user, ns_name = target.def->ns, locale;
        HRESULT hr;
        {
            ClientScope scope(imp);
            hr = init->Initialize(user.data(), 0, ns_name.data(), locale.data(), ns.get(), context,
                                  sink.get());
        }
        if (FAILED(hr)) return hr;
        hr = sink->wait(std::chrono::milliseconds(plat::com::call_timeout()));
        if (FAILED(hr)) return hr;
    }
    std::lock_guard lock(state.mutex);
    state.providers[target.registration.serial].initialised = true;
    return WBEM_S_NO_ERROR;
}

// A provider interface of the target.
template <class I>
HRESULT provider_as(const Target& target, ComPtr<I>& out) {
    out = target.registration.provider.as<I>();
    return out ? WBEM_S_NO_ERROR : WBEM_E_PROVIDER_NOT_CAPABLE;
}

HRESULT client_sink(IDispatch* sink, ComPtr<IWbemBrokerSink>& out) {
    if (!sink) return WBEM_E_INVALID_PARAMETER;
    HRESULT hr = sink->QueryInterface(IID_IWbemBrokerSink, out.put_void());
    return FAILED(hr) ? WBEM_E_INVALID_PARAMETER : WBEM_S_NO_ERROR;
}

// One client's session.
class Session final
    : public plat::com::Object<Session, plat::com::DispatchImpl<IWbemBrokerServices>> {
public:
    explicit Session(std::shared_ptr<State> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->sessions;
    }

    HRESULT OpenNamespace(BSTR ns) override {
        CallGuard guard(*state_);
        if (FAILED(guard.hr())) return guard.hr();
        return state_->repository.open_namespace(plat::bstr_view(ns)) ? WBEM_S_NO_ERROR
                                                                      : WBEM_E_INVALID_NAMESPACE;
    }

    HRESULT GetClass(BSTR ns, BSTR class_name, BSTR* class_text) override {
        CallGuard guard(*state_);
        if (FAILED(guard.hr())) return guard.hr();
        if (!class_text) return WBEM_E_INVALID_PARAMETER;
        HRESULT hr = S_OK;
        ClassPtr def =
            find_class(state_->repository, plat::bstr_view(ns), plat::bstr_view(class_name), hr);
        if (!def) return hr == WBEM_E_NOT_FOUND ? WBEM_E_INVALID_CLASS : hr;
        std::vector<std::u16string> chain{def->name};
        for (const std::u16string& a : def->ancestors)
            if (!is_system(a)) chain.push_back(a);
        std::u16string text;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            ComPtr<IWbemClassObject> c;
            hr = state_->repository.get_class(def->ns, *it, c.put());
            if (FAILED(hr)) return hr;
            BSTR t = nullptr;
            hr = c->GetObjectText(0, &t);
            if (FAILED(hr)) return hr;
            text += plat::bstr_view(t);
            text += u"\n";
            SysFreeString(t);
        }
        SysFreeString(*class_text);
        *class_text = plat::alloc_bstr(text);
        return *class_text ? WBEM_S_NO_ERROR : WBEM_E_OUT_OF_MEMORY;
    }

    HRESULT GetObjectAsync(BSTR ns, BSTR path, LONG flags, VARIANT context, LONG imp,
                           IDispatch* sink) override {
        CallGuard guard(*state_);
        if (FAILED(guard.hr())) return guard.hr();
        ParsedPath p;
        if (!path || FAILED(parse_path(plat::bstr_view(path), p)) || p.class_name.empty() ||
            (p.keys.empty() && !p.singleton))
            return WBEM_E_INVALID_OBJECT_PATH;
        HRESULT hr = path_in_scope(p, plat::bstr_view(ns));
        if (FAILED(hr)) return hr;
        Call call;
        hr = call.prepare(*state_, ns, p.class_name, context, imp, sink);
        if (FAILED(hr)) return hr;
        ComPtr<IWbemServices> services;
        hr = provider_as(call.target, services);
        if (FAILED(hr)) return hr;
        ClientScope scope(imp);
        return services->GetObjectAsync(path, flags, call.context.get(), call.forward.get());
    }

    HRESULT CreateInstanceEnumAsync(BSTR ns, BSTR class_name, LONG flags, VARIANT context, LONG imp,
                                    IDispatch* sink) override {
        CallGuard guard(*state_);
        if (FAILED(guard.hr())) return guard.hr();
        Call call;
        HRESULT hr = call.prepare(*state_, ns, plat::bstr_view(class_name), context, imp, sink);
        if (FAILED(hr)) return hr;
        ComPtr<IWbemServices> services;
        hr = provider_as(call.target, services);
        if (FAILED(hr)) return hr;
        ClientScope scope(imp);
        return services->CreateInstanceEnumAsync(class_name, flags, call.context.get(),
                                                 call.forward.get());
    }

    HRESULT PutInstanceAsync(BSTR ns, BSTR class_name, BSTR object_text, LONG flags,
                             VARIANT context, LONG imp, IDispatch* sink) override {
        CallGuard guard(*state_);
        if (FAILED(guard.hr())) return guard.hr();
        Call call;
        HRESULT hr = call.prepare(*state_, ns, plat::bstr_view(class_name), context, imp, sink);
        if (FAILED(hr)) return hr;
        ComPtr<IWbemClassObject> cls, instance;
        hr = state_->repository.get_class(call.target.def->ns, call.target.def->name, cls.put());
        if (SUCCEEDED(hr))
            hr = instance_from_text(cls.get(), plat::bstr_view(object_text), instance.put());
        if (FAILED(hr)) return hr == WBEM_E_INVALID_SYNTAX ? WBEM_E_INVALID_OBJECT : hr;
        ComPtr<IWbemServices> services;
        hr = provider_as(call.target, services);
        if (FAILED(hr)) return hr;
        ClientScope scope(imp);
        return services->PutInstanceAsync(instance.get(), flags, call.context.get(),
                                          call.forward.get());
    }

    HRESULT ExecMethodAsync(BSTR ns, BSTR path, BSTR method, BSTR in_text, LONG flags,
                            VARIANT context, LONG imp, IDispatch* sink) override {
        CallGuard guard(*state_);
        if (FAILED(guard.hr())) return guard.hr();
        ParsedPath p;
        if (!path || FAILED(parse_path(plat::bstr_view(path), p)) || p.class_name.empty())
            return WBEM_E_INVALID_OBJECT_PATH;
        HRESULT hr = path_in_scope(p, plat::bstr_view(ns));
        if (FAILED(hr)) return hr;
        Call call;
        hr = call.prepare(*state_, ns, p.class_name, context, imp, sink);
        if (FAILED(hr)) return hr;
        if (!method || !call.target.def->find_method(plat::bstr_view(method)))
            return WBEM_E_INVALID_METHOD;
        ComPtr<IWbemClassObject> cls, signature, in;
        hr = state_->repository.get_class(call.target.def->ns, call.target.def->name, cls.put());
        if (SUCCEEDED(hr)) hr = cls->GetMethod(method, 0, signature.put(), nullptr);
        if (FAILED(hr)) return hr;
        if (SysStringLen(in_text) > 0) {
            if (!signature) return WBEM_E_INVALID_METHOD_PARAMETERS;
            hr = instance_from_text(signature.get(), plat::bstr_view(in_text), in.put());
            if (FAILED(hr))
                return hr == WBEM_E_INVALID_SYNTAX ? WBEM_E_INVALID_METHOD_PARAMETERS : hr;
        }
        ComPtr<IWbemServices> services;
        hr = provider_as(call.target, services);
        if (FAILED(hr)) return hr;
        ClientScope scope(imp);
        return services->ExecMethodAsync(path, method, flags, call.context.get(), in.get(),
                                         call.forward.get());
    }

    HRESULT ExecNotificationQueryAsync(BSTR ns, BSTR language, BSTR query, LONG, VARIANT context,
                                       LONG imp, IDispatch* sink, LONG* cookie) override {
        CallGuard guard(*state_);
        if (FAILED(guard.hr())) return guard.hr();
        if (!cookie) return WBEM_E_INVALID_PARAMETER;
        *cookie = 0;
        WqlQuery q;
        HRESULT hr = parse_wql(plat::bstr_view(language), plat::bstr_view(query), q);
        if (FAILED(hr)) return hr;
        if (q.condition) return WBEM_E_NOT_SUPPORTED;  // conditions are not evaluated here
        Call call;
        hr = call.prepare(*state_, ns, q.class_name, context, imp, sink);
        if (FAILED(hr)) return hr;
        const auto& ancestors = call.target.def->ancestors;
        if (std::none_of(ancestors.begin(), ancestors.end(),
                         [](const std::u16string& a) { return plat::iequals16(a, u"__Event"); }))
            return WBEM_E_NOT_EVENT_CLASS;
        if (auto security = call.target.registration.provider.as<IWbemEventProviderSecurity>()) {
            ClientScope scope(imp);
            hr = security->AccessCheck(u"WQL", plat::bstr_view(query).data(), 0, nullptr);
            if (FAILED(hr)) return hr;
        }
        ComPtr<IWbemEventProvider> provider;
        hr = provider_as(call.target, provider);
        if (FAILED(hr)) return hr;

        LONG id = 0;
        {
            std::lock_guard lock(state_->mutex);
            id = ++state_->next_cookie;
            state_->subscriptions[id] =
                std::make_shared<Subscription>(id, call.target.def->name, call.client);
        }
        {
            std::lock_guard lock(own_mutex_);
            own_.insert(id);
        }
        // The provider's first query hands it the hub.
        {
            std::lock_guard init_lock(state_->init_mutex);
            ComPtr<IWbemObjectSink> hub;
            {
                std::lock_guard lock(state_->mutex);
                auto& entry = state_->providers[call.target.registration.serial];
                if (!entry.hub)
                    hub = entry.hub = ComPtr<IWbemObjectSink>(plat::com::make<HubSink>(state_));
            }
            if (hub) {
                ClientScope scope(imp);
                hr = provider->ProvideEvents(hub.get(), 0);
                if (FAILED(hr)) {
                    std::lock_guard lock(state_->mutex);
                    state_->providers[call.target.registration.serial].hub = nullptr;
                }
            }
        }
        if (FAILED(hr)) {
            forget(id, S_OK);
            return hr;
        }
        *cookie = id;
        return WBEM_S_NO_ERROR;
    }

    HRESULT CancelAsyncCall(LONG cookie) override {
        {
            std::lock_guard lock(own_mutex_);
            if (!own_.count(cookie)) return WBEM_E_NOT_FOUND;
        }
        forget(cookie, WBEM_E_CALL_CANCELLED);
        return WBEM_S_NO_ERROR;
    }

private:
    friend class plat::com::Object<Session, plat::com::DispatchImpl<IWbemBrokerServices>>;
    ~Session() override {
        // The client let go (or died): its queries end with it.
        std::set<LONG> own;
        {
            std::lock_guard lock(own_mutex_);
            own.swap(own_);
        }
        for (LONG cookie : own) state_->cancel(cookie, S_OK);
        std::lock_guard lock(state_->mutex);
        --state_->sessions;
    }

    // What every provider call needs.
    struct Call {
        Target target;
        ComPtr<IWbemContext> context;
        ComPtr<IWbemBrokerSink> client;
        ComPtr<IWbemObjectSink> forward;

        HRESULT prepare(State& state, BSTR ns, std::u16string_view class_name, const VARIANT& ctx,
                        LONG imp, IDispatch* sink) {
            HRESULT hr = client_sink(sink, client);
            if (SUCCEEDED(hr)) hr = context_from_variant(ctx, context);
            if (SUCCEEDED(hr)) hr = resolve(state, plat::bstr_view(ns), class_name, target);
            if (SUCCEEDED(hr)) hr = ensure_initialised(state, target, context.get(), imp);
            if (SUCCEEDED(hr))
                forward = ComPtr<IWbemObjectSink>(plat::com::make<ForwardSink>(client));
            return hr;
        }
    };

    void forget(LONG cookie, HRESULT status) {
        {
            std::lock_guard lock(own_mutex_);
            own_.erase(cookie);
        }
        state_->cancel(cookie, status);
    }

    std::shared_ptr<State> state_;
    std::mutex own_mutex_;  // after State's locks
    std::set<LONG> own_;    // this session's notification queries
};

}  // namespace

// ---- Broker -----------------------------------------------------------------------------

Broker::Broker(const Repository& repository) : state_(std::make_shared<State>(repository)) {}

Broker::~Broker() {
    stop();
}

HRESULT Broker::start() {
    if (cookie_ != 0) return WBEM_S_NO_ERROR;
    register_broker_interfaces();
    std::weak_ptr<State> weak = state_;
    auto factory = plat::com::make<plat::com::ClassFactory>([weak](REFIID riid, void** ppv) {
        auto state = weak.lock();
        if (!state) return WBEM_E_SHUTTING_DOWN;
        return plat::com::make<Session>(std::move(state))->QueryInterface(riid, ppv);
    });
    return CoRegisterClassObject(CLSID_WbemBroker, factory.get(), CLSCTX_LOCAL_SERVER,
                                 REGCLS_MULTIPLEUSE, &cookie_);
}

bool Broker::stop(std::chrono::milliseconds bound) {
    if (cookie_ != 0) {
        CoRevokeClassObject(cookie_);
        cookie_ = 0;
    }
    bool drained = false;
    std::map<LONG, std::shared_ptr<Subscription>> subscriptions;
    std::map<std::uint64_t, State::Provider> providers;
    {
        std::unique_lock lock(state_->mutex);
        state_->stopping = true;
        drained = state_->idle.wait_for(lock, bound, [this] { return state_->calls == 0; });
        subscriptions.swap(state_->subscriptions);
        providers.swap(state_->providers);
    }
    for (auto& [cookie, sub] : subscriptions) sub->end(WBEM_E_SHUTTING_DOWN);
    return drained;  // the providers' hubs are let go with the map
}

Broker::Stats Broker::stats() const {
    std::lock_guard lock(state_->mutex);
    return {state_->calls, state_->subscriptions.size(), state_->sessions};
}

}  // namespace plat::wmi
