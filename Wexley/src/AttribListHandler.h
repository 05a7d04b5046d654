// The SAX content handler that reads the service's reply to RSM_ATTR_GETALL into the set
// of attribute numbers a scanner model supports: the text of every "attribute" element
// inside "attrib_list" (white space at both ends removed) that is a decimal number from
// 0 to 65535, an attribute number of the management protocol. Other text enters nothing.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "ContentHandlerImpl.h"

// Attribute number -> supported.
using SupportedAttribMap = std::map<int32_t, bool>;

class CAttribListHandler : public CContentHandlerImpl {
public:
    // The map is the caller's; the handler only adds entries.
    explicit CAttribListHandler(SupportedAttribMap* pAttribMap) : m_pAttribMap(pAttribMap) {}

    HRESULT startDocument() override;
    HRESULT startElement(const WCHAR* pwchNamespaceUri, int cchNamespaceUri,
                         const WCHAR* pwchLocalName, int cchLocalName, const WCHAR* pwchQName,
                         int cchQName, ISAXAttributes* pAttributes) override;
    HRESULT endElement(const WCHAR* pwchNamespaceUri, int cchNamespaceUri,
                       const WCHAR* pwchLocalName, int cchLocalName, const WCHAR* pwchQName,
                       int cchQName) override;
    HRESULT characters(const WCHAR* pwchChars, int cchChars) override;

private:
    SupportedAttribMap* m_pAttribMap;
    std::u16string m_wstrText;  // the text of the current "attribute"
    int32_t m_nDepth = 0;       // open "attrib_list" and "attribute" elements
};
