// A label held while the host sets a cradle up, and the cradle unplugged before the host
// announced it: the real Vellicor program with Brindle.so beside it and a simulated MERAK
// cradle with two cordless scanners in this process. The label never goes silently: either
// the service never heard of the cradle, and the label goes with it with a log line (no
// detach comes for it), or the cradle was announced as it stood, and the label went under
// its cordless scanner before the detach or was logged as placed nowhere.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "merak/scanner.h"
#include "session_test_support.h"

namespace {

using namespace sesstest;

constexpr const char* kCradle = "MRK-HRM-CR";
constexpr uint16_t kSerialAttribute = 534;
constexpr uint8_t kCodeType = 3;
constexpr LONG kAttached = 0;  // a PnP event's type
constexpr LONG kDetached = 1;

std::shared_ptr<sim::ibm::Node> NewNode(const std::string& serial, const std::string& model,
                                        const char* deviceClass) {
    sim::ibm::Identity identity;
    identity.serial = serial;
    identity.model = model;
    identity.deviceClass = deviceClass;
    return std::make_shared<sim::ibm::Node>(identity);
}

class HeldThroughRemoval : public SessionTest {
protected:
    void SetUp() override {
        m_root = NewNode(kCradle, "MR-5000", sim::ibm::kClassCradle);
        for (std::size_t slot = 0; slot < 2; ++slot)
            m_root->slots[slot] = NewNode(std::string(kCradle) + "-C" + std::to_string(slot),
                                          "MC-3300", sim::ibm::kClassCordless);
        sim::merak::ScannerOptions options;
        options.winusb = false;
        m_sim = std::make_unique<sim::merak::SimulatedScanner>(m_root, options);
        SessionTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(EnableUnsolicitedEvents());
        m_client = OpenClient();
        ASSERT_NE(m_client, nullptr);
        ASSERT_NE(Advise(m_client, m_sink.get()), 0u);
        ASSERT_EQ(Register(m_client, {1, 16}).status, 0);
        ASSERT_EQ(GetScanners(m_client).count, 3);
    }
    void TearDown() override {
        SessionTest::TearDown();
        m_sim.reset();
    }

    static bool IsBarcode(const Event& e) { return e.id == DISPID_BARCODEEVENT; }
    static bool IsPnp(const Event& e) { return e.id == DISPID_PNPEVENT; }

    void ScanCordless(std::size_t slot, const std::string& label) {
        std::string error;
        ASSERT_TRUE(m_sim->ScanCordless(slot, kCodeType,
                                        sim::merak::Bytes(label.begin(), label.end()), &error))
            << error;
        ASSERT_TRUE(m_sim->WaitManagementAcknowledged(std::chrono::milliseconds(kBoundMs)));
    }

    std::shared_ptr<sim::ibm::Node> m_root;
    std::unique_ptr<sim::merak::SimulatedScanner> m_sim;
    IVellicor* m_client = nullptr;
    ComPtr<EventSink> m_sink = plat::com::make<EventSink>();
};

TEST_F(HeldThroughRemoval, ALabelHeldForACradleUnpluggedBeforeItsAttachIsLoggedOrArrives) {
    const std::string held = "held while the cradle goes";  // 26 bytes
    const std::size_t before = m_sink->Events(DISPID_PNPEVENT).size();
    const std::string last = std::string(kCradle) + "-C1";
    const auto treeAttach = [&](const Event& e) {
        return IsPnp(e) && e.type == kAttached && e.xml.find(last) != std::string::npos;
    };
    const std::size_t treeAttaches = m_sink->CountOf(treeAttach);
    m_sim->Unplug();
    ASSERT_TRUE(m_sink->WaitFor(before + 1, IsPnp));
    m_sim->HoldAnswerTo(kSerialAttribute);
    m_sim->Plug();
    ASSERT_TRUE(m_sim->WaitAnswerHeld(std::chrono::milliseconds(kBoundMs)));
    ASSERT_NO_FATAL_FAILURE(ScanCordless(0, held));
    m_sim->Unplug();
    m_sim->ReleaseAnswer();  // to nobody
    m_sim->Plug();
    ASSERT_TRUE(m_sink->WaitFor(treeAttaches + 1, treeAttach));
    // A label read once everything settled: what came before it is all there is.
    const std::size_t barcodes = m_sink->Events(DISPID_BARCODEEVENT).size();
    ASSERT_NO_FATAL_FAILURE(ScanCordless(1, "the last one"));
    ASSERT_TRUE(m_sink->WaitFor(barcodes + 1, IsBarcode));
    EndService();

    std::vector<std::string> credits;
    for (const Event& e : m_sink->Events(DISPID_BARCODEEVENT))
        if (Element(e.xml, "datalabel") == HexLabel(held))
            credits.push_back(Element(e.xml, "serialnumber"));
    std::vector<LONG> types;
    const std::vector<Event> events = m_sink->Events(DISPID_PNPEVENT);
    for (std::size_t i = before; i < events.size(); ++i) types.push_back(events[i].type);
    const std::vector<std::string> lines = Log();
    const auto lineCount = [&](auto&& test) {
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), test));
    };
    const std::size_t heldDropped = lineCount([](const std::string& l) {
        return l == "warning|1 decodes held for a scanner that was removed are dropped";
    });
    const std::size_t unannounced = lineCount([](const std::string& l) {
        return l.find("removed before it was announced: no detach is posted") != std::string::npos;
    });
    const std::size_t unplaced = lineCount([](const std::string& l) {
        return l.find("Decode data of 26 bytes read at ") != std::string::npos &&
               l.find("no scanner is known at its place") != std::string::npos;
    });
    // Every device change the plug-in posted reached the client: none for a cradle the
    // service never heard of.
    EXPECT_EQ(lineCount([](const std::string& l) {
                  return l == "info|WM_DEVICE_NOTIFICATION message received from COM Lib";
              }),
              types.size());
    const std::vector<LONG> unheard = {kDetached, kAttached};
    const std::vector<LONG> announced = {kDetached, kAttached, kDetached, kAttached};
    ASSERT_TRUE(types == unheard || types == announced) << ::testing::PrintToString(types);
    if (types == unheard) {
        // The service never heard of the cradle: its label went with it, with a line.
        EXPECT_TRUE(credits.empty()) << ::testing::PrintToString(credits);
        EXPECT_EQ(unannounced, 1u);
        EXPECT_EQ(heldDropped, 1u);
        EXPECT_EQ(unplaced, 0u);
    } else {
        // Announced as it stood: the label went under the scanner that read it, or was
        // logged as placed nowhere; never both, never credited to another scanner.
        EXPECT_EQ(unannounced, 0u);
        EXPECT_EQ(credits.size() + unplaced + heldDropped, 1u) << ::testing::PrintToString(credits);
        for (const std::string& serial : credits) EXPECT_EQ(serial, std::string(kCradle) + "-C0");
    }
}

}  // namespace
