// The service's side of the plug-in interface: every shared library beside the
// program that exports GetPlugInName becomes a CommLib, bound and initialised in
// load order, and the scanners it reports at start-up become Device records.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/types.h"
#include "plugin_interface.h"

class CEventHandler;
class Device;

class CommLib {
public:
    CommLib() = default;
    CommLib(const CommLib&) = delete;
    CommLib& operator=(const CommLib&) = delete;

    // Hands the plug-in the current logging configuration; false when it does not
    // export SetLoggingConfiguration.
    bool SetLoggingConfiguration();
    // Binds Init and SendCommand, initialises the plug-in and registers its devices.
    void InitCommandInterface(HWND window, CEventHandler* hub);
    // Turns Init's array into Device records of the hub's device lists.
    void PopulateDevices(CEventHandler* hub, int32_t hostTypeCode, const PnPDeviceInfo* devices,
                         uint64_t count);
    // Takes a record's cascaded children below parent, recursively; depth counts
    // the levels above the record.
    void PopulateCascadedDevices(CEventHandler* hub, Device* parent, const PnPDeviceInfo& record,
                                 int depth = 0);

    HMODULE m_hModule = nullptr;
    char m_szPlugInName[PLUGIN_NAME_SIZE] = {};
    std::string m_strFriendlyName;
    PFN_Init m_pfnInit = nullptr;
    PFN_SendCommand m_pfnSendCommand = nullptr;
    PFN_SetLoggingConfiguration m_pfnSetLoggingConfiguration = nullptr;
    // The plug-in's private copy of the global configuration block.
    CVXConfigurator m_GlobalConfig;
};

class CommLibManager {
public:
    void SetWindowHandle(HWND window) { m_hWnd = window; }
    HWND GetWindowHandle() const { return m_hWnd; }
    // The folder searched for plug-ins; empty (the default) means the program's folder.
    void SetPluginFolder(std::string folder) { m_strPluginFolder = std::move(folder); }

    // Loads every plug-in of the folder into the hub's plug-in list; returns how many
    // were kept (0 for a null hub).
    int LoadPlugins(CEventHandler* hub);
    // Hands every plug-in a fresh logging configuration; returns how many took it.
    int RefreshLogConfig(CEventHandler* hub);

private:
    HWND m_hWnd = nullptr;
    std::string m_strPluginFolder;
};
