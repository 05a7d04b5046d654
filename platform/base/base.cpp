/*
 * Keeps the process-wide table that turns handles into shared kernel objects, and beside it the
 * per-thread last error, the machine root folder, the time scale and a per-thread counter that
 * picks an allocation to fail. One map leads from a handle to its object and a second counts the
 * open handles of each object, so that closing the last one can run the object's hook. Lookups
 * take the table lock shared, while making and closing handles take it exclusively. Waits are
 * scaled by one atomic factor, read from the environment at first use and changeable later.
 */
#include "platform/base.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <unordered_map>

#include "platform/allocation.h"

namespace {

thread_local DWORD t_last_error = 0;

// A lock that lookups, the hot path, share: each thread takes one of several stripes, on
// lines of their own, so that the threads' lookups do not take one line from each other;
// a change of the table takes every stripe, in order.
class StripedLock {
public:
    void lock_shared() { mine().lock_shared(); }
    void unlock_shared() { mine().unlock_shared(); }
    void lock() {
        // All writers start at stripe 0 and go up, so two of them cannot each hold a stripe the
        // other waits for.
        for (Stripe& s : stripes_) s.mutex.lock();
    }
    void unlock() {
        for (std::size_t i = kStripes; i-- > 0;) stripes_[i].mutex.unlock();
    }

private:
    static constexpr std::size_t kStripes = 16;
    struct alignas(64) Stripe {
        std::shared_mutex mutex;
    };
    std::shared_mutex& mine() {
        static std::atomic<std::size_t> next{0};
        // Drawn once per thread and then kept, so unlock_shared releases the very stripe
        // lock_shared took. The 17th thread gets index 16 and shares stripe 0 with the first.
        thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
        return stripes_[index % kStripes].mutex;
    }
    Stripe stripes_[kStripes];
};

struct HandleTable {
    StripedLock mutex;
    std::unordered_map<std::uintptr_t, std::shared_ptr<plat::KernelObject>> map;
    // Open handles per object. An entry lives only while its count is above zero; until then the
    // map owns the object too, so its address cannot pass to another one.
    std::unordered_map<const plat::KernelObject*, std::size_t> refs;
    // Handles start above small integers and step by 4, as on the platform.
    std::uintptr_t next = 0x1000;
};

HandleTable& table() {
    static auto* t = new HandleTable;  // never destroyed: handles may be closed at exit
    return *t;
}

std::atomic<double>& scale_factor() {
    static std::atomic<double> f{[] {
        const char* v = std::getenv("PLATFORM_TIME_SCALE");
        if (!v) return 1.0;
        char* end = nullptr;
        double d = std::strtod(v, &end);
        // Text that is no number, zero, a negative number or infinity leaves the factor at 1.0.
        return (end != v && std::isfinite(d) && d > 0) ? d : 1.0;
    }()};
    return f;
}

}  // namespace

DWORD GetLastError() {
    return t_last_error;
}
void SetLastError(DWORD code) {
    t_last_error = code;
}

namespace plat {

HANDLE make_handle(std::shared_ptr<KernelObject> obj) {
    if (!obj) return nullptr;
    auto& t = table();
    std::lock_guard lock(t.mutex);
    std::uintptr_t value = t.next;
    // Values only go up: 0x1000, then 0x1004. A closed handle therefore finds nothing instead of
    // somebody else's newer object.
    t.next += 4;
    // Counted before the next line moves obj away and leaves it empty.
    ++t.refs[obj.get()];
    t.map.emplace(value, std::move(obj));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> object_from_handle(HANDLE h) {
    auto& t = table();
    std::shared_lock lock(t.mutex);
    auto it = t.map.find(reinterpret_cast<std::uintptr_t>(h));
    // The caller gets its own reference, taken under the lock, so the object outlives a close of
    // the handle by another thread.
    return it == t.map.end() ? nullptr : it->second;
}

HANDLE duplicate_handle(HANDLE h) {
    auto obj = object_from_handle(h);
    // The copy is an entry of its own with its own value, and raises the object's count; each of
    // the two must be closed.
    return obj ? make_handle(std::move(obj)) : nullptr;
}

bool close_handle(HANDLE h) {
    std::shared_ptr<KernelObject> obj;
    bool last = false;
    {
        auto& t = table();
        std::lock_guard lock(t.mutex);
        auto it = t.map.find(reinterpret_cast<std::uintptr_t>(h));
        if (it == t.map.end()) return false;
        obj = std::move(it->second);
        t.map.erase(it);
        auto r = t.refs.find(obj.get());
        // The entry is there because make_handle counted this handle. With two handles open the
        // count falls from 2 to 1 and the hook does not run.
        if (--r->second == 0) {
            t.refs.erase(r);
            last = true;
        }
    }
    // Called with the table lock given back, because the hook may use handles itself and the lock
    // cannot be taken twice by one thread.
    if (last) obj->on_last_handle_closed();
    return true;  // obj is released outside the table lock
}

std::size_t live_handle_count() {
    auto& t = table();
    std::shared_lock lock(t.mutex);
    return t.map.size();
}

std::filesystem::path machine_root() {
    const std::filesystem::path root = machine_root_path();
    std::error_code ec;
    // A failure is not reported: the path comes back all the same, and the caller meets the error
    // when it uses the folder.
    std::filesystem::create_directories(root, ec);
    return root;
}

std::filesystem::path machine_root_path() {
    std::filesystem::path root;
    if (const char* v = std::getenv("PLATFORM_ROOT"); v && *v) {
        root = v;
    } else if (geteuid() == 0) {
        root = "/var/lib/vellicor";
    } else {
        const char* home = std::getenv("HOME");
        root = std::filesystem::path(home ? home : "/tmp") / ".local/state/vellicor";
    }
    return root;
}

std::filesystem::path machine_path(const std::string& relative) {
    auto p = machine_root() / relative;
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
    return p;
}

double time_scale() {
    return scale_factor().load(std::memory_order_relaxed);
}

void set_time_scale(double factor) {
    if (std::isfinite(factor) && factor > 0) scale_factor().store(factor);
}

DWORD scaled_ms(DWORD ms) {
    if (ms == INFINITE) return INFINITE;
    double f = time_scale();
    if (f == 1.0) return ms;
    double v = std::ceil(ms * f);
    // Rounding up keeps a short wait from becoming none: 150 ms at 0.01 is 1.5 and gives 2. The
    // cap keeps a long but bounded wait from turning into INFINITE.
    return v >= static_cast<double>(INFINITE - 1) ? INFINITE - 1 : static_cast<DWORD>(v);
}

std::chrono::milliseconds scaled(std::chrono::milliseconds d) {
    double f = time_scale();
    if (f == 1.0) return d;
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(d.count() * f)));
}

namespace {
// How many more allocations of this thread succeed before one fails; -1 when none is to fail.
thread_local long t_allocations_before_failure = -1;
thread_local unsigned long long t_allocations = 0;
}  // namespace

long fail_allocation_after(long n) noexcept {
    const long before = t_allocations_before_failure;
    t_allocations_before_failure = n < 0 ? -1 : n;
    return before;
}

bool allocation_fails() noexcept {
    ++t_allocations;
    if (t_allocations_before_failure < 0) return false;
    // One failure only: set to 2, the calls see 2, 1 and 0, the third reports failure, and the
    // counter rests at -1.
    return t_allocations_before_failure-- == 0;
}

unsigned long long allocation_count() noexcept {
    return t_allocations;
}

}  // namespace plat
