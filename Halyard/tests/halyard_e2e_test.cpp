// The whole path: the real Vellicor program with Halyard.so beside it, a Bluetooth SSI
// scanner played by vxsim (it puts a radio on the bus, pairs through the plug-in's answer
// and connects to its listener), and this process as a client through COM. The scanner is
// listed as "SSI_BT", its barcodes arrive, its attributes are read and set, 7040 lists it
// with its COM port, and a disconnect and a reconnect give the detach and the attach
// under the same scanner id. A scanner with a bulk channel takes a firmware update to its
// end, with progress, and reports the new release once it starts.
#include <memory>

#include "halyard_e2e_support.h"
#include "notification.h"

namespace {

using namespace halyarde2e;

constexpr const char* kSerial = "S1234567890";
constexpr const char* kModel = "SSI-BT-9";

class HalyardEndToEnd : public HalyardSession {
protected:
    void SetUp() override {
        StartSimulator(SimArgs());
        if (HasFatalFailure()) return;
        SessionTest::SetUp();
        if (HasFatalFailure()) return;
        OpenAndList(1);
        if (HasFatalFailure()) return;
        m_id = std::stoi(Element(m_listed, "scannerID"));
    }

    virtual std::vector<std::string> SimArgs() const { return {"ssi-bt"}; }

    int m_id = -1;
};

TEST_F(HalyardEndToEnd, ListedWithItsIdentityAndItsBarcodesArrive) {
    EXPECT_NE(m_listed.find("type=\"SSI_BT\""), std::string::npos) << m_listed;
    EXPECT_EQ(Element(m_listed, "serialnumber"), kSerial) << m_listed;
    EXPECT_EQ(Element(m_listed, "modelnumber"), kModel) << m_listed;
    EXPECT_EQ(Element(m_listed, "bluetoothAddress"), "001122AABBCC") << m_listed;
    EXPECT_EQ(Element(m_listed, "firmware"), "PAABCS00-001-R00") << m_listed;
    EXPECT_EQ(Element(m_listed, "DoM"), "01Jan24") << m_listed;

    ASSERT_TRUE(m_sim->write("scan 3 over the air\n"));
    auto barcode = [](const Event& e) { return e.id == DISPID_BARCODEEVENT; };
    ASSERT_TRUE(m_sink->WaitFor(1, barcode));
    const Event decode = m_sink->Events(DISPID_BARCODEEVENT)[0];
    EXPECT_EQ(Element(decode.xml, "serialnumber"), kSerial) << decode.xml;
    EXPECT_EQ(Element(decode.xml, "datatype"), "3") << decode.xml;
}

TEST_F(HalyardEndToEnd, AttributesAreReadAndSet) {
    const Result model = Exec(
        m_client, 5001, Request(m_id, "<arg-xml><attrib_list>533,534</attrib_list></arg-xml>"));
    ASSERT_EQ(model.status, 0) << model.xml;
    EXPECT_EQ(Elements(model.xml, "value"), (std::vector<std::string>{kModel, kSerial}))
        << model.xml;
    const Result set = Exec(m_client, 5004,
                            Request(m_id,
                                    "<arg-xml><attrib_list><attribute><id>8</id>"
                                    "<datatype>W</datatype><value>4321</value>"
                                    "</attribute></attrib_list></arg-xml>"));
    ASSERT_EQ(set.status, 0) << set.xml;
    const Result again =
        Exec(m_client, 5001, Request(m_id, "<arg-xml><attrib_list>8</attrib_list></arg-xml>"));
    ASSERT_EQ(again.status, 0) << again.xml;
    EXPECT_EQ(Elements(again.xml, "value"), std::vector<std::string>{"4321"}) << again.xml;
}

TEST_F(HalyardEndToEnd, PairedScannerListNamesItsComPort) {
    const Result r = Exec(m_client, 7040, "<inArgs></inArgs>");
    ASSERT_EQ(r.status, 0) << r.xml;
    EXPECT_NE(r.xml.find("type=\"SSI_BT\""), std::string::npos) << r.xml;
    EXPECT_EQ(Element(r.xml, "bluetoothAddress"), "001122AABBCC") << r.xml;
    EXPECT_EQ(Element(r.xml, "com_port").rfind("COM", 0), 0u) << r.xml;
    EXPECT_EQ(Element(r.xml, "friendly_name"), "SSI Scanner") << r.xml;
}

TEST_F(HalyardEndToEnd, DisconnectAndReconnectGiveDetachAndAttachUnderTheSameId) {
    const std::size_t before = m_sink->Events(DISPID_PNPEVENT).size();
    ASSERT_TRUE(m_sim->write("unplug\n"));
    std::vector<Event> events = PnpEvents(before + 1);
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events[before].type, 1) << events[before].xml;
    EXPECT_EQ(Element(events[before].xml, "scannerID"), std::to_string(m_id));
    EXPECT_EQ(GetScanners(m_client).count, 0);

    ASSERT_TRUE(m_sim->write("plug\n"));
    events = PnpEvents(before + 2);
    ASSERT_EQ(events.size(), before + 2);
    EXPECT_EQ(events[before + 1].type, 0) << events[before + 1].xml;
    const Scanners again = GetScanners(m_client);
    ASSERT_EQ(again.count, 1) << again.xml;
    EXPECT_EQ(Element(again.xml, "scannerID"), std::to_string(m_id)) << again.xml;
    const Result model =
        Exec(m_client, 5001, Request(m_id, "<arg-xml><attrib_list>533</attrib_list></arg-xml>"));
    EXPECT_EQ(model.status, 0) << model.xml;
}

// A scanner that takes firmware data on its bulk channel, four records a batch.
class HalyardBulkEndToEnd : public HalyardEndToEnd {
protected:
    std::vector<std::string> SimArgs() const override { return {"ssi-bt", "--bulk", "4"}; }

    // Updates the scanner with a file of `records` records: the firmware events in order.
    std::vector<LONG> Update(int records) {
        // Firmware events are management events.
        EXPECT_EQ(Register(m_client, {1, 2, 4, 8, 16, 32}).status, 0);
        const std::string dat = (plat::machine_path("e2e-fw") / "fw.dat").string();
        EXPECT_EQ(
            vxtest::run(vxtest::program(Exe("vxsim"), {"make-dat", dat, std::to_string(records)}))
                .code,
            0);
        const Result r =
            Exec(m_client, 5016, Request(m_id, "<arg-string>" + dat + "</arg-string>"));
        EXPECT_EQ(r.status, 0) << r.xml;
        auto ended = [](const Event& e) {
            return e.id == DISPID_SCANRMDEVENT &&
                   (e.type == SCANNER_UF_SESS_END || e.type == SCANNER_UF_DL_ERROR);
        };
        EXPECT_TRUE(m_sink->WaitFor(1, ended));
        std::vector<LONG> types;
        for (const Event& e : m_sink->Events(DISPID_SCANRMDEVENT)) types.push_back(e.type);
        return types;
    }
};

TEST_F(HalyardBulkEndToEnd, FirmwareUpdateRunsToTheEndWithProgress) {
    const std::vector<LONG> types = Update(120);
    ASSERT_GE(types.size(), 5u);
    EXPECT_EQ(types[0], SCANNER_UF_SESS_START);
    EXPECT_EQ(types[1], SCANNER_UF_DL_START);
    for (std::size_t i = 2; i + 2 < types.size(); ++i) EXPECT_EQ(types[i], SCANNER_UF_DL_PROGRESS);
    EXPECT_EQ(types[types.size() - 2], SCANNER_UF_DL_END);
    EXPECT_EQ(types.back(), SCANNER_UF_SESS_END);
    // The new firmware starts, and the scanner reports its release.
    const Result start = Exec(m_client, 5014, Request(m_id, ""));
    ASSERT_EQ(start.status, 0) << start.xml;
    const Result firmware =
        Exec(m_client, 5001, Request(m_id, "<arg-xml><attrib_list>20004</attrib_list></arg-xml>"));
    ASSERT_EQ(firmware.status, 0) << firmware.xml;
    EXPECT_EQ(Elements(firmware.xml, "value"), std::vector<std::string>{"VXFW-1"}) << firmware.xml;
}

}  // namespace
