// The session-key exchange with the crypto library's calls recorded, and encrypted
// decode data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HalyardTestSupport.h"

namespace halyardtest {
namespace {

// A crypto helper that records what the transport asks of it. Its "decryption" drops
// the last byte of each piece and turns the rest to upper case.
std::vector<std::string> g_calls;
bool g_openResult = true;
int g_decryptFailures = 0;  // the next this many decryptions fail

class RecordingHelper : public crypto::CryptoHelper {
public:
    explicit RecordingHelper(std::string name)
        : crypto::CryptoHelper(Seal::kKeyWrap), name_(std::move(name)) {
        g_calls.push_back("new " + name_);
    }
    ~RecordingHelper() override { g_calls.push_back("delete " + name_); }
    bool CryptoInitialize(uint16_t& bits) override {
        g_calls.push_back(name_ + " init " + std::to_string(bits));
        return true;
    }
    bool CryptoDeinitialize() const override {
        g_calls.push_back(name_ + " deinit");
        return true;
    }
    bool CryptoOpen(const uint8_t* key, uint16_t size, const uint8_t* block,
                    uint8_t blockBits) override {
        g_calls.push_back(name_ + " open " + std::to_string(size) + " key " +
                          Hex(Bytes(key, key + 2)) + " block " + Hex(Bytes(block, block + 2)) +
                          " " + std::to_string(blockBits));
        return g_openResult;
    }
    const uint8_t* CryptoDecrypt(const uint8_t* data, uint32_t length,
                                 uint32_t* plainLength) const override {
        g_calls.push_back(name_ + " decrypt " + std::to_string(length));
        if (g_decryptFailures > 0) {
            --g_decryptFailures;
            return nullptr;
        }
        plain_.assign(data, data + (length > 0 ? length - 1 : 0));
        for (uint8_t& b : plain_) b = static_cast<uint8_t>(std::toupper(b));
        *plainLength = static_cast<uint32_t>(plain_.size());
        return plain_.data();
    }
    void ReadSharedKeyFromFile() override { g_calls.push_back(name_ + " read"); }

private:
    std::string name_;
    mutable Bytes plain_;
};

int g_made = 0;
std::unique_ptr<crypto::CryptoHelper> MakeRecording(uint8_t keyType) {
    return std::make_unique<RecordingHelper>((keyType == 2 ? "140_3#" : "140_2#") +
                                             std::to_string(++g_made));
}

// The key packet: [1][type][block 16][length BE][key].
Bytes KeyPacket(uint8_t first, uint8_t type, uint16_t length, std::size_t keyBytes) {
    Bytes data = {first, type};
    for (uint8_t i = 0; i < 16; ++i) data.push_back(static_cast<uint8_t>(0xB0 + i));
    data.push_back(static_cast<uint8_t>(length >> 8));
    data.push_back(static_cast<uint8_t>(length));
    for (std::size_t i = 0; i < keyBytes; ++i) data.push_back(static_cast<uint8_t>(0xC0 + i));
    return ssisim::Frame(0x65, 0, 0, data);
}

const char kCryptoAck[] = "06 65 00 00 00 00 FF 95";
const char kCryptoNak[] = "06 65 00 00 00 01 FF 94";

class KeyExchange : public ScannerTest {
protected:
    void SetUp() override {
        ScannerTest::SetUp();
        g_calls.clear();
        g_openResult = true;
        g_decryptFailures = 0;
        g_made = 0;
        Scanner().m_pfnCreateCryptoHelper = &MakeRecording;
    }
    void TearDown() override {
        ScannerTest::TearDown();
        g_calls.clear();
    }
};

TEST_F(KeyExchange, KeyTable) {
    struct Case {
        const char* name;
        Bytes packet;
        std::vector<std::string> calls;
        const char* answer;  // empty: none
    };
    const Case cases[] = {
        {"first byte 0", KeyPacket(0, 0, 48, 48), {}, ""},
        {"first byte 2", KeyPacket(2, 0, 48, 48), {}, ""},
        {"plain key of 48 bytes",
         KeyPacket(1, 0, 48, 48),
         {"new 140_2#1", "140_2#1 read", "140_2#1 init 128",
          "140_2#1 open 128 key C0 C1 block B0 B1 128"},
         kCryptoAck},
        {"plain key of 32 bytes: the previous helper goes after the new one opened",
         KeyPacket(1, 0, 32, 32),
         {"new 140_2#2", "140_2#2 read", "140_2#2 init 256",
          "140_2#2 open 256 key C0 C1 block B0 B1 128", "140_2#1 deinit", "delete 140_2#1"},
         kCryptoAck},
        {"plain key of length 0",
         KeyPacket(1, 0, 0, 0),
         {"new 140_2#3", "140_2#3 read", "140_2#3 init 256",
          "140_2#3 open 256 key 00 00 block B0 B1 128", "140_2#2 deinit", "delete 140_2#2"},
         kCryptoAck},
        {"wrapped key of 40 bytes",
         KeyPacket(1, 2, 40, 40),
         {"new 140_3#4", "140_3#4 read", "140_3#4 init 256",
          "140_3#4 open 256 key C0 C1 block B0 B1 128", "140_2#3 deinit", "delete 140_2#3"},
         kCryptoAck},
        {"wrapped key of 32 bytes",
         KeyPacket(1, 2, 32, 32),
         {"new 140_3#5", "140_3#5 read", "140_3#5 init 256",
          "140_3#5 open 32 key C0 C1 block B0 B1 128", "140_3#4 deinit", "delete 140_3#4"},
         kCryptoAck},
        {"key type 1", KeyPacket(1, 1, 48, 48), {}, kCryptoNak},
        {"key length past the packet", KeyPacket(1, 0, 48, 20), {}, kCryptoNak},
        {"packet ends before the key length",
         ssisim::Frame(0x65, 0, 0, {1, 0, 1, 2, 3}),
         {},
         kCryptoNak},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_calls.clear();
        Receive(c.packet);
        EXPECT_EQ(g_calls, c.calls);
        EXPECT_EQ(Hex(Drain(std::string(c.answer).empty() ? 0 : 8, 100ms)), c.answer);
    }
    EXPECT_TRUE(log_.Contains("SSI_CRYPTO: SSI_CRYPTO_AES_KEY changing key size to 128 "));
    EXPECT_TRUE(log_.Contains("SSI_CRYPTO: Type - 1 Not implented sending SSI_CRYPTO_NAK"));
    EXPECT_TRUE(log_.Contains("SSI_CRYPTO: SSI_CRYPTO_WRAPPED_AES_KEY sending SSI_CRYPTO_ACK "));
}

TEST_F(KeyExchange, RefusedKeyKeepsThePreviousOne) {
    Receive(KeyPacket(1, 0, 48, 48));
    EXPECT_EQ(Hex(Drain(8)), kCryptoAck);
    g_openResult = false;
    g_calls.clear();
    Receive(KeyPacket(1, 2, 40, 40));
    EXPECT_EQ(Hex(Drain(8)), kCryptoNak);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"new 140_3#2", "140_3#2 read", "140_3#2 init 256",
                                                 "140_3#2 open 256 key C0 C1 block B0 B1 128",
                                                 "delete 140_3#2"}));
    // Decryption goes on with the key that was accepted.
    Scanner().SetDeviceReady();
    g_calls.clear();
    Receive(ssisim::Frame(0xF3, 0, 0x40, {0x03, 0x01, 0x00, 0x02, 'o', 'k', '!'}));
    EXPECT_EQ(g_calls, (std::vector<std::string>{"140_2#1 decrypt 6"}));
    ASSERT_TRUE(window_.WaitFor(WM_DECODE, 1));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(window_.Of(WM_DECODE)[0].decode->Data), 2),
              "OK");
}

TEST_F(KeyExchange, EncryptedDecodePieces) {
    CSSIScanner& s = Scanner();
    s.SetDeviceReady();
    // Before any key: refused, nothing posted.
    Receive(ssisim::Frame(0xF3, 0, 0x40, {0x03, 0x01, 0x00, 0x02, 'o', 'k', '!'}));
    EXPECT_EQ(Hex(Drain(7)), "05 D1 04 00 01 FF 25");
    EXPECT_TRUE(log_.Contains("SSI_DECODE_DATA encrypted before any key exchange"));
    Receive(KeyPacket(1, 0, 48, 48));
    Drain(8);
    // The plain length is what the library reports; the code type is never decrypted.
    Receive(ssisim::Frame(0xF3, 0, 0x42, {0x07, 0x01, 0x00, 0x04, 'a', 'b', '#'}));
    Receive(ssisim::Frame(0xF3, 0, 0x40, {0x09, 'c', 'd', '#'}));
    ASSERT_TRUE(window_.WaitFor(WM_DECODE, 1));
    const DecodeDataRecord& rec = *window_.Of(WM_DECODE)[0].decode;
    EXPECT_EQ(rec.wCodeType, 7);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec.Data), rec.nDataLength), "ABCD");
    EXPECT_TRUE(log_.Contains("SSI_DECODE_DATA Encrypted data size =3. Decrypted data size = 2 "));
    Drain(14);
    // A piece the library cannot decrypt: refused, and its decode dropped, with the
    // pieces of it that came before.
    for (const bool continued : {false, true}) {
        SCOPED_TRACE(continued);
        if (continued)
            Receive(ssisim::Frame(0xF3, 0, 0x42, {0x07, 0x01, 0x00, 0x04, 'a', 'b', '#'}));
        g_decryptFailures = 1;
        Receive(ssisim::Frame(0xF3, 0, 0x42, {0x07, 0x01, 0x00, 0x04, 'x', 'y', '#'}));
        EXPECT_EQ(Hex(Drain(7)), "05 D1 04 00 01 FF 25");
        EXPECT_EQ(s.m_cbDecodeDataBuff.get_countUsed(), 0u);
        EXPECT_EQ(window_.Of(WM_DECODE).size(), 1u);
    }
    // The next label comes alone, with its own code type.
    Receive(ssisim::Frame(0xF3, 0, 0x40, {0x05, 0x01, 0x00, 0x02, 'z', 'z', '#'}));
    ASSERT_TRUE(window_.WaitFor(WM_DECODE, 2));
    const DecodeDataRecord& next = *window_.Of(WM_DECODE)[1].decode;
    EXPECT_EQ(next.wCodeType, 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(next.Data), next.nDataLength), "ZZ");
}

TEST_F(KeyExchange, EncryptedMultiPacketResentAfterANak) {
    Scanner().SetDeviceReady();
    Receive(KeyPacket(1, 2, 40, 40));
    Drain(8);
    // 16 bytes announced: 5 in the first packet, 11 in the second.
    auto first =
        ssisim::Frame(0x73, 0x01, 0, {0x00, 0xF3, 0, 0, 0, 16, 0x03, 0x01, 0x00, 0x02, 'a'});
    auto later =
        ssisim::Frame(0x73, 0x01, 0, {0x01, 'b', 'c', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', '#'});
    Receive(first);
    EXPECT_EQ(Hex(Drain(6)), "04 74 00 00 FF 88");
    g_decryptFailures = 1;
    Receive(later);
    EXPECT_EQ(Hex(Drain(7)), "05 D1 04 00 01 FF 25");
    EXPECT_TRUE(window_.Of(WM_DECODE).empty());
    // Sent again, it is counted once and completes the transfer.
    Receive(later);
    ASSERT_TRUE(window_.WaitFor(WM_DECODE, 1));
    const DecodeDataRecord& rec = *window_.Of(WM_DECODE)[0].decode;
    EXPECT_EQ(rec.wCodeType, 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec.Data), rec.nDataLength), "BC");
    EXPECT_EQ(Hex(Drain(14)), "04 74 00 01 FF 87 06 96 04 00 01 00 FF 5F");
    // An encrypted transfer counts in whole blocks: 100 announced, 112 awaited.
    Receive(ssisim::Frame(0x73, 0x01, 0, {0x00, 0xF3, 0, 0, 0, 100, 0x03, 0x01, 0x00, 0x02, 'a'}));
    EXPECT_TRUE(
        log_.Contains("SSI Multi-packet Data: Encrypted packets. Rounded Payload size = 112"));
    EXPECT_EQ(Hex(Drain(6)), "04 74 00 00 FF 88");
}

}  // namespace
}  // namespace halyardtest
