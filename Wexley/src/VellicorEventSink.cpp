#include "VellicorEventSink.h"

#include <string>

#include "ComBoundary.h"
#include "DecodeCache.h"
#include "EventProviders.h"
#include "EventRecords.h"
#include "FwUpdateStatusMap.h"
#include "FwupEventQueue.h"
#include "SaxParse.h"
#include "ScanDataHandler.h"
#include "ScannerKey.h"
#include "Trim.h"
#include "VariantHolder.h"
#include "VellicorProxy.h"
#include "WexleyLog.h"
#include "notification.h"
#include "platform/user.h"

namespace {

using plat::com::ComPtr;

// The sink map: the events the provider takes, each with its handler. Every handler has
// the form (short eventType, BSTR* text).
struct SinkMapEntry {
    DISPID dispid;
    void (CVellicorEventSink::*handler)(short, BSTR*);
};
constexpr SinkMapEntry kSinkMap[] = {
    {DISPID_PNPEVENT, &CVellicorEventSink::OnPNPEvent},
    {DISPID_SCANRMDEVENT, &CVellicorEventSink::OnScanRMDEvent},
    {DISPID_BARCODEEVENT, &CVellicorEventSink::OnBarcodeEvent},
};

// The trimmed text of a holder.
std::u16string Trimmed(const _bstr_t& text) {
    std::u16string s(text.view());
    TrimWideString(s);
    return s;
}

// One scanner of a plug-and-play event: its id is stored on arrival (status 1) and
// forgotten otherwise; a removal (status 0) also drops a firmware update that had not
// ended, since its session can end no more.
// Values are taken trimmed, as the scanner list gives them.
void ReportScanner(const _bstr_t& scannerId, const _bstr_t& model, const _bstr_t& serial,
                   int32_t status) {
    const std::u16string m = Trimmed(model), s = Trimmed(serial);
    if (status == 1) {
        StoreScannerId(_bstr_t(std::u16string_view(s)), _bstr_t(std::u16string_view(m)),
                       _bstr_t(std::u16string_view(Trimmed(scannerId))));
        return;
    }
    CVellicorProxy::UpdateScannerIDMap(_bstr_t(std::u16string_view(s)),
                                       _bstr_t(std::u16string_view(m)));
    if (status == 0) CFwUpdateStatusMap::GetInstance()->RemoveIfInProgress(MakeScannerKey(m, s));
}

// A new event record that takes the holders' strings over (the holders are empty
// afterwards). A record that cannot be made takes none of them, and they are freed here.
template <class Record, class... Numbers>
std::unique_ptr<Record> MakeRecord(_bstr_t& model, _bstr_t& serial, _bstr_t& eventData,
                                   Numbers... numbers) {
    OwnedBstr m(model.Detach()), s(serial.Detach()), d(eventData.Detach());
    auto record = std::make_unique<Record>(m.get(), s.get(), d.get(), numbers...);
    m.release();
    s.release();
    d.release();
    return record;
}

// The record of one firmware-update step, queued for taker, which is woken once.
void QueueFwUpdateRecord(CEventThreadSlot& taker, _bstr_t& eventData, _bstr_t& model,
                         _bstr_t& serial, short eventType, int32_t code,
                         const FwUpdateEventValues& v) {
    const auto make = [&](auto... numbers) {
        return MakeRecord<CFwUpdateEventRecord>(model, serial, eventData, numbers...);
    };
    std::unique_ptr<CFwUpdateEventRecord> record;
    switch (eventType) {
        case SCANNER_UF_SESS_START:
            record = make(FWUP_EVENT_SESSION_STARTED, code, v.count);
            break;
        case SCANNER_UF_DL_START:
            record = make(FWUP_EVENT_DOWNLOAD_STARTED, code, v.component, 0);
            break;
        case SCANNER_UF_DL_PROGRESS:
            record = make(FWUP_EVENT_DOWNLOAD_PROGRESS, code, v.component, v.count);
            break;
        case SCANNER_UF_DL_END:
            record = make(FWUP_EVENT_DOWNLOAD_ENDED, code, v.component, v.count);
            break;
        case SCANNER_UF_SESS_END:
            record = make(FWUP_EVENT_SESSION_ENDED, code, -1);
            break;
        default:  // SCANNER_UF_SESS_INFO
            record = make(FWUP_EVENT_SESSION_INFO, code, -1);
            break;
    }
    if (taker.m_fwupRecords.Push(std::move(record))) SetEvent(taker.m_hWake);
}

// The firmware-update event record of one step, queued for the kind's taker, which is
// woken once per record. Nothing while no thread takes records: a queue without its
// consumer would only grow.
void QueueFwUpdateEvent(_bstr_t& eventData, _bstr_t& model, _bstr_t& serial, short eventType,
                        int32_t code, const FwUpdateEventValues& v) {
    FwupEventTakers().HandOver([&](CEventThreadSlot& taker) {
        QueueFwUpdateRecord(taker, eventData, model, serial, eventType, code, v);
    });
}

}  // namespace

void RegisterVellicorEventSinkInterface() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto info = plat::com::make<plat::com::TypeInfo>(
            TKIND_DISPATCH, IID_IVellicorEventSink, u"IVellicorEventSink",
            TYPEFLAG_FDUAL | TYPEFLAG_FDISPATCHABLE, u"IVellicorEventSink Interface");
        info->method<&IVellicorEventSink::BecomeSink>(1, u"BecomeSink", {{u"pVellicor"}},
                                                      u"method BecomeSink")
            .method<&IVellicorEventSink::UnBecomeSink>(2, u"UnBecomeSink", {},
                                                       u"method UnBecomeSink");
        plat::com::register_interface(info);
    });
}

// ---- _IVellicorEvents -------------------------------------------------------------------

HRESULT CVellicorEventsDispatch::GetTypeInfoCount(UINT* pctinfo) {
    if (!pctinfo) return E_POINTER;
    *pctinfo = 0;
    return S_OK;
}

HRESULT CVellicorEventsDispatch::Invoke(DISPID dispIdMember, REFIID, LCID, WORD,
                                        DISPPARAMS* pDispParams, VARIANT*, EXCEPINFO*, UINT*) {
    return NoThrow([&]() -> HRESULT {
        const SinkMapEntry* entry = nullptr;
        for (const SinkMapEntry& e : kSinkMap)
            if (e.dispid == dispIdMember) {
                entry = &e;
                break;
            }
        if (!entry) return S_OK;
        // Positional arguments, last first: the event type, then the text by reference.
        if (!pDispParams || pDispParams->cArgs != 2 || pDispParams->cNamedArgs != 0)
            return DISP_E_BADPARAMCOUNT;
        VARIANTARG& text = pDispParams->rgvarg[0];
        VARIANT type;
        VariantInit(&type);
        if (text.vt != (VT_BYREF | VT_BSTR) || !text.pbstrVal ||
            FAILED(VariantChangeType(&type, &pDispParams->rgvarg[1], 0, VT_I2)))
            return DISP_E_TYPEMISMATCH;
        Dispatch(dispIdMember, type.iVal, text.pbstrVal);
        return S_OK;
    });
}

// ---- The sink ---------------------------------------------------------------------------

CVellicorEventSink::~CVellicorEventSink() = default;

void CVellicorEventSink::Dispatch(DISPID dispIdMember, short eventType, BSTR* pText) {
    for (const SinkMapEntry& e : kSinkMap)
        if (e.dispid == dispIdMember) (this->*e.handler)(eventType, pText);
}

HRESULT CVellicorEventSink::BecomeSink(IDispatch* pVellicor) {
    return NoThrow([&]() -> HRESULT {
        if (!pVellicor) return E_POINTER;
        {
            std::lock_guard lock(m_cs);
            if (m_dwCookie != kNotAdvised) return E_FAIL;
        }
        ComPtr<IVellicor> service;
        HRESULT hr = pVellicor->QueryInterface(IID_IVellicor, service.put_void());
        if (FAILED(hr)) return hr;
        ComPtr<IConnectionPointContainer> container = service.as<IConnectionPointContainer>();
        if (!container) return E_NOINTERFACE;
        ComPtr<IConnectionPoint> point;
        hr = container->FindConnectionPoint(DIID_IVellicorEvents, point.put());
        if (FAILED(hr)) return hr;
        DWORD cookie = 0;
        hr = point->Advise(identity(), &cookie);
        if (FAILED(hr)) return hr;
        std::lock_guard lock(m_cs);
        m_spVellicor = std::move(service);
        m_spPoint = std::move(point);
        m_dwCookie = cookie;
        return hr;
    });
}

HRESULT CVellicorEventSink::UnBecomeSink() {
    return NoThrow([&]() -> HRESULT {
        ComPtr<IConnectionPoint> point;
        DWORD cookie = kNotAdvised;
        {
            std::lock_guard lock(m_cs);
            if (!m_spVellicor) return E_INVALIDARG;
            point = m_spPoint;
            cookie = m_dwCookie;
        }
        const HRESULT hr = point->Unadvise(cookie);
        // A connection that could not be withdrawn stays known, so that it can be later.
        if (FAILED(hr)) return hr;
        // The service's release of its reference to the sink may still be on its way back over
        // the channel; nobody outside calls the sink any more, so the channel lets go of it now
        // and the module is free as soon as its own references are.
        CoDisconnectObject(identity(), 0);
        ComPtr<IVellicor> service;
        std::lock_guard lock(m_cs);
        m_dwCookie = kNotAdvised;
        m_spPoint.reset();
        service = std::move(m_spVellicor);  // released after the lock
        return hr;
    });
}

// ---- Handlers ---------------------------------------------------------------------------

void CVellicorEventSink::OnPNPEvent(short eventType, BSTR* ppnpData) {
    const BSTR xml = *ppnpData;
    if (DataLineEnabled(LogArea::Pnp))
        WriteDataLine("CVellicorEventSink::OnPNPEvent", "PNP Event received. EventType ",
                      static_cast<int32_t>(eventType), " Data: ", plat::bstr_view(xml));
    // The text is parsed once for all readers. Every reported scanner's event carries the
    // same payload; taken first, so that a text that does not load is logged whole.
    CEventDocument document(xml);
    _bstr_t eventData;
    document.ExtractXmlData(_bstr_t(u"/outArgs/arg-xml"), eventData);
    _bstr_t scannerId, model, serial;
    int32_t status = -1, pnp = 1;
    if (document.GetRootScannerInfo(scannerId, model, serial, status, pnp) != 0) {
        WEXLEY_ERROR("CVellicorEventSink::OnPNPEvent",
                     "Failed to get discovery data from PNP Event data.  scnrID: ", scannerId,
                     ", model: ", model, ", serial: ", serial, ", status");
        return;
    }
    const auto report = [&](const _bstr_t& id, _bstr_t& m, _bstr_t& s) {
        ReportScanner(id, m, s, status);
        _bstr_t data = eventData;
        DispatchDiscoveryEvent(data, m, s, status);
    };
    if (pnp == 1) report(scannerId, model, serial);
    int32_t count = 0;
    document.GetNestedScannerCount(count);
    for (int32_t i = 0; i < count; ++i) {
        _bstr_t nestedId, nestedModel, nestedSerial;
        int32_t nestedPnp = 1;
        if (document.GetNestedScannerInfoAt(i, nestedId, nestedModel, nestedSerial, nestedPnp) ==
                0 &&
            nestedPnp == 1)
            report(nestedId, nestedModel, nestedSerial);
    }
}

void CVellicorEventSink::DispatchDiscoveryEvent(_bstr_t& eventData, _bstr_t& model, _bstr_t& serial,
                                                int32_t status) {
    if (Trimmed(model).empty() && Trimmed(serial).empty()) return;
    DiscoveryTakers().HandOver([&](CEventThreadSlot& taker) {
        if (eventData.length() == 0) {
            WEXLEY_ERROR("CVellicorEventSink::DispatchDiscoveryEvent",
                         "Warning: Event data empty for discovery event for scanner model: ", model,
                         " serial: ", serial);
            eventData = _bstr_t(u"");
        }
        auto record = MakeRecord<CDiscoveryEventRecord>(model, serial, eventData, status);
        if (PostThreadMessageW(taker.ThreadId(), WM_DISCOVERY_EVENT,
                               reinterpret_cast<WPARAM>(record.get()), 0))
            record.release();  // the discovery thread's now
    });
}

void CVellicorEventSink::OnScanRMDEvent(short eventType, BSTR* prmdData) {
    const BSTR xml = *prmdData;
    if (DataLineEnabled(LogArea::Rmd))
        WriteDataLine("CVellicorEventSink::OnScanRMDEvent",
                      "RMD Event received. EventType: ", static_cast<int32_t>(eventType),
                      " Data: ", plat::bstr_view(xml));
    _bstr_t fragment;
    if (ExtractXmlData(xml, _bstr_t(u"/outArgs/arg-xml"), fragment) != 0) return;
    _bstr_t model, serial;
    FwUpdateEventValues v;
    int32_t read = 1;
    switch (eventType) {
        case SCANNER_UF_SESS_START:
            read = GetUFSessionStartInfo(fragment, model, serial, &v.status, &v.count);
            break;
        case SCANNER_UF_DL_START:
            read = GetUFDownloadStartInfo(fragment, model, serial, &v.component, &v.status);
            break;
        case SCANNER_UF_DL_PROGRESS:
            read = GetUFDownloadProgressInfo(fragment, model, serial, &v.component, &v.status,
                                             &v.count);
            break;
        case SCANNER_UF_DL_END:
            read = GetUFDownloadEndInfo(fragment, model, serial, &v.component, &v.status, &v.count);
            break;
        case SCANNER_UF_SESS_END:
            read = GetUFSessionEndInfo(fragment, model, serial, &v.status);
            break;
        case SCANNER_UF_SESS_INFO:
            read = GetUFSessionInfo(fragment, model, serial, &v.status);
            break;
        default:
            return;
    }
    // An event whose values could not all be read changes nothing.
    if (read != 0) return;
    const int32_t code = CFwUpdateStatusMap::GetInstance()->RecordEvent(
        MakeScannerKey(Trimmed(model), Trimmed(serial)), eventType, v);
    QueueFwUpdateEvent(fragment, model, serial, eventType, code, v);
}

void CVellicorEventSink::OnBarcodeEvent(short, BSTR* pscanData) {
    _bstr_t fragment;
    if (ExtractXmlData(*pscanData, _bstr_t(u"/outArgs/arg-xml"), fragment) != 0) return;
    CScanDataHandler handler;
    // Every parse that was started is counted, failed or not: under the key of what it
    // collected, down to the empty key.
    const SaxStep step = SaxParse(handler, fragment);
    if (step == SaxStep::Parse || step == SaxStep::Done)
        CDecodeCache::GetInstance()->Update(handler);
}
