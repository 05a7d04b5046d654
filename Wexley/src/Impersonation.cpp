/*
 * Finds out how far the calling client may be acted for, and impersonates it only when the level
 * allows. The level check impersonates briefly and reverts, so ImpersonationGuard has to
 * impersonate a second time, and that lasts until the guard reverts or is destroyed.
 * CExtendedStatusHolder stands apart: it fetches one WMI class on construction and keeps the
 * result.
 */
#include "Impersonation.h"

#include "VariantHolder.h"
#include "platform/base.h"
#include "platform/kernel.h"

HRESULT GetClientImpersonationLevel(DWORD* pLevel) {
    DWORD level = RPC_C_IMP_LEVEL_ANONYMOUS;
    HRESULT hr = CoImpersonateClient();
    if (FAILED(hr)) {
        if (pLevel) *pLevel = level;
        return hr;
    }
    // Reverted on every way out.
    struct Revert {
        ~Revert() { CoRevertToSelf(); }
    } revert;
    HANDLE token = nullptr;
    DWORD tokenLevel = 0, size = 0;
    bool read = false;
    // TRUE opens the token with the process's own rights, since the impersonated client may not be
    // allowed to open it.
    if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
        read = GetTokenInformation(token, TokenImpersonationLevel, &tokenLevel, sizeof tokenLevel,
                                   &size) != FALSE;
        // CloseHandle can change the last error, which the failure result below is built from, so
        // it is saved and put back.
        const DWORD error = GetLastError();
        CloseHandle(token);
        SetLastError(error);
    }
    if (!read) {
        hr = static_cast<HRESULT>(0x80070000u | GetLastError());
    } else if (tokenLevel <= SecurityDelegation) {
        // The two scales differ by one: SecurityImpersonation (2) becomes
        // RPC_C_IMP_LEVEL_IMPERSONATE (3).
        level = tokenLevel + 1;  // SecurityAnonymous (0) is RPC_C_IMP_LEVEL_ANONYMOUS (1) ...
    } else {
        hr = static_cast<HRESULT>(0x8007FFFFu);
    }
    if (pLevel) *pLevel = level;
    return hr;
}

HRESULT ImpersonationGuard::ImpersonateClient() {
    DWORD level = 0;
    HRESULT hr = GetClientImpersonationLevel(&level);
    if (FAILED(hr)) return hr;
    if (level < RPC_C_IMP_LEVEL_IMPERSONATE) return WBEM_E_ACCESS_DENIED;
    hr = CoImpersonateClient();
    if (FAILED(hr)) return hr;
    m_bImpersonating = true;
    return S_OK;
}

void ImpersonationGuard::RevertToSelfIfImpersonating() {
    if (m_bImpersonating) {
        CoRevertToSelf();
        m_bImpersonating = false;
    }
}

CExtendedStatusHolder::CExtendedStatusHolder(IWbemServices* pNamespace, IWbemContext* pCtx) {
    const OwnedBstr name(SysAllocString(u"__ExtendedStatus"));
    if (!name) {
        m_hrStatus = WBEM_E_OUT_OF_MEMORY;
        return;
    }
    m_hrStatus = pNamespace
                     ? pNamespace->GetObject(name.get(), 0, pCtx, m_pStatusClass.put(), nullptr)
                     : WBEM_E_INVALID_PARAMETER;
}
