// A cordless scanner's label through the real Vellicor program with Quenby.so beside it and
// a simulated IBM cradle with two cordless scanners in this process: a label whose reader
// the host's tree lacks, with no change of the tree pending, names no scanner the host
// knows. It is logged and dropped, never credited to the cradle.
#include <memory>
#include <string>
#include <vector>

#include "ibmhid/scanner.h"
#include "session_test_support.h"

namespace {

using namespace sesstest;

constexpr const char* kCradle = "CR-UNPL";
constexpr uint16_t kTopologyEvents = 964;  // the cradle reports joins and leaves
constexpr uint8_t kCodeType = 3;

std::shared_ptr<sim::ibm::Node> NewNode(const std::string& serial, const std::string& model,
                                        const char* deviceClass) {
    sim::ibm::Identity identity;
    identity.serial = serial;
    identity.model = model;
    identity.deviceClass = deviceClass;
    return std::make_shared<sim::ibm::Node>(identity);
}

class QuenbyCordless : public SessionTest {
protected:
    void SetUp() override {
        m_root = NewNode(kCradle, "CR-5000", sim::ibm::kClassCradle);
        for (std::size_t slot = 0; slot < 2; ++slot)
            m_root->slots[slot] = NewNode(std::string(kCradle) + "-C" + std::to_string(slot),
                                          "CS-3000", sim::ibm::kClassCordless);
        m_sim = std::make_unique<sim::ibm::SimulatedScanner>(m_root, sim::ibm::ScannerOptions{});
        SessionTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(EnableUnsolicitedEvents());
        m_client = OpenClient();
        ASSERT_NE(m_client, nullptr);
        ASSERT_NE(Advise(m_client, m_sink.get()), 0u);
        ASSERT_EQ(Register(m_client, {1, 2, 16}).status, 0);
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
                                        sim::ibm::Bytes(label.begin(), label.end()), &error))
            << error;
    }
    // A label read after everything settled arrives; then the barcodes the client got are
    // all it will get of what came before: by label, the serials they were credited to.
    std::vector<std::string> CreditsOf(const std::string& label) {
        const std::size_t before = m_sink->Events(DISPID_BARCODEEVENT).size();
        ScanCordless(1, "the last one");
        EXPECT_TRUE(m_sink->WaitFor(before + 1, IsBarcode));
        std::vector<std::string> serials;
        const std::string hex = HexLabel(label);
        for (const Event& e : m_sink->Events(DISPID_BARCODEEVENT))
            if (Element(e.xml, "datalabel") == hex)
                serials.push_back(Element(e.xml, "serialnumber"));
        return serials;
    }

    std::shared_ptr<sim::ibm::Node> m_root;
    std::unique_ptr<sim::ibm::SimulatedScanner> m_sim;
    IVellicor* m_client = nullptr;
    ComPtr<EventSink> m_sink = plat::com::make<EventSink>();
};

// A cordless scanner leaves (the host hears of it), and another joins that slot without the
// host hearing of it (the cradle's topology events are off): its label is logged with its
// length, its place and the cradle, and no client gets it, under the cradle's name or any.
// The scanner the host knows in the other slot still gets its own.
TEST_F(QuenbyCordless, ALabelOfAScannerTheTreeLacksIsDroppedNotCreditedToTheCradle) {
    std::size_t pnp = m_sink->Events(DISPID_PNPEVENT).size();
    std::string error;
    ASSERT_TRUE(m_sim->Leave(0, &error)) << error;
    ASSERT_TRUE(m_sink->WaitFor(++pnp, IsPnp));
    m_sim->WithEngine([](sim::ibm::ManagementEngine& engine) {
        engine.Root()->attributes.at(kTopologyEvents).number = 0;
    });
    ASSERT_TRUE(m_sim->Join(
        0, NewNode(std::string(kCradle) + "-N", "CS-3000", sim::ibm::kClassCordless), &error))
        << error;
    const std::string label = "read where the host knows no one";
    ASSERT_NO_FATAL_FAILURE(ScanCordless(0, label));
    EXPECT_EQ(CreditsOf(label), std::vector<std::string>{});
    const std::string known = std::string(kCradle) + "-C1";
    EXPECT_EQ(CreditsOf("the last one"), (std::vector<std::string>{known, known}));
    EndService();
    EXPECT_EQ(LogCount("warning|Decode data of " + std::to_string(label.size()) +
                       " bytes read at 1 behind the scanner S/N " + kCradle +
                       " is dropped: no scanner is known at its place"),
              1u);
}

}  // namespace
