// The block of WM_VX_DEVICE_CHANGE, from the service to each plug-in's child window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

// The keyboard reference suffix taken out of a device-interface path, so that the paths
// the service forwards and the paths a plug-in stores compare equal: the last "\KBD" is
// removed, or, without one, the last "\kbd" (no other letter case counts); an occurrence
// counts only when it starts within the path field. True when four characters were
// removed; cleaned receives the path either way.
inline bool RemoveKeyboardSuffix(std::string_view path, std::string* cleaned) {
    constexpr std::size_t kLastStart = sizeof(BasicUSBDevice::szDevicePath);
    cleaned->assign(path);
    for (const std::string_view suffix : {std::string_view("\\KBD"), std::string_view("\\kbd")}) {
        const std::size_t at = path.rfind(suffix);
        if (at != std::string_view::npos && at < kLastStart) {
            cleaned->erase(at, suffix.size());
            return true;
        }
    }
    return false;
}
