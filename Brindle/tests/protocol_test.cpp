// The MERAK report protocol end to end through the real framework: a transport with the
// MERAK family finds a MERAK HID interface on the bus at Init, and the tests drive its
// input reports and commands: decode fragments, multi-decodes, ISO/IEC 15434 records,
// notifications and modes, direct commands with their ACK/NAK, parameter replies,
// management packets in 0x0D chunks, DL_START, and attribute GET through the
// management protocol.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "MerakFamily.h"
#include "MerakProfile.h"
#include "Transport.h"
#include "basic_usb_device.h"
#include "brindle_fixture.h"
#include "decode_data.h"
#include "host_types.h"
#include "notification.h"
#include "opcodes.h"
#include "platform/base.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "support/log_capture.h"
#include "transport_test_support.h"
#include "window_messages.h"

namespace {

using namespace brindletest;

using Merak = MerakFixture;

TEST_F(Merak, TwoFragmentLongDecode) {
    const Bytes first = {0x26, 2, 0, 0, 0, 3, 0x03, 0x00, 'A', 'B', 'C'};
    const Bytes second = {0x26, 2, 0, 1, 0, 2, 0x03, 0x00, 'D', 'E'};
    Send({first}, 1);
    window_.Pump();
    EXPECT_TRUE(window_.Of(WM_DECODE).empty());  // not before the last fragment
    Send({second}, 2);
    ASSERT_TRUE(window_.WaitForCount(WM_DECODE, 1));
    const auto* d = window_.Of(WM_DECODE)[0].Block<DecodeDataRecord>();
    EXPECT_EQ(d->wCodeType, 3);
    EXPECT_EQ(Bytes(d->Data, d->Data + d->nDataLength), (Bytes{'A', 'B', 'C', 'D', 'E'}));
    EXPECT_EQ(d->nRawLength, 64u);  // both whole reports
    EXPECT_EQ(d->RawData[0], 0x26);
    EXPECT_EQ(d->RawData[32 + 8], 'D');
    EXPECT_EQ(d->nStatus, 3);
    EXPECT_STREQ(d->Identity.SerialNumber, "S123");
    EXPECT_EQ(window_.Of(WM_DECODE)[0].lParam, static_cast<LPARAM>(handle_));
    EXPECT_EQ(device_->Outputs(4), (std::vector<Bytes>{Ack(0x26), Ack(0x26)}));
}

// A label longer than the label ring goes on as its first bytes with the cut's line, as
// every label longer than a record does; an ISO/IEC 15434 record that long is dropped whole
// (cut, it would no longer be the record read), with a line. One byte beyond the ring is
// beyond it.
TEST_F(Merak, ADecodeBeyondTheLabelRingIsCutOrDropped) {
    auto log = CaptureLog();
    constexpr std::size_t kPerReport = 24;  // data bytes of a long-form fragment
    const std::size_t totals[] = {MERAK_LABEL_RING_SIZE + 1,
                                  (MERAK_LABEL_RING_SIZE / kPerReport + 2) * kPerReport};
    for (const std::size_t total : totals) {
        const std::size_t count = (total + kPerReport - 1) / kPerReport;
        for (const uint16_t code : {uint16_t{0x03}, uint16_t{0xB5}}) {
            SCOPED_TRACE(std::to_string(total) + " bytes, code " + std::to_string(code));
            window_.Clear();
            device_->ClearOutputs();
            log->Clear();
            for (std::size_t i = 0; i < count; ++i) {
                const std::size_t n = std::min(kPerReport, total - i * kPerReport);
                Bytes report = {0x26,
                                static_cast<uint8_t>(count & 0xFF),
                                static_cast<uint8_t>(count >> 8),
                                static_cast<uint8_t>(i & 0xFF),
                                static_cast<uint8_t>(i >> 8),
                                static_cast<uint8_t>(n),
                                static_cast<uint8_t>(code),
                                0};
                for (std::size_t k = 0; k < n; ++k)
                    report.push_back(static_cast<uint8_t>('A' + (i * kPerReport + k) % 26));
                // Straight to the reader's handling: the bus would take minutes for these.
                scanner_->ProcessData(report.data(), static_cast<uint32_t>(report.size()));
            }
            if (code == 0x03) {
                ASSERT_TRUE(window_.WaitForCount(WM_DECODE, 1));
                const auto* d = window_.Of(WM_DECODE)[0].Block<DecodeDataRecord>();
                ASSERT_EQ(d->nDataLength, DECODE_DATA_SIZE);
                for (std::size_t k = 0; k < DECODE_DATA_SIZE; ++k)
                    ASSERT_EQ(d->Data[k], 'A' + k % 26) << k;
                EXPECT_TRUE(log->WaitFor("Decode data of " + std::to_string(total) +
                                         " bytes cut to its first 8192 bytes"));
            } else {
                EXPECT_TRUE(log->WaitFor("Decode data beyond the ring's 1312000 bytes dropped"));
                EXPECT_TRUE(window_.Of(WM_ISO15434).empty());
            }
            // The reports were handled in this thread: what they posted is queued already.
            window_.Pump();
            EXPECT_EQ(window_.Of(WM_DECODE).size(), code == 0x03 ? 1u : 0u);
            EXPECT_TRUE(window_.Of(WM_ISO15434).empty());
        }
    }
}

TEST_F(Merak, MultiDecodeOnlyInShortReports) {
    // Payload: code type 0x08, three decodes (two unread bytes, length, data).
    const Bytes payload = {0x08, 3, 0, 0, 1, 'x', 0, 0, 2, 'y', 'z', 0, 0, 1, 'w'};
    Bytes shortReport = {0x22, 1, 0, static_cast<uint8_t>(payload.size()), 0x99, 0x00};
    shortReport.insert(shortReport.end(), payload.begin(), payload.end());
    Send({shortReport}, 1);
    ASSERT_TRUE(window_.WaitForCount(WM_DECODE, 3));
    const Bytes expected[] = {{'x'}, {'y', 'z'}, {'w'}};
    const auto posted = window_.Of(WM_DECODE);
    ASSERT_EQ(posted.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto* d = posted[i].Block<DecodeDataRecord>();
        EXPECT_EQ(d->wCodeType, 0x08);
        EXPECT_EQ(Bytes(d->Data, d->Data + d->nDataLength), expected[i]);
        EXPECT_EQ(d->nRawLength, 32u);
    }
    window_.Clear();
    // A count of 0 is one decode.
    const Bytes one = {0x22, 1, 0, 6, 0x99, 0x00, 0x08, 0, 0, 0, 1, 'v'};
    Send({one}, 2);
    ASSERT_TRUE(window_.WaitForCount(WM_DECODE, 1));
    ASSERT_EQ(window_.Of(WM_DECODE).size(), 1u);
    const auto* single = window_.Of(WM_DECODE)[0].Block<DecodeDataRecord>();
    EXPECT_EQ(Bytes(single->Data, single->Data + single->nDataLength), Bytes{'v'});
    window_.Clear();
    Bytes longReport = {0x26, 1, 0, 0, 0, static_cast<uint8_t>(payload.size()), 0x99, 0x00};
    longReport.insert(longReport.end(), payload.begin(), payload.end());
    Send({longReport}, 3);
    ASSERT_TRUE(window_.WaitForCount(WM_DECODE, 1));
    EXPECT_EQ(window_.Of(WM_DECODE)[0].Block<DecodeDataRecord>()->wCodeType, 0x99);
}

// A multi-decode posts as many decodes as its count byte says (0 is one), however many
// more its payload holds.
TEST_F(Merak, AMultiDecodeTakesTheDecodesItsCountNames) {
    struct Case {
        uint8_t count;
        std::vector<Bytes> expected;
    } const cases[] = {
        {0, {{'a'}}},
        {1, {{'a'}}},
        {2, {{'a'}, {'b', 'c'}}},
        {3, {{'a'}, {'b', 'c'}, {'d'}}},
        {9, {{'a'}, {'b', 'c'}, {'d'}}},  // no more than the payload holds
    };
    std::size_t acks = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.count));
        window_.Clear();
        // Code type 0x08, then three decodes (two unread bytes, length, data).
        const Bytes payload = {0x08, c.count, 7, 7, 1, 'a', 7, 7, 2, 'b', 'c', 7, 7, 1, 'd'};
        Bytes report = {0x22, 1, 0, static_cast<uint8_t>(payload.size()), 0x99, 0x00};
        report.insert(report.end(), payload.begin(), payload.end());
        Send({report}, ++acks);
        // Acknowledged once handled: what it posted is queued already.
        window_.Pump();
        const auto posted = window_.Of(WM_DECODE);
        ASSERT_EQ(posted.size(), c.expected.size());
        for (std::size_t i = 0; i < posted.size(); ++i) {
            const auto* d = posted[i].Block<DecodeDataRecord>();
            EXPECT_EQ(d->wCodeType, 0x08);
            EXPECT_EQ(Bytes(d->Data, d->Data + d->nDataLength), c.expected[i]) << i;
        }
    }
    // A last decode of no bytes is a decode too.
    window_.Clear();
    Send({{0x22, 1, 0, 9, 0x99, 0x00, 0x08, 2, 7, 7, 1, 'a', 7, 7, 0}}, ++acks);
    window_.Pump();
    const auto withEmpty = window_.Of(WM_DECODE);
    ASSERT_EQ(withEmpty.size(), 2u);
    EXPECT_EQ(withEmpty[0].Block<DecodeDataRecord>()->nDataLength, 1u);
    EXPECT_EQ(withEmpty[1].Block<DecodeDataRecord>()->wCodeType, 0x08);
    EXPECT_EQ(withEmpty[1].Block<DecodeDataRecord>()->nDataLength, 0u);
    // A multi-decode of its code type and count alone holds no decode: nothing is posted.
    window_.Clear();
    Send({{0x22, 1, 0, 2, 0x99, 0x00, 0x08, 0x01}}, ++acks);
    window_.Pump();
    EXPECT_TRUE(window_.Of(WM_DECODE).empty());
}

TEST_F(Merak, Iso15434GoesToItsOwnRecord) {
    for (uint16_t code : {uint16_t{0xB5}, uint16_t{0x69}}) {
        SCOPED_TRACE(code);
        window_.Clear();
        device_->ClearOutputs();
        const Bytes report = {0x22, 1, 0, 4, static_cast<uint8_t>(code), 0, '[', ')', '>', 0x1E};
        Send({report}, 1);
        ASSERT_TRUE(window_.WaitForCount(WM_ISO15434, 1));
        const auto* r = window_.Of(WM_ISO15434)[0].Block<ImageEventRecord>();
        EXPECT_EQ(r->wFormat, code);
        EXPECT_EQ(r->nStatus, 3);
        EXPECT_EQ(r->byChannel, 0);
        EXPECT_EQ(Bytes(r->pData, r->pData + r->nDataLength), (Bytes{'[', ')', '>', 0x1E}));
        EXPECT_TRUE(window_.Of(WM_DECODE).empty());
    }
}

TEST_F(Merak, BadFragmentsAreDroppedAndStillAcknowledged) {
    // Index beyond its count, then a length byte beyond the report's end (cut to it).
    Send({{0x22, 2, 5, 3, 0x03, 0, 'a', 'b', 'c'}}, 1);
    Send({{0x22, 1, 0, 200, 0x03, 0, 'q'}}, 2);
    ASSERT_TRUE(window_.WaitForCount(WM_DECODE, 1));
    const auto* d = window_.Of(WM_DECODE)[0].Block<DecodeDataRecord>();
    EXPECT_EQ(d->nDataLength, 26u);  // 32 - 6 bytes of the report
    EXPECT_EQ(d->Data[0], 'q');
}

TEST_F(Merak, NotificationsAndModes) {
    Send({{0x24, 17}}, 1);
    ASSERT_TRUE(window_.WaitForCount(WM_EVENT, 1));
    EXPECT_EQ(scanner_->ScannerMode(), MERAK_MODE_IMAGE);
    EXPECT_EQ(window_.Of(WM_EVENT)[0].Block<NotificationRecord>()->wEventCode, 17);
    // A pull trigger in image mode starts an image transfer; commands wait for its end.
    EXPECT_EQ(Command(DEVICE_PULL_TRIGGER), 0);
    EXPECT_TRUE(scanner_->IsImageTransferInProgress());
    const std::size_t written = device_->Outputs().size();
    EXPECT_EQ(Command(DEVICE_AIM_ON), -10);
    EXPECT_EQ(device_->Outputs().size(), written);  // nothing written
    Send({{0x24, 16}}, written + 1);
    ASSERT_TRUE(window_.WaitForCount(WM_EVENT, 2));
    EXPECT_EQ(scanner_->ScannerMode(), MERAK_MODE_DECODE);
    EXPECT_FALSE(scanner_->IsImageTransferInProgress());
    EXPECT_EQ(Command(DEVICE_AIM_ON), 0);
    // An unknown code is acknowledged and nothing is posted.
    const std::size_t before = device_->Outputs().size();
    Send({{0x24, 2}}, before + 1);
    window_.Pump();
    EXPECT_EQ(window_.Of(WM_EVENT).size(), 2u);
    EXPECT_EQ(device_->Outputs(4).back(), Ack(0x24));
}

TEST_F(Merak, DirectCommandsAckNakAndScanState) {
    EXPECT_EQ(Command(DEVICE_AIM_ON), 0);
    EXPECT_EQ(device_->Outputs(2).back(), (Bytes{0x02, 0x01}));
    device_->nakAt = static_cast<int>(device_->Outputs().size());
    EXPECT_EQ(Command(DEVICE_AIM_OFF), -10);
    device_->nakAt = -1;
    EXPECT_EQ(Command(DEVICE_SCAN_DISABLE), 0);
    ASSERT_TRUE(window_.WaitForCount(WM_EVENT, 1));
    EXPECT_EQ(window_.Of(WM_EVENT)[0].Block<NotificationRecord>()->wEventCode, 0x98);
    const std::size_t written = device_->Outputs().size();
    EXPECT_EQ(Command(DEVICE_CAPTURE_IMAGE), -4);
    EXPECT_EQ(device_->Outputs().size(), written);
    EXPECT_EQ(Command(DEVICE_SCAN_ENABLE), 0);
    EXPECT_EQ(Command(DEVICE_CAPTURE_IMAGE), 0);
    EXPECT_EQ(device_->Outputs(2).back(), (Bytes{0x03, 0x01}));
}

TEST_F(Merak, ParameterReply) {
    device_->parameterWords = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0};
    const int16_t numbers[2] = {0x0102, 0x0304};
    CommandResponse response{};
    EXPECT_EQ(Command(DEVICE_GET_PARAMETERS, &response,
                      [&](CommandRequest& r) {
                          std::memcpy(r.ArgData, numbers, sizeof numbers);
                          r.nItemCount = 2;
                      }),
              0);
    EXPECT_EQ(response.nLength, 10u);
    EXPECT_EQ(response.ListCount(), 2);
    EXPECT_EQ(response.ParameterNumber(0), 1);
    EXPECT_EQ(response.ParameterValue(0), 2);
    EXPECT_EQ(response.ParameterNumber(1), 3);
    EXPECT_EQ(response.ParameterValue(1), 4);
}

TEST_F(Merak, ManagementPacketsInChunksAndANakStopsThem) {
    Bytes packet(60);
    packet[0] = 0;
    packet[1] = 60;
    packet[2] = 0x02;
    for (std::size_t i = 3; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i);
    uint8_t reply[64] = {};
    uint16_t replyLength = sizeof reply;
    device_->nakAt = 1;
    EXPECT_FALSE(scanner_->ProcessDIOCmd(packet.data(), 60, reply, &replyLength, 2000));
    const auto out = device_->Outputs(4);
    ASSERT_EQ(out.size(), 2u);  // the third chunk is never sent
    EXPECT_EQ(out[0], (Bytes{0x0D, 0xC0, 0x00, 28}));
    EXPECT_EQ(out[1], (Bytes{0x0D, 0x80, 0x00, 28}));
    device_->nakAt = -1;
    device_->ClearOutputs();
    // The packet-size query, answered by the scanner's engine.
    const Bytes query = {0x00, 0x06, 0x20, 0x00, 0x04, 0xB0};
    replyLength = sizeof reply;
    auto raw = std::make_unique<CommandResponse>();
    EXPECT_EQ(Command(MERAK_INTERNAL_RAW_PACKET, raw.get(),
                      [&](CommandRequest& r) {
                          std::memcpy(r.ArgData, query.data(), query.size());
                          r.nItemCount = 6;
                      }),
              0);
    EXPECT_GT(raw->nLength, 0u);
    EXPECT_EQ(raw->Payload[2], 0x20);
    EXPECT_EQ(Command(MERAK_INTERNAL_RAW_PACKET, raw.get(),
                      [&](CommandRequest& r) {
                          std::memcpy(r.ArgData, query.data(), query.size());
                          r.ArgData[0] = 1;
                          r.nItemCount = 6;
                      }),
              TL_ERR_BAD_PACKET);
    EXPECT_EQ(Command(MERAK_INTERNAL_RAW_PACKET, raw.get(),
                      [&](CommandRequest& r) {
                          std::memcpy(r.ArgData, query.data(), query.size());
                          r.nItemCount = 7;
                      }),
              TL_ERR_BAD_PACKET);
}

TEST_F(Merak, DlStartFragmentSetsItsEventEvenWithMoreToFollow) {
    // The debugger output of this process so far (earlier tests of the binary wrote some).
    plat::flush_debug_output();
    const std::size_t debugLines = plat::read_debug_output().size();
    // The mark counts only in the fragment that begins a packet: not in a later one.
    Send({{0x27, 0x10, 5, 0x00, 0x10, 0x64, 0x00, 0x01}, {0x27, 0x00, 5, 1, 2, 3, 4, 0x84}}, 2);
    // Reports are handled in order: once this one is answered, the two before it are done.
    Send({{0x27, 0x00, 5, 0x00, 0x05, 0x64, 0x00, 0x01}}, 3);
    EXPECT_EQ(WaitForSingleObject(scanner_->m_hDLStartEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    Send({{0x27, 0x10, 5, 0x00, 0x10, 0x64, 0x00, 0x84}}, 4);
    EXPECT_EQ(WaitForSingleObject(scanner_->m_hDLStartEvent, 20000), WAIT_OBJECT_0);
    EXPECT_EQ(device_->Outputs(4).back(), Ack(0x27));
    // The event was set: no failure to set it goes to the debugger output.
    plat::flush_debug_output();
    const std::vector<std::string> output = plat::read_debug_output();
    for (std::size_t i = debugLines; i < output.size(); ++i)
        EXPECT_EQ(output[i].find("DL_START"), std::string::npos) << output[i];
}

TEST_F(Merak, AttributeGetThroughTheManagementProtocol) {
    auto numbers = static_cast<int16_t*>(GlobalAlloc(GPTR, sizeof(int16_t)));
    numbers[0] = 533;  // the model number
    auto items = static_cast<AttributeEntry*>(GlobalAlloc(GPTR, sizeof(AttributeEntry)));
    CommandResponse response{};
    response.SetListPointer(items);
    EXPECT_EQ(Command(RSM_ATTR_GET, &response,
                      [&](CommandRequest& r) {
                          r.pArgList = numbers;
                          r.wArgListCount = 1;
                      }),
              0);
    EXPECT_EQ(response.ListCount(), 1);
    EXPECT_EQ(items[0].wAttribNum, 533);
    VariantClear(&items[0].vValue);
    GlobalFree(items);
    GlobalFree(numbers);
}

TEST_F(Merak, FeatureText) {
    CommandResponse response{};
    EXPECT_EQ(Command(MERAK_INTERNAL_FEATURE_TEXT, &response), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(response.Payload), "ENG:MERAK 1.0");
    EXPECT_EQ(response.nLength, 13u);
    // A text that fills the report's 63 data bytes comes whole; an empty one is empty.
    std::string full;
    for (int i = 0; i < 63; ++i) full += static_cast<char>('A' + i % 26);
    for (const std::string& text : {full, std::string()}) {
        device_->SetFeatureText(text);
        CommandResponse got{};
        EXPECT_EQ(Command(MERAK_INTERNAL_FEATURE_TEXT, &got), 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.Payload)), text);
        EXPECT_EQ(got.nLength, text.size());
    }
}

// A device whose feature report is longer than a reply's payload: its text is cut to one
// byte less than the payload, and the payload still ends with a NUL.
class MerakWideFeature : public MerakFixture {
protected:
    std::size_t FeatureReportLength() const override { return 512; }
};

TEST_F(MerakWideFeature, AFeatureTextIsCutToThePayloadLessItsNul) {
    for (const std::size_t length : {414u, 415u, 416u, 500u}) {
        std::string text;
        for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
        device_->SetFeatureText(text);
        CommandResponse got{};
        EXPECT_EQ(Command(MERAK_INTERNAL_FEATURE_TEXT, &got), 0) << length;
        const std::size_t kept = std::min<std::size_t>(length, 415);
        EXPECT_EQ(got.nLength, kept) << length;
        EXPECT_EQ(got.Payload[kept], 0) << length;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.Payload), kept),
                  text.substr(0, kept))
            << length;
    }
}

// A raw packet is taken whole up to the request size the scanner agreed to, also beyond
// 255 bytes (its length field's high byte counts): one longer, or whose length field
// names another count, is refused before anything is sent.
TEST_F(Merak, ARawPacketUpToTheAgreedRequestSizeIsTaken) {
    device_->WithEngine([](sim::ibm::ManagementEngine& e) { e.requestSize = 400; });
    ASSERT_TRUE(scanner_->RefreshPacketSize());
    ASSERT_EQ(scanner_->GetReqPacketSize(), 400);
    struct Case {
        int32_t count;
        uint16_t lengthField;
        int expected;
    } const cases[] = {
        {300, 300, TL_SUCCESS},        {400, 400, TL_SUCCESS},       {401, 401, TL_ERR_BAD_PACKET},
        {300, 301, TL_ERR_BAD_PACKET}, {300, 44, TL_ERR_BAD_PACKET}, {256, 256, TL_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " " + std::to_string(c.lengthField));
        // The acknowledgements of the last reply may reach the device after its exchange.
        ASSERT_TRUE(device_->WaitForFragmentAcks());
        device_->ClearOutputs();
        auto raw = std::make_unique<CommandResponse>();
        // The packet-size query, padded.
        const int rc = Command(MERAK_INTERNAL_RAW_PACKET, raw.get(), [&](CommandRequest& r) {
            std::memset(r.ArgData, 0, static_cast<std::size_t>(c.count));
            r.ArgData[0] = static_cast<uint8_t>(c.lengthField >> 8);
            r.ArgData[1] = static_cast<uint8_t>(c.lengthField & 0xFF);
            r.ArgData[2] = 0x20;
            r.nItemCount = c.count;
        });
        EXPECT_EQ(rc, c.expected);
        const std::size_t chunks = (static_cast<std::size_t>(c.count) + 27) / 28;
        if (c.expected == TL_SUCCESS) {
            EXPECT_EQ(raw->Payload[2], 0x20);
            const auto out = device_->Outputs(4);
            EXPECT_EQ(
                std::count_if(out.begin(), out.end(), [](const Bytes& r) { return r[0] == 0x0D; }),
                static_cast<long>(chunks));
        } else {
            EXPECT_TRUE(device_->Outputs().empty());
        }
    }
}

// A raw packet's reply is cut to the 64 bytes the command's reply carries.
TEST_F(Merak, ARawPacketsReplyIsCutToSixtyFourBytes) {
    device_->WithEngine([](sim::ibm::ManagementEngine& e) {
        e.Root()->attributes[20004] = sim::ibm::Value::Text(std::string(100, 'F'));
    });
    const Bytes get = {0x00, 0x06, 0x02, 0x00, 0x4E, 0x24};  // ATTR_GET of 20004
    auto raw = std::make_unique<CommandResponse>();
    EXPECT_EQ(Command(MERAK_INTERNAL_RAW_PACKET, raw.get(),
                      [&](CommandRequest& r) {
                          std::memcpy(r.ArgData, get.data(), get.size());
                          r.nItemCount = 6;
                      }),
              TL_SUCCESS);
    EXPECT_EQ(raw->nLength, 64u);
    EXPECT_GT(raw->Payload[0] << 8 | raw->Payload[1], 64);  // the packet's own length
    EXPECT_EQ(raw->Payload[63], 'F');
}

// A reply with the error opcode fails its exchange, also when the caller's buffer takes
// no more than the opcode; the raw packet command answers the failure.
TEST_F(Merak, AnErrorReplyFailsTheExchange) {
    device_->WithEngine([](sim::ibm::ManagementEngine& e) { e.errorReplies = true; });
    const Bytes query = {0x00, 0x06, 0x20, 0x00, 0x04, 0xB0};
    auto raw = std::make_unique<CommandResponse>();
    EXPECT_EQ(Command(MERAK_INTERNAL_RAW_PACKET, raw.get(),
                      [&](CommandRequest& r) {
                          std::memcpy(r.ArgData, query.data(), query.size());
                          r.nItemCount = 6;
                      }),
              TL_ERR_CMD_FAILED);
    uint8_t reply[3] = {};
    uint16_t replyLength = sizeof reply;
    EXPECT_FALSE(scanner_->ProcessDIOCmd(query.data(), static_cast<uint16_t>(query.size()), reply,
                                         &replyLength, 20000));
    EXPECT_EQ(Bytes(reply, reply + replyLength), (Bytes{0x00, 0x04, 0x50}));
}

TEST_F(Merak, AFragmentAfterAGapDropsTheDecodeInsteadOfMergingIt) {
    Send({{0x22, 3, 0, 2, 0x03, 0, 'o', 'l'}}, 1);
    Send({{0x22, 3, 2, 2, 0x03, 0, 'x', 'x'}}, 2);  // fragment 1 was lost
    Send({{0x22, 2, 0, 2, 0x03, 0, 'n', 'e'}, {0x22, 2, 1, 1, 0x03, 0, 'w'}}, 4);
    ASSERT_TRUE(window_.WaitForCount(WM_DECODE, 1));
    window_.Pump();
    ASSERT_EQ(window_.Of(WM_DECODE).size(), 1u);
    const auto* d = window_.Of(WM_DECODE)[0].Block<DecodeDataRecord>();
    EXPECT_EQ(Bytes(d->Data, d->Data + d->nDataLength), (Bytes{'n', 'e', 'w'}));
    EXPECT_EQ(d->nRawLength, 64u);
}

// A fragment sent again (its acknowledgement was lost) is taken once; the decode stays.
TEST_F(Merak, AFragmentSentAgainIsTakenOnce) {
    const Bytes second = {0x22, 3, 1, 2, 0x03, 0, 'c', 'd'};
    Send({{0x22, 3, 0, 2, 0x03, 0, 'a', 'b'}, second, second}, 3);
    Send({{0x22, 3, 2, 2, 0x03, 0, 'e', 'f'}}, 4);
    ASSERT_TRUE(window_.WaitForCount(WM_DECODE, 1));
    window_.Pump();
    ASSERT_EQ(window_.Of(WM_DECODE).size(), 1u);
    const auto* d = window_.Of(WM_DECODE)[0].Block<DecodeDataRecord>();
    EXPECT_EQ(Bytes(d->Data, d->Data + d->nDataLength), (Bytes{'a', 'b', 'c', 'd', 'e', 'f'}));
    EXPECT_EQ(d->nRawLength, 96u);  // each report once
    EXPECT_EQ(device_->Outputs(4), (std::vector<Bytes>(4, Ack(0x22))));
}

// The steps of a management command around the command lock and the device mutex, and
// the bytes of every report written, are logged at info level.
TEST_F(Merak, CommandStepsAndWrittenReportsAreLogged) {
    auto log = CaptureLog();
    CommandResponse response{};
    ASSERT_EQ(Command(RSM_ATTR_GETALL, &response), 0);
    const auto lines = log->Lines();
    auto levelOf = [&](std::string_view text) {
        for (const vxtest::Line& line : lines)
            if (line.text.rfind(text, 0) == 0) return static_cast<int>(line.level);
        return -1;
    };
    const char* const expected[] = {
        "SendCommand: Received a SendCommand call OPCODE = 5000. Waiting for m_crsCommandLock",
        "SendCommand: Entered m_crsCommandLock",
        "SendCommand_Device: Waiting for m_crsCommandLock",
        "SendCommand_Device: Entered m_crsCommandLock and enumerating listScannerObj. ",
        "SendCommand_Device: Device found in listScannerObj. ",
        "SendCommand_Device: Sending command. ",
        "SendCommand: Waiting on device access mutex indefinitely",
        "SendCommand: Acquired device access mutex",
        "SendCommand: Sending command IBM HID Opcode: 1",
        "SendCommand: Sent  command IBM HID Opcode: 1, result: 0",
        "SendCommand_Device: Sending command completed. Status =0 . Opcode = ",
        "SendCommand_Device: Leaving m_crsCommandLock. ",
        "WriteReport :0d ",
    };
    for (const char* text : expected) {
        SCOPED_TRACE(text);
        EXPECT_EQ(levelOf(text), spdlog::level::info);
    }
    EXPECT_EQ(levelOf("WriteFile returned with "), -1);
    EXPECT_EQ(levelOf("SendCommand: Check whether device is available starting"),
              spdlog::level::debug);
    EXPECT_EQ(levelOf("SendCommand: Check whether device is available completed. Dev Found = 1"),
              spdlog::level::debug);
    log->Clear();
    auto request = std::make_unique<CommandRequest>();
    request->nOpcode = RSM_ATTR_GETALL;
    request->byMode = 1;
    EXPECT_EQ(transport_->SendCommand(handle_ + 1, request.get(), &response), TL_FAILURE);
    EXPECT_EQ(log->Count("SendCommand: Check whether device is available completed. Dev Found = 0"),
              1u);
    const auto after = log->Lines();
    const auto notFound = std::find_if(after.begin(), after.end(), [](const vxtest::Line& l) {
        return l.text == "SendCommand: Returning Device not found";
    });
    ASSERT_NE(notFound, after.end());
    EXPECT_EQ(notFound->level, spdlog::level::debug);
}

// The cascade code's scanner command switches topology events on and refreshes the packet
// sizes; the supervisor-mode codes answer -4 and reach nothing.
TEST_F(Merak, TheCascadeScannerCommandServesNoSupervisorMode) {
    auto log = CaptureLog();
    for (const int code : {5001, 5002}) {
        SCOPED_TRACE(code);
        const std::size_t before = device_->Outputs().size();
        EXPECT_EQ(transport_->SendHIDScannerCommand(handle_, code), TL_ERR_CMD_FAILED);
        EXPECT_EQ(device_->Outputs().size(), before);  // nothing written
    }
    EXPECT_EQ(device_->Engine().Root()->attributes[20010].number, 0);
    EXPECT_EQ(transport_->SendHIDScannerCommand(handle_ + 1, 5001), TL_ERR_BAD_ARG);
    const std::size_t before = device_->Outputs().size();
    EXPECT_EQ(transport_->SendHIDScannerCommand(handle_, 5000), 0);
    EXPECT_GT(device_->Outputs().size(), before);
    EXPECT_EQ(transport_->SendHIDScannerCommand(handle_, 5004), TL_ERR_CMD_FAILED);
    // Each call logs its way through the command lock at info level.
    for (const char* text : {"SendHIDScannerCommand: Waiting for m_crsCommandLock",
                             "SendHIDScannerCommand: got access to m_crsCommandLock",
                             "SendHIDScannerCommand: leaving m_crsCommandLock"}) {
        EXPECT_EQ(log->LevelsOf(text), std::vector(5, spdlog::level::info)) << text;
    }
}

// The window's device-change lines name the MERAK device word; a block of another kind is
// passed on or ignored, and every block is freed.
TEST_F(Merak, TheWindowLogsItsDeviceChangesWithTheMerakWord) {
    auto log = CaptureLog();
    auto block = [](int16_t kind, int16_t event) {
        auto* b = static_cast<BasicUSBDevice*>(GlobalAlloc(GPTR, sizeof(BasicUSBDevice)));
        b->sDeviceKind = kind;
        b->sEvent = event;
        std::strcpy(b->szDevicePath, "\\\\?\\hid#vid_05e0&pid_none#0");
        return reinterpret_cast<LPARAM>(b);
    };
    const std::string received = "WndProc: WM_VX_DEVICE_CHANGE message received";
    const std::string notMerak =
        "WndProc: Received WM_VX_DEVICE_CHANGE is NOT for a MERAK Device. Check whether it "
        "should be processed in all COM Libs";
    struct Case {
        int16_t kind;
        std::vector<std::string> lines;  // the window's own lines, in order
    };
    const Case cases[] = {
        {static_cast<int16_t>(SCANNER_TYPES_MERAK),
         {received, "WndProc: WM_VX_DEVICE_CHANGE if for a MERAK Device. Process it."}},
        {USB_DEVICE_KIND_REMOVAL,
         {received, notMerak,
          "WndProc: Received WM_VX_DEVICE_CHANGE should be processed in all COM Libs"}},
        {9, {received, notMerak, "WndProc: Received WM_VX_DEVICE_CHANGE ignores"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        log->Clear();
        const std::size_t before = plat::global_alloc_stats().live_blocks;
        transport_->WndProc(nullptr, WM_VX_DEVICE_CHANGE, 0, block(c.kind, SCANNER_DETTACHED));
        EXPECT_EQ(plat::global_alloc_stats().live_blocks, before);
        std::vector<std::string> own;
        for (const vxtest::Line& line : log->Lines()) {
            if (line.text.rfind("WndProc: ", 0) != 0) continue;
            EXPECT_EQ(line.level, spdlog::level::info) << line.text;
            own.push_back(line.text);
        }
        EXPECT_EQ(own, c.lines);
    }
    EXPECT_EQ(transport_->Scanners().size(), 1u);  // nothing of ours was removed
}

TEST_F(Merak, ARefusedTriggerStartsNoImageTransfer) {
    Send({{0x24, 17}}, 1);
    device_->nakAt = static_cast<int>(device_->Outputs().size());
    EXPECT_EQ(Command(DEVICE_PULL_TRIGGER), -10);
    EXPECT_FALSE(scanner_->IsImageTransferInProgress());
    device_->nakAt = -1;
    EXPECT_EQ(Command(DEVICE_AIM_ON), 0);  // not refused
}

TEST_F(Merak, ALateAcknowledgementAnswersNoLaterCommand) {
    plat::set_time_scale(0.01);  // the 10 s wait for the missing answer
    // A stray ACK arrives; the notification after it shows the reader has taken it.
    device_->Input({0x21, 0x02, 0x01, 0x00});
    Send({{0x24, 3}}, 1);
    device_->silentAt = static_cast<int>(device_->Outputs().size());
    EXPECT_EQ(Command(DEVICE_AIM_ON), -10);
    plat::set_time_scale(1.0);
}

// A command waiting for its answer ends with a failure as soon as the scanner is known to
// be gone, not after its whole wait.
TEST_F(Merak, ACommandWaitingForItsAnswerEndsWithTheRemoval) {
    plat::set_time_scale(100.0);  // the wait for the answer: 1,000 s, were it waited out
    const std::size_t sent = device_->Outputs().size();
    device_->silentAt = static_cast<int>(sent);
    std::promise<int> result;
    std::future<int> done = result.get_future();
    std::thread command([&] { result.set_value(Command(DEVICE_AIM_ON)); });
    const bool asked = device_->WaitForOutputs(sent + 1);
    scanner_->SignalDeviceRemoved();
    const bool ended = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!ended) scanner_->SignalReadExit(0);  // frees the command for the join
    command.join();
    plat::set_time_scale(1.0);
    ASSERT_TRUE(asked);
    ASSERT_TRUE(ended) << "the command waited on after the removal";
    EXPECT_NE(done.get(), 0);
}

// A read of parameters succeeds only when the scanner answered as many numbers as it was
// asked: fewer or more is a failure, with nothing in the reply.
TEST_F(Merak, AParameterReadAnsweredWithAnotherCountFails) {
    struct Case {
        const char* what;
        Bytes words;
        int status;
    };
    const Case cases[] = {
        {"both numbers", {1, 0, 2, 0, 3, 0, 4, 0}, 0},
        {"one of two", {1, 0, 2, 0}, TL_ERR_CMD_FAILED},
        {"none", {}, TL_ERR_CMD_FAILED},
        {"three for two", {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0}, TL_ERR_CMD_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        device_->parameterWords = c.words;
        CommandResponse response{};
        EXPECT_EQ(Command(DEVICE_GET_PARAMETERS, &response,
                          [&](CommandRequest& r) {
                              const int16_t numbers[2] = {1, 3};
                              std::memcpy(r.ArgData, numbers, sizeof numbers);
                              r.nItemCount = 2;
                          }),
                  c.status);
        EXPECT_EQ(response.nLength, c.status == 0 ? 8u : 0u);
    }
}

// A read of parameters whose answer has not come ends when the scanner is gone, not after
// its whole wait.
TEST_F(Merak, AParameterReadWaitingForItsAnswerEndsWithTheRemoval) {
    plat::set_time_scale(100.0);        // the wait for the answer: 1,000 s, were it waited out
    device_->answerParameters = false;  // never answered
    const std::size_t sent = device_->Outputs().size();
    device_->silentAt = static_cast<int>(sent);  // acknowledged below, by the test
    std::promise<int> result;
    std::future<int> done = result.get_future();
    std::thread command([&] {
        result.set_value(Command(DEVICE_GET_PARAMETERS, nullptr, [](CommandRequest& r) {
            const int16_t number = 9;
            std::memcpy(r.ArgData, &number, sizeof number);
            r.nItemCount = 1;
        }));
    });
    const bool asked = device_->WaitForOutputs(sent + 1);
    // The acknowledgement, then a notification: once the host has acknowledged that, its
    // reader has taken the acknowledgement, and the read waits for its answer alone.
    device_->Input({0x21, 0x0C, 1, 0});
    Send({{0x24, 3}}, sent + 2);
    scanner_->SignalDeviceRemoved();
    const bool ended = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!ended) scanner_->SignalReadExit(0);  // frees the command for the join
    command.join();
    plat::set_time_scale(1.0);
    ASSERT_TRUE(asked);
    ASSERT_TRUE(ended) << "the read waited on after the removal";
    EXPECT_NE(done.get(), 0);
}

// A management reply longer than the ring that assembles it keeps its first bytes (the
// ones that say what it is); the rest is cut.
TEST_F(Merak, AManagementReplyBeyondItsRingKeepsItsFirstBytes) {
    scanner_->SetRespPacketSize(2000);  // agreed larger than the ring
    ASSERT_EQ(scanner_->GetRespPacketSize(), 2000);
    Bytes packet(1300);
    for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i * 7 + 3);
    packet[0] = 0x05;
    packet[1] = 0x14;
    packet[2] = 0x02;  // a reply, not an event
    const std::size_t sent = device_->Outputs().size();
    std::size_t fragments = 0;
    for (std::size_t at = 0; at < packet.size(); at += 29, ++fragments) {
        const std::size_t n = std::min<std::size_t>(29, packet.size() - at);
        Bytes report(3 + n);
        report[0] = 0x27;
        report[1] = at + n < packet.size() ? 0x10 : 0x00;
        report[2] = static_cast<uint8_t>(n);
        std::copy_n(packet.begin() + static_cast<long>(at), n, report.begin() + 3);
        device_->Input(report);
    }
    // Once the host acknowledged a notification after them, its reader has taken them all.
    Send({{0x24, 3}}, sent + fragments + 1);
    Bytes reply(2000);
    uint32_t got = 0;
    {
        std::lock_guard lock(scanner_->m_mtxRmdResponse);
        got = scanner_->m_cbRmdResponse.Read(reply.data(), static_cast<uint32_t>(reply.size()));
    }
    ASSERT_EQ(got, 1200u);
    reply.resize(got);
    EXPECT_EQ(reply, Bytes(packet.begin(), packet.begin() + 1200));
}

TEST_F(Merak, LateParameterWordsAnswerNoLaterRead) {
    plat::set_time_scale(0.01);  // the 10 s wait for the missing answer
    // Stray words arrive; the notification after them shows the reader has taken them.
    device_->Input({0x25, 0, 2, 0, 9, 0, 9, 0});
    Send({{0x24, 3}}, 2);
    device_->answerParameters = false;
    CommandResponse response{};
    EXPECT_EQ(Command(DEVICE_GET_PARAMETERS, &response,
                      [&](CommandRequest& r) {
                          const int16_t number = 9;
                          std::memcpy(r.ArgData, &number, sizeof number);
                          r.nItemCount = 1;
                      }),
              -10);
    EXPECT_EQ(response.nLength, 0u);
    plat::set_time_scale(1.0);
}

// Words that came before a read are no part of its answer: the read gets the scanner's
// answer to it alone.
TEST_F(Merak, LateParameterWordsAreNoPartOfTheNextAnswer) {
    // Stray words arrive; the notification after them shows the reader has taken them.
    device_->Input({0x25, 0, 1, 0, 9, 0, 7, 7});
    Send({{0x24, 3}}, 2);
    device_->parameterWords = {9, 0, 2, 0};
    CommandResponse response{};
    EXPECT_EQ(Command(DEVICE_GET_PARAMETERS, &response,
                      [&](CommandRequest& r) {
                          const int16_t number = 9;
                          std::memcpy(r.ArgData, &number, sizeof number);
                          r.nItemCount = 1;
                      }),
              0);
    EXPECT_EQ(response.nLength, 4u);
    EXPECT_EQ(response.ListCount(), 1);
    EXPECT_EQ(response.ParameterNumber(0), 9);
    EXPECT_EQ(response.ParameterValue(0), 2);
}

TEST_F(Merak, BothRawFlashCodesWaitTheFlashResponseTimeOut) {
    const auto capture = CaptureLog();
    plat::set_time_scale(0.01);  // an unanswered packet ends soon
    struct Case {
        uint8_t code;
        const char* line;
    };
    for (const Case c : {Case{0x64, "Processing DIO Cmd with timeout: 20000 ms"},
                         Case{0x65, "Processing DIO Cmd with timeout: 20000 ms"},
                         Case{0x02, "Processing DIO Cmd with timeout: 10000 ms"}}) {
        SCOPED_TRACE(c.code);
        capture->Clear();
        const uint8_t packet[] = {0x00, 0x06, c.code, 0x00, 0x00, 0x00};
        uint8_t reply[64] = {};
        uint16_t replyLength = sizeof reply;
        scanner_->ProcessInterfaceCmd(packet, sizeof packet, reply, &replyLength);
        EXPECT_EQ(capture->Count(c.line), 1u);
    }
    plat::set_time_scale(1.0);
}

TEST_F(Merak, ScaleCommand7001IsNotServed) {
    CommandResponse response{};
    EXPECT_EQ(Command(SCALE_COMMAND_7001, &response), TL_FAILURE);
    EXPECT_EQ(response.nLength, 0u);
    // Nothing reached the scanner.
    EXPECT_TRUE(device_->Outputs().empty());
}

TEST_F(Merak, AFailedScanSwitchLeavesTheScanDisabledFlag) {
    // A refused disable: capture is still sent.
    device_->nakAt = static_cast<int>(device_->Outputs().size());
    EXPECT_EQ(Command(DEVICE_SCAN_DISABLE), -10);
    device_->nakAt = -1;
    EXPECT_FALSE(scanner_->m_bScanDisabled.load());
    EXPECT_EQ(Command(DEVICE_CAPTURE_IMAGE), 0);
    // Disabled, then a refused enable: capture stays refused.
    EXPECT_EQ(Command(DEVICE_SCAN_DISABLE), 0);
    device_->nakAt = static_cast<int>(device_->Outputs().size());
    EXPECT_EQ(Command(DEVICE_SCAN_ENABLE), -10);
    device_->nakAt = -1;
    EXPECT_TRUE(scanner_->m_bScanDisabled.load());
    EXPECT_EQ(Command(DEVICE_CAPTURE_IMAGE), TL_ERR_CMD_FAILED);
}

}  // namespace
