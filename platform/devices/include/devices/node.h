// A device node as every device backend describes it: the properties that the SetupAPI,
// configuration-manager and HID calls hand out, whatever system the device lives on.
// Internal to the platform layer and the simulators; product code sees only the
// Windows-named calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace plat::devices {

// The kind of I/O the node's interface serves.
enum class IoKind {
    none,    // no I/O: properties only
    hid,     // HID reports
    winusb,  // USB bulk pipes
    radio,   // a Bluetooth radio
    serial,  // a serial port's byte stream
};

// A bulk, interrupt or isochronous pipe of a WinUSB interface, as its endpoint descriptor
// gives it.
struct UsbPipe {
    std::uint8_t id = 0;    // the endpoint address: bit 0x80 for IN, 1 to 15 the number
    std::uint8_t type = 2;  // USBD_PIPE_TYPE: 1 isochronous, 2 bulk, 3 interrupt
    std::uint16_t maximum_packet_size = 512;
    std::uint8_t interval = 0;
    bool operator==(const UsbPipe&) const = default;
};

// Status of a present device node unless the entry says otherwise: DN_DRIVER_LOADED |
// DN_STARTED | DN_DISABLEABLE | DN_REMOVABLE | DN_NT_ENUMERATOR | DN_NT_DRIVER.
inline constexpr ULONG kDefaultStatus = 0x0180600A;

// One device node with (at most) one device interface. Text is UTF-8.
struct DeviceEntry {
    // Device node.
    std::string instance_id;  // "USB\VID_05E0&PID_1300\S123"
    GUID setup_class{};       // e.g. GUID_DEVCLASS_HIDCLASS
    std::vector<std::string> hardware_ids;
    std::vector<std::string> compatible_ids;
    std::optional<std::string> description;    // SPDRP_DEVICEDESC
    std::optional<std::string> friendly_name;  // SPDRP_FRIENDLYNAME
    std::optional<std::string> mfg;            // SPDRP_MFG
    ULONG status = kDefaultStatus;
    ULONG problem = 0;

    // Device interface (interface_class GUID_NULL: none).
    GUID interface_class{};
    std::string interface_path;  // "\\?\hid#vid_05e0&pid_1300#...#{4d1e55b2-...}"

    // USB identity and strings (HidD_Get...String; indexes 1 to 3 default to these).
    USHORT vendor_id = 0;
    USHORT product_id = 0;
    USHORT version = 0;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::optional<std::string> serial_number;
    std::map<ULONG, std::string> indexed_strings;

    // HID top-level collection; report lengths count the report id byte.
    USHORT usage_page = 0;
    USHORT usage = 0;
    USHORT input_report_length = 0;
    USHORT output_report_length = 0;
    USHORT feature_report_length = 0;
    // bInterval of the interrupt IN endpoint, in milliseconds (full speed); 0 when the
    // descriptor gives none, which a host polls every millisecond.
    std::uint8_t input_interval = 0;

    // WinUSB interface: its number and its pipes in endpoint order.
    std::uint8_t interface_number = 0;
    std::vector<UsbPipe> pipes;

    IoKind io = IoKind::none;

    // Bluetooth: the address of a radio or remote device and its class of device (its
    // name is the friendly name).
    std::uint64_t bt_address = 0;
    ULONG bt_class = 0;

    // Serial port: its name ("COM7") and the bus-reported description
    // (DEVPKEY_Device_BusReportedDeviceDesc).
    std::optional<std::string> port_name;
    std::optional<std::string> bus_description;

    bool operator==(const DeviceEntry&) const = default;
};

// Enumerators whose interface paths ("\\?\<enumerator>#...") CreateFile hands to the
// device area.
inline constexpr std::string_view kEnumerators[] = {"hid", "usb", "bthenum", "bth", "root", "swd"};

// What the machine knows of a node's comings and goings.
struct NodeState {
    bool present = false;        // the device is there now
    std::uint64_t arrival = 0;   // machine-wide number of its latest arrival (enumeration order)
    std::uint64_t arrivals = 0;  // how often this node has arrived (1 or more)
    bool operator==(const NodeState&) const = default;
};

// A node as a backend lists it. The key names the node within its backend for good
// (present or not); a handle remembers key and arrival, so a device that went and came
// back is a new arrival that old handles do not reach.
struct Node {
    std::string key;
    DeviceEntry entry;
    NodeState state;
};

// ASCII case-insensitive equality (paths and instance ids).
bool iequals_ascii(std::string_view a, std::string_view b);

// n of a port name "COMn" (any case, n 1-255 without leading zeros), else 0.
int com_port_number(std::string_view name);

}  // namespace plat::devices
