// The Bluetooth side of the plug-in: the listener that takes the scanners' RFCOMM
// connections, the attach thread that initialises and announces each scanner, the
// plug-in's hidden window (radio arrival and removal, the end of a connection), the
// removal of a scanner, and the list of paired scanners with their COM ports.
//
// Lifetime of a scanner: the listener makes it, opens it and lists it, and starts its
// attach thread (m_AttachThread); a connection that ended before the scanner was listed
// leaves it unlisted and freed. Its reader reports the end of the connection to the
// hidden window by device handle (handles are never reused, so a late report can never
// name a newer scanner). The removal (ScannerRemoval.h) detaches it at once and frees it
// once nothing uses it any more.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ScannerRemoval.h"
#include "command_blocks.h"
#include "platform/types.h"

class CSSIScanner;

// "001122AABBCC": the address's six bytes, most significant first, upper-case hex.
std::string FormatBluetoothAddress(uint64_t address);

// The SSI_SCANNER_INIT request of the attach thread.
inline constexpr uint8_t kScannerInitRequest[14] = {0x0C, 0x90, 0x04, 0x00, 0x00, 0x26, 0x00,
                                                    0x1E, 0xFF, 0x00, 0x00, 0x08, 0xFE, 0x15};

// The attach thread's work for one scanner: 0, -1 when the install wait failed.
int PostMessageAfterDeviceInstall(CSSIScanner* scanner, HANDLE stopEvent);

// The Close export: the scanner of deviceHandle closed (its reader stopped and joined),
// taken out of the list and freed: 0, or -7 when no such scanner is listed or it could
// not be closed (it then stays listed). Nothing is posted to the service.
extern "C" __attribute__((visibility("default"))) int Close(uint64_t deviceHandle);

// The listener of RFCOMM connections: one at a time, on the first radio.
bool StartBluetoothListener();
void StopBluetoothListener();

// The hidden window's procedure.
LRESULT HalyardWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// The paired Bluetooth scanners that have a serial-port service: entries with the
// friendly name, the COM port and the address (BSTRs the caller frees).
std::vector<PairedBTDeviceInfo>* FindAndPopulateInfoForPairedBTDevices(
    std::vector<PairedBTDeviceInfo>* devices);
// 7040: the list into the response (count cell and entries allocated with new, strings
// the service's); 0, or 156 when empty.
int ListPairedScanners(CommandResponse* response);

// Unload, in order: the listener and the command worker stopped, the removals under way
// finished, then every scanner released (its threads and download stopped, the commands
// on it ended) and freed.
void ShutdownPlugIn();
