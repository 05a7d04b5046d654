// The SSI frame and its checksum, and the receive stream that cuts a byte stream into
// packets, resynchronising after stray or lost bytes.
#include <gtest/gtest.h>

#include <algorithm>

#include "HalyardTestSupport.h"
#include "SSIPacket.h"

namespace halyardtest {
namespace {

// Checks SSI framing at two levels: single packets, then packets cut out of a byte stream. A
// packet's first byte counts itself and everything up to the two checksum bytes, so the whole
// packet is two bytes longer than it announces. The packet tests compare checksums and built
// packets with fixed bytes. The stream tests feed chunks to a scanner subclass that records what
// it is handed; bytes of an unfinished packet stay in its ring between chunks, so the order of
// chunks matters.
TEST(SSIPacket, ChecksumsOfTheHostsPackets) {
    struct Case {
        Bytes before;
        uint16_t checksum;
    };
    // The checksum is the 16-bit two's complement of the byte sum: 04 + D0 + 04 + 00 = D8, and
    // 0x10000 - 0xD8 = 0xFF28.
    const Case cases[] = {
        {{0x04, 0xD0, 0x04, 0x00}, 0xFF28},
        {{0x05, 0xD1, 0x04, 0x00, 0x01}, 0xFF25},
        {{0x07, 0xC6, 0x04, 0x08, 0xFF, 0xEE, 0x01}, 0xFD39},
        {{0x03, 0x71, 0x00}, 0xFF8C},
        {{0x06, 0x96, 0x04, 0x00, 0x01, 0x00}, 0xFF5F},
        {{0x0C, 0x90, 0x04, 0x00, 0x00, 0x26, 0x00, 0x1E, 0xFF, 0x00, 0x00, 0x08}, 0xFE15},
        {{0x04, 0x74, 0x00, 0x00}, 0xFF88},
        {{0x04, 0x74, 0x00, 0x03}, 0xFF85},
        {{0x04, 0xE9, 0x04, 0x08}, 0xFF07},
        {{0x0A, 0x80, 0x04, 0x00, 0x00, 0x06, 0x20, 0x00, 0x04, 0xB0}, 0xFE98},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Hex(c.before));
        EXPECT_EQ(ssi::Checksum(c.before.data(), c.before.size()), c.checksum);
        Bytes whole = ssi::WithChecksum(c.before);
        EXPECT_TRUE(ssi::ChecksumValid(whole.data()));
        // One flipped bit in the low checksum byte has to be enough for a refusal.
        whole.back() ^= 1;
        EXPECT_FALSE(ssi::ChecksumValid(whole.data()));
    }
    // The longest packet: 251 data bytes of 0xFF still sum below 65536.
    Bytes longest = {0xFF, 0x55, 0x04, 0x00};
    // The sum is 0xFF + 0x55 + 0x04 + 251 * 255 = 64349, so here the checksum's high byte is not
    // 0xFF as it is for short packets.
    longest.resize(255, 0xFF);
    const Bytes whole = ssi::WithChecksum(longest);
    EXPECT_EQ(whole.size(), 257u);
    EXPECT_TRUE(ssi::ChecksumValid(whole.data()));
}

TEST(SSIPacket, BuilderWritesLengthSourceStatusAndChecksum) {
    const uint8_t nak = 1;
    struct Case {
        ssi::Packet packet;
        Bytes expected;
    };
    // The length byte is 4 plus the data count, and the checksum goes out high byte first. Raising
    // the status from 0 to 1 lowers the checksum from FF28 to FF27.
    const Case cases[] = {
        {ssi::BuildPacket(0xD0, 4, 0, nullptr, 0), {0x04, 0xD0, 0x04, 0x00, 0xFF, 0x28}},
        {ssi::BuildPacket(0xD1, 4, 0, &nak, 1), {0x05, 0xD1, 0x04, 0x00, 0x01, 0xFF, 0x25}},
        {ssi::BuildPacket(0xD0, 4, 1, nullptr, 0), {0x04, 0xD0, 0x04, 0x01, 0xFF, 0x27}},
        {ssi::BuildPacket(0x74, 0, 3, nullptr, 0), {0x04, 0x74, 0x00, 0x03, 0xFF, 0x85}},
    };
    for (const Case& c : cases) {
        // The packet's size includes the checksum, 6 for a length byte of 4; only that many bytes
        // are compared.
        EXPECT_EQ(Bytes(c.packet.bytes.begin(), c.packet.bytes.begin() + c.packet.size),
                  c.expected);
    }
}

// A scanner whose dispatch only records the packets it is handed.
class SpyScanner : public CSSIScanner {
public:
    SpyScanner() : CSSIScanner("SPY", 0) {}
    // Copies the bytes, so the record does not depend on the caller's buffer after the call
    // returns.
    void ProcessData(const uint8_t* packet, uint32_t totalLength) override {
        handed.emplace_back(packet, packet + totalLength);
    }
    // Extraction runs at once on whatever the ring holds, so each chunk is judged together with
    // the leftovers of earlier ones.
    void Receive(const Bytes& chunk) {
        m_cbSsiBuff.Write(chunk.data(), static_cast<uint32_t>(chunk.size()));
        ExtractPacketsAndProcess();
    }
    std::vector<Bytes> handed;
};

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(SSIReceiveStream, ChunkingTable) {
    const Bytes ack = {0x04, 0xD0, 0x00, 0x00, 0xFF, 0x2C};
    const Bytes ten = Packet({0x08, 0x55, 0x04, 0x00, 0x01, 0x02, 0x03, 0x04});
    const Bytes eight = Packet({0x06, 0x56, 0x04, 0x00, 0x09, 0x09});
    Bytes twenty = {0x12, 0x57, 0x04, 0x00};
    twenty.resize(18, 0x33);
    twenty = Packet(twenty);
    Bytes longest = {0xFF, 0x58, 0x04, 0x00};
    longest.resize(255, 0x11);
    longest = Packet(longest);
    Bytes third = {0x30, 0x59, 0x04, 0x00};
    third.resize(0x30, 0x22);
    third = Packet(third);
    Bytes hiding = {0xFF, 0x5A, 0x04, 0x00};
    hiding.resize(255, 0x44);
    // The ack has to go in before the checksum is computed. It ends at byte 25, well inside the
    // first chunk of 100, so a scan that gave up on the outer packet too early would hand it on.
    std::copy(ack.begin(), ack.end(), hiding.begin() + 20);
    hiding = Packet(hiding);
    Bytes badAck = ack;
    // Only the checksum is damaged: the packet is complete, so the scan drops its first byte. The
    // next one, 0xD0, announces 210 bytes, and the remaining five wait.
    badAck.back() ^= 0x40;

    struct Case {
        const char* name;
        std::vector<Bytes> chunks;
        std::vector<Bytes> handed;
        uint32_t left;  // bytes still in the ring
    };
    // A length byte that promises more than has arrived is not always waited for. A stray 0xFF
    // asks for 257 bytes, yet the ten behind it are handed on, as they end exactly where the
    // received data ends. In the hiding packet, filler follows the inner ack, so the scan waits.
    const Case cases[] = {
        {"five bytes", {{0x04, 0xD0, 0x00, 0x00, 0xFF}}, {}, 5},
        {"one packet", {ack}, {ack}, 0},
        {"two packets in one chunk", {Join({ack, ack})}, {ack, ack}, 0},
        {"split 7 + 13",
         {Bytes(twenty.begin(), twenty.begin() + 7), Bytes(twenty.begin() + 7, twenty.end())},
         {twenty},
         0},
        {"stray 0xFF ahead", {Join({{0xFF}, ten})}, {ten}, 0},
        // The stray byte announces 7 bytes whose checksum fails: it goes, and the packet
        // behind it is found whole.
        {"stray 0x05 ahead", {Join({{0x05}, ten})}, {ten}, 0},
        // Noise, two packets and the start of a third: the scan waits until the third is
        // whole, then hands all three on.
        {"two packets behind noise, the start of a third after them",
         {Join({{0xFF, 0x01, 0x02}, ten, eight, Bytes(third.begin(), third.begin() + 4)}),
          Bytes(third.begin() + 4, third.end())},
         {ten, eight, third},
         0},
        // A packet still arriving whose bytes happen to hold a valid packet is not cut up.
        {"a packet shape inside a packet still arriving",
         {Bytes(hiding.begin(), hiding.begin() + 100), Bytes(hiding.begin() + 100, hiding.end())},
         {hiding},
         0},
        {"length byte 255 waits for all 257 bytes",
         {Bytes(longest.begin(), longest.end() - 1), Bytes(longest.end() - 1, longest.end())},
         {longest},
         0},
        {"length byte below 4", {Join({{0x02}, ack})}, {ack}, 0},
        {"complete packet whose checksum fails", {badAck}, {}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh scanner per case keeps leftover bytes out of the next one.
        SpyScanner scanner;
        for (const Bytes& chunk : c.chunks) scanner.Receive(chunk);
        EXPECT_EQ(scanner.handed, c.handed);
        EXPECT_EQ(scanner.m_cbSsiBuff.get_countUsed(), c.left);
    }
}

TEST(SSIReceiveStream, ScanOfABlock) {
    SpyScanner scanner;
    const Bytes ten = Packet({0x08, 0x55, 0x04, 0x00, 0x01, 0x02, 0x03, 0x04});
    const Bytes eight = Packet({0x06, 0x56, 0x04, 0x00, 0x09, 0x09});
    Bytes block = Join({{0xFF, 0x01, 0x02}, ten, eight, {0x30, 0x00, 0x00, 0x00}});
    ASSERT_EQ(block.size(), 25u);
    // The result is the index of the last byte handed on: 3 noise bytes + 10 + 8 = 21 bytes, so
    // index 20. The four bytes after it belong to an unfinished packet.
    EXPECT_EQ(scanner.ExtractPacketsAndProcessUsingChecksum(block.data(), 25), 20);
    EXPECT_EQ(scanner.handed, (std::vector<Bytes>{ten, eight}));
    scanner.handed.clear();
    Bytes big(258, 0);
    EXPECT_EQ(scanner.ExtractPacketsAndProcessUsingChecksum(nullptr, 10), -1);
    EXPECT_EQ(scanner.ExtractPacketsAndProcessUsingChecksum(block.data(), 0), -1);
    // 258 is one byte more than the longest packet, 255 + 2.
    EXPECT_EQ(scanner.ExtractPacketsAndProcessUsingChecksum(big.data(), 258), -1);
    // Three bytes are too few for any packet, so nothing is found.
    EXPECT_EQ(scanner.ExtractPacketsAndProcessUsingChecksum(block.data(), 3), -1);
    EXPECT_TRUE(scanner.handed.empty());
}

}  // namespace
}  // namespace halyardtest
