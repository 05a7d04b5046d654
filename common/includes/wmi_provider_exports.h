// The exports of the WMI provider module as a WMI host binds them by name: the
// registration of its instance and method provider and of its two event providers, the
// matching unregistrations, and the COM server's DllCanUnloadNow. The module checks its
// definitions against these types with static_assert.
#pragma once

#include "platform/wbem.h"

using PFN_RegisterDecoupledProvider = HRESULT (*)(IWbemDecoupledRegistrar** registrar);
using PFN_RegisterEventProvider = HRESULT (*)(IWbemDecoupledRegistrar** registrar,
                                              IWbemDecoupledBasicEventProvider** eventProvider);
using PFN_UnRegisterDecoupledProvider = HRESULT (*)(IWbemDecoupledRegistrar* registrar);
using PFN_UnRegisterEventProvider = HRESULT (*)(IWbemDecoupledRegistrar* registrar,
                                                IWbemDecoupledBasicEventProvider* eventProvider);
using PFN_DllCanUnloadNow = HRESULT (*)();

inline constexpr const char* kExportRegisterDecoupledProvider = "RegisterDecoupledProvider";
inline constexpr const char* kExportRegisterDiscoveryEventProvider =
    "RegisterDiscoveryEventProvider";
inline constexpr const char* kExportRegisterFwUpdateEventProvider = "RegisterFwUpdateEventProvider";
inline constexpr const char* kExportUnRegisterDecoupledProvider = "UnRegisterDecoupledProvider";
inline constexpr const char* kExportUnRegisterDiscoveryEventProvider =
    "UnRegisterDiscoveryEventProvider";
inline constexpr const char* kExportUnRegisterFwUpdateEventProvider =
    "UnRegisterFwUpdateEventProvider";
inline constexpr const char* kExportDllCanUnloadNow = "DllCanUnloadNow";
