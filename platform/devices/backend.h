// The device backend: where the device calls of the layer meet the system that holds the
// devices (internal to the platform layer).
//
// The Windows-named calls (SetupAPI, configuration manager, HID class library,
// device-interface notifications, and the WinUSB, Bluetooth and serial-port calls as they
// come) are written once, over this interface. A backend gives them:
//   - the machine's device nodes with their properties and presence (nodes, node);
//   - a watch that reports device interfaces arriving and going (watch);
//   - I/O channels to a node: HID reports (open_hid); transfers on pipes named by id, for a
//     WinUSB interface's bulk and interrupt pipes (open_pipes) and for byte streams, which
//     are one pipe each way (open_serial for a COM port, connect_rfcomm for an RFCOMM
//     connection to a remote Bluetooth device);
//   - whether device installation is pending (wait_no_pending_installs).
// Bluetooth radios and remote devices are nodes like any other (io radio; enumerator
// BTHENUM), so enumeration and presence need nothing more.
//
// Channels run the I/O of one open handle on a thread of their own and report to a sink
// from it: input reports, transfers that completed, the device being lost. A sink call is
// never made while the channel holds a lock that its own calls take, so the sink may call
// the channel back; the layer above keeps the lock order "sink's lock, then channel's".
//
// The device bus of the simulators (bus/) is the backend built here. A backend for real
// devices would implement the same interface over the system's own device access; the
// README says how.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../kernel/wait_pump.h"
#include "devices/node.h"
#include "platform/types.h"

namespace plat::devices {

// ---- Watching --------------------------------------------------------------------

// An interface that arrived or went.
struct Change {
    WPARAM code;  // DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE
    GUID interface_class;
    std::string path;
};

class DeviceWatch;

// Receives what a watch sees, on the watch's thread.
class ChangeSink {
public:
    // Read by the watch when a sync was requested, before it takes in what changed.
    virtual std::uint64_t sync_point() = 0;
    // Changes in the order they happened.
    virtual void deliver(const DeviceWatch& from, const std::vector<Change>& changes) = 0;
    // Every change made before sync_point() returned `point` has been delivered.
    virtual void caught_up(std::uint64_t point) = 0;

protected:
    ~ChangeSink() = default;
};

// A running watch; destroying it stops its thread.
class DeviceWatch {
public:
    virtual ~DeviceWatch() = default;
    // Asks the watch to take in every change made so far and then call caught_up().
    virtual void request_sync() = 0;
};

// ---- HID reports -----------------------------------------------------------------

// Requests on a HID collection's control channel (the HidD_ calls).
enum class HidRequest : std::uint8_t {
    set_feature,
    get_feature,
    set_output_report,
    get_input_report
};

class HidSink {
public:
    // One input report, report id first.
    virtual void input_report(std::span<const std::uint8_t> report) = 0;
    // An output report that send_output queued has gone to the device (error 0) or
    // failed.
    virtual void output_sent(std::uint64_t tag, DWORD error) = 0;
    // The device went; the channel fails every later call with ERROR_DEVICE_NOT_CONNECTED.
    // Called once, after the output_sent calls of everything queued.
    virtual void lost() = 0;

protected:
    ~HidSink() = default;
};

// The reports of one open handle to a HID collection.
class HidChannel {
public:
    // Closes the channel when close() was not called.
    virtual ~HidChannel() = default;
    // Starts the I/O thread; sink calls begin.
    virtual void start(HidSink& sink) = 0;
    // An output report (WriteFile): 0 when it went at once, ERROR_IO_PENDING when it was
    // queued (output_sent follows), else the error.
    virtual DWORD send_output(std::span<const std::uint8_t> report, std::uint64_t tag) = 0;
    // Takes a queued output report back before it goes; false when none with the tag is
    // queued (it went or is going, and output_sent reports it).
    virtual bool withdraw_output(std::uint64_t tag) = 0;
    // A control request, waited for with a bound: report holds the report to set, or for
    // the get requests the report id and the buffer length (size); on success a get leaves
    // the device's report in it. 0 or the error.
    virtual DWORD request(HidRequest kind, std::vector<std::uint8_t>& report) = 0;
    // Stops the I/O thread and fails requests in progress; no sink call after it returns.
    virtual void close() = 0;
    // What a thread waiting for a read may drive to read the reports itself, or null.
    virtual std::shared_ptr<plat::kernel::WaitPump> wait_pump() { return nullptr; }
};

// ---- Pipes and streams ---------------------------------------------------------------

// Transfers on pipes named by id: the bulk and interrupt pipes of a WinUSB interface
// (ids as in the endpoint descriptors, bit 0x80 for IN), or a byte stream (serial port,
// RFCOMM connection) with kStreamIn and kStreamOut.
inline constexpr std::uint8_t kStreamIn = 0x81;
inline constexpr std::uint8_t kStreamOut = 0x01;

using PipeInfo = UsbPipe;

class TransferSink {
public:
    // A transfer finished: the bytes moved (an IN pipe's data), or the error
    // (ERROR_GEN_FAILURE: the device stalled the pipe). Also the one end of a read that
    // was withdrawn with Withdrawn::told_device: the data the device had sent for it
    // meanwhile, or ERROR_OPERATION_ABORTED.
    virtual void transfer_done(std::uint64_t tag, DWORD error,
                               std::span<const std::uint8_t> data) = 0;
    // The device went: no transfer_done follows for anything pending, and every later call
    // fails with ERROR_DEVICE_NOT_CONNECTED. Called once.
    virtual void lost() = 0;

protected:
    ~TransferSink() = default;
};

// What withdraw() did.
enum class Withdrawn {
    no,           // not pending: it went or is going, and transfer_done reports it
    never_sent,   // taken back before the device saw it; no transfer_done follows
    told_device,  // a read the device was told to drop; one transfer_done follows
};

class TransferChannel {
public:
    virtual ~TransferChannel() = default;
    virtual void start(TransferSink& sink) = 0;
    virtual std::vector<PipeInfo> pipes() = 0;
    // Starts a transfer: an OUT pipe sends data, an IN pipe receives up to `length`
    // bytes. 0 when an OUT transfer went at once, ERROR_IO_PENDING (transfer_done
    // follows) or the error.
    virtual DWORD transfer(std::uint8_t pipe, std::vector<std::uint8_t> data, std::size_t length,
                           std::uint64_t tag) = 0;
    // Takes a transfer back: a queued OUT transfer that has not started going, or a read.
    virtual Withdrawn withdraw(std::uint64_t tag) = 0;
    // Stops the I/O thread; no sink call after it returns.
    virtual void close() = 0;
};

// ---- The backend ---------------------------------------------------------------------

template <class Channel>
struct Opened {
    std::unique_ptr<Channel> channel;  // null on failure
    DWORD error = 0;                   // ERROR_NOT_SUPPORTED: the node serves no such I/O
};

class Backend {
public:
    virtual ~Backend() = default;

    // Every node the machine knows, present or not, in arrival order.
    virtual std::vector<Node> nodes() = 0;
    // One node, read afresh; nullopt when the key names none.
    virtual std::optional<Node> node(const std::string& key) = 0;

    // A watch that runs until it is destroyed; null with the last error set when none
    // can be started. Changes made before the call are not reported.
    virtual std::unique_ptr<DeviceWatch> watch(ChangeSink& sink) = 0;

    // A channel to the present arrival of a HID node; input says whether the handle
    // reads input reports (a handle without read access does not).
    virtual Opened<HidChannel> open_hid(const Node& node, bool input) = 0;
    // A WinUSB interface's pipes.
    virtual Opened<TransferChannel> open_pipes(const Node& node) = 0;
    // A serial port (a Ports node).
    virtual Opened<TransferChannel> open_serial(const Node& node) = 0;
    // An RFCOMM connection to a remote Bluetooth device node, to the service's channel.
    virtual Opened<TransferChannel> connect_rfcomm(const Node& remote, const GUID& service) = 0;

    // Removes a node that is not present (DIF_REMOVE): ERROR_SUCCESS, ERROR_BUSY when the
    // device is present (also when it came back meanwhile), ERROR_NO_SUCH_DEVINST when the
    // node is gone already.
    virtual DWORD remove_node(const Node& node) = 0;

    // Waits up to timeout_ms (scaled; 0: only looks) until no device installation is
    // pending: WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED with the last error set.
    virtual DWORD wait_no_pending_installs(DWORD timeout_ms) = 0;
};

// The machine's backend: the device bus.
Backend& backend();

}  // namespace plat::devices
