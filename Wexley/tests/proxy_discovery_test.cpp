// Discovery of the service's scanners and the scanner-id map: the service's own scanner
// lists (a cradle with cordless scanners, a root without a model), a cut-off reply,
// incomplete scanners, the supported-attribute cache, and the plug-and-play events that
// keep the ids current.
#include <algorithm>

#include "ScannerKey.h"
#include "opcodes.h"
#include "proxy_test_support.h"
#include "status_codes.h"

namespace {

using namespace wexley_test;
using Strings = std::vector<std::string>;

_bstr_t B8(const char* text) {
    return _bstr_t(std::u16string_view(plat::to_utf16(text)));
}

class Discovery : public ProxyTest {
protected:
    void SetUp() override {
        ProxyTest::SetUp();
        Connect();
        NewMessages();
    }
    // The id the map holds for the scanner, or "none".
    std::string Id(const char* serial, const char* model) {
        _bstr_t id;
        return proxy->GetScannerID(B8(serial), B8(model), id) ? U8(id.view()) : "none";
    }
    std::vector<std::string> Keys(const MOFPropertiesMap& map) {
        std::vector<std::string> keys;
        for (const auto& [key, record] : map)
            keys.push_back(U8(record.PartNumber) + "/" + U8(record.SerialNumber));
        return keys;
    }
};

TEST_F(Discovery, CradleWithCordlessScanners) {
    AddScanner({1, "CR1", "C1", true, true, {{2, "M2", "S2"}, {3, "M2", "S3"}}});
    AddScanner({4, "M4", "S4"});
    MOFPropertiesMap map;
    EXPECT_TRUE(proxy->DiscoverDevices(&map));
    EXPECT_EQ(Keys(map), (Strings{"CR1/C1", "M2/S2", "M2/S3", "M4/S4"}));
    EXPECT_EQ(Id("C1", "CR1"), "1");
    EXPECT_EQ(Id("S2", "M2"), "2");
    EXPECT_EQ(Id("S3", "M2"), "3");
    EXPECT_EQ(Id("S4", "M4"), "4");
    // The id array is 32-bit, with room for 255 scanners.
    const auto calls = service->Calls();
    const auto list = std::find_if(calls.begin(), calls.end(),
                                   [](const Call& c) { return c.method == "GetScanners"; });
    ASSERT_NE(list, calls.end());
    EXPECT_EQ(list->arrayType, VT_I4);
    EXPECT_EQ(list->arraySize, 255u);
    // One read of all attributes per model, one property read per scanner.
    EXPECT_EQ(service->CountOf("ExecCommand", RSM_ATTR_GETALL), 3u);
    EXPECT_EQ(service->CountOf("ExecCommand", RSM_ATTR_GET), 4u);
    const SupportedAttribMap* set = proxy->GetSupportedAttribs(_bstr_t(u"M2"));
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->size(), SupportedNumbers().size());
    EXPECT_EQ(set->count(535), 1u);
    EXPECT_EQ(set->count(536), 0u);
    EXPECT_EQ(proxy->GetSupportedAttribs(_bstr_t(u"m2")), nullptr);  // case counts
    // The record holds what the scanner answered.
    const MOFProperties& r = map.at(MakeScannerKey(u"M2", u"S3"));
    EXPECT_EQ(r.DateOfManufacture, u"01JAN20");
    EXPECT_EQ(r.CombinedFirmwareVersion, u"CF1");
    EXPECT_EQ(r.UPCA, 1);
    EXPECT_EQ(r.UPCE, 0);
    EXPECT_EQ(r.BeeperFreq, 2);
    EXPECT_EQ(r.InCradle, 0);
    EXPECT_EQ(r.Code39, -1);  // not answered
    EXPECT_TRUE(NewMessages().empty());
    // A scanner of a known model costs one property read.
    EXPECT_TRUE(proxy->DiscoverDevices(&map));
    EXPECT_EQ(service->CountOf("ExecCommand", RSM_ATTR_GETALL), 3u);
    EXPECT_EQ(service->CountOf("ExecCommand", RSM_ATTR_GET), 8u);
}

TEST_F(Discovery, RootWithoutModelIsLeftOut) {
    AddScanner({5, "M5", "S5", false, false});
    AddScanner({6, "M6", "S6"});
    MOFPropertiesMap map;
    EXPECT_TRUE(proxy->DiscoverDevices(&map));
    EXPECT_EQ(Keys(map), Strings{"M6/S6"});
    EXPECT_EQ(NewMessages(), Strings{"Required scanner identification information missing for "
                                     "scanner with id 5 serial: S5 model: "});
    EXPECT_EQ(Id("S6", "M6"), "6");
    EXPECT_EQ(Id("S5", "M5"), "none");
}

TEST_F(Discovery, CutOffReply) {
    AddScanner({1, "M1", "S1"});
    AddScanner({2, "M2", "S2"});
    std::vector<int32_t> ids;
    const std::u16string whole = service->Documents().ScannerList(scanners, &ids);
    const std::size_t cut = whole.find(u"<scannerID>2");
    ASSERT_NE(cut, std::u16string::npos);
    service->Script("GetScanners", 0, {S_OK, 0, whole.substr(0, cut + 8)});
    MOFPropertiesMap map;
    EXPECT_FALSE(proxy->DiscoverDevices(&map));
    const auto lines = NewMessages();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Fatal Error in xml: line = ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "ISAXXMLReader parse failed");
    EXPECT_EQ(Keys(map), Strings{"M1/S1"});
    EXPECT_EQ(Id("S1", "M1"), "1");
    EXPECT_EQ(Id("S2", "M2"), "none");
}

TEST_F(Discovery, EmptyListAndClosedSession) {
    MOFPropertiesMap map;
    EXPECT_TRUE(proxy->DiscoverDevices(&map));
    EXPECT_TRUE(map.empty());
    EXPECT_TRUE(service->Commands().size() == 1);  // the registration only
    ASSERT_TRUE(proxy->CloseLogicalDevice());
    NewMessages();
    EXPECT_FALSE(proxy->DiscoverDevices(&map));
    EXPECT_EQ(NewMessages(), Strings{"GetScanners Failed. Status = 202"});
    service->Script("GetScanners", 0, {RPC_E_TIMEOUT, -1});
    EXPECT_FALSE(proxy->DiscoverDevices(&map));
    EXPECT_EQ(NewMessages(), Strings{"GetScanners Failed. Status = -1"});
}

// A scanner never takes a value of the one before it.
TEST_F(Discovery, IncompleteScannersTakeNothingFromEachOther) {
    AddScanner({1, "M1", "S1"});  // answers every read
    service->Script("GetScanners", 0,
                    {S_OK, 0,
                     u"<scanners><scanner><scannerID>1</scannerID><serialnumber>S1</serialnumber>"
                     u"</scanner><scanner><scannerID>2</scannerID><modelnumber>M1</modelnumber>"
                     u"</scanner><scanner><serialnumber>S1</serialnumber><modelnumber>M1"
                     u"</modelnumber></scanner></scanners>"});
    MOFPropertiesMap map;
    EXPECT_TRUE(proxy->DiscoverDevices(&map));
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(NewMessages(),
              (Strings{"Required scanner identification information missing for scanner with id "
                       "1 serial: S1 model: ",
                       "Required scanner identification information missing for scanner with id "
                       "2 serial:  model: M1"}));
    EXPECT_EQ(service->Commands().size(), 1u);  // no read for any of them
}

// A scanner whose read does not carry its model and serial number is kept under the names
// of the list.
TEST_F(Discovery, RecordWithoutKeysTakesThemFromTheList) {
    AddScanner({1, "M1", "S1"});
    service->SetScannerData(1, {SupportedNumbers(), {{535, 'S', u"01JAN20"}}});
    MOFPropertiesMap map;
    EXPECT_TRUE(proxy->DiscoverDevices(&map));
    ASSERT_EQ(Keys(map), Strings{"M1/S1"});
    EXPECT_EQ(map.begin()->second.DateOfManufacture, u"01JAN20");
}

TEST_F(Discovery, UnreadableScannerKeepsItsIdOnly) {
    AddScanner({1, "M1", "S1"});
    for (int i = 0; i < 2; ++i)
        service->Script("ExecCommand", RSM_ATTR_GETALL, {S_FALSE, ERROR_COMMAND_FAILED});
    MOFPropertiesMap map;
    EXPECT_TRUE(proxy->DiscoverDevices(&map));
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(Id("S1", "M1"), "1");
    EXPECT_EQ(proxy->GetSupportedAttribs(_bstr_t(u"M1")), nullptr);
    // The next discovery reads the model's attributes again.
    EXPECT_TRUE(proxy->DiscoverDevices(&map));
    EXPECT_EQ(Keys(map), Strings{"M1/S1"});
    EXPECT_EQ(service->CountOf("ExecCommand", RSM_ATTR_GETALL), 3u);
}

TEST_F(Discovery, SameScannerTwiceKeepsTheLaterId) {
    AddScanner({1, "M1", "S1"});
    AddScanner({2, "M1", "S1"});
    MOFPropertiesMap map;
    EXPECT_TRUE(proxy->DiscoverDevices(&map));
    EXPECT_EQ(Keys(map), Strings{"M1/S1"});
    EXPECT_EQ(Id("S1", "M1"), "2");
    EXPECT_EQ(service->CountOf("ExecCommand", RSM_ATTR_GETALL), 1u);
}

// Escaped text in the service's documents reads as the text it stands for.
TEST_F(Discovery, EscapedNamesReadAsText) {
    AddScanner({1, "M&<1>", "S'\"1"});
    MOFPropertiesMap map;
    EXPECT_TRUE(proxy->DiscoverDevices(&map));
    EXPECT_EQ(Keys(map), Strings{"M&<1>/S'\"1"});
    EXPECT_EQ(Id("S'\"1", "M&<1>"), "1");
}

TEST_F(Discovery, LookupDiscoversOnlyWhileTheMapIsEmpty) {
    EXPECT_EQ(Id("S1", "M1"), "none");
    EXPECT_EQ(Id("S1", "M1"), "none");
    EXPECT_EQ(service->CountOf("GetScanners"), 2u);  // nothing known: every lookup asks
    AddScanner({1, "M1", "S1"});
    EXPECT_EQ(Id("S1", "M1"), "1");
    EXPECT_EQ(Id("S1", "M1"), "1");
    EXPECT_EQ(Id("S9", "M9"), "none");
    EXPECT_EQ(service->CountOf("GetScanners"), 3u);
}

TEST_F(Discovery, ListLineFollowsLevel) {
    AddScanner({1, "M1", "S1"});
    MOFPropertiesMap map;
    Settings({{u"level", 6}});
    EXPECT_TRUE(proxy->DiscoverDevices(&map));
    EXPECT_TRUE(NewMessages().empty());
    Settings({{u"level", 7}});
    EXPECT_TRUE(proxy->DiscoverDevices(&map));
    const auto lines = NewMessages();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("GetScanners returned: \r\n<?xml", 0), 0u) << lines[0];
}

// Plug-and-play events keep the ids current without a discovery.
TEST_F(Discovery, PlugAndPlayEvents) {
    AddScanner({1, "M1", "S1"});
    EXPECT_EQ(Id("S1", "M1"), "1");
    auto& docs = service->Documents();
    const Scanner arrived{8, "M8", "S8"};
    EXPECT_EQ(service->Fire(DISPID_PNPEVENT, 0, docs.PnpDirect(arrived, 1)), S_OK);
    EXPECT_EQ(Id("S8", "M8"), "8");
    // It leaves, and comes back under another id.
    EXPECT_EQ(service->Fire(DISPID_PNPEVENT, 1, docs.PnpDirect(arrived, 0)), S_OK);
    EXPECT_EQ(Id("S8", "M8"), "none");
    EXPECT_EQ(service->Fire(DISPID_PNPEVENT, 0, docs.PnpDirect({9, "M8", "S8"}, 1)), S_OK);
    EXPECT_EQ(Id("S8", "M8"), "9");
    // A cradle with its cordless scanners, and a scanner two cradles down.
    const Scanner cradle{20, "CR", "C20", true, true, {{21, "M2", "S21"}, {22, "M2", "S22"}}};
    service->Fire(DISPID_PNPEVENT, 0, docs.PnpCradleWithCascaded(cradle, 1));
    EXPECT_EQ(Id("C20", "CR"), "20");
    EXPECT_EQ(Id("S21", "M2"), "21");
    EXPECT_EQ(Id("S22", "M2"), "22");
    service->Fire(
        DISPID_PNPEVENT, 0,
        docs.PnpCascadedOnly({{30, "CR", "C30"}, {31, "CR", "C31"}}, {32, "M3", "S32"}, 1));
    EXPECT_EQ(Id("S32", "M3"), "32");
    EXPECT_EQ(Id("C31", "CR"), "none");  // the cradles on the way are not reported
    service->Fire(
        DISPID_PNPEVENT, 1,
        docs.PnpCascadedOnly({{30, "CR", "C30"}, {31, "CR", "C31"}}, {32, "M3", "S32"}, 0));
    EXPECT_EQ(Id("S32", "M3"), "none");
    EXPECT_EQ(service->CountOf("GetScanners"), 1u);
    // Events the provider does not take are answered and change nothing.
    for (DISPID other : {DISPID_IMAGEEVENT, DISPID_COMMANDRESPONSEEVENT, DISPID_IOEVENT, 0, 11})
        EXPECT_EQ(service->Fire(other, 0, docs.PnpDirect({40, "M4", "S4"}, 1)), S_OK);
    EXPECT_EQ(Id("S4", "M4"), "none");
    EXPECT_TRUE(NewMessages().empty());
}

}  // namespace
