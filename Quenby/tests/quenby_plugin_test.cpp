// Quenby.so loaded through the plug-in interface, as the service loads it, against
// simulated IBM hand-held scanners and cradles on the device bus: start-up with
// identity and asset information, arrival and removal, attribute commands, queued
// commands, decodes (also of cordless scanners), scanning switched, and a scanner
// unplugged in the middle of a command.
#include <gtest/gtest.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Attribute.h"
#include "basic_usb_device.h"
#include "decode_data.h"
#include "devicebus/hid_server.h"
#include "ibmhid/scanner.h"
#include "notification.h"
#include "opcodes.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/text.h"
#include "platform/user.h"
#include "plugin_fixture.h"
#include "plugin_interface.h"
#include "support/log_capture.h"
#include "transport_test_support.h"
#include "window_messages.h"

namespace {

using namespace vxtest;
using sim::ibm::SimulatedScanner;

std::shared_ptr<sim::ibm::Node> Handheld(const std::string& serial) {
    return MakeNode(serial, "HH-1000", sim::ibm::kClassHandheld);
}

// Attributes of no setting, for values of their types: a word and a 300-character text.
constexpr uint16_t kWordAttribute = 30008;
constexpr uint16_t kLongTextAttribute = 30140;

// A hand-held scanner that also has the word and the long text.
std::shared_ptr<sim::ibm::Node> HandheldWithLongValues(const std::string& serial) {
    auto node = Handheld(serial);
    node->attributes[kWordAttribute] = sim::ibm::Value::Scalar('W', 1000);
    std::string text;
    for (int i = 0; i < 300; ++i) text += static_cast<char>('A' + i % 26);
    node->attributes[kLongTextAttribute] = sim::ibm::Value::Text(text);
    return node;
}

// A log sink that holds the first thread logging a line that starts with prefix until it
// is let go.
class HoldingSink final : public spdlog::sinks::sink {
public:
    explicit HoldingSink(std::string prefix) : m_prefix(std::move(prefix)) {}
    void log(const spdlog::details::log_msg& msg) override {
        if (std::string_view(msg.payload.data(), msg.payload.size()).rfind(m_prefix, 0) != 0)
            return;
        std::unique_lock lock(m_mutex);
        if (m_held) return;
        m_held = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_letGo; });
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
    // A thread is held (within 20 s).
    bool Held() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_held; });
    }
    void LetGo() {
        {
            std::lock_guard lock(m_mutex);
            m_letGo = true;
        }
        m_changed.notify_all();
    }

private:
    const std::string m_prefix;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
    bool m_letGo = false;
};

class Quenby : public PluginFixture {
protected:
    Quenby() : PluginFixture("Quenby") {}
};

TEST_F(Quenby, NameAndInitWithoutWindow) {
    ExpectNameAndRefusedInit("USBIBMHID");
}

TEST_F(Quenby, LoggingConfigurationWritesItsDebuggerLine) {
    ExpectDebuggerLines("QUENBY_TRANS", 2);
}

TEST_F(Quenby, InitReportsScannersWithIdentityAndAssetInformation) {
    std::vector<std::string> host;
    std::mutex hostLock;
    auto log = [&](const std::string& line) {
        std::lock_guard lock(hostLock);
        host.push_back(line);
    };
    sim::ibm::ScannerOptions options;
    options.usbSerial = "ABC:12";
    SimulatedScanner handheld(Handheld("S-HAND"), options, log);
    SimulatedScanner cradle(CradleWith("S-CRADLE", 2), {});
    const auto records = Init();
    ASSERT_EQ(records.size(), 2u);
    const PnPDeviceInfo* hand = nullptr;
    const PnPDeviceInfo* base = nullptr;
    for (const auto& r : records) (FieldText(r.SerialNumber) == "S-HAND" ? hand : base) = &r;
    ASSERT_NE(hand, nullptr);
    ASSERT_NE(base, nullptr);

    EXPECT_EQ(FieldText(hand->ModelNumber), "HH-1000");
    EXPECT_EQ(FieldText(hand->GUID), "ABC");  // from the USB serial "ABC:12"
    EXPECT_EQ(FieldText(hand->DoM), "01Jan24");
    EXPECT_EQ(FieldText(hand->Firmware), "PAABCS00-001-R00");
    EXPECT_EQ(hand->wVID, 0x05E0);
    EXPECT_EQ(hand->wPID, 0x1300);
    EXPECT_NE(hand->hDevice, 0u);
    EXPECT_EQ(hand->nScannerType, 6);
    EXPECT_EQ(hand->byDevType, DEVTYPE_CRADLE);  // management data read, not cordless
    EXPECT_EQ(hand->bRSMDataUnavailable, 0);
    EXPECT_EQ(hand->byRSMVersion, 2);
    EXPECT_EQ(hand->bPresent, 1);
    EXPECT_EQ(hand->bHasCascadedDevices, 0);
    EXPECT_EQ(FieldText(hand->AssetInfo.modelnumber), "HH-1000");
    EXPECT_EQ(FieldText(hand->AssetInfo.serialnumber), "S-HAND");
    EXPECT_EQ(FieldText(hand->AssetInfo.permanent_host), "1");

    ASSERT_TRUE(base->bHasCascadedDevices);
    EXPECT_EQ(base->nDeviceCount, 2);
    for (int slot = 0; slot < 2; ++slot) {
        const PnPDeviceInfo& c = base->pCascadedDevices[slot];
        EXPECT_EQ(c.bPresent, 1);
        EXPECT_EQ(FieldText(c.SerialNumber), "S-CRADLE-C" + std::to_string(slot));
        EXPECT_EQ(c.byDevType, DEVTYPE_CORDLESS);
        EXPECT_EQ(c.hDevice, base->hDevice);
    }
    EXPECT_EQ(base->pCascadedDevices[2].bPresent, 0);

    // The scanner was asked for its packet sizes and enabled before its identity was read.
    std::lock_guard lock(hostLock);
    ASSERT_GE(host.size(), 3u);
    EXPECT_EQ(host[0], "host: packet 00 06 20 00 04 B0");
    const auto enable = std::find(host.begin(), host.end(), "host: enable scanning");
    const auto identity = std::find(host.begin(), host.end(),
                                    "host: packet 00 10 02 00 02 15 02 16 02 17 4E 24 4E 27 4E 2B");
    EXPECT_NE(enable, host.end());
    EXPECT_NE(identity, host.end());
    EXPECT_LT(enable, identity);
}

TEST_F(Quenby, ScanningDisabledAtStartWhenTheServiceSaysSo) {
    auto log = CaptureLog();
    LoggingConfiguration cfg;
    cfg.pLogger = spdlog::default_logger();
    plugin.SetLoggingConfiguration(&cfg);
    std::vector<std::string> host;
    std::mutex hostLock;
    SimulatedScanner handheld(Handheld("S-DIS"), {}, [&](const std::string& line) {
        std::lock_guard lock(hostLock);
        host.push_back(line);
    });
    CVXConfigurator config;
    config.bSSDevDisable = 1;
    plugin.SetGlobalConfigs(0, 0, reinterpret_cast<const uint8_t*>(&config));
    ASSERT_EQ(Init().size(), 1u);
    std::lock_guard lock(hostLock);
    EXPECT_NE(std::find(host.begin(), host.end(), "host: disable scanning"), host.end());
    EXPECT_EQ(std::find(host.begin(), host.end(), "host: enable scanning"), host.end());
    std::vector<vxtest::Line> switched;
    for (const vxtest::Line& line : log->Lines())
        if (line.text.find("on Service Start Returns") != std::string::npos)
            switched.push_back(line);
    ASSERT_EQ(switched.size(), 1u);
    EXPECT_EQ(switched[0].text, "Device Disable on Service Start Returns 0");
    EXPECT_EQ(switched[0].level, spdlog::level::debug);
}

// A read the scanner answers with MGMT_ERROR fails as soon as that answer comes, and is
// sent once more after the packet sizes are asked again.
TEST_F(Quenby, AReadAnsweredWithAnErrorFailsAtThatAnswer) {
    auto log = CaptureLog();
    LoggingConfiguration cfg;
    cfg.pLogger = spdlog::default_logger();
    plugin.SetLoggingConfiguration(&cfg);
    std::vector<std::string> host;
    std::mutex hostLock;
    SimulatedScanner scanner(Handheld("S-ERR"), {}, [&](const std::string& line) {
        std::lock_guard lock(hostLock);
        host.push_back(line);
    });
    const auto records = Init();
    ASSERT_EQ(records.size(), 1u);
    scanner.WithEngine([](sim::ibm::ManagementEngine& engine) { engine.errorReplies = true; });
    {
        std::lock_guard lock(hostLock);
        host.clear();
    }
    auto read = Get(records[0].hDevice, "S-ERR", {533});
    EXPECT_NE(read.rc, 0);
    Clear(read);
    {
        std::lock_guard lock(hostLock);
        EXPECT_EQ(host, (std::vector<std::string>{"host: packet 00 06 02 00 02 15",
                                                  "host: packet 00 06 20 00 04 B0",
                                                  "host: packet 00 06 02 00 02 15"}));
    }
    // Each of the three answers is taken as the error it is, where it comes in.
    EXPECT_EQ(log->LevelsOf("MGMT_ERROR response received before DIO_RESPONSE_TIMEOUT"),
              std::vector<spdlog::level::level_enum>(3, spdlog::level::info));
}

// A cradle that still has a tunnel open to one of its scanners (set up by an earlier host)
// has it broken down before its identity is read, at start-up and at arrival alike: the
// cradle is listed as itself, with its scanner in its slot.
TEST_F(Quenby, ATunnelLeftOpenIsBrokenDownBeforeTheCradleIsRead) {
    auto tunnelled = [](const std::string& serial) {
        auto cradle =
            std::make_unique<SimulatedScanner>(CradleWith(serial, 1), sim::ibm::ScannerOptions{});
        // A tunnel to the scanner in slot 1.
        cradle->WithEngine([](sim::ibm::ManagementEngine& engine) {
            engine.Handle(HexBytes("00 07 12 00 01 00 01"));
            EXPECT_EQ(engine.Context(), (Bytes{1, 1}));
        });
        return cradle;
    };
    auto expectCradle = [](const PnPDeviceInfo& record, const std::string& serial) {
        EXPECT_EQ(FieldText(record.SerialNumber), serial);
        EXPECT_EQ(record.byDevType, DEVTYPE_CRADLE);
        ASSERT_TRUE(record.bHasCascadedDevices);
        EXPECT_EQ(record.nDeviceCount, 1);
        EXPECT_EQ(FieldText(record.pCascadedDevices[0].SerialNumber), serial + "-C0");
    };
    auto untunnelled = [](SimulatedScanner& cradle) {
        return cradle.WithEngine(
            [](sim::ibm::ManagementEngine& engine) { return engine.Context() == Bytes{1}; });
    };
    const auto atStart = tunnelled("S-TUNS");
    const auto records = Init();
    ASSERT_EQ(records.size(), 1u);
    expectCradle(records[0], "S-TUNS");
    EXPECT_TRUE(untunnelled(*atStart));

    const auto arrived = tunnelled("S-TUNA");
    DeviceChange(6, SCANNER_ATTACHED, arrived->Path());
    ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 1));
    expectCradle(*window.Of(WM_DEVICE_NOTIFICATION)[0].Block<PnPDeviceInfo>(), "S-TUNA");
    EXPECT_TRUE(untunnelled(*arrived));
}

// An arrived scanner is spoken to only after the service's settle delay; one unplugged
// during the delay is asked nothing and never announced.
TEST_F(Quenby, AScannerUnpluggedDuringTheInitDelayIsAskedNothingAndNotAnnounced) {
    auto log = CaptureLog();
    LoggingConfiguration cfg;
    cfg.pLogger = spdlog::default_logger();
    plugin.SetLoggingConfiguration(&cfg);
    ASSERT_TRUE(Init().empty());
    const CVXConfigurator config;
    plugin.SetGlobalConfigs(0, 3600 * 1000, reinterpret_cast<const uint8_t*>(&config));
    std::vector<std::string> host;
    std::mutex hostLock;
    SimulatedScanner scanner(Handheld("S-LATE"), {}, [&](const std::string& line) {
        std::lock_guard lock(hostLock);
        host.push_back(line);
    });
    DeviceChange(6, SCANNER_ATTACHED, scanner.Path());
    window.Pump();  // the window's thread hands the arrival to a thread of its own
    ASSERT_TRUE(log->WaitFor("Waiting before calling Get Packet size..."));
    scanner.Unplug();
    DeviceChange(USB_DEVICE_KIND_REMOVAL, SCANNER_DETTACHED, scanner.Path());
    window.Pump();
    ASSERT_TRUE(log->WaitForPrefix("PostMessageAfterDeviceInstall Completed"));
    EXPECT_EQ(log->Count("Device removed while waiting"), 1u);
    window.Pump();
    for (const auto& m : window.Of(WM_DEVICE_NOTIFICATION))
        EXPECT_NE(m.Block<PnPDeviceInfo>()->nEventType, SCANNER_ATTACHED);
    std::lock_guard lock(hostLock);
    for (const std::string& line : host) EXPECT_NE(line.rfind("host: packet", 0), 0u) << line;
}

// A scanner whose output reports hold no piece of a management packet answers no command:
// Init lists it without management data and a read of it fails, never succeeds empty.
TEST_F(Quenby, AScannerWhoseOutputReportsHoldNoPacketAnswersNoCommand) {
    sim::devicebus::HidInfo info;
    info.vendor_id = sim::ibm::kVendorId;
    info.product_id = 0x1300;
    info.usage_page = sim::ibm::kUsagePage;
    info.usage = sim::ibm::kUsageHandheld;
    info.input_report_length = 64;
    info.output_report_length = 4;
    info.serial_number = "S-NARROW";
    sim::devicebus::HidDeviceServer device(sim::devicebus::hid_device(info), {});
    const auto records = Init();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].bRSMDataUnavailable, 1);
    auto read = Get(records[0].hDevice, "S-NARROW", {533});
    EXPECT_NE(read.rc, TL_SUCCESS);
    Clear(read);
}

// A scanner that reports no serial number of its own arrives under its USB serial number,
// and commands reach it by that name.
TEST_F(Quenby, ArrivalWithoutASerialNumberAttributeKeepsTheUsbSerial) {
    ASSERT_TRUE(Init().empty());
    auto node = Handheld("S-NOSN");
    node->attributes.erase(534);
    sim::ibm::ScannerOptions options;
    options.usbSerial = "USB-NOSN";
    SimulatedScanner scanner(node, options);
    DeviceChange(6, SCANNER_ATTACHED, scanner.Path());
    ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 1));
    const auto attach = window.Of(WM_DEVICE_NOTIFICATION)[0];
    const auto* block = attach.Block<PnPDeviceInfo>();
    EXPECT_EQ(block->nEventType, SCANNER_ATTACHED);
    EXPECT_EQ(block->bRSMDataUnavailable, 0);
    EXPECT_EQ(FieldText(block->ModelNumber), "HH-1000");
    EXPECT_EQ(FieldText(block->SerialNumber), "USB-NOSN");
    auto read = Get(static_cast<uint64_t>(attach.lParam), "USB-NOSN", {533});
    EXPECT_EQ(read.rc, 0);
    ASSERT_EQ(read.items.size(), 1u);
    EXPECT_EQ(Text(read.items[0]), "HH-1000");
    Clear(read);
}

TEST_F(Quenby, ArrivalAndRemovalPostAttachAndDetach) {
    ASSERT_TRUE(Init().empty());
    SimulatedScanner scanner(CradleWith("S-ARR", 1), {});
    DeviceChange(6, SCANNER_ATTACHED, scanner.Path());
    ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 1));
    const auto attach = window.Of(WM_DEVICE_NOTIFICATION)[0];
    const auto* block = attach.Block<PnPDeviceInfo>();
    EXPECT_EQ(block->nEventType, SCANNER_ATTACHED);
    EXPECT_EQ(block->bIsTopologyChange, 0);
    EXPECT_EQ(FieldText(block->SerialNumber), "S-ARR");
    EXPECT_EQ(FieldText(block->GUID), "S-ARR");
    EXPECT_EQ(block->byDevType, DEVTYPE_CRADLE);
    EXPECT_EQ(block->nScannerType, 6);
    EXPECT_EQ(block->wVID, 0x05E0);
    EXPECT_EQ(block->hDevice, static_cast<uint64_t>(attach.lParam));
    ASSERT_TRUE(block->bHasCascadedDevices);
    EXPECT_EQ(block->nDeviceCount, 1);
    EXPECT_EQ(FieldText(block->pCascadedDevices[0].SerialNumber), "S-ARR-C0");
    const uint64_t handle = static_cast<uint64_t>(attach.lParam);

    // The arrived scanner answers commands.
    auto read = Get(handle, "S-ARR", {533});
    EXPECT_EQ(read.rc, 0);
    EXPECT_EQ(Text(read.items[0]), "CR-5000");
    Clear(read);

    // A device of another kind is not this plug-in's.
    DeviceChange(8, SCANNER_ATTACHED, scanner.Path());
    scanner.Unplug();
    DeviceChange(USB_DEVICE_KIND_REMOVAL, SCANNER_DETTACHED, scanner.Path());
    ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 2));
    const auto detach = window.Of(WM_DEVICE_NOTIFICATION)[1];
    EXPECT_EQ(static_cast<uint64_t>(detach.lParam), handle);
    EXPECT_EQ(detach.Block<PnPDeviceInfo>()->nEventType, SCANNER_DETTACHED);
    EXPECT_EQ(detach.Block<PnPDeviceInfo>()->byDevType, DEVTYPE_CRADLE);
    EXPECT_EQ(detach.Block<PnPDeviceInfo>()->pCascadedDevices, nullptr);
    auto gone = Get(handle, "S-ARR", {533});
    EXPECT_EQ(gone.rc, TL_FAILURE);  // no longer listed
    Clear(gone);

    // Plugged again, it is a new arrival with a new handle.
    scanner.Plug();
    DeviceChange(6, SCANNER_ATTACHED, scanner.Path());
    ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 3));
    EXPECT_NE(static_cast<uint64_t>(window.Of(WM_DEVICE_NOTIFICATION)[2].lParam), handle);
}

// A removal joins the arrival thread, which has ended by then: no error is logged on the way.
TEST_F(Quenby, ARemovalJoinsTheEndedArrivalThreadWithoutAnError) {
    auto log = CaptureLog();
    LoggingConfiguration cfg;
    cfg.pLogger = spdlog::default_logger();
    plugin.SetLoggingConfiguration(&cfg);
    ASSERT_TRUE(Init().empty());
    SimulatedScanner scanner(Handheld("S-JOIN"), {});
    DeviceChange(6, SCANNER_ATTACHED, scanner.Path());
    ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 1));
    scanner.Unplug();
    DeviceChange(USB_DEVICE_KIND_REMOVAL, SCANNER_DETTACHED, scanner.Path());
    ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 2));
    ASSERT_TRUE(log->WaitFor("~CHIDScanner: Calling HID Scanner Destructor"));
    for (const Line& line : log->Lines()) EXPECT_NE(line.level, spdlog::level::err) << line.text;
}

// The registration of an arriving scanner runs off the window thread. Held here at its
// log line once the device's handle is open, as a device slow to answer would hold it, it
// holds the window up in nothing: the window hands the arrival on and goes on (were it held,
// the case would fail on the handling bound), and the scanner is announced once the
// registration goes on.
TEST_F(Quenby, TheWindowNeverWaitsForAnArrivingDevice) {
    ASSERT_TRUE(Init().empty());
    SimulatedScanner scanner(Handheld("S-HELD"), {});
    auto hold = std::make_shared<HoldingSink>("RegisterTesselDevice:: Handle open success");
    auto logger = std::make_shared<spdlog::logger>("test-log", hold);
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
    std::mutex mutex;
    std::condition_variable changed;
    bool pumped = false;
    // Lets the registration go once the window is done with the arrival; were the window
    // itself held, after a while, so that the case ends (and fails on the handling bound).
    std::thread opener([&] {
        hold->Held();
        {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, 5s, [&] { return pumped; });
        }
        hold->LetGo();
    });
    plat::watch_handling("the test's window thread");
    DeviceChange(6, SCANNER_ATTACHED, scanner.Path());
    window.Pump();
    plat::unwatch_handling();
    {
        std::lock_guard lock(mutex);
        pumped = true;
    }
    changed.notify_all();
    opener.join();
    ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 1));
    const auto* attach = window.Of(WM_DEVICE_NOTIFICATION)[0].Block<PnPDeviceInfo>();
    EXPECT_EQ(attach->nEventType, SCANNER_ATTACHED);
    EXPECT_EQ(FieldText(attach->SerialNumber), "S-HELD");
    scanner.Unplug();
    DeviceChange(USB_DEVICE_KIND_REMOVAL, SCANNER_DETTACHED, scanner.Path());
    ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 2));
}

// A label the reader has read whole while its scanner is unplugged: the reader is held
// just before it posts the label, while the window handles the removal. The label reaches
// the service before the scanner's detach (a decode after it would be dropped there).
TEST_F(Quenby, ALabelReadBeforeARemovalIsPostedBeforeTheDetach) {
    auto hold = std::make_shared<HoldingSink>("Decode data of 9000 bytes cut");
    auto logger = std::make_shared<spdlog::logger>("test-log", hold);
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
    ASSERT_TRUE(Init().empty());
    SimulatedScanner scanner(Handheld("S-LEAVES"), {});
    DeviceChange(6, SCANNER_ATTACHED, scanner.Path());
    ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 1));
    std::string error;
    ASSERT_TRUE(scanner.Scan(0x03, Bytes(9000, 'L'), &error)) << error;
    const bool held = hold->Held();
    if (held) {
        scanner.Unplug();
        DeviceChange(USB_DEVICE_KIND_REMOVAL, SCANNER_DETTACHED, scanner.Path());
        window.Pump();
    }
    hold->LetGo();
    ASSERT_TRUE(held) << "the reader did not read the label";
    ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 2));
    std::vector<UINT> order;
    for (const PostedMessage& m : window.All())
        if (m.message == WM_DECODE || m.message == WM_DEVICE_NOTIFICATION)
            order.push_back(m.message);
    EXPECT_EQ(order,
              (std::vector<UINT>{WM_DEVICE_NOTIFICATION, WM_DECODE, WM_DEVICE_NOTIFICATION}));
    ASSERT_EQ(window.Of(WM_DECODE).size(), 1u);
    EXPECT_EQ(window.Of(WM_DECODE)[0].Block<DecodeDataRecord>()->nDataLength, DECODE_DATA_SIZE);
}

// A label the scanner read just before it lost power goes with it: unplugged and plugged
// again (the host takes it in anew and enables it) after the read and before its first
// report, the scanner sends nothing of it into the new power-up, and its reports count
// as unreached.
TEST_F(Quenby, ALabelReadBeforeAPowerCycleNeverReachesTheNextArrival) {
    ASSERT_TRUE(Init().empty());
    sim::ibm::ScannerOptions options;
    options.readsOnlyWhenEnabled = true;
    std::unique_ptr<SimulatedScanner> scanner;
    bool cycle = true;
    bool cycled = false;
    // On the test's thread, within the first Scan.
    options.onLabelRead = [&] {
        if (!cycle) return;
        cycle = false;
        scanner->Unplug();
        DeviceChange(USB_DEVICE_KIND_REMOVAL, SCANNER_DETTACHED, scanner->Path());
        ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 2));
        scanner->Plug();
        DeviceChange(6, SCANNER_ATTACHED, scanner->Path());
        ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 3));
        cycled = scanner->ScanningEnabled();
    };
    scanner = std::make_unique<SimulatedScanner>(Handheld("S-CYCLE"), options);
    DeviceChange(6, SCANNER_ATTACHED, scanner->Path());
    ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 1));
    ASSERT_TRUE(scanner->ScanningEnabled());
    const std::size_t unreached = scanner->ReportsUnreached();
    std::string error;
    ASSERT_TRUE(scanner->Scan(0x03, Bytes(3000, 'P'), &error)) << error;
    ASSERT_TRUE(cycled) << "the host did not take the scanner in again and enable it";
    EXPECT_GT(scanner->ReportsUnreached(), unreached);
    // A label read after the power-up arrives, and alone.
    ASSERT_TRUE(scanner->Scan(0x03, Bytes{'A', 'F', 'T'}, &error)) << error;
    ASSERT_TRUE(window.WaitForCount(WM_DECODE, 1));
    window.Pump();
    const auto decodes = window.Of(WM_DECODE);
    ASSERT_EQ(decodes.size(), 1u);
    const auto* record = decodes[0].Block<DecodeDataRecord>();
    ASSERT_EQ(record->nDataLength, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record->Data), 3), "AFT");
    scanner->Unplug();
    DeviceChange(USB_DEVICE_KIND_REMOVAL, SCANNER_DETTACHED, scanner->Path());
    ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 4));
}

// The cradle knows which cordless scanners the host has read: each, once its arrival
// walked the tree; none after a power cycle until the next arrival has walked it again.
TEST_F(Quenby, TheCradleTellsWhichCordlessScannersTheHostHasRead) {
    ASSERT_TRUE(Init().empty());
    SimulatedScanner cradle(CradleWith("S-HEARD", 2), {});
    EXPECT_FALSE(cradle.SlotHeard(0));
    DeviceChange(6, SCANNER_ATTACHED, cradle.Path());
    ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 1));
    EXPECT_TRUE(cradle.SlotHeard(0));
    EXPECT_TRUE(cradle.SlotHeard(1));
    EXPECT_FALSE(cradle.SlotHeard(2));  // empty
    cradle.Unplug();
    DeviceChange(USB_DEVICE_KIND_REMOVAL, SCANNER_DETTACHED, cradle.Path());
    ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 2));
    cradle.Plug();
    EXPECT_FALSE(cradle.SlotHeard(0));
    EXPECT_FALSE(cradle.SlotHeard(1));
    DeviceChange(6, SCANNER_ATTACHED, cradle.Path());
    ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 3));
    EXPECT_TRUE(cradle.SlotHeard(0));
    EXPECT_TRUE(cradle.SlotHeard(1));
    cradle.Unplug();
    DeviceChange(USB_DEVICE_KIND_REMOVAL, SCANNER_DETTACHED, cradle.Path());
    ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 4));
}

TEST_F(Quenby, AnArrivalSwitchesScanningAsTheServiceSays) {
    ASSERT_TRUE(Init().empty());
    struct Case {
        uint8_t disable;
        const char* line;
        const char* other;
    };
    const Case cases[] = {{0, "host: enable scanning", "host: disable scanning"},
                          {1, "host: disable scanning", "host: enable scanning"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        CVXConfigurator config;
        config.bDSDevDisable = c.disable;
        plugin.SetGlobalConfigs(0, 0, reinterpret_cast<const uint8_t*>(&config));
        window.Clear();
        std::vector<std::string> host;
        std::mutex hostLock;
        SimulatedScanner scanner(Handheld(std::string("S-DS") + static_cast<char>('0' + c.disable)),
                                 {}, [&](const std::string& line) {
                                     std::lock_guard lock(hostLock);
                                     host.push_back(line);
                                 });
        DeviceChange(6, SCANNER_ATTACHED, scanner.Path());
        ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 1));
        {
            std::lock_guard lock(hostLock);
            EXPECT_NE(std::find(host.begin(), host.end(), c.line), host.end());
            EXPECT_EQ(std::find(host.begin(), host.end(), c.other), host.end());
        }
        scanner.Unplug();
        DeviceChange(USB_DEVICE_KIND_REMOVAL, SCANNER_DETTACHED, scanner.Path());
        ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 2));
    }
}

TEST_F(Quenby, AttributesReadWrittenAndStored) {
    SimulatedScanner scanner(HandheldWithLongValues("S-ATTR"), {});
    const auto records = Init();
    ASSERT_EQ(records.size(), 1u);
    const uint64_t handle = records[0].hDevice;

    AttributeEntry items[2] = {};
    CAttribute(kWordAttribute, 'W', 0, int32_t{0}).ToEntry(&items[0]);
    VariantClear(&items[0].vValue);
    items[0].vValue.vt = VT_UI2;
    items[0].vValue.uiVal = 2500;
    const std::string text(280, 'T');
    CAttribute(kLongTextAttribute, 'S', 0, text.c_str()).ToEntry(&items[1]);
    for (int32_t opcode : {RSM_ATTR_SET, RSM_ATTR_STORE}) {
        auto request = Request(opcode, "S-ATTR");
        request->pArgList = items;
        request->wArgListCount = 2;
        CommandResponse response{};
        EXPECT_EQ(plugin.SendCommand(handle, request.get(), &response), 0) << opcode;
    }
    for (auto& item : items) VariantClear(&item.vValue);
    auto read = Get(handle, "S-ATTR", {kWordAttribute, kLongTextAttribute, 534});
    ASSERT_EQ(read.rc, 0);
    EXPECT_EQ(read.response->ListCount(), 3);
    EXPECT_EQ(read.items[0].vValue.uiVal, 2500);
    EXPECT_EQ(Text(read.items[1]), text);
    EXPECT_EQ(Text(read.items[2]), "S-ATTR");
    EXPECT_EQ(FieldText(read.response->Identity.SerialNumber), "S-ATTR");
    Clear(read);
    EXPECT_EQ(
        scanner.WithEngine([](auto& e) { return e.Root()->attributes[kWordAttribute].number; }),
        2500);

    // A value the scanner refuses is a failed command.
    scanner.WithEngine([](auto& e) { return e.setStatus = 1; });
    AttributeEntry refused{};
    CAttribute(140, 'B', 0, uint8_t{9}).ToEntry(&refused);
    auto request = Request(RSM_ATTR_SET, "S-ATTR");
    request->pArgList = &refused;
    request->wArgListCount = 1;
    CommandResponse response{};
    EXPECT_EQ(plugin.SendCommand(handle, request.get(), &response), TL_ERR_CMD_FAILED);
    VariantClear(&refused.vValue);
}

TEST_F(Quenby, AttributeOfACordlessScannerThroughItsCradle) {
    SimulatedScanner cradle(CradleWith("S-TUN", 2), {});
    const auto records = Init();
    ASSERT_EQ(records.size(), 1u);
    auto read = Get(records[0].hDevice, "S-TUN-C1", {534, 533});
    ASSERT_EQ(read.rc, 0);
    EXPECT_EQ(Text(read.items[0]), "S-TUN-C1");
    EXPECT_EQ(Text(read.items[1]), "CS-3000");
    EXPECT_EQ(FieldText(read.response->Identity.SerialNumber), "S-TUN-C1");
    Clear(read);
    EXPECT_EQ(cradle.WithEngine([](auto& e) { return e.Context().size(); }), 1u);

    // Scanning is switched on the scanner on the cable, whatever the target.
    auto disable = Request(DEVICE_SCAN_DISABLE, "S-TUN-C1");
    CommandResponse response{};
    ASSERT_EQ(plugin.SendCommand(records[0].hDevice, disable.get(), &response), 0);
    ASSERT_TRUE(window.WaitForCount(WM_EVENT, 1));
    EXPECT_EQ(FieldText(window.Of(WM_EVENT)[0].Block<NotificationRecord>()->Identity.SerialNumber),
              "S-TUN");
}

TEST_F(Quenby, QueuedCommandGivesWmRsm) {
    SimulatedScanner scanner(CradleWith("S-Q", 1), {});
    const auto records = Init();
    ASSERT_EQ(records.size(), 1u);
    auto request = Request(RSM_ATTR_GET, "S-Q-C0", CMD_MODE_ASYNC);
    auto* numbers = static_cast<int16_t*>(GlobalAlloc(GPTR, sizeof(int16_t)));
    numbers[0] = 533;
    request->pArgList = numbers;
    request->wArgListCount = 1;
    CommandResponse response{};
    ASSERT_EQ(plugin.SendCommand(records[0].hDevice, request.get(), &response), 0);
    ASSERT_TRUE(window.WaitForCount(WM_RSM, 1));
    const auto* reply = window.Of(WM_RSM)[0].Block<CommandResponse>();
    EXPECT_EQ(FieldText(reply->Identity.SerialNumber), "S-Q-C0");
    ASSERT_EQ(reply->ListCount(), 1);
    EXPECT_EQ(BytesFromBstr(reply->ListPointer<AttributeEntry>()[0].vValue.bstrVal), "CS-3000");
}

// An IBM scanner's endpoint descriptor gives no interval: the device bus paces its input
// reports at one a millisecond all the same, as a host controller polls a full-speed
// device, so a label of more than 50 reports cannot leave before 50 polls have passed.
// (A bound from below: waiting longer on a busy machine never fails it.)
TEST_F(Quenby, AScannerWithoutAnIntervalIsPacedAtOneReportAMillisecond) {
    SimulatedScanner scanner(Handheld("S-PACE"), {});
    const auto records = Init();
    ASSERT_EQ(records.size(), 1u);
    const std::string label(3000, 'p');  // at most 60 bytes a report
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(scanner.Scan(0x03, Bytes(label.begin(), label.end()), &error)) << error;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(49));
    ASSERT_TRUE(window.WaitForCount(WM_DECODE, 1));
    const auto* record = window.Of(WM_DECODE)[0].Block<DecodeDataRecord>();
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(record->Data), record->nDataLength) ==
                label);
}

TEST_F(Quenby, DecodesReachTheServiceAsWmDecode) {
    SimulatedScanner cradle(CradleWith("S-DEC", 2), {});
    const auto records = Init();
    ASSERT_EQ(records.size(), 1u);
    std::string error;
    const std::string longLabel(300, '7');
    ASSERT_TRUE(cradle.Scan(0x03, Bytes{'1', '2', '3'}, &error)) << error;
    ASSERT_TRUE(cradle.Scan(0x03, Bytes(longLabel.begin(), longLabel.end()), &error)) << error;
    ASSERT_TRUE(cradle.ScanCordless(1, 0x10, Bytes{'9', '8'}, &error)) << error;
    ASSERT_TRUE(window.WaitForCount(WM_DECODE, 3));
    const auto decodes = window.Of(WM_DECODE);
    struct Expect {
        uint16_t code;
        std::string data;
        const char* serial;
    };
    const Expect expected[] = {
        {0x03, "123", "S-DEC"}, {0x03, longLabel, "S-DEC"}, {0x10, "98", "S-DEC-C1"}};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto* record = decodes[i].Block<DecodeDataRecord>();
        EXPECT_EQ(record->wCodeType, expected[i].code) << i;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(record->Data), record->nDataLength),
                  expected[i].data)
            << i;
        EXPECT_EQ(record->nStatus, 3);
        EXPECT_EQ(FieldText(record->Identity.SerialNumber), expected[i].serial);
        EXPECT_EQ(static_cast<uint64_t>(decodes[i].lParam), records[0].hDevice);
    }
    // The raw data holds every report of the label, from its length byte on.
    const auto* first = decodes[0].Block<DecodeDataRecord>();
    EXPECT_EQ(first->nRawLength, 10u);
    EXPECT_EQ(first->RawData[0], 10);
}

TEST_F(Quenby, ScanningSwitchedAndReported) {
    SimulatedScanner scanner(Handheld("S-EN"), {});
    const auto records = Init();
    ASSERT_EQ(records.size(), 1u);
    const uint64_t handle = records[0].hDevice;
    for (auto [opcode, code] : {std::pair{DEVICE_SCAN_DISABLE, SCANNER_EVT_SCAN_DISABLED},
                                std::pair{DEVICE_SCAN_ENABLE, SCANNER_EVT_SCAN_ENABLED}}) {
        window.Clear();
        auto request = Request(opcode, "S-EN");
        CommandResponse response{};
        ASSERT_EQ(plugin.SendCommand(handle, request.get(), &response), 0);
        ASSERT_TRUE(window.WaitForCount(WM_EVENT, 1));
        const auto* record = window.Of(WM_EVENT)[0].Block<NotificationRecord>();
        EXPECT_EQ(record->wEventCode & 0xFF, code);
        EXPECT_EQ(record->nStatus, 3);
        EXPECT_EQ(FieldText(record->Identity.SerialNumber), "S-EN");
    }
    EXPECT_EQ(plugin.DeviceEnable(12345, true), TL_ERR_BAD_ARG);
}

TEST_F(Quenby, ExtendedAssetInformationOnDemand) {
    sim::ibm::ScannerOptions other;
    other.strings = {{2, "tessel bar code scanner::ea"}, {11, "A:X"}, {12, "J:1"}};
    SimulatedScanner scanner(Handheld("S-ASSET"), {});
    SimulatedScanner plain(Handheld("S-PLAIN"), other);
    const auto records = Init();
    ASSERT_EQ(records.size(), 2u);
    for (const auto& record : records) {
        auto request = Request(GET_EX_ASSET_INFO, std::string(FieldText(record.SerialNumber)));
        CommandResponse response{};
        const int rc = plugin.SendCommand(record.hDevice, request.get(), &response);
        if (FieldText(record.SerialNumber) == "S-ASSET") {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(response.nLength, sizeof(ExAssetInfo));
            EXPECT_EQ(FieldText(response.AssetInfo().device_class), sim::ibm::kClassHandheld);
            EXPECT_EQ(FieldText(response.AssetInfo().config_code), "CFG01");
        } else {
            EXPECT_EQ(rc, TL_ERR_NOT_SUPPORTED);  // the product string differs in case
            EXPECT_EQ(response.nLength, 0u);
        }
    }
}

TEST_F(Quenby, ScannerUnpluggedInTheMiddleOfAReply) {
    std::mutex lock;
    std::condition_variable asked;
    bool read = false;
    SimulatedScanner scanner(HandheldWithLongValues("S-HALF"), {}, [&](const std::string& line) {
        std::lock_guard guard(lock);
        if (line == "host: packet 00 06 02 00 75 BC") read = true;
        asked.notify_all();
    });
    const auto records = Init();
    ASSERT_EQ(records.size(), 1u);
    const auto before = plat::global_alloc_stats().live_blocks;
    // The long text's reply fills five input reports; only the first goes out.
    scanner.LimitReplies(1);
    plat::set_time_scale(100.0);
    std::atomic<int> rc{1};
    std::thread command([&] {
        auto reply = Get(records[0].hDevice, "S-HALF", {kLongTextAttribute});
        rc = reply.rc;
        Clear(reply);
    });
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(asked.wait_for(guard, 20s, [&] { return read; }));
    }
    scanner.Unplug();
    command.join();
    EXPECT_EQ(rc.load(), TL_ERR_CMD_FAILED);
    EXPECT_EQ(plat::global_alloc_stats().live_blocks, before);
    plat::set_time_scale(1.0);
}

TEST_F(Quenby, ScannerUnpluggedDuringACommand) {
    std::mutex lock;
    std::condition_variable asked;
    bool read = false;
    SimulatedScanner scanner(Handheld("S-GONE"), {}, [&](const std::string& line) {
        std::lock_guard guard(lock);
        if (line == "host: packet 00 06 02 00 02 15") read = true;
        asked.notify_all();
    });
    const auto records = Init();
    ASSERT_EQ(records.size(), 1u);
    const uint64_t handle = records[0].hDevice;
    scanner.WithEngine([](auto& e) { return e.silent = true; });  // the reply never comes
    // Every wait of the plug-in now lasts far beyond the test's own limit: the command
    // can only end because the device went.
    plat::set_time_scale(100.0);
    std::atomic<int> rc{1};
    std::thread command([&] {
        auto reply = Get(handle, "S-GONE", {533});
        rc = reply.rc;
        Clear(reply);
    });
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(asked.wait_for(guard, 20s, [&] { return read; }));
    }
    scanner.Unplug();
    command.join();
    EXPECT_EQ(rc.load(), TL_ERR_CMD_FAILED);
    DeviceChange(USB_DEVICE_KIND_REMOVAL, SCANNER_DETTACHED, scanner.Path());
    ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 1));
    EXPECT_EQ(window.Of(WM_DEVICE_NOTIFICATION)[0].Block<PnPDeviceInfo>()->nEventType,
              SCANNER_DETTACHED);
    plat::set_time_scale(1.0);
}

// A hand-held scanner's own host mode is 1: a switch to it keeps the scanner in service; a
// switch to another mode (the table-top one here) takes it for leaving the bus.
TEST_F(Quenby, HostModeOneKeepsTheScannerAnotherModeTakesItForLeaving) {
    SimulatedScanner kept(Handheld("Q-KEPT"), {});
    SimulatedScanner leaving(Handheld("Q-LEAVE"), {});
    const auto records = Init();
    ASSERT_EQ(records.size(), 2u);
    auto handleOf = [&](const std::string& serial) {
        for (const auto& r : records)
            if (FieldText(r.SerialNumber) == serial) return r.hDevice;
        return uint64_t{0};
    };
    auto switchTo = [&](const std::string& serial, int mode) {
        auto request = Request(DEVICE_SWITCH_HOST_MODE, serial);
        request->nArgIntList[HOST_MODE_ARG_CODE] = mode;
        CommandResponse response{};
        return plugin.SendCommand(handleOf(serial), request.get(), &response);
    };
    auto readModel = [&](const std::string& serial, std::string* model) {
        auto read = Get(handleOf(serial), serial, {533});
        if (model != nullptr && read.rc == TL_SUCCESS) *model = Text(read.items[0]);
        Clear(read);
        return read.rc;
    };

    EXPECT_EQ(switchTo("Q-KEPT", 1), TL_SUCCESS);
    std::string model;
    EXPECT_EQ(readModel("Q-KEPT", &model), TL_SUCCESS);
    EXPECT_EQ(model, "HH-1000");

    EXPECT_EQ(switchTo("Q-LEAVE", 2), TL_SUCCESS);
    const std::size_t after = leaving.PacketsReceived();
    EXPECT_EQ(readModel("Q-LEAVE", nullptr), TL_FAILURE);
    EXPECT_EQ(leaving.PacketsReceived(), after);  // nothing reached the scanner
}

}  // namespace
