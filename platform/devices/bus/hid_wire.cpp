// The messages of the HID report and WinUSB pipe channels, and the names of channel
// sockets.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>

#include "../../pipes/local.h"
#include "bus_internal.h"

namespace plat::devbus {

namespace {

constexpr std::string_view kChannelPrefix = "io-";
constexpr std::string_view kChannelSuffix = ".sock";
constexpr std::size_t kMaxChannelName = 64;

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> d) : d_(d) {}
    bool u8(std::uint8_t& v) { return take(&v, 1); }
    bool u16(std::uint16_t& v) {
        std::uint8_t b[2];
        if (!take(b, 2)) return false;
        v = static_cast<std::uint16_t>(b[0] | (b[1] << 8));
        return true;
    }
    bool u64(std::uint64_t& v) {
        std::uint32_t lo = 0, hi = 0;
        if (!u32(lo) || !u32(hi)) return false;
        v = lo | (static_cast<std::uint64_t>(hi) << 32);
        return true;
    }
    bool u32(std::uint32_t& v) {
        std::uint8_t b[4];
        if (!take(b, 4)) return false;
        v = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
            (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
        return true;
    }
    std::span<const std::uint8_t> rest() const { return d_.subspan(at_); }
    bool at_end() const { return at_ == d_.size(); }

private:
    bool take(std::uint8_t* out, std::size_t n) {
        if (d_.size() - at_ < n) return false;
        std::memcpy(out, d_.data() + at_, n);
        at_ += n;
        return true;
    }
    std::span<const std::uint8_t> d_;
    std::size_t at_ = 0;
};

bool is_request(HidMessage k) {
    return k == HidMessage::set_feature || k == HidMessage::get_feature ||
           k == HidMessage::set_output_report || k == HidMessage::get_input_report;
}
bool is_get(HidMessage k) {
    return k == HidMessage::get_feature || k == HidMessage::get_input_report;
}

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    put_u32(out, static_cast<std::uint32_t>(v));
    put_u32(out, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace

std::optional<HidMessageView> parse_from_host(std::span<const std::uint8_t> datagram) {
    Reader r(datagram);
    HidMessageView m;
    std::uint8_t kind = 0;
    if (!r.u8(kind)) return std::nullopt;
    m.kind = static_cast<HidMessage>(kind);
    switch (m.kind) {
        case HidMessage::open:
            if (!r.u8(m.flags) || !r.at_end()) return std::nullopt;
            return m;
        case HidMessage::output:
            m.report = r.rest();
            break;
        case HidMessage::set_feature:
        case HidMessage::set_output_report:
            if (!r.u32(m.sequence)) return std::nullopt;
            m.report = r.rest();
            break;
        case HidMessage::get_feature:
        case HidMessage::get_input_report:
            if (!r.u32(m.sequence) || !r.u16(m.length)) return std::nullopt;
            m.report = r.rest();
            if (m.report.size() != 1 || m.length == 0) return std::nullopt;
            return m;
        default:
            return std::nullopt;
    }
    if (m.report.empty() || m.report.size() > kMaxReport) return std::nullopt;
    return m;
}

std::optional<HidMessageView> parse_from_device(std::span<const std::uint8_t> datagram) {
    Reader r(datagram);
    HidMessageView m;
    std::uint8_t kind = 0;
    if (!r.u8(kind)) return std::nullopt;
    m.kind = static_cast<HidMessage>(kind);
    if (m.kind == HidMessage::open) {
        if (!r.u8(m.status) || !r.at_end()) return std::nullopt;
        return m;
    }
    if (m.kind == HidMessage::input) {
        m.report = r.rest();
        if (m.report.empty() || m.report.size() > kMaxReport) return std::nullopt;
        return m;
    }
    if (!is_request(m.kind) || !r.u32(m.sequence) || !r.u8(m.status)) return std::nullopt;
    m.report = r.rest();
    if (!is_get(m.kind) && !m.report.empty()) return std::nullopt;
    if (m.report.size() > kMaxReport) return std::nullopt;
    return m;
}

std::vector<std::uint8_t> encode(const HidMessageView& m, bool from_host) {
    std::vector<std::uint8_t> out;
    out.reserve(8 + m.report.size());
    out.push_back(static_cast<std::uint8_t>(m.kind));
    if (m.kind == HidMessage::open) {
        out.push_back(from_host ? m.flags : m.status);
        return out;
    }
    if (is_request(m.kind)) {
        put_u32(out, m.sequence);
        if (from_host && is_get(m.kind)) put_u16(out, m.length);
        if (!from_host) out.push_back(m.status);
    }
    out.insert(out.end(), m.report.begin(), m.report.end());
    return out;
}

std::optional<PipeMessageView> parse_pipe_from_host(std::span<const std::uint8_t> datagram) {
    Reader r(datagram);
    PipeMessageView m;
    std::uint8_t kind = 0;
    if (!r.u8(kind)) return std::nullopt;
    m.kind = static_cast<PipeMessage>(kind);
    switch (m.kind) {
        case PipeMessage::open:
            return r.at_end() ? std::optional(m) : std::nullopt;
        case PipeMessage::read:
            if (!r.u64(m.tag) || !r.u8(m.pipe) || !r.u32(m.length) || !r.at_end())
                return std::nullopt;
            return m;
        case PipeMessage::cancel:
            if (!r.u64(m.tag) || !r.at_end()) return std::nullopt;
            return m;
        case PipeMessage::write: {
            std::uint8_t last = 0;
            if (!r.u64(m.tag) || !r.u8(m.pipe) || !r.u8(last) || last > 1) return std::nullopt;
            m.last = last == 1;
            m.data = r.rest();
            if (m.data.size() > kMaxPipePiece) return std::nullopt;
            return m;
        }
        default:
            return std::nullopt;
    }
}

std::optional<PipeMessageView> parse_pipe_from_device(std::span<const std::uint8_t> datagram) {
    Reader r(datagram);
    PipeMessageView m;
    std::uint8_t kind = 0;
    if (!r.u8(kind)) return std::nullopt;
    m.kind = static_cast<PipeMessage>(kind);
    if (m.kind == PipeMessage::open) {
        if (!r.u8(m.status) || !r.at_end()) return std::nullopt;
        return m;
    }
    if (m.kind != PipeMessage::data || !r.u64(m.tag) || !r.u8(m.status)) return std::nullopt;
    m.data = r.rest();
    if (m.data.size() > kMaxPipePiece || (m.status != 0 && !m.data.empty())) return std::nullopt;
    return m;
}

std::vector<std::uint8_t> encode(const PipeMessageView& m, bool from_host) {
    std::vector<std::uint8_t> out;
    out.reserve(16 + m.data.size());
    out.push_back(static_cast<std::uint8_t>(m.kind));
    switch (m.kind) {
        case PipeMessage::open:
            if (!from_host) out.push_back(m.status);
            break;
        case PipeMessage::read:
            put_u64(out, m.tag);
            out.push_back(m.pipe);
            put_u32(out, m.length);
            break;
        case PipeMessage::cancel:
            put_u64(out, m.tag);
            break;
        case PipeMessage::data:
            put_u64(out, m.tag);
            out.push_back(m.status);
            out.insert(out.end(), m.data.begin(), m.data.end());
            break;
        case PipeMessage::write:
            put_u64(out, m.tag);
            out.push_back(m.pipe);
            out.push_back(m.last ? 1 : 0);
            out.insert(out.end(), m.data.begin(), m.data.end());
            break;
    }
    return out;
}

std::string new_channel_name() {
    static std::atomic<std::uint32_t> counter{0};
    static const std::uint32_t salt = std::random_device{}();
    char buf[kMaxChannelName];
    std::snprintf(buf, sizeof buf, "%.*s%ld-%u-%08x%.*s", static_cast<int>(kChannelPrefix.size()),
                  kChannelPrefix.data(), static_cast<long>(::getpid()), ++counter, salt,
                  static_cast<int>(kChannelSuffix.size()), kChannelSuffix.data());
    return buf;
}

bool valid_channel_name(std::string_view name) {
    if (name.size() > kMaxChannelName || !name.starts_with(kChannelPrefix) ||
        !name.ends_with(kChannelSuffix) ||
        name.size() == kChannelPrefix.size() + kChannelSuffix.size())
        return false;
    auto middle = name.substr(kChannelPrefix.size(),
                              name.size() - kChannelPrefix.size() - kChannelSuffix.size());
    for (char c : middle) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return false;
    }
    return true;
}

int listen_channel(std::string_view name) {
    if (!valid_channel_name(name)) {
        errno = EINVAL;
        return -1;
    }
    auto fd = plat::local::listen_at(folder() / std::string(name), 0600, 64);
    return fd.release();
}

}  // namespace plat::devbus
