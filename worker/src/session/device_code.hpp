#pragma once

#include <string>
#include <string_view>

namespace kiv::worker {

// The code users compare for one device: the first 128 bits of SHA-256 over
// the compact JSON array [user id, device id, Ed25519 key, Curve25519 key],
// as 8 groups of 4 upper-case hexadecimal digits ("BB03 7AF0 ...").
std::string device_code(std::string_view user_id, std::string_view device_id,
                        std::string_view ed25519_key, std::string_view curve25519_key);

}  // namespace kiv::worker
