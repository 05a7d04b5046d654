// Dorrit, the transport of scanners in USB HID keyboard mode (host type "USBHIDKB").
//
// Such a scanner gives no management data and sends no decode data. The plug-in lists
// the present ones at Init and follows arrivals and removals through its hidden child
// window (PnPHandler.h), announces each scanner with the identity of its extended asset
// information, answers GET_EX_ASSET_INFO and switches a scanner's host mode by feature
// report.
//
// Identity. The service knows a scanner by a handle value the scanner holds for its
// whole life (CHIDScanner::m_hCommandHandle), never by the value of a device handle that
// has been closed since, so a command or a detach never reaches another scanner.
//
// Device handles. No HID handle is kept between uses: each use of a scanner's device
// (Init's population, the attach thread's announcement, one command) opens it, uses it
// and closes it inside one DeviceUse, which holds the scanner's m_mtxDevice throughout,
// so uses of one scanner never overlap and no handle is closed twice. The removal closes
// nothing: a use still running ends on the device's failures and closes its own handle.
//
// Lifetime. listScannerObj holds shared references; every thread working with a scanner
// (a command, its attach thread) holds one too, so a removal only unlinks the scanner
// and the last user frees it. The attach threads are joined at unload at the latest.
//
// Announcements. The attach thread posts its attach, and the removal its detach, under
// the scanner's m_mtxAnnounce; a scanner marked removed is not announced, so no attach
// follows the detach of the same scanner.
//
// Threads: the service's thread runs Init and the hidden window's procedure with the
// removal handling; the window hands each arrival to the device-arrival thread, which
// registers them one at a time in the order they came, so that the window never waits
// for a device. SendCommand runs on the service's command threads, several at once; each
// registered arrival starts one attach thread.
//
// Locks, of which no thread holds two at once:
//   g_crsScannerList              listScannerObj, for one walk, append or unlink
//   CHIDScanner::m_mtxDevice      one use of the scanner's device (its handle and record)
//   CHIDScanner::m_mtxAnnounce    the removed mark, the attach thread's handle and id, and
//                                 the posting of the scanner's attach and detach
//   the attach threads' own lock  their list (PnPHandler.cpp)
//   the arrival queue's lock      the arrivals not yet handled (PnPHandler.cpp)
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <vector>

#include "HIDScanner.h"
#include "asset_info.h"
#include "platform/types.h"
#include "pnp_device_info.h"

inline constexpr uint16_t DORRIT_VENDOR_ID = 0x05E0;
inline constexpr uint16_t DORRIT_PRODUCT_ID = 0x1200;

// ---- Plug-in state (Dorrit.cpp) ------------------------------------------------------------
extern std::mutex g_crsScannerList;
extern std::list<ScannerPtr> listScannerObj;  // in order of registration
extern std::atomic<HWND> g_hServiceWnd;       // target of every WM_DEVICE_NOTIFICATION
extern HWND g_hPnPWnd;
extern HINSTANCE g_hInstance;

// The listed scanners now, in list order.
std::vector<ScannerPtr> ListedScanners();
// The unload's release: every attach thread stopped and joined, then every listed scanner
// closed and taken out of the list. A scanner a running thread still holds goes with that
// thread's reference.
void ReleaseScanners();

// ---- Records -------------------------------------------------------------------------------
// Reads the extended asset information of the open device into block: 0, or -1 with the
// block untouched. Fields no line names keep what they held.
int PopulateExAssetInfo(HANDLE device, ExAssetInfo* block);
// Marks the record as one of a directly attached scanner without management data or
// cascaded scanners and, from the asset information read on the open device, fills its
// asset block (fields no line names empty), model number, firmware version, date of
// manufacture and serial number, and sets bIdentityValid. 0, or the reading's -1 with
// the marks in place and the identity and asset block as they were.
int PopulateRSMData(PnPDeviceInfo* record, HANDLE device);
// The marks of a record whose asset information could not be read: identity strings
// empty, no management data, direct, version 1.
void MarkWithoutIdentity(PnPDeviceInfo* record);
// Copies the identity strings, device handle, type, counts, flags and asset block of src
// into dst; bHasCascadedDevices 0 (records of this plug-in have no cascade). A source
// not present gives only bPresent, byDevType and bHasCascadedDevices. Always 0.
int CopyDevice(PnPDeviceInfo* dst, const PnPDeviceInfo* src);
