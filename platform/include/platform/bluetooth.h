// The Bluetooth calls (bthprops): local radios, remote devices the radios know (paired
// ones are kept by the machine), removing a pairing, and answering pairing requests.
//
// A radio is a device of interface class GUID_BTHPORT_DEVICE_INTERFACE on the device bus:
// it arriving or going reaches windows registered for that class as WM_DEVICECHANGE
// (DBT_DEVICEARRIVAL / DBT_DEVICEREMOVECOMPLETE with a DEV_BROADCAST_DEVICEINTERFACE
// record), like any other device interface. Radio handles are kernel handles
// (CloseHandle).
//
// Paired devices live in the registry, shared by every process of the machine root:
//   HKLM "SYSTEM\CurrentControlSet\Services\BTHPORT\Parameters\Devices\<address>"
//       (address: 12 lower-case hexadecimal digits) with "Name" (REG_BINARY, UTF-8) and
//       "COD" (REG_DWORD, class of device);
//   HKLM "SYSTEM\CurrentControlSet\Enum\BTHENUM\{00001101-0000-1000-8000-00805f9b34fb}_
//       LOCALMFG&0000\8&<hash>&0&<ADDRESS>_C00000000\Device Parameters" with "PortName"
//       (REG_SZ, "COMn"), the virtual COM port of a paired device's serial service.
// The COM port itself is a device node of setup class Ports (friendly name ending in
// "(COMn)", bus-reported description the remote service's name) while the device's
// simulator runs.
//
// Pairing: a remote device asks to pair; the process that registered with
// BluetoothRegisterForAuthenticationEx gets the request on a thread of the layer and
// answers it with BluetoothSendAuthenticationResponseEx from the callback. A request that
// the callback does not answer is refused. When the answer satisfies the device (the PIN,
// number or passkey it expects) the device becomes paired.
#pragma once

#include <cstddef>

#include "platform/setupapi.h"
#include "platform/types.h"

using BTH_ADDR = ULONGLONG;

inline constexpr DWORD ERROR_NOT_AUTHENTICATED = 1244;

// The 48-bit device address; rgBytes[0] is the least significant byte (the last one of
// the colon notation).
union BLUETOOTH_ADDRESS {
    BTH_ADDR ullLong;
    BYTE rgBytes[6];
};
using PBLUETOOTH_ADDRESS = BLUETOOTH_ADDRESS*;
static_assert(sizeof(BLUETOOTH_ADDRESS) == 8);

inline constexpr std::size_t BLUETOOTH_MAX_NAME_SIZE = 248;

// ---- Radios ----------------------------------------------------------------------------
struct BLUETOOTH_FIND_RADIO_PARAMS {
    DWORD dwSize;  // 4
};
static_assert(sizeof(BLUETOOTH_FIND_RADIO_PARAMS) == 4);

struct BLUETOOTH_RADIO_INFO {
    DWORD dwSize;  // 520
    BLUETOOTH_ADDRESS address;
    WCHAR szName[BLUETOOTH_MAX_NAME_SIZE];
    ULONG ulClassofDevice;
    USHORT lmpSubversion;
    USHORT manufacturer;
};
using PBLUETOOTH_RADIO_INFO = BLUETOOTH_RADIO_INFO*;
static_assert(sizeof(BLUETOOTH_RADIO_INFO) == 520 && offsetof(BLUETOOTH_RADIO_INFO, address) == 8 &&
              offsetof(BLUETOOTH_RADIO_INFO, szName) == 16 &&
              offsetof(BLUETOOTH_RADIO_INFO, ulClassofDevice) == 512 &&
              offsetof(BLUETOOTH_RADIO_INFO, lmpSubversion) == 516 &&
              offsetof(BLUETOOTH_RADIO_INFO, manufacturer) == 518);

using HBLUETOOTH_RADIO_FIND = HANDLE;

// The present radios in arrival order. First: the find handle and the first radio's
// handle in *phRadio, or null with ERROR_NO_MORE_ITEMS (no radio) or
// ERROR_INVALID_PARAMETER (null argument, dwSize not 4). Next: FALSE with
// ERROR_NO_MORE_ITEMS after the last one. A radio handle answers for its arrival only:
// once that radio went, BluetoothGetRadioInfo fails with ERROR_DEVICE_NOT_CONNECTED.
HBLUETOOTH_RADIO_FIND BluetoothFindFirstRadio(const BLUETOOTH_FIND_RADIO_PARAMS* pbtfrp,
                                              HANDLE* phRadio);
BOOL BluetoothFindNextRadio(HBLUETOOTH_RADIO_FIND hFind, HANDLE* phRadio);
BOOL BluetoothFindRadioClose(HBLUETOOTH_RADIO_FIND hFind);
// ERROR_SUCCESS, ERROR_INVALID_PARAMETER (null record, dwSize not 520),
// ERROR_INVALID_HANDLE or ERROR_DEVICE_NOT_CONNECTED.
DWORD BluetoothGetRadioInfo(HANDLE hRadio, PBLUETOOTH_RADIO_INFO pRadioInfo);

// ---- Remote devices ----------------------------------------------------------------------
struct BLUETOOTH_DEVICE_INFO {
    DWORD dwSize;  // 560
    BLUETOOTH_ADDRESS Address;
    ULONG ulClassofDevice;
    BOOL fConnected;
    BOOL fRemembered;
    BOOL fAuthenticated;
    SYSTEMTIME stLastSeen;
    SYSTEMTIME stLastUsed;
    WCHAR szName[BLUETOOTH_MAX_NAME_SIZE];
};
using PBLUETOOTH_DEVICE_INFO = BLUETOOTH_DEVICE_INFO*;
using BLUETOOTH_DEVICE_INFO_STRUCT = BLUETOOTH_DEVICE_INFO;
static_assert(sizeof(BLUETOOTH_DEVICE_INFO) == 560 &&
              offsetof(BLUETOOTH_DEVICE_INFO, Address) == 8 &&
              offsetof(BLUETOOTH_DEVICE_INFO, ulClassofDevice) == 16 &&
              offsetof(BLUETOOTH_DEVICE_INFO, fConnected) == 20 &&
              offsetof(BLUETOOTH_DEVICE_INFO, fRemembered) == 24 &&
              offsetof(BLUETOOTH_DEVICE_INFO, fAuthenticated) == 28 &&
              offsetof(BLUETOOTH_DEVICE_INFO, stLastSeen) == 32 &&
              offsetof(BLUETOOTH_DEVICE_INFO, stLastUsed) == 48 &&
              offsetof(BLUETOOTH_DEVICE_INFO, szName) == 64);

struct BLUETOOTH_DEVICE_SEARCH_PARAMS {
    DWORD dwSize;  // 40
    BOOL fReturnAuthenticated;
    BOOL fReturnRemembered;
    BOOL fReturnUnknown;
    BOOL fReturnConnected;
    BOOL fIssueInquiry;
    UCHAR cTimeoutMultiplier;  // inquiry of 1.28 s per unit, at most 48
    HANDLE hRadio;             // null: every radio
};
static_assert(sizeof(BLUETOOTH_DEVICE_SEARCH_PARAMS) == 40 &&
              offsetof(BLUETOOTH_DEVICE_SEARCH_PARAMS, cTimeoutMultiplier) == 24 &&
              offsetof(BLUETOOTH_DEVICE_SEARCH_PARAMS, hRadio) == 32);

using HBLUETOOTH_DEVICE_FIND = HANDLE;

// The devices the machine knows: paired ones (fReturnAuthenticated or fReturnRemembered:
// remembered and authenticated) and, with fReturnUnknown and fIssueInquiry, the simulated
// devices in range of a present radio. The inquiry does not wait out its multiplier: the
// devices in range answer at once. fConnected is not reported (FALSE). Nothing found: null
// with ERROR_NO_MORE_ITEMS. Bad arguments (dwSize not 40 or 560, multiplier above 48):
// null with ERROR_INVALID_PARAMETER. Each device once, in address order.
HBLUETOOTH_DEVICE_FIND BluetoothFindFirstDevice(const BLUETOOTH_DEVICE_SEARCH_PARAMS* pbtsp,
                                                BLUETOOTH_DEVICE_INFO* pbtdi);
BOOL BluetoothFindNextDevice(HBLUETOOTH_DEVICE_FIND hFind, BLUETOOTH_DEVICE_INFO* pbtdi);
BOOL BluetoothFindDeviceClose(HBLUETOOTH_DEVICE_FIND hFind);

// Removes the pairing (both registry keys above): ERROR_SUCCESS, ERROR_NOT_FOUND when the
// device is not paired, ERROR_INVALID_PARAMETER for a null address.
DWORD BluetoothRemoveDevice(const BLUETOOTH_ADDRESS* pAddress);

// ---- Pairing requests --------------------------------------------------------------------
enum BLUETOOTH_AUTHENTICATION_METHOD : int {
    BLUETOOTH_AUTHENTICATION_METHOD_LEGACY = 1,
    BLUETOOTH_AUTHENTICATION_METHOD_OOB,
    BLUETOOTH_AUTHENTICATION_METHOD_NUMERIC_COMPARISON,
    BLUETOOTH_AUTHENTICATION_METHOD_PASSKEY_NOTIFICATION,
    BLUETOOTH_AUTHENTICATION_METHOD_PASSKEY,
};
enum BLUETOOTH_IO_CAPABILITY : int {
    BLUETOOTH_IO_CAPABILITY_DISPLAYONLY = 0x00,
    BLUETOOTH_IO_CAPABILITY_DISPLAYYESNO = 0x01,
    BLUETOOTH_IO_CAPABILITY_KEYBOARDONLY = 0x02,
    BLUETOOTH_IO_CAPABILITY_NOINPUTNOOUTPUT = 0x03,
    BLUETOOTH_IO_CAPABILITY_UNDEFINED = 0xff,
};
enum BLUETOOTH_AUTHENTICATION_REQUIREMENTS : int {
    MITMProtectionNotRequired = 0x00,
    MITMProtectionRequired = 0x01,
    MITMProtectionNotRequiredBonding = 0x02,
    MITMProtectionRequiredBonding = 0x03,
    MITMProtectionNotRequiredGeneralBonding = 0x04,
    MITMProtectionRequiredGeneralBonding = 0x05,
    MITMProtectionNotDefined = 0xff,
};

struct BLUETOOTH_AUTHENTICATION_CALLBACK_PARAMS {
    BLUETOOTH_DEVICE_INFO deviceInfo;
    BLUETOOTH_AUTHENTICATION_METHOD authenticationMethod;
    BLUETOOTH_IO_CAPABILITY ioCapability;
    BLUETOOTH_AUTHENTICATION_REQUIREMENTS authenticationRequirements;
    union {
        ULONG Numeric_Value;
        ULONG Passkey;
    };
};
using PBLUETOOTH_AUTHENTICATION_CALLBACK_PARAMS = BLUETOOTH_AUTHENTICATION_CALLBACK_PARAMS*;
static_assert(sizeof(BLUETOOTH_AUTHENTICATION_CALLBACK_PARAMS) == 576 &&
              offsetof(BLUETOOTH_AUTHENTICATION_CALLBACK_PARAMS, authenticationMethod) == 560 &&
              offsetof(BLUETOOTH_AUTHENTICATION_CALLBACK_PARAMS, ioCapability) == 564 &&
              offsetof(BLUETOOTH_AUTHENTICATION_CALLBACK_PARAMS, authenticationRequirements) ==
                  568 &&
              offsetof(BLUETOOTH_AUTHENTICATION_CALLBACK_PARAMS, Numeric_Value) == 572);

inline constexpr std::size_t BTH_MAX_PIN_SIZE = 16;

struct BLUETOOTH_PIN_INFO {
    UCHAR pin[BTH_MAX_PIN_SIZE];
    UCHAR pinLength;
};
struct BLUETOOTH_OOB_DATA_INFO {
    UCHAR C[16];
    UCHAR R[16];
};
struct BLUETOOTH_NUMERIC_COMPARISON_INFO {
    ULONG NumericValue;
};
struct BLUETOOTH_PASSKEY_INFO {
    ULONG passkey;
};

struct BLUETOOTH_AUTHENTICATE_RESPONSE {
    BLUETOOTH_ADDRESS bthAddressRemote;
    BLUETOOTH_AUTHENTICATION_METHOD authMethod;
    union {
        BLUETOOTH_PIN_INFO pinInfo;
        BLUETOOTH_OOB_DATA_INFO oobInfo;
        BLUETOOTH_NUMERIC_COMPARISON_INFO numericCompInfo;
        BLUETOOTH_PASSKEY_INFO passkeyInfo;
    };
    UCHAR negativeResponse;
};
using PBLUETOOTH_AUTHENTICATE_RESPONSE = BLUETOOTH_AUTHENTICATE_RESPONSE*;
static_assert(sizeof(BLUETOOTH_AUTHENTICATE_RESPONSE) == 48 &&
              offsetof(BLUETOOTH_AUTHENTICATE_RESPONSE, authMethod) == 8 &&
              offsetof(BLUETOOTH_AUTHENTICATE_RESPONSE, pinInfo) == 12 &&
              offsetof(BLUETOOTH_AUTHENTICATE_RESPONSE, negativeResponse) == 44);

using HBLUETOOTH_AUTHENTICATION_REGISTRATION = HANDLE;
using PFN_AUTHENTICATION_CALLBACK_EX =
    BOOL (*)(LPVOID pvParam, PBLUETOOTH_AUTHENTICATION_CALLBACK_PARAMS pAuthCallbackParams);

// Registers the callback for pairing requests of the device pbtdiIn names (its Address),
// or of every device when it is null. The callback runs on a thread of the layer, one
// request at a time per registration, with pvParam. ERROR_SUCCESS, or
// ERROR_INVALID_PARAMETER (null handle or callback), or the error of the set-up.
DWORD BluetoothRegisterForAuthenticationEx(const BLUETOOTH_DEVICE_INFO* pbtdiIn,
                                           HBLUETOOTH_AUTHENTICATION_REGISTRATION* phRegHandleOut,
                                           PFN_AUTHENTICATION_CALLBACK_EX pfnCallbackIn,
                                           PVOID pvParam);
// Ends the registration; when it returns, no callback of it runs any more (a callback
// that calls it for its own registration ends it after returning). FALSE with
// ERROR_INVALID_HANDLE for a handle that is no registration.
BOOL BluetoothUnregisterAuthentication(HBLUETOOTH_AUTHENTICATION_REGISTRATION hRegHandle);
// Answers the pairing request of bthAddressRemote that is being handed to a callback of
// this process. hRadio may be null. ERROR_SUCCESS when the device took the answer (a
// negative one included); ERROR_NOT_FOUND when no request of that device waits (or it
// was answered already); ERROR_INVALID_PARAMETER for a null answer or a PIN length above
// 16; ERROR_NOT_AUTHENTICATED when the device refused the answer (wrong PIN, number or
// passkey).
DWORD BluetoothSendAuthenticationResponseEx(HANDLE hRadioIn,
                                            PBLUETOOTH_AUTHENTICATE_RESPONSE pauthResponse);

// ---- Interface classes and events ---------------------------------------------------------
// GUID_BTHPORT_DEVICE_INTERFACE, the radios' interface class: setupapi.h.
// {FC240062-1541-49BE-B463-84C4DCD7BF7F}
inline constexpr GUID GUID_BLUETOOTH_HCI_EVENT{
    0xFC240062, 0x1541, 0x49BE, {0xB4, 0x63, 0x84, 0xC4, 0xDC, 0xD7, 0xBF, 0x7F}};
// {7EAE4030-B709-4AA8-AC55-E953829C9DAA}
inline constexpr GUID GUID_BLUETOOTH_L2CAP_EVENT{
    0x7EAE4030, 0xB709, 0x4AA8, {0xAC, 0x55, 0xE9, 0x53, 0x82, 0x9C, 0x9D, 0xAA}};
// {EA3B5B82-26EE-450E-B0D8-D26FE30A3869}
inline constexpr GUID GUID_BLUETOOTH_RADIO_IN_RANGE{
    0xEA3B5B82, 0x26EE, 0x450E, {0xB0, 0xD8, 0xD2, 0x6F, 0xE3, 0x0A, 0x38, 0x69}};
// {E28867C9-C2AA-4CED-B969-4570866037C4}
inline constexpr GUID GUID_BLUETOOTH_RADIO_OUT_OF_RANGE{
    0xE28867C9, 0xC2AA, 0x4CED, {0xB9, 0x69, 0x45, 0x70, 0x86, 0x60, 0x37, 0xC4}};

// The data of a GUID_BLUETOOTH_HCI_EVENT handle notification (after DEV_BROADCAST_HANDLE's
// header). The layer sends none: handle notifications are not served.
struct BTH_HCI_EVENT_INFO {
    BTH_ADDR bthAddress;
    UCHAR connectionType;
    UCHAR connected;  // 1: connection being made; 0: connection ended
};
static_assert(sizeof(BTH_HCI_EVENT_INFO) == 16 && offsetof(BTH_HCI_EVENT_INFO, connected) == 9);
