// How far the client of the call in progress lets the provider act for it, and the
// guard with which every provider entry point impersonates it; and the holder of WMI's
// "__ExtendedStatus" class that each provider keeps.
#pragma once

#include "platform/combase.h"
#include "platform/comobject.h"
#include "platform/wbem.h"

// The RPC impersonation level (1 anonymous to 4 delegate) of the calling client: it
// impersonates the client for a moment and reads the level of the thread's token. On
// failure the level is 1 and the result is CoImpersonateClient's failure, 0x80070000
// ORed with the last error (token not opened or read), or 0x8007FFFF (a level outside
// the four). The thread does not impersonate afterwards.
HRESULT GetClientImpersonationLevel(DWORD* pLevel);

// One entry point's impersonation: reverts on leaving when it impersonated.
class ImpersonationGuard {
public:
    ImpersonationGuard() = default;
    ImpersonationGuard(const ImpersonationGuard&) = delete;
    ImpersonationGuard& operator=(const ImpersonationGuard&) = delete;
    ~ImpersonationGuard() { RevertToSelfIfImpersonating(); }

    // The gate of an entry point: the check's failure as it is; WBEM_E_ACCESS_DENIED for a
    // client below RPC_C_IMP_LEVEL_IMPERSONATE; else the client is impersonated (a failure
    // of CoImpersonateClient as it is) and S_OK.
    HRESULT ImpersonateClient();
    void RevertToSelfIfImpersonating();
    bool Impersonating() const { return m_bImpersonating; }

private:
    bool m_bImpersonating = false;
};

class CExtendedStatusHolder {
public:
    // Fetches "__ExtendedStatus" from the namespace; its failure is kept, not reported.
    CExtendedStatusHolder(IWbemServices* pNamespace, IWbemContext* pCtx);
    virtual ~CExtendedStatusHolder() = default;
    CExtendedStatusHolder(const CExtendedStatusHolder&) = delete;
    CExtendedStatusHolder& operator=(const CExtendedStatusHolder&) = delete;

    IWbemClassObject* StatusClass() const { return m_pStatusClass.get(); }
    HRESULT Result() const { return m_hrStatus; }

private:
    plat::com::ComPtr<IWbemClassObject> m_pStatusClass;
    HRESULT m_hrStatus = WBEM_E_FAILED;
};
