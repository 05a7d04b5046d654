// Quenby: the plug-in for IBM hand-held USB HID scanners. It is the transport
// framework with the hand-held identity: the host type "USBIBMHID", vendor 0x05E0 and
// HID usage 0x4B00, 253 management bytes per long output report, its log of every
// management packet it sends, and its recognition of scanners in the OPOS host mode.
#include "FirmwareDownload.h"
#include "HostMode.h"
#include "OposDetection.h"
#include "TopologyThreads.h"
#include "Transport.h"
#include "host_types.h"
#include "plugin_exports.h"

namespace {

constexpr TransportProfile kQuenby{
    .szPlugInName = HOST_TYPE_IBMHID,
    .szModuleName = "Quenby.dll",
    .szDebugTag = "QUENBY_TRANS",
    .nDeviceKind = static_cast<int16_t>(SCANNER_TYPES_IBMHID),
    .nScannerType = SCANNER_TYPES_IBMHID,
    .wVendorId = SCANNER_VENDOR_ID,
    .szVendorText = "vid_05e0",
    .wUsage = HID_USAGE_IBMHID,
    .wLongPiece = 253,
    .bContinuationShortMark = false,
    .szOutgoingPacketLog = "Quenby inData : {}",
    .digitFixUpCodeTypes = {},
};

// The parts bound into the framework: topology threads, firmware download, and host-mode
// switching with the recognition of OPOS scanners. They outlive the transport below.
CTopologyThreads g_TopologyThreads;
CFirmwareUpdater g_FirmwareUpdater;
CHostModeSwitch g_HostModes(GetScannerTypeByTrammel);

// The plug-in for the life of the process; its destruction at unload is the process
// detach (threads stopped and joined, scanners freed).
CTransport g_Transport(kQuenby, TransportSeams{.topology = &g_TopologyThreads,
                                               .firmware = &g_FirmwareUpdater,
                                               .hostModes = &g_HostModes});

}  // namespace

void GetPlugInName(char* name) {
    g_Transport.GetPlugInName(name);
}

void GetPlugInIDName() {}

void SetGlobalConfigs(int unsolicitedEvents, int deviceInitDelayMs, const uint8_t* config) {
    g_Transport.SetGlobalConfigs(unsolicitedEvents, deviceInitDelayMs, config);
}

void SetLoggingConfiguration(const LoggingConfiguration* cfg) {
    g_Transport.SetLoggingConfiguration(cfg);
}

int Init(HWND serviceWindow, PnPDeviceInfo* devices, uint64_t* count, const SerialPortSetting*,
         int32_t, int32_t) {
    return g_Transport.Init(serviceWindow, devices, count);
}

int SendCommand(uint64_t deviceHandle, const CommandRequest* request, CommandResponse* response) {
    return g_Transport.SendCommand(deviceHandle, request, response);
}

int SendCommand_Device(uint64_t deviceHandle, const RMDRequest* request,
                       CommandResponse* response) {
    return g_Transport.SendCommand_Device(deviceHandle, request, response);
}

int DeviceEnable(uint64_t deviceHandle, bool enable) {
    return g_Transport.DeviceEnable(deviceHandle, enable);
}
