// A test object that counts its references and is never deleted by Release.
#pragma once

#include "platform/oleauto.h"

// The count starts at 1 for the test that declares the object, so refs minus 1 is the number of
// references held elsewhere.
struct Counted final : IDispatch {
    ULONG refs = 1;
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        // Both ids give the same pointer, and each success adds a reference the caller must
        // release.
        if (riid == IID_IUnknown || riid == IID_IDispatch) {
            *ppv = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    HRESULT GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return DISP_E_UNKNOWNNAME;
    }
    // The value property is the number 42.
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS*, VARIANT* result, EXCEPINFO*,
                   UINT*) override {
        // The flags are tested by bit, so a call that combines a method with a property get is
        // accepted too. Arguments are ignored.
        if (id != DISPID_VALUE || !(flags & DISPATCH_PROPERTYGET) || !result)
            return DISP_E_MEMBERNOTFOUND;
        result->vt = VT_I4;
        result->lVal = 42;
        return S_OK;
    }
};
