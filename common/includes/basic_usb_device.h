// The block of WM_VX_DEVICE_CHANGE, from the service to each plug-in's child window.
#pragma once

#include <cstddef>
#include <cstdint>

// sDeviceKind of a removal: meant for every plug-in. An arrival carries the host-type
// code of the device (2, 6, 8 or 9).
inline constexpr int16_t USB_DEVICE_KIND_REMOVAL = 1;

struct BasicUSBDevice {
    int16_t sDeviceKind;
    char szDevicePath[260];  // device-interface path, keyboard reference suffix removed
    int16_t sEvent;          // SCANNER_ATTACHED or SCANNER_DETTACHED
};
static_assert(sizeof(BasicUSBDevice) == 264 && alignof(BasicUSBDevice) == 2);
static_assert(offsetof(BasicUSBDevice, sDeviceKind) == 0);
static_assert(offsetof(BasicUSBDevice, szDevicePath) == 2);
static_assert(offsetof(BasicUSBDevice, sEvent) == 262);
