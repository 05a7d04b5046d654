// Helpers shared by the hub, device and loader tests.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "EventHandler.h"
#include "host_types.h"
#include "platform/base.h"
#include "pnp_device_info.h"

namespace hubtest {

// A fresh folder below the test's machine root.
inline std::string MakeFolder(const std::string& name) {
    const std::filesystem::path folder = plat::machine_path(name);
    std::filesystem::create_directories(folder);
    return folder.string();
}

// Every line the process logs, as "<level>|<text>".
class LogCapture : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> Lines() {
        std::lock_guard lock(mutex_);
        return m_lines;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        m_lines.clear();
        m_sites.clear();
    }
    // "<function>|<text>" of every line whose text starts with prefix, in order.
    std::vector<std::string> Sites(std::string_view prefix) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> found;
        for (const auto& [function, text] : m_sites)
            if (text.rfind(prefix, 0) == 0) found.push_back(function + "|" + text);
        return found;
    }
    // True when a line of this level reads exactly text.
    bool Has(spdlog::level::level_enum level, std::string_view text) {
        const std::string wanted =
            std::string(spdlog::level::to_string_view(level).data()) + "|" + std::string(text);
        const std::vector<std::string> lines = Lines();
        return std::find(lines.begin(), lines.end(), wanted) != lines.end();
    }
    // True when some line contains text.
    bool Contains(std::string_view text) {
        const std::vector<std::string> lines = Lines();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    }

    // Waits (bounded) until some line contains text.
    bool WaitContains(std::string_view text, std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        std::size_t tested = 0;
        return m_logged.wait_for(lock, bound, [&] {
            if (tested > m_lines.size()) tested = 0;  // cleared meanwhile
            for (; tested < m_lines.size(); ++tested)
                if (m_lines[tested].find(text) != std::string::npos) return true;
            return false;
        });
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        m_lines.push_back(std::string(spdlog::level::to_string_view(msg.level).data()) + "|" +
                          std::string(msg.payload.data(), msg.payload.size()));
        m_sites.emplace_back(msg.source.funcname != nullptr ? msg.source.funcname : "",
                             std::string(msg.payload.data(), msg.payload.size()));
        m_logged.notify_all();
    }
    void flush_() override {}

private:
    std::vector<std::string> m_lines;
    std::vector<std::pair<std::string, std::string>> m_sites;  // function, text
    std::condition_variable_any m_logged;
};

// Once per process, before the first hub runs a thread: the default logger writes
// into the capture, and the temporary folder lies in the test's machine root.
inline LogCapture& Log() {
    static const std::shared_ptr<LogCapture> capture = [] {
        auto sink = std::make_shared<LogCapture>();
        auto logger = std::make_shared<spdlog::logger>("hubtest", sink);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
        const std::filesystem::path temp = plat::machine_path("tmp");
        std::filesystem::create_directories(temp);
        setenv("TMPDIR", temp.c_str(), 1);
        return sink;
    }();
    return *capture;
}

// A hub whose program folder is an empty folder of the test (no "Config.xml"
// unless the test writes one), made the process's hub for the device commands.
inline std::unique_ptr<CEventHandler> MakeHub(const std::string& folder = MakeFolder("program"),
                                              const VellicorSeams& seams = {}) {
    Log();
    auto hub = std::make_unique<CEventHandler>(folder, seams);
    g_pEventHandler = hub.get();
    return hub;
}

struct RecordSpec {
    uint8_t devType = DEVTYPE_CRADLE;
    std::string_view serial = "";
    std::string_view model = "";
    std::string_view guid = "";
    uint64_t handle = 0;
    uint8_t rsmUnavailable = 0;
    int32_t scannerType = SCANNER_TYPES_IBMHID;
};

inline PnPDeviceInfo Record(const RecordSpec& desc) {
    PnPDeviceInfo record{};
    record.byDevType = desc.devType;
    CopyFixedString(record.SerialNumber, desc.serial);
    CopyFixedString(record.ModelNumber, desc.model);
    CopyFixedString(record.GUID, desc.guid);
    record.hDevice = desc.handle;
    record.bRSMDataUnavailable = desc.rsmUnavailable;
    record.nScannerType = desc.scannerType;
    record.bPresent = 1;
    return record;
}

}  // namespace hubtest
