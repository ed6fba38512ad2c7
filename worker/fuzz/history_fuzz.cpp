// A homeserver answer as a /messages page, a /relations page and an event by
// id, through the client's readers into the worker's history records, in a
// direct room, a group and a server's text channel. Any answer must end in a
// record set or a ClientError, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <asio/io_context.hpp>

#include "client/client.hpp"
#include "messages/history.hpp"
#include "messages/records.hpp"
#include "servers/channel_ids.hpp"

#include "scratch.hpp"

namespace {

using namespace kiv::worker;
namespace fs = std::filesystem;

// The event id is "$" + type + key, so no two events of one room here share an id:
// member("@bob:localhost") gets "$m.room.member@bob:localhost".
json state(const std::string& type, const std::string& key, json content) {
  return {{"type", type},
          {"state_key", key},
          {"content", std::move(content)},
          {"sender", "@bob:localhost"},
          {"event_id", "$" + type + key},
          {"origin_server_ts", 1}};
}
json member(const std::string& user) {
  return state("m.room.member", user, {{"membership", "join"}});
}
json joined_room(json events) { return {{"state", {{"events", std::move(events)}}}}; }

// One signed-in client with three joined rooms, built once and shared by every input, so what an
// answer leaves in the client is still there for the next.
struct Fixture {
  Fixture() {
    dir = fuzz_scratch("history");
    fs::remove_all(dir);
    fs::create_directories(dir);
    ::setenv("KIV_SECRET_KEY_FILE", (dir / "secret.key").c_str(), 1);
    kiv::matrix::client::ClientOptions options;
    // One pass over 8 MiB (8 << 20 = 8388608 bytes) keeps the key derivation cheap at each start
    // of the target.
    options.kdf = {.ops = 1, .mem_bytes = 8 << 20};
    // The address needs no server behind it: the answers are handed to the client's readers
    // directly, and io only lends its executor and is never run.
    session.homeserver = kiv::matrix::util::Url::parse("https://127.0.0.1:9/");
    session.directory = dir / "account";
    session.http = std::make_shared<kiv::matrix::http::Client>(io.get_executor());
    session.client = std::make_unique<kiv::matrix::client::Client>(
        session.homeserver, session.http, dir / "store", "passphrase", options);
    session.client->restore({"@anna:localhost", "ANNADEV", "token", std::nullopt});
    const json encryption = state("m.room.encryption", "", {{"algorithm", "m.megolm.v1.aes-sha2"}});
    // The rooms differ in the "type" of their create event: none, group, server. Only the server
    // room has a text channel, whose state key must match the channel id the target passes below.
    json joined = json::object();
    joined["!direct:localhost"] =
        joined_room({state("m.room.create", "", json::object()), encryption,
                     member("@anna:localhost"), member("@bob:localhost")});
    joined["!group:localhost"] =
        joined_room({state("m.room.create", "", {{"type", kGroupRoomType}}), encryption,
                     member("@anna:localhost"), member("@bob:localhost")});
    joined["!server:localhost"] =
        joined_room({state("m.room.create", "", {{"type", kServerRoomType}}), encryption,
                     member("@anna:localhost"), member("@bob:localhost"),
                     state("app.kiv.text_channel", "t-abcdefghij0123456789", {{"name", "чат"}})});
    session.client->process_sync(json{{"next_batch", "s1"}, {"rooms", {{"join", joined}}}});
  }
  // Declared before session and so destroyed after it: the HTTP client is built on this context's
  // executor.
  asio::io_context io;
  fs::path dir;
  WorkerSession session;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Never deleted, so its members are not torn down at exit; the exit handler only removes the
  // folder.
  static auto* fixture = [] {
    auto* f = new Fixture();
    std::atexit([] { fs::remove_all(fuzz_scratch("history")); });
    return f;
  }();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const json answer = json::parse(text.begin(), text.end(), nullptr, false);
  if (answer.is_discarded()) return 0;
  auto& client = *fixture->session.client;
  const std::pair<const char*, std::optional<std::string>> rooms[] = {
      {"!direct:localhost", std::nullopt},
      {"!group:localhost", std::nullopt},
      {"!server:localhost", std::string("t-abcdefghij0123456789")}};
  for (const auto& [room, channel] : rooms) {
    // Both page readers stand outside the try block, so an exception from them ends the run. The
    // page is turned into records twice, with the flag and the last argument changed.
    const auto page = client.messages_page(room, answer);
    (void)history_answer(fixture->session, room, channel, page, true, std::nullopt);
    (void)history_answer(fixture->session, room, channel, page, false, std::string("t1"));
    const RecordContext context{room, client.room_type(room), channel, "@anna:localhost"};
    for (const auto& te : client.relations_page(room, answer).chunk) {
      (void)history_clear_marker(te);
      (void)history_record(context, te);
    }
    // Only a ClientError counts as a refusal of the event; anything else thrown here ends the run.
    try {
      (void)history_record(context, client.event_answer(room, answer));
    } catch (const kiv::matrix::client::ClientError&) {
    }
  }
  return 0;
}
