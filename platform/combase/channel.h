// The local-server channel inside the layer: connections over Unix-domain sockets,
// object references, calls and rundown. Its users see platform/comchannel.h.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/base.h"
#include "platform/comchannel.h"

namespace plat::com::chan {

class Connection;
class ProxyManager;

// ---- Operations ----------------------------------------------------------------
// Each request names an object of the receiving side, an interface of it and one of
// these operations; the receiving side checks that the operation belongs to that
// interface before it calls anything.
enum class Op : std::uint16_t {
    Activate = 1,  // object 0 of a server: a class object or a new instance
    QueryInterface = 2,
    DispGetTypeInfoCount = 10,
    DispGetTypeInfo,
    DispGetIDsOfNames,
    DispInvoke,
    CfCreateInstance = 20,
    CfLockServer,
    CpcEnumConnectionPoints = 30,
    CpcFindConnectionPoint,
    CpGetConnectionInterface = 40,
    CpGetConnectionPointContainer,
    CpAdvise,
    CpUnadvise,
    CpEnumConnections,
    EcNext = 50,
    EcSkip,
    EcReset,
    EcClone,
    EcpNext = 60,
    EcpSkip,
    EcpReset,
    EcpClone,
    PciGetClassInfo = 70,
    Pci2GetGUID,
};

// The four calls of each kind of enumerator.
struct EnumOps {
    Op next, skip, reset, clone;
};
inline constexpr EnumOps kConnectionsOps{Op::EcNext, Op::EcSkip, Op::EcReset, Op::EcClone};
inline constexpr EnumOps kPointsOps{Op::EcpNext, Op::EcpSkip, Op::EcpReset, Op::EcpClone};

enum class ActivateMode : std::uint8_t { class_object = 0, instance = 1 };

// ---- Object references ---------------------------------------------------------
// An object reference names an object exported on one connection: one of the
// sender's (the receiver imports it as a proxy, and the sender counted one reference
// for it) or one of the receiver's own (a proxy sent back to its owner). Ids belong to
// their connection's table: a peer can name only objects it was given.
enum class RefKind : std::uint8_t { sender = 1, receiver = 2 };
struct ObjRef {
    RefKind kind;
    std::uint64_t id;
    IID iid;
};

// A message body: the payload, then the object references it uses by index.
struct Message {
    std::vector<std::uint8_t> payload;
    std::vector<ObjRef> refs;
};

// Each thread keeps one small payload buffer between messages: a writer starts with
// it, and a message that is done with gives its buffer back.
std::vector<std::uint8_t> spare_payload() noexcept;
void keep_payload(std::vector<std::uint8_t>&& payload) noexcept;

// ---- Encoding ------------------------------------------------------------------
inline constexpr int kMaxDepth = 16;  // nesting of variants and arrays
inline constexpr std::uint32_t kNoRef = 0xFFFFFFFF;

// A plain view of a by-ref argument: the value it points at (not a copy).
HRESULT byref_view(const VARIANT& arg, VARIANT& view);

// Writes a message for conn. Interface pointers are exported as they are written; a
// message that is dropped unsent gives those references back.
class Writer {
public:
    explicit Writer(Connection* conn) noexcept : conn_(conn) { msg_.payload = spare_payload(); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer();

    void u8(std::uint8_t v) { msg_.payload.push_back(v); }
    void u16(std::uint16_t v) { raw(&v, 2); }
    void u32(std::uint32_t v) { raw(&v, 4); }
    void i32(std::int32_t v) { raw(&v, 4); }
    void u64(std::uint64_t v) { raw(&v, 8); }
    void guid(const GUID& g) { raw(&g, sizeof g); }
    void raw(const void* p, std::size_t n);
    void text(std::u16string_view s);
    // A BSTR keeps null apart from empty.
    void bstr(BSTR s);
    // An interface pointer of type iid (null allowed).
    HRESULT object(IUnknown* p, const IID& iid);
    HRESULT variant(const VARIANT& v, int depth = 0);
    HRESULT array(SAFEARRAY* psa, int depth = 0);
    void type_info(const TypeInfo& t, int depth = 0);
    void excep_info(const EXCEPINFO& e);

    // The message, which now belongs to the frame being sent.
    Message take() noexcept;
    const std::vector<std::uint8_t>& payload() const noexcept { return msg_.payload; }
    // Drops everything written, giving back exported references.
    void clear();

private:
    Connection* conn_;
    Message msg_;
    std::vector<std::uint64_t> exported_;  // references to give back if unsent
};

// Reads a message from conn. References of the sender that are not taken are given
// back when the reader goes away.
class Reader {
public:
    Reader(Connection* conn, Message msg) noexcept : conn_(conn), msg_(std::move(msg)) {
        taken_.assign(msg_.refs.size(), false);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader();

    std::size_t position() const noexcept { return pos_; }
    const std::vector<std::uint8_t>& payload() const noexcept { return msg_.payload; }
    std::size_t remaining() const noexcept { return msg_.payload.size() - pos_; }

    bool u8(std::uint8_t& v) { return raw(&v, 1); }
    bool u16(std::uint16_t& v) { return raw(&v, 2); }
    bool u32(std::uint32_t& v) { return raw(&v, 4); }
    bool i32(std::int32_t& v) { return raw(&v, 4); }
    bool u64(std::uint64_t& v) { return raw(&v, 8); }
    bool guid(GUID& g) { return raw(&g, sizeof g); }
    bool raw(void* p, std::size_t n);
    bool text(std::u16string& s);
    bool bstr(BSTR& s);
    // An interface pointer with one reference for the caller (null allowed); the
    // interface it was written as is returned in iid_out when given.
    HRESULT object(void** out, IID* iid_out = nullptr);
    // Reads into an empty variant; on failure it stays empty.
    HRESULT variant(VARIANT& v, int depth = 0);
    HRESULT array(SAFEARRAY*& psa, int depth = 0);
    HRESULT type_info(ComPtr<TypeInfo>& t, int depth = 0);
    bool excep_info(EXCEPINFO& e);

private:
    bool fail() noexcept {
        ok_ = false;
        return false;
    }
    HRESULT element(VARTYPE vt, void* slot, int depth);

    Connection* conn_;
    Message msg_;
    std::size_t pos_ = 0;
    bool ok_ = true;
    std::vector<bool> taken_;
};

// ---- Frames --------------------------------------------------------------------
// A server that does not admit a client sends it one refused frame (empty) and closes.
// A request made while the sending thread impersonates the caller it serves is a
// request_for: the caller's uid, gid and pid follow the head, and the receiver serves it
// as that caller's only when the sender runs as the administrator (else as the sender's).
enum class FrameType : std::uint8_t {
    request = 1,
    reply = 2,
    release = 3,
    refused = 4,
    request_for = 5
};

struct Request {
    std::uint64_t call_id = 0;
    std::uint64_t object = 0;
    IID iid{};
    Op op{};
    Message msg;
    std::optional<CallerIdentity> for_caller;  // named by a request_for
};

// ---- Worker threads --------------------------------------------------------------
// Incoming calls and releases run here, never while the thread holds a connection's
// reading: one call does not wait for another, and a callback made while serving a call
// is read.
class WorkerPool {
public:
    static WorkerPool& instance();
    // Runs task on an idle worker or a new one. When no thread can be made the task waits
    // for a worker to be free; with needs_thread, or when there is no worker at all, it
    // is dropped instead and the result is false.
    bool submit(std::function<void()> task, bool needs_thread = false);

private:
    void run();
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
};

// ---- Call context ----------------------------------------------------------------
struct CallContext {
    std::shared_ptr<Connection> conn;
    CallerIdentity caller;
    bool impersonating = false;
    // The impersonation level the caller allows (SECURITY_IMPERSONATION_LEVEL).
    DWORD token_level = 2;
};
CallContext* current_call() noexcept;
// Makes ctx the calling thread's call (null: none); returns the one it replaces.
CallContext* set_current_call(CallContext* ctx) noexcept;

// ---- Connections -----------------------------------------------------------------
class Connection : public std::enable_shared_from_this<Connection> {
public:
    enum class Role { client, server };

    // Takes over a connected socket and starts its reader thread. Null, with the socket
    // closed and a line in the debug output, for a server's connection beyond the bound of
    // its user's connections or one no thread can be made for.
    static std::shared_ptr<Connection> start(int fd, Role role, const CallerIdentity& peer);
    ~Connection();

    Role role() const noexcept { return role_; }
    bool alive() const noexcept { return alive_.load(std::memory_order_acquire); }
    // The server refused this client (it is not admitted).
    bool refused() const noexcept { return refused_.load(std::memory_order_acquire); }
    const CallerIdentity& peer() const noexcept { return peer_; }
    // Ends the connection: pending calls fail, references are run down.
    void close();
    // Runs notice's handler when the connection ends (at once when it has).
    void on_end(std::shared_ptr<DisconnectNotice::State> notice);

    // An outgoing call: RPC_E_DISCONNECTED when the connection is gone or goes while
    // waiting (E_ACCESSDENIED when the server refused this client), RPC_E_TIMEOUT when
    // the peer does not answer within the bound. On
    // success hr_out is the callee's result and reply its outputs.
    HRESULT call(std::uint64_t object, const IID& iid, Op op, Writer& args, HRESULT& hr_out,
                 Message& reply);

    // ---- exports: objects of this process the peer references ----
    // Counts one reference of the peer to p (an interface pointer of type iid).
    std::uint64_t export_object(IUnknown* p, const IID& iid);
    // Gives back n references of the peer (a message not sent, or the peer's release).
    void unexport(std::uint64_t id, std::uint64_t n);
    // The interface iid of an exported object, with a reference for the caller; null
    // with RPC_E_INVALID_OBJREF when the peer was never given the object, with
    // CO_E_OBJNOTCONNECTED when it no longer is.
    void* exported_interface(std::uint64_t id, const IID& iid, HRESULT& hr);
    // Drops the export of the object whose identity is given, with every reference the
    // peer holds, and releases them on the calling thread.
    void disconnect(IUnknown* identity);

    // ---- imports: proxies of the peer's objects ----
    // The proxy for the peer's object id, counting the reference the peer sent with it,
    // as interface iid with a reference for the caller.
    HRESULT import_object(std::uint64_t id, const IID& iid, void** out);
    // The last reference to a proxy is gone: forget it and release the peer's object.
    void proxy_released(ProxyManager* proxy);
    // Gives back one reference of the peer's object id without importing it.
    void release_remote(std::uint64_t id, std::uint32_t n);

private:
    struct Pending {
        bool done = false;
        bool disconnected = false;
        HRESULT hr = S_OK;
        Message reply;
    };
    struct Export {
        IUnknown* identity = nullptr;
        std::vector<std::pair<IID, void*>> itfs;
        std::uint64_t refs = 0;
    };

    // Who reads the socket: one thread at a time holds the reading (thread); while none
    // does (watched) the socket is armed in the process's watcher, which starts a reader
    // on a worker when a frame comes.
    enum class Reading { thread, watched, closed };
    // late: a frame begun, or a client's first request, did not come within its bound
    // (the connection ends).
    enum class Got { frame, end, timeout, late };

    Connection(int fd, Role role, const CallerIdentity& peer);
    // Reads as the connection's reader until another thread holds the reading.
    void read_frames();
    // Serves a request read by another thread, then reads if no thread does.
    void serve_then_read(Request req);
    // A request the reading thread got: true when it is to be served now (the reading is
    // given up); false when it was refused or waits in the backlog.
    bool take_request(FrameType type, const std::uint8_t* body, std::uint32_t len, Request& req);
    // Reads for the call id until its reply came or the reading was given up.
    Got read_for(std::uint64_t id, const std::chrono::steady_clock::time_point* deadline);
    // The next frame in the read buffer (valid until the next read); deadline null:
    // no bound.
    Got next_frame(FrameType& type, const std::uint8_t*& body, std::uint32_t& len,
                   const std::chrono::steady_clock::time_point* deadline);
    // With calls_mutex_ held: the reading thread gives up or hands on the reading.
    void release_reading();
    void hand_on_reading();
    // Whether a whole frame waits in the read buffer (for the thread holding the reading).
    bool frame_buffered() const;
    bool take_reading();
    void watch_fired();
    // The end of the connection, on its reader.
    void finish();
    // Runs the notices of the end, once.
    void tell_end();
    // Serves req, then what waits in the backlog.
    void serve_all(Request req);
    static bool parse_request(FrameType type, const std::uint8_t* body, std::size_t len,
                              Request& req);
    // reading: the sender holds the reading; it gives it up (and clears it) rather than
    // wait for the socket or another writer.
    bool send_frame(FrameType type, const void* head, std::size_t head_len, Message* msg,
                    bool* reading = nullptr);
    // Gives the reply to its call. own: the id of the reading caller's call, 0 for a
    // reader; a reader gives up the reading when no other call waits (released).
    enum class Handed { none, own, other, released };
    Handed on_reply(const std::uint8_t* body, std::size_t len, std::uint64_t own);
    void on_release(const std::uint8_t* body, std::size_t len);
    void serve(Request req);
    void run_down();
    static void release_export(Export& e);
    friend struct Watcher;

    // Counts the connection among its user's (a server's, of another user): false when
    // that user holds the most already.
    bool count_user();
    void uncount_user();

    int fd_;
    Role role_;
    CallerIdentity peer_;
    std::uint32_t max_in_;   // the longest frame taken
    std::uint32_t max_out_;  // the longest frame sent
    std::chrono::steady_clock::time_point started_;
    bool counted_ = false;  // among its user's connections
    // Of the thread holding the reading: a request came; when the frame being read began.
    bool served_ = false;
    std::chrono::steady_clock::time_point frame_since_{};
    std::atomic<bool> alive_{true};
    std::atomic<bool> refused_{false};
    std::uint64_t watch_id_ = 0;

    // Read buffer, used by the thread that holds the reading.
    std::vector<std::uint8_t> rbuf_;
    std::size_t rbeg_ = 0;
    std::size_t rend_ = 0;

    std::mutex write_mutex_;

    std::mutex serve_mutex_;
    std::size_t in_flight_ = 0;
    std::deque<Request> backlog_;
    std::size_t backlog_bytes_ = 0;

    std::mutex calls_mutex_;  // also guards reading_ and armed_
    std::condition_variable calls_cv_;
    Reading reading_ = Reading::thread;
    bool armed_ = false;
    std::uint64_t next_call_ = 1;
    std::unordered_map<std::uint64_t, std::shared_ptr<Pending>> pending_;

    std::mutex exports_mutex_;
    bool exports_closed_ = false;  // run down: nothing more is exported
    std::uint64_t next_export_ = 1;
    std::unordered_map<std::uint64_t, Export> exports_;
    std::unordered_map<IUnknown*, std::uint64_t> export_ids_;

    std::mutex imports_mutex_;
    std::unordered_map<std::uint64_t, ProxyManager*> imports_;

    std::mutex ends_mutex_;
    bool ended_ = false;
    std::vector<std::weak_ptr<DisconnectNotice::State>> ends_;
};

// Every connection of the process that is still open or running down.
std::vector<std::shared_ptr<Connection>> live_connections();
// Waits (bounded) until the releases of exports handed to worker threads, and the
// run-downs under way, have ended; at once on such a thread itself.
void wait_for_releases();

// Serves a request on a worker thread (stub.cpp).
void dispatch(Connection& conn, Request& req, HRESULT& hr, Writer& out);

// ---- Proxies ---------------------------------------------------------------------
// Whether this process can build a proxy for iid / serve it as a stub.
bool can_proxy(const IID& iid) noexcept;
bool can_stub(const IID& iid) noexcept;
// A registered interface called through IDispatch (not one of the built-in ones).
bool is_dispatch_based(const IID& iid) noexcept;
// The typed proxy factory of iid (null for a plain dispatch interface).
ProxyFactory find_proxy_factory(const IID& iid) noexcept;

// One interface of a proxy.
class ProxyPart {
public:
    virtual ~ProxyPart() = default;
    virtual void* pointer() noexcept = 0;
};

// The proxy of one object of the peer: its identity in this process, holding the
// interface parts asked for so far and the references the peer counted for it.
class ProxyManager final : public IUnknown {
public:
    ProxyManager(std::shared_ptr<Connection> conn, std::uint64_t id) noexcept;

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    // Adds a reference unless the count already reached 0 (the proxy is going away).
    bool try_add_ref() noexcept;

    // The interface iid with a reference for the caller, asking the peer unless
    // known_remote (the peer sent the object as that interface).
    HRESULT get_interface(const IID& iid, bool known_remote, void** out);
    HRESULT call(const IID& iid, Op op, Writer& args, HRESULT& hr, Message& reply) {
        return conn_->call(id_, iid, op, args, hr, reply);
    }
    Connection& connection() const noexcept { return *conn_; }
    std::uint64_t id() const noexcept { return id_; }

    // References the peer counted for this proxy; guarded by the connection's imports
    // lock, given back when the proxy goes.
    std::uint32_t remote_refs = 0;

private:
    friend class Connection;
    ~ProxyManager();
    std::unique_ptr<ProxyPart> make_part(const IID& iid);

    std::shared_ptr<Connection> conn_;
    std::uint64_t id_;
    std::atomic<ULONG> refs_{1};
    std::mutex parts_mutex_;
    std::vector<std::pair<IID, std::unique_ptr<ProxyPart>>> parts_;
};

// The proxy behind any interface pointer of a proxy of this layer, or null for
// anything else. No reference is added: the caller holds p.
ProxyManager* proxy_of(IUnknown* p) noexcept;

// ---- Activation over the channel -------------------------------------------------
// Serves an activation request of a client (activation.cpp).
HRESULT serve_activation(const CLSID& clsid, ActivateMode mode, const IID& iid, void** out);

// Connects to a published server socket (server.cpp); null when none answers.
std::shared_ptr<Connection> connect_to(const std::string& socket_path);
// The socket of the server that published clsid, or empty.
std::string published_socket(const CLSID& clsid);
void publish_class(const CLSID& clsid);
void unpublish_class(const CLSID& clsid);
std::string classes_dir();
// The other processes that published clsid and have not ended yet: a server that
// withdrew its class stays among them until its process is gone.
std::vector<pid_t> servers_of(const CLSID& clsid);

// Stops the listening socket once no class is served for other processes.
void stop_listening();

// ---- Threads and settings ----------------------------------------------------------
// Channel threads serve calls of other processes: they count as initialised.
void mark_channel_thread() noexcept;
// CoInitialize(Ex) on this thread, a channel thread, or a process with a
// multithreaded apartment (which every thread then joins implicitly).
bool thread_initialised() noexcept;
DWORD server_start_timeout() noexcept;

// Counters.
extern std::atomic<std::size_t> g_connections;
extern std::atomic<std::uint64_t> g_replies_handed;  // replies read by another thread
extern std::atomic<std::size_t> g_exported;
extern std::atomic<std::size_t> g_imported;

}  // namespace plat::com::chan
