// The Open export: a scanner on a serial port served by a simulated scanner, opened,
// listed and reached by its port handle; the modes that open nothing; the port closed
// once by the Close export.
#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

#include "CascadeTree.h"
#include "CloseExport.h"
#include "HalyardCascades.h"
#include "HalyardGlobals.h"
#include "HalyardTestSupport.h"
#include "PlugInInit.h"
#include "SerialPort.h"
#include "host_types.h"
#include "platform/comm.h"
#include "platform/io.h"
#include "plugin_exports.h"
#include "ssisim/LinkedScanner.h"
#include "transport_results.h"

namespace halyardtest {
namespace {

constexpr int kPort = 7;

SerialPortConfig Config(uint32_t mode, int32_t baud = -1, uint8_t flow = 0) {
    SerialPortConfig c{};
    c.mode = mode;
    c.port = kPort;
    c.baudRate = baud;
    c.flowControl = flow;
    return c;
}

// The line settings of an open port.
DCB LineSettings(uint64_t handle) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    EXPECT_TRUE(GetCommState(reinterpret_cast<HANDLE>(handle), &dcb));
    return dcb;
}

bool PortIsFree() {
    HANDLE h = CreateFileA("COM7", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

class Serial : public ::testing::Test {
protected:
    void SetUp() override {
        live_before_ = vxtest::Live();
        gDWRegSSIWriteTimeout = 5000;
        plat::set_time_scale(0.01);  // the open's pauses
    }
    void TearDown() override {
        plat::set_time_scale(1.0);
        window_.Release();
        EXPECT_EQ(vxtest::Live(), live_before_);
    }
    ServiceWindowRecorder window_;
    LogCapture log_;
    ssisim::SerialScanner scanner_{kPort, {"S2345678901", "SSI-RS-9"}, {}};
    vxtest::LiveCounts live_before_{};
};

TEST_F(Serial, ModesThatOpenNoScanner) {
    uint64_t handle = 0x77;
    SerialPortConfig mode0 = Config(0);
    EXPECT_EQ(Open(&mode0, &handle), TL_ERR_DEVICE_REMOVED);
    EXPECT_EQ(handle, 0x77u);
    EXPECT_FALSE(log_.Contains("Open:Call Create file Attempt 1"));
    // Mode 1: the port is set up, then closed again (a fresh open finds it free).
    SerialPortConfig mode1 = Config(1, 19200, 2);
    EXPECT_EQ(Open(&mode1, &handle), TL_ERR_DEVICE_REMOVED);
    EXPECT_EQ(handle, 0x77u);
    EXPECT_TRUE(PortIsFree());
    EXPECT_TRUE(gScannerList.Snapshot().empty());
    // A port nobody serves: three attempts, then -5.
    SerialPortConfig other = Config(2);
    other.port = 42;
    EXPECT_EQ(Open(&other, &handle), TL_ERR_DEVICE_REMOVED);
    EXPECT_TRUE(log_.Contains("Open:Call Create file Attempt 3"));
}

TEST_F(Serial, ScannerOnThePortIsListedAndAnswers) {
    uint64_t handle = 0;
    SerialPortConfig config = Config(2, 9600, 2);
    ASSERT_EQ(Open(&config, &handle), 0);
    ASSERT_NE(handle, 0u);
    CSSIScanner* scanner = gScannerList.Find(handle);
    ASSERT_NE(scanner, nullptr);
    EXPECT_EQ(scanner->m_DevInfo.hDevice, handle);
    EXPECT_EQ(scanner->m_DevInfo.nComPort, kPort);
    EXPECT_EQ(scanner->m_DevInfo.nBaudRate, 9600);
    EXPECT_EQ(scanner->m_DevInfo.byDevType, DEVTYPE_RS232);
    EXPECT_EQ(scanner->m_DevInfo.SerialNumber[0], '\0');
    // Mode 2's column of line settings: XON/XOFF characters set, but not switched on.
    DCB dcb = LineSettings(handle);
    EXPECT_EQ(dcb.BaudRate, 9600u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.fBinary, 1u);
    EXPECT_EQ(dcb.fOutxCtsFlow, 1u);
    EXPECT_EQ(dcb.fNull, 0u);
    EXPECT_EQ(dcb.fOutX, 0u);
    EXPECT_EQ(dcb.XonChar, 0x11);
    EXPECT_EQ(dcb.XoffChar, 0x13);
    EXPECT_EQ(dcb.XonLim, 100);
    EXPECT_EQ(dcb.XoffLim, 100);
    // The port is the scanner's: nobody else opens it.
    EXPECT_EQ(CreateFileA("COM7", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED, nullptr),
              INVALID_HANDLE_VALUE);

    // A management exchange and an SSI command over the port.
    {
        OneAttributeGet get(533);
        ASSERT_EQ(SendCommand_Device(handle, &get.request, &get.reply), 0);
        ASSERT_EQ(get.item.vValue.vt, VT_BSTR);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(get.item.vValue.bstrVal)),
                  u"SSI-RS-9");
    }
    EXPECT_EQ(DeviceEnable(handle, true), 0);

    // Closed by its handle: out of the list, the port free again.
    EXPECT_EQ(Close(handle), 0);
    EXPECT_EQ(gScannerList.Find(handle), nullptr);
    EXPECT_TRUE(PortIsFree());

    // Mode 3: the other column, XON/XOFF on.
    SerialPortConfig mode3 = Config(3, -1, 2);
    ASSERT_EQ(Open(&mode3, &handle), 0);
    dcb = LineSettings(handle);
    EXPECT_EQ(dcb.fNull, 1u);
    EXPECT_EQ(dcb.fOutX, 1u);
    EXPECT_EQ(dcb.fInX, 1u);
    EXPECT_EQ(Close(handle), 0);
}

// Init reports and prepares a scanner that the Open export listed before it: its record
// in the service's array carries what the scanner answers, its own record becomes a copy,
// and it is prepared as a connected scanner is (scanning, a tunnel left open, events).
TEST_F(Serial, InitReportsAScannerOpenedBeforeIt) {
    struct Case {
        const char* name;
        uint8_t scanningDisabled;
        int32_t unsolicitedEvents;
        bool noManagementData;
    };
    const Case cases[] = {
        {"scanning on, no events", 0, 0, false},
        {"scanning off at service start, events", 1, 1, false},
        {"no management data", 0, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        gbSSDevDisable = c.scanningDisabled;
        gnUnsolicitedEvents = c.unsolicitedEvents;
        uint64_t handle = 0;
        SerialPortConfig config = Config(2, 9600, 2);
        ASSERT_EQ(Open(&config, &handle), 0);
        ASSERT_TRUE(scanner_.WithScanner([&](ssisim::SsiScanner& s) {
            // A cradle whose link was left two tunnels deep by an earlier host.
            s.WithEngine([&](sim::ibm::ManagementEngine& e) {
                sim::ibm::Identity outer{"C-1", "CR-1"}, inner{"C-2", "CR-1"};
                outer.deviceClass = inner.deviceClass = sim::ibm::kClassCradle;
                auto cradle = std::make_shared<sim::ibm::Node>(outer);
                cradle->slots[0] = std::make_shared<sim::ibm::Node>(inner);
                e.Root()->attributes[20007] =
                    sim::ibm::Value::Text(sim::ibm::kClassCradle, sim::ibm::kRead);
                e.Root()->hops = 8;
                e.Root()->slots[0] = cradle;
            });
        }));
        const ManagementExchange exchange = DeviceExchange(handle);
        uint8_t depth = 0;
        uint8_t levels[CONTEXT_LEVELS_SIZE] = {1};
        CommandResponse reply{};
        ASSERT_EQ(cascade::SetupTunnel(exchange, 1, &depth, levels, &reply), 0);
        ASSERT_EQ(cascade::SetupTunnel(exchange, 1, &depth, levels, &reply), 0);
        ASSERT_EQ(depth, 2);
        std::size_t sent = 0;
        scanner_.WithScanner([&](ssisim::SsiScanner& s) {
            sent = s.Received().size();
            if (c.noManagementData) s.WithEngine([](auto& e) { e.errorReplies = true; });
        });

        PnPDeviceInfo records[2]{};
        uint64_t count = 0;
        ASSERT_EQ(Init(window_.hwnd(), records, &count, nullptr, 0, 0), 0);
        ASSERT_EQ(count, 1u);
        EXPECT_TRUE(log.Contains("Number of scanners detected = 1"));
        const PnPDeviceInfo& r = records[0];
        EXPECT_EQ(r.hDevice, handle);
        EXPECT_EQ(r.nComPort, kPort);
        EXPECT_EQ(r.nBaudRate, 9600);
        EXPECT_EQ(r.byDevType, DEVTYPE_RS232);
        CSSIScanner* scanner = gScannerList.Find(handle);
        ASSERT_NE(scanner, nullptr);
        if (c.noManagementData) {
            // Nothing read shows as nothing, to the last byte of each field.
            for (const auto& field : {std::string_view(r.SerialNumber, sizeof r.SerialNumber),
                                      std::string_view(r.ModelNumber, sizeof r.ModelNumber),
                                      std::string_view(r.DoM, sizeof r.DoM),
                                      std::string_view(r.Firmware, sizeof r.Firmware)})
                EXPECT_EQ(field.find_first_not_of('\0'), std::string_view::npos);
            EXPECT_EQ(r.bRSMDataUnavailable, 1);
            EXPECT_EQ(r.nScannerType, SCANNER_TYPES_SSI_BT);
            EXPECT_EQ(r.byRSMVersion, RSM_VERSION_NONE);
            EXPECT_EQ(r.bHasCascadedDevices, 0);
            EXPECT_FALSE(log.Contains("Starting Topology change thread"));
        } else {
            EXPECT_STREQ(r.SerialNumber, "S2345678901");
            EXPECT_STREQ(r.ModelNumber, "SSI-RS-9");
            EXPECT_EQ(r.bRSMDataUnavailable, 0);
            EXPECT_TRUE(log.Contains("RSM data Populated  Model = SSI-RS-9 S/N = S2345678901"));
            // Its cascade, read through the tunnels once the old ones went.
            ASSERT_EQ(r.bHasCascadedDevices, 1);
            EXPECT_STREQ(r.pCascadedDevices[0].SerialNumber, "C-1");
            std::lock_guard lock(scanner->m_crsCascadedDevices);
            EXPECT_STREQ(scanner->m_DevInfo.SerialNumber, "S2345678901");
            ASSERT_EQ(scanner->m_DevInfo.bHasCascadedDevices, 1);
            EXPECT_NE(scanner->m_DevInfo.pCascadedDevices, r.pCascadedDevices);
            EXPECT_STREQ(scanner->m_DevInfo.pCascadedDevices[0].SerialNumber, "C-1");
        }
        // A scanner that answers with MGMT_ERROR leaves its context address open: its
        // event set-up stands, but without management data it gets no topology thread.
        EXPECT_EQ(scanner->m_bTopologyEventsEnabled.load(), c.unsolicitedEvents == 1);
        if (!c.noManagementData) {
            EXPECT_EQ(log.Contains("Device is supporting unsolicited events. Starting Topology "
                                   "change thread.."),
                      c.unsolicitedEvents == 1);
        }
        EXPECT_EQ(WaitForSingleObject(scanner->m_bIsTunneledForCommand, 0), WAIT_OBJECT_0);
        scanner_.WithScanner([&](ssisim::SsiScanner& s) {
            // Scanning switched as configured for the service's start; no tunnel left.
            const auto packets = s.Received();
            bool enable = false, disable = false;
            for (std::size_t i = sent; i < packets.size(); ++i) {
                enable = enable || (packets[i].size() > 1 && packets[i][1] == 0xE9);
                disable = disable || (packets[i].size() > 1 && packets[i][1] == 0xEA);
            }
            EXPECT_EQ(enable, c.scanningDisabled == 0);
            EXPECT_EQ(disable, c.scanningDisabled != 0);
            s.WithEngine([&](auto& e) {
                // A scanner that answers no management request keeps its tunnel.
                if (!c.noManagementData) {
                    EXPECT_EQ(e.Context(), ssisim::Bytes{1});
                }
                e.errorReplies = false;
            });
        });
        ClearCascadedDevices(&records[0]);
        ShutdownPlugIn();
        EXPECT_TRUE(PortIsFree());
    }
    gbSSDevDisable = 0;
    gnUnsolicitedEvents = 0;
}

}  // namespace
}  // namespace halyardtest
