// A simulated HID collection serving its reports.
//
// The thread, the connections and unplugging are those of ServerCore (server_core.h).
// Sends to a connection happen under the core's mutex (send_input from any thread,
// answers from the thread); handlers run without it.
//
// Input reports leave at the pace of the interrupt IN endpoint: the host controller polls
// it once per interval and takes at most one report each time, so send_input waits for
// the next poll after the previous report's. A device that has nothing to send is not
// polled ahead: after a pause the next report goes at once.
#include "devicebus/hid_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/trace.h"
#include "send_bounded.h"
#include "server_core.h"

namespace sim::devicebus {

namespace bus = plat::devbus;
using bus::HidMessage;
using bus::HidMessageView;

namespace {

struct HidConn {
    int fd;
    bool greeted = false;  // the host's open was answered
    bool reader = false;   // the handle reads input reports
    bool dead = false;     // shut down; the thread closes it
    bool closing = false;  // dead, but the answer being made still goes out first
};

}  // namespace

enum class Took { nothing, handled, message };

struct HidDeviceServer::State : ServerCore<HidConn> {
    explicit State(Handlers h) : handlers(std::move(h)) {}

    const Handlers handlers;
    int answering = -1;  // (under mutex) the connection whose request a handler answers
    std::vector<std::uint8_t> greeting = std::vector<std::uint8_t>(bus::kMaxHidMessage + 1);

    // With mutex held: takes the next message of c into buffer. An open is answered here
    // (the connection registered before the answer goes); message: a request of a
    // greeted connection, of *size bytes, for the caller; nothing: none waits, or c ended.
    Took take_one_locked(HidConn& c, std::vector<std::uint8_t>& buffer, std::size_t* size) {
        for (;;) {
            const ssize_t n = ::recv(c.fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Took::nothing;
            if (n <= 0) {
                c.dead = true;
                return Took::nothing;
            }
            if (static_cast<std::size_t>(n) > bus::kMaxHidMessage) return Took::handled;
            auto m = bus::parse_from_host({buffer.data(), static_cast<std::size_t>(n)});
            if (!m) return Took::handled;
            if (m->kind == HidMessage::open) {
                if (!c.greeted) {
                    c.greeted = true;
                    c.reader = m->flags & bus::kOpenInput;
                    HidMessageView ok;
                    ok.kind = HidMessage::open;
                    send_bounded(c.fd, bus::encode(ok, false));
                }
                return Took::handled;
            }
            if (!c.greeted) return Took::handled;
            *size = static_cast<std::size_t>(n);
            return Took::message;
        }
    }

    // With mutex held: the opens the host made that the thread has not taken yet are
    // taken and answered (the host sends its open as it connects, and its CreateFile does
    // not wait for the answer), so that an input report sent now reaches every handle
    // whose open has returned.
    void greet_pending_locked() {
        bool taken = false;
        while (listener >= 0) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) break;
            conns.push_back(HidConn{fd});
            taken = true;
        }
        for (auto& c : conns) {
            std::size_t size = 0;
            while (!c.greeted && !c.dead && take_one_locked(c, greeting, &size) == Took::handled) {
            }
        }
        if (taken) signal();  // the thread serves them from here on
    }

    // One input report per poll of the endpoint; send_input callers queue on pace_mutex.
    std::mutex pace_mutex;
    std::chrono::steady_clock::time_point next_poll{};  // under pace_mutex
    std::atomic<std::size_t> unreached{0};              // input reports no handle took
};

HidDeviceServer::HidDeviceServer(DeviceEntry entry, Handlers handlers)
    : entry_(std::move(entry)), state_(std::make_unique<State>(std::move(handlers))) {
    entry_.io = plat::devices::IoKind::hid;
    plug();
    state_->thread = std::thread([this] { serve(); });
}

HidDeviceServer::~HidDeviceServer() {
    unplug();
    state_->stop();
}

void HidDeviceServer::plug() {
    std::lock_guard lock(state_->mutex);
    state_->plug_locked(entry_);
}

void HidDeviceServer::unplug() {
    std::lock_guard lock(state_->mutex);
    // A handler that unplugs the device still answers the request it is handling, as a
    // device acknowledges a control transfer before it leaves the bus.
    const bool from_handler = std::this_thread::get_id() == state_->thread.get_id();
    state_->unplug_locked([&](HidConn& c) {
        c.closing = from_handler && c.fd == state_->answering;
        return c.closing;
    });
}

bool HidDeviceServer::plugged() const {
    std::lock_guard lock(state_->mutex);
    return state_->device.has_value();
}

std::size_t HidDeviceServer::handles() const {
    std::lock_guard lock(state_->mutex);
    state_->greet_pending_locked();
    return std::count_if(state_->conns.begin(), state_->conns.end(),
                         [](auto& c) { return c.greeted && !c.dead; });
}

std::size_t HidDeviceServer::send_input(std::span<const std::uint8_t> report) {
    std::size_t length = entry_.input_report_length;
    if (report.empty() || report.size() > length)
        throw std::invalid_argument("input report of " + std::to_string(report.size()) +
                                    " bytes; the device's are " + std::to_string(length));
    std::vector<std::uint8_t> padded(report.begin(), report.end());
    padded.resize(length, 0);
    HidMessageView m;
    m.kind = HidMessage::input;
    m.report = padded;
    auto datagram = bus::encode(m, false);
    std::lock_guard pace(state_->pace_mutex);
    const auto interval = poll_interval();
    auto poll = state_->next_poll;
    if (poll > std::chrono::steady_clock::now()) std::this_thread::sleep_until(poll);
    // Polls fall on the interval's grid; one missed by more than a whole interval starts
    // the grid anew, so late reports never go out in a burst.
    const auto now = std::chrono::steady_clock::now();
    if (now > poll + interval) poll = now;
    state_->next_poll = poll + interval;
    std::lock_guard lock(state_->mutex);
    state_->greet_pending_locked();
    plat::trace::mark(plat::trace::Point::sim_write, plat::trace::hash(padded.data(), length));
    std::size_t reached = 0;
    for (auto& c : state_->conns) {
        if (c.greeted && c.reader && !c.dead && send_bounded(c.fd, datagram)) ++reached;
    }
    if (reached == 0) ++state_->unreached;
    return reached;
}

std::size_t HidDeviceServer::inputs_unreached() const {
    return state_->unreached.load();
}

std::chrono::microseconds HidDeviceServer::poll_interval() const {
    return std::chrono::milliseconds(std::max<unsigned>(entry_.input_interval, 1));
}

void HidDeviceServer::serve() {
    State& s = *state_;
    std::vector<std::uint8_t> buffer(bus::kMaxHidMessage + 1);

    // Answers one request of the connection fd.
    auto answer = [&](int fd, const HidMessageView& m) {
        const Handlers& h = s.handlers;
        HidMessageView reply;
        reply.kind = m.kind;
        reply.sequence = m.sequence;
        std::optional<Report> report;
        bool ok = false;
        {
            std::lock_guard lock(s.mutex);
            s.answering = fd;
        }
        try {
            switch (m.kind) {
                case HidMessage::set_feature:
                    ok = h.set_feature && h.set_feature(m.report);
                    break;
                case HidMessage::set_output_report:
                    ok = h.set_output_report && h.set_output_report(m.report);
                    break;
                case HidMessage::get_feature:
                    if (h.get_feature) report = h.get_feature(m.report[0]);
                    break;
                case HidMessage::get_input_report:
                    if (h.get_input_report) report = h.get_input_report(m.report[0]);
                    break;
                default:
                    return;
            }
        } catch (...) {
            ok = false;
            report.reset();
        }
        if (report) {
            ok = !report->empty() && report->size() <= bus::kMaxReport;
            if (ok) reply.report = *report;
        }
        reply.status = ok ? 0 : 1;
        auto datagram = bus::encode(reply, false);
        std::lock_guard lock(s.mutex);
        s.answering = -1;
        if (auto* c = s.find(fd); c && (!c->dead || c->closing)) {
            send_bounded(fd, datagram);
            if (c->closing) {
                ::shutdown(fd, SHUT_RDWR);
                c->closing = false;
            }
        }
    };

    // Takes what the connection fd sent: under the mutex, as send_input may take its open.
    auto take_in = [&](int fd) {
        for (int round = 0; round < 64; ++round) {
            std::size_t size = 0;
            {
                std::lock_guard lock(s.mutex);
                auto* c = s.find(fd);
                if (!c || c->dead) return;
                const Took took = s.take_one_locked(*c, buffer, &size);
                if (took == Took::nothing) return;
                if (took == Took::handled) continue;
            }
            auto m = bus::parse_from_host({buffer.data(), size});
            if (!m) continue;
            if (m->kind == HidMessage::output) {
                if (s.handlers.output) {
                    try {
                        s.handlers.output(m->report);
                    } catch (...) {
                        // A handler's failure loses the report, as a device may.
                    }
                }
                continue;
            }
            answer(fd, *m);
        }
    };

    s.serve([](const HidConn&) {}, take_in);
}

}  // namespace sim::devicebus
