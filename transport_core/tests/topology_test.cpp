// Topology-change threads of cradles: scanners that join, leave or are swapped in a slot
// give topology messages in order (departures before arrivals, children before their
// cradle); a busy tunnel is waited for, never shared; both threads of an RSM 3.0 cradle
// in event mode take their own events and are stopped and joined; a tunnelled firmware
// download names the scanner it updates, is stopped when that scanner leaves (its detach
// says so) and goes on when another one leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "FirmwareDownload.h"
#include "IbmProfiles.h"
#include "TopologyThreads.h"
#include "basic_usb_device.h"
#include "global_config.h"
#include "ibmhid/dat_file.h"
#include "ibmhid/reports.h"
#include "notification.h"
#include "platform/handle_faults.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/text.h"
#include "support/log_capture.h"
#include "transport_fixture.h"
#include "window_messages.h"

namespace {

using namespace vxtest;
using sim::ibm::kClassCordless;
using sim::ibm::kClassCradle;

// One topology message as the service reads it.
struct Change {
    int32_t event;  // SCANNER_ATTACHED or SCANNER_DETTACHED
    std::string parent;
    std::string child;
    bool operator==(const Change&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Change& c) {
    return out << (c.event == SCANNER_ATTACHED ? "attach " : "detach ") << c.child << " @ "
               << c.parent;
}

class Topology : public TransportFixture {
protected:
    Topology() {
        seams.topology = &threads;
        seams.firmware = &updater;
    }
    void SetUp() override {
        TransportFixture::SetUp();
        plat::set_time_scale(0.01);
        const CVXConfigurator config;
        transport->SetGlobalConfigs(1, 0, reinterpret_cast<const uint8_t*>(&config));
    }
    void TearDown() override {
        plat::set_time_scale(1.0);
        TransportFixture::TearDown();
    }

    static std::shared_ptr<sim::ibm::Node> Cordless(const std::string& serial,
                                                    const std::string& rsm = "2.0") {
        return MakeNode(serial, "CS-3000", kClassCordless, rsm);
    }
    static std::shared_ptr<sim::ibm::Node> Cradle(const std::string& serial,
                                                  std::initializer_list<int> slots,
                                                  const std::string& rsm = "2.0") {
        auto cradle = MakeNode(serial, "CR-5000", kClassCradle, rsm);
        for (int slot : slots)
            cradle->slots[slot] = Cordless(serial + "-C" + std::to_string(slot), rsm);
        return cradle;
    }

    // The cradle reports a change in one of its slots (0-based): an RSM 2 event packet.
    static void Rsm2Event(EngineScanner& scanner, std::size_t slot, uint8_t status) {
        const Bytes p =
            sim::ibm::ReportCodec::TopologyEvent("1" + std::to_string(slot + 1), status);
        scanner.ProcessRSMEvent(p.data(), p.size());
    }
    // An RSM 3.0 "WUFEVTTC" label.
    static void Rsm3Label(EngineScanner& scanner, std::size_t slot, uint8_t status) {
        const std::string text = std::string("WUFEVTTC") + static_cast<char>('0' + status) + "1" +
                                 static_cast<char>('0' + slot);
        sim::ibm::ReportCodec codec(64, 257, 253);
        std::string error;
        for (const Bytes& report : codec.Label(0x03, Bytes(text.begin(), text.end()), &error))
            scanner.ProcessData(report.data(), static_cast<uint32_t>(report.size()));
    }

    std::vector<Change> Changes() {
        window.Pump();
        std::vector<Change> out;
        for (const auto& m : window.Of(WM_DEVICE_NOTIFICATION)) {
            const auto* block = m.Block<PnPDeviceInfo>();
            if (block->bIsTopologyChange != 1 || block->nDeviceCount != 1 ||
                block->pCascadedDevices == nullptr)
                continue;
            out.push_back({block->nEventType, std::string(FieldText(block->SerialNumber)),
                           std::string(FieldText(block->pCascadedDevices[0].SerialNumber))});
        }
        return out;
    }
    // Waits for an event, 60 s whatever the time scale.
    static bool Signalled(HANDLE event) {
        return WaitForSingleObject(event, static_cast<DWORD>(60000 / plat::time_scale())) ==
               WAIT_OBJECT_0;
    }
    bool WaitForChanges(std::size_t n) {
        return window.WaitFor([&](const auto&) { return Changes().size() >= n; }, 30s);
    }

    CTopologyThreads threads;
    CFirmwareUpdater updater;
};

TEST_F(Topology, JoinLeaveAndSwapAreAnnouncedInOrder) {
    for (const char* rsm : {"2.0", "3.0"}) {
        SCOPED_TRACE(rsm);
        window.Clear();
        const bool three = std::string(rsm) == "3.0";
        const std::string serial = std::string("T") + (three ? "3" : "2");
        auto root = Cradle(serial, {0}, rsm);
        auto scanner = AddRoot(root, "USB-" + serial);
        ASSERT_TRUE(scanner->IsTopologyThreadRunning(three ? RSM_VERSION_3 : RSM_VERSION_2));
        auto report = [&](std::size_t slot, uint8_t status) {
            three ? Rsm3Label(*scanner, slot, status) : Rsm2Event(*scanner, slot, status);
        };
        // A scanner joins an empty slot.
        scanner->Edit([&] { root->slots[2] = Cordless(serial + "-J", rsm); });
        report(2, 1);
        ASSERT_TRUE(WaitForChanges(1));
        // The scanner already in slot 0 is reported again: nothing changes. A leave of an
        // empty slot changes nothing either. Then a swap in slot 0 and a leave of slot 2.
        report(0, 1);
        report(5, 0);
        scanner->Edit([&] { root->slots[0] = Cordless(serial + "-S", rsm); });
        report(0, 1);
        scanner->Edit([&] { root->slots[2].reset(); });
        report(2, 0);
        ASSERT_TRUE(WaitForChanges(4));
        const std::vector<Change> expected = {
            {SCANNER_ATTACHED, serial, serial + "-J"},
            {SCANNER_DETTACHED, serial, serial + "-C0"},
            {SCANNER_ATTACHED, serial, serial + "-S"},
            {SCANNER_DETTACHED, serial, serial + "-J"},
        };
        EXPECT_EQ(Changes(), expected);
        // An attach's record is that of a present scanner.
        for (const auto& m : window.Of(WM_DEVICE_NOTIFICATION)) {
            const auto* block = m.Block<PnPDeviceInfo>();
            if (block->nEventType == SCANNER_ATTACHED && block->pCascadedDevices != nullptr) {
                EXPECT_EQ(block->pCascadedDevices[0].bPresent, 1);
            }
        }
        // The tree follows, every tunnel is gone and the cradle's tunnel free.
        std::lock_guard lock(scanner->m_crsCascadedDevices);
        const PnPDeviceInfo& tree = scanner->m_DevInfo;
        ASSERT_TRUE(tree.bHasCascadedDevices);
        EXPECT_EQ(FieldText(tree.pCascadedDevices[0].SerialNumber), serial + "-S");
        EXPECT_EQ(tree.pCascadedDevices[0].bPresent, 1);
        EXPECT_EQ(tree.pCascadedDevices[2].bPresent, 0);
        EXPECT_EQ(tree.nDeviceCount, 1);
        EXPECT_EQ(scanner->engine.Context(), Bytes{1});
        EXPECT_EQ(WaitForSingleObject(scanner->m_bIsTunneledForCommand, 0), WAIT_OBJECT_0);
    }
}

TEST_F(Topology, AJoinTunnelsToTheNewScannerAndBreaksTheTunnelDown) {
    auto root = Cradle("TW", {});
    auto scanner = AddRoot(root, "USB-TW");
    root->slots[3] = Cordless("TW-N");
    Rsm2Event(*scanner, 3, 1);
    ASSERT_TRUE(WaitForChanges(1));
    ASSERT_TRUE(Signalled(scanner->m_bIsTunneledForCommand));  // broken down and freed
    const auto requests = scanner->Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0], HexBytes("00 04 11 00"));           // the current context
    EXPECT_EQ(requests[1], HexBytes("00 07 12 00 04 00 01"));  // a tunnel to hop 4
    EXPECT_EQ(OfOpcode(requests, 0x12).size(), 1u);
    EXPECT_EQ(OfOpcode(requests, 0x13).size(), 1u);
    window.Pump();
    const auto* block = window.Of(WM_DEVICE_NOTIFICATION).back().Block<PnPDeviceInfo>();
    EXPECT_EQ(block->nEventType, SCANNER_ATTACHED);
    EXPECT_EQ(block->hDevice, scanner->DeviceHandleValue());
    const PnPDeviceInfo& child = block->pCascadedDevices[0];
    EXPECT_EQ(FieldText(child.ModelNumber), "CS-3000");
    EXPECT_EQ(child.byDevType, DEVTYPE_CORDLESS);
    EXPECT_EQ(child.hDevice, scanner->DeviceHandleValue());
    EXPECT_EQ(child.nScannerType, 6);
}

TEST_F(Topology, ACradleThatLeavesTakesItsScannersWithItChildrenFirst) {
    auto root = Cradle("TC", {});
    root->slots[1] = Cradle("TC-K", {0, 2});
    auto scanner = AddRoot(root, "USB-TC");
    root->slots[1].reset();
    Rsm2Event(*scanner, 1, 0);
    ASSERT_TRUE(WaitForChanges(3));
    const std::vector<Change> expected = {
        {SCANNER_DETTACHED, "TC-K", "TC-K-C0"},
        {SCANNER_DETTACHED, "TC-K", "TC-K-C2"},
        {SCANNER_DETTACHED, "TC", "TC-K"},
    };
    EXPECT_EQ(Changes(), expected);
    EXPECT_TRUE(scanner->Requests().empty());  // a departure sends nothing
}

TEST_F(Topology, ABusyTunnelIsWaitedForAndTheRecordHandledOnce) {
    auto root = Cradle("TB", {});
    auto scanner = AddRoot(root, "USB-TB");
    ASSERT_EQ(TakeTunnel(scanner->m_bIsTunneledForCommand), WAIT_OBJECT_0);
    root->slots[0] = Cordless("TB-N");
    Rsm2Event(*scanner, 0, 1);
    EXPECT_TRUE(scanner->Requests().empty());  // nothing reaches the cradle meanwhile
    FreeTunnel(scanner->m_bIsTunneledForCommand);
    ASSERT_TRUE(WaitForChanges(1));
    EXPECT_EQ(Changes(), (std::vector<Change>{{SCANNER_ATTACHED, "TB", "TB-N"}}));
    EXPECT_EQ(OfOpcode(scanner->Requests(), 0x12).size(), 1u);
}

TEST_F(Topology, AnEventCutBeforeItsStatusIsDropped) {
    const CVXConfigurator config;
    transport->SetGlobalConfigs(0, 0, reinterpret_cast<const uint8_t*>(&config));
    auto scanner = AddRoot(Cradle("TX", {0}), "USB-TX");  // no thread takes the list
    Bytes event = sim::ibm::ReportCodec::TopologyEvent("11", 1);
    event.pop_back();  // 15 + d bytes: the status byte is missing
    event[1] = static_cast<uint8_t>(event.size());
    scanner->ProcessRSMEvent(event.data(), event.size());
    event.push_back(1);
    event[1] = static_cast<uint8_t>(event.size());
    scanner->ProcessRSMEvent(event.data(), event.size());
    std::lock_guard lock(scanner->m_crsRSM2Events);
    ASSERT_EQ(scanner->m_lstRSM2Events.size(), 1u);
    EXPECT_EQ(scanner->m_lstRSM2Events.front().status, 1);
}

// A decode from an empty slot waits while a change the cradle reported is still on a list,
// not yet taken by its thread (either list): that change may be what places its scanner.
// Once the change is off the list with the slot still empty, the decode names no scanner:
// it is logged and dropped, not credited to the cradle.
class LoggedTopology : public Topology {
protected:
    void SetUp() override {
        log = CaptureLog();  // before the transport's threads start
        Topology::SetUp();
    }
    std::shared_ptr<LogCapture> log;
};

// With no thread taking them, a cradle's events wait on their lists up to the bound; one
// more drops the oldest of its list, with a warning.
TEST_F(LoggedTopology, AFullEventListDropsItsOldestEvent) {
    const CVXConfigurator config;
    transport->SetGlobalConfigs(0, 0, reinterpret_cast<const uint8_t*>(&config));
    auto scanner = AddRoot(Cradle("TF", {0}), "USB-TF");  // no thread takes the lists
    // The first event of each list is a leave, every later one a join.
    Rsm2Event(*scanner, 1, 0);
    Rsm3Label(*scanner, 1, 0);
    for (std::size_t i = 0; i < MAX_QUEUED_TOPOLOGY_EVENTS; ++i) {
        Rsm2Event(*scanner, 1, 1);
        Rsm3Label(*scanner, 1, 1);
    }
    const auto joins = [](const auto& list) {
        return static_cast<std::size_t>(
            std::count_if(list.begin(), list.end(), [](const auto& e) { return e.status == 1; }));
    };
    {
        std::lock_guard lock(scanner->m_crsRSM2Events);
        EXPECT_EQ(scanner->m_lstRSM2Events.size(), MAX_QUEUED_TOPOLOGY_EVENTS);
        EXPECT_EQ(joins(scanner->m_lstRSM2Events), MAX_QUEUED_TOPOLOGY_EVENTS);
    }
    {
        std::lock_guard lock(scanner->m_crsRSM3Events);
        EXPECT_EQ(scanner->m_lstRSM3Events.size(), MAX_QUEUED_TOPOLOGY_EVENTS);
        EXPECT_EQ(joins(scanner->m_lstRSM3Events), MAX_QUEUED_TOPOLOGY_EVENTS);
    }
    EXPECT_EQ(log->Count("Topology event list full; the oldest event is dropped"), 2u);
}

TEST_F(LoggedTopology, AnUnplacedDecodeWaitsForAChangeStillQueued) {
    for (const bool rsm3 : {false, true}) {
        SCOPED_TRACE(rsm3 ? "RSM 3.0 list" : "RSM 2 list");
        window.Clear();
        const std::string serial = rsm3 ? "TQ3" : "TQ2";
        auto scanner = AddRoot(Cradle(serial, {0}, "3.0"), "USB-" + serial);
        ASSERT_TRUE(scanner->IsTopologyThreadRunning(RSM_VERSION_2));
        ASSERT_TRUE(scanner->IsTopologyThreadRunning(RSM_VERSION_3));
        // A join of slot 3 on the list, its thread not told of it.
        auto queue = [&](bool add) {
            if (rsm3) {
                std::lock_guard lock(scanner->m_crsRSM3Events);
                if (add)
                    scanner->m_lstRSM3Events.push_back(RSM3TopologyEvent{1, 1, 2});
                else
                    scanner->m_lstRSM3Events.clear();
            } else {
                std::lock_guard lock(scanner->m_crsRSM2Events);
                RSM2TopologyEvent event{};
                event.status = 1;
                event.depthLess1 = 1;
                event.digits[0] = 1;
                event.digits[1] = 3;
                if (add)
                    scanner->m_lstRSM2Events.push_back(event);
                else
                    scanner->m_lstRSM2Events.clear();
            }
        };
        queue(true);
        for (const Bytes& p : sim::ibm::ReportCodec::DecodeEvents("13", 0x03, Bytes{'a', 'b'}))
            scanner->ProcessRSMEvent(p.data(), p.size());
        scanner->ReleaseHeldDecodes();
        window.Pump();
        EXPECT_TRUE(window.Of(WM_DECODE).empty());
        const std::string dropped = "Decode data of 2 bytes read at 3 behind the scanner S/N " +
                                    serial + " is dropped: no scanner is known at its place";
        EXPECT_EQ(log->Count(dropped), 0u);
        queue(false);
        scanner->ReleaseHeldDecodes();
        window.Pump();
        EXPECT_TRUE(window.Of(WM_DECODE).empty());
        EXPECT_EQ(log->Count(dropped), 1u);
    }
}

// A change whose tunnel is still busy when its wait ends goes back on the list: it is
// handled once the pause is over and the tunnel free, its thread going on.
TEST_F(LoggedTopology, AChangeWhoseTunnelStaysBusyIsHandledAfterThePause) {
    auto root = Cradle("TR", {});
    auto scanner = AddRoot(root, "USB-TR");
    ASSERT_EQ(TakeTunnel(scanner->m_bIsTunneledForCommand), WAIT_OBJECT_0);
    root->slots[0] = Cordless("TR-N");
    Rsm2Event(*scanner, 0, 1);
    ASSERT_TRUE(log->WaitFor("Event m_bIsTunneledForCommand not signeled"));
    FreeTunnel(scanner->m_bIsTunneledForCommand);
    ASSERT_TRUE(WaitForChanges(1));
    EXPECT_EQ(Changes(), (std::vector<Change>{{SCANNER_ATTACHED, "TR", "TR-N"}}));
}

// An RSM 3.0 event label cut before its slot digit is dropped, whatever byte of the report
// follows the label; the whole label is queued.
TEST_F(Topology, AnRsm3EventCutBeforeItsSlotIsDropped) {
    const CVXConfigurator config;
    transport->SetGlobalConfigs(0, 0, reinterpret_cast<const uint8_t*>(&config));
    auto scanner = AddRoot(Cradle("TY", {0}), "USB-TY");  // no thread takes the list
    sim::ibm::ReportCodec codec(64, 257, 253);
    auto label = [&](const std::string& text) {
        std::string error;
        const auto reports = codec.Label(0x03, Bytes(text.begin(), text.end()), &error);
        EXPECT_EQ(reports.size(), 1u) << error;
        return reports.empty() ? Bytes{} : reports[0];
    };
    // Status 1, one level, then no slot: the report's next byte (of the identifier) reads
    // as a digit.
    Bytes cut = label("WUFEVTTC11");
    ASSERT_GE(cut.size(), 12u);
    // The label from byte 5 on, then its three identifier bytes up to byte L.
    const std::size_t after = cut[1] - 2;
    ASSERT_LT(after, cut.size());
    cut[after] = '3';
    scanner->ProcessData(cut.data(), static_cast<uint32_t>(cut.size()));
    const Bytes whole = label("WUFEVTTC115");
    scanner->ProcessData(whole.data(), static_cast<uint32_t>(whole.size()));
    std::lock_guard lock(scanner->m_crsRSM3Events);
    ASSERT_EQ(scanner->m_lstRSM3Events.size(), 1u);
    EXPECT_EQ(scanner->m_lstRSM3Events.front().status, 1);
    EXPECT_EQ(scanner->m_lstRSM3Events.front().slot, 5);
}

TEST_F(Topology, BothThreadsOfAnRsm3CradleTakeTheirOwnEventsAndAreJoined) {
    auto root = Cradle("TD", {}, "3.0");
    auto scanner = AddRoot(root, "USB-TD");
    ASSERT_TRUE(scanner->IsTopologyThreadRunning(RSM_VERSION_2));
    ASSERT_TRUE(scanner->IsTopologyThreadRunning(RSM_VERSION_3));
    root->slots[3] = Cordless("TD-A", "3.0");
    root->slots[4] = Cordless("TD-B", "3.0");
    Rsm2Event(*scanner, 3, 1);
    Rsm3Label(*scanner, 4, 1);
    ASSERT_TRUE(WaitForChanges(2));
    auto changes = Changes();
    std::sort(changes.begin(), changes.end(),
              [](const Change& a, const Change& b) { return a.child < b.child; });
    EXPECT_EQ(changes, (std::vector<Change>{{SCANNER_ATTACHED, "TD", "TD-A"},
                                            {SCANNER_ATTACHED, "TD", "TD-B"}}));
    threads.Stop(*scanner);
    EXPECT_FALSE(scanner->IsTopologyThreadRunning(RSM_VERSION_2));
    EXPECT_FALSE(scanner->IsTopologyThreadRunning(RSM_VERSION_3));
}

TEST_F(Topology, WithoutEventModeAnRsm2CradleHasNoThread) {
    const CVXConfigurator config;
    transport->SetGlobalConfigs(0, 0, reinterpret_cast<const uint8_t*>(&config));
    auto two = AddRoot(Cradle("TE2", {0}), "USB-TE2");
    auto three = AddRoot(Cradle("TE3", {0}, "3.0"), "USB-TE3");
    EXPECT_FALSE(two->IsTopologyThreadRunning(RSM_VERSION_2));
    EXPECT_FALSE(two->IsTopologyThreadRunning(RSM_VERSION_3));
    EXPECT_FALSE(three->IsTopologyThreadRunning(RSM_VERSION_2));
    EXPECT_TRUE(three->IsTopologyThreadRunning(RSM_VERSION_3));
}

TEST_F(Topology, ATunnelledDownloadToAScannerThatLeavesIsStopped) {
    auto root = Cradle("TF", {0, 1});
    auto scanner = AddRoot(root, "USB-TF");
    // The first record waits in the scanner until the download is asked to stop.
    std::mutex lock;
    std::condition_variable cv;
    bool flashed = false;
    scanner->onRequest = [&](const Bytes& r) {
        if (r.size() <= 2 || r[2] != 0x64) return;
        {
            std::lock_guard guard(lock);
            flashed = true;
        }
        cv.notify_all();
        HANDLE stop;
        {
            std::lock_guard fw(scanner->m_mtxFW);
            stop = scanner->m_hFWAbortEvent;
        }
        WaitForSingleObject(stop, 60000);
    };
    sim::ibm::DatOptions options;
    options.records = 3;
    const auto path = plat::machine_path("fw") / "tf.dat";
    {
        const Bytes file = sim::ibm::DatFile(sim::ibm::DatRecords(options));
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()),
                  static_cast<std::streamsize>(file.size()));
    }
    auto request = Request(UPDATE_FIRMWARE_TUNNELED, "TF-C0");
    const std::u16string wide = plat::to_utf16(path.string());
    std::copy(wide.begin(), wide.end(), request->wszArgString);
    CommandResponse response{};
    ASSERT_EQ(transport->SendCommand(scanner->DeviceHandleValue(), request.get(), &response), 0);
    {
        std::unique_lock wait(lock);
        ASSERT_TRUE(cv.wait_for(wait, std::chrono::seconds(30), [&] { return flashed; }));
    }
    root->slots[0].reset();
    Rsm2Event(*scanner, 0, 0);
    ASSERT_TRUE(WaitForChanges(1));
    window.Pump();
    const auto* block = window.Of(WM_DEVICE_NOTIFICATION).back().Block<PnPDeviceInfo>();
    EXPECT_EQ(FieldText(block->pCascadedDevices[0].SerialNumber), "TF-C0");
    EXPECT_EQ(block->pCascadedDevices[0].bFWUpdateInterrupted, 1);
    EXPECT_FALSE(scanner->IsFirmwareThreadRunning());
    // No terminal notification: the detach reports the interrupted update.
    EXPECT_EQ(window.Of(WM_FU_END).size(), 0u);
    for (const auto& m : window.Of(WM_FU_PROGRESS))
        EXPECT_NE(m.Block<NotificationRecord>()->wEventCode, SCANNER_UF_DL_ERROR);
    // The download's tunnel is gone and the cradle's tunnel free.
    EXPECT_EQ(scanner->engine.Context(), Bytes{1});
    EXPECT_EQ(WaitForSingleObject(scanner->m_bIsTunneledForCommand, 0), WAIT_OBJECT_0);
    EXPECT_FALSE(scanner->bTunneledFWUpdateInProgress.load());
}

// A tunnelled download through a cradle of either management version, in each IBM
// transport: its notifications name the cordless scanner it updates (not the cradle, which a
// direct command made the current target before), another scanner's leaving does not stop
// it, and its own scanner's leaving does.
struct TunnelledCase {
    const char* name;
    const TransportProfile* profile;
    const char* rsm;
};

class TunnelledDownload : public Topology, public testing::WithParamInterface<TunnelledCase> {
protected:
    const TransportProfile& Profile() const override { return *GetParam().profile; }

    // The first flash record of a download waits in the scanner until it is released or
    // the download is asked to stop.
    struct Hold {
        std::mutex lock;
        std::condition_variable cv;
        int flashes = 0;
        HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ~Hold() { CloseHandle(release); }
        bool WaitHeld() {
            std::unique_lock wait(lock);
            return cv.wait_for(wait, 30s, [&] { return flashes > 0; });
        }
    };
    std::shared_ptr<Hold> HoldFirstRecord(EngineScanner& scanner) {
        auto hold = std::make_shared<Hold>();
        scanner.onRequest = [hold, &scanner](const Bytes& r) {
            if (r.size() <= 2 || r[2] != 0x64) return;
            {
                std::lock_guard guard(hold->lock);
                if (++hold->flashes != 1) return;
            }
            hold->cv.notify_all();
            HANDLE stop;
            {
                std::lock_guard fw(scanner.m_mtxFW);
                stop = scanner.m_hFWAbortEvent;
            }
            const HANDLE either[] = {hold->release, stop};
            WaitForMultipleObjects(2, either, FALSE, 60000);
        };
        return hold;
    }
    int StartDownload(EngineScanner& scanner, const std::string& target) {
        sim::ibm::DatOptions options;
        options.records = 3;
        const auto path = plat::machine_path("fw") / "td.dat";
        {
            const Bytes file = sim::ibm::DatFile(sim::ibm::DatRecords(options));
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(file.data()),
                      static_cast<std::streamsize>(file.size()));
        }
        auto request = Request(UPDATE_FIRMWARE_TUNNELED, target);
        const std::u16string wide = plat::to_utf16(path.string());
        std::copy(wide.begin(), wide.end(), request->wszArgString);
        CommandResponse response{};
        return transport->SendCommand(scanner.DeviceHandleValue(), request.get(), &response);
    }
    void Leave(EngineScanner& scanner, std::size_t slot) {
        if (std::string(GetParam().rsm) == "3.0")
            Rsm3Label(scanner, slot, 0);
        else
            Rsm2Event(scanner, slot, 0);
    }
    // The last topology message, which names the scanner that left.
    const PnPDeviceInfo& LastDetached() {
        window.Pump();
        return window.Of(WM_DEVICE_NOTIFICATION).back().Block<PnPDeviceInfo>()->pCascadedDevices[0];
    }
    // The firmware notifications so far: each names the scanner it is about.
    std::vector<const NotificationRecord*> Notes() {
        window.Pump();
        std::vector<const NotificationRecord*> out;
        for (UINT message : {WM_FU_STARTED, WM_FU_PROGRESS, WM_FU_END})
            for (const auto& m : window.Of(message)) out.push_back(m.Block<NotificationRecord>());
        return out;
    }
};

TEST_P(TunnelledDownload, NamesItsScannerAndStopsOnlyWhenThatOneLeaves) {
    auto root = Cradle("TN", {0, 1, 2}, GetParam().rsm);
    auto scanner = AddRoot(root, "USB-TN");
    CommandResponse direct{};
    ASSERT_EQ(transport->SendCommand(scanner->DeviceHandleValue(), Request(SET_ACTION, "TN").get(),
                                     &direct),
              0);

    // Another scanner leaves while the download runs: the download goes on to its end.
    auto hold = HoldFirstRecord(*scanner);
    ASSERT_EQ(StartDownload(*scanner, "TN-C0"), 0);
    ASSERT_TRUE(hold->WaitHeld());
    root->slots[1].reset();
    Leave(*scanner, 1);
    ASSERT_TRUE(WaitForChanges(1));
    EXPECT_EQ(FieldText(LastDetached().SerialNumber), "TN-C1");
    EXPECT_EQ(LastDetached().bFWUpdateInterrupted, 0);
    ASSERT_TRUE(scanner->IsFirmwareThreadRunning());
    SetEvent(hold->release);
    ASSERT_TRUE(window.WaitFor(
        [&](const auto&) {
            for (const NotificationRecord* n : Notes())
                if (n->wEventCode == SCANNER_UF_SESS_END) return true;
            return false;
        },
        30s));
    ASSERT_TRUE(scanner->JoinThread_FW(30000));
    auto notes = Notes();
    ASSERT_GE(notes.size(), 4u);
    for (const NotificationRecord* n : notes) {
        EXPECT_EQ(FieldText(n->Identity.SerialNumber), "TN-C0") << n->wEventCode;
        EXPECT_EQ(FieldText(n->Identity.ModelNumber), "CS-3000") << n->wEventCode;
        EXPECT_EQ(n->Identity.byDevType, DEVTYPE_CORDLESS) << n->wEventCode;
        EXPECT_NE(n->wEventCode, SCANNER_UF_DL_ERROR);
    }

    // The scanner being updated leaves: its download stops, and its detach says so.
    window.Clear();
    hold = HoldFirstRecord(*scanner);
    ASSERT_EQ(StartDownload(*scanner, "TN-C0"), 0);
    ASSERT_TRUE(hold->WaitHeld());
    root->slots[0].reset();
    Leave(*scanner, 0);
    ASSERT_TRUE(WaitForChanges(1));
    const bool running = scanner->IsFirmwareThreadRunning();
    SetEvent(hold->release);  // a download left running ends here
    ASSERT_TRUE(scanner->JoinThread_FW(30000));
    EXPECT_FALSE(running);
    EXPECT_EQ(FieldText(LastDetached().SerialNumber), "TN-C0");
    EXPECT_EQ(LastDetached().bFWUpdateInterrupted, 1);
    notes = Notes();
    ASSERT_FALSE(notes.empty());
    for (const NotificationRecord* n : notes) {
        EXPECT_EQ(FieldText(n->Identity.SerialNumber), "TN-C0") << n->wEventCode;
        EXPECT_NE(n->wEventCode, SCANNER_UF_SESS_END);
    }
    EXPECT_EQ(scanner->engine.Context(), Bytes{1});
    EXPECT_EQ(WaitForSingleObject(scanner->m_bIsTunneledForCommand, 0), WAIT_OBJECT_0);
    EXPECT_FALSE(scanner->bTunneledFWUpdateInProgress.load());
}

INSTANTIATE_TEST_SUITE_P(Transports, TunnelledDownload,
                         testing::Values(TunnelledCase{"HandHeldRsm2", &kIbmHandheldProfile, "2.0"},
                                         TunnelledCase{"HandHeldRsm3", &kIbmHandheldProfile, "3.0"},
                                         TunnelledCase{"TableTopRsm2", &kIbmTableTopProfile, "2.0"},
                                         TunnelledCase{"TableTopRsm3", &kIbmTableTopProfile,
                                                       "3.0"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Topology, RemovalStopsTheCradlesThreadsAndALaterStartStartsNone) {
    auto scanner = AddRoot(Cradle("TR", {0}, "3.0"), "USB-TR");
    ASSERT_TRUE(scanner->IsTopologyThreadRunning(RSM_VERSION_2));
    ASSERT_TRUE(scanner->IsTopologyThreadRunning(RSM_VERSION_3));
    auto* block = static_cast<BasicUSBDevice*>(GlobalAlloc(GPTR, sizeof(BasicUSBDevice)));
    ASSERT_NE(block, nullptr);
    const std::string path = scanner->GetDevicePath();
    std::memcpy(block->szDevicePath, path.data(),
                std::min(sizeof block->szDevicePath, path.size()));
    transport->HandleDeviceInterfaceChange(SCANNER_DETTACHED, block);  // frees the block
    EXPECT_EQ(transport->FindScanner(scanner->DeviceHandleValue()), nullptr);
    ASSERT_TRUE(transport->WaitRemovalsEnded(30000));
    EXPECT_FALSE(scanner->IsTopologyThreadRunning(RSM_VERSION_2));
    EXPECT_FALSE(scanner->IsTopologyThreadRunning(RSM_VERSION_3));
    EXPECT_EQ(transport->FindScanner(scanner->DeviceHandleValue()), nullptr);
    // An arrival thread that was still preparing the scanner starts its threads now.
    threads.Start(*transport, scanner);
    EXPECT_FALSE(scanner->IsTopologyThreadRunning(RSM_VERSION_2));
    EXPECT_FALSE(scanner->IsTopologyThreadRunning(RSM_VERSION_3));
    threads.Stop(*scanner);
}

using TopologyCloseLine = LoggedTransport<Topology>;

// A topology thread's handle that does not close is logged with the transport's text;
// the thread is stopped all the same.
TEST_P(TopologyCloseLine, IsLoggedWithTheTransportsText) {
    auto scanner = AddRoot(Cradle("TC", {0}), "USB-TC");
    ASSERT_TRUE(scanner->IsTopologyThreadRunning(RSM_VERSION_2));
    // The thread's handle is the first this thread closes from here on.
    plat::fail_close_after(0);
    scanner->StopThreadProcTopologyChange();
    EXPECT_EQ(plat::fail_close_after(-1), -1);  // the failure has happened
    EXPECT_FALSE(scanner->IsTopologyThreadRunning(RSM_VERSION_2));
    std::vector<Line> failed;
    for (const Line& line : log->Lines())
        if (line.text.find("change thread handle close failed") != std::string::npos)
            failed.push_back(line);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].text, GetParam().line);
    EXPECT_EQ(failed[0].level, spdlog::level::debug);
}

INSTANTIATE_TEST_SUITE_P(
    Transports, TopologyCloseLine,
    ::testing::Values(TransportLineCase{"HandHeld", &kIbmHandheldProfile,
                                        "Toplogy change thread handle close failed with 6"},
                      TransportLineCase{"TableTop", &kIbmTableTopProfile,
                                        "Topology change thread handle close failed with 6"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ContextFailureCase {
    const char* name;
    const TransportProfile* profile;
    const char* reply;  // the cradle's answer to the first context report
    const char* line;   // the transport's line for it, or nullptr for none
};
void PrintTo(const ContextFailureCase& c, std::ostream* out) {
    *out << c.name;
}

using ContextFailureLine = LoggedTransport<Topology, ContextFailureCase>;

// A join whose tunnel cannot start, the cradle's context report failing, is dropped: the
// next join is the only one announced. The table-top transport says why in its log.
TEST_P(ContextFailureLine, AJoinWithoutAContextIsDroppedWithTheTransportsLine) {
    const ContextFailureCase& c = GetParam();
    auto root = Cradle("TX", {});
    auto scanner = AddRoot(root, "USB-TX");
    ASSERT_TRUE(scanner->IsTopologyThreadRunning(RSM_VERSION_2));
    scanner->Edit([&] {
        root->slots[1] = Cordless("TX-A");
        root->slots[2] = Cordless("TX-B");
        scanner->script = [reply = HexBytes(c.reply),
                           first = true](const Bytes& r) mutable -> std::optional<Bytes> {
            if (r[2] != 0x11 || !first) return std::nullopt;
            first = false;
            return reply;
        };
    });
    Rsm2Event(*scanner, 1, 1);
    Rsm2Event(*scanner, 2, 1);
    ASSERT_TRUE(WaitForChanges(1));
    EXPECT_EQ(Changes(), (std::vector<Change>{{SCANNER_ATTACHED, "TX", "TX-B"}}));
    std::vector<Line> failed;
    for (const Line& line : log->Lines())
        if (line.text.find("ReportCurrentContext failed") != std::string::npos)
            failed.push_back(line);
    if (c.line == nullptr) {
        EXPECT_TRUE(failed.empty()) << failed[0].text;
    } else {
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].text, c.line);
        EXPECT_EQ(failed[0].level, spdlog::level::debug);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Transports, ContextFailureLine,
    ::testing::Values(
        ContextFailureCase{"HandHeldRefused", &kIbmHandheldProfile, "00 04 11 01", nullptr},
        ContextFailureCase{"HandHeldNoContext", &kIbmHandheldProfile, "00 06 11 00 00 00", nullptr},
        ContextFailureCase{"TableTopRefused", &kIbmTableTopProfile, "00 04 11 01",
                           "ReportCurrentContext failed"},
        ContextFailureCase{"TableTopNoContext", &kIbmTableTopProfile, "00 06 11 00 00 00",
                           "ReportCurrentContext failed with NULL context address"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
