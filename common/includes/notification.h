// The block of WM_EVENT and of the firmware-update messages, with the event codes
// and statuses it carries.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device_identity.h"

struct NotificationRecord {
    int16_t wEventCode;  // for WM_EVENT only the low byte counts
    uint8_t reserved1[2];
    int32_t nCount;  // total records (session start) or records sent so far (progress)
    int32_t nStatus;
    int32_t nComponent;       // software component of a firmware file
    DeviceIdentity Identity;  // the scanner concerned
    uint8_t reserved2[2];
};
static_assert(sizeof(NotificationRecord) == 340 && alignof(NotificationRecord) == 4);
static_assert(offsetof(NotificationRecord, wEventCode) == 0);
static_assert(offsetof(NotificationRecord, nCount) == 4);
static_assert(offsetof(NotificationRecord, nStatus) == 8);
static_assert(offsetof(NotificationRecord, nComponent) == 12);
static_assert(offsetof(NotificationRecord, Identity) == 16);

// nStatus of a WM_EVENT record.
inline constexpr int32_t NOTIFICATION_STATUS_VALID = 3;

// ---- WM_EVENT codes --------------------------------------------------------
// Scanner notifications as the transports report them.
inline constexpr int16_t DECODE_EVENT = 1;
inline constexpr int16_t POWER_UP = 3;
inline constexpr int16_t PARAM_ENTRY_ERR = 7;
inline constexpr int16_t PARAM_STORED = 8;
inline constexpr int16_t PARAM_DEFAULTS = 10;
inline constexpr int16_t PARAM_NUM_EXPECTED = 15;
inline constexpr int16_t DECODE_MODE = 16;
inline constexpr int16_t IMAGE_MODE = 17;
inline constexpr int16_t VIDEO_MODE = 18;
inline constexpr int16_t AIM_LASER_POWER_LIMIT = 32;
inline constexpr int16_t INTERNAL_TERMAL_LIMIT = 33;
inline constexpr int16_t INTERNAL_I2C_ERROR = 34;
// Scanning switched by DeviceEnable.
inline constexpr int16_t SCANNER_EVT_SCAN_DISABLED = 0x98;
inline constexpr int16_t SCANNER_EVT_SCAN_ENABLED = 0x99;
// Configuration-barcode data, posted by the service itself.
inline constexpr int16_t SCANNER_EVT_NON_DECODE = 0xAA;

// ---- Firmware-update codes (WM_FU_STARTED, WM_FU_PROGRESS, WM_FU_END) -------
inline constexpr int16_t SCANNER_UF_SESS_START = 11;   // WM_FU_STARTED, nCount = total
inline constexpr int16_t SCANNER_UF_DL_START = 12;     // WM_FU_STARTED
inline constexpr int16_t SCANNER_UF_DL_PROGRESS = 13;  // WM_FU_PROGRESS, nCount = sent
inline constexpr int16_t SCANNER_UF_DL_END = 14;       // WM_FU_END
inline constexpr int16_t SCANNER_UF_SESS_END = 15;     // WM_FU_END
// Error report: WM_FU_STARTED for an unusable file, WM_FU_PROGRESS for a failure in
// the scanner or an abort.
inline constexpr int16_t SCANNER_UF_DL_ERROR = 16;
inline constexpr int16_t SCANNER_UF_SESS_INFO = SCANNER_UF_DL_ERROR;

// Firmware statuses (nStatus of firmware records).
inline constexpr int32_t FW_STATUS_SUCCESS = 0;
inline constexpr int32_t ERROR_FW_INVALID_DATFILE = 500;
inline constexpr int32_t ERROR_FW_DATFILE_CHKSUM_ERROR = 500;
inline constexpr int32_t ERROR_FW_UPDATE_FAILED_IN_SCN = 501;
inline constexpr int32_t ERROR_FW_READ_FAILED_DATFILE = 502;
inline constexpr int32_t ERROR_FW_UPDATE_ABORTED = 505;
inline constexpr int32_t FW_FAILED_NULL_DEV_HANDLE = 506;
inline constexpr int32_t STATUS_FW_SWCOMP_RESIDENT = 600;  // component already in the scanner
