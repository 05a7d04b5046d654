// Dorrit.so loaded through the plug-in interface, as the service loads it, against
// simulated scanners in HID keyboard mode on the device bus: its identity exports, Init
// with the asset identity of each scanner, GET_EX_ASSET_INFO, the host-mode switch that
// makes a scanner come back as an IBM hand-held one, arrivals with and without pending
// driver installation, and removals.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "basic_usb_device.h"
#include "dorrit_test_support.h"
#include "hidkb/scanner.h"
#include "host_types.h"
#include "opcodes.h"
#include "platform/base.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/text.h"
#include "platform/user.h"
#include "plugin_fixture.h"
#include "plugin_interface.h"
#include "transport_test_support.h"
#include "window_messages.h"

namespace {

using namespace vxtest;
using namespace dorrittest;
using sim::hidkb::KeyboardOptions;
using sim::hidkb::KeyboardScanner;
namespace bus = sim::devicebus;

// Sets only the serial number and the model; the other options keep their defaults, and a test
// that needs another firmware, date or string table changes the returned object before it builds
// the scanner from it.
KeyboardOptions Keyboard(const std::string& serial, const std::string& model = "KB-2000") {
    KeyboardOptions options;
    options.serial = serial;
    options.model = model;
    return options;
}

// Plays the service for the plug-in: it owns the service window, hands Init a record array, posts
// device changes to the plug-in's child window and reads back what the plug-in posts. Tests follow
// work on the plug-in's threads through the captured log and the window's message count, because
// that work goes on after the call that started it has returned.
class Dorrit : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes gtest skip the test body, so no test calls through the
        // function pointers of a module that did not load.
        ASSERT_NE(plugin.module, nullptr) << "Dorrit.so not loaded";
        // Waits of 2 s take 40 ms; the devices' answers still have 100 ms.
        plat::set_time_scale(0.02);
        // The capture comes before the configuration is filled, because the logger handed to the
        // plug-in is whatever the default logger is at that moment. In the other order the
        // plug-in's lines would not reach this log, and the waits on log text would run out.
        log = CaptureLog(spdlog::level::debug);
        LoggingConfiguration cfg;
        cfg.pLogger = spdlog::default_logger();
        plugin.SetLoggingConfiguration(&cfg);
        // The baseline is taken after loading and configuring, so what those two steps allocate
        // does not count as left behind when a test compares Live() with it later.
        live = Live();
    }
    // The queue is served first, so that a message still waiting is taken before the check on its
    // block. The time scale is set back because it outlasts the fixture object and would otherwise
    // carry over into the next test.
    void TearDown() override {
        window.Pump();
        EXPECT_EQ(window.FreedBeforeTaken(), 0u) << "a posted block was freed by its poster";
        window.Clear();
        plat::set_time_scale(1);
    }

    // Init with the devices on the bus now; the records after the count are checked to
    // be as handed over.
    std::vector<PnPDeviceInfo> Init() {
        // The array has room for the most records Init may report, and each byte starts as 0xCD,
        // so that a write behind the reported records shows up below.
        std::vector<PnPDeviceInfo> records(MAX_INIT_DEVICES);
        std::memset(records.data(), 0xCD, records.size() * sizeof(PnPDeviceInfo));
        // Starts at a value none of the tests expects, so a count that Init left unwritten would
        // be noticed.
        uint64_t count = 99;
        EXPECT_EQ(plugin.Init(window.Handle(), records.data(), &count, nullptr, 0, 0), 0);
        // Everything from the first unreported record to the end of the array must still hold the
        // fill. With three scanners that is the memory from records[3] on; with a full array the
        // rest is 0 bytes and the check passes trivially.
        const auto* bytes = reinterpret_cast<const uint8_t*>(records.data() + count);
        const std::size_t rest = (records.size() - count) * sizeof(PnPDeviceInfo);
        EXPECT_EQ(std::count(bytes, bytes + rest, 0xCD), static_cast<std::ptrdiff_t>(rest));
        records.resize(count);
        return records;
    }
    // The plug-in's child window of the service window.
    HWND ChildWindow() {
        // Stays null when the service window has no child, which is how a test sees that a refused
        // Init created none.
        HWND child = nullptr;
        EnumChildWindows(
            window.Handle(),
            [](HWND hwnd, LPARAM found) {
                *reinterpret_cast<HWND*>(found) = hwnd;
                // Ends the enumeration at the first child, so the handle just stored is not
                // overwritten by a later one.
                return FALSE;
            },
            reinterpret_cast<LPARAM>(&child));
        return child;
    }
    // The service's WM_VX_DEVICE_CHANGE to the plug-in's window, served.
    void DeviceChange(int16_t kind, int16_t event, const std::string& path) {
        // The block passes to the plug-in's window, which frees it, so this helper must not touch
        // it after posting. GPTR zero-fills it; the copy below stops one byte short of the array,
        // which leaves a terminator behind even a path that is cut.
        auto* block = static_cast<BasicUSBDevice*>(GlobalAlloc(GPTR, sizeof(BasicUSBDevice)));
        block->sDeviceKind = kind;
        block->sEvent = event;
        std::string cleaned;
        // The path goes into the block without its keyboard suffix, while callers pass the
        // scanner's full bus path.
        RemoveKeyboardSuffix(path, &cleaned);
        std::strncpy(block->szDevicePath, cleaned.c_str(), sizeof block->szDevicePath - 1);
        ASSERT_TRUE(
            PostMessageW(ChildWindow(), WM_VX_DEVICE_CHANGE, 0, reinterpret_cast<LPARAM>(block)));
        // The child window belongs to this thread, so its window procedure runs inside this call.
        // An arrival is only handed on to another thread there; it may not be registered yet when
        // the helper returns, and callers wait for a message or a log line before they check the
        // outcome.
        window.Pump();
    }
    // Starts from an all-zero request, so arguments a test does not set are 0, apart from nArgInt,
    // which is -1.
    std::unique_ptr<CommandRequest> Request(int32_t opcode) {
        auto r = std::make_unique<CommandRequest>();
        std::memset(r.get(), 0, sizeof(CommandRequest));
        r->nOpcode = opcode;
        r->byMode = CMD_MODE_SYNC;
        r->nArgInt = -1;
        return r;
    }
    int HostMode(uint64_t handle, int32_t code, int32_t silent = 0, int32_t permanent = 0) {
        auto request = Request(DEVICE_SWITCH_HOST_MODE);
        request->nArgIntList[HOST_MODE_ARG_CODE] = code;
        request->nArgIntList[HOST_MODE_ARG_RESERVED] = 0;
        request->nArgIntList[HOST_MODE_ARG_SILENT] = silent;
        request->nArgIntList[HOST_MODE_ARG_PERMANENT] = permanent;
        auto response = std::make_unique<CommandResponse>();
        // The switch answers through its return code alone: the response is filled with 0xAB and
        // must come back unchanged, whether the command succeeds or fails. Each call of this
        // helper checks that.
        std::memset(response.get(), 0xAB, sizeof(CommandResponse));
        const int rc = plugin.SendCommand(handle, request.get(), response.get());
        const auto* bytes = reinterpret_cast<const uint8_t*>(response.get());
        EXPECT_EQ(std::count(bytes, bytes + sizeof(CommandResponse), 0xAB),
                  static_cast<std::ptrdiff_t>(sizeof(CommandResponse)));
        return rc;
    }
    std::vector<PostedMessage> Notifications() { return window.Of(WM_DEVICE_NOTIFICATION); }
    // Waits for the attach thread of an arrival to end, then serves what it posted.
    void WaitForAttachThread(std::size_t count = 1) {
        // The thread's id follows this text in the log line, so only the beginning can be matched.
        EXPECT_TRUE(
            log->WaitForPrefix("PostMessageAfterDeviceInstall Completed Thread ID = ", count));
        window.Pump();
    }

    // Members are destroyed in reverse order of declaration, so this one must stay above the
    // window: below it, the module would be unloaded while a child window still pointed at its
    // window procedure.
    Plugin plugin{"Dorrit"};  // unloaded after the window and its children are gone
    ServiceWindow window;
    std::shared_ptr<LogCapture> log;
    LiveCounts live{};
};

TEST_F(Dorrit, IdentityExportsAndInitWithoutAWindow) {
    char name[PLUGIN_NAME_SIZE];
    std::memset(name, 0xAA, sizeof name);
    plugin.GetPlugInName(name);
    // Nine bytes are the eight characters of the name and its terminator. The rest of the buffer
    // must keep the fill, so the export may write the text but must not pad the array.
    EXPECT_EQ(std::memcmp(name, "USBHIDKB", 9), 0);
    EXPECT_EQ(std::count(name + 9, name + sizeof name, static_cast<char>(0xAA)),
              static_cast<std::ptrdiff_t>(sizeof name - 9));
    ASSERT_NE(plugin.GetPlugInIDName, nullptr);
    // These two calls have no result to check; the test only shows that they can be made before
    // Init.
    plugin.GetPlugInIDName();
    plugin.SetGlobalConfigs(1, 5000, nullptr);
    // Exactly the six exports.
    EXPECT_EQ(GetProcAddress(plugin.module, EXPORT_SendCommand_Device), nullptr);
    EXPECT_EQ(GetProcAddress(plugin.module, EXPORT_DeviceEnable), nullptr);

    log->Clear();
    PnPDeviceInfo records[1];
    // A nonzero start shows that Init sets the count to 0 even when it refuses the call, so a
    // caller that reads the count after an error sees no records.
    uint64_t count = 7;
    EXPECT_EQ(plugin.Init(nullptr, records, &count, nullptr, 0, 0), TL_ERR_BAD_ARG);
    EXPECT_EQ(count, 0u);
    // The single line shows that the null window is refused before any scanner is looked for or
    // opened.
    EXPECT_EQ(log->Texts(), std::vector<std::string>{"Received a Init call for DORRIT TRANS"});
    EXPECT_EQ(ChildWindow(), nullptr);
}

TEST_F(Dorrit, LoggingConfigurationMakesTheServicesLoggerTheDefault) {
    // The debug output is counted from before the test because SetUp has already configured
    // logging once, and earlier tests may have written the same line. Only the increase matters
    // below.
    const std::size_t before = [] {
        const auto lines = plat::read_debug_output();
        return static_cast<std::size_t>(
            std::count(lines.begin(), lines.end(),
                       "DORRIT_TRANS >> ENGDBG >>  Set the logging configuration of the COM Lib"));
    }();
    // Has a name and a sink of its own, so the registry lookups below can tell it from the
    // capture's logger.
    auto service = std::make_shared<spdlog::logger>("service", std::make_shared<LogCapture>());
    LoggingConfiguration cfg;
    cfg.byEngDbgFlag = 1;
    cfg.pLogger = service;
    plugin.SetLoggingConfiguration(&cfg);
    EXPECT_EQ(spdlog::default_logger_raw(), service.get());
    EXPECT_EQ(spdlog::get("service"), service);
    EXPECT_EQ(spdlog::get("test-log"), nullptr);  // the previous default's entry went
    cfg.byEngDbgFlag = 0;
    // Handing over the logger that is already the default, twice in a row, must neither fail nor
    // replace it.
    plugin.SetLoggingConfiguration(&cfg);
    plugin.SetLoggingConfiguration(&cfg);
    EXPECT_EQ(spdlog::default_logger_raw(), service.get());
    // No configuration, or one without a logger: the line, and the logger stays.
    plugin.SetLoggingConfiguration(nullptr);
    LoggingConfiguration empty;
    empty.pLogger = nullptr;
    plugin.SetLoggingConfiguration(&empty);
    EXPECT_EQ(spdlog::default_logger_raw(), service.get());
    // The five new lines match the five calls in this test: one with the debug flag at 1, two with
    // it at 0, one with a null configuration and one without a logger. The line is therefore
    // written whatever the flag or the logger is.
    const auto lines = plat::read_debug_output();
    EXPECT_EQ(static_cast<std::size_t>(std::count(
                  lines.begin(), lines.end(),
                  "DORRIT_TRANS >> ENGDBG >>  Set the logging configuration of the COM Lib")),
              before + 5);
}

TEST_F(Dorrit, InitReportsEachScannerWithItsAssetIdentity) {
    KeyboardOptions a = Keyboard("KBA00001", "KB-A");
    a.firmware = "FW-A-001";
    a.dom = "02Feb24";
    KeyboardScanner first(a);
    // A serial number longer than 32 characters: the GUID is its characters 5 to 36.
    const std::string longSerial = "KBB-0123456789ABCDEF0123456789ABCDEF-X";
    KeyboardScanner second(Keyboard(longSerial, "KB-B"));
    // Without asset strings: listed with an empty identity.
    KeyboardOptions c = Keyboard("KBC00003:01");
    c.strings[2] = "Keyboard";
    KeyboardScanner third(c);
    // Decoys: another vendor, and the vendor's IBM hand-held product.
    bus::HidInfo otherVendor = KeyboardInfo("DECOY1");
    // Each decoy differs from an accepted scanner in one number only, the vendor here and the
    // product below, so each is turned away by a different check and leaves a different log line.
    otherVendor.vendor_id = 0x1234;
    bus::Device decoyVendor(bus::hid_device(otherVendor));
    bus::HidInfo otherProduct = KeyboardInfo("DECOY2");
    otherProduct.product_id = 0x1300;
    bus::Device decoyProduct(bus::hid_device(otherProduct));

    const auto records = Init();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(log->Count("Number of scanners detected = 3"), 1u);
    EXPECT_EQ(log->Count("Not a Korvo Device. DevcePath : " + decoyVendor.path()), 1u);
    EXPECT_EQ(log->Count("RegisterTesselDevice: Vendor ID and Product ID doesnt match"), 1u);

    // The records follow the order in which the scanners were put on the bus, which the indexes 0,
    // 1 and 2 rely on.
    const PnPDeviceInfo& ra = records[0];
    EXPECT_EQ(ra.byInterface, 0);
    // The listing the service gives its clients shows these two numbers in decimal: 0x05E0 is 1504
    // and 0x1200 is 4608.
    EXPECT_EQ(ra.wVID, 0x05E0);
    EXPECT_EQ(ra.wPID, 0x1200);
    EXPECT_STREQ(ra.SerialNumber, "KBA00001");
    EXPECT_STREQ(ra.ModelNumber, "KB-A");
    EXPECT_STREQ(ra.Firmware, "FW-A-001");
    EXPECT_STREQ(ra.DoM, "02Feb24");
    EXPECT_STREQ(ra.GUID, "KBA00001");
    EXPECT_STREQ(ra.AssetInfo.modelnumber, "KB-A");
    EXPECT_STREQ(ra.AssetInfo.serialnumber, "KBA00001");
    EXPECT_STREQ(ra.AssetInfo.permanent_host, "0");
    EXPECT_EQ(ra.nScannerType, SCANNER_TYPES_HIDKB);
    EXPECT_EQ(ra.byDevType, DEVTYPE_DIRECT);
    EXPECT_EQ(ra.bRSMDataUnavailable, 1);
    EXPECT_EQ(ra.bIdentityValid, 1);
    EXPECT_EQ(ra.byRSMVersion, RSM_VERSION_NONE);
    EXPECT_EQ(ra.bPresent, 1);
    EXPECT_EQ(ra.bHasCascadedDevices, 0);
    EXPECT_EQ(ra.pCascadedDevices, nullptr);
    EXPECT_EQ(ra.nDeviceCount, 0);

    EXPECT_STREQ(records[1].SerialNumber, longSerial.c_str());
    // The serial number has 38 characters. Skipping the first four, "KBB-", and taking 32 leaves
    // the two runs of 0 to F and drops the final "-X", while SerialNumber above keeps the full
    // text.
    EXPECT_EQ(std::string(records[1].GUID), longSerial.substr(4, 32));
    EXPECT_STREQ(records[1].ModelNumber, "KB-B");

    const PnPDeviceInfo& rc = records[2];
    EXPECT_STREQ(rc.SerialNumber, "");
    EXPECT_STREQ(rc.ModelNumber, "");
    // Without asset strings the GUID still comes from the serial number the device itself reports,
    // cut before the colon: "KBC00003:01" gives "KBC00003". The scanner can be identified by it
    // although SerialNumber is empty and the identity is marked as not valid.
    EXPECT_STREQ(rc.GUID, "KBC00003");
    EXPECT_EQ(rc.bIdentityValid, 0);
    EXPECT_EQ(rc.bRSMDataUnavailable, 1);
    EXPECT_EQ(rc.byDevType, DEVTYPE_DIRECT);
    EXPECT_EQ(rc.nScannerType, SCANNER_TYPES_HIDKB);

    // Every scanner its own handle; none of its devices left open.
    std::vector<uint64_t> handles;
    for (const auto& r : records) handles.push_back(r.hDevice);
    // Sorting puts equal handles side by side for adjacent_find. It also lets two comparisons
    // cover the whole list: 0 could only be at the front, and INVALID_HANDLE_VALUE, the largest
    // 64-bit value, only at the back.
    std::sort(handles.begin(), handles.end());
    EXPECT_EQ(std::adjacent_find(handles.begin(), handles.end()), handles.end());
    EXPECT_NE(handles.front(), 0u);
    EXPECT_NE(handles.back(), reinterpret_cast<uint64_t>(INVALID_HANDLE_VALUE));
    EXPECT_EQ(log->Count(fmt::format("Init Device Handle = {} ",
                                     fmt::ptr(reinterpret_cast<void*>(ra.hDevice)))),
              1u);
    EXPECT_NE(ChildWindow(), nullptr);
    // Scanners found by Init are reported through the records alone; a notification as well would
    // announce them twice.
    EXPECT_TRUE(Notifications().empty());

    // The records came in filled with other bytes: every field no step writes is zero,
    // as each record starts out.
    for (const PnPDeviceInfo& r : records) {
        SCOPED_TRACE(r.GUID);
        EXPECT_STREQ(r.BTAddress, "");
        EXPECT_STREQ(r.IPAddress, "");
        EXPECT_EQ(r.nComPort, 0);
        EXPECT_EQ(r.nBaudRate, 0);
        EXPECT_EQ(r.nEventType, 0);
        EXPECT_EQ(r.bIsTopologyChange, 0);
        EXPECT_EQ(r.bFWUpdateInterrupted, 0);
    }
    EXPECT_STREQ(rc.AssetInfo.modelnumber, "");
    EXPECT_STREQ(rc.DoM, "");
}

TEST_F(Dorrit, AssetInformationCommand) {
    KeyboardOptions a = Keyboard("KBASSET1", "KB-5019");
    a.strings[12] = "E:03Mar25";  // names only A, B, E and H
    KeyboardScanner scanner(a);
    KeyboardOptions plain = Keyboard("KBPLAIN2");
    plain.strings[2] = "Keyboard";
    KeyboardScanner noAsset(plain);
    const auto records = Init();
    ASSERT_EQ(records.size(), 2u);

    auto request = Request(GET_EX_ASSET_INFO);
    std::vector<uint8_t> first;
    // The same request is sent twice and the replies are compared byte by byte, so a reply may not
    // depend on what an earlier command left in the plug-in.
    for (int round = 0; round < 2; ++round) {
        auto response = std::make_unique<CommandResponse>();
        std::memset(response.get(), 0xAB, sizeof(CommandResponse));
        ASSERT_EQ(plugin.SendCommand(records[0].hDevice, request.get(), response.get()), 0);
        EXPECT_EQ(response->nReplyCode, 0);
        EXPECT_EQ(response->nLength, 416u);
        EXPECT_EQ(response->nStatus, 0);
        const ExAssetInfo asset = response->AssetInfo();
        EXPECT_STREQ(asset.modelnumber, "KB-5019");
        EXPECT_STREQ(asset.serialnumber, "KBASSET1");
        EXPECT_STREQ(asset.DoM, "03Mar25");
        EXPECT_STREQ(asset.device_class, "");
        EXPECT_STREQ(response->Identity.SerialNumber, "KBASSET1");
        EXPECT_STREQ(response->Identity.ModelNumber, "KB-5019");
        EXPECT_STREQ(response->Identity.GUID, "KBASSET1");
        EXPECT_EQ(response->Identity.byDevType, DEVTYPE_DIRECT);
        // Every byte behind a text is zero.
        const auto* bytes = reinterpret_cast<const uint8_t*>(response.get());
        // No byte of the fill may survive, which shows that the whole response is written and not
        // just the texts and their terminators.
        EXPECT_EQ(std::count(bytes, bytes + sizeof(CommandResponse), 0xAB), 0);
        std::vector<uint8_t> reply(bytes, bytes + sizeof(CommandResponse));
        if (round == 0)
            first = reply;
        else
            EXPECT_EQ(reply, first);
    }

    // One refused command: the text for the failure trace, what is sent, and the result expected.
    // A listed scanner without asset information gives TL_ERR_NOT_SUPPORTED; a handle that names
    // no scanner, or an opcode not served, gives TL_ERR_CMD_FAILED.
    struct Refused {
        const char* what;
        uint64_t handle;
        int32_t opcode;
        int result;
    };
    const Refused refused[] = {
        {"no asset information", records[1].hDevice, GET_EX_ASSET_INFO, TL_ERR_NOT_SUPPORTED},
        {"unknown handle", records[0].hDevice + 4, GET_EX_ASSET_INFO, TL_ERR_CMD_FAILED},
        {"handle 0", 0, GET_EX_ASSET_INFO, TL_ERR_CMD_FAILED},
        {"invalid handle", reinterpret_cast<uint64_t>(INVALID_HANDLE_VALUE), GET_EX_ASSET_INFO,
         TL_ERR_CMD_FAILED},
        {"opcode not served", records[0].hDevice, RSM_ATTR_GETALL, TL_ERR_CMD_FAILED},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.what);
        // Clearing in each round leaves only the last row's lines in the log after the loop. The
        // check behind the loop reads them, so the row with the opcode not served must stay last
        // in the table.
        log->Clear();
        auto req = Request(r.opcode);
        auto response = std::make_unique<CommandResponse>();
        std::memset(response.get(), 0xAB, sizeof(CommandResponse));
        EXPECT_EQ(plugin.SendCommand(r.handle, req.get(), response.get()), r.result);
        const auto* bytes = reinterpret_cast<const uint8_t*>(response.get());
        // A refused command leaves the caller's response as it was, in contrast to the served one
        // above, which overwrites all of it.
        EXPECT_EQ(std::count(bytes, bytes + sizeof(CommandResponse), 0xAB),
                  static_cast<std::ptrdiff_t>(sizeof(CommandResponse)));
    }
    // The opcode not served opened nothing.
    EXPECT_EQ(log->Texts(),
              (std::vector<std::string>{
                  fmt::format("Received a SendCommand call OPCODE = 5000 Handle = {}",
                              fmt::ptr(reinterpret_cast<void*>(records[0].hDevice))),
                  "Command is for a directly connected device.", "Invalid Op-Code received"}));

    // A scanner gone from the bus but still listed: its device does not open.
    scanner.Unplug();
    // The handle is still known because no removal was forwarded, so both commands get as far as
    // the device. The result then depends on the command: asset information reports
    // TL_ERR_NOT_SUPPORTED, the host-mode switch TL_ERR_TIMEOUT.
    EXPECT_EQ(plugin.SendCommand(records[0].hDevice, request.get(), nullptr), TL_ERR_NOT_SUPPORTED);
    EXPECT_EQ(HostMode(records[0].hDevice, 1), TL_ERR_TIMEOUT);
    EXPECT_EQ(Live(), live);
}

TEST_F(Dorrit, HostModeSwitchMakesTheScannerComeBackInIbmHandheldMode) {
    KeyboardScanner scanner(Keyboard("KBSWITCH1", "KB-SW"));
    KeyboardOptions shy = Keyboard("KBSHY0002");
    // This scanner refuses as many capability queries as the plug-in makes: after the third the
    // switch gives up with TL_ERR_TIMEOUT, which the count of 3 below confirms.
    shy.refusedQueries = 3;
    KeyboardScanner silent(shy);
    // Kept now because Path() names the hand-held device after the switch, while the removal
    // further down must carry the path the keyboard was listed under.
    const std::string keyboardPath = scanner.Path();
    const auto records = Init();
    ASSERT_EQ(records.size(), 2u);

    EXPECT_EQ(HostMode(records[1].hDevice, 1), TL_ERR_TIMEOUT);
    EXPECT_EQ(silent.CapabilityQueries(), 3u);
    EXPECT_EQ(HostMode(records[0].hDevice, 2), TL_ERR_CMD_FAILED);  // not announced
    EXPECT_EQ(HostMode(records[0].hDevice, 3), TL_ERR_CMD_FAILED);  // no such mode
    // The refused modes must be turned away before anything is sent, since a report that went out
    // could already have moved the scanner to another mode.
    EXPECT_TRUE(scanner.SwitchReports().empty());

    // The scanner leaves the bus and comes back as another device before it answers the
    // switch: that answer gets the real bound, not the fixture's 100 ms.
    plat::set_time_scale(1);
    EXPECT_EQ(HostMode(records[0].hDevice, 1, 1, 0), TL_SUCCESS);
    plat::set_time_scale(0.02);
    // The last two bytes carry the silent and the permanent argument: the call passed 1 and 0, so
    // the report ends in 0x01, 0x00.
    EXPECT_EQ(scanner.SwitchReports(),
              (std::vector<std::vector<uint8_t>>{{0x00, 0x80, 0x01, 0x01, 0x00}}));
    EXPECT_EQ(scanner.Mode(), "ibm-handheld");
    // The keyboard left the bus; the hand-held scanner with the same serial number came.
    EXPECT_NE(scanner.Path(), keyboardPath);
    // An access of 0 is enough to ask the device for its strings and does not claim it for reading
    // or writing.
    HANDLE handheld = CreateFileA(scanner.Path().c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handheld, INVALID_HANDLE_VALUE);
    WCHAR serial[64] = {};
    EXPECT_TRUE(HidD_GetSerialNumberString(handheld, serial, sizeof serial));
    EXPECT_EQ(plat::to_utf8(serial), "KBSWITCH1");
    CloseHandle(handheld);

    // The service forwards the keyboard's removal: the detach under the scanner's handle.
    DeviceChange(USB_DEVICE_KIND_REMOVAL, SCANNER_DETTACHED, keyboardPath);
    ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 1));
    const auto detach = Notifications();
    ASSERT_EQ(detach.size(), 1u);
    EXPECT_EQ(static_cast<uint64_t>(detach[0].lParam), records[0].hDevice);
    EXPECT_EQ(detach[0].Block<PnPDeviceInfo>()->nEventType, SCANNER_DETTACHED);
    // The hand-held scanner's arrival is not this plug-in's.
    DeviceChange(SCANNER_TYPES_IBMHID, SCANNER_ATTACHED, scanner.Path());
    // The detach has taken the scanner off the list, so its old handle is refused like an unknown
    // one. Neither this command nor the arrival of the other kind may post anything, hence still
    // one notification below.
    EXPECT_EQ(plugin.SendCommand(records[0].hDevice, Request(GET_EX_ASSET_INFO).get(), nullptr),
              TL_ERR_CMD_FAILED);
    window.Pump();
    EXPECT_EQ(Notifications().size(), 1u);
}

TEST_F(Dorrit, ArrivalAndRemovalPostAttachAndDetach) {
    EXPECT_TRUE(Init().empty());
    KeyboardOptions options = Keyboard("KBARRIVE1", "KB-ARR");
    options.dom = "04Apr24";
    KeyboardScanner scanner(options);

    // Not this plug-in's kind: freed, nothing else.
    DeviceChange(SCANNER_TYPES_IBMHID, SCANNER_ATTACHED, scanner.Path());
    EXPECT_EQ(log->Count("WndProc: Received WM_VX_DEVICE_CHANGE ignores"), 1u);

    DeviceChange(SCANNER_TYPES_HIDKB, SCANNER_ATTACHED, scanner.Path());
    // An assertion rather than an expectation, because the lines below index the posted messages
    // and would read past the end of an empty list.
    ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 1));
    auto posted = Notifications();
    ASSERT_EQ(posted.size(), 1u);
    const auto* attach = posted[0].Block<PnPDeviceInfo>();
    // The message's lParam and the record's hDevice carry the same handle. It is kept for the
    // command sent to the scanner and for matching the detach later.
    const uint64_t handle = static_cast<uint64_t>(posted[0].lParam);
    EXPECT_NE(handle, 0u);
    EXPECT_EQ(attach->hDevice, handle);
    EXPECT_EQ(attach->nEventType, SCANNER_ATTACHED);
    EXPECT_EQ(attach->nScannerType, SCANNER_TYPES_HIDKB);
    EXPECT_EQ(attach->wVID, 0x05E0);
    EXPECT_EQ(attach->wPID, 0x1200);
    EXPECT_EQ(attach->bIsTopologyChange, 0);
    EXPECT_EQ(attach->byDevType, DEVTYPE_DIRECT);
    EXPECT_EQ(attach->bRSMDataUnavailable, 1);
    EXPECT_EQ(attach->bIdentityValid, 1);
    EXPECT_EQ(attach->byRSMVersion, RSM_VERSION_NONE);
    EXPECT_EQ(attach->bPresent, 1);
    EXPECT_EQ(attach->bHasCascadedDevices, 0);
    EXPECT_EQ(attach->pCascadedDevices, nullptr);
    EXPECT_STREQ(attach->SerialNumber, "KBARRIVE1");
    EXPECT_STREQ(attach->ModelNumber, "KB-ARR");
    EXPECT_STREQ(attach->DoM, "04Apr24");
    EXPECT_STREQ(attach->GUID, "KBARRIVE1");
    EXPECT_STREQ(attach->AssetInfo.modelnumber, "KB-ARR");

    // The announced handle reaches the scanner.
    auto response = std::make_unique<CommandResponse>();
    EXPECT_EQ(plugin.SendCommand(handle, Request(GET_EX_ASSET_INFO).get(), response.get()), 0);
    EXPECT_STREQ(response->AssetInfo().modelnumber, "KB-ARR");

    // The same serial number again while listed: no second scanner. (The window hands
    // each change to the plug-in's device-change thread.)
    DeviceChange(SCANNER_TYPES_HIDKB, SCANNER_ATTACHED, scanner.Path());
    const std::string listed =
        "RegisterTesselDevice:: Device already available in our device list. Ignore this.";
    // Waits first, because the arrival is handled on another thread; the count behind it then
    // shows that the duplicate was reported once.
    EXPECT_TRUE(log->WaitFor(listed));
    EXPECT_EQ(log->Count(listed), 1u);

    // A removal of a path not listed gives nothing.
    log->Clear();
    DeviceChange(USB_DEVICE_KIND_REMOVAL, SCANNER_DETTACHED, scanner.Path() + "X");
    EXPECT_TRUE(log->WaitFor("Matching Device for removal NOT found in the list"));
    EXPECT_EQ(log->Count("Matching Device for removal NOT found in the list"), 1u);
    EXPECT_EQ(Notifications().size(), 1u);

    // The removal, its path in another letter case.
    scanner.Unplug();
    std::string upper = scanner.Path();
    // Paths are compared without regard to letter case, so the upper-case form must still find the
    // scanner listed under the original spelling.
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    DeviceChange(USB_DEVICE_KIND_REMOVAL, SCANNER_DETTACHED, upper);
    ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 2));
    posted = Notifications();
    const auto* detach = posted[1].Block<PnPDeviceInfo>();
    EXPECT_EQ(static_cast<uint64_t>(posted[1].lParam), handle);
    EXPECT_EQ(detach->nEventType, SCANNER_DETTACHED);
    EXPECT_EQ(detach->nScannerType, SCANNER_TYPES_HIDKB);
    // The detach record carries DEVTYPE_CRADLE although the attach of the same scanner carried
    // DEVTYPE_DIRECT. Code that receives both should match them by handle and not by this field.
    EXPECT_EQ(detach->byDevType, DEVTYPE_CRADLE);
    EXPECT_EQ(detach->pCascadedDevices, nullptr);
    EXPECT_EQ(detach->bIsTopologyChange, 0);
    EXPECT_EQ(plugin.SendCommand(handle, Request(GET_EX_ASSET_INFO).get(), response.get()),
              TL_ERR_CMD_FAILED);

    // It comes back: a new scanner with a handle of its own.
    scanner.Plug();
    DeviceChange(SCANNER_TYPES_HIDKB, SCANNER_ATTACHED, scanner.Path());
    ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 3));
    posted = Notifications();
    EXPECT_EQ(posted[2].Block<PnPDeviceInfo>()->nEventType, SCANNER_ATTACHED);
    // The handle of the removed scanner is not given out again here, so a command that still holds
    // the old one does not reach the new scanner.
    EXPECT_NE(static_cast<uint64_t>(posted[2].lParam), handle);

    // Every block the service posted was freed once; the plug-in's blocks are the
    // window's until it releases them.
    window.Clear();
    EXPECT_EQ(Live(), live);
}

TEST_F(Dorrit, AnArrivalWaitsWhileDriverInstallationIsPending) {
    EXPECT_TRUE(Init().empty());
    KeyboardOptions options = Keyboard("KBPENDING");
    // The first three polls find an installation pending and the next one finds none, which gives
    // the three timeouts and three continued waits counted below.
    options.installPolls = 3;
    KeyboardScanner scanner(options);
    DeviceChange(SCANNER_TYPES_HIDKB, SCANNER_ATTACHED, scanner.Path());
    ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 1));
    // The announcement can be seen before the thread has written its last line, so the log is read
    // only once the thread reports its end.
    WaitForAttachThread();
    std::size_t pending = 0, waited = 0;
    for (const Line& line : log->Lines()) {
        // A search from the right that starts at position 0 can match only at the beginning of the
        // text, so this is a prefix test; the line may go on behind it.
        if (line.text.rfind(
                "PostMessageAfterDeviceInstall CMP_WaitNoPendingInstallEvents WAIT_TIMEOUT", 0) ==
            0)
            ++pending;
        if (line.text == "Device is available So proceeding PostMessageAfterDeviceInstall ")
            ++waited;
    }
    EXPECT_EQ(pending, 3u);
    EXPECT_EQ(waited, 3u);
    EXPECT_EQ(Notifications()[0].Block<PnPDeviceInfo>()->nEventType, SCANNER_ATTACHED);
}

TEST_F(Dorrit, ARemovalDuringTheInstallationWaitGivesOnlyADetach) {
    EXPECT_TRUE(Init().empty());
    KeyboardScanner scanner(Keyboard("KBWAIT001"));
    // Held by pointer so that the pending state can be ended in the middle of the test, after the
    // attach thread has finished.
    auto pending = std::make_unique<bus::InstallPending>();
    DeviceChange(SCANNER_TYPES_HIDKB, SCANNER_ATTACHED, scanner.Path());
    // This line shows that the attach thread has been through one wait and goes on waiting.
    // Unplugging before it would test a removal that comes ahead of the wait, not one during it.
    ASSERT_TRUE(log->WaitFor("Device is available So proceeding PostMessageAfterDeviceInstall "));
    scanner.Unplug();
    DeviceChange(USB_DEVICE_KIND_REMOVAL, SCANNER_DETTACHED, scanner.Path());
    ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 1));
    WaitForAttachThread();
    EXPECT_EQ(log->Count("Device removed while waiting. Exiting PostMessageAfterDeviceInstall "),
              1u);
    // Ending the installation now must not bring a late attach: the thread has gone, and the
    // single message stays the detach.
    pending.reset();
    window.Pump();
    const auto posted = Notifications();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].Block<PnPDeviceInfo>()->nEventType, SCANNER_DETTACHED);
}

TEST_F(Dorrit, InstallationPendingAtEveryPollAnnouncesNothing) {
    EXPECT_TRUE(Init().empty());
    KeyboardScanner scanner(Keyboard("KBNEVER01"));
    bus::InstallPending pending;
    DeviceChange(SCANNER_TYPES_HIDKB, SCANNER_ATTACHED, scanner.Path());
    WaitForAttachThread();
    EXPECT_EQ(
        log->Count("PostMessageAfterDeviceInstall CMP_WaitNoPendingInstallEvents Maximum retry "
                   "reached"),
        1u);
    // The wait goes on 59 times before the limit line ends it, so the number of polls is bounded
    // and an installation that does not finish cannot hold the thread for good.
    EXPECT_EQ(log->Count("Device is available So proceeding PostMessageAfterDeviceInstall "), 59u);
    EXPECT_TRUE(Notifications().empty());
    // It stays listed: its removal is announced.
    DeviceChange(USB_DEVICE_KIND_REMOVAL, SCANNER_DETTACHED, scanner.Path());
    ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 1));
}

TEST_F(Dorrit, AtMost255ScannersAreReported) {
    std::vector<bus::Device> devices;
    // One device more than Init may report. The serial numbers run from MANY1000 to MANY1255, so
    // the last record, index 254, is MANY1254 and the device left out is MANY1255.
    for (int i = 0; i < 256; ++i) {
        bus::HidInfo info = KeyboardInfo("MANY" + std::to_string(1000 + i));
        devices.emplace_back(bus::hid_device(info));
    }
    const auto records = Init();
    EXPECT_EQ(records.size(), MAX_INIT_DEVICES);
    EXPECT_STREQ(records[254].GUID, "MANY1254");
}

// Loaded, initialised with a scanner that then leaves and comes back, and unloaded: the
// plug-in leaves no handle and no block behind.
TEST(DorritUnload, LeavesNoHandleAndNoBlockBehind) {
    // Put on the bus before the counts are taken and kept until after they are compared, so the
    // simulated scanner's own handles and blocks are in both and cancel out. The fixture is not
    // used because its plug-in would still be loaded when the test body ends.
    KeyboardScanner scanner(Keyboard("KBUNLOAD1", "KB-UNL"));
    const std::size_t handles = plat::live_handle_count();
    const LiveCounts live = Live();
    {
        // The inner scope unloads the plug-in before the final counts. Declared first, it is
        // destroyed last, after the window and the child window whose procedure lies in the
        // module.
        Plugin plugin{"Dorrit"};
        ASSERT_NE(plugin.module, nullptr);
        ServiceWindow window;
        const auto log = CaptureLog(spdlog::level::debug);
        LoggingConfiguration cfg;
        cfg.pLogger = spdlog::default_logger();
        plugin.SetLoggingConfiguration(&cfg);
        std::vector<PnPDeviceInfo> records(MAX_INIT_DEVICES);
        uint64_t count = 0;
        ASSERT_EQ(plugin.Init(window.Handle(), records.data(), &count, nullptr, 0, 0), 0);
        ASSERT_EQ(count, 1u);
        HWND child = nullptr;
        EnumChildWindows(
            window.Handle(),
            [](HWND hwnd, LPARAM found) {
                *reinterpret_cast<HWND*>(found) = hwnd;
                return FALSE;
            },
            reinterpret_cast<LPARAM>(&child));
        ASSERT_NE(child, nullptr);
        std::string path;
        RemoveKeyboardSuffix(scanner.Path(), &path);
        // The removal must come first: an arrival with a serial number still on the list is
        // ignored as a duplicate, and no attach would follow. The scanner itself stays on the bus,
        // so the path is good for both changes.
        for (const auto& [kind, event] :
             {std::pair{USB_DEVICE_KIND_REMOVAL, SCANNER_DETTACHED},
              std::pair{int16_t{SCANNER_TYPES_HIDKB}, SCANNER_ATTACHED}}) {
            auto* block = static_cast<BasicUSBDevice*>(GlobalAlloc(GPTR, sizeof(BasicUSBDevice)));
            block->sDeviceKind = static_cast<int16_t>(kind);
            block->sEvent = static_cast<int16_t>(event);
            std::strncpy(block->szDevicePath, path.c_str(), sizeof block->szDevicePath - 1);
            ASSERT_TRUE(
                PostMessageW(child, WM_VX_DEVICE_CHANGE, 0, reinterpret_cast<LPARAM>(block)));
            window.Pump();
        }
        // The two messages are the detach and the attach that answer the two changes; the scanner
        // found by Init gave none.
        ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 2));
        EXPECT_TRUE(log->WaitForPrefix("PostMessageAfterDeviceInstall Completed Thread ID = "));
        window.Pump();
        // The blocks the plug-in posted belong to the window once taken, so they are released here
        // and do not count as left behind.
        window.Clear();
    }
    EXPECT_EQ(plat::live_handle_count(), handles);
    EXPECT_EQ(Live(), live);
}

}  // namespace
