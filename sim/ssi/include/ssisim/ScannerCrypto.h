// The scanner's side of the encryption that the crypto library undoes: it seals a
// fresh session key for the key packet and encrypts decode and image data, by the
// scheme described in crypto/CryptoHelper.h, written here from that description.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace ssisim {

// Key types of the key packet.
inline constexpr uint8_t kKeyTypeAes = 0;
inline constexpr uint8_t kKeyTypeWrappedAes = 2;

class ScannerCrypto {
public:
    // shared: the key that the host reads from its key file (16, 24 or 32 bytes).
    explicit ScannerCrypto(std::vector<uint8_t> shared);

    // Makes a fresh random session key of keyBits (128 or 256) and block, and returns the
    // key as the key packet carries it for keyType. Empty on failure.
    std::vector<uint8_t> NewSessionKey(uint8_t keyType, uint16_t keyBits);
    const std::array<uint8_t, 16>& Block() const { return block_; }
    bool HasSessionKey() const { return !session_.empty(); }

    // plain padded with zero bytes to a multiple of 16 (at least 16), encrypted.
    std::vector<uint8_t> Encrypt(const uint8_t* plain, std::size_t length) const;

    // Writes shared as hexadecimal text to path and names that file in the host's
    // setting, as an administrator would.
    static bool InstallSharedKey(const std::filesystem::path& path,
                                 const std::vector<uint8_t>& shared);

private:
    std::vector<uint8_t> shared_;
    std::vector<uint8_t> session_;
    std::array<uint8_t, 16> block_{};
};

}  // namespace ssisim
