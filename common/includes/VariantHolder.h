// Owners of the automation types: a VARIANT initialised empty and cleared when it goes,
// a BSTR and a SAFEARRAY freed when they go.
#pragma once

#include <memory>

#include "platform/oleauto.h"

struct BstrFree {
    void operator()(BSTR s) const { SysFreeString(s); }
};
using OwnedBstr = std::unique_ptr<OLECHAR, BstrFree>;

struct SafeArrayFree {
    void operator()(SAFEARRAY* a) const { SafeArrayDestroy(a); }
};
using OwnedSafeArray = std::unique_ptr<SAFEARRAY, SafeArrayFree>;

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
