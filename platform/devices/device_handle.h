// The object behind a handle that CreateFile gives for a device-interface path.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/devbus.h"
#include "platform/io.h"

namespace plat::devbus {

class DeviceHandle : public plat::IoObject {
public:
    DeviceHandle(std::string file, std::uint64_t arrival, DWORD access, DWORD flags)
        : file_(std::move(file)), arrival_(arrival), access_(access), flags_(flags) {}

    // Report I/O is served once the device's simulator serves it; until then a handle
    // opened for reading or writing answers ERROR_NOT_SUPPORTED.
    BOOL read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) override;
    BOOL write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) override;

    // The device's entry while the device this handle was opened on is still present;
    // otherwise nullopt with ERROR_DEVICE_NOT_CONNECTED set.
    std::optional<DeviceEntry> current() const;

    DWORD access() const { return access_; }
    DWORD flags() const { return flags_; }

private:
    std::string file_;       // entry file in the bus folder
    std::uint64_t arrival_;  // the arrival the handle belongs to
    DWORD access_;
    DWORD flags_;
};

// The device behind h, or null with ERROR_INVALID_HANDLE set.
std::shared_ptr<DeviceHandle> device_from_handle(HANDLE h);

}  // namespace plat::devbus
