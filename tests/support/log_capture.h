// A log that records every line with its level and function and lets a test wait
// (bounded) for one.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vxtest {

// One logged line.
struct Line {
    spdlog::level::level_enum level;
    std::string function;
    std::string text;
    bool operator==(const Line&) const = default;
};

class LogCapture : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<Line> Lines() {
        std::lock_guard lock(mutex_);
        return m_lines;
    }
    std::vector<std::string> Texts() {
        std::vector<std::string> texts;
        for (const Line& line : Lines()) texts.push_back(line.text);
        return texts;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        m_lines.clear();
    }
    std::size_t Count(std::string_view text) {
        const auto lines = Lines();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const Line& l) { return l.text == text; });
    }
    // The levels of the lines that read text, in order.
    std::vector<spdlog::level::level_enum> LevelsOf(std::string_view text) {
        std::vector<spdlog::level::level_enum> levels;
        for (const Line& line : Lines())
            if (line.text == text) levels.push_back(line.level);
        return levels;
    }
    // Waits (bounded) until `count` lines read text.
    bool WaitFor(std::string_view text, std::size_t count = 1,
                 std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return m_changed.wait_for(lock, bound, [&] {
            return std::count_if(m_lines.begin(), m_lines.end(), [&](const Line& l) {
                       return l.text == text;
                   }) >= static_cast<std::ptrdiff_t>(count);
        });
    }

    // Waits (bounded) until `count` lines start with prefix.
    bool WaitForPrefix(std::string_view prefix, std::size_t count = 1,
                       std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return m_changed.wait_for(lock, bound, [&] {
            return std::count_if(m_lines.begin(), m_lines.end(), [&](const Line& l) {
                       return l.text.rfind(prefix, 0) == 0;
                   }) >= static_cast<std::ptrdiff_t>(count);
        });
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        m_lines.push_back({msg.level, msg.source.funcname != nullptr ? msg.source.funcname : "",
                           std::string(msg.payload.data(), msg.payload.size())});
        m_changed.notify_all();
    }
    void flush_() override {}

private:
    std::vector<Line> m_lines;
    std::condition_variable_any m_changed;
};

// Makes a logger writing to a fresh capture the process's default, at `level`; the
// capture is returned. The default logger is read without a lock, so a test captures
// before it starts anything whose threads log, and only after the threads of what it
// started earlier are joined.
inline std::shared_ptr<LogCapture> CaptureLog(
    spdlog::level::level_enum level = spdlog::level::debug) {
    auto capture = std::make_shared<LogCapture>();
    auto logger = std::make_shared<spdlog::logger>("test-log", capture);
    logger->set_level(level);
    spdlog::set_default_logger(logger);
    return capture;
}

}  // namespace vxtest
