// The base of the provider's SAX content handlers: every callback accepts its call. A
// handler is a plain object of the function that parses one document; it counts no
// references, so that function releases the reader before the handler goes.
//
// A derived handler overrides the hooks it needs: the start of the document, the start
// and end of an element by its local name (a prefix is not part of it) and each run of
// character data. The base runs every hook through its CKeptException, so that no
// exception passes through the reader: an exception ends the parse, and SaxParse throws
// it again to its caller.
#pragma once

#include <string_view>

#include "ComBoundary.h"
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
    HRESULT startDocument() final;
    HRESULT endDocument() override { return S_OK; }
    HRESULT startPrefixMapping(const WCHAR*, int, const WCHAR*, int) override { return S_OK; }
    HRESULT endPrefixMapping(const WCHAR*, int) override { return S_OK; }
    HRESULT startElement(const WCHAR* pwchNamespaceUri, int cchNamespaceUri,
                         const WCHAR* pwchLocalName, int cchLocalName, const WCHAR* pwchQName,
                         int cchQName, ISAXAttributes* pAttributes) final;
    HRESULT endElement(const WCHAR* pwchNamespaceUri, int cchNamespaceUri,
                       const WCHAR* pwchLocalName, int cchLocalName, const WCHAR* pwchQName,
                       int cchQName) final;
    HRESULT characters(const WCHAR* pwchChars, int cchChars) final;
    HRESULT ignorableWhitespace(const WCHAR*, int) override { return S_OK; }
    HRESULT processingInstruction(const WCHAR*, int, const WCHAR*, int) override { return S_OK; }
    HRESULT skippedEntity(const WCHAR*, int) override { return S_OK; }

    // The exception that ended a hook, for the parse's caller.
    const CKeptException& Kept() const { return m_kept; }

protected:
    virtual void OnStartDocument() {}
    virtual void OnStartElement(std::u16string_view) {}
    virtual void OnEndElement(std::u16string_view) {}
    // One run of character data (empty for none).
    virtual void OnCharacters(std::u16string_view) {}

private:
    CKeptException m_kept;
};
