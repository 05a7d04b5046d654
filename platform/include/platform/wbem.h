// The WMI interfaces: the class object, sinks, call context, the services of a
// namespace, the provider interfaces a provider implements, the object-path parser, the
// query parser and the decoupled registrars, with their codes. The interfaces carry the
// members the system uses, in the platform's order; those of IWbemServices are complete.
//
// Classes of this layer (CoCreateInstance / CoGetClassObject with CLSCTX_INPROC_SERVER):
// CLSID_WbemDefPath (IWbemPath), CLSID_WbemContext (IWbemContext), CLSID_WbemQuery
// (IWbemQuery), CLSID_WbemDecoupledRegistrar (IWbemDecoupledRegistrar) and
// CLSID_WbemDecoupledBasicEventProvider (IWbemDecoupledBasicEventProvider). Class objects
// come from a namespace of a plat::wmi::Repository (platform/wmi.h).
#pragma once

#include <cstdint>

#include "platform/comobject.h"
#include "platform/oleauto.h"
#include "platform/types.h"

// ---- Codes ---------------------------------------------------------------------------
#define VX_HR(x) static_cast<HRESULT>(static_cast<std::uint32_t>(x))
inline constexpr HRESULT WBEM_S_NO_ERROR = 0;
inline constexpr HRESULT WBEM_S_FALSE = 1;
inline constexpr HRESULT WBEM_S_INITIALIZED = 0;
inline constexpr HRESULT WBEM_S_TIMEDOUT = 0x40004;
inline constexpr HRESULT WBEM_S_SUBJECT_TO_SDS = 0x43003;
inline constexpr HRESULT WBEM_E_FAILED = VX_HR(0x80041001);
inline constexpr HRESULT WBEM_E_NOT_FOUND = VX_HR(0x80041002);
inline constexpr HRESULT WBEM_E_ACCESS_DENIED = VX_HR(0x80041003);
inline constexpr HRESULT WBEM_E_PROVIDER_FAILURE = VX_HR(0x80041004);
inline constexpr HRESULT WBEM_E_TYPE_MISMATCH = VX_HR(0x80041005);
inline constexpr HRESULT WBEM_E_OUT_OF_MEMORY = VX_HR(0x80041006);
inline constexpr HRESULT WBEM_E_INVALID_CONTEXT = VX_HR(0x80041007);
inline constexpr HRESULT WBEM_E_INVALID_PARAMETER = VX_HR(0x80041008);
inline constexpr HRESULT WBEM_E_NOT_AVAILABLE = VX_HR(0x80041009);
inline constexpr HRESULT WBEM_E_CRITICAL_ERROR = VX_HR(0x8004100A);
inline constexpr HRESULT WBEM_E_NOT_SUPPORTED = VX_HR(0x8004100C);
inline constexpr HRESULT WBEM_E_PROVIDER_NOT_FOUND = VX_HR(0x80041011);
inline constexpr HRESULT WBEM_E_PROVIDER_LOAD_FAILURE = VX_HR(0x80041013);
inline constexpr HRESULT WBEM_E_TRANSPORT_FAILURE = VX_HR(0x80041015);
inline constexpr HRESULT WBEM_E_INVALID_NAMESPACE = VX_HR(0x8004100E);
inline constexpr HRESULT WBEM_E_INVALID_OBJECT = VX_HR(0x8004100F);
inline constexpr HRESULT WBEM_E_INVALID_CLASS = VX_HR(0x80041010);
inline constexpr HRESULT WBEM_E_INVALID_OPERATION = VX_HR(0x80041016);
inline constexpr HRESULT WBEM_E_INVALID_QUERY = VX_HR(0x80041017);
inline constexpr HRESULT WBEM_E_INVALID_QUERY_TYPE = VX_HR(0x80041018);
inline constexpr HRESULT WBEM_E_ALREADY_EXISTS = VX_HR(0x80041019);
inline constexpr HRESULT WBEM_E_ILLEGAL_OPERATION = VX_HR(0x8004101E);
inline constexpr HRESULT WBEM_E_INVALID_SYNTAX = VX_HR(0x80041021);
inline constexpr HRESULT WBEM_E_READ_ONLY = VX_HR(0x80041023);
inline constexpr HRESULT WBEM_E_PROVIDER_NOT_CAPABLE = VX_HR(0x80041024);
inline constexpr HRESULT WBEM_E_ILLEGAL_NULL = VX_HR(0x80041028);
inline constexpr HRESULT WBEM_E_INVALID_METHOD = VX_HR(0x8004102E);
inline constexpr HRESULT WBEM_E_INVALID_METHOD_PARAMETERS = VX_HR(0x8004102F);
inline constexpr HRESULT WBEM_E_CALL_CANCELLED = VX_HR(0x80041032);
inline constexpr HRESULT WBEM_E_SHUTTING_DOWN = VX_HR(0x80041033);
inline constexpr HRESULT WBEM_E_INVALID_OBJECT_PATH = VX_HR(0x8004103A);
inline constexpr HRESULT WBEM_E_BUFFER_TOO_SMALL = VX_HR(0x8004103C);
inline constexpr HRESULT WBEM_E_NOT_EVENT_CLASS = VX_HR(0x80041050);
#undef VX_HR

// ---- Types and flags -----------------------------------------------------------------
using CIMTYPE = LONG;
enum CIMTYPE_ENUMERATION : LONG {
    CIM_EMPTY = 0,
    CIM_SINT8 = 16,
    CIM_UINT8 = 17,
    CIM_SINT16 = 2,
    CIM_UINT16 = 18,
    CIM_SINT32 = 3,
    CIM_UINT32 = 19,
    CIM_SINT64 = 20,
    CIM_UINT64 = 21,
    CIM_REAL32 = 4,
    CIM_REAL64 = 5,
    CIM_BOOLEAN = 11,
    CIM_STRING = 8,
    CIM_DATETIME = 101,
    CIM_CHAR16 = 103,
    CIM_ILLEGAL = 0xFFF,
};

using WBEM_CWSTR = const WCHAR*;

inline constexpr LONG WBEM_FLAG_ALWAYS = 0;
inline constexpr LONG WBEM_FLAG_KEYS_ONLY = 0x4;
inline constexpr LONG WBEM_FLAG_SYSTEM_ONLY = 0x30;
inline constexpr LONG WBEM_FLAG_NONSYSTEM_ONLY = 0x40;
inline constexpr LONG WBEM_FLAG_CREATE_OR_UPDATE = 0;
inline constexpr LONG WBEM_FLAG_UPDATE_ONLY = 1;
inline constexpr LONG WBEM_FLAG_CREATE_ONLY = 2;

inline constexpr LONG WBEM_FLAG_RETURN_IMMEDIATELY = 0x10;
inline constexpr LONG WBEM_FLAG_FORWARD_ONLY = 0x20;
inline constexpr LONG WBEM_INFINITE = -1;

inline constexpr LONG WBEM_STATUS_COMPLETE = 0;
inline constexpr LONG WBEM_STATUS_REQUIREMENTS = 1;
inline constexpr LONG WBEM_STATUS_PROGRESS = 2;

inline constexpr LONG WBEM_FLAVOR_ORIGIN_LOCAL = 0;
inline constexpr LONG WBEM_FLAVOR_ORIGIN_PROPAGATED = 0x20;
inline constexpr LONG WBEM_FLAVOR_ORIGIN_SYSTEM = 0x40;

inline constexpr LONG WBEM_GENUS_CLASS = 1;
inline constexpr LONG WBEM_GENUS_INSTANCE = 2;

// IWbemPath::SetText modes.
inline constexpr ULONG WBEMPATH_CREATE_ACCEPT_RELATIVE = 0x1;
inline constexpr ULONG WBEMPATH_CREATE_ACCEPT_ABSOLUTE = 0x2;
inline constexpr ULONG WBEMPATH_CREATE_ACCEPT_ALL = 0x4;
// IWbemPath::GetInfo bits.
inline constexpr ULONGLONG WBEMPATH_INFO_ANON_LOCAL_MACHINE = 0x1;
inline constexpr ULONGLONG WBEMPATH_INFO_HAS_MACHINE_NAME = 0x2;
inline constexpr ULONGLONG WBEMPATH_INFO_IS_CLASS_REF = 0x4;
inline constexpr ULONGLONG WBEMPATH_INFO_IS_INST_REF = 0x8;
inline constexpr ULONGLONG WBEMPATH_INFO_IS_COMPOUND = 0x20;
inline constexpr ULONGLONG WBEMPATH_INFO_HAS_IMPLIED_KEY = 0x80;
inline constexpr ULONGLONG WBEMPATH_INFO_IS_SINGLETON = 0x1000;
inline constexpr ULONGLONG WBEMPATH_INFO_SERVER_NAMESPACE_ONLY = 0x4000;
inline constexpr ULONGLONG WBEMPATH_INFO_PATH_HAD_SERVER = 0x20000;
// IWbemPath::GetText forms.
inline constexpr LONG WBEMPATH_GET_RELATIVE_ONLY = 0x2;
inline constexpr LONG WBEMPATH_GET_SERVER_TOO = 0x4;
inline constexpr LONG WBEMPATH_GET_NAMESPACE_ONLY = 0x10;

// ---- Identities --------------------------------------------------------------------------
// {EAC8A024-21E2-4523-AD73-A71A0AA2F56A}
inline constexpr CLSID CLSID_WbemQuery{
    0xEAC8A024, 0x21E2, 0x4523, {0xAD, 0x73, 0xA7, 0x1A, 0x0A, 0xA2, 0xF5, 0x6A}};
// {81166F58-DD98-11D3-A120-00105A1F515A}
inline constexpr IID IID_IWbemQuery{
    0x81166F58, 0xDD98, 0x11D3, {0xA1, 0x20, 0x00, 0x10, 0x5A, 0x1F, 0x51, 0x5A}};
// The others are this layer's own.
#define VX_WBEM_GUID(last)                                 \
    {                                                      \
        0x3C71D5A0, 0x8E42, 0x4B19, {                      \
            0xA6, 0x0D, 0x52, 0x9E, 0x1B, 0x77, 0x40, last \
        }                                                  \
    }
inline constexpr CLSID CLSID_WbemDefPath VX_WBEM_GUID(0x01);
inline constexpr CLSID CLSID_WbemContext VX_WBEM_GUID(0x02);
inline constexpr CLSID CLSID_WbemDecoupledRegistrar VX_WBEM_GUID(0x03);
inline constexpr CLSID CLSID_WbemDecoupledBasicEventProvider VX_WBEM_GUID(0x04);
inline constexpr CLSID CLSID_WbemLocator VX_WBEM_GUID(0x05);
inline constexpr IID IID_IWbemClassObject VX_WBEM_GUID(0x10);
inline constexpr IID IID_IWbemObjectSink VX_WBEM_GUID(0x11);
inline constexpr IID IID_IWbemContext VX_WBEM_GUID(0x12);
inline constexpr IID IID_IWbemServices VX_WBEM_GUID(0x13);
inline constexpr IID IID_IWbemProviderInitSink VX_WBEM_GUID(0x14);
inline constexpr IID IID_IWbemProviderInit VX_WBEM_GUID(0x15);
inline constexpr IID IID_IWbemEventProvider VX_WBEM_GUID(0x16);
inline constexpr IID IID_IWbemEventProviderSecurity VX_WBEM_GUID(0x17);
inline constexpr IID IID_IWbemPath VX_WBEM_GUID(0x18);
inline constexpr IID IID_IWbemPathKeyList VX_WBEM_GUID(0x19);
inline constexpr IID IID_IWbemDecoupledRegistrar VX_WBEM_GUID(0x1A);
inline constexpr IID IID_IWbemDecoupledBasicEventProvider VX_WBEM_GUID(0x1B);
inline constexpr IID IID_IEnumWbemClassObject VX_WBEM_GUID(0x1C);
inline constexpr IID IID_IWbemLocator VX_WBEM_GUID(0x1D);
#undef VX_WBEM_GUID

// ---- Objects -----------------------------------------------------------------------------

// A class or an instance. Property values use one VARIANT type per CIM type: VT_I2 for
// sint8, sint16 and char16, VT_UI1 for uint8, VT_I4 for uint16, sint32 and uint32,
// VT_BSTR for sint64, uint64, string and datetime, VT_R4 / VT_R8 for the reals, VT_BOOL
// for boolean; VT_NULL is no value. An object serves one thread at a time.
struct IWbemClassObject : IUnknown {
    // System properties: __CLASS, __GENUS, __SUPERCLASS, __NAMESPACE, __RELPATH, __PATH,
    // __SERVER. WBEM_E_NOT_FOUND for an unknown name. pVal, pType and plFlavor may be null.
    virtual HRESULT Get(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE* pType,
                        LONG* plFlavor) = 0;
    // A copy of *pVal (null, VT_NULL or VT_EMPTY: no value). WBEM_E_NOT_FOUND for an
    // unknown name, WBEM_E_READ_ONLY for a system property, WBEM_E_TYPE_MISMATCH for a
    // VARIANT type other than the property's, a value outside a narrow type's range, or
    // a Type other than 0 and the property's; WBEM_E_ILLEGAL_OPERATION on a class.
    virtual HRESULT Put(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE Type) = 0;
    // The property names (VT_BSTR) by WBEM_FLAG_ALWAYS (all, system ones first),
    // WBEM_FLAG_KEYS_ONLY, WBEM_FLAG_SYSTEM_ONLY or WBEM_FLAG_NONSYSTEM_ONLY; a qualifier
    // filter is not offered (WBEM_E_INVALID_PARAMETER).
    virtual HRESULT GetNames(LPCWSTR wszQualifierName, LONG lFlags, VARIANT* pQualifierVal,
                             SAFEARRAY** pNames) = 0;
    virtual HRESULT Clone(IWbemClassObject** ppCopy) = 0;
    // MOF text: "class ..." for a class, "instance of ..." with the values that are not
    // null for an instance. plat::wmi::Repository::object_from_text reads it back.
    virtual HRESULT GetObjectText(LONG lFlags, BSTR* pstrObjectText) = 0;
    // An instance of a class with every property at its default (null unless the class
    // gives one). WBEM_E_INVALID_OPERATION on an instance.
    virtual HRESULT SpawnInstance(LONG lFlags, IWbemClassObject** ppNewInstance) = 0;
    // S_OK when strAncestor (any case) is the class's superclass or one further up,
    // WBEM_S_FALSE otherwise.
    virtual HRESULT InheritsFrom(LPCWSTR strAncestor) = 0;
    // The parameter classes (__PARAMETERS) of a method: the in parameters, and the out
    // parameters with "ReturnValue". A method without in parameters gives a null in
    // signature. WBEM_E_NOT_FOUND for an unknown method.
    virtual HRESULT GetMethod(LPCWSTR wszName, LONG lFlags, IWbemClassObject** ppInSignature,
                              IWbemClassObject** ppOutSignature) = 0;
};

struct IWbemObjectSink : IUnknown {
    virtual HRESULT Indicate(LONG lObjectCount, IWbemClassObject** apObjArray) = 0;
    virtual HRESULT SetStatus(LONG lFlags, HRESULT hResult, BSTR strParam,
                              IWbemClassObject* pObjParam) = 0;
};

// Named values that travel with a call. Names are compared without regard to case.
struct IWbemContext : IUnknown {
    virtual HRESULT Clone(IWbemContext** ppNewCopy) = 0;
    virtual HRESULT GetNames(LONG lFlags, SAFEARRAY** pNames) = 0;
    virtual HRESULT SetValue(LPCWSTR wszName, LONG lFlags, VARIANT* pValue) = 0;
    // WBEM_E_NOT_FOUND for a name without a value.
    virtual HRESULT GetValue(LPCWSTR wszName, LONG lFlags, VARIANT* pValue) = 0;
    virtual HRESULT DeleteValue(LPCWSTR wszName, LONG lFlags) = 0;
    virtual HRESULT DeleteAll() = 0;
};

struct IWbemCallResult;  // results of calls made with a call-result object: not offered

// The objects of a synchronous or semisynchronous call, forward only. Next waits up to
// lTimeout ms (WBEM_INFINITE: no bound) for uCount objects: WBEM_S_NO_ERROR when it
// has them all, WBEM_S_FALSE when the call ended with fewer, WBEM_S_TIMEDOUT when the
// time ran out first; a failed call gives its HRESULT once its objects are read.
struct IEnumWbemClassObject : IUnknown {
    // WBEM_E_INVALID_OPERATION: the objects are read once.
    virtual HRESULT Reset() = 0;
    virtual HRESULT Next(LONG lTimeout, ULONG uCount, IWbemClassObject** apObjects,
                         ULONG* puReturned) = 0;
    // WBEM_E_NOT_SUPPORTED.
    virtual HRESULT NextAsync(ULONG uCount, IWbemObjectSink* pSink) = 0;
    // WBEM_E_NOT_SUPPORTED.
    virtual HRESULT Clone(IEnumWbemClassObject** ppEnum) = 0;
    virtual HRESULT Skip(LONG lTimeout, ULONG nCount) = 0;
};

struct IWbemServices : IUnknown {
    virtual HRESULT OpenNamespace(const BSTR strNamespace, LONG lFlags, IWbemContext* pCtx,
                                  IWbemServices** ppWorkingNamespace,
                                  IWbemCallResult** ppResult) = 0;
    virtual HRESULT CancelAsyncCall(IWbemObjectSink* pSink) = 0;
    virtual HRESULT QueryObjectSink(LONG lFlags, IWbemObjectSink** ppResponseHandler) = 0;
    virtual HRESULT GetObject(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                              IWbemClassObject** ppObject, IWbemCallResult** ppCallResult) = 0;
    virtual HRESULT GetObjectAsync(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                                   IWbemObjectSink* pResponseHandler) = 0;
    virtual HRESULT PutClass(IWbemClassObject* pObject, LONG lFlags, IWbemContext* pCtx,
                             IWbemCallResult** ppCallResult) = 0;
    virtual HRESULT PutClassAsync(IWbemClassObject* pObject, LONG lFlags, IWbemContext* pCtx,
                                  IWbemObjectSink* pResponseHandler) = 0;
    virtual HRESULT DeleteClass(const BSTR strClass, LONG lFlags, IWbemContext* pCtx,
                                IWbemCallResult** ppCallResult) = 0;
    virtual HRESULT DeleteClassAsync(const BSTR strClass, LONG lFlags, IWbemContext* pCtx,
                                     IWbemObjectSink* pResponseHandler) = 0;
    virtual HRESULT CreateClassEnum(const BSTR strSuperclass, LONG lFlags, IWbemContext* pCtx,
                                    IEnumWbemClassObject** ppEnum) = 0;
    virtual HRESULT CreateClassEnumAsync(const BSTR strSuperclass, LONG lFlags, IWbemContext* pCtx,
                                         IWbemObjectSink* pResponseHandler) = 0;
    virtual HRESULT PutInstance(IWbemClassObject* pInst, LONG lFlags, IWbemContext* pCtx,
                                IWbemCallResult** ppCallResult) = 0;
    virtual HRESULT PutInstanceAsync(IWbemClassObject* pInst, LONG lFlags, IWbemContext* pCtx,
                                     IWbemObjectSink* pResponseHandler) = 0;
    virtual HRESULT DeleteInstance(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                                   IWbemCallResult** ppCallResult) = 0;
    virtual HRESULT DeleteInstanceAsync(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                                        IWbemObjectSink* pResponseHandler) = 0;
    virtual HRESULT CreateInstanceEnum(const BSTR strFilter, LONG lFlags, IWbemContext* pCtx,
                                       IEnumWbemClassObject** ppEnum) = 0;
    virtual HRESULT CreateInstanceEnumAsync(const BSTR strFilter, LONG lFlags, IWbemContext* pCtx,
                                            IWbemObjectSink* pResponseHandler) = 0;
    virtual HRESULT ExecQuery(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags,
                              IWbemContext* pCtx, IEnumWbemClassObject** ppEnum) = 0;
    virtual HRESULT ExecQueryAsync(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags,
                                   IWbemContext* pCtx, IWbemObjectSink* pResponseHandler) = 0;
    virtual HRESULT ExecNotificationQuery(const BSTR strQueryLanguage, const BSTR strQuery,
                                          LONG lFlags, IWbemContext* pCtx,
                                          IEnumWbemClassObject** ppEnum) = 0;
    virtual HRESULT ExecNotificationQueryAsync(const BSTR strQueryLanguage, const BSTR strQuery,
                                               LONG lFlags, IWbemContext* pCtx,
                                               IWbemObjectSink* pResponseHandler) = 0;
    virtual HRESULT ExecMethod(const BSTR strObjectPath, const BSTR strMethodName, LONG lFlags,
                               IWbemContext* pCtx, IWbemClassObject* pInParams,
                               IWbemClassObject** ppOutParams, IWbemCallResult** ppCallResult) = 0;
    virtual HRESULT ExecMethodAsync(const BSTR strObjectPath, const BSTR strMethodName, LONG lFlags,
                                    IWbemContext* pCtx, IWbemClassObject* pInParams,
                                    IWbemObjectSink* pResponseHandler) = 0;
};

// The way of a client to a namespace of the WMI host (CLSID_WbemLocator, in process).
// ConnectServer reaches the host's broker in another process through the local-server
// channel; the services it gives serve every IWbemServices call (class paths from the
// host's repository, instances, methods and events from the registered providers) and
// take the impersonation level of CoSetProxyBlanket (default: the level of
// CoInitializeSecurity, else RPC_C_IMP_LEVEL_IDENTIFY), which the provider sees as its
// caller's. User, password, locale, authority and flags are not used.
// WBEM_E_INVALID_NAMESPACE for a namespace the host lacks, WBEM_E_TRANSPORT_FAILURE when
// no host runs.
struct IWbemLocator : IUnknown {
    virtual HRESULT ConnectServer(const BSTR strNetworkResource, const BSTR strUser,
                                  const BSTR strPassword, const BSTR strLocale, LONG lSecurityFlags,
                                  const BSTR strAuthority, IWbemContext* pCtx,
                                  IWbemServices** ppNamespace) = 0;
};

// ---- Providers -------------------------------------------------------------------------

struct IWbemProviderInitSink : IUnknown {
    virtual HRESULT SetStatus(LONG lStatus, LONG lFlags) = 0;
};

struct IWbemProviderInit : IUnknown {
    virtual HRESULT Initialize(LPWSTR wszUser, LONG lFlags, LPWSTR wszNamespace, LPWSTR wszLocale,
                               IWbemServices* pNamespace, IWbemContext* pCtx,
                               IWbemProviderInitSink* pInitSink) = 0;
};

struct IWbemEventProvider : IUnknown {
    virtual HRESULT ProvideEvents(IWbemObjectSink* pSink, LONG lFlags) = 0;
};

struct IWbemEventProviderSecurity : IUnknown {
    virtual HRESULT AccessCheck(WBEM_CWSTR wszQueryLanguage, WBEM_CWSTR wszQuery, LONG lSidLength,
                                const BYTE* pSid) = 0;
};

// ---- Object paths ------------------------------------------------------------------------
// [\\server\namespace\...:]Class[.Key=Value[,Key=Value...]], Class=Value (implied key)
// or Class=@ (singleton); '/' separates as '\' does. A value is a quoted string (\" and
// \\ escape) or a decimal integer. Texts handed out take a buffer of *puLength
// characters: *puLength becomes the length with the terminator; a null buffer asks for
// it; a short one gives WBEM_E_BUFFER_TOO_SMALL.

struct IWbemPathKeyList : IUnknown {
    virtual HRESULT GetCount(ULONG* puKeyCount) = 0;
    // Name ("" for an implied key); value VT_BSTR (CIM_STRING) or VT_I4 (CIM_SINT32), or
    // VT_BSTR of the digits (CIM_SINT64) for an integer beyond 32 bits.
    virtual HRESULT GetKey2(ULONG uKeyIx, ULONG uFlags, ULONG* puNameBufSize, LPWSTR pszKeyName,
                            VARIANT* pKeyValue, ULONG* puApparentCimType) = 0;
    // The keys as the path writes them.
    virtual HRESULT GetText(LONG lFlags, ULONG* puBuffLength, LPWSTR pszText) = 0;
};

struct IWbemPath : IUnknown {
    // WBEM_E_INVALID_PARAMETER for text that is no path, or a relative path with
    // ACCEPT_ABSOLUTE alone (an absolute one with ACCEPT_RELATIVE alone).
    virtual HRESULT SetText(ULONG uMode, LPCWSTR pszPath) = 0;
    // 0: [namespace:]relative path; WBEMPATH_GET_SERVER_TOO: with \\server\ first;
    // WBEMPATH_GET_RELATIVE_ONLY; WBEMPATH_GET_NAMESPACE_ONLY.
    virtual HRESULT GetText(LONG lFlags, ULONG* puBuffLength, LPWSTR pszText) = 0;
    virtual HRESULT GetInfo(ULONG uRequestedInfo, ULONGLONG* puResponse) = 0;
    // WBEM_E_NOT_AVAILABLE when the path names none.
    virtual HRESULT GetServer(ULONG* puNameBufLength, LPWSTR pName) = 0;
    virtual HRESULT GetNamespaceCount(ULONG* puCount) = 0;
    virtual HRESULT GetNamespaceAt(ULONG uIndex, ULONG* puNameBufLength, LPWSTR pName) = 0;
    virtual HRESULT GetClassName(ULONG* puBuffLength, LPWSTR pszName) = 0;
    virtual HRESULT GetKeyList(IWbemPathKeyList** pOut) = 0;
};

// ---- Queries -----------------------------------------------------------------------------
struct IWbemQuery : IUnknown {
    virtual HRESULT Empty() = 0;
    // WQL "SELECT <properties or *> FROM <class> [WHERE ...]": WBEM_E_INVALID_QUERY_TYPE
    // for another language, WBEM_E_INVALID_QUERY for text that is not such a query.
    virtual HRESULT Parse(LPCWSTR pszLang, LPCWSTR pszQuery, ULONG uFlags) = 0;
};

// ---- Decoupled providers -------------------------------------------------------------------
// A registration makes a provider object known in the process under a namespace (scope)
// and a name (plat::wmi::find_registration); the registrar holds the object until
// UnRegister or its own end.
struct IWbemDecoupledRegistrar : IUnknown {
    // WBEM_E_INVALID_PARAMETER without scope or name (or, for the registrar, without an
    // object), WBEM_E_ALREADY_EXISTS when the name is taken in that scope,
    // WBEM_E_FAILED when this registrar already holds a registration.
    virtual HRESULT Register(LONG a_Flags, IWbemContext* a_Context, LPCWSTR a_User,
                             LPCWSTR a_Locale, LPCWSTR a_Scope, LPCWSTR a_Registration,
                             IUnknown* pIUnknown) = 0;
    // WBEM_E_FAILED when nothing is registered.
    virtual HRESULT UnRegister() = 0;
};

// The registration of an event provider's name; it carries no object.
struct IWbemDecoupledBasicEventProvider : IWbemDecoupledRegistrar {};

VX_COM_INTERFACE(IWbemClassObject, IUnknown, IID_IWbemClassObject);
VX_COM_INTERFACE(IWbemObjectSink, IUnknown, IID_IWbemObjectSink);
VX_COM_INTERFACE(IWbemContext, IUnknown, IID_IWbemContext);
VX_COM_INTERFACE(IWbemServices, IUnknown, IID_IWbemServices);
VX_COM_INTERFACE(IWbemProviderInitSink, IUnknown, IID_IWbemProviderInitSink);
VX_COM_INTERFACE(IWbemProviderInit, IUnknown, IID_IWbemProviderInit);
VX_COM_INTERFACE(IWbemEventProvider, IUnknown, IID_IWbemEventProvider);
VX_COM_INTERFACE(IWbemEventProviderSecurity, IUnknown, IID_IWbemEventProviderSecurity);
VX_COM_INTERFACE(IWbemPathKeyList, IUnknown, IID_IWbemPathKeyList);
VX_COM_INTERFACE(IWbemPath, IUnknown, IID_IWbemPath);
VX_COM_INTERFACE(IWbemQuery, IUnknown, IID_IWbemQuery);
VX_COM_INTERFACE(IWbemDecoupledRegistrar, IUnknown, IID_IWbemDecoupledRegistrar);
VX_COM_INTERFACE(IEnumWbemClassObject, IUnknown, IID_IEnumWbemClassObject);
VX_COM_INTERFACE(IWbemLocator, IUnknown, IID_IWbemLocator);
VX_COM_INTERFACE(IWbemDecoupledBasicEventProvider, IWbemDecoupledRegistrar,
                 IID_IWbemDecoupledBasicEventProvider);
