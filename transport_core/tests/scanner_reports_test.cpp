// The input side of the IBM report protocol: labels (with their continuation parts,
// scanner event labels, identifiers no row knows, labels too long for a record),
// management fragments, and the event packets of a cradle (decode data in chunks,
// topology changes, a cordless scanner's label), each checked against the bytes
// received and the buffers they go into.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "HIDScanner.h"
#include "IbmProfiles.h"
#include "decode_data.h"
#include "ibmhid/reports.h"
#include "platform/kernel.h"
#include "support/log_capture.h"
#include "transport_fixture.h"
#include "window_messages.h"

namespace {

using namespace vxtest;

class Reports : public TransportFixture {
protected:
    void SetUp() override {
        TransportFixture::SetUp();
        auto root = MakeNode("C1", "CR-5000", sim::ibm::kClassCradle);
        root->slots[1] = MakeNode("C1-K", "CS-3000", sim::ibm::kClassCordless);
        scanner = AddRoot(root, "USB-C1");
    }

    // A label report: [id, L, 0, 0, 0, data, identifier], L the last byte's index.
    static Bytes Label(const std::string& data, const Bytes& identifier) {
        Bytes report{0x00, static_cast<uint8_t>(4 + data.size() + identifier.size()), 0, 0, 0};
        report.insert(report.end(), data.begin(), data.end());
        report.insert(report.end(), identifier.begin(), identifier.end());
        report.resize(64, 0);
        return report;
    }
    void Feed(const Bytes& report) { scanner->ProcessData(report.data(), report.size()); }
    // An event packet of a scanner at a context address ("1", "12", ...).
    static Bytes Event(const std::string& address, uint16_t tag, const Bytes& tagData) {
        const std::size_t d = address.size();
        Bytes p(14 + d, 0);
        p[2] = 0x30;
        p[8] = static_cast<uint8_t>(d);
        std::copy(address.begin(), address.end(), p.begin() + 11);
        p[12 + d] = static_cast<uint8_t>(tag >> 8);
        p[13 + d] = static_cast<uint8_t>(tag);
        p.insert(p.end(), tagData.begin(), tagData.end());
        p[0] = static_cast<uint8_t>(p.size() >> 8);
        p[1] = static_cast<uint8_t>(p.size());
        return p;
    }
    // Tag data of a decode-data chunk.
    static Bytes Chunk(uint16_t total, uint16_t offset, const Bytes& bytes) {
        Bytes t{0,
                0,
                static_cast<uint8_t>(total >> 8),
                static_cast<uint8_t>(total),
                static_cast<uint8_t>(offset >> 8),
                static_cast<uint8_t>(offset)};
        t.insert(t.end(), bytes.begin(), bytes.end());
        return t;
    }
    // Tag 9: the IBM label from p[9] (p at the tag): length byte, header, data, identifier.
    static Bytes ProtocolEvent(const std::string& data, const Bytes& identifier, uint8_t code,
                               const std::string& address = "12") {
        Bytes t(6, 0);      // p[2] to p[7]
        t.push_back(code);  // p[8]
        Bytes label{static_cast<uint8_t>(4 + data.size() + identifier.size()), 0, 0, 0};
        label.insert(label.end(), data.begin(), data.end());
        label.insert(label.end(), identifier.begin(), identifier.end());
        t.insert(t.end(), label.begin(), label.end());
        return Event(address, 9, t);
    }
    std::vector<const DecodeDataRecord*> Decodes() {
        window.Pump();
        std::vector<const DecodeDataRecord*> out;
        for (const auto& m : window.Of(WM_DECODE)) out.push_back(m.Block<DecodeDataRecord>());
        return out;
    }
    static std::string Data(const DecodeDataRecord* r) {
        return std::string(reinterpret_cast<const char*>(r->Data), r->nDataLength);
    }

    std::shared_ptr<EngineScanner> scanner;
};

TEST_F(Reports, LabelsBecomeDecodeRecords) {
    Feed(Label("ABCDEFGHIJKLMNO", {0x0D}));  // length byte 20, 1-byte identifier
    Feed(Label("12", {0x10, 0x18, 0x0B}));
    Feed(Label("34", {0x00, 0x18, 0x0B}));
    const auto decodes = Decodes();
    ASSERT_EQ(decodes.size(), 2u);
    EXPECT_EQ(decodes[0]->wCodeType, 0x08);
    EXPECT_EQ(Data(decodes[0]), "ABCDEFGHIJKLMNO");
    EXPECT_EQ(decodes[0]->nRawLength, 20u);
    EXPECT_EQ(decodes[0]->RawData[0], 20);
    EXPECT_EQ(decodes[0]->RawData[19], 0x0D);
    EXPECT_EQ(decodes[0]->nStatus, 3);
    EXPECT_EQ(FieldText(decodes[0]->Identity.SerialNumber), "C1");
    EXPECT_EQ(FieldText(decodes[0]->Identity.ModelNumber), "CR-5000");
    EXPECT_EQ(decodes[1]->wCodeType, 0x03);
    EXPECT_EQ(Data(decodes[1]), "1234");
    EXPECT_EQ(decodes[1]->nRawLength, 2u * 9u);
    EXPECT_EQ(static_cast<uint64_t>(window.Of(WM_DECODE)[1].lParam), scanner->DeviceHandleValue());
}

TEST_F(Reports, ScannerWithoutManagementDataPostsItsGuidOnly) {
    {
        std::lock_guard lock(scanner->m_crsCascadedDevices);
        scanner->m_DevInfo.bRSMDataUnavailable = 1;
        CopyFixedString(scanner->m_DevInfo.GUID, "GUID-1");
    }
    Feed(Label("X", {0x0D}));
    const auto decodes = Decodes();
    ASSERT_EQ(decodes.size(), 1u);
    EXPECT_EQ(decodes[0]->Identity.SerialNumber[0], '\0');
    EXPECT_EQ(decodes[0]->Identity.ModelNumber[0], '\0');
    EXPECT_EQ(FieldText(decodes[0]->Identity.GUID), "GUID-1");
}

TEST_F(Reports, ScannerEventLabelsAreNoBarcodes) {
    Feed(Label("BRQEVT-BOOTUP", {0x00, 0x25, 0x0B}));
    // "WUFEVTTC", status 1, two address digits, the slot digit at 9 + 2.
    Feed(Label("WUFEVTTC1213", {0x00, 0x18, 0x0B}));
    Feed(Label("WUFEVTTC019", {0x00, 0x18, 0x0B}));  // slot 9: no such slot
    Feed(Label("WUFEVTTC12", {0x00, 0x18, 0x0B}));   // too short for its slot digit
    window.Pump();
    EXPECT_TRUE(Decodes().empty());
    const auto bootups = window.Of(WM_SCANNER_BOOTUP);
    ASSERT_EQ(bootups.size(), 1u);
    EXPECT_EQ(bootups[0].wParam, 0u);
    EXPECT_EQ(bootups[0].lParam,
              reinterpret_cast<LPARAM>(static_cast<CHIDScanner*>(scanner.get())));
    std::lock_guard lock(scanner->m_crsRSM3Events);
    ASSERT_EQ(scanner->m_lstRSM3Events.size(), 1u);
    const RSM3TopologyEvent& event = scanner->m_lstRSM3Events.front();
    EXPECT_EQ(event.status, 1);
    EXPECT_EQ(event.levels, 2);
    EXPECT_EQ(event.slot, 3);
    // The RSM 3.0 list has a changed event of its own.
    EXPECT_EQ(WaitForSingleObject(scanner->m_hTopologyChangedEventRSM3, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(scanner->m_hTopologyChangedEvent, 0), WAIT_TIMEOUT);
}

TEST_F(Reports, ReportsThatCannotBeTrustedLeaveNothingBehind) {
    Feed(Label("junk", {0x77}));  // no row
    Bytes claims(8, 0);
    claims[1] = 60;  // claims 60 bytes, 8 received
    scanner->ProcessData(claims.data(), claims.size());
    Bytes fragment{0x00, 0x03, 0x40, 0, 0, 0};  // a fragment of -2 bytes
    scanner->ProcessData(fragment.data(), fragment.size());
    Feed(Label("OK", {0x0D}));
    const auto decodes = Decodes();
    ASSERT_EQ(decodes.size(), 1u);
    EXPECT_EQ(Data(decodes[0]), "OK");
    EXPECT_EQ(decodes[0]->nRawLength, 7u);  // only the label's own report
}

TEST_F(Reports, LabelTooLongForARecordIsCutToItsFirstBytes) {
    std::string label;
    for (int i = 0; i < 151; ++i) {  // 8456 bytes in parts of 56
        // Every byte tells its place: a part's first bytes differ from its last, and each
        // part from the others.
        std::string part;
        for (std::size_t k = label.size(); part.size() < 56; ++k)
            part += static_cast<char>(0x21 + k % 89);
        Feed(Label(part, {static_cast<uint8_t>(i < 150 ? 0x10 : 0x00), 0x18, 0x0B}));
        label += part;
    }
    Feed(Label("next", {0x00, 0x18, 0x0B}));
    const auto decodes = Decodes();
    ASSERT_EQ(decodes.size(), 2u);
    EXPECT_EQ(decodes[0]->nDataLength, 8192u);
    EXPECT_TRUE(Data(decodes[0]) == label.substr(0, 8192));
    EXPECT_LE(decodes[0]->nRawLength, 8192u);
    EXPECT_EQ(Data(decodes[1]), "next");
}

// The wait for a management reply, and for a status report, ends with a failure as soon as
// the scanner's removal is known, not after its whole time-out.
TEST_F(Reports, AwaitedAnswersEndWithTheRemoval) {
    plat::set_time_scale(100.0);  // each wait 1,000 s, were it waited out
    std::promise<std::pair<bool, bool>> got;
    std::future<std::pair<bool, bool>> done = got.get_future();
    std::thread waiter([&] {
        uint8_t reply[16] = {};
        int length = sizeof reply;
        const bool replied = scanner->GetDIOResponse(reply, &length);
        got.set_value({replied, scanner->GetSncCmdResponse()});
    });
    scanner->SignalDeviceRemoved();
    const bool ended = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!ended) {  // frees the waiter for the join
        scanner->SignalReadExit(0);
        SetEvent(scanner->m_hSncCmdRespEvent);
    }
    waiter.join();
    plat::set_time_scale(1.0);
    ASSERT_TRUE(ended) << "a wait went on after the removal";
    EXPECT_EQ(done.get(), std::make_pair(false, false));
}

TEST_F(Reports, ManagementFragmentsAreJoined) {
    const Bytes packet = HexBytes("00 0C 02 00 00 03 42 03 10 00 00 00");
    sim::ibm::ReportCodec codec(10, 257, 253);  // 4 packet bytes per report
    const auto reports = codec.ManagementReply(packet);
    ASSERT_EQ(reports.size(), 3u);
    scanner->FlushDIO();
    for (std::size_t i = 0; i < reports.size(); ++i) {
        scanner->ProcessData(reports[i].data(), reports[i].size());
        if (i + 1 < reports.size()) {  // nothing for the requester until the last fragment
            EXPECT_EQ(WaitForSingleObject(scanner->m_hDIORespEvent, 0),
                      static_cast<DWORD>(WAIT_TIMEOUT))
                << i;
        }
    }
    uint8_t reply[64] = {};
    int length = sizeof reply;
    ASSERT_TRUE(scanner->GetDIOResponse(reply, &length));
    EXPECT_EQ(Bytes(reply, reply + length), packet);

    // A joined event packet goes to the event handling, never to the requester.
    for (const Bytes& r : codec.ManagementReply(Event("1", 3, {})))
        scanner->ProcessData(r.data(), r.size());
    EXPECT_EQ(WaitForSingleObject(scanner->m_hDIORespEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST_F(Reports, DecodeDataEventsAreJoinedAndAttributed) {
    // A cordless scanner's decode in two chunks.
    const Bytes first = Event("12", 1, Chunk(6, 0, {0x03, 'a', 'b'}));
    scanner->ProcessRSMEvent(first.data(), first.size());
    EXPECT_TRUE(Decodes().empty());
    const Bytes second = Event("12", 1, Chunk(6, 3, {'c', 'd', 'e'}));
    scanner->ProcessRSMEvent(second.data(), second.size());
    // The cradle itself, and a slot the tree does not know (credited to no one).
    for (const char* address : {"1", "13"}) {
        const Bytes whole = Event(address, 1, Chunk(3, 0, {0x0A, 'x', 'y'}));
        scanner->ProcessRSMEvent(whole.data(), whole.size());
    }
    const auto decodes = Decodes();
    ASSERT_EQ(decodes.size(), 2u);
    EXPECT_EQ(decodes[0]->wCodeType, 0x03);
    EXPECT_EQ(Data(decodes[0]), "abcde");
    EXPECT_EQ(FieldText(decodes[0]->Identity.SerialNumber), "C1-K");
    EXPECT_EQ(decodes[0]->Identity.byDevType, DEVTYPE_CORDLESS);
    EXPECT_EQ(FieldText(decodes[1]->Identity.SerialNumber), "C1");
    EXPECT_EQ(decodes[1]->Identity.byDevType, DEVTYPE_CRADLE);
    for (const auto& m : window.Of(WM_DECODE))
        EXPECT_EQ(static_cast<uint64_t>(m.lParam), scanner->DeviceHandleValue());
}

TEST_F(Reports, EventsOutsideTheBuffersAreDropped) {
    struct Case {
        const char* what;
        Bytes packet;
    };
    Bytes deep = Event("11111111", 1, Chunk(2, 0, {0x03, 'q'}));  // depth 8
    Bytes zero = Event("1", 1, Chunk(2, 0, {0x03, 'q'}));
    zero[8] = 0;  // depth 0
    const Case cases[] = {
        {"depth 8", deep},
        {"depth 0", zero},
        {"context digit 9", Event("19", 1, Chunk(2, 0, {0x03, 'q'}))},
        {"total 0", Event("1", 1, Chunk(0, 0, {0x03, 'q'}))},
        {"total not reached", Event("1", 1, Chunk(9000, 0, {0x03, 'q'}))},
        {"chunk beyond its total", Event("1", 1, Chunk(2, 0, {0x03, 'q', 'r', 's'}))},
        {"chunk that skips data", Event("1", 1, Chunk(4, 2, {0x03, 'q'}))},
        {"event cut before its data", Event("1", 1, {})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        scanner->ProcessRSMEvent(c.packet.data(), c.packet.size());
        EXPECT_TRUE(Decodes().empty());
    }
    // A well-formed event after them is taken.
    const Bytes good = Event("1", 1, Chunk(2, 0, {0x03, 'q'}));
    scanner->ProcessRSMEvent(good.data(), good.size());
    ASSERT_EQ(Decodes().size(), 1u);
    EXPECT_EQ(Data(Decodes()[0]), "q");
}

TEST_F(Reports, TopologyEventsAreQueuedWithTheirAddress) {
    const Bytes event = Event("12", 2, {0, 1});  // status 1 at 15 + d
    scanner->ProcessRSMEvent(event.data(), event.size());
    std::lock_guard lock(scanner->m_crsRSM2Events);
    ASSERT_EQ(scanner->m_lstRSM2Events.size(), 1u);
    const RSM2TopologyEvent& queued = scanner->m_lstRSM2Events.front();
    EXPECT_EQ(queued.status, 1);
    EXPECT_EQ(queued.depthLess1, 1);
    EXPECT_EQ(queued.digits[0], 1);
    EXPECT_EQ(queued.digits[1], 2);
}

TEST_F(Reports, CordlessLabelInsideAnEvent) {
    const Bytes first = ProtocolEvent("ab", {0x10, 0x18, 0x0B}, 0x03);
    const Bytes last = ProtocolEvent("cd", {0x00, 0x18, 0x0B}, 0x03);
    Bytes cut = ProtocolEvent("ef", {0x00, 0x18, 0x0B}, 0x03);
    cut[21 + 2] = 40;  // an IBM length beyond the bytes received
    for (const Bytes* p : {&first, &last, static_cast<const Bytes*>(&cut)})
        scanner->ProcessRSMEvent(p->data(), p->size());
    const auto decodes = Decodes();
    ASSERT_EQ(decodes.size(), 1u);
    EXPECT_EQ(decodes[0]->wCodeType, 0x03);
    EXPECT_EQ(Data(decodes[0]), "abcd");
    EXPECT_EQ(FieldText(decodes[0]->Identity.SerialNumber), "C1-K");
}

TEST_F(Reports, ADroppedLabelInsideAnEventLeavesNothingForTheNext) {
    const Bytes shortLabel = ProtocolEvent("", {0x0D}, 0x08);  // IBM length 5: dropped
    const Bytes label = ProtocolEvent("cd", {0x00, 0x18, 0x0B}, 0x03);
    for (const Bytes* p : {&shortLabel, &label}) scanner->ProcessRSMEvent(p->data(), p->size());
    const auto decodes = Decodes();
    ASSERT_EQ(decodes.size(), 1u);
    EXPECT_EQ(Data(decodes[0]), "cd");
    ASSERT_EQ(decodes[0]->nRawLength, 9u);  // the second label's bytes alone
    EXPECT_EQ(decodes[0]->RawData[0], 9);
    EXPECT_EQ(decodes[0]->RawData[8], 0x0B);
}

class LoggedReports : public Reports {
protected:
    void SetUp() override {
        log = CaptureLog();  // before the transport's threads start
        Reports::SetUp();
    }
    std::shared_ptr<LogCapture> log;
};

// A cordless scanner's decode, in either form of event, goes out as its own when its slot
// holds it; when the slot is empty (and no change of the tree is pending) it is credited to
// no one, the cradle least: it is logged with its length, its place and the cradle.
TEST_F(LoggedReports, EventDecodesNameTheirScannerOrAreDropped) {
    struct Case {
        const char* name;
        Bytes event;
        const char* owner;  // nullptr: dropped
        std::vector<std::pair<spdlog::level::level_enum, const char*>> lines;
    };
    constexpr const char* kDropped =
        "Decode data of 2 bytes read at 3 behind the scanner S/N C1 is dropped: no scanner is "
        "known at its place";
    const Case cases[] = {
        {"decode data, known",
         Event("12", 1, Chunk(3, 0, {0x03, 'a', 'b'})),
         "C1-K",
         {{spdlog::level::info,
           "Received event RMD_EVENT_TAG_DECODE_DATA from Scanner S/N = C1-K Model = CS-3000"}}},
        {"decode data, empty slot",
         Event("13", 1, Chunk(3, 0, {0x03, 'a', 'b'})),
         nullptr,
         {{spdlog::level::info, "Received event RMD_EVENT_TAG_DECODE_DATA from Unknown Scanner."},
          {spdlog::level::warn, kDropped}}},
        {"protocol decode, known",
         ProtocolEvent("ab", {0x00, 0x18, 0x0B}, 0x03, "12"),
         "C1-K",
         {{spdlog::level::info, "ProcessProtocolDecodeData: Scanner S/N C1-K Model = CS-3000"}}},
        {"protocol decode, empty slot",
         ProtocolEvent("ab", {0x00, 0x18, 0x0B}, 0x03, "13"),
         nullptr,
         {{spdlog::level::info, "ProcessProtocolDecodeData: Unknown Scanner."},
          {spdlog::level::warn, kDropped}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log->Clear();
        window.Clear();
        scanner->ProcessRSMEvent(c.event.data(), c.event.size());
        const auto decodes = Decodes();
        if (c.owner == nullptr) {
            EXPECT_TRUE(decodes.empty());
        } else {
            ASSERT_EQ(decodes.size(), 1u);
            EXPECT_EQ(Data(decodes[0]), "ab");
            EXPECT_EQ(FieldText(decodes[0]->Identity.SerialNumber), c.owner);
        }
        for (const auto& [level, text] : c.lines)
            EXPECT_EQ(log->LevelsOf(text), std::vector<spdlog::level::level_enum>{level}) << text;
        for (const std::string& text : log->Texts())
            EXPECT_EQ(text.find("parent scanner"), std::string::npos) << text;
    }
}

// A decode whose slot was empty when its event came, and which the tree holds by the time
// the decode goes out (the change that brings its scanner ended meanwhile), goes out as that
// scanner's: the identity is the one the tree gives when it is posted.
TEST_F(LoggedReports, DecodeOfAScannerTheTreeTookMeanwhileIsItsOwn) {
    struct Case {
        const char* name;
        Bytes event;
        const char* line;
    };
    const Case cases[] = {
        {"decode data", Event("13", 1, Chunk(3, 0, {0x03, 'a', 'b'})),
         "Received event RMD_EVENT_TAG_DECODE_DATA from Unknown Scanner."},
        {"protocol decode", ProtocolEvent("ab", {0x00, 0x18, 0x0B}, 0x03, "13"),
         "ProcessProtocolDecodeData: Unknown Scanner."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log->Clear();
        window.Clear();
        {
            std::lock_guard tree(scanner->m_crsCascadedDevices);
            scanner->m_DevInfo.pCascadedDevices[2] = PnPDeviceInfo{};
        }
        std::thread reader;
        {
            // The reader resolves the event's sender, then waits to post it.
            std::unique_lock announce(scanner->m_mtxAnnounce);
            reader = std::thread([&] { scanner->ProcessRSMEvent(c.event.data(), c.event.size()); });
            const bool resolved = log->WaitFor(c.line);
            if (resolved) {
                // Meanwhile the tree takes the scanner in slot 3.
                std::lock_guard tree(scanner->m_crsCascadedDevices);
                PnPDeviceInfo& slot = scanner->m_DevInfo.pCascadedDevices[2];
                slot = scanner->m_DevInfo.pCascadedDevices[1];
                CopyFixedString(slot.SerialNumber, "C1-N");
            }
            announce.unlock();
            reader.join();
            ASSERT_TRUE(resolved);
        }
        const auto decodes = Decodes();
        ASSERT_EQ(decodes.size(), 1u);
        EXPECT_EQ(Data(decodes[0]), "ab");
        EXPECT_EQ(FieldText(decodes[0]->Identity.SerialNumber), "C1-N");
        EXPECT_EQ(decodes[0]->Identity.byDevType, DEVTYPE_CORDLESS);
    }
}

// A decode whose scanner the tree held when its event came, and which the tree has lost by
// the time the decode goes out (its leave was taken in meanwhile, its detach posted), goes
// out under no name: it is logged and dropped, not posted for a scanner already gone.
TEST_F(LoggedReports, DecodeOfAScannerTheTreeLostMeanwhileIsDropped) {
    const Bytes event = Event("12", 1, Chunk(3, 0, {0x03, 'a', 'b'}));
    std::thread reader;
    {
        // The reader resolves the event's sender, then waits to post it.
        std::unique_lock announce(scanner->m_mtxAnnounce);
        reader = std::thread([&] { scanner->ProcessRSMEvent(event.data(), event.size()); });
        const bool resolved = log->WaitFor(
            "Received event RMD_EVENT_TAG_DECODE_DATA from Scanner S/N = C1-K Model = CS-3000");
        if (resolved) {
            // Meanwhile the scanner in slot 2 leaves the tree.
            std::lock_guard tree(scanner->m_crsCascadedDevices);
            scanner->m_DevInfo.pCascadedDevices[1] = PnPDeviceInfo{};
        }
        announce.unlock();
        reader.join();
        ASSERT_TRUE(resolved);
    }
    EXPECT_TRUE(Decodes().empty());
    EXPECT_EQ(log->Count("Decode data of 2 bytes read at 2 behind the scanner S/N C1 is dropped: "
                         "no scanner is known at its place"),
              1u);
}

// A decode from an empty slot while a change of the tree is in hand waits for that change:
// a release meanwhile keeps it, and when the cradle leaves with the change still in hand it
// is logged and dropped before the cradle's detach, never credited to the cradle.
TEST_F(LoggedReports, AnUnplacedDecodeWaitsForTheChangeInHandAndIsDroppedAtTheCradlesRemoval) {
    scanner->m_nTopologyHandling = 1;
    const Bytes event = Event("13", 1, Chunk(3, 0, {0x03, 'a', 'b'}));
    scanner->ProcessRSMEvent(event.data(), event.size());
    EXPECT_TRUE(Decodes().empty());
    scanner->ReleaseHeldDecodes();
    EXPECT_TRUE(Decodes().empty());
    constexpr const char* kDropped =
        "Decode data of 2 bytes read at 3 behind the scanner S/N C1 is dropped: no scanner is "
        "known at its place";
    EXPECT_EQ(log->Count(kDropped), 0u);
    {
        std::lock_guard announce(scanner->m_mtxAnnounce);
        scanner->LeavingLocked();
    }
    scanner->m_nTopologyHandling = 0;
    EXPECT_TRUE(Decodes().empty());
    EXPECT_EQ(log->LevelsOf(kDropped), std::vector<spdlog::level::level_enum>{spdlog::level::warn});
}

// The cradle's name in that line is its address when the host has no serial number of it.
TEST_F(LoggedReports, AnUnplacedDecodeOfACradleWithoutSerialNumberNamesItsAddress) {
    {
        std::lock_guard tree(scanner->m_crsCascadedDevices);
        scanner->m_DevInfo.SerialNumber[0] = '\0';
    }
    const Bytes event = Event("13", 1, Chunk(4, 0, {0x03, 'a', 'b', 'c'}));
    scanner->ProcessRSMEvent(event.data(), event.size());
    EXPECT_TRUE(Decodes().empty());
    EXPECT_EQ(
        log->Count("Decode data of 3 bytes read at 3 behind the scanner at " +
                   scanner->GetDevicePath() + " is dropped: no scanner is known at its place"),
        1u);
}

// A decode-data event out of its place drops what was assembled: a later fragment that
// would have followed it starts nothing, and no label made of two decodes goes out.
TEST_F(Reports, AFragmentOutOfPlaceDropsTheDecodeItInterrupts) {
    const auto send = [&](uint16_t offset, const Bytes& bytes) {
        const Bytes event = Event("12", 1, Chunk(10, offset, bytes));
        scanner->ProcessRSMEvent(event.data(), event.size());
    };
    send(0, {0x03, 'a', 'b', 'c', 'd'});  // 5 of 10
    send(7, {'x', 'y', 'z'});             // not where the decode stands: dropped
    send(5, {'f', 'g', 'h', 'i', 'j'});   // would have ended the first
    EXPECT_TRUE(Decodes().empty());
    send(0, {0x03, 'k', 'l', 'm', 'n'});
    send(5, {'o', 'p', 'q', 'r', 's'});
    const auto decodes = Decodes();
    ASSERT_EQ(decodes.size(), 1u);
    EXPECT_EQ(Data(decodes[0]), "klmnopqrs");
}

// Decodes that come while the arrival has not announced its scanner are held, up to 256:
// each of them reaches the host in order once it is announced; beyond 256 the oldest goes.
TEST_F(Reports, UpTo256DecodesAreHeldUntilTheScannerIsAnnounced) {
    struct Case {
        int sent;
        int first;  // the first that arrives
    };
    for (const Case c : {Case{256, 0}, Case{257, 1}, Case{260, 4}}) {
        SCOPED_TRACE(c.sent);
        window.Clear();
        scanner->HoldUntilAnnounced(true);
        for (int i = 0; i < c.sent; ++i) {
            const std::string text = "L" + std::to_string(i);
            Bytes chunk{0x03};
            chunk.insert(chunk.end(), text.begin(), text.end());
            const Bytes event =
                Event("12", 1, Chunk(static_cast<uint16_t>(chunk.size()), 0, chunk));
            scanner->ProcessRSMEvent(event.data(), event.size());
        }
        EXPECT_TRUE(Decodes().empty());
        {
            std::lock_guard announce(scanner->m_mtxAnnounce);
            scanner->AnnouncedLocked();
        }
        const auto decodes = Decodes();
        ASSERT_EQ(decodes.size(), 256u);
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ(Data(decodes[static_cast<std::size_t>(i)]), "L" + std::to_string(c.first + i))
                << i;
    }
}

class TableTopReports : public Reports {
protected:
    const TransportProfile& Profile() const override { return kIbmTableTopProfile; }
};

TEST_F(TableTopReports, DigitsOfACordlessScannersDecodeEventAreFixedUp) {
    struct Case {
        uint8_t codeType;
        const char* data;
    };
    const Case cases[] = {
        // A code type whose digits come as 0x00 to 0x09: every byte below 0x20 is raised
        // by 0x30, the others stay; the raw data keeps what was sent.
        {0x08, "12O "},
        {0x03, "\x01\x02"},  // another code type: bytes as sent
    };
    const Bytes sent[] = {{0x01, 0x02, 0x1F, 0x20}, {0x01, 0x02}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Bytes chunk{cases[i].codeType};
        chunk.insert(chunk.end(), sent[i].begin(), sent[i].end());
        const Bytes event = Event("12", 1, Chunk(static_cast<uint16_t>(chunk.size()), 0, chunk));
        scanner->ProcessRSMEvent(event.data(), event.size());
    }
    const auto decodes = Decodes();
    ASSERT_EQ(decodes.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(decodes[i]->wCodeType, cases[i].codeType);
        EXPECT_EQ(Data(decodes[i]), cases[i].data);
        EXPECT_EQ(Bytes(decodes[i]->RawData, decodes[i]->RawData + decodes[i]->nRawLength),
                  sent[i]);
        EXPECT_EQ(FieldText(decodes[i]->Identity.SerialNumber), "C1-K");
    }
}

// A label whose first part came before the host first wrote to the scanner after opening
// it may have lost its start to the open's flush: it is dropped with a line, never handed on
// as a label, whether it ends before the host writes or after. Labels begun after the
// host's first write go on whole.
TEST_F(LoggedReports, ALabelBegunBeforeTheHostFirstWroteIsDropped) {
    const std::string part(56, 'x');
    for (const bool endsAfterTheWrite : {false, true}) {
        SCOPED_TRACE(endsAfterTheWrite);
        window.Clear();
        log->Clear();
        scanner->m_bHostTalked.store(false);  // as an open leaves it
        Feed(Label(part, {0x10, 0x18, 0x0B}));
        if (endsAfterTheWrite) scanner->m_bHostTalked.store(true);
        Feed(Label("end", {0x00, 0x18, 0x0B}));
        EXPECT_TRUE(Decodes().empty());
        EXPECT_EQ(log->Count("Label of 59 bytes read before the host first wrote to the scanner "
                             "dropped: its start may have been flushed"),
                  1u);
        scanner->m_bHostTalked.store(true);
        Feed(Label(part, {0x10, 0x18, 0x0B}));
        Feed(Label("end", {0x00, 0x18, 0x0B}));
        const auto decodes = Decodes();
        ASSERT_EQ(decodes.size(), 1u);
        EXPECT_EQ(Data(decodes[0]), part + "end");
    }
}

}  // namespace
