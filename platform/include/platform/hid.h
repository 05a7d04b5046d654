// The HID class library: attributes, capabilities, strings and reports of a HID interface
// opened with CreateFile on its device-interface path (any access, 0 included).
//
// Calls on a handle whose device has gone fail with ERROR_DEVICE_NOT_CONNECTED; calls on
// a handle that is not a device handle fail with ERROR_INVALID_HANDLE. String buffers
// are WCHAR buffers whose length is given in bytes; the string and its terminator must
// fit (ERROR_INSUFFICIENT_BUFFER otherwise); a string the device does not have fails with
// ERROR_INVALID_PARAMETER.
//
// Reports. A handle with read access keeps the input reports that arrive after it was
// opened in a ring of 32 (the oldest is dropped when it is full). ReadFile takes one whole
// report, InputReportByteLength bytes, into a buffer of at least that size
// (ERROR_INVALID_USER_BUFFER otherwise); WriteFile sends one output report of exactly
// OutputReportByteLength bytes (ERROR_INVALID_USER_BUFFER otherwise). Both need the
// matching access (ERROR_ACCESS_DENIED). On a handle opened with FILE_FLAG_OVERLAPPED they
// need an OVERLAPPED record and end at once or with ERROR_IO_PENDING (GetOverlappedResult,
// CancelIo and CancelIoEx in io.h); without it they block until they end. Closing the
// last handle ends its pending operations with ERROR_OPERATION_ABORTED. Once the device
// has gone, pending and later operations fail with ERROR_DEVICE_NOT_CONNECTED. A device
// whose simulator serves no reports answers ERROR_NOT_SUPPORTED.
#pragma once

#include <cstddef>

#include "platform/types.h"

using NTSTATUS = LONG;
using USAGE = USHORT;

// ---- Records -----------------------------------------------------------------
struct HIDD_ATTRIBUTES {
    ULONG Size;
    USHORT VendorID;
    USHORT ProductID;
    USHORT VersionNumber;
};
using PHIDD_ATTRIBUTES = HIDD_ATTRIBUTES*;
static_assert(sizeof(HIDD_ATTRIBUTES) == 12 && offsetof(HIDD_ATTRIBUTES, VendorID) == 4 &&
              offsetof(HIDD_ATTRIBUTES, ProductID) == 6 &&
              offsetof(HIDD_ATTRIBUTES, VersionNumber) == 8);

// Report lengths count the report id byte.
struct HIDP_CAPS {
    USAGE Usage;
    USAGE UsagePage;
    USHORT InputReportByteLength;
    USHORT OutputReportByteLength;
    USHORT FeatureReportByteLength;
    USHORT Reserved[17];
    USHORT NumberLinkCollectionNodes;
    USHORT NumberInputButtonCaps;
    USHORT NumberInputValueCaps;
    USHORT NumberInputDataIndices;
    USHORT NumberOutputButtonCaps;
    USHORT NumberOutputValueCaps;
    USHORT NumberOutputDataIndices;
    USHORT NumberFeatureButtonCaps;
    USHORT NumberFeatureValueCaps;
    USHORT NumberFeatureDataIndices;
};
using PHIDP_CAPS = HIDP_CAPS*;
static_assert(sizeof(HIDP_CAPS) == 64 && offsetof(HIDP_CAPS, UsagePage) == 2 &&
              offsetof(HIDP_CAPS, InputReportByteLength) == 4 &&
              offsetof(HIDP_CAPS, OutputReportByteLength) == 6 &&
              offsetof(HIDP_CAPS, FeatureReportByteLength) == 8 &&
              offsetof(HIDP_CAPS, NumberLinkCollectionNodes) == 44 &&
              offsetof(HIDP_CAPS, NumberFeatureDataIndices) == 62);

// Opaque; only the calls below read it.
struct HIDP_PREPARSED_DATA;
using PHIDP_PREPARSED_DATA = HIDP_PREPARSED_DATA*;

inline constexpr NTSTATUS HIDP_STATUS_SUCCESS = 0x00110000;
inline constexpr NTSTATUS HIDP_STATUS_INVALID_PREPARSED_DATA = static_cast<NTSTATUS>(0xC0110001u);

// ---- Calls ---------------------------------------------------------------------
// The device-interface class of HID collections.
void HidD_GetHidGuid(GUID* HidGuid);

// Size is set to 12 on success.
BOOLEAN HidD_GetAttributes(HANDLE HidDeviceObject, PHIDD_ATTRIBUTES Attributes);

// A block the caller releases with HidD_FreePreparsedData; FALSE for a block that is not
// live (ERROR_INVALID_PARAMETER).
BOOLEAN HidD_GetPreparsedData(HANDLE HidDeviceObject, PHIDP_PREPARSED_DATA* PreparsedData);
BOOLEAN HidD_FreePreparsedData(PHIDP_PREPARSED_DATA PreparsedData);
// HIDP_STATUS_INVALID_PREPARSED_DATA for anything but a live block.
NTSTATUS HidP_GetCaps(PHIDP_PREPARSED_DATA PreparsedData, PHIDP_CAPS Capabilities);

BOOLEAN HidD_GetSerialNumberString(HANDLE HidDeviceObject, PVOID Buffer, ULONG BufferLength);
BOOLEAN HidD_GetProductString(HANDLE HidDeviceObject, PVOID Buffer, ULONG BufferLength);
BOOLEAN HidD_GetManufacturerString(HANDLE HidDeviceObject, PVOID Buffer, ULONG BufferLength);
// The USB string of that index (1, 2 and 3 are the manufacturer, product and serial-number
// strings unless the device gives those indexes other strings).
BOOLEAN HidD_GetIndexedString(HANDLE HidDeviceObject, ULONG StringIndex, PVOID Buffer,
                              ULONG BufferLength);

// Report requests, on handles of any access. The first byte of the buffer is the report
// id. The device's answer waits at most 5 s (scaled; then ERROR_SEM_TIMEOUT); a device
// refusing a request gives ERROR_GEN_FAILURE. A report the device gives back is copied
// to the buffer with zeros after it; one longer than the buffer fails with
// ERROR_INVALID_USER_BUFFER.
BOOLEAN HidD_GetFeature(HANDLE HidDeviceObject, PVOID ReportBuffer, ULONG ReportBufferLength);
BOOLEAN HidD_SetFeature(HANDLE HidDeviceObject, PVOID ReportBuffer, ULONG ReportBufferLength);
BOOLEAN HidD_GetInputReport(HANDLE HidDeviceObject, PVOID ReportBuffer, ULONG ReportBufferLength);
BOOLEAN HidD_SetOutputReport(HANDLE HidDeviceObject, PVOID ReportBuffer, ULONG ReportBufferLength);
// Drops the input reports the handle holds.
BOOLEAN HidD_FlushQueue(HANDLE HidDeviceObject);
// How many input reports the handle keeps while no read is pending (32 when opened; 2 to
// 512, else ERROR_INVALID_PARAMETER); the oldest goes when one more arrives.
BOOLEAN HidD_SetNumInputBuffers(HANDLE HidDeviceObject, ULONG NumberBuffers);
BOOLEAN HidD_GetNumInputBuffers(HANDLE HidDeviceObject, PULONG NumberBuffers);
