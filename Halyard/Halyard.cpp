// The plug-in's exports: its name, the service's settings and the shared logger.
#include <spdlog/spdlog.h>

#include <cstring>

#include "HalyardGlobals.h"
#include "crypto/CryptoHelper.h"
#include "host_types.h"
#include "platform/io.h"
#include "plugin_exports.h"

void GetPlugInName(char* name) {
    std::memcpy(name, HOST_TYPE_SSI_BT, sizeof HOST_TYPE_SSI_BT);
}

void GetPlugInIDName() {}

void SetGlobalConfigs(int unsolicitedEvents, int /*deviceInitDelayMs*/, const uint8_t* config) {
    const CVXConfigurator cfg = CVXConfigurator::FromBlock(config);
    gnUnsolicitedEvents = unsolicitedEvents;
    gbSSDevDisable = cfg.bSSDevDisable;
    gbDSDevDisable = cfg.bDSDevDisable;
    gDWRegSSIWriteTimeout = static_cast<uint32_t>(cfg.nSSIWriteTimeout);
}

void SetLoggingConfiguration(const LoggingConfiguration* cfg) {
    OutputDebugStringA("HALYARD_TRANS >> ENGDBG >>  Set the logging configuration of the COM Lib");
    if (cfg == nullptr || !cfg->pLogger) return;
    // The logger replaces an earlier entry of its name and becomes the default.
    spdlog::drop(cfg->pLogger->name());
    spdlog::register_logger(cfg->pLogger);
    spdlog::set_default_logger(cfg->pLogger);
    crypto::LogUtils::SetLoggingConfiguration(cfg);
}
