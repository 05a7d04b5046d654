// An owned VARIANT: initialised empty, cleared when it goes.
#pragma once

#include "platform/oleauto.h"

class CVariant {
public:
    CVariant() { VariantInit(&m_v); }
    ~CVariant() { VariantClear(&m_v); }
    CVariant(const CVariant&) = delete;
    CVariant& operator=(const CVariant&) = delete;
    VARIANT* get() { return &m_v; }
    VARIANT& operator*() { return m_v; }

private:
    VARIANT m_v;
};
