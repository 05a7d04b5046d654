// A Bluetooth scanner that leaves in the middle of its arrival, through the real Vellicor
// program with Halyard.so, a simulated Bluetooth scanner in this process and this process
// as a client through COM:
//  - The host read the scanner's identity and took its labels, and the link dropped
//    before the scanner answered the init request: the client gets the scanner's attach,
//    then its labels under its name, then its detach.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "halyard_e2e_support.h"
#include "ssisim/LinkedScanner.h"

namespace {

using namespace halyarde2e;

constexpr uint8_t kCodeType = 3;
constexpr uint8_t kInitRequest = 0x90;
constexpr uint8_t kTransferComplete = 0x96;

ssisim::Bytes BytesOf(const std::string& text) {
    return ssisim::Bytes(text.begin(), text.end());
}

// Sets whether the service asks its scanners for events (read when it starts).
void SetUnsolicitedEvents(DWORD on) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvo\\Korvo Scanners\\Vellicor", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, u"USEvents", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on),
                             sizeof on),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// The client is registered before the simulated scanner comes into range.
class HalyardArrival : public HalyardSession {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(SetUnsolicitedEvents(0));
        m_client = OpenClient();
        ASSERT_NE(m_client, nullptr);
        ASSERT_NE(Advise(m_client, m_sink.get()), 0u);
        ASSERT_EQ(Register(m_client, {1, 16}).status, 0);
    }
    void TearDown() override {
        m_scanner.reset();
        HalyardSession::TearDown();
    }
    std::unique_ptr<ssisim::BtScanner> m_scanner;
};

TEST_F(HalyardArrival,
       LabelsTakenFromAScannerThatNeverAnswersItsInitArriveBetweenItsAttachAndDetach) {
    ssisim::BtScannerOptions options;
    options.identity = {"S-NOINIT-1", "SSI-BT-9"};
    options.configure = [](ssisim::SsiScanner& s) { s.SetInitAnswer(false); };
    m_scanner = std::make_unique<ssisim::BtScanner>(std::move(options));
    // The host asks for the init once it has read who the scanner is.
    bool asked = false;
    for (auto until = std::chrono::steady_clock::now() + kBound;
         !asked && std::chrono::steady_clock::now() < until;) {
        if (!m_scanner->WaitConnected(1000)) continue;
        m_scanner->WithScanner([&](ssisim::SsiScanner& s) {
            asked = s.WaitForOpcode(kInitRequest, kBound).has_value();
        });
    }
    ASSERT_TRUE(asked);
    std::vector<std::string> expected;
    for (int i = 1; i <= 3; ++i) {
        const std::string label = "taken " + std::to_string(i);
        std::string error;
        ASSERT_TRUE(m_scanner->Scan(kCodeType, BytesOf(label), &error)) << error;
        expected.push_back(HexLabel(label));
    }
    // Each acknowledged and reported complete by the host.
    bool taken = false;
    ASSERT_TRUE(m_scanner->WithScanner([&](ssisim::SsiScanner& s) {
        taken = s.WaitForOpcodeCount(kTransferComplete, 3, kBound);
    }));
    ASSERT_TRUE(taken);
    m_scanner->Unplug();

    auto pnp = [](const Event& e) { return e.id == DISPID_PNPEVENT; };
    ASSERT_TRUE(m_sink->WaitFor(2, pnp));
    auto barcode = [](const Event& e) { return e.id == DISPID_BARCODEEVENT; };
    ASSERT_TRUE(m_sink->WaitFor(3, barcode));
    const std::vector<Event> events = m_sink->Events();
    std::vector<std::string> order;
    std::vector<std::string> labels;
    for (const Event& e : events) {
        if (e.id == DISPID_PNPEVENT) order.push_back(e.type == 0 ? "attach" : "detach");
        if (e.id != DISPID_BARCODEEVENT) continue;
        order.push_back("barcode");
        EXPECT_EQ(Element(e.xml, "serialnumber"), "S-NOINIT-1") << e.xml;
        labels.push_back(Element(e.xml, "datalabel"));
    }
    EXPECT_EQ(order,
              (std::vector<std::string>{"attach", "barcode", "barcode", "barcode", "detach"}));
    EXPECT_EQ(labels, expected);
}

}  // namespace
