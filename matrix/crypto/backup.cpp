/*
 * Encrypts JSON objects to a Curve25519 public key and decrypts them with the private half held by
 * a BackupKey. Each encryption makes an ephemeral key pair and sends its public half along, from
 * which the reader reaches the same shared secret. Both directions pass that secret through
 * derive, and the resulting Derived block feeds mac_of and aes_cbc. Key material and serialized
 * plaintext are overwritten after use, and failures are reported as CryptoError.
 */
#include "crypto/backup.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <vector>

#include "crypto/olm.hpp"
#include "crypto/symmetric.hpp"
#include "secret/random.hpp"
#include "util/base64.hpp"

namespace kiv::matrix::crypto {
namespace {

// The backup's scheme: X25519 between an ephemeral key and the backup key,
// HKDF-SHA-256 (zero salt, empty info) to 80 bytes: the AES-256-CBC key, the
// HMAC key and the IV. The MAC is the first 8 bytes of the HMAC of an empty
// text, as the standard fixes it for compatibility.
struct Derived {
  // Bytes 0 to 31 are the AES key, 32 to 63 the HMAC key and 64 to 79 the IV: 32 + 32 + 16 = 80.
  std::array<std::uint8_t, 80> bytes{};
  const std::uint8_t* aes() const { return bytes.data(); }
  const std::uint8_t* mac() const { return bytes.data() + 32; }
  const std::uint8_t* iv() const { return bytes.data() + 64; }
  ~Derived() { sodium_memzero(bytes.data(), bytes.size()); }
};

// Fills the caller's block instead of returning one, so that the keys exist in a single place,
// which ~Derived wipes. Either side may call it with its own private key and the other's public
// key.
void derive(Derived& out, const std::uint8_t* private_key, const std::uint8_t* public_key) {
  std::array<std::uint8_t, 32> shared{};
  // libsodium reports failure when the shared secret would be all zeros, as certain degenerate
  // public keys cause.
  if (crypto_scalarmult(shared.data(), private_key, public_key) != 0)
    throw CryptoError("bad backup data");
  std::array<std::uint8_t, 32> salt{};
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context holds its own reference to the KDF, so this one can go at once.
  EVP_KDF_free(kdf);
  // The OSSL_PARAM constructors take non-const pointers, hence the arrays. A length of 0 makes the
  // string constructor measure the digest name, while for the octet string info it means empty.
  char digest[] = "SHA256";
  char info[] = "";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, shared.data(), shared.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, 0), OSSL_PARAM_construct_end()};
  bool ok = ctx && EVP_KDF_derive(ctx, out.bytes.data(), out.bytes.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  sodium_memzero(shared.data(), shared.size());
  if (!ok) throw CryptoError("key derivation failed");
}

// Depends on the HMAC key alone, so a match shows that both sides derived the same keys; the
// ciphertext is not an input. Eight bytes give 11 base64 characters.
std::string mac_of(const Derived& keys) {
  static const std::uint8_t nothing = 0;
  auto full = hmac_sha256(keys.mac(), &nothing, 0);
  return util::unpadded_base64(std::span<const std::uint8_t>(full.data(), 8));
}

std::vector<std::uint8_t> aes_cbc(bool encrypt, const Derived& keys, const std::uint8_t* in,
                                  std::size_t n) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Padding adds 1 to 16 bytes: 100 bytes become 112, and 96 also become 112. The spare block
  // covers this, and the resize below trims to what was written.
  std::vector<std::uint8_t> out(n + 16);
  int len = 0, tail = 0;
  bool ok =
      ctx &&
      EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, keys.aes(), keys.iv(), encrypt) == 1 &&
      EVP_CipherUpdate(ctx, out.data(), &len, in, static_cast<int>(n)) == 1 &&
      EVP_CipherFinal_ex(ctx, out.data() + len, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // A failed decryption, for instance on bad padding, may have left plaintext in the buffer.
  if (!ok) {
    sodium_memzero(out.data(), out.size());
    throw CryptoError(encrypt ? "invalid backup key" : "bad backup data");
  }
  out.resize(static_cast<std::size_t>(len + tail));
  return out;
}

std::optional<std::array<std::uint8_t, 32>> key32(const std::string& text) {
  auto raw = util::try_base64_decode(text);
  if (!raw || raw->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::copy(raw->begin(), raw->end(), out.begin());
  return out;
}

}  // namespace

BackupKey BackupKey::generate() {
  std::array<std::uint8_t, 32> key{};
  secret::fill_random(key);
  BackupKey made = from_private(key);
  sodium_memzero(key.data(), key.size());
  return made;
}

BackupKey BackupKey::from_private(std::span<const std::uint8_t> key) {
  if (key.size() != 32) throw CryptoError("invalid backup key");
  BackupKey k;
  std::copy(key.begin(), key.end(), k.private_.begin());
  std::array<std::uint8_t, 32> pub{};
  // X25519 clamps the scalar internally, so any 32 bytes serve as a private key and private_ keeps
  // them as given.
  crypto_scalarmult_base(pub.data(), k.private_.data());
  k.public_key_ = util::unpadded_base64(pub);
  return k;
}

// A copy duplicates the private key, and each object wipes its own in the destructor. No move is
// declared, so moving a BackupKey copies it.
BackupKey::BackupKey(const BackupKey& other) = default;
BackupKey& BackupKey::operator=(const BackupKey& other) = default;
BackupKey::~BackupKey() { sodium_memzero(private_.data(), private_.size()); }

Json BackupKey::decrypt(const Json& data) const {
  const std::string* ephemeral = util::string_member(data, "ephemeral");
  const std::string* ciphertext = util::string_member(data, "ciphertext");
  const std::string* mac = util::string_member(data, "mac");
  if (!ephemeral || !ciphertext || !mac) throw CryptoError("bad backup data");
  auto eph = key32(*ephemeral);
  auto ct = util::try_base64_decode(*ciphertext);
  if (!eph || !ct) throw CryptoError("bad backup data");
  Derived keys;
  derive(keys, private_.data(), eph->data());
  std::string expected = mac_of(keys);
  // Drops padding, so a MAC sent with a trailing '=' still equals the unpadded one; without '='
  // the whole text is kept.
  std::string given = mac->substr(0, mac->find('='));
  // Lengths are compared first because sodium_memcmp reads expected.size() bytes from both sides.
  if (given.size() != expected.size() ||
      sodium_memcmp(given.data(), expected.data(), expected.size()) != 0)
    throw CryptoError("bad backup data");
  auto plain = aes_cbc(false, keys, ct->data(), ct->size());
  auto j = util::try_parse_json(
      std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  // The parsed JSON has its own storage, so the buffer is wiped before the result is judged, on
  // either outcome.
  sodium_memzero(plain.data(), plain.size());
  if (!j || !j->is_object()) throw CryptoError("bad backup data");
  return std::move(*j);
}

Json encrypt_for_backup(const std::string& public_key, const Json& plain) {
  auto pub = key32(public_key);
  if (!pub) throw CryptoError("invalid backup key");
  std::array<std::uint8_t, 32> eph{}, eph_pub{};
  secret::fill_random(eph);
  crypto_scalarmult_base(eph_pub.data(), eph.data());
  Derived keys;
  try {
    // A failure here is reported as an invalid key, since the public key is the caller's only
    // input to it. The ephemeral private key is wiped on both paths.
    derive(keys, eph.data(), pub->data());
  } catch (const CryptoError&) {
    sodium_memzero(eph.data(), eph.size());
    throw CryptoError("invalid backup key");
  }
  sodium_memzero(eph.data(), eph.size());
  std::string text = util::dump_json(plain);
  auto ct = aes_cbc(true, keys, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  sodium_memzero(text.data(), text.size());
  return {{"ciphertext", util::unpadded_base64(ct)},
          {"ephemeral", util::unpadded_base64(eph_pub)},
          {"mac", mac_of(keys)}};
}

// Checks only that the key decodes to 32 bytes and returns the text as published; signatures in
// auth_data are not looked at.
std::optional<std::string> backup_public_key(const Json& auth_data) {
  const std::string* key = util::string_member(auth_data, "public_key");
  if (!key || !key32(*key)) return std::nullopt;
  return *key;
}

}  // namespace kiv::matrix::crypto
