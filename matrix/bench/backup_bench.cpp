// Server-side key backup of 10,000 room keys: keys per second encrypted into
// upload batches, keys per second opened and imported, and a restore on a new
// device from the homeserver double, end to end.
#include <chrono>
#include <cstdio>
#include <filesystem>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "client/client.hpp"
#include "crypto/machine.hpp"
#include "e2ee/encryption.hpp"
#include "kiv_testserver/homeserver.hpp"
#include "store/store.hpp"
#include "test_dir.hpp"

using namespace kiv::matrix;
using crypto::Json;

namespace {

constexpr int kKeys = 10000;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Runs one coroutine to its end on the calling thread and returns its result, or throws what it
// threw. run() returns once the context has no work left, which also leaves it stopped; without
// restart() the next run() would return at once and get() would wait forever.
template <class T>
T run(asio::io_context& ctx, asio::awaitable<T> task) {
  auto f = asio::co_spawn(ctx, std::move(task), asio::use_future);
  ctx.restart();
  ctx.run();
  return f.get();
}

// Lowers the key derivation to one pass over 8 MiB, so that opening the stores does not dominate
// the run.
store::StoreOptions fast() {
  store::StoreOptions o;
  o.kdf = {.ops = 1, .mem_bytes = 8 << 20};
  return o;
}

}  // namespace

int main() {
  testing::TempDir dir;
  auto key = crypto::BackupKey::generate();
  auto store = store::Store::open(dir / "a.sqlite3", "pass", fast());
  crypto::Machine a(store, "@alice:localhost", "ALICEDEV");
  Json list = Json::array();
  // Each key is a Megolm session of its own, exported from index 0. i % 50 spreads the 10,000 over
  // 50 rooms, 200 to a room.
  for (int i = 0; i < kKeys; ++i) {
    auto out = crypto::GroupOutbound::create();
    auto in = crypto::GroupInbound::from_session_key(out.session_key());
    list.push_back(
        {{"algorithm", crypto::kMegolmAlgorithm},
         {"room_id", "!room" + std::to_string(i % 50) + ":localhost"},
         {"session_id", in.id()},
         {"sender_key", "c2VuZGVyIGtleSBvZiB0aGUgYmVuY2ggZGV2aWNlIGFhYQ"},
         {"sender_claimed_keys", {{"ed25519", "ZWQyNTUxOSBrZXkgb2YgdGhlIGJlbmNoIGRldmljZQ"}}},
         {"session_key", in.export_at(0)}});
  }
  // Imported before the clock starts, so building and storing the keys is not part of the backup
  // figure.
  a.import_room_keys(list);
  a.enable_backup({"1", key.public_key()}, true);

  auto t = std::chrono::steady_clock::now();
  // One room's sessions may be spread over several batches, so they are merged session by session;
  // assigning a whole room would drop those of earlier batches. The result feeds both restores
  // below.
  Json rooms = Json::object();
  std::size_t batches = 0;
  while (auto r = a.backup_request()) {
    for (auto& [room, v] : r->body["rooms"].items())
      for (auto& [sid, data] : v["sessions"].items()) rooms[room]["sessions"][sid] = data;
    // Stands in for the server's answer, so the machine can move on to the next batch. The loop
    // ends when it has no request left.
    a.mark_sent(r->id, Json::object());
    ++batches;
  }
  double up = seconds_since(t);
  std::printf("backup: %d keys in %zu batches, %.2f s, %.0f keys/s\n", kKeys, batches, up,
              kKeys / up);

  auto store_b = store::Store::open(dir / "b.sqlite3", "pass", fast());
  crypto::Machine b(store_b, "@alice:localhost", "ALICE2");
  t = std::chrono::steady_clock::now();
  auto imported = b.import_backup({{"rooms", rooms}}, key);
  double down = seconds_since(t);
  std::printf("restore (machine): %zu of %zu keys, %.2f s, %.0f keys/s\n", imported.imported,
              imported.total, down, kKeys / down);

  // End to end: the keys on the double, a new device downloads and imports them.
  kiv::testserver::Homeserver server;
  server.start();
  server.control("POST", "users", {{"username", "alice"}, {"password", "pw"}});
  asio::io_context ctx;
  http::ClientOptions ho;
  ho.extra_ca_file = server.ca_file();
  auto http = std::make_shared<http::Client>(ctx.get_executor(), ho);
  // Each name gets a directory and a login of its own, which makes it a separate device of the
  // same user; the HTTP client is shared.
  auto open = [&](const std::string& name) {
    std::filesystem::create_directories(dir / name);
    client::ClientOptions o;
    o.kdf = fast().kdf;
    auto c = std::make_unique<client::Client>(util::Url::parse(server.base_url() + "/"), http,
                                              dir / name, "pass", o);
    run(ctx, c->login(client::LoginRequest::password_for_user("alice", "pw")));
    return c;
  };
  auto first = open("first");
  client::Client::Call create;
  create.method = "POST";
  create.path = {"_matrix", "client", "v3", "room_keys", "version"};
  create.body = Json{{"algorithm", crypto::kBackupAlgorithm},
                     {"auth_data", {{"public_key", key.public_key()}}}};
  // The server chooses the version, and both the upload and the second device's backup have to
  // name it.
  std::string version = run(ctx, first->call(create))["version"];
  client::Client::Call put;
  put.method = "PUT";
  put.path = {"_matrix", "client", "v3", "room_keys", "keys"};
  put.query = {{"version", version}};
  put.body = Json{{"rooms", rooms}};
  // The 10,000 keys go up in a single request, which gets a longer limit for that reason.
  put.timeout = std::chrono::seconds(60);
  run(ctx, first->call(put));

  auto second = open("second");
  // Started after the login, so the figure covers setting up the encryption, the download and the
  // import. The server is stopped once the time has been taken.
  t = std::chrono::steady_clock::now();
  crypto::Encryption e2ee(*second);
  e2ee.machine().enable_backup({version, key.public_key()}, false);
  auto restored = run(ctx, e2ee.restore_backup(key));
  double end_to_end = seconds_since(t);
  server.stop();
  std::printf("restore on a new device against the double: %zu keys in %.2f s (goal 5 s)\n",
              restored.imported, end_to_end);
  std::printf("backup %.0f keys/s, restore %.0f keys/s (goal 5000/s each way)\n", kKeys / up,
              kKeys / down);
  return 0;
}
