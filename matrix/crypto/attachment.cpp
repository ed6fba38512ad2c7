/*
 * Encrypts attachment bodies with AES-256-CTR, ties them to the SHA-256 of their ciphertext and
 * decrypts them again. Encryption has a one-call form, which hashes while it encrypts, and a split
 * form in which AttachmentCipher overwrites buffers in place and AttachmentHash or
 * attachment_sha256 digests the result. Both forms draw a new key and IV and describe them in the
 * same JSON layout, except that the split form leaves the hash for the caller to add.
 * decrypt_attachment reads that object back and runs the cipher only once the hash has matched.
 */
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

// CTR mode XORs the data with a keystream, so the encrypt calls also decrypt, which is how
// decrypt_attachment uses this. Only pointers arrive here: the caller must have checked that key
// holds 32 bytes and iv 16.
std::string aes_ctr(const std::uint8_t* key, const std::uint8_t* iv, std::string_view in) {
  std::string out(in.size(), '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key, iv) == 1;
  // In pieces: EVP takes an int length.
  std::size_t done = 0;
  while (ok && done < in.size()) {
    // 1 << 30 fits an int. An input of 2.5 GiB takes three updates of 1, 1 and 0.5 GiB, and the
    // context carries the counter from one to the next.
    std::size_t n = std::min<std::size_t>(in.size() - done, 1 << 30);
    ok = EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data() + done), &len,
                           reinterpret_cast<const unsigned char*>(in.data() + done),
                           static_cast<int>(n)) == 1;
    done += static_cast<std::size_t>(len);
  }
  // CTR has no padding, so this step writes nothing and the output stays as long as the input.
  ok = ok &&
       EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data() + done), &fin) == 1;
  // Freed before the throw so that a failure does not leak the context; a null pointer is
  // accepted.
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw CryptoError("cipher failed");
  return out;
}

// Encrypts in blocks that stay in cache and hashes each block of ciphertext
// as it is made: one pass over the data.
std::string aes_ctr_hashed(const std::uint8_t* key, const std::uint8_t* iv, std::string_view in,
                           std::array<std::uint8_t, 32>& hash) {
  std::string out(in.size(), '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = ctx && md && EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key, iv) == 1 &&
            EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
  // 150,000 bytes go as 65,536, 65,536 and 18,928.
  constexpr std::size_t kBlock = 64 * 1024;
  for (std::size_t done = 0; ok && done < in.size();) {
    std::size_t n = std::min(kBlock, in.size() - done);
    int len = 0;
    auto* dst = reinterpret_cast<unsigned char*>(out.data() + done);
    // The digest reads dst, so it must follow the encryption of the same block; the && also keeps
    // a failed block out of the hash.
    ok = EVP_EncryptUpdate(ctx, dst, &len, reinterpret_cast<const unsigned char*>(in.data() + done),
                           static_cast<int>(n)) == 1 &&
         EVP_DigestUpdate(md, dst, static_cast<std::size_t>(len)) == 1;
    done += static_cast<std::size_t>(len);
  }
  unsigned int hlen = 32;
  // Empty input skips the loop and still gets a hash, that of zero bytes. The cipher needs no
  // final call, as CTR holds nothing back.
  ok = ok && EVP_DigestFinal_ex(md, hash.data(), &hlen) == 1;
  EVP_MD_CTX_free(md);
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
  // Counting from zero leaves 2^64 blocks of 16 bytes before a carry could reach the random half.
  secret::fill_random(std::span(iv.data(), 8));  // the low half is the counter, from zero
  EncryptedAttachment out;
  std::array<std::uint8_t, 32> hash{};
  out.ciphertext = aes_ctr_hashed(key.data(), iv.data(), plain, hash);
  // The key uses the URL-safe alphabet, the IV and hash the default one. decrypt_attachment
  // decodes with the same choices, so the two must change together.
  out.file = {{"v", "v2"},
              {"key",
               {{"kty", "oct"},
                {"key_ops", util::Json::array({"encrypt", "decrypt"})},
                {"alg", "A256CTR"},
                {"k", util::base64_encode(key, util::Base64Alphabet::url_safe)},
                {"ext", true}}},
              {"iv", util::base64_encode(iv)},
              {"hashes", {{"sha256", util::base64_encode(hash)}}}};
  // Wipes the raw copy only; the key lives on as "k" in the returned object, which the recipient
  // needs.
  OPENSSL_cleanse(key.data(), key.size());
  return out;
}

// Keeps the raw key for as long as the cipher lives, because file() encodes it on demand.
struct AttachmentCipher::Impl {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 16> iv{};
  EVP_CIPHER_CTX* ctx = nullptr;
  ~Impl() {
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(key.data(), key.size());
  }
};

// If this throws, impl_ is already built, so ~Impl still wipes the key and frees the context, null
// or not.
AttachmentCipher::AttachmentCipher() : impl_(std::make_unique<Impl>()) {
  secret::fill_random(impl_->key);
  secret::fill_random(std::span(impl_->iv.data(), 8));  // the low half is the counter, from zero
  impl_->ctx = EVP_CIPHER_CTX_new();
  if (!impl_->ctx || EVP_EncryptInit_ex(impl_->ctx, EVP_aes_256_ctr(), nullptr, impl_->key.data(),
                                        impl_->iv.data()) != 1)
    throw CryptoError("cipher failed");
}

AttachmentCipher::~AttachmentCipher() = default;

// Each call goes on from the keystream position of the last: 10 bytes and then 20 give the same
// result as 30 at once. Buffers must therefore come in file order, each one once. After a throw,
// earlier pieces are already ciphertext.
void AttachmentCipher::encrypt_in_place(char* data, std::size_t n) {
  auto* bytes = reinterpret_cast<unsigned char*>(data);
  for (std::size_t done = 0; done < n;) {
    const std::size_t step = std::min<std::size_t>(n - done, 1 << 30);
    int len = 0;
    if (EVP_EncryptUpdate(impl_->ctx, bytes + done, &len, bytes + done, static_cast<int>(step)) !=
        1)
      throw CryptoError("cipher failed");
    done += static_cast<std::size_t>(len);
  }
}

// The context advances its own copy of the counter, so impl_->iv remains the starting value and
// this gives the same answer before, during or after encryption.
util::Json AttachmentCipher::file() const {
  return {{"v", "v2"},
          {"key",
           {{"kty", "oct"},
            {"key_ops", util::Json::array({"encrypt", "decrypt"})},
            {"alg", "A256CTR"},
            {"k", util::base64_encode(impl_->key, util::Base64Alphabet::url_safe)},
            {"ext", true}}},
          {"iv", util::base64_encode(impl_->iv)}};
}

struct AttachmentHash::Impl {
  EVP_MD_CTX* md = nullptr;
  ~Impl() { EVP_MD_CTX_free(md); }
};

AttachmentHash::AttachmentHash() : impl_(std::make_unique<Impl>()) {
  impl_->md = EVP_MD_CTX_new();
  if (!impl_->md || EVP_DigestInit_ex(impl_->md, EVP_sha256(), nullptr) != 1)
    throw CryptoError("hash failed");
}

AttachmentHash::~AttachmentHash() = default;

void AttachmentHash::update(const char* data, std::size_t n) {
  if (EVP_DigestUpdate(impl_->md, data, n) != 1) throw CryptoError("hash failed");
}

// Ends the digest, and nothing here starts it anew: call it once, after the last update.
std::string AttachmentHash::finish() {
  std::array<std::uint8_t, 32> hash{};
  unsigned int len = 32;
  if (EVP_DigestFinal_ex(impl_->md, hash.data(), &len) != 1) throw CryptoError("hash failed");
  return util::base64_encode(hash);
}

// On return data holds ciphertext of the same length, and the returned object carries the key
// needed to read it.
util::Json encrypt_attachment_in_place(std::string& data) {
  AttachmentCipher cipher;
  cipher.encrypt_in_place(data.data(), data.size());
  return cipher.file();
}

std::string attachment_sha256(std::string_view ciphertext) {
  return util::base64_encode(sha256(ciphertext));
}

std::string decrypt_attachment(std::string_view ciphertext, const util::Json& file) {
  const util::Json* key = util::object_member(file, "key");
  const std::string* k = key ? util::string_member(*key, "k") : nullptr;
  const std::string* alg = key ? util::string_member(*key, "alg") : nullptr;
  const std::string* iv_text = util::string_member(file, "iv");
  const util::Json* hashes = util::object_member(file, "hashes");
  const std::string* hash_text = hashes ? util::string_member(*hashes, "sha256") : nullptr;
  if (!k || !alg || *alg != "A256CTR" || !iv_text || !hash_text)
    throw CryptoError("malformed encrypted file");
  auto key_bytes = util::try_base64_decode(*k, util::Base64Alphabet::url_safe);
  auto iv = util::try_base64_decode(*iv_text);
  auto hash = util::try_base64_decode(*hash_text);
  // The exact sizes matter because aes_ctr and the comparison below read 32, 16 and 32 bytes
  // through bare pointers.
  if (!key_bytes || key_bytes->size() != 32 || !iv || iv->size() != 16 || !hash ||
      hash->size() != 32)
    throw CryptoError("malformed encrypted file");
  // The hash covers the ciphertext, so altered data is refused before any plaintext exists.
  auto actual = sha256(ciphertext);
  if (CRYPTO_memcmp(actual.data(), hash->data(), 32) != 0)
    throw CryptoError("attachment hash mismatch");
  std::string plain = aes_ctr(key_bytes->data(), iv->data(), ciphertext);
  OPENSSL_cleanse(key_bytes->data(), key_bytes->size());
  return plain;
}

}  // namespace kiv::matrix::crypto
