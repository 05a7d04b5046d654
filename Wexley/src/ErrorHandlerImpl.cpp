#include "ErrorHandlerImpl.h"

#include "WexleyLog.h"

namespace {

// The locator's line and column; 0 for what it cannot tell.
void Position(ISAXLocator* locator, int& line, int& column) {
    line = column = 0;
    if (!locator) return;
    locator->getLineNumber(&line);
    locator->getColumnNumber(&column);
}

}  // namespace

HRESULT CErrorHandlerImpl::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ISAXErrorHandler) {
        *ppv = static_cast<ISAXErrorHandler*>(this);
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

HRESULT CErrorHandlerImpl::error(ISAXLocator* pLocator, const WCHAR* pwchErrorMessage, HRESULT) {
    return m_kept.Run([&] {
        int line, column;
        Position(pLocator, line, column);
        WEXLEY_ERROR("CErrorHandlerImpl::error", "Error in xml: line, column, desc  = ", line, ",",
                     column, pwchErrorMessage);
    });
}

HRESULT CErrorHandlerImpl::fatalError(ISAXLocator* pLocator, const WCHAR* pwchErrorMessage,
                                      HRESULT) {
    return m_kept.Run([&] {
        int line, column;
        Position(pLocator, line, column);
        WEXLEY_ERROR("CErrorHandlerImpl::fatalError", "Fatal Error in xml: line = ", line,
                     ", Column = ", column, ", desc = ", pwchErrorMessage);
    });
}

HRESULT CErrorHandlerImpl::ignorableWarning(ISAXLocator* pLocator, const WCHAR* pwchErrorMessage,
                                            HRESULT) {
    return m_kept.Run([&] {
        int line, column;
        Position(pLocator, line, column);
        WEXLEY_ERROR("CErrorHandlerImpl::ignorableWarning",
                     "Warning in xml: line, column, desc  = ", line, ",", column, pwchErrorMessage);
    });
}
