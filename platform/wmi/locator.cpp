// The client side of the WMI host: CLSID_WbemLocator and the services it connects to.
//
// The services forward each call to the host's broker (IWbemBrokerServices) with the
// call's context and the impersonation level of the proxy blanket. Objects come back as
// text and are built again here from class definitions fetched once from the host into
// a private repository. Results reach the caller's sink through a sink adapter, a
// dispatch object that the broker calls; detaching an adapter guarantees that no call
// reaches the caller's sink afterwards. Synchronous calls wait (bounded by the channel's
// call time-out) for the end of the results. A sink's Indicate runs on a channel thread
// while the host waits for it: it should return promptly, and a query cancelled from
// inside its own sink ends only when the call time-out has passed on the host's side.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "broker_protocol.h"
#include "platform/combase.h"
#include "platform/comutil.h"
#include "platform/text.h"
#include "wmi_internal.h"

namespace plat::wmi {
namespace {

using plat::com::ComPtr;

// The server a namespace resource names (\\server\root\x, or with '/'), or none.
std::u16string_view server_of(std::u16string_view resource) {
    // Both separators count, also mixed. "//./root/x" loses its first two characters, and the scan
    // stops at the next separator, which gives "."; "root/x" does not start with two separators
    // and gives an empty view. The result points into the caller's string.
    const auto sep = [](char16_t c) { return c == u'\\' || c == u'/'; };
    if (resource.size() < 2 || !sep(resource[0]) || !sep(resource[1])) return {};
    resource.remove_prefix(2);
    std::size_t end = 0;
    while (end < resource.size() && !sep(resource[end])) ++end;
    return resource.substr(0, end);
}

// How long a synchronous call waits for its results. An infinite channel time-out becomes 24
// hours, because the timed waits need a finite duration that can be added to the clock without
// overflow.
std::chrono::milliseconds call_bound() {
    const DWORD ms = plat::com::call_timeout();
    return ms == INFINITE ? std::chrono::hours(24) : std::chrono::milliseconds(ms);
}

// The class definitions of one namespace of the host, fetched as they are needed.
class ClassCache {
public:
    ClassCache(ComPtr<IWbemBrokerServices> remote, std::u16string ns)
        : remote_(std::move(remote)), ns_(std::move(ns)) {}

    // The pointer is borrowed: it stays valid as long as the cache does, so callers hold the cache
    // and not this pointer.
    IWbemBrokerServices* remote() const noexcept { return remote_.get(); }
    const std::u16string& ns() const noexcept { return ns_; }

    HRESULT get(std::u16string_view name, ComPtr<IWbemClassObject>& out) {
        // The lock is kept during the remote fetch as well. Two threads that need the same new
        // class therefore ask the host once; the second finds the class in the repository when its
        // turn comes.
        std::lock_guard lock(mutex_);
        if (SUCCEEDED(classes_.get_class(ns_, name, out.put()))) return WBEM_S_NO_ERROR;
        BSTR text = nullptr;
        const _bstr_t bns{std::u16string_view(ns_)}, bname(name);
        HRESULT hr = remote_->GetClass(bns, bname, &text);
        // Takes over the returned BSTR without copying, before the result is tested, so the text
        // is freed on every way out.
        const _bstr_t holder(text, false);
        if (FAILED(hr)) return hr;
        // The text brings the superclasses along, ahead of the class itself, so one fetch is
        // enough to compile it. A failed fetch or compilation is passed to the caller, and the
        // next request for the class asks the host again.
        hr = classes_.compile(holder.view(), ns_);
        if (FAILED(hr)) return WBEM_E_INVALID_CLASS;
        return classes_.get_class(ns_, name, out.put());
    }

    // An object from its class and text; method_class names the class whose method's out
    // parameters (class "__PARAMETERS") the text holds.
    HRESULT build(std::u16string_view class_name, std::u16string_view text,
                  const std::u16string& method_class, const std::u16string& method,
                  ComPtr<IWbemClassObject>& out) {
        ComPtr<IWbemClassObject> cls;
        HRESULT hr;
        // __PARAMETERS is the class name shared by the parameter objects of all methods, so it
        // cannot be looked up by name. The definition is taken from the method of the class that
        // was called.
        if (!method.empty() && plat::iequals16(class_name, u"__PARAMETERS")) {
            ComPtr<IWbemClassObject> owner;
            hr = get(method_class, owner);
            if (SUCCEEDED(hr)) hr = owner->GetMethod(method.c_str(), 0, nullptr, cls.put());
            // GetMethod succeeds with a null class when the method has no out parameters. Without
            // this test the null pointer would go on to instance_from_text.
            if (SUCCEEDED(hr) && !cls) hr = WBEM_E_INVALID_METHOD;
        } else {
            hr = get(class_name, cls);
        }
        if (FAILED(hr)) return hr;
        return instance_from_text(cls.get(), text, out.put());
    }

private:
    ComPtr<IWbemBrokerServices> remote_;
    const std::u16string ns_;
    // Guards classes_; remote_ and ns_ are set once in the constructor and are read without it.
    std::mutex mutex_;
    Repository classes_;
};

// The broker's calls into one of the caller's sinks.
class SinkAdapter final
    : public plat::com::Object<SinkAdapter, plat::com::DispatchImpl<IWbemBrokerSink>> {
public:
    SinkAdapter(std::shared_ptr<ClassCache> cache, ComPtr<IWbemObjectSink> target,
                std::u16string method_class = {}, std::u16string method = {})
        : cache_(std::move(cache)),
          target_(std::move(target)),
          method_class_(std::move(method_class)),
          method_(std::move(method)) {}

    HRESULT Indicate(BSTR class_name, BSTR text) override {
        ComPtr<IWbemClassObject> object;
        // The object is built before the adapter's lock is taken, because a class not yet known
        // costs a call to the host, and detach would have to wait for that too.
        HRESULT hr = cache_->build(plat::bstr_view(class_name), plat::bstr_view(text),
                                   method_class_, method_, object);
        if (FAILED(hr)) return hr;
        std::lock_guard lock(mutex_);
        // The local reference keeps the sink alive through the call: a sink that cancels from
        // inside reaches detach on this thread, which empties target_ while the sink's method is
        // still running.
        const ComPtr<IWbemObjectSink> target = target_;  // the sink may cancel from inside
        if (!target) return WBEM_E_CALL_CANCELLED;
        IWbemClassObject* one = object.get();
        return target->Indicate(1, &one);
    }
    HRESULT SetStatus(LONG flags, LONG result, BSTR text) override {
        // Uses the same lock as Indicate, so a status cannot overlap with a delivery or arrive
        // after detach has returned.
        std::lock_guard lock(mutex_);
        const ComPtr<IWbemObjectSink> target = target_;
        if (!target) return WBEM_E_CALL_CANCELLED;
        return target->SetStatus(flags, result, text, nullptr);
    }
    // After it returns, nothing reaches the target (also when the target itself calls it
    // from inside a delivery).
    void detach() {
        // Declared before the lock and so destroyed after it: when this is the last reference, the
        // sink's destructor runs with the mutex already released.
        ComPtr<IWbemObjectSink> target;
        std::lock_guard lock(mutex_);
        target = std::move(target_);
    }

private:
    friend class plat::com::Object<SinkAdapter, plat::com::DispatchImpl<IWbemBrokerSink>>;
    ~SinkAdapter() override = default;
    // Shared, so results can still be turned into objects after the services object that started
    // the call is gone.
    std::shared_ptr<ClassCache> cache_;
    // Recursive, because the target may call back into detach on the same thread; a plain mutex
    // would block that thread on itself. For another thread, detach waits until the delivery in
    // progress has returned.
    std::recursive_mutex mutex_;  // held while the target is called
    ComPtr<IWbemObjectSink> target_;
    const std::u16string method_class_, method_;
};

// Results kept for a synchronous call or an enumerator.
class ResultQueue final : public plat::com::Object<ResultQueue, IWbemObjectSink> {
public:
    HRESULT Indicate(LONG count, IWbemClassObject** objects) override {
        // A count of 0 is accepted with a null array. Null entries in the array are skipped below.
        if (count < 0 || (count > 0 && !objects)) return WBEM_E_INVALID_PARAMETER;
        {
            std::lock_guard lock(mutex_);
            for (LONG i = 0; i < count; ++i)
                if (objects[i]) queue_.emplace_back(objects[i]);
        }
        cv_.notify_all();
        return WBEM_S_NO_ERROR;
    }
    HRESULT SetStatus(LONG flags, HRESULT result, BSTR, IWbemClassObject*) override {
        // Progress and other intermediate statuses do not end the results; just
        // WBEM_STATUS_COMPLETE does.
        if (flags != WBEM_STATUS_COMPLETE) return WBEM_S_NO_ERROR;
        end(result);
        return WBEM_S_NO_ERROR;
    }
    void end(HRESULT result) {
        {
            std::lock_guard lock(mutex_);
            // The first end counts. A later one cannot change a result that a waiting thread may
            // already have returned.
            if (done_) return;
            done_ = true;
            result_ = result;
        }
        // Everyone is woken, since wait_end and next wait on the same condition variable for
        // different things.
        cv_.notify_all();
    }
    // Waits for the end within bound; its result, or WBEM_E_TRANSPORT_FAILURE.
    HRESULT wait_end(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        // The predicate covers an end that came before the wait began as well as spurious
        // wake-ups.
        if (!cv_.wait_for(lock, bound, [this] { return done_; })) return WBEM_E_TRANSPORT_FAILURE;
        return result_;
    }
    // Gives the oldest object without removing it, or null when there is none. The synchronous
    // calls use it after wait_end.
    ComPtr<IWbemClassObject> first() {
        std::lock_guard lock(mutex_);
        return queue_.empty() ? nullptr : queue_.front();
    }
    // IEnumWbemClassObject::Next.
    HRESULT next(LONG timeout, ULONG count, IWbemClassObject** out, ULONG* returned) {
        if (!out || !returned) return WBEM_E_INVALID_PARAMETER;
        *returned = 0;
        // A negative timeout means no limit and is taken as 365 days; the largest possible
        // duration would overflow when added to the current time. The deadline is fixed once, so
        // it holds for the whole call and not for each object.
        const auto deadline =
            std::chrono::steady_clock::now() +
            (timeout < 0 ? std::chrono::hours(24 * 365) : std::chrono::milliseconds(timeout));
        std::unique_lock lock(mutex_);
        while (*returned < count) {
            if (!queue_.empty()) {
                // The queue's reference passes to the caller, and pop_front then removes an empty
                // pointer.
                out[(*returned)++] = queue_.front().detach();
                queue_.pop_front();
                continue;
            }
            // Objects already handed out go before a failure: with 2 objects queued, count 5 and a
            // failed end, this call returns WBEM_S_FALSE with 2 objects, and the next one returns
            // the failure.
            if (done_) return *returned == 0 && FAILED(result_) ? result_ : WBEM_S_FALSE;
            // On a time-out *returned still tells how many objects were handed out, and the caller
            // owns them. With timeout 0 the call takes what is queued and does not wait.
            if (!cv_.wait_until(lock, deadline, [this] { return done_ || !queue_.empty(); }))
                return WBEM_S_TIMEDOUT;
        }
        return WBEM_S_NO_ERROR;
    }

private:
    friend class plat::com::Object<ResultQueue, IWbemObjectSink>;
    ~ResultQueue() override = default;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<ComPtr<IWbemClassObject>> queue_;
    bool done_ = false;
    HRESULT result_ = S_OK;
};

// Reads results from a ResultQueue that an adapter fills or has filled. Objects leave the queue as
// they are read, so there is no way back: Reset and Clone are refused. on_end_ ties the life of a
// notification query to that of the enumerator.
class Enumerator final : public plat::com::Object<Enumerator, IEnumWbemClassObject> {
public:
    Enumerator(ComPtr<ResultQueue> queue, std::function<void()> on_end)
        : queue_(std::move(queue)), on_end_(std::move(on_end)) {}
    HRESULT Reset() override { return WBEM_E_INVALID_OPERATION; }
    HRESULT Next(LONG timeout, ULONG count, IWbemClassObject** objects, ULONG* returned) override {
        return queue_->next(timeout, count, objects, returned);
    }
    HRESULT NextAsync(ULONG, IWbemObjectSink*) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT Clone(IEnumWbemClassObject**) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT Skip(LONG timeout, ULONG count) override {
        for (ULONG i = 0; i < count; ++i) {
            IWbemClassObject* object = nullptr;
            ULONG n = 0;
            // Takes and releases one object at a time, and the timeout applies to each of them, so
            // skipping 3 objects with a timeout of 100 ms can last about 300 ms.
            const HRESULT hr = queue_->next(timeout, 1, &object, &n);
            if (object) object->Release();
            if (hr != WBEM_S_NO_ERROR) return hr;
        }
        return WBEM_S_NO_ERROR;
    }

private:
    friend class plat::com::Object<Enumerator, IEnumWbemClassObject>;
    ~Enumerator() override {
        // Set for a notification query, where it detaches the adapter and cancels at the host; it
        // is empty for an enumeration that has already ended.
        if (on_end_) on_end_();
    }
    ComPtr<ResultQueue> queue_;
    std::function<void()> on_end_;
};

// IWbemServices of one namespace of the host.
class RemoteServices final
    : public plat::com::Object<RemoteServices, IWbemServices, IClientSecurity> {
public:
    RemoteServices(std::shared_ptr<ClassCache> cache, DWORD imp)
        : cache_(std::move(cache)), imp_(imp) {}

    // ---- IClientSecurity ----
    HRESULT QueryBlanket(IUnknown*, DWORD* authn, DWORD* authz, OLECHAR** principal,
                         DWORD* authn_level, DWORD* imp, void** auth_info,
                         DWORD* capabilities) override {
        // The answers are fixed except for the impersonation level, which is the value that later
        // calls send to the broker.
        if (authn) *authn = RPC_C_AUTHN_WINNT;
        if (authz) *authz = RPC_C_AUTHZ_NONE;
        if (principal) *principal = nullptr;
        if (authn_level) *authn_level = RPC_C_AUTHN_LEVEL_CALL;
        if (imp) *imp = imp_.load();
        if (auth_info) *auth_info = nullptr;
        if (capabilities) *capabilities = EOAC_NONE;
        return S_OK;
    }
    HRESULT SetBlanket(IUnknown*, DWORD, DWORD, OLECHAR*, DWORD, DWORD imp, void*, DWORD) override {
        // Of the whole blanket, the impersonation level is what is kept. RPC_C_IMP_LEVEL_DEFAULT
        // is replaced by the process's default at this moment, so QueryBlanket reports a real
        // level. Calls already sent keep the level they had.
        imp_.store(imp == RPC_C_IMP_LEVEL_DEFAULT ? plat::com::default_impersonation_level() : imp);
        return S_OK;
    }
    // The blanket belongs to this object, so all holders of the pointer share it. A client that
    // needs two levels at once has to connect twice.
    HRESULT CopyProxy(IUnknown*, IUnknown**) override { return E_NOTIMPL; }

    // ---- Served ----
    HRESULT GetObject(const BSTR path, LONG flags, IWbemContext* ctx, IWbemClassObject** object,
                      IWbemCallResult** result) override {
        if (result) *result = nullptr;
        if (!object) return WBEM_E_INVALID_PARAMETER;
        *object = nullptr;
        ParsedPath p;
        if (!path || FAILED(parse_path(plat::bstr_view(path), p)) || p.class_name.empty())
            return WBEM_E_INVALID_OBJECT_PATH;
        if (p.keys.empty() && !p.singleton) {  // a class, from the cache: the broker sees none
            // The cache asks for classes in its own namespace, so the path has to be checked
            // against it first; otherwise a path into another namespace would be answered with a
            // class from this one.
            if (const HRESULT scope = path_in_scope(p, cache_->ns()); FAILED(scope)) return scope;
            ComPtr<IWbemClassObject> cls;
            HRESULT hr = cache_->get(p.class_name, cls);
            // To the caller of GetObject an invalid class means that the named object does not
            // exist; other failures, such as a lost connection, pass unchanged.
            if (FAILED(hr)) return hr == WBEM_E_INVALID_CLASS ? WBEM_E_NOT_FOUND : hr;
            *object = cls.detach();
            return WBEM_S_NO_ERROR;
        }
        // The synchronous form is the asynchronous one with a queue as its sink. The adapter holds
        // its own reference to the queue, so a result that comes after the time-out still finds a
        // live object.
        auto queue = plat::com::make<ResultQueue>();
        HRESULT hr = GetObjectAsync(path, flags, ctx, queue.get());
        if (SUCCEEDED(hr)) hr = queue->wait_end(call_bound());
        if (FAILED(hr)) return hr;
        ComPtr<IWbemClassObject> found = queue->first();
        // The host may end successfully without having sent an object, which is reported as not
        // found here.
        if (!found) return WBEM_E_NOT_FOUND;
        *object = found.detach();
        return WBEM_S_NO_ERROR;
    }
    HRESULT GetObjectAsync(const BSTR path, LONG flags, IWbemContext* ctx,
                           IWbemObjectSink* sink) override {
        if (!sink) return WBEM_E_INVALID_PARAMETER;
        return run(
            sink, {}, {},
            [&](IDispatch* adapter, const VARIANT& context) {
                return cache_->remote()->GetObjectAsync(ns(), path, flags, context, imp(), adapter);
            },
            ctx);
    }

    HRESULT CreateInstanceEnum(const BSTR class_name, LONG flags, IWbemContext* ctx,
                               IEnumWbemClassObject** out) override {
        if (!out) return WBEM_E_INVALID_PARAMETER;
        *out = nullptr;
        auto queue = plat::com::make<ResultQueue>();
        HRESULT hr = CreateInstanceEnumAsync(class_name, flags, ctx, queue.get());
        if (FAILED(hr)) return hr;
        // Waits for the whole enumeration before giving out the enumerator. A failure is therefore
        // reported here, and later Next calls find a finished queue and do not block.
        hr = queue->wait_end(call_bound());
        if (FAILED(hr)) return hr;
        *out = plat::com::make<Enumerator>(queue, nullptr).detach();
        return WBEM_S_NO_ERROR;
    }
    HRESULT CreateInstanceEnumAsync(const BSTR class_name, LONG flags, IWbemContext* ctx,
                                    IWbemObjectSink* sink) override {
        if (!sink || !class_name) return WBEM_E_INVALID_PARAMETER;
        return run(
            sink, {}, {},
            [&](IDispatch* adapter, const VARIANT& context) {
                return cache_->remote()->CreateInstanceEnumAsync(ns(), class_name, flags, context,
                                                                 imp(), adapter);
            },
            ctx);
    }

    HRESULT PutInstance(IWbemClassObject* instance, LONG flags, IWbemContext* ctx,
                        IWbemCallResult** result) override {
        if (result) *result = nullptr;
        // No object is expected back; the queue serves to wait for the final status.
        auto queue = plat::com::make<ResultQueue>();
        HRESULT hr = PutInstanceAsync(instance, flags, ctx, queue.get());
        if (SUCCEEDED(hr)) hr = queue->wait_end(call_bound());
        return hr;
    }
    HRESULT PutInstanceAsync(IWbemClassObject* instance, LONG flags, IWbemContext* ctx,
                             IWbemObjectSink* sink) override {
        if (!sink || !instance) return WBEM_E_INVALID_PARAMETER;
        BSTR name = nullptr, text = nullptr;
        HRESULT hr = object_text(instance, name, text);
        if (FAILED(hr)) return hr;
        // Both holders take over the BSTRs from object_text and free them when the function
        // returns, which is after the broker's call.
        const _bstr_t bname(name, false), btext(text, false);
        return run(
            sink, {}, {},
            [&](IDispatch* adapter, const VARIANT& context) {
                return cache_->remote()->PutInstanceAsync(ns(), bname, btext, flags, context, imp(),
                                                          adapter);
            },
            ctx);
    }

    HRESULT ExecMethod(const BSTR path, const BSTR method, LONG flags, IWbemContext* ctx,
                       IWbemClassObject* in, IWbemClassObject** out,
                       IWbemCallResult** result) override {
        if (result) *result = nullptr;
        if (out) *out = nullptr;
        auto queue = plat::com::make<ResultQueue>();
        HRESULT hr = ExecMethodAsync(path, method, flags, ctx, in, queue.get());
        if (SUCCEEDED(hr)) hr = queue->wait_end(call_bound());
        if (FAILED(hr)) return hr;
        // A method without out parameters sends no object; first then gives null, and the call
        // succeeds with *out null.
        if (out) *out = queue->first().detach();
        return WBEM_S_NO_ERROR;
    }
    HRESULT ExecMethodAsync(const BSTR path, const BSTR method, LONG flags, IWbemContext* ctx,
                            IWbemClassObject* in, IWbemObjectSink* sink) override {
        if (!sink || !path || !method) return WBEM_E_INVALID_PARAMETER;
        ParsedPath p;
        // The path is parsed here for its class name alone; the broker receives the original path.
        if (FAILED(parse_path(plat::bstr_view(path), p)) || p.class_name.empty())
            return WBEM_E_INVALID_OBJECT_PATH;
        BSTR in_text = nullptr;
        if (in) {
            HRESULT hr = in->GetObjectText(0, &in_text);
            if (FAILED(hr)) return hr;
        }
        // Takes over the text of the in parameters. Without an in object it holds a null BSTR.
        const _bstr_t holder(in_text, false);
        return run(
            sink, p.class_name, std::u16string(plat::bstr_view(method)),
            [&](IDispatch* adapter, const VARIANT& context) {
                return cache_->remote()->ExecMethodAsync(ns(), path, method, holder, flags, context,
                                                         imp(), adapter);
            },
            ctx);
    }

    HRESULT ExecNotificationQuery(const BSTR language, const BSTR query, LONG flags,
                                  IWbemContext* ctx, IEnumWbemClassObject** out) override {
        if (!out) return WBEM_E_INVALID_PARAMETER;
        *out = nullptr;
        auto queue = plat::com::make<ResultQueue>();
        // The adapter is made here and not in run, because it must stay reachable after the call
        // so that the enumerator can detach it.
        auto adapter = plat::com::make<SinkAdapter>(cache_, ComPtr<IWbemObjectSink>(queue));
        LONG cookie = 0;
        HRESULT hr = subscribe(language, query, flags, ctx, adapter.get(), cookie);
        if (FAILED(hr)) return hr;
        auto cache = cache_;
        *out = plat::com::make<Enumerator>(queue, [cache, adapter, cookie] {
                   // Detaching comes first, so that notifications which arrive while the
                   // cancellation is under way are refused. The closure holds the cache itself, so
                   // the enumerator may outlive the services object.
                   adapter->detach();
                   cache->remote()->CancelAsyncCall(cookie);
               }).detach();
        return WBEM_S_NO_ERROR;
    }
    HRESULT ExecNotificationQueryAsync(const BSTR language, const BSTR query, LONG flags,
                                       IWbemContext* ctx, IWbemObjectSink* sink) override {
        if (!sink) return WBEM_E_INVALID_PARAMETER;
        auto adapter = plat::com::make<SinkAdapter>(cache_, ComPtr<IWbemObjectSink>(sink));
        LONG cookie = 0;
        HRESULT hr = subscribe(language, query, flags, ctx, adapter.get(), cookie);
        if (FAILED(hr)) return hr;
        std::lock_guard lock(mutex_);
        // Entered after the host has accepted the query, since the cookie is not known earlier.
        // One sink may have several queries. The adapter's reference keeps the sink alive, so its
        // address serves as a key that no new object can take over.
        queries_[sink].push_back({cookie, adapter});
        return WBEM_S_NO_ERROR;
    }
    // Ends every notification query delivering to sink.
    HRESULT CancelAsyncCall(IWbemObjectSink* sink) override {
        std::vector<Query> ended;
        {
            std::lock_guard lock(mutex_);
            auto it = queries_.find(sink);
            if (it == queries_.end()) return WBEM_E_NOT_FOUND;
            // The entries are moved out under the lock and ended without it. detach may wait for a
            // delivery whose sink is itself calling CancelAsyncCall; with mutex_ held, the two
            // threads would block each other.
            ended = std::move(it->second);
            queries_.erase(it);
        }
        for (Query& q : ended) {
            q.adapter->detach();
            cache_->remote()->CancelAsyncCall(q.cookie);
        }
        return WBEM_S_NO_ERROR;
    }

    // ---- Not offered ----
    HRESULT OpenNamespace(const BSTR, LONG, IWbemContext*, IWbemServices**,
                          IWbemCallResult**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT QueryObjectSink(LONG, IWbemObjectSink**) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT PutClass(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT PutClassAsync(IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT DeleteClass(const BSTR, LONG, IWbemContext*, IWbemCallResult**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT DeleteClassAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT CreateClassEnum(const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT CreateClassEnumAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT DeleteInstance(const BSTR, LONG, IWbemContext*, IWbemCallResult**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT DeleteInstanceAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT ExecQuery(const BSTR, const BSTR, LONG, IWbemContext*,
                      IEnumWbemClassObject**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT ExecQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }

private:
    friend class plat::com::Object<RemoteServices, IWbemServices, IClientSecurity>;
    // Queries that the client did not cancel end with the services object. Enumerators are not
    // listed here and end their query themselves.
    ~RemoteServices() override {
        std::map<IWbemObjectSink*, std::vector<Query>> queries;
        {
            std::lock_guard lock(mutex_);
            queries.swap(queries_);
        }
        for (auto& [sink, list] : queries)
            for (Query& q : list) {
                q.adapter->detach();
                cache_->remote()->CancelAsyncCall(q.cookie);
            }
    }

    // One running notification query: the cookie names it to the broker, and the adapter is the
    // local end that must be detached.
    struct Query {
        LONG cookie;
        ComPtr<SinkAdapter> adapter;
    };

    BSTR ns() const {
        // The broker reads it during the call; the cache's copy lives as long.
        return ns_bstr_;
    }
    // Read again for each call, so a SetBlanket takes effect from the next call on.
    LONG imp() const { return static_cast<LONG>(imp_.load()); }

    // Makes an adapter for sink and runs call with it and the context.
    template <class F>
    HRESULT run(IWbemObjectSink* sink, std::u16string method_class, std::u16string method, F call,
                IWbemContext* ctx) {
        VARIANT context;
        HRESULT hr = context_to_variant(ctx, context);
        if (FAILED(hr)) return hr;
        auto adapter = plat::com::make<SinkAdapter>(cache_, ComPtr<IWbemObjectSink>(sink),
                                                    std::move(method_class), std::move(method));
        hr = call(static_cast<IDispatch*>(adapter.get()), context);
        // The broker's methods take the context by value and do not take it over, so it is freed
        // here after the call, whether that succeeded or not.
        VariantClear(&context);
        // A failed call reports through its HRESULT alone; detaching makes sure that the sink does
        // not also get a late result. On success no reference is kept here, and the adapter lives
        // through the broker's.
        if (FAILED(hr)) adapter->detach();
        return hr;
    }

    // The counterpart of run for notification queries: the caller supplies the adapter, as it has
    // to keep it together with the cookie to end the query later.
    HRESULT subscribe(const BSTR language, const BSTR query, LONG flags, IWbemContext* ctx,
                      SinkAdapter* adapter, LONG& cookie) {
        VARIANT context;
        HRESULT hr = context_to_variant(ctx, context);
        if (FAILED(hr)) return hr;
        hr = cache_->remote()->ExecNotificationQueryAsync(ns(), language, query, flags, context,
                                                          imp(), adapter, &cookie);
        VariantClear(&context);
        if (FAILED(hr)) adapter->detach();
        return hr;
    }

    std::shared_ptr<ClassCache> cache_;
    // Built from cache_, so it must stay declared after it: members are initialized in the order
    // of their declaration.
    const _bstr_t ns_bstr_{std::u16string_view(cache_->ns())};
    // Atomic because SetBlanket may run on one thread while another makes calls.
    std::atomic<DWORD> imp_;
    std::mutex mutex_;
    // Guarded by mutex_. The raw pointer is a key for lookup and is never called through;
    // deliveries go through the adapter.
    std::map<IWbemObjectSink*, std::vector<Query>> queries_;
};

// The entry point for clients: it checks that the resource is on this machine, activates the
// broker, opens the namespace and hands out the services for it. A new class cache is made for
// each connection.
class Locator final : public plat::com::Object<Locator, IWbemLocator> {
public:
    HRESULT ConnectServer(const BSTR resource, const BSTR, const BSTR, const BSTR, LONG, const BSTR,
                          IWbemContext*, IWbemServices** out) override {
        if (!out) return WBEM_E_INVALID_PARAMETER;
        *out = nullptr;
        const std::u16string_view named = resource ? plat::bstr_view(resource) : u"";
        // A server that is not local is refused before anything is activated, with the RPC error
        // that a client knows from an unreachable machine.
        if (!is_local_server(server_of(named))) return HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
        const std::u16string ns = namespace_key(named);
        if (ns.empty()) return WBEM_E_INVALID_NAMESPACE;
        // Must come before the activation, because the proxy for IWbemBrokerServices depends on
        // these registrations.
        register_broker_interfaces();
        ComPtr<IWbemBrokerServices> remote;
        HRESULT hr = CoCreateInstance(CLSID_WbemBroker, nullptr, CLSCTX_LOCAL_SERVER,
                                      IID_IWbemBrokerServices, remote.put_void());
        // A user the host does not admit is told so, not that no host runs.
        if (hr == E_ACCESSDENIED) return WBEM_E_ACCESS_DENIED;
        if (FAILED(hr)) return WBEM_E_TRANSPORT_FAILURE;
        const _bstr_t bns{std::u16string_view(ns)};
        // Asked at once, so that a wrong namespace fails here and not in the first call on the
        // services.
        hr = remote->OpenNamespace(bns);
        if (FAILED(hr)) return hr;
        // The broker's reference moves into the cache, through which the services and their
        // adapters then reach it.
        auto cache = std::make_shared<ClassCache>(std::move(remote), ns);
        *out = static_cast<IWbemServices*>(
            plat::com::make<RemoteServices>(std::move(cache),
                                            plat::com::default_impersonation_level())
                .detach());
        return WBEM_S_NO_ERROR;
    }

private:
    friend class plat::com::Object<Locator, IWbemLocator>;
    ~Locator() override = default;
};

// Registers the locator during static initialization. Each activation makes a new Locator, which
// has no state of its own.
[[maybe_unused]] const bool registered = [] {
    plat::com::register_system_class(CLSID_WbemLocator, [] {
        return ComPtr<IUnknown>(
            plat::com::make<plat::com::ClassFactory>([](REFIID riid, void** ppv) -> HRESULT {
                return plat::com::make<Locator>()->QueryInterface(riid, ppv);
            }));
    });
    return true;
}();

}  // namespace
}  // namespace plat::wmi
