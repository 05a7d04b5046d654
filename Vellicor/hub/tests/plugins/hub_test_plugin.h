// Control of the test plug-ins: the test loads a plug-in itself, configures it, and
// reads back what the service handed it. The loader then finds the same instance.
#pragma once

#include <cstdint>

#include "plugin_interface.h"

// Called by a plug-in for every export the service calls: its name and the export's.
using HubTestJournal = void (*)(const char* plugin, const char* call);

struct HubTestPluginConfig {
    const char* name = nullptr;  // written by GetPlugInName; null: the built-in name
    HubTestJournal journal = nullptr;
    int initResult = 0;
    const PnPDeviceInfo* devices = nullptr;  // copied into Init's array (at most 255)
    uint64_t deviceCount = 0;
    uint64_t reportedCount = 0;  // the count Init reports
};

struct HubTestPluginState {
    // SetGlobalConfigs
    int globalCalls = 0;
    int unsolicitedEvents = 0;
    int deviceInitDelay = 0;
    CVXConfigurator config;
    // SetLoggingConfiguration
    int loggingCalls = 0;
    uint8_t engDbgFlag = 0;
    bool loggerShared = false;
    // Init
    int initCalls = 0;
    HWND window = nullptr;
    SerialPortSetting ports[MAX_SERIAL_PORTS] = {};
    int32_t portCount = -1;
    int32_t ipCount = -99;
};

using PFN_HubTestPlugin_Configure = void (*)(const HubTestPluginConfig*);
using PFN_HubTestPlugin_State = const HubTestPluginState* (*)();
