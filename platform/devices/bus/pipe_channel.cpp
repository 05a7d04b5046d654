// The WinUSB pipe channel of a bus device, host side.
//
// Design. The socket, the greeting and the I/O thread are those of ChannelIo
// (channel_io.h).
//
// Every transfer is owed_ an answer by the device: a read (`read`) its data, a write
// (`write`, in pieces of at most kMaxPipePiece bytes) the word that the device took it, as
// a USB transfer ends once the device has acknowledged it. A transfer stays listed until
// its answer has been handed to the sink. Withdrawing one the device has seen moves it to
// withdrawn_ and sends `cancel`: the device then answers a read it still holds as
// withdrawn and drops a write it has only in part; an answer it had sent before goes to
// the sink as the transfer's one end, so no data the device sent is lost. Messages go out
// from the caller's thread while nothing is queued; a full socket queues them for the I/O
// thread, in order.
//
// mutex_ guards the queue, the transfers and the state, and is never held while the sink
// is called.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "bus_internal.h"
#include "channel_io.h"
#include "platform/base.h"

namespace plat::devbus {

namespace {

using devices::PipeInfo;
using plat::local::Fd;

class BusPipeChannel final : public devices::TransferChannel, private ChannelIo {
public:
    BusPipeChannel(Fd socket, Fd wake, std::vector<PipeInfo> pipes)
        : ChannelIo(std::move(socket), std::move(wake), kMaxPipeMessage + 1),
          pipes_(std::move(pipes)) {}
    ~BusPipeChannel() override { close(); }

    void start(devices::TransferSink& sink) override {
        sink_ = &sink;
        start_io();
    }

    std::vector<PipeInfo> pipes() override { return pipes_; }

    DWORD transfer(std::uint8_t pipe, std::vector<std::uint8_t> data, std::size_t length,
                   std::uint64_t tag) override {
        if (std::none_of(pipes_.begin(), pipes_.end(), [&](auto& p) { return p.id == pipe; }))
            return ERROR_INVALID_PARAMETER;
        std::vector<Queued> messages;
        PipeMessageView m;
        m.tag = tag;
        m.pipe = pipe;
        bool in = pipe & 0x80;
        if (in) {
            m.kind = PipeMessage::read;
            m.length = static_cast<std::uint32_t>(std::min<std::size_t>(length, 0xFFFFFFFFu));
            messages.push_back({tag, encode(m, true)});
        } else {
            m.kind = PipeMessage::write;
            std::size_t at = 0;
            do {
                std::size_t n = std::min(kMaxPipePiece, data.size() - at);
                m.data = std::span(data).subspan(at, n);
                at += n;
                m.last = at == data.size();
                messages.push_back({tag, encode(m, true)});
            } while (at < data.size());
        }
        std::lock_guard lock(mutex_);
        if (DWORD e = state_error()) return e;
        owed_[tag] = pipe;
        std::size_t sent = 0;
        if (queue_.empty()) {
            for (; sent < messages.size(); ++sent) {
                int err = send_now(socket_.get(), messages[sent].datagram);
                if (err == EAGAIN) break;
                if (err != 0) {
                    owed_.erase(tag);
                    return gone(err) ? ERROR_DEVICE_NOT_CONNECTED : ERROR_GEN_FAILURE;
                }
            }
        }
        if (sent == messages.size()) return ERROR_IO_PENDING;
        if (sent > 0) messages[sent].started = true;
        for (; sent < messages.size(); ++sent) queue_.push_back(std::move(messages[sent]));
        signal();
        return ERROR_IO_PENDING;
    }

    devices::Withdrawn withdraw(std::uint64_t tag) override {
        std::lock_guard lock(mutex_);
        auto owed = owed_.find(tag);
        if (owed == owed_.end()) return devices::Withdrawn::no;
        std::uint8_t pipe = owed->second;
        owed_.erase(owed);
        auto first =
            std::find_if(queue_.begin(), queue_.end(), [&](auto& q) { return q.tag == tag; });
        bool seen = first == queue_.end() || first->started;
        std::erase_if(queue_, [&](auto& q) { return q.tag == tag; });
        if (!seen) return devices::Withdrawn::never_sent;
        withdrawn_[tag] = pipe;
        PipeMessageView m;
        m.kind = PipeMessage::cancel;
        m.tag = tag;
        auto datagram = encode(m, true);
        if (!queue_.empty() || send_now(socket_.get(), datagram) == EAGAIN) {
            queue_.push_back({tag, std::move(datagram)});
            queue_.back().cancel = true;
            signal();
        }
        return devices::Withdrawn::told_device;
    }

    void close() override { close_io(); }

private:
    struct Queued {
        std::uint64_t tag;
        std::vector<std::uint8_t> datagram;
        bool started = false;  // a piece of its transfer went before it
        bool cancel = false;   // the withdrawal of the transfer
    };

    bool has_queued() const override { return !queue_.empty(); }

    bool take_in(std::vector<std::uint8_t>& buffer) override {
        for (;;) {
            ssize_t n =
                ::recv(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
            if (n == 0) return false;
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno == EAGAIN || errno == EWOULDBLOCK;
            }
            if (static_cast<std::size_t>(n) > kMaxPipeMessage) continue;
            auto m = parse_pipe_from_device({buffer.data(), static_cast<std::size_t>(n)});
            if (!m || m->kind != PipeMessage::data) continue;
            {
                std::lock_guard lock(mutex_);
                if (!owed_.count(m->tag) && !withdrawn_.count(m->tag)) continue;
            }
            DWORD error = m->status == 0              ? 0
                          : m->status == kPipeStalled ? ERROR_GEN_FAILURE
                                                      : ERROR_OPERATION_ABORTED;
            sink_->transfer_done(m->tag, error, m->data);
            std::lock_guard lock(mutex_);
            owed_.erase(m->tag);
            withdrawn_.erase(m->tag);
        }
    }

    bool send_queued() override {
        std::lock_guard lock(mutex_);
        while (!queue_.empty()) {
            int err = send_now(socket_.get(), queue_.front().datagram);
            if (err == EAGAIN) return true;
            if (err != 0) return false;
            std::uint64_t tag = queue_.front().tag;
            queue_.pop_front();
            for (auto& q : queue_) {
                if (q.tag == tag && !q.cancel) q.started = true;
            }
        }
        return true;
    }

    void go_lost() override {
        {
            std::lock_guard lock(mutex_);
            lost_ = true;
            queue_.clear();
            owed_.clear();
            withdrawn_.clear();
        }
        sink_->lost();
    }

    const std::vector<PipeInfo> pipes_;
    devices::TransferSink* sink_ = nullptr;

    // Under mutex_:
    std::deque<Queued> queue_;
    std::map<std::uint64_t, std::uint8_t> owed_;       // transfers it owes an answer: tag, pipe
    std::map<std::uint64_t, std::uint8_t> withdrawn_;  // withdrawn ones it may still answer
};

}  // namespace

devices::Opened<devices::TransferChannel> connect_pipes(const BusEntry& entry) {
    PipeMessageView hello;
    hello.kind = PipeMessage::open;
    const auto accepted = [](std::span<const std::uint8_t> answer) {
        auto m = parse_pipe_from_device(answer);
        return m && m->kind == PipeMessage::open && m->status == 0;
    };
    Fd socket, wake;
    if (DWORD e = greet_device(entry, encode(hello, true), accepted, &socket, &wake))
        return {nullptr, e};
    return {std::make_unique<BusPipeChannel>(std::move(socket), std::move(wake), entry.entry.pipes),
            0};
}

}  // namespace plat::devbus
