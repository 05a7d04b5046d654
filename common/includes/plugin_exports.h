// The exports as a plug-in declares and defines them. Include this only in a
// plug-in; the service binds the exports by name through plugin_interface.h.
#pragma once

#include <type_traits>

#include "plugin_interface.h"

#define VX_PLUGIN_EXPORT __attribute__((visibility("default")))

extern "C" {
VX_PLUGIN_EXPORT void GetPlugInName(char* name);
VX_PLUGIN_EXPORT void GetPlugInIDName();
VX_PLUGIN_EXPORT void SetGlobalConfigs(int unsolicitedEvents, int deviceInitDelayMs,
                                       const uint8_t* config);
VX_PLUGIN_EXPORT void SetLoggingConfiguration(const LoggingConfiguration* cfg);
VX_PLUGIN_EXPORT int Init(HWND serviceWindow, PnPDeviceInfo* devices, uint64_t* count,
                          const SerialPortSetting* ports, int32_t portCount, int32_t ipCount);
VX_PLUGIN_EXPORT int SendCommand(uint64_t deviceHandle, const CommandRequest* request,
                                 CommandResponse* response);
VX_PLUGIN_EXPORT int SendCommand_Device(uint64_t deviceHandle, const RMDRequest* request,
                                        CommandResponse* response);
VX_PLUGIN_EXPORT int DeviceEnable(uint64_t deviceHandle, bool enable);
}

static_assert(std::is_same_v<decltype(&GetPlugInName), PFN_GetPlugInName>);
static_assert(std::is_same_v<decltype(&GetPlugInIDName), PFN_GetPlugInIDName>);
static_assert(std::is_same_v<decltype(&SetGlobalConfigs), PFN_SetGlobalConfigs>);
static_assert(std::is_same_v<decltype(&SetLoggingConfiguration), PFN_SetLoggingConfiguration>);
static_assert(std::is_same_v<decltype(&Init), PFN_Init>);
static_assert(std::is_same_v<decltype(&SendCommand), PFN_SendCommand>);
static_assert(std::is_same_v<decltype(&SendCommand_Device), PFN_SendCommand_Device>);
static_assert(std::is_same_v<decltype(&DeviceEnable), PFN_DeviceEnable>);
