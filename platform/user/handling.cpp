// The handling bound: timing of the calls a watched thread makes into window and timer
// procedures, and of the work a HandlingTimer spans, without the UntimedHandling spans in
// them and without the time the thread was ready to run but waited for a CPU (the load of
// the machine, not a wait of the thread's own); reports of the slow ones.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/text.h"
#include "user_internal.h"

namespace plat {

namespace {

// The time waited for a CPU is 0 where the system does not tell it.
using Stamp = HandlingStamp;

// The thread's scheduling record (/proc/thread-self/schedstat: time run, time waited on
// a run queue, in ns), open while the thread is watched. A reading serves the stamps of
// the next kReuseUs as well (a read costs some microseconds, and the window and the client
// threads take several stamps per message): such a stamp's wait is short by at most the
// time since that reading, so a timed call's own time may come out short by at most that
// much per stamp taken in it, against a bound of hundreds of milliseconds. The end of a
// call past the bound in real time reads afresh.
class RunQueue {
public:
    static constexpr std::uint64_t kReuseUs = 1000;

    ~RunQueue() { Close(); }
    void Open() {
        Close();
        fd_ = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        read_ = false;
    }
    // The wait at nowUs: the last reading when it is younger than kReuseUs and fresh is
    // false.
    std::uint64_t WaitedUs(std::uint64_t nowUs, bool fresh) {
        if (!fresh && read_ && nowUs - readUs_ < kReuseUs) return waitedUs_;
        waitedUs_ = Read();
        readUs_ = nowUs;
        read_ = true;
        return waitedUs_;
    }

private:
    std::uint64_t Read() const {
        if (fd_ < 0) return 0;
        char text[96];
        const ssize_t n = ::pread(fd_, text, sizeof text - 1, 0);
        if (n <= 0) return 0;
        text[n] = '\0';
        char* end = nullptr;
        std::strtoull(text, &end, 10);  // the time run
        if (end == text) return 0;
        return std::strtoull(end, nullptr, 10) / 1000;
    }

    int fd_ = -1;
    bool read_ = false;
    std::uint64_t readUs_ = 0;    // when the last reading was taken
    std::uint64_t waitedUs_ = 0;  // what it read
};

struct Watch {
    const char* what = nullptr;   // null: not watched
    int depth = 0;                // timed calls open on the thread
    int untimedDepth = 0;         // UntimedHandling spans open on the thread
    std::uint64_t untimedUs = 0;  // the own time of the outermost ones ended so far
};
thread_local Watch t_watch;
thread_local RunQueue t_runQueue;

std::atomic<SlowHandlingReporter> g_reporter{nullptr};

std::uint64_t now_us() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

Stamp now(bool fresh = false) {
    const std::uint64_t us = now_us();
    return {us, t_runQueue.WaitedUs(us, fresh)};
}

// The thread's own time since start: the real clock's, less the time it waited for a CPU.
std::uint64_t own_since(const Stamp& start, std::uint64_t* queuedUs = nullptr, bool fresh = false) {
    const Stamp end = now(fresh);
    const std::uint64_t elapsed = end.us - start.us;
    const std::uint64_t queued = end.queuedUs > start.queuedUs ? end.queuedUs - start.queuedUs : 0;
    if (queuedUs != nullptr) *queuedUs = queued;
    return queued < elapsed ? elapsed - queued : 0;
}

void report(const std::string& work, std::uint64_t ownUs, std::uint64_t queuedUs) {
    char tail[200];
    std::snprintf(tail, sizeof tail,
                  " took %llu ms (and %llu ms waiting for a CPU); the bound is %u ms (process %d, "
                  "thread %ld)",
                  static_cast<unsigned long long>(ownUs / 1000),
                  static_cast<unsigned long long>(queuedUs / 1000), handling_bound_ms,
                  static_cast<int>(::getpid()), static_cast<long>(::syscall(SYS_gettid)));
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

bool over_bound(std::uint64_t ownUs) {
    return ownUs > static_cast<std::uint64_t>(handling_bound_ms) * 1000;
}

// The own time of a timed call that started at start, when the untimed total was
// untimedAtStart, without the untimed spans that ended within it; true when it is past
// the bound.
bool past_bound(const Stamp& start, std::uint64_t untimedAtStart, std::uint64_t* timedUs,
                std::uint64_t* queuedUs) {
    // The own time is at most the real time: within the bound, the scheduling record
    // need not be read again.
    const std::uint64_t elapsed = now_us() - start.us;
    if (!over_bound(elapsed)) {
        *timedUs = elapsed;
        *queuedUs = 0;
        return false;
    }
    const std::uint64_t own = own_since(start, queuedUs, true);
    const std::uint64_t untimed = t_watch.untimedUs - untimedAtStart;
    *timedUs = untimed < own ? own - untimed : 0;
    return over_bound(*timedUs);
}

}  // namespace

void watch_handling(const char* what) {
    t_watch = Watch{};
    t_watch.what = what != nullptr ? what : "a watched thread";
    t_runQueue.Open();
}

void unwatch_handling() {
    t_watch = Watch{};
    t_runQueue.Close();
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
    : what_(what), untimed_at_start_(t_watch.untimedUs), outermost_(enter()) {
    if (outermost_) start_ = now();
}

HandlingTimer::~HandlingTimer() {
    std::uint64_t timed = 0, queued = 0;
    if (outermost_ && past_bound(start_, untimed_at_start_, &timed, &queued))
        report(what_ != nullptr ? what_ : "work", timed, queued);
    leave();
}

UntimedHandling::UntimedHandling()
    : counted_(t_watch.what != nullptr), outermost_(counted_ && t_watch.untimedDepth++ == 0) {
    if (outermost_) start_ = now();
}

UntimedHandling::~UntimedHandling() {
    // A thread that stopped being watched meanwhile has nothing to take it from.
    if (!counted_ || t_watch.what == nullptr) return;
    if (outermost_) t_watch.untimedUs += own_since(start_);
    if (t_watch.untimedDepth > 0) --t_watch.untimedDepth;
}

namespace user {

MessageSpan::MessageSpan(HWND hwnd, UINT msg, const std::u16string* className)
    : hwnd_(hwnd),
      msg_(msg),
      class_(className),
      untimed_at_start_(t_watch.untimedUs),
      outermost_(enter()) {
    if (outermost_) start_ = now();
}

MessageSpan::~MessageSpan() {
    std::uint64_t timed = 0, queued = 0;
    if (outermost_ && past_bound(start_, untimed_at_start_, &timed, &queued)) {
        char work[96];
        std::snprintf(work, sizeof work, "message 0x%04x of window %p", msg_,
                      static_cast<void*>(hwnd_));
        std::string text = work;
        if (class_ != nullptr && !class_->empty())
            text += " (class " + plat::to_utf8(*class_) + ")";
        report(text, timed, queued);
    }
    leave();
}

}  // namespace user

}  // namespace plat
