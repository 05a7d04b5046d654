// The two interfaces between the WMI host's broker and its clients, carried by the
// local-server channel (dual interfaces, so both sides call them through Invoke).
//
// A client activates CLSID_WbemBroker (a local server: the host publishes it) and gets
// IWbemBrokerServices. Objects travel as their MOF text ("instance of ..."), with their
// class name beside; the client builds them again from the class texts it asks for
// (GetClass). A call carries its context as a VARIANT (VT_EMPTY, or an array of
// name, value, name, value ...) and the impersonation level the client allows
// (RPC_C_IMP_LEVEL_*). Results come through an IWbemBrokerSink of the client: each
// object by Indicate, the end by SetStatus; a failure before any result is the call's
// own HRESULT. A notification query keeps its sink until CancelAsyncCall with its
// cookie, the end of the session, or the host's stop (SetStatus with
// WBEM_E_SHUTTING_DOWN).
#pragma once

#include "platform/comchannel.h"
#include "platform/comtypeinfo.h"
#include "platform/wbem.h"

#define VX_BROKER_GUID(last)                               \
    {                                                      \
        0x5E2B9C41, 0x7A13, 0x4C6E, {                      \
            0x9F, 0x28, 0x61, 0xD0, 0x3B, 0xA4, 0x11, last \
        }                                                  \
    }
inline constexpr CLSID CLSID_WbemBroker VX_BROKER_GUID(0x01);
inline constexpr IID IID_IWbemBrokerServices VX_BROKER_GUID(0x02);
inline constexpr IID IID_IWbemBrokerSink VX_BROKER_GUID(0x03);
#undef VX_BROKER_GUID

struct IWbemBrokerSink : IDispatch {
    virtual HRESULT Indicate(BSTR className, BSTR objectText) = 0;
    virtual HRESULT SetStatus(LONG flags, LONG result, BSTR text) = 0;
};

struct IWbemBrokerServices : IDispatch {
    // WBEM_E_INVALID_NAMESPACE when the host lacks ns.
    virtual HRESULT OpenNamespace(BSTR ns) = 0;
    // The class's text, its own superclasses (not the system ones) first.
    virtual HRESULT GetClass(BSTR ns, BSTR className, BSTR* classText) = 0;
    virtual HRESULT GetObjectAsync(BSTR ns, BSTR path, LONG flags, VARIANT context, LONG impLevel,
                                   IDispatch* sink) = 0;
    virtual HRESULT CreateInstanceEnumAsync(BSTR ns, BSTR className, LONG flags, VARIANT context,
                                            LONG impLevel, IDispatch* sink) = 0;
    virtual HRESULT PutInstanceAsync(BSTR ns, BSTR className, BSTR objectText, LONG flags,
                                     VARIANT context, LONG impLevel, IDispatch* sink) = 0;
    virtual HRESULT ExecMethodAsync(BSTR ns, BSTR path, BSTR method, BSTR inText, LONG flags,
                                    VARIANT context, LONG impLevel, IDispatch* sink) = 0;
    virtual HRESULT ExecNotificationQueryAsync(BSTR ns, BSTR language, BSTR query, LONG flags,
                                               VARIANT context, LONG impLevel, IDispatch* sink,
                                               LONG* cookie) = 0;
    virtual HRESULT CancelAsyncCall(LONG cookie) = 0;
};

VX_COM_INTERFACE(IWbemBrokerSink, IDispatch, IID_IWbemBrokerSink);
VX_COM_INTERFACE(IWbemBrokerServices, IDispatch, IID_IWbemBrokerServices);

namespace plat::wmi {

enum BrokerDispId : DISPID {
    kSinkIndicate = 1,
    kSinkSetStatus,
    kOpenNamespace = 1,
    kGetClass,
    kGetObjectAsync,
    kCreateInstanceEnumAsync,
    kPutInstanceAsync,
    kExecMethodAsync,
    kExecNotificationQueryAsync,
    kCancelAsyncCall,
};

// Registers both descriptions and their typed proxies with the process (once).
void register_broker_interfaces();

// A call context as it travels: VT_EMPTY for none, else VT_ARRAY | VT_VARIANT holding
// name, value, name, value ...
HRESULT context_to_variant(IWbemContext* context, VARIANT& out);
// Back into a context (null for VT_EMPTY); WBEM_E_INVALID_CONTEXT for another shape.
HRESULT context_from_variant(const VARIANT& in, plat::com::ComPtr<IWbemContext>& out);
// An object's class name and MOF text.
HRESULT object_text(IWbemClassObject* object, BSTR& class_name, BSTR& text);

}  // namespace plat::wmi
