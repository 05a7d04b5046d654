#include "ContentHandlerImpl.h"

HRESULT CContentHandlerImpl::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ISAXContentHandler) {
        *ppv = static_cast<ISAXContentHandler*>(this);
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}
