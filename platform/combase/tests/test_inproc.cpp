// An in-process server: TestObject as CLSID_TestInproc.
#include "test_object.h"

extern "C" HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (rclsid != CLSID_TestInproc) return CLASS_E_CLASSNOTAVAILABLE;
    // The detached reference is never released here, so the one factory made on the first call
    // serves all later ones.
    static auto* factory = plat::com::make_class_factory<TestObject>().detach();
    return factory->QueryInterface(riid, ppv);
}
