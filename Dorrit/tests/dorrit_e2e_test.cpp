// The whole path: the real Vellicor program with Dorrit.so and Quenby.so beside it, a
// scanner in HID keyboard mode played by vxsim, and this process as a client through COM.
// The scanner is listed with the identity of its asset strings, GET_EX_ASSET_INFO returns
// them, unplugging and plugging it give the plug-and-play events, and a host-mode switch
// to IBM hand-held mode makes it leave and come back managed by Quenby, whose decodes then
// reach the client.
#include <memory>

#include "session_test_support.h"

namespace {

using namespace sesstest;

constexpr const char* kSerial = "VXE2E0001";
constexpr const char* kModel = "KB-E2E-MODEL";
constexpr const char* kFirmware = "PAAAKS42-001-R07";
constexpr const char* kDoM = "06Jun25";

class DorritEndToEnd : public SessionTest {
protected:
    void SetUp() override {
        // The scanner is on the bus before the service starts: its start-up finds it.
        vxtest::Spawn spawn =
            vxtest::program(Exe("vxsim"), {"hidkb", "--serial", kSerial, "--model", kModel,
                                           "--firmware", kFirmware, "--dom", kDoM});
        spawn.pipe_in = spawn.pipe_out = spawn.pipe_err = true;
        m_sim = std::make_unique<vxtest::Child>(spawn);
        ASSERT_TRUE(m_sim->started());
        ASSERT_TRUE(m_sim->read_until("ready", kBound));
        SessionTest::SetUp();
        if (HasFatalFailure()) return;
        m_client = OpenClient();
        ASSERT_NE(m_client, nullptr);
        ASSERT_NE(Advise(m_client, m_sink.get()), 0u);
        ASSERT_EQ(Register(m_client, {1, 16}).status, 0);
        const Scanners listed = GetScanners(m_client);
        ASSERT_EQ(listed.status, 0);
        ASSERT_EQ(listed.count, 1) << listed.xml;
        m_listed = listed.xml;
        m_id = std::stoi(Element(m_listed, "scannerID"));
    }

    void TearDown() override {
        SessionTest::TearDown();
        if (m_sim) {
            m_sim->write("quit\n");
            EXPECT_EQ(m_sim->wait(), 0);
        }
    }

    std::vector<Event> PnpEvents(std::size_t count) {
        auto pnp = [](const Event& e) { return e.id == DISPID_PNPEVENT; };
        EXPECT_TRUE(m_sink->WaitFor(count, pnp));
        return m_sink->Events(DISPID_PNPEVENT);
    }

    std::unique_ptr<vxtest::Child> m_sim;
    IVellicor* m_client = nullptr;
    ComPtr<EventSink> m_sink = plat::com::make<EventSink>();
    std::string m_listed;
    int m_id = -1;
};

TEST_F(DorritEndToEnd, TheScannerIsListedWithItsAssetIdentity) {
    EXPECT_NE(m_listed.find("type=\"USBHIDKB\""), std::string::npos) << m_listed;
    EXPECT_EQ(Element(m_listed, "serialnumber"), kSerial) << m_listed;
    EXPECT_EQ(Element(m_listed, "GUID"), kSerial) << m_listed;
    EXPECT_EQ(Element(m_listed, "modelnumber"), kModel) << m_listed;
    EXPECT_EQ(Element(m_listed, "firmware"), kFirmware) << m_listed;
    EXPECT_EQ(Element(m_listed, "DoM"), kDoM) << m_listed;
    EXPECT_EQ(Element(m_listed, "VID"), "1504") << m_listed;
    EXPECT_EQ(Element(m_listed, "PID"), "4608") << m_listed;
}

TEST_F(DorritEndToEnd, AssetInformationReturnsTheAssetStrings) {
    const Result r = Exec(m_client, 5019, Request(m_id));
    EXPECT_EQ(r.hr, S_OK);
    ASSERT_EQ(r.status, 0) << r.xml;
    const std::string asset = Element(r.xml, "asset_info");
    ASSERT_FALSE(asset.empty()) << r.xml;
    EXPECT_EQ(Element(r.xml, "opcode"), "5019") << r.xml;
    EXPECT_EQ(Element(asset, "modelnumber"), kModel) << r.xml;
    EXPECT_EQ(Element(asset, "product_rel_name"), kFirmware) << r.xml;
    EXPECT_EQ(Element(asset, "DoM"), kDoM) << r.xml;
    EXPECT_EQ(Element(asset, "serialnumber"), kSerial) << r.xml;
    EXPECT_EQ(Element(asset, "supported_interfaces"), "USB") << r.xml;
    // Management commands are the service's to refuse for a scanner without them.
    EXPECT_EQ(
        Exec(m_client, 5001, Request(m_id, "<arg-xml><attrib_list>533</attrib_list></arg-xml>"))
            .status,
        116);
}

// The commands a scanner in keyboard mode can not take are refused by the service; the
// others reach the plug-in, which answers what it does not know as a failed command.
TEST_F(DorritEndToEnd, TheServiceRefusesOnlyTheCommandsOfTheKeyboardModesList) {
    const struct {
        LONG opcode;
        const char* args;
        LONG status;
    } cases[] = {
        {2007, "", 116},                      // DEVICE_GET_PARAMETERS
        {2010, "", 116},                      // DEVICE_LED_ON
        {2018, "<arg-int>1</arg-int>", 116},  // DEVICE_BEEP_CONTROL
        {3000, "", 116},                      // DEVICE_CAPTURE_IMAGE
        {4000, "", 116},                      // DEVICE_CAPTURE_VIDEO
        {3500, "", 117},                      // DEVICE_CAPTURE_BARCODE
        {6000, "<arg-int>1</arg-int>", 117},  // SET_ACTION
    };
    for (const auto& c : cases)
        EXPECT_EQ(Exec(m_client, c.opcode, Request(m_id, c.args)).status, c.status) << c.opcode;
}

TEST_F(DorritEndToEnd, UnplugAndPlugGiveDetachAndAttach) {
    ASSERT_TRUE(m_sim->write("unplug\n"));
    std::vector<Event> events = PnpEvents(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, 1) << events[0].xml;
    EXPECT_EQ(Element(events[0].xml, "scannerID"), std::to_string(m_id)) << events[0].xml;
    EXPECT_EQ(GetScanners(m_client).count, 0);

    ASSERT_TRUE(m_sim->write("plug\n"));
    events = PnpEvents(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].type, 0) << events[1].xml;
    EXPECT_EQ(Element(events[1].xml, "serialnumber"), kSerial) << events[1].xml;
    const Scanners again = GetScanners(m_client);
    ASSERT_EQ(again.count, 1) << again.xml;
    EXPECT_EQ(Element(again.xml, "modelnumber"), kModel) << again.xml;
    // The scanner seen before keeps its id, and its new handle reaches it.
    EXPECT_EQ(Element(again.xml, "scannerID"), std::to_string(m_id)) << again.xml;
    EXPECT_EQ(Exec(m_client, 5019, Request(m_id)).status, 0);
}

TEST_F(DorritEndToEnd, SwitchedToIbmHandheldModeItComesBackManagedByQuenby) {
    const Result r = Exec(m_client, 6200,
                          Request(m_id,
                                  "<arg-string>XUA-45001-1</arg-string><arg-bool>FALSE"
                                  "</arg-bool><arg-bool>TRUE</arg-bool>"));
    EXPECT_EQ(r.hr, S_OK);
    ASSERT_EQ(r.status, 0) << r.xml;
    ASSERT_TRUE(m_sim->read_until("set feature 00 80 01 00 01", kBound));

    // The keyboard leaves (its detach) and the hand-held scanner comes (its attach), in
    // that order.
    const std::vector<Event> events = PnpEvents(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, 1) << events[0].xml;
    EXPECT_EQ(Element(events[0].xml, "scannerID"), std::to_string(m_id)) << events[0].xml;
    EXPECT_EQ(events[1].type, 0) << events[1].xml;
    EXPECT_EQ(Element(events[1].xml, "serialnumber"), kSerial) << events[1].xml;

    const Scanners listed = GetScanners(m_client);
    ASSERT_EQ(listed.count, 1) << listed.xml;
    EXPECT_NE(listed.xml.find("type=\"USBIBMHID\""), std::string::npos) << listed.xml;
    EXPECT_EQ(Element(listed.xml, "serialnumber"), kSerial) << listed.xml;
    EXPECT_EQ(Element(listed.xml, "modelnumber"), kModel) << listed.xml;
    const int handheld = std::stoi(Element(listed.xml, "scannerID"));

    // Managed by Quenby now: its attributes are read, and its decodes arrive.
    const Result model = Exec(
        m_client, 5001, Request(handheld, "<arg-xml><attrib_list>533</attrib_list></arg-xml>"));
    ASSERT_EQ(model.status, 0) << model.xml;
    EXPECT_EQ(Elements(model.xml, "value"), std::vector<std::string>{kModel}) << model.xml;
    ASSERT_TRUE(m_sim->write("scan 3 managed now\n"));
    auto barcode = [](const Event& e) { return e.id == DISPID_BARCODEEVENT; };
    ASSERT_TRUE(m_sink->WaitFor(1, barcode));
    const Event decode = m_sink->Events(DISPID_BARCODEEVENT)[0];
    EXPECT_EQ(Element(decode.xml, "serialnumber"), kSerial) << decode.xml;
    EXPECT_EQ(Element(decode.xml, "datatype"), "3") << decode.xml;
}

}  // namespace
