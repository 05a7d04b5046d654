// A connection: one socket read by one thread at a time that never runs user code while
// it reads, outgoing calls waiting for their replies with a bound (reading them
// themselves when no other thread reads), incoming calls served by worker threads, and
// the tables of objects each side references on the other.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include "channel.h"
#include "platform/io.h"
#include "platform/trace.h"

namespace plat::com {

// A notice's handler, taken by its one run or by the notice's end.
struct DisconnectNotice::State {
    std::mutex mutex;  // held while the handler runs
    std::function<void()> handler;

    void run() {
        std::lock_guard lock(mutex);
        if (auto h = std::exchange(handler, nullptr)) h();
    }
};

}  // namespace plat::com

namespace plat::com::chan {

std::atomic<std::size_t> g_connections{0};
std::atomic<std::uint64_t> g_replies_handed{0};
std::atomic<std::size_t> g_exported{0};
std::atomic<std::size_t> g_imported{0};

namespace {

// Frames a server takes from its clients: the largest request a client sends is an XML
// request (409,599 characters, 819,198 bytes), or a formatting script of 65,536
// characters. Frames a client takes from its server: the largest event is an image of up
// to 16 MiB with its description, an ISO/IEC 15434 record of 1,312,000 bytes.
constexpr std::uint32_t kMaxFrameToServer = 4u << 20;
constexpr std::uint32_t kMaxFrameToClient = 32u << 20;
// Connections one user other than the administrator and the server's own user may hold
// open to a server at once; more are closed as they come.
constexpr std::size_t kMaxUserConnections = 64;
// A frame begun arrives whole within this bound; a client sends its first request
// within it of connecting.
constexpr std::chrono::milliseconds kFrameBound{30000};
// The bounds as the time scale shortens them, never below this.
constexpr std::chrono::milliseconds kLeastBound{2000};
// Calls of one connection served at once; more wait in its backlog, which may hold at
// most kMaxBacklog bytes before the connection is taken for abusive and closed.
constexpr std::size_t kMaxInFlight = 256;
constexpr std::size_t kMaxBacklog = 64u << 20;
constexpr std::chrono::milliseconds kWorkerIdle{30000};
// Bound of the wait of a call that could not be sent for the end of its connection.
constexpr std::int64_t kEndBound = 5000;
// Read and write buffers: the size read at once, and the most kept between frames.
constexpr std::size_t kReadChunk = 64u << 10;
constexpr std::size_t kKeepBuffer = 1u << 20;

thread_local CallContext* t_call = nullptr;

std::chrono::milliseconds frame_bound() {
    return std::max(
        std::chrono::duration_cast<std::chrono::milliseconds>(plat::scaled(kFrameBound)),
        kLeastBound);
}

// Open server connections per user, for the bound of one user's connections.
struct UserConnections {
    std::mutex mutex;
    std::unordered_map<std::uint32_t, std::size_t> open;
};
UserConnections& user_connections() {
    static auto* u = new UserConnections;  // never destroyed: readers may run at exit
    return *u;
}

void log_line(const std::string& text) {
    OutputDebugStringA(("Channel: " + text + "\n").c_str());
}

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
    const std::uint8_t* b;
    std::size_t size;
    std::size_t pos = 0;
    bool get(void* p, std::size_t n) {
        if (size - pos < n) return false;
        if (n) std::memcpy(p, b + pos, n);
        pos += n;
        return true;
    }
    bool message(Message& m) {
        std::uint32_t n = 0;
        if (!get(&n, 4) || size - pos < n) return false;
        if (m.payload.capacity() < n) m.payload = spare_payload();
        m.payload.assign(b + pos, b + pos + n);
        pos += n;
        std::uint32_t r = 0;
        if (!get(&r, 4) || (size - pos) / 25 < r) return false;
        m.refs.resize(r);
        for (ObjRef& ref : m.refs) {
            std::uint8_t kind = 0;
            if (!get(&kind, 1) || !get(&ref.id, 8) || !get(&ref.iid, sizeof ref.iid)) return false;
            if (kind != 1 && kind != 2) return false;
            ref.kind = static_cast<RefKind>(kind);
        }
        return pos == size;
    }
};

std::size_t frame_size(const Request& r) {
    return 64 + r.msg.payload.size() + r.msg.refs.size() * sizeof(ObjRef);
}

}  // namespace

// Watches the sockets of connections no thread reads: one thread waits for all of them
// and starts a reader on a worker when a frame comes. Each socket is armed for one
// event while its connection is watched. A connection is kept here until it ended, as
// a reader keeps it: the peer may still hold its exports when this side let go.
struct Watcher {
    int ep = -1;
    std::mutex mutex;
    std::uint64_t next = 1;
    std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> conns;

    static Watcher& instance() {
        static Watcher* w = [] {
            auto* n = new Watcher;  // never destroyed: its thread runs until exit
            n->ep = ::epoll_create1(EPOLL_CLOEXEC);
            if (n->ep >= 0) std::thread([n] { n->run(); }).detach();
            return n;
        }();
        return *w;
    }

    void run() {
        epoll_event ev[16];
        for (;;) {
            int n = ::epoll_wait(ep, ev, 16, -1);
            for (int i = 0; i < n; ++i) {
                // A copy: the kernel's record is packed, its field may be misaligned.
                const std::uint64_t id = ev[i].data.u64;
                std::shared_ptr<Connection> c;
                {
                    std::lock_guard lock(mutex);
                    auto it = conns.find(id);
                    if (it != conns.end()) c = it->second;
                }
                if (c) c->watch_fired();
            }
        }
    }

    bool control(int op, int fd, std::uint64_t id, std::uint32_t events) const {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = id;
        return ::epoll_ctl(ep, op, fd, &ev) == 0;
    }
};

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

bool WorkerPool::submit(std::function<void()> task, bool needs_thread) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    if (idle_ >= queue_.size()) {
        cv_.notify_one();
        return true;
    }
    // Tasks are readers and calls, which each connection bounds: a new thread when none
    // is idle. When none can be made the task waits for a worker to be free, unless it
    // needs a thread now.
    try {
        std::thread([this] { run(); }).detach();
        ++threads_;
        return true;
    } catch (const std::system_error&) {
        if (needs_thread || threads_ == 0) {
            queue_.pop_back();
            return false;
        }
        return true;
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
    : fd_(fd),
      role_(role),
      peer_(peer),
      max_in_(role == Role::server ? kMaxFrameToServer : kMaxFrameToClient),
      max_out_(role == Role::server ? kMaxFrameToClient : kMaxFrameToServer),
      started_(std::chrono::steady_clock::now()) {
    g_connections.fetch_add(1);
}

Connection::~Connection() {
    g_connections.fetch_sub(1);
}

bool Connection::count_user() {
    if (role_ != Role::server || peer_.uid == 0 || peer_.uid == ::geteuid()) return true;
    UserConnections& u = user_connections();
    std::lock_guard lock(u.mutex);
    std::size_t& n = u.open[peer_.uid];
    if (n >= kMaxUserConnections) return false;
    ++n;
    counted_ = true;
    return true;
}

void Connection::uncount_user() {
    if (!std::exchange(counted_, false)) return;
    UserConnections& u = user_connections();
    std::lock_guard lock(u.mutex);
    auto it = u.open.find(peer_.uid);
    if (it != u.open.end() && --it->second == 0) u.open.erase(it);
}

std::shared_ptr<Connection> Connection::start(int fd, Role role, const CallerIdentity& peer) {
    std::shared_ptr<Connection> c(new Connection(fd, role, peer));
    if (!c->count_user()) {
        log_line("a connection of user " + std::to_string(peer.uid) + " (process " +
                 std::to_string(peer.pid) + ") refused: that user holds " +
                 std::to_string(kMaxUserConnections) + " connections already");
        ::close(fd);
        return nullptr;
    }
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
    Watcher& w = Watcher::instance();
    if (w.ep >= 0) {
        std::lock_guard lock(w.mutex);
        const std::uint64_t id = w.next++;
        if (w.control(EPOLL_CTL_ADD, fd, id, EPOLLONESHOT)) {
            c->watch_id_ = id;
            w.conns.emplace(id, c);
        }
    }
    if (!WorkerPool::instance().submit([c] { c->read_frames(); }, true)) {
        log_line("a connection of user " + std::to_string(peer.uid) + " (process " +
                 std::to_string(peer.pid) + ") refused: no thread can be made for it");
        c->finish();
        return nullptr;
    }
    return c;
}

void Connection::close() {
    // The reader thread sees the end, fails what is pending and runs down; it alone
    // closes the descriptor, so that it is never reused under a writer.
    ::shutdown(fd_, SHUT_RDWR);
}

Connection::Got Connection::next_frame(FrameType& type, const std::uint8_t*& body,
                                       std::uint32_t& len,
                                       const std::chrono::steady_clock::time_point* deadline) {
    using Clock = std::chrono::steady_clock;
    for (;;) {
        std::size_t have = rend_ - rbeg_;
        std::size_t need = 5;
        if (have >= 5) {
            std::memcpy(&len, rbuf_.data() + rbeg_, 4);
            const std::uint8_t t = rbuf_[rbeg_ + 4];
            if (t == static_cast<std::uint8_t>(FrameType::refused) && role_ == Role::client) {
                refused_.store(true, std::memory_order_release);
                return Got::end;
            }
            if (len > max_in_) {
                log_line("a connection of user " + std::to_string(peer_.uid) + " (process " +
                         std::to_string(peer_.pid) + ") closed: a frame of " + std::to_string(len) +
                         " bytes, more than " + std::to_string(max_in_));
                return Got::end;
            }
            if (t < 1 || t > 5 || t == 4) return Got::end;
            need = 5 + std::size_t{len};
            if (have >= need) {
                type = static_cast<FrameType>(t);
                body = rbuf_.data() + rbeg_ + 5;
                rbeg_ += need;
                return Got::frame;
            }
        }
        if (have == 0) {
            rbeg_ = rend_ = 0;
            if (rbuf_.size() > kKeepBuffer) rbuf_ = {};
        }
        // Room to read into; what was read stays at the front. The buffer grows with the
        // bytes that came, at most doubling, never to the length a frame declares at once.
        if (rbuf_.size() - rend_ < kReadChunk / 2) {
            if (rbeg_ > 0) {
                if (have) std::memmove(rbuf_.data(), rbuf_.data() + rbeg_, have);
                rbeg_ = 0;
                rend_ = have;
            }
            if (rbuf_.size() - rend_ < kReadChunk / 2) {
                const std::size_t grown = std::max(
                    kReadChunk, std::min(need, std::max(2 * rbuf_.size(), have + kReadChunk)));
                if (grown > rbuf_.size()) rbuf_.resize(grown);
            }
        }
        if (have == 0)
            frame_since_ = {};
        else if (frame_since_ == Clock::time_point{})
            frame_since_ = Clock::now();
        // Waits in poll, not in recv: a thread asleep in recv is also woken each time
        // the peer takes what this side sent.
        int wait_ms = -1;
        if (deadline) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) return Got::timeout;
            wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX));
        } else {
            // The reader: a frame begun, or a client's first request, within their bound.
            Clock::time_point until;
            if (have > 0) {
                until = frame_since_ + frame_bound();
            } else if (role_ == Role::server && !served_) {
                until = started_ + frame_bound();
            }
            if (until != Clock::time_point{}) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
                if (left.count() <= 0) {
                    log_line("a connection of user " + std::to_string(peer_.uid) + " (process " +
                             std::to_string(peer_.pid) + ") closed: " +
                             (have > 0 ? "a frame did not arrive whole" : "no request came") +
                             " within " + std::to_string(frame_bound().count()) + " ms");
                    return Got::late;
                }
                wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX));
            }
        }
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, wait_ms) <= 0) continue;  // the bound is checked again
        ssize_t r = ::recv(fd_, rbuf_.data() + rend_, rbuf_.size() - rend_, 0);
        if (r > 0) {
            rend_ += static_cast<std::size_t>(r);
        } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
            return Got::end;
        }
    }
}

bool Connection::send_frame(FrameType type, const void* head, std::size_t head_len, Message* msg,
                            bool* reading) {
    thread_local std::vector<std::uint8_t> frame;
    frame.clear();
    frame.reserve(5 + head_len + (msg ? msg->payload.size() + 8 + msg->refs.size() * 25 : 0));
    frame.resize(5);
    put(frame, head, head_len);
    if (msg) put_message(frame, *msg);
    auto len = static_cast<std::uint32_t>(frame.size() - 5);
    std::memcpy(frame.data(), &len, 4);
    frame[4] = static_cast<std::uint8_t>(type);
    bool sent = frame.size() - 5 <= max_out_;

    // A sender that holds the reading never waits for the socket or another writer with
    // it: the peer may wait for this side to read before it reads on.
    const auto holds_reading = [&] { return reading != nullptr && *reading; };
    const auto give_up_reading = [&] {
        if (!holds_reading()) return;
        std::lock_guard lock(calls_mutex_);
        release_reading();
        *reading = false;
    };
    if (sent) {
        std::unique_lock lock(write_mutex_, std::defer_lock);
        if (!holds_reading() || !lock.try_lock()) {
            give_up_reading();
            lock.lock();
        }
        sent = alive();
        std::size_t off = 0;
        while (sent && off < frame.size()) {
            const int flags = MSG_NOSIGNAL | (holds_reading() ? MSG_DONTWAIT : 0);
            ssize_t n = ::send(fd_, frame.data() + off, frame.size() - off, flags);
            if (n > 0) {
                off += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && holds_reading()) {
                give_up_reading();
            } else {
                // Broken or stalled beyond the bound: the stream can not be resumed.
                close();
                sent = false;
            }
        }
    }
    if (frame.capacity() > kKeepBuffer) frame = {};
    return sent;
}

// ---- reading ----
// One thread reads at a time, and user code never runs while a thread holds the
// reading: a reader that gets a request gives up the reading (the socket is watched)
// and serves it, then reads on unless another thread took the reading meanwhile; one
// that hands the last waiting caller its reply gives the reading up too. A caller that
// finds no thread reading reads until its own reply comes.

bool Connection::take_reading() {
    if (reading_ != Reading::watched) return false;
    reading_ = Reading::thread;
    if (armed_) {
        Watcher::instance().control(EPOLL_CTL_MOD, fd_, watch_id_, EPOLLONESHOT);
        armed_ = false;
    }
    return true;
}

bool Connection::frame_buffered() const {
    const std::size_t have = rend_ - rbeg_;
    std::uint32_t len = 0;
    if (have >= 5) std::memcpy(&len, rbuf_.data() + rbeg_, 4);
    return have >= 5 && have - 5 >= len;
}

void Connection::release_reading() {
    // A whole frame already read is not seen by the watcher: a worker reads it.
    if (!frame_buffered() && watch_id_ &&
        Watcher::instance().control(EPOLL_CTL_MOD, fd_, watch_id_,
                                    EPOLLIN | EPOLLRDHUP | EPOLLONESHOT)) {
        reading_ = Reading::watched;
        armed_ = true;
        return;
    }
    hand_on_reading();
}

void Connection::hand_on_reading() {
    WorkerPool::instance().submit([self = shared_from_this()] { self->read_frames(); });
}

void Connection::watch_fired() {
    std::lock_guard lock(calls_mutex_);
    armed_ = false;
    if (reading_ != Reading::watched) return;
    reading_ = Reading::thread;
    hand_on_reading();
}

bool Connection::take_request(FrameType type, const std::uint8_t* body, std::uint32_t len,
                              Request& req) {
    if (!parse_request(type, body, len, req)) {
        close();
        return false;
    }
    served_ = true;
    trace::mark(trace::Point::com_read, req.call_id, static_cast<std::uint32_t>(peer_.pid));
    {
        std::lock_guard lock(serve_mutex_);
        if (in_flight_ >= kMaxInFlight) {
            // Served by a call that ends; reading goes on (replies must get through).
            backlog_bytes_ += frame_size(req);
            backlog_.push_back(std::move(req));
            if (backlog_bytes_ > kMaxBacklog) close();
            return false;
        }
        ++in_flight_;
    }
    std::lock_guard lock(calls_mutex_);
    release_reading();
    return true;
}

void Connection::read_frames() {
    FrameType type{};
    const std::uint8_t* body = nullptr;
    std::uint32_t len = 0;
    while (next_frame(type, body, len, nullptr) == Got::frame) {
        if (type == FrameType::request || type == FrameType::request_for) {
            Request req;
            if (!take_request(type, body, len, req)) continue;
            serve_all(std::move(req));
            std::lock_guard lock(calls_mutex_);
            if (!take_reading()) return;
            continue;
        }
        if (type == FrameType::reply) {
            if (on_reply(body, len, 0) == Handed::released) return;
        } else {
            on_release(body, len);
        }
    }
    finish();
}

void Connection::serve_then_read(Request req) {
    serve_all(std::move(req));
    {
        std::lock_guard lock(calls_mutex_);
        if (!take_reading()) return;
    }
    read_frames();
}

Connection::Got Connection::read_for(std::uint64_t id,
                                     const std::chrono::steady_clock::time_point* deadline) {
    FrameType type{};
    const std::uint8_t* body = nullptr;
    std::uint32_t len = 0;
    for (;;) {
        const Got got = next_frame(type, body, len, deadline);
        if (got == Got::end || got == Got::late) {
            // The end runs on a worker as with any reader: the run-down releases objects.
            WorkerPool::instance().submit([self = shared_from_this()] { self->finish(); });
            return got;
        }
        if (got == Got::timeout) {
            std::lock_guard lock(calls_mutex_);
            release_reading();
            return got;
        }
        if (type == FrameType::reply) {
            if (on_reply(body, len, id) == Handed::own) {
                std::lock_guard lock(calls_mutex_);
                release_reading();
                return got;
            }
        } else if (type == FrameType::release) {
            on_release(body, len);
        } else {
            Request req;
            if (!take_request(type, body, len, req)) continue;
            // A worker serves it and reads on after; the caller waits for its reply.
            WorkerPool::instance().submit(
                [self = shared_from_this(), r = std::move(req)]() mutable {
                    self->serve_then_read(std::move(r));
                });
            return got;
        }
    }
}

void Connection::finish() {
    {
        std::lock_guard lock(write_mutex_);
        alive_.store(false, std::memory_order_release);
    }
    {
        std::lock_guard lock(calls_mutex_);
        reading_ = Reading::closed;
        armed_ = false;
        for (auto& [id, p] : pending_) {
            p->done = true;
            p->disconnected = true;
        }
        pending_.clear();
    }
    calls_cv_.notify_all();
    tell_end();
    std::shared_ptr<Connection> kept;  // the caller holds one too
    if (watch_id_) {
        Watcher& w = Watcher::instance();
        w.control(EPOLL_CTL_DEL, fd_, watch_id_, 0);
        std::lock_guard lock(w.mutex);
        auto it = w.conns.find(watch_id_);
        if (it != w.conns.end()) {
            kept = std::move(it->second);
            w.conns.erase(it);
        }
    }
    run_down();
    ::close(fd_);
    uncount_user();
}

// ---- the end, told ----

void Connection::on_end(std::shared_ptr<DisconnectNotice::State> notice) {
    {
        std::lock_guard lock(ends_mutex_);
        if (!ended_) {
            std::erase_if(ends_, [](const auto& w) { return w.expired(); });
            ends_.push_back(notice);
            return;
        }
    }
    notice->run();
}

void Connection::tell_end() {
    std::vector<std::weak_ptr<DisconnectNotice::State>> ends;
    {
        std::lock_guard lock(ends_mutex_);
        ended_ = true;
        ends.swap(ends_);
    }
    for (const auto& weak : ends)
        if (auto notice = weak.lock()) notice->run();
}

// ---- outgoing calls ----

HRESULT Connection::call(std::uint64_t object, const IID& iid, Op op, Writer& args, HRESULT& hr_out,
                         Message& reply) {
    const auto gone = [this] { return refused() ? E_ACCESSDENIED : RPC_E_DISCONNECTED; };
    if (!alive()) return gone();
    auto p = std::make_shared<Pending>();
    std::uint64_t id;
    // Taken before the request goes, so that no other thread is started to read its reply.
    bool reading = false;
    {
        std::lock_guard lock(calls_mutex_);
        id = next_call_++;
        pending_.emplace(id, p);
        reading = take_reading();
    }
    constexpr std::size_t kHead = 8 + 8 + sizeof(IID) + 2;
    std::uint8_t head[kHead + 12];
    std::memcpy(head, &id, 8);
    std::memcpy(head + 8, &object, 8);
    std::memcpy(head + 16, &iid, sizeof iid);
    auto code = static_cast<std::uint16_t>(op);
    std::memcpy(head + 16 + sizeof iid, &code, 2);
    // A thread that impersonates its caller calls on that caller's behalf.
    FrameType type = FrameType::request;
    std::size_t head_len = kHead;
    if (t_call != nullptr && t_call->impersonating) {
        const CallerIdentity& who = t_call->caller;
        std::memcpy(head + kHead, &who.uid, 4);
        std::memcpy(head + kHead + 4, &who.gid, 4);
        std::memcpy(head + kHead + 8, &who.pid, 4);
        type = FrameType::request_for;
        head_len += 12;
    }
    Message msg = args.take();
    const std::uint64_t traced = static_cast<std::uint64_t>(static_cast<std::uint32_t>(peer_.pid))
                                     << 32 |
                                 (id & 0xFFFFFFFFu);
    trace::mark(trace::Point::com_send, trace::current(), traced);
    if (!send_frame(type, head, head_len, &msg, &reading)) {
        // References of the message were counted for the peer; it will never see them.
        for (const ObjRef& r : msg.refs)
            if (r.kind == RefKind::sender) unexport(r.id, 1);
        std::unique_lock lock(calls_mutex_);
        if (reading) release_reading();
        // The connection is ending (send_frame closed it): what the server said before it
        // closed (a refusal) is read first, then the end fails this call.
        calls_cv_.wait_for(lock, plat::scaled(std::chrono::milliseconds(kEndBound)),
                           [&] { return p->done || reading_ == Reading::closed; });
        pending_.erase(id);
        return gone();
    }
    keep_payload(std::move(msg.payload));
    using Clock = std::chrono::steady_clock;
    const DWORD bound = plat::scaled_ms(call_timeout());
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(bound == INFINITE ? 0 : bound);
    const Clock::time_point* until = bound == INFINITE ? nullptr : &deadline;
    // Reads its own reply while no other thread reads; once it handed a request to a
    // worker, that worker reads on and this call waits to be given its reply.
    bool may_read = true;
    std::unique_lock lock(calls_mutex_);
    while (!p->done) {
        if (may_read && (std::exchange(reading, false) || take_reading())) {
            lock.unlock();
            const Got got = read_for(id, until);
            lock.lock();
            if (p->done) break;
            if (got == Got::timeout) {
                pending_.erase(id);  // a late reply is read and dropped
                return RPC_E_TIMEOUT;
            }
            may_read = false;
            continue;
        }
        if (!until) {
            calls_cv_.wait(lock);
        } else if (calls_cv_.wait_until(lock, deadline) == std::cv_status::timeout && !p->done) {
            pending_.erase(id);  // a late reply is read and dropped
            return RPC_E_TIMEOUT;
        }
    }
    if (p->disconnected) return gone();
    trace::mark(trace::Point::com_back, trace::current(), traced);
    hr_out = p->hr;
    reply = std::move(p->reply);
    return S_OK;
}

Connection::Handed Connection::on_reply(const std::uint8_t* body, std::size_t len,
                                        std::uint64_t own) {
    Cursor c{body, len};
    std::uint64_t id = 0;
    std::int32_t hr = 0;
    Message msg;
    if (!c.get(&id, 8) || !c.get(&hr, 4) || !c.message(msg)) {
        close();
        return Handed::none;
    }
    std::shared_ptr<Pending> p;
    Handed handed = Handed::none;
    {
        std::lock_guard lock(calls_mutex_);
        auto it = pending_.find(id);
        if (it != pending_.end()) {
            p = std::move(it->second);
            pending_.erase(it);
            p->done = true;
            p->hr = hr;
            p->reply = std::move(msg);
            handed = id == own ? Handed::own : Handed::other;
            if (handed == Handed::other) g_replies_handed.fetch_add(1, std::memory_order_relaxed);
            // A reader that hands the last waiting caller its reply gives up the reading
            // before that caller goes on: its next call reads its own reply.
            if (own == 0 && pending_.empty() && watch_id_ && !frame_buffered()) {
                release_reading();
                handed = Handed::released;
            }
        }
    }
    if (p) {
        calls_cv_.notify_all();
        return handed;
    }
    if (!msg.refs.empty()) {
        // The caller gave up waiting: give back the references the reply carried (not
        // from the reader, which must not wait on a peer that may not be reading).
        WorkerPool::instance().submit([self = shared_from_this(), refs = std::move(msg.refs)] {
            for (const ObjRef& r : refs)
                if (r.kind == RefKind::sender) self->release_remote(r.id, 1);
        });
    }
    return Handed::none;
}

// ---- incoming calls ----

bool Connection::parse_request(FrameType type, const std::uint8_t* body, std::size_t len,
                               Request& req) {
    Cursor c{body, len};
    std::uint16_t op = 0;
    if (!c.get(&req.call_id, 8) || !c.get(&req.object, 8) || !c.get(&req.iid, sizeof req.iid) ||
        !c.get(&op, 2))
        return false;
    if (type == FrameType::request_for) {
        CallerIdentity who;
        if (!c.get(&who.uid, 4) || !c.get(&who.gid, 4) || !c.get(&who.pid, 4)) return false;
        req.for_caller = who;
    }
    if (!c.message(req.msg)) return false;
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
    // Only the administrator's process may name the caller it acts for.
    const bool named = req.for_caller.has_value() && peer_.uid == 0;
    CallContext ctx{shared_from_this(), named ? *req.for_caller : peer_, false};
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

    std::uint8_t head[12];
    std::memcpy(head, &req.call_id, 8);
    std::int32_t code = hr;
    std::memcpy(head + 8, &code, 4);
    Message msg = out.take();
    if (!send_frame(FrameType::reply, head, sizeof head, &msg)) {
        for (const ObjRef& r : msg.refs)
            if (r.kind == RefKind::sender) unexport(r.id, 1);
    }
    keep_payload(std::move(msg.payload));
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

void Connection::on_release(const std::uint8_t* body, std::size_t len) {
    Cursor c{body, len};
    std::uint64_t id = 0;
    std::uint32_t n = 0;
    if (!c.get(&id, 8) || !c.get(&n, 4) || c.pos != len) {
        close();
        return;
    }
    unexport(id, n);
}

void Connection::release_remote(std::uint64_t id, std::uint32_t n) {
    if (n == 0) return;
    std::uint8_t head[12];
    std::memcpy(head, &id, 8);
    std::memcpy(head + 8, &n, 4);
    send_frame(FrameType::release, head, sizeof head, nullptr);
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

namespace plat::com {

DisconnectNotice::DisconnectNotice(IUnknown* proxy, std::function<void()> handler) {
    chan::ProxyManager* p = proxy ? chan::proxy_of(proxy) : nullptr;
    if (!p || !handler) return;
    state_ = std::make_shared<State>();
    state_->handler = std::move(handler);
    p->connection().on_end(state_);
}

DisconnectNotice::~DisconnectNotice() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->handler = nullptr;
}

}  // namespace plat::com
