// The device bus: the machine's devices as entries under the machine root, the backend
// of the device calls (internal to the platform layer), written by simulators through
// sim/devicebus. See platform/devices/README.md for the layout and the presence rules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devices/node.h"
#include "platform/types.h"

namespace plat::devbus {

using plat::devices::DeviceEntry;
using plat::devices::IoKind;

// Limits an entry must keep.
inline constexpr std::size_t kMaxInstanceId = 199;  // characters, as device ids
inline constexpr std::size_t kMaxInterfacePath = 1023;
inline constexpr std::size_t kMaxUsbString = 126;  // UTF-16 units of a USB string
inline constexpr std::size_t kMaxPropertyText = 255;
inline constexpr std::size_t kMaxIds = 32;  // hardware or compatible ids
inline constexpr std::size_t kMaxEntryFile = 64 * 1024;
inline constexpr std::size_t kMaxPipes = 30;  // endpoints of one interface

// Empty when the entry may go on the bus, else what is wrong with it.
std::string validate(const DeviceEntry& entry);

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
    std::string channel;         // socket serving the device's I/O (see below); empty: none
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

// ---- Writers' lock ----------------------------------------------------------------------
// Held by whoever changes files of the bus folder (entries, the sequence, install marks)
// while it changes them; the kernel drops it with its holder. Throws std::system_error
// when it cannot be taken.
class BusLock {
public:
    BusLock();
    ~BusLock();
    BusLock(const BusLock&) = delete;
    BusLock& operator=(const BusLock&) = delete;

private:
    int fd_;
};

// ---- Pending device installation ---------------------------------------------------------
// While a newly arrived device's driver is being installed, CMP_WaitNoPendingInstallEvents
// reports installation as pending. A simulator makes it so with a mark: a file
// ".install-<pid>-<n>" of the bus folder that its owner keeps locked while the mark lasts
// (so a crashed owner leaves none that counts), holding "hold" (pending until the mark
// goes) or the number of polls still to be answered "pending". Every poll takes one from
// each counted mark, under the bus lock.
inline constexpr std::string_view kInstallMarkPrefix = ".install-";
inline constexpr std::uint32_t kMaxInstallPolls = 1000000;
// True for a name of the bus folder that may be a mark.
bool is_install_mark_file(std::string_view name);
// The file's contents for a mark: polls, or nullopt for one that holds.
std::string encode_install_mark(std::optional<std::uint32_t> polls);
struct InstallMarkText {
    bool hold = false;
    std::uint32_t polls = 0;  // when not hold
};
// Nullopt for text that is no mark.
std::optional<InstallMarkText> decode_install_mark(std::string_view text);
// One poll of the marks: true when a live mark holds or has polls left. With consume, each
// counted mark with polls left loses one. Marks of owners that are gone are deleted.
// Nullopt when the bus cannot be read.
std::optional<bool> poll_install_marks(bool consume);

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

// ---- HID report channel ------------------------------------------------------------------
// The simulator of a HID entry listens on a SOCK_SEQPACKET socket in the bus folder, named
// by the stamp's channel, from before the entry is published until the device goes. Each
// handle connects once. A datagram is one message: byte 0 the kind, then the kind's
// fields (little-endian), then the report with its id first.
//
//   open               host: u8 flags (kOpenInput: send me input reports)
//                      device: u8 status 0, once the handle is served
//   input              device: the report
//   output             host: the report (WriteFile); not answered
//   set_feature,       host: u32 sequence, the report
//   set_output_report  device: u32 sequence, u8 status
//   get_feature,       host: u32 sequence, u16 length, u8 report id
//   get_input_report   device: u32 sequence, u8 status, the report (at most length bytes)
//
// Status 0 is success; anything else is the device refusing the request. Either side
// drops what does not parse; the device closing the connection is the device going.
enum class HidMessage : std::uint8_t {
    open = 1,
    input = 2,
    output = 3,
    set_feature = 4,
    get_feature = 5,
    set_output_report = 6,
    get_input_report = 7,
};
inline constexpr std::uint8_t kOpenInput = 0x01;
inline constexpr std::size_t kMaxReport = 0xFFFF;  // report lengths are 16-bit
inline constexpr std::size_t kMaxHidMessage = 1 + 4 + 2 + 1 + kMaxReport;

// One parsed message. Fields a kind does not carry are 0; report views the datagram.
struct HidMessageView {
    HidMessage kind{};
    std::uint8_t flags = 0;      // open (host)
    std::uint32_t sequence = 0;  // requests and their answers
    std::uint8_t status = 0;     // answers
    std::uint16_t length = 0;    // get requests: the buffer length
    std::span<const std::uint8_t> report;
};
// A datagram the host sent, or one the device sent; nullopt when it does not parse.
std::optional<HidMessageView> parse_from_host(std::span<const std::uint8_t> datagram);
std::optional<HidMessageView> parse_from_device(std::span<const std::uint8_t> datagram);
// The datagram of a message.
std::vector<std::uint8_t> encode(const HidMessageView& message, bool from_host);

// ---- WinUSB pipe channel -----------------------------------------------------------------
// The simulator of a WinUSB entry serves its pipes the same way: a SOCK_SEQPACKET socket
// named by the stamp's channel, one connection per handle, one datagram per message:
//
//   open     host: nothing more             device: u8 status 0, once the handle is served
//   read     host: u64 tag, u8 pipe, u32 length: an IN transfer of up to length bytes
//   write    host: u64 tag, u8 pipe, u8 last, the bytes: an OUT transfer in pieces of at
//            most kMaxPipePiece bytes, the last one with last 1
//   cancel   host: u64 tag: the transfer is withdrawn (a read still waiting is answered
//            kPipeWithdrawn; a write not yet whole is dropped without an answer)
//   data     device: u64 tag, u8 status, the bytes: the answer to a transfer. To a read:
//            status 0 with at most its length (and at most kMaxPipePiece) bytes,
//            kPipeWithdrawn, or kPipeStalled when the pipe refuses it. To a write, once
//            the device took it whole: status 0 and no bytes, or kPipeStalled.
//
// The device answers every transfer once (but a write it dropped in part). IN data waits
// in the device until a read asks for it, as on USB. Either side drops what does not
// parse.
enum class PipeMessage : std::uint8_t {
    open = 1,
    read = 2,
    cancel = 3,
    data = 4,
    write = 5,
};
inline constexpr std::uint8_t kPipeWithdrawn = 1;
inline constexpr std::uint8_t kPipeStalled = 2;
inline constexpr std::size_t kMaxPipePiece = 60 * 1024;
inline constexpr std::size_t kMaxPipeMessage = 1 + 8 + 1 + 1 + kMaxPipePiece;

struct PipeMessageView {
    PipeMessage kind{};
    std::uint64_t tag = 0;
    std::uint8_t pipe = 0;     // read, write
    std::uint32_t length = 0;  // read
    std::uint8_t status = 0;   // open and data (device)
    bool last = false;         // write
    std::span<const std::uint8_t> data;
};
std::optional<PipeMessageView> parse_pipe_from_host(std::span<const std::uint8_t> datagram);
std::optional<PipeMessageView> parse_pipe_from_device(std::span<const std::uint8_t> datagram);
std::vector<std::uint8_t> encode(const PipeMessageView& message, bool from_host);

// A fresh channel name for a device this process serves, never used before on the bus.
std::string new_channel_name();
// True for a name new_channel_name() could have made (so that a name read from an entry
// can only name a socket in the bus folder).
bool valid_channel_name(std::string_view name);
// Listens on the channel socket of that name (replacing a stale file); the descriptor,
// or -1 with errno set.
int listen_channel(std::string_view name);

}  // namespace plat::devbus
