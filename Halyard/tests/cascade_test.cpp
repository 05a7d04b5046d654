// Scanners cascaded behind a Bluetooth scanner, against the simulated scanner's
// management engine with cordless scanners and cradles in its slots: discovery and its
// outcomes, the bounds of what a scanner reports, the refresh (every detach before any
// attach), the tunnel of a command to a cascaded scanner, a cordless scanner's barcode, and
// the topology-change thread.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CascadeTree.h"
#include "HalyardCascades.h"
#include "HalyardGlobals.h"
#include "HalyardTestSupport.h"
#include "TopologyThread.h"
#include "host_types.h"
#include "ibmhid/dat_file.h"
#include "ibmhid/reports.h"
#include "opcodes.h"
#include "platform/base.h"
#include "platform/oleauto.h"
#include "plugin_exports.h"
#include "posted_blocks.h"
#include "transport_results.h"
#include "window_messages.h"

namespace halyardtest {
namespace {

using sim::ibm::Node;
// Serial number expected of the connected scanner itself. Strings such as "-CS-A@S1234567890" in
// the tests name it after the @ as the parent of a posted change.
constexpr char kRootSerial[] = "S1234567890";

// An empty firmware argument leaves the Identity's own default version in place. The discovery
// cases pass one to get a cordless scanner that discovery refuses.
std::shared_ptr<Node> Cordless(const std::string& serial, const std::string& firmware = "") {
    sim::ibm::Identity id{serial, "CS-1"};
    id.deviceClass = sim::ibm::kClassCordless;
    if (!firmware.empty()) id.firmware = firmware;
    return std::make_shared<Node>(id);
}

// Differs from a cordless node by its device class, and the tests fill its slots by zero-based
// index. Only MakeRootCradle sets a hop count, and only on the root.
std::shared_ptr<Node> Cradle(const std::string& serial) {
    sim::ibm::Identity id{serial, "CR-1"};
    id.deviceClass = sim::ibm::kClassCradle;
    return std::make_shared<Node>(id);
}

// The serial numbers of the present slots of a record ("-" for an absent one).
std::string Slots(const PnPDeviceInfo& r) {
    // No children array gives "", while a cradle with empty slots gives "-,-,-,-,-,-,-,-". The two
    // are different discovery results, so the tests can tell them apart.
    if (r.bHasCascadedDevices == 0 || r.pCascadedDevices == nullptr) return "";
    std::string out;
    for (std::size_t i = 0; i < CASCADE_SLOTS; ++i) {
        const PnPDeviceInfo& slot = r.pCascadedDevices[i];
        // The comma is put before a slot once something has been written, so the first slot must
        // add at least one character, a serial number or "-".
        if (!out.empty()) out += ",";
        // Presence means exactly 1. Any other value, such as the 2 used in the record copy test,
        // counts as absent here.
        out += slot.bPresent == 1 ? std::string(slot.SerialNumber) : "-";
    }
    return out;
}

// Fixture with one opened scanner on a simulated link. The tests shape the tree in the simulator's
// engine, usually call Adopt so that the scanner's record matches it, then change the tree or send
// a command and compare the posted messages, the packets received and the record. The window and
// the log capture come from the base fixture.
class Cascades : public ScannerTest {
public:
    // The base fixture creates the scanner, so it runs first. The plug-in window is set before
    // Open, so that messages go to the test's window from the start, and the handle is read once
    // the scanner is open.
    void SetUp() override {
        ScannerTest::SetUp();
        sim = &StartSim();
        CSSIScanner& s = Scanner();
        s.m_hPlugInWnd = window_.plugInWindow();
        ASSERT_EQ(s.Open(), 0);
        s.SetDeviceReady();
        // SendCommand is given a handle, not a scanner, and finds the scanner through this list. A
        // scanner taken out of it can no longer be tunnelled to, as one test below shows.
        gScannerList.Add(&s);
        handle = s.DeviceHandleValue();
    }
    // Whatever may still be using the scanner is stopped before the base fixture takes it down.
    // This also runs after tests that started none of it, and after tests that have already
    // stopped the topology thread themselves.
    void TearDown() override {
        StopCommandHandler();
        gHalyardSeams.firmware->Stop(Scanner());
        StopTopologyThread(Scanner());
        ScannerTest::TearDown();
    }

    // Root of the simulated tree, not the host's record of it. Changing it tells the host nothing:
    // a refresh, a discovery or a topology event has to follow.
    Node& Root() { return *sim->Engine().Root(); }
    // Both the device class and the hop count are set. The default of 8 fills CASCADE_SLOTS, and
    // the discovery cases use 3 for a smaller cradle and 9 for one that reports more slots than a
    // record holds.
    void MakeRootCradle(uint8_t hops = 8) {
        Root().attributes[20007] = sim::ibm::Value::Text(sim::ibm::kClassCradle, sim::ibm::kRead);
        Root().hops = hops;
    }
    // Discovery from the connected scanner into a fresh record.
    int Discover(PnPDeviceInfo* r) {
        // These three fields go in before discovery. The handle and the scanner type are expected
        // again in the slots found, whereas the device type there becomes DEVTYPE_CORDLESS. The
        // caller must release the children array with ClearCascadedDevices, or pass it on as Adopt
        // does.
        r->hDevice = handle;
        r->byDevType = DEVTYPE_RS232;
        r->nScannerType = SCANNER_TYPES_SSI_BT;
        return FindAndPopulateData(r, true);
    }
    // The scanner's own record made the discovered tree (as the attach does).
    void Adopt() {
        // Discovery talks to the scanner, so it runs into a local record before the lock on the
        // cascade is taken.
        PnPDeviceInfo found{};
        ASSERT_EQ(Discover(&found), 0);
        CSSIScanner& s = Scanner();
        std::lock_guard lock(s.m_crsCascadedDevices);
        // The old children array is released before the assignment overwrites the pointer to it.
        // The assignment then hands over the array in found, which is why found is not cleared
        // afterwards.
        ClearCascadedDevices(&s.m_DevInfo);
        s.m_DevInfo = found;
        s.m_DevInfo.byDevType = DEVTYPE_RS232;
        s.m_DevInfo.hDevice = handle;
    }
    // Topology messages posted so far, in the order of posting. They add up over a test, so counts
    // passed to WaitFor include earlier ones.
    std::vector<Posted> Topology() { return window_.Of(WM_DEVICE_NOTIFICATION); }
    // A context is the path from the root, which is itself the leading 1. A context of just {1}
    // means that no tunnel is open, while one open to slot 3 would read {1, 3}.
    bool ContextIsRoot() { return sim->Engine().Context() == Bytes{1}; }
    // A refresh of the cascade, as a command sent and waited for.
    static std::unique_ptr<CommandRequest> RefreshRequest() {
        auto refresh = std::make_unique<CommandRequest>();
        // Zeroing leaves the serial number and the argument list empty. A test that wants a serial
        // number in the request fills it in afterwards.
        std::memset(refresh.get(), 0, sizeof *refresh);
        refresh->nOpcode = REFRESH_TOPOLOGY;
        refresh->byMode = CMD_MODE_SYNC;
        return refresh;
    }
    // The scanner answers each management request as its engine does once before(request)
    // has returned true (it may wait); false: no answer.
    void AnswerAfter(std::function<bool(const Bytes&)> before) {
        ssisim::SsiScanner* s = sim;
        sim->SetManagementHandler([s, before = std::move(before)](const Bytes& request) {
            // The callback runs before WithEngine is entered, so it can block a request while the
            // test itself uses WithEngine to change the tree. An empty reply stands for silence on
            // the link.
            if (!before(request)) return Bytes{};
            Bytes reply;
            s->WithEngine(
                [&](sim::ibm::ManagementEngine& engine) { reply = engine.Handle(request); });
            return reply;
        });
    }

    // Belongs to the base fixture. It has to be set again whenever the pair of scanner and
    // simulator is rebuilt.
    ssisim::SsiScanner* sim = nullptr;
    // Handle of the connected scanner. Cascaded scanners have none of their own: they are
    // addressed by this handle together with a serial number.
    uint64_t handle = 0;
};

// Each case rebuilds the scanner and the simulator, shapes the tree and runs one discovery. A
// negative result goes with bRSMDataUnavailable set to 1, while an unusable cascade below a
// readable scanner still gives 0.
TEST_F(Cascades, DiscoveryOutcomes) {
    struct Case {
        const char* name;
        std::function<void(Cascades&)> arrange;
        int result;
        // Expected bRSMDataUnavailable of the connected scanner's own record.
        uint8_t noData;
        const char* slots;  // present serial numbers by slot, "" for no children array
        // Expected nDeviceCount: the scanners present directly below the root, not the number of
        // slots.
        int count;
        // Expected firmware text. It stays in the record even when that version is the reason for
        // refusing the scanner.
        const char* firmware;
    };
    const Case cases[] = {
        {"no management data", [](Cascades& t) { t.sim->Engine().errorReplies = true; }, -1, 1, "",
         0, ""},
        {"a refused firmware version",
         [](Cascades& t) {
             // Attribute 20004 is read into the Firmware field. The comparison that refuses a
             // version is case sensitive: "CRADLEBL" ends the discovery with -1, and "cradlebl"
             // passes.
             t.Root().attributes[20004] = sim::ibm::Value::Text("CRADLEBL", sim::ibm::kRead);
         },
         -1, 1, "", 0, "CRADLEBL"},
        {"the same letters in lower case are not refused",
         [](Cascades& t) {
             t.Root().attributes[20004] = sim::ibm::Value::Text("cradlebl", sim::ibm::kRead);
         },
         0, 0, "", 0, "cradlebl"},
        {"a scanner without hops", [](Cascades&) {}, 0, 0, "", 0, "PAABCS00-001-R00"},
        {"a cradle without scanners", [](Cascades& t) { t.MakeRootCradle(); }, 0, 0,
         "-,-,-,-,-,-,-,-", 0, "PAABCS00-001-R00"},
        {"cordless scanners in slots 1 and 3",
         [](Cascades& t) {
             // Slot numbers start at 1 and indexes at 0, so slots[0] and slots[2] are slots 1 and
             // 3, and the result reads "CS-A,-,CS-C" followed by five empty slots.
             t.MakeRootCradle();
             t.Root().slots[0] = Cordless("CS-A");
             t.Root().slots[2] = Cordless("CS-C");
         },
         0, 0, "CS-A,-,CS-C,-,-,-,-,-", 2, "PAABCS00-001-R00"},
        {"a cordless scanner with a refused firmware version is not listed",
         [](Cascades& t) {
             t.MakeRootCradle();
             t.Root().slots[0] = Cordless("CS-A");
             t.Root().slots[1] = Cordless("CS-B", "CRADLEAA");
         },
         0, 0, "CS-A,-,-,-,-,-,-,-", 1, "PAABCS00-001-R00"},
        {"three hops reported", [](Cascades& t) { t.MakeRootCradle(3); }, 0, 0, "-,-,-,-,-,-,-,-",
         0, "PAABCS00-001-R00"},
        {"nine hops reported: refused",
         [](Cascades& t) {
             // Nine is more than the eight entries of a children array. No array is made at all,
             // so even CS-A in slot 1 goes unlisted, yet the root's own data is good and the
             // result is 0.
             t.MakeRootCradle(9);
             t.Root().slots[0] = Cordless("CS-A");
         },
         0, 0, "", 0, "PAABCS00-001-R00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the pair made by SetUp or by the case before, so no attribute, slot or hop
        // count carries over. The sim pointer and the handle of the old pair are then stale, hence
        // their renewal below.
        TearDownPair();
        SetUpPair();
        sim = &StartSim();
        ASSERT_EQ(Scanner().Open(), 0);
        gScannerList.Add(&Scanner());
        handle = Scanner().DeviceHandleValue();
        // The tree is arranged after Open, so the error replies of the first case hit the
        // discovery and not the opening of the scanner.
        c.arrange(*this);
        PnPDeviceInfo r{};
        EXPECT_EQ(Discover(&r), c.result);
        sim->Engine().errorReplies = false;
        EXPECT_EQ(r.bRSMDataUnavailable, c.noData);
        EXPECT_EQ(r.byDevType, DEVTYPE_RS232);  // the connected scanner stays a root
        EXPECT_EQ(Slots(r), c.slots);
        EXPECT_EQ(r.nDeviceCount, c.count);
        EXPECT_STREQ(r.Firmware, c.firmware);
        if (c.result == 0) {
            EXPECT_STREQ(r.SerialNumber, kRootSerial);
        } else {
            EXPECT_STREQ(r.ModelNumber, "");  // nothing read past the firmware version
        }
        // With no children array the loop ends at once, so the cases that expect "" pass through
        // here without a check.
        for (std::size_t i = 0; r.pCascadedDevices != nullptr && i < CASCADE_SLOTS; ++i) {
            const PnPDeviceInfo& slot = r.pCascadedDevices[i];
            if (slot.bPresent != 1) continue;
            // A slot takes the root's scanner type and handle but has its own device type. That
            // type tells a cascaded record from a root, which stays DEVTYPE_RS232.
            EXPECT_EQ(slot.byDevType, DEVTYPE_CORDLESS);
            EXPECT_EQ(slot.nScannerType, SCANNER_TYPES_SSI_BT);
            EXPECT_EQ(slot.hDevice, handle);
            EXPECT_STREQ(slot.GUID, "");
            EXPECT_STREQ(slot.ModelNumber, "CS-1");
        }
        if (std::strcmp(c.name,
                        "a cordless scanner with a refused firmware version is not "
                        "listed") == 0) {
            // A refused scanner still leaves marks in its slot: the unavailable flag and the
            // device type are set. The serial number stays empty, and the slot counts neither as
            // present nor in nDeviceCount.
            const PnPDeviceInfo& refused = r.pCascadedDevices[1];
            EXPECT_EQ(refused.bRSMDataUnavailable, 1);
            EXPECT_EQ(refused.byDevType, DEVTYPE_CORDLESS);
            EXPECT_STREQ(refused.SerialNumber, "");
        }
        // Every tunnel was broken down again.
        EXPECT_TRUE(ContextIsRoot());
        // The array belongs to this record, so it is released before the next case starts with a
        // new one.
        ClearCascadedDevices(&r);
    }
}

// MAX_CASCADE_LEVELS is 6 here. Of the eight tiers built, discovery lists CR-1 to CR-6 and leaves
// out CR-7 and CS-8.
TEST_F(Cascades, DiscoveryStopsAtTheDeepestTierAContextReaches) {
    // Cradles eight deep, each in slot 2 of the one before, a cordless scanner last.
    MakeRootCradle();
    std::shared_ptr<Node> parent = sim->Engine().Root();
    for (int tier = 1; tier <= 8; ++tier) {
        auto next = tier < 8 ? Cradle("CR-" + std::to_string(tier))
                             : Cordless("CS-" + std::to_string(tier));
        parent->slots[1] = next;
        parent = next;
    }
    PnPDeviceInfo r{};
    ASSERT_EQ(Discover(&r), 0);
    const PnPDeviceInfo* node = &r;
    int tiers = 0;
    // Follows slot 2 downwards until a record has no children. CR-6 does hold a cradle in the
    // simulator, but its record gets no children array because no tunnel reaches further.
    while (node->bHasCascadedDevices != 0 && node->pCascadedDevices != nullptr) {
        node = &node->pCascadedDevices[1];
        ASSERT_EQ(node->bPresent, 1);
        ++tiers;
        EXPECT_STREQ(node->SerialNumber, ("CR-" + std::to_string(tiers)).c_str());
    }
    EXPECT_EQ(tiers, MAX_CASCADE_LEVELS);
    EXPECT_TRUE(ContextIsRoot());
    ClearCascadedDevices(&r);
}

// The limit also holds when the scanner itself claims to be deep in a context, although CS-A sits
// directly in the root's slot 1. Slots are then skipped one by one, so the result is still 0 with
// an empty array.
TEST_F(Cascades, AContextWithNoRoomLeftOpensNoTunnel) {
    MakeRootCradle();
    Root().slots[0] = Cordless("CS-A");
    // The scanner reports a context six levels deep: one more does not fit.
    sim->SetManagementHandler([this](const Bytes& request) {
        // Answers the request for the current context with a made-up one and leaves the rest to
        // the engine. The length 0x000C matches the 12 bytes of the reply, and depth 6 is followed
        // by seven levels: the root and six below it.
        if (request.size() >= 3 && request[2] == 0x11)
            return Bytes{0x00, 0x0C, 0x11, 0x00, 0x06, 1, 1, 1, 1, 1, 1, 1};
        return sim->Engine().Handle(request);
    });
    // The simulator keeps all packets since the start, so the position is noted to look just at
    // those of this discovery.
    const std::size_t before = sim->Received().size();
    PnPDeviceInfo r{};
    EXPECT_EQ(Discover(&r), 0);
    EXPECT_EQ(Slots(r), "-,-,-,-,-,-,-,-");
    EXPECT_EQ(r.nDeviceCount, 0);
    EXPECT_TRUE(log_.Contains("Context depth 6 leaves no room for hop # 1. Hop skipped"));
    const auto all = sim->Received();
    // A packet puts four bytes in front of the management request, so the 0x12 that handlers see
    // at request[2] is at index 6 here. No request to set up a tunnel may have gone out at all.
    for (std::size_t i = before; i < all.size(); ++i)
        EXPECT_FALSE(all[i].size() > 6 && all[i][1] == 0x80 && all[i][6] == 0x12) << Hex(all[i]);
    ClearCascadedDevices(&r);
}

// Before the refresh the record holds CS-A in slot 1 and CR-B in slot 2 with CS-E below it. The
// refresh compares this with what it reads, so the replaced slot 1 gives a detach and, after the
// remaining detaches, an attach.
TEST_F(Cascades, RefreshPostsEveryDetachBeforeAnyAttach) {
    MakeRootCradle();
    Root().slots[0] = Cordless("CS-A");
    auto cradle = Cradle("CR-B");
    cradle->slots[0] = Cordless("CS-E");
    Root().slots[1] = cradle;
    Adopt();
    {
        std::lock_guard lock(Scanner().m_crsCascadedDevices);
        // Values that cannot come from the simulated tree: the COM port must turn up in the posted
        // blocks and the GUID must not.
        CopyFixedString(Scanner().m_DevInfo.GUID, "001122AABBCC");
        Scanner().m_DevInfo.nComPort = 9;
    }
    // Slot 1 now holds another scanner, slot 2's cradle went, slot 4 gained one.
    Root().slots[0] = Cordless("CS-C");
    Root().slots[1].reset();
    Root().slots[3] = Cordless("CS-D");
    auto refresh = RefreshRequest();
    CopyFixedString(refresh->SerialNumber, "CS-A");  // the root is refreshed all the same
    EXPECT_EQ(SendCommand(handle, refresh.get(), nullptr), 0);
    // Three detaches and two attaches make five messages.
    ASSERT_TRUE(window_.WaitFor(WM_DEVICE_NOTIFICATION, 5));
    std::vector<std::string> order;
    for (const Posted& p : Topology()) {
        EXPECT_EQ(p.device.bIsTopologyChange, 1);
        EXPECT_EQ(p.device.nDeviceCount, 1);
        // The parent's COM port, never its GUID.
        EXPECT_STREQ(p.device.GUID, "");
        // The port was set on the root's record alone. The block for CS-E has CR-B as its parent,
        // so it is not checked for 9.
        if (std::string(p.device.SerialNumber) == kRootSerial) {
            EXPECT_EQ(p.device.nComPort, 9);
        }
        // Writes each change as sign, child, @ and parent, so one comparison of strings covers
        // direction, order and parent together.
        order.push_back((p.device.nEventType == SCANNER_DETTACHED ? "-" : "+") +
                        std::string(p.child.SerialNumber) + "@" + p.device.SerialNumber);
    }
    // The deeper scanner goes before its cradle.
    const std::vector<std::string> expected = {"-CS-A@S1234567890", "-CS-E@CR-B",
                                               "-CR-B@S1234567890", "+CS-C@S1234567890",
                                               "+CS-D@S1234567890"};
    EXPECT_EQ(order, expected);
    {
        std::lock_guard lock(Scanner().m_crsCascadedDevices);
        EXPECT_EQ(Slots(Scanner().m_DevInfo), "CS-C,-,-,CS-D,-,-,-,-");
        EXPECT_EQ(Scanner().m_DevInfo.nDeviceCount, 2);
        EXPECT_EQ(Scanner().m_DevInfo.byDevType, DEVTYPE_RS232);
        // The record kept after the refresh no longer has the GUID that was put in before it.
        EXPECT_STREQ(Scanner().m_DevInfo.GUID, "");
    }
    // The event is signalled while no command holds a tunnel. A wait of zero just looks at its
    // state: WAIT_OBJECT_0 is free, WAIT_TIMEOUT is taken.
    EXPECT_EQ(WaitForSingleObject(Scanner().m_bIsTunneledForCommand, 0), WAIT_OBJECT_0);
    // Unchanged: nothing posted.
    EXPECT_EQ(SendCommand(handle, refresh.get(), nullptr), 0);
    // The count is still the five from the first refresh. The second one compared equal trees,
    // which is also evidence that the first one stored what it read.
    EXPECT_EQ(Topology().size(), 5u);
    EXPECT_TRUE(ContextIsRoot());
}

// A leave the topology thread takes in while a refresh reads the cascade (after it read
// the scanner that left) is not undone by what the refresh read: the refresh reads again.
TEST_F(Cascades, ALeaveTakenInDuringARefreshStays) {
    MakeRootCradle();
    Root().slots[0] = Cordless("CS-A");
    Root().slots[1] = Cordless("CS-B");
    Adopt();
    // The tests here set this attribute on the root before they start the topology thread.
    Root().attributes[964] = sim::ibm::Value::Scalar('F', 1);
    ASSERT_TRUE(StartTopologyThread(Scanner()));
    // The refresh's tunnel to slot 2 waits until the test lets it go.
    struct Hold {
        // Shared by the test, which waits for asked, and the simulator's handler, which waits for
        // holding to be cleared. Both flags are touched under the mutex.
        std::mutex mutex;
        std::condition_variable cv;
        bool holding = true;
        bool asked = false;
    };
    // Shared ownership, because the handler stays installed in the simulator after the test body
    // has returned and must not be left with a dangling reference.
    const auto hold = std::make_shared<Hold>();
    auto release = [hold] {
        std::lock_guard lock(hold->mutex);
        hold->holding = false;
        hold->cv.notify_all();
    };
    AnswerAfter([hold](const Bytes& request) {
        constexpr uint8_t kSetUpTunnel = 0x12;
        // Byte 4 of the set-up request is the hop. Slots are read in ascending order, so by the
        // time hop 2 is asked for, CS-A in slot 1 has already been read as present.
        if (request.size() > 4 && request[2] == kSetUpTunnel && request[4] == 2) {
            std::unique_lock lock(hold->mutex);
            if (hold->holding) hold->asked = true;
            hold->cv.notify_all();
            // Waiting gives up the mutex, so the test can see asked and later clear holding. The
            // second read finds holding false and passes without a stop.
            hold->cv.wait(lock, [&] { return !hold->holding; });
        }
        return true;
    });
    auto refresh = RefreshRequest();
    int result = -1;
    // The command is synchronous and would block the test at the held request, so it runs in a
    // thread of its own.
    std::thread refresher([&] { result = SendCommand(handle, refresh.get(), nullptr); });
    bool asked = false;
    {
        std::unique_lock lock(hold->mutex);
        // The wait is bounded and its result kept instead of asserted here. An ASSERT would return
        // from the test with the thread still joinable, and destroying such a std::thread ends the
        // process.
        asked = hold->cv.wait_for(lock, kBound, [&] { return hold->asked; });
    }
    if (asked) {
        // Slot 1 was read; its scanner leaves and the topology thread takes the leave in.
        sim->WithEngine(
            [](sim::ibm::ManagementEngine& engine) { engine.Root()->slots[0].reset(); });
        // The digits are the path from the root, so "11" is the root's slot 1. The second argument
        // is 0 for a leave and 1 for a join.
        sim->SendManagement(sim::ibm::ReportCodec::TopologyEvent("11", 0));
        EXPECT_TRUE(window_.WaitFor(WM_DEVICE_NOTIFICATION, 1));
    }
    // Runs whether or not the request was seen, since otherwise the join below could wait for a
    // refresher stuck in the handler.
    release();
    refresher.join();
    ASSERT_TRUE(asked);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(log_.Contains("The cascade changed while it was read. Reading it again"))
        << log_.Text();
    std::vector<std::string> order;
    for (const Posted& p : Topology())
        order.push_back((p.device.nEventType == SCANNER_DETTACHED ? "-" : "+") +
                        std::string(p.child.SerialNumber) + "@" + p.device.SerialNumber);
    // The one detach comes from the topology thread. The second read finds slot 1 empty in both
    // trees and has nothing to post, and CS-A does not come back as an attach.
    EXPECT_EQ(order, std::vector<std::string>{"-CS-A@S1234567890"});
    // With the thread stopped, nothing can change the tree between here and the checks below.
    EXPECT_TRUE(StopTopologyThread(Scanner()));
    std::lock_guard lock(Scanner().m_crsCascadedDevices);
    EXPECT_EQ(Slots(Scanner().m_DevInfo), "-,CS-B,-,-,-,-,-,-");
    EXPECT_EQ(Scanner().m_DevInfo.nDeviceCount, 1);
}

// A refresh one of whose requests gets no answer (the link going) has not read every
// slot: it changes nothing, and posts nothing.
TEST_F(Cascades, ARefreshWithAnUnansweredRequestLeavesTheTreeAsItIs) {
    MakeRootCradle();
    Root().slots[0] = Cordless("CS-A");
    Root().slots[1] = Cordless("CS-B");
    Adopt();
    AnswerAfter([](const Bytes& request) {
        constexpr uint8_t kSetUpTunnel = 0x12;
        // Silence for the tunnel to slot 2 alone, so slot 1 is read well and the failure comes
        // halfway through the cascade.
        return !(request.size() > 4 && request[2] == kSetUpTunnel && request[4] == 2);
    });
    auto refresh = RefreshRequest();
    // Shortens the waits for the missing answer to a hundredth. The scale is global, so it is put
    // back right after the command, before any check.
    plat::set_time_scale(0.01);
    const int result = SendCommand(handle, refresh.get(), nullptr);
    plat::set_time_scale(1.0);
    EXPECT_EQ(result, TL_ERR_CMD_FAILED);
    EXPECT_TRUE(log_.Contains("A request of the refresh got no answer. The cascade stays as it is"))
        << log_.Text();
    EXPECT_TRUE(Topology().empty());
    std::lock_guard lock(Scanner().m_crsCascadedDevices);
    // CS-B could not be read, but that is not taken for a leave: both scanners stay listed.
    EXPECT_EQ(Slots(Scanner().m_DevInfo), "CS-A,CS-B,-,-,-,-,-,-");
}

// Adopt is not called. The device type is set by hand instead, since that is what decides whether
// the scanner is a cascade root.
TEST_F(Cascades, RefreshResults) {
    auto refresh = RefreshRequest();
    CSSIScanner& s = Scanner();
    // No cascade root: refused without an exchange.
    s.m_DevInfo.byDevType = DEVTYPE_DIRECT;
    const std::size_t before = sim->Received().size();
    EXPECT_EQ(SendCommand(handle, refresh.get(), nullptr), TL_ERR_BAD_ARG);
    EXPECT_EQ(sim->Received().size(), before);
    // The refusal for a wrong device type must leave the tunnel free for the next command.
    EXPECT_EQ(WaitForSingleObject(s.m_bIsTunneledForCommand, 0), WAIT_OBJECT_0);
    // Busy with another tunnel for the whole wait.
    s.m_DevInfo.byDevType = DEVTYPE_RS232;
    plat::set_time_scale(0.001);
    // The test plays the part of another command that holds the tunnel. The time scale lets the
    // refresh wait its full time in a thousandth of it.
    ResetEvent(s.m_bIsTunneledForCommand);
    EXPECT_EQ(SendCommand(handle, refresh.get(), nullptr), TL_ERR_CMD_FAILED);
    EXPECT_TRUE(log_.Contains("Cannot inform topology. Scanner has a tunnel."));
    // The refresh never got the tunnel, so it must not signal it free on its way out. That would
    // let a second command in beside the real holder.
    EXPECT_EQ(WaitForSingleObject(s.m_bIsTunneledForCommand, 0), WAIT_TIMEOUT);
    SetEvent(s.m_bIsTunneledForCommand);
    plat::set_time_scale(1.0);
    // The scanner cannot be read: nothing changes.
    sim->Engine().errorReplies = true;
    EXPECT_EQ(SendCommand(handle, refresh.get(), nullptr), TL_ERR_CMD_FAILED);
    sim->Engine().errorReplies = false;
    EXPECT_TRUE(log_.Contains("Re-Enumerating Device structure returns FAIL"));
    EXPECT_TRUE(Topology().empty());
    EXPECT_EQ(WaitForSingleObject(s.m_bIsTunneledForCommand, 0), WAIT_OBJECT_0);
}

// Builds one target a single tier down, CS-3, and one three tiers down, CS-527 by way of slots 5,
// 2 and 7. It also shows that a serial number is matched without regard to case, since "cs-3"
// finds CS-3.
TEST_F(Cascades, CommandReachesACascadedScannerThroughOneTunnel) {
    MakeRootCradle();
    Root().slots[2] = Cordless("CS-3");
    auto cradle = Cradle("CR-5");
    auto inner = Cradle("CR-52");
    inner->slots[6] = Cordless("CS-527");
    cradle->slots[1] = inner;
    Root().slots[4] = cradle;
    Adopt();
    struct Case {
        const char* target;
        const char* setup;  // the set-up request's hop, depth and levels
    };
    // The depth counts the tiers between the root and the last cradle, and the levels begin with
    // the root's 1. For CS-527 the hop is 7, the depth 2 and the levels 01 05 02; for CS-3 the hop
    // is 3, the depth 0 and the level 01.
    const Case cases[] = {{"cs-3", "03 00 01"}, {"CS-527", "07 02 01 05 02"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const std::size_t before = sim->Received().size();
        auto request = std::make_unique<CommandRequest>();
        std::memset(request.get(), 0, sizeof *request);
        request->nOpcode = RSM_ATTR_GET;
        request->byMode = CMD_MODE_SYNC;
        request->nScannerID = -1;
        CopyFixedString(request->SerialNumber, c.target);
        // One attribute number, 534, whose value is compared with the target's serial number
        // below. That proves which scanner answered, because the root would have returned its own.
        auto* numbers = static_cast<int16_t*>(GlobalAlloc(GPTR, sizeof(int16_t)));
        numbers[0] = 534;
        request->pArgList = numbers;
        request->wArgListCount = 1;
        AttributeEntry item{};
        CommandResponse response{};
        // The response only points at this entry, so the entry has to outlive the command.
        response.SetListPointer(&item);
        response.SetListCount(1);
        ASSERT_EQ(SendCommand(handle, request.get(), &response), 0);
        // The argument list stays with the caller of a synchronous command. Other tests here pass
        // the address of a local variable in the same way.
        GlobalFree(numbers);
        EXPECT_STRCASEEQ(response.Identity.SerialNumber, c.target);
        EXPECT_EQ(response.ListCount(), 1);
        std::string serial;
        if (item.vValue.vt == VT_BSTR)
            for (const char16_t* p = item.vValue.bstrVal; *p; ++p) serial += static_cast<char>(*p);
        EXPECT_STRCASEEQ(serial.c_str(), c.target);
        // The string returned in the entry belongs to the caller and is released here.
        VariantClear(&item.vValue);
        // One set-up of the whole path, then back to the root.
        std::vector<std::string> setups;
        const auto all = sim->Received();
        for (std::size_t i = before; i < all.size(); ++i) {
            const Bytes& p = all[i];
            // Index 6 is the request's opcode and 0x12 sets up a tunnel. The hop starts at index
            // 8, and the last two bytes of the packet come after the levels and are cut off.
            if (p.size() > 8 && p[1] == 0x80 && p[6] == 0x12)
                setups.push_back(Hex(Bytes(p.begin() + 8, p.end() - 2)));
        }
        // A single entry means that the path was opened in one request. Going down tier by tier
        // would have given three for CS-527.
        EXPECT_EQ(setups, std::vector<std::string>{c.setup});
        EXPECT_TRUE(ContextIsRoot());
        EXPECT_EQ(WaitForSingleObject(Scanner().m_bIsTunneledForCommand, 0), WAIT_OBJECT_0);
    }
}

// A trigger for a cordless scanner is its trigger action written through a tunnel: 1
// pulls, 0 releases, whether sent at once or by the worker; the cradle's stays as it is.
TEST_F(Cascades, TriggerOfACordlessScannerIsItsActionWrittenThroughATunnel) {
    constexpr uint16_t kTrigger = 6005;
    MakeRootCradle();
    auto cordless = Cordless("CS-3");
    Root().slots[2] = cordless;
    Adopt();
    // The asynchronous cases are carried out by this worker; TearDown stops it.
    StartCommandHandler();
    const struct {
        int32_t opcode;
        uint8_t mode;
        int64_t written;
    } cases[] = {
        {DEVICE_PULL_TRIGGER, CMD_MODE_SYNC, 1},
        {DEVICE_RELEASE_TRIGGER, CMD_MODE_SYNC, 0},
        {DEVICE_PULL_TRIGGER, CMD_MODE_ASYNC, 1},
        {DEVICE_RELEASE_TRIGGER, CMD_MODE_ASYNC, 0},
    };
    std::size_t replies = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.opcode << " mode " << int(c.mode));
        // Both scanners start from 7, a value no trigger command writes. A missing write to the
        // cordless scanner and a stray one to the cradle therefore both show.
        cordless->attributes.at(kTrigger).number = 7;
        Root().attributes.at(kTrigger).number = 7;
        auto request = std::make_unique<CommandRequest>();
        std::memset(request.get(), 0, sizeof *request);
        request->nOpcode = c.opcode;
        request->byMode = c.mode;
        request->nScannerID = -1;
        CopyFixedString(request->SerialNumber, "CS-3");
        CommandResponse response{};
        ASSERT_EQ(SendCommand(handle, request.get(), &response), 0);
        if (c.mode == CMD_MODE_ASYNC) {
            // An asynchronous SendCommand can return before the trigger is written, so the reply
            // is waited for before the checks. The count goes up by one for each asynchronous case
            // because the window keeps earlier replies.
            ASSERT_TRUE(window_.WaitFor(WM_RSM, ++replies));
        }
        EXPECT_EQ(cordless->attributes.at(kTrigger).number, c.written);
        EXPECT_EQ(Root().attributes.at(kTrigger).number, 7);
        EXPECT_TRUE(ContextIsRoot());
        EXPECT_EQ(WaitForSingleObject(Scanner().m_bIsTunneledForCommand, 0), WAIT_OBJECT_0);
    }
    window_.Release();
}

// The window takes a leaving scanner out of the list without waiting for the command that
// found it: a command for a cordless scanner behind it that gets to its tunnel only then
// fails there, with no exchange, and leaves the tunnel free.
TEST_F(Cascades, ACommandWhoseScannerLeftTheListOpensNoTunnel) {
    MakeRootCradle();
    Root().slots[2] = Cordless("CS-3");
    Adopt();
    CSSIScanner& s = Scanner();
    // Another command holds the tunnel: this one waits for it.
    ASSERT_TRUE(ResetEvent(s.m_bIsTunneledForCommand));
    auto request = std::make_unique<CommandRequest>();
    std::memset(request.get(), 0, sizeof *request);
    // An attribute read is used because it would need a tunnel and an exchange, so any packet sent
    // in spite of the missing scanner would be counted.
    request->nOpcode = RSM_ATTR_GET;
    request->byMode = CMD_MODE_SYNC;
    request->nScannerID = -1;
    CopyFixedString(request->SerialNumber, "CS-3");
    int16_t number = 534;
    request->pArgList = &number;
    request->wArgListCount = 1;
    AttributeEntry item{};
    auto response = std::make_unique<CommandResponse>();
    response->SetListPointer(&item);
    response->SetListCount(1);
    const uint64_t device = handle;
    auto command = std::async(std::launch::async,
                              [&] { return SendCommand(device, request.get(), response.get()); });
    // This line in the log shows that the command has found its scanner and is on its way to the
    // tunnel. Taking the scanner out of the list earlier would test the lookup by handle instead.
    ASSERT_TRUE(
        log_.WaitFor("Command is for a cascaded device. Tunneling procedure starting..", 1));
    const std::size_t before = sim->Received().size();
    // Take removes the entry and returns the scanner, which lives on in the fixture. The event can
    // therefore still be signalled through s.
    EXPECT_EQ(gScannerList.Take(device), &s);
    // Now the command gets the tunnel, and looks for its scanner again before sending anything.
    ASSERT_TRUE(SetEvent(s.m_bIsTunneledForCommand));
    ASSERT_EQ(command.wait_for(kBound), std::future_status::ready);
    // TL_FAILURE is the result of a failed tunnel, and the same is returned for an unreachable
    // target in the version 3 test.
    EXPECT_EQ(command.get(), TL_FAILURE);
    EXPECT_TRUE(log_.Contains("Tunneling FAILED to S/N CS-3"));
    EXPECT_EQ(sim->Received().size(), before);
    // The command had taken the tunnel by then, so it has to give it back on this path too.
    EXPECT_EQ(WaitForSingleObject(s.m_bIsTunneledForCommand, 0), WAIT_OBJECT_0);
    VariantClear(&item.vValue);
}

TEST_F(Cascades, ARootOfVersionThreeTunnelsToItsOwnSlotsOnly) {
    MakeRootCradle();
    // Set before Adopt, because discovery reads the version into byRSMVersion and the tunnel code
    // goes by that record.
    Root().attributes[20011] = sim::ibm::Value::Text("3.0", sim::ibm::kRead);
    Root().slots[1] = Cordless("CS-2");
    auto cradle = Cradle("CR-5");
    cradle->slots[0] = Cordless("CS-51");
    Root().slots[4] = cradle;
    Adopt();
    ASSERT_EQ(Scanner().m_DevInfo.byRSMVersion, RSM_VERSION_3);
    struct Case {
        const char* target;
        int result;
        std::vector<std::string> setups;
    };
    // CS-2 is in a slot of the root, so its set-up request has hop 2, depth 0 and level 01. CS-51
    // sits in slot 1 of the cradle in slot 5 and would need depth 1, so the command fails with no
    // set-up sent.
    const Case cases[] = {{"CS-2", 0, {"02 00 01"}}, {"CS-51", TL_FAILURE, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const std::size_t before = sim->Received().size();
        auto request = std::make_unique<CommandRequest>();
        std::memset(request.get(), 0, sizeof *request);
        request->nOpcode = RSM_ATTR_GET;
        request->byMode = CMD_MODE_SYNC;
        request->nScannerID = -1;
        CopyFixedString(request->SerialNumber, c.target);
        int16_t number = 534;
        request->pArgList = &number;
        request->wArgListCount = 1;
        AttributeEntry item{};
        CommandResponse response{};
        response.SetListPointer(&item);
        response.SetListCount(1);
        EXPECT_EQ(SendCommand(handle, request.get(), &response), c.result);
        // Also run after the failed case, where the entry is still the empty one it was created
        // as.
        VariantClear(&item.vValue);
        std::vector<std::string> setups;
        const auto all = sim->Received();
        for (std::size_t i = before; i < all.size(); ++i) {
            const Bytes& p = all[i];
            if (p.size() > 8 && p[1] == 0x80 && p[6] == 0x12)
                setups.push_back(Hex(Bytes(p.begin() + 8, p.end() - 2)));
        }
        EXPECT_EQ(setups, c.setups);
        EXPECT_TRUE(ContextIsRoot());
        EXPECT_EQ(WaitForSingleObject(Scanner().m_bIsTunneledForCommand, 0), WAIT_OBJECT_0);
    }
    EXPECT_TRUE(log_.Contains("Tunneling FAILED to S/N CS-51"));
}

// Takes the thread through three events in turn: one it drops, a join that brings two scanners,
// and a leave. Each is waited for before the next is sent, so the expected order is fixed.
TEST_F(Cascades, TopologyThreadFollowsJoinsAndLeaves) {
    MakeRootCradle();
    Root().slots[0] = Cordless("CS-A");
    Adopt();
    Root().attributes[964] = sim::ibm::Value::Scalar('F', 1);
    ASSERT_TRUE(StartTopologyThread(Scanner()));
    // Out of reach: a context deeper than a tunnel reaches, dropped without a word to
    // the scanner.
    sim->SendManagement(sim::ibm::ReportCodec::TopologyEvent("11111111", 1));
    ASSERT_TRUE(log_.WaitFor("is out of reach. Dropped", 1));
    // A cordless scanner joins slot 3, with a cradle holding one of its own.
    auto cradle = Cradle("CR-C");
    cradle->slots[3] = Cordless("CS-C4");
    // The tree is changed before the event is sent, since the thread answers a join by reading the
    // new scanner through a tunnel.
    Root().slots[2] = cradle;
    sim->SendManagement(sim::ibm::ReportCodec::TopologyEvent("13", 1));
    // One join event gives two messages, because the thread also reads what the new cradle holds.
    // The cradle is announced before its child, the reverse of the order for detaches.
    ASSERT_TRUE(window_.WaitFor(WM_DEVICE_NOTIFICATION, 2));
    // The one in slot 1 leaves.
    Root().slots[0].reset();
    sim->SendManagement(sim::ibm::ReportCodec::TopologyEvent("11", 0));
    ASSERT_TRUE(window_.WaitFor(WM_DEVICE_NOTIFICATION, 3));
    std::vector<std::string> order;
    for (const Posted& p : Topology())
        order.push_back((p.device.nEventType == SCANNER_DETTACHED ? "-" : "+") +
                        std::string(p.child.SerialNumber) + "@" + p.device.SerialNumber);
    const std::vector<std::string> expected = {"+CR-C@S1234567890", "+CS-C4@CR-C",
                                               "-CS-A@S1234567890"};
    EXPECT_EQ(order, expected);
    ASSERT_TRUE(log_.WaitFor("Connected scanner S/N = CR-C", 1));
    EXPECT_TRUE(StopTopologyThread(Scanner()));
    EXPECT_TRUE(ContextIsRoot());
    std::lock_guard lock(Scanner().m_crsCascadedDevices);
    EXPECT_EQ(Slots(Scanner().m_DevInfo), "-,-,CR-C,-,-,-,-,-");
    // CR-C is the root's one remaining child. CS-C4 counts in the cradle's record, not in the
    // root's.
    EXPECT_EQ(Scanner().m_DevInfo.nDeviceCount, 1);
    EXPECT_EQ(Scanner().m_DevInfo.pCascadedDevices[2].nDeviceCount, 1);
}

// A scanner joining at the deepest tier a context reaches is read and announced; one
// tier deeper is out of reach.
TEST_F(Cascades, AJoinAtTheDeepestTierIsAnnounced) {
    // With six levels the loop builds CR-1 to CR-5, each in slot 2 of the one before, and leaves
    // parent at CR-5. Its slot 2 is the sixth tier, still empty when Adopt records the tree.
    MakeRootCradle();
    std::shared_ptr<Node> parent = sim->Engine().Root();
    for (int tier = 1; tier < MAX_CASCADE_LEVELS; ++tier) {
        auto next = Cradle("CR-" + std::to_string(tier));
        parent->slots[1] = next;
        parent = next;
    }
    Adopt();
    Root().attributes[964] = sim::ibm::Value::Scalar('F', 1);
    ASSERT_TRUE(StartTopologyThread(Scanner()));
    const std::string deepest(MAX_CASCADE_LEVELS, '2');
    // The path "1" plus six times 2 is the deepest reachable slot, and one more 2 goes a tier too
    // far. This event goes first, so the later one is shown to work after a drop.
    sim->SendManagement(sim::ibm::ReportCodec::TopologyEvent("1" + deepest + "2", 1));
    ASSERT_TRUE(log_.WaitFor("is out of reach. Dropped", 1));
    parent->slots[1] = Cordless("CS-6");
    sim->SendManagement(sim::ibm::ReportCodec::TopologyEvent("1" + deepest, 1));
    ASSERT_TRUE(window_.WaitFor(WM_DEVICE_NOTIFICATION, 1));
    EXPECT_TRUE(StopTopologyThread(Scanner()));
    std::vector<std::string> order;
    for (const Posted& p : Topology())
        order.push_back((p.device.nEventType == SCANNER_DETTACHED ? "-" : "+") +
                        std::string(p.child.SerialNumber) + "@" + p.device.SerialNumber);
    EXPECT_EQ(order, std::vector<std::string>{"+CS-6@CR-5"});
    // One drop in all, so the limit was not applied to the sixth tier as well.
    EXPECT_EQ(log_.Count("is out of reach. Dropped"), 1u);
    EXPECT_TRUE(ContextIsRoot());
}

// A join needs the tunnel to read the new scanner, while a leave can be settled from the record
// already held. The thread must therefore not let a waiting join hold up a leave that arrives
// after it.
TEST_F(Cascades, AJoinWhileTheTunnelIsBusyWaitsAndALeaveGoesFirst) {
    MakeRootCradle();
    Root().slots[0] = Cordless("CS-A");
    Adopt();
    Root().attributes[964] = sim::ibm::Value::Scalar('F', 1);
    plat::set_time_scale(0.001);
    CSSIScanner& s = Scanner();
    ResetEvent(s.m_bIsTunneledForCommand);  // a command holds the scanner
    ASSERT_TRUE(StartTopologyThread(s));
    Root().slots[2] = Cordless("CS-C");
    sim->SendManagement(sim::ibm::ReportCodec::TopologyEvent("13", 1));
    // Shows that the join has been taken up and has found the tunnel busy. Without this wait the
    // leave could arrive before the join was tried, and the order would prove nothing.
    ASSERT_TRUE(log_.WaitFor("Event m_bIsTunneledForCommand not signeled", 1));
    Root().slots[0].reset();
    sim->SendManagement(sim::ibm::ReportCodec::TopologyEvent("11", 0));
    // The detach arrives while the tunnel is still held by the test.
    ASSERT_TRUE(window_.WaitFor(WM_DEVICE_NOTIFICATION, 1));
    EXPECT_TRUE(log_.Contains("May be scanner is busy with something else"));
    // The exchanges of the join run at their own bounds.
    plat::set_time_scale(1.0);
    // With the tunnel free, the join that was put off is tried again and CS-C is read and
    // announced.
    SetEvent(s.m_bIsTunneledForCommand);
    ASSERT_TRUE(window_.WaitFor(WM_DEVICE_NOTIFICATION, 2));
    EXPECT_TRUE(StopTopologyThread(s));
    std::vector<std::string> order;
    for (const Posted& p : Topology())
        order.push_back((p.device.nEventType == SCANNER_DETTACHED ? "-" : "+") +
                        std::string(p.child.SerialNumber));
    EXPECT_EQ(order, (std::vector<std::string>{"-CS-A", "+CS-C"}));
    // The thread took the tunnel for the join and has to have given it back.
    EXPECT_EQ(WaitForSingleObject(s.m_bIsTunneledForCommand, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ContextIsRoot());
}

TEST_F(Cascades, CordlessScannersBarcodeCarriesItsIdentity) {
    MakeRootCradle();
    Root().slots[0] = Cordless("CS-A");
    Adopt();
    // One barcode can take several packets. They are sent in order and must come out as a single
    // WM_DECODE.
    for (const Bytes& packet : sim::ibm::ReportCodec::DecodeEvents("11", 3, {'a', 'b'}))
        sim->SendManagement(packet);
    ASSERT_TRUE(window_.WaitFor(WM_DECODE, 1));
    const Posted p = window_.Of(WM_DECODE)[0];
    // The path "11" in the event is turned into an identity through the adopted record, where slot
    // 1 is CS-A.
    EXPECT_STREQ(p.decode->Identity.SerialNumber, "CS-A");
    // The handle is still that of the connected scanner, so the serial number in the block is what
    // tells a cascaded scanner's barcode from the root's own.
    EXPECT_EQ(p.lParam, static_cast<LPARAM>(handle));
}

// A tunnelled update of a cordless scanner keeps the tunnel its command opened: every
// record goes to the cordless scanner, and the tunnel is given back when the download ends.
TEST_F(Cascades, TunnelledUpdateOfACordlessScannerKeepsItsTunnelToTheEnd) {
    MakeRootCradle();
    auto cordless = Cordless("CS-3");
    Root().slots[2] = cordless;
    Adopt();
    const std::filesystem::path folder = plat::machine_path("cascade-firmware");
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "fw.dat").string();
    sim::ibm::DatOptions options;
    // A small file of known content. The same options rebuild its records below, to compare them
    // with what reached the scanner.
    options.records = 12;
    options.componentRecords = 4;
    std::string error;
    ASSERT_TRUE(sim::ibm::WriteDatFile(path, options, &error)) << error;
    CommandRequest request{};
    request.nOpcode = UPDATE_FIRMWARE_TUNNELED;
    request.byMode = CMD_MODE_SYNC;
    request.nScannerID = -1;
    CopyFixedString(request.SerialNumber, "CS-3");
    // Widens the path character by character. The request was zero-initialised, which supplies the
    // terminator.
    for (std::size_t i = 0; i < path.size(); ++i)
        request.wszArgString[i] = static_cast<char16_t>(path[i]);
    CommandResponse response{};
    const std::size_t before = log_.Count("FU: Firmware Update Process returns");
    // A result of 0 here is not yet the end of the download. The end is seen from the log line and
    // from the tunnel becoming free.
    ASSERT_EQ(SendCommand(handle, &request, &response), 0);
    ASSERT_TRUE(log_.WaitFor("FU: Firmware Update Process returns", before + 1));
    // The log line may come shortly before the tunnel is given back, so this waits up to the bound
    // instead of looking once.
    ASSERT_EQ(WaitForSingleObject(Scanner().m_bIsTunneledForCommand,
                                  static_cast<DWORD>(std::chrono::milliseconds(kBound).count())),
              WAIT_OBJECT_0);
    EXPECT_TRUE(log_.Contains("FU: Firmware Update Process returns 0"));
    // The expected image is put together from the records with a 5 at index 8, leaving out the
    // first nine bytes of each.
    Bytes image;
    for (const Bytes& record : sim::ibm::DatRecords(options))
        if (record[4 + 4] == 5) image.insert(image.end(), record.begin() + 9, record.end());
    EXPECT_EQ(cordless->firmware.image, image);
    // A record sent after the tunnel had closed would have ended up in the root, so its image must
    // be empty.
    EXPECT_TRUE(Root().firmware.image.empty());
    EXPECT_TRUE(ContextIsRoot());
    std::filesystem::remove_all(folder);
}

// Starting new firmware leaves no tunnel open, whatever the scanner answers.
TEST_F(Cascades, StartingNewFirmwareBreaksTheTunnelDown) {
    MakeRootCradle();
    Root().slots[0] = Cordless("CS-A");
    // Depth 0 with the single level 1 describes the root, and hop 1 then opens the tunnel to CS-A
    // in slot 1.
    uint8_t depth = 0;
    uint8_t levels[CONTEXT_LEVELS_SIZE] = {1};
    CommandResponse reply{};
    // The tunnel is opened with the cascade function itself, around SendCommand, so that it is
    // still open when the next command starts. The check below makes sure of that, or the test
    // would pass without breaking anything down.
    ASSERT_EQ(cascade::SetupTunnel(DeviceExchange(handle), 1, &depth, levels, &reply), 0);
    ASSERT_FALSE(ContextIsRoot());
    auto start = std::make_unique<CommandRequest>();
    std::memset(start.get(), 0, sizeof *start);
    start->nOpcode = START_NEW_FIRMWARE;
    start->byMode = CMD_MODE_SYNC;
    CopyFixedString(start->SerialNumber, kRootSerial);
    // The result is ignored on purpose: the context has to be back at the root whether the command
    // succeeds or not.
    SendCommand(handle, start.get(), nullptr);
    EXPECT_TRUE(ContextIsRoot());
    EXPECT_EQ(WaitForSingleObject(Scanner().m_bIsTunneledForCommand, 0), WAIT_OBJECT_0);
}

// Halyard's record copy: an empty GUID, the Bluetooth address, COM port and baud rate
// carried, every has-children flag taken from the source, one debug line per level.
TEST(HalyardRecords, CopyIsTheBluetoothForm) {
    // The flag chooses which allocator the copy's children arrays come from, and with it how they
    // have to be released.
    for (const bool global : {true, false}) {
        SCOPED_TRACE(global ? "global" : "heap");
        LogCapture log;
        auto* slots =
            static_cast<PnPDeviceInfo*>(std::calloc(CASCADE_SLOTS, sizeof(PnPDeviceInfo)));
        ASSERT_NE(slots, nullptr);
        PnPDeviceInfo src{};
        src.bPresent = 1;
        CopyFixedString(src.SerialNumber, "ROOT");
        CopyFixedString(src.GUID, "001122AABBCC");
        CopyFixedString(src.BTAddress, "001122AABBCC");
        src.nComPort = 5;
        src.nBaudRate = 9600;
        src.byDevType = DEVTYPE_RS232;
        src.nDeviceCount = 2;
        src.bHasCascadedDevices = 2;  // set, whatever its value
        src.pCascadedDevices = slots;
        // Two present children with a GUID and a port of their own show that the rules for the
        // root's copy hold one level down as well.
        for (int i : {0, 5}) {
            slots[i].bPresent = 1;
            CopyFixedString(slots[i].SerialNumber, "CS-" + std::to_string(i));
            CopyFixedString(slots[i].GUID, "X");
            slots[i].nComPort = 7;
        }
        // Not zero, yet not present either: presence is exactly 1. The value is copied as it is,
        // and the rest of the slot is not filled in.
        slots[3].bPresent = 2;  // not present
        slots[3].byDevType = DEVTYPE_CORDLESS;

        PnPDeviceInfo dst{};
        ASSERT_TRUE(CopyDevice(&dst, &src, global, cascade::RecordForm::Bluetooth));
        EXPECT_STREQ(dst.SerialNumber, "ROOT");
        EXPECT_STREQ(dst.GUID, "");
        EXPECT_STREQ(dst.BTAddress, "001122AABBCC");
        EXPECT_EQ(dst.nComPort, 5);
        EXPECT_EQ(dst.nBaudRate, 9600);
        EXPECT_EQ(dst.nDeviceCount, 2);
        EXPECT_EQ(dst.bHasCascadedDevices, 2);
        ASSERT_NE(dst.pCascadedDevices, nullptr);
        EXPECT_NE(dst.pCascadedDevices, slots);
        // GlobalSize gives a size for a block from GlobalAlloc and 0 for other memory, so it tells
        // which allocator was used.
        EXPECT_EQ(GlobalSize(dst.pCascadedDevices) != 0, global);
        for (int i : {0, 5}) {
            EXPECT_STREQ(dst.pCascadedDevices[i].SerialNumber, ("CS-" + std::to_string(i)).c_str());
            EXPECT_STREQ(dst.pCascadedDevices[i].GUID, "");
            EXPECT_EQ(dst.pCascadedDevices[i].nComPort, 7);
        }
        EXPECT_EQ(dst.pCascadedDevices[3].bPresent, 2);
        EXPECT_STREQ(dst.pCascadedDevices[3].SerialNumber, "");
        // The root is the one record with children, which gives one allocation line. Slots 0 and 5
        // are present without children and give the two "not available" lines, while slot 3 is not
        // present and gives none.
        EXPECT_EQ(log.Count(global ? "Next depth level avaialable and allocating Global memory..."
                                   : "Next depth level avaialable and allocating local memory..."),
                  1u);
        EXPECT_EQ(log.Count("++++++++++++++Next depth level not avaialable...."), 2u);
        // The source can go at once.
        std::free(slots);
        // Each kind of memory has its own release function. Mixing them up would hand a block to
        // the wrong allocator.
        if (global) {
            ReleaseCascadeArrays(&dst);
        } else {
            ClearCascadedDevices(&dst);
        }

        // A source not present gives only its presence, device type and has-children flag.
        PnPDeviceInfo absent{};
        absent.bPresent = 0;
        absent.byDevType = DEVTYPE_CORDLESS;
        PnPDeviceInfo kept{};
        CopyFixedString(kept.SerialNumber, "KEPT");
        kept.bPresent = 1;
        kept.nComPort = 3;
        // The destination is filled beforehand to show what the copy leaves alone: the serial
        // number and the COM port survive, while presence and device type are overwritten.
        ASSERT_TRUE(CopyDevice(&kept, &absent, global, cascade::RecordForm::Bluetooth));
        EXPECT_EQ(kept.bPresent, 0);
        EXPECT_EQ(kept.byDevType, DEVTYPE_CORDLESS);
        EXPECT_STREQ(kept.SerialNumber, "KEPT");
        EXPECT_EQ(kept.nComPort, 3);
    }
}

// Halyard's topology block: the parent's identity and COM port without its GUID, the one
// scanner below it, no presence or management version; lines at debug level.
TEST(HalyardRecords, TopologyBlockIsTheBluetoothForm) {
    LogCapture log;
    PnPDeviceInfo parent{};
    CopyFixedString(parent.SerialNumber, "ROOT");
    CopyFixedString(parent.GUID, "001122AABBCC");
    parent.nComPort = 5;
    parent.hDevice = 0x44;
    // Starts at 0 so that the change shows: the attach raises the count to 1 and the detach brings
    // it back to 0.
    parent.nDeviceCount = 0;
    PnPDeviceInfo child{};
    CopyFixedString(child.SerialNumber, "CS-A");
    // The version is set to show that it does not get into the block, the interrupted flag below
    // to show that it does.
    child.byRSMVersion = RSM_VERSION_2;
    child.bFWUpdateInterrupted = 1;
    child.hDevice = 0x44;
    std::vector<PnPDeviceInfo*> posted;
    const cascade::TopologyPost post = [&](PnPDeviceInfo* block, uint64_t handle) {
        EXPECT_EQ(handle, 0x44u);
        // The callback takes over the block. It keeps both here, and they are released after the
        // checks.
        posted.push_back(block);
    };
    for (const bool detach : {false, true}) {
        // Besides posting, the call updates the records it was given: the child's presence and the
        // parent's count follow the direction.
        cascade::PostTopologyChangeMessages(post, detach, &child, &parent,
                                            cascade::RecordForm::Bluetooth);
        EXPECT_EQ(child.bPresent, detach ? 0 : 1);
        EXPECT_EQ(parent.nDeviceCount, detach ? 0 : 1);
    }
    ASSERT_EQ(posted.size(), 2u);
    for (PnPDeviceInfo* block : posted) {
        EXPECT_STREQ(block->SerialNumber, "ROOT");
        EXPECT_STREQ(block->GUID, "");
        EXPECT_EQ(block->nComPort, 5);
        EXPECT_EQ(block->bPresent, 0);
        EXPECT_EQ(block->bHasCascadedDevices, 0);
        // The block describes one change, so its count is 1 for the detach as well, although the
        // parent's own count is then 0.
        EXPECT_EQ(block->nDeviceCount, 1);
        EXPECT_EQ(block->bIsTopologyChange, 1);
        ASSERT_NE(block->pCascadedDevices, nullptr);
        const PnPDeviceInfo& c = block->pCascadedDevices[0];
        EXPECT_STREQ(c.SerialNumber, "CS-A");
        EXPECT_EQ(c.byRSMVersion, 0);
        EXPECT_EQ(c.bPresent, 0);
        EXPECT_EQ(c.bFWUpdateInterrupted, 1);
        EXPECT_EQ(c.nDeviceCount, 0);
        // The child is posted without its own children; those get messages of their own, as the
        // refresh order above shows.
        EXPECT_EQ(c.pCascadedDevices, nullptr);
        // The block is released as the receiver of the window message would do it, by message
        // number.
        ReleaseEventBlock(static_cast<int32_t>(WM_DEVICE_NOTIFICATION), block);
    }
    EXPECT_EQ(posted.size(), 2u);
    EXPECT_TRUE(log.Contains("Posting topology change event to Vellicor layer: Scanner Attached"));
}

// A leave taken in during each of the refresh's reads: it reads three times at most, then
// changes nothing (the leaves the topology thread took in stay) and fails.
TEST_F(Cascades, ARefreshThatSeesALeaveInEachOfThreeReadsChangesNothing) {
    MakeRootCradle();
    for (std::size_t slot = 0; slot < 4; ++slot)
        Root().slots[slot] = Cordless("CS-" + std::string(1, static_cast<char>('A' + slot)));
    Adopt();
    Root().attributes[964] = sim::ibm::Value::Scalar('F', 1);
    ASSERT_TRUE(StartTopologyThread(Scanner()));
    // Each read's tunnel to slot 4 waits until the test lets that read go on.
    struct Steps {
        // asked counts the reads that have reached slot 4, and let is the highest read allowed to
        // go on. Read 2 waits until let is at least 2.
        std::mutex mutex;
        std::condition_variable cv;
        int asked = 0;
        int let = 0;
    };
    const auto steps = std::make_shared<Steps>();
    auto letAll = [steps] {
        std::lock_guard lock(steps->mutex);
        // Far more than the three reads expected, so that no further read could leave the handler
        // waiting and the join hanging.
        steps->let = 1000;
        steps->cv.notify_all();
    };
    AnswerAfter([steps](const Bytes& request) {
        constexpr uint8_t kSetUpTunnel = 0x12;
        // Slot 4 comes after slots 1 to 3, so read n has already seen the scanner of slot n when
        // it stops here. That scanner's leave then makes the read out of date.
        if (request.size() > 4 && request[2] == kSetUpTunnel && request[4] == 4) {
            std::unique_lock lock(steps->mutex);
            // The number is kept in a local because asked goes on counting in later reads.
            const int read = ++steps->asked;
            steps->cv.notify_all();
            steps->cv.wait(lock, [&] { return steps->let >= read; });
        }
        return true;
    });
    auto refresh = RefreshRequest();
    int result = -1;
    std::thread refresher([&] { result = SendCommand(handle, refresh.get(), nullptr); });
    bool asked = true;
    for (int read = 1; read <= 3 && asked; ++read) {
        {
            std::unique_lock lock(steps->mutex);
            asked = steps->cv.wait_for(lock, kBound, [&] { return steps->asked >= read; });
        }
        // Leaves the loop instead of the test, because the handler has to be released and the
        // thread joined first.
        if (!asked) break;
        // The scanner of slot `read` leaves, and the topology thread takes the leave in.
        sim->WithEngine([read](sim::ibm::ManagementEngine& engine) {
            engine.Root()->slots[static_cast<std::size_t>(read - 1)].reset();
        });
        sim->SendManagement(sim::ibm::ReportCodec::TopologyEvent("1" + std::to_string(read), 0));
        // The leave must have been taken in before the read goes on, or the refresh could finish
        // without noticing a change. EXPECT is used because a thread is still to be joined.
        EXPECT_TRUE(window_.WaitFor(WM_DEVICE_NOTIFICATION, static_cast<std::size_t>(read)));
        std::lock_guard lock(steps->mutex);
        steps->let = read;
        steps->cv.notify_all();
    }
    letAll();
    refresher.join();
    ASSERT_TRUE(asked);
    EXPECT_EQ(result, TL_ERR_CMD_FAILED);
    {
        std::lock_guard lock(steps->mutex);
        // No fourth read was started after the third had been overtaken.
        EXPECT_EQ(steps->asked, 3);
    }
    EXPECT_TRUE(log_.Contains("The cascade changed during each of 3 reads. It stays as it is"))
        << log_.Text();
    std::vector<std::string> order;
    for (const Posted& p : Topology())
        order.push_back((p.device.nEventType == SCANNER_DETTACHED ? "-" : "+") +
                        std::string(p.child.SerialNumber));
    // Three detaches, all from the topology thread, one for each leave. The failed refresh added
    // none of its own.
    EXPECT_EQ(order, (std::vector<std::string>{"-CS-A", "-CS-B", "-CS-C"}));
    EXPECT_TRUE(StopTopologyThread(Scanner()));
    std::lock_guard lock(Scanner().m_crsCascadedDevices);
    // CS-D never left, and the three leaves stay in the record although the refresh that ran
    // beside them failed.
    EXPECT_EQ(Slots(Scanner().m_DevInfo), "-,-,-,CS-D,-,-,-,-");
    EXPECT_EQ(Scanner().m_DevInfo.nDeviceCount, 1);
}

}  // namespace
}  // namespace halyardtest
