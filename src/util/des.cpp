/*
 * DES in ECB mode without padding through OpenSSL, with both directions sharing one routine that
 * checks sizes, sets up a fresh cipher context per call and returns the transformed bytes. The
 * cipher comes from one process-wide library context built on first use.
 */
#include "util/des.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>
#include <mutex>

namespace hk::util {

namespace {

// DES lives in OpenSSL's legacy provider; load it into a private library
// context so the default context stays as the system configured it.
struct LegacyContext {
    OSSL_LIB_CTX* ctx = nullptr;
    EVP_CIPHER* cipher = nullptr;
    LegacyContext() {
        ctx = OSSL_LIB_CTX_new();
        // If any step fails, cipher stays null and every later des_cipher() call throws.
        if (ctx && OSSL_PROVIDER_load(ctx, "legacy") && OSSL_PROVIDER_load(ctx, "default")) {
            cipher = EVP_CIPHER_fetch(ctx, "DES-ECB", nullptr);
        }
    }
};

const EVP_CIPHER* des_cipher() {
    // Built on the first call only; a failed setup is not retried.
    static LegacyContext legacy;  // lives for the process; OpenSSL is thread-safe here
    if (!legacy.cipher) throw DesError("DES is not available (OpenSSL legacy provider missing)");
    return legacy.cipher;
}

std::string run(std::string_view key, std::string_view data, bool encrypt) {
    // Data must be whole 8-byte blocks because padding is switched off below.
    if (key.size() != 8) throw DesError("Key must be exactly 8 bytes long");
    if (data.size() % 8 != 0) throw DesError("Data must be a multiple of 8 bytes long");
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(),
                                                                       EVP_CIPHER_CTX_free);
    if (!c) throw DesError("cannot create cipher context");
    auto k = reinterpret_cast<const unsigned char*>(key.data());
    if (EVP_CipherInit_ex2(c.get(), des_cipher(), k, nullptr, encrypt ? 1 : 0, nullptr) != 1) {
        throw DesError("cannot initialise DES");
    }
    // Without padding the output is as long as the input, e.g. 16 bytes in, 16 out.
    EVP_CIPHER_CTX_set_padding(c.get(), 0);
    // One block of extra room for what Update and Final may write; resized to the real total
    // after.
    std::string out(data.size() + 8, '\0');
    int n = 0;
    int tail = 0;
    auto o = reinterpret_cast<unsigned char*>(out.data());
    if (EVP_CipherUpdate(c.get(), o, &n, reinterpret_cast<const unsigned char*>(data.data()),
                         static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(c.get(), o + n, &tail) != 1) {
        throw DesError("DES operation failed");
    }
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

}  // namespace

std::string des_ecb_encrypt(std::string_view key, std::string_view data) { return run(key, data, true); }
std::string des_ecb_decrypt(std::string_view key, std::string_view data) { return run(key, data, false); }

}  // namespace hk::util
