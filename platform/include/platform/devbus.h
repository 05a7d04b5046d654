// The device bus: the machine's devices as entries under the machine root, read by the HID,
// SetupAPI and notification calls and written by simulators (sim/devicebus). See
// platform/devices/README.md for the layout and the presence rules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace plat::devbus {

// How the device's I/O is served (by the simulator holding the entry).
enum class IoKind {
    none,    // no I/O: properties only
    hid,     // HID reports
    winusb,  // USB bulk pipes
    radio,   // a Bluetooth radio
};

// Status of a present device node unless the entry says otherwise: DN_DRIVER_LOADED |
// DN_STARTED | DN_DISABLEABLE | DN_REMOVABLE | DN_NT_ENUMERATOR | DN_NT_DRIVER.
inline constexpr ULONG kDefaultStatus = 0x0180600A;

// One device node with (at most) one device interface. Text is UTF-8.
struct DeviceEntry {
    // Device node.
    std::string instance_id;  // "USB\VID_05E0&PID_1300\S123"; the entry's key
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

    IoKind io = IoKind::none;

    bool operator==(const DeviceEntry&) const = default;
};

// Limits an entry must keep.
inline constexpr std::size_t kMaxInstanceId = 199;  // characters, as device ids
inline constexpr std::size_t kMaxInterfacePath = 1023;
inline constexpr std::size_t kMaxUsbString = 126;  // UTF-16 units of a USB string
inline constexpr std::size_t kMaxPropertyText = 255;
inline constexpr std::size_t kMaxIds = 32;  // hardware or compatible ids
inline constexpr std::size_t kMaxEntryFile = 64 * 1024;

// Empty when the entry may go on the bus, else what is wrong with it.
std::string validate(const DeviceEntry& entry);

// Enumerators whose interface paths ("\\?\<enumerator>#...") CreateFile hands to the bus.
inline constexpr std::string_view kEnumerators[] = {"hid", "usb", "bthenum", "bth", "root", "swd"};

// ---- Files -----------------------------------------------------------------------------
// The bus folder, created on first use.
std::filesystem::path folder();
// The entry file of an instance id (case-insensitive: "USB\VID_1&PID_2\x" and
// "usb\vid_1&pid_2\X" are one device).
std::string file_name(std::string_view instance_id);
inline constexpr std::string_view kEntrySuffix = ".dev";
inline constexpr std::string_view kBusLock = ".bus.lock";  // held by writers while they write
inline constexpr std::string_view kSequence = ".bus.seq";  // last arrival number

// What the bus keeps beside an entry.
struct Stamp {
    std::uint64_t arrival = 0;   // bus-wide number of the device's latest arrival
    std::uint64_t arrivals = 0;  // how often this device node has arrived (1 or more)
    std::int64_t owner_pid = 0;  // the process serving it; 0 when it is not present
    bool operator==(const Stamp&) const = default;
};

// The file's contents.
std::string encode(const DeviceEntry& entry, const Stamp& stamp);
struct Decoded {
    DeviceEntry entry;
    Stamp stamp;
};
// Nullopt for text that is not a valid entry.
std::optional<Decoded> decode(std::string_view text);

// ---- Reading ---------------------------------------------------------------------------
struct BusEntry {
    std::string file;  // file name in the bus folder
    DeviceEntry entry;
    Stamp stamp;
    bool present = false;  // a live simulator holds it
};
// Every valid entry, in arrival order.
std::vector<BusEntry> read_all();
// The entry of one file; nullopt when it is missing or not valid.
std::optional<BusEntry> read_file(const std::string& file);

}  // namespace plat::devbus
