// The HID report channel of a bus device, host side.
//
// Design. The socket, the greeting and the I/O thread are those of ChannelIo
// (channel_io.h), but an open does not wait for the device's answer, as a HID open
// exchanges nothing with its device: the device answers the `open` it finds waiting
// before it sends an input report, so none sent after CreateFile returned is missed, and
// the answer, which comes in as the first message, is passed over. The I/O thread,
// or a thread waiting for a read that has claimed the socket, hands input reports to the
// sink and answers to the request waiting under the same sequence number; queued output reports are
// reported to the sink once sent. When the device goes, queued output reports and waiting requests
// fail, then the sink hears lost().
//
// An output report is sent from the caller's thread without blocking when nothing is
// queued; only a full socket queues it for the I/O thread, and later reports queue behind
// it, so order holds. Requests (features and the control-pipe reports) are sent from the
// caller's thread and answered through the I/O thread; their wait is bounded.
//
// mutex_ guards the queue, the waiting requests and the state, and is never held while
// the sink is called.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "bus_internal.h"
#include "channel_io.h"
#include "platform/base.h"
#include "platform/trace.h"

namespace plat::devbus {

namespace {

using devices::HidRequest;
using plat::local::Fd;

HidMessage message_of(HidRequest kind) {
    switch (kind) {
        case HidRequest::set_feature:
            return HidMessage::set_feature;
        case HidRequest::get_feature:
            return HidMessage::get_feature;
        case HidRequest::set_output_report:
            return HidMessage::set_output_report;
        case HidRequest::get_input_report:
            break;
    }
    return HidMessage::get_input_report;
}

class BusHidChannel final : public devices::HidChannel, private ChannelIo {
public:
    BusHidChannel(Fd socket, Fd wake)
        : ChannelIo(std::move(socket), std::move(wake), kMaxHidMessage + 1) {}
    ~BusHidChannel() override { close(); }

    void start(devices::HidSink& sink) override {
        sink_ = &sink;
        start_io();
    }

    DWORD send_output(std::span<const std::uint8_t> report, std::uint64_t tag) override {
        HidMessageView m;
        m.kind = HidMessage::output;
        m.report = report;
        auto datagram = encode(m, true);
        std::lock_guard lock(mutex_);
        if (DWORD e = state_error()) return e;
        if (queue_.empty()) {
            int err = send_now(socket_.get(), datagram);
            if (err == 0) return 0;
            if (err != EAGAIN) return gone(err) ? ERROR_DEVICE_NOT_CONNECTED : ERROR_GEN_FAILURE;
        }
        queue_.push_back({tag, std::move(datagram)});
        signal();
        return ERROR_IO_PENDING;
    }

    bool withdraw_output(std::uint64_t tag) override {
        std::lock_guard lock(mutex_);
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (it->tag == tag) {
                queue_.erase(it);
                return true;
            }
        }
        return false;
    }

    DWORD request(HidRequest kind, std::vector<std::uint8_t>& report) override {
        HidMessageView m;
        m.kind = message_of(kind);
        bool get = kind == HidRequest::get_feature || kind == HidRequest::get_input_report;
        if (report.empty() || report.size() > kMaxReport) return ERROR_INVALID_PARAMETER;
        if (get) {
            m.length = static_cast<std::uint16_t>(report.size());
            m.report = std::span(report).first(1);
        } else {
            m.report = report;
        }
        Waiting waiting;
        waiting.kind = m.kind;
        auto until = std::chrono::steady_clock::now() + plat::scaled(kAnswerTime);
        std::unique_lock lock(mutex_);
        if (DWORD e = state_error()) return e;
        m.sequence = ++sequence_;
        waiting_[m.sequence] = &waiting;
        int err = send_now(socket_.get(), encode(m, true));
        if (err == EAGAIN) {
            // The device takes no messages now; wait for room within the same bound.
            lock.unlock();
            pollfd p{socket_.get(), POLLOUT, 0};
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
            lock.lock();
            err = ready > 0 && !state_error() ? send_now(socket_.get(), encode(m, true)) : EAGAIN;
        }
        if (err != 0) {
            waiting_.erase(m.sequence);
            if (DWORD e = state_error()) return e;
            return err == EAGAIN ? ERROR_SEM_TIMEOUT
                   : gone(err)   ? ERROR_DEVICE_NOT_CONNECTED
                                 : ERROR_GEN_FAILURE;
        }
        if (!answered_.wait_until(lock, until, [&] { return waiting.done; })) {
            waiting_.erase(m.sequence);
            return ERROR_SEM_TIMEOUT;
        }
        waiting_.erase(m.sequence);
        if (waiting.error) return waiting.error;
        if (waiting.status != 0) return ERROR_GEN_FAILURE;
        if (get) report = std::move(waiting.report);
        return 0;
    }

    void close() override { close_io(); }

    std::shared_ptr<plat::kernel::WaitPump> wait_pump() override { return io_pump(); }

private:
    struct Queued {
        std::uint64_t tag;
        std::vector<std::uint8_t> datagram;
    };
    struct Waiting {
        HidMessage kind{};
        bool done = false;
        DWORD error = 0;
        std::uint8_t status = 0;
        std::vector<std::uint8_t> report;
    };

    // With mutex_ held. A request already answered keeps its answer.
    void fail_waiting(DWORD error) {
        for (auto& [sequence, w] : waiting_) {
            if (w->done) continue;
            w->done = true;
            w->error = error;
        }
        answered_.notify_all();
    }

    bool has_queued() const override { return !queue_.empty(); }
    void closing() override { fail_waiting(ERROR_OPERATION_ABORTED); }

    bool take_in(std::vector<std::uint8_t>& buffer) override {
        for (;;) {
            ssize_t n =
                ::recv(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
            if (n == 0) return false;
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno == EAGAIN || errno == EWOULDBLOCK;
            }
            if (static_cast<std::size_t>(n) > kMaxHidMessage) continue;  // not a message
            auto m = parse_from_device({buffer.data(), static_cast<std::size_t>(n)});
            if (!m) continue;
            if (m->kind == HidMessage::input) {
                if (trace::on())
                    trace::mark(trace::Point::bus_read,
                                trace::hash(m->report.data(), m->report.size()));
                sink_->input_report(m->report);
                continue;
            }
            if (m->kind == HidMessage::open) continue;  // the answer to the open
            std::lock_guard lock(mutex_);
            auto it = waiting_.find(m->sequence);
            if (it == waiting_.end() || it->second->kind != m->kind || it->second->done) continue;
            Waiting& w = *it->second;
            w.done = true;
            w.status = m->status;
            w.report.assign(m->report.begin(), m->report.end());
            answered_.notify_all();
        }
    }

    bool send_queued() override {
        std::vector<std::uint64_t> sent;
        bool ok = true;
        {
            std::lock_guard lock(mutex_);
            while (!queue_.empty()) {
                int err = send_now(socket_.get(), queue_.front().datagram);
                if (err == EAGAIN) break;
                if (err != 0) {
                    ok = false;
                    break;
                }
                sent.push_back(queue_.front().tag);
                queue_.pop_front();
            }
        }
        for (auto tag : sent) sink_->output_sent(tag, 0);
        return ok;
    }

    void go_lost() override {
        std::vector<std::uint64_t> failed;
        {
            std::lock_guard lock(mutex_);
            lost_ = true;
            for (auto& q : queue_) failed.push_back(q.tag);
            queue_.clear();
            fail_waiting(ERROR_DEVICE_NOT_CONNECTED);
        }
        for (auto tag : failed) sink_->output_sent(tag, ERROR_DEVICE_NOT_CONNECTED);
        sink_->lost();
    }

    devices::HidSink* sink_ = nullptr;

    // Under mutex_:
    std::condition_variable answered_;
    std::deque<Queued> queue_;                   // output reports waiting for room
    std::map<std::uint32_t, Waiting*> waiting_;  // requests waiting for their answer
    std::uint32_t sequence_ = 0;
};

}  // namespace

devices::Opened<devices::HidChannel> connect_hid(const BusEntry& entry, bool input) {
    HidMessageView hello;
    hello.kind = HidMessage::open;
    hello.flags = input ? kOpenInput : 0;
    Fd socket, wake;
    if (DWORD e = greet_device(entry, encode(hello, true), nullptr, &socket, &wake))
        return {nullptr, e};
    return {std::make_unique<BusHidChannel>(std::move(socket), std::move(wake)), 0};
}

}  // namespace plat::devbus
