#pragma once
// The Matrix room-key export file: a passphrase-sealed list of Megolm
// sessions (PBKDF2-SHA-512, AES-256-CTR, HMAC-SHA-256), in its armoured text.
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/olm.hpp"

namespace kiv::matrix::crypto {

inline constexpr std::uint32_t kExportRounds = 500000;

// The armoured file of `plain` (the JSON text of the session list).
std::string seal_key_export(std::string_view plain, std::string_view passphrase,
                            std::uint32_t rounds = kExportRounds);
// The JSON text inside; CryptoError("wrong passphrase or damaged export")
// or ("malformed export").
std::string open_key_export(std::string_view armoured, std::string_view passphrase);

}  // namespace kiv::matrix::crypto
