// Reading a typical attribute-setting request, and building a barcode event's text.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "Device.h"
#include "EventHandler.h"
#include "EventHandlerXml.h"
#include "opcodes.h"
#include "platform/base.h"
#include "platform/kernel.h"
#include "platform/oleauto.h"
#include "platform/text.h"

namespace {

struct BenchHub : CEventHandlerXml {};

// RSM_ATTR_SET with 50 attributes of the usual kinds.
std::u16string AttributeSetRequest() {
    static const char* const kTypes[] = {"B", "W", "D", "F", "S", "A", "I", "L", "X", "C"};
    static const char* const kValues[] = {
        "1",   "1000",   "123456", "True", "Code 128 label", "0x01 0x02 0x0A 0xFF",
        "-12", "-70000", "200",    "7"};
    std::string xml = "<inArgs><scannerID>1</scannerID><cmdArgs><arg-xml><attrib_list>";
    for (int i = 0; i < 50; ++i) {
        xml += "<attribute><id>" + std::to_string(100 + i) + "</id><datatype>" + kTypes[i % 10] +
               "</datatype><value>" + kValues[i % 10] + "</value></attribute>";
    }
    xml += "</attrib_list></arg-xml></cmdArgs></inArgs>";
    return plat::to_utf16(xml);
}

void BM_ParseAttributeSetRequest(benchmark::State& state) {
    BenchHub hub;
    BSTR text = plat::alloc_bstr(AttributeSetRequest());
    auto request = std::make_unique<CommandRequest>();
    for (auto _ : state) {
        std::memset(request.get(), 0, sizeof *request);
        request->nOpcode = RSM_ATTR_SET;
        int32_t listCount = 0;
        int32_t status = hub.ParseInXml(text, request.get(), &listCount);
        if (status != 0 || request->nItemCount != 50) state.SkipWithError("request not read");
        for (int i = 0; i < request->nItemCount; ++i)
            VariantClear(&request->ArgEntries()[i].vValue);
        GlobalFree(request->pArgList);
    }
    SysFreeString(text);
}
BENCHMARK(BM_ParseAttributeSetRequest);

struct NoScript final : IXmlClient {
    int IsScannerTypeExcluded(const std::string&, uint8_t) override { return 0; }
    int GetCascadScanners(Device*) override { return 0; }
    const GUID* GetFormattingGuid() const override { return nullptr; }
};

void BM_BarcodeEventText(benchmark::State& state) {
    CEventHandler hub(plat::machine_path("bench").string());
    Device device;
    device.SetHostType("USBIBMHID");
    device.m_wScannerID = 1;
    device.SetSerialNumber("S/N 12345678");
    device.SetModelNumber("MODEL-1234");
    device.SetGUID("0123456789ABCDEF0123456789ABCDEF");
    auto record = std::make_unique<DecodeDataRecord>();
    std::memset(record.get(), 0, sizeof *record);
    record->wCodeType = 3;
    record->nDataLength = 100;
    record->nRawLength = 102;
    for (int i = 0; i < 100; ++i) record->Data[i] = static_cast<uint8_t>('0' + i % 10);
    std::memcpy(record->RawData + 1, record->Data, 100);
    NoScript client;
    std::u16string text;
    for (auto _ : state) {
        hub.CreateOutXml_BarcodeEvent(record.get(), &client, &device, text);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_BarcodeEventText);

}  // namespace
