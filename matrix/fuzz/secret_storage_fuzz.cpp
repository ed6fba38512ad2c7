// What a user types as a recovery key and what the homeserver keeps as
// secret-storage account data, on arbitrary input: no crash; an accepted
// recovery key encodes back to its compact text; a secret object either
// opens or fails with the documented errors.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crypto/recovery_key.hpp"
#include "crypto/secret_storage.hpp"
#include "util/json.hpp"

using namespace kiv::matrix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto key = crypto::decode_recovery_key(text)) {
    std::string compact;
    for (char c : text)
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v')
        compact.push_back(c);
    std::string again;
    for (char c : crypto::encode_recovery_key(*key))
      if (c != ' ') again.push_back(c);
    if (again != compact) std::abort();
  }
  auto json = util::try_parse_json(text);
  if (!json) return 0;
  crypto::SecretKeyBytes key{};
  (void)crypto::secret_key_matches(key, *json);
  try {
    (void)crypto::decrypt_secret(key, "m.cross_signing.master", *json);
  } catch (const crypto::CryptoError& e) {
    std::string_view what = e.what();
    if (what != "invalid secret" && what != "bad secret MAC") std::abort();
  }
  return 0;
}
