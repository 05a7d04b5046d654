// A transport plug-in loaded through the plug-in interface, as the service loads it,
// with a recording service window: the fixture of the plug-in tests.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "Attribute.h"
#include "basic_usb_device.h"
#include "opcodes.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/text.h"
#include "platform/user.h"
#include "plugin_interface.h"
#include "transport_test_support.h"
#include "window_messages.h"

namespace vxtest {

// A cradle with cordless scanners in its first slots.
inline std::shared_ptr<sim::ibm::Node> CradleWith(const std::string& serial, int cordless,
                                                  const std::string& rsm = "2.0") {
    auto cradle = MakeNode(serial, "CR-5000", sim::ibm::kClassCradle, rsm);
    for (int slot = 0; slot < cordless; ++slot)
        cradle->slots[slot] = MakeNode(serial + "-C" + std::to_string(slot), "CS-3000",
                                       sim::ibm::kClassCordless, rsm);
    return cradle;
}

// The plug-in as the service binds it, loaded for one test: the service loads a plug-in
// once and calls Init once, so each test has a plug-in of its own. Its unload is the
// process detach, which stops the plug-in's threads and frees its scanners.
struct Plugin {
    HMODULE module = nullptr;
    std::string path;
    PFN_GetPlugInName GetPlugInName = nullptr;
    PFN_GetPlugInIDName GetPlugInIDName = nullptr;
    PFN_SetGlobalConfigs SetGlobalConfigs = nullptr;
    PFN_SetLoggingConfiguration SetLoggingConfiguration = nullptr;
    PFN_Init Init = nullptr;
    PFN_SendCommand SendCommand = nullptr;
    PFN_SendCommand_Device SendCommand_Device = nullptr;
    PFN_DeviceEnable DeviceEnable = nullptr;

    // Loads <name>.so from the folder of the build's binaries.
    explicit Plugin(const std::string& name) {
        const char* bin = std::getenv("VX_BIN_DIR");
        path = std::string(bin != nullptr ? bin : ".") + "/" + name + ".so";
        module = LoadLibraryW(plat::to_utf16(path).c_str());
        if (module == nullptr) return;
        auto bind = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(
                GetProcAddress(module, name));
        };
        bind(GetPlugInName, EXPORT_GetPlugInName);
        bind(GetPlugInIDName, EXPORT_GetPlugInIDName);
        bind(SetGlobalConfigs, EXPORT_SetGlobalConfigs);
        bind(SetLoggingConfiguration, EXPORT_SetLoggingConfiguration);
        bind(Init, EXPORT_Init);
        bind(SendCommand, EXPORT_SendCommand);
        bind(SendCommand_Device, EXPORT_SendCommand_Device);
        bind(DeviceEnable, EXPORT_DeviceEnable);
    }
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;
    // Unloaded when the test ends; nothing of it may stay for the next test.
    ~Plugin() {
        if (module == nullptr) return;
        FreeLibrary(module);
        void* still = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        EXPECT_EQ(still, nullptr) << path << " stayed loaded after its unload";
        if (still != nullptr) dlclose(still);
    }
};

class PluginFixture : public ::testing::Test {
protected:
    // unsolicitedEvents: the service's setting passed to SetGlobalConfigs.
    explicit PluginFixture(const std::string& name, int unsolicitedEvents = 0)
        : plugin(name), m_unsolicitedEvents(unsolicitedEvents) {}

    void SetUp() override {
        ASSERT_NE(plugin.module, nullptr) << "plug-in not loaded";
        ASSERT_NE(plugin.Init, nullptr);
        const CVXConfigurator config;
        plugin.SetGlobalConfigs(m_unsolicitedEvents, 0, reinterpret_cast<const uint8_t*>(&config));
    }
    void TearDown() override {
        window.Pump();
        window.Clear();
    }

    // GetPlugInName writes exactly this name with its terminator; Init without a service
    // window is refused with a count of 0.
    void ExpectNameAndRefusedInit(const std::string& expected) {
        char name[PLUGIN_NAME_SIZE];
        std::memset(name, 0xAA, sizeof name);
        plugin.GetPlugInName(name);
        EXPECT_EQ(std::memcmp(name, expected.c_str(), expected.size() + 1), 0);
        EXPECT_EQ(static_cast<uint8_t>(name[expected.size() + 1]), 0xAA);
        PnPDeviceInfo records[1];
        uint64_t count = 7;
        EXPECT_EQ(plugin.Init(nullptr, records, &count, nullptr, 0, 0), TL_ERR_BAD_ARG);
        EXPECT_EQ(count, 0u);
    }
    // Each SetLoggingConfiguration writes the plug-in's debugger line and makes the
    // block's logger the default one.
    void ExpectDebuggerLines(const std::string& tag, int calls) {
        const std::string line =
            tag + " >> ENGDBG >>  Set the logging configuration of the COM Lib";
        // Earlier tests of the process may have written the line too.
        const auto count = [&] {
            const auto lines = plat::read_debug_output();
            return std::count(lines.begin(), lines.end(), line);
        };
        const auto before = count();
        LoggingConfiguration cfg;
        cfg.byEngDbgFlag = 1;
        cfg.pLogger = spdlog::default_logger();
        for (int i = 0; i < calls; ++i) plugin.SetLoggingConfiguration(&cfg);
        EXPECT_EQ(count() - before, calls);
        EXPECT_EQ(spdlog::default_logger_raw(), cfg.pLogger.get());
    }

    // Init with the devices on the bus now.
    std::vector<PnPDeviceInfo> Init() {
        std::vector<PnPDeviceInfo> records(MAX_INIT_DEVICES);
        std::memset(records.data(), 0xCD, records.size() * sizeof(PnPDeviceInfo));
        uint64_t count = 0;
        EXPECT_EQ(plugin.Init(window.Handle(), records.data(), &count, nullptr, 0, 0), 0);
        records.resize(count);
        return records;
    }
    // The plug-in's child window of the service window.
    HWND ChildWindow() {
        HWND child = nullptr;
        EnumChildWindows(
            window.Handle(),
            [](HWND hwnd, LPARAM found) {
                *reinterpret_cast<HWND*>(found) = hwnd;
                return FALSE;
            },
            reinterpret_cast<LPARAM>(&child));
        return child;
    }
    // The service's WM_VX_DEVICE_CHANGE to the plug-in's window.
    void DeviceChange(int16_t kind, int16_t event, const std::string& path) {
        auto* block = static_cast<BasicUSBDevice*>(GlobalAlloc(GPTR, sizeof(BasicUSBDevice)));
        block->sDeviceKind = kind;
        block->sEvent = event;
        std::strncpy(block->szDevicePath, path.c_str(), sizeof block->szDevicePath - 1);
        ASSERT_TRUE(
            PostMessageW(ChildWindow(), WM_VX_DEVICE_CHANGE, 0, reinterpret_cast<LPARAM>(block)));
    }
    static std::unique_ptr<CommandRequest> Request(int32_t opcode, const std::string& target,
                                                   uint8_t mode = CMD_MODE_SYNC) {
        auto r = std::make_unique<CommandRequest>();
        std::memset(r.get(), 0, sizeof(CommandRequest));
        r->nOpcode = opcode;
        r->byMode = mode;
        CopyFixedString(r->SerialNumber, target);
        r->nArgInt = -1;
        return r;
    }
    // RSM_ATTR_GET as the service sends it: a zeroed list of as many entries.
    struct Read {
        int rc;
        std::vector<AttributeEntry> items;
        std::unique_ptr<CommandResponse> response;
    };
    Read Get(uint64_t handle, const std::string& target, std::vector<int16_t> numbers) {
        Read r;
        auto request = Request(RSM_ATTR_GET, target);
        request->pArgList = numbers.data();
        request->wArgListCount = static_cast<uint16_t>(numbers.size());
        r.items.resize(numbers.size());
        r.response = std::make_unique<CommandResponse>();
        r.response->SetListPointer(r.items.data());
        r.response->SetListCount(static_cast<uint16_t>(numbers.size()));
        r.rc = plugin.SendCommand(handle, request.get(), r.response.get());
        return r;
    }
    static std::string Text(const AttributeEntry& item) {
        return item.vValue.vt == VT_BSTR ? BytesFromBstr(item.vValue.bstrVal) : std::string();
    }
    static void Clear(Read& r) {
        for (auto& item : r.items) VariantClear(&item.vValue);
    }

    Plugin plugin;  // unloaded after the window and its children are gone
    ServiceWindow window;

private:
    int m_unsolicitedEvents;
};

}  // namespace vxtest
