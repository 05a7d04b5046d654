// The Open export: a scanner on a serial port served by a simulated scanner, opened,
// listed and reached by its port handle; the modes that open nothing; the port closed
// once by the Close export.
#include <gtest/gtest.h>

#include <cstring>

#include "CloseExport.h"
#include "HalyardGlobals.h"
#include "HalyardTestSupport.h"
#include "SerialPort.h"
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
    EXPECT_EQ(dcb.XoffLim, 100);
    // The port is the scanner's: nobody else opens it.
    EXPECT_EQ(CreateFileA("COM7", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED, nullptr),
              INVALID_HANDLE_VALUE);

    // A management exchange and an SSI command over the port.
    int16_t number = 533;
    AttributeEntry item{};
    RMDRequest get{};
    get.nCommand = ATTR_GET;
    get.wLength = 6;
    get.wCount = 1;
    get.pData = &number;
    CommandResponse reply{};
    reply.SetListPointer(&item);
    reply.SetListCount(1);
    ASSERT_EQ(SendCommand_Device(handle, &get, &reply), 0);
    ASSERT_EQ(item.vValue.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(item.vValue.bstrVal)), u"SSI-RS-9");
    VariantClear(&item.vValue);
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

}  // namespace
}  // namespace halyardtest
