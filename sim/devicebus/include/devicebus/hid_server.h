// The device side of a simulated HID collection: puts the device on the bus and serves its
// reports to every handle a host opens on it, in this process or another.
//
// Each handle is one connection. Input reports go to every handle opened with read access
// (each gets every report, as with HID); output reports and requests of any handle reach
// the handlers, which run on the server's own thread, one at a time. unplug() takes the
// device off the bus and drops every connection, so the host's pending and later I/O fails
// with ERROR_DEVICE_NOT_CONNECTED, as it does when the serving process dies.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "devicebus/devicebus.h"

namespace sim::devicebus {

class HidDeviceServer {
public:
    using Report = std::vector<std::uint8_t>;
    // Each runs on the server's thread; one that is not set ignores output reports and
    // refuses requests. A handler may call send_input, unplug and plug. Reports start
    // with their report id.
    struct Handlers {
        std::function<void(std::span<const std::uint8_t>)> output;  // WriteFile
        std::function<bool(std::span<const std::uint8_t>)> set_feature;
        std::function<std::optional<Report>(std::uint8_t report_id)> get_feature;
        std::function<bool(std::span<const std::uint8_t>)> set_output_report;
        std::function<std::optional<Report>(std::uint8_t report_id)> get_input_report;
    };

    // Puts the entry on the bus as a device that serves HID reports (its io becomes hid)
    // and starts serving. Throws as Device does.
    HidDeviceServer(DeviceEntry entry, Handlers handlers);
    // Takes the device off the bus and stops the thread.
    ~HidDeviceServer();
    HidDeviceServer(const HidDeviceServer&) = delete;
    HidDeviceServer& operator=(const HidDeviceServer&) = delete;

    // Sends one input report to every handle with read access that is open now: the
    // report is padded with zeros to the input report length, a longer one throws
    // std::invalid_argument. Reports go one per poll interval of the interrupt endpoint
    // (the entry's input_interval, 1 ms when it gives none), as a host controller takes
    // them: the call waits until the next poll after the previous report. A handle whose
    // host takes no reports for a second misses this one. Returns the number of handles
    // it reached.
    std::size_t send_input(std::span<const std::uint8_t> report);

    // Takes the device off the bus and drops every connection; a no-op when off. Called by
    // a handler answering a request, the answer still reaches the host first.
    void unplug();
    // Puts the device back on the bus as a new arrival; a no-op when on.
    void plug();

    bool plugged() const;
    // Handles open on the device now.
    std::size_t handles() const;
    // Input reports so far that reached no handle (no host had the device open, or none
    // took them).
    std::size_t inputs_unreached() const;
    const DeviceEntry& entry() const { return entry_; }
    const std::string& path() const { return entry_.interface_path; }

private:
    struct State;
    void serve();
    std::chrono::microseconds poll_interval() const;

    DeviceEntry entry_;
    std::unique_ptr<State> state_;
};

}  // namespace sim::devicebus
