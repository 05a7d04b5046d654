// The simulator side of the device bus: put devices on the bus, change and take them off.
// A device is present while its Device object lives in a running process; when the object
// goes (or the process dies) every process registered for notifications sees its removal,
// and the machine keeps it as a device node that is not present.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/devbus.h"

namespace sim::devicebus {

using plat::devices::DeviceEntry;

// A USB HID device as the HID class driver shows it.
struct HidInfo {
    USHORT vendor_id = 0;
    USHORT product_id = 0;
    USHORT version = 0x0100;
    USHORT usage_page = 0;
    USHORT usage = 0;
    USHORT input_report_length = 0;
    USHORT output_report_length = 0;
    USHORT feature_report_length = 0;
    // bInterval of the interrupt IN endpoint in milliseconds; 0: none given (1 ms).
    std::uint8_t input_interval = 0;
    std::optional<std::string> serial_number;
    std::optional<std::string> product;
    std::optional<std::string> manufacturer;
    std::map<ULONG, std::string> indexed_strings;
    // Interface number of a composite device ("&MI_00"), or -1 for none.
    int interface_number = -1;
    // Overrides of the derived instance id and interface path.
    std::optional<std::string> instance_id;
    std::optional<std::string> interface_path;
};

// The entry of a HID device: instance "USB\VID_vvvv&PID_pppp[&MI_nn]\<serial or unique>",
// setup class HIDClass, hardware ids "USB\VID_vvvv&PID_pppp&REV_rrrr" and
// "USB\VID_vvvv&PID_pppp", description "USB Input Device", the HID interface class and a
// path "\\?\hid#vid_vvvv&pid_pppp[&mi_nn]#7&<hash>&0&0000#{4d1e55b2-...}". On a Device
// alone it has properties only; HidDeviceServer (hid_server.h) serves its reports.
DeviceEntry hid_device(const HidInfo& info);

// A WinUSB interface of a USB device.
struct WinUsbInfo {
    USHORT vendor_id = 0;
    USHORT product_id = 0;
    USHORT version = 0x0100;
    std::optional<std::string> serial_number;  // string descriptor 3
    std::optional<std::string> product;
    std::optional<std::string> manufacturer;
    std::map<ULONG, std::string> indexed_strings;
    unsigned interface_number = 0;
    GUID interface_class{};  // the device's own WinUSB interface class
    std::vector<plat::devices::UsbPipe> pipes;
    // Overrides of the derived instance id and interface path.
    std::optional<std::string> instance_id;
    std::optional<std::string> interface_path;
};

// The entry of a WinUSB interface: instance "USB\VID_vvvv&PID_pppp&MI_nn\7&<hash>&0&<n>",
// setup class USB, description "WinUsb Device", the given interface class and a path
// "\\?\usb#vid_vvvv&pid_pppp&mi_nn#7&<hash>&0&0000#{class}", io winusb with the pipes.
// PipeDeviceServer (pipe_server.h) serves its pipes.
DeviceEntry winusb_device(const WinUsbInfo& info);

// A device this process serves. Not thread-safe; move-only.
class Device {
public:
    // Puts the entry on the bus. channel names the socket in the bus folder that serves
    // the device's I/O (plat::devbus::new_channel_name()), empty for none. Throws
    // std::invalid_argument for an entry or channel that is not valid,
    // std::system_error with errc::device_or_resource_busy when another live device has
    // the same instance id or interface path, and for I/O failures.
    explicit Device(DeviceEntry entry, std::string channel = {});
    Device(Device&& other) noexcept;
    Device& operator=(Device&& other) noexcept;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    // Takes the device off the bus.
    ~Device();

    // Changes the entry in place (no notification). The instance id, the interface class
    // and the interface path stay; throws std::invalid_argument when they differ.
    void update(DeviceEntry entry);
    // Takes the device off the bus; a no-op when it is off already.
    void remove() noexcept;

    bool present() const { return fd_ >= 0; }
    const DeviceEntry& entry() const { return entry_; }
    const std::string& path() const { return entry_.interface_path; }
    std::uint64_t arrival() const { return stamp_.arrival; }

private:
    DeviceEntry entry_;
    plat::devbus::Stamp stamp_;
    int fd_ = -1;  // the entry file, locked while the device is present
};

// Device installation shown as pending while the object lives: CMP_WaitNoPendingInstallEvents
// answers WAIT_TIMEOUT for the next `polls` polls (in every process of the machine root),
// or until the object goes when polls is nullopt. Move-only; throws std::system_error for
// I/O failures and std::invalid_argument for more polls than a mark holds.
class InstallPending {
public:
    explicit InstallPending(std::optional<std::uint32_t> polls = std::nullopt);
    InstallPending(InstallPending&& other) noexcept;
    InstallPending& operator=(InstallPending&& other) noexcept;
    InstallPending(const InstallPending&) = delete;
    InstallPending& operator=(const InstallPending&) = delete;
    ~InstallPending();

    // Polls still to be answered "pending"; nullopt while a mark without a count holds.
    std::optional<std::uint32_t> remaining() const;
    // Installation is no longer pending because of this object; a no-op when released.
    void release() noexcept;

private:
    std::string file_;
    int fd_ = -1;  // the mark file, locked while the mark lasts
};

// Deletes the device node of a device that is not present. False when it is present or
// unknown.
bool forget(std::string_view instance_id);

}  // namespace sim::devicebus
