// The contract between the WMI provider module Wexley.so and the WMI host that loads it:
// the exports with their signatures (as pointer types for the host), the names under
// which the providers register, and the module's COM identities.
//
// The host, on a thread that has entered COM, calls each registration export once and
// keeps what it hands out until it passes it to the matching unregistration export:
//   RegisterDecoupledProvider(&registrar)                   -> UnRegisterDecoupledProvider
//   RegisterDiscoveryEventProvider(&registrar, &eventProv)  -> UnRegisterDiscoveryEventProvider
//   RegisterFwUpdateEventProvider(&registrar, &eventProv)   -> UnRegisterFwUpdateEventProvider
// The event provider variables must be null before the call. After the three
// unregistrations, and once WMI has released the provider objects, DllCanUnloadNow
// answers S_OK and the host may free the library.
#pragma once

#include "platform/combase.h"
#include "platform/wbem.h"

// Where and under which names the providers register.
inline constexpr const char16_t* WEXLEY_PROVIDER_SCOPE = u"root\\cimv2";
inline constexpr const char16_t* WEXLEY_INSTANCE_PROVIDER_NAME = u"WexleyInstMethProv";
inline constexpr const char16_t* WEXLEY_DISCOVERY_PROVIDER_NAME = u"WexleyDscvEvntProv";
inline constexpr const char16_t* WEXLEY_FWUPDATE_PROVIDER_NAME = u"WexleyFwupEvntProv";
// The classes they serve.
inline constexpr const char16_t* WEXLEY_SCANNER_CLASS = u"Tessel_BarcodeScanner";
inline constexpr const char16_t* WEXLEY_DISCOVERY_EVENT_CLASS = u"WexleyDiscoveryEvent";
inline constexpr const char16_t* WEXLEY_FWUPDATE_EVENT_CLASS = u"WexleyFirmwareUpdateEvent";

// {98A7E4CD-4D50-4051-B702-8E506D8BCBF9}
inline constexpr CLSID CLSID_VellicorEventSink{
    0x98A7E4CD, 0x4D50, 0x4051, {0xB7, 0x02, 0x8E, 0x50, 0x6D, 0x8B, 0xCB, 0xF9}};
// {3D9714B6-BE21-4806-B0C6-C4235637D99C}
inline constexpr CLSID CLSID_EventProv{
    0x3D9714B6, 0xBE21, 0x4806, {0xB0, 0xC6, 0xC4, 0x23, 0x56, 0x37, 0xD9, 0x9C}};
// {D1DE0683-041E-4E7C-A6E1-0CC505195D58}
inline constexpr CLSID CLSID_FwupEventProv{
    0xD1DE0683, 0x041E, 0x4E7C, {0xA6, 0xE1, 0x0C, 0xC5, 0x05, 0x19, 0x5D, 0x58}};
// {BFC5754B-51AB-48D4-A266-5FA11854B732}: declared by the type library, not creatable
// through COM.
inline constexpr CLSID CLSID_InstMethProv{
    0xBFC5754B, 0x51AB, 0x48D4, {0xA2, 0x66, 0x5F, 0xA1, 0x18, 0x54, 0xB7, 0x32}};
// {DC318EB5-7881-457D-9452-FDB708DF6F63}, version 1.0
inline constexpr GUID LIBID_wexleyLib{
    0xDC318EB5, 0x7881, 0x457D, {0x94, 0x52, 0xFD, 0xB7, 0x08, 0xDF, 0x6F, 0x63}};

using PFN_RegisterDecoupledProvider = HRESULT (*)(IWbemDecoupledRegistrar** registrar);
using PFN_RegisterEventProvider = HRESULT (*)(IWbemDecoupledRegistrar** registrar,
                                              IWbemDecoupledBasicEventProvider** eventProvider);
// Each takes over the host's references to the objects it is given.
using PFN_UnRegisterDecoupledProvider = HRESULT (*)(IWbemDecoupledRegistrar* registrar);
using PFN_UnRegisterEventProvider = HRESULT (*)(IWbemDecoupledRegistrar* registrar,
                                                IWbemDecoupledBasicEventProvider* eventProvider);
using PFN_DllCanUnloadNow = HRESULT (*)();
using PFN_DllRegisterServer = HRESULT (*)();
using PFN_DllUnregisterServer = HRESULT (*)();
// DllGetClassObject: LPFNGETCLASSOBJECT (platform/combase.h).

// The export names, for GetProcAddress.
inline constexpr const char* WEXLEY_EXPORT_NAMES[] = {
    "RegisterDecoupledProvider",
    "RegisterDiscoveryEventProvider",
    "RegisterFwUpdateEventProvider",
    "UnRegisterDecoupledProvider",
    "UnRegisterDiscoveryEventProvider",
    "UnRegisterFwUpdateEventProvider",
    "DllCanUnloadNow",
    "DllGetClassObject",
    "DllRegisterServer",
    "DllUnregisterServer",
};
