/*
 * Loads a shared key from a configured file, uses it to unseal a session key, and decrypts data
 * pieces under that session key with AES-CBC. CryptoOpen needs a key stored by
 * ReadSharedKeyFromFile and a size accepted by CryptoInitialize; CryptoDecrypt needs a successful
 * CryptoOpen. These steps share one State object per helper, while the logger is process-wide and
 * guarded by a mutex. The two derived classes differ just in the seal they pass to the
 * constructor, which picks the unsealing branch in CryptoOpen.
 */
#include "crypto/CryptoHelper.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "platform/base.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace crypto {
namespace {

constexpr std::size_t kBlock = 16;
constexpr std::size_t kTag = 32;
constexpr std::size_t kWrapOverhead = 8;
const char16_t kSettingsKey[] = u"SOFTWARE\\Korvo\\Korvo Scanners\\Vellicor\\BT";
const char16_t kKeyFileValue[] = u"CryptoKeyFile";

// Key material that is wiped when it goes.
class Secret {
public:
    Secret() = default;
    explicit Secret(std::size_t n) : bytes_(n) {}
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { clear(); }
    void clear() {
        // The wipe has to come before bytes_.clear(), which drops the size to zero but does not
        // overwrite the memory.
        if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
        bytes_.clear();
    }
    // The old bytes are wiped first, so data must not point into this same object.
    void assign(const uint8_t* data, std::size_t n) {
        clear();
        bytes_.assign(data, data + n);
    }
    uint8_t* data() { return bytes_.data(); }
    const uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }

private:
    std::vector<uint8_t> bytes_;
};

// ---- The library's logger ----------------------------------------------------------
std::mutex g_log_mutex;
std::shared_ptr<spdlog::logger> g_logger;

template <class... Args>
void Log(spdlog::level::level_enum level, int line, const char* function,
         spdlog::format_string_t<Args...> text, Args&&... args) {
    // The pointer is copied under the lock and used after its release, so a slow sink does not
    // hold up SetLoggingConfiguration, and the copy keeps the logger alive if it is replaced
    // meanwhile.
    std::shared_ptr<spdlog::logger> logger;
    {
        std::lock_guard lock(g_log_mutex);
        logger = g_logger;
    }
    if (logger && logger->should_log(level)) {
        logger->log(spdlog::source_loc{__FILE__, line, function}, level, text,
                    std::forward<Args>(args)...);
    }
}

// ---- OpenSSL steps -------------------------------------------------------------------
struct CtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// out needs room for 32 bytes. EVP_Q_mac returns null on failure, and the length is compared too,
// so true means a full tag was written.
bool Hmac(const uint8_t* key, std::size_t keyLength, const uint8_t* data, std::size_t length,
          uint8_t* out) {
    std::size_t outLength = 0;
    return EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key, keyLength, data, length, out,
                     kTag, &outLength) != nullptr &&
           outLength == kTag;
}

bool Hmac(const Secret& key, std::string_view label, uint8_t* out) {
    return Hmac(key.data(), key.size(), reinterpret_cast<const uint8_t*>(label.data()),
                label.size(), out);
}

// A length of 24 gives null, which CbcDecrypt turns into a failure. CryptoOpen also passes the
// 32-byte Ke here, so the sealed key is decrypted with AES-256 even when the session key has 128
// bits.
const EVP_CIPHER* CbcFor(std::size_t keyLength) {
    return keyLength == 16 ? EVP_aes_128_cbc() : keyLength == 32 ? EVP_aes_256_cbc() : nullptr;
}

const EVP_CIPHER* WrapFor(std::size_t keyLength) {
    switch (keyLength) {
        case 16:
            return EVP_aes_128_wrap();
        case 24:
            return EVP_aes_192_wrap();
        case 32:
            return EVP_aes_256_wrap();
        default:
            return nullptr;
    }
}

// AES-CBC without padding; length a multiple of 16.
bool CbcDecrypt(const uint8_t* key, std::size_t keyLength, const uint8_t* iv, const uint8_t* in,
                std::size_t length, uint8_t* out) {
    const EVP_CIPHER* cipher = CbcFor(keyLength);
    Ctx ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    int tail = 0;
    // Padding is switched off after the init call has set the cipher and before data goes in. Left
    // on, the final call would look for padding bytes that the pieces do not carry.
    return cipher != nullptr && ctx && length % kBlock == 0 &&
           EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key, iv) == 1 &&
           EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
           EVP_DecryptUpdate(ctx.get(), out, &n, in, static_cast<int>(length)) == 1 &&
           EVP_DecryptFinal_ex(ctx.get(), out + n, &tail) == 1 &&
           static_cast<std::size_t>(n + tail) == length;
}

// RFC 3394 unwrap of in (length bytes) under kek into out (length - 8 bytes).
bool Unwrap(const Secret& kek, const uint8_t* in, std::size_t length, uint8_t* out) {
    const EVP_CIPHER* cipher = WrapFor(kek.size());
    Ctx ctx(EVP_CIPHER_CTX_new());
    if (cipher == nullptr || !ctx) return false;
    // OpenSSL refuses to initialise a wrap cipher through EVP without this flag, so it has to be
    // set before the init call.
    EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    int n = 0;
    int tail = 0;
    // The null IV selects the default initial value of the RFC, which the unwrap verifies, so a
    // wrong kek or altered input fails instead of giving a wrong key.
    return EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, kek.data(), nullptr) == 1 &&
           EVP_DecryptUpdate(ctx.get(), out, &n, in, static_cast<int>(length)) == 1 &&
           EVP_DecryptFinal_ex(ctx.get(), out + n, &tail) == 1 &&
           static_cast<std::size_t>(n + tail) == length - kWrapOverhead;
}

// The path in the settings, or empty.
std::string KeyFilePath() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS) {
        return {};
    }
    auto strings = plat::reg_query_strings(key, kKeyFileValue);
    // Closing before the result is looked at releases the handle whether or not the value was
    // found.
    RegCloseKey(key);
    return strings.empty() ? std::string() : plat::to_utf8(strings.front());
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The key of the file's hexadecimal text; empty when the text is no key.
bool ParseKey(const std::string& text, Secret& key) {
    // Two digits make one byte, so half the text length is enough room even when the text has no
    // blanks.
    Secret bytes(text.size() / 2);
    std::size_t n = 0;
    int high = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        int digit = HexDigit(c);
        if (digit < 0) return false;
        // For "4b", high becomes 4 and the next digit 11 gives 4 << 4 | 11 = 75. high survives the
        // skipped blanks, so a blank may even split a pair.
        if (high < 0) {
            high = digit;
        } else {
            bytes.data()[n++] = static_cast<uint8_t>(high << 4 | digit);
            high = -1;
        }
    }
    // key is written only after this check, so refused text leaves it as the caller passed it.
    if (high >= 0 || (n != 16 && n != 24 && n != 32)) return false;
    key.assign(bytes.data(), n);
    return true;
}

}  // namespace

// An empty session means not open, and keyBits 0 means no accepted size. plain is not a Secret, so
// CryptoDeinitialize and the destructor wipe it by hand.
struct CryptoHelper::State {
    Secret shared;
    Secret session;
    std::array<uint8_t, kBlock> iv{};
    uint16_t keyBits = 0;
    std::vector<uint8_t> plain;  // the last decrypted piece
};

CryptoHelper::CryptoHelper(Seal seal) : seal_(seal), state_(std::make_unique<State>()) {}

CryptoHelper::~CryptoHelper() {
    if (!state_->plain.empty()) OPENSSL_cleanse(state_->plain.data(), state_->plain.size());
}

bool CryptoHelper::CryptoInitialize(uint16_t& keyBits) {
    if (keyBits != 128 && keyBits != 256) {
        // The zero makes a later CryptoOpen fail even if an earlier call had accepted a size.
        state_->keyBits = 0;
        return false;
    }
    state_->keyBits = keyBits;
    return true;
}

bool CryptoHelper::CryptoDeinitialize() const {
    // The shared key and the accepted size stay, so CryptoOpen may follow without another read of
    // the key file.
    state_->session.clear();
    if (!state_->plain.empty()) OPENSSL_cleanse(state_->plain.data(), state_->plain.size());
    state_->plain.clear();
    return true;
}

bool CryptoHelper::CryptoOpen(const uint8_t* key, uint16_t keySize, const uint8_t* block,
                              uint8_t blockBits) {
    State& s = *state_;
    // Clearing first means that a refused open also ends the previous session.
    s.session.clear();
    // The test for zero matters: without it a keySize of 0 would equal the unset keyBits and pass.
    if (key == nullptr || block == nullptr || blockBits != 128 || s.keyBits == 0 ||
        keySize != s.keyBits) {
        Log(spdlog::level::err, __LINE__, "CryptoHelper::CryptoOpen", "Key size {} refused",
            keySize);
        return false;
    }
    if (s.shared.empty()) {
        Log(spdlog::level::err, __LINE__, "CryptoHelper::CryptoOpen", "No shared key");
        return false;
    }
    // The checks above leave 16 or 32 here, which is why tagged below can be fixed at 16 + 32
    // bytes.
    const std::size_t n = keySize / 8;
    Secret session(n);
    bool ok = false;
    if (seal_ == Seal::kKeyWrap) {
        ok = Unwrap(s.shared, key, n + kWrapOverhead, session.data());
    } else {
        Secret ke(kTag);
        Secret km(kTag);
        std::array<uint8_t, kBlock + 32> tagged{};  // B || E
        std::array<uint8_t, kTag> tag{};
        std::copy(block, block + kBlock, tagged.begin());
        std::copy(key, key + n, tagged.begin() + kBlock);
        // The chain stops at the first failure, so the tag over block and encrypted key is
        // verified before anything is decrypted. CRYPTO_memcmp takes the same time wherever the
        // bytes differ.
        ok = Hmac(s.shared, "key encryption", ke.data()) &&
             Hmac(s.shared, "key authentication", km.data()) &&
             Hmac(km.data(), km.size(), tagged.data(), kBlock + n, tag.data()) &&
             CRYPTO_memcmp(tag.data(), key + n, kTag) == 0 &&
             CbcDecrypt(ke.data(), ke.size(), block, key, n, session.data());
    }
    if (!ok) {
        Log(spdlog::level::err, __LINE__, "CryptoHelper::CryptoOpen", "Session key refused");
        return false;
    }
    s.session.assign(session.data(), n);
    std::copy(block, block + kBlock, s.iv.begin());
    return true;
}

const uint8_t* CryptoHelper::CryptoDecrypt(const uint8_t* data, uint32_t length,
                                           uint32_t* plainLength) const {
    State& s = *state_;
    if (data == nullptr || plainLength == nullptr || s.session.empty() || length == 0 ||
        length % kBlock != 0) {
        return nullptr;
    }
    s.plain.resize(length);
    // Each piece starts from the stored IV, not from the last cipher block of the piece before, so
    // pieces do not depend on their order.
    if (!CbcDecrypt(s.session.data(), s.session.size(), s.iv.data(), data, length,
                    s.plain.data())) {
        return nullptr;
    }
    *plainLength = length;
    return s.plain.data();
}

void CryptoHelper::ReadSharedKeyFromFile() {
    State& s = *state_;
    // Cleared before any step can fail, so an unsuccessful reload leaves no shared key instead of
    // the old one. A session already open is not touched.
    s.shared.clear();
    const std::string path = KeyFilePath();
    if (path.empty()) {
        Log(spdlog::level::err, __LINE__, "CryptoHelper::ReadSharedKeyFromFile",
            "No key file configured");
        return;
    }
    // Only a key file of the administrator or this process's user, never through a link:
    // another user's file in its place is not a key.
    std::string text;
    if (const int file = plat::open_trusted_file(path, O_RDONLY); file >= 0) {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(file, buf, sizeof buf);
            // An interrupted read is repeated. Any other error drops the text, because a partial
            // read could pass as a shorter key: the first 32 digits of a 64-digit key parse as 16
            // bytes.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) text.clear();
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        OPENSSL_cleanse(buf, sizeof buf);
        ::close(file);
    }
    // A file that could not be opened leaves text empty, which ParseKey refuses, so this one
    // message covers that case too.
    if (!ParseKey(text, s.shared)) {
        Log(spdlog::level::err, __LINE__, "CryptoHelper::ReadSharedKeyFromFile", "No key in {}",
            path);
    }
    OPENSSL_cleanse(text.data(), text.size());
}

CryptoHelperFips140_2::CryptoHelperFips140_2() : CryptoHelper(Seal::kEncryptThenMac) {}

CryptoHelperFips140_3::CryptoHelperFips140_3() : CryptoHelper(Seal::kKeyWrap) {}

void LogUtils::SetLoggingConfiguration(const LogConfig* cfg) {
    std::lock_guard lock(g_log_mutex);
    // The logger is kept as a shared pointer and cfg itself is not, so cfg may go away after the
    // call.
    g_logger = cfg != nullptr ? cfg->pLogger : nullptr;
}

}  // namespace crypto
