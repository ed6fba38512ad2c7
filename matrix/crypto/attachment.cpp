#include "crypto/attachment.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <vector>

#include "secret/random.hpp"
#include "util/base64.hpp"

namespace kiv::matrix::crypto {
namespace {

std::string aes_ctr(const std::uint8_t* key, const std::uint8_t* iv, std::string_view in) {
  std::string out(in.size(), '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key, iv) == 1;
  // In pieces: EVP takes an int length.
  std::size_t done = 0;
  while (ok && done < in.size()) {
    std::size_t n = std::min<std::size_t>(in.size() - done, 1 << 30);
    ok = EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data() + done), &len,
                           reinterpret_cast<const unsigned char*>(in.data() + done), static_cast<int>(n)) == 1;
    done += static_cast<std::size_t>(len);
  }
  ok = ok && EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data() + done), &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw CryptoError("cipher failed");
  return out;
}

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  std::array<std::uint8_t, 32> d{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  return d;
}

}  // namespace

EncryptedAttachment encrypt_attachment(std::string_view plain) {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 16> iv{};
  secret::fill_random(key);
  secret::fill_random(std::span(iv.data(), 8));  // the low half is the counter, from zero
  EncryptedAttachment out;
  out.ciphertext = aes_ctr(key.data(), iv.data(), plain);
  auto hash = sha256(out.ciphertext);
  out.file = {{"v", "v2"},
              {"key",
               {{"kty", "oct"},
                {"key_ops", util::Json::array({"encrypt", "decrypt"})},
                {"alg", "A256CTR"},
                {"k", util::base64_encode(key, util::Base64Alphabet::url_safe)},
                {"ext", true}}},
              {"iv", util::base64_encode(iv)},
              {"hashes", {{"sha256", util::base64_encode(hash)}}}};
  OPENSSL_cleanse(key.data(), key.size());
  return out;
}

std::string decrypt_attachment(std::string_view ciphertext, const util::Json& file) {
  const util::Json* key = util::object_member(file, "key");
  const std::string* k = key ? util::string_member(*key, "k") : nullptr;
  const std::string* alg = key ? util::string_member(*key, "alg") : nullptr;
  const std::string* iv_text = util::string_member(file, "iv");
  const util::Json* hashes = util::object_member(file, "hashes");
  const std::string* hash_text = hashes ? util::string_member(*hashes, "sha256") : nullptr;
  if (!k || !alg || *alg != "A256CTR" || !iv_text || !hash_text) throw CryptoError("malformed encrypted file");
  auto key_bytes = util::try_base64_decode(*k, util::Base64Alphabet::url_safe);
  auto iv = util::try_base64_decode(*iv_text);
  auto hash = util::try_base64_decode(*hash_text);
  if (!key_bytes || key_bytes->size() != 32 || !iv || iv->size() != 16 || !hash || hash->size() != 32)
    throw CryptoError("malformed encrypted file");
  auto actual = sha256(ciphertext);
  if (CRYPTO_memcmp(actual.data(), hash->data(), 32) != 0) throw CryptoError("attachment hash mismatch");
  std::string plain = aes_ctr(key_bytes->data(), iv->data(), ciphertext);
  OPENSSL_cleanse(key_bytes->data(), key_bytes->size());
  return plain;
}

}  // namespace kiv::matrix::crypto
