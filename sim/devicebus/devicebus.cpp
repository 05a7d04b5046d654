// Putting devices on the bus and taking them off.
//
// Writers serialise on the bus lock file. An entry is written to a temporary file, locked
// (for a present device) and renamed into place, so readers only ever see whole entries
// and never an unlocked file of a present device. Taking a device off writes the same
// entry unlocked (the device node stays known, not present) and then drops the lock.
// The socket of a device's I/O belongs to its server; one that a crashed server left
// behind is deleted when the node comes back or is forgotten.
#include "devicebus/devicebus.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "platform/oleauto.h"
#include "platform/setupapi.h"

namespace sim::devicebus {

namespace fs = std::filesystem;
namespace bus = plat::devbus;

namespace {

[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

using BusLock = bus::BusLock;

// Writes text to a new file of the bus folder and returns its name and descriptor,
// locked exclusively when lock is set.
std::pair<std::string, int> write_temp(const std::string& text, bool lock) {
    static std::atomic<unsigned> counter{0};
    std::string name = ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    fs::path p = bus::folder() / name;
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw_errno("device bus entry");
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(p.c_str());
        throw std::system_error(err, std::generic_category(), "device bus entry");
    };
    for (std::size_t done = 0; done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail(n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    if (lock && ::flock(fd, LOCK_EX | LOCK_NB) != 0) fail(errno);
    return {name, fd};
}

void put_in_place(const std::string& temp, const std::string& file, int fd) {
    fs::path dir = bus::folder();
    if (::rename((dir / temp).c_str(), (dir / file).c_str()) != 0) {
        int err = errno;
        if (fd >= 0) ::close(fd);
        ::unlink((dir / temp).c_str());
        throw std::system_error(err, std::generic_category(), "device bus entry");
    }
}

// The next arrival number: above the last one handed out and above every entry's.
std::uint64_t next_arrival(const std::vector<bus::BusEntry>& all) {
    fs::path p = bus::folder() / std::string(bus::kSequence);
    std::uint64_t last = 0;
    {
        std::ifstream in(p);
        std::string text;
        in >> text;
        std::from_chars(text.data(), text.data() + text.size(), last);
    }
    for (auto& b : all) last = std::max(last, b.stamp.arrival);
    ++last;
    auto [temp, fd] = write_temp(std::to_string(last) + "\n", false);
    ::close(fd);
    if (::rename((bus::folder() / temp).c_str(), p.c_str()) != 0) throw_errno("device bus");
    return last;
}

std::uint32_t fnv1a(std::string_view s) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : s) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

std::string hex(unsigned v, int width, bool upper) {
    char buf[16];
    std::snprintf(buf, sizeof buf, upper ? "%0*X" : "%0*x", width, v);
    return buf;
}

std::string lower(std::string s) {
    for (auto& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return s;
}

bool usable_in_instance_id(const std::string& s) {
    if (s.empty() || s.size() > 64) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
            return false;
    }
    return true;
}

}  // namespace

DeviceEntry hid_device(const HidInfo& info) {
    DeviceEntry e;
    std::string ids =
        "VID_" + hex(info.vendor_id, 4, true) + "&PID_" + hex(info.product_id, 4, true);
    std::string mi;
    if (info.interface_number >= 0)
        mi = "&MI_" + hex(static_cast<unsigned>(info.interface_number), 2, true);
    if (info.instance_id) {
        e.instance_id = *info.instance_id;
    } else if (mi.empty() && info.serial_number && usable_in_instance_id(*info.serial_number)) {
        e.instance_id = "USB\\" + ids + "\\" + *info.serial_number;
    } else {
        // Devices without a usable serial number get a unique instance per process.
        static std::atomic<unsigned> counter{0};
        unsigned n = ++counter;
        std::string seed = ids + mi + std::to_string(::getpid()) + "/" + std::to_string(n) +
                           info.serial_number.value_or("");
        e.instance_id = "USB\\" + ids + mi + "\\6&" + hex(fnv1a(seed), 8, true) + "&0&" +
                        hex(n & 0xFFFF, 4, true);
    }
    e.setup_class = GUID_DEVCLASS_HIDCLASS;
    e.hardware_ids = {"USB\\" + ids + "&REV_" + hex(info.version, 4, true) + mi,
                      "USB\\" + ids + mi};
    e.compatible_ids = {"USB\\Class_03&SubClass_00&Prot_00", "USB\\Class_03&SubClass_00",
                        "USB\\Class_03"};
    e.description = "USB Input Device";
    e.mfg = "(Standard system devices)";
    e.interface_class = GUID_DEVINTERFACE_HID;
    e.interface_path = info.interface_path.value_or(
        "\\\\?\\hid#" + lower(ids + mi) + "#7&" + hex(fnv1a(lower(e.instance_id)), 8, false) +
        "&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}");
    e.vendor_id = info.vendor_id;
    e.product_id = info.product_id;
    e.version = info.version;
    e.manufacturer = info.manufacturer;
    e.product = info.product;
    e.serial_number = info.serial_number;
    e.indexed_strings = info.indexed_strings;
    e.usage_page = info.usage_page;
    e.usage = info.usage;
    e.input_report_length = info.input_report_length;
    e.output_report_length = info.output_report_length;
    e.feature_report_length = info.feature_report_length;
    e.input_interval = info.input_interval;
    e.io = bus::IoKind::hid;
    return e;
}

DeviceEntry winusb_device(const WinUsbInfo& info) {
    DeviceEntry e;
    std::string ids =
        "VID_" + hex(info.vendor_id, 4, true) + "&PID_" + hex(info.product_id, 4, true);
    std::string mi = "&MI_" + hex(info.interface_number, 2, true);
    if (info.instance_id) {
        e.instance_id = *info.instance_id;
    } else {
        static std::atomic<unsigned> counter{0};
        unsigned n = ++counter;
        std::string seed = ids + mi + std::to_string(::getpid()) + "/" + std::to_string(n) +
                           info.serial_number.value_or("");
        e.instance_id = "USB\\" + ids + mi + "\\7&" + hex(fnv1a(seed), 8, true) + "&0&" +
                        hex(n & 0xFFFF, 4, true);
    }
    e.setup_class = GUID_DEVCLASS_USB;
    e.hardware_ids = {"USB\\" + ids + "&REV_" + hex(info.version, 4, true) + mi,
                      "USB\\" + ids + mi};
    e.compatible_ids = {"USB\\Class_FF&SubClass_00&Prot_00", "USB\\Class_FF&SubClass_00",
                        "USB\\Class_FF"};
    e.description = "WinUsb Device";
    e.mfg = "WinUsb Device";
    e.interface_class = info.interface_class;
    e.interface_path = info.interface_path.value_or(
        "\\\\?\\usb#" + lower(ids + mi) + "#7&" + hex(fnv1a(lower(e.instance_id)), 8, false) +
        "&0&0000#" + lower(plat::guid_to_string(info.interface_class)));
    e.vendor_id = info.vendor_id;
    e.product_id = info.product_id;
    e.version = info.version;
    e.manufacturer = info.manufacturer;
    e.product = info.product;
    e.serial_number = info.serial_number;
    e.indexed_strings = info.indexed_strings;
    e.interface_number = static_cast<std::uint8_t>(info.interface_number);
    e.pipes = info.pipes;
    e.io = bus::IoKind::winusb;
    return e;
}

Device::Device(DeviceEntry entry, std::string channel) : entry_(std::move(entry)) {
    if (auto err = bus::validate(entry_); !err.empty()) throw std::invalid_argument(err);
    if (!channel.empty() && !bus::valid_channel_name(channel))
        throw std::invalid_argument("bad channel name \"" + channel + "\"");
    BusLock lock;
    std::string file = bus::file_name(entry_.instance_id);
    auto all = bus::read_all();
    std::uint64_t arrivals = 0;
    std::string stale;
    for (auto& b : all) {
        if (b.file == file) {
            arrivals = b.stamp.arrivals;  // the device node is known
            if (!b.present) stale = b.stamp.channel;
        }
        if (!b.present) continue;
        if (b.file == file ||
            (!entry_.interface_path.empty() &&
             plat::devices::iequals_ascii(b.entry.interface_path, entry_.interface_path)))
            throw std::system_error(std::make_error_code(std::errc::device_or_resource_busy),
                                    "device already on the bus: " + entry_.instance_id);
    }
    if (!stale.empty() && stale != channel) ::unlink((bus::folder() / stale).c_str());
    stamp_ = {next_arrival(all), arrivals + 1, ::getpid(), std::move(channel)};
    auto [temp, fd] = write_temp(bus::encode(entry_, stamp_), true);
    put_in_place(temp, file, fd);
    fd_ = fd;
}

Device::Device(Device&& other) noexcept
    : entry_(std::move(other.entry_)), stamp_(other.stamp_), fd_(other.fd_) {
    other.fd_ = -1;
}

Device& Device::operator=(Device&& other) noexcept {
    if (this != &other) {
        remove();
        entry_ = std::move(other.entry_);
        stamp_ = other.stamp_;
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

Device::~Device() {
    remove();
}

void Device::update(DeviceEntry entry) {
    if (auto err = bus::validate(entry); !err.empty()) throw std::invalid_argument(err);
    if (bus::file_name(entry.instance_id) != bus::file_name(entry_.instance_id) ||
        entry.interface_class != entry_.interface_class ||
        !plat::devices::iequals_ascii(entry.interface_path, entry_.interface_path))
        throw std::invalid_argument("a device keeps its instance id and interface");
    if (fd_ < 0) throw std::system_error(std::make_error_code(std::errc::no_such_device));
    BusLock lock;
    auto [temp, fd] = write_temp(bus::encode(entry, stamp_), true);
    put_in_place(temp, bus::file_name(entry.instance_id), fd);
    ::close(fd_);
    fd_ = fd;
    entry_ = std::move(entry);
}

void Device::remove() noexcept {
    if (fd_ < 0) return;
    try {
        BusLock lock;
        auto [temp, fd] =
            write_temp(bus::encode(entry_, {stamp_.arrival, stamp_.arrivals, 0, {}}), false);
        ::close(fd);
        put_in_place(temp, bus::file_name(entry_.instance_id), -1);
    } catch (...) {
        // Dropping the lock below still takes the device off the bus.
    }
    ::close(fd_);
    fd_ = -1;
}

InstallPending::InstallPending(std::optional<std::uint32_t> polls) {
    if (polls && *polls > bus::kMaxInstallPolls)
        throw std::invalid_argument("too many polls for an install mark");
    static std::atomic<unsigned> counter{0};
    file_ = std::string(bus::kInstallMarkPrefix) + std::to_string(::getpid()) + "-" +
            std::to_string(++counter);
    BusLock lock;
    auto [temp, fd] = write_temp(bus::encode_install_mark(polls), true);
    put_in_place(temp, file_, fd);
    fd_ = fd;
}

InstallPending::InstallPending(InstallPending&& other) noexcept
    : file_(std::move(other.file_)), fd_(other.fd_) {
    other.fd_ = -1;
}

InstallPending& InstallPending::operator=(InstallPending&& other) noexcept {
    if (this != &other) {
        release();
        file_ = std::move(other.file_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

InstallPending::~InstallPending() {
    release();
}

std::optional<std::uint32_t> InstallPending::remaining() const {
    if (fd_ < 0) return 0;
    BusLock lock;
    char text[32];
    ssize_t n = ::pread(fd_, text, sizeof text, 0);
    auto mark = n > 0
                    ? bus::decode_install_mark(std::string_view(text, static_cast<std::size_t>(n)))
                    : std::nullopt;
    if (!mark) return 0;
    if (mark->hold) return std::nullopt;
    return mark->polls;
}

void InstallPending::release() noexcept {
    if (fd_ < 0) return;
    try {
        BusLock lock;
        ::unlink((bus::folder() / file_).c_str());
    } catch (...) {
        // The lock goes below: a poll then deletes the file as a leftover.
    }
    ::close(fd_);
    fd_ = -1;
}

bool forget(std::string_view instance_id) {
    BusLock lock;
    std::string file = bus::file_name(instance_id);
    auto b = bus::read_file(file);
    if (b && b->present) return false;
    if (b && !b->stamp.channel.empty()) ::unlink((bus::folder() / b->stamp.channel).c_str());
    return ::unlink((bus::folder() / file).c_str()) == 0;
}

}  // namespace sim::devicebus
