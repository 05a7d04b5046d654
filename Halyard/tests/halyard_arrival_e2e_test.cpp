// A Bluetooth scanner that leaves in the middle of its arrival, through the real Vellicor
// program with Halyard.so, a simulated Bluetooth scanner in this process and this process
// as a client through COM:
//  - The host read the scanner's identity and took its labels, and the link dropped
//    before the scanner answered the init request: the client gets the scanner's attach,
//    then its labels under its name, then its detach.
//  - While a cradle's host still takes in a cordless scanner that just joined, a label of
//    a cordless scanner it already holds does not wait behind the new one's label; that
//    one arrives as the new scanner's once it is in.
//  - A label of a cordless scanner that joined, read as its cradle's link drops before
//    the host has read the new scanner, is credited to no one: the cradle's detach comes
//    without it, and the service logs it.
//  - A label a cordless scanner read as its cradle's link came back, before it left and
//    before the host read the cradle's tree, is not credited to the cradle: it is
//    logged; once the scanner is back its labels are its own.
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "halyard_e2e_support.h"
#include "ssisim/LinkedScanner.h"
#include "ssisim/SsiCradle.h"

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
        ASSERT_NO_FATAL_FAILURE(SetUnsolicitedEvents(Events() ? 1 : 0));
        m_client = OpenClient();
        ASSERT_NE(m_client, nullptr);
        ASSERT_NE(Advise(m_client, m_sink.get()), 0u);
        ASSERT_EQ(Register(m_client, {1, 16}).status, 0);
    }
    void TearDown() override {
        m_cradle.reset();
        m_scanner.reset();
        HalyardSession::TearDown();
    }
    // Whether the service asks its scanners for events.
    virtual bool Events() const { return false; }
    std::unique_ptr<ssisim::BtScanner> m_scanner;
    std::unique_ptr<ssisim::SsiCradle> m_cradle;
};

// The cradle's host follows its joins and leaves.
class HalyardCradleArrival : public HalyardArrival {
protected:
    bool Events() const override { return true; }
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

// The scanner id the document gives the scanner of a serial number, or -1.
int IdOf(const std::string& xml, const std::string& serial) {
    const std::size_t at = xml.find("<serialnumber>" + serial + "</serialnumber>");
    if (at == std::string::npos) return -1;
    const std::size_t id = xml.rfind("<scannerID>", at);
    if (id == std::string::npos) return -1;
    return std::stoi(xml.substr(id + 11));
}

TEST_F(HalyardCradleArrival, AKnownCordlessLabelDoesNotWaitBehindAJoiningScannersLabel) {
    ssisim::BtScannerOptions options;
    options.identity = {"C-ORDER-1", "CR-BT-1"};
    m_cradle = std::make_unique<ssisim::SsiCradle>(std::move(options));
    std::string error;
    ASSERT_TRUE(m_cradle->Join(1, ssisim::SsiCradle::Cordless("CORD-KNOWN", "CS-BT-1"), &error))
        << error;
    Scanners listed = GetScanners(m_client);
    for (std::size_t pnp = 1; listed.count != 2; ++pnp) {
        ASSERT_TRUE(m_sink->WaitFor(pnp, [](const Event& e) { return e.id == DISPID_PNPEVENT; }))
            << listed.xml;
        listed = GetScanners(m_client);
    }

    // The host's reads of the scanner that joins are held back until the test lets them go.
    struct Hold {
        std::mutex mutex;
        std::condition_variable cv;
        bool holding = false;
        bool asked = false;
    };
    const auto hold = std::make_shared<Hold>();
    auto release = [hold] {
        std::lock_guard lock(hold->mutex);
        hold->holding = false;
        hold->cv.notify_all();
    };
    struct Released {
        std::function<void()> release;
        ~Released() { release(); }
    } released{release};
    ASSERT_TRUE(m_cradle->Link().WithScanner([hold](ssisim::SsiScanner& s) {
        s.SetManagementHandler([hold, &s](const ssisim::Bytes& request) {
            {
                std::unique_lock lock(hold->mutex);
                if (hold->holding) hold->asked = true;
                hold->cv.notify_all();
                hold->cv.wait(lock, [&] { return !hold->holding; });
            }
            ssisim::Bytes reply;
            s.WithEngine(
                [&](sim::ibm::ManagementEngine& engine) { reply = engine.Handle(request); });
            return reply;
        });
    }));
    {
        std::lock_guard lock(hold->mutex);
        hold->holding = true;
    }
    ASSERT_TRUE(m_cradle->Join(2, ssisim::SsiCradle::Cordless("CORD-NEW", "CS-BT-1"), &error))
        << error;
    {
        // The host is taking the new scanner in.
        std::unique_lock lock(hold->mutex);
        ASSERT_TRUE(hold->cv.wait_for(lock, kBound, [&] { return hold->asked; }));
    }
    ASSERT_TRUE(m_cradle->Scan(2, kCodeType, BytesOf("read by the new one"), &error)) << error;
    ASSERT_TRUE(m_cradle->Scan(1, kCodeType, BytesOf("read by the known one"), &error)) << error;
    auto barcode = [](const Event& e) { return e.id == DISPID_BARCODEEVENT; };
    ASSERT_TRUE(m_sink->WaitFor(1, barcode));
    {
        const Event first = m_sink->Events(DISPID_BARCODEEVENT).at(0);
        EXPECT_EQ(Element(first.xml, "datalabel"), HexLabel("read by the known one")) << first.xml;
        EXPECT_EQ(Element(first.xml, "serialnumber"), "CORD-KNOWN") << first.xml;
    }
    release();
    ASSERT_TRUE(m_sink->WaitFor(2, barcode));
    const Event second = m_sink->Events(DISPID_BARCODEEVENT).at(1);
    EXPECT_EQ(Element(second.xml, "datalabel"), HexLabel("read by the new one")) << second.xml;
    EXPECT_EQ(Element(second.xml, "serialnumber"), "CORD-NEW") << second.xml;
    listed = GetScanners(m_client);
    EXPECT_EQ(Element(second.xml, "scannerID"), std::to_string(IdOf(listed.xml, "CORD-NEW")))
        << listed.xml;
}

TEST_F(HalyardCradleArrival, ALabelOfAScannerNotReadWhenItsCradlesLinkDropsIsCreditedToNoOne) {
    ssisim::BtScannerOptions options;
    options.identity = {"C-LEAVE-1", "CR-BT-1"};
    m_cradle = std::make_unique<ssisim::SsiCradle>(std::move(options));
    std::string error;
    ASSERT_TRUE(m_cradle->Join(1, ssisim::SsiCradle::Cordless("CORD-THERE", "CS-BT-1"), &error))
        << error;
    Scanners listed = GetScanners(m_client);
    for (std::size_t pnp = 1; listed.count != 2; ++pnp) {
        ASSERT_TRUE(m_sink->WaitFor(pnp, [](const Event& e) { return e.id == DISPID_PNPEVENT; }))
            << listed.xml;
        listed = GetScanners(m_client);
    }
    // From the join on, the host's reads get no answer.
    struct Silence {
        std::mutex mutex;
        std::condition_variable cv;
        bool silent = false;
        bool asked = false;
    };
    const auto silence = std::make_shared<Silence>();
    ASSERT_TRUE(m_cradle->Link().WithScanner([silence](ssisim::SsiScanner& s) {
        s.SetManagementHandler([silence, &s](const ssisim::Bytes& request) {
            {
                std::lock_guard lock(silence->mutex);
                if (silence->silent) {
                    silence->asked = true;
                    silence->cv.notify_all();
                    return ssisim::Bytes{};
                }
            }
            ssisim::Bytes reply;
            s.WithEngine(
                [&](sim::ibm::ManagementEngine& engine) { reply = engine.Handle(request); });
            return reply;
        });
    }));
    {
        std::lock_guard lock(silence->mutex);
        silence->silent = true;
    }
    ASSERT_TRUE(m_cradle->Join(2, ssisim::SsiCradle::Cordless("CORD-GONE", "CS-BT-1"), &error))
        << error;
    {
        std::unique_lock lock(silence->mutex);
        ASSERT_TRUE(silence->cv.wait_for(lock, kBound, [&] { return silence->asked; }));
    }
    ASSERT_TRUE(m_cradle->Scan(2, kCodeType, BytesOf("read as the link drops"), &error)) << error;
    m_cradle->Link().Unplug();

    // What the cradle's departure lets go comes before its detach: nothing here.
    ASSERT_TRUE(
        m_sink->WaitFor(1, [](const Event& e) { return e.id == DISPID_PNPEVENT && e.type != 0; }));
    for (const Event& e : m_sink->Events(DISPID_BARCODEEVENT))
        ADD_FAILURE() << "credited to " << Element(e.xml, "serialnumber") << ": " << e.xml;
    m_cradle.reset();
    EndService();
    EXPECT_EQ(LogCount("warning|Decode data of 22 bytes read at 2 behind the scanner S/N "
                       "C-LEAVE-1 is dropped: no scanner is known at its place"),
              1u);
}

TEST_F(HalyardCradleArrival, ALabelOfAScannerGoneBeforeTheCradlesTreeIsReadAgainIsNotTheCradles) {
    // On the links made while holding, the host's reads wait until the test lets them go.
    struct Hold {
        std::mutex mutex;
        std::condition_variable cv;
        bool holding = false;
        bool asked = false;
    };
    const auto hold = std::make_shared<Hold>();
    auto release = [hold] {
        std::lock_guard lock(hold->mutex);
        hold->holding = false;
        hold->cv.notify_all();
    };
    struct Released {
        std::function<void()> release;
        ~Released() { release(); }
    } released{release};
    ssisim::BtScannerOptions options;
    options.identity = {"C-BACK-1", "CR-BT-1"};
    options.configure = [hold](ssisim::SsiScanner& s) {
        s.SetManagementHandler([hold, &s](const ssisim::Bytes& request) {
            {
                std::unique_lock lock(hold->mutex);
                if (hold->holding) hold->asked = true;
                hold->cv.notify_all();
                hold->cv.wait(lock, [&] { return !hold->holding; });
            }
            ssisim::Bytes reply;
            s.WithEngine(
                [&](sim::ibm::ManagementEngine& engine) { reply = engine.Handle(request); });
            return reply;
        });
    };
    m_cradle = std::make_unique<ssisim::SsiCradle>(std::move(options));
    std::string error;
    ASSERT_TRUE(m_cradle->Join(1, ssisim::SsiCradle::Cordless("CORD-BACK", "CS-BT-1"), &error))
        << error;
    auto pnp = [](const Event& e) { return e.id == DISPID_PNPEVENT; };
    Scanners listed = GetScanners(m_client);
    for (std::size_t n = 1; listed.count != 2; ++n) {
        ASSERT_TRUE(m_sink->WaitFor(n, pnp)) << listed.xml;
        listed = GetScanners(m_client);
    }
    const int cordlessId = IdOf(listed.xml, "CORD-BACK");

    // The link drops and comes back; the host is held at its first read of the new one.
    {
        std::lock_guard lock(hold->mutex);
        hold->holding = true;
    }
    auto attach = [](const Event& e) { return e.id == DISPID_PNPEVENT && e.type == 0; };
    auto detach = [](const Event& e) { return e.id == DISPID_PNPEVENT && e.type != 0; };
    const std::size_t attaches = m_sink->CountOf(attach);
    m_cradle->Link().Unplug();
    ASSERT_TRUE(m_sink->WaitFor(1, detach));
    m_cradle->Link().Plug();
    {
        std::unique_lock lock(hold->mutex);
        ASSERT_TRUE(hold->cv.wait_for(lock, kBound, [&] { return hold->asked; }));
    }
    // Meanwhile the cordless scanner reads a label and leaves, before the host switched
    // the cradle's topology events on: no event tells of the leave.
    ASSERT_TRUE(m_cradle->Scan(1, kCodeType, BytesOf("read before it left"), &error)) << error;
    ssisim::SsiCradle::Change left;
    ASSERT_TRUE(m_cradle->Leave(1, &error, &left)) << error;
    EXPECT_FALSE(left.told);
    release();

    // The cradle is back alone. Its own label, once it arrives, was decided after the
    // cordless one (both held until the cradle was ready, in the order read).
    ASSERT_TRUE(m_sink->WaitFor(attaches + 1, attach));
    ASSERT_TRUE(m_cradle->Scan(0, kCodeType, BytesOf("the cradle's own"), &error)) << error;
    auto barcode = [](const Event& e) { return e.id == DISPID_BARCODEEVENT; };
    auto named = [&](const std::string& label) {
        return [label](const Event& e) {
            return e.id == DISPID_BARCODEEVENT && Element(e.xml, "datalabel") == HexLabel(label);
        };
    };
    ASSERT_TRUE(m_sink->WaitFor(1, named("the cradle's own")));

    // Back in its slot, told with a topology event: its labels are its own again.
    ssisim::SsiCradle::Change joined;
    ASSERT_TRUE(
        m_cradle->Join(1, ssisim::SsiCradle::Cordless("CORD-BACK", "CS-BT-1"), &error, &joined))
        << error;
    EXPECT_TRUE(joined.told);
    ASSERT_TRUE(m_cradle->Scan(1, kCodeType, BytesOf("read after it joined"), &error)) << error;
    ASSERT_TRUE(m_sink->WaitFor(1, named("read after it joined")));

    std::vector<std::string> got;
    for (const Event& e : m_sink->Events(DISPID_BARCODEEVENT))
        got.push_back(Element(e.xml, "datalabel") + " by " + Element(e.xml, "serialnumber"));
    EXPECT_EQ(got, (std::vector<std::string>{HexLabel("the cradle's own") + " by C-BACK-1",
                                             HexLabel("read after it joined") + " by CORD-BACK"}));
    const Event last = m_sink->Events(DISPID_BARCODEEVENT).back();
    EXPECT_EQ(Element(last.xml, "scannerID"), std::to_string(cordlessId)) << last.xml;
    EXPECT_EQ(m_sink->CountOf(barcode), 2u);
    m_cradle.reset();
    EndService();
    EXPECT_EQ(LogCount("warning|Decode data of 19 bytes read at 1 behind the scanner S/N "
                       "C-BACK-1 is dropped: no scanner is known at its place"),
              1u);
}

}  // namespace
