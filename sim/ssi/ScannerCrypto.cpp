#include "ssisim/ScannerCrypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "platform/registry.h"
#include "platform/text.h"

namespace ssisim {
namespace {

struct CtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

std::vector<uint8_t> Hmac(const std::vector<uint8_t>& key, const uint8_t* data, std::size_t n) {
    std::vector<uint8_t> out(32);
    std::size_t length = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(), data, n,
                   out.data(), out.size(), &length)) {
        return {};
    }
    return out;
}

std::vector<uint8_t> Hmac(const std::vector<uint8_t>& key, std::string_view label) {
    return Hmac(key, reinterpret_cast<const uint8_t*>(label.data()), label.size());
}

std::vector<uint8_t> Cbc(const std::vector<uint8_t>& key, const uint8_t* iv, const uint8_t* in,
                         std::size_t n) {
    const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_cbc()
                               : key.size() == 32 ? EVP_aes_256_cbc()
                                                  : nullptr;
    Ctx ctx(EVP_CIPHER_CTX_new());
    std::vector<uint8_t> out(n);
    int a = 0;
    int b = 0;
    if (cipher == nullptr || !ctx ||
        EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &a, in, static_cast<int>(n)) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + a, &b) != 1) {
        return {};
    }
    return out;
}

std::vector<uint8_t> Wrap(const std::vector<uint8_t>& kek, const std::vector<uint8_t>& key) {
    const EVP_CIPHER* cipher = kek.size() == 16   ? EVP_aes_128_wrap()
                               : kek.size() == 24 ? EVP_aes_192_wrap()
                               : kek.size() == 32 ? EVP_aes_256_wrap()
                                                  : nullptr;
    Ctx ctx(EVP_CIPHER_CTX_new());
    if (cipher == nullptr || !ctx) return {};
    EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    std::vector<uint8_t> out(key.size() + 8);
    int a = 0;
    int b = 0;
    if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, kek.data(), nullptr) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &a, key.data(), static_cast<int>(key.size())) !=
            1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + a, &b) != 1) {
        return {};
    }
    out.resize(static_cast<std::size_t>(a + b));
    return out;
}

}  // namespace

ScannerCrypto::ScannerCrypto(std::vector<uint8_t> shared) : shared_(std::move(shared)) {}

std::vector<uint8_t> ScannerCrypto::NewSessionKey(uint8_t keyType, uint16_t keyBits) {
    std::vector<uint8_t> session(keyBits / 8);
    if ((keyBits != 128 && keyBits != 256) ||
        RAND_bytes(session.data(), static_cast<int>(session.size())) != 1 ||
        RAND_bytes(block_.data(), static_cast<int>(block_.size())) != 1) {
        return {};
    }
    std::vector<uint8_t> sealed;
    if (keyType == kKeyTypeWrappedAes) {
        sealed = Wrap(shared_, session);
    } else {
        std::vector<uint8_t> ke = Hmac(shared_, "key encryption");
        std::vector<uint8_t> km = Hmac(shared_, "key authentication");
        sealed = Cbc(ke, block_.data(), session.data(), session.size());
        std::vector<uint8_t> tagged(block_.begin(), block_.end());
        tagged.insert(tagged.end(), sealed.begin(), sealed.end());
        std::vector<uint8_t> tag = Hmac(km, tagged.data(), tagged.size());
        if (sealed.empty() || tag.empty()) return {};
        sealed.insert(sealed.end(), tag.begin(), tag.end());
    }
    if (!sealed.empty()) session_ = std::move(session);
    return sealed;
}

std::vector<uint8_t> ScannerCrypto::Encrypt(const uint8_t* plain, std::size_t length) const {
    std::size_t padded = length == 0 ? 16 : (length + 15) / 16 * 16;
    std::vector<uint8_t> in(padded, 0);
    if (length > 0) std::copy(plain, plain + length, in.begin());
    return Cbc(session_, block_.data(), in.data(), in.size());
}

bool ScannerCrypto::InstallSharedKey(const std::filesystem::path& path,
                                     const std::vector<uint8_t>& shared) {
    {
        std::ofstream file(path, std::ios::trunc);
        for (uint8_t b : shared) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", b);
            file << hex;
        }
        file << "\n";
        if (!file) return false;
    }
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvo\\Korvo Scanners\\Vellicor\\BT", 0,
                        nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    std::u16string value = plat::to_utf16(path.string());
    LSTATUS rc = RegSetValueExW(key, u"CryptoKeyFile", 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(value.c_str()),
                                static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

}  // namespace ssisim
