// The mechanism by which a HID transport finds its scanners and follows them, shared by
// the transports: the hidden child window that receives the service's
// WM_VX_DEVICE_CHANGE, the walk of the present interfaces of a class, the probe of one
// interface (vendor text, attributes and capabilities, USB serial number), the wait for
// driver installation after an arrival, and the GUID a scanner's serial number gives.
// What a transport does with a scanner it found is its own; these pieces hold no state
// and know no scanner class. Log lines name the operations of the transports that call
// them (RegisterTesselDevice, PostMessageAfterDeviceInstall).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/hid.h"
#include "platform/types.h"
#include "platform/user.h"

// ---- Device-change window ------------------------------------------------------------
// The module instance a transport registers its window class under: the module of that
// name, or `tag` (any address inside the module) when the module is not known by name.
HINSTANCE PnPHandlerInstance(const char* moduleName, const void* tag);
// Registers the class "PnPHandler" of the instance with the procedure and creates the
// hidden child window "PnPHandler-Dummy Window" of serviceWindow (640 x 480, WS_CHILD),
// with userData in GWLP_USERDATA; null when it cannot be created. It receives the
// service's posted messages on the calling thread.
HWND CreatePnPHandlerWindow(HWND serviceWindow, HINSTANCE instance, WNDPROC procedure,
                            LONG_PTR userData);

// ---- Enumeration ----------------------------------------------------------------------
// Calls visit with the path of every present interface of the class whose detail can be
// read, in the set's order. The walk ends when SetupDiEnumDeviceInterfaces reports
// ERROR_NO_MORE_ITEMS (what visit leaves in the last error does not end it); an index
// that fails otherwise is skipped, as is a detail whose size cannot hold its record.
// Result: 0 when the set cannot be made, else that of the last detail read (1 for
// success, 0 for failure), 1 when there was none.
int EnumerateInterfaces(const GUID* interfaceClass,
                        const std::function<void(const char* devicePath)>& visit);

// ---- Probe ----------------------------------------------------------------------------
// True when the path, lower-cased, holds vendorText ("vid_05e0"); logs which it is.
bool IsVendorPath(const char* devicePath, const char* vendorText);
// Reads the attributes of an open HID interface and its preparsed data, and, when its
// vendor is vid, its capabilities (caps untouched otherwise); the preparsed data is
// released. False (logged) when a step fails.
bool ReadHidCapabilities(HANDLE device, uint16_t vid, HIDD_ATTRIBUTES* attributes, HIDP_CAPS* caps);
// Reads the USB serial number string (at most 128 units) and narrows it as the C runtime
// does; a unit that does not narrow gives an empty text (logged). False when the string
// cannot be read.
bool ReadUsbSerialNumber(HANDLE device, std::string* serial);

// ---- Arrival ---------------------------------------------------------------------------
enum class InstallWait {
    Settled,        // no installation pending: the device may be opened
    DeviceRemoved,  // removedEvent was signalled during a wait
    GaveUp,         // still pending after the last poll
    Failed,         // the configuration manager could not tell
};
// Polls CMP_WaitNoPendingInstallEvents (time-out 0) at most 60 times; after each poll
// that finds installation pending, but the last, waits up to 2000 ms on removedEvent.
InstallWait WaitForDeviceInstall(HANDLE removedEvent);

// The GUID text of a scanner record from its USB serial number: characters 5 to 36 of
// a serial number longer than 32 characters, else those before its first ':'.
std::string GuidFromSerial(std::string_view serial);
