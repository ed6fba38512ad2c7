// Feeds one JSON object to the device-key paths as the answer to a /keys/query
// for three users (one of them our own) and then as the answer to a
// /keys/claim for their devices, and reads back the devices, identities and
// signatures. Any input must end in a kept state or a CryptoError, never a
// crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crypto_machine_fixture.hpp"
#include "fuzz_scratch.hpp"
#include "util/json.hpp"

using namespace kiv::matrix;
using util::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* pair = [] {
    fuzz_stores_in_memory();
    return new testing::MachinePair();
  }();
  auto answer = util::try_parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!answer) return 0;
  auto& machine = *pair->a.machine;
  const std::vector<std::string> users = {"@alice:localhost", "@bob:localhost", "@carol:localhost"};
  try {
    auto query = machine.keys_query_for(users);
    machine.mark_sent(query.id, *answer);
    for (const auto& user : users) {
      (void)machine.identity(user);
      for (const auto& dev : machine.devices(user)) {
        (void)machine.device_confirmed(user, dev.device_id);
        (void)machine.device_verified(user, dev.device_id);
      }
    }
    if (auto claim = machine.missing_sessions_request(users)) machine.mark_sent(claim->id, *answer);
  } catch (const crypto::CryptoError&) {
  }
  return 0;
}
