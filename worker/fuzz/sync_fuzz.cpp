// A homeserver sync answer through Client::process_sync on a real encrypted
// store with encryption attached (room keys held for Megolm events of the
// seeds, so both plain and decrypted arrivals reach the worker), then the
// worker's passes of one "sync" and its room entries, as the operation runs
// them. Any answer must end in a snapshot's parts or a failure, never a crash.
// The store keeps what earlier inputs brought; it is made afresh every
// kInputsPerStore inputs so it stays small.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "session/client_build.hpp"
#include "sync/sync_chats.hpp"
#include "servers/channel_ids.hpp"
#include "util/json.hpp"

#include "scratch.hpp"

namespace {

using namespace kiv::worker;
namespace fs = std::filesystem;

constexpr int kInputsPerStore = 2000;

// One Megolm session of bob's, exported at index 0; the seeds' encrypted
// events were made with it.
constexpr const char* kSessionId = "NstoDFepFEQ8CGJolbyrLtKn5bG9NldL1oMfKUXDkX8";
constexpr const char* kSessionKey =
    "AQAAAAADChEYHyYtNDtCSVBXXmVsc3qBiI+WnaSrsrnAx87V3OPq8fj/"
    "Bg0UGyIpMDc+RUxTWmFob3Z9hIuSmaCnrrW8w8rR2N/"
    "m7fT7AgkQFx4lLDM6QUhPVl1ka3J5gIeOlZyjqrG4v8bN1Nvi6fD3/"
    "gUMExohKC82PURLUllgZ251fDbLaAxXqRREPAhiaJW8qy7Sp+WxvTZXS9aDHylFw5F/";
constexpr const char* kSenderKey = "BOBcurve25519BOBcurve25519BOBcurve25519BOBc";

fs::path folder() { return fuzz_scratch("sync"); }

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

struct Fixture {
  Fixture() {
    fs::remove_all(folder());
    fs::create_directories(folder());
    ::setenv("KIV_SECRET_KEY_FILE", (folder() / "secret.key").c_str(), 1);
    session =
        build_client(io.get_executor(), folder() / "account",
                     kiv::matrix::util::Url::parse("https://127.0.0.1:9/"), "passphrase", nullptr);
    session.client->restore({"@anna:localhost", "ANNADEV", "token", std::nullopt});
    attach_encryption(session);
    const json encryption = state("m.room.encryption", "", {{"algorithm", "m.megolm.v1.aes-sha2"}});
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
    json keys = json::array();
    for (const char* room : {"!direct:localhost", "!group:localhost", "!server:localhost"}) {
      keys.push_back({{"algorithm", "m.megolm.v1.aes-sha2"},
                      {"room_id", room},
                      {"sender_key", kSenderKey},
                      {"session_id", kSessionId},
                      {"session_key", kSessionKey},
                      {"sender_claimed_keys", {{"ed25519", "BOBed25519"}}}});
    }
    session.e2ee->machine().import_room_keys(keys);
    session.since_token = "s1";
  }
  ~Fixture() { fs::remove_all(folder()); }
  asio::io_context io;
  WorkerSession session;
};

void one_pass(Fixture& f, const json& answer) {
  WorkerSession& session = f.session;
  kiv::matrix::client::SyncResult result;
  try {
    result = session.client->process_sync(answer);
  } catch (const kiv::matrix::client::ClientError&) {
    return;
  }
  SyncDelta delta;
  digest_account_data(session, result, delta);
  store_received_introductions(session, result);
  event_pass(session, result, delta);
  incoming_pass(session, result, delta);
  activity_pass(result, delta);
  json rooms;
  asio::co_spawn(
      f.io, [&]() -> asio::awaitable<void> { rooms = co_await room_entries(session); },
      [](const std::exception_ptr& failure) {
        if (failure) std::rethrow_exception(failure);
      });
  f.io.restart();
  f.io.run();
  if (rooms.is_array()) add_categories(session, rooms, delta.incoming);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::unique_ptr<Fixture> fixture;
  static int inputs = 0;
  static const bool cleaned = [] {
    std::atexit([] { fixture.reset(); });
    return true;
  }();
  (void)cleaned;
  if (!fixture || ++inputs % kInputsPerStore == 0) {
    fixture.reset();
    fixture = std::make_unique<Fixture>();
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto answer = kiv::json_util::try_parse_json(text);
  if (!answer) return 0;
  try {
    one_pass(*fixture, *answer);
  } catch (const std::exception&) {
    // The request loop answers any failure of an operation as its code.
  }
  return 0;
}
