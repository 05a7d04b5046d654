/*
 * Records trace points into a memory-mapped file that several processes can share: a header
 * followed by a fixed number of records. The file comes from VX_TRACE as the library loads, or
 * from create_file. A writer claims a slot by raising the header's counter, fills it in and
 * publishes its point last, so no lock is needed.
 */
#include "platform/trace.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace plat::trace {

namespace {

thread_local std::uint64_t t_current = 0;
std::uint32_t g_pid = 0;

Header* map_file(const char* path) {
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    void* p = MAP_FAILED;
    // A file no longer than the header has no room for a record and is refused. The mapping stays
    // valid after the descriptor is closed.
    if (::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) > kHeaderSize)
        p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ | PROT_WRITE,
                   MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return nullptr;
    g_pid = static_cast<std::uint32_t>(::getpid());
    return static_cast<Header*>(p);
}

// Maps the file VX_TRACE names, if any, as the library loads.
Header* map_trace_file() {
    const char* path = std::getenv("VX_TRACE");
    return path != nullptr && *path != '\0' ? map_file(path) : nullptr;
}

}  // namespace

namespace detail {

Header* g_header = map_trace_file();

void record(Point point, std::uint64_t key, std::uint64_t aux, std::int64_t ns) noexcept {
    // Not tested for null, so callers must make sure that a file is mapped.
    Header* h = g_header;
    const std::uint64_t i = h->next.fetch_add(1, std::memory_order_relaxed);
    // The counter runs on when the file is full: with a capacity of 4 the fifth call gets 4 and
    // writes nothing. Earlier records are not overwritten.
    if (i >= h->capacity) return;
    auto* r = reinterpret_cast<Record*>(reinterpret_cast<char*>(h) + kHeaderSize) + i;
    r->ns = ns;
    r->key = key;
    r->aux = aux;
    r->pid = g_pid;
    // The point last: a reader takes a record with point 0 for one not written yet.
    std::atomic_ref<std::uint32_t>(r->point).store(static_cast<std::uint32_t>(point),
                                                   std::memory_order_release);
}

}  // namespace detail

std::int64_t now_ns() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Mixes in one byte at a time, so the order of the bytes counts; the product wraps at 64 bits.
// With size 0 the data is not read and the starting value comes back.
std::uint64_t hash(const void* data, std::size_t size) noexcept {
    std::uint64_t h = 1469598103934665603ull;
    const auto* b = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        h ^= b[i];
        h *= 1099511628211ull;
    }
    return h;
}

std::uint64_t current() noexcept {
    return t_current;
}

void set_current(std::uint64_t key) noexcept {
    t_current = key;
}

Header* create_file(const char* path, std::uint64_t capacity) {
    const int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    // The file was emptied on opening and grows here with zeros, so its records all begin with
    // point 0, not written yet.
    bool ok = ::ftruncate(fd, static_cast<off_t>(kHeaderSize + capacity * sizeof(Record))) == 0;
    if (ok) {
        Header h{};
        h.capacity = capacity;
        ok &= ::pwrite(fd, &h, sizeof h, 0) == static_cast<ssize_t>(sizeof h);
    }
    ::close(fd);
    // Mapped only after the header holds the capacity, which record checks against. A capacity of
    // 0 fails here, as map_file wants more than a header.
    if (!ok || (detail::g_header = map_file(path)) == nullptr) return nullptr;
    return detail::g_header;
}

const Record* records(const Header* header) noexcept {
    return reinterpret_cast<const Record*>(reinterpret_cast<const char*>(header) + kHeaderSize);
}

}  // namespace plat::trace
