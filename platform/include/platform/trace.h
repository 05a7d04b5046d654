// Time stamps at the hand-offs of one input report on its way to a client's event sink,
// for the stack benchmark; off unless VX_TRACE names a trace file when a process starts.
//
// The file is made and sized by the benchmark: a header, then fixed records that every
// process of the machine appends to through a shared mapping, so that the stamps of the
// simulator, the service and the clients sit on one clock (CLOCK_MONOTONIC) in one place.
// The header's switch turns recording on and off while the processes run. Without
// VX_TRACE a mark costs one load and a branch.
//
// A record names its point, a key that the next point on the path can compute too (the
// hash of a report or of a label, the address of a queued event, a call's number) and a
// second value that links it to the key of the point before it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace plat::trace {

enum class Point : std::uint32_t {
    sim_write = 1,  // the simulator sends an input report; key: hash of the report
    bus_read,       // the host takes it off the bus (channel or reader thread); key: same
    plugin_read,    // the plug-in's reader has it; key: same
    decode_posted,  // WM_DECODE posted; key: hash of the label, aux: report's key
    window_got,     // the service's window procedure has WM_DECODE; key: label hash
    bar_thread,     // the barcode thread raises it; key: label hash
    ring_push,      // queued into one client's ring; key: the ring event, aux: label hash
    event_take,     // the client's event thread took it; key: the ring event
    com_send,       // a call leaves for another process; key: the thread's current key,
                    // aux: peer pid << 32 | call number
    com_read,       // the callee's channel read the call; key: call number, aux: peer pid
    com_back,       // the caller has the reply; key: as com_send
    sink,           // a client's sink has the event; key: thread's current key (call
                    // number), aux: label hash
};

struct Record {
    std::int64_t ns;  // CLOCK_MONOTONIC
    std::uint64_t key;
    std::uint64_t aux;
    std::uint32_t point;
    std::uint32_t pid;
};

struct Header {
    std::atomic<std::uint32_t> on;
    std::uint32_t reserved;
    std::atomic<std::uint64_t> next;  // records written (may pass capacity: then dropped)
    std::uint64_t capacity;           // records after the header
};
inline constexpr std::size_t kHeaderSize = 64;
static_assert(sizeof(Header) <= kHeaderSize);

namespace detail {
extern Header* g_header;  // null without VX_TRACE
void record(Point point, std::uint64_t key, std::uint64_t aux, std::int64_t ns) noexcept;
}  // namespace detail

// Whether marks are recorded now.
inline bool on() noexcept {
    Header* h = detail::g_header;
    return h != nullptr && h->on.load(std::memory_order_relaxed) != 0;
}

std::int64_t now_ns() noexcept;

inline void mark(Point point, std::uint64_t key, std::uint64_t aux = 0) noexcept {
    if (on()) detail::record(point, key, aux, now_ns());
}
// A mark with a time taken earlier.
inline void mark_at(Point point, std::uint64_t key, std::uint64_t aux, std::int64_t ns) noexcept {
    if (on()) detail::record(point, key, aux, ns);
}

// FNV-1a of the bytes.
std::uint64_t hash(const void* data, std::size_t size) noexcept;

// The key a thread carries from one point to the next (0: none).
std::uint64_t current() noexcept;
void set_current(std::uint64_t key) noexcept;

// For the benchmark: makes a trace file for capacity records, with recording off, and
// records into it from this process too; null on failure.
Header* create_file(const char* path, std::uint64_t capacity);
// The records after the header.
const Record* records(const Header* header) noexcept;

}  // namespace plat::trace
