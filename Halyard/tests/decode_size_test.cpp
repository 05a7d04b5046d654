// The size rule of a barcode on every road into the Bluetooth transport: a chain of
// SSI_DECODE_DATA packets (item layout, and the plain layout of its one model), a
// multi-packet transfer and a cascaded scanner's decode events. Up to the record's 8,192
// bytes a label arrives whole, whatever its code type and item head take; a longer one
// arrives cut to its first 8,192 bytes, with a log line, and is acknowledged as taken; so
// is one cut by the room the host keeps of a long payload. And a multi-packet decode that completes
// before the scanner is announced is held.
#include <gtest/gtest.h>

#include <string>

#include "HalyardTestSupport.h"

namespace halyardtest {
namespace {

constexpr uint8_t kCodeType = 0x03;
constexpr std::size_t kRecordRoom = 8192;
const char kCutLine[] = "Decode data longer than 8192 bytes. Cut to its first 8192 bytes";
const char kTransferDone[] = "06 96 04 00 01 00 FF 5F";

std::string Label(std::size_t length) {
    std::string label;
    label.reserve(length);
    for (std::size_t i = 0; i < length; ++i)
        label += static_cast<char>(i % 997 == 0 ? '#' : 'A' + i % 26);
    return label;
}

// The payload of a label in the item layout: 01, its 16-bit length, its bytes.
Bytes Item(const std::string& label) {
    Bytes item{0x01, static_cast<uint8_t>(label.size() >> 8),
               static_cast<uint8_t>(label.size() & 0xFF)};
    for (char c : label) item.push_back(static_cast<uint8_t>(c));
    return item;
}

// SSI_DECODE_DATA packets of at most 250 payload bytes, all but the last intermediate.
std::vector<Bytes> Chain(const Bytes& payload) {
    std::vector<Bytes> packets;
    std::size_t at = 0;
    do {
        const std::size_t n = std::min<std::size_t>(250, payload.size() - at);
        Bytes data{kCodeType};
        for (std::size_t i = 0; i < n; ++i) data.push_back(payload[at + i]);
        at += n;
        packets.push_back(ssisim::Frame(0xF3, 0x00, at < payload.size() ? 0x02 : 0x00, data));
    } while (at < payload.size());
    return packets;
}

// A multi-packet decode transfer: the code type ahead of the payload, 244 bytes a packet.
std::vector<Bytes> Transfer(const Bytes& payload) {
    const uint32_t size = static_cast<uint32_t>(payload.size() + 1);
    std::vector<Bytes> packets;
    std::size_t at = 0;
    for (uint32_t number = 0; number == 0 || at < payload.size(); ++number) {
        const std::size_t n = std::min<std::size_t>(244, payload.size() - at);
        Bytes data{static_cast<uint8_t>(number & 0xFF)};
        if (number == 0) {
            for (uint8_t b :
                 {uint8_t{0xF3}, static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                  static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size), kCodeType})
                data.push_back(b);
        }
        for (std::size_t i = 0; i < n; ++i) data.push_back(payload[at + i]);
        at += n;
        packets.push_back(ssisim::Frame(0x73, 0x00, 0x00, data));
    }
    return packets;
}

// Decode events of the cascaded scanner in slot 1: code type and label in fragments of
// 200 bytes, each an SSI_RMD_DATA packet of its own.
std::vector<Bytes> Events(const std::string& label) {
    Bytes whole{kCodeType};
    for (char c : label) whole.push_back(static_cast<uint8_t>(c));
    std::vector<Bytes> packets;
    for (std::size_t offset = 0; offset < whole.size(); offset += 200) {
        const std::size_t n = std::min<std::size_t>(200, whole.size() - offset);
        Bytes e(22, 0);
        e[1] = static_cast<uint8_t>(22 + n);
        e[2] = 0x30;
        e[8] = 2;  // two context levels: the root, slot 1
        e[11] = '1';
        e[12] = '1';
        e[15] = 0x01;  // the decode-data tag
        e[18] = static_cast<uint8_t>(whole.size() >> 8);
        e[19] = static_cast<uint8_t>(whole.size() & 0xFF);
        e[20] = static_cast<uint8_t>(offset >> 8);
        e[21] = static_cast<uint8_t>(offset & 0xFF);
        for (std::size_t i = 0; i < n; ++i) e.push_back(whole[offset + i]);
        packets.push_back(ssisim::Frame(0x80, 0x00, 0x00, e));
    }
    return packets;
}

enum class Road { Chain, PlainChain, Transfer, CascadeEvents };

class DecodeSizes : public ScannerTest {
protected:
    CSSIScanner& Ready(const char* model) {
        CSSIScanner& s = Scanner();
        CopyFixedString(s.m_DevInfo.SerialNumber, "S-SIZE");
        CopyFixedString(s.m_DevInfo.ModelNumber, model);
        CopyFixedString(s.m_DevInfo.GUID, "AABBCCDDEEFF");
        s.SetDeviceReady();
        return s;
    }

    // The packets that carry label on road, and what the host answers to all of them.
    static std::vector<Bytes> Packets(Road road, const std::string& label, std::string* wire) {
        switch (road) {
            case Road::Chain:
                *wire = "04 D0 04 00 FF 28 " + std::string(kTransferDone);
                return Chain(Item(label));
            case Road::PlainChain: {
                auto packets = Chain(Bytes(label.begin(), label.end()));
                *wire = "";
                for (std::size_t i = 0; i <= packets.size(); ++i) *wire += "04 D0 04 00 FF 28 ";
                *wire += kTransferDone;
                return packets;
            }
            case Road::Transfer: {
                auto packets = Transfer(Item(label));
                *wire = "";
                for (std::size_t i = 0; i < packets.size(); ++i) {
                    const Bytes ack = Packet({0x04, 0x74, 0x00, static_cast<uint8_t>(i & 0xFF)});
                    *wire += Hex(ack) + " ";
                }
                *wire += kTransferDone;
                return packets;
            }
            case Road::CascadeEvents:
                *wire = "";  // events get no answer
                return Events(label);
        }
        return {};
    }
};

TEST_F(DecodeSizes, LabelsAroundTheRecordsRoomArriveWholeOrCutOnEveryRoad) {
    struct RoadCase {
        const char* name;
        Road road;
        const char* model;
    };
    const RoadCase roads[] = {
        {"chain", Road::Chain, "SSI-BT-9"},
        {"plain layout chain", Road::PlainChain, KT5900_MODEL},
        {"multi-packet transfer", Road::Transfer, "SSI-BT-9"},
        {"cascaded scanner's events", Road::CascadeEvents, "CRADLE"},
    };
    const std::size_t sizes[] = {1, 8188, 8189, 8192, 8193, 9000, 20000};
    for (const RoadCase& r : roads) {
        for (std::size_t size : sizes) {
            SCOPED_TRACE(std::string(r.name) + ", " + std::to_string(size) + " bytes");
            TearDownPair();
            SetUpPair();
            LogCapture log;
            CSSIScanner& s = Ready(r.model);
            if (r.road == Road::CascadeEvents) AddChild(1, "CORD-SIZE");
            const std::string label = Label(size);
            std::string wire;
            const std::vector<Bytes> packets = Packets(r.road, label, &wire);
            const std::size_t before = window_.Of(WM_DECODE).size();
            for (const Bytes& p : packets) Receive(p);
            ASSERT_TRUE(window_.WaitFor(WM_DECODE, before + 1));
            const auto posted = window_.Of(WM_DECODE);
            ASSERT_EQ(posted.size(), before + 1);
            const DecodeDataRecord& rec = *posted[before].decode;
            const std::size_t delivered = std::min(size, kRecordRoom);
            EXPECT_EQ(rec.nDataLength, delivered);
            EXPECT_TRUE(std::string(reinterpret_cast<const char*>(rec.Data), rec.nDataLength) ==
                        label.substr(0, delivered));
            EXPECT_EQ(rec.wCodeType, kCodeType);
            EXPECT_EQ(log.Contains(kCutLine), size > kRecordRoom);
            if (!wire.empty()) {
                EXPECT_EQ(Hex(Drain(wire.size() / 3 + 1)), wire);
            }
            (void)s;
        }
    }
}

// A payload longer than the room the host keeps of it, its label behind a long item of
// another kind: the label arrives cut though nothing of the kept part is left behind it,
// and the log says so.
TEST_F(DecodeSizes, ALabelCutByThePayloadsRoomIsLogged) {
    Ready("SSI-BT-9");
    const std::size_t other = kRecordRoom - 3;
    Bytes payload{0x02, static_cast<uint8_t>(other >> 8), static_cast<uint8_t>(other & 0xFF)};
    payload.insert(payload.end(), other, 0x55);
    const std::string label = Label(9000);
    const Bytes item = Item(label);
    payload.insert(payload.end(), item.begin(), item.end());
    for (const Bytes& p : Chain(payload)) Receive(p);
    ASSERT_TRUE(window_.WaitFor(WM_DECODE, 1));
    const DecodeDataRecord& rec = *window_.Of(WM_DECODE).at(0).decode;
    ASSERT_GT(rec.nDataLength, 0u);
    EXPECT_LT(rec.nDataLength, label.size());
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(rec.Data), rec.nDataLength) ==
                label.substr(0, rec.nDataLength));
    EXPECT_TRUE(log_.Contains(kCutLine));
}

// A multi-packet decode is a barcode like any other: before the scanner is announced it
// is held, acknowledged all the same, and posted at the announcement with the identity
// read by then.
TEST_F(DecodeSizes, MultiPacketDecodeBeforeTheAnnouncementIsHeld) {
    CSSIScanner& s = Scanner();
    CopyFixedString(s.m_DevInfo.SerialNumber, "AABBCCDDEEFF");  // as at connection
    const std::string label = Label(600);
    const std::vector<Bytes> packets = Transfer(Item(label));
    for (const Bytes& p : packets) Receive(p);
    EXPECT_EQ(Drain(6 * packets.size() + 8).size(), 6 * packets.size() + 8);
    EXPECT_TRUE(window_.Of(WM_DECODE).empty());
    EXPECT_TRUE(s.HasPendingDecodes());

    CopyFixedString(s.m_DevInfo.SerialNumber, "S-READ");
    CopyFixedString(s.m_DevInfo.ModelNumber, "M-READ");
    s.SetDeviceReady();
    ASSERT_TRUE(window_.WaitFor(WM_DECODE, 1));
    const DecodeDataRecord& rec = *window_.Of(WM_DECODE).at(0).decode;
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(rec.Data), rec.nDataLength) == label);
    EXPECT_STREQ(rec.Identity.SerialNumber, "S-READ");
    EXPECT_STREQ(rec.Identity.ModelNumber, "M-READ");
    EXPECT_EQ(window_.Of(WM_DECODE).at(0).lParam, static_cast<LPARAM>(s.DeviceHandleValue()));
}

// A queue that is full refuses the transfer's decode: the scanner is told with a NAK in
// place of the transfer's end, and nothing is kept of it.
TEST_F(DecodeSizes, MultiPacketDecodeTheFullQueueRefusesEndsWithANak) {
    const std::size_t blocksBefore = plat::global_alloc_stats().live_blocks;
    Scanner();
    const Bytes one = Packet({0x08, 0xF3, 0x00, 0x00, 0x03, 0x01, 0x00, 0x00});
    for (std::size_t i = 0; i < CSSIScanner::kMaxPendingDecodes; ++i) {
        Receive(one);
        Drain(14);  // its answer, before the next: the link never fills
    }
    const std::vector<Bytes> packets = Transfer(Item("REFUSED"));
    ASSERT_EQ(packets.size(), 1u);
    Receive(packets[0]);
    EXPECT_EQ(Hex(Drain(13)), "04 74 00 00 FF 88 05 D1 04 00 01 FF 25");
    EXPECT_EQ(plat::global_alloc_stats().live_blocks,
              blocksBefore + CSSIScanner::kMaxPendingDecodes);
    EXPECT_TRUE(window_.Of(WM_DECODE).empty());
}

}  // namespace
}  // namespace halyardtest
