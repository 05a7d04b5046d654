// Tamsin.so loaded through the plug-in interface, as the service loads it, against
// simulated table-top scanners and cradles on the device bus: its name and debugger
// line, start-up with host type 9 for every record, the digit fix-up of its labels,
// host-mode switches, a hand-held interface left alone, commands to a scanner that is
// leaving or gone, and the lines of its window, of an interface without serial number
// and of its cradles' topology threads.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "decode_data.h"
#include "devicebus/hid_server.h"
#include "host_types.h"
#include "ibmhid/scanner.h"
#include "plugin_fixture.h"
#include "support/log_capture.h"

namespace {

using namespace vxtest;
using sim::ibm::SimulatedScanner;

// A table-top scanner's options: usage 0x4A00 and its output report length.
sim::ibm::ScannerOptions TableTop(uint16_t outputReport = 241) {
    sim::ibm::ScannerOptions options;
    options.usage = sim::ibm::kUsageTableTop;
    options.longPiece = 237;
    options.outputReportLength = outputReport;
    return options;
}

class Tamsin : public PluginFixture {
protected:
    Tamsin() : PluginFixture("Tamsin") {}

    // DEVICE_SWITCH_HOST_MODE to this mode, not permanent.
    int SwitchHostMode(uint64_t handle, const std::string& target, int mode) {
        auto request = Request(DEVICE_SWITCH_HOST_MODE, target);
        request->nArgIntList[HOST_MODE_ARG_CODE] = mode;
        CommandResponse response{};
        return plugin.SendCommand(handle, request.get(), &response);
    }
    // The model (attribute 533) as the scanner reports it; its result code.
    int ReadModel(uint64_t handle, const std::string& target, std::string* model = nullptr) {
        auto read = Get(handle, target, {533});
        if (model != nullptr) *model = Text(read.items[0]);
        Clear(read);
        return read.rc;
    }
};

TEST_F(Tamsin, NameAndInitWithoutWindow) {
    ExpectNameAndRefusedInit("USBIBMTT");
    ExpectDebuggerLines("TAMSIN_TRANS", 1);
}

// The logging configuration reaches the plug-in's lines; it logs no flash time-out of its own.
TEST_F(Tamsin, LoggingConfigurationLogsNoFlashTimeOut) {
    auto log = CaptureLog(spdlog::level::trace);
    LoggingConfiguration cfg;
    cfg.pLogger = spdlog::default_logger();
    plugin.SetLoggingConfiguration(&cfg);
    ASSERT_TRUE(Init().empty());
    EXPECT_GT(log->Lines().size(), 0u);
    for (const vxtest::Line& line : log->Lines())
        EXPECT_EQ(line.text.find("gDWRegFlashRspTimeout"), std::string::npos) << line.text;
}

TEST_F(Tamsin, InitGivesHostTypeNineToEveryRecordAndLeavesHandheldsAlone) {
    std::vector<std::string> host;
    std::mutex hostLock;
    SimulatedScanner shortReports(MakeNode("T-SHORT", "TT-7000", sim::ibm::kClassHandheld),
                                  TableTop(12), [&](const std::string& line) {
                                      std::lock_guard lock(hostLock);
                                      host.push_back(line);
                                  });
    SimulatedScanner cradle(CradleWith("T-CRADLE", 2), TableTop());
    SimulatedScanner handheld(MakeNode("H-HAND", "HH-1000", sim::ibm::kClassHandheld), {});
    const auto records = Init();
    ASSERT_EQ(records.size(), 2u);  // the hand-held interface (usage 0x4B00) is not listed
    for (const auto& r : records) {
        EXPECT_EQ(r.nScannerType, SCANNER_TYPES_IBMTT) << FieldText(r.SerialNumber);
        EXPECT_NE(FieldText(r.SerialNumber), "H-HAND");
    }
    const auto& base = FieldText(records[0].SerialNumber) == "T-CRADLE" ? records[0] : records[1];
    ASSERT_TRUE(base.bHasCascadedDevices);
    EXPECT_EQ(base.nDeviceCount, 2);
    for (int slot = 0; slot < 2; ++slot) {
        EXPECT_EQ(base.pCascadedDevices[slot].nScannerType, SCANNER_TYPES_IBMTT);
        EXPECT_EQ(FieldText(base.pCascadedDevices[slot].SerialNumber),
                  "T-CRADLE-C" + std::to_string(slot));
    }
    // Multi-report packets through 12-byte reports reached the scanner whole.
    std::lock_guard lock(hostLock);
    EXPECT_NE(std::find(host.begin(), host.end(),
                        "host: packet 00 10 02 00 02 15 02 16 02 17 4E 24 4E 27 4E 2B"),
              host.end());
}

TEST_F(Tamsin, LabelsGetTheirDigitsFixedUpOnlyForTheirCodeTypes) {
    SimulatedScanner scanner(MakeNode("T-FIX", "TT-7000", sim::ibm::kClassHandheld), TableTop());
    ASSERT_EQ(Init().size(), 1u);
    std::string error;
    ASSERT_TRUE(scanner.Scan(0x08, Bytes{0x01, 0x02, 0x41}, &error)) << error;
    ASSERT_TRUE(scanner.Scan(0x03, Bytes{0x01, 0x02, 0x41}, &error)) << error;
    ASSERT_TRUE(window.WaitForCount(WM_DECODE, 2));
    const auto decodes = window.Of(WM_DECODE);
    struct Expect {
        uint16_t codeType;
        Bytes data;
    };
    const Expect expected[] = {{0x08, {0x31, 0x32, 0x41}}, {0x03, {0x01, 0x02, 0x41}}};
    for (std::size_t i = 0; i < 2; ++i) {
        const auto* record = decodes[i].Block<DecodeDataRecord>();
        EXPECT_EQ(record->wCodeType, expected[i].codeType);
        EXPECT_EQ(Bytes(record->Data, record->Data + record->nDataLength), expected[i].data);
        // The raw data holds the bytes as the scanner sent them.
        const Bytes raw(record->RawData, record->RawData + record->nRawLength);
        EXPECT_NE(
            std::search(raw.begin(), raw.end(), expected[1].data.begin(), expected[1].data.end()),
            raw.end());
    }
}

// Host mode 2 keeps a table-top scanner in service; any other mode takes it for leaving,
// and its commands then answer an error instead of a silent success.
TEST_F(Tamsin, HostModeTwoKeepsTheScannerAnotherModeTakesItForLeaving) {
    SimulatedScanner kept(MakeNode("T-KEPT", "TT-7000", sim::ibm::kClassHandheld), TableTop());
    SimulatedScanner leaving(MakeNode("T-LEAVE", "TT-7000", sim::ibm::kClassHandheld), TableTop());
    const auto records = Init();
    ASSERT_EQ(records.size(), 2u);
    auto handleOf = [&](const std::string& serial) {
        for (const auto& r : records)
            if (FieldText(r.SerialNumber) == serial) return r.hDevice;
        return uint64_t{0};
    };

    EXPECT_EQ(SwitchHostMode(handleOf("T-KEPT"), "T-KEPT", 2), TL_SUCCESS);
    std::string model;
    EXPECT_EQ(ReadModel(handleOf("T-KEPT"), "T-KEPT", &model), TL_SUCCESS);
    EXPECT_EQ(model, "TT-7000");

    EXPECT_EQ(SwitchHostMode(handleOf("T-LEAVE"), "T-LEAVE", 1), TL_SUCCESS);
    const std::size_t after = leaving.PacketsReceived();
    EXPECT_EQ(ReadModel(handleOf("T-LEAVE"), "T-LEAVE"), TL_FAILURE);
    EXPECT_EQ(leaving.PacketsReceived(), after);  // nothing reached the scanner
}

// A table-top scanner's own host mode is 2: a switch to it keeps the scanner on the bus,
// and each later switch reads the cable configuration back and edits the entry the last
// one wrote.
TEST_F(Tamsin, RepeatedSwitchesToHostModeTwoKeepTheScannerAndEditOneEntry) {
    std::vector<std::string> lines;
    std::mutex linesLock;
    SimulatedScanner scanner(MakeNode("T-TWICE", "TT-7000", sim::ibm::kClassHandheld), TableTop(),
                             [&](const std::string& line) {
                                 std::lock_guard lock(linesLock);
                                 lines.push_back(line);
                             });
    EXPECT_EQ(scanner.HostMode(), sim::ibm::kHostModeIbmTableTop);
    auto log = CaptureLog();
    LoggingConfiguration cfg;
    cfg.pLogger = spdlog::default_logger();
    plugin.SetLoggingConfiguration(&cfg);
    const auto records = Init();
    ASSERT_EQ(records.size(), 1u);
    const uint64_t handle = records[0].hDevice;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(SwitchHostMode(handle, "T-TWICE", 2), TL_SUCCESS);
        const Bytes cable =
            scanner.WithEngine([](auto& e) { return e.Root()->attributes.at(135).bytes; });
        ASSERT_EQ(cable.size(), 80u);
        EXPECT_EQ(Bytes(cable.begin(), cable.begin() + 8),
                  (Bytes{1, 0, 'X', 'U', 'A', 0x00, 0x0D, 2}));
    }
    std::lock_guard lock(linesLock);
    for (const std::string& line : lines)
        EXPECT_EQ(line.find("leaving the bus"), std::string::npos);
    EXPECT_TRUE(scanner.Plugged());
    // The switch names the XUA entry it finds, not whether the buffer held entries.
    EXPECT_EQ(log->Count("SwitchScannerHostMode: XUA entry found"), 2u);
    for (const vxtest::Line& line : log->Lines())
        EXPECT_EQ(line.text.find("able entries found"), std::string::npos) << line.text;
}

// A scanner that goes is freed whether it is a cradle or not.
TEST_F(Tamsin, RemovedScannersAreFreed) {
    auto log = CaptureLog();
    LoggingConfiguration cfg;
    cfg.pLogger = spdlog::default_logger();
    plugin.SetLoggingConfiguration(&cfg);
    SimulatedScanner single(MakeNode("T-ONE", "TT-7000", sim::ibm::kClassHandheld), TableTop());
    SimulatedScanner cradle(CradleWith("T-CRADLE", 1), TableTop());
    ASSERT_EQ(Init().size(), 2u);
    const std::string freed = "~CHIDScanner: Calling HID Scanner Destructor";
    std::size_t gone = 0;
    for (SimulatedScanner* scanner : {&single, &cradle}) {
        SCOPED_TRACE(scanner->Path());
        scanner->Unplug();
        DeviceChange(USB_DEVICE_KIND_REMOVAL, SCANNER_DETTACHED, scanner->Path());
        ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, ++gone));
        EXPECT_TRUE(log->WaitFor(freed, gone));
        EXPECT_EQ(log->Count(freed), gone);
    }
}

// The window names the table-top in its lines: its own kind is handled, a removal for
// every plug-in is handled after the line that it is not the table-top's, any other kind
// is ignored.
TEST_F(Tamsin, WindowLinesNameTheTableTop) {
    auto log = CaptureLog();
    LoggingConfiguration cfg;
    cfg.pLogger = spdlog::default_logger();
    plugin.SetLoggingConfiguration(&cfg);
    ASSERT_TRUE(Init().empty());
    const std::string received = "WndProc: WM_VX_DEVICE_CHANGE message received";
    const std::string notMine =
        "WndProc: Received WM_VX_DEVICE_CHANGE is NOT for a IBMTT Device. Check whether it "
        "should be processed in all COM Libs";
    const std::string removal = "HandleDeviceInterfaceChange: SCANNER_DETTACHED message";
    const std::string notFound =
        "HandleDeviceInterfaceChange:Matching Device for removal NOT found in the list";
    struct Case {
        int16_t kind;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {SCANNER_TYPES_IBMTT,
         {received, "WndProc: WM_VX_DEVICE_CHANGE if for a IBMTT Device. Process it.", removal,
          notFound}},
        {USB_DEVICE_KIND_REMOVAL,
         {received, notMine,
          "WndProc: Received WM_VX_DEVICE_CHANGE should be processed in all COM Libs", removal,
          notFound}},
        {SCANNER_TYPES_MERAK, {received, notMine, "WndProc: Received WM_VX_DEVICE_CHANGE ignores"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        log->Clear();
        DeviceChange(c.kind, SCANNER_DETTACHED, "\\\\?\\hid#vid_05e0&pid_1300#none#0");
        // The window hands a removal on to another thread: its last line is waited for.
        window.Pump();
        ASSERT_TRUE(log->WaitFor(c.lines.back()));
        EXPECT_EQ(log->Texts(), c.lines);
        for (const vxtest::Line& line : log->Lines())
            EXPECT_EQ(line.level, spdlog::level::info) << line.text;
    }
}

// An interface of the table-top's vendor and usage whose serial number cannot be read is
// left out, with a warning.
TEST_F(Tamsin, AnInterfaceWithoutSerialNumberIsLeftOutWithAWarning) {
    auto log = CaptureLog();
    LoggingConfiguration cfg;
    cfg.pLogger = spdlog::default_logger();
    plugin.SetLoggingConfiguration(&cfg);
    sim::devicebus::HidInfo info;
    info.vendor_id = sim::ibm::kVendorId;
    info.product_id = 0x1300;
    info.usage_page = sim::ibm::kUsagePage;
    info.usage = sim::ibm::kUsageTableTop;
    info.input_report_length = 64;
    info.output_report_length = 241;
    sim::devicebus::HidDeviceServer device(sim::devicebus::hid_device(info), {});
    EXPECT_TRUE(Init().empty());
    std::vector<vxtest::Line> warned;
    for (const vxtest::Line& line : log->Lines())
        if (line.text == "RegisterTesselDevice HID_DEVICE : HidD_GetSerialNumberString failed")
            warned.push_back(line);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, spdlog::level::warn);
}

TEST_F(Tamsin, ScaleReadOfAVanishedScannerIsAnError) {
    SimulatedScanner scanner(MakeNode("T-GONE", "TT-7000", sim::ibm::kClassHandheld), TableTop());
    const auto records = Init();
    ASSERT_EQ(records.size(), 1u);
    scanner.Unplug();
    DeviceChange(USB_DEVICE_KIND_REMOVAL, SCANNER_DETTACHED, scanner.Path());
    ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 1));
    const auto* detach = window.Of(WM_DEVICE_NOTIFICATION)[0].Block<PnPDeviceInfo>();
    EXPECT_EQ(detach->nEventType, SCANNER_DETTACHED);
    EXPECT_EQ(detach->nScannerType, SCANNER_TYPES_IBMTT);
    for (int32_t opcode : {SCALE_READ_WEIGHT, SCALE_COMMAND_7001}) {
        auto request = Request(opcode, "T-GONE");
        CommandResponse response{};
        EXPECT_NE(plugin.SendCommand(records[0].hDevice, request.get(), &response), TL_SUCCESS)
            << opcode;
    }
}

class TamsinInEventMode : public PluginFixture {
protected:
    TamsinInEventMode() : PluginFixture("Tamsin", 1) {}
};

// In event mode a cradle that takes events runs its topology threads and one that does
// not runs none; the removals stop what runs. Each step has its line.
TEST_F(TamsinInEventMode, TopologyThreadsStartAndStopWithTheirLines) {
    auto log = CaptureLog();
    LoggingConfiguration cfg;
    cfg.pLogger = spdlog::default_logger();
    plugin.SetLoggingConfiguration(&cfg);
    auto quietRoot = CradleWith("T-QUIET", 0);
    quietRoot->attributes.erase(5005);  // no context address: no events
    SimulatedScanner quiet(quietRoot, TableTop());
    SimulatedScanner events(CradleWith("T-EVENTS", 1, "3.0"), TableTop());
    ASSERT_EQ(Init().size(), 2u);
    const std::string supporting =
        "Device is supporting unsolicited events. Starting Topology change thread..";
    const std::string notSupporting =
        "Device is not supporting unsolicited events. Topology change thread not started";
    EXPECT_EQ(log->Count(supporting), 1u);
    EXPECT_EQ(log->Count(notSupporting), 1u);
    EXPECT_EQ(log->Count("Device Enable on Service Start Returns 0"), 2u);

    const std::string posted =
        "HandleDeviceInterfaceChange:ending WM_DEVICE_NOTIFICATION : SCANNER_DETTACHED message "
        "to Vellicor layer";
    const std::string rsm3 =
        "HandleDeviceInterfaceChange:RSM 3: Stopping Topology change thread...";
    const std::string rsm2 = "HandleDeviceInterfaceChange: Stopping Topology change thread...";
    const std::string exited = "Topology change thread has exited.";
    quiet.Unplug();
    DeviceChange(SCANNER_TYPES_IBMTT, SCANNER_DETTACHED, quiet.Path());
    ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 1));
    EXPECT_EQ(log->Count(rsm3) + log->Count(rsm2) + log->Count(exited), 0u);

    events.Unplug();
    DeviceChange(SCANNER_TYPES_IBMTT, SCANNER_DETTACHED, events.Path());
    ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 2));
    // The window posts the detach; the cradle's threads are stopped after it, off the
    // window thread.
    ASSERT_TRUE(log->WaitFor(exited, 2));
    std::vector<std::string> removal;
    for (const vxtest::Line& line : log->Lines()) {
        if (line.text == rsm3 || line.text == rsm2 || line.text == exited || line.text == posted) {
            if (line.text != exited) {
                EXPECT_EQ(line.level, spdlog::level::info) << line.text;
            } else {
                EXPECT_EQ(line.level, spdlog::level::debug);
            }
            removal.push_back(line.text);
        }
    }
    // Both threads of the cradle (management version 3.0, in event mode) have ended.
    EXPECT_EQ(removal, (std::vector<std::string>{posted, posted, rsm3, rsm2, exited, exited}));
    for (const vxtest::Line& line : log->Lines()) {
        if (line.text.rfind("Device Enable on Service Start Returns ", 0) == 0) {
            EXPECT_EQ(line.level, spdlog::level::debug);
        }
    }
}

}  // namespace
