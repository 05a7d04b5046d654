// Device-interface notifications: a window registered for an interface class receives
// WM_DEVICECHANGE with DBT_DEVICEARRIVAL when a device of the class appears on the device
// bus and DBT_DEVICEREMOVECOMPLETE when it goes (also when the process serving it dies).
//
// The lParam is a DEV_BROADCAST_DEVICEINTERFACE record (see user.h) holding the interface
// class and the device-interface path; it is valid while the window procedure runs. A
// registration made with RegisterDeviceNotificationW gets the _W record, one made with
// RegisterDeviceNotificationA the _A record (UTF-8 name). Messages reach the window on its
// owner thread ahead of posted messages, as the system's notifications do; the devices
// present when a window registers are not announced.
#pragma once

#include "platform/types.h"
#include "platform/user.h"

inline constexpr DWORD DEVICE_NOTIFY_WINDOW_HANDLE = 0x00000000;
inline constexpr DWORD DEVICE_NOTIFY_SERVICE_HANDLE = 0x00000001;
inline constexpr DWORD DEVICE_NOTIFY_ALL_INTERFACE_CLASSES = 0x00000004;

// hRecipient is a window; NotificationFilter a DEV_BROADCAST_DEVICEINTERFACE record (at
// least 32 bytes) of type DBT_DEVTYP_DEVICEINTERFACE whose dbcc_classguid names the class,
// ignored with DEVICE_NOTIFY_ALL_INTERFACE_CLASSES. Null on failure:
// ERROR_INVALID_WINDOW_HANDLE (no such window), ERROR_INVALID_DATA (bad filter),
// ERROR_INVALID_PARAMETER (bad flags), ERROR_NOT_SUPPORTED (service recipients and
// handle filters).
HDEVNOTIFY RegisterDeviceNotificationW(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags);
HDEVNOTIFY RegisterDeviceNotificationA(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags);
// ERROR_INVALID_HANDLE for a handle that is not a live registration.
BOOL UnregisterDeviceNotification(HDEVNOTIFY Handle);

inline HDEVNOTIFY RegisterDeviceNotification(HANDLE recipient, LPVOID filter, DWORD flags) {
    return RegisterDeviceNotificationW(recipient, filter, flags);
}
