// The SAX content handler that reads the attribute list of an RSM_ATTR_GET reply
// ("attrib_list" of "attribute" elements, each "id" first and "value" last, with any of
// "name", "datatype" and "permission" between) into a MOFProperties record: when an
// attribute closes, its number and trimmed value text go to the mapping, which fills the
// record's field of that attribute (MOFAttributeTable) or drops an unknown number.
//
// Elements are known by their whole local name (a prefix is not part of it). The depth
// counts "attrib_list", "attribute" and "id"; text is collected only between an
// attribute's "id" and the end of its "value" (depth 3), and only inside "id" and
// "value". A misplaced element leaves the depth where it stands, so the rest of the
// reply is not mapped, while the fields filled before stay filled.
#pragma once

#include <cstdint>
#include <string>

#include "ContentHandlerImpl.h"
#include "MOFProperties.h"

class CMOFPropertiesHandler : public CContentHandlerImpl {
public:
    explicit CMOFPropertiesHandler(MOFProperties* pRecord) : m_pRecord(pRecord) {}

    // A switch from its value text: "True" 1, "False" 0 (whole text, any case), else -1.
    void ParseBoolValue(int32_t* pField, const std::u16string& text);

protected:
    void OnStartElement(std::u16string_view name) override;
    void OnEndElement(std::u16string_view name) override;
    void OnCharacters(std::u16string_view text) override;

private:
    enum Kind : int32_t { None = 0, Id = 1, Name = 2, DataType = 3, Permission = 6, Value = 7 };

    // Stores the value text into the field of the attribute number.
    void MapAttribute();

    MOFProperties* m_pRecord;
    int32_t m_nDepth = 0;
    int32_t m_nElementKind = None;
    int32_t m_nAttributeNumber = -1;  // of the last "id" of the current attribute
    std::u16string m_wstrText;
};
