// The topology of a Bluetooth cradle (5008) through the real Vellicor program with
// Halyard.so, a simulated cradle with cordless scanners in this process and this process
// as a client through COM: a cordless scanner that left before the call is not named,
// though the cradle has not told the host of its leave yet; the leave the host takes in
// after the answer announces nothing again.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "halyard_e2e_support.h"
#include "opcodes.h"
#include "ssisim/LinkedScanner.h"
#include "ssisim/SsiCradle.h"

namespace {

using namespace halyarde2e;

constexpr const char* kCradleSerial = "C-TOPO-1";
constexpr const char* kGoing = "CORD-GOING";
constexpr const char* kStaying = "CORD-STAYING";

// The scanner id the document gives the scanner of a serial number, or -1.
int IdOf(const std::string& xml, const std::string& serial) {
    const std::size_t at = xml.find("<serialnumber>" + serial + "</serialnumber>");
    if (at == std::string::npos) return -1;
    const std::size_t id = xml.rfind("<scannerID>", at);
    if (id == std::string::npos) return -1;
    return std::stoi(xml.substr(id + 11));
}

// A detach naming serial.
auto DetachOf(const std::string& serial) {
    return [serial](const Event& e) {
        return e.id == DISPID_PNPEVENT && e.type != 0 &&
               e.xml.find("<serialnumber>" + serial + "</serialnumber>") != std::string::npos;
    };
}

// The cradle and its two cordless scanners listed (the host switched the cradle's topology
// events on as it read its tree); the client registered before the cradle came into range.
class HalyardCradleTopology : public HalyardSession {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        if (HasFatalFailure()) return;
        EnableUnsolicitedEvents();  // before the service starts
        m_client = OpenClient();
        ASSERT_NE(m_client, nullptr);
        ASSERT_NE(Advise(m_client, m_sink.get()), 0u);
        ASSERT_EQ(Register(m_client, {1, 16}).status, 0);
        ssisim::BtScannerOptions options;
        options.identity = {kCradleSerial, "CR-BT-1"};
        m_cradle = std::make_unique<ssisim::SsiCradle>(std::move(options));
        std::string error;
        ASSERT_TRUE(m_cradle->Join(1, ssisim::SsiCradle::Cordless(kGoing, "CS-BT-1"), &error))
            << error;
        ASSERT_TRUE(m_cradle->Join(2, ssisim::SsiCradle::Cordless(kStaying, "CS-BT-1"), &error))
            << error;
        Scanners listed = GetScanners(m_client);
        auto pnp = [](const Event& e) { return e.id == DISPID_PNPEVENT; };
        for (std::size_t n = 1; listed.count != 3; ++n) {
            ASSERT_TRUE(m_sink->WaitFor(n, pnp)) << listed.xml;
            listed = GetScanners(m_client);
        }
        m_cradleId = IdOf(listed.xml, kCradleSerial);
        ASSERT_GT(m_cradleId, 0) << listed.xml;
    }
    void TearDown() override {
        m_cradle.reset();
        HalyardSession::TearDown();
    }

    // The serial numbers the cradle's topology names; empty unless it answered 0.
    std::set<std::string> Topology() {
        const Result r = Exec(m_client, GET_DEVICE_TOPOLOGY_EX, Request(m_cradleId));
        EXPECT_EQ(r.status, 0) << r.xml;
        if (r.status != 0) return {};
        const std::vector<std::string> named = Elements(r.xml, "serialnumber");
        EXPECT_TRUE(!named.empty() && named.front() == kCradleSerial) << r.xml;
        return std::set<std::string>(named.begin(), named.end());
    }

    std::unique_ptr<ssisim::SsiCradle> m_cradle;
    int m_cradleId = -1;
};

TEST_F(HalyardCradleTopology, ACordlessScannerThatLeftIsNotNamedBeforeTheCradleTellsOfIt) {
    ASSERT_EQ(Topology(), (std::set<std::string>{kCradleSerial, kGoing, kStaying}));

    // It leaves; the cradle's event of the leave is late: the host has not taken it in.
    m_cradle->HoldEvents();
    std::string error;
    ssisim::SsiCradle::Change left;
    ASSERT_TRUE(m_cradle->Leave(1, &error, &left)) << error;
    ASSERT_TRUE(left.told);
    EXPECT_EQ(Topology(), (std::set<std::string>{kCradleSerial, kStaying}));
    // The answer's read announced it gone.
    ASSERT_TRUE(m_sink->WaitFor(1, DetachOf(kGoing)));

    // The late event comes, and behind it the other scanner's leave, told at once: the
    // host takes them in in order, and the first announces nothing again.
    m_cradle->ReleaseEvents();
    ASSERT_TRUE(m_cradle->Leave(2, &error, &left)) << error;
    ASSERT_TRUE(left.told);
    ASSERT_TRUE(m_sink->WaitFor(1, DetachOf(kStaying)));
    EXPECT_EQ(Topology(), (std::set<std::string>{kCradleSerial}));
    EXPECT_EQ(m_sink->CountOf(DetachOf(kGoing)), 1u);
    EXPECT_EQ(GetScanners(m_client).count, 1);
}

}  // namespace
