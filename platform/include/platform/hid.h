// The HID class library: attributes, capabilities and strings of a HID interface opened
// with CreateFile on its device-interface path (any access, 0 included).
//
// Calls on a handle whose device has gone fail with ERROR_DEVICE_NOT_CONNECTED; calls on
// a handle that is not a device handle fail with ERROR_INVALID_HANDLE. String buffers
// are WCHAR buffers whose length is given in bytes; the string and its terminator must
// fit (ERROR_INSUFFICIENT_BUFFER otherwise); a string the device does not have fails with
// ERROR_INVALID_PARAMETER.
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
