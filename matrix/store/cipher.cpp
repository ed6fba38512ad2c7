/*
 * Holds two random 32-byte keys, one for sealing values and one for hashing lookup keys, and moves
 * them in and out of a passphrase-protected JSON record. A cipher comes only from generate or
 * unwrap, and both initialise libsodium first, so hashing, seal and open don't repeat that step.
 * wrap and unwrap must agree on the key order, the associated data and the Argon2id inputs.
 * Hashing goes through a per-table key that is derived on first use and cached under a mutex.
 */
#include "store/cipher.hpp"

#include <sodium.h>

#include <mutex>

#include "secret/random.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

namespace kiv::matrix::store {
namespace {

constexpr std::uint8_t kSealVersion = 1;
// The nonce and tag sizes plus the version byte must add up to kSealOverhead, 24 + 16 + 1 = 41,
// because seal sizes its output from these and open subtracts that constant.
constexpr std::size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Authenticated with the wrapped key but not stored in the record. Changing it would make existing
// records fail to unwrap even with the right passphrase.
constexpr std::string_view kWrapContext = "kiv.store-key.v1";
// Work factors a stored record may ask for; more is refused so a crafted file
// cannot make opening take hours.
constexpr std::uint64_t kMaxOps = 16;
// This is 1 GiB, against a default of 64 MiB. Parameters passed to wrap must stay within both
// limits, or unwrap will refuse the record.
constexpr std::size_t kMaxMem = std::size_t{1} << 30;

// sodium_init returns 1 when the library is already initialised, so repeated calls are harmless
// and only a negative result is an error.
void init() {
  if (sodium_init() < 0) throw StoreError("store cipher unavailable");
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The salt must hold crypto_pwhash_SALTBYTES bytes, since only its pointer reaches libsodium. A
// failure here usually means that the requested memory could not be obtained.
void derive(std::string_view passphrase, std::span<const std::uint8_t> salt, std::uint64_t ops,
            std::size_t mem, StoreCipher::Key& out) {
  if (crypto_pwhash(out.data(), out.size(), passphrase.data(), passphrase.size(), salt.data(), ops,
                    mem, crypto_pwhash_ALG_ARGON2ID13) != 0)
    throw StoreError("store key derivation failed");
}

}  // namespace

// Lives on the heap so that StoreCipher can move although a mutex cannot, and so that references
// to table keys survive such a move. The destructor wipes all key material, including the cached
// table keys.
struct StoreCipher::Keys {
  Key encryption{};
  Key hashing{};
  mutable std::mutex mutex;
  // Map nodes don't move when others are inserted, which lets table_key return a reference that is
  // used after the lock is released. The transparent comparator allows lookup by string_view
  // without building a string.
  mutable std::map<std::string, Key, std::less<>> tables;
  ~Keys() {
    sodium_memzero(encryption.data(), encryption.size());
    sodium_memzero(hashing.data(), hashing.size());
    for (auto& [name, k] : tables) sodium_memzero(k.data(), k.size());
  }
};

StoreCipher::StoreCipher() : keys_(std::make_unique<Keys>()) {}
StoreCipher::~StoreCipher() = default;
StoreCipher::StoreCipher(StoreCipher&&) noexcept = default;
StoreCipher& StoreCipher::operator=(StoreCipher&&) noexcept = default;

StoreCipher StoreCipher::generate() {
  init();
  StoreCipher c;
  secret::fill_random(c.keys_->encryption);
  secret::fill_random(c.keys_->hashing);
  return c;
}

// Salt and nonce are drawn anew on each call, so wrapping the same cipher twice under one
// passphrase gives different records. The work factors are stored beside them because unwrap needs
// the same values to derive the same key.
std::string StoreCipher::wrap(std::string_view passphrase, const KdfParams& params) const {
  init();
  std::uint8_t salt[crypto_pwhash_SALTBYTES];
  std::uint8_t nonce[kNonce];
  secret::fill_random(salt);
  secret::fill_random(nonce);
  Key kek;
  derive(passphrase, salt, params.ops, params.mem_bytes, kek);
  // Bytes 0 to 31 are the encryption key and 32 to 63 the hashing key; unwrap splits them at the
  // same place.
  std::uint8_t plain[64];
  std::copy(keys_->encryption.begin(), keys_->encryption.end(), plain);
  std::copy(keys_->hashing.begin(), keys_->hashing.end(), plain + 32);
  std::uint8_t sealed[64 + kTag];
  unsigned long long len = 0;
  auto ad = as_bytes(kWrapContext);
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed, &len, plain, sizeof plain, ad.data(),
                                             ad.size(), nullptr, nonce, kek.data());
  sodium_memzero(plain, sizeof plain);
  sodium_memzero(kek.data(), kek.size());
  util::Json record = {{"v", 1},
                       {"kdf", "argon2id"},
                       {"ops", params.ops},
                       {"mem", params.mem_bytes},
                       {"salt", util::base64_encode(salt)},
                       {"nonce", util::base64_encode(nonce)},
                       {"key", util::base64_encode(std::span(sealed, len))}};
  return record.dump();
}

// Checks run from cheap to costly: JSON shape, work factors, decoded sizes, and only then the key
// derivation.
StoreCipher StoreCipher::unwrap(std::string_view wrapped, std::string_view passphrase) {
  init();
  auto record = util::try_parse_json(wrapped);
  auto damaged = [] { return StoreError("damaged store key"); };
  if (!record) throw damaged();
  auto version = util::int_member(*record, "v");
  const std::string* kdf = util::string_member(*record, "kdf");
  auto ops = util::uint_member(*record, "ops");
  auto mem = util::uint_member(*record, "mem");
  const std::string* salt_text = util::string_member(*record, "salt");
  const std::string* nonce_text = util::string_member(*record, "nonce");
  const std::string* key_text = util::string_member(*record, "key");
  if (version != 1 || !kdf || *kdf != "argon2id" || !ops || !mem || !salt_text || !nonce_text ||
      !key_text)
    throw damaged();
  // These bounds must come before derive, which would otherwise spend whatever time and memory the
  // record names.
  if (*ops < crypto_pwhash_OPSLIMIT_MIN || *ops > kMaxOps || *mem < crypto_pwhash_MEMLIMIT_MIN ||
      *mem > kMaxMem)
    throw damaged();
  auto salt = util::try_base64_decode(*salt_text);
  auto nonce = util::try_base64_decode(*nonce_text);
  auto sealed = util::try_base64_decode(*key_text);
  // libsodium reads the salt and nonce by pointer with fixed lengths, and the plaintext goes into
  // a 64-byte array, so the sizes must match exactly. The sealed key is 64 + 16 = 80 bytes.
  if (!salt || salt->size() != crypto_pwhash_SALTBYTES || !nonce || nonce->size() != kNonce ||
      !sealed || sealed->size() != 64 + kTag)
    throw damaged();
  Key kek;
  derive(passphrase, *salt, *ops, static_cast<std::size_t>(*mem), kek);
  std::uint8_t plain[64];
  unsigned long long len = 0;
  auto ad = as_bytes(kWrapContext);
  int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(plain, &len, nullptr, sealed->data(),
                                                      sealed->size(), ad.data(), ad.size(),
                                                      nonce->data(), kek.data());
  sodium_memzero(kek.data(), kek.size());
  // A failed tag check cannot tell a wrong passphrase from a record whose salt, work factors or
  // ciphertext were altered but still well formed; both end here.
  if (rc != 0) throw StoreError("wrong store passphrase");
  StoreCipher c;
  std::copy(plain, plain + 32, c.keys_->encryption.begin());
  std::copy(plain + 32, plain + 64, c.keys_->hashing.begin());
  sodium_memzero(plain, sizeof plain);
  return c;
}

// Derives the table's key as a BLAKE2b hash of a label such as "kiv.table:custom_values", keyed
// with the hashing key. The lock covers both lookup and insertion, so concurrent callers cannot
// corrupt the cache.
const StoreCipher::Key& StoreCipher::table_key(std::string_view table) const {
  std::lock_guard lock(keys_->mutex);
  auto it = keys_->tables.find(table);
  if (it != keys_->tables.end()) return it->second;
  Key k;
  std::string label = "kiv.table:" + std::string(table);
  crypto_generichash(k.data(), k.size(), reinterpret_cast<const std::uint8_t*>(label.data()),
                     label.size(), keys_->hashing.data(), keys_->hashing.size());
  return keys_->tables.emplace(std::string(table), k).first->second;
}

// The result is deterministic, so equal keys in one table find the same row, while the same key in
// another table hashes differently. Only exact lookups work on hashed keys; their order says
// nothing about the originals.
std::array<std::uint8_t, 32> StoreCipher::hash_key(std::string_view table,
                                                   std::span<const std::uint8_t> key) const {
  const Key& k = table_key(table);
  std::array<std::uint8_t, 32> out;
  crypto_generichash(out.data(), out.size(), key.data(), key.size(), k.data(), k.size());
  return out;
}

std::array<std::uint8_t, 32> StoreCipher::hash_key(std::string_view table,
                                                   std::string_view key) const {
  return hash_key(table, as_bytes(key));
}

// A 10-byte value becomes 1 + 24 + 10 + 16 = 51 bytes. The context is not stored, so the caller
// must supply identical bytes to open.
std::vector<std::uint8_t> StoreCipher::seal(std::span<const std::uint8_t> plain,
                                            std::span<const std::uint8_t> context) const {
  std::vector<std::uint8_t> out(1 + kNonce + plain.size() + kTag);
  out[0] = kSealVersion;
  std::uint8_t* nonce = out.data() + 1;
  randombytes_buf(nonce, kNonce);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonce, &len, plain.data(), plain.size(),
                                             context.data(), context.size(), nullptr, nonce,
                                             keys_->encryption.data());
  return out;
}

std::vector<std::uint8_t> StoreCipher::open(std::span<const std::uint8_t> sealed,
                                            std::span<const std::uint8_t> context) const {
  // The size test must come first: it keeps the version read and the subtraction below in range.
  // Exactly 41 bytes is valid and opens to an empty value.
  if (sealed.size() < kSealOverhead || sealed[0] != kSealVersion)
    throw StoreError("damaged store value");
  const std::uint8_t* nonce = sealed.data() + 1;
  std::vector<std::uint8_t> out(sealed.size() - kSealOverhead);
  unsigned long long len = 0;
  // A context that differs from the one used in seal fails just like altered bytes, so a value
  // copied to another row does not open.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          out.data(), &len, nullptr, nonce + kNonce, sealed.size() - 1 - kNonce, context.data(),
          context.size(), nonce, keys_->encryption.data()) != 0)
    throw StoreError("damaged store value");
  return out;
}

}  // namespace kiv::matrix::store
