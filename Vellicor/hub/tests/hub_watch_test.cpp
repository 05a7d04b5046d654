// The registry watch: a value changed directly under the service key hands every
// plug-in a fresh logging configuration once; a change in a subkey does nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "EventHandler.h"
#include "hub_test_plugin.h"
#include "hub_test_support.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/registry.h"

namespace {

std::mutex g_lock;
std::condition_variable g_changed;
int g_refreshes = 0;         // SetLoggingConfiguration calls after start-up
bool g_holdRefresh = false;  // keeps the watch thread inside the next refresh
bool g_inside = false;
bool g_loaded = false;

void Journal(const char*, const char* call) {
    if (std::strcmp(call, "SetLoggingConfiguration") != 0) return;
    std::unique_lock lock(g_lock);
    if (!g_loaded) return;
    ++g_refreshes;
    g_inside = true;
    g_changed.notify_all();
    g_changed.wait(lock, [] { return !g_holdRefresh; });
    g_inside = false;
}

template <class Pred>
bool WaitFor(Pred pred) {
    std::unique_lock lock(g_lock);
    return g_changed.wait_for(lock, std::chrono::seconds(20), pred);
}

HKEY OpenKey(const std::string& sub) {
    HKEY key = nullptr;
    const std::string path = std::string(VELLICOR_REGISTRY_KEY) + sub;
    std::u16string wide(path.begin(), path.end());
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, wide.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    return key;
}

void SetDword(HKEY key, const char16_t* name, DWORD value) {
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                             sizeof value),
              ERROR_SUCCESS);
}

struct WatchFixture : ::testing::Test {
    void SetUp() override {
        {
            std::lock_guard lock(g_lock);
            g_refreshes = 0;
            g_holdRefresh = false;
            g_inside = false;
            g_loaded = false;
        }
        key = OpenKey("");
        subkey = OpenKey("\\ServiceStartup");
        // Only these two plug-ins, copied to a folder of their own: the others would
        // count as well.
        const std::string folder = hubtest::MakeFolder("plugins");
        for (const char* file : {"hub_a_first.so", "hub_f_plain.so"}) {
            const std::string path = folder + "/" + file;
            std::filesystem::copy_file(std::string(HUB_TEST_PLUGIN_DIR) + "/" + file, path,
                                       std::filesystem::copy_options::skip_existing);
            HMODULE module = LoadLibraryA(path.c_str());
            ASSERT_NE(module, nullptr);
            auto configure = reinterpret_cast<PFN_HubTestPlugin_Configure>(
                GetProcAddress(module, "HubTestPlugin_Configure"));
            HubTestPluginConfig config;
            config.journal = &Journal;
            configure(&config);
            if (std::strcmp(file, "hub_a_first.so") == 0) {
                state = reinterpret_cast<PFN_HubTestPlugin_State>(
                    GetProcAddress(module, "HubTestPlugin_State"))();
            }
        }
        hub->m_CommLibManager.SetPluginFolder(folder);
        hub->Init();
        ASSERT_EQ(hub->m_lstCommLibs.size(), 2u);
        g_loaded = true;
    }
    void TearDown() override {
        RegCloseKey(subkey);
        RegCloseKey(key);
    }

    HKEY key = nullptr;
    HKEY subkey = nullptr;
    const HubTestPluginState* state = nullptr;
    std::unique_ptr<CEventHandler> hub = hubtest::MakeHub();
};

// The debugger lines of this machine that hold text.
std::size_t DebugLines(const std::string& text) {
    const std::vector<std::string> lines = plat::read_debug_output();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
        return l.find(text) != std::string::npos;
    }));
}

TEST_F(WatchFixture, AValueDirectlyUnderTheKeyRefreshesOnce) {
    const std::size_t refreshing = DebugLines("Refreshing Logging Configuration");
    const std::size_t exiting = DebugLines("Exiting ThreadProc_MonitorLoggingRegistry");
    hub->StartThread_RefreshLogConfig();
    SetDword(key, u"EngDbgStr", 1);
    ASSERT_TRUE(WaitFor([] { return g_refreshes == 1; }));
    hub->StopThread_RefreshLogConfig();  // the thread has ended when this returns
    // The debugger is told of the refresh and of the thread's end.
    EXPECT_EQ(DebugLines("Refreshing Logging Configuration"), refreshing + 1);
    EXPECT_EQ(DebugLines("Exiting ThreadProc_MonitorLoggingRegistry"), exiting + 1);
    std::lock_guard lock(g_lock);
    EXPECT_EQ(g_refreshes, 1);
    EXPECT_EQ(state->engDbgFlag, 1);
    EXPECT_EQ(hub->m_hRegWatchThread, nullptr);
    // The plug-in without SetLoggingConfiguration is not counted.
    EXPECT_TRUE(
        hubtest::Log().Has(spdlog::level::info, "Logging configuration refreshed in 1 COM Libs"));
}

TEST_F(WatchFixture, ASubkeyChangeDoesNothing) {
    hub->StartThread_RefreshLogConfig();
    {
        std::lock_guard lock(g_lock);
        g_holdRefresh = true;
    }
    // Park the watch thread inside a refresh; the next watch is armed by then.
    SetDword(key, u"Unrelated", 1);
    ASSERT_TRUE(WaitFor([] { return g_inside; }));

    // Writes in this process reach the watch before the write returns.
    SetDword(subkey, u"DeviceDisable", 1);
    EXPECT_EQ(WaitForSingleObject(hub->m_hRegChangeEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    SetDword(key, u"Unrelated", 2);
    EXPECT_EQ(WaitForSingleObject(hub->m_hRegChangeEvent, 0), WAIT_OBJECT_0);

    {
        std::lock_guard lock(g_lock);
        g_holdRefresh = false;
        g_changed.notify_all();
    }
    ASSERT_TRUE(WaitFor([] { return g_refreshes == 2; }));
    hub->StopThread_RefreshLogConfig();
    std::lock_guard lock(g_lock);
    EXPECT_EQ(g_refreshes, 2);
}

}  // namespace
