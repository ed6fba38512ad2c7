#pragma once
// The store cipher: a random 32-byte store key, kept in the store only
// wrapped under a key derived from the passphrase with Argon2id. Values are
// sealed with XChaCha20-Poly1305 (bound to their table and row), and lookup
// keys are replaced by keyed BLAKE2b hashes, one hash key per table.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace kiv::matrix::store {

struct StoreError : Error {
  using Error::Error;
};

// Argon2id work factor. The defaults (3 passes over 64 MiB) take a few tenths
// of a second; the passphrase the worker gives is already 256 random bits.
struct KdfParams {
  std::uint64_t ops = 3;
  std::size_t mem_bytes = std::size_t{64} << 20;
};

class StoreCipher {
 public:
  using Key = std::array<std::uint8_t, 32>;
  static constexpr std::size_t kSealOverhead = 1 + 24 + 16;

  // A new random store key.
  static StoreCipher generate();
  // Opens a wrapped key; a wrong passphrase or a damaged record fails with
  // StoreError("wrong store passphrase") / ("damaged store key").
  static StoreCipher unwrap(std::string_view wrapped, std::string_view passphrase);
  // The store key wrapped under the passphrase, as JSON text.
  std::string wrap(std::string_view passphrase, const KdfParams& params = {}) const;

  ~StoreCipher();
  StoreCipher(StoreCipher&&) noexcept;
  StoreCipher& operator=(StoreCipher&&) noexcept;

  // Lookup-key hash for `table` (32 bytes).
  std::array<std::uint8_t, 32> hash_key(std::string_view table,
                                        std::span<const std::uint8_t> key) const;
  std::array<std::uint8_t, 32> hash_key(std::string_view table, std::string_view key) const;

  // version byte, 24-byte nonce, ciphertext and tag; `context` is authenticated.
  std::vector<std::uint8_t> seal(std::span<const std::uint8_t> plain,
                                 std::span<const std::uint8_t> context) const;
  // Fails with StoreError("damaged store value").
  std::vector<std::uint8_t> open(std::span<const std::uint8_t> sealed,
                                 std::span<const std::uint8_t> context) const;

 private:
  StoreCipher();
  const Key& table_key(std::string_view table) const;
  struct Keys;
  std::unique_ptr<Keys> keys_;
};

}  // namespace kiv::matrix::store
