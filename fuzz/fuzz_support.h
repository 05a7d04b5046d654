// What every harness shares: a machine root of the process's own for the whole run, a
// logger that formats every line (so that a line built from bad input is exercised)
// and writes nowhere, and a reader that cuts the fuzzer's input into pieces.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_root.h"

namespace vxfuzz {

// Makes the machine root (once); aborts when it can not be made.
inline void InitProcess() {
    static vxtest::TempRoot root;
    if (!root.made()) std::abort();
    auto logger =
        std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
}

// Takes bytes off the front of the input.
class Input {
public:
    Input(const uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    bool Empty() const { return m_at >= m_size; }
    std::size_t Left() const { return m_size - m_at; }
    uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    // Up to n bytes.
    std::vector<uint8_t> Take(std::size_t n) {
        n = std::min(n, Left());
        std::vector<uint8_t> out(m_data + m_at, m_data + m_at + n);
        m_at += n;
        return out;
    }
    std::vector<uint8_t> Rest() { return Take(Left()); }
    // The bytes up to the next byte equal to mark (which is skipped), or the rest.
    std::vector<uint8_t> Until(uint8_t mark) {
        const uint8_t* begin = m_data + m_at;
        const uint8_t* end = m_data + m_size;
        const uint8_t* found = std::find(begin, end, mark);
        std::vector<uint8_t> out(begin, found);
        m_at = static_cast<std::size_t>(found - m_data) + (found != end ? 1 : 0);
        return out;
    }

private:
    const uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

}  // namespace vxfuzz
