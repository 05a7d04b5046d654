// The service's registry settings under the product key: the unsolicited-event and
// device-initialisation numbers and the global configuration block of the plug-ins.
#pragma once

#include <memory>

#include "global_config.h"
#include "platform/types.h"

// HKEY_LOCAL_MACHINE\<kProductKey> holds every value the service reads.
inline constexpr const WCHAR* kProductKey = u"SOFTWARE\\Korvo\\Korvo Scanners\\Vellicor";

// Reads the first two arguments of SetGlobalConfigs; keeps no state.
class CUnSolicitedEvents {
public:
    // USEvents, or 0.
    int ReadConfig();
    // DevInitDelay in ms, or 0.
    int ReadDevInitDelay();
};

// Fills the global configuration block (the shared CVXConfigurator record, whose
// member defaults hold until a reader has run) from the registry. Its log lines name
// the readers as CVXConfigurator's ("CVXConfigurator::ReadSSDevDisable" ...).
class CVXConfiguratorReader {
public:
    // Defaults, then the six readers in the order of the block.
    static std::unique_ptr<CVXConfigurator> Create();

    static void ReadSSDevDisable(CVXConfigurator& block);
    static void ReadDSDevDisable(CVXConfigurator& block);
    static void ReadSSIWriteTimeout(CVXConfigurator& block);
    static void ReadEnumerateSSICDC(CVXConfigurator& block);
    static void ReadEnumerateUSBCDC(CVXConfigurator& block);
    static void ReadMerakFlashRspTimeout(CVXConfigurator& block);
};
