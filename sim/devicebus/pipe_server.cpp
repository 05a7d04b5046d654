// A simulated WinUSB interface serving its pipes.
//
// The thread, the connections and unplugging are those of ServerCore (server_core.h). The
// core's mutex also guards the IN queues and the reads waiting at the device; data
// messages go out under it (from send_in on any thread, or from the thread when a read
// comes), the out handler runs without it.
#include "devicebus/pipe_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "send_bounded.h"
#include "server_core.h"

namespace sim::devicebus {

namespace bus = plat::devbus;
using bus::PipeMessage;
using bus::PipeMessageView;

namespace {

// One host connection. ServerCore builds it from the descriptor alone (Conn{fd}), so every other
// member needs a default. Until its open message sets greeted, take_in ignores whatever else it
// sends and handles() does not count it.
struct PipeConn {
    int fd;
    bool greeted = false;
    bool dead = false;
    // OUT transfers arriving in pieces, by tag.
    std::map<std::uint64_t, std::vector<std::uint8_t>> writes = {};
};

}  // namespace

struct PipeDeviceServer::State : ServerCore<PipeConn> {
    // A host read with no answer yet. Tags are matched only together with fd, so equal tags on two
    // connections stay apart.
    struct Read {
        int fd;
        std::uint64_t tag;
        std::uint8_t pipe;
        std::uint32_t length;
    };
    // Between calls, bytes equals the sizes of all queued transfers less front_taken. Whoever
    // adds, takes or drops data must keep the two in step.
    struct InPipe {
        std::deque<std::vector<std::uint8_t>> transfers;
        std::size_t front_taken = 0;  // bytes of the oldest transfer that reads took
        std::size_t bytes = 0;        // bytes not taken yet
    };

    explicit State(Handlers h) : handlers(std::move(h)) {}

    // With mutex held: answers waiting reads of the pipe while it has data.
    void serve_reads(std::uint8_t pipe) {
        auto& in = pipes[pipe];
        // One pass in arrival order, skipping other pipes' reads. A 100-byte transfer met by two
        // 64-byte reads gives 64 bytes to the first and 36 to the second, and is then popped. A
        // third read waits for the next transfer, because one answer never joins two transfers.
        for (auto it = reads.begin(); it != reads.end() && !in.transfers.empty();) {
            if (it->pipe != pipe) {
                ++it;
                continue;
            }
            auto& front = in.transfers.front();
            // An empty transfer gives n = 0: the read is answered with no data and the transfer is
            // popped. A read of length 0 is answered the same way but leaves a non-empty transfer
            // where it is.
            std::size_t n = std::min<std::size_t>(
                {front.size() - in.front_taken, it->length, bus::kMaxPipePiece});
            PipeMessageView m;
            m.kind = PipeMessage::data;
            m.tag = it->tag;
            m.data = std::span(front).subspan(in.front_taken, n);
            auto* c = find(it->fd);
            if (c && !c->dead) send_bounded(it->fd, bus::encode(m, false));
            in.front_taken += n;
            in.bytes -= n;
            if (in.front_taken == front.size()) {
                in.transfers.pop_front();
                in.front_taken = 0;
            }
            it = reads.erase(it);
        }
        // Notifies even when no read was answered, because callers have just added a read or a
        // transfer and wait_reads_waiting must see the new count.
        changed.notify_all();
    }

    const Handlers handlers;
    // Under mutex:
    std::condition_variable changed;
    std::deque<Read> reads;
    std::map<std::uint8_t, InPipe> pipes;
};

PipeDeviceServer::PipeDeviceServer(DeviceEntry entry, Handlers handlers)
    : entry_(std::move(entry)), state_(std::make_unique<State>(std::move(handlers))) {
    // Set before plug(), which hands entry_ to the bus. The thread starts last, so if plug()
    // throws there is no running thread to join; a host that connects in between waits at the
    // listener.
    entry_.io = plat::devices::IoKind::winusb;
    plug();
    state_->thread = std::thread([this] { serve(); });
}

// The device leaves the bus before the thread is joined, as stop() expects. The join means that
// the out handler must not destroy the server: it runs on that same thread.
PipeDeviceServer::~PipeDeviceServer() {
    unplug();
    state_->stop();
}

void PipeDeviceServer::plug() {
    std::lock_guard lock(state_->mutex);
    state_->plug_locked(entry_);
}

void PipeDeviceServer::unplug() {
    std::lock_guard lock(state_->mutex);
    // The callback spares no connection, so each live one is shut down. The queues are cleared
    // under the same lock, so a send_in that comes later finds no device and can not leave data
    // behind for the next plug().
    if (!state_->unplug_locked([](PipeConn&) { return false; })) return;
    state_->reads.clear();
    state_->pipes.clear();
    state_->changed.notify_all();
}

bool PipeDeviceServer::plugged() const {
    std::lock_guard lock(state_->mutex);
    return state_->device.has_value();
}

std::size_t PipeDeviceServer::handles() const {
    std::lock_guard lock(state_->mutex);
    return std::count_if(state_->conns.begin(), state_->conns.end(),
                         [](auto& c) { return c.greeted && !c.dead; });
}

bool PipeDeviceServer::send_in(std::uint8_t pipe, std::vector<std::uint8_t> transfer) {
    // Bit 0x80 of a USB endpoint address marks the IN direction. The check needs no lock because
    // entry_ does not change after the constructor.
    if (!(pipe & 0x80) || std::none_of(entry_.pipes.begin(), entry_.pipes.end(),
                                       [&](auto& p) { return p.id == pipe; }))
        return false;
    std::lock_guard lock(state_->mutex);
    if (!state_->device) return false;
    auto& in = state_->pipes[pipe];
    // Counted before the move, which leaves the vector's size unspecified.
    in.bytes += transfer.size();
    in.transfers.push_back(std::move(transfer));
    // A read already waiting is answered here, on the caller's thread and under the mutex, so the
    // call can block in send_bounded while a host's socket is full.
    state_->serve_reads(pipe);
    return true;
}

std::size_t PipeDeviceServer::queued_in(std::uint8_t pipe) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->pipes.find(pipe);
    return it == state_->pipes.end() ? 0 : it->second.bytes;
}

bool PipeDeviceServer::wait_queued_below(std::uint8_t pipe, std::size_t bytes,
                                         std::chrono::milliseconds bound) {
    std::unique_lock lock(state_->mutex);
    // A pipe without an entry counts as empty, so clear_in() and unplug() end the wait with true.
    return state_->changed.wait_for(lock, bound, [&] {
        auto it = state_->pipes.find(pipe);
        return it == state_->pipes.end() || it->second.bytes <= bytes;
    });
}

void PipeDeviceServer::clear_in(std::uint8_t pipe) {
    std::lock_guard lock(state_->mutex);
    // Erasing the whole entry also resets front_taken, so the rest of a half-read transfer goes
    // and the next one starts at its first byte. Reads waiting on the pipe stay queued.
    state_->pipes.erase(pipe);
    state_->changed.notify_all();
}

std::size_t PipeDeviceServer::reads_waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->reads.size();
}

bool PipeDeviceServer::wait_reads_waiting(std::size_t n, std::chrono::milliseconds bound) {
    std::unique_lock lock(state_->mutex);
    // Tests for exactly n, not at least n, so n = 0 waits until no read is left.
    return state_->changed.wait_for(lock, bound, [&] { return state_->reads.size() == n; });
}

void PipeDeviceServer::serve() {
    State& s = *state_;
    std::vector<std::uint8_t> buffer(bus::kMaxPipeMessage + 1);

    auto take_in = [&](int fd) {
        // At most 64 messages a turn, so that one busy host can not keep the thread from the
        // others. What remains stays in the socket, and poll() reports it again.
        for (int round = 0; round < 64; ++round) {
            // MSG_TRUNC makes recv return the datagram's real length even when it was cut to the
            // buffer, which is how the size check below recognises one that is too long.
            ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            std::lock_guard lock(s.mutex);
            auto* c = s.find(fd);
            // unplug() may have marked the connection dead between the recv and the lock; its
            // message is then dropped.
            if (!c || c->dead) return;
            // End of connection or a receive error. The connection is only marked here, and the
            // core's loop closes it on its next pass; its reads go at once so that they take no
            // more data.
            if (n <= 0) {
                c->dead = true;
                std::erase_if(s.reads, [fd](auto& r) { return r.fd == fd; });
                s.changed.notify_all();
                return;
            }
            if (static_cast<std::size_t>(n) > bus::kMaxPipeMessage) continue;
            auto m = bus::parse_pipe_from_host({buffer.data(), static_cast<std::size_t>(n)});
            if (!m) continue;
            if (m->kind == PipeMessage::open) {
                if (c->greeted) continue;
                c->greeted = true;
                PipeMessageView ok;
                ok.kind = PipeMessage::open;
                send_bounded(fd, bus::encode(ok, false));
                continue;
            }
            if (!c->greeted) continue;
            bool known = std::any_of(entry_.pipes.begin(), entry_.pipes.end(),
                                     [&](auto& p) { return p.id == m->pipe; });
            switch (m->kind) {
                case PipeMessage::read: {
                    // A read on an unknown or OUT pipe is answered at once as stalled and never
                    // enters the queue, where nothing could serve it.
                    if (!known || !(m->pipe & 0x80)) {
                        PipeMessageView stall;
                        stall.kind = PipeMessage::data;
                        stall.tag = m->tag;
                        stall.status = bus::kPipeStalled;
                        send_bounded(fd, bus::encode(stall, false));
                        break;
                    }
                    s.reads.push_back({fd, m->tag, m->pipe, m->length});
                    s.serve_reads(m->pipe);  // tells waiters of the change
                    break;
                }
                case PipeMessage::cancel: {
                    c->writes.erase(m->tag);  // a write in part is dropped, unanswered
                    auto it = std::find_if(s.reads.begin(), s.reads.end(),
                                           [&](auto& r) { return r.fd == fd && r.tag == m->tag; });
                    // A read that already got its data gets no withdrawn message, so each tag has
                    // one answer.
                    if (it == s.reads.end()) break;  // answered already
                    s.reads.erase(it);
                    s.changed.notify_all();
                    PipeMessageView w;
                    w.kind = PipeMessage::data;
                    w.tag = m->tag;
                    w.status = bus::kPipeWithdrawn;
                    send_bounded(fd, bus::encode(w, false));
                    break;
                }
                case PipeMessage::write: {
                    PipeMessageView taken;
                    taken.kind = PipeMessage::data;
                    taken.tag = m->tag;
                    if (!known || (m->pipe & 0x80)) {
                        c->writes.erase(m->tag);
                        taken.status = bus::kPipeStalled;
                        send_bounded(fd, bus::encode(taken, false));
                        break;
                    }
                    // Pieces gather under their tag until one is marked last; the handler then
                    // sees them joined, in a single call.
                    auto& data = c->writes[m->tag];
                    data.insert(data.end(), m->data.begin(), m->data.end());
                    if (!m->last) break;
                    // Moved out and erased while the lock is still held, so the handler works on
                    // its own copy and the tag is free again.
                    std::vector<std::uint8_t> whole = std::move(data);
                    c->writes.erase(m->tag);
                    if (s.handlers.out) {
                        // The handler runs without the lock; it may call the server back.
                        s.mutex.unlock();
                        // Nothing may escape from here: the lock_guard above would then unlock a
                        // mutex that is not held.
                        try {
                            s.handlers.out(m->pipe, whole);
                        } catch (...) {
                            // A handler's failure loses the transfer, as a device may.
                        }
                        // Locked again for the guard to release. unplug() may have run meanwhile,
                        // so the connection is looked up afresh instead of using c.
                        s.mutex.lock();
                    }
                    // Taken: the host's write ends.
                    if (auto* again = s.find(fd); again && !again->dead)
                        send_bounded(fd, bus::encode(taken, false));
                    break;
                }
                default:
                    break;
            }
        }
    };

    // The core calls this with the mutex held, before it closes the descriptor. The reads must go
    // first, or a later connection given the same number would receive their answers.
    const auto dropped = [&](const PipeConn& c) {
        std::erase_if(s.reads, [&](auto& r) { return r.fd == c.fd; });
        s.changed.notify_all();
    };
    s.serve(dropped, take_in);
}

}  // namespace sim::devicebus
