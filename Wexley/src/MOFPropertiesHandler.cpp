#include "MOFPropertiesHandler.h"

#include <string_view>

#include "Trim.h"
#include "platform/text.h"

void CMOFPropertiesHandler::OnStartElement(std::u16string_view name) {
    if (name == u"attrib_list") {
        ++m_nDepth;
    } else if (name == u"attribute") {
        ++m_nDepth;
        m_nElementKind = None;
        m_nAttributeNumber = -1;  // an attribute without "id" maps nothing
    } else if (name == u"id") {
        ++m_nDepth;
        m_nElementKind = Id;
    } else if (name == u"name") {
        m_nElementKind = Name;
    } else if (name == u"datatype") {
        m_nElementKind = DataType;
    } else if (name == u"permission") {
        m_nElementKind = Permission;
    } else if (name == u"value") {
        m_nElementKind = Value;
        m_wstrText.clear();
    }
}

void CMOFPropertiesHandler::OnEndElement(std::u16string_view name) {
    if (m_nDepth == 3) {
        if (name == u"id" && m_nElementKind == Id) {
            TrimWideString(m_wstrText);
            m_nAttributeNumber = _wtoi(m_wstrText.c_str());
            m_wstrText.clear();
            m_nElementKind = None;
        } else if ((name == u"name" && m_nElementKind == Name) ||
                   (name == u"datatype" && m_nElementKind == DataType) ||
                   (name == u"permission" && m_nElementKind == Permission)) {
            m_nElementKind = None;
        } else if (name == u"value" && m_nElementKind == Value) {
            TrimWideString(m_wstrText);
            m_nElementKind = None;
            m_nDepth = 2;
        }
    } else if (m_nDepth == 2) {
        if (name == u"attribute" && m_nElementKind == None) {
            m_nDepth = 1;
            MapAttribute();
            m_wstrText.clear();
        }
    } else if (m_nDepth == 1) {
        if (name == u"attrib_list") m_nDepth = 0;
    }
}

void CMOFPropertiesHandler::OnCharacters(std::u16string_view text) {
    if (m_nDepth != 3) return;
    if (m_nElementKind != Id && m_nElementKind != Value) {
        m_wstrText.clear();
        return;
    }
    m_wstrText.append(text.substr(0, text.find(u'\0')));
}

void CMOFPropertiesHandler::ParseBoolValue(int32_t* pField, const std::u16string& text) {
    if (plat::iequals16(text, u"True"))
        *pField = 1;
    else if (plat::iequals16(text, u"False"))
        *pField = 0;
    else
        *pField = MOF_SWITCH_UNSET;
}

void CMOFPropertiesHandler::MapAttribute() {
    const MOFAttribute* a = FindMOFAttribute(m_nAttributeNumber);
    if (!a) return;
    switch (a->kind) {
        case MOFKind::Text:
            m_pRecord->*(a->text) = m_wstrText;
            break;
        case MOFKind::Switch:
            ParseBoolValue(&(m_pRecord->*(a->value)), m_wstrText);
            break;
        case MOFKind::Number:
            m_pRecord->*(a->value) = _wtoi(m_wstrText.c_str());
            break;
    }
}
