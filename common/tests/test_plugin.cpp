// A minimal plug-in for the interface tests: it keeps what the service hands over
// and echoes it back through SendCommand.
#include <cstdio>
#include <cstring>
#include <memory>

#include "plugin_exports.h"

namespace {

CVXConfigurator g_config;
std::shared_ptr<spdlog::logger> g_logger;
constexpr char kName[] = "TESTHOST";

}  // namespace

// C linkage keeps the name unmangled, so a failed lookup of it shows that the symbol is hidden,
// not merely spelled differently.
extern "C" int TestPluginHelper() {
    return 0;
}

void GetPlugInName(char* name) {
    // sizeof includes the terminator, so nine bytes are written and the caller's buffer must hold
    // them.
    std::memcpy(name, kName, sizeof kName);
}

void GetPlugInIDName() {}

void SetGlobalConfigs(int, int, const uint8_t* config) {
    // Keeps a converted copy; a null block resets it to the defaults.
    g_config = CVXConfigurator::FromBlock(config);
}

void SetLoggingConfiguration(const LoggingConfiguration* cfg) {
    // The assignment adds a reference to the new logger and releases the previous one. A null
    // configuration leaves the current logger in place.
    if (cfg != nullptr) g_logger = cfg->pLogger;
}

int Init(HWND serviceWindow, PnPDeviceInfo*, uint64_t* count, const SerialPortSetting*, int32_t,
         int32_t) {
    *count = 0;
    return serviceWindow == nullptr ? TL_ERR_BAD_ARG : TL_SUCCESS;
}

int SendCommand(uint64_t deviceHandle, const CommandRequest* request, CommandResponse* response) {
    // 7 is the one handle accepted, which lets a test provoke failure with any other.
    if (deviceHandle != 7 || request == nullptr || response == nullptr) return TL_FAILURE;
    ExAssetInfo info;
    // Fields not filled below go out as zeros.
    std::memset(&info, 0, sizeof info);
    std::snprintf(info.serialnumber, sizeof info.serialnumber, "%s", request->SerialNumber);
    std::snprintf(info.config_code, sizeof info.config_code, "%d", g_config.nMerakFlashRspTimeout);
    response->nReplyCode = request->nOpcode;
    response->nLength = sizeof info;
    response->SetAssetInfo(info);
    return TL_SUCCESS;
}

int SendCommand_Device(uint64_t, const RMDRequest*, CommandResponse* response) {
    return response == nullptr ? TL_FAILURE : TL_ERR_BAD_ARG;
}

int DeviceEnable(uint64_t, bool) {
    return TL_ERR_BAD_ARG;
}
