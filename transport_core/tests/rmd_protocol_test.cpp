// The management protocol against a simulated scanner's engine and against scripted
// replies: the exact request bytes, partial replies, long values continued, packet
// sizes, the context requests, and replies that claim more than they carry. Every case
// leaves no BSTR, array or allocator block behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "Attribute.h"
#include "IbmProfiles.h"
#include "RMDProtocol.h"
#include "Transport.h"
#include "platform/kernel.h"
#include "support/log_capture.h"
#include "transport_test_support.h"

namespace {

using vxtest::Bytes;
using vxtest::HexBytes;

// Every case runs with the identity of each IBM plug-in: the results are the same.
class Protocol : public ::testing::TestWithParam<const TransportProfile*> {
protected:
    void SetUp() override {
        m_before = vxtest::Live();
        root = vxtest::MakeNode("S123", "MODEL-1", sim::ibm::kClassHandheld);
        scanner = std::make_unique<vxtest::EngineScanner>(transport, root, "USBSERIAL 1 Rev A");
    }
    void TearDown() override {
        scanner.reset();
        EXPECT_EQ(vxtest::Live(), m_before) << "something leaked or was freed twice";
    }
    CRMDProtocol& rmd() { return scanner->m_RMDProtocol; }

    // Replies given in order instead of the engine's; the engine answers afterwards.
    void Script(std::vector<Bytes> replies) {
        auto queue = std::make_shared<std::deque<Bytes>>(replies.begin(), replies.end());
        scanner->script = [queue](const Bytes&) -> std::optional<Bytes> {
            if (queue->empty()) return std::nullopt;
            Bytes next = queue->front();
            queue->pop_front();
            return next;
        };
    }

    // ATTR_GET of numbers into a list of `capacity` items.
    struct GetResult {
        int rc;
        std::vector<AttributeEntry> items;
        std::size_t count;
        CommandResponse response;
    };
    GetResult Get(std::vector<uint16_t> numbers, std::size_t capacity = 0) {
        GetResult r{};
        r.items.resize(capacity != 0 ? capacity : numbers.size());
        r.response.SetListPointer(r.items.data());
        r.response.SetListCount(static_cast<uint16_t>(r.items.size()));
        RMDRequest request{};
        request.nCommand = ATTR_GET;
        request.wCount = static_cast<uint16_t>(numbers.size());
        request.pData = numbers.data();
        r.rc = rmd().ExecRMDGetAttribs(request, &r.response);
        r.count = r.response.ListCount();
        return r;
    }
    static void Clear(GetResult& r) {
        for (auto& item : r.items) VariantClear(&item.vValue);
    }
    static std::string Text(const AttributeEntry& item) {
        return item.vValue.vt == VT_BSTR ? BytesFromBstr(item.vValue.bstrVal) : std::string();
    }
    static Bytes Array(const AttributeEntry& item) {
        Bytes out;
        if (item.vValue.vt != (VT_ARRAY | VT_UI1)) return out;
        SAFEARRAY* a = item.vValue.parray;
        void* data = nullptr;
        SafeArrayAccessData(a, &data);
        out.assign(static_cast<uint8_t*>(data),
                   static_cast<uint8_t*>(data) + a->rgsabound[0].cElements);
        SafeArrayUnaccessData(a);
        return out;
    }

    CTransport transport{*GetParam()};
    std::shared_ptr<sim::ibm::Node> root;
    std::unique_ptr<vxtest::EngineScanner> scanner;

private:
    vxtest::LiveCounts m_before{};
};

TEST_P(Protocol, PacketSizeQueryOffersTheHostsReplyCapacity) {
    scanner->engine.requestSize = 64;
    scanner->engine.replySize = 200;
    ASSERT_TRUE(scanner->RefreshPacketSize());
    ASSERT_EQ(scanner->Requests().size(), 1u);
    EXPECT_EQ(scanner->Requests()[0], HexBytes("00 06 20 00 04 B0"));
    EXPECT_EQ(scanner->GetReqPacketSize(), 64);
    EXPECT_EQ(scanner->GetRespPacketSize(), 240);  // a reply size is taken only above 240
}

TEST_P(Protocol, GetAllCollectsNumbersUntilTheEndMarker) {
    struct Case {
        const char* what;
        std::vector<Bytes> replies;
        std::vector<Bytes> requests;
        std::vector<uint16_t> numbers;
    };
    const Case cases[] = {
        {"one reply ending in FF FF",
         {HexBytes("00 0A 01 00 01 02 01 03 FF FF")},
         {HexBytes("00 06 01 00 00 00")},
         {0x0102, 0x0103}},
        {"a reply ending in a number is asked again from the last number taken + 1",
         {HexBytes("00 0A 01 00 00 01 00 02 00 05"), HexBytes("00 08 01 00 00 05 FF FF")},
         {HexBytes("00 06 01 00 00 00"), HexBytes("00 06 01 00 00 03")},
         {1, 2, 5}},
        {"a reply of one number moves on past it",
         {HexBytes("00 06 01 00 00 07"), HexBytes("00 06 01 00 FF FF")},
         {HexBytes("00 06 01 00 00 00"), HexBytes("00 06 01 00 00 08")},
         {7}},
        {"a length field beyond what arrived is bounded by what arrived",
         {HexBytes("00 FF 01 00 00 01 FF FF")},
         {HexBytes("00 06 01 00 00 00")},
         {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        scanner->ClearRequests();
        Script(c.replies);
        CommandResponse response{};
        response.SetListCount(2048);
        RMDRequest request{};
        request.nCommand = ATTR_GETALL;
        EXPECT_EQ(rmd().ExecRMDGetAllAttribs(request, &response), 0);
        EXPECT_EQ(scanner->Requests(), c.requests);
        ASSERT_EQ(response.ListCount(), c.numbers.size());
        auto* list = response.ListPointer<uint16_t>();
        EXPECT_EQ(std::vector<uint16_t>(list, list + c.numbers.size()), c.numbers);
        EXPECT_EQ(response.nLength, 2 * c.numbers.size() + 12);
        GlobalFree(list);
    }
}

TEST_P(Protocol, GetAllOfTheEngineInSmallReplies) {
    scanner->engine.replySize = 20;  // 8 numbers per reply
    CommandResponse response{};
    response.SetListCount(2048);
    RMDRequest request{};
    request.nCommand = ATTR_GETALL;
    EXPECT_EQ(rmd().ExecRMDGetAllAttribs(request, &response), 0);
    std::vector<uint16_t> expected;
    for (const auto& [number, value] : root->attributes)
        if (value.type != 'X') expected.push_back(number);
    auto* list = response.ListPointer<uint16_t>();
    EXPECT_EQ(std::vector<uint16_t>(list, list + response.ListCount()), expected);
    EXPECT_GT(scanner->Requests().size(), 3u);
    GlobalFree(list);
}

TEST_P(Protocol, GetSendsEachNumberOnce) {
    auto r = Get({534, 533, 534});
    EXPECT_EQ(r.rc, 0);
    ASSERT_EQ(scanner->Requests().size(), 1u);
    EXPECT_EQ(scanner->Requests()[0], HexBytes("00 08 02 00 02 16 02 15"));
    EXPECT_EQ(r.count, 2u);
    EXPECT_EQ(r.items[0].wAttribNum, 534);
    EXPECT_EQ(Text(r.items[0]), "S123");
    EXPECT_EQ(Text(r.items[1]), "MODEL-1");
    EXPECT_EQ(r.items[2].vValue.vt, VT_EMPTY);
    Clear(r);
}

TEST_P(Protocol, GetOfEveryScalarType) {
    auto r = Get({1, 3, 8, 9, 10, 11, 12});
    ASSERT_EQ(r.rc, 0);
    ASSERT_EQ(r.count, 7u);
    struct Expect {
        char letter;
        VARTYPE vt;
        int64_t value;
    };
    const Expect expected[] = {{'F', VT_BOOL, -1}, {'B', VT_UI1, 0x10},   {'W', VT_UI2, 1000},
                               {'I', VT_I2, -5},   {'D', VT_UI4, 123456}, {'L', VT_I4, -123456},
                               {'C', VT_I1, -3}};
    for (std::size_t i = 0; i < 7; ++i) {
        const AttributeEntry& item = r.items[i];
        EXPECT_EQ(item.cType, expected[i].letter);
        EXPECT_EQ(item.vValue.vt, expected[i].vt);
        int64_t value = 0;
        switch (item.vValue.vt) {
            case VT_BOOL:
                value = item.vValue.boolVal;
                break;
            case VT_UI1:
                value = item.vValue.bVal;
                break;
            case VT_UI2:
                value = item.vValue.uiVal;
                break;
            case VT_I2:
                value = item.vValue.iVal;
                break;
            case VT_UI4:
                value = item.vValue.ulVal;
                break;
            case VT_I4:
                value = item.vValue.lVal;
                break;
            case VT_I1:
                value = item.vValue.cVal;
                break;
        }
        EXPECT_EQ(value, expected[i].value) << item.wAttribNum;
        EXPECT_EQ(item.byProperty, sim::ibm::kRead | sim::ibm::kWrite);
    }
    Clear(r);
}

TEST_P(Protocol, PartialReplyIsAskedAgainFromTheNextNumber) {
    // The first reply answers 533 only, then stops.
    Script({HexBytes("00 16 02 00 02 15 53 01 00 07 00 00 4D 4F 44 45 4C 2D 31 00 FF FF")});
    auto r = Get({533, 534, 535});
    EXPECT_EQ(r.rc, 0);
    const auto requests = scanner->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], HexBytes("00 0A 02 00 02 15 02 16 02 17"));
    EXPECT_EQ(requests[1], HexBytes("00 08 02 00 02 16 02 17"));
    ASSERT_EQ(r.count, 3u);
    EXPECT_EQ(Text(r.items[0]), "MODEL-1");
    EXPECT_EQ(Text(r.items[1]), "S123");
    EXPECT_EQ(Text(r.items[2]), "01Jan24");
    Clear(r);
}

TEST_P(Protocol, LongTextAndArrayAreContinuedFromTheirOffsets) {
    auto r = Get({140, 141});
    EXPECT_EQ(r.rc, 0);
    const auto requests = scanner->Requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0], HexBytes("00 08 02 00 00 8C 00 8D"));
    // The first piece fills the reply: 228 characters without their NUL.
    EXPECT_EQ(requests[1], HexBytes("00 08 04 00 00 8C 00 E4"));
    ASSERT_EQ(r.count, 2u);
    EXPECT_EQ(Text(r.items[0]), root->attributes[140].text);
    EXPECT_EQ(Array(r.items[1]), root->attributes[141].bytes);
    Clear(r);
}

// A text without its NUL that runs up to the end marker ends before the marker: the
// marker is never part of the value. When the marker is all the reply holds of the text,
// the text is empty and the read fails.
TEST_P(Protocol, TextWithoutItsNulEndsBeforeTheEndMarker) {
    struct Case {
        const char* what;
        Bytes reply;
        int rc;
        std::size_t count;
        std::string text;
    };
    const Case cases[] = {
        {"empty", HexBytes("00 0E 02 00 00 8C 53 01 00 00 00 00 FF FF"), -4, 0, ""},
        {"one character", HexBytes("00 0F 02 00 00 8C 53 01 00 01 00 00 41 FF FF"), 0, 1, "A"},
        {"two characters", HexBytes("00 10 02 00 00 8C 53 01 00 02 00 00 41 42 FF FF"), 0, 1, "AB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Script({c.reply});
        auto r = Get({140});
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.count, c.count);
        if (r.count == 1) {
            EXPECT_EQ(Text(r.items[0]), c.text);
        }
        EXPECT_EQ(scanner->Requests().size(), 1u);
        Clear(r);
        scanner->ClearRequests();
    }
}

TEST_P(Protocol, ArrayWithMoreElementsThanItsTotalIsCut) {
    Script({HexBytes("00 12 02 00 00 8D 41 01 42 00 03 00 00 0A 0B 0C 0D 0E")});
    auto r = Get({141});
    EXPECT_EQ(r.rc, 0);
    ASSERT_EQ(r.count, 1u);
    EXPECT_EQ(Array(r.items[0]), (Bytes{0x0A, 0x0B, 0x0C}));
    Clear(r);
}

// A reply that ends right after an array's head, with only the end marker after it, holds
// none of the array: the read fails, and the marker is never taken as two elements.
TEST_P(Protocol, AnArrayHeadFollowedOnlyByTheEndMarkerFailsTheRead) {
    Script({HexBytes("00 0F 02 00 00 8D 41 01 42 00 03 00 00 FF FF"),
            HexBytes("00 0E 04 00 00 8D 41 01 42 00 03 00 02 03")});
    auto r = Get({141});
    EXPECT_EQ(r.rc, -4);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(scanner->Requests().size(), 1u);
    Clear(r);
}

// A continuation that brings more elements than the array still owes is cut to the
// array's total, and says so.
TEST_P(Protocol, ContinuationWithMoreElementsThanOwedIsCutWithALine) {
    auto log = vxtest::CaptureLog();
    Script({HexBytes("00 10 02 00 00 8D 41 01 42 00 06 00 00 01 02 03"),
            HexBytes("00 12 04 00 00 8D 41 01 42 00 06 00 03 04 05 06 07 08")});
    auto r = Get({141});
    EXPECT_EQ(r.rc, 0);
    ASSERT_EQ(r.count, 1u);
    EXPECT_EQ(Array(r.items[0]), (Bytes{1, 2, 3, 4, 5, 6}));
    const auto requests = scanner->Requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1], HexBytes("00 08 04 00 00 8D 00 03"));
    EXPECT_EQ(log->Count("ExecRMDGetAttribs: Last packet contains some more data. Truncating to "
                         "the correct length."),
              1u);
    Clear(r);
}

// Arrays of bytes and of 32-bit numbers both carry their elements.
TEST_P(Protocol, ArraysOfBytesAndOfDwordsCarryTheirElements) {
    for (const uint8_t element : {uint8_t{'B'}, uint8_t{'D'}}) {
        SCOPED_TRACE(static_cast<char>(element));
        Script({Bytes{0x00, 0x10, 0x02, 0x00, 0x00, 0x8D, 0x41, 0x01, element, 0x00, 0x03, 0x00,
                      0x00, 0x0A, 0x0B, 0x0C}});
        auto r = Get({141});
        EXPECT_EQ(r.rc, 0);
        ASSERT_EQ(r.count, 1u);
        EXPECT_EQ(Array(r.items[0]), (Bytes{0x0A, 0x0B, 0x0C}));
        Clear(r);
        scanner->ClearRequests();
    }
}

// A scanner that brings one element a round is asked again at most 600 times for one
// value: the value keeps what came by then.
TEST_P(Protocol, AValueIsContinuedAtMostSixHundredTimes) {
    constexpr uint16_t kTotal = 0x0300;
    std::vector<Bytes> replies{Bytes{0x00, 0x0E, 0x02, 0x00, 0x00, 0x8D, 0x41, 0x01, 0x42,
                                     kTotal >> 8, kTotal & 0xFF, 0x00, 0x00, 0x00}};
    for (uint16_t at = 1; at < kTotal; ++at)
        replies.push_back(Bytes{0x00, 0x0E, 0x04, 0x00, 0x00, 0x8D, 0x41, 0x01, 0x42, kTotal >> 8,
                                kTotal & 0xFF, static_cast<uint8_t>(at >> 8),
                                static_cast<uint8_t>(at & 0xFF), static_cast<uint8_t>(at)});
    Script(std::move(replies));
    auto r = Get({141});
    EXPECT_EQ(scanner->Requests().size(), 601u);
    ASSERT_EQ(r.count, 1u);
    const Bytes value = Array(r.items[0]);
    ASSERT_EQ(value.size(), 601u);
    EXPECT_EQ(value[600], static_cast<uint8_t>(600));
    Clear(r);
}

TEST_P(Protocol, MalformedRecordsFailTheRead) {
    struct Case {
        const char* what;
        Bytes reply;
    };
    const Case cases[] = {
        {"a 32-bit value cut short", HexBytes("00 0A 02 00 00 0A 44 01 00 01")},
        {"a letter outside the table", HexBytes("00 09 02 00 00 0A 5A 01 07")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Script({c.reply});
        auto r = Get({10});
        EXPECT_EQ(r.rc, -4);
        Clear(r);
    }
}

TEST_P(Protocol, ErrorReplyFailsTheExchange) {
    scanner->engine.errorReplies = true;
    auto r = Get({534});
    EXPECT_EQ(r.rc, -4);
    EXPECT_EQ(r.response.nReplyCode, MGMT_ERROR);
    Clear(r);
}

// A scanner whose link gives an error record as a reply (a serial one) fails the read with
// that record's opcode and status, which the command's reply carries.
TEST_P(Protocol, AnErrorRecordFailsTheReadWithItsOpcodeAndStatus) {
    scanner->errorRecordIsAReply = true;
    for (uint8_t status : {uint8_t{1}, uint8_t{7}, uint8_t{0x83}}) {
        SCOPED_TRACE(int{status});
        Script({Bytes{0x00, 0x04, 0x50, status}});
        auto r = Get({534, 10});
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.response.nReplyCode, MGMT_ERROR);
        EXPECT_EQ(r.response.nStatus, status);
        Clear(r);
    }
}

TEST_P(Protocol, SerialNumberOfXsIsTakenFromTheUsbSerialAtTheRootOnly) {
    root->attributes[534].text = "XXXXXXXXXX";
    auto r = Get({534});
    EXPECT_EQ(Text(r.items[0]), "USBSE");  // cut at the first 'R', 'e', 'v' or ' '
    Clear(r);
    EXPECT_EQ(FieldText(scanner->m_DevInfo.SerialNumber), "USBSERIAL 1 Rev A");  // unchanged

    // A USB serial number longer than a serial number is cut to its 36 characters.
    const std::string longSerial = "ABCDFGHIJKLMNOPQSTUWXYZ0123456789ABCDFGHIJK";
    auto unsetRoot = vxtest::MakeNode("XXXXXXXX", "HANDHELD", sim::ibm::kClassHandheld);
    vxtest::EngineScanner unset(transport, unsetRoot, longSerial);
    {
        AttributeEntry item{};
        CommandResponse response{};
        response.SetListPointer(&item);
        response.SetListCount(1);
        uint16_t number = 534;
        RMDRequest get{};
        get.nCommand = ATTR_GET;
        get.wCount = 1;
        get.pData = &number;
        ASSERT_EQ(unset.m_RMDProtocol.ExecRMDGetAttribs(get, &response), 0);
        EXPECT_EQ(Text(item), longSerial.substr(0, 36));
        VariantClear(&item.vValue);
    }

    // Through a tunnel the cordless scanner's own value stands.
    auto cradleRoot = vxtest::MakeNode("C1", "CRADLE", sim::ibm::kClassCradle);
    cradleRoot->slots[0] = vxtest::MakeNode("XXXXXX", "CORDLESS", sim::ibm::kClassCordless);
    vxtest::EngineScanner cradle(transport, cradleRoot, "USB-CRADLE");
    uint8_t levels[7] = {1};
    uint8_t next[7] = {};
    CommandResponse setup{};
    SetResponseField<uint8_t*>(&setup, CONTEXT_BUFFER_OFFSET, next);
    RMDRequest request{};
    request.nCommand = RMD_SETUP_TUNNEL;
    request.byHop = 1;
    request.byDepth = 0;
    request.pData = levels;
    ASSERT_EQ(cradle.m_RMDProtocol.ExecRMDSetupTunnel(request, &setup), 0);
    EXPECT_EQ(cradle.m_RMDProtocol.ContextDepth(), 1);
    AttributeEntry item{};
    CommandResponse response{};
    response.SetListPointer(&item);
    response.SetListCount(1);
    uint16_t number = 534;
    RMDRequest get{};
    get.nCommand = ATTR_GET;
    get.wCount = 1;
    get.pData = &number;
    ASSERT_EQ(cradle.m_RMDProtocol.ExecRMDGetAttribs(get, &response), 0);
    EXPECT_EQ(Text(item), "XXXXXX");
    VariantClear(&item.vValue);
}

TEST_P(Protocol, GetNextFillsTheInlineItem) {
    CommandResponse response{};
    RMDRequest request{};
    request.nCommand = ATTR_GETNEXT;
    request.wCount = 11;
    ASSERT_EQ(rmd().ExecRMDGetNextAttrib(request, &response), 0);
    EXPECT_EQ(scanner->Requests()[0], HexBytes("00 06 03 00 00 0B"));
    AttributeEntry item = response.InlineEntry();
    EXPECT_EQ(item.wAttribNum, 12);
    EXPECT_EQ(item.cType, 'C');
    EXPECT_EQ(item.vValue.cVal, -3);
}

// ---- Writing ---------------------------------------------------------------------------

struct Items {
    std::vector<AttributeEntry> entries;
    explicit Items(std::size_t n) : entries(n) {}
    ~Items() {
        for (auto& e : entries) VariantClear(&e.vValue);
    }
    RMDRequest Request(int32_t command) {
        RMDRequest r{};
        r.nCommand = command;
        r.wCount = static_cast<uint16_t>(entries.size());
        r.pData = entries.data();
        return r;
    }
};

TEST_P(Protocol, SetWritesRecordsBigEndian) {
    Items items(2);
    CAttribute(8, 'W', 0, int32_t{0}).ToEntry(&items.entries[0]);
    VariantClear(&items.entries[0].vValue);
    items.entries[0].vValue.vt = VT_UI2;
    items.entries[0].vValue.uiVal = 40000;
    CAttribute(6000, 'X', 0, uint8_t{0x34}).ToEntry(&items.entries[1]);
    CommandResponse response{};
    ASSERT_EQ(rmd().ExecRMDSetAttribs(items.Request(ATTR_SET), &response, false), 0);
    ASSERT_EQ(scanner->Requests().size(), 1u);
    EXPECT_EQ(scanner->Requests()[0], HexBytes("00 0F 05 00 00 08 57 00 9C 40 17 70 58 34 00"));
    EXPECT_EQ(response.nStatus, 0);
    EXPECT_EQ(root->attributes[8].number, 40000);
}

TEST_P(Protocol, SetRefusesValuesOfAnotherType) {
    struct Case {
        const char* what;
        char letter;
        VARTYPE vt;
    };
    const Case cases[] = {{"text letter, 32-bit value", 'S', VT_I4},
                          {"byte letter, empty value", 'B', VT_EMPTY},
                          {"letter outside the table", 'Q', VT_UI1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        scanner->ClearRequests();
        Items items(1);
        items.entries[0].wAttribNum = 140;
        items.entries[0].cType = c.letter;
        items.entries[0].vValue.vt = c.vt;
        CommandResponse response{};
        EXPECT_EQ(rmd().ExecRMDSetAttribs(items.Request(ATTR_SET), &response, false), -3);
        EXPECT_TRUE(scanner->Requests().empty());
    }
    // An array of 16-bit signed elements cannot be written either.
    Items items(1);
    CAttribute(141, 'A', 0, CAttribute::ElementType{'i'}).ToEntry(&items.entries[0]);
    CommandResponse response{};
    EXPECT_EQ(rmd().ExecRMDSetAttribs(items.Request(ATTR_SET), &response, false), -3);
    EXPECT_TRUE(scanner->Requests().empty());
}

TEST_P(Protocol, LongArrayGoesOutInPiecesWithRunningOffsets) {
    Bytes value(600);
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i * 7);
    Items items(1);
    CAttribute attribute(141, 'A', 0, CAttribute::ElementType{'B'});
    for (uint8_t b : value) attribute.AddArrayElement(b);
    attribute.ToEntry(&items.entries[0]);
    CommandResponse response{};
    ASSERT_EQ(rmd().ExecRMDSetAttribs(items.Request(ATTR_STORE), &response, true), 0);
    const auto requests = scanner->Requests();
    ASSERT_EQ(requests.size(), 3u);
    const std::size_t sizes[] = {240, 240, 159}, offsets[] = {0, 227, 454},
                      counts[] = {227, 227, 146};
    for (std::size_t i = 0; i < 3; ++i) {
        const Bytes& p = requests[i];
        ASSERT_EQ(p.size(), sizes[i]);
        EXPECT_EQ(ReadBE16(p.data()), sizes[i]);
        EXPECT_EQ(p[2], 0x06);
        EXPECT_EQ(ReadBE16(p.data() + 4), 141);
        EXPECT_EQ(p[6], 'A');
        EXPECT_EQ(p[8], 'B');
        EXPECT_EQ(ReadBE16(p.data() + 9), 600);
        EXPECT_EQ(ReadBE16(p.data() + 11), offsets[i]);
        EXPECT_EQ(p.size() - 13, counts[i]);
    }
    EXPECT_EQ(root->attributes[141].bytes, value);
}

TEST_P(Protocol, RefusalStopsAMultiPacketWriteWithItsStatus) {
    scanner->engine.setStatus = 2;
    Items items(1);
    CAttribute attribute(141, 'A', 0, CAttribute::ElementType{'B'});
    for (int i = 0; i < 600; ++i) attribute.AddArrayElement(uint8_t{1});
    attribute.ToEntry(&items.entries[0]);
    CommandResponse response{};
    EXPECT_EQ(rmd().ExecRMDSetAttribs(items.Request(ATTR_SET), &response, false), 0);
    EXPECT_EQ(scanner->Requests().size(), 1u);
    EXPECT_EQ(response.nStatus, 2);
}

TEST_P(Protocol, WrittenValuesReadBack) {
    Items items(2);
    const std::string text(300, 'q');
    CAttribute(140, 'S', 0, text.c_str()).ToEntry(&items.entries[0]);
    CAttribute(9, 'I', 0, int16_t{-1234}).ToEntry(&items.entries[1]);
    CommandResponse response{};
    ASSERT_EQ(rmd().ExecRMDSetAttribs(items.Request(ATTR_SET), &response, false), 0);
    auto r = Get({140, 9});
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(Text(r.items[0]), text);
    EXPECT_EQ(r.items[1].vValue.iVal, -1234);
    Clear(r);
}

// ---- Context requests -------------------------------------------------------------------

TEST_P(Protocol, NextHopRepliesAreCheckedAgainstTheBuffer) {
    struct Case {
        const char* what;
        Bytes reply;
        int rc;
        uint16_t count;
        Bytes hops;
    };
    const Case cases[] = {
        {"two hops", HexBytes("00 07 10 00 02 01 00"), 0, 2, {1, 0}},
        {"no hops", HexBytes("00 05 10 00 00"), 0, 0, {}},
        {"nine hops for eight slots",
         HexBytes("00 0E 10 00 09 01 01 01 01 01 01 01 01 01"),
         -4,
         0,
         {}},
        {"more hops than arrived", HexBytes("00 07 10 00 05 01 00"), -4, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Script({c.reply});
        uint8_t hops[HOP_BUFFER_SIZE] = {};
        CommandResponse response{};
        SetResponseField<uint16_t>(&response, HOPS_COUNT_OFFSET, HOP_BUFFER_SIZE);
        SetResponseField<uint8_t*>(&response, HOPS_BUFFER_OFFSET, hops);
        RMDRequest request{};
        request.nCommand = RMD_REPORT_NEXT_HOP;
        EXPECT_EQ(rmd().ExecRMDReportNextHop(request, &response), c.rc);
        if (c.rc != 0) continue;
        EXPECT_EQ(ResponseField<uint16_t>(&response, HOPS_COUNT_OFFSET), c.count);
        EXPECT_EQ(Bytes(hops, hops + c.count), c.hops);
    }
}

TEST_P(Protocol, ContextDeeperThanItsBufferIsRefused) {
    struct Case {
        Bytes reply;
        int rc;
        uint8_t depth;
        const char* refusal;  // the depth the refusal's line gives
    };
    const Case cases[] = {
        {HexBytes("00 07 11 00 01 01 03"), 0, 1, nullptr},
        {HexBytes("00 0C 11 00 06 01 01 01 01 01 01 01"), 0, 6, nullptr},
        {HexBytes("00 0D 11 00 07 01 01 01 01 01 01 01 01"), -4, 0, "7"},
        {HexBytes("00 07 11 00 04 01 02"), -4, 0, "4"},  // levels missing
        {HexBytes("00 05 11 00 03"), -4, 0, "3"},        // ends at its depth
        {HexBytes("00 04 11 00"), -4, 0, "-1"},          // no depth
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.reply));
        auto log = vxtest::CaptureLog();
        Script({c.reply});
        uint8_t levels[CONTEXT_LEVELS_SIZE + 8] = {};
        CommandResponse response{};
        SetResponseField<uint8_t>(&response, CONTEXT_DEPTH_OFFSET, CONTEXT_MAX_DEPTH);
        SetResponseField<uint8_t*>(&response, CONTEXT_BUFFER_OFFSET, levels);
        RMDRequest request{};
        request.nCommand = RMD_REPORT_CURRENT_CONTEXT;
        EXPECT_EQ(rmd().ExecRMDReportCurrentContext(request, &response), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(ResponseField<uint8_t>(&response, CONTEXT_DEPTH_OFFSET), c.depth);
        }
        for (std::size_t i = CONTEXT_LEVELS_SIZE; i < sizeof levels; ++i) ASSERT_EQ(levels[i], 0);
        const std::string line = std::string("Context reply refused: depth ") +
                                 (c.refusal != nullptr ? c.refusal : "") +
                                 " does not fit the context buffer";
        EXPECT_EQ(log->Count(line), c.refusal != nullptr ? 1u : 0u);
        const auto texts = log->Texts();
        EXPECT_EQ(
            std::count_if(texts.begin(), texts.end(),
                          [](const std::string& t) { return t.starts_with("Context reply"); }),
            c.refusal != nullptr ? 1 : 0);
    }
}

TEST_P(Protocol, BreakDownAdoptsNewPacketSizesAndRestartsTheRead) {
    auto breakDown = [&] {
        uint8_t levels[CONTEXT_LEVELS_SIZE] = {1};
        uint8_t next[CONTEXT_LEVELS_SIZE] = {};
        CommandResponse response{};
        SetResponseField<uint8_t*>(&response, CONTEXT_BUFFER_OFFSET, next);
        RMDRequest request{};
        request.nCommand = RMD_BREAKDOWN_TUNNEL;
        request.pData = levels;
        return rmd().ExecRMDBreakDownTunnel(request, &response);
    };
    ASSERT_EQ(breakDown(), 0);
    EXPECT_EQ(scanner->Requests().back(), HexBytes("00 06 20 00 04 B0"));
    EXPECT_EQ(scanner->GetRespPacketSize(), 240);
    EXPECT_EQ(WaitForSingleObject(scanner->m_hReadRefEvnt, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    scanner->engine.replySize = 400;
    scanner->engine.requestSize = 128;
    ASSERT_EQ(breakDown(), 0);
    EXPECT_EQ(scanner->GetRespPacketSize(), 400);
    EXPECT_EQ(scanner->GetReqPacketSize(), 128);
    EXPECT_EQ(WaitForSingleObject(scanner->m_hReadRefEvnt, 0), WAIT_OBJECT_0);
}

TEST_P(Protocol, RawPacketLongerThanARequestIsRefused) {
    RMDRequest request{};
    request.nCommand = MGMT_FLASH_RECORD;
    request.wLength = 250;  // the request packet size is 240
    CommandResponse response{};
    EXPECT_EQ(rmd().ExecRMDFlashExec(request, &response), TL_ERR_BAD_PACKET);
    EXPECT_TRUE(scanner->Requests().empty());
}

// A raw packet of no bytes, or one without a reply to fill, is refused as a bad argument
// before anything goes to the scanner.
TEST_P(Protocol, AnEmptyRawPacketOrOneWithoutItsReplyIsRefusedUnsent) {
    for (const int32_t command : {MGMT_FLASH_RECORD, RMD_START_NEW_FIRMWARE}) {
        SCOPED_TRACE(command);
        RMDRequest request{};
        request.nCommand = command;
        CommandResponse response{};
        EXPECT_EQ(rmd().Execute(request, &response), -3);
        request.wLength = 10;
        EXPECT_EQ(rmd().Execute(request, nullptr), -3);
    }
    EXPECT_TRUE(scanner->Requests().empty());
}

TEST_P(Protocol, UnboundProtocolSendsNothing) {
    rmd().Unbind();
    CommandResponse response{};
    response.SetListCount(10);
    RMDRequest request{};
    request.nCommand = ATTR_GETALL;
    EXPECT_EQ(rmd().Execute(request, &response), 0);
    EXPECT_TRUE(scanner->Requests().empty());
    request.nCommand = 7;  // no such code
    rmd().Bind(scanner.get());
    EXPECT_EQ(rmd().Execute(request, &response), -4);
}

INSTANTIATE_TEST_SUITE_P(IbmModes, Protocol,
                         ::testing::Values(&kIbmHandheldProfile, &kIbmTableTopProfile));

}  // namespace
