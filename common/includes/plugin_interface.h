// The contract between the service and every transport plug-in: the C exports with
// their signatures (as pointer types for the loader), and what Init exchanges.
//
// Binding order per plug-in: SetGlobalConfigs (when exported), GetPlugInName,
// SetLoggingConfiguration (when exported), then Init and SendCommand, which must
// both exist. A library without GetPlugInName is no plug-in. SendCommand_Device and
// DeviceEnable are called only from inside the plug-in; GetPlugInIDName by nobody.
#pragma once

#include <cstddef>
#include <cstdint>

#include "command_blocks.h"
#include "global_config.h"
#include "logging_configuration.h"
#include "platform/types.h"
#include "pnp_device_info.h"
#include "rmd_request.h"
#include "transport_results.h"

// A serial port configured for a serial or Bluetooth plug-in.
struct SerialPortSetting {
    int32_t nComPort;
    int32_t nBaudRate;
};
static_assert(sizeof(SerialPortSetting) == 8);
static_assert(offsetof(SerialPortSetting, nBaudRate) == 4);

inline constexpr std::size_t PLUGIN_NAME_SIZE = 260;  // GetPlugInName's buffer
inline constexpr std::size_t MAX_INIT_DEVICES = 255;  // records of Init's array
inline constexpr std::size_t MAX_SERIAL_PORTS = 50;   // entries of Init's port list

// Copies the host-type name, with its terminator, into a PLUGIN_NAME_SIZE buffer.
using PFN_GetPlugInName = void (*)(char* name);
using PFN_GetPlugInIDName = void (*)();
// config: the service's CVXConfigurator block (see CVXConfigurator::FromBlock).
using PFN_SetGlobalConfigs = void (*)(int unsolicitedEvents, int deviceInitDelayMs,
                                      const uint8_t* config);
using PFN_SetLoggingConfiguration = void (*)(const LoggingConfiguration* cfg);
// devices: MAX_INIT_DEVICES records, not cleared; count: set to 0 by the service.
// ports/portCount: for "SSI", "NIXMODB" and "SSI_BT"; ipCount: for "SSI_IP".
using PFN_Init = int (*)(HWND serviceWindow, PnPDeviceInfo* devices, uint64_t* count,
                         const SerialPortSetting* ports, int32_t portCount, int32_t ipCount);
using PFN_SendCommand = int (*)(uint64_t deviceHandle, const CommandRequest* request,
                                CommandResponse* response);
using PFN_SendCommand_Device = int (*)(uint64_t deviceHandle, const RMDRequest* request,
                                       CommandResponse* response);
using PFN_DeviceEnable = int (*)(uint64_t deviceHandle, bool enable);

// Export names, for binding by name.
inline constexpr char EXPORT_GetPlugInName[] = "GetPlugInName";
inline constexpr char EXPORT_GetPlugInIDName[] = "GetPlugInIDName";
inline constexpr char EXPORT_SetGlobalConfigs[] = "SetGlobalConfigs";
inline constexpr char EXPORT_SetLoggingConfiguration[] = "SetLoggingConfiguration";
inline constexpr char EXPORT_Init[] = "Init";
inline constexpr char EXPORT_SendCommand[] = "SendCommand";
inline constexpr char EXPORT_SendCommand_Device[] = "SendCommand_Device";
inline constexpr char EXPORT_DeviceEnable[] = "DeviceEnable";
