// An opened scanner against the simulated scanner over a socket pair, with its reader
// running: scanning control, encrypted decodes through the real crypto library, images,
// a noisy stream, and a scanner that goes away in the middle of things.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>

#include "HalyardGlobals.h"
#include "HalyardTestSupport.h"

namespace halyardtest {
namespace {

// Both ends must hold the same key: SetUp installs it in scanner.key for the host and gives it to
// the simulated scanner. A session key sealed under another one is refused.
const std::vector<uint8_t> kShared = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                      0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// Each test starts with an open scanner marked ready. Packets are read on another thread than the
// test's, so a test waits on window_ or on the simulator before it looks at a result.
class Connected : public ScannerTest {
protected:
    void SetUp() override {
        ScannerTest::SetUp();
        ASSERT_TRUE(ssisim::ScannerCrypto::InstallSharedKey(
            std::filesystem::path(std::getenv("PLATFORM_ROOT")) / "scanner.key", kShared));
        peer_sim_ = &StartSim(kShared);
        CSSIScanner& s = Scanner();
        s.m_hPlugInWnd = window_.plugInWindow();
        ASSERT_EQ(s.Open(), 0);
        // Filled in before the scanner is marked ready; the records of decodes and images carry
        // these strings, and the tests compare them.
        CopyFixedString(s.m_DevInfo.SerialNumber, "BT-0042");
        CopyFixedString(s.m_DevInfo.ModelNumber, "SSI-BT-9");
        CopyFixedString(s.m_DevInfo.GUID, "001122334455");
        s.SetDeviceReady();
    }
    // The label text of the decode at index i, counted from 0 over the whole test. at() throws if
    // that many have not arrived, so wait for them first.
    std::string Data(std::size_t i) {
        const DecodeDataRecord& rec = *window_.Of(WM_DECODE).at(i).decode;
        return std::string(reinterpret_cast<const char*>(rec.Data), rec.nDataLength);
    }
    // Set from the reference StartSim returns; not owned here.
    ssisim::SsiScanner* peer_sim_ = nullptr;
};

TEST_F(Connected, ScanEnableAndDisableAreAcknowledged) {
    CSSIScanner& s = Scanner();
    // The list is global and is given this scanner's address, so the test takes it out again at
    // its end.
    gScannerList.Add(&s);
    EXPECT_EQ(s.EnableScanning(true), 0);
    EXPECT_EQ(s.EnableScanning(false), 0);
    // The last two bytes are 0x10000 less the sum of the others: 04 + E9 + 04 + 08 = F9 gives
    // FF07, and EA in place of E9 gives FF06.
    EXPECT_EQ(Hex(*peer_sim_->WaitForOpcode(0xE9, kBound)), "04 E9 04 08 FF 07");
    EXPECT_EQ(Hex(*peer_sim_->WaitForOpcode(0xEA, kBound)), "04 EA 04 08 FF 06");
    // A scanner that refuses is asked three times.
    peer_sim_->SetCommandAnswer(ssisim::SsiScanner::Answer::kNak);
    // Received() keeps all packets since the start, so the three attempts are the ones from this
    // index on.
    const std::size_t before = peer_sim_->Received().size();
    EXPECT_EQ(s.EnableScanning(true), -10);
    ASSERT_TRUE(peer_sim_->WaitForPackets(before + 3, kBound));
    // The attempts are the same byte for byte; nothing in the packet marks a repeat.
    for (std::size_t i = before; i < before + 3; ++i) {
        EXPECT_EQ(Hex(peer_sim_->Received()[i]), "04 E9 04 08 FF 07");
    }
    gScannerList.Remove(&s);
}

TEST_F(Connected, EncryptedDecodesThroughTheCryptoLibrary) {
    struct Case {
        uint8_t keyType;
        uint16_t bits;
    };
    const Case cases[] = {{ssisim::kKeyTypeAes, 128}, {ssisim::kKeyTypeWrappedAes, 256}};
    std::size_t decodes = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.keyType) << "/" << c.bits);
        // Taken before the key is sent, so that in the second round the reply to the first key is
        // not found again.
        const std::size_t before = peer_sim_->Received().size();
        peer_sim_->SendSessionKey(c.keyType, c.bits);
        auto reply = peer_sim_->WaitForOpcode(0x65, kBound, before);
        ASSERT_TRUE(reply.has_value());
        // The byte before the checksum is 00 for a key that was taken; the refusal further down
        // has 01 there, which lowers the checksum from FF95 to FF94.
        EXPECT_EQ(Hex(*reply), "06 65 00 00 00 00 FF 95");
        // One packet, a chain of two, and a multi-packet transfer.
        peer_sim_->SendDecode(0x1C, ssisim::SsiScanner::BarcodeItem("SECRET-42"), 251, true);
        peer_sim_->SendDecode(
            0x0B, ssisim::SsiScanner::BarcodeItem("0123456789012345678901234567890"), 16, true);
        Bytes payload = {0x0F};
        const Bytes item = ssisim::SsiScanner::BarcodeItem(std::string(600, 'M'));
        payload.insert(payload.end(), item.begin(), item.end());
        peer_sim_->SendMultiPacket(0xF3, payload, 208, true);
        // A running total over both keys: the waits are for 3 and then 6 decodes, and the newest
        // three are at decodes - 3 to decodes - 1.
        decodes += 3;
        ASSERT_TRUE(window_.WaitFor(WM_DECODE, decodes));
        const auto posted = window_.Of(WM_DECODE);
        const DecodeDataRecord& one = *posted[decodes - 3].decode;
        EXPECT_EQ(one.wCodeType, 0x1C);
        EXPECT_EQ(Data(decodes - 3), "SECRET-42");
        EXPECT_EQ(one.nStatus, 3);
        EXPECT_STREQ(one.Identity.SerialNumber, "BT-0042");
        EXPECT_STREQ(one.Identity.ModelNumber, "SSI-BT-9");
        EXPECT_STREQ(one.Identity.GUID, "001122334455");
        EXPECT_EQ(one.Identity.byDevType, DEVTYPE_DIRECT);
        // 4 bytes of packet header, the code type, and the item of 12 bytes padded to one AES
        // block of 16: 21. The checksum is not counted.
        EXPECT_EQ(one.nRawLength, 4u + 1 + 16);  // the encrypted packet as it came
        // PackedData has the item after decryption, its 3 leading bytes included, so it is not the
        // data nRawLength measures.
        EXPECT_EQ(Hex(Bytes(one.PackedData, one.PackedData + 12)),
                  Hex(ssisim::SsiScanner::BarcodeItem("SECRET-42")));
        EXPECT_EQ(posted[decodes - 3].lParam, static_cast<LPARAM>(Scanner().DeviceHandleValue()));
        EXPECT_EQ(posted[decodes - 2].decode->wCodeType, 0x0B);
        EXPECT_EQ(Data(decodes - 2), "0123456789012345678901234567890");
        EXPECT_EQ(posted[decodes - 1].decode->wCodeType, 0x0F);
        EXPECT_EQ(Data(decodes - 1), std::string(600, 'M'));
    }
    // A key the library refuses (sealed under another shared key) is answered with a NAK,
    // and the key in force stays.
    ssisim::ScannerCrypto keep = peer_sim_->Crypto();
    // The simulator now seals under a shared key the host does not have. The copy in keep still
    // holds the session key agreed last.
    peer_sim_->Crypto() = ssisim::ScannerCrypto(std::vector<uint8_t>(16, 0x77));
    const std::size_t before = peer_sim_->Received().size();
    peer_sim_->SendSessionKey(ssisim::kKeyTypeWrappedAes, 256);
    auto nak = peer_sim_->WaitForOpcode(0x65, kBound, before);
    ASSERT_TRUE(nak.has_value());
    EXPECT_EQ(Hex(*nak), "06 65 00 00 00 01 FF 94");
    // The host kept its earlier key, so the simulator has to go back to it too, or the next label
    // could not be read.
    peer_sim_->Crypto() = keep;
    peer_sim_->SendDecode(0x03, ssisim::SsiScanner::BarcodeItem("STILL"), 251, true);
    ASSERT_TRUE(window_.WaitFor(WM_DECODE, decodes + 1));
    EXPECT_EQ(Data(decodes), "STILL");
    EXPECT_EQ(peer_sim_->BadFrames(), 0u);
}

TEST_F(Connected, ImagesArriveAsImageEvents) {
    Bytes image = {0xFF, 0xD8, 0xFF, 0xE0};
    for (int i = 0; i < 1500; ++i) image.push_back(static_cast<uint8_t>(i * 13));
    // 0x05E0 is the 4 signature bytes and the 1500 after them; the header's own 10 bytes are not
    // counted.
    Bytes stream = {0, 0, 0x05, 0xE0, 1, 2, 3, 4, 5, 6};  // header: 1504 bytes
    stream.insert(stream.end(), image.begin(), image.end());
    peer_sim_->SendMultiPacket(0xB1, stream, 240);
    ASSERT_TRUE(window_.WaitFor(WM_IMAGE, 1));
    const Posted p = window_.Of(WM_IMAGE)[0];
    EXPECT_EQ(p.imageBytes, image);
    EXPECT_EQ(p.image.wFormat, IMAGE_FORMAT_JPEG);
    EXPECT_STREQ(p.image.Identity.SerialNumber, "BT-0042");
    EXPECT_TRUE(window_.Of(WM_XFERSTATUS).empty());  // it came in several chunks
    ASSERT_TRUE(peer_sim_->WaitForOpcode(0x96, kBound).has_value());
    // An image in one image packet.
    Bytes small = {0x42, 0x4D, 9, 9};
    Bytes one = {0, 0, 0, 4, 0, 0, 0, 0, 0, 0};
    one.insert(one.end(), small.begin(), small.end());
    // Header and data come in one chunk this time, so this image does post a transfer status, the
    // only one of the test.
    peer_sim_->SendPacket(0xB1, 0, one);
    ASSERT_TRUE(window_.WaitFor(WM_IMAGE, 2));
    EXPECT_EQ(window_.Of(WM_IMAGE)[1].imageBytes, small);
    EXPECT_EQ(window_.Of(WM_XFERSTATUS).size(), 1u);
}

TEST_F(Connected, NoisyAndChunkedStream) {
    Bytes stream = {0xFF, 0x13};  // noise ahead of the packets
    for (const char* text : {"ALPHA", "BRAVO", "CHARLIE"}) {
        const Bytes item = ssisim::SsiScanner::BarcodeItem(text);
        Bytes data = {0x03};
        data.insert(data.end(), item.begin(), item.end());
        const Bytes packet = ssisim::Frame(0xF3, 0, 0, data);
        stream.insert(stream.end(), packet.begin(), packet.end());
    }
    // Cut into small pieces of unequal length, so that their ends fall inside packets: the second
    // piece ends one byte into the first packet. The reader has to skip the noise and join the
    // pieces without losing a label.
    peer_sim_->SendRaw(stream, {1, 2, 3, 5, 7, 11});
    ASSERT_TRUE(window_.WaitFor(WM_DECODE, 3));
    EXPECT_EQ(Data(0), "ALPHA");
    EXPECT_EQ(Data(1), "BRAVO");
    EXPECT_EQ(Data(2), "CHARLIE");
}

TEST_F(Connected, ScannerGoesAwayInTheMiddleOfATransfer) {
    Bytes payload = {0x03};
    // The payload is 504 bytes: the code type, 3 leading bytes and 500 characters. The transfer
    // announces 1000 more, so it cannot complete.
    const Bytes item = ssisim::SsiScanner::BarcodeItem(std::string(500, 'x'));
    payload.insert(payload.end(), item.begin(), item.end());
    // Only the first packet of the transfer, then the connection ends.
    peer_sim_->SendMultiPacket(0xF3, payload, 240, false,
                               static_cast<uint32_t>(payload.size() + 1000));
    // The host has answered the first packet, so the connection is cut with the transfer truly
    // begun.
    ASSERT_TRUE(peer_sim_->WaitForOpcode(0x74, kBound).has_value());
    peer_sim_->Disconnect();
    ASSERT_TRUE(window_.WaitFor(WM_BT_DEVICE_DETACHED, 1));
    // Checked after the detach: the part that had come was not posted as a label.
    EXPECT_TRUE(window_.Of(WM_DECODE).empty());
    // A command made now ends with its failure, without waiting for a reply that
    // cannot come beyond its time-out.
    plat::set_time_scale(0.01);
    const uint8_t request[] = {0x00, 0x06, 0x20, 0x00, 0x04, 0xB0};
    uint8_t reply[240];
    // In: the room in reply. Out: the reply's length, which is 0 after a failure.
    uint16_t length = sizeof reply;
    EXPECT_FALSE(Scanner().ProcessInterfaceCmd(request, sizeof request, reply, &length));
    EXPECT_EQ(length, 0);
    // Closing still succeeds although the other end has gone.
    EXPECT_EQ(Scanner().Close(), 0);
}

TEST_F(Connected, ScannerGoesAwayWhileACommandWaits) {
    plat::set_time_scale(0.05);
    peer_sim_->SetManagementHandler([](const Bytes&) { return Bytes{}; });  // never answers
    // The call blocks until a reply or a failure, so it needs a thread of its own. With a deferred
    // launch it would not start before get(), and the wait for its packet below would fail.
    auto waiting = std::async(std::launch::async, [&] {
        const uint8_t request[] = {0x00, 0x06, 0x02, 0x00, 0x02, 0x16};
        uint8_t reply[240];
        uint16_t length = sizeof reply;
        return Scanner().ProcessInterfaceCmd(request, sizeof request, reply, &length);
    });
    // The request has reached the simulator, so the disconnect falls while the command is waiting.
    // The 2 leaves the first two packets received out of the search.
    ASSERT_TRUE(peer_sim_->WaitForOpcode(0x80, kBound, 2).has_value());
    peer_sim_->Disconnect();
    // get() returns only when the command has ended, so a command left waiting for good would hang
    // here.
    EXPECT_FALSE(waiting.get());
    ASSERT_TRUE(window_.WaitFor(WM_BT_DEVICE_DETACHED, 1));
}

}  // namespace
}  // namespace halyardtest
