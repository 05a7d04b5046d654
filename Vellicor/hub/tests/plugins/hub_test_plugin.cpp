// A transport plug-in for the loader tests. Which exports it has is chosen when it
// is built (HUB_PLUGIN_NO_NAME, HUB_PLUGIN_NO_INIT, HUB_PLUGIN_NO_OPTIONAL).
#include "hub_test_plugin.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "plugin_exports.h"

namespace {

// The struct is copied but the records behind its devices pointer are not; they stay with the
// test.
HubTestPluginConfig g_config;
HubTestPluginState g_state;
// An own copy of the name, so the caller's string may go away after Configure.
std::string g_name = HUB_PLUGIN_NAME;

// Silent until a journal is configured.
void Note(const char* call) {
    if (g_config.journal != nullptr) g_config.journal(g_name.c_str(), call);
}

}  // namespace

// Also resets the state, so the call counts start again from zero although the library stays
// loaded from test to test.
extern "C" VX_PLUGIN_EXPORT void HubTestPlugin_Configure(const HubTestPluginConfig* config) {
    g_config = *config;
    g_name = config->name != nullptr ? config->name : HUB_PLUGIN_NAME;
    g_state = HubTestPluginState{};
}

extern "C" VX_PLUGIN_EXPORT const HubTestPluginState* HubTestPlugin_State() {
    return &g_state;
}

#ifndef HUB_PLUGIN_NO_NAME
void GetPlugInName(char* name) {
    Note("GetPlugInName");
    std::memcpy(name, g_name.c_str(), g_name.size() + 1);
}
#endif

#ifndef HUB_PLUGIN_NO_OPTIONAL
void SetGlobalConfigs(int unsolicitedEvents, int deviceInitDelayMs, const uint8_t* config) {
    Note("SetGlobalConfigs");
    ++g_state.globalCalls;
    g_state.unsolicitedEvents = unsolicitedEvents;
    g_state.deviceInitDelay = deviceInitDelayMs;
    g_state.config = CVXConfigurator::FromBlock(config);
}

void SetLoggingConfiguration(const LoggingConfiguration* cfg) {
    Note("SetLoggingConfiguration");
    ++g_state.loggingCalls;
    g_state.engDbgFlag = cfg->byEngDbgFlag;
    // One owner is the pointer in cfg itself, so a count above 1 means that somebody else holds
    // the logger too.
    g_state.loggerShared = cfg->pLogger != nullptr && cfg->pLogger.use_count() > 1;
}
#endif

#ifndef HUB_PLUGIN_NO_INIT
int Init(HWND serviceWindow, PnPDeviceInfo* devices, uint64_t* count,
         const SerialPortSetting* ports, int32_t portCount, int32_t ipCount) {
    Note("Init");
    ++g_state.initCalls;
    g_state.window = serviceWindow;
    g_state.portCount = portCount;
    g_state.ipCount = ipCount;
    if (ports != nullptr && portCount > 0) {
        // Only the copy is limited to the array; the state keeps the count as it was passed.
        std::copy_n(ports, std::min<int32_t>(portCount, MAX_SERIAL_PORTS), g_state.ports);
    }
    // The number written is limited to the array, while the reported count is passed on unchanged,
    // so a test can report 300 and write 255.
    const uint64_t n = std::min<uint64_t>(g_config.deviceCount, MAX_INIT_DEVICES);
    if (g_config.devices != nullptr) std::copy_n(g_config.devices, n, devices);
    *count = g_config.reportedCount;
    // Records and count are filled in even for a failure result, which lets a test check that the
    // hub ignores them.
    return g_config.initResult;
}
#endif

int SendCommand(uint64_t, const CommandRequest*, CommandResponse*) {
    Note("SendCommand");
    return TL_SUCCESS;
}
