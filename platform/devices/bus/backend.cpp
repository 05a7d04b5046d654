// The device bus as the backend of the device calls.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <optional>
#include <system_error>

#include "bus_internal.h"

namespace plat::devbus {

namespace {

using devices::Node;
using devices::Opened;

Node node_of(BusEntry&& b) {
    return Node{
        std::move(b.file), std::move(b.entry), {b.present, b.stamp.arrival, b.stamp.arrivals}};
}

class BusBackend final : public devices::Backend {
public:
    std::vector<Node> nodes() override {
        std::vector<Node> out;
        for (auto& b : read_all()) out.push_back(node_of(std::move(b)));
        return out;
    }

    std::optional<Node> node(const std::string& key) override {
        auto b = read_file(key);
        if (!b) return std::nullopt;
        return node_of(std::move(*b));
    }

    std::unique_ptr<devices::DeviceWatch> watch(devices::ChangeSink& sink) override {
        return start_watch(sink);
    }

    Opened<devices::HidChannel> open_hid(const Node& node, bool input) override {
        auto b = read_file(node.key);
        if (!b || !b->present || b->stamp.arrival != node.state.arrival)
            return {nullptr, ERROR_FILE_NOT_FOUND};
        if (b->entry.io != IoKind::hid || b->stamp.channel.empty())
            return {nullptr, ERROR_NOT_SUPPORTED};
        return connect_hid(*b, input);
    }

    Opened<devices::TransferChannel> open_pipes(const Node& node) override {
        auto b = read_file(node.key);
        if (!b || !b->present || b->stamp.arrival != node.state.arrival)
            return {nullptr, ERROR_FILE_NOT_FOUND};
        if (b->entry.io != IoKind::winusb || b->stamp.channel.empty())
            return {nullptr, ERROR_NOT_SUPPORTED};
        return connect_pipes(*b);
    }

    // Serial ports and RFCOMM connections come with their simulators.
    Opened<devices::TransferChannel> open_serial(const Node&) override {
        return {nullptr, ERROR_NOT_SUPPORTED};
    }
    Opened<devices::TransferChannel> connect_rfcomm(const Node&, const GUID&) override {
        return {nullptr, ERROR_NOT_SUPPORTED};
    }

    // Under the bus lock, as the writers: a device that came back meanwhile is present
    // (its file is flocked by the process serving it) and stays.
    DWORD remove_node(const Node& node) override {
        std::optional<BusLock> lock;
        try {
            lock.emplace();
        } catch (const std::system_error&) {
            return ERROR_ACCESS_DENIED;
        }
        const auto dir = folder();
        const std::string path = (dir / node.key).string();
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return ERROR_NO_SUCH_DEVINST;
        DWORD error = ERROR_SUCCESS;
        if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
            error = ERROR_BUSY;
        } else {
            auto b = read_file(node.key);
            if (b && !b->stamp.channel.empty()) ::unlink((dir / b->stamp.channel).c_str());
            if (::unlink(path.c_str()) != 0) error = ERROR_ACCESS_DENIED;
        }
        ::close(fd);
        return error;
    }

    DWORD wait_no_pending_installs(DWORD timeout_ms) override {
        return devbus::wait_no_pending_installs(timeout_ms);
    }
};

}  // namespace

}  // namespace plat::devbus

namespace plat::devices {

Backend& backend() {
    static auto* bus = new devbus::BusBackend;  // never destroyed: devices may be used at exit
    return *bus;
}

}  // namespace plat::devices
