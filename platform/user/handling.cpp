// The handling bound: timing of the calls a watched thread makes into window and timer
// procedures, and of the work a HandlingTimer spans, without the UntimedHandling spans in
// them; reports of the slow ones.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>

#include "platform/text.h"
#include "user_internal.h"

namespace plat {

namespace {

struct Watch {
    const char* what = nullptr;   // null: not watched
    int depth = 0;                // timed calls open on the thread
    int untimedDepth = 0;         // UntimedHandling spans open on the thread
    std::uint64_t untimedUs = 0;  // the time of the outermost ones ended so far
};
thread_local Watch t_watch;

std::atomic<SlowHandlingReporter> g_reporter{nullptr};

std::uint64_t now_us() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

void report(const std::string& work, std::uint64_t elapsedUs) {
    char tail[160];
    std::snprintf(tail, sizeof tail, " took %llu ms; the bound is %u ms (process %d)",
                  static_cast<unsigned long long>(elapsedUs / 1000), handling_bound_ms,
                  static_cast<int>(::getpid()));
    const std::string line = std::string("Slow handling on ") + t_watch.what + ": " + work + tail;
    const std::filesystem::path path = slow_handling_path();
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        const std::string record = line + "\n";
        // One write of a whole line: lines of several processes never interleave.
        [[maybe_unused]] const ssize_t written = ::write(fd, record.data(), record.size());
        ::close(fd);
    }
    if (SlowHandlingReporter reporter = g_reporter.load()) reporter(line.c_str());
}

// Whether the outermost timed call of a watched thread starts here.
bool enter() {
    if (t_watch.what == nullptr) return false;
    return t_watch.depth++ == 0;
}

void leave() {
    if (t_watch.what != nullptr && t_watch.depth > 0) --t_watch.depth;
}

bool over_bound(std::uint64_t elapsedUs) {
    return elapsedUs > static_cast<std::uint64_t>(handling_bound_ms) * 1000;
}

// The time of a timed call that started at startUs, when the untimed total was
// untimedAtStart: without the untimed spans that ended within it.
std::uint64_t timed_since(std::uint64_t startUs, std::uint64_t untimedAtStart) {
    const std::uint64_t elapsed = now_us() - startUs;
    const std::uint64_t untimed = t_watch.untimedUs - untimedAtStart;
    return untimed < elapsed ? elapsed - untimed : 0;
}

}  // namespace

void watch_handling(const char* what) {
    t_watch = Watch{};
    t_watch.what = what != nullptr ? what : "a watched thread";
}

void unwatch_handling() {
    t_watch = Watch{};
}

bool handling_watched() {
    return t_watch.what != nullptr;
}

void set_slow_handling_reporter(SlowHandlingReporter reporter) {
    g_reporter.store(reporter);
}

std::filesystem::path slow_handling_path() {
    return machine_root() / "debug" / "slow-handling.log";
}

HandlingTimer::HandlingTimer(const char* what)
    : what_(what), start_us_(0), untimed_at_start_(t_watch.untimedUs), outermost_(enter()) {
    if (outermost_) start_us_ = now_us();
}

HandlingTimer::~HandlingTimer() {
    if (outermost_) {
        const std::uint64_t elapsed = timed_since(start_us_, untimed_at_start_);
        if (over_bound(elapsed)) report(what_ != nullptr ? what_ : "work", elapsed);
    }
    leave();
}

UntimedHandling::UntimedHandling()
    : start_us_(0),
      counted_(t_watch.what != nullptr),
      outermost_(counted_ && t_watch.untimedDepth++ == 0) {
    if (outermost_) start_us_ = now_us();
}

UntimedHandling::~UntimedHandling() {
    // A thread that stopped being watched meanwhile has nothing to take it from.
    if (!counted_ || t_watch.what == nullptr) return;
    if (outermost_) t_watch.untimedUs += now_us() - start_us_;
    if (t_watch.untimedDepth > 0) --t_watch.untimedDepth;
}

namespace user {

MessageSpan::MessageSpan(HWND hwnd, UINT msg, const std::u16string* className)
    : hwnd_(hwnd),
      msg_(msg),
      class_(className),
      start_us_(0),
      untimed_at_start_(t_watch.untimedUs),
      outermost_(enter()) {
    if (outermost_) start_us_ = now_us();
}

MessageSpan::~MessageSpan() {
    if (outermost_) {
        const std::uint64_t elapsed = timed_since(start_us_, untimed_at_start_);
        if (over_bound(elapsed)) {
            char work[96];
            std::snprintf(work, sizeof work, "message 0x%04x of window %p", msg_,
                          static_cast<void*>(hwnd_));
            std::string text = work;
            if (class_ != nullptr && !class_->empty())
                text += " (class " + plat::to_utf8(*class_) + ")";
            report(text, elapsed);
        }
    }
    leave();
}

}  // namespace user

}  // namespace plat
