// Dispatch of received packets: management data collected into whole packets and
// handed to the waiting exchange, acknowledgements, the packets the host answers, and
// the copies kept for the threads that wait for them.
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "HalyardGlobals.h"
#include "HalyardTestSupport.h"

namespace halyardtest {
namespace {

const Bytes kAck = {0x04, 0xD0, 0x04, 0x00, 0xFF, 0x28};

Bytes Rmd(uint8_t status, const Bytes& data) {
    return ssisim::Frame(0x80, 0x00, status, data);
}

Bytes ResponseRing(CSSIScanner& s) {
    Bytes out(s.m_cbDIORespBuff.get_countUsed());
    s.m_cbDIORespBuff.Peek(out.data(), static_cast<uint32_t>(out.size()));
    return out;
}

bool Signalled(HANDLE event) {
    return WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

using Dispatch = ScannerTest;

TEST_F(Dispatch, ManagementFragmentsBecomeOneResponse) {
    const Bytes reply = {0x00, 0x0A, 0x02, 0x00, 0x02, 0x16, 0x42, 0x00, 0x01, 0x02};
    struct Case {
        const char* name;
        std::vector<Bytes> packets;
        Bytes delivered;  // empty: nothing delivered
    };
    Bytes badMiddle = Rmd(0x02, Bytes(reply.begin() + 4, reply.begin() + 7));
    badMiddle.back() ^= 1;
    const Case cases[] = {
        {"three fragments",
         {Rmd(0x02, Bytes(reply.begin(), reply.begin() + 4)),
          Rmd(0x02, Bytes(reply.begin() + 4, reply.begin() + 7)),
          Rmd(0x00, Bytes(reply.begin() + 7, reply.end()))},
         reply},
        {"one packet", {Rmd(0x00, reply)}, reply},
        {"response opcode 30 with status 01",
         {Rmd(0, {0x00, 0x05, 0x30, 0x01, 0x07})},
         {0x00, 0x05, 0x30, 0x01, 0x07}},
        // A lost fragment leaves the management packet incomplete: none of it goes on.
        {"bad checksum in the middle",
         {Rmd(0x02, Bytes(reply.begin(), reply.begin() + 4)), badMiddle,
          Rmd(0x00, Bytes(reply.begin() + 7, reply.end()))},
         {}},
        {"length field larger than the packet", {Rmd(0, {0x00, 0x0C, 0x02, 0x00, 0x01})}, {}},
        {"trailing bytes beyond the length field",
         {Rmd(0, {0x00, 0x05, 0x02, 0x00, 0x01, 0xEE})},
         {0x00, 0x05, 0x02, 0x00, 0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSSIScanner& s = Scanner();
        s.FlushDIO();
        for (const Bytes& p : c.packets) Receive(p);
        EXPECT_EQ(ResponseRing(s), c.delivered);
        EXPECT_EQ(Signalled(s.m_hDIORespEvent), !c.delivered.empty());
        EXPECT_EQ(s.m_cbMgmtFragBuff.get_countUsed(), 0u);
        EXPECT_TRUE(Drain().empty());
    }
    EXPECT_TRUE(log_.Contains("Checksum of the packet at the head does not match"));
}

// A management packet handed on with a bad checksum (as the scan never does) throws away
// what was collected of its management packet.
TEST_F(Dispatch, BadChecksumDiscardsTheCollection) {
    CSSIScanner& s = Scanner();
    const Bytes first = Rmd(0x02, {0x00, 0x06, 0x02});
    s.ProcessData(first.data(), static_cast<uint32_t>(first.size()));
    EXPECT_EQ(s.m_cbMgmtFragBuff.get_countUsed(), 3u);
    Bytes bad = Rmd(0x00, {0x00, 0x01, 0x02});
    bad.back() ^= 1;
    s.ProcessData(bad.data(), static_cast<uint32_t>(bad.size()));
    EXPECT_EQ(s.m_cbMgmtFragBuff.get_countUsed(), 0u);
    EXPECT_FALSE(Signalled(s.m_hDIORespEvent));
    EXPECT_TRUE(log_.Contains("FATAL ERROR... CHECKSUM VALIDATION FAILED.. DROPING PACKET..."));
}

TEST_F(Dispatch, ManagementPacketBeyondTheRingIsDropped) {
    CSSIScanner& s = Scanner();
    Bytes fragment(240, 0x11);
    for (int i = 0; i < 5; ++i) Receive(Rmd(0x02, fragment));  // 1200 bytes
    Receive(Rmd(0x00, {0x01}));
    EXPECT_EQ(s.m_cbMgmtFragBuff.get_countUsed(), 0u);
    EXPECT_EQ(s.m_cbDIORespBuff.get_countUsed(), 0u);
    EXPECT_FALSE(Signalled(s.m_hDIORespEvent));
    EXPECT_TRUE(log_.Contains("Management packet longer than 1200 bytes. Dropped"));
}

TEST_F(Dispatch, EventsGoToTheEventHandlerAndWakeNoCommand) {
    CSSIScanner& s = Scanner();
    // A heart beat from the scanner itself.
    Receive(Rmd(0, {0x00, 0x10, 0x30, 0x00, 0, 0, 0, 0, 0x01, 0, 0, '1', 0, 0x00, 0x03, 0}));
    EXPECT_FALSE(Signalled(s.m_hDIORespEvent));
    EXPECT_EQ(s.m_cbDIORespBuff.get_countUsed(), 0u);
    EXPECT_EQ(s.m_cbMgmtEventBuff.get_countUsed(), 0u);
    EXPECT_TRUE(log_.Contains("CSSIScanner::ProcessRSMEvent Received a RSM Event"));
    EXPECT_TRUE(log_.Contains("Received event RMD_EVENT_TAG_HEART_BEAT"));
}

TEST_F(Dispatch, PacketsTheHostAnswers) {
    struct Case {
        const char* name;
        Bytes packet;
        Bytes answer;
    };
    const Case cases[] = {
        {"video data", ssisim::Frame(0xB4, 0, 0, {1, 2, 3}), kAck},
        {"image mode change", ssisim::Frame(0xF7, 0, 0, {1}), kAck},
        {"opcode 72", ssisim::Frame(0x72, 0, 0, {}), kAck},
        {"parameter barcode",
         ssisim::Frame(0x93, 0, 0, {'X'}),
         {0x05, 0xE6, 0x04, 0x00, 0x00, 0xFF, 0x11}},
        {"session request", ssisim::Frame(0x70, 0, 0, {}), {0x03, 0x71, 0x00, 0xFF, 0x8C}},
        {"unknown opcode", ssisim::Frame(0x55, 0, 0, {9}), {}},
        {"scanner's ACK", ssisim::Frame(0xD0, 0, 0, {}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Receive(c.packet);
        EXPECT_EQ(Hex(Drain(c.answer.size(), c.answer.empty() ? 50ms : 2s)), Hex(c.answer));
    }
}

TEST_F(Dispatch, AcknowledgementsAreKeptForTheWaitingSender) {
    CSSIScanner& s = Scanner();
    Receive(ssisim::Frame(0xD1, 0, 0, {0x01}));
    EXPECT_TRUE(Signalled(s.m_hDIOAckNackEvent));
    EXPECT_EQ(Bytes(s.m_LastAckNak, s.m_LastAckNak + 6), (Bytes{0x05, 0xD1, 0, 0, 0x01, 0xFF}));
    Receive(ssisim::Frame(0xD0, 0, 0, {}));
    EXPECT_TRUE(Signalled(s.m_hDIOAckNackEvent));
    EXPECT_EQ(Bytes(s.m_LastAckNak, s.m_LastAckNak + 6), (Bytes{0x04, 0xD0, 0, 0, 0xFF, 0}));
    EXPECT_FALSE(Signalled(s.m_hDIOAckNackEvent));  // auto-reset: one wake for one answer
}

TEST_F(Dispatch, ScannerInitAndBulkPauseCopiesAreBounded) {
    CSSIScanner& s = Scanner();
    Bytes first(39, 0xA1);
    Receive(ssisim::Frame(0x91, 0, 0, first));
    Bytes second(60, 0xB2);  // longer than the copy
    Receive(ssisim::Frame(0x91, 0, 0, second));
    EXPECT_TRUE(Signalled(s.m_hInitRespEvent));
    EXPECT_FALSE(Signalled(s.m_hInitRespEvent));
    EXPECT_EQ(s.m_ScannerInitResp[0], 64);
    EXPECT_EQ(s.m_ScannerInitResp[42], 0xB2);
    Receive(ssisim::Frame(0x79, 0, 0, {0, 0, 0x10, 0, 0, 0, 0x20, 0}));
    EXPECT_TRUE(Signalled(s.m_hBulkPauseRespEvent));
    EXPECT_EQ(Bytes(s.m_BulkPauseResp, s.m_BulkPauseResp + 14),
              (Bytes{0x0C, 0x79, 0, 0, 0, 0, 0x10, 0, 0, 0, 0x20, 0, 0, 0}));
    EXPECT_TRUE(log_.Contains("SSI_SCANNER_INIT: Received"));
    EXPECT_TRUE(log_.Contains("SSI_BT_BULK_PAUSE: Received"));
}

// ---- Management exchanges ---------------------------------------------------------------

class Exchange : public ScannerTest {
protected:
    // Runs ProcessDIOCmd on another thread; the test plays the scanner.
    std::future<std::pair<bool, Bytes>> Start(Bytes request, uint16_t capacity) {
        return std::async(std::launch::async, [this, request, capacity] {
            Bytes reply(capacity == 0 ? 1 : capacity);
            uint16_t length = capacity;
            const bool ok = Scanner().ProcessDIOCmd(
                request.data(), static_cast<uint16_t>(request.size()), reply.data(), &length);
            reply.resize(length);
            return std::make_pair(ok, reply);
        });
    }
};

TEST_F(Exchange, PacketSizeQueryOnTheWireAndItsReply) {
    Scanner().FlushDIO();
    auto done = Start({0x00, 0x06, 0x20, 0x00, 0x04, 0xB0}, 240);
    EXPECT_EQ(Hex(Drain(12)), "0A 80 04 00 00 06 20 00 04 B0 FE 98");
    Receive(Rmd(0, {0x00, 0x08, 0x20, 0x00, 0x00, 0xF0, 0x01, 0x01}));
    auto [ok, reply] = done.get();
    EXPECT_TRUE(ok);
    EXPECT_EQ(Hex(reply), "00 08 20 00 00 F0 01 01");
}

TEST_F(Exchange, RepliesTheCallerGets) {
    struct Case {
        const char* name;
        Bytes reply;
        uint16_t capacity;
        bool ok;
        Bytes delivered;
        uint32_t left;
    };
    const Case cases[] = {
        {"error reply", {0x00, 0x04, 0x50, 0x01}, 240, true, {0x00, 0x04, 0x50, 0x01}, 0},
        {"longer than the capacity",
         {0x00, 0x08, 0x02, 0x00, 1, 2, 3, 4},
         5,
         true,
         {0x00, 0x08, 0x02, 0x00, 1},
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scanner().FlushDIO();
        auto done = Start({0x00, 0x06, 0x02, 0x00, 0x02, 0x16}, c.capacity);
        Drain(12);
        Receive(Rmd(0, c.reply));
        auto [ok, reply] = done.get();
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(reply, c.delivered);
        EXPECT_EQ(Scanner().m_cbDIORespBuff.get_countUsed(), c.left);
    }
}

TEST_F(Exchange, ExchangesThatEndWithoutAReply) {
    plat::set_time_scale(0.01);
    CSSIScanner& s = Scanner();
    // No reply at all.
    auto silent = Start({0x00, 0x04, 0x11, 0x00}, 240);
    auto [ok, reply] = silent.get();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(reply.empty());
    EXPECT_TRUE(log_.Contains("CSSIScanner::GetDIOResponse Get DIO RESPONSE TIMED OUT!!! .... "));
    // Ended early by SignalReadExit.
    plat::set_time_scale(1.0);
    auto ended = Start({0x00, 0x04, 0x11, 0x00}, 240);
    Drain(20);
    EXPECT_TRUE(s.SignalReadExit());
    EXPECT_FALSE(ended.get().first);
    // Nothing to send, or too much for one SSI packet: nothing is written.
    Bytes tooLong(252, 0);
    uint8_t buffer[16];
    uint16_t length = 16;
    EXPECT_FALSE(s.ProcessDIOCmd(tooLong.data(), 0, buffer, &length));
    EXPECT_EQ(length, 16);
    EXPECT_FALSE(s.ProcessDIOCmd(nullptr, 4, buffer, &length));
    EXPECT_EQ(length, 16);
    EXPECT_FALSE(s.ProcessDIOCmd(tooLong.data(), 252, buffer, &length));
    EXPECT_EQ(length, 0);
    EXPECT_TRUE(Drain(0, 50ms).empty());
}

TEST_F(Exchange, LateReplyIsDiscardedByTheNextFlush) {
    CSSIScanner& s = Scanner();
    Receive(Rmd(0, {0x00, 0x05, 0x02, 0x00, 0x77}));
    EXPECT_TRUE(s.FlushDIO());
    EXPECT_EQ(s.m_cbDIORespBuff.get_countUsed(), 0u);
    EXPECT_FALSE(Signalled(s.m_hDIORespEvent));
}

// ---- Acknowledged commands ---------------------------------------------------------------

class Command : public ScannerTest {
protected:
    std::future<int> Send(Bytes packet) {
        packet.resize(257, 0);
        return std::async(std::launch::async,
                          [this, packet] { return Scanner().ProcessMERAKCmd(packet.data()); });
    }
};

TEST_F(Command, AnswersAndResults) {
    const Bytes enable = {0x04, 0xE9, 0x04, 0x08, 0xFF, 0x07};
    struct Case {
        const char* name;
        Bytes answer;
        int result;
    };
    const Case cases[] = {
        {"ACK", ssisim::Frame(0xD0, 0, 0, {}), 0},
        {"NAK", ssisim::Frame(0xD1, 0, 0, {0x01}), -10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = Send(enable);
        EXPECT_EQ(Hex(Drain(6)), Hex(enable));
        Receive(c.answer);
        EXPECT_EQ(result.get(), c.result);
    }
    // The longest packet goes out whole.
    Bytes longest = {0xFF, 0x55, 0x04, 0x00};
    longest.resize(255, 0x22);
    longest = Packet(longest);
    auto result = Send(longest);
    EXPECT_EQ(Drain(257).size(), 257u);
    Receive(ssisim::Frame(0xD0, 0, 0, {}));
    EXPECT_EQ(result.get(), 0);
}

TEST_F(Command, StaleAcknowledgementDoesNotAnswerTheNextCommand) {
    plat::set_time_scale(0.01);
    Receive(ssisim::Frame(0xD0, 0, 0, {}));  // nobody waits for it
    auto result = Send({0x04, 0xE9, 0x04, 0x08, 0xFF, 0x07});
    EXPECT_EQ(result.get(), -10);
    plat::set_time_scale(1.0);
    EXPECT_TRUE(log_.Contains("ProcessMERAKCmd:: ACK Did not receive "));
}

TEST_F(Command, DeviceAccessMutexHeldElsewhere) {
    plat::set_time_scale(0.01);
    CSSIScanner& s = Scanner();
    std::promise<void> taken;
    std::promise<void> release;
    std::thread holder([&] {
        WaitForSingleObject(s.m_hDevAccessMutex, INFINITE);
        taken.set_value();
        release.get_future().wait();
        ReleaseMutex(s.m_hDevAccessMutex);
    });
    taken.get_future().wait();
    EXPECT_EQ(Send({0x04, 0xE9, 0x04, 0x08, 0xFF, 0x07}).get(), -4);
    EXPECT_EQ(s.SendControlReport(), -14);
    release.set_value();
    holder.join();
    plat::set_time_scale(1.0);
    EXPECT_TRUE(Drain(0, 50ms).empty());
}

TEST_F(Command, AbandonedDeviceAccessMutexIsGivenBack) {
    CSSIScanner& s = Scanner();
    std::thread([&] { WaitForSingleObject(s.m_hDevAccessMutex, INFINITE); }).join();
    EXPECT_EQ(Send({0x04, 0xE9, 0x04, 0x08, 0xFF, 0x07}).get(), -4);
    // The next command is not locked out.
    auto result = Send({0x04, 0xE9, 0x04, 0x08, 0xFF, 0x07});
    Drain(6);
    Receive(ssisim::Frame(0xD0, 0, 0, {}));
    EXPECT_EQ(result.get(), 0);
}

TEST_F(Command, WriteFailureFailsAtOnceAndFreesTheMutex) {
    CSSIScanner& s = Scanner();
    ::close(peer_);
    peer_ = -1;
    EXPECT_EQ(Send({0x04, 0xE9, 0x04, 0x08, 0xFF, 0x07}).get(), -4);
    EXPECT_EQ(WaitForSingleObject(s.m_hDevAccessMutex, 0), WAIT_OBJECT_0);
    ReleaseMutex(s.m_hDevAccessMutex);
    EXPECT_EQ(s.SendControlReport(), -10);
}

TEST_F(Command, ControlReportIsTwelveRawBytes) {
    EXPECT_EQ(Scanner().SendControlReport(), 0);
    EXPECT_EQ(Hex(Drain(12)), "00 00 40 00 00 00 00 00 00 00 00 00");
}

TEST_F(Command, EnableScanningOfAnUnlistedScannerSendsNothing) {
    EXPECT_EQ(Scanner().EnableScanning(true), -3);
    EXPECT_TRUE(Drain(0, 50ms).empty());
}

// ---- Writer -----------------------------------------------------------------------------

using Writer = ScannerTest;

TEST_F(Writer, HostPacketsOnTheWire) {
    CSSIScanner& s = Scanner();
    const uint8_t one = 1;
    struct Case {
        const char* name;
        std::function<bool()> send;
        const char* wire;
    };
    const Case cases[] = {
        {"ACK", [&] { return s.SendSSIPacket(0xD0, nullptr, 0, 0); }, "04 D0 04 00 FF 28"},
        {"NAK", [&] { return s.SendSSIPacket(0xD1, &one, 1, 0); }, "05 D1 04 00 01 FF 25"},
        {"flag", [&] { return s.SendSSIPacket(0xD0, nullptr, 0, 1); }, "04 D0 04 01 FF 27"},
        {"crypto ACK", [&] { return s.SendCryptoResponse(0); }, "06 65 00 00 00 00 FF 95"},
        {"crypto NAK", [&] { return s.SendCryptoResponse(1); }, "06 65 00 00 00 01 FF 94"},
        {"transfer done", [&] { return s.SendTransferDone(); }, "06 96 04 00 01 00 FF 5F"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.send());
        EXPECT_EQ(Hex(Drain(1)), c.wire);
    }
    Bytes tooLong(252, 0);
    EXPECT_FALSE(s.SendSSIPacket(0x55, tooLong.data(), 252, 0));
}

TEST_F(Writer, DumpIsCappedButTheWriteIsWhole) {
    CSSIScanner& s = Scanner();
    Bytes data(300);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    EXPECT_TRUE(s.WriteReport(data.data(), 300));
    EXPECT_EQ(Drain(300), data);
    const std::string text = log_.Text();
    const auto at = text.find("WriteFile :00 01 02 ");
    ASSERT_NE(at, std::string::npos);
    const std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_EQ(line.size(), std::string("WriteFile :").size() + 3 * 257);
    EXPECT_TRUE(s.WriteReport(data.data(), 0));
    EXPECT_TRUE(log_.Contains("WriteFile :\n"));
    EXPECT_TRUE(Drain(0, 50ms).empty());
}

TEST_F(Writer, NoSocketNothingSent) {
    CSSIScanner s("NONE", 0);
    const uint8_t b[1] = {1};
    EXPECT_TRUE(s.WriteReport(b, 1));
}

TEST_F(Writer, StalledPeerFailsWithinTheTimeOut) {
    gDWRegSSIWriteTimeout = 100;
    CSSIScanner& s = Scanner();
    Bytes chunk(64 * 1024, 0x5A);
    bool ok = true;
    for (int i = 0; i < 1000 && ok; ++i)
        ok = s.WriteReport(chunk.data(), static_cast<int32_t>(chunk.size()));
    EXPECT_FALSE(ok);
    EXPECT_TRUE(log_.Contains("WRITE FILE Failed OR TIMED OUT!!! ....GetLastError = "));
}

TEST_F(Writer, WriteFromInsidePacketHandlingDoesNotBlock) {
    CSSIScanner& s = Scanner();
    std::lock_guard lock(s.m_hcrWriteBufferAccess);
    EXPECT_TRUE(s.SendTransferDone());
    EXPECT_EQ(Drain(8).size(), 8u);
}

TEST_F(Dispatch, BulkPauseGivesTheCreditOfTheNewestPacket) {
    CSSIScanner& s = Scanner();
    struct Case {
        uint32_t total, available, sent;
        int32_t credit;
    };
    const Case cases[] = {
        {4096, 8192, 10240, 2048},
        {5000, 0, 5000, 0},
        {1000, 100, 2000, -900},
        {2147483647u, 1, 0, INT32_MIN},
    };
    auto be = [](uint32_t v) {
        return Bytes{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                     static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.credit);
        Bytes data = be(c.total);
        const Bytes avail = be(c.available);
        data.insert(data.end(), avail.begin(), avail.end());
        Receive(ssisim::Frame(0x79, 0, 0, data));
        s.m_bytesSentOverBulk = c.sent;
        ASSERT_TRUE(s.WaitForBulkPauseResponse(0));
        EXPECT_EQ(s.m_canSendToHost, c.credit);
        EXPECT_FALSE(Signalled(s.m_hBulkPauseRespEvent));
    }
    // Two packets before the call: the later one counts, and the next call waits.
    s.m_bytesSentOverBulk = 0;
    Receive(ssisim::Frame(0x79, 0, 0, {0, 0, 0, 1, 0, 0, 0, 1}));
    Receive(ssisim::Frame(0x79, 0, 0, {0, 0, 0, 7, 0, 0, 0, 3}));
    ASSERT_TRUE(s.WaitForBulkPauseResponse(0));
    EXPECT_EQ(s.m_canSendToHost, 10);
    EXPECT_FALSE(s.WaitForBulkPauseResponse(20));
    EXPECT_EQ(s.m_canSendToHost, 10);
    EXPECT_TRUE(log_.Contains("Get Bulk Pause RESPONSE TIMED OUT!!! .... "));
    EXPECT_TRUE(
        log_.Contains("SSI_BT_BULK_PAUSE: available(3) - (bytesSentOverBulk(0) - "
                      "totalRecived(7))"));
    EXPECT_TRUE(log_.Contains("SSI_BT_BULK_PAUSE: canSendToHost = 10"));
    // A packet too short for the counts leaves the credit as it was.
    Receive(ssisim::Frame(0x79, 0, 0, {0, 0, 0, 9}));
    EXPECT_FALSE(s.WaitForBulkPauseResponse(0));
    EXPECT_EQ(s.m_canSendToHost, 10);
}

}  // namespace
}  // namespace halyardtest
