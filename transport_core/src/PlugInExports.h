// The exports of a transport plug-in built on the framework. They are one piece of code
// (PlugInExports.cpp, compiled into each plug-in by vx_add_transport_plugin) that
// forwards every export to the plug-in's one CTransport.
#pragma once

#include "FirmwareDownload.h"
#include "HostMode.h"
#include "TopologyThreads.h"
#include "Transport.h"

// Defined by each plug-in: its transport, for the life of the process.
CTransport& PlugInTransport();

// A transport with every part bound: the topology threads, the firmware download and
// host-mode switching (with the plug-in's scanner-type detector, if any). The parts are
// declared first, so they outlive the transport, whose destruction at unload is the
// process detach (threads stopped and joined, scanners freed).
struct CBoundTransport {
    // family: the plug-in's device family, if its scanners have more than the framework's
    // HID interface; it must outlive the transport.
    CBoundTransport(const TransportProfile& profile, CHostModeSwitch::Detector detector,
                    IDeviceFamily* family = nullptr)
        : hostModes(detector),
          transport(profile, TransportSeams{.topology = &topology,
                                            .firmware = &firmware,
                                            .hostModes = &hostModes,
                                            .family = family}) {}

    CTopologyThreads topology;
    CFirmwareUpdater firmware;
    CHostModeSwitch hostModes;
    CTransport transport;
};
