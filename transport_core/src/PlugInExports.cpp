#include "PlugInExports.h"

#include "plugin_exports.h"

void GetPlugInName(char* name) {
    PlugInTransport().GetPlugInName(name);
}

void GetPlugInIDName() {}

void SetGlobalConfigs(int unsolicitedEvents, int deviceInitDelayMs, const uint8_t* config) {
    PlugInTransport().SetGlobalConfigs(unsolicitedEvents, deviceInitDelayMs, config);
}

void SetLoggingConfiguration(const LoggingConfiguration* cfg) {
    PlugInTransport().SetLoggingConfiguration(cfg);
}

int Init(HWND serviceWindow, PnPDeviceInfo* devices, uint64_t* count, const SerialPortSetting*,
         int32_t, int32_t) {
    return PlugInTransport().Init(serviceWindow, devices, count);
}

int SendCommand(uint64_t deviceHandle, const CommandRequest* request, CommandResponse* response) {
    return PlugInTransport().SendCommand(deviceHandle, request, response);
}

int SendCommand_Device(uint64_t deviceHandle, const RMDRequest* request,
                       CommandResponse* response) {
    return PlugInTransport().SendCommand_Device(deviceHandle, request, response);
}

int DeviceEnable(uint64_t deviceHandle, bool enable) {
    return PlugInTransport().DeviceEnable(deviceHandle, enable);
}
