// Feeds event contents to the decrypt paths: as a Megolm room event, as an
// Olm to-device event from a known peer, as a server-side key backup (one
// key's session data, and a whole download answer), as a room-key request
// from an own device and as a forwarded room key (the reader, and the whole
// path through Olm). Any input must end
// in a result or a CryptoError, never a crash.
//   ninja fuzz_matrix_crypto && build/bin/fuzz_matrix_crypto -max_total_time=60
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crypto_machine_fixture.hpp"
#include "fuzz_scratch.hpp"
#include "util/json.hpp"

using namespace kiv::matrix;
using util::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto* backup_key = new crypto::BackupKey(crypto::BackupKey::generate());
  static auto* pair = [] {
    fuzz_stores_in_memory();
    auto* p = new testing::MachinePair();
    p->room_event("!room:localhost", "seed", "$seed");  // b holds a real session
    return p;
  }();
  auto content = util::try_parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!content) return 0;
  Json room_event = {{"type", "m.room.encrypted"},
                     {"sender", "@alice:localhost"},
                     {"event_id", "$fuzz"},
                     {"content", *content}};
  try {
    pair->b.machine->decrypt_room_event("!room:localhost", room_event);
  } catch (const crypto::CryptoError&) {
  }
  Json to_device = {
      {"type", "m.room.encrypted"}, {"sender", "@alice:localhost"}, {"content", *content}};
  pair->b.machine->receive_sync_changes({to_device}, {}, {}, kFullStock, std::nullopt);
  Json request = {
      {"type", "m.room_key_request"}, {"sender", "@bob:localhost"}, {"content", *content}};
  pair->b.machine->receive_sync_changes({request}, {}, {}, kFullStock, std::nullopt);
  answer_outgoing(*pair->b.machine);
  (void)crypto::read_forwarded_room_key(*content);
  if (content->is_object()) {
    auto [sent, report] = pair->a.machine->encrypt_to_devices({{"@bob:localhost", "BOBDEV"}},
                                                              "m.forwarded_room_key", *content);
    testing::deliver(sent, pair->a, pair->b, kFullStock);
  }
  try {
    backup_key->decrypt(*content);
  } catch (const crypto::CryptoError&) {
  }
  try {
    pair->b.machine->import_backup(*content, *backup_key);
  } catch (const crypto::CryptoError&) {
  }
  return 0;
}
