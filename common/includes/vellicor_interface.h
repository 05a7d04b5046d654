// The client interface of the service: the class CVellicor, its dual interface IVellicor
// and the event interface _IVellicorEvents, with their type information and the typed
// proxy through which a client in another process calls IVellicor.
//
// The service and every client (vxclient, the WMI provider, tests) register the same
// descriptions with RegisterVellicorInterfaces() before they create or serve an object:
// the channel marshals IVellicor calls and the events through them.
#pragma once

#include <mutex>

#include "platform/comchannel.h"
#include "platform/comtypeinfo.h"

// ---- Identities -----------------------------------------------------------------------
// {9F8D4F16-0F61-4A38-98B3-1F6F80F11C87}
inline constexpr CLSID CLSID_Vellicor{
    0x9F8D4F16, 0x0F61, 0x4A38, {0x98, 0xB3, 0x1F, 0x6F, 0x80, 0xF1, 0x1C, 0x87}};
// {DB07B9FC-18B0-4B55-9A44-31D2C2F87875}: the type library (and the server's AppID).
inline constexpr GUID LIBID_Vellicor{
    0xDB07B9FC, 0x18B0, 0x4B55, {0x9A, 0x44, 0x31, 0xD2, 0xC2, 0xF8, 0x78, 0x75}};
// {2105896C-2B38-4031-BD0B-7A9C4A39FB93}
inline constexpr IID IID_IVellicor{
    0x2105896C, 0x2B38, 0x4031, {0xBD, 0x0B, 0x7A, 0x9C, 0x4A, 0x39, 0xFB, 0x93}};
// {981E3D8B-C756-4195-A702-F198965031C6}: the dispatch interface _IVellicorEvents.
inline constexpr IID DIID_IVellicorEvents{
    0x981E3D8B, 0xC756, 0x4195, {0xA7, 0x02, 0xF1, 0x98, 0x96, 0x50, 0x31, 0xC6}};

// ---- IVellicor ------------------------------------------------------------------------
// Every method returns S_OK or S_FALSE and the detailed result in status.
inline constexpr DISPID DISPID_OPEN = 1;
inline constexpr DISPID DISPID_CLOSE = 2;
inline constexpr DISPID DISPID_GETSCANNERS = 3;
inline constexpr DISPID DISPID_EXECCOMMAND = 4;
inline constexpr DISPID DISPID_EXECCOMMANDASYNC = 5;

struct IVellicor : IDispatch {
    // sfTypes: SAFEARRAY(short) of the scanner types the client serves (1: all).
    virtual HRESULT Open(LONG appHandle, SAFEARRAY* sfTypes, SHORT lengthOfTypes, LONG* status) = 0;
    virtual HRESULT Close(LONG appHandle, LONG* status) = 0;
    // sfScannerIDList: [in, out] SAFEARRAY(int) that receives the scanner ids.
    virtual HRESULT GetScanners(SHORT* numberOfScanners, SAFEARRAY* sfScannerIDList, BSTR* outXML,
                                LONG* status) = 0;
    virtual HRESULT ExecCommand(LONG opcode, BSTR* inXML, BSTR* outXML, LONG* status) = 0;
    virtual HRESULT ExecCommandAsync(LONG opcode, BSTR* inXML, LONG* status) = 0;
};
VX_COM_INTERFACE(IVellicor, IDispatch, IID_IVellicor);

// ---- _IVellicorEvents -------------------------------------------------------------------
// A dispatch interface: a sink implements IDispatch and answers QueryInterface for
// DIID_IVellicorEvents; the service calls Invoke with these DISPIDs, the arguments
// of each in the order below (DISPPARAMS hold them last first).
inline constexpr DISPID DISPID_IMAGEEVENT = 1;    // I2 eventType, I4 size, I2 imageFormat,
                                                  // VARIANT* sfImageData, BSTR* pScannerData
inline constexpr DISPID DISPID_VIDEOEVENT = 2;    // I2 eventType, I4 size, VARIANT* sfvideoData,
                                                  // BSTR* pScannerData
inline constexpr DISPID DISPID_BARCODEEVENT = 3;  // I2 eventType, BSTR* pscanData
inline constexpr DISPID DISPID_PNPEVENT = 4;      // I2 eventType, BSTR* ppnpData
inline constexpr DISPID DISPID_COMMANDRESPONSEEVENT = 5;      // I2 status, BSTR* prspData
inline constexpr DISPID DISPID_SCANRMDEVENT = 6;              // I2 eventType, BSTR* prmdData
inline constexpr DISPID DISPID_IOEVENT = 7;                   // I2 type, UI1 data
inline constexpr DISPID DISPID_SCANNERNOTIFICATIONEVENT = 8;  // I2 notificationType,
                                                              // BSTR* pScannerData
inline constexpr DISPID DISPID_BINARYDATAEVENT = 9;    // I2 eventType, I4 size, I2 sDataFormat,
                                                       // VARIANT* sfBinaryData, BSTR* pScannerData
inline constexpr DISPID DISPID_PARAMETERBARCODE = 10;  // I2 eventType, I4 size, I2 imageFormat,
                                                       // VARIANT* sfImageData, BSTR* pData
inline constexpr DISPID VELLICOR_EVENT_COUNT = 10;

struct _IVellicorEvents : IDispatch {};
VX_COM_INTERFACE(_IVellicorEvents, IDispatch, DIID_IVellicorEvents);

// One event of _IVellicorEvents: its name and its parameters in declaration order.
struct VellicorEventDesc {
    DISPID id;
    const char16_t* name;
    UINT argCount;
    VARTYPE types[5];
    const char16_t* params[5];
};
inline constexpr VellicorEventDesc kVellicorEvents[VELLICOR_EVENT_COUNT] = {
    {DISPID_IMAGEEVENT,
     u"ImageEvent",
     5,
     {VT_I2, VT_I4, VT_I2, VT_BYREF | VT_VARIANT, VT_BYREF | VT_BSTR},
     {u"eventType", u"size", u"imageFormat", u"sfImageData", u"pScannerData"}},
    {DISPID_VIDEOEVENT,
     u"VideoEvent",
     4,
     {VT_I2, VT_I4, VT_BYREF | VT_VARIANT, VT_BYREF | VT_BSTR},
     {u"eventType", u"size", u"sfvideoData", u"pScannerData"}},
    {DISPID_BARCODEEVENT,
     u"BarcodeEvent",
     2,
     {VT_I2, VT_BYREF | VT_BSTR},
     {u"eventType", u"pscanData"}},
    {DISPID_PNPEVENT, u"PNPEvent", 2, {VT_I2, VT_BYREF | VT_BSTR}, {u"eventType", u"ppnpData"}},
    {DISPID_COMMANDRESPONSEEVENT,
     u"CommandResponseEvent",
     2,
     {VT_I2, VT_BYREF | VT_BSTR},
     {u"status", u"prspData"}},
    {DISPID_SCANRMDEVENT,
     u"ScanRMDEvent",
     2,
     {VT_I2, VT_BYREF | VT_BSTR},
     {u"eventType", u"prmdData"}},
    {DISPID_IOEVENT, u"IOEvent", 2, {VT_I2, VT_UI1}, {u"type", u"data"}},
    {DISPID_SCANNERNOTIFICATIONEVENT,
     u"ScannerNotificationEvent",
     2,
     {VT_I2, VT_BYREF | VT_BSTR},
     {u"notificationType", u"pScannerData"}},
    {DISPID_BINARYDATAEVENT,
     u"BinaryDataEvent",
     5,
     {VT_I2, VT_I4, VT_I2, VT_BYREF | VT_VARIANT, VT_BYREF | VT_BSTR},
     {u"eventType", u"size", u"sDataFormat", u"sfBinaryData", u"pScannerData"}},
    {DISPID_PARAMETERBARCODE,
     u"ParameterBarcode",
     5,
     {VT_I2, VT_I4, VT_I2, VT_BYREF | VT_VARIANT, VT_BYREF | VT_BSTR},
     {u"eventType", u"size", u"imageFormat", u"sfImageData", u"pData"}},
};

// The event of a DISPID; null outside 1..10.
inline const VellicorEventDesc* FindVellicorEvent(DISPID id) {
    return id >= 1 && id <= VELLICOR_EVENT_COUNT ? &kVellicorEvents[id - 1] : nullptr;
}

// ---- Proxy and type information ---------------------------------------------------------
// IVellicor on a remote object.
class CVellicorDispatchProxy final : public plat::com::DispatchProxy<IVellicor> {
public:
    using DispatchProxy::DispatchProxy;
    HRESULT Open(LONG appHandle, SAFEARRAY* sfTypes, SHORT lengthOfTypes, LONG* status) override {
        return call(DISPID_OPEN, appHandle, sfTypes, lengthOfTypes, status);
    }
    HRESULT Close(LONG appHandle, LONG* status) override {
        return call(DISPID_CLOSE, appHandle, status);
    }
    HRESULT GetScanners(SHORT* numberOfScanners, SAFEARRAY* sfScannerIDList, BSTR* outXML,
                        LONG* status) override {
        return call(DISPID_GETSCANNERS, numberOfScanners, sfScannerIDList, outXML, status);
    }
    HRESULT ExecCommand(LONG opcode, BSTR* inXML, BSTR* outXML, LONG* status) override {
        return call(DISPID_EXECCOMMAND, opcode, inXML, outXML, status);
    }
    HRESULT ExecCommandAsync(LONG opcode, BSTR* inXML, LONG* status) override {
        return call(DISPID_EXECCOMMANDASYNC, opcode, inXML, status);
    }
};

// Registers the descriptions of IVellicor and _IVellicorEvents and the typed proxy of
// IVellicor with the process (once).
inline void RegisterVellicorInterfaces() {
    static std::once_flag once;
    std::call_once(once, [] {
        using plat::com::TypeInfo;
        constexpr USHORT kIn = PARAMFLAG_FIN;
        constexpr USHORT kOut = PARAMFLAG_FOUT;
        auto info = plat::com::make<TypeInfo>(TKIND_DISPATCH, IID_IVellicor, u"IVellicor",
                                              TYPEFLAG_FDUAL | TYPEFLAG_FDISPATCHABLE,
                                              u"IVellicor Interface");
        info->method<&IVellicor::Open>(DISPID_OPEN, u"Open",
                                       {{u"appHandle"},
                                        {u"sfTypes", VT_ARRAY | VT_I2, kIn},
                                        {u"lengthOfTypes"},
                                        {u"status", 0, kOut}},
                                       u"method Open")
            .method<&IVellicor::Close>(DISPID_CLOSE, u"Close",
                                       {{u"appHandle"}, {u"status", 0, kOut}}, u"method Close")
            .method<&IVellicor::GetScanners>(DISPID_GETSCANNERS, u"GetScanners",
                                             {{u"numberOfScanners", 0, kOut},
                                              {u"sfScannerIDList", VT_ARRAY | VT_I4, kIn | kOut},
                                              {u"outXML", 0, kOut},
                                              {u"status", 0, kOut}},
                                             u"method GetScanners")
            .method<&IVellicor::ExecCommand>(
                DISPID_EXECCOMMAND, u"ExecCommand",
                {{u"opcode"}, {u"inXML", 0, kIn}, {u"outXML", 0, kOut}, {u"status", 0, kOut}},
                u"method ExecCommand")
            .method<&IVellicor::ExecCommandAsync>(
                DISPID_EXECCOMMANDASYNC, u"ExecCommandAsync",
                {{u"opcode"}, {u"inXML", 0, kIn}, {u"status", 0, kOut}},
                u"method ExecCommandAsync");
        plat::com::register_interface(info);
        plat::com::register_proxy(IID_IVellicor, plat::com::proxy_factory<CVellicorDispatchProxy>);

        auto events =
            plat::com::make<TypeInfo>(TKIND_DISPATCH, DIID_IVellicorEvents, u"_IVellicorEvents", 0,
                                      u"_IVellicorEvents Interface");
        for (const VellicorEventDesc& e : kVellicorEvents) {
            plat::com::FuncDesc func;
            func.id = e.id;
            func.name = e.name;
            func.doc = std::u16string(u"method ") + e.name;
            for (UINT i = 0; i < e.argCount; ++i)
                func.params.push_back({e.params[i], e.types[i], kIn});
            events->add(std::move(func));
        }
        plat::com::register_interface(events);
    });
}

// The type information of the class CVellicor: IVellicor its default interface,
// _IVellicorEvents its default source.
inline plat::com::ComPtr<plat::com::TypeInfo> VellicorClassInfo() {
    static plat::com::ComPtr<plat::com::TypeInfo> info = [] {
        RegisterVellicorInterfaces();
        auto c = plat::com::make<plat::com::TypeInfo>(TKIND_COCLASS, CLSID_Vellicor, u"CVellicor",
                                                      TYPEFLAG_FCANCREATE, u"CVellicor Class");
        c->implement(plat::com::find_interface(IID_IVellicor), IMPLTYPEFLAG_FDEFAULT);
        c->implement(plat::com::find_interface(DIID_IVellicorEvents),
                     IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE);
        return c;
    }();
    return info;
}
