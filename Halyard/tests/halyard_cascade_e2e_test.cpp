// The whole path of a cascade behind a Bluetooth cradle: the real Vellicor program with
// Halyard.so beside it and its unsolicited-events setting on, a Bluetooth SSI cradle with
// cordless scanners played by vxsim, and this process as a client through COM. The
// cradle is listed with its cordless scanner, the cordless scanner's barcode arrives as
// its own, its attributes are read through the cradle's tunnel, and a scanner that joins
// or leaves gives its PnP event. A firmware update addressed to a cordless scanner runs
// to the end with its progress.
#include <memory>

#include "halyard_e2e_support.h"
#include "notification.h"

namespace {

using namespace halyarde2e;

constexpr const char* kCradle = "C1234567890";
constexpr const char* kCordless1 = "CS-E2E-1";
constexpr const char* kCordless2 = "CS-E2E-2";

// The scanner id the document gives the scanner of a serial number, or -1.
int IdOf(const std::string& xml, const std::string& serial) {
    const std::size_t at = xml.find("<serialnumber>" + serial + "</serialnumber>");
    if (at == std::string::npos) return -1;
    const std::size_t id = xml.rfind("<scannerID>", at);
    if (id == std::string::npos) return -1;
    return std::stoi(xml.substr(id + 11));
}

class HalyardCascadeEndToEnd : public HalyardSession {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        if (HasFatalFailure()) return;
        EnableUnsolicitedEvents();  // before the service starts
        StartSimulator({"ssi-bt-cradle"});
        if (HasFatalFailure()) return;
        // In its slot before the cradle connects: read with the cradle's cascade.
        ASSERT_TRUE(m_sim->write("join 1 " + std::string(kCordless1) + "\n"));
        OpenAndList(2);
    }
};

TEST_F(HalyardCascadeEndToEnd, TheCascadeIsListedAndTheCordlessScannersBarcodeArrives) {
    EXPECT_EQ(Elements(m_listed, "serialnumber"), (std::vector<std::string>{kCradle, kCordless1}))
        << m_listed;
    EXPECT_NE(m_listed.find("type=\"SSI_BT\""), std::string::npos) << m_listed;
    const int cordless = IdOf(m_listed, kCordless1);
    ASSERT_GT(cordless, 0) << m_listed;

    ASSERT_TRUE(m_sim->write("cscan 1 3 from the cordless one\n"));
    auto barcode = [](const Event& e) { return e.id == DISPID_BARCODEEVENT; };
    ASSERT_TRUE(m_sink->WaitFor(1, barcode));
    const Event decode = m_sink->Events(DISPID_BARCODEEVENT)[0];
    EXPECT_EQ(Element(decode.xml, "serialnumber"), kCordless1) << decode.xml;
    EXPECT_EQ(Element(decode.xml, "scannerID"), std::to_string(cordless)) << decode.xml;
    EXPECT_EQ(Element(decode.xml, "datatype"), "3") << decode.xml;

    // Its attributes come through the cradle's tunnel.
    const Result r = Exec(m_client, 5001,
                          Request(cordless,
                                  "<arg-xml><attrib_list>533,534</attrib_list>"
                                  "</arg-xml>"));
    ASSERT_EQ(r.status, 0) << r.xml;
    EXPECT_EQ(Elements(r.xml, "value"), (std::vector<std::string>{"CS-BT-1", kCordless1})) << r.xml;
}

TEST_F(HalyardCascadeEndToEnd, ScannersJoiningAndLeavingGiveTheirPnPEvents) {
    const std::size_t before = m_sink->Events(DISPID_PNPEVENT).size();
    ASSERT_TRUE(m_sim->write("join 2 " + std::string(kCordless2) + "\n"));
    std::vector<Event> events = PnpEvents(before + 1);
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events[before].type, 0) << events[before].xml;
    EXPECT_NE(events[before].xml.find("<serialnumber>" + std::string(kCordless2) + "<"),
              std::string::npos)
        << events[before].xml;
    Scanners listed = GetScanners(m_client);
    EXPECT_EQ(listed.count, 3) << listed.xml;
    EXPECT_GT(IdOf(listed.xml, kCordless2), 0) << listed.xml;

    ASSERT_TRUE(m_sim->write("leave 1\n"));
    events = PnpEvents(before + 2);
    ASSERT_EQ(events.size(), before + 2);
    EXPECT_EQ(events[before + 1].type, 1) << events[before + 1].xml;
    EXPECT_NE(events[before + 1].xml.find("<serialnumber>" + std::string(kCordless1) + "<"),
              std::string::npos)
        << events[before + 1].xml;
    listed = GetScanners(m_client);
    EXPECT_EQ(listed.count, 2) << listed.xml;
    EXPECT_EQ(IdOf(listed.xml, kCordless1), -1) << listed.xml;
}

TEST_F(HalyardCascadeEndToEnd, FirmwareUpdateOfACordlessScannerRunsToTheEnd) {
    // Firmware events are management events.
    ASSERT_EQ(Register(m_client, {1, 2, 4, 8, 16, 32}).status, 0);
    const int cordless = IdOf(m_listed, kCordless1);
    ASSERT_GT(cordless, 0) << m_listed;
    const std::string dat = (plat::machine_path("e2e-fw") / "cordless.dat").string();
    ASSERT_EQ(vxtest::run(vxtest::program(Exe("vxsim"), {"make-dat", dat, "60"})).code, 0);
    const Result r =
        Exec(m_client, 5016, Request(cordless, "<arg-string>" + dat + "</arg-string>"));
    ASSERT_EQ(r.status, 0) << r.xml;
    auto ended = [](const Event& e) {
        return e.id == DISPID_SCANRMDEVENT &&
               (e.type == SCANNER_UF_SESS_END || e.type == SCANNER_UF_DL_ERROR);
    };
    ASSERT_TRUE(m_sink->WaitFor(1, ended));
    std::vector<LONG> types;
    for (const Event& e : m_sink->Events(DISPID_SCANRMDEVENT)) types.push_back(e.type);
    ASSERT_GE(types.size(), 5u);
    EXPECT_EQ(types[0], SCANNER_UF_SESS_START);
    EXPECT_EQ(types[1], SCANNER_UF_DL_START);
    for (std::size_t i = 2; i + 2 < types.size(); ++i) EXPECT_EQ(types[i], SCANNER_UF_DL_PROGRESS);
    EXPECT_EQ(types[types.size() - 2], SCANNER_UF_DL_END);
    EXPECT_EQ(types.back(), SCANNER_UF_SESS_END);
}

// The cradle's link drops and comes back: the cradle and its cordless scanner leave, come
// back under the scanner ids they had, and the cordless scanner's barcode names its id.
TEST_F(HalyardCascadeEndToEnd, TheCradleAndItsCordlessScannerKeepTheirIdsWhenTheLinkComesBack) {
    const int cradle = IdOf(m_listed, kCradle);
    const int cordless = IdOf(m_listed, kCordless1);
    ASSERT_GT(cradle, 0) << m_listed;
    ASSERT_GT(cordless, 0) << m_listed;
    ASSERT_NE(cradle, cordless);
    auto pnp = [](const Event& e) { return e.id == DISPID_PNPEVENT; };
    const std::size_t before = m_sink->CountOf(pnp);

    ASSERT_TRUE(m_sim->write("unplug\n"));
    auto gone = [&] { return GetScanners(m_client).count == 0; };
    for (std::size_t n = before + 1; !gone(); ++n) ASSERT_TRUE(m_sink->WaitFor(n, pnp));
    ASSERT_TRUE(m_sim->write("plug\n"));
    Scanners again = GetScanners(m_client);
    for (std::size_t n = m_sink->CountOf(pnp) + 1; again.count != 2; ++n) {
        ASSERT_TRUE(m_sink->WaitFor(n, pnp)) << again.xml;
        again = GetScanners(m_client);
    }
    EXPECT_EQ(IdOf(again.xml, kCradle), cradle) << again.xml;
    EXPECT_EQ(IdOf(again.xml, kCordless1), cordless) << again.xml;

    ASSERT_TRUE(m_sim->write("cscan 1 3 after the link came back\n"));
    auto barcode = [](const Event& e) { return e.id == DISPID_BARCODEEVENT; };
    ASSERT_TRUE(m_sink->WaitFor(1, barcode));
    const Event decode = m_sink->Events(DISPID_BARCODEEVENT)[0];
    EXPECT_EQ(Element(decode.xml, "serialnumber"), kCordless1) << decode.xml;
    EXPECT_EQ(Element(decode.xml, "scannerID"), std::to_string(cordless)) << decode.xml;
}

}  // namespace
