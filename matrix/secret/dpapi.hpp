#pragma once
// Per-user secret protection with the contract of Windows DPAPI
// (CryptProtectData / CryptUnprotectData for the current user). Linux layer:
// a 32-byte key in a 0600 file in the user's configuration folder, created on
// first use; blobs are sealed with XChaCha20-Poly1305 behind a versioned
// header. It protects data copied out of the data folder, not against code
// running as the same user (neither does DPAPI).
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "util/error.hpp"

namespace kiv::matrix::secret {

// Every failure of the transform itself.
struct DpapiError : Error {
  DpapiError() : Error("Windows DPAPI failed") {}
};

// An input of 2^32 bytes or more (the DPAPI blob holds a 32-bit length).
struct SizeRangeError : Error {
  SizeRangeError() : Error("out of range integral type conversion attempted") {}
};

// The key file: $KIV_SECRET_KEY_FILE when set and not empty, else
// $XDG_CONFIG_HOME/KIV/secret.key, else $HOME/.config/KIV/secret.key.
// Fails with DpapiError when none of them can be formed.
std::filesystem::path default_secret_key_file();

// protect = true seals `data`; protect = false opens a sealed blob. Anything
// foreign, truncated or tampered fails with DpapiError. An empty key_file
// means default_secret_key_file(). Unprotect never creates the key.
std::vector<std::uint8_t> dpapi_transform(std::span<const std::uint8_t> data, bool protect,
                                          const std::filesystem::path& key_file = {});

inline std::vector<std::uint8_t> dpapi_protect(std::span<const std::uint8_t> data,
                                               const std::filesystem::path& key_file = {}) {
  return dpapi_transform(data, true, key_file);
}
inline std::vector<std::uint8_t> dpapi_unprotect(std::span<const std::uint8_t> data,
                                                 const std::filesystem::path& key_file = {}) {
  return dpapi_transform(data, false, key_file);
}

}  // namespace kiv::matrix::secret
