// The plug-in's identity, settings and logging exports.
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "HalyardGlobals.h"
#include "HalyardTestSupport.h"
#include "platform/io.h"
#include "plugin_exports.h"
#include "vx_log.h"

namespace halyardtest {
namespace {

TEST(HalyardExports, NameFillsSevenBytesOnly) {
    char buffer[PLUGIN_NAME_SIZE];
    std::memset(buffer, 0xAA, sizeof buffer);
    GetPlugInName(buffer);
    EXPECT_EQ(std::memcmp(buffer, "SSI_BT\0", 7), 0);
    EXPECT_TRUE(std::all_of(buffer + 7, buffer + sizeof buffer,
                            [](char c) { return static_cast<uint8_t>(c) == 0xAA; }));
}

TEST(HalyardExports, GlobalConfigsAreKeptAsGiven) {
    struct Case {
        int unsolicited;
        int delay;
        CVXConfigurator block;
    };
    CVXConfigurator all;
    all.bSSDevDisable = 7;
    all.bDSDevDisable = 1;
    all.nSSIWriteTimeout = 20000;  // beyond the service's range: used as it is
    CVXConfigurator none;
    none.bSSDevDisable = 0;
    none.bDSDevDisable = 0;
    none.nSSIWriteTimeout = 0;
    const Case cases[] = {{1, 500, all}, {2, 0, none}};
    for (const Case& c : cases) {
        SetGlobalConfigs(c.unsolicited, c.delay, reinterpret_cast<const uint8_t*>(&c.block));
        EXPECT_EQ(gnUnsolicitedEvents, c.unsolicited);
        EXPECT_EQ(gbSSDevDisable, c.block.bSSDevDisable);
        EXPECT_EQ(gbDSDevDisable, c.block.bDSDevDisable);
        EXPECT_EQ(gDWRegSSIWriteTimeout, static_cast<uint32_t>(c.block.nSSIWriteTimeout));
    }
    SetGlobalConfigs(0, 0, nullptr);  // defaults of the block
    EXPECT_EQ(gDWRegSSIWriteTimeout, 5000u);
}

TEST(HalyardExports, LoggingConfigurationGoesToThePluginAndTheCryptoLibrary) {
    const auto previous = spdlog::default_logger();
    std::ostringstream out;
    auto service = std::make_shared<spdlog::logger>(
        "service-logger", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    service->set_pattern("%! %v");
    service->set_level(spdlog::level::trace);
    // The debugger output holds every line of the process, earlier tests' too.
    const auto debuggerLines = [] {
        const auto lines = plat::read_debug_output();
        return std::count(
            lines.begin(), lines.end(),
            "HALYARD_TRANS >> ENGDBG >>  Set the logging configuration of the COM Lib");
    };
    const auto before = debuggerLines();
    LoggingConfiguration cfg;
    cfg.byEngDbgFlag = 1;
    cfg.pLogger = service;
    SetLoggingConfiguration(&cfg);
    SetLoggingConfiguration(&cfg);
    EXPECT_EQ(spdlog::default_logger(), service);
    EXPECT_EQ(spdlog::get("service-logger"), service);
    EXPECT_EQ(debuggerLines() - before, 2);
    // The crypto library logs to the same logger now.
    crypto::CryptoHelperFips140_3 helper;
    uint16_t bits = 256;
    helper.CryptoInitialize(bits);
    const uint8_t key[40] = {};
    const uint8_t block[16] = {};
    EXPECT_FALSE(helper.CryptoOpen(key, 256, block, 128));
    EXPECT_NE(out.str().find("CryptoHelper::CryptoOpen No shared key"), std::string::npos);
    crypto::LogUtils::SetLoggingConfiguration(nullptr);
    spdlog::drop("service-logger");
    spdlog::set_default_logger(previous);
}

// A logger the process has registered, though not as its default, is taken as the default
// all the same, the earlier entry of its name replaced.
TEST(HalyardExports, ARegisteredLoggerThatIsNotTheDefaultBecomesIt) {
    const auto previous = spdlog::default_logger();
    for (const bool same : {true, false}) {
        SCOPED_TRACE(same ? "the registered logger itself" : "another of its name");
        auto registered = std::make_shared<spdlog::logger>("registered-before");
        spdlog::register_logger(registered);
        auto given = same ? registered : std::make_shared<spdlog::logger>("registered-before");
        LoggingConfiguration cfg;
        cfg.pLogger = given;
        EXPECT_NO_THROW(SetLoggingConfiguration(&cfg));
        EXPECT_EQ(spdlog::default_logger(), given);
        EXPECT_EQ(spdlog::get("registered-before"), given);
        crypto::LogUtils::SetLoggingConfiguration(nullptr);
        spdlog::drop("registered-before");
        spdlog::set_default_logger(previous);
    }
}

// Counts the lines it is given.
class CountingSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::size_t Lines() {
        std::lock_guard lock(mutex_);
        return m_lines;
    }

protected:
    void sink_it_(const spdlog::details::log_msg&) override { ++m_lines; }
    void flush_() override {}

private:
    std::size_t m_lines = 0;
};

// The service hands the plug-in its logger again at each refresh of the logging settings,
// while every thread of the process logs to it: it stays the default throughout, so that no
// line of another thread is lost meanwhile.
TEST(HalyardExports, TheServicesLoggerGivenAgainStaysTheDefaultThroughout) {
    const auto previous = spdlog::default_logger();
    auto sink = std::make_shared<CountingSink>();
    auto service = std::make_shared<spdlog::logger>("service-refreshed", sink);
    service->set_level(spdlog::level::trace);
    spdlog::set_default_logger(service);
    LoggingConfiguration cfg;
    cfg.pLogger = service;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> logged{0};
    std::thread writer([&] {
        while (!stop.load()) {
            VX_LOG_INFO("a line of another thread");
            logged.fetch_add(1);
        }
    });
    for (int calls = 0; calls < 2000 || logged.load() < 20000; ++calls)
        SetLoggingConfiguration(&cfg);
    stop = true;
    writer.join();
    EXPECT_EQ(sink->Lines(), logged.load());
    EXPECT_EQ(spdlog::default_logger(), service);
    EXPECT_EQ(spdlog::get("service-refreshed"), service);
    crypto::LogUtils::SetLoggingConfiguration(nullptr);
    spdlog::drop("service-refreshed");
    spdlog::set_default_logger(previous);
}

TEST(HalyardExports, ThePluginLibraryExportsThem) {
    const char* bin = std::getenv("VX_BIN_DIR");
    ASSERT_NE(bin, nullptr) << "VX_BIN_DIR names the folder of the plug-ins";
    const std::string path = std::string(bin) + "/Halyard.so";
    HMODULE module = LoadLibraryA(path.c_str());
    ASSERT_NE(module, nullptr);
    for (const char* name : {EXPORT_GetPlugInName, EXPORT_GetPlugInIDName, EXPORT_SetGlobalConfigs,
                             EXPORT_SetLoggingConfiguration}) {
        EXPECT_NE(GetProcAddress(module, name), nullptr) << name;
    }
    auto getName =
        reinterpret_cast<PFN_GetPlugInName>(GetProcAddress(module, EXPORT_GetPlugInName));
    char name[PLUGIN_NAME_SIZE] = {};
    getName(name);
    EXPECT_STREQ(name, "SSI_BT");
    EXPECT_TRUE(FreeLibrary(module));
}

}  // namespace
}  // namespace halyardtest
