// The object behind a handle that CreateFile gives for a device-interface path.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "backend.h"
#include "hid_io.h"
#include "pipe_io.h"
#include "platform/io.h"

namespace plat::devices {

class DeviceHandle : public plat::IoObject {
public:
    // hid: the report I/O of a HID collection whose device serves it, else null; pipes:
    // the transfers of a WinUSB interface whose device serves them, else null.
    DeviceHandle(std::string key, std::uint64_t arrival, DWORD access, std::unique_ptr<HidIo> hid,
                 std::unique_ptr<PipeIo> pipes = nullptr)
        : key_(std::move(key)),
          arrival_(arrival),
          access_(access),
          hid_(std::move(hid)),
          pipes_(std::move(pipes)) {}

    // Report I/O; ERROR_NOT_SUPPORTED on a device that serves none, ERROR_INVALID_FUNCTION
    // on a WinUSB interface (its pipes are reached through WinUsb_ calls).
    BOOL read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) override;
    BOOL write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) override;
    std::size_t cancel(const OVERLAPPED* which, DWORD thread_id) override;
    void on_last_handle_closed() override;

    // The device's entry while the device this handle was opened on is still present;
    // otherwise nullopt with ERROR_DEVICE_NOT_CONNECTED set.
    std::optional<DeviceEntry> current() const;
    // The report I/O, or null with ERROR_NOT_SUPPORTED set.
    HidIo* hid() const;
    // The pipes, or null with ERROR_NOT_SUPPORTED set.
    PipeIo* pipes() const;

private:
    std::string key_;        // the node in the backend
    std::uint64_t arrival_;  // the arrival the handle belongs to
    DWORD access_;
    std::unique_ptr<HidIo> hid_;
    std::unique_ptr<PipeIo> pipes_;
};

// The device behind h, or null with ERROR_INVALID_HANDLE set.
std::shared_ptr<DeviceHandle> device_from_handle(HANDLE h);

}  // namespace plat::devices
