// Decode data: single packets and chains, the item layout and the plain layout of one
// model, decodes held back until the scanner is announced, multi-packet transfers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "HalyardGlobals.h"
#include "HalyardTestSupport.h"

namespace halyardtest {
namespace {

const char kAck[] = "04 D0 04 00 FF 28";
const char kTransferDone[] = "06 96 04 00 01 00 FF 5F";
const char kNak[] = "05 D1 04 00 01 FF 25";

std::string Text(const DecodeDataRecord& rec) {
    return std::string(reinterpret_cast<const char*>(rec.Data), rec.nDataLength);
}

class Decode : public ScannerTest {
protected:
    CSSIScanner& Ready() {
        CSSIScanner& s = Scanner();
        CopyFixedString(s.m_DevInfo.SerialNumber, "S123");
        CopyFixedString(s.m_DevInfo.ModelNumber, "MODEL-7");
        CopyFixedString(s.m_DevInfo.GUID, "AABBCCDDEEFF");
        s.SetDeviceReady();
        return s;
    }
};

TEST_F(Decode, OnePacketInTheItemLayout) {
    CSSIScanner& s = Ready();
    const Bytes packet =
        Packet({0x0D, 0xF3, 0x00, 0x00, 0x03, 0x01, 0x00, 0x05, 0x48, 0x45, 0x4C, 0x4C, 0x4F});
    EXPECT_EQ(Hex(packet), "0D F3 00 00 03 01 00 05 48 45 4C 4C 4F FD 83");
    Receive(packet);
    ASSERT_TRUE(window_.WaitFor(WM_DECODE, 1));
    const Posted p = window_.Of(WM_DECODE)[0];
    const DecodeDataRecord& rec = *p.decode;
    EXPECT_EQ(p.lParam, static_cast<LPARAM>(s.DeviceHandleValue()));
    EXPECT_EQ(rec.wCodeType, 3);
    EXPECT_EQ(Text(rec), "HELLO");
    EXPECT_EQ(rec.nRawLength, 13u);
    EXPECT_EQ(Bytes(rec.RawData, rec.RawData + 13), Bytes(packet.begin(), packet.begin() + 13));
    EXPECT_EQ(rec.wPackedLength, 8);
    EXPECT_EQ(Hex(Bytes(rec.PackedData, rec.PackedData + 8)), "01 00 05 48 45 4C 4C 4F");
    EXPECT_EQ(rec.nStatus, 3);
    EXPECT_EQ(rec.Identity.byDevType, 1);
    EXPECT_STREQ(rec.Identity.SerialNumber, "S123");
    EXPECT_STREQ(rec.Identity.ModelNumber, "MODEL-7");
    EXPECT_STREQ(rec.Identity.GUID, "AABBCCDDEEFF");
    EXPECT_EQ(Hex(Drain(14)), std::string(kAck) + " " + kTransferDone);
}

TEST_F(Decode, PlainLayoutModelIsAcknowledgedPerPacket) {
    struct Case {
        const char* name;
        std::vector<Bytes> packets;
        uint32_t rawLength;
        std::string wire;
    };
    const Case cases[] = {
        {"one packet",
         {Packet({0x0A, 0xF3, 0x00, 0x00, 0x03, 0x48, 0x45, 0x4C, 0x4C, 0x4F})},
         10,
         std::string(kAck) + " " + kAck + " " + kTransferDone},
        {"two packets",
         {Packet({0x07, 0xF3, 0x00, 0x02, 0x03, 0x48, 0x45}),
          Packet({0x08, 0xF3, 0x00, 0x00, 0x03, 0x4C, 0x4C, 0x4F})},
         15,
         std::string(kAck) + " " + kAck + " " + kAck + " " + kTransferDone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSSIScanner& s = Ready();
        CopyFixedString(s.m_DevInfo.ModelNumber, KT5900_MODEL);
        const std::size_t before = window_.Of(WM_DECODE).size();
        for (const Bytes& p : c.packets) Receive(p);
        ASSERT_TRUE(window_.WaitFor(WM_DECODE, before + 1));
        const DecodeDataRecord& rec = *window_.Of(WM_DECODE)[before].decode;
        EXPECT_EQ(Text(rec), "HELLO");
        EXPECT_EQ(rec.nRawLength, c.rawLength);
        EXPECT_EQ(rec.wPackedLength, 8);
        EXPECT_EQ(Hex(Bytes(rec.PackedData, rec.PackedData + 8)), "01 00 05 48 45 4C 4C 4F");
        EXPECT_EQ(Hex(Drain(c.wire.size() / 3 + 1)), c.wire);
    }
}

TEST_F(Decode, ChainOfPacketsBecomesOneRecord) {
    CSSIScanner& s = Ready();
    const Bytes first = Packet({0x09, 0xF3, 0x00, 0x02, 0x07, 0x01, 0x00, 0x05, 0x48});
    const Bytes second = Packet({0x09, 0xF3, 0x00, 0x00, 0x99, 0x45, 0x4C, 0x4C, 0x4F});
    Receive(first);
    EXPECT_TRUE(Drain(0, 50ms).empty());  // an intermediate packet gets no answer
    EXPECT_TRUE(log_.Contains("This is a intermediate packet"));
    Receive(second);
    ASSERT_TRUE(window_.WaitFor(WM_DECODE, 1));
    const DecodeDataRecord& rec = *window_.Of(WM_DECODE)[0].decode;
    EXPECT_EQ(rec.wCodeType, 7);  // the first packet's
    EXPECT_EQ(Text(rec), "HELLO");
    EXPECT_EQ(rec.nRawLength, 18u);
    Bytes raw(first.begin(), first.begin() + 9);
    raw.insert(raw.end(), second.begin(), second.begin() + 9);
    EXPECT_EQ(Bytes(rec.RawData, rec.RawData + 18), raw);
    EXPECT_EQ(Hex(Drain(14)), std::string(kAck) + " " + kTransferDone);
    (void)s;
}

// A decode that carries no barcode data is acknowledged but is no barcode: nothing is
// posted for it, neither at once nor after the announcement.
TEST_F(Decode, DecodeWithoutBarcodeDataIsAcknowledgedButNotPosted) {
    Ready();
    const Bytes cases[] = {
        Packet({0x05, 0xF3, 0x00, 0x00, 0x11}),                    // no payload
        Packet({0x08, 0xF3, 0x00, 0x00, 0x11, 0x02, 0x00, 0x00}),  // an item of another type
        Packet({0x06, 0xF3, 0x00, 0x00, 0x11, 0x01}),              // an item cut short
    };
    for (const Bytes& packet : cases) {
        SCOPED_TRACE(Hex(packet));
        Receive(packet);
        EXPECT_EQ(Hex(Drain(14)), std::string(kAck) + " " + kTransferDone);
    }
    Receive(Packet({0x09, 0xF3, 0x00, 0x00, 0x11, 0x01, 0x00, 0x01, 'Z'}));
    ASSERT_TRUE(window_.WaitFor(WM_DECODE, 1));
    ASSERT_EQ(window_.Of(WM_DECODE).size(), 1u);
    EXPECT_EQ(Text(*window_.Of(WM_DECODE)[0].decode), "Z");
    EXPECT_TRUE(log_.Contains("Decode data without barcode data (code type 17). Not posted"));
}

TEST_F(Decode, MalformedDecodePacketsAreRefused) {
    Ready();
    Receive(Packet({0x04, 0xF3, 0x00, 0x00}));  // no code type
    EXPECT_EQ(Hex(Drain(7)), kNak);
    EXPECT_TRUE(window_.Of(WM_DECODE).empty());
    // The next decode is whole.
    Receive(Packet({0x0A, 0xF3, 0x00, 0x00, 0x03, 0x01, 0x00, 0x02, 0x4F, 0x4B}));
    ASSERT_TRUE(window_.WaitFor(WM_DECODE, 1));
    EXPECT_EQ(Text(*window_.Of(WM_DECODE)[0].decode), "OK");
}

TEST_F(Decode, HeldBackUntilTheScannerIsAnnounced) {
    CSSIScanner& s = Scanner();
    CopyFixedString(s.m_DevInfo.SerialNumber, "AABBCCDDEEFF");  // as at connection
    CopyFixedString(s.m_DevInfo.ModelNumber, "");
    for (const char* text : {"ONE", "TWO", "THREE"}) {
        Bytes packet = {
            static_cast<uint8_t>(8 + std::strlen(text)), 0xF3, 0x00, 0x00, 0x03, 0x01, 0x00,
            static_cast<uint8_t>(std::strlen(text))};
        packet.insert(packet.end(), text, text + std::strlen(text));
        Receive(Packet(packet));
    }
    // Each one was acknowledged at once, none posted.
    EXPECT_EQ(Drain(42).size(), 42u);
    EXPECT_TRUE(window_.Of(WM_DECODE).empty());
    CopyFixedString(s.m_DevInfo.SerialNumber, "S-READ");
    CopyFixedString(s.m_DevInfo.ModelNumber, "M-READ");
    s.SetDeviceReady();
    ASSERT_TRUE(window_.WaitFor(WM_DECODE, 3));
    const auto posted = window_.Of(WM_DECODE);
    const char* expected[] = {"ONE", "TWO", "THREE"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Text(*posted[i].decode), expected[i]);
        EXPECT_STREQ(posted[i].decode->Identity.SerialNumber, "S-READ");
        EXPECT_STREQ(posted[i].decode->Identity.ModelNumber, "M-READ");
    }
    EXPECT_EQ(log_.Count("Sending pending decode data events to Vellicor layer"), 3u);
}

// 256 decodes are held for a scanner not yet announced; the next is refused.
TEST_F(Decode, HeldBackQueueIsBoundedAndFreedWithTheScanner) {
    constexpr std::size_t kHeld = 256;
    const std::size_t blocksBefore = plat::global_alloc_stats().live_blocks;
    {
        Scanner();
        const Bytes packet = Packet({0x08, 0xF3, 0x00, 0x00, 0x03, 0x01, 0x00, 0x00});
        // Each one's answer taken before the next, so that the link never fills.
        for (std::size_t i = 0; i < kHeld; ++i) {
            Receive(packet);
            EXPECT_EQ(Hex(Drain(14)), std::string(kAck) + " " + kTransferDone) << i;
        }
        Receive(packet);  // one too many: the scanner is told it did not arrive
        EXPECT_EQ(Hex(Drain(7)), kNak);
        EXPECT_EQ(plat::global_alloc_stats().live_blocks, blocksBefore + kHeld);
        gScannerList.Remove(scanner_.get());
        scanner_.reset();
    }
    EXPECT_EQ(plat::global_alloc_stats().live_blocks, blocksBefore);
    EXPECT_TRUE(window_.Of(WM_DECODE).empty());
}

// ---- Item layout ------------------------------------------------------------------------

TEST_F(Decode, ItemWalkTable) {
    struct Case {
        Bytes stream;
        std::string data;
    };
    Bytes longSkipped = {0x05, 0x01, 0x2C};
    longSkipped.resize(3 + 300, 0x33);
    longSkipped.insert(longSkipped.end(), {0x06, 0x00, 0x00, 0x07, 0x00, 0x02, 0x44, 0x44});
    const Case cases[] = {
        {{0x01, 0x00, 0x03, 0x41, 0x42, 0x43}, "ABC"},
        {{0x02, 0x00, 0x02, 0x10, 0x11, 0x01, 0x00, 0x02, 0x61, 0x62}, "ab"},
        {{0x01, 0x00, 0x01, 0x58, 0x01, 0x00, 0x01, 0x59}, "XY"},
        {{0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x5A}, "Z"},
        {{0xC0, 0x07, 0x01, 0x00, 0x02, 0x68, 0x69}, "hi"},
        {{0x03, 0x01, 0x00, 0x01, 0x41}, ""},
        {{0x01, 0x00, 0x01, 0x41, 0x09, 0x00, 0x00}, "A"},
        {{0xC0}, ""},
        {longSkipped, ""},
        // An item that claims more than the stream holds gives only what was there.
        {{0x01, 0x00, 0x0A, 0x41, 0x42, 0x43}, "ABC"},
    };
    CSSIScanner& s = Scanner();
    for (const Case& c : cases) {
        SCOPED_TRACE(Hex(c.stream));
        s.m_cbDecodeDataBuff.Write(c.stream.data(), static_cast<uint32_t>(c.stream.size()));
        DecodeDataRecord rec{};
        rec.nDataLength = static_cast<uint32_t>(c.stream.size());
        s.ExtractDecodeData(&rec);
        EXPECT_EQ(Text(rec), c.data);
        EXPECT_EQ(s.m_cbDecodeDataBuff.get_countUsed(), 0u);
    }
    // Declared length 0: the ring is not read.
    s.m_cbDecodeDataBuff.Write(cases[0].stream.data(), 6);
    DecodeDataRecord rec{};
    s.ExtractDecodeData(&rec);
    EXPECT_EQ(rec.nDataLength, 0u);
    EXPECT_EQ(s.m_cbDecodeDataBuff.get_countUsed(), 6u);
}

// ---- Multi-packet transfers ---------------------------------------------------------------

Bytes First(uint8_t source, uint8_t type, uint32_t size, const Bytes& payload) {
    Bytes data = {0x00,
                  type,
                  static_cast<uint8_t>(size >> 24),
                  static_cast<uint8_t>(size >> 16),
                  static_cast<uint8_t>(size >> 8),
                  static_cast<uint8_t>(size)};
    data.insert(data.end(), payload.begin(), payload.end());
    return ssisim::Frame(0x73, source, 0x00, data);
}

Bytes Later(uint8_t source, uint8_t number, const Bytes& payload) {
    Bytes data = {number};
    data.insert(data.end(), payload.begin(), payload.end());
    return ssisim::Frame(0x73, source, 0x00, data);
}

std::string MultiAck(uint8_t n) {
    return Hex(Packet({0x04, 0x74, 0x00, n}));
}

using MultiPacket = Decode;

TEST_F(MultiPacket, WholePayloadInTheFirstPacket) {
    CSSIScanner& s = Ready();
    Receive(First(0, 0xF3, 9, {0x03, 0x01, 0x00, 0x05, 'H', 'E', 'L', 'L', 'O'}));
    ASSERT_TRUE(window_.WaitFor(WM_DECODE, 1));
    const DecodeDataRecord& rec = *window_.Of(WM_DECODE)[0].decode;
    EXPECT_EQ(rec.wCodeType, 3);
    EXPECT_EQ(Text(rec), "HELLO");
    EXPECT_EQ(rec.nRawLength, 19u);
    EXPECT_EQ(Hex(Drain(14)), "04 74 00 00 FF 88 " + std::string(kTransferDone));
    EXPECT_TRUE(log_.Contains("SSI_MULTI_PACKET completed"));
    (void)s;
}

TEST_F(MultiPacket, AnnouncedSizesAndRounding) {
    Ready();
    // A size of 0 completes on the first packet; without barcode data nothing is posted.
    Receive(First(0, 0xF3, 0, {0x05}));
    EXPECT_EQ(Hex(Drain(14)), "04 74 00 00 FF 88 " + std::string(kTransferDone));
    Receive(First(0, 0xF3, 5, {0x05, 0x01, 0x00, 0x01, 'Q'}));
    ASSERT_TRUE(window_.WaitFor(WM_DECODE, 1));
    ASSERT_EQ(window_.Of(WM_DECODE).size(), 1u);
    EXPECT_EQ(window_.Of(WM_DECODE)[0].decode->wCodeType, 5);
    EXPECT_EQ(Text(*window_.Of(WM_DECODE)[0].decode), "Q");
}

TEST_F(MultiPacket, NumbersGoOnPast255) {
    Ready();
    const uint32_t packets = 300;
    // One payload byte a packet: the code type, then one barcode item of 296 bytes.
    Bytes payload = {0x07, 0x01, 0x01, 0x28};
    payload.resize(packets, 'A');
    Receive(First(0, 0x42, packets, {payload[0]}));
    Bytes wire = Drain(6);
    for (uint32_t i = 1; i < packets; ++i) {
        Receive(Later(0, static_cast<uint8_t>(i), {payload[i]}));
        const Bytes answer = Drain(i + 1 < packets ? 6 : 14);  // the last one completes it
        wire.insert(wire.end(), answer.begin(), answer.end());
    }
    ASSERT_TRUE(window_.WaitFor(WM_DECODE, 1));
    EXPECT_TRUE(log_.Contains("SSI Multi-packet Data: Packet number 256 has received"));
    EXPECT_TRUE(log_.Contains("SSI Multi-packet Data: Packet number 299 has received"));
    ASSERT_EQ(wire.size(), 6 * packets + 8);
    EXPECT_EQ(Hex(Bytes(wire.begin() + 6 * 256, wire.begin() + 6 * 257)), MultiAck(0));
    EXPECT_EQ(Hex(Bytes(wire.begin() + 6 * 257, wire.begin() + 6 * 258)), MultiAck(1));
    // Another payload type: the first byte is the code type and no raw data is kept.
    const DecodeDataRecord& rec = *window_.Of(WM_DECODE)[0].decode;
    EXPECT_EQ(rec.wCodeType, 7);
    EXPECT_EQ(rec.nRawLength, 0u);
    EXPECT_EQ(Text(rec), std::string(296, 'A'));
}

// A transfer's size takes all four bytes: one of 16 MiB and more (its first byte not 0)
// ends with its last packet, and its label comes cut to its first 8,192 bytes.
TEST_F(MultiPacket, ATransferOfSixteenMebibytesEndsWithItsLastPacket) {
    Ready();
    const uint32_t size = (16u << 20) + 3;
    // The code type, one barcode item of 9,000 bytes, and what follows it.
    Bytes payload = {0x03, 0x01, 0x23, 0x28};
    payload.resize(size, 'Z');
    for (std::size_t i = 4; i < 4 + 9000; ++i) payload[i] = static_cast<uint8_t>('A' + i % 26);
    constexpr std::size_t kChunk = 240;
    Receive(First(0, 0xF3, size, {payload[0]}));
    ASSERT_EQ(Drain(6).size(), 6u);
    std::size_t sent = 1;
    for (uint32_t number = 1; sent < payload.size(); ++number) {
        const std::size_t n = std::min(kChunk, payload.size() - sent);
        Receive(Later(0, static_cast<uint8_t>(number),
                      Bytes(payload.begin() + sent, payload.begin() + sent + n)));
        sent += n;
        if (sent < payload.size()) {
            ASSERT_EQ(Drain(6).size(), 6u) << number;
        }
    }
    ASSERT_TRUE(window_.WaitFor(WM_DECODE, 1));
    const DecodeDataRecord& rec = *window_.Of(WM_DECODE)[0].decode;
    EXPECT_EQ(Text(rec), std::string(payload.begin() + 4, payload.begin() + 4 + 8192));
    EXPECT_TRUE(log_.Contains("Decode data longer than 8192 bytes. Cut to its first 8192 bytes"));
    const Bytes rest = Drain(14);
    ASSERT_GE(rest.size(), 8u);
    EXPECT_EQ(Hex(Bytes(rest.end() - 8, rest.end())), kTransferDone);
}

TEST_F(MultiPacket, StrayAndShortPacketsAreRefused) {
    Ready();
    struct Case {
        const char* name;
        Bytes packet;
    };
    const Case cases[] = {
        {"later packet outside a transfer", Later(0, 3, {0x01, 0x02})},
        {"no packet number", ssisim::Frame(0x73, 0, 0, {})},
        {"first packet without its size", ssisim::Frame(0x73, 0, 0, {0x00, 0xF3, 0x00})},
        {"decode transfer without its code type", First(0, 0xF3, 4, {})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Receive(c.packet);
        EXPECT_EQ(Hex(Drain(7)), kNak);
    }
    EXPECT_TRUE(window_.Of(WM_DECODE).empty());
}

// A transfer that has had its last packet is over: a packet that claims to go on with it
// is refused, and no label is made of it.
TEST_F(MultiPacket, APacketAfterTheLastOfATransferIsRefused) {
    Ready();
    Receive(First(0, 0xF3, 9, {0x03, 0x01, 0x00, 0x05, 'H', 'E', 'L', 'L', 'O'}));
    ASSERT_TRUE(window_.WaitFor(WM_DECODE, 1));
    EXPECT_EQ(Hex(Drain(14)), "04 74 00 00 FF 88 " + std::string(kTransferDone));
    Receive(Later(0, 1, {0x03, 0x01, 0x00, 0x02, 'N', 'O'}));
    EXPECT_EQ(Hex(Drain(7)), kNak);
    EXPECT_EQ(window_.Of(WM_DECODE).size(), 1u);
}

TEST_F(MultiPacket, TwoScannersKeepTheirTransfersApart) {
    CSSIScanner& a = Ready();
    SOCKET hostB;
    int peerB;
    ASSERT_TRUE(plat::winsock::make_stream_pair(&hostB, &peerB));
    {
        CSSIScanner b("B", hostB);
        b.SetDeviceReady();
        auto feed = [](CSSIScanner& s, const Bytes& p) {
            s.m_cbSsiBuff.Write(p.data(), static_cast<uint32_t>(p.size()));
            s.ExtractPacketsAndProcess();
        };
        feed(a, First(0, 0xF3, 9, {0x03, 0x01, 0x00, 0x05, 'A', 'L'}));
        feed(b, First(0, 0xF3, 9, {0x04, 0x01, 0x00, 0x05, 'B', 'R'}));
        feed(a, Later(0, 1, {'P', 'H', 'A'}));
        feed(b, Later(0, 1, {'A', 'V', 'O'}));
        ASSERT_TRUE(window_.WaitFor(WM_DECODE, 2));
        const auto posted = window_.Of(WM_DECODE);
        EXPECT_EQ(Text(*posted[0].decode), "ALPHA");
        EXPECT_EQ(posted[0].lParam, static_cast<LPARAM>(a.DeviceHandleValue()));
        EXPECT_EQ(Text(*posted[1].decode), "BRAVO");
        EXPECT_EQ(posted[1].lParam, static_cast<LPARAM>(b.DeviceHandleValue()));
    }
    ::close(peerB);
}

}  // namespace
}  // namespace halyardtest
