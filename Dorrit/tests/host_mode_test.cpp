// The host-mode switch by feature report against a simulated device: the code x
// capability table, the three capability queries, the switch report written or refused.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "HIDScanner.h"
#include "devicebus/hid_server.h"
#include "dorrit_test_support.h"
#include "opcodes.h"
#include "platform/base.h"
#include "transport_results.h"

namespace {

using namespace dorrittest;
namespace bus = sim::devicebus;
using Report = std::vector<uint8_t>;

// A device answering the capability query with a byte and recording switch reports.
class HostModeDevice {
public:
    // The handlers capture this and are called by the device server while the test reads the same
    // fields, so both sides take m_mutex. The handlers are set before the server is created, as
    // the device can be queried from then on.
    explicit HostModeDevice(const std::string& serial) {
        bus::HidDeviceServer::Handlers h;
        h.get_feature = [this](uint8_t id) -> std::optional<Report> {
            std::lock_guard lock(m_mutex);
            // Counted before the decision to refuse, so refused queries show in Queries() too.
            ++m_queries;
            // A pending refusal is used up by whichever query comes next. With m_refusals at 2,
            // the first two queries fail and the third is answered, which leaves Queries() at 3.
            if (id != 0 || m_refusals > 0) {
                if (m_refusals > 0) --m_refusals;
                return std::nullopt;
            }
            // Ten bytes match the feature report length in KeyboardInfo. Byte 0 is the report id,
            // so the capabilities go in byte 1.
            Report r(10, 0);
            r[1] = m_capabilities;
            return r;
        };
        h.set_feature = [this](std::span<const uint8_t> report) {
            std::lock_guard lock(m_mutex);
            // The report is recorded even when m_acceptSwitch makes the device refuse it, so
            // Switches() tells what was written, not what was accepted.
            m_switches.emplace_back(report.begin(), report.end());
            return m_acceptSwitch;
        };
        m_server = std::make_unique<bus::HidDeviceServer>(bus::hid_device(KeyboardInfo(serial)), h);
    }
    // Sets the next behaviour and forgets what was recorded, in one locked step. Called before a
    // switch, it makes the counts that follow belong to that switch alone, while the device stays
    // on the bus under the same path.
    void Answer(uint8_t capabilities, int refusals = 0, bool acceptSwitch = true) {
        std::lock_guard lock(m_mutex);
        m_capabilities = capabilities;
        m_refusals = refusals;
        m_acceptSwitch = acceptSwitch;
        m_queries = 0;
        m_switches.clear();
    }
    int Queries() {
        std::lock_guard lock(m_mutex);
        return m_queries;
    }
    // Returns a copy, because a reference would be read outside the lock while a handler may be
    // appending.
    std::vector<Report> Switches() {
        std::lock_guard lock(m_mutex);
        return m_switches;
    }
    const std::string& Path() const { return m_server->path(); }

private:
    std::mutex m_mutex;
    uint8_t m_capabilities = 0;
    int m_refusals = 0;
    bool m_acceptSwitch = true;
    int m_queries = 0;
    std::vector<Report> m_switches;
    // Declared last so that it is destroyed first: the handlers use the mutex and the fields
    // above, which must outlive the server.
    std::unique_ptr<bus::HidDeviceServer> m_server;
};

class HostMode : public ::testing::Test {
protected:
    // Pauses of 100 ms; the device's answers still have half a second, so that a device
    // thread slowed down by a loaded machine is not taken for one that does not answer.
    void SetUp() override { plat::set_time_scale(0.1); }
    // The scale outlives the fixture, so it is put back here; gtest runs TearDown after a failed
    // assertion in the test body as well.
    void TearDown() override { plat::set_time_scale(1); }

    // One switch as SendCommand makes it: the device opened for it, closed after.
    int Switch(CHIDScanner& scanner, int32_t code, int32_t silent = 0, int32_t permanent = 0) {
        auto request = std::make_unique<CommandRequest>();
        std::memset(request.get(), 0, sizeof(CommandRequest));
        request->nOpcode = DEVICE_SWITCH_HOST_MODE;
        request->nArgIntList[HOST_MODE_ARG_CODE] = code;
        request->nArgIntList[HOST_MODE_ARG_RESERVED] = 0;
        request->nArgIntList[HOST_MODE_ARG_SILENT] = silent;
        request->nArgIntList[HOST_MODE_ARG_PERMANENT] = permanent;
        // The return value is computed before use goes out of scope, so the device is still open
        // during the switch and GetDevHandle() is null again once Switch has returned. The result
        // of Open is not looked at: a device that does not open still goes through
        // SwitchScannerHostMode.
        DeviceUse use(scanner);
        use.Open(false);
        return scanner.SwitchScannerHostMode(*request, scanner.GetDevHandle());
    }
};

TEST_F(HostMode, CodeByCapabilityTable) {
    auto log = CaptureLog(spdlog::level::warn);
    HostModeDevice device("HOST1");
    CHIDScanner scanner(device.Path().c_str(), 0x1200, 0x05E0, "HOST1", nullptr);
    struct Mode {
        int32_t code;
        uint8_t bit;  // 0: no such mode
    };
    // 257 is 0x101, whose low byte is 1: a code cut down to a byte would pass as code 1, so it has
    // to be refused like 3, 0 and -1.
    const Mode modes[] = {{1, 0x01},  {2, 0x20}, {8, 0x10}, {9, 0x02}, {10, 0x02}, {11, 0x08},
                          {14, 0x04}, {3, 0},    {257, 0},  {0, 0},    {-1, 0}};
    // Every bit set in one byte and clear in another; the two top bits count for nothing.
    const uint8_t capabilities[] = {0x00, 0x3F, 0x15, 0x2A, 0xC0, 0xD5};
    for (uint8_t announced : capabilities) {
        for (const Mode& m : modes) {
            SCOPED_TRACE(testing::Message()
                         << "capabilities " << int(announced) << " code " << m.code);
            device.Answer(announced);
            // For 0x15, which is 0x10 + 0x04 + 0x01, codes 8, 14 and 1 are supported and the
            // others refused; 0xD5 adds just the two top bits and must give the same results.
            const bool supported = m.bit != 0 && (announced & m.bit) != 0;
            // The flags tell a low byte from a truth value: 0x101 must arrive as 0x01, but 0x200
            // as 0x00, where a test for non-zero would send 1.
            EXPECT_EQ(Switch(scanner, m.code, 0x101, 0x200),
                      supported ? TL_SUCCESS : TL_ERR_CMD_FAILED);
            // One query is made even for a code that no capability could allow, so the code is not
            // turned down before the device has been asked.
            EXPECT_EQ(device.Queries(), 1);
            // The low bytes of the flags; codes 9 and 10 give the same report.
            std::vector<Report> expected;
            if (supported) expected.push_back({0x00, 0x80, m.bit, 0x01, 0x00});
            EXPECT_EQ(device.Switches(), expected);
            EXPECT_EQ(scanner.GetDevHandle(), nullptr);
        }
    }
    EXPECT_TRUE(log->Lines().empty());  // nothing above info on these paths
}

TEST_F(HostMode, LinesOfASwitchAndOfARefusal) {
    auto log = CaptureLog(spdlog::level::info);
    HostModeDevice device("HOST2");
    CHIDScanner scanner(device.Path().c_str(), 0x1200, 0x05E0, "HOST2", nullptr);
    // 0x21 is 0x20 + 0x01, so of the six capability lines the first (table top) and the last
    // (hand-held) say supported.
    device.Answer(0x21);
    log->Clear();
    ASSERT_EQ(Switch(scanner, 1), TL_SUCCESS);
    std::vector<std::string> switchLines;
    // Filtering by function keeps lines logged by other methods, such as those for opening the
    // device, from shifting the indexes below.
    for (const Line& line : log->Lines())
        if (line.function == "CHIDScanner::SwitchScannerHostMode") switchLines.push_back(line.text);
    ASSERT_EQ(switchLines.size(), 11u);
    EXPECT_EQ(switchLines[0], "SwitchScannerHostMode:: HidD_GetFeature: SWITCH_HOST_TYPE starting");
    // The handle's value differs from run to run, so the 31 characters before it and the text
    // after it are compared separately.
    EXPECT_EQ(switchLines[1].substr(0, 31), "SwitchScannerHostMode:: Handle ");
    EXPECT_NE(switchLines[1].find(". HidD_GetFeature: Returns 1"), std::string::npos);
    EXPECT_EQ(switchLines[2],
              "SwitchScannerHostMode:: HidD_GetFeature: SWITCH_HOST_TYPE returns SUCCESS");
    const std::vector<std::string> capabilities(switchLines.begin() + 3, switchLines.begin() + 9);
    EXPECT_EQ(capabilities,
              (std::vector<std::string>{
                  "SwitchScannerHostMode:: HidD_GetFeature: IBM Table Top is supported",
                  "SwitchScannerHostMode:: HidD_GetFeature: USB OPOS is not supported",
                  "SwitchScannerHostMode:: HidD_GetFeature: RS232 over CDC is not supported",
                  "SwitchScannerHostMode:: HidD_GetFeature: SSI over CDC is not supported",
                  "SwitchScannerHostMode:: HidD_GetFeature: RSM over MERAK is not supported",
                  "SwitchScannerHostMode:: HidD_GetFeature: RSM over IBM Hand-held is supported"}));
    EXPECT_EQ(switchLines[9], "SwitchScannerHostMode:: WriteFeatureReport returns 1");
    EXPECT_EQ(switchLines[10], "SwitchScannerHostMode:: Returns 0");

    struct Refusal {
        int32_t code;
        const char* text;
    };
    const Refusal refusals[] = {
        {2,
         "SwitchScannerHostMode:: USB_TYPE_IBM_TABLE_TOP not supported. Returning "
         "TL_ERR_CMD_FAILED"},
        {8, "SwitchScannerHostMode:: USB_TYPE_OPOS not supported. Returning TL_ERR_CMD_FAILED"},
        {10, "SwitchScannerHostMode:: USB_TYPE_MERAK not supported. Returning TL_ERR_CMD_FAILED"},
        {11, "SwitchScannerHostMode:: USB_TYPE_CDC not supported. Returning TL_ERR_CMD_FAILED"},
        {14,
         "SwitchScannerHostMode:: USB_TYPE_SSI_OVER_CDC not supported. Returning "
         "TL_ERR_CMD_FAILED"},
        {3,
         "SwitchScannerHostMode:: Requested protocol not supported. Returning "
         "TL_ERR_CMD_FAILED"},
        {257,
         "SwitchScannerHostMode:: Requested protocol not supported. Returning "
         "TL_ERR_CMD_FAILED"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.code);
        // Code 2 needs bit 0x20, and 0x1F sets the five bits below it, so none of those may stand
        // in for it. For the other codes 0x01 is enough, and it also makes 257 fail on the whole
        // code, not on a missing bit.
        device.Answer(r.code == 2 ? 0x1F : 0x01);
        log->Clear();
        EXPECT_EQ(Switch(scanner, r.code), TL_ERR_CMD_FAILED);
        EXPECT_EQ(log->Count(r.text), 1u);
        // A refusal ends with its own line and skips the closing "Returns" line that follows a
        // write.
        EXPECT_EQ(log->Count("SwitchScannerHostMode:: Returns -4"), 0u);
        EXPECT_TRUE(device.Switches().empty());
    }
}

TEST_F(HostMode, QueriesRefusedOrUnansweredAndAWriteRefused) {
    auto log = CaptureLog(spdlog::level::info);
    HostModeDevice device("HOST3");
    CHIDScanner scanner(device.Path().c_str(), 0x1200, 0x05E0, "HOST3", nullptr);

    // Two refused queries, then an answer: the switch goes on.
    device.Answer(0x01, 2);
    EXPECT_EQ(Switch(scanner, 1), TL_SUCCESS);
    EXPECT_EQ(device.Queries(), 3);
    EXPECT_EQ(device.Switches().size(), 1u);

    // Three refused queries: time-out, nothing written, one error line.
    device.Answer(0x01, 3);
    log->Clear();
    // Three queries are the limit: two refusals were still made good above, a third ends the
    // switch before any report is written.
    EXPECT_EQ(Switch(scanner, 1), TL_ERR_TIMEOUT);
    EXPECT_EQ(device.Queries(), 3);
    EXPECT_TRUE(device.Switches().empty());
    const std::vector<Line> lines = log->Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         Line{spdlog::level::err, "CHIDScanner::SwitchScannerHostMode",
                              "SwitchScannerHostMode:: HidD_GetFeature Failed.Returning "
                              "TL_ERR_TIMEOUT."}),
              1);
    EXPECT_EQ(
        log->Count("SwitchScannerHostMode:: HidD_GetFeature: SWITCH_HOST_TYPE returns SUCCESS"),
        0u);

    // The device refuses the switch report.
    device.Answer(0x01, 0, false);
    log->Clear();
    // A refused write has a result of its own, distinct from the time-out of the queries and from
    // an unsupported mode.
    EXPECT_EQ(Switch(scanner, 1), TL_ERR_BAD_ARG);
    EXPECT_EQ(log->Count("SwitchScannerHostMode:: WriteFeatureReport returns 0"), 1u);
    EXPECT_EQ(log->Count("SwitchScannerHostMode:: Returns -3"), 1u);

    // A scanner whose device does not open: its queries fail.
    CHIDScanner gone("\\\\?\\hid#vid_05e0&pid_1200#gone#{4d1e55b2-f16f-11cf-88cb-001111000030}",
                     0x1200, 0x05E0, "GONE", nullptr);
    // Nothing serves this path, so the switch runs without an open device and ends in the same
    // time-out as three refused queries.
    EXPECT_EQ(Switch(gone, 1), TL_ERR_TIMEOUT);
    EXPECT_EQ(gone.GetDevHandle(), nullptr);
}

TEST_F(HostMode, LoggerAboveInfoChangesNoResult) {
    auto log = CaptureLog(spdlog::level::err);
    HostModeDevice device("HOST4");
    CHIDScanner scanner(device.Path().c_str(), 0x1200, 0x05E0, "HOST4", nullptr);
    device.Answer(0x01);
    EXPECT_EQ(Switch(scanner, 1), TL_SUCCESS);
    EXPECT_EQ(Switch(scanner, 2), TL_ERR_CMD_FAILED);
    // Neither the success nor the unsupported mode logs at error level; of the cases tested here,
    // the time-out is the one that does.
    EXPECT_TRUE(log->Lines().empty());
}

}  // namespace
