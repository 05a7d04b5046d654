// Device bus entries: validation, the entry file format and reading entries with their
// presence.
//
// An entry file holds one "name=value" line per field after the line "vxdev 1"; values
// are UTF-8 with '%', control characters and DEL written as %XX. A device is present
// while the file is flock()ed by the process serving it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "../../boundary/boundary.h"
#include "bus_internal.h"
#include "platform/base.h"
#include "platform/oleauto.h"
#include "platform/text.h"

namespace plat::devbus {

namespace fs = std::filesystem;
using plat::devices::iequals_ascii;
using plat::devices::kEnumerators;

namespace {

constexpr std::string_view kHeader = "vxdev 1";
constexpr std::size_t kMaxFileName = 250;
constexpr ULONG kMaxStringIndex = 255;

char lower_ascii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char upper_ascii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool printable_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

bool valid_utf8(std::string_view s) {
    return plat::to_utf8(plat::to_utf16(s)) == s;
}

// Text of a property or USB string: valid UTF-8 without NUL.
std::string check_text(std::string_view what, std::string_view s, std::size_t max_units,
                       bool utf16_units) {
    if (s.find('\0') != std::string_view::npos) return std::string(what) + " holds a NUL";
    if (!valid_utf8(s)) return std::string(what) + " is not UTF-8";
    std::size_t units = utf16_units ? plat::to_utf16(s).size() : s.size();
    if (units > max_units) return std::string(what) + " is too long";
    return {};
}

std::string check_ids(std::string_view what, const std::vector<std::string>& ids) {
    if (ids.size() > kMaxIds) return std::string("too many ") + std::string(what);
    for (auto& id : ids) {
        if (id.empty() || id.size() > kMaxInstanceId || !printable_ascii(id))
            return "bad " + std::string(what) + " \"" + id + "\"";
    }
    return {};
}

// ---- Encoding ------------------------------------------------------------------

void put_escaped(std::string& out, std::string_view value) {
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : value) {
        if (c < 0x20 || c == 0x7F || c == '%') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
}

void put(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += '=';
    put_escaped(out, value);
    out += '\n';
}

std::string hex(std::uint64_t v, int width) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
    std::string s(buf, r.ptr);
    if (static_cast<int>(s.size()) < width) s.insert(0, width - s.size(), '0');
    return s;
}

std::string guid_text(const GUID& g) {
    std::string s = plat::guid_to_string(g);
    for (auto& c : s) c = lower_ascii(c);
    return s;
}

const char* io_name(IoKind k) {
    switch (k) {
        case IoKind::hid:
            return "hid";
        case IoKind::winusb:
            return "winusb";
        case IoKind::radio:
            return "radio";
        case IoKind::serial:
            return "serial";
        case IoKind::none:
            break;
    }
    return "none";
}

// ---- Decoding ------------------------------------------------------------------

std::optional<std::string> unescape(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        char c = v[i];
        if (c != '%') {
            out += c;
            continue;
        }
        unsigned value = 0;
        if (i + 2 >= v.size()) return std::nullopt;
        auto r = std::from_chars(v.data() + i + 1, v.data() + i + 3, value, 16);
        if (r.ec != std::errc() || r.ptr != v.data() + i + 3) return std::nullopt;
        out += static_cast<char>(value);
        i += 2;
    }
    return out;
}

template <class T>
bool parse_number(std::string_view s, T& out, int base) {
    if (s.empty()) return false;
    std::uint64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(v);
    return true;
}

bool parse_field(Decoded& d, std::string_view name, const std::string& value) {
    DeviceEntry& e = d.entry;
    if (name == "instance") return e.instance_id = value, true;
    if (name == "setup_class" || name == "interface_class") {
        auto g = plat::parse_guid(std::string_view(value));
        if (!g) return false;
        (name == "setup_class" ? e.setup_class : e.interface_class) = *g;
        return true;
    }
    if (name == "hardware_id") return e.hardware_ids.push_back(value), true;
    if (name == "compatible_id") return e.compatible_ids.push_back(value), true;
    if (name == "description") return e.description = value, true;
    if (name == "friendly_name") return e.friendly_name = value, true;
    if (name == "mfg") return e.mfg = value, true;
    if (name == "status") return parse_number(value, e.status, 16);
    if (name == "problem") return parse_number(value, e.problem, 16);
    if (name == "path") return e.interface_path = value, true;
    if (name == "vid") return parse_number(value, e.vendor_id, 16);
    if (name == "pid") return parse_number(value, e.product_id, 16);
    if (name == "version") return parse_number(value, e.version, 16);
    if (name == "manufacturer") return e.manufacturer = value, true;
    if (name == "product") return e.product = value, true;
    if (name == "serial_number") return e.serial_number = value, true;
    if (name == "string") {
        auto colon = value.find(':');
        ULONG index = 0;
        if (colon == std::string::npos ||
            !parse_number(std::string_view(value).substr(0, colon), index, 10))
            return false;
        return e.indexed_strings.insert_or_assign(index, value.substr(colon + 1)), true;
    }
    if (name == "usage_page") return parse_number(value, e.usage_page, 16);
    if (name == "usage") return parse_number(value, e.usage, 16);
    if (name == "input_report_length") return parse_number(value, e.input_report_length, 10);
    if (name == "output_report_length") return parse_number(value, e.output_report_length, 10);
    if (name == "feature_report_length") return parse_number(value, e.feature_report_length, 10);
    if (name == "interface_number") return parse_number(value, e.interface_number, 10);
    if (name == "input_interval") return parse_number(value, e.input_interval, 10);
    if (name == "pipe") {
        // id (hex), type, maximum packet size, interval
        devices::UsbPipe pipe;
        std::string_view v(value);
        std::string_view parts[4];
        for (int i = 0; i < 4; ++i) {
            auto comma = v.find(',');
            if ((i < 3) != (comma != std::string_view::npos)) return false;
            parts[i] = v.substr(0, comma);
            v = i < 3 ? v.substr(comma + 1) : std::string_view{};
        }
        if (!parse_number(parts[0], pipe.id, 16) || !parse_number(parts[1], pipe.type, 10) ||
            !parse_number(parts[2], pipe.maximum_packet_size, 10) ||
            !parse_number(parts[3], pipe.interval, 10))
            return false;
        return e.pipes.push_back(pipe), true;
    }
    if (name == "io") {
        for (IoKind k :
             {IoKind::none, IoKind::hid, IoKind::winusb, IoKind::radio, IoKind::serial}) {
            if (value == io_name(k)) return e.io = k, true;
        }
        return false;
    }
    if (name == "bt_address") return parse_number(value, e.bt_address, 16);
    if (name == "bt_class") return parse_number(value, e.bt_class, 16);
    if (name == "port_name") return e.port_name = value, true;
    if (name == "bus_description") return e.bus_description = value, true;
    if (name == "arrival") return parse_number(value, d.stamp.arrival, 10);
    if (name == "arrivals") return parse_number(value, d.stamp.arrivals, 10);
    if (name == "channel") {
        if (!valid_channel_name(value)) return false;
        return d.stamp.channel = value, true;
    }
    if (name == "owner") {
        std::uint32_t pid = 0;
        if (!parse_number(value, pid, 10)) return false;
        d.stamp.owner_pid = pid;
        return true;
    }
    return true;  // a field of a later format version
}

}  // namespace

std::string validate(const DeviceEntry& e) {
    if (e.instance_id.empty() || e.instance_id.size() > kMaxInstanceId ||
        !printable_ascii(e.instance_id) || e.instance_id.find(',') != std::string::npos)
        return "bad instance id \"" + e.instance_id + "\"";
    if (file_name(e.instance_id).size() > kMaxFileName) return "instance id too long for a file";
    if (auto err = check_ids("hardware id", e.hardware_ids); !err.empty()) return err;
    if (auto err = check_ids("compatible id", e.compatible_ids); !err.empty()) return err;
    const std::pair<const char*, const std::optional<std::string>*> properties[] = {
        {"description", &e.description},
        {"friendly name", &e.friendly_name},
        {"manufacturer name", &e.mfg},
        {"bus-reported description", &e.bus_description}};
    for (auto [what, value] : properties) {
        if (*value) {
            if (auto err = check_text(what, **value, kMaxPropertyText, false); !err.empty())
                return err;
        }
    }
    if (e.interface_class == GUID_NULL) {
        if (!e.interface_path.empty()) return "an interface path without an interface class";
        if (e.io != IoKind::none) return "I/O without a device interface";
    } else {
        const std::string& p = e.interface_path;
        if (p.size() > kMaxInterfacePath || !printable_ascii(p) || p.rfind("\\\\?\\", 0) != 0)
            return "bad interface path \"" + p + "\"";
        auto hash = p.find('#', 4);
        bool known = false;
        for (auto en : kEnumerators) {
            if (hash != std::string::npos && iequals_ascii(p.substr(4, hash - 4), en)) known = true;
        }
        if (!known) return "interface path of an unknown enumerator \"" + p + "\"";
    }
    const std::pair<const char*, const std::optional<std::string>*> strings[] = {
        {"manufacturer string", &e.manufacturer},
        {"product string", &e.product},
        {"serial number", &e.serial_number}};
    for (auto [what, value] : strings) {
        if (*value) {
            if (auto err = check_text(what, **value, kMaxUsbString, true); !err.empty()) return err;
        }
    }
    if (e.pipes.size() > kMaxPipes) return "too many pipes";
    for (std::size_t i = 0; i < e.pipes.size(); ++i) {
        const auto& pipe = e.pipes[i];
        if ((pipe.id & 0x70) != 0 || (pipe.id & 0x0F) == 0 || pipe.type < 1 || pipe.type > 3)
            return "bad pipe";
        for (std::size_t j = 0; j < i; ++j) {
            if (e.pipes[j].id == pipe.id) return "two pipes with one id";
        }
    }
    for (auto& [index, text] : e.indexed_strings) {
        if (index == 0 || index > kMaxStringIndex) return "bad string index";
        if (auto err = check_text("indexed string", text, kMaxUsbString, true); !err.empty())
            return err;
    }
    if (e.bt_address > 0xFFFFFFFFFFFFull) return "Bluetooth address wider than 48 bits";
    if (e.port_name && devices::com_port_number(*e.port_name) == 0)
        return "bad port name \"" + *e.port_name + "\"";
    return {};
}

// ---- Files ---------------------------------------------------------------------

fs::path folder() {
    return plat::machine_path("devices");
}

std::string file_name(std::string_view instance_id) {
    static const char* hexdigits = "0123456789ABCDEF";
    std::string name;
    for (unsigned char raw : instance_id) {
        char c = upper_ascii(static_cast<char>(raw));
        if (c == '\\') {
            name += '#';
        } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '&' || c == '_' ||
                   c == '-' || c == '{' || c == '}' || (c == '.' && !name.empty())) {
            name += c;
        } else {
            name += '%';
            name += hexdigits[raw >> 4];
            name += hexdigits[raw & 0xF];
        }
    }
    name += kEntrySuffix;
    return name;
}

std::string encode(const DeviceEntry& e, const Stamp& stamp) {
    std::string out(kHeader);
    out += '\n';
    put(out, "instance", e.instance_id);
    put(out, "setup_class", guid_text(e.setup_class));
    for (auto& id : e.hardware_ids) put(out, "hardware_id", id);
    for (auto& id : e.compatible_ids) put(out, "compatible_id", id);
    if (e.description) put(out, "description", *e.description);
    if (e.friendly_name) put(out, "friendly_name", *e.friendly_name);
    if (e.mfg) put(out, "mfg", *e.mfg);
    put(out, "status", hex(e.status, 8));
    put(out, "problem", hex(e.problem, 8));
    put(out, "interface_class", guid_text(e.interface_class));
    put(out, "path", e.interface_path);
    put(out, "vid", hex(e.vendor_id, 4));
    put(out, "pid", hex(e.product_id, 4));
    put(out, "version", hex(e.version, 4));
    if (e.manufacturer) put(out, "manufacturer", *e.manufacturer);
    if (e.product) put(out, "product", *e.product);
    if (e.serial_number) put(out, "serial_number", *e.serial_number);
    for (auto& [index, text] : e.indexed_strings)
        put(out, "string", std::to_string(index) + ":" + text);
    put(out, "usage_page", hex(e.usage_page, 4));
    put(out, "usage", hex(e.usage, 4));
    put(out, "input_report_length", std::to_string(e.input_report_length));
    put(out, "output_report_length", std::to_string(e.output_report_length));
    put(out, "feature_report_length", std::to_string(e.feature_report_length));
    put(out, "interface_number", std::to_string(e.interface_number));
    if (e.input_interval != 0) put(out, "input_interval", std::to_string(e.input_interval));
    for (auto& pipe : e.pipes) {
        put(out, "pipe",
            hex(pipe.id, 2) + "," + std::to_string(pipe.type) + "," +
                std::to_string(pipe.maximum_packet_size) + "," + std::to_string(pipe.interval));
    }
    put(out, "io", io_name(e.io));
    if (e.bt_address != 0) put(out, "bt_address", hex(e.bt_address, 12));
    if (e.bt_class != 0) put(out, "bt_class", hex(e.bt_class, 6));
    if (e.port_name) put(out, "port_name", *e.port_name);
    if (e.bus_description) put(out, "bus_description", *e.bus_description);
    put(out, "arrival", std::to_string(stamp.arrival));
    put(out, "arrivals", std::to_string(stamp.arrivals));
    put(out, "owner", std::to_string(stamp.owner_pid));
    if (!stamp.channel.empty()) put(out, "channel", stamp.channel);
    return out;
}

std::optional<Decoded> decode(std::string_view text) {
    if (text.size() > kMaxEntryFile) return std::nullopt;
    auto nl = text.find('\n');
    if (nl == std::string_view::npos || text.substr(0, nl) != kHeader) return std::nullopt;
    Decoded d;
    std::size_t pos = nl + 1;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string_view::npos) return std::nullopt;  // cut short
        auto line = text.substr(pos, end - pos);
        pos = end + 1;
        auto eq = line.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        auto value = unescape(line.substr(eq + 1));
        if (!value || !parse_field(d, line.substr(0, eq), *value)) return std::nullopt;
    }
    if (!validate(d.entry).empty() || d.stamp.arrivals == 0) return std::nullopt;
    return d;
}

// The lock is its owner's alone (flock needs no more than read access): no other user
// can hold it, and a wait for another process of the owner is bounded.
BusLock::BusLock() {
    fs::path p = folder() / std::string(kBusLock);
    plat::local::Fd fd = plat::boundary::open_lock(p);
    if (!fd) throw std::system_error(errno, std::generic_category(), "device bus lock");
    if (!plat::boundary::lock_within(fd.get(), LOCK_EX, plat::boundary::kLockWaitMs))
        throw std::system_error(errno, std::generic_category(), "device bus lock");
    fd_ = fd.release();
}

BusLock::~BusLock() {
    ::close(fd_);
}

// ---- Reading -------------------------------------------------------------------

OpenEntry::~OpenEntry() {
    if (fd_ >= 0) ::close(fd_);
}

bool OpenEntry::held() const {
    if (::flock(fd_, LOCK_SH | LOCK_NB) == 0) {
        ::flock(fd_, LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

bool is_entry_file(std::string_view name) {
    return !name.empty() && name[0] != '.' && name.size() > kEntrySuffix.size() &&
           name.substr(name.size() - kEntrySuffix.size()) == kEntrySuffix &&
           name.find('/') == std::string_view::npos;
}

namespace {

std::optional<OpenEntry> open_entry_in(const fs::path& dir, const std::string& file) {
    if (!is_entry_file(file)) return std::nullopt;
    fs::path p = dir / file;
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kMaxEntryFile) {
        ::close(fd);
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    auto decoded = decode(text);
    if (!decoded || file_name(decoded->entry.instance_id) != file) {
        ::close(fd);
        return std::nullopt;
    }
    return OpenEntry(fd, std::move(*decoded));
}

std::optional<BusEntry> read_file_in(const fs::path& dir, const std::string& file) {
    auto open = open_entry_in(dir, file);
    if (!open) return std::nullopt;
    BusEntry b;
    b.file = file;
    b.present = open->held();
    Decoded d = open->take();
    b.entry = std::move(d.entry);
    b.stamp = std::move(d.stamp);
    return b;
}

}  // namespace

std::optional<OpenEntry> open_entry(const std::string& file) {
    return open_entry_in(folder(), file);
}

std::optional<BusEntry> read_file(const std::string& file) {
    return read_file_in(folder(), file);
}

std::vector<BusEntry> read_all() {
    std::vector<BusEntry> all;
    std::error_code ec;
    const fs::path dir = folder();
    for (auto& item : fs::directory_iterator(dir, ec)) {
        std::string name = item.path().filename().string();
        if (!is_entry_file(name)) continue;
        if (auto b = read_file_in(dir, name)) all.push_back(std::move(*b));
    }
    std::sort(all.begin(), all.end(), [](const BusEntry& a, const BusEntry& b) {
        return a.stamp.arrival != b.stamp.arrival ? a.stamp.arrival < b.stamp.arrival
                                                  : a.file < b.file;
    });
    return all;
}

}  // namespace plat::devbus
