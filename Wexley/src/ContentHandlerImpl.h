// The base of the provider's SAX content handlers: every callback accepts its call and
// does nothing. A handler is a plain object of the function that parses one document;
// it counts no references, so that function releases the reader before the handler
// goes. A derived handler overrides the callbacks it needs.
#pragma once

#include "platform/msxml.h"

class CContentHandlerImpl : public ISAXContentHandler {
public:
    CContentHandlerImpl() = default;
    CContentHandlerImpl(const CContentHandlerImpl&) = delete;
    CContentHandlerImpl& operator=(const CContentHandlerImpl&) = delete;
    virtual ~CContentHandlerImpl() = default;

    // IUnknown and ISAXContentHandler: the object itself, uncounted.
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override { return 0; }
    ULONG Release() override { return 0; }

    HRESULT putDocumentLocator(ISAXLocator*) override { return S_OK; }
    HRESULT startDocument() override { return S_OK; }
    HRESULT endDocument() override { return S_OK; }
    HRESULT startPrefixMapping(const WCHAR*, int, const WCHAR*, int) override { return S_OK; }
    HRESULT endPrefixMapping(const WCHAR*, int) override { return S_OK; }
    HRESULT startElement(const WCHAR*, int, const WCHAR*, int, const WCHAR*, int,
                         ISAXAttributes*) override {
        return S_OK;
    }
    HRESULT endElement(const WCHAR*, int, const WCHAR*, int, const WCHAR*, int) override {
        return S_OK;
    }
    HRESULT characters(const WCHAR*, int) override { return S_OK; }
    HRESULT ignorableWhitespace(const WCHAR*, int) override { return S_OK; }
    HRESULT processingInstruction(const WCHAR*, int, const WCHAR*, int) override { return S_OK; }
    HRESULT skippedEntity(const WCHAR*, int) override { return S_OK; }
};
