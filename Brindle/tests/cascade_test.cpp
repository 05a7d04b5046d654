// MERAK cradles and their cordless scanners through the real framework, against the
// simulated MERAK scanner: devices whose firmware names a listed cradle are kept out of
// management; a cradle in event mode runs one topology thread and announces scanners
// that join and leave; decode-data events of a cordless scanner become decodes,
// multi-decodes or ISO/IEC 15434 records; protocol-decode events are not served; a
// download tunnelled to a cordless scanner names it and stops only when it leaves; the
// flash-response time-out is logged with the logging configuration.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "DeviceDiscovery.h"
#include "MerakFamily.h"
#include "MerakProfile.h"
#include "PlugInExports.h"
#include "Transport.h"
#include "decode_data.h"
#include "global_config.h"
#include "ibmhid/dat_file.h"
#include "ibmhid/reports.h"
#include "image_records.h"
#include "logging_configuration.h"
#include "merak/scanner.h"
#include "notification.h"
#include "opcodes.h"
#include "platform/hid.h"
#include "platform/kernel.h"
#include "platform/text.h"
#include "support/log_capture.h"
#include "transport_test_support.h"
#include "window_messages.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using vxtest::ServiceWindow;

std::shared_ptr<sim::ibm::Node> MakeNode(const std::string& serial, const std::string& model,
                                         const std::string& deviceClass,
                                         const std::string& firmware = "PAABCS00-001-R00",
                                         const std::string& rsm = "2.0") {
    sim::ibm::Identity identity;
    identity.serial = serial;
    identity.model = model;
    identity.deviceClass = deviceClass;
    identity.firmware = firmware;
    identity.rsmVersion = rsm;
    auto node = std::make_shared<sim::ibm::Node>(identity);
    sim::ibm::AddDefaultAttributes(*node);
    return node;
}

class MerakCascade : public ::testing::Test {
protected:
    void SetUp() override { plat::set_time_scale(0.1); }
    void TearDown() override {
        scanner_.reset();  // before the transport it belongs to
        bound_.reset();
        window_.Clear();
        sim_.reset();
        plat::set_time_scale(1.0);
        // The scanner's threads have ended: nothing logs through a captured log any more.
        if (previousLogger_) spdlog::set_default_logger(std::move(previousLogger_));
    }
    // Captures the log until the end of the test.
    std::shared_ptr<vxtest::LogCapture> CaptureLog() {
        if (!previousLogger_) previousLogger_ = spdlog::default_logger();
        return vxtest::CaptureLog();
    }
    // Puts root on the bus as a MERAK device (HID only) and runs Init.
    void Start(std::shared_ptr<sim::ibm::Node> root, int unsolicitedEvents) {
        scanner_.reset();  // a scanner of an earlier start goes with its transport
        bound_.reset();
        root_ = root;
        sim::merak::ScannerOptions options;
        options.winusb = false;
        sim_ = std::make_unique<sim::merak::SimulatedScanner>(
            root, options, [this](const std::string& line) {
                std::lock_guard lock(simLogMutex_);
                simLog_.push_back(line);
            });
        bound_ = std::make_unique<CBoundTransport>(kMerakProfile, nullptr, &family_);
        const CVXConfigurator config;
        bound_->transport.SetGlobalConfigs(unsolicitedEvents, 0,
                                           reinterpret_cast<const uint8_t*>(&config));
        uint64_t count = 0;
        ASSERT_EQ(bound_->transport.Init(window_.Handle(), records_, &count), 0);
        ASSERT_EQ(count, 1u);
        scanner_ = bound_->transport.Scanners().front();
    }
    // The topology messages so far: (event, child serial number).
    std::vector<std::pair<int32_t, std::string>> Changes() {
        window_.Pump();
        std::vector<std::pair<int32_t, std::string>> out;
        for (const auto& m : window_.Of(WM_DEVICE_NOTIFICATION)) {
            const auto* block = m.Block<PnPDeviceInfo>();
            if (block->bIsTopologyChange != 1 || block->pCascadedDevices == nullptr) continue;
            out.emplace_back(block->nEventType,
                             std::string(FieldText(block->pCascadedDevices[0].SerialNumber)));
        }
        return out;
    }

    // Management SETs of attribute number (hex, e.g. "03 C4") the scanner received.
    std::size_t SetsOf(const std::string& attribute) {
        std::lock_guard lock(simLogMutex_);
        const std::string head = "host: packet ";
        return std::count_if(simLog_.begin(), simLog_.end(), [&](const std::string& line) {
            return line.rfind(head, 0) == 0 && line.size() > head.size() + 8 &&
                   line.compare(head.size() + 6, 2, "05") == 0 &&
                   line.find(" " + attribute + " ") != std::string::npos;
        });
    }

    CMerakFamily family_;
    ServiceWindow window_;
    std::shared_ptr<spdlog::logger> previousLogger_;
    std::mutex simLogMutex_;
    std::vector<std::string> simLog_;  // what the simulated scanner logged
    std::shared_ptr<sim::ibm::Node> root_;
    std::unique_ptr<sim::merak::SimulatedScanner> sim_;
    std::unique_ptr<CBoundTransport> bound_;
    std::shared_ptr<CHIDScanner> scanner_;
    PnPDeviceInfo records_[4] = {};
};

TEST_F(MerakCascade, ListedCradlesAreKeptOutOfManagement) {
    struct Case {
        const char* firmware;
        bool managed;
    } const cases[] = {
        {"CRM20A01", false}, {"CRM20A12", false},  {"CRM31B01", false}, {"CRM31B12", false},
        {"crm20a01", true},  {"CRM20A01-1", true}, {"CRM20A1", true},   {"PAABCS00-001-R00", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.firmware);
        Start(MakeNode("MC1", "CR-8000", sim::ibm::kClassCradle, c.firmware), 0);
        const PnPDeviceInfo& r = records_[0];
        EXPECT_EQ(r.bRSMDataUnavailable, c.managed ? 0 : 1);
        EXPECT_EQ(FieldText(r.SerialNumber), c.managed ? "MC1" : "");
        EXPECT_EQ(FieldText(r.ModelNumber), c.managed ? "CR-8000" : "");
        EXPECT_EQ(FieldText(r.Firmware), c.managed ? c.firmware : "");
        EXPECT_EQ(r.byDevType, c.managed ? DEVTYPE_CRADLE : DEVTYPE_DIRECT);
        TearDown();
        SetUp();
    }
}

TEST_F(MerakCascade, ACradleInEventModeRunsOneTopologyThreadAndAnnouncesItsScanners) {
    // Of management version 3.0, which other transports serve with a second thread.
    auto capture = CaptureLog();
    auto root = MakeNode("MC2", "CR-8000", sim::ibm::kClassCradle, "PAABCS00-001-R00", "3.0");
    root->slots[0] =
        MakeNode("MC2-A", "CS-3000", sim::ibm::kClassCordless, "PAABCS00-001-R00", "3.0");
    Start(root, 1);
    ASSERT_EQ(records_[0].byDevType, DEVTYPE_CRADLE);
    EXPECT_TRUE(scanner_->IsTopologyThreadRunning(RSM_VERSION_2));
    EXPECT_FALSE(scanner_->IsTopologyThreadRunning(RSM_VERSION_3));

    std::string error;
    ASSERT_TRUE(sim_->Join(
        2, MakeNode("MC2-J", "CS-3000", sim::ibm::kClassCordless, "PAABCS00-001-R00", "3.0"),
        &error))
        << error;
    ASSERT_TRUE(window_.WaitFor([&](const auto&) { return Changes().size() >= 1; }, 30s));
    ASSERT_TRUE(sim_->Leave(0, &error)) << error;
    ASSERT_TRUE(window_.WaitFor([&](const auto&) { return Changes().size() >= 2; }, 30s));
    const std::vector<std::pair<int32_t, std::string>> expected = {{SCANNER_ATTACHED, "MC2-J"},
                                                                   {SCANNER_DETTACHED, "MC2-A"}};
    EXPECT_EQ(Changes(), expected);
    // The connection waited for the cradle to settle, then took it.
    EXPECT_EQ(capture->Count("Processing Topology wait for m_bIsTunneledForCommand"), 1u);
    EXPECT_EQ(capture->Count("Processing Topology got m_bIsTunneledForCommand proceeding"), 1u);
    std::lock_guard lock(scanner_->m_crsCascadedDevices);
    const PnPDeviceInfo& tree = scanner_->m_DevInfo;
    ASSERT_NE(tree.pCascadedDevices, nullptr);
    EXPECT_EQ(tree.pCascadedDevices[0].bPresent, 0);
    EXPECT_EQ(tree.pCascadedDevices[2].bPresent, 1);
    EXPECT_EQ(FieldText(tree.pCascadedDevices[2].SerialNumber), "MC2-J");
}

// A scanner that joins a cradle on its way off the bus is dropped after the cradle's
// settle wait: no tunnel is set up and no attach is posted.
TEST_F(MerakCascade, AConnectionToACradleBeingRemovedIsDropped) {
    auto capture = CaptureLog();
    auto root = MakeNode("MC8", "CR-8000", sim::ibm::kClassCradle);
    Start(root, 1);
    ASSERT_EQ(records_[0].byDevType, DEVTYPE_CRADLE);
    ASSERT_TRUE(scanner_->IsTopologyThreadRunning(RSM_VERSION_2));
    scanner_->SignalDeviceRemoved();
    const std::size_t packets = sim_->PacketsReceived();
    std::string error;
    ASSERT_TRUE(sim_->Join(1, MakeNode("MC8-J", "CS-3000", sim::ibm::kClassCordless), &error))
        << error;
    ASSERT_TRUE(capture->WaitFor("Processing Topology changed event. Scanner removed "));
    EXPECT_EQ(capture->Count("Processing Topology wait for m_bIsTunneledForCommand"), 0u);
    EXPECT_EQ(sim_->PacketsReceived(), packets);
    EXPECT_TRUE(Changes().empty());
}

// Two HID interfaces of one serial number at Init: one scanner, which takes the path met
// last and speaks through that interface alone.
// The connection of a scanner waits for the cradle to settle: a cradle that leaves during
// that wait gets no tunnel, and no attach is posted.
TEST_F(MerakCascade, ACradleThatLeavesWhileAConnectionSettlesPostsNoAttach) {
    plat::set_time_scale(5.0);  // a settle wait of 10 s, whatever the load of the machine
    auto capture = CaptureLog();
    Start(MakeNode("MC9", "CR-8000", sim::ibm::kClassCradle), 1);
    ASSERT_EQ(records_[0].byDevType, DEVTYPE_CRADLE);
    ASSERT_TRUE(scanner_->IsTopologyThreadRunning(RSM_VERSION_2));
    std::string error;
    ASSERT_TRUE(sim_->Join(1, MakeNode("MC9-J", "CS-3000", sim::ibm::kClassCordless), &error))
        << error;
    ASSERT_TRUE(capture->WaitFor(
        "Processing Topology changed event. Event status = CASCADE_SCANNER_CONNECTED "));
    const std::size_t packets = sim_->PacketsReceived();
    scanner_->SignalDeviceRemoved();
    ASSERT_TRUE(capture->WaitFor("Processing Topology changed event. Scanner removed "));
    EXPECT_EQ(capture->Count("Processing Topology wait for m_bIsTunneledForCommand"), 0u);
    EXPECT_EQ(sim_->PacketsReceived(), packets);
    EXPECT_TRUE(Changes().empty());
}

// GET_EX_ASSET_INFO answers the asset strings of the scanner on the cable, for the cradle
// and for a cordless scanner in it alike.
TEST_F(MerakCascade, AssetInformationOfTheCradleForEveryScannerOfItsCascade) {
    auto root = MakeNode("MC10", "CR-8000", sim::ibm::kClassCradle);
    root->slots[0] = MakeNode("MC10-A", "CS-3000", sim::ibm::kClassCordless);
    Start(root, 0);
    ASSERT_EQ(records_[0].byDevType, DEVTYPE_CRADLE);
    for (const char* serial : {"MC10", "MC10-A"}) {
        SCOPED_TRACE(serial);
        auto request = std::make_unique<CommandRequest>();
        request->nOpcode = GET_EX_ASSET_INFO;
        request->byMode = CMD_MODE_SYNC;
        CopyFixedString(request->SerialNumber, serial);
        CommandResponse response{};
        ASSERT_EQ(
            bound_->transport.SendCommand(scanner_->DeviceHandleValue(), request.get(), &response),
            TL_SUCCESS);
        EXPECT_EQ(response.nLength, sizeof(ExAssetInfo));
        EXPECT_EQ(FieldText(response.AssetInfo().modelnumber), "CR-8000");
        EXPECT_EQ(FieldText(response.AssetInfo().device_class), sim::ibm::kClassCradle);
        EXPECT_EQ(FieldText(response.Identity.SerialNumber), serial);
    }
    // The cradle is free again for the next command.
    EXPECT_EQ(WaitForSingleObject(scanner_->m_bIsTunneledForCommand, 0), WAIT_OBJECT_0);
}

TEST_F(MerakCascade, AScannerMetTwiceAtInitTakesThePathMetLast) {
    sim::merak::ScannerOptions options;
    options.winusb = false;
    options.usbSerial = "MS-TWICE";
    std::unique_ptr<sim::merak::SimulatedScanner> sims[2];
    for (auto& sim : sims)
        sim = std::make_unique<sim::merak::SimulatedScanner>(
            MakeNode("MS-TWICE", "MV4000-SR", sim::ibm::kClassHandheld), options);
    std::vector<std::string> met;  // the two paths in the order discovery meets them
    GUID hid{};
    HidD_GetHidGuid(&hid);
    EnumerateInterfaces(&hid, [&](const char* path) {
        for (const auto& sim : sims)
            if (sim->HidPath() == path) met.push_back(path);
    });
    ASSERT_EQ(met.size(), 2u);
    const auto& last = sims[0]->HidPath() == met.back() ? sims[0] : sims[1];
    const auto& other = sims[0]->HidPath() == met.back() ? sims[1] : sims[0];

    bound_ = std::make_unique<CBoundTransport>(kMerakProfile, nullptr, &family_);
    const CVXConfigurator config;
    bound_->transport.SetGlobalConfigs(0, 0, reinterpret_cast<const uint8_t*>(&config));
    uint64_t count = 0;
    ASSERT_EQ(bound_->transport.Init(window_.Handle(), records_, &count), 0);
    ASSERT_EQ(count, 1u);
    scanner_ = bound_->transport.Scanners().front();
    EXPECT_EQ(scanner_->GetDevicePath(), met.back());
    EXPECT_EQ(FieldText(records_[0].SerialNumber), "MS-TWICE");  // read through management
    EXPECT_GT(last->PacketsReceived(), 0u);
    EXPECT_EQ(other->PacketsReceived(), 0u);
    scanner_.reset();  // before the devices leave the bus
    bound_.reset();
}

TEST_F(MerakCascade, ACradleWithoutEventModeRunsNoTopologyThread) {
    auto root = MakeNode("MC3", "CR-8000", sim::ibm::kClassCradle, "PAABCS00-001-R00", "3.0");
    Start(root, 0);
    ASSERT_EQ(records_[0].byDevType, DEVTYPE_CRADLE);
    EXPECT_FALSE(scanner_->IsTopologyThreadRunning(RSM_VERSION_2));
    EXPECT_FALSE(scanner_->IsTopologyThreadRunning(RSM_VERSION_3));
}

TEST_F(MerakCascade, DecodeEventsOfACordlessScanner) {
    auto root = MakeNode("MC4", "CR-8000", sim::ibm::kClassCradle);
    root->slots[1] = MakeNode("MC4-B", "CS-3000", sim::ibm::kClassCordless);
    Start(root, 0);
    std::string error;
    // 0x69: an ISO/IEC 15434 record of the cordless scanner.
    const Bytes iso = {'[', ')', '>', 0x1E, '0', '6', 0x1D, 'P', '1'};
    ASSERT_TRUE(sim_->ScanCordless(1, 0x69, iso, &error)) << error;
    ASSERT_TRUE(window_.WaitForCount(WM_ISO15434, 1));
    const auto* record = window_.Of(WM_ISO15434)[0].Block<ImageEventRecord>();
    EXPECT_EQ(record->nStatus, IMAGE_STATUS_VALID);
    EXPECT_EQ(record->wFormat, 0x69);
    ASSERT_EQ(record->nDataLength, static_cast<int32_t>(iso.size()));
    EXPECT_EQ(Bytes(record->pData, record->pData + record->nDataLength), iso);
    EXPECT_STREQ(record->Identity.SerialNumber, "MC4-B");
    EXPECT_TRUE(window_.Of(WM_DECODE).empty());

    // 0x99: several decodes, each with the whole payload as raw data.
    const Bytes multi = {0x08, 2, 0, 0, 1, 'x', 0, 0, 2, 'y', 'z'};
    ASSERT_TRUE(sim_->ScanCordless(1, 0x99, multi, &error)) << error;
    ASSERT_TRUE(window_.WaitForCount(WM_DECODE, 2));
    const Bytes expected[] = {{'x'}, {'y', 'z'}};
    for (std::size_t i = 0; i < 2; ++i) {
        const auto* d = window_.Of(WM_DECODE)[i].Block<DecodeDataRecord>();
        EXPECT_EQ(d->wCodeType, 0x08);
        EXPECT_EQ(Bytes(d->Data, d->Data + d->nDataLength), expected[i]);
        EXPECT_EQ(Bytes(d->RawData, d->RawData + d->nRawLength), multi);
        EXPECT_STREQ(d->Identity.SerialNumber, "MC4-B");
    }

    // A count of 0 is one decode.
    const Bytes single = {0x08, 0, 0, 0, 2, 'q', 'r'};
    ASSERT_TRUE(sim_->ScanCordless(1, 0x99, single, &error)) << error;
    // Any other code type: one decode.
    ASSERT_TRUE(sim_->ScanCordless(1, 0x03, {'A', 'B', 'C'}, &error)) << error;
    ASSERT_TRUE(window_.WaitForCount(WM_DECODE, 4));
    const auto* one = window_.Of(WM_DECODE)[2].Block<DecodeDataRecord>();
    EXPECT_EQ(one->wCodeType, 0x08);
    EXPECT_EQ(Bytes(one->Data, one->Data + one->nDataLength), (Bytes{'q', 'r'}));
    const auto* d = window_.Of(WM_DECODE)[3].Block<DecodeDataRecord>();
    EXPECT_EQ(d->wCodeType, 0x03);
    EXPECT_EQ(Bytes(d->Data, d->Data + d->nDataLength), (Bytes{'A', 'B', 'C'}));
    EXPECT_EQ(window_.Of(WM_ISO15434).size(), 1u);
}

// A cordless scanner's decode waits while the cradle takes in the join of a scanner it
// does not know yet; another scanner's decode, in the tree, goes on at once: held behind,
// it could come after its own scanner's detach (and the service would drop it).
TEST_F(MerakCascade, ADecodeOfAKnownScannerDoesNotWaitBehindOneOfAScannerJoining) {
    auto capture = CaptureLog();
    auto root = MakeNode("MC5", "CR-8000", sim::ibm::kClassCradle);
    root->slots[0] = MakeNode("MC5-A", "CS-3000", sim::ibm::kClassCordless);
    auto joining = MakeNode("MC5-B", "CS-3000", sim::ibm::kClassCordless);
    root->slots[1] = joining;
    Start(root, 1);
    ASSERT_TRUE(scanner_->IsTopologyThreadRunning(RSM_VERSION_2));
    std::string error;
    ASSERT_TRUE(sim_->Leave(1, &error)) << error;
    ASSERT_TRUE(window_.WaitFor([&](const auto&) { return Changes().size() >= 1; }, 30s));
    plat::set_time_scale(5.0);  // a settle wait of 10 s, whatever the load of the machine
    ASSERT_TRUE(sim_->Join(1, joining, &error)) << error;
    ASSERT_TRUE(capture->WaitFor(
        "Processing Topology changed event. Event status = CASCADE_SCANNER_CONNECTED "));
    ASSERT_TRUE(sim_->ScanCordless(1, 0x03, {'B'}, &error)) << error;
    ASSERT_TRUE(sim_->ScanCordless(0, 0x03, {'A'}, &error)) << error;
    ASSERT_TRUE(window_.WaitForCount(WM_DECODE, 1));
    const auto* first = window_.Of(WM_DECODE)[0].Block<DecodeDataRecord>();
    EXPECT_EQ(Bytes(first->Data, first->Data + first->nDataLength), Bytes{'A'});
    EXPECT_STREQ(first->Identity.SerialNumber, "MC5-A");
    // The joining scanner's goes once the tree has it, under its own identity.
    ASSERT_TRUE(window_.WaitForCount(WM_DECODE, 2, 60s));
    const auto* second = window_.Of(WM_DECODE)[1].Block<DecodeDataRecord>();
    EXPECT_EQ(Bytes(second->Data, second->Data + second->nDataLength), Bytes{'B'});
    EXPECT_STREQ(second->Identity.SerialNumber, "MC5-B");
}

TEST_F(MerakCascade, ProtocolDecodeEventsAreNotServed) {
    // The log is captured before the scanner's threads start: they log through it.
    auto capture = CaptureLog();
    Start(MakeNode("MC5", "CR-8000", sim::ibm::kClassCradle), 0);
    // A decode-data event of the cradle itself, its tag turned into 9.
    auto events = sim::ibm::ReportCodec::DecodeEvents("1", 0x03, {'A', 'B'});
    ASSERT_EQ(events.size(), 1u);
    Bytes packet = events[0];
    const std::size_t tagAt = 12 + packet[8];
    ASSERT_EQ(packet[tagAt + 1], 1);
    packet[tagAt + 1] = 9;
    scanner_->ProcessRSMEvent(packet.data(), packet.size());
    EXPECT_EQ(capture->Count("Received event UNKNOWN"), 1u);
    EXPECT_EQ(capture->Count("Received event RMD_EVENT_TAG_PROTOCOL_DECODE_DATA"), 0u);
    // The same event as decode data is served.
    scanner_->ProcessRSMEvent(events[0].data(), events[0].size());
    ASSERT_TRUE(window_.WaitForCount(WM_DECODE, 1));
    EXPECT_EQ(window_.Of(WM_DECODE).size(), 1u);
}

TEST_F(MerakCascade, ACradleOfVersion3GetsNoTopologyEventSwitchWhenFound) {
    Start(MakeNode("MC6", "CR-8000", sim::ibm::kClassCradle, "PAABCS00-001-R00", "3.0"), 0);
    ASSERT_EQ(records_[0].byDevType, DEVTYPE_CRADLE);
    ASSERT_EQ(records_[0].byRSMVersion, RSM_VERSION_3);
    // Once, as the cradle's data is read; no second time for its management version.
    EXPECT_EQ(SetsOf("03 C4"), 1u);
}

TEST_F(MerakCascade, CommandsForACordlessScannerAreRefusedDuringTheCradlesImageTransfer) {
    auto root = MakeNode("MC7", "CR-8000", sim::ibm::kClassCradle);
    root->slots[0] = MakeNode("MC7-A", "CS-3000", sim::ibm::kClassCordless);
    Start(root, 0);
    ASSERT_EQ(records_[0].byDevType, DEVTYPE_CRADLE);
    auto merak = family_.Find(scanner_.get());
    ASSERT_NE(merak, nullptr);
    merak->m_bImageTransferInProgress.store(true);
    const auto capture = CaptureLog();
    const std::size_t packets = sim_->PacketsReceived();
    auto request = std::make_unique<CommandRequest>();
    request->nOpcode = DEVICE_BEEP_CONTROL;
    request->byMode = CMD_MODE_SYNC;
    request->nArgInt = 1;
    CopyFixedString(request->SerialNumber, "MC7-A");
    CommandResponse response{};
    EXPECT_EQ(
        bound_->transport.SendCommand(scanner_->DeviceHandleValue(), request.get(), &response),
        TL_FAILURE);
    EXPECT_EQ(sim_->PacketsReceived(), packets);
    EXPECT_EQ(capture->Count("Image transmission is in progress for MC7 . So block the command "
                             "sent for MC7-A"),
              1u);
    // With the transfer over, the cordless scanner is served again.
    merak->m_bImageTransferInProgress.store(false);
    EXPECT_EQ(
        bound_->transport.SendCommand(scanner_->DeviceHandleValue(), request.get(), &response),
        TL_SUCCESS);
}

// A trigger pulled or released for a cordless scanner reaches that scanner as its trigger
// action through the cradle; the cradle's own trigger is a direct command to the cradle.
TEST_F(MerakCascade, TriggersOfACordlessScannerAndOfItsCradle) {
    auto root = MakeNode("MC11", "CR-8000", sim::ibm::kClassCradle);
    root->slots[0] = MakeNode("MC11-A", "CS-3000", sim::ibm::kClassCordless);
    Start(root, 0);
    ASSERT_EQ(records_[0].byDevType, DEVTYPE_CRADLE);
    constexpr uint16_t kTrigger = 6005;
    constexpr int64_t kUntouched = 7;
    // The trigger action last written to the cradle and to its cordless scanner.
    auto written = [&] {
        return sim_->WithEngine([&](sim::ibm::ManagementEngine& engine) {
            sim::ibm::Node& cradle = *engine.Root();
            return std::pair{cradle.attributes.at(kTrigger).number,
                             cradle.slots[0]->attributes.at(kTrigger).number};
        });
    };
    struct Case {
        int32_t opcode;
        const char* target;
        uint8_t value;
    } const cases[] = {
        {DEVICE_PULL_TRIGGER, "MC11-A", 1},
        {DEVICE_RELEASE_TRIGGER, "MC11-A", 0},
        {DEVICE_PULL_TRIGGER, "MC11", 1},
        {DEVICE_RELEASE_TRIGGER, "MC11", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + std::to_string(c.opcode));
        sim_->WithEngine([&](sim::ibm::ManagementEngine& engine) {
            engine.Root()->attributes.at(kTrigger).number = kUntouched;
            engine.Root()->slots[0]->attributes.at(kTrigger).number = kUntouched;
        });
        const std::size_t direct = sim_->DirectCommands().size();
        auto request = std::make_unique<CommandRequest>();
        request->nOpcode = c.opcode;
        request->byMode = CMD_MODE_SYNC;
        request->nArgInt = -1;
        CopyFixedString(request->SerialNumber, c.target);
        CommandResponse response{};
        ASSERT_EQ(
            bound_->transport.SendCommand(scanner_->DeviceHandleValue(), request.get(), &response),
            TL_SUCCESS);
        const auto commands = sim_->DirectCommands();
        if (std::string(c.target) == "MC11-A") {
            EXPECT_EQ(commands.size(), direct);
            EXPECT_EQ(written(), (std::pair<int64_t, int64_t>{kUntouched, c.value}));
        } else {
            ASSERT_EQ(commands.size(), direct + 1);
            EXPECT_EQ(Bytes(commands.back().begin(), commands.back().begin() + 2),
                      (Bytes{0x0A, c.value}));
            EXPECT_EQ(written(), (std::pair<int64_t, int64_t>{kUntouched, kUntouched}));
        }
    }
}

// A firmware download tunnelled through a cradle of management version 3.0 (which a
// direct command made the current target first): its notifications name the cordless
// scanner it updates, another scanner's leaving lets it run to its end, and its own
// scanner's leaving stops it, the detach saying so.
TEST_F(MerakCascade, ATunnelledDownloadNamesItsScannerAndStopsOnlyWhenThatOneLeaves) {
    plat::set_time_scale(1.0);  // a held record answer stays within the flash time-out
    const char* fw = "PAABCS00-001-R00";
    auto root = MakeNode("MT3", "CR-8000", sim::ibm::kClassCradle, fw, "3.0");
    for (int slot = 0; slot < 3; ++slot)
        root->slots[slot] = MakeNode("MT3-C" + std::to_string(slot), "CS-3300",
                                     sim::ibm::kClassCordless, fw, "3.0");
    Start(root, 1);
    ASSERT_EQ(records_[0].byRSMVersion, RSM_VERSION_3);
    ASSERT_TRUE(scanner_->IsTopologyThreadRunning(RSM_VERSION_2));
    auto command = [&](int32_t opcode, const std::string& target, const std::string& path = {}) {
        auto request = std::make_unique<CommandRequest>();
        request->nOpcode = opcode;
        request->byMode = CMD_MODE_SYNC;
        request->nArgInt = -1;
        CopyFixedString(request->SerialNumber, target);
        const std::u16string wide = plat::to_utf16(path);
        std::copy(wide.begin(), wide.end(), request->wszArgString);
        CommandResponse response{};
        return bound_->transport.SendCommand(scanner_->DeviceHandleValue(), request.get(),
                                             &response);
    };
    ASSERT_EQ(command(DEVICE_BEEP_CONTROL, "MT3"), TL_SUCCESS);
    sim::ibm::DatOptions options;
    options.records = 4;
    const std::string dat = (plat::machine_path("firmware") / "mt3.dat").string();
    {
        const Bytes file = sim::ibm::DatFile(sim::ibm::DatRecords(options));
        std::ofstream out(dat, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file.data()),
                  static_cast<std::streamsize>(file.size()));
    }
    auto notes = [&] {
        window_.Pump();
        std::vector<const NotificationRecord*> out;
        for (const auto& m : window_.All())
            if (m.message == WM_FU_STARTED || m.message == WM_FU_PROGRESS || m.message == WM_FU_END)
                out.push_back(m.Block<NotificationRecord>());
        return out;
    };
    auto lastDetached = [&]() -> const PnPDeviceInfo& {
        window_.Pump();
        return window_.Of(WM_DEVICE_NOTIFICATION)
            .back()
            .Block<PnPDeviceInfo>()
            ->pCascadedDevices[0];
    };
    std::string error;

    // Another scanner leaves while the first record's answer waits in the cradle.
    sim_->HoldFlashAnswer();
    ASSERT_EQ(command(UPDATE_FIRMWARE_TUNNELED, "MT3-C0", dat), TL_SUCCESS);
    ASSERT_TRUE(sim_->WaitAnswerHeld(30s));
    ASSERT_TRUE(sim_->Leave(1, &error)) << error;
    ASSERT_TRUE(window_.WaitFor([&](const auto&) { return Changes().size() >= 1; }, 30s));
    EXPECT_EQ(FieldText(lastDetached().SerialNumber), "MT3-C1");
    EXPECT_EQ(lastDetached().bFWUpdateInterrupted, 0);
    const bool ranOn = scanner_->IsFirmwareThreadRunning();
    sim_->ReleaseAnswer();
    ASSERT_TRUE(ranOn);
    ASSERT_TRUE(scanner_->JoinThread_FW(60000));
    auto first = notes();
    ASSERT_GE(first.size(), 4u);
    EXPECT_EQ(first.back()->wEventCode, SCANNER_UF_SESS_END);
    for (const NotificationRecord* n : first) {
        EXPECT_EQ(FieldText(n->Identity.SerialNumber), "MT3-C0") << n->wEventCode;
        EXPECT_EQ(FieldText(n->Identity.ModelNumber), "CS-3300") << n->wEventCode;
        EXPECT_EQ(n->Identity.byDevType, DEVTYPE_CORDLESS) << n->wEventCode;
        EXPECT_NE(n->wEventCode, SCANNER_UF_DL_ERROR) << n->nStatus;
    }

    // The scanner being updated leaves: the download is told to stop while its record
    // waits, and ends once the answer comes.
    window_.Clear();
    sim_->HoldFlashAnswer();
    ASSERT_EQ(command(UPDATE_FIRMWARE_TUNNELED, "MT3-C0", dat), TL_SUCCESS);
    ASSERT_TRUE(sim_->WaitAnswerHeld(30s));
    HANDLE stop;
    {
        std::lock_guard lock(scanner_->m_mtxFW);
        stop = scanner_->m_hFWAbortEvent;
    }
    ASSERT_TRUE(sim_->Leave(0, &error)) << error;
    const bool stopped = WaitForSingleObject(stop, 30000) == WAIT_OBJECT_0;
    sim_->ReleaseAnswer();
    EXPECT_TRUE(stopped);
    ASSERT_TRUE(window_.WaitFor([&](const auto&) { return Changes().size() >= 1; }, 30s));
    ASSERT_TRUE(scanner_->JoinThread_FW(60000));
    EXPECT_EQ(FieldText(lastDetached().SerialNumber), "MT3-C0");
    EXPECT_EQ(lastDetached().bFWUpdateInterrupted, 1);
    auto second = notes();
    ASSERT_FALSE(second.empty());
    for (const NotificationRecord* n : second) {
        EXPECT_EQ(FieldText(n->Identity.SerialNumber), "MT3-C0") << n->wEventCode;
        EXPECT_NE(n->wEventCode, SCANNER_UF_SESS_END);
    }
    EXPECT_EQ(WaitForSingleObject(scanner_->m_bIsTunneledForCommand, 0), WAIT_OBJECT_0);
    EXPECT_FALSE(scanner_->bTunneledFWUpdateInProgress.load());
}

// The host-mode switch asks for no management version; a scanner without management data
// gets the new cable entry alone, unread, and only for the session. Supervisor mode stays
// on afterwards.
TEST_F(MerakCascade, HostModeSwitchWithAndWithoutManagementData) {
    auto entry = [](Bytes code, uint8_t mode) {
        code.insert(code.end(), {0x00, 0x0D, mode, 0, 0, 0, 0, 0, 0});
        return code;
    };
    auto buffer = [](uint8_t count, const std::vector<Bytes>& entries) {
        Bytes b{count, 0};
        for (const Bytes& e : entries) b.insert(b.end(), e.begin(), e.end());
        b.resize(80, 0);
        return b;
    };
    const Bytes other = buffer(1, {entry({'Q', 'R', 'S'}, 9)});
    struct Case {
        const char* what;
        const char* firmware;
        const char* rsm;
        bool permanent;
        int result;
        std::vector<std::string> opcodes;  // of the packets the switch sent
        Bytes cable;                       // afterwards
    };
    const Case cases[] = {
        {"management version 1.0",
         "PAABCS00-001-R00",
         "1.0",
         false,
         TL_SUCCESS,
         {"20", "05", "02", "05"},
         buffer(2, {entry({'X', 'U', 'A'}, 8), entry({'Q', 'R', 'S'}, 9)})},
        {"management version 1.0, for good",
         "PAABCS00-001-R00",
         "1.0",
         true,
         TL_SUCCESS,
         {"20", "05", "02", "06"},
         buffer(2, {entry({'X', 'U', 'A'}, 8), entry({'Q', 'R', 'S'}, 9)})},
        {"no management data",
         "CRM20A01",
         "2.0",
         false,
         TL_SUCCESS,
         {"20", "05", "05"},
         buffer(1, {entry({'X', 'U', 'A'}, 8)})},
        {"no management data, for good", "CRM20A01", "2.0", true, TL_ERR_CMD_FAILED, {}, other},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto root = MakeNode("MH" + std::to_string(n++), "MV4000-SR", sim::ibm::kClassHandheld,
                             c.firmware, c.rsm);
        root->attributes[135].bytes = other;
        Start(root, 0);
        ASSERT_EQ(records_[0].bRSMDataUnavailable, std::string(c.firmware) == "CRM20A01");
        const std::size_t before = [&] {
            std::lock_guard lock(simLogMutex_);
            return simLog_.size();
        }();
        auto request = std::make_unique<CommandRequest>();
        request->nOpcode = DEVICE_SWITCH_HOST_MODE;
        request->byMode = CMD_MODE_SYNC;
        request->nArgInt = -1;
        request->nArgIntList[HOST_MODE_ARG_CODE] = 8;
        request->nArgIntList[HOST_MODE_ARG_RESERVED] = 0;
        request->nArgIntList[HOST_MODE_ARG_SILENT] = 0;
        request->nArgIntList[HOST_MODE_ARG_PERMANENT] = c.permanent ? 1 : 0;
        CopyFixedString(request->SerialNumber, FieldText(scanner_->m_DevInfo.SerialNumber));
        CommandResponse response{};
        EXPECT_EQ(
            bound_->transport.SendCommand(scanner_->DeviceHandleValue(), request.get(), &response),
            c.result);
        std::vector<std::string> opcodes;
        {
            const std::string head = "host: packet ";
            std::lock_guard lock(simLogMutex_);
            for (std::size_t i = before; i < simLog_.size(); ++i)
                if (simLog_[i].rfind(head, 0) == 0)
                    opcodes.push_back(simLog_[i].substr(head.size() + 6, 2));
        }
        EXPECT_EQ(opcodes, c.opcodes);
        sim_->WithEngine([&](sim::ibm::ManagementEngine&) {
            EXPECT_EQ(root->attributes[135].bytes, c.cable);
            // Supervisor mode stays as the switch left it: on once it was asked for.
            EXPECT_EQ(root->attributes[20010].number, c.opcodes.empty() ? 0 : 1);
        });
        TearDown();
        SetUp();
    }
}

TEST_F(MerakCascade, TheStartUpScanStateIsLoggedAtDebugLevel) {
    const auto capture = CaptureLog();
    Start(MakeNode("MS1", "MV4000-SR", sim::ibm::kClassHandheld), 0);
    std::vector<vxtest::Line> found;
    for (const vxtest::Line& line : capture->Lines())
        if (line.text.rfind("Device Enable on Service Start Returns ", 0) == 0)
            found.push_back(line);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].level, spdlog::level::debug);
}

// Init's enumeration logs the MERAK device it found, and the scanner's reader its start.
TEST_F(MerakCascade, InitLogsTheDeviceFoundAndTheReaderStartAtInfoLevel) {
    const auto capture = CaptureLog();
    Start(MakeNode("MS1", "MV4000-SR", sim::ibm::kClassHandheld), 0);
    ASSERT_TRUE(capture->WaitFor("Reader Proc started"));
    for (const char* text :
         {"Reader Proc started", "RegisterTesselDevice HID_DEVICE: MERAK Device found"}) {
        EXPECT_EQ(capture->LevelsOf(text), std::vector{spdlog::level::info}) << text;
    }
}

TEST(MerakLogging, TheFlashResponseTimeOutIsLoggedWithTheConfiguration) {
    CMerakFamily family;
    CBoundTransport bound(kMerakProfile, nullptr, &family);
    CVXConfigurator config;
    config.nMerakFlashRspTimeout = 45000;
    bound.transport.SetGlobalConfigs(0, 0, reinterpret_cast<const uint8_t*>(&config));
    auto capture = std::make_shared<vxtest::LogCapture>();
    auto service = std::make_shared<spdlog::logger>("service", capture);
    service->set_level(spdlog::level::debug);
    LoggingConfiguration cfg;
    cfg.pLogger = service;
    bound.transport.SetLoggingConfiguration(&cfg);
    EXPECT_EQ(capture->Count("Configurations - gDWRegFlashRspTimeout: 45000"), 1u);
    spdlog::drop("service");
}

}  // namespace
