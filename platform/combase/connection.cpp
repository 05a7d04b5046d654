// A connection: one socket, a reader thread that never runs user code, outgoing calls
// waiting for their replies with a bound, incoming calls served by worker threads, and
// the tables of objects each side references on the other.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "channel.h"
#include "platform/trace.h"

namespace plat::com::chan {

std::atomic<std::size_t> g_connections{0};
std::atomic<std::size_t> g_exported{0};
std::atomic<std::size_t> g_imported{0};

namespace {

constexpr std::uint32_t kMaxFrame = 256u << 20;
// Calls of one connection served at once; more wait in its backlog, which may hold at
// most kMaxBacklog bytes before the connection is taken for abusive and closed.
constexpr std::size_t kMaxInFlight = 256;
constexpr std::size_t kMaxBacklog = 64u << 20;
constexpr std::chrono::milliseconds kWorkerIdle{30000};

thread_local CallContext* t_call = nullptr;

// Every connection made in this process; entries of ended connections are dropped as
// new ones come.
struct ConnectionList {
    std::mutex mutex;
    std::vector<std::weak_ptr<Connection>> all;
};
ConnectionList& connection_list() {
    static auto* list = new ConnectionList;  // never destroyed: readers may run at exit
    return *list;
}

// Releases of exports that left their table and are not done yet (on a worker, or in
// a run-down). Counted under the table's lock as the entries leave it, so that
// CoDisconnectObject, which looks into every table, finds each object either still
// exported or counted here. Lock order: a connection's exports lock, then this one.
struct Releases {
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t count = 0;
};
Releases& releases() {
    static auto* r = new Releases;
    return *r;
}
thread_local bool t_releasing = false;

void begin_release() {
    Releases& r = releases();
    std::lock_guard lock(r.mutex);
    ++r.count;
}

// Marks the thread as releasing until the counted release ends.
class ReleaseScope {
public:
    ReleaseScope() noexcept : saved_(std::exchange(t_releasing, true)) {}
    ~ReleaseScope() {
        t_releasing = saved_;
        Releases& r = releases();
        {
            std::lock_guard lock(r.mutex);
            --r.count;
        }
        r.cv.notify_all();
    }
    ReleaseScope(const ReleaseScope&) = delete;
    ReleaseScope& operator=(const ReleaseScope&) = delete;

private:
    bool saved_;
};

void put(std::vector<std::uint8_t>& b, const void* p, std::size_t n) {
    auto* c = static_cast<const std::uint8_t*>(p);
    b.insert(b.end(), c, c + n);
}

// Frame: u32 length of what follows, u8 type, then the type's head and, for requests
// and replies, the message: u32 payload length, payload, u32 reference count, refs.
void put_message(std::vector<std::uint8_t>& b, const Message& m) {
    auto n = static_cast<std::uint32_t>(m.payload.size());
    put(b, &n, 4);
    put(b, m.payload.data(), m.payload.size());
    auto r = static_cast<std::uint32_t>(m.refs.size());
    put(b, &r, 4);
    for (const ObjRef& ref : m.refs) {
        auto kind = static_cast<std::uint8_t>(ref.kind);
        put(b, &kind, 1);
        put(b, &ref.id, 8);
        put(b, &ref.iid, sizeof ref.iid);
    }
}

struct Cursor {
    const std::vector<std::uint8_t>& b;
    std::size_t pos = 0;
    bool get(void* p, std::size_t n) {
        if (b.size() - pos < n) return false;
        std::memcpy(p, b.data() + pos, n);
        pos += n;
        return true;
    }
    bool message(Message& m) {
        std::uint32_t n = 0;
        if (!get(&n, 4) || b.size() - pos < n) return false;
        m.payload.assign(b.begin() + static_cast<std::ptrdiff_t>(pos),
                         b.begin() + static_cast<std::ptrdiff_t>(pos + n));
        pos += n;
        std::uint32_t r = 0;
        if (!get(&r, 4) || (b.size() - pos) / 25 < r) return false;
        m.refs.resize(r);
        for (ObjRef& ref : m.refs) {
            std::uint8_t kind = 0;
            if (!get(&kind, 1) || !get(&ref.id, 8) || !get(&ref.iid, sizeof ref.iid)) return false;
            if (kind != 1 && kind != 2) return false;
            ref.kind = static_cast<RefKind>(kind);
        }
        return pos == b.size();
    }
};

std::size_t frame_size(const Request& r) {
    return 64 + r.msg.payload.size() + r.msg.refs.size() * sizeof(ObjRef);
}

bool read_full(int fd, void* p, std::size_t n) {
    auto* c = static_cast<std::uint8_t*>(p);
    while (n) {
        ssize_t r = ::recv(fd, c, n, 0);
        if (r > 0) {
            c += r;
            n -= static_cast<std::size_t>(r);
        } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
            return false;
        }
    }
    return true;
}

}  // namespace

CallContext* current_call() noexcept {
    return t_call;
}

CallContext* set_current_call(CallContext* ctx) noexcept {
    return std::exchange(t_call, ctx);
}

std::vector<std::shared_ptr<Connection>> live_connections() {
    ConnectionList& list = connection_list();
    std::vector<std::shared_ptr<Connection>> live;
    std::lock_guard lock(list.mutex);
    for (const auto& weak : list.all)
        if (auto c = weak.lock()) live.push_back(std::move(c));
    return live;
}

void wait_for_releases() {
    if (t_releasing) return;  // the release under way is this thread's own
    DWORD bound = plat::scaled_ms(call_timeout());
    if (bound == INFINITE) bound = 60000;
    Releases& r = releases();
    std::unique_lock lock(r.mutex);
    r.cv.wait_for(lock, std::chrono::milliseconds(bound), [&] { return r.count == 0; });
}

// ---- Worker pool ---------------------------------------------------------------------

WorkerPool& WorkerPool::instance() {
    static auto* pool = new WorkerPool;  // never destroyed: workers may run at exit
    return *pool;
}

void WorkerPool::submit(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    if (idle_ >= queue_.size()) {
        cv_.notify_one();
    } else {
        // Tasks are readers (one per connection) and calls, which each connection
        // bounds: a new thread when none is idle.
        ++threads_;
        std::thread([this] { run(); }).detach();
    }
}

void WorkerPool::run() {
    mark_channel_thread();
    std::unique_lock lock(mutex_);
    for (;;) {
        while (queue_.empty()) {
            ++idle_;
            bool got =
                cv_.wait_for(lock, plat::scaled(kWorkerIdle), [&] { return !queue_.empty(); });
            --idle_;
            if (!got) {
                --threads_;
                return;
            }
        }
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
    }
}

// ---- Connection ------------------------------------------------------------------------

Connection::Connection(int fd, Role role, const CallerIdentity& peer)
    : fd_(fd), role_(role), peer_(peer) {
    g_connections.fetch_add(1);
}

Connection::~Connection() {
    g_connections.fetch_sub(1);
}

std::shared_ptr<Connection> Connection::start(int fd, Role role, const CallerIdentity& peer) {
    std::shared_ptr<Connection> c(new Connection(fd, role, peer));
    DWORD bound = plat::scaled_ms(call_timeout());
    if (bound != INFINITE) {
        // A peer that stops reading can not hold a writer for longer than a call may wait.
        timeval tv{static_cast<time_t>(bound / 1000),
                   static_cast<suseconds_t>(bound % 1000) * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    {
        ConnectionList& list = connection_list();
        std::lock_guard lock(list.mutex);
        std::erase_if(list.all, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
        list.all.push_back(c);
    }
    WorkerPool::instance().submit([c] { c->read_frames(); });
    return c;
}

void Connection::close() {
    // The reader thread sees the end, fails what is pending and runs down; it alone
    // closes the descriptor, so that it is never reused under a writer.
    ::shutdown(fd_, SHUT_RDWR);
}

bool Connection::read_frame(std::vector<std::uint8_t>& body, FrameType& type) {
    std::uint8_t head[5];
    if (!read_full(fd_, head, sizeof head)) return false;
    std::uint32_t len = 0;
    std::memcpy(&len, head, 4);
    if (len > kMaxFrame || head[4] < 1 || head[4] > 3) return false;
    type = static_cast<FrameType>(head[4]);
    body.resize(len);
    return len == 0 || read_full(fd_, body.data(), len);
}

bool Connection::send_frame(FrameType type, const std::vector<std::uint8_t>& head, Message* msg) {
    std::vector<std::uint8_t> frame;
    frame.reserve(5 + head.size() + (msg ? msg->payload.size() + 8 + msg->refs.size() * 25 : 0));
    frame.resize(5);
    put(frame, head.data(), head.size());
    if (msg) put_message(frame, *msg);
    auto len = static_cast<std::uint32_t>(frame.size() - 5);
    std::memcpy(frame.data(), &len, 4);
    frame[4] = static_cast<std::uint8_t>(type);
    if (frame.size() - 5 > kMaxFrame) return false;

    std::lock_guard lock(write_mutex_);
    if (!alive()) return false;
    std::size_t off = 0;
    while (off < frame.size()) {
        ssize_t n = ::send(fd_, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // Broken or stalled beyond the bound: the stream can not be resumed.
            close();
            return false;
        }
    }
    return true;
}

// Reads frames until a request comes: then another worker takes over the reading and
// this thread serves the request, so that a call does not wait for a thread hand-off.
// One thread reads at a time; user code never runs while a thread is the reader.
void Connection::read_frames() {
    std::vector<std::uint8_t> body;
    FrameType type{};
    while (read_frame(body, type)) {
        if (type == FrameType::request) {
            Request req;
            if (!parse_request(body, req)) {
                close();
                continue;
            }
            trace::mark(trace::Point::com_read, req.call_id, static_cast<std::uint32_t>(peer_.pid));
            {
                std::lock_guard lock(serve_mutex_);
                if (in_flight_ >= kMaxInFlight) {
                    // Served by a call that ends; reading goes on (replies must get through).
                    backlog_bytes_ += frame_size(req);
                    backlog_.push_back(std::move(req));
                    if (backlog_bytes_ > kMaxBacklog) close();
                    body = {};
                    continue;
                }
                ++in_flight_;
            }
            WorkerPool::instance().submit([self = shared_from_this()] { self->read_frames(); });
            serve_all(std::move(req));
            return;
        }
        if (type == FrameType::reply) {
            on_reply(std::move(body));
        } else {
            on_release(body);
        }
        body = {};
    }
    {
        std::lock_guard lock(write_mutex_);
        alive_.store(false, std::memory_order_release);
    }
    {
        std::lock_guard lock(calls_mutex_);
        for (auto& [id, p] : pending_) {
            p->done = true;
            p->disconnected = true;
        }
        pending_.clear();
    }
    calls_cv_.notify_all();
    run_down();
    ::close(fd_);
}

// ---- outgoing calls ----

HRESULT Connection::call(std::uint64_t object, const IID& iid, Op op, Writer& args, HRESULT& hr_out,
                         Message& reply) {
    if (!alive()) return RPC_E_DISCONNECTED;
    auto p = std::make_shared<Pending>();
    std::uint64_t id;
    {
        std::lock_guard lock(calls_mutex_);
        id = next_call_++;
        pending_.emplace(id, p);
    }
    std::vector<std::uint8_t> head;
    head.reserve(8 + 8 + 16 + 2);
    put(head, &id, 8);
    put(head, &object, 8);
    put(head, &iid, sizeof iid);
    auto code = static_cast<std::uint16_t>(op);
    put(head, &code, 2);
    Message msg = args.take();
    const std::uint64_t traced = static_cast<std::uint64_t>(static_cast<std::uint32_t>(peer_.pid))
                                     << 32 |
                                 (id & 0xFFFFFFFFu);
    trace::mark(trace::Point::com_send, trace::current(), traced);
    if (!send_frame(FrameType::request, head, &msg)) {
        // References of the message were counted for the peer; it will never see them.
        for (const ObjRef& r : msg.refs)
            if (r.kind == RefKind::sender) unexport(r.id, 1);
        std::lock_guard lock(calls_mutex_);
        pending_.erase(id);
        return RPC_E_DISCONNECTED;
    }
    std::unique_lock lock(calls_mutex_);
    DWORD bound = plat::scaled_ms(call_timeout());
    if (bound == INFINITE) {
        calls_cv_.wait(lock, [&] { return p->done; });
    } else if (!calls_cv_.wait_for(lock, std::chrono::milliseconds(bound),
                                   [&] { return p->done; })) {
        pending_.erase(id);  // a late reply is read and dropped
        return RPC_E_TIMEOUT;
    }
    if (p->disconnected) return RPC_E_DISCONNECTED;
    trace::mark(trace::Point::com_back, trace::current(), traced);
    hr_out = p->hr;
    reply = std::move(p->reply);
    return S_OK;
}

void Connection::on_reply(std::vector<std::uint8_t> body) {
    Cursor c{body};
    std::uint64_t id = 0;
    std::int32_t hr = 0;
    Message msg;
    if (!c.get(&id, 8) || !c.get(&hr, 4) || !c.message(msg)) {
        close();
        return;
    }
    std::shared_ptr<Pending> p;
    {
        std::lock_guard lock(calls_mutex_);
        auto it = pending_.find(id);
        if (it != pending_.end()) {
            p = std::move(it->second);
            pending_.erase(it);
            p->done = true;
            p->hr = hr;
            p->reply = std::move(msg);
        }
    }
    if (p) {
        calls_cv_.notify_all();
    } else if (!msg.refs.empty()) {
        // The caller gave up waiting: give back the references the reply carried (not
        // from the reader, which must not wait on a peer that may not be reading).
        WorkerPool::instance().submit([self = shared_from_this(), refs = std::move(msg.refs)] {
            for (const ObjRef& r : refs)
                if (r.kind == RefKind::sender) self->release_remote(r.id, 1);
        });
    }
}

// ---- incoming calls ----

bool Connection::parse_request(const std::vector<std::uint8_t>& body, Request& req) {
    Cursor c{body};
    std::uint16_t op = 0;
    if (!c.get(&req.call_id, 8) || !c.get(&req.object, 8) || !c.get(&req.iid, sizeof req.iid) ||
        !c.get(&op, 2) || !c.message(req.msg))
        return false;
    req.op = static_cast<Op>(op);
    return true;
}

void Connection::serve_all(Request req) {
    for (;;) {
        serve(std::move(req));
        std::lock_guard lock(serve_mutex_);
        if (backlog_.empty()) {
            --in_flight_;
            return;
        }
        req = std::move(backlog_.front());
        backlog_.pop_front();
        backlog_bytes_ -= std::min(backlog_bytes_, frame_size(req));
    }
}

void Connection::serve(Request req) {
    CallContext ctx{shared_from_this(), peer_, false};
    CallContext* saved = t_call;
    t_call = &ctx;
    HRESULT hr = S_OK;
    Writer out(this);
    const std::uint64_t traced = trace::current();
    trace::set_current(req.call_id);
    dispatch(*this, req, hr, out);
    trace::set_current(traced);
    t_call = saved;
    ctx.conn.reset();

    std::vector<std::uint8_t> head;
    put(head, &req.call_id, 8);
    std::int32_t code = hr;
    put(head, &code, 4);
    Message msg = out.take();
    if (!send_frame(FrameType::reply, head, &msg)) {
        for (const ObjRef& r : msg.refs)
            if (r.kind == RefKind::sender) unexport(r.id, 1);
    }
}

// ---- references ----

void Connection::release_export(Export& e) {
    for (auto& [iid, p] : e.itfs) static_cast<IUnknown*>(p)->Release();
    if (e.identity) e.identity->Release();
    e.itfs.clear();
    e.identity = nullptr;
}

std::uint64_t Connection::export_object(IUnknown* p, const IID& iid) {
    IUnknown* identity = nullptr;
    if (FAILED(p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity))) || !identity)
        return 0;
    std::lock_guard lock(exports_mutex_);
    if (exports_closed_) {
        identity->Release();
        return 0;
    }
    auto found = export_ids_.find(identity);
    Export* e;
    std::uint64_t id;
    if (found != export_ids_.end()) {
        id = found->second;
        e = &exports_[id];
        identity->Release();  // the entry holds one already
    } else {
        id = next_export_++;
        e = &exports_[id];
        e->identity = identity;
        export_ids_.emplace(identity, id);
        g_exported.fetch_add(1);
    }
    ++e->refs;
    bool have = false;
    for (auto& [i, ptr] : e->itfs) have = have || i == iid;
    if (!have) {
        p->AddRef();
        e->itfs.emplace_back(iid, p);
    }
    return id;
}

void Connection::unexport(std::uint64_t id, std::uint64_t n) {
    Export gone;
    {
        std::lock_guard lock(exports_mutex_);
        auto it = exports_.find(id);
        if (it == exports_.end()) return;
        // A peer may only give back what it holds; more drops all of its references.
        it->second.refs -= std::min(n, it->second.refs);
        if (it->second.refs) return;
        gone = std::move(it->second);
        export_ids_.erase(gone.identity);
        exports_.erase(it);
        g_exported.fetch_sub(1);
        begin_release();
    }
    // Destructors may run long or call back into this peer: never on the reader.
    WorkerPool::instance().submit([e = std::move(gone)]() mutable {
        ReleaseScope scope;
        release_export(e);
    });
}

void Connection::disconnect(IUnknown* identity) {
    Export gone;
    {
        std::lock_guard lock(exports_mutex_);
        auto found = export_ids_.find(identity);
        if (found == export_ids_.end()) return;
        auto it = exports_.find(found->second);
        gone = std::move(it->second);
        exports_.erase(it);
        export_ids_.erase(found);
        g_exported.fetch_sub(1);
    }
    release_export(gone);
}

void* Connection::exported_interface(std::uint64_t id, const IID& iid, HRESULT& hr) {
    IUnknown* identity = nullptr;
    {
        std::lock_guard lock(exports_mutex_);
        auto it = exports_.find(id);
        if (it == exports_.end()) {
            // An id handed out before names an object released or disconnected since.
            hr = id != 0 && id < next_export_ ? CO_E_OBJNOTCONNECTED : RPC_E_INVALID_OBJREF;
            return nullptr;
        }
        for (auto& [i, p] : it->second.itfs) {
            if (i == iid) {
                static_cast<IUnknown*>(p)->AddRef();
                hr = S_OK;
                return p;
            }
        }
        identity = it->second.identity;
        identity->AddRef();
    }
    void* p = nullptr;
    hr = identity->QueryInterface(iid, &p);
    identity->Release();
    if (FAILED(hr)) return nullptr;
    // Keep the interface with the entry, so that the next call does not ask again.
    std::lock_guard lock(exports_mutex_);
    auto it = exports_.find(id);
    if (it != exports_.end()) {
        bool have = false;
        for (auto& [i, q] : it->second.itfs) have = have || i == iid;
        if (!have) {
            static_cast<IUnknown*>(p)->AddRef();
            it->second.itfs.emplace_back(iid, p);
        }
    }
    return p;
}

void Connection::on_release(const std::vector<std::uint8_t>& body) {
    Cursor c{body};
    std::uint64_t id = 0;
    std::uint32_t n = 0;
    if (!c.get(&id, 8) || !c.get(&n, 4) || c.pos != body.size()) {
        close();
        return;
    }
    unexport(id, n);
}

void Connection::release_remote(std::uint64_t id, std::uint32_t n) {
    if (n == 0) return;
    std::vector<std::uint8_t> head;
    put(head, &id, 8);
    put(head, &n, 4);
    send_frame(FrameType::release, head, nullptr);
}

HRESULT Connection::import_object(std::uint64_t id, const IID& iid, void** out) {
    ProxyManager* m = nullptr;
    {
        std::lock_guard lock(imports_mutex_);
        auto it = imports_.find(id);
        if (it != imports_.end() && it->second->try_add_ref()) {
            m = it->second;
        } else {
            // None, or one whose last reference is going: a new proxy takes the slot
            // (the old one gives back its own references when it goes).
            m = new ProxyManager(shared_from_this(), id);
            imports_[id] = m;
        }
        ++m->remote_refs;
    }
    HRESULT hr = m->get_interface(iid, true, out);
    m->Release();
    return hr;
}

void Connection::proxy_released(ProxyManager* proxy) {
    std::uint32_t refs;
    {
        std::lock_guard lock(imports_mutex_);
        auto it = imports_.find(proxy->id());
        if (it != imports_.end() && it->second == proxy) imports_.erase(it);
        refs = proxy->remote_refs;
    }
    if (alive()) release_remote(proxy->id(), refs);
}

void Connection::run_down() {
    std::unordered_map<std::uint64_t, Export> gone;
    {
        std::lock_guard lock(exports_mutex_);
        exports_closed_ = true;
        gone.swap(exports_);
        export_ids_.clear();
        g_exported.fetch_sub(gone.size());
        begin_release();
    }
    ReleaseScope scope;
    for (auto& [id, e] : gone) release_export(e);
}

}  // namespace plat::com::chan

HRESULT CoDisconnectObject(LPUNKNOWN pUnk, DWORD) {
    using namespace plat::com::chan;
    if (!pUnk) return E_INVALIDARG;
    IUnknown* identity = nullptr;
    if (FAILED(pUnk->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity))) ||
        !identity)
        return E_INVALIDARG;
    for (const auto& conn : live_connections()) conn->disconnect(identity);
    identity->Release();
    wait_for_releases();
    return S_OK;
}
