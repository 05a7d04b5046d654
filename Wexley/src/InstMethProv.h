// The instance and method provider of "Tessel_BarcodeScanner": every scanner the service
// lists is one instance, keyed by PartNumber (the model number) and SerialNumber.
//
// WMI initialises the provider once (it fetches the class and the path parser, connects
// the process's CVellicorProxy and opens its session), then calls the served operations
// on threads of its choosing: enumeration (the service's scanner list, read afresh),
// retrieval by path, instance update (the settable properties stored on the scanner) and
// the twelve methods (one command of the scanner each; the service's answer is the
// method's ReturnValue, never the call's result). Every entry point but the refused ones
// first passes the impersonation gate, which refuses a client below the impersonate level
// with WBEM_E_ACCESS_DENIED; the refused operations answer WBEM_E_NOT_SUPPORTED at once.
//
// The property cache holds the record of each scanner seen by the last enumeration or
// read by path, under MakeScannerKey of its model and serial number; method calls are
// served from it (WMI's "IsMethodInvoke" context value asks for that on retrieval too).
// Records are read from the service without the cache's lock and entered whole under
// it; instances are built from copies and handed to WMI outside it.
//
// Every provider object of the process shares the one proxy: the first one initialised
// connects it, the last one that goes takes it off the service.
//
// Locks, in the order they are taken: m_csMembers (the pointers Initialize sets), then
// m_crsCache (the property cache); each is held for a copy or a change only, never
// across a call of the service or of WMI.
#pragma once

#include <mutex>

#include "ModuleLock.h"
#include "VellicorProxy.h"
#include "platform/comobject.h"
#include "platform/wbem.h"

// One of the class's methods (InstMethProv_Methods.cpp).
struct MethodRow;

class CInstMethProv final
    : public plat::com::Object<CInstMethProv, IWbemServices, IWbemProviderInit> {
public:
    // Opens the provider's log (once per process) and reads its switches.
    CInstMethProv();
    // Creation as the registration export makes it.
    static HRESULT CreateInstance(REFIID riid, void** ppv);

    // ---- IWbemProviderInit ------------------------------------------------------------
    HRESULT Initialize(LPWSTR wszUser, LONG lFlags, LPWSTR wszNamespace, LPWSTR wszLocale,
                       IWbemServices* pNamespace, IWbemContext* pCtx,
                       IWbemProviderInitSink* pInitSink) override;

    // ---- IWbemServices: served ---------------------------------------------------------
    HRESULT GetObjectAsync(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                           IWbemObjectSink* pResponseHandler) override;
    HRESULT PutInstanceAsync(IWbemClassObject* pInst, LONG lFlags, IWbemContext* pCtx,
                             IWbemObjectSink* pResponseHandler) override;
    HRESULT DeleteInstanceAsync(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                                IWbemObjectSink* pResponseHandler) override;
    HRESULT CreateInstanceEnumAsync(const BSTR strFilter, LONG lFlags, IWbemContext* pCtx,
                                    IWbemObjectSink* pResponseHandler) override;
    HRESULT ExecQueryAsync(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags,
                           IWbemContext* pCtx, IWbemObjectSink* pResponseHandler) override;
    HRESULT ExecMethodAsync(const BSTR strObjectPath, const BSTR strMethodName, LONG lFlags,
                            IWbemContext* pCtx, IWbemClassObject* pInParams,
                            IWbemObjectSink* pResponseHandler) override;

    // ---- IWbemServices: refused (WBEM_E_NOT_SUPPORTED, nothing read or called) ---------
    HRESULT OpenNamespace(const BSTR, LONG, IWbemContext*, IWbemServices**,
                          IWbemCallResult**) override {
        return ReturnNotSupported();
    }
    HRESULT CancelAsyncCall(IWbemObjectSink*) override { return ReturnNotSupported(); }
    HRESULT QueryObjectSink(LONG, IWbemObjectSink**) override { return ReturnNotSupported(); }
    HRESULT GetObject(const BSTR, LONG, IWbemContext*, IWbemClassObject**,
                      IWbemCallResult**) override {
        return ReturnNotSupported();
    }
    HRESULT PutClass(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**) override {
        return ReturnNotSupported();
    }
    HRESULT PutClassAsync(IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*) override {
        return ReturnNotSupported();
    }
    HRESULT DeleteClass(const BSTR, LONG, IWbemContext*, IWbemCallResult**) override {
        return ReturnNotSupported();
    }
    HRESULT DeleteClassAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
        return ReturnNotSupported();
    }
    HRESULT CreateClassEnum(const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) override {
        return ReturnNotSupported();
    }
    HRESULT CreateClassEnumAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
        return ReturnNotSupported();
    }
    HRESULT PutInstance(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**) override {
        return ReturnNotSupported();
    }
    HRESULT DeleteInstance(const BSTR, LONG, IWbemContext*, IWbemCallResult**) override {
        return ReturnNotSupported();
    }
    HRESULT CreateInstanceEnum(const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) override {
        return ReturnNotSupported();
    }
    HRESULT ExecQuery(const BSTR, const BSTR, LONG, IWbemContext*,
                      IEnumWbemClassObject**) override {
        return ReturnNotSupported();
    }
    HRESULT ExecNotificationQuery(const BSTR, const BSTR, LONG, IWbemContext*,
                                  IEnumWbemClassObject**) override {
        return ReturnNotSupported();
    }
    HRESULT ExecNotificationQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*,
                                       IWbemObjectSink*) override {
        return ReturnNotSupported();
    }
    HRESULT ExecMethod(const BSTR, const BSTR, LONG, IWbemContext*, IWbemClassObject*,
                       IWbemClassObject**, IWbemCallResult**) override {
        return ReturnNotSupported();
    }

    // ---- The parts of the served operations ------------------------------------------
    // Puts the scanner's properties into instance from record: identity and status
    // always; the attribute-backed ones when the model supports the attribute and the
    // record holds a value (an unread value stays null, so that an update does not
    // write it back); the decode statistics and the firmware-update state. WBEM_E_FAILED
    // when the model has no supported set or a Put fails.
    HRESULT SetProperties(IWbemClassObject* instance, const MOFProperties& record);
    // Reads the keys and the supported settable properties of a client's instance into
    // record; a property the client left null is not read.
    HRESULT GetProperties(IWbemClassObject* instance, MOFProperties& record);
    // S_OK when path parses, names className (case ignored) and has a kind of mask
    // (WBEMPATH_INFO_*); else the parser's failure, WBEM_E_NOT_FOUND (another class) or
    // WBEM_E_INVALID_OBJECT_PATH (another kind).
    HRESULT ValidateObjectPath(const BSTR path, const char16_t* className, ULONGLONG mask);
    // The instance the path names, from the cache when useCache and the scanner is
    // there, else read from the scanner (and cached).
    HRESULT GetInstanceByPath(const BSTR path, IWbemClassObject** instance, bool useCache);

private:
    friend class plat::com::Object<CInstMethProv, IWbemServices, IWbemProviderInit>;
    ~CInstMethProv() override;
    static HRESULT ReturnNotSupported() { return WBEM_E_NOT_SUPPORTED; }

    plat::com::ComPtr<IWbemClassObject> ClassObject() const;
    plat::com::ComPtr<IClassFactory> PathFactory() const;
    CVellicorProxy* Proxy() const;
    // The method body after the frame: the command and the out-parameter object.
    HRESULT RunMethod(const MethodRow& method, const _bstr_t& model, const _bstr_t& serial,
                      IWbemClassObject* pInParams, IWbemClassObject** ppOut);

    CModuleLock m_moduleLock;
    mutable std::mutex m_csMembers;
    plat::com::ComPtr<IWbemServices> m_pNamespace;
    plat::com::ComPtr<IWbemClassObject> m_pClass;
    plat::com::ComPtr<IClassFactory> m_pPathFactory;
    CVellicorProxy* m_pProxy = nullptr;
    std::mutex m_crsCache;
    MOFPropertiesMap m_mapCache;
};
