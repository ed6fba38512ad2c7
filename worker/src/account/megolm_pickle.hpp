#pragma once
// Inbound Megolm sessions as the legacy desktop client stored them, turned
// into the Matrix session export format (version 1, first known index,
// ratchet, signing key).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::worker {

using CurrentPickleKey = std::array<std::uint8_t, 32>;

// The 32-byte key of the newer Megolm library's encrypted pickle, made from
// the user id: the low byte of each of its first 32 UTF-16 code units.
CurrentPickleKey current_pickle_key(std::string_view user_id);

// The export (unpadded base64) of an encrypted JSON pickle of the newer
// Megolm library, or none when the key, the MAC or the content disagree.
std::optional<std::string> export_current_pickle(std::string_view pickle,
                                                 const CurrentPickleKey& key);

// The same for libolm's own pickle, sealed with the user id's bytes.
std::optional<std::string> export_legacy_pickle(std::string_view pickle, std::string_view user_id);

// The encrypted JSON pickle of a session given by its export fields, sealed
// with `key`; the inverse of export_current_pickle, for fixtures and checks.
std::string seal_current_pickle(std::uint32_t counter, const std::array<std::uint8_t, 128>& ratchet,
                                const std::array<std::uint8_t, 32>& signing_key,
                                const CurrentPickleKey& key);

}  // namespace kiv::worker
