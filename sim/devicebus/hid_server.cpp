// A simulated HID collection serving its reports.
//
// One thread per server blocks in poll() on an eventfd, the listening socket and every
// connection. It alone accepts and closes descriptors: unplug() from any thread shuts the
// connections down (the host sees the end at once), marks them dead and wakes the thread,
// which closes them, so a descriptor is never reused while another thread may still use
// it. The connection list is guarded by the state's mutex; sends to a connection happen
// under it (send_input from any thread, answers from the thread), handlers run without it.
#include "devicebus/hid_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "send_bounded.h"

namespace sim::devicebus {

namespace bus = plat::devbus;
using bus::HidMessage;
using bus::HidMessageView;

struct HidDeviceServer::State {
    struct Conn {
        int fd;
        bool greeted = false;  // the host's open was answered
        bool reader = false;   // the handle reads input reports
        bool dead = false;     // shut down; the thread closes it
        bool closing = false;  // dead, but the answer being made still goes out first
    };

    explicit State(Handlers h) : handlers(std::move(h)) {
        wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    ~State() {
        for (auto& c : conns) ::close(c.fd);
        for (int fd : retired) ::close(fd);
        if (listener >= 0) ::close(listener);
        ::close(wake);
    }

    void signal() {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    }
    Conn* find(int fd) {
        auto it = std::find_if(conns.begin(), conns.end(), [fd](auto& c) { return c.fd == fd; });
        return it == conns.end() ? nullptr : &*it;
    }

    const Handlers handlers;
    int wake = -1;
    std::thread thread;

    mutable std::mutex mutex;  // everything below
    std::optional<Device> device;
    std::string channel;
    int listener = -1;
    std::vector<Conn> conns;
    std::vector<int> retired;  // listeners for the thread to close
    int answering = -1;        // the connection whose request a handler is answering
    bool stopping = false;
};

HidDeviceServer::HidDeviceServer(DeviceEntry entry, Handlers handlers)
    : entry_(std::move(entry)), state_(std::make_unique<State>(std::move(handlers))) {
    entry_.io = plat::devices::IoKind::hid;
    plug();
    state_->thread = std::thread([this] { serve(); });
}

HidDeviceServer::~HidDeviceServer() {
    unplug();
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->signal();
    state_->thread.join();
}

void HidDeviceServer::plug() {
    std::lock_guard lock(state_->mutex);
    if (state_->device) return;
    std::string channel = bus::new_channel_name();
    int fd = bus::listen_channel(channel);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "device channel");
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);  // accepts until none waits
    try {
        state_->device.emplace(entry_, channel);
    } catch (...) {
        ::close(fd);
        ::unlink((bus::folder() / channel).c_str());
        throw;
    }
    state_->channel = std::move(channel);
    state_->listener = fd;
    state_->signal();
}

void HidDeviceServer::unplug() {
    std::lock_guard lock(state_->mutex);
    if (!state_->device) return;
    state_->device.reset();  // off the bus first: a host that sees the end finds it gone
    ::unlink((bus::folder() / state_->channel).c_str());
    state_->retired.push_back(state_->listener);
    state_->listener = -1;
    // A handler that unplugs the device still answers the request it is handling, as a
    // device acknowledges a control transfer before it leaves the bus.
    const bool from_handler = std::this_thread::get_id() == state_->thread.get_id();
    for (auto& c : state_->conns) {
        if (c.dead) continue;
        c.dead = true;
        if (from_handler && c.fd == state_->answering) {
            c.closing = true;
            continue;
        }
        ::shutdown(c.fd, SHUT_RDWR);
    }
    state_->signal();
}

bool HidDeviceServer::plugged() const {
    std::lock_guard lock(state_->mutex);
    return state_->device.has_value();
}

std::size_t HidDeviceServer::handles() const {
    std::lock_guard lock(state_->mutex);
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
    std::lock_guard lock(state_->mutex);
    std::size_t reached = 0;
    for (auto& c : state_->conns) {
        if (c.greeted && c.reader && !c.dead && send_bounded(c.fd, datagram)) ++reached;
    }
    return reached;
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

    // Takes what the connection fd sent.
    auto take_in = [&](int fd) {
        for (int round = 0; round < 64; ++round) {
            ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) {
                std::lock_guard lock(s.mutex);
                if (auto* c = s.find(fd)) c->dead = true;
                return;
            }
            if (static_cast<std::size_t>(n) > bus::kMaxHidMessage) continue;
            auto m = bus::parse_from_host({buffer.data(), static_cast<std::size_t>(n)});
            if (!m) continue;
            bool greeted;
            {
                std::lock_guard lock(s.mutex);
                auto* c = s.find(fd);
                if (!c || c->dead) return;
                if (m->kind == HidMessage::open && !c->greeted) {
                    // Registered before the answer goes, so every input report sent after
                    // the host's open returned reaches it.
                    c->greeted = true;
                    c->reader = m->flags & bus::kOpenInput;
                    HidMessageView ok;
                    ok.kind = HidMessage::open;
                    send_bounded(fd, bus::encode(ok, false));
                    continue;
                }
                greeted = c->greeted;
            }
            if (!greeted || m->kind == HidMessage::open) continue;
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

    for (;;) {
        std::vector<pollfd> fds{{s.wake, POLLIN, 0}};
        int listener;
        {
            std::lock_guard lock(s.mutex);
            if (s.stopping) return;
            for (int fd : s.retired) ::close(fd);
            s.retired.clear();
            std::erase_if(s.conns, [](const State::Conn& c) {
                if (c.dead) ::close(c.fd);
                return c.dead;
            });
            listener = s.listener;
            if (listener >= 0) fds.push_back({listener, POLLIN, 0});
            for (auto& c : s.conns) fds.push_back({c.fd, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;  // the server can not wait any more; its device stays silent
        }
        if (fds[0].revents) {
            std::uint64_t value;
            [[maybe_unused]] auto n = ::read(s.wake, &value, sizeof value);
        }
        std::size_t first_conn = listener >= 0 ? 2 : 1;
        for (std::size_t i = first_conn; i < fds.size(); ++i) {
            if (fds[i].revents) take_in(fds[i].fd);
        }
        if (listener >= 0 && fds[1].revents) {
            for (;;) {
                int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) break;
                std::lock_guard lock(s.mutex);
                if (s.listener != listener) {
                    ::close(fd);  // unplugged meanwhile: the host sees the device gone
                    continue;
                }
                s.conns.push_back({fd});
            }
        }
    }
}

}  // namespace sim::devicebus
