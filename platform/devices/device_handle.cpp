// CreateFile on device-interface paths: the opener of the interface enumerators'
// namespaces and the device handle it gives.
#include "device_handle.h"

#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/setupapi.h"
#include "platform/text.h"

namespace plat::devices {

namespace {

bool grants(DWORD access, DWORD right) {
    return access & (right | GENERIC_ALL);
}

// A handle on a present node whose interface path is the one opened.
HANDLE open_node(Backend& devices, const Node& node, DWORD access, DWORD flags) {
    const DeviceEntry& e = node.entry;
    std::unique_ptr<HidIo> hid;
    if (e.interface_class == GUID_DEVINTERFACE_HID) {
        bool may_read = grants(access, GENERIC_READ);
        auto opened = devices.open_hid(node, may_read);
        if (!opened.channel && opened.error != ERROR_NOT_SUPPORTED) {
            SetLastError(opened.error);
            return INVALID_HANDLE_VALUE;
        }
        if (opened.channel) {
            HidIo::Setup setup{e.input_report_length, e.output_report_length, may_read,
                               grants(access, GENERIC_WRITE), (flags & FILE_FLAG_OVERLAPPED) != 0};
            hid = std::make_unique<HidIo>(std::move(opened.channel), setup);
        }
    }
    std::unique_ptr<PipeIo> pipes;
    if (e.io == IoKind::winusb) {
        auto opened = devices.open_pipes(node);
        if (!opened.channel && opened.error != ERROR_NOT_SUPPORTED) {
            SetLastError(opened.error);
            return INVALID_HANDLE_VALUE;
        }
        if (opened.channel) pipes = std::make_unique<PipeIo>(std::move(opened.channel));
    }
    return plat::make_handle(std::make_shared<DeviceHandle>(node.key, node.state.arrival, access,
                                                            std::move(hid), std::move(pipes)));
}

std::string lowered(std::string_view path) {
    std::string out(path);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return out;
}

// The present nodes' interface paths as the last look over every node found them. A path
// names one present node at a time, so an open reads the node the path had then and looks
// over every node only when that one no longer has it: opening each of many devices in
// turn costs one node read each instead of a read of every node.
class PathIndex {
public:
    std::optional<std::string> key_of(const std::string& path) {
        std::lock_guard lock(mutex_);
        auto it = keys_.find(path);
        if (it == keys_.end()) return std::nullopt;
        return it->second;
    }

    void learn(const std::vector<Node>& nodes) {
        std::unordered_map<std::string, std::string> keys;
        for (const Node& node : nodes) {
            if (node.state.present && !node.entry.interface_path.empty())
                keys.emplace(lowered(node.entry.interface_path), node.key);
        }
        std::lock_guard lock(mutex_);
        keys_ = std::move(keys);
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::string> keys_;
};

PathIndex& path_index() {
    static auto* index = new PathIndex;  // never destroyed: devices may be opened at exit
    return *index;
}

bool opens(const Node& node, std::string_view path) {
    return node.state.present && iequals_ascii(node.entry.interface_path, path);
}

HANDLE open_device(std::u16string_view path, DWORD access, DWORD, DWORD creation, DWORD flags) {
    if (creation != OPEN_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::string wanted = lowered(plat::to_utf8(path));
    Backend& devices = backend();
    if (auto key = path_index().key_of(wanted)) {
        if (auto node = devices.node(*key); node && opens(*node, wanted))
            return open_node(devices, *node, access, flags);
    }
    const std::vector<Node> nodes = devices.nodes();
    path_index().learn(nodes);
    for (const Node& node : nodes) {
        if (opens(node, wanted)) return open_node(devices, node, access, flags);
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

// The enumerators claim their "\\?\<enumerator>#" paths when the library loads.
const bool namespaces_registered = [] {
    for (auto en : kEnumerators) {
        plat::register_device_namespace(u"\\\\?\\" + plat::to_utf16(en) + u"#", open_device);
    }
    return true;
}();

}  // namespace

BOOL DeviceHandle::read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) {
    if (!grants(access_, GENERIC_READ)) return fail(ERROR_ACCESS_DENIED);
    if (pipes_) return fail(ERROR_INVALID_FUNCTION);
    if (!hid_) return fail(ERROR_NOT_SUPPORTED);
    return hid_->read(buffer, size, done, overlapped);
}

BOOL DeviceHandle::write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) {
    if (!grants(access_, GENERIC_WRITE)) return fail(ERROR_ACCESS_DENIED);
    if (pipes_) return fail(ERROR_INVALID_FUNCTION);
    if (!hid_) return fail(ERROR_NOT_SUPPORTED);
    return hid_->write(buffer, size, done, overlapped);
}

std::size_t DeviceHandle::cancel(const OVERLAPPED* which, DWORD thread_id) {
    if (pipes_) return pipes_->cancel(which, thread_id);
    return hid_ ? hid_->cancel(which, thread_id) : 0;
}

void DeviceHandle::on_last_handle_closed() {
    if (hid_) hid_->close();
    if (pipes_) pipes_->close();
}

std::optional<DeviceEntry> DeviceHandle::current() const {
    auto node = backend().node(key_);
    if (node && node->state.arrival == arrival_ && node->state.present) return node->entry;
    SetLastError(ERROR_DEVICE_NOT_CONNECTED);
    return std::nullopt;
}

HidIo* DeviceHandle::hid() const {
    if (!hid_) SetLastError(ERROR_NOT_SUPPORTED);
    return hid_.get();
}

PipeIo* DeviceHandle::pipes() const {
    if (!pipes_) SetLastError(ERROR_NOT_SUPPORTED);
    return pipes_.get();
}

std::shared_ptr<DeviceHandle> device_from_handle(HANDLE h) {
    auto device = plat::object_as<DeviceHandle>(h);
    if (!device) SetLastError(ERROR_INVALID_HANDLE);
    return device;
}

}  // namespace plat::devices
