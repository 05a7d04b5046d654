// A Bluetooth scanner's arrival through the plug-in's listener, where it goes wrong or
// must be seen in order: a link that ends before the scanner is read or before it answers
// its init, a bulk connection that cannot be made, the model never asked for its init,
// the topology thread's start, the unload of several scanners, and the service record the
// listener registers.
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BluetoothFixture.h"
#include "BluetoothListener.h"
#include "HalyardGlobals.h"
#include "HalyardTestSupport.h"
#include "PlugInInit.h"
#include "devices/btbus.h"
#include "platform/ws2bth.h"
#include "ssisim/SsiScanner.h"
#include "support/log_gate.h"
#include "window_messages.h"

namespace halyardtest {
namespace {

constexpr uint8_t kHostAck = 0xD0;
constexpr uint8_t kHostNak = 0xD1;
constexpr uint8_t kInitRequest = 0x90;
constexpr char kRemoved[] = "Matching Device for removal found in the list";
constexpr char kAttachEnded[] = "PostMessageAfterDeviceInstall Completed";

class Arrival : public Bluetooth {
protected:
    void TearDown() override {
        sims_.clear();
        Bluetooth::TearDown();
    }
    // A paired simulated scanner at address connected to the listener, set up by
    // configure before it reads anything of the host.
    ssisim::SsiScanner& ConnectSetUp(const std::function<void(ssisim::SsiScanner&)>& configure,
                                     uint64_t address = kPeer,
                                     const sim::ibm::Identity& identity = sim::ibm::Identity{
                                         "S1234567890", "SSI-BT-9"}) {
        plat::btbus::record_pairing({address, "SSI Scanner", 0x0580}, std::nullopt);
        const auto channel = ListenerChannel();
        EXPECT_TRUE(channel.has_value());
        const int fd = plat::btbus::connect_channel(address, kRadio, channel.value_or(1), 10000);
        EXPECT_GE(fd, 0);
        sims_.push_back(
            std::make_unique<ssisim::SsiScanner>(fd, std::vector<uint8_t>{}, identity, false));
        ssisim::SsiScanner& sim = *sims_.back();
        configure(sim);
        sim.SetReading(true);
        return sim;
    }
    // Serves the window until the removal of the scanner has run.
    bool WaitRemoved() {
        return window_.ServeUntil([&] { return log_.Contains(kRemoved); });
    }
    std::vector<std::unique_ptr<ssisim::SsiScanner>> sims_;
};

// The link ends while the host reads who the scanner is: it is never announced, so no
// detach goes out for it either, and the label it sent meanwhile is logged with its
// length and the scanner's address.
TEST_F(Arrival, ALinkEndingBeforeTheScannerIsReadIsNeitherAnnouncedNorDetached) {
    struct Asked {
        std::mutex mutex;
        std::condition_variable cv;
        bool asked = false;
    };
    const auto asked = std::make_shared<Asked>();
    ssisim::SsiScanner& sim = ConnectSetUp([asked](ssisim::SsiScanner& s) {
        s.SetManagementHandler([asked, &s](const ssisim::Bytes& request) {
            // Who it is (its date of manufacture among the attributes) stays unanswered.
            for (std::size_t at = 4; at + 2 <= request.size(); at += 2) {
                if ((request[at] << 8 | request[at + 1]) != 535) continue;
                std::lock_guard lock(asked->mutex);
                asked->asked = true;
                asked->cv.notify_all();
                return ssisim::Bytes{};
            }
            return s.Engine().Handle(request);
        });
    });
    sim.SendLabel(0x03, ssisim::SsiScanner::BarcodeItem("read as it is set up"));
    {
        std::unique_lock lock(asked->mutex);
        ASSERT_TRUE(asked->cv.wait_for(lock, kBound, [&] { return asked->asked; }));
    }
    sim.Disconnect();
    ASSERT_TRUE(WaitRemoved());
    EXPECT_TRUE(log_.WaitFor(
        "Decode data of 20 bytes of the scanner at 001122AABBCC is dropped: it has left", 1))
        << log_.Text();
    EXPECT_TRUE(log_.WaitFor(kAttachEnded, 1));
    EXPECT_TRUE(window_.Of(WM_DEVICE_NOTIFICATION).empty());
    EXPECT_TRUE(window_.Of(WM_DECODE).empty());
}

// Its init reply offers firmware over a bulk connection, which cannot be made: the
// scanner is not announced. The label it read before is logged, a later one is refused
// (the scanner is not told it was taken), and its departure sends no detach.
TEST_F(Arrival, AScannerWhoseBulkConnectionFailsIsNotAnnounced) {
    // No bulk channel listens at its address.
    ssisim::SsiScanner& sim = ConnectSetUp([](ssisim::SsiScanner& s) { s.SetBulk(4); });
    sim.SendLabel(0x03, ssisim::SsiScanner::BarcodeItem("held before the init"));
    ASSERT_TRUE(log_.WaitFor(kAttachEnded, 1));
    EXPECT_TRUE(log_.Contains("Failed to connected to bulk socket error code"));
    EXPECT_TRUE(window_.Of(WM_DEVICE_NOTIFICATION).empty());
    EXPECT_TRUE(log_.Contains(
        "Decode data of 20 bytes of the scanner S/N S1234567890 is dropped: it is not announced"))
        << log_.Text();

    const std::size_t naks = sim.Received().size();
    sim.SendLabel(0x03, ssisim::SsiScanner::BarcodeItem("read later"));
    EXPECT_TRUE(sim.WaitForOpcode(kHostNak, kBound, naks).has_value());
    EXPECT_TRUE(log_.WaitFor(
        "Decode data of 10 bytes of the scanner S/N S1234567890 is dropped: it is not announced",
        1));

    sim.Disconnect();
    ASSERT_TRUE(WaitRemoved());
    EXPECT_TRUE(window_.Of(WM_DEVICE_NOTIFICATION).empty());
    EXPECT_TRUE(window_.Of(WM_DECODE).empty());
}

// The model the host never asks for its init is announced once it is read, as itself.
TEST_F(Arrival, TheModelNeverAskedForItsInitIsAnnouncedOnceRead) {
    ssisim::SsiScanner& sim =
        ConnectSetUp([](ssisim::SsiScanner&) {}, kPeer, sim::ibm::Identity{"S-KT-1", KT5900_MODEL});
    ASSERT_TRUE(window_.WaitFor(WM_DEVICE_NOTIFICATION, 1));
    ASSERT_TRUE(log_.WaitFor(kAttachEnded, 1));
    const Posted attach = window_.Of(WM_DEVICE_NOTIFICATION).at(0);
    EXPECT_EQ(attach.device.nEventType, SCANNER_ATTACHED);
    EXPECT_STREQ(attach.device.SerialNumber, "S-KT-1");
    EXPECT_STREQ(attach.device.ModelNumber, KT5900_MODEL);
    EXPECT_FALSE(sim.WaitForOpcode(kInitRequest, std::chrono::milliseconds(0)).has_value());
}

// The link ends after the host asked for the init and before the scanner answered it; its
// removal reaches the window (this thread's, not served meanwhile) only once the attach
// has waited for the reply to its end. Such a scanner, which sent no label, is never
// announced, so no detach goes out for it either.
TEST_F(Arrival, ALinkEndingBeforeTheInitReplyIsNeitherAnnouncedNorDetached) {
    ssisim::SsiScanner& sim = ConnectSetUp([](ssisim::SsiScanner& s) { s.SetInitAnswer(false); });
    ASSERT_TRUE(sim.WaitForOpcode(kInitRequest, kBound).has_value());
    sim.Disconnect();
    ASSERT_TRUE(log_.WaitFor(kAttachEnded, 1, std::chrono::seconds(60)));
    EXPECT_TRUE(log_.Contains("Get Scanner Init RESPONSE TIMED OUT"));
    EXPECT_TRUE(log_.Contains("The scanner left before it was announced"));
    ASSERT_TRUE(WaitRemoved());
    EXPECT_TRUE(window_.Of(WM_DEVICE_NOTIFICATION).empty());
}

// The link ends after the scanner answered its init and before the attach announced it:
// nothing was left to ask of it, so its departure announces it, hands on the label it read
// meanwhile and detaches it, in that order; the attach then finds it gone. So too for a
// scanner without management data, whose name the host never read.
TEST_F(Arrival, ALinkEndingAfterTheInitReplyIsAnnouncedWithItsLabelsAndDetached) {
    struct Case {
        const char* name;
        bool managementData;
        bool label;
        uint64_t address;
    };
    const Case cases[] = {
        {"with management data, no label", true, false, kPeer},
        {"without management data, a label", false, true, kPeer + 1},
    };
    auto leave = [&](const Case& c) {
        // The attach stands right after the init reply came.
        const GatedLogger gate("Device is does not supporting Bulk", true);
        ssisim::SsiScanner& sim = ConnectSetUp(
            [&c](ssisim::SsiScanner& s) {
                if (c.managementData) return;
                s.SetManagementHandler([](const ssisim::Bytes& request) {
                    return ssisim::Bytes{0x00, 0x04, request.size() > 2 ? request[2] : uint8_t{0},
                                         0x01};
                });
            },
            c.address);
        ASSERT_TRUE(gate->WaitHeld());
        if (c.label) {
            // Taken by the host (acknowledged) before the link ends.
            const std::size_t before = sim.Received().size();
            sim.SendLabel(0x03, ssisim::SsiScanner::BarcodeItem("read as it left"));
            ASSERT_TRUE(sim.WaitForOpcode(kHostAck, kBound, before).has_value());
        }
        sim.Disconnect();
        ASSERT_TRUE(window_.ServeUntil([&] { return gate->Logged(kRemoved); }));
        gate->Open();
        ASSERT_TRUE(gate->WaitCount(kAttachEnded, 1));
        EXPECT_TRUE(gate->Logged("The scanner left before it was announced"));
        const auto all = window_.All();
        ASSERT_EQ(all.size(), c.label ? 3u : 2u);
        EXPECT_EQ(all.front().msg, static_cast<UINT>(WM_DEVICE_NOTIFICATION));
        EXPECT_EQ(all.front().device.nEventType, SCANNER_ATTACHED);
        if (c.label) {
            ASSERT_EQ(all[1].msg, static_cast<UINT>(WM_DECODE));
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(all[1].decode->Data),
                                  all[1].decode->nDataLength),
                      "read as it left");
            EXPECT_EQ(static_cast<uint64_t>(all[1].lParam), all.front().device.hDevice);
        }
        EXPECT_EQ(all.back().msg, static_cast<UINT>(WM_DEVICE_NOTIFICATION));
        EXPECT_EQ(all.back().device.nEventType, SCANNER_DETTACHED);
        EXPECT_EQ(static_cast<uint64_t>(all.back().lParam), all.front().device.hDevice);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        leave(c);
        window_.Release();
        sims_.clear();
        ASSERT_TRUE(InitAgain());
    }
}

// With unsolicited events on, the attach says it starts the topology thread before it
// announces the scanner.
TEST_F(Arrival, TheAttachSaysItStartsTheTopologyThreadBeforeTheAnnouncement) {
    struct Events {
        Events() { gnUnsolicitedEvents = 1; }
        ~Events() { gnUnsolicitedEvents = 0; }
    } events;
    Connect();
    ASSERT_TRUE(window_.WaitFor(WM_DEVICE_NOTIFICATION, 1));
    ASSERT_TRUE(log_.WaitFor(kAttachEnded, 1));
    const std::string text = log_.Text();
    const std::size_t starting =
        text.find("Device is supporting unsolicited events. Starting Topology change thread..");
    const std::size_t announced =
        text.find("Sending WM_DEVICE_NOTIFICATION : SCANNER_ATTACHED message to Vellicor layer");
    ASSERT_NE(starting, std::string::npos) << text;
    ASSERT_NE(announced, std::string::npos);
    EXPECT_LT(starting, announced);
    EXPECT_EQ(text.find("Topology change thread not started"), std::string::npos);
}

// The unload closes every scanner before it frees the first.
TEST_F(Arrival, TheUnloadClosesEveryScannerBeforeItFreesTheFirst) {
    for (uint64_t k = 0; k < 3; ++k) ConnectSetUp([](ssisim::SsiScanner&) {}, kPeer + k);
    ASSERT_TRUE(window_.WaitFor(WM_DEVICE_NOTIFICATION, 3));
    ASSERT_TRUE(log_.WaitFor(kAttachEnded, 3));
    const std::size_t from = log_.Text().size();
    ShutdownPlugIn();
    const std::string text = log_.Text().substr(from);
    constexpr char kClosed[] = "CSSIScanner::Close: Stopping Reader Thread";
    std::size_t third = std::string::npos;
    for (std::size_t at = text.find(kClosed), n = 1; at != std::string::npos;
         at = text.find(kClosed, at + 1), ++n) {
        if (n == 3) {
            third = at;
            break;
        }
    }
    const std::size_t freed = text.find("Calling Scanner Destructor");
    ASSERT_NE(third, std::string::npos) << text;
    ASSERT_NE(freed, std::string::npos) << text;
    EXPECT_LT(third, freed);
    EXPECT_TRUE(gScannerList.Snapshot().empty());
    EXPECT_EQ(window_.Of(WM_DEVICE_NOTIFICATION).size(), 3u);  // no detach
}

TEST(ServiceRecord, NamesTheSerialPortServiceWithItsComment) {
    char instance[] = "VXHOST";
    GUID serviceClass = SerialPortServiceClass_UUID;
    CSADDR_INFO address{};
    const WSAQUERYSETA query = ServiceRecord(instance, &serviceClass, &address);
    EXPECT_EQ(query.dwSize, sizeof query);
    EXPECT_EQ(query.lpszServiceInstanceName, instance);
    EXPECT_EQ(query.lpServiceClassId, &serviceClass);
    ASSERT_NE(query.lpszComment, nullptr);
    EXPECT_STREQ(query.lpszComment,
                 "Example Service instance registered in the directory service through RnR");
    EXPECT_EQ(query.dwNameSpace, static_cast<DWORD>(NS_BTH));
    EXPECT_EQ(query.dwNumberOfCsAddrs, 1u);
    EXPECT_EQ(query.lpcsaBuffer, &address);
}

}  // namespace
}  // namespace halyardtest
