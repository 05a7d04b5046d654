/*
 * Checks the crypto helpers against ssisim::ScannerCrypto, which plays the scanner: it makes
 * sealed session keys and encrypts text under them. The fixture installs a shared key file before
 * each test and routes the library's log into a string, so that tests can tell by the message why
 * a call was refused. Most tests go through Open, which runs the read, initialise and open steps
 * in the order the helper needs. The cases cover successful round trips, refused session keys,
 * unusable key files and malformed pieces.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/CryptoHelper.h"
#include "platform/registry.h"
#include "ssisim/ScannerCrypto.h"

namespace {

// With 32 bytes the wrapped key type is exercised with AES-256 as its wrapping cipher.
const std::vector<uint8_t> kShared = {
    0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff,
    0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78, 0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};

// PLATFORM_ROOT must be set in the environment, since a path cannot be built from a null pointer.
std::filesystem::path KeyFile() {
    return std::filesystem::path(std::getenv("PLATFORM_ROOT")) / "shared.key";
}

std::unique_ptr<crypto::CryptoHelper> Make(uint8_t keyType) {
    if (keyType == ssisim::kKeyTypeWrappedAes) {
        return std::make_unique<crypto::CryptoHelperFips140_3>();
    }
    return std::make_unique<crypto::CryptoHelperFips140_2>();
}

// Initialise and open a helper the way the transport does.
bool Open(crypto::CryptoHelper& helper, const std::vector<uint8_t>& key, uint16_t bits,
          const uint8_t* block) {
    // The results of these first two steps are not returned; if either fails, CryptoOpen finds no
    // shared key or no matching size and gives false.
    helper.ReadSharedKeyFromFile();
    uint16_t initBits = bits;
    helper.CryptoInitialize(initBits);
    return helper.CryptoOpen(key.data(), bits, block, 128);
}

class CryptoLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ssisim::ScannerCrypto::InstallSharedKey(KeyFile(), kShared));
        logger_ = std::make_shared<spdlog::logger>(
            "crypto-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
        logger_->set_level(spdlog::level::trace);
        // Puts the function name before the message, which is why the tests search for text such
        // as "CryptoHelper::CryptoOpen No shared key".
        logger_->set_pattern("%! %v");
        LoggingConfiguration cfg;
        cfg.pLogger = logger_;
        crypto::LogUtils::SetLoggingConfiguration(&cfg);
    }
    // The library holds its own reference to the logger, whose sink writes into log_. Detaching it
    // here keeps later log lines from reaching a stream that is destroyed with the fixture.
    void TearDown() override { crypto::LogUtils::SetLoggingConfiguration(nullptr); }

    // Declared before logger_ so that it is destroyed after it; the sink refers to this stream.
    std::ostringstream log_;
    std::shared_ptr<spdlog::logger> logger_;
};

TEST_F(CryptoLibrary, SessionKeysOfBothTypesAndSizesOpenAndDecrypt) {
    struct Case {
        uint8_t keyType;
        uint16_t bits;
        std::size_t keyLength;  // as the key packet carries it
    };
    // The lengths are the session key plus its seal: 16 + 32 = 48 and 32 + 32 = 64 with a tag, 32
    // + 8 = 40 and 16 + 8 = 24 when wrapped.
    const Case cases[] = {{ssisim::kKeyTypeAes, 128, 48},
                          {ssisim::kKeyTypeAes, 256, 64},
                          {ssisim::kKeyTypeWrappedAes, 256, 40},
                          {ssisim::kKeyTypeWrappedAes, 128, 24}};
    const std::string text = "0123456789ABCDEFGHIJ";  // 20 bytes: two blocks when padded
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.keyType) << "/" << c.bits);
        ssisim::ScannerCrypto scanner(kShared);
        std::vector<uint8_t> key = scanner.NewSessionKey(c.keyType, c.bits);
        ASSERT_EQ(key.size(), c.keyLength);
        auto helper = Make(c.keyType);
        ASSERT_TRUE(Open(*helper, key, c.bits, scanner.Block().data()));
        std::vector<uint8_t> secret =
            scanner.Encrypt(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        ASSERT_EQ(secret.size(), 32u);
        uint32_t plainLength = 0;
        const uint8_t* plain = helper->CryptoDecrypt(
            secret.data(), static_cast<uint32_t>(secret.size()), &plainLength);
        ASSERT_NE(plain, nullptr);
        ASSERT_EQ(plainLength, 32u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain), text.size()), text);
        // The helper does not strip the fill, so bytes 20 to 31 come back as zeros and plainLength
        // counts them.
        for (uint32_t i = static_cast<uint32_t>(text.size()); i < plainLength; ++i) {
            EXPECT_EQ(plain[i], 0) << i;
        }
        EXPECT_TRUE(helper->CryptoDeinitialize());
        // The same piece that was just decrypted now fails, because the session key is gone.
        EXPECT_EQ(helper->CryptoDecrypt(secret.data(), 32, &plainLength), nullptr);
    }
}

TEST_F(CryptoLibrary, KeysThatAreRefused) {
    ssisim::ScannerCrypto scanner(kShared);
    std::vector<uint8_t> aes = scanner.NewSessionKey(ssisim::kKeyTypeAes, 128);
    std::vector<uint8_t> aesBlock(scanner.Block().begin(), scanner.Block().end());
    ssisim::ScannerCrypto other(std::vector<uint8_t>(32, 0x5A));
    std::vector<uint8_t> foreign = other.NewSessionKey(ssisim::kKeyTypeWrappedAes, 256);
    std::vector<uint8_t> foreignBlock(other.Block().begin(), other.Block().end());

    struct Case {
        const char* name;
        uint8_t keyType;
        std::vector<uint8_t> key;
        uint16_t initBits;
        uint16_t openBits;
        std::vector<uint8_t> block;
        uint8_t blockBits;
    };
    std::vector<uint8_t> badTag = aes;
    // The last byte belongs to the tag, while byte 0 changed below belongs to the encrypted key.
    // Since the tag covers block and encrypted key, either change, or another block, breaks the
    // comparison.
    badTag.back() ^= 1;
    std::vector<uint8_t> badCipher = aes;
    badCipher[0] ^= 0x80;
    std::vector<uint8_t> otherBlock = aesBlock;
    otherBlock[3] ^= 1;
    // The first five cases pass the argument checks and fail at the tag or the wrap check. The
    // last four are turned away earlier, over the size or the block size; with 192 bits
    // CryptoInitialize has already refused.
    const Case cases[] = {
        {"tag changed", ssisim::kKeyTypeAes, badTag, 128, 128, aesBlock, 128},
        {"key changed", ssisim::kKeyTypeAes, badCipher, 128, 128, aesBlock, 128},
        {"other block", ssisim::kKeyTypeAes, aes, 128, 128, otherBlock, 128},
        {"wrapped under another shared key", ssisim::kKeyTypeWrappedAes, foreign, 256, 256,
         foreignBlock, 128},
        {"plain key given to the wrapped type", ssisim::kKeyTypeWrappedAes, aes, 128, 128, aesBlock,
         128},
        {"open size unlike the initialised one", ssisim::kKeyTypeAes, aes, 256, 128, aesBlock, 128},
        {"size in bytes, not bits", ssisim::kKeyTypeWrappedAes, foreign, 256, 32, foreignBlock,
         128},
        {"192 bits", ssisim::kKeyTypeAes, aes, 192, 192, aesBlock, 128},
        {"block size 64", ssisim::kKeyTypeAes, aes, 128, 128, aesBlock, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto helper = Make(c.keyType);
        helper->ReadSharedKeyFromFile();
        uint16_t bits = c.initBits;
        EXPECT_EQ(helper->CryptoInitialize(bits), c.initBits == 128 || c.initBits == 256);
        EXPECT_FALSE(helper->CryptoOpen(c.key.data(), c.openBits, c.block.data(), c.blockBits));
        uint32_t n = 0;
        const uint8_t piece[16] = {};
        // The piece is well formed, so null here shows that a refused open left no session key
        // behind.
        EXPECT_EQ(helper->CryptoDecrypt(piece, sizeof piece, &n), nullptr);
    }
    // log_ gathers the lines of all the cases, so this shows that at least one of them got as far
    // as the unsealing step.
    EXPECT_NE(log_.str().find("CryptoHelper::CryptoOpen Session key refused"), std::string::npos)
        << log_.str();
}

TEST_F(CryptoLibrary, NoSharedKeyNoSession) {
    ssisim::ScannerCrypto scanner(kShared);
    std::vector<uint8_t> key = scanner.NewSessionKey(ssisim::kKeyTypeWrappedAes, 256);
    struct Case {
        const char* name;
        const char* fileText;  // null: the setting names no file
        const char* logged;
    };
    // The first bad text has 32 good digits before "XX", so one wrong character spoils an
    // otherwise complete key. The second has 33 digits and leaves half a byte over; the third
    // gives 10 bytes, which is no AES key size.
    const Case cases[] = {
        {"no setting", nullptr, "No key file configured"},
        {"not hexadecimal", "00112233445566778899aabbccddeeffXX", "No key in"},
        {"odd digit count", "00112233445566778899aabbccddeeff0", "No key in"},
        {"ten bytes", "00112233445566778899", "No key in"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each case so that a message from the case before cannot satisfy the checks.
        log_.str("");
        if (c.fileText == nullptr) {
            ASSERT_EQ(
                RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvo\\Korvo Scanners\\Vellicor\\BT"),
                ERROR_SUCCESS);
        } else {
            // Installed anew because the first case deleted the setting; then the text of the file
            // is replaced. The temporary stream closes at the end of its statement, so the text is
            // written out before the helper reads it.
            ASSERT_TRUE(ssisim::ScannerCrypto::InstallSharedKey(KeyFile(), kShared));
            std::ofstream(KeyFile(), std::ios::trunc) << c.fileText;
        }
        crypto::CryptoHelperFips140_3 helper;
        EXPECT_FALSE(Open(helper, key, 256, scanner.Block().data()));
        EXPECT_NE(log_.str().find(c.logged), std::string::npos) << log_.str();
        // Open carries on after the failed read, so a second message comes from CryptoOpen.
        EXPECT_NE(log_.str().find("CryptoHelper::CryptoOpen No shared key"), std::string::npos);
    }
    // The key written with blanks and line ends between its digits is taken.
    ASSERT_TRUE(ssisim::ScannerCrypto::InstallSharedKey(KeyFile(), kShared));
    {
        std::ofstream file(KeyFile(), std::ios::trunc);
        for (std::size_t i = 0; i < kShared.size(); ++i) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02X", kShared[i]);
            // A line end follows bytes 7, 15, 23 and 31, giving four lines of eight, with blanks
            // between the other bytes.
            file << hex << (i % 8 == 7 ? "\r\n" : " ");
        }
    }
    crypto::CryptoHelperFips140_3 helper;
    EXPECT_TRUE(Open(helper, key, 256, scanner.Block().data()));
}

// The key file is trusted only as a regular file of the administrator or this user.
TEST_F(CryptoLibrary, AKeyFileOfAnotherUserOrBehindALinkHoldsNoKey) {
    ssisim::ScannerCrypto scanner(kShared);
    std::vector<uint8_t> key = scanner.NewSessionKey(ssisim::kKeyTypeWrappedAes, 256);
    const std::filesystem::path file = KeyFile();
    std::filesystem::path real = file;
    real += ".real";
    struct Case {
        const char* name;
        bool link;
        uid_t owner;  // of the file that holds the key
        bool opens;
    };
    const uid_t self = ::geteuid();
    std::vector<Case> cases = {{"behind a link", true, self, false},
                               {"this user's own", false, self, true}};
    // Giving a file to another user needs root, so this case is added only when the test runs as
    // root.
    if (self == 0) cases.insert(cases.begin(), Case{"another user's", false, 65534, false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.str("");
        std::filesystem::remove(real);
        ASSERT_TRUE(ssisim::ScannerCrypto::InstallSharedKey(KeyFile(), kShared));
        // A group of -1 leaves the group unchanged; for the cases with self as owner the call
        // keeps the owner as it is.
        ASSERT_EQ(::chown(file.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        if (c.link) {
            // The key and its owner stay valid and just the path becomes a link, so a refusal can
            // be put down to the link.
            std::filesystem::rename(file, real);
            std::filesystem::create_symlink(real, file);
        }
        crypto::CryptoHelperFips140_3 helper;
        EXPECT_EQ(Open(helper, key, 256, scanner.Block().data()), c.opens);
        if (!c.opens) {
            EXPECT_NE(log_.str().find("No key in"), std::string::npos) << log_.str();
        }
        // This removes the link itself and not its target, so the renamed file is left for the
        // removal at the start of the next round or after the loop.
        std::filesystem::remove(file);
    }
    std::filesystem::remove(real);
}

TEST_F(CryptoLibrary, PiecesThatCannotBeDecrypted) {
    ssisim::ScannerCrypto scanner(kShared);
    std::vector<uint8_t> key = scanner.NewSessionKey(ssisim::kKeyTypeAes, 256);
    crypto::CryptoHelperFips140_2 helper;
    // A marker value: it must still be 99 after all the failed calls, which shows that plainLength
    // is written only on success.
    uint32_t n = 99;
    const uint8_t piece[48] = {};
    EXPECT_EQ(helper.CryptoDecrypt(piece, 16, &n), nullptr);  // never opened
    ASSERT_TRUE(Open(helper, key, 256, scanner.Block().data()));
    // Zero and lengths that are no multiple of 16 are refused, including 1 either side of a block
    // (15 and 17) and 47, one short of three blocks.
    for (uint32_t length : {0u, 1u, 15u, 17u, 47u}) {
        EXPECT_EQ(helper.CryptoDecrypt(piece, length, &n), nullptr) << length;
    }
    EXPECT_EQ(helper.CryptoDecrypt(nullptr, 16, &n), nullptr);
    EXPECT_EQ(helper.CryptoDecrypt(piece, 16, nullptr), nullptr);
    EXPECT_EQ(n, 99u);
    // Three whole blocks are accepted whatever they contain, since no padding is checked, and the
    // count comes back as 48.
    EXPECT_NE(helper.CryptoDecrypt(piece, 48, &n), nullptr);
    EXPECT_EQ(n, 48u);
}

}  // namespace
