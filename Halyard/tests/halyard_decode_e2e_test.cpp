// Barcodes through the whole Bluetooth path, none lost or cut beyond the size rule: the
// real Vellicor program with Halyard.so beside it, a simulated Bluetooth SSI scanner or
// cradle in this process, and this process as a client through COM.
//  - A cordless scanner's barcodes read the moment its cradle's link comes up, while the
//    plug-in still sets the cradle up, and again right after a reconnect, all arrive,
//    each credited to the cordless scanner.
//  - A cradle's cordless scanners keep their ids through its reconnects, and their
//    barcodes name them.
//  - Labels a scanner read while the plug-in set it up, whose link then dropped as it was
//    announced, arrive before its detach; so does a label of a cordless scanner read the
//    moment it joined, credited to it rather than to its cradle.
//  - Labels a cordless scanner read as its cradle attached, held past the announcement,
//    arrive credited to it though it leaves before they are let go.
//  - A scanner whose link ends while the plug-in reads who it is is not announced, and
//    nothing reaches the client under an empty serial number.
//  - Labels around the 8,192 bytes a barcode event holds arrive byte for byte up to
//    them and cut to them beyond, from the scanner itself and from a cordless scanner.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "devices/btbus.h"
#include "halyard_e2e_support.h"
#include "platform/text.h"
#include "ssisim/SsiCradle.h"

namespace {

using namespace halyarde2e;

constexpr const char* kCradle = "C-ATTACH-1";
constexpr const char* kCordless = "CORD0001";
constexpr uint8_t kCodeType = 3;

// The scanner id the document gives the scanner of a serial number, or -1.
int IdOf(const std::string& xml, const std::string& serial) {
    const std::size_t at = xml.find("<serialnumber>" + serial + "</serialnumber>");
    if (at == std::string::npos) return -1;
    const std::size_t id = xml.rfind("<scannerID>", at);
    if (id == std::string::npos) return -1;
    return std::stoi(xml.substr(id + 11));
}

std::string Letters(std::size_t length) {
    std::string label;
    label.reserve(length);
    for (std::size_t i = 0; i < length; ++i)
        label += static_cast<char>(i % 1000 == 0 ? '0' + (i / 1000) % 10 : 'a' + i % 26);
    return label;
}

ssisim::Bytes BytesOf(const std::string& text) {
    return ssisim::Bytes(text.begin(), text.end());
}

// Whether the service asks its scanners for events (read when it starts).
void SetUnsolicitedEvents(bool on) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvo\\Korvo Scanners\\Vellicor", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD value = on ? 1 : 0;
    EXPECT_EQ(RegSetValueExW(key, u"USEvents", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                             sizeof value),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

bool IsBarcode(const Event& e) {
    return e.id == DISPID_BARCODEEVENT;
}

// Whether the machine keeps a pairing of address: its device key, or its serial port's.
bool KeepsPairing(uint64_t address) {
    const std::u16string port = u"SYSTEM\\CurrentControlSet\\Enum\\" +
                                plat::to_utf16(plat::btbus::serial_instance_id(address));
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, port.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
        RegCloseKey(key);
        return true;
    }
    return plat::btbus::is_paired(address);
}

// Waits until the machine no longer keeps a pairing of address (the plug-in removes it
// after a scanner's link ended); false when it still does at the bound.
bool WaitPairingForgotten(uint64_t address) {
    HKEY watched = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet", 0, KEY_NOTIFY, &watched) !=
        ERROR_SUCCESS)
        return !KeepsPairing(address);
    const HANDLE changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (changed == nullptr) {
        RegCloseKey(watched);
        return !KeepsPairing(address);
    }
    const auto until = std::chrono::steady_clock::now() + kBound;
    bool forgotten = false;
    for (;;) {
        // Armed before the look: a removal after it sets the event.
        if (RegNotifyChangeKeyValue(watched, TRUE, REG_NOTIFY_CHANGE_NAME, changed, TRUE) !=
            ERROR_SUCCESS)
            break;
        if (!KeepsPairing(address)) {
            forgotten = true;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0 ||
            WaitForSingleObject(changed, static_cast<DWORD>(left.count())) != WAIT_OBJECT_0)
            break;
    }
    CloseHandle(changed);
    RegCloseKey(watched);
    return forgotten;
}

// The client is registered before the simulated device comes into range, so that it
// sees every barcode from the first; the device's link log is watched for "connected".
class HalyardDecodes : public HalyardSession {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        if (HasFatalFailure()) return;
        EnableUnsolicitedEvents();  // before the service starts
        m_client = OpenClient();
        ASSERT_NE(m_client, nullptr);
        ASSERT_NE(Advise(m_client, m_sink.get()), 0u);
        ASSERT_EQ(Register(m_client, {1, 16}).status, 0);
    }

    void TearDown() override {
        m_cradle.reset();
        m_scanner.reset();
        HalyardSession::TearDown();
        if (!HasFailure()) return;
        std::lock_guard lock(m_mutex);
        std::fprintf(stderr, "The simulated device's links:\n");
        for (const std::string& line : m_linkLog) std::fprintf(stderr, "  %s\n", line.c_str());
    }

    ssisim::BtScannerOptions Options(const char* serial, const char* model) {
        ssisim::BtScannerOptions options;
        options.identity = {serial, model};
        options.log = [this](const std::string& line) {
            std::lock_guard lock(m_mutex);
            m_linkLog.push_back(line);
            if (line != "connected") return;
            ++m_connections;
            m_cv.notify_all();
        };
        return options;
    }

    // Waits until the link has come up count times in all.
    bool WaitConnected(int count) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, kBound, [&] { return m_connections >= count; });
    }

    // Waits until the list shows count scanners; the list.
    Scanners ListOf(int count) {
        Scanners listed = GetScanners(m_client);
        for (std::size_t pnp = m_sink->Events(DISPID_PNPEVENT).size() + 1; listed.count != count;
             ++pnp) {
            if (!m_sink->WaitFor(pnp, [](const Event& e) { return e.id == DISPID_PNPEVENT; }))
                break;
            listed = GetScanners(m_client);
        }
        return listed;
    }

    void CordlessScan(const std::string& text) {
        std::string error;
        EXPECT_TRUE(m_cradle->Scan(1, kCodeType, BytesOf(text), &error)) << error;
    }

    // The barcode events from the first skip on, each checked to come from the cordless
    // scanner; their labels in order.
    std::vector<std::string> CordlessLabels(std::size_t skip, std::size_t count) {
        EXPECT_TRUE(m_sink->WaitFor(skip + count, IsBarcode));
        const std::vector<Event> events = m_sink->Events(DISPID_BARCODEEVENT);
        std::vector<std::string> labels;
        for (std::size_t i = skip; i < events.size(); ++i) {
            EXPECT_EQ(Element(events[i].xml, "serialnumber"), kCordless) << events[i].xml;
            labels.push_back(Element(events[i].xml, "datalabel"));
        }
        return labels;
    }

    std::unique_ptr<ssisim::SsiCradle> m_cradle;
    std::unique_ptr<ssisim::BtScanner> m_scanner;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_connections = 0;
    std::vector<std::string> m_linkLog;  // what the device's links did, printed on a failure
};

TEST_F(HalyardDecodes, CordlessBarcodesReadWhileTheCradleAttachesArriveAsTheCordlessScanners) {
    m_cradle = std::make_unique<ssisim::SsiCradle>(Options(kCradle, "CR-BT-1"));
    std::string error;
    ASSERT_TRUE(m_cradle->Join(1, ssisim::SsiCradle::Cordless(kCordless, "CS-BT-1"), &error))
        << error;

    // Read as soon as the link is up: the plug-in is still setting the cradle up.
    ASSERT_TRUE(WaitConnected(1));
    CordlessScan("early one");
    CordlessScan("early two");
    const Scanners listed = ListOf(2);
    ASSERT_EQ(listed.count, 2) << listed.xml;
    const int cordless = IdOf(listed.xml, kCordless);
    ASSERT_GT(cordless, 0) << listed.xml;
    CordlessScan("after the listing");
    const std::vector<std::string> labels = CordlessLabels(0, 3);
    EXPECT_EQ(labels, (std::vector<std::string>{HexLabel("early one"), HexLabel("early two"),
                                                HexLabel("after the listing")}));
    for (const Event& e : m_sink->Events(DISPID_BARCODEEVENT))
        EXPECT_EQ(Element(e.xml, "scannerID"), std::to_string(cordless)) << e.xml;

    // A reconnect: the cradle's new link is set up anew, and what is read meanwhile is
    // held for it as well.
    // The link is taken up again once the plug-in has let the old one go: its detach
    // reached this client, and then it forgot the pairing. A link made before that, on
    // the old pairing, may be refused by the host unread, and what the cradle sent on it
    // goes with it.
    auto detach = [](const Event& e) { return e.id == DISPID_PNPEVENT && e.type != 0; };
    m_cradle->Link().Unplug();
    ASSERT_TRUE(m_sink->WaitFor(1, detach));
    ASSERT_TRUE(WaitPairingForgotten(m_cradle->Link().Address()));
    m_cradle->Link().Plug();
    ASSERT_TRUE(WaitConnected(2));
    std::vector<std::string> expected;
    for (int i = 1; i <= 5; ++i) {
        CordlessScan("again " + std::to_string(i));
        expected.push_back(HexLabel("again " + std::to_string(i)));
    }
    const std::vector<std::string> again = CordlessLabels(3, 5);
    EXPECT_EQ(again, expected);
    const Scanners relisted = ListOf(2);
    ASSERT_EQ(relisted.count, 2) << relisted.xml;
    const int back = IdOf(relisted.xml, kCordless);
    const std::vector<Event> events = m_sink->Events(DISPID_BARCODEEVENT);
    for (std::size_t i = 3; i < events.size(); ++i)
        EXPECT_EQ(Element(events[i].xml, "scannerID"), std::to_string(back)) << events[i].xml;
}

TEST_F(HalyardDecodes, CordlessScannersKeepTheirIdsThroughTheCradlesReconnects) {
    m_cradle = std::make_unique<ssisim::SsiCradle>(Options(kCradle, "CR-BT-1"));
    std::string error;
    ASSERT_TRUE(m_cradle->Join(1, ssisim::SsiCradle::Cordless(kCordless, "CS-BT-1"), &error))
        << error;
    ASSERT_TRUE(m_cradle->Join(2, ssisim::SsiCradle::Cordless("CORD0002", "CS-BT-1"), &error))
        << error;
    ASSERT_TRUE(WaitConnected(1));
    const Scanners listed = ListOf(3);
    ASSERT_EQ(listed.count, 3) << listed.xml;
    const std::vector<int> ids{IdOf(listed.xml, kCradle), IdOf(listed.xml, kCordless),
                               IdOf(listed.xml, "CORD0002")};

    auto detach = [](const Event& e) { return e.id == DISPID_PNPEVENT && e.type != 0; };
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("reconnect " + std::to_string(round));
        m_cradle->Link().Unplug();
        ASSERT_TRUE(m_sink->WaitFor(static_cast<std::size_t>(round), detach));
        m_cradle->Link().Plug();
        ASSERT_TRUE(WaitConnected(round + 1));
        const Scanners relisted = ListOf(3);
        ASSERT_EQ(relisted.count, 3) << relisted.xml;
        EXPECT_EQ((std::vector<int>{IdOf(relisted.xml, kCradle), IdOf(relisted.xml, kCordless),
                                    IdOf(relisted.xml, "CORD0002")}),
                  ids)
            << relisted.xml;
        const std::size_t before = m_sink->Events(DISPID_BARCODEEVENT).size();
        CordlessScan("after reconnect " + std::to_string(round));
        ASSERT_TRUE(m_sink->WaitFor(before + 1, IsBarcode));
        const Event decode = m_sink->Events(DISPID_BARCODEEVENT)[before];
        EXPECT_EQ(Element(decode.xml, "scannerID"), std::to_string(ids[1])) << decode.xml;
    }
}

TEST_F(HalyardDecodes, LabelsHeldForAScannerThatLeavesAsItIsAnnouncedArriveBeforeItsDetach) {
    m_scanner = std::make_unique<ssisim::BtScanner>(Options("S-HELD-1", "SSI-BT-9"));
    ASSERT_TRUE(WaitConnected(1));
    // Read before the plug-in announces the scanner: it holds them, and lets them go a
    // while after the announcement.
    std::vector<std::string> expected;
    for (int i = 1; i <= 20; ++i) {
        const std::string label = "held " + std::to_string(i);
        std::string error;
        ASSERT_TRUE(m_scanner->Scan(kCodeType, BytesOf(label), &error)) << error;
        expected.push_back(HexLabel(label));
    }
    // The host's last question before the announcement answered, the link drops.
    bool answered = false;
    ASSERT_TRUE(m_scanner->WithScanner(
        [&](ssisim::SsiScanner& s) { answered = s.WaitForInitAnswered(kBound); }));
    ASSERT_TRUE(answered);
    m_scanner->Unplug();

    // The client has the scanner's departure, and before it every label.
    auto pnp = [](const Event& e) { return e.id == DISPID_PNPEVENT; };
    ASSERT_TRUE(m_sink->WaitFor(2, pnp));
    const std::vector<Event> events = m_sink->Events();
    std::vector<std::string> labels;
    std::size_t detach = events.size();
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].id == DISPID_PNPEVENT && events[i].type != 0 && detach == events.size())
            detach = i;
        if (events[i].id != DISPID_BARCODEEVENT) continue;
        EXPECT_LT(i, detach) << "a barcode after the detach";
        EXPECT_EQ(Element(events[i].xml, "serialnumber"), "S-HELD-1") << events[i].xml;
        labels.push_back(Element(events[i].xml, "datalabel"));
    }
    EXPECT_LT(detach, events.size());
    EXPECT_EQ(labels, expected);
}

TEST_F(HalyardDecodes, ALabelReadTheMomentACordlessScannerJoinsIsCreditedToIt) {
    m_cradle = std::make_unique<ssisim::SsiCradle>(Options(kCradle, "CR-BT-1"));
    ASSERT_EQ(ListOf(1).count, 1);
    // The join's topology event and the label follow each other on the link: the plug-in
    // still reads the new scanner when the label comes.
    std::string error;
    ASSERT_TRUE(m_cradle->Join(1, ssisim::SsiCradle::Cordless(kCordless, "CS-BT-1"), &error))
        << error;
    CordlessScan("just joined");
    EXPECT_EQ(CordlessLabels(0, 1), std::vector<std::string>{HexLabel("just joined")});
    const Scanners listed = ListOf(2);
    ASSERT_EQ(listed.count, 2) << listed.xml;
    const std::vector<Event> events = m_sink->Events(DISPID_BARCODEEVENT);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(Element(events[0].xml, "scannerID"), std::to_string(IdOf(listed.xml, kCordless)));
}

// Labels a cordless scanner read while its cradle was set up are held past the
// announcement; the scanner leaves then, before they are let go. The change the plug-in
// then makes to its tree (its topology thread following the leave, or the refresh a
// listing asks for) comes after them: they arrive credited to the cordless scanner, and
// before its detach. With unsolicited events on and off (then only the refresh finds
// the leave).
class HalyardHeldThroughALeave : public HalyardDecodes, public testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        if (HasFatalFailure()) return;
        // Set either way: the registry outlives a case, and an earlier one may have left
        // the events on.
        ASSERT_NO_FATAL_FAILURE(SetUnsolicitedEvents(GetParam()));
        m_client = OpenClient();
        ASSERT_NE(m_client, nullptr);
        ASSERT_NE(Advise(m_client, m_sink.get()), 0u);
        ASSERT_EQ(Register(m_client, {1, 16}).status, 0);
    }
};

TEST_P(HalyardHeldThroughALeave, LabelsReadBeforeTheLeaveArriveAsTheCordlessScanners) {
    m_cradle = std::make_unique<ssisim::SsiCradle>(Options(kCradle, "CR-BT-1"));
    std::string error;
    ASSERT_TRUE(m_cradle->Join(1, ssisim::SsiCradle::Cordless(kCordless, "CS-BT-1"), &error))
        << error;
    ASSERT_TRUE(WaitConnected(1));
    CordlessScan("held one");
    CordlessScan("held two");
    // The attach reached the client: the plug-in now pauses before it lets them go.
    auto pnp = [](const Event& e) { return e.id == DISPID_PNPEVENT; };
    ASSERT_TRUE(m_sink->WaitFor(1, pnp));
    ASSERT_TRUE(m_cradle->Leave(1, &error)) << error;
    const Scanners listed = ListOf(1);
    EXPECT_EQ(listed.count, 1) << listed.xml;

    EXPECT_EQ(CordlessLabels(0, 2),
              (std::vector<std::string>{HexLabel("held one"), HexLabel("held two")}));
    // Both before the cordless scanner's detach.
    const std::vector<Event> events = m_sink->Events();
    std::size_t barcodes = 0;
    for (const Event& e : events) {
        if (e.id == DISPID_BARCODEEVENT) ++barcodes;
        if (e.id == DISPID_PNPEVENT && e.type != 0) {
            EXPECT_EQ(barcodes, 2u) << "a detach before the held labels: " << e.xml;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Events, HalyardHeldThroughALeave, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "On" : "Off");
                         });

// A scanner whose link ends while the plug-in reads who it is: what the plug-in had read
// of it names no scanner, so it is not announced, and the labels it held go with it;
// none reaches the client under an empty serial number. Back, the scanner is announced
// as itself.
TEST_F(HalyardDecodes, AScannerWhoseLinkEndsAsItIsReadIsNeverAnnouncedWithoutItsName) {
    // The first link answers the host's management requests until the host asks who the
    // scanner is (its date of manufacture among the attributes): that one stays
    // unanswered, and the link ends.
    struct Gate {
        int links = 0;
        bool asked = false;
    };
    const auto gate = std::make_shared<Gate>();  // the simulator's threads may outlive a return
    ssisim::BtScannerOptions options = Options("S-GONE-1", "SSI-BT-9");
    options.configure = [this, gate](ssisim::SsiScanner& s) {
        std::lock_guard lock(m_mutex);
        if (gate->links++ != 0) return;
        s.SetManagementHandler([this, gate, &s](const ssisim::Bytes& request) {
            for (std::size_t at = 4; at + 2 <= request.size(); at += 2) {
                if ((request[at] << 8 | request[at + 1]) != 535) continue;
                std::lock_guard lock(m_mutex);
                gate->asked = true;
                m_cv.notify_all();
                return ssisim::Bytes{};
            }
            return s.Engine().Handle(request);
        });
    };
    m_scanner = std::make_unique<ssisim::BtScanner>(std::move(options));
    ASSERT_TRUE(WaitConnected(1));
    std::string error;
    ASSERT_TRUE(m_scanner->Scan(kCodeType, BytesOf("read as it is set up"), &error)) << error;
    {
        std::unique_lock lock(m_mutex);
        ASSERT_TRUE(m_cv.wait_for(lock, kBound, [&] { return gate->asked; }));
    }
    m_scanner->Unplug();
    m_scanner->Plug();
    ASSERT_TRUE(WaitConnected(2));
    const Scanners listed = ListOf(1);
    ASSERT_EQ(listed.count, 1) << listed.xml;
    EXPECT_NE(listed.xml.find("<serialnumber>S-GONE-1</serialnumber>"), std::string::npos)
        << listed.xml;
    ASSERT_TRUE(m_scanner->Scan(kCodeType, BytesOf("read once back"), &error)) << error;
    auto back = [](const Event& e) {
        return IsBarcode(e) && Element(e.xml, "datalabel") == HexLabel("read once back");
    };
    ASSERT_TRUE(m_sink->WaitFor(1, back));
    for (const Event& e : m_sink->Events()) {
        if (e.id != DISPID_BARCODEEVENT && e.id != DISPID_PNPEVENT) continue;
        EXPECT_NE(e.xml.find("<serialnumber>S-GONE-1</serialnumber>"), std::string::npos) << e.xml;
    }
}

struct SizeRoad {
    const char* name;
    bool cordless;  // read by a cordless scanner behind a cradle, else by the scanner
};

class HalyardLabelSizes : public HalyardDecodes, public testing::WithParamInterface<SizeRoad> {};

TEST_P(HalyardLabelSizes, ArriveWholeUpTo8192BytesAndCutBeyond) {
    const bool cordless = GetParam().cordless;
    if (cordless) {
        m_cradle = std::make_unique<ssisim::SsiCradle>(Options(kCradle, "CR-BT-1"));
        std::string error;
        ASSERT_TRUE(m_cradle->Join(1, ssisim::SsiCradle::Cordless(kCordless, "CS-BT-1"), &error))
            << error;
    } else {
        m_scanner = std::make_unique<ssisim::BtScanner>(Options("S-SIZES-1", "SSI-BT-9"));
    }
    const Scanners listed = ListOf(cordless ? 2 : 1);
    ASSERT_EQ(listed.count, cordless ? 2 : 1) << listed.xml;

    const std::size_t sizes[] = {1, 8188, 8189, 8192, 8193, 9000};
    std::size_t arrived = 0;
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string label = Letters(size);
        std::string error;
        if (cordless)
            ASSERT_TRUE(m_cradle->Scan(1, kCodeType, BytesOf(label), &error)) << error;
        else
            ASSERT_TRUE(m_scanner->Scan(kCodeType, BytesOf(label), &error)) << error;
        ASSERT_TRUE(m_sink->WaitFor(++arrived, IsBarcode));
        const Event e = m_sink->Events(DISPID_BARCODEEVENT).at(arrived - 1);
        const std::string got = Element(e.xml, "datalabel");
        EXPECT_TRUE(got == HexLabel(label.substr(0, 8192))) << got.size() / 5 << " bytes";
        EXPECT_EQ(Element(e.xml, "serialnumber"), cordless ? kCordless : "S-SIZES-1");
    }
    EXPECT_EQ(m_sink->Events(DISPID_BARCODEEVENT).size(), std::size(sizes));
}

INSTANTIATE_TEST_SUITE_P(Roads, HalyardLabelSizes,
                         testing::Values(SizeRoad{"Scanner", false}, SizeRoad{"Cordless", true}),
                         [](const testing::TestParamInfo<SizeRoad>& info) {
                             return std::string(info.param.name);
                         });

// As in the leave above, with the cradle's topology events on and no listing: the leave
// comes within the pause after the announcement, and the topology thread lets the held
// labels go before it takes the leave into the tree. They arrive credited to the cordless
// scanner, before its detach; the cradle's own label read after the leave comes after.
TEST_F(HalyardDecodes, LabelsHeldThroughALeaveGoBeforeTheTopologyThreadTakesItIn) {
    m_cradle = std::make_unique<ssisim::SsiCradle>(Options(kCradle, "CR-BT-1"));
    std::string error;
    ASSERT_TRUE(m_cradle->Join(1, ssisim::SsiCradle::Cordless(kCordless, "CS-BT-1"), &error))
        << error;
    ASSERT_TRUE(WaitConnected(1));
    CordlessScan("held one");
    CordlessScan("held two");
    ASSERT_TRUE(m_sink->WaitFor(1, [](const Event& e) { return e.id == DISPID_PNPEVENT; }));
    ASSERT_TRUE(m_cradle->Leave(1, &error)) << error;
    ASSERT_TRUE(
        m_sink->WaitFor(1, [](const Event& e) { return e.id == DISPID_PNPEVENT && e.type != 0; }));
    ASSERT_TRUE(m_cradle->Scan(0, kCodeType, BytesOf("the cradle's own"), &error)) << error;
    const std::string last = HexLabel("the cradle's own");
    ASSERT_TRUE(
        m_sink->WaitFor(1, [&](const Event& e) { return Element(e.xml, "datalabel") == last; }));

    std::vector<std::string> order;
    for (const Event& e : m_sink->Events()) {
        if (e.id == DISPID_PNPEVENT && e.type != 0) order.push_back("detach");
        if (e.id != DISPID_BARCODEEVENT) continue;
        const std::string label = Element(e.xml, "datalabel");
        order.push_back(label);
        EXPECT_EQ(Element(e.xml, "serialnumber"), label == last ? kCradle : kCordless) << e.xml;
    }
    EXPECT_EQ(order, (std::vector<std::string>{HexLabel("held one"), HexLabel("held two"), "detach",
                                               last}));
}

}  // namespace
