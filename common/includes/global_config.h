// The global configuration block that every plug-in receives through
// SetGlobalConfigs (16 bytes, each plug-in gets a private copy). Member initialisers
// are the defaults that hold until the service has read the registry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct CVXConfigurator {
    uint8_t bSSDevDisable = 0;  // 1: scanners found at service start are disabled
    uint8_t bDSDevDisable = 0;  // 1: scanners attached later are disabled
    uint8_t reserved1[2] = {};
    int32_t nSSIWriteTimeout = 5000;  // ms; the Bluetooth socket write time-out
    uint8_t bEnumerateSSICDC = 0;
    uint8_t bEnumerateUSBCDC = 0;
    uint8_t reserved2[2] = {};
    int32_t nMerakFlashRspTimeout = 60000;  // ms; MERAK firmware flash response

    // The block as SetGlobalConfigs receives it; defaults for a null pointer.
    static CVXConfigurator FromBlock(const uint8_t* block) {
        CVXConfigurator config;
        if (block != nullptr) std::memcpy(&config, block, sizeof config);
        return config;
    }
};
static_assert(sizeof(CVXConfigurator) == 16 && alignof(CVXConfigurator) == 4);
static_assert(offsetof(CVXConfigurator, bSSDevDisable) == 0);
static_assert(offsetof(CVXConfigurator, bDSDevDisable) == 1);
static_assert(offsetof(CVXConfigurator, nSSIWriteTimeout) == 4);
static_assert(offsetof(CVXConfigurator, bEnumerateSSICDC) == 8);
static_assert(offsetof(CVXConfigurator, bEnumerateUSBCDC) == 9);
static_assert(offsetof(CVXConfigurator, nMerakFlashRspTimeout) == 12);
