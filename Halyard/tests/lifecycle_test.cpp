// The lifecycle of Halyard's listener and scanners through the plug-in's exports and its
// hidden window: a radio removal that never waits for a command, the Close export that
// neither unpairs nor announces, a detach that ends a running download (also while the
// release waits for a command), the removal's wait for a command that holds the scanner, a
// cradle's attach record, a scanner whose threads do not end at their stop, a close that
// takes the device mutex (also an abandoned one) before the free, a close that waits for
// the scanner's download, and the attach's order of its first exchanges.
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "BluetoothFixture.h"
#include "CloseExport.h"
#include "HalyardGlobals.h"
#include "HalyardSeams.h"
#include "HalyardTestSupport.h"
#include "ScannerAttach.h"
#include "ScannerRemoval.h"
#include "Text.h"
#include "ibmhid/dat_file.h"
#include "opcodes.h"
#include "platform/base.h"
#include "support/log_gate.h"
#include "transport_results.h"
#include "window_messages.h"

namespace halyardtest {
namespace {

constexpr char kDownloadEnded[] = "FU: Firmware Update Process returns";
// The stop of a download that the detach has not ended yet.
constexpr char kStopping[] = "Device removed while firmware update is in progress.";

// A command on another thread that holds the plug-in's command lock until it is let go
// or its bound has passed; Released() says whether the bound ended it.
class CommandLockHolder {
public:
    explicit CommandLockHolder(std::chrono::seconds bound) {
        std::promise<void> held;
        auto taken = held.get_future();
        thread_ = std::thread([this, bound, held = std::move(held)]() mutable {
            std::lock_guard lock(m_crsCommandLock);
            held.set_value();
            release_.get_future().wait_for(bound);
            released_ = true;
        });
        taken.wait();
    }
    ~CommandLockHolder() { Release(); }
    bool Released() const { return released_.load(); }
    void Release() {
        if (!thread_.joinable()) return;
        release_.set_value();
        thread_.join();
    }

private:
    std::promise<void> release_;
    std::atomic<bool> released_{false};
    std::thread thread_;
};

using HalyardLifecycle = Bluetooth;

// The radio goes while the listener, with a connection in hand, waits for the command lock
// that a command holds: the window handles the removal and the radio's return at once,
// a new listener runs, and the old one lists its scanner and ends once the lock is free.
TEST_F(HalyardLifecycle, RadioRemovalNeverWaitsForTheCommandLock) {
    CommandLockHolder command(std::chrono::seconds(20));
    Connect();
    // Opened: the listener now waits for the lock to list the scanner.
    ASSERT_TRUE(log_.WaitFor("Open:Device added into the list", 1));
    radio_.reset();
    const bool off = window_.WaitFor(WM_VX_BT_PAIRING, 1);
    radio_.emplace(RadioEntry());
    const bool on = window_.WaitFor(WM_VX_BT_PAIRING, 2);
    const bool listening = WaitForListener();
    const bool heldMeanwhile = !command.Released();
    command.Release();
    EXPECT_TRUE(off);
    EXPECT_TRUE(on);
    EXPECT_TRUE(listening);
    EXPECT_TRUE(heldMeanwhile) << "the window waited for the command lock";
    const auto states = window_.Of(WM_VX_BT_PAIRING);
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].pairingType, BLUETOOTH_ADAPTER_OFF);
    EXPECT_EQ(states[1].pairingType, BLUETOOTH_ADAPTER_ON);
    // The old listener finishes its connection and ends on its closed socket, leaving the
    // new one's alone: a scanner that connects now is attached.
    ASSERT_TRUE(log_.WaitFor("accept() call failed.", 1));
    Connect(0x001122AABBDDULL);
    auto attached = [&] {
        std::size_t n = 0;
        for (const Posted& p : window_.Of(WM_DEVICE_NOTIFICATION))
            n += p.device.nEventType == SCANNER_ATTACHED &&
                 std::string(p.device.GUID) == "001122AABBDD";
        return n;
    };
    EXPECT_TRUE(window_.ServeUntil([&] { return attached() == 1; }));
}

// The Close export takes its scanner out of the list before it stops the reader: the
// reader's end report, which the window serves while Close stands right after the reader's
// end, finds nothing, so the pairing stays and the service hears nothing.
TEST_F(HalyardLifecycle, CloseExportNeitherUnpairsNorAnnouncesADetach) {
    Connect();
    ASSERT_TRUE(window_.WaitFor(WM_DEVICE_NOTIFICATION, 1));
    const uint64_t handle = window_.Of(WM_DEVICE_NOTIFICATION).at(0).device.hDevice;
    // The attach thread's last line: the arrival is over before the gate is set.
    ASSERT_TRUE(log_.WaitFor("PostMessageAfterDeviceInstall Completed", 1));
    const GatedLogger gate("-- Closing m_hReadThrdHdl", false);
    // Called off the window's thread.
    const HWND wake = window_.plugInWindow();
    auto closed = std::async(std::launch::async, [handle, wake] {
        const int rc = Close(handle);
        PostMessageW(wake, WM_NULL, 0, 0);  // the waiting window looks again
        return rc;
    });
    // The reader has ended and reported it; Close stands at its next step.
    ASSERT_TRUE(gate->WaitHeld());
    ASSERT_TRUE(window_.ServeUntil([&] { return gate->Logged("Matching Device for removal"); }));
    gate->Open();
    ASSERT_TRUE(window_.ServeUntil(
        [&] { return closed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(closed.get(), TL_SUCCESS);
    EXPECT_TRUE(gate->Logged("Matching Device for removal NOT found in the list"));
    EXPECT_FALSE(gate->Logged("Matching Device for removal found in the list"));
    EXPECT_EQ(gScannerList.Find(handle), nullptr);
    EXPECT_TRUE(plat::btbus::is_paired(kPeer));
    EXPECT_EQ(window_.Of(WM_DEVICE_NOTIFICATION).size(), 1u);
    EXPECT_FALSE(gate->Logged("Bluetooth device successfully unpaired"));
    EXPECT_EQ(Close(handle), TL_ERR_NOT_OPEN);
}

// A command that found the scanner before its removal keeps it: the release waits for the
// command lock before it closes and frees the scanner.
TEST_F(HalyardLifecycle, RemovalFreesTheScannerOnlyAfterTheCommandThatHoldsIt) {
    ssisim::SsiScanner& sim = Connect();
    ASSERT_TRUE(window_.WaitFor(WM_DEVICE_NOTIFICATION, 1));
    const uint64_t handle = window_.Of(WM_DEVICE_NOTIFICATION).at(0).device.hDevice;
    ASSERT_TRUE(log_.WaitFor("-- Closing m_hMsgPostThrdHdl", 1));
    constexpr char kClosing[] = "-- Closing m_hDevHandle";
    std::promise<void> found, detached;
    std::atomic<bool> closedUnderTheCommand{false};
    std::atomic<uint64_t> handleSeen{0};
    std::thread command([&] {
        std::lock_guard lock(m_crsCommandLock);
        CSSIScanner* scanner = gScannerList.Find(handle);
        found.set_value();
        detached.get_future().wait();
        // A release that does not wait for the lock would close the scanner now.
        closedUnderTheCommand = log_.WaitFor(kClosing, 1, std::chrono::seconds(3));
        if (scanner != nullptr && !closedUnderTheCommand) handleSeen = scanner->DeviceHandleValue();
    });
    found.get_future().wait();
    sim.Disconnect();
    const bool announced = window_.WaitFor(WM_DEVICE_NOTIFICATION, 2);
    detached.set_value();
    command.join();
    EXPECT_TRUE(announced);
    EXPECT_FALSE(closedUnderTheCommand) << "the scanner was closed under the command";
    EXPECT_EQ(handleSeen.load(), handle);
    // Released once the command has let go.
    EXPECT_TRUE(log_.WaitFor(kClosing, 1));
    EXPECT_EQ(gScannerList.Find(handle), nullptr);
}

// A scanner connected through the listener with a long download under way on it.
class HalyardDownloadRemoval : public HalyardLifecycle {
protected:
    static constexpr char kClosing[] = "-- Closing m_hDevHandle";

    void TearDown() override {
        HalyardLifecycle::TearDown();
        std::filesystem::remove_all(folder_);
    }
    // Connects a scanner and starts the download: under way once its first progress
    // report has come.
    void StartDownload(ssisim::SsiScanner** sim) {
        std::filesystem::create_directories(folder_);
        const std::string path = (folder_ / "fw.dat").string();
        sim::ibm::DatOptions options;
        options.records = 2000;
        options.componentRecords = 2000;
        std::string error;
        ASSERT_TRUE(sim::ibm::WriteDatFile(path, options, &error)) << error;
        *sim = &Connect();
        ASSERT_TRUE(window_.WaitFor(WM_DEVICE_NOTIFICATION, 1));
        const uint64_t handle = window_.Of(WM_DEVICE_NOTIFICATION).at(0).device.hDevice;
        ASSERT_TRUE(log_.WaitFor("-- Closing m_hMsgPostThrdHdl", 1));
        CommandRequest request;
        std::memset(&request, 0, sizeof request);
        request.nOpcode = DEVICE_UPDATE_FIRMWARE;
        request.byMode = CMD_MODE_SYNC;
        CopyFixedString(request.SerialNumber, "S1234567890");
        for (std::size_t i = 0; i < path.size(); ++i)
            request.wszArgString[i] = static_cast<char16_t>(path[i]);
        ASSERT_EQ(SendCommand(handle, &request, nullptr), 0);
        ASSERT_TRUE(window_.WaitFor(WM_FU_PROGRESS, 1));
    }
    // The service heard the detach and nothing of the download but its progress.
    void ExpectNoReport() {
        for (const Posted& p : window_.Of(WM_FU_PROGRESS))
            EXPECT_EQ(p.firmware.nStatus, 0) << "a report after the scanner left";
        EXPECT_TRUE(window_.Of(WM_FU_END).empty());
    }

    std::filesystem::path folder_ = plat::machine_path("lifecycle-firmware");
};

// A scanner that leaves during a download ends the download at once: no failure or abort
// report, only the detach.
TEST_F(HalyardDownloadRemoval, RemovalEndsARunningDownloadWithoutAReport) {
    ssisim::SsiScanner* sim = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartDownload(&sim));
    sim->Disconnect();
    ASSERT_TRUE(window_.WaitFor(WM_DEVICE_NOTIFICATION, 2));
    EXPECT_TRUE(log_.WaitFor(kDownloadEnded, 1));
    EXPECT_TRUE(log_.Contains("FU: Firmware update stopped: the scanner S/N = "));
    EXPECT_TRUE(log_.WaitFor(kClosing, 1));
    ExpectNoReport();
}

// The detach itself ends the download, not the release that follows it: while a command
// holds the command lock, which the release waits for, the download has already ended
// without a report.
TEST_F(HalyardDownloadRemoval, DetachEndsTheDownloadWhileTheReleaseWaitsForACommand) {
    ssisim::SsiScanner* sim = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartDownload(&sim));
    CommandLockHolder command(std::chrono::seconds(60));
    sim->Disconnect();
    const bool detached = window_.WaitFor(WM_DEVICE_NOTIFICATION, 2);
    const bool ended = log_.WaitFor(kDownloadEnded, 1);
    const bool releaseWaited = !command.Released() && !log_.Contains(kClosing);
    command.Release();
    ASSERT_TRUE(detached);
    EXPECT_TRUE(ended) << "the download runs on after the detach";
    EXPECT_TRUE(releaseWaited);
    EXPECT_TRUE(log_.Contains("FU: Firmware update stopped: the scanner S/N = "));
    ExpectNoReport();
    EXPECT_TRUE(log_.WaitFor(kClosing, 1));
}

// A cradle's attach carries its cordless scanners in a block the service frees, as it
// frees the record itself.
TEST_F(HalyardLifecycle, ACradlesAttachCarriesItsCascadeInABlockTheServiceFrees) {
    plat::btbus::record_pairing({kPeer, "SSI Scanner", 0x0580}, std::nullopt);
    const auto channel = ListenerChannel();
    ASSERT_TRUE(channel.has_value());
    const int fd = plat::btbus::connect_channel(kPeer, kRadio, *channel, 10000);
    ASSERT_GE(fd, 0);
    sim::ibm::Identity cradle{"CR-ROOT", "CR-1"};
    cradle.deviceClass = sim::ibm::kClassCradle;
    peer_ = std::make_unique<ssisim::SsiScanner>(fd, std::vector<uint8_t>{}, cradle, false);
    peer_->WithEngine([](sim::ibm::ManagementEngine& e) {
        sim::ibm::Identity cordless{"CS-A", "CS-1"};
        cordless.deviceClass = sim::ibm::kClassCordless;
        e.Root()->slots[0] = std::make_shared<sim::ibm::Node>(cordless);
    });
    peer_->SetReading(true);
    ASSERT_TRUE(window_.WaitFor(WM_DEVICE_NOTIFICATION, 1));
    const Posted attach = window_.Of(WM_DEVICE_NOTIFICATION).at(0);
    EXPECT_EQ(attach.device.nEventType, SCANNER_ATTACHED);
    ASSERT_NE(attach.device.pCascadedDevices, nullptr);
    EXPECT_EQ(attach.cascadeBytes, CASCADE_SLOTS * sizeof(PnPDeviceInfo));
}

// A scanner one of whose threads does not end at its stop request is still in use: its
// close says so, whichever thread it is, and it is not freed.
using Removal = ScannerTest;

TEST_F(Removal, AScannerWhoseThreadDoesNotEndIsNotGivenToBeFreed) {
    struct Case {
        const char* name;
        plat::StoppableThread CSSIScanner::*thread;
    };
    const Case cases[] = {{"the attach thread", &CSSIScanner::m_AttachThread},
                          {"the topology thread", &CSSIScanner::m_TopologyThread}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDownPair();
        SetUpPair();  // a fresh scanner
        CSSIScanner& s = Scanner();
        HANDLE letGo = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(letGo, nullptr);
        // Deaf to its stop request: it ends when the case lets it go.
        ASSERT_TRUE((s.*c.thread).start([letGo](HANDLE) {
            WaitForSingleObject(letGo, INFINITE);
            return DWORD{0};
        }));
        plat::set_time_scale(0.001);  // the joins' bounds pass at once
        const bool ended = CloseScanner(&s);
        plat::set_time_scale(1.0);
        EXPECT_FALSE(ended);
        SetEvent(letGo);
        EXPECT_TRUE((s.*c.thread).join(10000));
        CloseHandle(letGo);
    }
}

// The close takes the device mutex and the tunnel before it gives the scanner to be freed.
// A mutex whose holder ended without letting it go is taken all the same, and let go; a
// scanner whose mutex a command still holds past the bound is still in use, its tunnel
// left open.
TEST_F(Removal, AScannerIsGivenToBeFreedOnlyOnceItsDeviceMutexIsTaken) {
    struct Case {
        const char* name;
        bool holderEnds;  // without letting the mutex go
        bool ended;       // what the close answers
    };
    const Case cases[] = {{"held by a thread that ended", true, true},
                          {"held by a running command", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDownPair();
        SetUpPair();  // a fresh scanner
        CSSIScanner& s = Scanner();
        const HANDLE mutex = s.m_hDevAccessMutex;
        const HANDLE taken = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        const HANDLE letGo = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(taken, nullptr);
        ASSERT_NE(letGo, nullptr);
        std::thread holder([&] {
            WaitForSingleObject(mutex, INFINITE);
            SetEvent(taken);
            if (c.holderEnds) return;
            WaitForSingleObject(letGo, INFINITE);
            ReleaseMutex(mutex);
        });
        EXPECT_EQ(WaitForSingleObject(taken, 10000), WAIT_OBJECT_0);
        if (c.holderEnds) holder.join();
        if (!c.holderEnds) plat::set_time_scale(0.001);  // the bound passes at once
        EXPECT_EQ(CloseScanner(&s), c.ended);
        plat::set_time_scale(1.0);
        // The tunnel is closed to commands once the close has it; else it is as it was.
        EXPECT_EQ(WaitForSingleObject(s.m_bIsTunneledForCommand, 0),
                  c.ended ? WAIT_TIMEOUT : WAIT_OBJECT_0);
        SetEvent(letGo);
        if (holder.joinable()) holder.join();
        // The mutex is free for anyone once its holders are gone.
        std::thread probe([mutex] {
            EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
            ReleaseMutex(mutex);
        });
        probe.join();
        CloseHandle(taken);
        CloseHandle(letGo);
    }
}

// The close of a scanner (its release's, and the unload's) ends its download and waits for
// it, so that the scanner is freed under no running download: one that waits for the
// scanner's answer to a record when the close begins has ended when the close returns.
TEST_F(Removal, CloseWaitsForTheScannersDownloadToEnd) {
    const auto folder = plat::machine_path("removal-firmware");
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "fw.dat").string();
    sim::ibm::DatOptions options;
    options.records = 40;
    options.componentRecords = 40;
    std::string error;
    ASSERT_TRUE(sim::ibm::WriteDatFile(path, options, &error)) << error;
    ssisim::SsiScanner* sim = &StartSim();
    CSSIScanner& s = Scanner();
    ASSERT_EQ(s.Open(), 0);
    auto held = std::make_shared<std::promise<void>>();
    auto flashRecords = std::make_shared<std::atomic<int>>(0);
    const LogCapture* log = &log_;
    sim->SetManagementHandler([sim, held, flashRecords, log](const Bytes& request) {
        // The third flash record is answered once the download has been asked to stop.
        if (request.size() > 2 && request[2] == 0x64 && ++*flashRecords == 3) {
            held->set_value();
            log->WaitFor(kStopping, 1);
        }
        return sim->Engine().Handle(request);
    });
    CommandRequest request{};
    request.nOpcode = DEVICE_UPDATE_FIRMWARE;
    for (std::size_t i = 0; i < path.size(); ++i)
        request.wszArgString[i] = static_cast<char16_t>(path[i]);
    CommandResponse reply{};
    bool keepsEvent = true;
    ASSERT_EQ(gHalyardSeams.firmware->Command(s, request, &reply, &keepsEvent), 0);
    EXPECT_FALSE(keepsEvent);
    ASSERT_EQ(held->get_future().wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(CloseScanner(&s));
    EXPECT_EQ(log_.Count(kDownloadEnded), 1u) << "closed under a running download";
    EXPECT_TRUE(log_.Contains("FU: Firmware update stopped: the scanner S/N = "));
    EXPECT_TRUE(gHalyardSeams.firmware->Stop(s));
    sim->SetManagementHandler(nullptr);
    for (const Posted& p : window_.Of(WM_FU_PROGRESS)) EXPECT_EQ(p.firmware.nStatus, 0);
    std::filesystem::remove_all(folder);
}

// ---- The attach's first exchanges ------------------------------------------------------

class AttachPreparation : public ScannerTest {
protected:
    void SetUp() override {
        ScannerTest::SetUp();
        sim = &StartSim();
        CSSIScanner& s = Scanner();
        s.m_hPlugInWnd = window_.plugInWindow();
        ASSERT_EQ(s.Open(), 0);
        s.SetDeviceReady();
        gScannerList.Add(&s);
        gnUnsolicitedEvents = 1;
    }
    void TearDown() override {
        gnUnsolicitedEvents = 0;
        gScannerList.Remove(&Scanner());
        ScannerTest::TearDown();
    }
    ssisim::SsiScanner* sim = nullptr;
};

// A tunnel that an earlier connection left open is broken down before the events are set
// up, so that the set-up reaches the scanner itself and not the one at the tunnel's end.
TEST_F(AttachPreparation, LeftOverTunnelIsBrokenDownBeforeTheEventSetUp) {
    sim::ibm::Node& root = *sim->Engine().Root();
    root.attributes[20007] = sim::ibm::Value::Text(sim::ibm::kClassCradle, sim::ibm::kRead);
    sim::ibm::Identity id{"CS-A", "CS-1"};
    id.deviceClass = sim::ibm::kClassCordless;
    root.slots[0] = std::make_shared<sim::ibm::Node>(id);
    sim::ibm::AddDefaultAttributes(*root.slots[0]);
    root.attributes[964] = sim::ibm::Value::Scalar('F', 0);
    root.slots[0]->attributes[964] = sim::ibm::Value::Scalar('F', 0);
    // A tunnel from the root to its first slot: [len][SETUP][status][hop 1][depth 0][1].
    const Bytes reply = sim->Engine().Handle(Bytes{0x00, 0x07, 0x12, 0x00, 0x01, 0x00, 0x01});
    ASSERT_GE(reply.size(), 4u);
    ASSERT_EQ(reply[3], 0);
    ASSERT_EQ(sim->Engine().Context(), (Bytes{1, 1}));

    PrepareScanner(Scanner(), false);
    EXPECT_EQ(sim->Engine().Context(), Bytes{1});
    EXPECT_EQ(root.attributes[964].number, 1);
    EXPECT_EQ(root.slots[0]->attributes[964].number, 0);
    EXPECT_TRUE(Scanner().m_bTopologyEventsEnabled.load());
}

}  // namespace
}  // namespace halyardtest
