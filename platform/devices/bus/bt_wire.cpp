// Bluetooth on the device bus: RFCOMM channels, service records, pairing messages and the
// registry of paired devices (see devices/btbus.h).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

#include "../../pipes/local.h"
#include "devices/btbus.h"
#include "devices/devbus.h"
#include "platform/base.h"
#include "platform/oleauto.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace fs = std::filesystem;
using plat::local::Fd;

namespace plat::btbus {
namespace {

constexpr std::size_t BLUETOOTH_NAME_BYTES = 248;
constexpr char kHelloMagic[4] = {'V', 'X', 'R', 'F'};
constexpr std::size_t kHelloSize = 16;
constexpr DWORD kHelloWaitMs = 2000;

std::string channel_base(std::uint64_t address, int channel) {
    return "rfcomm-" + address_text(address) + "-" + std::to_string(channel);
}

std::string class_text(const GUID& g) {
    std::string s = plat::guid_to_string(g);
    std::string out;
    for (char c : s) {
        if (std::isxdigit(static_cast<unsigned char>(c)))
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::optional<GUID> class_of_text(std::string_view hex32) {
    if (hex32.size() != 32) return std::nullopt;
    std::string braced = "{" + std::string(hex32.substr(0, 8)) + "-" +
                         std::string(hex32.substr(8, 4)) + "-" + std::string(hex32.substr(12, 4)) +
                         "-" + std::string(hex32.substr(16, 4)) + "-" +
                         std::string(hex32.substr(20)) + "}";
    return plat::parse_guid(std::string_view(braced));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint64_t get_le(std::span<const std::uint8_t> m, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | m[at + i];
    return v;
}

bool write_all(int fd, const void* data, std::size_t size) {
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads exactly size bytes within timeout_ms (already scaled); false on time-out, end or
// error.
bool read_exact(int fd, void* data, std::size_t size, DWORD timeout_ms) {
    auto* p = static_cast<char*>(data);
    const std::uint64_t start = plat::local::now_ms();
    while (size > 0) {
        int r = plat::local::wait_readable(fd, plat::local::remaining_ms(start, timeout_ms));
        if (r != 1) {
            if (r == 0) errno = ETIMEDOUT;
            return false;
        }
        ssize_t n = ::recv(fd, p, size, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            if (n == 0) errno = ECONNRESET;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// ---- Registry ------------------------------------------------------------------------------
constexpr char16_t kDevicesKey[] =
    u"SYSTEM\\CurrentControlSet\\Services\\BTHPORT\\Parameters\\Devices";
constexpr char16_t kBthEnumKey[] = u"SYSTEM\\CurrentControlSet\\Enum\\BTHENUM";
constexpr char kSerialService[] = "{00001101-0000-1000-8000-00805f9b34fb}_LOCALMFG&0000";

class Key {
public:
    Key() = default;
    ~Key() {
        if (h_) RegCloseKey(h_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY* out() { return &h_; }
    HKEY get() const { return h_; }

private:
    HKEY h_ = nullptr;
};

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string serial_instance_key(std::uint64_t address) {
    const std::string addr = address_text(address);
    std::uint32_t h = 2166136261u;
    for (char c : addr) h = (h ^ static_cast<std::uint8_t>(c)) * 16777619u;
    char buf[64];
    std::snprintf(buf, sizeof buf, "8&%08x&0&%s_C00000000", h, addr.c_str());
    return buf;
}

}  // namespace

std::string address_text(std::uint64_t address) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%012llX",
                  static_cast<unsigned long long>(address & 0xFFFFFFFFFFFFull));
    return buf;
}

std::optional<std::uint64_t> parse_address(std::string_view text) {
    if (text.size() != 12) return std::nullopt;
    std::uint64_t v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v, 16);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

// ---- Channels ----------------------------------------------------------------------------------
Channel::Channel(std::uint64_t address, int number, int lock_fd)
    : address_(address), number_(number), lock_fd_(lock_fd) {}

Channel::Channel(Channel&& o) noexcept
    : address_(o.address_),
      number_(o.number_),
      lock_fd_(std::exchange(o.lock_fd_, -1)),
      listen_fd_(std::exchange(o.listen_fd_, -1)) {}

Channel& Channel::operator=(Channel&& o) noexcept {
    if (this != &o) {
        release();
        address_ = o.address_;
        number_ = o.number_;
        lock_fd_ = std::exchange(o.lock_fd_, -1);
        listen_fd_ = std::exchange(o.listen_fd_, -1);
    }
    return *this;
}

Channel::~Channel() {
    release();
}

// Records and the socket go before the lock, so that a new owner finds none of ours.
void Channel::release() noexcept {
    if (lock_fd_ < 0) return;
    const fs::path dir = devbus::folder();
    const std::string base = channel_base(address_, number_);
    const std::string prefix =
        "sdp-" + address_text(address_) + "-" + std::to_string(number_) + "-";
    std::error_code ec;
    for (auto& f : fs::directory_iterator(dir, ec)) {
        const std::string name = f.path().filename().string();
        if (name.starts_with(prefix) && name.ends_with(".rec")) fs::remove(f.path(), ec);
    }
    if (listen_fd_ >= 0) {
        ::unlink((dir / (base + ".sock")).c_str());
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
    ::close(lock_fd_);
    lock_fd_ = -1;
}

std::optional<Channel> Channel::take(std::uint64_t address, int channel) {
    if (channel < 0 || channel > kMaxChannel || address > 0xFFFFFFFFFFFFull) {
        errno = EINVAL;
        return std::nullopt;
    }
    const fs::path dir = devbus::folder();
    const int first = channel == 0 ? 1 : channel;
    const int last = channel == 0 ? kMaxChannel : channel;
    for (int c = first; c <= last; ++c) {
        Fd lock = plat::local::lock_file(dir / (channel_base(address, c) + ".lock"), true, 0600);
        if (!lock) continue;
        Channel taken(address, c, lock.release());
        // Whatever a crashed owner left of this channel goes now.
        std::error_code ec;
        const std::string prefix = "sdp-" + address_text(address) + "-" + std::to_string(c) + "-";
        for (auto& f : fs::directory_iterator(dir, ec)) {
            const std::string name = f.path().filename().string();
            if (name.starts_with(prefix)) fs::remove(f.path(), ec);
        }
        return taken;
    }
    errno = EADDRINUSE;
    return std::nullopt;
}

bool Channel::listen(int backlog) {
    if (listen_fd_ >= 0) return true;
    const fs::path path = devbus::folder() / (channel_base(address_, number_) + ".sock");
    Fd s = plat::local::listen_at(path, 0600, backlog < 1 ? 1 : backlog, SOCK_STREAM);
    if (!s) return false;
    listen_fd_ = s.release();
    return true;
}

bool Channel::publish(const GUID& service_class, std::string_view name) {
    const std::string file = "sdp-" + address_text(address_) + "-" + std::to_string(number_) + "-" +
                             class_text(service_class) + ".rec";
    std::string text = "name=";
    for (unsigned char c : name) text += (c < 0x20 || c == 0x7F) ? ' ' : static_cast<char>(c);
    text += '\n';
    return plat::local::write_file_atomic(devbus::folder() / file, text.data(), text.size(), 0644);
}

void Channel::withdraw(const GUID& service_class) {
    const std::string file = "sdp-" + address_text(address_) + "-" + std::to_string(number_) + "-" +
                             class_text(service_class) + ".rec";
    std::error_code ec;
    fs::remove(devbus::folder() / file, ec);
}

int accept_incoming(int listen_fd, int wake_fd, Incoming* out) {
    for (;;) {
        int r = plat::local::wait_readable(listen_fd, INFINITE, wake_fd);
        if (r == 2) return 2;
        if (r < 0) return -1;
        if (r == 0) continue;
        Fd c(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (!c) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
            return -1;
        }
        std::uint8_t hello[kHelloSize];
        if (!read_exact(c.get(), hello, sizeof hello, plat::scaled_ms(kHelloWaitMs))) continue;
        if (std::memcmp(hello, kHelloMagic, 4) != 0 || hello[4] != 1) continue;
        std::uint64_t peer = get_le(std::span<const std::uint8_t>(hello, sizeof hello), 8, 8);
        if (peer > 0xFFFFFFFFFFFFull) continue;
        out->fd = c.release();
        out->peer = peer;
        return 1;
    }
}

bool answer(int fd, bool accepted) {
    std::uint8_t b = accepted ? 0 : 1;
    return write_all(fd, &b, 1);
}

int connect_channel(std::uint64_t from, std::uint64_t to, int channel, DWORD timeout_ms) {
    const fs::path dir = devbus::folder();
    const std::string base = channel_base(to, channel);
    if (!plat::local::lock_held(dir / (base + ".lock"))) {
        errno = ECONNREFUSED;
        return -1;
    }
    Fd s = plat::local::connect_to(dir / (base + ".sock"), false, SOCK_STREAM);
    if (!s) {
        if (errno == ENOENT) errno = ECONNREFUSED;
        return -1;
    }
    std::vector<std::uint8_t> hello(kHelloMagic, kHelloMagic + 4);
    hello.push_back(1);
    hello.resize(8, 0);
    put_u64(hello, from);
    if (!write_all(s.get(), hello.data(), hello.size())) {
        errno = ECONNREFUSED;
        return -1;
    }
    std::uint8_t status = 1;
    if (!read_exact(s.get(), &status, 1, plat::scaled_ms(timeout_ms))) {
        if (errno != ETIMEDOUT) errno = ECONNREFUSED;
        return -1;
    }
    if (status != 0) {
        errno = ECONNREFUSED;
        return -1;
    }
    return s.release();
}

std::vector<ServiceRecord> services(std::uint64_t address) {
    std::vector<ServiceRecord> out;
    const fs::path dir = devbus::folder();
    const std::string prefix = "sdp-" + address_text(address) + "-";
    std::error_code ec;
    for (auto& f : fs::directory_iterator(dir, ec)) {
        const std::string name = f.path().filename().string();
        if (!name.starts_with(prefix) || !name.ends_with(".rec")) continue;
        std::string_view rest(name);
        rest.remove_prefix(prefix.size());
        rest.remove_suffix(4);
        auto dash = rest.find('-');
        if (dash == std::string_view::npos) continue;
        int ch = 0;
        auto r = std::from_chars(rest.data(), rest.data() + dash, ch);
        if (r.ec != std::errc() || r.ptr != rest.data() + dash || ch < 1 || ch > kMaxChannel)
            continue;
        auto cls = class_of_text(rest.substr(dash + 1));
        if (!cls) continue;
        if (!plat::local::lock_held(dir / (channel_base(address, ch) + ".lock"))) continue;
        std::FILE* fp = std::fopen(f.path().c_str(), "r");
        if (!fp) continue;
        char line[512] = {};
        std::string service_name;
        if (std::fgets(line, sizeof line, fp) && std::strncmp(line, "name=", 5) == 0) {
            service_name = line + 5;
            while (!service_name.empty() && service_name.back() == '\n') service_name.pop_back();
        }
        std::fclose(fp);
        out.push_back({ch, *cls, service_name});
    }
    std::sort(out.begin(), out.end(),
              [](const ServiceRecord& a, const ServiceRecord& b) { return a.channel < b.channel; });
    return out;
}

// ---- Pairing messages
// ----------------------------------------------------------------------------
std::vector<std::uint8_t> encode_request(const AuthRequest& r) {
    std::vector<std::uint8_t> m{static_cast<std::uint8_t>(AuthMessage::request)};
    put_u64(m, r.address);
    put_u32(m, r.class_of_device);
    put_u32(m, static_cast<std::uint32_t>(r.method));
    put_u32(m, static_cast<std::uint32_t>(r.io_capability));
    put_u32(m, static_cast<std::uint32_t>(r.requirements));
    put_u32(m, r.numeric);
    const std::size_t n = std::min(r.name.size(), kMaxAuthMessage - m.size());
    m.insert(m.end(), r.name.begin(), r.name.begin() + static_cast<std::ptrdiff_t>(n));
    return m;
}

std::vector<std::uint8_t> encode_response(const AuthResponse& r) {
    std::vector<std::uint8_t> m{static_cast<std::uint8_t>(AuthMessage::response)};
    put_u32(m, static_cast<std::uint32_t>(r.method));
    m.push_back(r.negative ? 1 : 0);
    m.push_back(r.pin_length);
    m.insert(m.end(), r.pin, r.pin + 16);
    put_u32(m, r.number);
    return m;
}

std::optional<AuthRequest> parse_request(std::span<const std::uint8_t> m) {
    if (m.size() < 29 || m.size() > kMaxAuthMessage ||
        m[0] != static_cast<std::uint8_t>(AuthMessage::request))
        return std::nullopt;
    AuthRequest r;
    r.address = get_le(m, 1, 8);
    if (r.address > 0xFFFFFFFFFFFFull) return std::nullopt;
    r.class_of_device = static_cast<ULONG>(get_le(m, 9, 4));
    r.method = static_cast<int>(get_le(m, 13, 4));
    r.io_capability = static_cast<int>(get_le(m, 17, 4));
    r.requirements = static_cast<int>(get_le(m, 21, 4));
    r.numeric = static_cast<ULONG>(get_le(m, 25, 4));
    r.name.assign(m.begin() + 29, m.end());
    return r;
}

std::optional<AuthResponse> parse_response(std::span<const std::uint8_t> m) {
    if (m.size() != 27 || m[0] != static_cast<std::uint8_t>(AuthMessage::response))
        return std::nullopt;
    AuthResponse r;
    r.method = static_cast<int>(get_le(m, 1, 4));
    r.negative = m[5] != 0;
    r.pin_length = m[6];
    if (r.pin_length > 16) return std::nullopt;
    std::memcpy(r.pin, m.data() + 7, 16);
    r.number = static_cast<ULONG>(get_le(m, 23, 4));
    return r;
}

int connect_auth_socket(std::string_view name) {
    if (!name.starts_with("btauth-") || !name.ends_with(".sock") ||
        name.find('/') != std::string_view::npos) {
        errno = EINVAL;
        return -1;
    }
    return plat::local::connect_to(devbus::folder() / std::string(name), true).release();
}

int listen_serial_channel(std::string_view name) {
    if (!devbus::valid_channel_name(name)) {
        errno = EINVAL;
        return -1;
    }
    return plat::local::listen_at(devbus::folder() / std::string(name), 0600, 4, SOCK_STREAM)
        .release();
}

std::vector<std::string> auth_sockets() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& f : fs::directory_iterator(devbus::folder(), ec)) {
        const std::string name = f.path().filename().string();
        if (name.starts_with("btauth-") && name.ends_with(".sock")) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string new_auth_socket_name() {
    static std::atomic<std::uint32_t> counter{0};
    static const std::uint32_t salt = std::random_device{}();
    char buf[64];
    std::snprintf(buf, sizeof buf, "btauth-%ld-%u-%08x.sock", static_cast<long>(::getpid()),
                  ++counter, salt);
    return buf;
}

// ---- Paired devices
// ------------------------------------------------------------------------------
std::string serial_instance_id(std::uint64_t address) {
    std::string id =
        std::string("BTHENUM\\") + kSerialService + "\\" + serial_instance_key(address);
    for (auto& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return id;
}

std::vector<PairedDevice> paired_devices() {
    std::vector<PairedDevice> out;
    Key devices;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDevicesKey, 0, KEY_READ, devices.out()) != ERROR_SUCCESS)
        return out;
    for (DWORD i = 0;; ++i) {
        WCHAR name[MAX_KEY_NAME_CHARS + 1];
        DWORD n = MAX_KEY_NAME_CHARS + 1;
        LSTATUS rc = RegEnumKeyExW(devices.get(), i, name, &n, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS) continue;
        auto address = parse_address(plat::to_utf8(std::u16string_view(name, n)));
        if (!address) continue;
        PairedDevice d;
        d.address = *address;
        char text[BLUETOOTH_NAME_BYTES] = {};
        DWORD size = sizeof text - 1;
        if (RegGetValueW(devices.get(), name, u"Name", RRF_RT_REG_BINARY, nullptr, text, &size) ==
            ERROR_SUCCESS)
            d.name.assign(text, strnlen(text, size));
        DWORD cod = 0;
        size = sizeof cod;
        if (RegGetValueW(devices.get(), name, u"COD", RRF_RT_REG_DWORD, nullptr, &cod, &size) ==
            ERROR_SUCCESS)
            d.class_of_device = cod;
        out.push_back(std::move(d));
    }
    std::sort(out.begin(), out.end(),
              [](const PairedDevice& a, const PairedDevice& b) { return a.address < b.address; });
    return out;
}

bool is_paired(std::uint64_t address) {
    Key k;
    std::u16string path =
        std::u16string(kDevicesKey) + u"\\" + plat::to_utf16(lower(address_text(address)));
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, k.out()) == ERROR_SUCCESS;
}

bool record_pairing(const PairedDevice& device, std::optional<std::string> port) {
    Key k;
    std::u16string path =
        std::u16string(kDevicesKey) + u"\\" + plat::to_utf16(lower(address_text(device.address)));
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        k.out(), nullptr) != ERROR_SUCCESS)
        return false;
    const std::string name = device.name.substr(0, BLUETOOTH_NAME_BYTES - 1);
    const DWORD cod = device.class_of_device;
    if (RegSetValueExW(k.get(), u"Name", 0, REG_BINARY, reinterpret_cast<const BYTE*>(name.data()),
                       static_cast<DWORD>(name.size())) != ERROR_SUCCESS ||
        RegSetValueExW(k.get(), u"COD", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&cod),
                       sizeof cod) != ERROR_SUCCESS)
        return false;
    if (!port) return true;
    Key p;
    std::u16string params = std::u16string(kBthEnumKey) + u"\\" + plat::to_utf16(kSerialService) +
                            u"\\" + plat::to_utf16(serial_instance_key(device.address)) +
                            u"\\Device Parameters";
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, params.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        p.out(), nullptr) != ERROR_SUCCESS)
        return false;
    std::u16string value = plat::to_utf16(*port);
    return RegSetValueExW(p.get(), u"PortName", 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))) == ERROR_SUCCESS;
}

DWORD remove_pairing(std::uint64_t address) {
    std::u16string path =
        std::u16string(kDevicesKey) + u"\\" + plat::to_utf16(lower(address_text(address)));
    const LSTATUS rc = RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
    // The device's COM ports go with the pairing.
    std::u16string instance = std::u16string(kBthEnumKey) + u"\\" + plat::to_utf16(kSerialService) +
                              u"\\" + plat::to_utf16(serial_instance_key(address));
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, instance.c_str());
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_NOT_FOUND;
    return rc == ERROR_SUCCESS ? ERROR_SUCCESS : static_cast<DWORD>(rc);
}

}  // namespace plat::btbus
