/*
 * Turns a device's two ids and two keys into a short code that people can compare.
 */
#include "session/device_code.hpp"

#include "protocol/line_codec.hpp"
#include "session/params.hpp"

namespace kiv::worker {

std::string device_code(std::string_view user_id, std::string_view device_id,
                        std::string_view ed25519_key, std::string_view curve25519_key) {
  // The array keeps the borders between fields: "ab","c" and "a","bc" give different digests.
  const json parts = json::array({std::string(user_id), std::string(device_id),
                                  std::string(ed25519_key), std::string(curve25519_key)});
  const std::string digest =
      sha256_hex(parts.dump(-1, ' ', false, json::error_handler_t::replace), /*upper=*/true);
  std::string code;
  // 8 groups of 4 digits and 7 spaces between them make 39.
  code.reserve(39);
  for (int group = 0; group < 8; ++group) {
    if (group > 0) {
      code.push_back(' ');
    }
    code.append(digest, static_cast<std::size_t>(group) * 4, 4);
  }
  return code;
}

}  // namespace kiv::worker
