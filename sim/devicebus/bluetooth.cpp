// Simulated Bluetooth devices and serial ports on the device bus.
//
// A StreamServer's thread blocks in poll() on an eventfd, the listening socket and a
// duplicate of the connection it hands out (watched for hang-up only, so the owner of the
// connection reads undisturbed). Only the thread accepts and closes descriptors; release()
// and the destructor shut the held connection down and wake the thread.
#include "devicebus/bluetooth.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/base.h"
#include "platform/bluetooth.h"
#include "platform/setupapi.h"

namespace sim::devicebus {

namespace bt = plat::btbus;
namespace bus = plat::devbus;

namespace {

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool write_all(int fd, const std::vector<std::uint8_t>& m) {
    return ::send(fd, m.data(), m.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(m.size());
}

// One pairing exchange with one registered process.
std::optional<PairResult> ask(const std::string& socket_name, const bt::AuthRequest& request,
                              const Pairing& how) {
    const int fd = bt::connect_auth_socket(socket_name);
    if (fd < 0) return std::nullopt;  // a registration that is gone
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (!write_all(fd, bt::encode_request(request))) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(plat::scaled_ms(how.timeout_ms))) != 1) return std::nullopt;
    std::uint8_t buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    if (buf[0] == static_cast<std::uint8_t>(bt::AuthMessage::none)) return std::nullopt;
    auto answer = bt::parse_response(std::span<const std::uint8_t>(buf, n));
    if (!answer) return std::nullopt;
    bool satisfied = !answer->negative && answer->method == how.method;
    if (satisfied) {
        switch (how.method) {
            case BLUETOOTH_AUTHENTICATION_METHOD_LEGACY:
                satisfied = answer->pin_length == how.pin.size() &&
                            std::equal(how.pin.begin(), how.pin.end(), answer->pin);
                break;
            case BLUETOOTH_AUTHENTICATION_METHOD_NUMERIC_COMPARISON:
            case BLUETOOTH_AUTHENTICATION_METHOD_PASSKEY:
                satisfied = answer->number == how.numeric;
                break;
            default:
                break;
        }
    }
    std::vector<std::uint8_t> verdict{static_cast<std::uint8_t>(bt::AuthMessage::verdict),
                                      static_cast<std::uint8_t>(satisfied ? 1 : 0)};
    write_all(fd, verdict);
    return satisfied ? PairResult::paired : PairResult::refused;
}

}  // namespace

DeviceEntry bt_radio(std::uint64_t address, const std::string& name, ULONG class_of_device) {
    const std::string text = bt::address_text(address);
    DeviceEntry e;
    e.instance_id = "USB\\VID_0A12&PID_0001\\" + text;
    e.setup_class = GUID_DEVCLASS_BLUETOOTH;
    e.hardware_ids = {"USB\\VID_0A12&PID_0001&REV_8891", "USB\\VID_0A12&PID_0001"};
    e.description = "Generic Bluetooth Radio";
    e.friendly_name = name;
    e.mfg = "(Standard system devices)";
    e.interface_class = GUID_BTHPORT_DEVICE_INTERFACE;
    e.interface_path =
        "\\\\?\\usb#vid_0a12&pid_0001#" + lower(text) + "#{0850302a-b344-4fda-9be9-90576b8d46f0}";
    e.vendor_id = 0x0A12;
    e.product_id = 0x0001;
    e.version = 0x8891;
    e.io = bus::IoKind::radio;
    e.bt_address = address;
    e.bt_class = class_of_device;
    return e;
}

DeviceEntry bt_remote(std::uint64_t address, const std::string& name, ULONG class_of_device) {
    const std::string text = bt::address_text(address);
    DeviceEntry e;
    e.instance_id = "BTHENUM\\DEV_" + text + "\\8&0&0&BLUETOOTHDEVICE_" + text;
    e.setup_class = GUID_DEVCLASS_BLUETOOTH;
    e.hardware_ids = {"BTHENUM\\DEV_" + text};
    e.description = name;
    e.friendly_name = name;
    e.bt_address = address;
    e.bt_class = class_of_device;
    return e;
}

DeviceEntry bt_serial_port(std::uint64_t address, const std::string& port,
                           const std::string& service_name) {
    DeviceEntry e;
    e.instance_id = bt::serial_instance_id(address);
    e.setup_class = GUID_DEVCLASS_PORTS;
    e.hardware_ids = {"BTHENUM\\{00001101-0000-1000-8000-00805f9b34fb}_LOCALMFG&0000"};
    e.description = "Standard Serial over Bluetooth link";
    e.friendly_name = "Standard Serial over Bluetooth link (" + port + ")";
    e.mfg = "Microsoft";
    e.bt_address = address;
    e.port_name = port;
    e.bus_description = service_name;
    return e;
}

DeviceEntry serial_port(const std::string& port) {
    const int n = plat::devices::com_port_number(port);
    if (n == 0) throw std::invalid_argument("bad port name \"" + port + "\"");
    char number[8];
    std::snprintf(number, sizeof number, "%04d", n);
    DeviceEntry e;
    e.instance_id = std::string("ROOT\\PORTS\\") + number;
    e.setup_class = GUID_DEVCLASS_PORTS;
    e.hardware_ids = {"*PNP0501"};
    // GUID_DEVINTERFACE_COMPORT
    e.interface_class = {
        0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
    e.interface_path =
        std::string("\\\\?\\root#ports#") + number + "#{86e0d1e0-8089-11d0-9ce4-08003e301f73}";
    e.description = "Communications Port";
    e.friendly_name = "Communications Port (COM" + std::to_string(n) + ")";
    e.mfg = "(Standard port types)";
    e.port_name = "COM" + std::to_string(n);
    e.io = bus::IoKind::serial;
    return e;
}

std::string free_com_port() {
    std::vector<bool> used(256, false);
    for (auto& b : bus::read_all()) {
        if (b.entry.port_name) used[plat::devices::com_port_number(*b.entry.port_name)] = true;
    }
    for (int n = 3; n < 256; ++n) {
        if (!used[n]) return "COM" + std::to_string(n);
    }
    throw std::runtime_error("no free COM port");
}

PairResult pair(std::uint64_t address, const std::string& name, ULONG class_of_device,
                const Pairing& how, std::optional<std::string> port) {
    bt::AuthRequest request;
    request.address = address;
    request.class_of_device = class_of_device;
    request.method = how.method;
    request.io_capability = how.io_capability;
    request.requirements = how.requirements;
    request.numeric = how.numeric;
    request.name = name;
    for (auto& socket_name : bt::auth_sockets()) {
        auto result = ask(socket_name, request, how);
        if (!result) continue;
        if (*result == PairResult::paired &&
            !bt::record_pairing({address, name, class_of_device}, std::move(port)))
            return PairResult::refused;
        return *result;
    }
    return PairResult::no_answer;
}

int connect_to_host(std::uint64_t from, const GUID& service_class, DWORD timeout_ms) {
    auto radios = bt::radio_addresses();
    if (radios.empty()) {
        errno = ENETDOWN;
        return -1;
    }
    for (auto& record : bt::services(radios.front())) {
        if (record.service_class != service_class) continue;
        int fd = bt::connect_channel(from, radios.front(), record.channel, timeout_ms);
        if (fd >= 0) return fd;
    }
    errno = ECONNREFUSED;
    return -1;
}

// ---- StreamServer --------------------------------------------------------------------------
struct StreamServer::State {
    std::optional<bt::Channel> channel;  // an RFCOMM channel, or
    int listen_fd = -1;                  // a serial port's socket
    std::string socket_file;
    Connected connected;
    int wake = -1;
    std::thread thread;

    std::mutex mu;
    std::condition_variable freed;  // held went back to -1
    int held = -1;                  // duplicate of the connection handed out
    bool stopping = false;

    int listener() const { return channel ? channel->listen_fd() : listen_fd; }

    void signal() {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
    }

    void run() {
        for (;;) {
            int held_now;
            {
                std::lock_guard lock(mu);
                if (stopping) break;
                held_now = held;
            }
            pollfd fds[3] = {{wake, POLLIN, 0}, {listener(), POLLIN, 0}, {held_now, 0, 0}};
            if (::poll(fds, 3, -1) < 0 && errno != EINTR) break;
            if (fds[0].revents & POLLIN) {
                std::uint64_t count;
                [[maybe_unused]] ssize_t n = ::read(wake, &count, sizeof count);
            }
            {
                std::lock_guard lock(mu);
                if (stopping) break;
                if (held >= 0 && (fds[2].revents & (POLLHUP | POLLERR | POLLNVAL))) {
                    ::close(held);
                    held = -1;
                    freed.notify_all();
                }
            }
            if (fds[1].revents & POLLIN) take();
        }
        std::lock_guard lock(mu);
        if (held >= 0) {
            ::shutdown(held, SHUT_RDWR);
            ::close(held);
            held = -1;
        }
        freed.notify_all();
    }

    void take() {
        int fd = -1;
        if (channel) {
            bt::Incoming in;
            // The hello is there or comes at once; accept_incoming waits for it (bounded).
            if (bt::accept_incoming(channel->listen_fd(), wake, &in) != 1) return;
            fd = in.fd;
        } else {
            fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
        }
        std::unique_lock lock(mu);
        const bool busy = held >= 0;
        if (channel) {
            bt::answer(fd, !busy);
        } else {
            const std::uint8_t status = busy ? 1 : 0;
            ::send(fd, &status, 1, MSG_NOSIGNAL);
        }
        if (busy) {
            ::close(fd);
            return;
        }
        held = ::dup(fd);
        lock.unlock();
        connected(fd);
    }
};

std::unique_ptr<StreamServer> StreamServer::rfcomm(std::uint64_t address, int channel,
                                                   Connected connected) {
    auto state = std::make_shared<State>();
    state->channel = bt::Channel::take(address, channel);
    if (!state->channel || !state->channel->listen(4))
        throw std::system_error(errno, std::generic_category(), "RFCOMM channel");
    state->connected = std::move(connected);
    state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->wake < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    std::unique_ptr<StreamServer> server(new StreamServer);
    server->state_ = state;
    state->thread = std::thread([s = state.get()] { s->run(); });
    return server;
}

std::unique_ptr<StreamServer> StreamServer::serial(DeviceEntry entry, Connected connected) {
    auto state = std::make_shared<State>();
    state->socket_file = bus::new_channel_name();
    state->listen_fd = bt::listen_serial_channel(state->socket_file);
    if (state->listen_fd < 0)
        throw std::system_error(errno, std::generic_category(), "serial port socket");
    state->connected = std::move(connected);
    state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->wake < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    entry.io = bus::IoKind::serial;
    std::unique_ptr<StreamServer> server(new StreamServer);
    try {
        server->device_ = std::make_unique<Device>(std::move(entry), state->socket_file);
    } catch (...) {
        ::unlink((bus::folder() / state->socket_file).c_str());
        ::close(state->listen_fd);
        ::close(state->wake);
        throw;
    }
    server->state_ = state;
    state->thread = std::thread([s = state.get()] { s->run(); });
    return server;
}

StreamServer::~StreamServer() {
    if (!state_) return;  // construction failed
    {
        std::lock_guard lock(state_->mu);
        state_->stopping = true;
        state_->signal();
    }
    state_->thread.join();
    device_.reset();
    if (state_->listen_fd >= 0) {
        ::unlink((bus::folder() / state_->socket_file).c_str());
        ::close(state_->listen_fd);
    }
    state_->channel.reset();
    ::close(state_->wake);
}

bool StreamServer::wait_free(DWORD timeout_ms) {
    std::unique_lock lock(state_->mu);
    return state_->freed.wait_for(lock, std::chrono::milliseconds(plat::scaled_ms(timeout_ms)),
                                  [&] { return state_->held < 0; });
}

void StreamServer::release() {
    std::lock_guard lock(state_->mu);
    if (state_->held >= 0) ::shutdown(state_->held, SHUT_RDWR);
    state_->signal();
}

}  // namespace sim::devicebus
