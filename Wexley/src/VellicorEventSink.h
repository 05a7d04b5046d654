// Wexley's sink of the service's events. The service's object calls it through
// _IVellicorEvents on its own threads (the sink is free-threaded); the sink map binds
// three of the ten events, PNPEvent, ScanRMDEvent and BarcodeEvent, to their handlers and
// answers every other call with S_OK. The handlers keep the provider's state current:
// the scanner-id map from plug-and-play events, the firmware-update entries from
// management events and the decode statistics from barcode events; they read the event's
// text and neither free nor replace it, and they never fail a call.
//
// The proxy makes one sink in process and connects it with BecomeSink; UnBecomeSink takes
// it off the service again (a connection that cannot be withdrawn is kept, so that it can
// be withdrawn later).
//
// The readers of the event documents use none of the sink's state. Each parses the text
// it is given with a DOM document of its own and keeps nothing between calls; each
// returns 0 when it read what it reads, else 1, and writes an output only when its own
// element was read (a holder or number it does not reach keeps its value). The calling
// thread must have entered COM.
//
// Paths are absolute. A plug-and-play document lists its root-level scanner under
// "/outArgs/arg-xml/scanners/scanner" and the scanners cascaded behind a cradle as
// "scanner" elements inside it, nested one level more per cradle on the way down; the
// nested scanners are all of these, at any depth, in document order.
#pragma once

#include <cstdint>
#include <mutex>

#include "ModuleLock.h"
#include "platform/comtypeinfo.h"
#include "platform/comutil.h"
#include "platform/msxml.h"
#include "vellicor_interface.h"

// {C47CE5A1-34B8-48E2-87F9-DC23957AFF0C}
inline constexpr IID IID_IVellicorEventSink{
    0xC47CE5A1, 0x34B8, 0x48E2, {0x87, 0xF9, 0xDC, 0x23, 0x95, 0x7A, 0xFF, 0x0C}};

// The sink's own dual interface.
struct IVellicorEventSink : IDispatch {
    // Connects the sink to the events of the service's object. E_FAIL while connected.
    virtual HRESULT BecomeSink(IDispatch* pVellicor) = 0;  // DISPID 1
    // Withdraws the connection; E_INVALIDARG when there is none.
    virtual HRESULT UnBecomeSink() = 0;  // DISPID 2
};
VX_COM_INTERFACE(IVellicorEventSink, IDispatch, IID_IVellicorEventSink);

// Registers the description of IVellicorEventSink with the process (once).
void RegisterVellicorEventSinkInterface();

// The face the sink shows the service: _IVellicorEvents, answered through the sink map.
class CVellicorEventsDispatch : public _IVellicorEvents {
public:
    using interface_type = _IVellicorEvents;

    HRESULT GetTypeInfoCount(UINT* pctinfo) override;
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                   DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                   UINT* puArgErr) override;

protected:
    ~CVellicorEventsDispatch() = default;
    // The handler of the map entry for the event.
    virtual void Dispatch(DISPID dispIdMember, short eventType, BSTR* pText) = 0;
};

// One event document, parsed once for every reader of its event; the readers are those of
// CVellicorEventSink below. The text stays the caller's and must outlive the document.
class CEventDocument {
public:
    enum class Loaded { NotCreated, NotLoaded, Ok };

    explicit CEventDocument(BSTR xml);
    ~CEventDocument();
    CEventDocument(const CEventDocument&) = delete;
    CEventDocument& operator=(const CEventDocument&) = delete;

    int32_t ExtractXmlData(const _bstr_t& path, _bstr_t& out) const;
    int32_t GetRootScannerInfo(_bstr_t& scannerId, _bstr_t& model, _bstr_t& serial, int32_t& status,
                               int32_t& pnp) const;
    int32_t GetNestedScannerCount(int32_t& count);
    int32_t GetNestedScannerInfo(_bstr_t& scannerId, _bstr_t& model, _bstr_t& serial,
                                 int32_t& pnp) const;
    int32_t GetNestedScannerInfoAt(int32_t index, _bstr_t& scannerId, _bstr_t& model,
                                   _bstr_t& serial, int32_t& pnp);

private:
    // The nested scanners, selected on first use; null when they cannot be.
    IXMLDOMNodeList* NestedScanners();

    BSTR m_xml;
    plat::com::ComPtr<IXMLDOMDocument> m_doc;
    plat::com::ComPtr<IXMLDOMElement> m_root;
    Loaded m_loaded;
    bool m_bNestedSelected = false;
    plat::com::ComPtr<IXMLDOMNodeList> m_nested;
    int32_t m_nNestedCount = 0;
};

// Made plain by the proxy, or aggregated in an outer object by the class factory.
class CVellicorEventSink final
    : public plat::com::AggregableObject<CVellicorEventSink,
                                         plat::com::DispatchImpl<IVellicorEventSink>,
                                         CVellicorEventsDispatch> {
public:
    CVellicorEventSink() = default;

    HRESULT BecomeSink(IDispatch* pVellicor) override;
    HRESULT UnBecomeSink() override;

    // The handlers of the sink map.
    void OnPNPEvent(short eventType, BSTR* ppnpData);
    void OnScanRMDEvent(short eventType, BSTR* prmdData);
    void OnBarcodeEvent(short eventType, BSTR* pscanData);

    // Hands one scanner's arrival (status 1) or removal to the discovery thread as a
    // CDiscoveryEventRecord that takes the three strings over (the holders are empty
    // afterwards). Nothing when the trimmed model and serial number are both empty or no
    // discovery thread takes events (the holders keep their strings then); an empty event
    // text is sent as an empty string, with a warning record.
    static void DispatchDiscoveryEvent(_bstr_t& eventData, _bstr_t& model, _bstr_t& serial,
                                       int32_t status);

    // The markup of the first child of the element at path (the payload under
    // "/outArgs/arg-xml") into out. A text that does not load also writes an Error record
    // with the whole text.
    static int32_t ExtractXmlData(BSTR xml, _bstr_t path, _bstr_t& out);

    // ---- Plug-and-play documents ---------------------------------------------------------
    // The root-level scanner and the event's status. Sets the holders to empty, status to
    // -1 and pnp to 1 first. "status" is required; a missing "pnp" is 1.
    static int32_t GetRootScannerInfo(BSTR xml, _bstr_t& scannerId, _bstr_t& model, _bstr_t& serial,
                                      int32_t& status, int32_t& pnp);
    // The number of nested scanners; set to 0 first.
    static int32_t GetNestedScannerCount(BSTR xml, int32_t& count);
    // The first nested scanner.
    static int32_t GetNestedScannerInfo(BSTR xml, _bstr_t& scannerId, _bstr_t& model,
                                        _bstr_t& serial, int32_t& pnp);
    // The nested scanner at index (from 0).
    static int32_t GetNestedScannerInfoAt(BSTR xml, int32_t index, _bstr_t& scannerId,
                                          _bstr_t& model, _bstr_t& serial, int32_t& pnp);

    // ---- Firmware-update documents (the payload element alone) ----------------------------
    // A missing software component or size is 0, with an Error record; every other field
    // is required, and reading stops at the first that is missing.
    static int32_t GetUFSessionStartInfo(BSTR xml, _bstr_t& model, _bstr_t& serial, int32_t* status,
                                         int32_t* maxCount);
    static int32_t GetUFDownloadStartInfo(BSTR xml, _bstr_t& model, _bstr_t& serial,
                                          int32_t* component, int32_t* status);
    static int32_t GetUFDownloadProgressInfo(BSTR xml, _bstr_t& model, _bstr_t& serial,
                                             int32_t* component, int32_t* status,
                                             int32_t* progress);
    static int32_t GetUFDownloadEndInfo(BSTR xml, _bstr_t& model, _bstr_t& serial,
                                        int32_t* component, int32_t* status, int32_t* size);
    static int32_t GetUFSessionEndInfo(BSTR xml, _bstr_t& model, _bstr_t& serial, int32_t* status);
    static int32_t GetUFSessionInfo(BSTR xml, _bstr_t& model, _bstr_t& serial, int32_t* status);

private:
    friend class plat::com::Object<CVellicorEventSink, plat::com::DispatchImpl<IVellicorEventSink>,
                                   CVellicorEventsDispatch>;
    ~CVellicorEventSink() override;
    void Dispatch(DISPID dispIdMember, short eventType, BSTR* pText) override;

    static constexpr DWORD kNotAdvised = 0xFEFEFEFE;

    CModuleLock m_moduleLock;
    std::mutex m_cs;  // the connection's three fields; never held across a call
    plat::com::ComPtr<IVellicor> m_spVellicor;
    plat::com::ComPtr<IConnectionPoint> m_spPoint;
    DWORD m_dwCookie = kNotAdvised;
};
