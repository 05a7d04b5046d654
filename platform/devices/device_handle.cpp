// CreateFile on device-interface paths: the opener of the bus enumerators' namespaces and
// the device handle it gives.
#include "device_handle.h"

#include "bus_internal.h"
#include "platform/text.h"

namespace plat::devbus {

namespace {

HANDLE open_device(std::u16string_view path, DWORD access, DWORD, DWORD creation, DWORD flags) {
    if (creation != OPEN_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string wanted = plat::to_utf8(path);
    for (auto& b : read_all()) {
        if (!b.present || !iequals_ascii(b.entry.interface_path, wanted)) continue;
        return plat::make_handle(
            std::make_shared<DeviceHandle>(b.file, b.stamp.arrival, access, flags));
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

// The bus's enumerators claim their "\\?\<enumerator>#" paths when the library loads.
const bool namespaces_registered = [] {
    for (auto en : kEnumerators) {
        plat::register_device_namespace(u"\\\\?\\" + plat::to_utf16(en) + u"#", open_device);
    }
    return true;
}();

}  // namespace

BOOL DeviceHandle::read(void*, DWORD, DWORD* done, OVERLAPPED*) {
    if (done) *done = 0;
    SetLastError((access_ & (GENERIC_READ | GENERIC_ALL)) ? ERROR_NOT_SUPPORTED
                                                          : ERROR_ACCESS_DENIED);
    return FALSE;
}

BOOL DeviceHandle::write(const void*, DWORD, DWORD* done, OVERLAPPED*) {
    if (done) *done = 0;
    SetLastError((access_ & (GENERIC_WRITE | GENERIC_ALL)) ? ERROR_NOT_SUPPORTED
                                                           : ERROR_ACCESS_DENIED);
    return FALSE;
}

std::optional<DeviceEntry> DeviceHandle::current() const {
    auto open = open_entry(file_);
    if (open && open->decoded().stamp.arrival == arrival_ && open->held())
        return open->decoded().entry;
    SetLastError(ERROR_DEVICE_NOT_CONNECTED);
    return std::nullopt;
}

std::shared_ptr<DeviceHandle> device_from_handle(HANDLE h) {
    auto device = plat::object_as<DeviceHandle>(h);
    if (!device) SetLastError(ERROR_INVALID_HANDLE);
    return device;
}

}  // namespace plat::devbus
