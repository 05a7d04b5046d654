// Finding Dorrit's scanners and following them: the enumeration at Init, the hidden
// child window that receives the service's WM_VX_DEVICE_CHANGE and hands each arrival to
// the device-arrival thread, the registration of an enumerated or arriving scanner, the
// attach thread that announces an arrival once driver installation has settled, and the
// removal. The mechanism is the transports' shared
// discovery (DeviceDiscovery.h); what is done with a scanner is Dorrit's.
#pragma once

#include <cstdint>

#include "Dorrit.h"
#include "basic_usb_device.h"
#include "platform/types.h"
#include "platform/user.h"

// The hidden child window of the service window, on the calling thread; null when it
// cannot be created.
HWND InitPnPHandler(HWND serviceWindow);
LRESULT CALLBACK WndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// Registers every present interface of the class that is a scanner of the vendor and
// product (one per serial number); the result of the last interface detail read.
int EnumerateUSBDevices(HWND window, const GUID* interfaceClass, uint16_t vid, uint16_t pid);
// Enumeration form: true when a scanner was appended to listScannerObj.
bool RegisterTesselDevice(HWND window, const char* devicePath, uint16_t vid, uint16_t pid);
// Arrival form: the scanner appended, or null.
ScannerPtr RegisterTesselDevice(const char* devicePath);

// One change the service forwarded: 0 an arrival, 1 a removal. Frees the block; 1. The
// window handles a removal itself and hands each arrival to the device-arrival thread,
// which registers them in the order they came.
int HandleDeviceInterfaceChange(int event, BasicUSBDevice* block);
// Waits until every arrival the window has handed on so far has been handled: true, or
// false after the bound.
bool WaitDeviceChangesHandled(DWORD boundMs);
// The attach thread's work for one scanner: 0, or 0xFFFFFFFF when the installation wait
// failed or ran out.
uint32_t PostMessageAfterDeviceInstall(const ScannerPtr& scanner);

// Load: makes the list of attach threads and the arrival queue, which then last
// until after the unload's static object that makes this call is destroyed.
void MakeAttachThreads();
// Unload: ends the device-arrival thread (arrivals not yet taken are dropped), then stops
// every attach thread that still runs (its scanner's removal event), each joined within
// a bound.
void StopAttachThreads();
