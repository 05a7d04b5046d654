#include "ContentHandlerImpl.h"

namespace {

// Characters as the reader hands them over; empty for none.
std::u16string_view View(const WCHAR* chars, int count) {
    return chars && count > 0 ? std::u16string_view(chars, static_cast<std::size_t>(count))
                              : std::u16string_view();
}

}  // namespace

HRESULT CContentHandlerImpl::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ISAXContentHandler) {
        *ppv = static_cast<ISAXContentHandler*>(this);
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

HRESULT CContentHandlerImpl::startDocument() {
    return m_kept.Run([&] { OnStartDocument(); });
}

HRESULT CContentHandlerImpl::startElement(const WCHAR*, int, const WCHAR* pwchLocalName,
                                          int cchLocalName, const WCHAR*, int, ISAXAttributes*) {
    return m_kept.Run([&] { OnStartElement(View(pwchLocalName, cchLocalName)); });
}

HRESULT CContentHandlerImpl::endElement(const WCHAR*, int, const WCHAR* pwchLocalName,
                                        int cchLocalName, const WCHAR*, int) {
    return m_kept.Run([&] { OnEndElement(View(pwchLocalName, cchLocalName)); });
}

HRESULT CContentHandlerImpl::characters(const WCHAR* pwchChars, int cchChars) {
    return m_kept.Run([&] { OnCharacters(View(pwchChars, cchChars)); });
}
