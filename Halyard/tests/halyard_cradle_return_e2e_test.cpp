// A Bluetooth cradle whose link drops and comes back, through the real Vellicor program
// with Halyard.so beside it, a cradle with a cordless scanner played by vxsim, and this
// process as a client through COM: the cradle and its cordless scanner leave, come back
// under the scanner ids they had, and the cordless scanner's barcode names its id.
#include <string>

#include "halyard_e2e_support.h"

namespace {

using namespace halyarde2e;

constexpr const char* kCradle = "C1234567890";
constexpr const char* kCordless = "CS-RET-1";

// The scanner id the document gives the scanner of a serial number, or -1.
int IdOf(const std::string& xml, const std::string& serial) {
    const std::size_t at = xml.find("<serialnumber>" + serial + "</serialnumber>");
    if (at == std::string::npos) return -1;
    const std::size_t id = xml.rfind("<scannerID>", at);
    if (id == std::string::npos) return -1;
    return std::stoi(xml.substr(id + 11));
}

class HalyardCradleReturn : public HalyardSession {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        if (HasFatalFailure()) return;
        EnableUnsolicitedEvents();  // before the service starts
        StartSimulator({"ssi-bt-cradle"});
        if (HasFatalFailure()) return;
        ASSERT_TRUE(m_sim->write("join 1 " + std::string(kCordless) + "\n"));
        OpenAndList(2);
    }
};

TEST_F(HalyardCradleReturn, TheCradleAndItsCordlessScannerKeepTheirIds) {
    const int cradle = IdOf(m_listed, kCradle);
    const int cordless = IdOf(m_listed, kCordless);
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
    EXPECT_EQ(IdOf(again.xml, kCordless), cordless) << again.xml;

    ASSERT_TRUE(m_sim->write("cscan 1 3 after the link came back\n"));
    auto barcode = [](const Event& e) { return e.id == DISPID_BARCODEEVENT; };
    ASSERT_TRUE(m_sink->WaitFor(1, barcode));
    const Event decode = m_sink->Events(DISPID_BARCODEEVENT)[0];
    EXPECT_EQ(Element(decode.xml, "serialnumber"), kCordless) << decode.xml;
    EXPECT_EQ(Element(decode.xml, "scannerID"), std::to_string(cordless)) << decode.xml;
}

}  // namespace
