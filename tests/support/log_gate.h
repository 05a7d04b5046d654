// A log sink that records every line and holds the thread that logs a given text until
// the test lets it go.
#pragma once

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace vxtest {

// Bounds the test's own waits, WaitHeld and WaitCount, which return false once it has passed. The
// wait inside log() has no bound.
inline constexpr auto kGateBound = std::chrono::seconds(20);

// A fixed point in a thread's run for a test to act at.
class GateSink final : public spdlog::sinks::sink {
public:
    explicit GateSink(std::string gate) : gate_(std::move(gate)) {}
    void log(const spdlog::details::log_msg& msg) override {
        const std::string text(msg.payload.data(), msg.payload.size());
        std::unique_lock lock(mu_);
        // Recorded before the gate is checked, so Logged and Count already see the gate's line
        // while its thread is held.
        lines_ += text + "\n";
        cv_.notify_all();
        if (!open_ && text.find(gate_) != std::string::npos) {
            held_ = true;
            cv_.notify_all();
            // The wait releases mu_, so other threads can log and the test can query meanwhile. A
            // held thread stays here until Open().
            cv_.wait(lock, [this] { return open_; });
        }
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    bool WaitHeld() {
        std::unique_lock lock(mu_);
        // held_ is never reset, so this also returns true at once after Open().
        return cv_.wait_for(lock, kGateBound, [this] { return held_; });
    }
    bool Logged(const std::string& text) {
        std::lock_guard lock(mu_);
        return lines_.find(text) != std::string::npos;
    }
    std::size_t Count(const std::string& text) {
        std::lock_guard lock(mu_);
        return CountLocked(text);
    }
    bool WaitCount(const std::string& text, std::size_t count) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, kGateBound, [&] { return CountLocked(text) >= count; });
    }
    void Open() {
        std::lock_guard lock(mu_);
        // Stays true: no later line is held, even if the gate's text comes only after this.
        open_ = true;
        cv_.notify_all();
    }

private:
    std::size_t CountLocked(const std::string& text) const {
        std::size_t n = 0;
        // Resumes one character after each match, so overlapping matches count: "aa" in "aaa"
        // gives 2.
        for (auto at = lines_.find(text); at != std::string::npos; at = lines_.find(text, at + 1))
            ++n;
        return n;
    }
    const std::string gate_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::string lines_;
    bool held_ = false;
    bool open_ = false;
};

}  // namespace vxtest
