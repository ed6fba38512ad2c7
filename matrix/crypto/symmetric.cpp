/*
 * Wraps OpenSSL's AES-256-CTR and HMAC-SHA-256 over raw pointers, keeping no state between calls
 * and turning a library failure into CryptoError.
 */
#include "crypto/symmetric.hpp"

#include "crypto/olm.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace kiv::matrix::crypto {

// CTR XORs a keystream into the input, so the same call both encrypts and decrypts.
std::vector<std::uint8_t> aes256_ctr(const std::uint8_t* key, const std::uint8_t* iv,
                                     const std::uint8_t* in, std::size_t n) {
  std::vector<std::uint8_t> out(n + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key, iv) == 1 &&
            EVP_EncryptUpdate(ctx, out.data(), &len, in, static_cast<int>(n)) == 1 &&
            EVP_EncryptFinal_ex(ctx, out.data() + len, &fin) == 1;
  // Freed before the throw so a failure does not leak the context; null is accepted.
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw CryptoError("cipher failed");
  // CTR adds no padding: 5 bytes in give 5 out, and the spare 16 are cut off.
  out.resize(static_cast<std::size_t>(len + fin));
  return out;
}

std::array<std::uint8_t, 32> hmac_sha256(const std::uint8_t* key, const std::uint8_t* data,
                                         std::size_t n) {
  std::array<std::uint8_t, 32> mac{};
  unsigned int len = 32;
  if (!HMAC(EVP_sha256(), key, 32, data, n, mac.data(), &len)) throw CryptoError("mac failed");
  return mac;
}

}  // namespace kiv::matrix::crypto
