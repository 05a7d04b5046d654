// The simulator side of Bluetooth and serial ports on the device bus: a local radio, a
// remote device in range, pairing with the host, RFCOMM connections to the host's
// services, and a serial port served by a simulator.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "devicebus/devicebus.h"
#include "devices/btbus.h"

namespace sim::devicebus {

// {00001101-0000-1000-8000-00805F9B34FB}, the Serial Port service class.
inline constexpr GUID kSerialPortService{
    0x00001101, 0x0000, 0x1000, {0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB}};

// A local radio: instance "USB\VID_0A12&PID_0001\<ADDRESS>", setup class Bluetooth,
// interface class GUID_BTHPORT_DEVICE_INTERFACE (its arrival and removal are the radio's
// on and off), io radio, the address, the name as friendly name and the class of device.
DeviceEntry bt_radio(std::uint64_t address, const std::string& name,
                     ULONG class_of_device = 0x1C010C);
// A remote device in range: instance "BTHENUM\DEV_<ADDRESS>\8&0&0&BLUETOOTHDEVICE_<ADDRESS>",
// setup class Bluetooth, no interface.
DeviceEntry bt_remote(std::uint64_t address, const std::string& name, ULONG class_of_device);
// The virtual COM port of a paired device's serial service: setup class Ports, instance
// plat::btbus::serial_instance_id(address), friendly name "Standard Serial over Bluetooth
// link (<port>)", the port name and the service's name as bus-reported description.
DeviceEntry bt_serial_port(std::uint64_t address, const std::string& port,
                           const std::string& service_name);
// A serial port: instance "ROOT\PORTS\<nnnn>", setup class Ports, the COM-port interface
// class, friendly name "Communications Port (<port>)".
DeviceEntry serial_port(const std::string& port);
// The lowest "COMn" (from 3) that no device node of the bus carries.
std::string free_com_port();

// ---- Pairing ------------------------------------------------------------------------------
struct Pairing {
    int method = 1;            // BLUETOOTH_AUTHENTICATION_METHOD
    std::string pin = "7905";  // what a legacy answer must carry
    ULONG numeric = 0;         // the number offered (numeric comparison) or expected (passkey)
    int io_capability = 3;     // no input, no output
    int requirements = 0;
    DWORD timeout_ms = 10000;  // per registration asked (scaled)
};
enum class PairResult { paired, refused, no_answer };
// Asks each process registered for pairing requests in turn until one answers: a
// satisfying positive answer records the pairing (with the COM port, when given) and
// gives paired; a negative or wrong one refused; nobody answering no_answer.
PairResult pair(std::uint64_t address, const std::string& name, ULONG class_of_device,
                const Pairing& how, std::optional<std::string> port = std::nullopt);

// Connects from `from` to the service `service_class` of the first present radio: the
// stream, or -1 with errno (ENETDOWN without a radio, ECONNREFUSED without the service).
int connect_to_host(std::uint64_t from, const GUID& service_class, DWORD timeout_ms = 10000);

// ---- Serving a device's channel or a serial port -------------------------------------------
// Accepts connections on one listening socket on its own thread and hands each to
// `connected` (on that thread), one at a time: while one is held (until `connected`'s
// descriptor is given back with release() or the server goes), further connections are
// refused. Destroying the server stops the thread and closes the held connection.
class StreamServer {
public:
    using Connected = std::function<void(int fd)>;  // the server keeps the descriptor
    // An RFCOMM channel of a device.
    static std::unique_ptr<StreamServer> rfcomm(std::uint64_t address, int channel,
                                                Connected connected);
    // A serial port: puts the entry on the bus (io serial) with its channel. Throws as
    // Device does.
    static std::unique_ptr<StreamServer> serial(DeviceEntry entry, Connected connected);
    ~StreamServer();
    StreamServer(const StreamServer&) = delete;
    StreamServer& operator=(const StreamServer&) = delete;

    // Closes the held connection (the host sees it end); the next may come.
    void release();
    // Waits (timeout_ms, scaled) until no connection is held; false on time-out.
    bool wait_free(DWORD timeout_ms);
    // The serial port's device (null for a channel).
    Device* device() { return device_.get(); }

    struct State;

private:
    StreamServer() = default;
    std::unique_ptr<Device> device_;
    std::shared_ptr<State> state_;
};

}  // namespace sim::devicebus
