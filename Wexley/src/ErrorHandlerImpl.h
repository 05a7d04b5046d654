// The SAX error handler of every parse of the provider: each report becomes one Error
// record of the provider's log with the reader's line and column and its message. It
// counts no references; the parse's outcome is the reader's. A record that cannot be
// written (out of memory) is kept as the content handler's exceptions are, for the caller.
#pragma once

#include "ComBoundary.h"
#include "platform/msxml.h"

class CErrorHandlerImpl : public ISAXErrorHandler {
public:
    CErrorHandlerImpl() = default;
    CErrorHandlerImpl(const CErrorHandlerImpl&) = delete;
    CErrorHandlerImpl& operator=(const CErrorHandlerImpl&) = delete;
    virtual ~CErrorHandlerImpl() = default;

    // IUnknown and ISAXErrorHandler: the object itself, uncounted.
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override { return 0; }
    ULONG Release() override { return 0; }

    // Each writes its record and answers S_OK (or the HRESULT of a kept exception).
    HRESULT error(ISAXLocator* pLocator, const WCHAR* pwchErrorMessage,
                  HRESULT hrErrorCode) override;
    HRESULT fatalError(ISAXLocator* pLocator, const WCHAR* pwchErrorMessage,
                       HRESULT hrErrorCode) override;
    HRESULT ignorableWarning(ISAXLocator* pLocator, const WCHAR* pwchErrorMessage,
                             HRESULT hrErrorCode) override;

    const CKeptException& Kept() const { return m_kept; }

private:
    CKeptException m_kept;
};
