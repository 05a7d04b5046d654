// The description of one scanner that a plug-in hands to the service: in the array
// that Init fills and in the block of WM_DEVICE_NOTIFICATION. The cascaded scanners
// of a root hang below it in arrays of CASCADE_SLOTS records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "asset_info.h"
#include "device_identity.h"

// nEventType of a WM_DEVICE_NOTIFICATION block (also the event of BasicUSBDevice).
inline constexpr int32_t SCANNER_ATTACHED = 0;
inline constexpr int32_t SCANNER_DETTACHED = 1;

// byRSMVersion.
inline constexpr uint8_t RSM_VERSION_NONE = 1;
inline constexpr uint8_t RSM_VERSION_2 = 2;
inline constexpr uint8_t RSM_VERSION_3 = 3;

// Slots of a cascade array; slot i is hop i + 1 of its cradle.
inline constexpr std::size_t CASCADE_SLOTS = 8;

struct PnPDeviceInfo {
    uint8_t byInterface;  // the plug-in's own; 0: USB HID, hDevice is a file handle
    uint8_t reserved1;
    uint16_t wVID;
    uint16_t wPID;
    uint8_t reserved2[2];
    char SerialNumber[SERIAL_NUMBER_SIZE];
    char ModelNumber[MODEL_NUMBER_SIZE];
    char GUID[GUID_STRING_SIZE];  // empty for cascaded scanners
    char DoM[10];
    char Firmware[20];
    char BTAddress[13];
    char IPAddress[50];
    uint8_t reserved3[2];
    uint64_t hDevice;  // the plug-in's device handle; cascaded scanners carry their root's
    int32_t nComPort;
    int32_t nBaudRate;
    uint8_t reserved4[8];
    uint8_t byDevType;
    uint8_t reserved5[7];
    // CASCADE_SLOTS records; valid only when bHasCascadedDevices is 1.
    PnPDeviceInfo* pCascadedDevices;
    int32_t nDeviceCount;  // present cascaded scanners
    int32_t nEventType;    // SCANNER_ATTACHED or SCANNER_DETTACHED
    int32_t nScannerType;  // scanner-type code of the host type
    uint8_t bRSMDataUnavailable;
    uint8_t bIsTopologyChange;
    uint8_t byRSMVersion;
    uint8_t bPresent;
    uint8_t bHasCascadedDevices;
    uint8_t bFWUpdateInterrupted;
    uint8_t reserved6;
    uint8_t bIdentityValid;  // identity valid although bRSMDataUnavailable is 1
    ExAssetInfo AssetInfo;
    uint8_t reserved7[4];
};
static_assert(sizeof(PnPDeviceInfo) == 904 && alignof(PnPDeviceInfo) == 8);
static_assert(offsetof(PnPDeviceInfo, byInterface) == 0);
static_assert(offsetof(PnPDeviceInfo, wVID) == 2);
static_assert(offsetof(PnPDeviceInfo, wPID) == 4);
static_assert(offsetof(PnPDeviceInfo, SerialNumber) == 8);
static_assert(offsetof(PnPDeviceInfo, ModelNumber) == 263);
static_assert(offsetof(PnPDeviceInfo, GUID) == 296);
static_assert(offsetof(PnPDeviceInfo, DoM) == 329);
static_assert(offsetof(PnPDeviceInfo, Firmware) == 339);
static_assert(offsetof(PnPDeviceInfo, BTAddress) == 359);
static_assert(offsetof(PnPDeviceInfo, IPAddress) == 372);
static_assert(offsetof(PnPDeviceInfo, hDevice) == 424);
static_assert(offsetof(PnPDeviceInfo, nComPort) == 432);
static_assert(offsetof(PnPDeviceInfo, nBaudRate) == 436);
static_assert(offsetof(PnPDeviceInfo, byDevType) == 448);
static_assert(offsetof(PnPDeviceInfo, pCascadedDevices) == 456);
static_assert(offsetof(PnPDeviceInfo, nDeviceCount) == 464);
static_assert(offsetof(PnPDeviceInfo, nEventType) == 468);
static_assert(offsetof(PnPDeviceInfo, nScannerType) == 472);
static_assert(offsetof(PnPDeviceInfo, bRSMDataUnavailable) == 476);
static_assert(offsetof(PnPDeviceInfo, bIsTopologyChange) == 477);
static_assert(offsetof(PnPDeviceInfo, byRSMVersion) == 478);
static_assert(offsetof(PnPDeviceInfo, bPresent) == 479);
static_assert(offsetof(PnPDeviceInfo, bHasCascadedDevices) == 480);
static_assert(offsetof(PnPDeviceInfo, bFWUpdateInterrupted) == 481);
static_assert(offsetof(PnPDeviceInfo, bIdentityValid) == 483);
static_assert(offsetof(PnPDeviceInfo, AssetInfo) == 484);
static_assert(CASCADE_SLOTS * sizeof(PnPDeviceInfo) == 7232);
