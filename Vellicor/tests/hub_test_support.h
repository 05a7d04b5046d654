// Helpers shared by the hub, device and loader tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "EventHandler.h"
#include "host_types.h"
#include "platform/base.h"
#include "pnp_device_info.h"

namespace hubtest {

// A fresh folder below the test's machine root.
inline std::string MakeFolder(const std::string& name) {
    const std::filesystem::path folder = plat::machine_path(name);
    std::filesystem::create_directories(folder);
    return folder.string();
}

// A hub whose program folder is an empty folder of the test (no "Config.xml"
// unless the test writes one), made the process's hub for the device commands.
inline std::unique_ptr<CEventHandler> MakeHub(const std::string& folder = MakeFolder("program")) {
    auto hub = std::make_unique<CEventHandler>(folder);
    g_pEventHandler = hub.get();
    return hub;
}

struct RecordSpec {
    uint8_t devType = DEVTYPE_CRADLE;
    std::string_view serial = "";
    std::string_view model = "";
    std::string_view guid = "";
    uint64_t handle = 0;
    uint8_t rsmUnavailable = 0;
    int32_t scannerType = SCANNER_TYPES_IBMHID;
};

inline PnPDeviceInfo Record(const RecordSpec& desc) {
    PnPDeviceInfo record{};
    record.byDevType = desc.devType;
    CopyFixedString(record.SerialNumber, desc.serial);
    CopyFixedString(record.ModelNumber, desc.model);
    CopyFixedString(record.GUID, desc.guid);
    record.hDevice = desc.handle;
    record.bRSMDataUnavailable = desc.rsmUnavailable;
    record.nScannerType = desc.scannerType;
    record.bPresent = 1;
    return record;
}

}  // namespace hubtest
