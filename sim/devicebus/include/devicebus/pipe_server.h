// The device side of a simulated WinUSB interface: puts it on the bus and serves its pipes
// to every handle a host opens on it, in this process or another.
//
// IN data waits in the device, per pipe, as transfers (each ends with a short packet) until
// a host's read asks for it: a read takes up to its length from the oldest transfer, and a
// transfer longer than the read goes on in the next read. Reads of all handles are served
// in the order they came. OUT transfers of any handle reach the `out` handler whole, on
// the server's own thread. unplug() takes the device off the bus, drops every connection
// and the data waiting in its pipes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "devicebus/devicebus.h"

namespace sim::devicebus {

class PipeDeviceServer {
public:
    struct Handlers {
        // One OUT transfer (WinUsb_WritePipe) on the pipe; may call the server back.
        std::function<void(std::uint8_t pipe, std::span<const std::uint8_t> data)> out;
    };

    // Puts the entry on the bus as a WinUSB interface that serves its pipes (io winusb)
    // and starts serving. Throws as Device does.
    PipeDeviceServer(DeviceEntry entry, Handlers handlers);
    ~PipeDeviceServer();
    PipeDeviceServer(const PipeDeviceServer&) = delete;
    PipeDeviceServer& operator=(const PipeDeviceServer&) = delete;

    // Queues one IN transfer on an IN pipe of the entry; false when the pipe is none or the
    // device is off the bus.
    bool send_in(std::uint8_t pipe, std::vector<std::uint8_t> transfer);
    // Bytes of the pipe's IN data that no read has taken yet.
    std::size_t queued_in(std::uint8_t pipe) const;
    // Waits (bounded) until at most `bytes` are queued on the pipe; false on time-out.
    bool wait_queued_below(std::uint8_t pipe, std::size_t bytes, std::chrono::milliseconds bound);
    // Drops the pipe's waiting IN data.
    void clear_in(std::uint8_t pipe);
    // Reads waiting at the device, and a bounded wait until there are n (for tests).
    std::size_t reads_waiting() const;
    bool wait_reads_waiting(std::size_t n, std::chrono::milliseconds bound);

    void unplug();
    void plug();
    bool plugged() const;
    std::size_t handles() const;
    const DeviceEntry& entry() const { return entry_; }
    const std::string& path() const { return entry_.interface_path; }

private:
    struct State;
    void serve();

    DeviceEntry entry_;
    std::unique_ptr<State> state_;
};

}  // namespace sim::devicebus
