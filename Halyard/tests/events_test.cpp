// Management events: decode data of the scanners of a cascade, topology changes queued
// for the topology thread (the oldest dropped from a full queue), statistics and the tags
// that are only logged.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "HalyardTestSupport.h"

namespace halyardtest {
namespace {

// An event of the scanner at context digits (root first) with tag and body.
Bytes Event(const std::string& digits, uint16_t tag, const Bytes& body) {
    const std::size_t length = 12 + digits.size() + 2 + body.size();
    Bytes e;
    e.reserve(length);
    for (uint8_t b : {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                      uint8_t{0x30}, uint8_t{0}, uint8_t{0}, uint8_t{0}, uint8_t{0}, uint8_t{0},
                      static_cast<uint8_t>(digits.size()), uint8_t{0}, uint8_t{0}}) {
        e.push_back(b);
    }
    e.insert(e.end(), digits.begin(), digits.end());
    e.push_back(0);
    e.push_back(static_cast<uint8_t>(tag >> 8));
    e.push_back(static_cast<uint8_t>(tag));
    e.insert(e.end(), body.begin(), body.end());
    return e;
}

// Decode data fragment: [2 unread][total][offset][bytes].
Bytes DecodeFragment(const std::string& digits, uint16_t total, uint16_t offset,
                     const Bytes& bytes) {
    Bytes body;
    body.reserve(6 + bytes.size());
    for (uint8_t b :
         {uint8_t{0}, uint8_t{0}, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total),
          static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset)}) {
        body.push_back(b);
    }
    body.insert(body.end(), bytes.begin(), bytes.end());
    return Event(digits, 1, body);
}

class Events : public ScannerTest {
protected:
    void SetUp() override {
        ScannerTest::SetUp();
        CSSIScanner& s = Scanner();
        CopyFixedString(s.m_DevInfo.SerialNumber, "ROOT");
        CopyFixedString(s.m_DevInfo.ModelNumber, "CRADLE");
        CopyFixedString(s.m_DevInfo.GUID, "ROOTGUID");
        s.m_DevInfo.byDevType = DEVTYPE_CRADLE;
        s.SetDeviceReady();
    }
    void Send(const Bytes& event) { Receive(ssisim::Frame(0x80, 0, 0, event)); }
    std::string Data(std::size_t i) {
        const DecodeDataRecord& rec = *window_.Of(WM_DECODE).at(i).decode;
        return std::string(reinterpret_cast<const char*>(rec.Data), rec.nDataLength);
    }
};

TEST_F(Events, DecodeDataOfTheRootAndOfACascadedScanner) {
    struct Case {
        const char* name;
        std::string digits;
        const char* serial;
        const char* model;
        uint8_t devType;
    };
    const Case cases[] = {
        {"the root itself", "1", "ROOT", "CRADLE", DEVTYPE_CRADLE},
        {"child in slot 3", "13", "CHILD3", "CORDLESS", DEVTYPE_CORDLESS},
        {"intermediate hop without a scanner stays on the node", "173", "CHILD3", "CORDLESS",
         DEVTYPE_CORDLESS},
    };
    AddChild(3, "CHILD3");
    std::size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Send(DecodeFragment(c.digits, 4, 0, {0x88, 'a', 'b', 'c'}));
        ASSERT_TRUE(window_.WaitFor(WM_DECODE, ++n));
        const Posted p = window_.Of(WM_DECODE)[n - 1];
        EXPECT_EQ(p.decode->wCodeType, 136);
        EXPECT_EQ(Data(n - 1), "abc");
        EXPECT_EQ(p.decode->nRawLength, 3u);
        EXPECT_STREQ(p.decode->Identity.SerialNumber, c.serial);
        EXPECT_STREQ(p.decode->Identity.ModelNumber, c.model);
        EXPECT_EQ(p.decode->Identity.byDevType, c.devType);
        EXPECT_EQ(p.decode->nStatus, 3);
        EXPECT_EQ(p.lParam, static_cast<LPARAM>(Scanner().DeviceHandleValue()));
    }
    EXPECT_TRUE(log_.Contains(
        "Received event RMD_EVENT_TAG_DECODE_DATA from Scanner S/N CHILD3 Model = CORDLESS"));
    // An empty slot: no scanner read it that the tree knows, and none is credited with it.
    Send(DecodeFragment("15", 4, 0, {0x88, 'a', 'b', 'c'}));
    EXPECT_TRUE(
        log_.Contains("Decode data of 3 bytes read at 5 behind the scanner at AABBCCDDEEFF is "
                      "dropped: no scanner is known at its place"))
        << log_.Text();
    EXPECT_EQ(window_.Of(WM_DECODE).size(), n);
    EXPECT_FALSE(log_.Contains("Unknown Scanner"));
    EXPECT_TRUE(Drain(0, 20ms).empty());  // events get no answer
}

// Before the scanner is announced the service knows neither it nor the scanners behind
// it: their decodes are held, and posted at the announcement, in order, each under its
// reader's identity as the tree then holds it (the cascade is read during the attach);
// one of a place the tree lacks then is logged, credited to no one.
TEST_F(Events, CascadedDecodesBeforeTheAnnouncementAreHeldThenPostedAsTheirReaders) {
    TearDownPair();
    SetUpPair();  // a scanner not announced yet, its cascade not read yet
    CSSIScanner& s = Scanner();
    CopyFixedString(s.m_DevInfo.SerialNumber, "ROOT");
    CopyFixedString(s.m_DevInfo.ModelNumber, "CRADLE");
    Send(DecodeFragment("13", 4, 0, {0x03, 'x', 'y', 'z'}));
    Send(DecodeFragment("1", 4, 0, {0x03, 'r', 'r', 'r'}));
    Send(DecodeFragment("14", 4, 0, {0x03, 'n', 'o', '!'}));  // slot 4 stays empty
    EXPECT_TRUE(window_.Of(WM_DECODE).empty());
    EXPECT_TRUE(s.HasPendingDecodes());

    PnPDeviceInfo& child = AddChild(3, "CHILD3");
    child.hDevice = 0x5151;
    s.SetDeviceReady();
    ASSERT_TRUE(window_.WaitFor(WM_DECODE, 2));
    const auto posted = window_.Of(WM_DECODE);
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(Data(0), "xyz");
    EXPECT_STREQ(posted[0].decode->Identity.SerialNumber, "CHILD3");
    EXPECT_STREQ(posted[0].decode->Identity.ModelNumber, "CORDLESS");
    EXPECT_EQ(posted[0].decode->Identity.byDevType, DEVTYPE_CORDLESS);
    EXPECT_EQ(posted[0].lParam, 0x5151);
    EXPECT_EQ(Data(1), "rrr");
    EXPECT_STREQ(posted[1].decode->Identity.SerialNumber, "ROOT");
    EXPECT_EQ(posted[1].lParam, static_cast<LPARAM>(s.DeviceHandleValue()));
    // No scanner at its place: whoever read it left before the tree was read.
    EXPECT_TRUE(
        log_.Contains("Decode data of 3 bytes read at 4 behind the scanner at AABBCCDDEEFF is "
                      "dropped: no scanner is known at its place"))
        << log_.Text();
    EXPECT_EQ(log_.Count("Sending pending decode data events to Vellicor layer"), 2u);
    EXPECT_FALSE(s.HasPendingDecodes());

    // From then on each goes at once.
    Send(DecodeFragment("13", 4, 0, {0x03, 'l', 'a', 't'}));
    ASSERT_TRUE(window_.WaitFor(WM_DECODE, 3));
    EXPECT_EQ(Data(2), "lat");
    EXPECT_EQ(window_.Of(WM_DECODE).at(2).lParam, 0x5151);
}

TEST_F(Events, FragmentsAreJoined) {
    Bytes all(100);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i + 1);
    auto part = [&](std::size_t from, std::size_t n) {
        return Bytes(all.begin() + static_cast<std::ptrdiff_t>(from),
                     all.begin() + static_cast<std::ptrdiff_t>(from + n));
    };
    Send(DecodeFragment("1", 100, 0, part(0, 40)));
    Send(DecodeFragment("1", 100, 40, part(40, 40)));
    EXPECT_TRUE(window_.Of(WM_DECODE).empty());
    Send(DecodeFragment("1", 100, 80, part(80, 20)));
    ASSERT_TRUE(window_.WaitFor(WM_DECODE, 1));
    const DecodeDataRecord& rec = *window_.Of(WM_DECODE)[0].decode;
    EXPECT_EQ(rec.wCodeType, 1);
    EXPECT_EQ(rec.nDataLength, 99u);
    EXPECT_EQ(Bytes(rec.Data, rec.Data + 99), part(1, 99));
    EXPECT_EQ(Bytes(rec.RawData, rec.RawData + 99), part(1, 99));
    // The fragment with offset 0 last: the earlier ones are wiped, nothing is posted.
    Send(DecodeFragment("1", 100, 40, part(40, 40)));
    Send(DecodeFragment("1", 100, 80, part(80, 20)));
    Send(DecodeFragment("1", 100, 0, part(0, 40)));
    EXPECT_FALSE(window_.WaitFor(WM_DECODE, 2, 50ms));
}

TEST_F(Events, IdentityWithoutManagementData) {
    PnPDeviceInfo& child = AddChild(2, "HIDDEN");
    child.bRSMDataUnavailable = 1;
    CopyFixedString(child.GUID, "CHILDGUID");
    Send(DecodeFragment("12", 2, 0, {0x03, 'z'}));
    ASSERT_TRUE(window_.WaitFor(WM_DECODE, 1));
    const DecodeDataRecord& rec = *window_.Of(WM_DECODE)[0].decode;
    EXPECT_STREQ(rec.Identity.SerialNumber, "");
    EXPECT_STREQ(rec.Identity.ModelNumber, "");
    EXPECT_STREQ(rec.Identity.GUID, "CHILDGUID");
    EXPECT_EQ(rec.Identity.byDevType, DEVTYPE_CORDLESS);
}

TEST_F(Events, EventsOutsideTheLimitsAreDropped) {
    AddChild(1, "ONE");
    struct Case {
        const char* name;
        Bytes event;
        const char* line;
    };
    Bytes big(30, 0x41);
    const Case cases[] = {
        {"no context", Event("", 1, {0, 0, 0, 4, 0, 0, 1, 2, 3, 4}),
         "Management event with a context of 0 levels. Dropped"},
        {"15 levels", Event("111111111111111", 3, {}),
         "Management event with a context of 15 levels. Dropped"},
        {"hop 9", Event("19", 1, {0, 0, 0, 2, 0, 0, 1, 2}),
         "Management event with the hop 57. Dropped"},
        {"hop 0", Event("10", 1, {0, 0, 0, 2, 0, 0, 1, 2}),
         "Management event with the hop 48. Dropped"},
        {"fragment past the assembly buffer", DecodeFragment("1", 8192, 8190, {1, 2, 3}),
         "Decode data fragment of 3 bytes at 8190 of 8192. Dropped"},
        {"total 0", DecodeFragment("1", 0, 0, {1, 2, 3}),
         "Decode data fragment of 3 bytes at 0 of 0. Dropped"},
        // Nothing at all: not even a code type, so no barcode.
        {"total 0, no bytes", DecodeFragment("1", 0, 0, {}),
         "Decode data fragment of 0 bytes at 0 of 0. Dropped"},
        {"decode data event cut short", Event("1", 1, {0, 0, 0}),
         "Decode data event too short. Dropped"},
        {"statistics cut short", Event("1", 4, {0, 0, 0, 0}),
         "Statistics event too short. Dropped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Send(c.event);
        EXPECT_TRUE(log_.Contains(c.line)) << log_.Text();
    }
    EXPECT_FALSE(window_.WaitFor(WM_DECODE, 1, 20ms));
}

TEST_F(Events, TopologyChangesAreQueuedByTheirDigits) {
    CSSIScanner& s = Scanner();
    AddChild(2, "TWO");
    Send(Event("125", 2, {0, 1}));  // a scanner joined in slot 5 behind the scanner in slot 2
    Send(Event("12", 2, {0, 0}));   // the scanner in slot 2 left
    ASSERT_EQ(s.m_lstTopologyEvents.size(), 2u);
    const RSM2TopologyEvent& joined = s.m_lstTopologyEvents[0];
    EXPECT_EQ(joined.status, CASCADE_SCANNER_CONNECTED);
    EXPECT_EQ(joined.depthLess1, 2);
    EXPECT_EQ(Bytes(joined.digits, joined.digits + 4), (Bytes{1, 2, 5, 0}));
    const RSM2TopologyEvent& left = s.m_lstTopologyEvents[1];
    EXPECT_EQ(left.status, CASCADE_SCANNER_DISCONNECTED);
    EXPECT_EQ(left.depthLess1, 1);
    EXPECT_EQ(WaitForSingleObject(s.m_hTopologyChangedEvent, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(log_.Contains(
        "Received event RMD_EVENT_TAG_TOPOLOGY_CHANGE. Parent Scanner S/N TWO Model = CORDLESS"));
    EXPECT_TRUE(log_.Contains(
        "RMD_EVENT_TAG_TOPOLOGY_CHANGE: Status = 1 Context Depth = 2 Context Levels [1],[2],[5]"));
}

// While a change is pending, a decode of a place the tree lacks waits for it, and so do
// later ones of that place; a decode of a scanner the tree holds goes at once.
TEST_F(Events, AKnownScannersDecodeDoesNotWaitBehindAnUnknownOnesWhileAJoinIsPending) {
    CSSIScanner& s = Scanner();
    AddChild(1, "ONE");
    s.m_Gate.FollowTopology(true);
    Send(Event("12", 2, {0, 1}));  // a scanner joined in slot 2; not taken in yet
    Send(DecodeFragment("12", 4, 0, {0x03, 'n', 'e', 'w'}));
    Send(DecodeFragment("11", 4, 0, {0x03, 'o', 'n', 'e'}));
    Send(DecodeFragment("12", 4, 0, {0x03, 'n', 'e', '2'}));
    ASSERT_TRUE(window_.WaitFor(WM_DECODE, 1));
    ASSERT_EQ(window_.Of(WM_DECODE).size(), 1u);
    EXPECT_EQ(Data(0), "one");
    EXPECT_STREQ(window_.Of(WM_DECODE)[0].decode->Identity.SerialNumber, "ONE");

    // Taken in: the new scanner's decodes follow, in order, as its own.
    AddChild(2, "TWO");
    s.m_Gate.ChangeHandled();
    ASSERT_TRUE(window_.WaitFor(WM_DECODE, 3));
    const auto posted = window_.Of(WM_DECODE);
    ASSERT_EQ(posted.size(), 3u);
    EXPECT_EQ(Data(1), "new");
    EXPECT_EQ(Data(2), "ne2");
    EXPECT_STREQ(posted[1].decode->Identity.SerialNumber, "TWO");
    EXPECT_STREQ(posted[2].decode->Identity.SerialNumber, "TWO");
}

// A scanner that leaves while a join of its tree is pending: no change comes any more,
// and the decode of the place that joined, whose reader the tree never got, is logged
// after the known one's that did not wait went, before the detach; none goes after it.
TEST_F(Events, ADecodeStillWaitingForAJoinWhenTheScannerLeavesIsLoggedBeforeTheDetach) {
    CSSIScanner& s = Scanner();
    AddChild(1, "ONE");
    s.m_Gate.FollowTopology(true);
    Send(Event("12", 2, {0, 1}));
    Send(DecodeFragment("12", 6, 0, {0x03, 'j', 'o', 'i', 'n', 'd'}));
    Send(DecodeFragment("11", 4, 0, {0x03, 'o', 'n', 'e'}));
    ASSERT_TRUE(window_.WaitFor(WM_DECODE, 1));
    std::vector<std::string> order;
    const std::string logged =
        "Decode data of 5 bytes read at 2 behind the scanner at AABBCCDDEEFF is dropped: no "
        "scanner is known at its place";
    s.m_Gate.Depart([&] { order.push_back("announce"); },
                    [&] {
                        order.push_back("detach after " +
                                        std::to_string(window_.Of(WM_DECODE).size()) +
                                        (log_.Contains(logged) ? ", logged" : ""));
                    });
    EXPECT_EQ(order, std::vector<std::string>{"detach after 1, logged"}) << log_.Text();
    const auto posted = window_.Of(WM_DECODE);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(Data(0), "one");
    EXPECT_STREQ(posted[0].decode->Identity.SerialNumber, "ONE");
    // Nothing is taken after the departure.
    Send(DecodeFragment("11", 4, 0, {0x03, 'l', 'a', 't'}));
    EXPECT_TRUE(
        log_.Contains("Decode data of 3 bytes read at 1 behind the scanner at "
                      "AABBCCDDEEFF is dropped: it has left"))
        << log_.Text();
    EXPECT_EQ(window_.Of(WM_DECODE).size(), 1u);
}

// A decode of a place the tree took in while the change is not yet handled goes after the
// ones of that place that waited for it: the reader's labels keep their order.
TEST_F(Events, ALabelOfAPlaceTakenInBeforeItsChangeIsHandledGoesAfterTheWaitingOnes) {
    CSSIScanner& s = Scanner();
    AddChild(1, "ONE");
    s.m_Gate.FollowTopology(true);
    Send(Event("12", 2, {0, 1}));  // a scanner joined in slot 2; not taken in yet
    Send(DecodeFragment("12", 4, 0, {0x03, 'f', 's', 't'}));
    Send(DecodeFragment("12", 4, 0, {0x03, 's', 'n', 'd'}));
    AddChild(2, "TWO");  // in the tree, its change still counted as pending
    Send(DecodeFragment("12", 4, 0, {0x03, 't', 'r', 'd'}));
    s.m_Gate.ChangeHandled();
    ASSERT_TRUE(window_.WaitFor(WM_DECODE, 3));
    const auto posted = window_.Of(WM_DECODE);
    ASSERT_EQ(posted.size(), 3u);
    EXPECT_EQ(Data(0), "fst");
    EXPECT_EQ(Data(1), "snd");
    EXPECT_EQ(Data(2), "trd");
    for (const auto& p : posted) EXPECT_STREQ(p.decode->Identity.SerialNumber, "TWO");
}

// The count of pending changes is raised as a change is queued, never after: a change the
// topology thread takes in the moment it is queued leaves nothing pending, and a decode
// of an unknown place then is logged at once (it waits for nothing).
TEST_F(Events, AChangeTakenInTheMomentItIsQueuedLeavesNothingPending) {
    CSSIScanner& s = Scanner();
    s.m_Gate.FollowTopology(true);
    // Plays the topology thread: takes each change in as soon as it sees it queued.
    std::atomic<bool> stop{false};
    std::atomic<int> handled{0};
    std::thread taker([&] {
        while (!stop) {
            bool took = false;
            {
                std::lock_guard lock(s.m_crsTopologyEventList);
                if (!s.m_lstTopologyEvents.empty()) {
                    s.m_lstTopologyEvents.pop_front();
                    took = true;
                }
            }
            if (took) {
                s.m_Gate.ChangeHandled();
                ++handled;
            } else {
                std::this_thread::yield();
            }
        }
    });
    constexpr int kRounds = 300;
    const std::string logged =
        "Decode data of 1 bytes read at 5 behind the scanner at AABBCCDDEEFF is dropped: no "
        "scanner is known at its place";
    for (int round = 0; round < kRounds; ++round) {
        Send(Event("15", 2, {0, 0}));  // a leave of a slot the tree does not hold
        // Wait till the taker has it.
        for (auto until = std::chrono::steady_clock::now() + kBound;
             handled.load() <= round && std::chrono::steady_clock::now() < until;)
            std::this_thread::yield();
        ASSERT_EQ(handled.load(), round + 1);
        Send(DecodeFragment("15", 2, 0, {0x03, 'x'}));
        if (!log_.WaitFor(logged, static_cast<std::size_t>(round) + 1, 2s)) {
            ADD_FAILURE() << "round " << round << " waits";
            break;
        }
    }
    stop = true;
    taker.join();
    EXPECT_EQ(log_.Count(logged), static_cast<std::size_t>(kRounds));
    EXPECT_TRUE(window_.Of(WM_DECODE).empty());
}

// A change queued while the queue is full drops the oldest, which is pending no more: once
// the topology thread has taken in what the queue holds, nothing is pending, and a decode
// of an unknown place is logged at once instead of waiting for a change that never comes.
TEST_F(Events, AChangeThatDropsTheOldestLeavesOnlyTheQueuedOnesPending) {
    CSSIScanner& s = Scanner();
    s.m_Gate.FollowTopology(true);
    for (std::size_t i = 0; i <= MAX_QUEUED_TOPOLOGY_EVENTS; ++i)
        Send(Event("15", 2, {0, 0}));  // a leave of a slot the tree does not hold
    EXPECT_EQ(log_.Count(std::to_string(MAX_QUEUED_TOPOLOGY_EVENTS) +
                         " topology changes wait already. The oldest is dropped"),
              1u);
    std::size_t queued = 0;
    {
        std::lock_guard lock(s.m_crsTopologyEventList);
        queued = s.m_lstTopologyEvents.size();
        s.m_lstTopologyEvents.clear();
    }
    EXPECT_EQ(queued, MAX_QUEUED_TOPOLOGY_EVENTS);
    for (std::size_t i = 0; i < queued; ++i) s.m_Gate.ChangeHandled();
    Send(DecodeFragment("15", 2, 0, {0x03, 'x'}));
    EXPECT_TRUE(log_.WaitFor(
        "Decode data of 1 bytes read at 5 behind the scanner at AABBCCDDEEFF is dropped: no "
        "scanner is known at its place",
        1))
        << log_.Text();
    EXPECT_TRUE(window_.Of(WM_DECODE).empty());
}

TEST_F(Events, StatisticsAndTagsThatAreOnlyLogged) {
    AddChild(4, "FOUR");
    Send(Event("14", 4, {0, 0, 0, 0, 0, 0, 0x00, 0x07, 0x00, 0x2A, 0xFF, 0xFF, 0xFF, 0xFE}));
    Send(Event("16", 4, {0, 0, 0, 0, 0, 0, 0x00, 0x07, 0x00, 0x2A, 0, 0, 0, 1}));
    for (uint16_t tag : {3, 5, 6, 0, 7, 9}) Send(Event("1", tag, {}));
    EXPECT_TRUE(log_.Contains(
        "Received event RMD_EVENT_TAG_STATISTICS from Scanner S/N FOUR Model = CORDLESS"));
    EXPECT_TRUE(log_.Contains("======= Stat data: type = 7 stat number = 42 stat value = -2"));
    EXPECT_TRUE(
        log_.Contains("Cannot find the device that statistic event fired. May be a packet "
                      "error in the scanner firmware of miss of a topology event"));
    EXPECT_EQ(log_.Count("Received event RMD_EVENT_TAG_HEART_BEAT"), 1u);
    EXPECT_EQ(log_.Count("Received event RMD_EVENT_TAG_META_DATA"), 1u);
    EXPECT_EQ(log_.Count("Received event RMD_EVENT_TAG_TIME_STAMP"), 1u);
    EXPECT_EQ(log_.Count("Received event UNKNOWN"), 3u);
    EXPECT_TRUE(window_.All().empty());
}

}  // namespace
}  // namespace halyardtest
