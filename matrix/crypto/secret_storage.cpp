/*
 * Seals named secrets under one storage key and checks whether a key fits its published
 * description. Each operation first derives an AES key and a MAC key from the storage key and the
 * name, then encrypts with AES-CTR and authenticates the ciphertext with HMAC-SHA256. Reading
 * verifies the MAC before decrypting. The description is the same sealing applied to 32 zero bytes
 * under an empty name, so checking a key means repeating it and comparing MACs.
 */
#include "crypto/secret_storage.hpp"

#include "crypto/symmetric.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <vector>

#include "secret/random.hpp"
#include "util/base64.hpp"

namespace kiv::matrix::crypto {
namespace {

// One derivation yields both keys: bytes 0 to 31 for AES, 32 to 63 for the MAC. They are wiped on
// every way out, exceptions included.
struct DerivedKeys {
  std::array<std::uint8_t, 64> bytes{};
  const std::uint8_t* aes() const { return bytes.data(); }
  const std::uint8_t* mac() const { return bytes.data() + 32; }
  ~DerivedKeys() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// HKDF-SHA256 with a zero salt and the secret's name as info. The name thus shapes both keys: a
// secret sealed under one name fails its MAC check under another.
void derive(DerivedKeys& out, const SecretKeyBytes& key, std::string_view name) {
  std::array<std::uint8_t, 32> salt{};
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context holds its own reference, so the KDF can be released at once. The free calls accept
  // null, and a failed fetch shows up as a null ctx below.
  EVP_KDF_free(kdf);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()),
                                        key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(name.data()),
                                        name.size()),
      OSSL_PARAM_construct_end()};
  bool ok = ctx && EVP_KDF_derive(ctx, out.bytes.data(), out.bytes.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  if (!ok) throw CryptoError("key derivation failed");
}

// A given IV has the bit cleared as well, so one with 0xff in byte 8 comes back with 0x7f. Callers
// must publish the returned IV, not the one they passed in.
std::array<std::uint8_t, 16> new_iv(std::optional<std::array<std::uint8_t, 16>> given) {
  std::array<std::uint8_t, 16> iv{};
  if (given) {
    iv = *given;
  } else {
    secret::fill_random(iv);
  }
  iv[8] &= 0x7f;  // bit 63 clear: counters of every implementation agree
  return iv;
}

// Unpadded or padded standard base64, as the standard asks readers to take.
std::optional<std::vector<std::uint8_t>> field(const util::Json& object, const char* name) {
  const std::string* text = util::string_member(object, name);
  if (!text) return std::nullopt;
  return util::try_base64_decode(*text);
}

struct Sealed {
  std::array<std::uint8_t, 16> iv;
  std::vector<std::uint8_t> ciphertext;
  std::array<std::uint8_t, 32> mac;
};

Sealed seal(const SecretKeyBytes& key, std::string_view name, const std::uint8_t* data,
            std::size_t n, std::optional<std::array<std::uint8_t, 16>> iv) {
  DerivedKeys k;
  derive(k, key, name);
  Sealed s;
  s.iv = new_iv(iv);
  s.ciphertext = aes256_ctr(k.aes(), s.iv.data(), data, n);
  // The MAC covers the raw ciphertext bytes, not their base64 text, so padding makes no difference
  // to a reader.
  s.mac = hmac_sha256(k.mac(), s.ciphertext.data(), s.ciphertext.size());
  return s;
}

}  // namespace

util::Json encrypt_secret(const SecretKeyBytes& key, std::string_view name,
                          std::string_view plaintext,
                          std::optional<std::array<std::uint8_t, 16>> iv) {
  Sealed s = seal(key, name, reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                  plaintext.size(), iv);
  return {{"iv", util::unpadded_base64(s.iv)},
          {"ciphertext", util::unpadded_base64(s.ciphertext)},
          {"mac", util::unpadded_base64(s.mac)}};
}

std::string decrypt_secret(const SecretKeyBytes& key, std::string_view name,
                           const util::Json& encrypted) {
  auto iv = field(encrypted, "iv");
  auto ciphertext = field(encrypted, "ciphertext");
  auto mac = field(encrypted, "mac");
  // The sizes matter for memory too: the cipher reads 16 IV bytes and the comparison 32 MAC bytes
  // without knowing the lengths.
  if (!iv || !ciphertext || !mac || iv->size() != 16 || mac->size() != 32)
    throw CryptoError("invalid secret");
  DerivedKeys k;
  derive(k, key, name);
  auto expected = hmac_sha256(k.mac(), ciphertext->data(), ciphertext->size());
  // Compared in constant time, so timing does not tell how many bytes matched. CTR mode would
  // decrypt anything without complaint, so this check alone catches a wrong key, a wrong name or
  // altered data.
  if (CRYPTO_memcmp(expected.data(), mac->data(), 32) != 0) throw CryptoError("bad secret MAC");
  auto plain = aes256_ctr(k.aes(), iv->data(), ciphertext->data(), ciphertext->size());
  std::string out(plain.begin(), plain.end());
  OPENSSL_cleanse(plain.data(), plain.size());
  return out;
}

util::Json secret_key_description(const SecretKeyBytes& key,
                                  std::optional<std::array<std::uint8_t, 16>> iv) {
  const std::array<std::uint8_t, 32> zeros{};
  Sealed s = seal(key, "", zeros.data(), zeros.size(), iv);
  // The ciphertext is left out because secret_key_matches can recompute it from the zeros and the
  // IV.
  return {{"algorithm", kSecretStorageAlgorithm},
          {"iv", util::unpadded_base64(s.iv)},
          {"mac", util::unpadded_base64(s.mac)}};
}

// Tests a key without opening any secret. Malformed fields or another algorithm give false, while
// a failing derivation throws.
bool secret_key_matches(const SecretKeyBytes& key, const util::Json& description) {
  const std::string* algorithm = util::string_member(description, "algorithm");
  if (!algorithm || *algorithm != kSecretStorageAlgorithm) return false;
  const bool has_iv = util::string_member(description, "iv") != nullptr;
  const bool has_mac = util::string_member(description, "mac") != nullptr;
  // A description with neither field offers nothing to test against, so any key is accepted and a
  // wrong one shows only when a secret fails to open. With just one of the two present, the check
  // below gives false.
  if (!has_iv && !has_mac) return true;
  auto iv = field(description, "iv");
  auto mac = field(description, "mac");
  if (!iv || !mac || iv->size() != 16 || mac->size() != 32) return false;
  DerivedKeys k;
  derive(k, key, "");
  const std::array<std::uint8_t, 32> zeros{};
  auto encrypted = aes256_ctr(k.aes(), iv->data(), zeros.data(), zeros.size());
  auto expected = hmac_sha256(k.mac(), encrypted.data(), encrypted.size());
  return CRYPTO_memcmp(expected.data(), mac->data(), 32) == 0;
}

}  // namespace kiv::matrix::crypto
