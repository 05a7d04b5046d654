// Quenby.so as the service loads it: the library beside the test programs' output and
// its exports bound by name, for the plug-in's tests.
#pragma once

#include <cstdlib>
#include <string>
#include <type_traits>

#include "platform/io.h"
#include "platform/text.h"
#include "plugin_interface.h"

namespace vxtest {

// The plug-in as the service binds it.
struct Plugin {
    HMODULE module = nullptr;
    PFN_GetPlugInName GetPlugInName = nullptr;
    PFN_SetGlobalConfigs SetGlobalConfigs = nullptr;
    PFN_SetLoggingConfiguration SetLoggingConfiguration = nullptr;
    PFN_Init Init = nullptr;
    PFN_SendCommand SendCommand = nullptr;
    PFN_SendCommand_Device SendCommand_Device = nullptr;
    PFN_DeviceEnable DeviceEnable = nullptr;

    Plugin() {
        const char* bin = std::getenv("VX_BIN_DIR");
        const std::string path = std::string(bin != nullptr ? bin : ".") + "/Quenby.so";
        module = LoadLibraryW(plat::to_utf16(path).c_str());
        if (module == nullptr) return;
        auto bind = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(
                GetProcAddress(module, name));
        };
        bind(GetPlugInName, EXPORT_GetPlugInName);
        bind(SetGlobalConfigs, EXPORT_SetGlobalConfigs);
        bind(SetLoggingConfiguration, EXPORT_SetLoggingConfiguration);
        bind(Init, EXPORT_Init);
        bind(SendCommand, EXPORT_SendCommand);
        bind(SendCommand_Device, EXPORT_SendCommand_Device);
        bind(DeviceEnable, EXPORT_DeviceEnable);
    }
};

}  // namespace vxtest
