// A plug-in built against plugin_exports.h is bound by name, as the service binds
// one, and the shared logger reaches it by shared reference.
#include "plugin_interface.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

#include <cstring>
#include <memory>

#include "opcodes.h"

namespace {

// Owns the library handle for one test. Copying is disabled because two owners would close the
// same handle twice. Function pointers obtained through bind are usable only while this object
// lives.
class PluginLibrary {
public:
    // RTLD_NOW resolves the plug-in's undefined symbols during loading, so a missing function
    // shows up as a failed load and not in the middle of a call. RTLD_LOCAL keeps its exports out
    // of global lookup.
    PluginLibrary() : handle_(dlopen(COMMON_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL)) {}
    ~PluginLibrary() {
        if (handle_ != nullptr) dlclose(handle_);
    }
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    bool loaded() const { return handle_ != nullptr; }
    template <class F>
    F bind(const char* name) const {
        // The lookup goes by name alone and checks no types, so F must match the exported
        // function's real signature.
        return reinterpret_cast<F>(dlsym(handle_, name));
    }

private:
    void* handle_;
};

TEST(PluginInterface, ExportsAreBoundByTheirPlainNames) {
    PluginLibrary lib;
    ASSERT_TRUE(lib.loaded()) << dlerror();
    EXPECT_NE(lib.bind<PFN_GetPlugInName>(EXPORT_GetPlugInName), nullptr);
    EXPECT_NE(lib.bind<PFN_GetPlugInIDName>(EXPORT_GetPlugInIDName), nullptr);
    EXPECT_NE(lib.bind<PFN_SetGlobalConfigs>(EXPORT_SetGlobalConfigs), nullptr);
    EXPECT_NE(lib.bind<PFN_SetLoggingConfiguration>(EXPORT_SetLoggingConfiguration), nullptr);
    EXPECT_NE(lib.bind<PFN_Init>(EXPORT_Init), nullptr);
    EXPECT_NE(lib.bind<PFN_SendCommand>(EXPORT_SendCommand), nullptr);
    EXPECT_NE(lib.bind<PFN_SendCommand_Device>(EXPORT_SendCommand_Device), nullptr);
    EXPECT_NE(lib.bind<PFN_DeviceEnable>(EXPORT_DeviceEnable), nullptr);
    // Everything else of the plug-in stays hidden.
    EXPECT_EQ(lib.bind<void*>("TestPluginHelper"), nullptr);
}

TEST(PluginInterface, CallsCrossTheBoundaryWithTheirBlocks) {
    PluginLibrary lib;
    ASSERT_TRUE(lib.loaded()) << dlerror();

    char name[PLUGIN_NAME_SIZE];
    // The fill makes bytes the plug-in leaves alone recognisable: "TESTHOST" takes indexes 0 to 7
    // and the terminator 8, so index 9 must still be 0x7F.
    std::memset(name, 0x7F, sizeof name);
    lib.bind<PFN_GetPlugInName>(EXPORT_GetPlugInName)(name);
    EXPECT_STREQ(name, "TESTHOST");
    EXPECT_EQ(name[9], 0x7F);  // exactly the name and its terminator

    CVXConfigurator config;
    // This value returns as the text "1234" in config_code, which proves that the plug-in kept the
    // configuration between two separate calls.
    config.nMerakFlashRspTimeout = 1234;
    lib.bind<PFN_SetGlobalConfigs>(EXPORT_SetGlobalConfigs)(
        1, 0, reinterpret_cast<const uint8_t*>(&config));

    auto devices = std::make_unique<PnPDeviceInfo[]>(MAX_INIT_DEVICES);
    uint64_t count = 0;
    auto init = lib.bind<PFN_Init>(EXPORT_Init);
    // A null service window is refused, yet the count must still be a valid 0.
    EXPECT_EQ(init(nullptr, devices.get(), &count, nullptr, 0, 0), TL_ERR_BAD_ARG);
    EXPECT_EQ(count, 0u);

    // The plug-in echoes what it kept and received into the response.
    auto request = std::make_unique<CommandRequest>();
    std::memset(request.get(), 0, sizeof(CommandRequest));
    request->nOpcode = GET_EX_ASSET_INFO;
    request->byMode = CMD_MODE_SYNC;
    std::strcpy(request->SerialNumber, "S123");
    auto response = std::make_unique<CommandResponse>();
    std::memset(response.get(), 0, sizeof(CommandResponse));
    auto send = lib.bind<PFN_SendCommand>(EXPORT_SendCommand);
    EXPECT_EQ(send(7, request.get(), response.get()), TL_SUCCESS);
    EXPECT_EQ(response->nReplyCode, GET_EX_ASSET_INFO);
    EXPECT_EQ(response->nLength, sizeof(ExAssetInfo));
    EXPECT_STREQ(response->AssetInfo().serialnumber, "S123");
    EXPECT_STREQ(response->AssetInfo().config_code, "1234");
    // The same blocks with another handle are refused, so it is the handle that decides.
    EXPECT_EQ(send(8, request.get(), response.get()), TL_FAILURE);
}

TEST(PluginInterface, LoggerIsSharedNotCopied) {
    PluginLibrary lib;
    ASSERT_TRUE(lib.loaded()) << dlerror();
    auto set_logging = lib.bind<PFN_SetLoggingConfiguration>(EXPORT_SetLoggingConfiguration);

    auto sink = std::make_shared<spdlog::sinks::null_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>("shared", sink);
    {
        // The inner scope ends the configuration's own reference before the count is taken; with
        // it still alive the count would be 3.
        LoggingConfiguration cfg;
        cfg.byEngDbgFlag = 1;
        cfg.pLogger = logger;
        set_logging(&cfg);
        set_logging(&cfg);  // a repeat replaces the plug-in's reference
    }
    // One reference here, one kept by the plug-in.
    EXPECT_EQ(logger.use_count(), 2);

    LoggingConfiguration other;
    other.pLogger = std::make_shared<spdlog::logger>("other", sink);
    // Handing over a new logger makes the plug-in drop the old one, so the first count falls to 1
    // while the new logger is held by this configuration and the plug-in.
    set_logging(&other);
    EXPECT_EQ(logger.use_count(), 1);
    EXPECT_EQ(other.pLogger.use_count(), 2);
}

}  // namespace
