// Bluetooth on the device bus (internal to the platform layer and the simulators): RFCOMM
// channels, service records, pairing requests and the machine's paired devices.
//
// RFCOMM. Channel c of the device (radio or simulated remote device) with address A is
// owned by whoever holds the lock "rfcomm-<A>-<c>.lock" of the bus folder (A as 12
// upper-case hexadecimal digits); the owner listens on the stream socket
// "rfcomm-<A>-<c>.sock" beside it. A connector sends a 16-byte hello, "VXRF", version 1,
// three zero bytes and its own address (u64 little-endian); the acceptor answers one
// byte: 0 accepted, 1 refused. Only then is the connection a byte stream. A lock that no
// process holds is a channel that nobody owns, whatever files lie beside it.
//
// Service records. "sdp-<A>-<c>-<class>.rec" (class as 32 lower-case hexadecimal digits)
// holds "name=<service name>" for a service of channel c; it counts while the channel is
// owned, and the owner removes it with the channel.
//
// Pairing. A process that answers pairing requests listens on a SOCK_SEQPACKET socket
// "btauth-<pid>-<n>-<salt>.sock"; a device that wants to pair connects and sends a request,
// the host answers (or says it will not), the device says whether the answer satisfies
// it. Messages: byte 0 the kind, then little-endian fields (encode_/parse_ below). A paired
// device is recorded in the registry (platform/bluetooth.h says where).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace plat::btbus {

inline constexpr int kMaxChannel = 30;

// "001122AABBCC".
std::string address_text(std::uint64_t address);
// The 48-bit address of 12 hexadecimal digits (either case), else nullopt.
std::optional<std::uint64_t> parse_address(std::string_view text);

// ---- Radios ------------------------------------------------------------------------------
// Addresses of the present radios, in arrival order.
std::vector<std::uint64_t> radio_addresses();

// ---- RFCOMM ------------------------------------------------------------------------------
// A channel owned by this process; the channel goes (its socket and records removed) with
// the object.
class Channel {
public:
    // Takes channel `channel` (1-30) of `address`, or the lowest free one when it is 0.
    // Nullopt with errno EADDRINUSE (taken, or none free), EINVAL (bad channel) or the
    // file error.
    static std::optional<Channel> take(std::uint64_t address, int channel);
    Channel(Channel&& other) noexcept;
    Channel& operator=(Channel&& other) noexcept;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel();

    // Starts listening; false with errno set.
    bool listen(int backlog);
    bool listening() const { return listen_fd_ >= 0; }
    int listen_fd() const { return listen_fd_; }
    std::uint64_t address() const { return address_; }
    int number() const { return number_; }

    // Publishes a service record of this channel (replacing one of the same class).
    bool publish(const GUID& service_class, std::string_view name);
    void withdraw(const GUID& service_class);

private:
    Channel(std::uint64_t address, int number, int lock_fd);
    void release() noexcept;

    std::uint64_t address_ = 0;
    int number_ = 0;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
};

// One connection taken from a listening channel, its hello read (within 2 s, scaled):
// the connection (blocking, close-on-exec) and the connector's address. The connector
// waits for answer() before it uses the stream.
struct Incoming {
    int fd = -1;
    std::uint64_t peer = 0;
};
// Waits for a connection on listen_fd or for wake_fd (>= 0) to become readable: 1 with
// *out filled, 2 when woken, -1 with errno set. Connections whose hello is missing or
// malformed are closed and skipped.
int accept_incoming(int listen_fd, int wake_fd, Incoming* out);
// Answers the connector; false when the connection is gone.
bool answer(int fd, bool accepted);

// Connects from `from` to channel `channel` of `to` and waits (timeout_ms, scaled) for
// the answer: the stream (blocking, close-on-exec), or -1 with errno ECONNREFUSED
// (nobody listens, or the acceptor refused), ETIMEDOUT or another error.
int connect_channel(std::uint64_t from, std::uint64_t to, int channel, DWORD timeout_ms);

// Serial ports: the simulator listens on a stream socket of the bus folder named by the
// node's channel (devbus::new_channel_name()) and answers each connection with one byte, 0
// when it serves it, 1 when the port is held already. The listening socket, or -1 with
// errno set.
int listen_serial_channel(std::string_view name);

// ---- Service records ------------------------------------------------------------------------
struct ServiceRecord {
    int channel = 0;
    GUID service_class{};
    std::string name;
};
// The records of live channels of a device, by channel.
std::vector<ServiceRecord> services(std::uint64_t address);

// ---- Pairing requests ----------------------------------------------------------------------
enum class AuthMessage : std::uint8_t {
    request = 1,   // device: u64 address, u32 class, i32 method, i32 io capability,
                   //         i32 requirements, u32 numeric value, name (UTF-8, rest)
    response = 2,  // host: i32 method, u8 negative, u8 PIN length, 16 PIN bytes,
                   //       u32 number (numeric comparison or passkey)
    verdict = 3,   // device: u8 1 when the answer satisfies it, else 0
    none = 4,      // host: no answer will come
};
struct AuthRequest {
    std::uint64_t address = 0;
    ULONG class_of_device = 0;
    int method = 0;
    int io_capability = 0;
    int requirements = 0;
    ULONG numeric = 0;
    std::string name;
};
struct AuthResponse {
    int method = 0;
    bool negative = false;
    std::uint8_t pin_length = 0;
    std::uint8_t pin[16] = {};
    ULONG number = 0;
};
inline constexpr std::size_t kMaxAuthMessage = 1 + 8 + 4 * 5 + 248 * 3;
std::vector<std::uint8_t> encode_request(const AuthRequest& r);
std::vector<std::uint8_t> encode_response(const AuthResponse& r);
std::optional<AuthRequest> parse_request(std::span<const std::uint8_t> m);
std::optional<AuthResponse> parse_response(std::span<const std::uint8_t> m);

// Connects to a pairing socket of the bus folder: the descriptor, or -1 with errno set.
int connect_auth_socket(std::string_view name);
// The sockets of the processes that answer pairing requests now.
std::vector<std::string> auth_sockets();
// A fresh name for this process's socket.
std::string new_auth_socket_name();

// ---- Paired devices (registry) ---------------------------------------------------------------
struct PairedDevice {
    std::uint64_t address = 0;
    std::string name;
    ULONG class_of_device = 0;
};
std::vector<PairedDevice> paired_devices();
bool is_paired(std::uint64_t address);
// Records the pairing; with a port ("COM7") also the device's virtual COM port under
// BTHENUM. False when the registry refuses.
bool record_pairing(const PairedDevice& device, std::optional<std::string> port);
// ERROR_SUCCESS, or ERROR_NOT_FOUND when the device is not paired.
DWORD remove_pairing(std::uint64_t address);
// The BTHENUM instance id of a device's serial-port service.
std::string serial_instance_id(std::uint64_t address);

}  // namespace plat::btbus
