// Management commands of an opened scanner through CSSIScanner::SendCommand, against
// the simulated scanner's attribute table: reads, writes, long values, the packet-size
// query, the codes that run nothing, the device mutex and a closed scanner.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "HalyardTestSupport.h"
#include "platform/oleauto.h"

namespace halyardtest {
namespace {

class Management : public ScannerTest {
protected:
    void SetUp() override {
        ScannerTest::SetUp();
        sim = &StartSim();
        sim->SetPacketSizes(240, 1200);
        ASSERT_EQ(Scanner().Open(), 0);
    }

    struct GetResult {
        int rc = 0;
        std::vector<AttributeEntry> items;
        CommandResponse response{};
    };
    GetResult Get(std::vector<uint16_t> numbers) {
        GetResult r;
        r.items.resize(numbers.size());
        r.response.SetListPointer(r.items.data());
        r.response.SetListCount(static_cast<uint16_t>(numbers.size()));
        RMDRequest request{};
        request.nCommand = ATTR_GET;
        request.wLength = static_cast<uint16_t>(4 + 2 * numbers.size());
        request.wCount = static_cast<uint16_t>(numbers.size());
        request.pData = numbers.data();
        r.rc = Scanner().SendCommand(request, &r.response);
        return r;
    }
    static void Clear(GetResult& r) {
        for (auto& item : r.items) VariantClear(&item.vValue);
    }
    int Set(int32_t code, AttributeEntry item, CommandResponse* response) {
        RMDRequest request{};
        request.nCommand = code;
        request.wLength = 4;
        request.wCount = 1;
        request.pData = &item;
        return Scanner().SendCommand(request, response);
    }
    static std::string Text(const AttributeEntry& item) {
        if (item.vValue.vt != VT_BSTR) return {};
        std::string out;
        for (const char16_t* p = item.vValue.bstrVal; *p; ++p) out += static_cast<char>(*p);
        return out;
    }
    std::size_t Sent() const { return sim->Received().size(); }

    ssisim::SsiScanner* sim = nullptr;
};

TEST_F(Management, AttributesAreReadAndWritten) {
    GetResult r = Get({534, 533, 3});
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.response.nStatus, 0);
    EXPECT_EQ(r.response.ListCount(), 3);
    EXPECT_EQ(Text(r.items[0]), "S1234567890");
    EXPECT_EQ(Text(r.items[1]), "SSI-BT-9");
    EXPECT_EQ(r.items[2].cType, 'B');
    EXPECT_EQ(r.items[2].vValue.bVal, 0x10);
    Clear(r);

    AttributeEntry item{};
    item.wAttribNum = 3;
    item.cType = 'B';
    item.vValue.vt = VT_UI1;
    item.vValue.bVal = 0x2A;
    CommandResponse response{};
    EXPECT_EQ(Set(ATTR_SET, item, &response), 0);
    EXPECT_EQ(response.nStatus, 0);
    GetResult after = Get({3});
    EXPECT_EQ(after.items[0].vValue.bVal, 0x2A);
    Clear(after);
    // SET and STORE differ only in the opcode that goes out.
    EXPECT_EQ(Set(ATTR_STORE, item, &response), 0);
    const auto sent = sim->Received();
    std::vector<uint8_t> opcodes;
    for (const Bytes& p : sent) {
        if (p[1] == 0x80 && p[0] > 6) opcodes.push_back(p[6]);
    }
    ASSERT_GE(opcodes.size(), 2u);
    EXPECT_EQ(opcodes[opcodes.size() - 3], 5);
    EXPECT_EQ(opcodes.back(), 6);
    EXPECT_EQ(sim->BadFrames(), 0u);
}

TEST_F(Management, LongValuesComeInSeveralReplies) {
    std::string expected;
    for (int i = 0; i < 300; ++i) expected += static_cast<char>('A' + i % 26);
    const Bytes array = sim->Engine().Root()->attributes.at(141).bytes;
    ASSERT_EQ(array.size(), 600u);
    // Replies of the scanner: several short ones, or (the array) one whose length takes
    // both bytes of its length field; each in several SSI packets.
    for (uint16_t replySize : {240, 1200}) {
        SCOPED_TRACE(replySize);
        sim->SetPacketSizes(240, replySize);
        sim->SetFragmentSize(100);
        GetResult r = Get({140});
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(Text(r.items[0]), expected);
        Clear(r);
        GetResult a = Get({141});
        ASSERT_EQ(a.rc, 0);
        const VARIANT& v = a.items[0].vValue;
        ASSERT_EQ(v.vt, VT_ARRAY | VT_UI1);
        LONG lower = 0, upper = -1;
        ASSERT_EQ(SafeArrayGetLBound(v.parray, 1, &lower), S_OK);
        ASSERT_EQ(SafeArrayGetUBound(v.parray, 1, &upper), S_OK);
        Bytes read;
        for (LONG i = lower; i <= upper; ++i) {
            uint8_t byte = 0;
            ASSERT_EQ(SafeArrayGetElement(v.parray, &i, &byte), S_OK);
            read.push_back(byte);
        }
        EXPECT_EQ(read, array);
        Clear(a);
    }
}

TEST_F(Management, PacketSizeQueryIsReportedNotAdopted) {
    sim->SetPacketSizes(0x00F0, 0x0101);
    CommandResponse response{};
    RMDRequest request{};
    request.nCommand = RMD_GET_PCKTSIZE;
    EXPECT_EQ(Scanner().SendCommand(request, &response), 0);
    EXPECT_EQ(ResponseField<uint16_t>(&response, 20), 240);
    EXPECT_EQ(ResponseField<uint16_t>(&response, 22), 257);
    EXPECT_EQ(Scanner().GetRespPacketSize(), 1200);  // from Open, unchanged
    sim->SetPacketSizes(0x00F0, 0x0101, 1);
    CommandResponse refused{};
    EXPECT_EQ(Scanner().SendCommand(request, &refused), -4);
    EXPECT_EQ(ResponseField<uint16_t>(&refused, 20), 0);
}

TEST_F(Management, CodesWithoutAnOperationRunNothing) {
    const std::size_t before = Sent();
    for (int32_t code : {0, 7, 33, 102, -1}) {
        CommandResponse response{};
        response.nStatus = 77;
        RMDRequest request{};
        request.nCommand = code;
        EXPECT_EQ(Scanner().SendCommand(request, &response), -4) << code;
        EXPECT_EQ(response.nStatus, 77);
    }
    EXPECT_FALSE(sim->WaitForPackets(before + 1, 50ms));
    // The mutex is free again.
    EXPECT_EQ(WaitForSingleObject(Scanner().m_hDevAccessMutex, 0), WAIT_OBJECT_0);
    ReleaseMutex(Scanner().m_hDevAccessMutex);
}

TEST_F(Management, DeviceMutexTakenElsewhere) {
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
    GetResult r = Get({534});
    EXPECT_EQ(r.rc, -14);
    EXPECT_TRUE(log_.Contains("TIMED OUT while waiting for DeviceAccessMutex.... "));
    release.set_value();
    holder.join();
    // A holder that ends without giving it back: refused once, then free again.
    std::thread([&] { WaitForSingleObject(s.m_hDevAccessMutex, INFINITE); }).join();
    r = Get({534});
    EXPECT_EQ(r.rc, -4);
    EXPECT_TRUE(log_.Contains("TL_ERR_CMD_FAILED while waiting for DeviceAccessMutex.... "));
    plat::set_time_scale(1.0);
    r = Get({534});
    EXPECT_EQ(r.rc, 0);
    Clear(r);
}

TEST_F(Management, ClosedScannerRunsNoCommand) {
    CSSIScanner& s = Scanner();
    EXPECT_EQ(s.Close(), 0);
    const std::size_t before = Sent();
    GetResult r = Get({534});
    EXPECT_EQ(r.rc, -5);
    EXPECT_EQ(r.response.ListCount(), 1);  // untouched
    RMDRequest request{};
    request.nCommand = RMD_GET_PCKTSIZE;
    CommandResponse response{};
    EXPECT_EQ(s.SendCommand(request, &response), -5);
    EXPECT_FALSE(sim->WaitForPackets(before + 1, 50ms));
}

// Host management packets since `from` whose opcode is `opcode`.
std::size_t RequestsOf(const std::vector<Bytes>& sent, std::size_t from, uint8_t opcode) {
    std::size_t n = 0;
    for (std::size_t i = from; i < sent.size(); ++i)
        n += sent[i].size() > 6 && sent[i][1] == 0x80 && sent[i][6] == opcode;
    return n;
}

constexpr char kReadRestart[] =
    "Read refresh event signaled. Cancel current read operation and restart.";

// A tunnel set-up to slot 1 of the root: 0 with the new context.
int SetupTunnel(CSSIScanner& s, CommandResponse* response) {
    uint8_t levels[CONTEXT_LEVELS_SIZE] = {0};
    RMDRequest request{};
    request.nCommand = RMD_SETUP_TUNNEL;
    request.byHop = 1;
    request.byDepth = 0;
    request.pData = levels;
    uint8_t newLevels[CONTEXT_LEVELS_SIZE] = {};
    SetResponseField<uint8_t>(response, CONTEXT_DEPTH_OFFSET, CONTEXT_MAX_DEPTH);
    SetResponseField<uint8_t*>(response, CONTEXT_BUFFER_OFFSET, newLevels);
    const int rc = s.SendCommand(request, response);
    SetResponseField<uint8_t*>(response, CONTEXT_BUFFER_OFFSET, nullptr);
    return rc;
}

TEST_F(Management, TunnelSetUpRefreshesThePacketSizes) {
    const Bytes tunnelReply{0x00, 0x07, 0x12, 0x00, 0x01, 0x00, 0x01};
    sim->SetManagementHandler([&](const Bytes& request) {
        if (request.size() >= 3 && request[2] == 0x12) return tunnelReply;
        return sim->Engine().Handle(request);
    });
    CSSIScanner& s = Scanner();
    struct Case {
        uint16_t reportedRequest, reportedResponse;
        uint16_t request, response;  // the sizes afterwards
        bool restart;                // the reader restarts its receive
    };
    // From 240 and 257: a response size of 240 is not adopted but restarts the reader;
    // the one in use restarts nothing; a request size of 0 is not adopted.
    const Case cases[] = {
        {240, 240, 240, 257, true},
        {200, 257, 200, 257, false},
        {0, 600, 240, 600, true},
    };
    const std::size_t initial = log_.Count(kReadRestart);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reportedRequest * 10000 + c.reportedResponse);
        sim->SetPacketSizes(240, 257);
        ASSERT_TRUE(s.RefreshPacketSize());
        ASSERT_EQ(s.GetRespPacketSize(), 257);
        ASSERT_EQ(s.GetReqPacketSize(), 240);
        const std::size_t restarts = log_.Count(kReadRestart);
        sim->SetPacketSizes(c.reportedRequest, c.reportedResponse);
        const std::size_t before = Sent();
        CommandResponse response{};
        ASSERT_EQ(SetupTunnel(s, &response), 0);
        EXPECT_EQ(response.nReplyCode, 0x12);
        EXPECT_EQ(ResponseField<uint8_t>(&response, CONTEXT_DEPTH_OFFSET), 1);
        EXPECT_EQ(RequestsOf(sim->Received(), before, 0x20), 1u);
        EXPECT_EQ(s.GetReqPacketSize(), c.request);
        EXPECT_EQ(s.GetRespPacketSize(), c.response);
        if (c.restart) {
            EXPECT_TRUE(log_.WaitFor(kReadRestart, restarts + 1));
        } else {
            // The reader logs its restart before it resets the event.
            const bool set = WaitForSingleObject(s.m_hReadRefEvnt, 0) == WAIT_OBJECT_0;
            EXPECT_FALSE(set || log_.Count(kReadRestart) != restarts);
        }
    }
    // The reader reads on with the sizes now in use.
    GetResult r = Get({534});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(Text(r.items[0]), "S1234567890");
    Clear(r);
    EXPECT_EQ(log_.Count(kReadRestart), initial + 2);
}

// An exchange that gets no reply leaves the response's opcode as it was, and its status
// as the operation set it; a tunnel set-up then asks no packet sizes.
TEST_F(Management, FailedExchangesLeaveTheReplyFields) {
    uint8_t silent = 0;
    sim->SetManagementHandler([&](const Bytes& request) {
        if (request.size() >= 3 && request[2] == silent) return Bytes{};
        return sim->Engine().Handle(request);
    });
    CSSIScanner& s = Scanner();
    struct Case {
        int32_t code;
        uint8_t opcode;
        int32_t status;  // the response's status afterwards
    };
    const Case cases[] = {
        {ATTR_GETNEXT, 0x03, 0},
        {MGMT_FLASH_RECORD, 0x64, 0},
        {RMD_START_NEW_FIRMWARE, 0x65, 0},
        {RMD_SETUP_TUNNEL, 0x12, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        silent = c.opcode;
        const std::size_t before = Sent();
        CommandResponse response{};
        response.nReplyCode = 0x77;
        response.nStatus = 9;
        SetResponseField<uint8_t>(&response, 20, 0xA5);
        SetResponseField<uint8_t>(&response, 21, 0x5A);
        plat::set_time_scale(0.001);  // the 10 s wait for the reply passes at once
        int rc = 0;
        if (c.code == RMD_SETUP_TUNNEL) {
            rc = SetupTunnel(s, &response);
        } else {
            RMDRequest request{};
            request.nCommand = c.code;
            request.wLength = c.code == MGMT_FLASH_RECORD ? 8 : 4;
            request.wCount = 534;
            rc = s.SendCommand(request, &response);
        }
        plat::set_time_scale(1.0);
        EXPECT_EQ(rc, -4);
        EXPECT_EQ(response.nReplyCode, 0x77);
        EXPECT_EQ(response.nStatus, c.status);
        if (c.code != RMD_SETUP_TUNNEL) {
            EXPECT_EQ(ResponseField<uint8_t>(&response, 20), 0xA5);
            EXPECT_EQ(ResponseField<uint8_t>(&response, 21), 0x5A);
        }
        // A request answered after it has every earlier one recorded.
        GetResult r = Get({534});
        EXPECT_EQ(r.rc, 0);
        Clear(r);
        const auto sent = sim->Received();
        EXPECT_EQ(RequestsOf(sent, before, c.opcode), 1u);
        EXPECT_EQ(RequestsOf(sent, before, 0x20), 0u);
    }
}

TEST_F(Management, ErrorReplyToAGet) {
    sim->Engine().errorReplies = true;
    GetResult r = Get({534});
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.response.nReplyCode, 0x50);
    Clear(r);
}

}  // namespace
}  // namespace halyardtest
