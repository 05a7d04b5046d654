// The provider's event sink on the service's connection point: connecting and withdrawing,
// the sink map, and the state its handlers keep from barcode and firmware-update events.
#include "DecodeCache.h"
#include "FwUpdateStatusMap.h"
#include "ScannerKey.h"
#include "VellicorEventSink.h"
#include "notification.h"
#include "proxy_test_support.h"

namespace {

using namespace wexley_test;
using plat::com::ComPtr;

class Sink : public ProxyTest {
protected:
    ComPtr<IVellicorEventSink> MakeSink() {
        auto object = plat::com::make<CVellicorEventSink>();
        return object.as<IVellicorEventSink>();
    }
};

TEST_F(Sink, ConnectsOnceAndWithdraws) {
    auto sink = MakeSink();
    ASSERT_TRUE(sink);
    EXPECT_EQ(sink->UnBecomeSink(), E_INVALIDARG);  // not connected
    EXPECT_EQ(sink->BecomeSink(service.get()), S_OK);
    EXPECT_EQ(service->SinkCount(), 1u);
    EXPECT_EQ(sink->BecomeSink(service.get()), E_FAIL);
    EXPECT_EQ(service->SinkCount(), 1u);
    EXPECT_EQ(sink->UnBecomeSink(), S_OK);
    EXPECT_EQ(service->SinkCount(), 0u);
    EXPECT_EQ(sink->UnBecomeSink(), E_INVALIDARG);
    EXPECT_EQ(sink->BecomeSink(service.get()), S_OK);
    EXPECT_EQ(sink->UnBecomeSink(), S_OK);
    // An object without IVellicor is refused.
    auto other = MakeSink();
    EXPECT_EQ(sink->BecomeSink(other.as<IDispatch>().get()), E_NOINTERFACE);
    EXPECT_EQ(sink->BecomeSink(nullptr), E_POINTER);
}

// A plug-and-play document that does not load is written to the log whole before the
// handler says it found no scanner in it.
// The sink's interface is dual: its methods are found by name and called through
// IDispatch as through the table.
TEST_F(Sink, ConnectsThroughItsDispatchInterface) {
    auto sink = MakeSink();
    ASSERT_TRUE(sink);
    UINT count = 0;
    ASSERT_EQ(sink->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    struct Method {
        const char16_t* name;
        DISPID id;
    };
    for (const Method m : {Method{u"BecomeSink", 1}, Method{u"UnBecomeSink", 2}}) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(m.name)};
        DISPID id = -1;
        EXPECT_EQ(sink->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK) << U8(m.name);
        EXPECT_EQ(id, m.id) << U8(m.name);
    }
    VARIANTARG arg;
    VariantInit(&arg);
    arg.vt = VT_DISPATCH;
    arg.pdispVal = service.as<IDispatch>().get();
    DISPPARAMS one{&arg, nullptr, 1, 0};
    EXPECT_EQ(sink->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &one, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(service->SinkCount(), 1u);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    EXPECT_EQ(sink->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(service->SinkCount(), 0u);
}

TEST_F(Sink, MalformedPlugAndPlayDocumentIsLogged) {
    auto sink = MakeSink();
    ASSERT_EQ(sink->BecomeSink(service.get()), S_OK);
    NewMessages();
    const std::u16string text = u"<outArgs><arg-xml><scanners><scanner>";
    EXPECT_EQ(service->Fire(DISPID_PNPEVENT, 1, text), S_OK);
    EXPECT_EQ(NewMessages(),
              (std::vector<std::string>{
                  "Error occurred in parsing xml data. Xml data: " + U8(text),
                  "Failed to get discovery data from PNP Event data.  scnrID: , model: , "
                  "serial: , status"}));
    EXPECT_EQ(sink->UnBecomeSink(), S_OK);
}

// A connection that could not be withdrawn stays known, and is withdrawn by the next try.
TEST_F(Sink, RefusedWithdrawalIsKept) {
    auto sink = MakeSink();
    service->RefuseUnadvise(1);
    ASSERT_EQ(sink->BecomeSink(service.get()), S_OK);
    EXPECT_EQ(sink->UnBecomeSink(), E_FAIL);
    EXPECT_EQ(service->SinkCount(), 1u);
    EXPECT_EQ(sink->UnBecomeSink(), S_OK);
    EXPECT_EQ(service->SinkCount(), 0u);
    // The proxy says so, keeps what it holds, and takes it down at the next try.
    service->RefuseUnadvise(1);
    ASSERT_TRUE(proxy->Initialize());
    EXPECT_FALSE(proxy->UnInitialize());
    EXPECT_EQ(NewMessages(),
              std::vector<std::string>{"Failed to unestablish VellicorEventSink as a sink"});
    EXPECT_EQ(service->SinkCount(), 1u);
    EXPECT_TRUE(proxy->UnInitialize());
    EXPECT_EQ(service->SinkCount(), 0u);
}

TEST_F(Sink, SinkMapTakesThreeEvents) {
    auto sink = MakeSink();
    ASSERT_EQ(sink->BecomeSink(service.get()), S_OK);
    auto& docs = service->Documents();
    const Scanner scanner{3, "M&<1>", "S1"};
    // Barcode events count under the scanner's model and serial number, read as text (in
    // the process's cache, which an earlier run of the case counted in too).
    const std::u16string barcode = docs.Barcode(scanner, 3, "AB");
    const std::u16string key = MakeScannerKey(u"M&<1>", u"S1");
    const int32_t counted = CDecodeCache::GetInstance()->GetTotalDecodes(key);
    EXPECT_EQ(service->Fire(DISPID_BARCODEEVENT, 1, barcode), S_OK);
    EXPECT_EQ(service->Fire(DISPID_BARCODEEVENT, 1, barcode), S_OK);
    EXPECT_EQ(CDecodeCache::GetInstance()->GetTotalDecodes(key), counted + 2);
    EXPECT_EQ(CDecodeCache::GetInstance()->GetLastDecodeData(key), u"AB");
    // The other events, and ids the interface does not have, are answered and do nothing.
    for (DISPID id : {DISPID_IMAGEEVENT, DISPID_VIDEOEVENT, DISPID_COMMANDRESPONSEEVENT,
                      DISPID_IOEVENT, DISPID_SCANNERNOTIFICATIONEVENT, DISPID_BINARYDATAEVENT,
                      DISPID_PARAMETERBARCODE, DISPID(0), DISPID(11)})
        EXPECT_EQ(service->Fire(id, 1, barcode), S_OK) << id;
    EXPECT_EQ(CDecodeCache::GetInstance()->GetTotalDecodes(key), counted + 2);
    // A document that does not load counts nothing; a payload that does not parse is
    // counted under what its parse collected, here the empty key.
    const std::u16string empty = MakeScannerKey(u"", u"");
    const int32_t before = CDecodeCache::GetInstance()->GetTotalDecodes(empty);
    EXPECT_EQ(service->Fire(DISPID_BARCODEEVENT, 1, u"<outArgs><arg-xml>"), S_OK);
    EXPECT_EQ(CDecodeCache::GetInstance()->GetTotalDecodes(empty), before);
    EXPECT_EQ(service->Fire(DISPID_BARCODEEVENT, 1,
                            u"<outArgs><arg-xml><scandata><modelnumber>M9</modelnumber>"
                            u"</arg-xml></outArgs>"),
              S_OK);
    EXPECT_EQ(CDecodeCache::GetInstance()->GetTotalDecodes(empty), before);  // does not load
    EXPECT_EQ(service->Fire(DISPID_BARCODEEVENT, 1, u"<outArgs><arg-xml>text</arg-xml></outArgs>"),
              S_OK);
    EXPECT_EQ(CDecodeCache::GetInstance()->GetTotalDecodes(empty), before + 1);
    EXPECT_EQ(sink->UnBecomeSink(), S_OK);
}

TEST_F(Sink, ArgumentsOfTheWrongKindAreRefusedForTheEventsItTakes) {
    auto sink = MakeSink();
    IDispatch* events = nullptr;
    ASSERT_EQ(sink->QueryInterface(DIID_IVellicorEvents, reinterpret_cast<void**>(&events)), S_OK);
    VARIANTARG args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    args[0].vt = VT_I4;  // the text must come by reference
    args[1].vt = VT_I2;
    DISPPARAMS params{args, nullptr, 2, 0};
    EXPECT_EQ(events->Invoke(DISPID_PNPEVENT, IID_NULL, 0x400, DISPATCH_METHOD, &params, nullptr,
                             nullptr, nullptr),
              DISP_E_TYPEMISMATCH);
    params.cArgs = 1;
    EXPECT_EQ(events->Invoke(DISPID_PNPEVENT, IID_NULL, 0x400, DISPATCH_METHOD, &params, nullptr,
                             nullptr, nullptr),
              DISP_E_BADPARAMCOUNT);
    // An event it does not take is answered whatever its arguments: an IO event's type and
    // byte, an image event's four.
    args[0].vt = VT_UI1;
    params.cArgs = 2;
    EXPECT_EQ(events->Invoke(DISPID_IOEVENT, IID_NULL, 0x400, DISPATCH_METHOD, &params, nullptr,
                             nullptr, nullptr),
              S_OK);
    VARIANTARG four[4];
    for (VARIANTARG& a : four) VariantInit(&a);
    DISPPARAMS image{four, nullptr, 4, 0};
    EXPECT_EQ(events->Invoke(DISPID_IMAGEEVENT, IID_NULL, 0x400, DISPATCH_METHOD, &image, nullptr,
                             nullptr, nullptr),
              S_OK);
    events->Release();
}

// The firmware-update entry of a scanner follows the service's management events.
TEST_F(Sink, FirmwareEventsKeepTheEntry) {
    auto sink = MakeSink();
    ASSERT_EQ(sink->BecomeSink(service.get()), S_OK);
    auto& docs = service->Documents();
    const Scanner scanner{3, "M1", "S1"};
    const std::u16string key = MakeScannerKey(u"M1", u"S1");
    CFwUpdateStatusMap* map = CFwUpdateStatusMap::GetInstance();
    map->Remove(key);  // the map is the process's: an earlier run left its entry
    // Events of a scanner without an entry change nothing.
    service->Fire(DISPID_SCANRMDEVENT, SCANNER_UF_SESS_START,
                  docs.Firmware(scanner, SCANNER_UF_SESS_START, 250, 0, 0));
    EXPECT_EQ(map->GetTotalBlocks(key), -1);
    ASSERT_TRUE(map->TryBeginUpdate(key));
    service->Fire(DISPID_SCANRMDEVENT, SCANNER_UF_SESS_START,
                  docs.Firmware(scanner, SCANNER_UF_SESS_START, 250, 0, 0));
    EXPECT_EQ(map->GetStatus(key), u"Session Started");
    EXPECT_EQ(map->GetTotalBlocks(key), 250);
    service->Fire(DISPID_SCANRMDEVENT, SCANNER_UF_DL_PROGRESS,
                  docs.Firmware(scanner, SCANNER_UF_DL_PROGRESS, 100, 0, 1));
    EXPECT_EQ(map->GetStatus(key), u"Download in Progress");
    EXPECT_EQ(map->GetBlockCount(key), 100);
    EXPECT_TRUE(map->IsUpdateInProgress(key));
    // The scanner goes away during the update: the update can end no more.
    service->Fire(DISPID_PNPEVENT, 1, docs.PnpDirect(scanner, 0));
    EXPECT_FALSE(map->IsUpdateInProgress(key));
    EXPECT_EQ(map->GetStatus(key), u"");
    ASSERT_TRUE(map->TryBeginUpdate(key));
    // An event whose values cannot all be read changes nothing.
    service->Fire(DISPID_SCANRMDEVENT, SCANNER_UF_SESS_END,
                  u"<outArgs><scannerID>3</scannerID><arg-xml><sess_end><modelnumber>M1"
                  u"</modelnumber><serialnumber>S1</serialnumber></sess_end></arg-xml></outArgs>");
    EXPECT_TRUE(map->IsUpdateInProgress(key));
    service->Fire(DISPID_SCANRMDEVENT, SCANNER_UF_SESS_END,
                  docs.Firmware(scanner, SCANNER_UF_SESS_END, 0, 501, 0));
    EXPECT_EQ(map->GetStatus(key), u"Session Failed");
    EXPECT_FALSE(map->IsUpdateInProgress(key));
    EXPECT_EQ(sink->UnBecomeSink(), S_OK);
}

}  // namespace
