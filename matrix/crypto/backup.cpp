#include "crypto/backup.hpp"

#include <olm/olm.h>
#include <olm/pk.h>
#include <sodium.h>

#include <vector>

#include "crypto/olm.hpp"
#include "secret/random.hpp"
#include "util/base64.hpp"

namespace kiv::matrix::crypto {
namespace {

// A libolm PkDecryption or PkEncryption object, wiped when it goes.
struct PkDecryption {
  std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(olm_pk_decryption_size());
  OlmPkDecryption* ptr = olm_pk_decryption(memory.data());
  ~PkDecryption() {
    olm_clear_pk_decryption(ptr);
    sodium_memzero(memory.data(), memory.size());
  }
};

struct PkEncryption {
  std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(olm_pk_encryption_size());
  OlmPkEncryption* ptr = olm_pk_encryption(memory.data());
  ~PkEncryption() {
    olm_clear_pk_encryption(ptr);
    sodium_memzero(memory.data(), memory.size());
  }
};

std::string public_from(PkDecryption& d, std::span<const std::uint8_t> key) {
  std::string pub(olm_pk_key_length(), '\0');
  if (olm_pk_key_from_private(d.ptr, pub.data(), pub.size(), key.data(), key.size()) == olm_error())
    throw CryptoError("invalid backup key");
  return pub;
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
  if (key.size() != 32 || olm_pk_private_key_length() != 32)
    throw CryptoError("invalid backup key");
  BackupKey k;
  std::copy(key.begin(), key.end(), k.private_.begin());
  PkDecryption d;
  k.public_key_ = public_from(d, k.private_);
  return k;
}

BackupKey::BackupKey(const BackupKey& other) = default;
BackupKey& BackupKey::operator=(const BackupKey& other) = default;
BackupKey::~BackupKey() { sodium_memzero(private_.data(), private_.size()); }

Json BackupKey::decrypt(const Json& data) const {
  const std::string* ephemeral = util::string_member(data, "ephemeral");
  const std::string* ciphertext = util::string_member(data, "ciphertext");
  const std::string* mac = util::string_member(data, "mac");
  if (!ephemeral || !ciphertext || !mac) throw CryptoError("bad backup data");
  PkDecryption d;
  public_from(d, private_);
  std::string work = *ciphertext;  // libolm decodes it in place
  std::size_t max = olm_pk_max_plaintext_length(d.ptr, work.size());
  if (max == olm_error()) throw CryptoError("bad backup data");
  std::string plain(max, '\0');
  std::size_t n = olm_pk_decrypt(d.ptr, ephemeral->data(), ephemeral->size(), mac->data(),
                                 mac->size(), work.data(), work.size(), plain.data(), plain.size());
  if (n == olm_error()) throw CryptoError("bad backup data");
  plain.resize(n);
  auto j = util::try_parse_json(plain);
  sodium_memzero(plain.data(), plain.size());
  if (!j || !j->is_object()) throw CryptoError("bad backup data");
  return std::move(*j);
}

Json encrypt_for_backup(const std::string& public_key, const Json& plain) {
  PkEncryption e;
  if (olm_pk_encryption_set_recipient_key(e.ptr, public_key.data(), public_key.size()) ==
      olm_error())
    throw CryptoError("invalid backup key");
  std::string text = util::dump_json(plain);
  std::string ciphertext(olm_pk_ciphertext_length(e.ptr, text.size()), '\0');
  std::string mac(olm_pk_mac_length(e.ptr), '\0');
  std::string ephemeral(olm_pk_key_length(), '\0');
  std::vector<std::uint8_t> random(olm_pk_encrypt_random_length(e.ptr));
  secret::fill_random(random);
  std::size_t r = olm_pk_encrypt(e.ptr, text.data(), text.size(), ciphertext.data(),
                                 ciphertext.size(), mac.data(), mac.size(), ephemeral.data(),
                                 ephemeral.size(), random.data(), random.size());
  sodium_memzero(text.data(), text.size());
  sodium_memzero(random.data(), random.size());
  if (r == olm_error()) throw CryptoError("invalid backup key");
  return {{"ciphertext", ciphertext}, {"ephemeral", ephemeral}, {"mac", mac}};
}

std::optional<std::string> backup_public_key(const Json& auth_data) {
  const std::string* key = util::string_member(auth_data, "public_key");
  if (!key) return std::nullopt;
  auto raw = util::try_base64_decode(*key);
  if (!raw || raw->size() != 32) return std::nullopt;
  return *key;
}

}  // namespace kiv::matrix::crypto
