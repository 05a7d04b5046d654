#include "HubLogging.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <cstring>

#include "EventHandler.h"
#include "platform/registry.h"

namespace hub_logging {
namespace {
std::atomic<uint8_t> g_byEngDbgFlag{0};
}

void ReadEngDbgStr() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, VELLICOR_REGISTRY_KEY, 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return;  // the switch keeps its value
    }
    uint32_t value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    const bool read = RegQueryValueExA(key, "EngDbgStr", nullptr, &type,
                                       reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
                      type == REG_DWORD;
    g_byEngDbgFlag = read && value != 0 ? 1 : 0;
    RegCloseKey(key);
}

LoggingConfiguration CurrentConfiguration() {
    LoggingConfiguration config;
    config.byReserved = 0;
    config.byEngDbgFlag = g_byEngDbgFlag;
    config.pLogger = spdlog::default_logger();
    return config;
}

}  // namespace hub_logging
