// Wexley's exports as the module declares and defines them. Include this only in the
// module; the host binds the exports by name through wexley_interface.h.
#pragma once

#include <type_traits>

#include "wexley_interface.h"

// Makes the module's ten entry points visible to the host under plain C names and checks at
// compile time that each has the signature the host will call it with. Default visibility keeps
// them exported even when the module is built with hidden symbols.
#define VX_WEXLEY_EXPORT __attribute__((visibility("default")))

extern "C" {
// C linkage leaves the parameter types out of the symbol, so a lookup by name cannot notice a
// changed signature. The names must match WEXLEY_EXPORT_NAMES, which the assertions below do not
// compare.
VX_WEXLEY_EXPORT HRESULT RegisterDecoupledProvider(IWbemDecoupledRegistrar** registrar);
VX_WEXLEY_EXPORT HRESULT RegisterDiscoveryEventProvider(
    IWbemDecoupledRegistrar** registrar, IWbemDecoupledBasicEventProvider** eventProvider);
VX_WEXLEY_EXPORT HRESULT RegisterFwUpdateEventProvider(
    IWbemDecoupledRegistrar** registrar, IWbemDecoupledBasicEventProvider** eventProvider);
// Takes the pointer by value, so it cannot clear the host's variable.
VX_WEXLEY_EXPORT HRESULT UnRegisterDecoupledProvider(IWbemDecoupledRegistrar* registrar);
VX_WEXLEY_EXPORT HRESULT UnRegisterDiscoveryEventProvider(
    IWbemDecoupledRegistrar* registrar, IWbemDecoupledBasicEventProvider* eventProvider);
VX_WEXLEY_EXPORT HRESULT UnRegisterFwUpdateEventProvider(
    IWbemDecoupledRegistrar* registrar, IWbemDecoupledBasicEventProvider* eventProvider);
VX_WEXLEY_EXPORT HRESULT DllCanUnloadNow();
VX_WEXLEY_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
VX_WEXLEY_EXPORT HRESULT DllRegisterServer();
VX_WEXLEY_EXPORT HRESULT DllUnregisterServer();
}

// The match must be exact: even adding noexcept to a declaration fails it.
static_assert(std::is_same_v<decltype(&RegisterDecoupledProvider), PFN_RegisterDecoupledProvider>);
// Both event registrations share one pointer type, so a mix-up between them would still compile.
static_assert(std::is_same_v<decltype(&RegisterDiscoveryEventProvider), PFN_RegisterEventProvider>);
static_assert(std::is_same_v<decltype(&RegisterFwUpdateEventProvider), PFN_RegisterEventProvider>);
static_assert(
    std::is_same_v<decltype(&UnRegisterDecoupledProvider), PFN_UnRegisterDecoupledProvider>);
static_assert(
    std::is_same_v<decltype(&UnRegisterDiscoveryEventProvider), PFN_UnRegisterEventProvider>);
static_assert(
    std::is_same_v<decltype(&UnRegisterFwUpdateEventProvider), PFN_UnRegisterEventProvider>);
static_assert(std::is_same_v<decltype(&DllCanUnloadNow), PFN_DllCanUnloadNow>);
static_assert(std::is_same_v<decltype(&DllGetClassObject), LPFNGETCLASSOBJECT>);
static_assert(std::is_same_v<decltype(&DllRegisterServer), PFN_DllRegisterServer>);
static_assert(std::is_same_v<decltype(&DllUnregisterServer), PFN_DllUnregisterServer>);
