// The scanner object's life: construction and destruction, open against a simulated
// scanner (the start-up exchange and the packet sizes), close, and the reader thread.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "HalyardGlobals.h"
#include "HalyardTestSupport.h"

namespace halyardtest {
namespace {

using Lifecycle = ScannerTest;

TEST_F(Lifecycle, ConstructionWithoutNameOrHandle) {
    CSSIScanner s(nullptr, 0);
    EXPECT_EQ(s.GetDevicePath(), "");
    EXPECT_FALSE(s.IsDeviceOpen());
    EXPECT_EQ(s.m_hDevHandle, nullptr);
    EXPECT_STREQ(s.m_DevInfo.SerialNumber, "serial");
    EXPECT_STREQ(s.m_DevInfo.ModelNumber, "model");
    EXPECT_EQ(s.m_DevInfo.byInterface, 2);
    EXPECT_EQ(s.GetRespPacketSize(), 257);
    EXPECT_EQ(s.GetReqPacketSize(), 240);
    EXPECT_EQ(s.Open(), -1);  // no connection
    EXPECT_EQ(s.m_hReadThrdHdl, nullptr);
    EXPECT_FALSE(log_.Contains("Starting Reader threads.."));
    EXPECT_TRUE(log_.Contains("Creating Scanner Object for Device "));
}

TEST_F(Lifecycle, DestructionFreesWhatTheScannerOwns) {
    std::size_t helpersAlive = 0;
    {
        CSSIScanner& s = Scanner();
        // A cascade two levels deep.
        auto* level1 =
            static_cast<PnPDeviceInfo*>(std::calloc(CASCADE_SLOTS, sizeof(PnPDeviceInfo)));
        auto* level2 =
            static_cast<PnPDeviceInfo*>(std::calloc(CASCADE_SLOTS, sizeof(PnPDeviceInfo)));
        level1[3].pCascadedDevices = level2;
        level1[3].bHasCascadedDevices = 1;
        level2[0].bHasCascadedDevices = 1;  // set, but without an array: nothing to free
        s.m_DevInfo.pCascadedDevices = level1;
        s.m_DevInfo.bHasCascadedDevices = 1;
        s.m_lstTopologyEvents.push_back(RSM2TopologyEvent{});
        // A helper that counts its own end.
        struct Counted : crypto::CryptoHelper {
            explicit Counted(std::size_t* alive)
                : CryptoHelper(Seal::kEncryptThenMac), alive_(alive) {
                ++*alive_;
            }
            ~Counted() override { --*alive_; }
            std::size_t* alive_;
        };
        s.m_pCryptoHelper = std::make_unique<Counted>(&helpersAlive);
        EXPECT_EQ(helpersAlive, 1u);
        StartSim();
        ASSERT_EQ(s.Open(), 0);
        scanner_.reset();
    }
    EXPECT_EQ(helpersAlive, 0u);
    EXPECT_TRUE(sim_->WaitForHostClose(kBound));
    const std::string text = log_.Text();
    const char* order[] = {"Calling HID Scanner Destructor",
                           "CSSIScanner::Close: Stopping Reader Thread",
                           "-- Closing m_hReadThrdHdl",
                           "-- Closing m_hDevAccessMutex",
                           "-- Closing m_hDIORespEvent",
                           "~CHIDScanner: Accessing cascaded device structure completed",
                           "-- Closing m_hExitReadThread",
                           "Closing Bluetooth Socket"};
    std::size_t at = 0;
    for (const char* line : order) {
        const std::size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line;
        at = found;
    }
}

// ---- Open -------------------------------------------------------------------------------

// A handle of the four whose close is checked that is missing (never made) is logged
// with the error of its close; the others close without a word.
TEST_F(Lifecycle, DestructionLogsTheCloseThatFailed) {
    const char* const lines[] = {
        "~CHIDScanner: Unable to close m_hTopologyChangedEvent. GetLastError = ",
        "~CHIDScanner: Unable to close m_hTopologyThreadExitEvent. GetLastError = ",
        "~CHIDScanner: Unable to close m_hDevRemoved. GetLastError = ",
        "~CHIDScanner: Unable to close m_bIsTunneledForCommand. GetLastError = ",
    };
    { CSSIScanner whole(nullptr, 0); }
    for (const char* line : lines) EXPECT_FALSE(log_.Contains(line)) << line;
    {
        CSSIScanner s(nullptr, 0);
        CloseHandle(s.m_hDevRemoved);
        s.m_hDevRemoved = nullptr;
        CloseHandle(s.m_bIsTunneledForCommand);
        s.m_bIsTunneledForCommand = nullptr;
    }
    const std::string invalid = std::to_string(ERROR_INVALID_HANDLE);
    EXPECT_FALSE(log_.Contains(lines[0]));
    EXPECT_FALSE(log_.Contains(lines[1]));
    EXPECT_EQ(log_.LevelOf(lines[2] + invalid), spdlog::level::debug);
    EXPECT_EQ(log_.LevelOf(lines[3] + invalid), spdlog::level::debug);
    // In the order of the destruction.
    const std::string text = log_.Text();
    EXPECT_LT(text.find("-- Closing m_hNoSignalEvent"), text.find(lines[2]));
    EXPECT_LT(text.find(lines[2]), text.find(lines[3]));
}

TEST_F(Lifecycle, OpenSendsStartUpPacketThenAgreesPacketSizes) {
    ssisim::SsiScanner& sim = StartSim();
    sim.SetPacketSizes(0x04B0, 0x04B0);
    CSSIScanner& s = Scanner();
    ASSERT_EQ(s.Open(), 0);
    const auto sent = sim.Received();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(Hex(sent[0]), "07 C6 04 08 FF EE 01 FD 39");
    EXPECT_EQ(Hex(sent[1]), "0A 80 04 00 00 06 20 00 04 B0 FE 98");
    EXPECT_EQ(s.GetRespPacketSize(), 1200);
    EXPECT_EQ(s.GetReqPacketSize(), 251);  // one SSI packet carries no more
    EXPECT_TRUE(log_.Contains("CScanner::StartReaderThread Starting Reader threads.."));
    EXPECT_TRUE(log_.Contains("CScanner::StartReaderThread All threads started successfully"));
    // A second Open changes nothing and sends nothing.
    EXPECT_EQ(s.Open(), -6);
    EXPECT_FALSE(sim.WaitForPackets(3, 50ms));
    EXPECT_EQ(sim.BadFrames(), 0u);
}

TEST_F(Lifecycle, PacketSizeReplies) {
    struct Case {
        const char* name;
        uint16_t request;
        uint16_t response;
        uint8_t status;
        int result;
        int32_t respSize;
        int32_t reqSize;
    };
    const Case cases[] = {
        {"240 offered: the response size stays", 0x00F0, 0x00F0, 0, 0, 257, 240},
        {"241", 0x0000, 0x00F1, 0, 0, 241, 240},
        {"request size 256 is capped", 0x0100, 0x0101, 0, 0, 257, 251},
        {"status 1", 0x04B0, 0x04B0, 1, -1, 257, 240},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDownPair();
        SetUpPair();
        ssisim::SsiScanner& sim = StartSim();
        sim.SetPacketSizes(c.request, c.response, c.status);
        sim.SetCommandAnswer(ssisim::SsiScanner::Answer::kNak);  // refused: no effect on Open
        EXPECT_EQ(Scanner().Open(), c.result);
        EXPECT_EQ(Scanner().GetRespPacketSize(), c.respSize);
        EXPECT_EQ(Scanner().GetReqPacketSize(), c.reqSize);
    }
}

TEST_F(Lifecycle, ShortPacketSizeReplyIsNoAnswer) {
    CSSIScanner& s = Scanner();
    auto opened = std::async(std::launch::async, [&] { return s.Open(); });
    ASSERT_EQ(Hex(Drain(9)), "07 C6 04 08 FF EE 01 FD 39");
    Bytes ack = ssisim::Frame(0xD0, 0, 0, {});
    ASSERT_EQ(::write(peer_, ack.data(), ack.size()), static_cast<ssize_t>(ack.size()));
    ASSERT_EQ(Drain(12).size(), 12u);
    const Bytes reply = ssisim::Frame(0x80, 0, 0, {0x00, 0x06, 0x20, 0x00, 0x04, 0xB0});
    ASSERT_EQ(::write(peer_, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
    EXPECT_EQ(opened.get(), -1);
    EXPECT_EQ(s.GetRespPacketSize(), 257);
    EXPECT_EQ(s.GetReqPacketSize(), 240);
}

// Open takes the packet sizes on its own thread while the reader runs, and the reader reads
// them for every write it makes. The packet it then acknowledges is sent by a thread that
// learns of the end of Open through a relaxed flag: nothing orders the two threads but the
// sizes themselves.
TEST_F(Lifecycle, TheReaderWritesWithThePacketSizesOpenTook) {
    const Bytes acknowledged = ssisim::Frame(0x72, 0, 0, {});
    std::atomic<bool> opened{false};
    std::atomic<ssize_t> sent{-1};
    std::thread sender([&] {
        while (!opened.load(std::memory_order_relaxed)) std::this_thread::yield();
        sent = ::write(peer_, acknowledged.data(), acknowledged.size());
    });
    CSSIScanner& s = Scanner();
    auto open = std::async(std::launch::async, [&] { return s.Open(); });
    EXPECT_EQ(Hex(Drain(9)), "07 C6 04 08 FF EE 01 FD 39");
    const Bytes ack = ssisim::Frame(0xD0, 0, 0, {});
    EXPECT_EQ(::write(peer_, ack.data(), ack.size()), static_cast<ssize_t>(ack.size()));
    EXPECT_EQ(Drain(12).size(), 12u);
    const Bytes reply = ssisim::Frame(0x80, 0, 0, {0x00, 0x08, 0x20, 0x00, 0x04, 0xB0, 0x04, 0xB0});
    EXPECT_EQ(::write(peer_, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
    EXPECT_EQ(open.get(), 0);
    opened.store(true, std::memory_order_relaxed);
    EXPECT_EQ(Hex(Drain(6)), Hex(ssisim::Frame(0xD0, 0x04, 0, {})));
    sender.join();
    EXPECT_EQ(sent.load(), static_cast<ssize_t>(acknowledged.size()));
    EXPECT_EQ(s.GetRespPacketSize(), 1200);
    EXPECT_EQ(s.GetReqPacketSize(), 251);
}

TEST_F(Lifecycle, ScannerThatNeverAnswersFailsOpenAfterTheWaits) {
    plat::set_time_scale(0.01);
    CSSIScanner& s = Scanner();
    EXPECT_EQ(s.Open(), -1);
    EXPECT_EQ(Hex(Drain(21)), "07 C6 04 08 FF EE 01 FD 39 0A 80 04 00 00 06 20 00 04 B0 FE 98");
    EXPECT_NE(s.m_hReadThrdHdl, nullptr);  // the reader still runs; Close stops it
    EXPECT_TRUE(log_.Contains("Get DIO RESPONSE TIMED OUT!!! .... "));
    EXPECT_EQ(s.Close(), 0);
}

// ---- Close and the reader -----------------------------------------------------------------

TEST_F(Lifecycle, CloseStopsTheReaderWhichReportsItsEnd) {
    CSSIScanner& s = Scanner();
    s.m_hPlugInWnd = window_.plugInWindow();
    EXPECT_EQ(s.Close(), -1);  // never started
    EXPECT_FALSE(log_.Contains("-- Closing m_hReadThrdHdl"));
    ssisim::SsiScanner& sim = StartSim();
    ASSERT_EQ(s.Open(), 0);
    EXPECT_EQ(s.Close(), 0);
    EXPECT_EQ(s.m_hReadThrdHdl, nullptr);
    EXPECT_EQ(s.m_dwReadThreadId, 0u);
    EXPECT_TRUE(log_.Contains("ThreadExit event signaled. Exiting from reader Thread"));
    ASSERT_TRUE(window_.WaitFor(WM_BT_DEVICE_DETACHED, 1));
    EXPECT_EQ(window_.Of(WM_BT_DEVICE_DETACHED)[0].wParam,
              static_cast<WPARAM>(s.DeviceHandleValue()));
    EXPECT_EQ(s.Close(), -1);  // a second time: nothing to stop
    // The connection stays open after Close.
    EXPECT_NE(s.m_hDevHandle, nullptr);
    EXPECT_TRUE(s.SendTransferDone());
    EXPECT_TRUE(sim.WaitForOpcode(0x96, kBound).has_value());
}

TEST_F(Lifecycle, LostConnectionEndsTheReader) {
    CSSIScanner& s = Scanner();
    s.m_hPlugInWnd = window_.plugInWindow();
    ssisim::SsiScanner& sim = StartSim();
    ASSERT_EQ(s.Open(), 0);
    sim.Disconnect();
    ASSERT_TRUE(window_.WaitFor(WM_BT_DEVICE_DETACHED, 1));
    EXPECT_TRUE(
        log_.Contains("Wait function returned with zero bytes. Possibly scanner got "
                      "disconnected. Exiting reader thread"));
    EXPECT_EQ(s.Close(), 0);  // the reader had ended already
}

// Once the reader has ended (here the scanner stopped sending; the host may still write),
// every exchange fails at once, not only the one under way.
TEST_F(Lifecycle, AfterTheReaderEndsEveryExchangeFailsAtOnce) {
    CSSIScanner& s = Scanner();
    s.m_RMDProtocol.Bind(&s);
    ASSERT_EQ(s.StartSocketReaderThread(), 0);
    ::shutdown(peer_, SHUT_WR);
    ASSERT_TRUE(log_.WaitFor("Possibly scanner got disconnected", 1));
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto exchange = std::async(std::launch::async, [&s] { return s.RefreshPacketSize(); });
        // Well inside the reply's time-out of 10 s.
        ASSERT_EQ(exchange.wait_for(std::chrono::milliseconds(DIO_RESPONSE_TIMEOUT / 2)),
                  std::future_status::ready);
        EXPECT_FALSE(exchange.get());
    }
    EXPECT_GE(Drain(1).size(), 3u);  // each was written
}

TEST_F(Lifecycle, DeletedWhileTheReaderRuns) {
    CSSIScanner& s = Scanner();
    ssisim::SsiScanner& sim = StartSim();
    ASSERT_EQ(s.Open(), 0);
    s.SetDeviceReady();
    sim.SendDecode(0x03, ssisim::SsiScanner::BarcodeItem("LAST"));
    ASSERT_TRUE(window_.WaitFor(WM_DECODE, 1));
    scanner_.reset();
    EXPECT_TRUE(sim.WaitForHostClose(kBound));
}

}  // namespace
}  // namespace halyardtest
