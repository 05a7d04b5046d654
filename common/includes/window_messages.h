// Window messages between the plug-ins and the service's hidden window.
//
// Plug-ins post (never send) to the window that Init received; lParam is the
// plug-in's device handle unless noted. A block named "posted block" is allocated by
// the poster with GlobalAlloc(GMEM_FIXED) and belongs to the receiver once posted,
// which frees it with GlobalFree (also when it drops the message). The image records
// are posted blocks with their data behind the record in the same block
// (NewPostedRecord, image_records.h).
#pragma once

#include "platform/types.h"

// IBM HID transports, on the scanner's boot-up label. wParam 0, lParam the plug-in's
// scanner object; no block. The service does not act on it.
inline constexpr UINT WM_SCANNER_BOOTUP = 0x04C9;

// wParam: DecodeDataRecord, posted block.
inline constexpr UINT WM_DECODE = 0x8001;
// wParam: ImageDataRecord with its data, posted block.
inline constexpr UINT WM_IMAGE = 0x8002;
// Not posted: video frames travel through the video completion port. Its block would
// be an ImageDataRecord with its data, posted block.
inline constexpr UINT WM_VIDEOIMAGE = 0x8003;
// wParam: points into the image record, kept. The service does not act on these two.
inline constexpr UINT WM_ERROR = 0x8004;
inline constexpr UINT WM_IMAGE_STATUS = 0x8005;
// wParam: the transfer-status record, an ImageDataRecord without data, posted block.
inline constexpr UINT WM_XFERSTATUS = 0x8007;
// Posted by nobody; the service answers 0.
inline constexpr UINT WM_IGNORED_8009 = 0x8009;
// Posted by nobody in this system; routed like WM_RSM.
inline constexpr UINT WM_CAPABILITIES = 0x800A;
// wParam: NotificationRecord, posted block.
inline constexpr UINT WM_EVENT = 0x800B;
// wParam: PnPDeviceInfo, posted block, with a GlobalAlloc'd cascade array where it
// reports cascaded scanners; the array passes to the service with the block.
inline constexpr UINT WM_DEVICE_NOTIFICATION = 0x800C;
// Posted by nobody; the service answers 0.
inline constexpr UINT WM_IGNORED_800D = 0x800D;
// wParam: NotificationRecord, posted block (firmware session and download).
inline constexpr UINT WM_FU_STARTED = 0x800E;
inline constexpr UINT WM_FU_PROGRESS = 0x800F;
inline constexpr UINT WM_FU_END = 0x8010;
// wParam: CommandResponse of an asynchronous command that succeeded, posted block;
// the service frees it together with the attribute list it points to.
inline constexpr UINT WM_RSM = 0x8011;
// wParam: ImageDataRecord with its ISO/IEC 15434 data, posted block.
inline constexpr UINT WM_ISO15434 = 0x8012;
// From the service to each plug-in's child window: wParam 0, lParam a BasicUSBDevice
// that the service GlobalAllocs per window and the receiving window GlobalFrees,
// whether or not it acts on it.
inline constexpr UINT WM_VX_DEVICE_CHANGE = 0x8014;
// wParam: ParameterBarcodeData, posted block; lParam carries nothing for the service.
inline constexpr UINT WM_VX_BT_PAIRING = 0x8015;
