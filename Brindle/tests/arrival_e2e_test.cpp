// Decodes read while the host is still setting a scanner up: the real Vellicor program
// with Brindle.so beside it and a simulated MERAK cradle with two cordless scanners in
// this process. The simulator keeps the answer the host waits for on arrival (the root's
// identity), a cordless scanner reads a label meanwhile, and the answer goes: the label
// reaches the client once, credited to the cordless scanner that read it.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "merak/scanner.h"
#include "session_test_support.h"

namespace {

using namespace sesstest;

constexpr const char* kCradle = "MRK-ARR-CR";
constexpr uint16_t kSerialAttribute = 534;
constexpr uint16_t kTopologyEvents = 964;  // the cradle reports joins and leaves
constexpr uint8_t kCodeType = 3;
constexpr uint8_t kIsoEventCode = 0x69;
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

class MerakArrival : public SessionTest {
protected:
    void SetUp() override {
        m_root = NewNode(kCradle, "MR-5000", sim::ibm::kClassCradle);
        for (std::size_t slot = 0; slot < 2; ++slot) {
            m_cordless.push_back(NewNode(std::string(kCradle) + "-C" + std::to_string(slot),
                                         "MC-3300", sim::ibm::kClassCordless));
            m_root->slots[slot] = m_cordless.back();
        }
        sim::merak::ScannerOptions options;
        options.winusb = false;
        m_sim = std::make_unique<sim::merak::SimulatedScanner>(m_root, options);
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
    // The cradle leaves (its detach taken) and comes back with the host's read of its
    // serial number held: its arrival stands at its identity.
    void ReplugHoldingTheIdentityRead() {
        const std::size_t pnp = m_sink->Events(DISPID_PNPEVENT).size();
        m_sim->Unplug();
        ASSERT_TRUE(m_sink->WaitFor(pnp + 1, IsPnp));
        m_sim->HoldAnswerTo(kSerialAttribute);
        m_sim->Plug();
        ASSERT_TRUE(m_sim->WaitAnswerHeld(std::chrono::milliseconds(kBoundMs)));
    }

    // The cordless scanner in slot reads label; the host acknowledges every fragment.
    void ScanCordless(std::size_t slot, const std::string& label) {
        std::string error;
        ASSERT_TRUE(m_sim->ScanCordless(slot, kCodeType,
                                        sim::merak::Bytes(label.begin(), label.end()), &error))
            << error;
        ASSERT_TRUE(m_sim->WaitManagementAcknowledged(std::chrono::milliseconds(kBoundMs)));
    }

    // The cordless scanner in slot reads an ISO/IEC 15434 record (a decode-data event of
    // code type 0x69); the cradle itself one as a decode of code type 0xB5.
    void IsoOfCordless(std::size_t slot, const std::string& record) {
        std::string error;
        ASSERT_TRUE(m_sim->ScanCordless(slot, kIsoEventCode,
                                        sim::merak::Bytes(record.begin(), record.end()), &error))
            << error;
        ASSERT_TRUE(m_sim->WaitManagementAcknowledged(std::chrono::milliseconds(kBoundMs)));
    }
    void IsoOfCradle(const std::string& record) {
        std::string error;
        ASSERT_TRUE(m_sim->Iso15434(sim::merak::Bytes(record.begin(), record.end()), &error))
            << error;
        ASSERT_TRUE(m_sim->WaitDecodesSent(std::chrono::milliseconds(kBoundMs)));
    }
    // Once a last record went and arrived, the serials the client's ISO/IEC 15434 records
    // of `record` were credited to.
    std::vector<std::string> IsoCreditsOf(const std::string& record) {
        const std::size_t before = m_sink->Events(DISPID_BINARYDATAEVENT).size();
        IsoOfCordless(1, "the last record");
        EXPECT_TRUE(m_sink->WaitFor(before + 1, IsIso));
        std::vector<std::string> serials;
        for (const Event& e : m_sink->Events(DISPID_BINARYDATAEVENT))
            if (std::string(e.bytes.begin(), e.bytes.end()) == record)
                serials.push_back(Element(e.xml, "serialnumber"));
        return serials;
    }
    static bool IsIso(const Event& e) { return e.id == DISPID_BINARYDATAEVENT; }
    // After the service has ended: how many device changes its window had taken from the
    // plug-in when the first ISO/IEC 15434 record came (-1: none came).
    int DeviceChangesBeforeFirstIso() {
        EndService();
        int changes = 0;
        for (const std::string& line : Log()) {
            if (line == "info|WM_ISO15434 message received from COM Lib") return changes;
            changes += line == "info|WM_DEVICE_NOTIFICATION message received from COM Lib";
        }
        return -1;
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
    std::vector<std::shared_ptr<sim::ibm::Node>> m_cordless;
    std::unique_ptr<sim::merak::SimulatedScanner> m_sim;
    IVellicor* m_client = nullptr;
    ComPtr<EventSink> m_sink = plat::com::make<EventSink>();
};

// The cradle comes back: a label read while the host reads the cradle's identity waits
// for the cradle's announcement and goes as its cordless scanner's.
TEST_F(MerakArrival, LabelReadWhileTheCradleArrivesFollowsItsAnnouncement) {
    std::size_t pnp = m_sink->Events(DISPID_PNPEVENT).size() + 1;  // the detach
    ASSERT_NO_FATAL_FAILURE(ReplugHoldingTheIdentityRead());
    ASSERT_NO_FATAL_FAILURE(ScanCordless(0, "read while the cradle arrives"));
    m_sim->ReleaseAnswer();
    ASSERT_TRUE(m_sink->WaitFor(++pnp, IsPnp));
    EXPECT_EQ(CreditsOf("read while the cradle arrives"),
              std::vector<std::string>{std::string(kCradle) + "-C0"});
}

// A cordless scanner joins: a label it reads before the host has read its identity
// waits for its announcement and goes as its own, not as the cradle's.
TEST_F(MerakArrival, LabelOfAJoiningCordlessScannerIsCreditedToIt) {
    std::size_t pnp = m_sink->Events(DISPID_PNPEVENT).size();
    std::string error;
    ASSERT_TRUE(m_sim->Leave(0, &error)) << error;
    ASSERT_TRUE(m_sink->WaitFor(++pnp, IsPnp));
    m_sim->HoldAnswerTo(kSerialAttribute);
    ASSERT_TRUE(m_sim->Join(0, m_cordless[0], &error)) << error;
    ASSERT_TRUE(m_sim->WaitAnswerHeld(std::chrono::milliseconds(kBoundMs)));
    ASSERT_NO_FATAL_FAILURE(ScanCordless(0, "read as it joins"));
    m_sim->ReleaseAnswer();
    ASSERT_TRUE(m_sink->WaitFor(++pnp, IsPnp));
    EXPECT_EQ(CreditsOf("read as it joins"),
              std::vector<std::string>{std::string(kCradle) + "-C0"});
}

// The cradle comes back; while the host reads the last cordless scanner of its tree, the
// first one reads a label and then leaves. The label waits for the cradle's announcement
// and goes as that scanner's, just before its detach: the service still finds it.
TEST_F(MerakArrival, LabelPostedJustBeforeItsScannerLeavesArrives) {
    std::size_t pnp = m_sink->Events(DISPID_PNPEVENT).size();
    m_sim->Unplug();
    ASSERT_TRUE(m_sink->WaitFor(++pnp, IsPnp));
    m_sim->HoldAnswerTo(kSerialAttribute, 3);  // the cradle's, the first scanner's, this one
    m_sim->Plug();
    ASSERT_TRUE(m_sim->WaitAnswerHeld(std::chrono::milliseconds(kBoundMs)));
    ASSERT_NO_FATAL_FAILURE(ScanCordless(0, "read just before it leaves"));
    std::string error;
    ASSERT_TRUE(m_sim->Leave(0, &error)) << error;
    ASSERT_TRUE(m_sim->WaitManagementAcknowledged(std::chrono::milliseconds(kBoundMs)));
    m_sim->ReleaseAnswer();
    ASSERT_TRUE(m_sink->WaitFor(pnp + 2, IsPnp));  // the cradle's attach, the scanner's detach
    EXPECT_EQ(CreditsOf("read just before it leaves"),
              std::vector<std::string>{std::string(kCradle) + "-C0"});
}

// ISO/IEC 15434 records go through the same hold as labels: one the cradle reads while the
// host reads its identity, and one its cordless scanner reads, wait for the cradle's
// announcement and go as their readers', each once: the service raises these records on a
// thread of their own, after the attach the plug-in posted before them.
TEST_F(MerakArrival, IsoRecordsReadWhileTheCradleArrivesFollowItsAnnouncement) {
    std::size_t pnp = m_sink->Events(DISPID_PNPEVENT).size() + 1;  // the detach
    ASSERT_NO_FATAL_FAILURE(ReplugHoldingTheIdentityRead());
    ASSERT_NO_FATAL_FAILURE(IsoOfCradle("[)>06CRADLE"));
    ASSERT_NO_FATAL_FAILURE(IsoOfCordless(0, "[)>06CORDLESS"));
    m_sim->ReleaseAnswer();
    ASSERT_TRUE(m_sink->WaitFor(++pnp, IsPnp));
    EXPECT_EQ(IsoCreditsOf("[)>06CRADLE"), std::vector<std::string>{kCradle});
    EXPECT_EQ(IsoCreditsOf("[)>06CORDLESS"),
              std::vector<std::string>{std::string(kCradle) + "-C0"});
    // The detach, then the attach, then the records.
    EXPECT_EQ(DeviceChangesBeforeFirstIso(), 2);
}

// A cordless scanner joins: an ISO/IEC 15434 record it reads before the host has read its
// identity waits for its announcement and goes as its own.
TEST_F(MerakArrival, IsoRecordOfAJoiningCordlessScannerIsCreditedToIt) {
    std::size_t pnp = m_sink->Events(DISPID_PNPEVENT).size();
    std::string error;
    ASSERT_TRUE(m_sim->Leave(0, &error)) << error;
    ASSERT_TRUE(m_sink->WaitFor(++pnp, IsPnp));
    m_sim->HoldAnswerTo(kSerialAttribute);
    ASSERT_TRUE(m_sim->Join(0, m_cordless[0], &error)) << error;
    ASSERT_TRUE(m_sim->WaitAnswerHeld(std::chrono::milliseconds(kBoundMs)));
    ASSERT_NO_FATAL_FAILURE(IsoOfCordless(0, "[)>06JOINING"));
    m_sim->ReleaseAnswer();
    ASSERT_TRUE(m_sink->WaitFor(++pnp, IsPnp));
    EXPECT_EQ(IsoCreditsOf("[)>06JOINING"), std::vector<std::string>{std::string(kCradle) + "-C0"});
    // The leave, then the join, then the record.
    EXPECT_EQ(DeviceChangesBeforeFirstIso(), 2);
}

// A cordless scanner joins without the host hearing of it (the cradle's topology events are
// off); a refresh of the cascade (a client's GetScanners) takes it in, and a label it reads
// while the refresh walks the cradle waits for what the refresh finds: it goes as that
// scanner's, not as the cradle's.
TEST_F(MerakArrival, LabelReadWhileARefreshTakesItsScannerInIsCreditedToIt) {
    std::size_t pnp = m_sink->Events(DISPID_PNPEVENT).size();
    std::string error;
    ASSERT_TRUE(m_sim->Leave(0, &error)) << error;
    ASSERT_TRUE(m_sink->WaitFor(++pnp, IsPnp));
    m_sim->WithEngine([](sim::ibm::ManagementEngine& engine) {
        engine.Root()->attributes.at(kTopologyEvents).number = 0;
    });
    const std::string joined = std::string(kCradle) + "-N";
    ASSERT_TRUE(m_sim->Join(0, NewNode(joined, "MC-3300", sim::ibm::kClassCordless), &error))
        << error;
    m_sim->HoldAnswerTo(kSerialAttribute);
    IVellicor* lister = OpenClient();
    ASSERT_NE(lister, nullptr);
    std::thread refresh([&] { GetScanners(lister); });
    ASSERT_TRUE(m_sim->WaitAnswerHeld(std::chrono::milliseconds(kBoundMs)));
    ASSERT_NO_FATAL_FAILURE(ScanCordless(0, "read while the refresh walks"));
    m_sim->ReleaseAnswer();
    refresh.join();
    ASSERT_TRUE(m_sink->WaitFor(++pnp, IsPnp));
    EXPECT_EQ(CreditsOf("read while the refresh walks"), std::vector<std::string>{joined});
}

// A cordless scanner joins without the host hearing of it (the cradle's topology events are
// off) into a slot the host's tree has empty; with no change of the tree pending, a label and
// an ISO/IEC 15434 record it reads name no scanner the host knows. Each is logged with its
// length, its place and the cradle and dropped: never credited to the cradle, which did not
// read it.
TEST_F(MerakArrival, DecodesOfAScannerTheTreeLacksAreDroppedNotCreditedToTheCradle) {
    std::size_t pnp = m_sink->Events(DISPID_PNPEVENT).size();
    std::string error;
    ASSERT_TRUE(m_sim->Leave(0, &error)) << error;
    ASSERT_TRUE(m_sink->WaitFor(++pnp, IsPnp));
    m_sim->WithEngine([](sim::ibm::ManagementEngine& engine) {
        engine.Root()->attributes.at(kTopologyEvents).number = 0;
    });
    ASSERT_TRUE(m_sim->Join(
        0, NewNode(std::string(kCradle) + "-N", "MC-3300", sim::ibm::kClassCordless), &error))
        << error;
    const std::string label = "read where the host knows no one";
    const std::string record = "[)>06UNPLACED";
    ASSERT_NO_FATAL_FAILURE(ScanCordless(0, label));
    ASSERT_NO_FATAL_FAILURE(IsoOfCordless(0, record));
    // A label and a record read after them arrive: nothing of those two came before.
    EXPECT_EQ(CreditsOf(label), std::vector<std::string>{});
    EXPECT_EQ(IsoCreditsOf(record), std::vector<std::string>{});
    EndService();
    for (const std::size_t bytes : {label.size(), record.size()})
        EXPECT_EQ(LogCount("warning|Decode data of " + std::to_string(bytes) +
                           " bytes read at 1 behind the scanner S/N " + kCradle +
                           " is dropped: no scanner is known at its place"),
                  1u)
            << bytes;
}

// The cradle comes back and is unplugged while the host still reads its identity: the
// service never heard of it, so no detach goes; it comes back and is announced once, with
// its tree. The held exchange fails as soon as the unplug ends its handle, which may reach
// the arrival before the host hears of the removal: then that device is announced as it
// stands and its detach follows. No detach ever comes without its attach.
TEST_F(MerakArrival, ACradleUnpluggedBeforeItsAttachPostsNoDetach) {
    const std::size_t before = m_sink->Events(DISPID_PNPEVENT).size();
    const std::string cordless = std::string(kCradle) + "-C1";
    const std::function<bool(const Event&)> treeAttach = [&](const Event& e) {
        return IsPnp(e) && e.type == kAttached && e.xml.find(cordless) != std::string::npos;
    };
    const std::size_t treeAttaches = m_sink->CountOf(treeAttach);
    ASSERT_NO_FATAL_FAILURE(ReplugHoldingTheIdentityRead());
    m_sim->Unplug();
    m_sim->ReleaseAnswer();  // to nobody
    m_sim->Plug();
    ASSERT_TRUE(m_sink->WaitFor(treeAttaches + 1, treeAttach));
    EXPECT_EQ(GetScanners(m_client).count, 3);
    EndService();
    std::vector<LONG> types;
    const std::vector<Event> events = m_sink->Events(DISPID_PNPEVENT);
    for (std::size_t i = before; i < events.size(); ++i) types.push_back(events[i].type);
    const std::vector<LONG> unheard = {kDetached, kAttached};
    const std::vector<LONG> announced = {kDetached, kAttached, kDetached, kAttached};
    ASSERT_TRUE(types == unheard || types == announced) << ::testing::PrintToString(types);
    std::size_t changes = 0, detaches = 0;
    for (const std::string& line : Log()) {
        changes += line == "info|WM_DEVICE_NOTIFICATION message received from COM Lib";
        detaches += line ==
                    "info|HandleDeviceInterfaceChange:ending WM_DEVICE_NOTIFICATION : "
                    "SCANNER_DETTACHED message to Vellicor layer";
    }
    EXPECT_EQ(changes, types.size());
    EXPECT_EQ(detaches, types.size() / 2);
}

// A label held while the host sets the cradle up, and the cradle unplugged before the host
// announced it. The label never goes silently: either the service never heard of the
// cradle, and the label goes with it with a log line (no detach comes for it), or the
// cradle was announced as it stood, and the label went under its cordless scanner before
// the detach or was logged as placed nowhere.
TEST_F(MerakArrival, ALabelHeldForACradleUnpluggedBeforeItsAttachIsLoggedOrArrives) {
    const std::string held = "held while the cradle goes";  // 26 bytes
    const std::size_t before = m_sink->Events(DISPID_PNPEVENT).size();
    const std::string last = std::string(kCradle) + "-C1";
    const auto treeAttach = [&](const Event& e) {
        return IsPnp(e) && e.type == kAttached && e.xml.find(last) != std::string::npos;
    };
    const std::size_t treeAttaches = m_sink->CountOf(treeAttach);
    ASSERT_NO_FATAL_FAILURE(ReplugHoldingTheIdentityRead());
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

// Labels of both cordless scanners read in turn while the host reads the returning
// cradle's identity: all wait for its announcement, and each scanner's go in the order it
// read them, under its own serial.
TEST_F(MerakArrival, LabelsHeldWhileTheCradleArrivesKeepTheirOrderPerScanner) {
    std::size_t pnp = m_sink->Events(DISPID_PNPEVENT).size() + 1;  // the detach
    ASSERT_NO_FATAL_FAILURE(ReplugHoldingTheIdentityRead());
    const std::vector<std::pair<std::size_t, std::string>> reads = {{0, "first of C0"},
                                                                    {1, "first of C1"},
                                                                    {0, "second of C0"},
                                                                    {1, "second of C1"},
                                                                    {0, "third of C0"}};
    for (const auto& [slot, label] : reads) ASSERT_NO_FATAL_FAILURE(ScanCordless(slot, label));
    m_sim->ReleaseAnswer();
    ASSERT_TRUE(m_sink->WaitFor(++pnp, IsPnp));
    // Read after the attach, it comes after every label held for it.
    ASSERT_NO_FATAL_FAILURE(ScanCordless(1, "the last one"));
    ASSERT_TRUE(m_sink->WaitFor(1, [](const Event& e) {
        return IsBarcode(e) && Element(e.xml, "datalabel") == HexLabel("the last one");
    }));

    std::vector<std::string> expected[2], got[2];
    for (const auto& [slot, label] : reads) expected[slot].push_back(HexLabel(label));
    for (const Event& e : m_sink->Events(DISPID_BARCODEEVENT)) {
        const std::string serial = Element(e.xml, "serialnumber");
        for (std::size_t slot = 0; slot < 2; ++slot) {
            const std::string own = std::string(kCradle) + "-C" + std::to_string(slot);
            const std::string label = Element(e.xml, "datalabel");
            if (serial == own && label != HexLabel("the last one")) got[slot].push_back(label);
        }
    }
    EXPECT_EQ(got[0], expected[0]);
    EXPECT_EQ(got[1], expected[1]);
}

}  // namespace
