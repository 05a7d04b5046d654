// Device installation and configuration-manager calls over the device bus: device
// information sets, device interfaces and their paths, device properties and device-node
// status.
//
// A device information set is a snapshot taken by SetupDiGetClassDevs, in the order the
// devices arrived. A device that has gone stays known to the machine as a device node
// that is not present (listed without DIGCF_PRESENT; CM_Get_DevNode_Status answers
// CR_NO_SUCH_DEVNODE for it).
#pragma once

#include <cstddef>

#include "platform/types.h"

// ---- Types -----------------------------------------------------------------------
using HDEVINFO = PVOID;
using DEVINST = DWORD;
using DEVNODE = DWORD;
using CONFIGRET = DWORD;

struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;
static_assert(sizeof(SP_DEVINFO_DATA) == 32 && offsetof(SP_DEVINFO_DATA, ClassGuid) == 4 &&
              offsetof(SP_DEVINFO_DATA, DevInst) == 20 &&
              offsetof(SP_DEVINFO_DATA, Reserved) == 24);

struct SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
};
using PSP_DEVICE_INTERFACE_DATA = SP_DEVICE_INTERFACE_DATA*;
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32 &&
              offsetof(SP_DEVICE_INTERFACE_DATA, InterfaceClassGuid) == 4 &&
              offsetof(SP_DEVICE_INTERFACE_DATA, Flags) == 20 &&
              offsetof(SP_DEVICE_INTERFACE_DATA, Reserved) == 24);

// The path runs past the record's end; cbSize must be set to sizeof (8) by the caller.
struct SP_DEVICE_INTERFACE_DETAIL_DATA_W {
    DWORD cbSize;
    WCHAR DevicePath[1];
};
struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
    DWORD cbSize;
    CHAR DevicePath[1];
};
using PSP_DEVICE_INTERFACE_DETAIL_DATA_W = SP_DEVICE_INTERFACE_DETAIL_DATA_W*;
using PSP_DEVICE_INTERFACE_DETAIL_DATA_A = SP_DEVICE_INTERFACE_DETAIL_DATA_A*;
using SP_DEVICE_INTERFACE_DETAIL_DATA = SP_DEVICE_INTERFACE_DETAIL_DATA_W;
using PSP_DEVICE_INTERFACE_DETAIL_DATA = SP_DEVICE_INTERFACE_DETAIL_DATA_W*;
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8 &&
              offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) == 4);
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 8 &&
              offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) == 4);

// ---- Constants -------------------------------------------------------------------
// SetupDiGetClassDevs flags.
inline constexpr DWORD DIGCF_DEFAULT = 0x00000001;
inline constexpr DWORD DIGCF_PRESENT = 0x00000002;
inline constexpr DWORD DIGCF_ALLCLASSES = 0x00000004;
inline constexpr DWORD DIGCF_PROFILE = 0x00000008;
inline constexpr DWORD DIGCF_DEVICEINTERFACE = 0x00000010;

// SP_DEVICE_INTERFACE_DATA flags.
inline constexpr DWORD SPINT_ACTIVE = 0x00000001;
inline constexpr DWORD SPINT_DEFAULT = 0x00000002;
inline constexpr DWORD SPINT_REMOVED = 0x00000004;

// Device registry properties. Strings come as REG_SZ, id lists as REG_MULTI_SZ.
inline constexpr DWORD SPDRP_DEVICEDESC = 0x00000000;
inline constexpr DWORD SPDRP_HARDWAREID = 0x00000001;
inline constexpr DWORD SPDRP_COMPATIBLEIDS = 0x00000002;
inline constexpr DWORD SPDRP_CLASSGUID = 0x00000008;
inline constexpr DWORD SPDRP_MFG = 0x0000000B;
inline constexpr DWORD SPDRP_FRIENDLYNAME = 0x0000000C;
inline constexpr DWORD SPDRP_ENUMERATOR_NAME = 0x00000016;
inline constexpr DWORD SPDRP_MAXIMUM_PROPERTY = 0x00000025;

// Configuration-manager results.
inline constexpr CONFIGRET CR_SUCCESS = 0x00000000;
inline constexpr CONFIGRET CR_INVALID_POINTER = 0x00000003;
inline constexpr CONFIGRET CR_INVALID_FLAG = 0x00000004;
inline constexpr CONFIGRET CR_INVALID_DEVNODE = 0x00000005;
inline constexpr CONFIGRET CR_NO_SUCH_DEVNODE = 0x0000000D;

// Device-node status bits.
inline constexpr ULONG DN_DRIVER_LOADED = 0x00000002;
inline constexpr ULONG DN_STARTED = 0x00000008;
inline constexpr ULONG DN_HAS_PROBLEM = 0x00000400;
inline constexpr ULONG DN_DISABLEABLE = 0x00002000;
inline constexpr ULONG DN_REMOVABLE = 0x00004000;
inline constexpr ULONG DN_NT_ENUMERATOR = 0x00800000;
inline constexpr ULONG DN_NT_DRIVER = 0x01000000;

// ---- Class GUIDs -------------------------------------------------------------------
// Device-interface classes.
inline constexpr GUID GUID_DEVINTERFACE_HID{
    0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
inline constexpr GUID GUID_DEVINTERFACE_KEYBOARD{
    0x884B96C3, 0x56EF, 0x11D1, {0xBC, 0x8C, 0x00, 0xA0, 0xC9, 0x14, 0x05, 0xDD}};
inline constexpr GUID GUID_BTHPORT_DEVICE_INTERFACE{
    0x0850302A, 0xB344, 0x4FDA, {0x9B, 0xE9, 0x90, 0x57, 0x6B, 0x8D, 0x46, 0xF0}};
// Device setup classes.
inline constexpr GUID GUID_DEVCLASS_HIDCLASS{
    0x745A17A0, 0x74D3, 0x11D0, {0xB6, 0xFE, 0x00, 0xA0, 0xC9, 0x0F, 0x57, 0xDA}};
inline constexpr GUID GUID_DEVCLASS_USB{
    0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
inline constexpr GUID GUID_DEVCLASS_PORTS{
    0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
inline constexpr GUID GUID_DEVCLASS_BLUETOOTH{
    0xE0CBF06C, 0xCD8B, 0x4647, {0xBB, 0x8A, 0x26, 0x3B, 0x43, 0xF0, 0xF9, 0x74}};

// ---- Device information sets ----------------------------------------------------------
// Without DIGCF_DEVICEINTERFACE, ClassGuid names a setup class; with it, an interface
// class. A null ClassGuid needs DIGCF_ALLCLASSES. Enumerator, when given, keeps the
// devices whose instance id starts with it as its first component (with
// DIGCF_DEVICEINTERFACE also a whole instance id). INVALID_HANDLE_VALUE on failure.
HDEVINFO SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND hwndParent,
                              DWORD Flags);
HDEVINFO SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND hwndParent,
                              DWORD Flags);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);

// ERROR_NO_MORE_ITEMS past the last member.
BOOL SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex,
                           PSP_DEVINFO_DATA DeviceInfoData);
// The interfaces of InterfaceClassGuid in the set (of one device when DeviceInfoData is
// given); ERROR_NO_MORE_ITEMS past the last.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                 PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
// With no buffer (size 0): FALSE, ERROR_INSUFFICIENT_BUFFER and the size needed. A
// buffer whose cbSize is not 8: ERROR_INVALID_USER_BUFFER.
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet,
                                      PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                      DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                      PSP_DEVINFO_DATA DeviceInfoData);
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet,
                                      PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                      DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                      PSP_DEVINFO_DATA DeviceInfoData);
// ERROR_INSUFFICIENT_BUFFER (with the size needed) when the value does not fit,
// ERROR_INVALID_DATA when the device has no such property.
BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                       DWORD Property, PDWORD PropertyRegDataType,
                                       PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                       PDWORD RequiredSize);
BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                       DWORD Property, PDWORD PropertyRegDataType,
                                       PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                       PDWORD RequiredSize);

// ---- Device properties by key ----------------------------------------------------------
struct DEVPROPKEY {
    GUID fmtid;
    ULONG pid;
};
static_assert(sizeof(DEVPROPKEY) == 20);
using DEVPROPTYPE = ULONG;
inline constexpr DEVPROPTYPE DEVPROP_TYPE_STRING = 0x00000012;
inline constexpr DEVPROPKEY DEVPKEY_Device_DeviceDesc{
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 2};
inline constexpr DEVPROPKEY DEVPKEY_Device_FriendlyName{
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 14};
inline constexpr DEVPROPKEY DEVPKEY_Device_BusReportedDeviceDesc{
    {0x540B947E, 0x8B40, 0x45BC, {0xA8, 0xA2, 0x6A, 0x0B, 0x89, 0x4C, 0xBD, 0xA2}}, 4};

// The device description, friendly name and bus-reported description as DEVPROP_TYPE_STRING
// (UTF-16 with its terminator). ERROR_NOT_FOUND when the device has no such property or
// the key is another, ERROR_INSUFFICIENT_BUFFER (with the size needed) when it does not
// fit, ERROR_INVALID_FLAGS for flags other than 0.
BOOL SetupDiGetDevicePropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                               const DEVPROPKEY* PropertyKey, DEVPROPTYPE* PropertyType,
                               PBYTE PropertyBuffer, DWORD PropertyBufferSize, PDWORD RequiredSize,
                               DWORD Flags);

// ---- Class installer ------------------------------------------------------------------------
using DI_FUNCTION = UINT;
inline constexpr DI_FUNCTION DIF_REMOVE = 0x00000005;

// DIF_REMOVE removes a device node that is not present from the machine (its entry leaves
// the device bus): later sets no longer list it. A present device is not removed (FALSE,
// ERROR_BUSY); other functions fail with ERROR_NOT_SUPPORTED.
BOOL SetupDiCallClassInstaller(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
                               PSP_DEVINFO_DATA DeviceInfoData);

// ---- Configuration manager ---------------------------------------------------------------
// CR_NO_SUCH_DEVNODE for a device node that is not present, CR_INVALID_DEVNODE for a
// number no set of this process handed out.
CONFIGRET CM_Get_DevNode_Status(ULONG* pulStatus, ULONG* pulProblemNumber, DEVINST dnDevInst,
                                ULONG ulFlags);
// Waits up to dwTimeout ms (scaled; 0: only looks, INFINITE) until no device installation
// is pending: WAIT_OBJECT_0, WAIT_TIMEOUT while one still is, WAIT_FAILED (last error set)
// when it cannot be told. A simulator marks installation pending on the device bus.
DWORD CMP_WaitNoPendingInstallEvents(DWORD dwTimeout);

// ---- Unsuffixed names (UNICODE build) ----------------------------------------------------
inline HDEVINFO SetupDiGetClassDevs(const GUID* classGuid, PCWSTR enumerator, HWND parent,
                                    DWORD flags) {
    return SetupDiGetClassDevsW(classGuid, enumerator, parent, flags);
}
inline BOOL SetupDiGetDeviceInterfaceDetail(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                            PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD size,
                                            PDWORD required, PSP_DEVINFO_DATA info) {
    return SetupDiGetDeviceInterfaceDetailW(set, data, detail, size, required, info);
}
inline BOOL SetupDiGetDeviceRegistryProperty(HDEVINFO set, PSP_DEVINFO_DATA info, DWORD property,
                                             PDWORD type, PBYTE buffer, DWORD size,
                                             PDWORD required) {
    return SetupDiGetDeviceRegistryPropertyW(set, info, property, type, buffer, size, required);
}
