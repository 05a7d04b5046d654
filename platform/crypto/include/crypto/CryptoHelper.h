// The crypto library that the Bluetooth transport hands a scanner's session key to and
// that decrypts the scanner's encrypted data. Our own, over OpenSSL's libcrypto; it
// holds no key of its own.
//
// The scheme (a scanner must use the same one for its data to be readable):
// - The shared key K (16, 24 or 32 bytes) is read by ReadSharedKeyFromFile from the
//   file that the registry value "CryptoKeyFile" (REG_SZ, a path) of
//   HKEY_LOCAL_MACHINE\SOFTWARE\Korvo\Korvo Scanners\Vellicor\BT names. The file holds
//   the key as hexadecimal digits; blanks and line ends are ignored.
// - The session key S is 128 or 256 bits (CryptoInitialize's size; CryptoOpen must be
//   given the same size). CryptoOpen's block B (16 bytes) is the IV of every piece.
// - CryptoHelperFips140_2 (the scanner's plain key type) takes S sealed under K:
//   E = AES-256-CBC(key Ke, IV B, no padding) of S, followed by the tag
//   HMAC-SHA256(Km, B || E); Ke = HMAC-SHA256(K, "key encryption") and
//   Km = HMAC-SHA256(K, "key authentication"). |S| + 32 bytes: 48 for 128 bits.
// - CryptoHelperFips140_3 (the wrapped key type) takes S wrapped under K with the AES
//   key wrap of RFC 3394 (AES-128/192/256 by the length of K): |S| + 8 bytes, 40 for
//   256 bits.
// - Each encrypted piece is AES-CBC under S with IV B and no padding: a non-zero
//   multiple of 16 bytes, and its plain text is as long (the scanner pads with zero
//   bytes).
// CryptoOpen reads exactly as many key bytes as its size implies; a key that fails
// its tag or its wrap check, a size other than the initialised one or no shared key
// makes it return false.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "logging_configuration.h"

namespace crypto {

// The same record as the service's LoggingConfiguration.
using LogConfig = ::LoggingConfiguration;

class CryptoHelper {
public:
    virtual ~CryptoHelper();
    // The session key's size in bits (128 or 256); false for any other.
    virtual bool CryptoInitialize(uint16_t& keyBits);
    // Forgets the session key; later decryptions fail.
    virtual bool CryptoDeinitialize() const;
    // Unseals the session key (keySize in bits, see above) with the shared key; block is
    // 16 bytes; blockBits is the cipher's block size, 128.
    virtual bool CryptoOpen(const uint8_t* key, uint16_t keySize, const uint8_t* block,
                            uint8_t blockBits);
    // The plain bytes of one encrypted piece, in a buffer of this object that stays valid
    // until the next call on it; *plainLength their count. Null on failure.
    virtual const uint8_t* CryptoDecrypt(const uint8_t* data, uint32_t length,
                                         uint32_t* plainLength) const;
    // Reads the shared key from the configured file (none when it cannot be read).
    virtual void ReadSharedKeyFromFile();

protected:
    enum class Seal { kEncryptThenMac, kKeyWrap };
    explicit CryptoHelper(Seal seal);

private:
    struct State;
    const Seal seal_;
    std::unique_ptr<State> state_;
};

class CryptoHelperFips140_2 final : public CryptoHelper {
public:
    CryptoHelperFips140_2();
};

class CryptoHelperFips140_3 final : public CryptoHelper {
public:
    CryptoHelperFips140_3();
};

class LogUtils {
public:
    // Takes the logger of cfg (null: none) for the library's own lines.
    static void SetLoggingConfiguration(const LogConfig* cfg);
};

}  // namespace crypto
