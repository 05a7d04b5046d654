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

protected:
    void OnStartDocument() override;
    void OnStartElement(std::u16string_view name) override;
    void OnEndElement(std::u16string_view name) override;
    void OnCharacters(std::u16string_view text) override;

private:
    SupportedAttribMap* m_pAttribMap;
    std::u16string m_wstrText;  // the text of the current "attribute"
    int32_t m_nDepth = 0;       // open "attrib_list" and "attribute" elements
};
