// The whole path with the table-top transport: the real Vellicor program with Tamsin.so
// and Quenby.so beside it, a table-top scanner and a hand-held one played by vxsim
// programs at once, and this process as a client through COM. Both are listed with their
// host types, decodes of both arrive with their bytes and code types (the table-top
// digits fixed up), attributes of both are read and written, unplugging and plugging the
// table-top scanner give the plug-and-play events, and cordless scanners joining
// table-top cradles of either management version are announced as table-top scanners.
#include <algorithm>
#include <string>
#include <vector>

#include "scanner_session.h"

namespace {

using namespace sesstest;

// The two scanners' serial and model numbers.
struct Identity {
    const char* serial;
    const char* model;
};
constexpr Identity kTableTop{"TT-E2E", "TT-E2E-MODEL"};
constexpr Identity kHandheld{"HH-E2E", "HH-E2E-MODEL"};

// The host type (the type attribute) of the scanner element holding serial; empty when
// there is none.
std::string TypeOf(const std::string& xml, const std::string& serial) {
    const std::size_t at = xml.find("<serialnumber>" + serial + "</serialnumber>");
    if (at == std::string::npos) return {};
    const std::string open = "<scanner type=\"";
    const std::size_t element = xml.rfind(open, at);
    if (element == std::string::npos) return {};
    const std::size_t start = element + open.size();
    return xml.substr(start, xml.find('"', start) - start);
}

class TamsinEndToEnd : public ScannerSession {
protected:
    std::vector<std::vector<std::string>> Devices() const override {
        return {{"tabletop", "--serial", kTableTop.serial, "--model", kTableTop.model},
                {"ibm-handheld", "--serial", kHandheld.serial, "--model", kHandheld.model}};
    }
    vxtest::Child& TableTop() { return Sim(0); }
    vxtest::Child& Handheld() { return Sim(1); }

    // The attributes' values as the scanner with serial reports them.
    std::vector<std::string> Read(const std::string& serial, const std::string& numbers) {
        const Result r = Exec(
            m_client, 5001,
            Request(Id(serial), "<arg-xml><attrib_list>" + numbers + "</attrib_list></arg-xml>"));
        EXPECT_EQ(r.hr, S_OK) << serial;
        EXPECT_EQ(r.status, 0) << serial << "\n" << r.xml;
        return Elements(r.xml, "value");
    }
};

TEST_F(TamsinEndToEnd, BothScannersAreListedWithTheirHostTypes) {
    ASSERT_EQ(m_ids.size(), 2u) << m_listed;
    EXPECT_EQ(TypeOf(m_listed, kTableTop.serial), "USBIBMTT") << m_listed;
    EXPECT_EQ(TypeOf(m_listed, kHandheld.serial), "USBIBMHID") << m_listed;
    EXPECT_NE(Id(kTableTop.serial), Id(kHandheld.serial));
    const Scanners listed = GetScanners(m_client);
    EXPECT_EQ(listed.count, 2);
    for (const char* serial : {kTableTop.serial, kHandheld.serial}) {
        EXPECT_NE(std::find(listed.ids.begin(), listed.ids.end(), Id(serial)), listed.ids.end())
            << serial;
    }
    EXPECT_EQ(Elements(m_listed, "modelnumber").size(), 2u) << m_listed;
    EXPECT_NE(m_listed.find("<modelnumber>" + std::string(kTableTop.model) + "</modelnumber>"),
              std::string::npos)
        << m_listed;
}

// The table-top scanner sends the digits of some code types as 0x00 to 0x09; the client
// gets them as characters. The hand-held scanner's bytes arrive as they are.
TEST_F(TamsinEndToEnd, DecodesOfBothArriveWithTheirBytesAndCodeTypes) {
    ExpectDecodes({
        {&TableTop(), "scan 0x08 hex:01 02 41", kTableTop.serial, "12A", "8"},
        {&TableTop(), "scan 0x03 hex:01 02 41", kTableTop.serial, "\x01\x02\x41", "3"},
        {&TableTop(), "scan 3 table top", kTableTop.serial, "table top", "3"},
        {&Handheld(), "scan 0x08 hex:01 02 41", kHandheld.serial, "\x01\x02\x41", "8"},
        {&Handheld(), "scan 3 hand held", kHandheld.serial, "hand held", "3"},
    });
}

TEST_F(TamsinEndToEnd, AttributesOfBothAreReadAndWritten) {
    const struct {
        Identity scanner;
        const char* value;
    } cases[] = {{kTableTop, "12"}, {kHandheld, "21"}};
    for (const auto& c : cases) {
        const std::string serial = c.scanner.serial;
        SCOPED_TRACE(serial);
        EXPECT_EQ(Read(serial, "533,534,140"),
                  (std::vector<std::string>{c.scanner.model, serial, "1"}));
        const Result set =
            Exec(m_client, 5004,
                 Request(Id(serial), std::string("<arg-xml><attrib_list><attribute><id>140</id>"
                                                 "<datatype>B</datatype><value>") +
                                         c.value + "</value></attribute></attrib_list></arg-xml>"));
        EXPECT_EQ(set.status, 0) << set.xml;
    }
    // Each write reached its own scanner only.
    for (const auto& c : cases)
        EXPECT_EQ(Read(c.scanner.serial, "140"), std::vector<std::string>{c.value});
}

TEST_F(TamsinEndToEnd, UnplugAndPlugOfTheTableTopScannerGiveDetachAndAttach) {
    const int id = Id(kTableTop.serial);
    ASSERT_TRUE(TableTop().write("unplug\n"));
    std::vector<Event> events = PnpEvents(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, 1) << events[0].xml;
    EXPECT_EQ(Element(events[0].xml, "scannerID"), std::to_string(id)) << events[0].xml;
    EXPECT_EQ(TypeOf(events[0].xml, kTableTop.serial), "USBIBMTT") << events[0].xml;
    const Scanners without = GetScanners(m_client);
    EXPECT_EQ(without.ids, std::vector<LONG>{Id(kHandheld.serial)}) << without.xml;

    ASSERT_TRUE(TableTop().write("plug\n"));
    events = PnpEvents(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].type, 0) << events[1].xml;
    EXPECT_EQ(TypeOf(events[1].xml, kTableTop.serial), "USBIBMTT") << events[1].xml;
    ASSERT_NO_FATAL_FAILURE(ReadList());
    EXPECT_EQ(Id(kTableTop.serial), id) << m_listed;  // a scanner seen before keeps its id
    EXPECT_EQ(Read(kTableTop.serial, "533"), std::vector<std::string>{kTableTop.model});
    ASSERT_TRUE(TableTop().write("scan 0x08 hex:07\n"));
    const std::vector<Event> decodes = BarcodesOf(kTableTop.serial, 1);
    ASSERT_EQ(decodes.size(), 1u);
    EXPECT_EQ(Element(decodes[0].xml, "datalabel"), HexLabel("7")) << decodes[0].xml;
}

// Table-top cradles of management versions 2.0 and 3.0 (whose topology changes come as
// labels) with the service asking for events.
class TamsinCradlesEndToEnd : public ScannerSession {
protected:
    std::vector<std::vector<std::string>> Devices() const override {
        return {{"tabletop-cradle", "--serial", "TC-R2", "--cordless", "1", "--rsm", "2"},
                {"tabletop-cradle", "--serial", "TC-R3", "--cordless", "1", "--rsm", "3"}};
    }
    bool UnsolicitedEvents() const override { return true; }
};

TEST_F(TamsinCradlesEndToEnd, CordlessScannersJoiningAreAnnouncedAsTableTopScanners) {
    for (const char* serial : {"TC-R2", "TC-R2-C0", "TC-R3", "TC-R3-C0"})
        EXPECT_EQ(TypeOf(m_listed, serial), "USBIBMTT") << serial << "\n" << m_listed;
    std::size_t seen = 0;
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string cradle = i == 0 ? "TC-R2" : "TC-R3";
        const std::string joined = cradle + "-N";
        SCOPED_TRACE(cradle);
        ASSERT_TRUE(Sim(i).write("join 4 " + joined + "\n"));
        std::vector<Event> events = PnpEvents(++seen);
        ASSERT_EQ(events.size(), seen);
        const Event& attach = events.back();
        EXPECT_EQ(attach.type, 0) << attach.xml;
        EXPECT_EQ(TypeOf(attach.xml, joined), "USBIBMTT") << attach.xml;
        EXPECT_EQ(TypeOf(attach.xml, cradle), "USBIBMTT") << attach.xml;
        EXPECT_LT(attach.xml.find("<serialnumber>" + cradle + "</serialnumber>"),
                  attach.xml.find("<serialnumber>" + joined + "</serialnumber>"));

        // It is a scanner of the service now: its attributes are read through the cradle.
        ASSERT_NO_FATAL_FAILURE(ReadList());
        ASSERT_NE(Id(joined), -1) << m_listed;
        const Result model =
            Exec(m_client, 5001,
                 Request(Id(joined), "<arg-xml><attrib_list>534</attrib_list></arg-xml>"));
        ASSERT_EQ(model.status, 0) << model.xml;
        EXPECT_EQ(Elements(model.xml, "value"), std::vector<std::string>{joined}) << model.xml;

        ASSERT_TRUE(Sim(i).write("leave 4\n"));
        events = PnpEvents(++seen);
        ASSERT_EQ(events.size(), seen);
        EXPECT_EQ(events.back().type, 1) << events.back().xml;
        EXPECT_EQ(TypeOf(events.back().xml, joined), "USBIBMTT") << events.back().xml;
    }
}

}  // namespace
