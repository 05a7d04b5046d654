// CreateFile on device-interface paths: the opener of the interface enumerators'
// namespaces and the device handle it gives.
#include "device_handle.h"

#include "platform/setupapi.h"
#include "platform/text.h"

namespace plat::devices {

namespace {

bool grants(DWORD access, DWORD right) {
    return access & (right | GENERIC_ALL);
}

HANDLE open_device(std::u16string_view path, DWORD access, DWORD, DWORD creation, DWORD flags) {
    if (creation != OPEN_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string wanted = plat::to_utf8(path);
    Backend& devices = backend();
    for (auto& node : devices.nodes()) {
        const DeviceEntry& e = node.entry;
        if (!node.state.present || !iequals_ascii(e.interface_path, wanted)) continue;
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
                                   grants(access, GENERIC_WRITE),
                                   (flags & FILE_FLAG_OVERLAPPED) != 0};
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
        return plat::make_handle(std::make_shared<DeviceHandle>(
            node.key, node.state.arrival, access, std::move(hid), std::move(pipes)));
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
