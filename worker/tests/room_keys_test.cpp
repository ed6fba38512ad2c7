// Room keys between real clients against the homeserver double: a missed key
// asked of and forwarded by the own confirmed device (and refused to an
// unconfirmed one), an own device that gets keys only once confirmed, a key
// the matrix-js-sdk peer withholds, the peer's own key backup read with its
// recovery key, a restore from the backup that failed during recovery, a
// share to 150 devices whose second batch fails, restarts that keep the
// outbound session and the fallback key, and a worker killed during a pass.
#include "account_security_fixture.hpp"
#include "peer_cli.hpp"
#include "worker_test_support.hpp"

#include "crypto/machine.hpp"
#include "http/client.hpp"
#include "store/store.hpp"
#include "util/base64.hpp"
#include "util/url.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

namespace {

using namespace kiv::security_test;
using kiv::worker::testing::encrypted_state;
using kiv::worker::testing::make_room;
using kiv::worker::testing::Peer;
using kiv::worker::testing::peer_available;

using Device = std::function<json(json)>;

// Client-server calls to the double with other users' tokens, over one
// connection.
class DirectCalls {
 public:
  explicit DirectCalls(WorkerHarness& harness)
      : harness_(harness), http_(io_.get_executor(), options(harness)) {}

  // The answer's status and JSON body (null when it has none).
  std::pair<long, json> call(const std::string& token, const std::string& method,
                             const std::string& path, const json& body = nullptr) {
    kiv::matrix::http::Request request;
    request.method = method;
    request.url = harness_.server().base_url() + path;
    request.headers.emplace_back("Authorization", "Bearer " + token);
    if (!body.is_null()) {
      request.headers.emplace_back("Content-Type", "application/json");
      request.body = body.dump();
    }
    std::pair<long, json> out{-1, nullptr};
    asio::co_spawn(io_, http_.send(std::move(request)),
                   [&](std::exception_ptr e, kiv::matrix::http::Response r) {
                     if (!e) out = {r.status, json::parse(r.body, nullptr, false)};
                   });
    io_.restart();
    io_.run();
    return out;
  }

 private:
  static kiv::matrix::http::ClientOptions options(WorkerHarness& harness) {
    kiv::matrix::http::ClientOptions o;
    o.extra_ca_file = harness.server().ca_file();
    return o;
  }
  WorkerHarness& harness_;
  asio::io_context io_;
  kiv::matrix::http::Client http_;
};

// A device of another user: a real crypto machine with its keys on the
// double, reading through the client-server API.
class Reader {
 public:
  Reader(WorkerHarness& harness, DirectCalls& direct, const std::string& name)
      : harness_(harness),
        direct_(direct),
        user_("@" + name + ":localhost"),
        store_(kiv::matrix::store::Store::open(harness.data_dir() / (name + ".sqlite3"), "pass",
                                               fast())) {
    const json first =
        harness.control("POST", "users", {{"username", name}, {"password", "pw-" + name}});
    device_ = first["device_id"];
    token_ = first["access_token"];
    machine_ = std::make_unique<kiv::matrix::crypto::Machine>(store_, user_, device_);
    for (auto& out : machine_->outgoing_requests()) {
      if (out.kind != kiv::matrix::crypto::OutgoingRequest::Kind::keys_upload) {
        machine_->mark_failed(out.id);
        continue;
      }
      const auto [status, answer] =
          direct_.call(token_, "POST", "/_matrix/client/v3/keys/upload", out.body);
      EXPECT_EQ(status, 200) << answer;
      machine_->mark_sent(out.id, answer);
    }
  }
  const std::string& user() const { return user_; }
  const std::string& device() const { return device_; }

  // An encrypted message from this device into the room on the double, its
  // key first sent to every device of `others`; the event id.
  std::string send(const std::string& room, const std::vector<std::string>& others,
                   const std::string& body) {
    std::vector<std::string> users = others;
    users.push_back(user_);
    send(machine_->keys_query_for(users));
    if (auto claim = machine_->missing_sessions_request(users)) send(std::move(*claim));
    for (auto& r : machine_->share_room_key(room, users, {})) send(std::move(r));
    const json content = machine_->encrypt_room_event(room, "m.room.message",
                                                      {{"msgtype", "m.text"}, {"body", body}});
    return harness_
        .control(
            "POST", "rooms/" + room + "/events",
            {{"sender", user_}, {"type", "m.room.encrypted"}, {"content", content}})["event_id"]
        .get<std::string>();
  }

  // The event as the double keeps it, with its clear content when it
  // decrypts after this device's to-device messages came in (null if not).
  std::pair<json, json> read(const std::string& room, const std::string& event_id) {
    const std::string path =
        "/_matrix/client/v3/sync?timeout=0" + (since_.empty() ? "" : "&since=" + since_);
    const auto [status, answer] = direct_.call(token_, "GET", path);
    EXPECT_EQ(status, 200) << answer;
    if (!answer.is_object()) return {nullptr, json::object()};
    since_ = answer.value("next_batch", since_);
    const json events =
        answer.contains("to_device") ? answer["to_device"]["events"] : json::array();
    machine_->receive_sync_changes(events, {}, {}, {}, std::nullopt);
    json event;
    const json stored = harness_.control("GET", "rooms/" + room);
    for (const auto& e : stored["events"]) {
      if (e["event_id"] == event_id) event = e;
    }
    if (!event.is_object()) return {event, nullptr};
    auto read = machine_->try_decrypt_room_event(room, event);
    return {event, read ? read->event["content"] : json::object()};
  }

 private:
  void send(kiv::matrix::crypto::OutgoingRequest r) {
    std::string path;
    for (const auto& segment : r.path) {
      path += "/" + kiv::matrix::util::percent_encode_path_segment(segment);
    }
    const auto [status, answer] = direct_.call(token_, r.method, path, r.body);
    EXPECT_EQ(status, 200) << path << " " << answer;
    machine_->mark_sent(r.id, answer);
  }
  static kiv::matrix::store::StoreOptions fast() {
    kiv::matrix::store::StoreOptions o;
    o.kdf = {.ops = 1, .mem_bytes = 8 << 20};
    return o;
  }
  WorkerHarness& harness_;
  DirectCalls& direct_;
  std::string user_, device_, token_, since_;
  kiv::matrix::store::Store store_;
  std::unique_ptr<kiv::matrix::crypto::Machine> machine_;
};

// The Megolm ratchet index a message was encrypted at: the varint after the
// version byte and the index tag of its ciphertext.
std::uint64_t megolm_index(const json& event) {
  const auto raw =
      kiv::matrix::util::base64_decode(event["content"]["ciphertext"].get<std::string>());
  std::uint64_t index = 0;
  EXPECT_GE(raw.size(), 3u);
  EXPECT_EQ(raw[1], 0x08);
  for (std::size_t i = 2, shift = 0; i < raw.size() && shift < 64; ++i, shift += 7) {
    index |= std::uint64_t(raw[i] & 0x7f) << shift;
    if (!(raw[i] & 0x80)) break;
  }
  return index;
}

class RoomKeys : public AccountSecurity {
 protected:
  static json history(const Device& device, const std::string& room) {
    return run(device, {{"op", "history"}, {"room", room}});
  }
  // One sync; its snapshot.
  static json sync(const Device& device) {
    const json answer = run(device, {{"op", "sync"}});
    EXPECT_FALSE(answer.contains("error")) << answer;
    return answer;
  }
  // The bodies of a history page, oldest first.
  static std::vector<std::string> bodies(const json& page) {
    std::vector<std::string> out;
    for (const auto& e : page["events"]) {
      if (e.contains("body")) out.insert(out.begin(), e["body"].get<std::string>());
    }
    return out;
  }
  // The undecryptable entries of a page as id -> {reason, code}.
  static std::map<std::string, json> unreadable(const json& page) {
    std::map<std::string, json> out;
    for (const auto& e : page["undecryptable"]) {
      out[e["id"].get<std::string>()] = {e["reason"], e["code"]};
    }
    return out;
  }
  // Syncs the devices in turn until `done` holds, a bounded number of
  // rounds; `seen` gets each snapshot with the index of its device.
  static bool rounds(const std::vector<Device>& devices, const std::function<bool()>& done,
                     const std::function<void(std::size_t, const json&)>& seen = nullptr) {
    for (int i = 0; i < 25; ++i) {
      for (std::size_t d = 0; d < devices.size(); ++d) {
        const json snapshot = sync(devices[d]);
        if (seen) seen(d, snapshot);
      }
      if (done()) return true;
    }
    return false;
  }
  std::string send(const Device& device, const std::string& room, const std::string& body) {
    const json id = run(
        device,
        {{"op", "send"}, {"room", room}, {"body", body}, {"txn", "kiv-" + std::to_string(++txn_)}});
    EXPECT_TRUE(id.is_string()) << id;
    return id.is_string() ? id.get<std::string>() : std::string();
  }
  // The to-device messages of `type` the double took, as sent.
  std::vector<json> to_device_bodies(const std::string& type) {
    std::vector<json> out;
    for (const auto& r : harness.requests_seen("/sendToDevice/" + type + "/")) {
      if (r["method"] == "PUT") out.push_back(json::parse(r["body"].get<std::string>()));
    }
    return out;
  }

  // The to-device m.room.encrypted messages the first device sent to `device`.
  int encrypted_to(const std::string& user, const std::string& device) {
    int n = 0;
    for (const auto& body : to_device_bodies("m\\.room\\.encrypted")) {
      const json messages = body.value("messages", json::object());
      n += messages.contains(user) && messages[user].contains(device);
    }
    return n;
  }
  // The harness's worker stopped and started again on its account.
  void restart_a() {
    harness.start_worker();
    const json restored =
        run(a(), {{"op", "restore"}, {"directory", (harness.data_dir() / "a").string()}});
    ASSERT_EQ(restored.value("user", ""), kAnna) << restored;
  }
  std::set<std::string> own_devices() {
    std::set<std::string> out;
    const json user = server_user();
    for (const auto& [id, d] : user["devices"].items()) out.insert(id);
    return out;
  }

  int txn_ = 0;
};

TEST_F(RoomKeys, AnUnconfirmedOwnDeviceGetsNoRoomKeyAndTheNextOneOnceConfirmed) {
  ASSERT_EQ(enable_a(), nullptr);
  const std::string room = make_room(harness, kAnna,
                                     {{"creation_content", {{"type", "app.kiv.group"}}},
                                      {"name", "Своё"},
                                      {"initial_state", encrypted_state()}},
                                     {});
  sync(a());
  const std::set<std::string> before = own_devices();
  OtherWorker b_worker(harness, "b");
  const auto b = on(b_worker);
  const std::string code_b = login(b, "b")["code"].get<std::string>();
  std::string b_device;
  for (const auto& d : own_devices()) {
    if (!before.count(d)) b_device = d;
  }
  ASSERT_FALSE(b_device.empty());
  sync(b);
  ASSERT_TRUE(server_user()["devices"][b_device]["keys"].is_object());
  sync(a());  // the first device learns of b from the device-list change

  const std::string first = send(a(), room, "до подтверждения");
  EXPECT_EQ(encrypted_to(kAnna, b_device), 0);
  json page;
  ASSERT_TRUE(rounds({b}, [&] {
    page = history(b, room);
    return unreadable(page).count(first) && unreadable(page)[first][0] == "withheld";
  })) << page.dump();
  EXPECT_EQ(unreadable(page)[first], json({"withheld", "m.unverified"}));

  ASSERT_EQ(run(a(), {{"op", "confirmOwnDevice"}, {"code", code_b}}), nullptr);
  const std::string second = send(a(), room, "после подтверждения");
  EXPECT_GE(encrypted_to(kAnna, b_device), 1);
  ASSERT_TRUE(rounds({b}, [&] {
    page = history(b, room);
    return !unreadable(page).count(second);
  })) << page.dump();
  const std::vector<std::string> read = bodies(page);
  EXPECT_NE(std::find(read.begin(), read.end(), "после подтверждения"), read.end()) << page.dump();
}

TEST_F(RoomKeys, RestartsKeepTheOutboundSessionAndUploadNoNewFallbackKey) {
  DirectCalls direct(harness);
  Reader bob(harness, direct, "bob");
  const std::string room = make_room(harness, kAnna,
                                     {{"creation_content", {{"type", "app.kiv.group"}}},
                                      {"name", "Перезапуски"},
                                      {"initial_state", encrypted_state()}},
                                     {bob.user()});
  sync(a());
  const std::string first = send(a(), room, "до перезапусков");
  const auto [first_event, first_read] = bob.read(room, first);
  ASSERT_EQ(first_read.value("body", ""), "до перезапусков") << first_event;
  const std::string session = first_event["content"]["session_id"];
  const int keys_to_bob = encrypted_to(bob.user(), bob.device());
  // Anna's key uploads that carried a fallback key.
  const auto fallback_uploads = [&] {
    int n = 0;
    for (const auto& r : harness.requests_seen("/keys/upload$")) {
      n += r["user_id"] == kAnna &&
           json::parse(r["body"].get<std::string>()).contains("fallback_keys");
    }
    return n;
  };
  const int fallback_before = fallback_uploads();
  EXPECT_EQ(fallback_before, 1);
  std::string a_device;
  json fallback_keys;
  const json user = server_user();
  for (const auto& [id, d] : user["devices"].items()) {
    if (d["keys"].is_null()) continue;  // the account's first device, never used
    a_device = id;
    fallback_keys = d["fallback_keys"];
  }
  ASSERT_EQ(fallback_keys.size(), 1u);

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    restart_a();
    sync(a());
  }
  EXPECT_EQ(fallback_uploads(), fallback_before);
  EXPECT_EQ(server_user()["devices"][a_device]["fallback_keys"], fallback_keys);

  // The message after the restarts: the same session at the next index, no
  // new key for bob, and bob reads both.
  const std::string second = send(a(), room, "после перезапусков");
  const auto [second_event, second_read] = bob.read(room, second);
  EXPECT_EQ(second_event["content"]["session_id"], session);
  EXPECT_EQ(megolm_index(second_event), megolm_index(first_event) + 1);
  EXPECT_EQ(encrypted_to(bob.user(), bob.device()), keys_to_bob);
  EXPECT_EQ(second_read.value("body", ""), "после перезапусков") << second_event;
  EXPECT_EQ(bob.read(room, first).second.value("body", ""), "до перезапусков");
}

TEST_F(RoomKeys, AMissedKeyComesFromTheOwnConfirmedDeviceAndIsRefusedToAnUnconfirmedOne) {
  ASSERT_EQ(enable_a(), nullptr);
  const std::string room = make_room(harness, kAnna,
                                     {{"creation_content", {{"type", "app.kiv.group"}}},
                                      {"name", "Заметки"},
                                      {"initial_state", encrypted_state()}},
                                     {});
  sync(a());
  const std::string first = send(a(), room, "до второго устройства");
  const std::string second = send(a(), room, "и ещё одно");

  // Two later devices of the account: b approved by the first, c never.
  OtherWorker b_worker(harness, "b");
  OtherWorker c_worker(harness, "c");
  const auto b = on(b_worker);
  const auto c = on(c_worker);
  const std::string code_b = login(b, "b")["code"].get<std::string>();
  ASSERT_EQ(run(a(), {{"op", "confirmOwnDevice"}, {"code", code_b}}), nullptr);
  // The first device learns of c from the same sync that brings c's request.
  login(c, "c");

  // Neither had the key: both messages are missing, not withheld.
  sync(b);
  sync(c);
  const std::map<std::string, json> missing = {{first, {"missing", nullptr}},
                                               {second, {"missing", nullptr}}};
  EXPECT_EQ(unreadable(history(b, room)), missing);
  EXPECT_EQ(bodies(history(b, room)), std::vector<std::string>{});
  EXPECT_EQ(unreadable(history(c, room)), missing);

  // The previews each device's snapshots gave the room.
  std::vector<json> previews_b, previews_c;
  json page_b, page_c;
  const bool settled = rounds(
      {b, c, a(), b, c},
      [&] {
        page_b = history(b, room);
        page_c = history(c, room);
        return page_b["undecryptable"].empty() && page_c["undecryptable"].size() == 2 &&
               page_c["undecryptable"][0]["reason"] == "withheld";
      },
      [&](std::size_t device, const json& snapshot) {
        const json preview = snapshot["previews"].value(room, json());
        if (preview.is_null() || device == 2) return;  // 2: the first device
        (device == 0 || device == 3 ? previews_b : previews_c).push_back(preview);
      });
  ASSERT_TRUE(settled) << page_b.dump() << "\n" << page_c.dump();
  EXPECT_EQ(bodies(page_b), (std::vector<std::string>{"до второго устройства", "и ещё одно"}));
  EXPECT_EQ(bodies(page_c), std::vector<std::string>{});
  const std::map<std::string, json> withheld = {{first, {"withheld", "m.unverified"}},
                                                {second, {"withheld", "m.unverified"}}};
  EXPECT_EQ(unreadable(page_c), withheld);
  // The sync that brought the key gave the chat list its preview once.
  ASSERT_EQ(previews_b.size(), 1u);
  EXPECT_EQ(previews_b[0]["id"], second);
  EXPECT_EQ(previews_b[0]["text"], "и ещё одно");
  EXPECT_EQ(previews_c, std::vector<json>{});
  sync(b);  // the cancellation goes out before the next request

  // What went over the wire: requests from b and c to every own device, the
  // refusal to c alone, and b's cancellation once the key had arrived.
  // Each asked once, however often it failed to decrypt (syncs, pages).
  std::map<std::string, int> asking;
  std::set<std::string> cancelling;
  for (const auto& body : to_device_bodies("m.room_key_request")) {
    for (const auto& [device, content] : body["messages"][kAnna].items()) {
      EXPECT_EQ(device, "*");
      const std::string who = content["requesting_device_id"].get<std::string>();
      if (content["action"] == "request") {
        EXPECT_EQ(content["body"]["room_id"], room);
        EXPECT_EQ(content["body"]["algorithm"], "m.megolm.v1.aes-sha2");
        ++asking[who];
      } else {
        EXPECT_EQ(content["action"], "request_cancellation");
        cancelling.insert(who);
      }
    }
  }
  EXPECT_EQ(asking.size(), 2u);
  for (const auto& [who, times] : asking) EXPECT_EQ(times, 1) << who;
  EXPECT_EQ(cancelling.size(), 1u);
  std::set<std::string> refused;
  for (const auto& body : to_device_bodies("m.room_key.withheld")) {
    for (const auto& [device, content] : body["messages"][kAnna].items()) {
      EXPECT_EQ(content["code"], "m.unverified");
      refused.insert(device);
    }
  }
  EXPECT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused.count(*cancelling.begin()), 0u) << "the approved device was refused";
  EXPECT_EQ(asking.count(*cancelling.begin()), 1u);
}

TEST_F(RoomKeys, AKeyThePeerWithholdsShowsAsWithheldAndOnlyItsSenderCanSaySo) {
  if (!peer_available()) {
    GTEST_SKIP() << "testing/peer/node_modules is missing (run scripts/setup)";
  }
  for (const char* user : {"bob", "carol"}) {
    harness.control("POST", "users", {{"username", user}, {"password", std::string("pw-") + user}});
  }
  Peer bob(harness);
  bob.call({{"op", "login"}, {"username", "bob"}, {"password", "pw-bob"}});
  const json bob_device = bob.call({{"op", "device"}});
  const std::string room = bob.call({{"op", "createRoom"},
                                     {"options",
                                      {{"invite", {kAnna}},
                                       {"is_direct", true},
                                       {"initial_state", encrypted_state()}}}})["room_id"]
                               .get<std::string>();
  harness.control("POST", "rooms/" + room + "/membership",
                  {{"user_id", kAnna}, {"membership", "join"}});
  sync(a());
  bob.call({{"op", "waitEncrypted"}, {"room", room}});
  const json text = {{"msgtype", "m.text"}, {"body", "это ты прочтёшь"}};
  bob.call({{"op", "send"}, {"room", room}, {"content", text}});

  // Bob's client now gives keys to verified devices only: anna's is not.
  bob.call({{"op", "blacklistUnverified"}, {"value", true}});
  const std::string refused =
      bob.call({{"op", "send"},
                {"room", room},
                {"content", {{"msgtype", "m.text"}, {"body", "а это нет"}}}})["event_id"]
          .get<std::string>();
  // A message whose key nobody sent, and a notice about it from a stranger.
  const json forged_content = {{"algorithm", "m.megolm.v1.aes-sha2"},
                               {"ciphertext", "AwgAEnAKd3Jvbmc"},
                               {"device_id", bob_device["device_id"]},
                               {"sender_key", bob_device["curve25519"]},
                               {"session_id", "c2Vzc2lvbi1ub2JvZHktc2VudA"}};
  const std::string forged = harness
                                 .control("POST", "rooms/" + room + "/events",
                                          {{"sender", "@bob:localhost"},
                                           {"type", "m.room.encrypted"},
                                           {"content", forged_content}})["event_id"]
                                 .get<std::string>();
  Peer carol(harness);
  carol.call({{"op", "login"}, {"username", "carol"}, {"password", "pw-carol"}});
  carol.call({{"op", "sendToDevice"},
              {"type", "m.room_key.withheld"},
              {"messages",
               {{kAnna,
                 {{"*",
                   {{"algorithm", "m.megolm.v1.aes-sha2"},
                    {"room_id", room},
                    {"session_id", forged_content["session_id"]},
                    {"sender_key", bob_device["curve25519"]},
                    {"code", "m.blacklisted"},
                    {"reason", "forged"}}}}}}}});

  // Carol's notice is on the server already: the first sync brings it.
  json page;
  const bool settled = rounds({a()}, [&] {
    page = history(a(), room);
    return unreadable(page).count(refused) && unreadable(page)[refused][0] == "withheld" &&
           unreadable(page).count(forged);
  });
  ASSERT_TRUE(settled) << page.dump();
  EXPECT_EQ(bodies(page), std::vector<std::string>{"это ты прочтёшь"});
  const std::map<std::string, json> expected = {{refused, {"withheld", "m.unverified"}},
                                                {forged, {"missing", nullptr}}};
  EXPECT_EQ(unreadable(page), expected);
  for (const auto& e : page["undecryptable"]) {
    EXPECT_EQ(e["sender"], "@bob:localhost");
    EXPECT_TRUE(e["timestamp"].is_number_unsigned()) << e;
  }
}

TEST_F(RoomKeys, AKeyBackupThePeerMadeOpensWithItsRecoveryKey) {
  if (!peer_available()) {
    GTEST_SKIP() << "testing/peer/node_modules is missing (run scripts/setup)";
  }
  // Anna's first client is the matrix-js-sdk one: it sets up recovery and
  // writes three messages before this device exists.
  Peer first(harness);
  first.call({{"op", "login"}, {"username", "anna"}, {"password", kPassword}});
  const std::string recovery_key =
      first.call({{"op", "setUpRecovery"}, {"password", kPassword}})["recoveryKey"]
          .get<std::string>();
  const std::string room =
      first
          .call({{"op", "createRoom"},
                 {"options", {{"initial_state", encrypted_state()}}}})["room_id"]
          .get<std::string>();
  first.call({{"op", "waitEncrypted"}, {"room", room}});
  const std::vector<std::string> written = {"раз", "два", "три"};
  std::vector<std::string> ids;
  for (const auto& body : written) {
    ids.push_back(first
                      .call({{"op", "send"},
                             {"room", room},
                             {"content", {{"msgtype", "m.text"}, {"body", body}}}})["event_id"]
                      .get<std::string>());
  }
  // The peer uploads its keys after a short random pause.
  bool backed_up = false;
  for (int i = 0; i < 300 && !backed_up; ++i) {
    backed_up = first.call({{"op", "backedUpSessions"}}).get<int>() >= 1;
    if (!backed_up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(backed_up);

  OtherWorker b_worker(harness, "b");
  const auto b = on(b_worker);
  login(b, "b");
  sync(b);
  EXPECT_EQ(unreadable(history(b, room)).size(), 3u);
  ASSERT_EQ(run(b, {{"op", "recoverAccount"}, {"key", recovery_key}}), nullptr);
  EXPECT_EQ(status(b)["confirmed"], true);
  // No sync in between: the keys came from the backup, not from the other device.
  const json page = history(b, room);
  EXPECT_EQ(bodies(page), written);
  EXPECT_EQ(page["undecryptable"], json::array());
  EXPECT_EQ(b_worker.process().stderr_text().find(recovery_key.substr(0, 14)), std::string::npos);
}

TEST_F(RoomKeys, ARestoreThatFailedDuringRecoveryComesOnTheNextPass) {
  ASSERT_EQ(enable_a(), nullptr);
  const json recovery_key = run(a(), {{"op", "createRecoveryKey"}});
  ASSERT_TRUE(recovery_key.is_string()) << recovery_key;
  const std::string room = make_room(harness, kAnna,
                                     {{"creation_content", {{"type", "app.kiv.group"}}},
                                      {"name", "Из копии"},
                                      {"initial_state", encrypted_state()}},
                                     {});
  sync(a());
  const std::string sent = send(a(), room, "сохранено в копии");
  sync(a());  // the pass backs the key up
  bool backed_up = false;
  for (const auto& r : harness.requests_seen("/room_keys/keys$")) {
    backed_up = backed_up || (r["method"] == "PUT" && r["status"] == 200);
  }
  ASSERT_TRUE(backed_up);

  OtherWorker b_worker(harness, "b");
  const auto b = on(b_worker);
  login(b, "b");
  sync(b);
  harness.control(
      "POST", "faults",
      {{"path", "/room_keys/version$"}, {"method", "GET"}, {"status", 502}, {"count", 1}});
  // Recovered all the same; the room keys are not there yet.
  ASSERT_EQ(run(b, {{"op", "recoverAccount"}, {"key", recovery_key}}), nullptr);
  EXPECT_EQ(status(b)["confirmed"], true);
  EXPECT_EQ(unreadable(history(b, room)).count(sent), 1u);
  // The next pass restores them.
  sync(b);
  const json page = history(b, room);
  EXPECT_EQ(bodies(page), std::vector<std::string>{"сохранено в копии"});
  EXPECT_EQ(page["undecryptable"], json::array());
}

TEST_F(RoomKeys, AWorkerKilledDuringASyncPassDecryptsTheRedeliveredPreKeyMessageAfterARestart) {
  DirectCalls direct(harness);
  Reader bob(harness, direct, "bob");
  const std::string room = make_room(harness, kAnna,
                                     {{"creation_content", {{"type", "app.kiv.group"}}},
                                      {"name", "Сбой"},
                                      {"initial_state", encrypted_state()}},
                                     {bob.user()});
  sync(a());
  const std::string sent = bob.send(room, {kAnna}, "после сбоя");
  // Bob's first message to anna's device: a pre-key message.
  const std::vector<json> keys = to_device_bodies("m\\.room\\.encrypted");
  ASSERT_EQ(keys.size(), 1u);
  for (const auto& [device, content] : keys[0]["messages"][kAnna].items()) {
    EXPECT_EQ(content["ciphertext"].begin().value()["type"], 0) << device;
  }

  // The pass that would bring it is held back at the double, and the worker
  // is killed while it waits.
  harness.control("POST", "faults",
                  {{"path", "/sync$"}, {"method", "GET"}, {"status", 0}, {"delay_ms", 5000}});
  ASSERT_TRUE(harness.worker().write(R"({"id":"cut","op":"sync"})"
                                     "\n"));
  bool arrived = false;
  for (int i = 0; i < 400 && !arrived; ++i) {
    arrived = harness.control("GET", "faults")["faults"].empty();
    if (!arrived) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(arrived);
  restart_a();

  // The double hands the message out again, and it opens.
  json page;
  ASSERT_TRUE(rounds({a()}, [&] {
    page = history(a(), room);
    return page["undecryptable"].empty() && !bodies(page).empty();
  })) << page.dump();
  EXPECT_EQ(bodies(page), std::vector<std::string>{"после сбоя"});
}

TEST_F(RoomKeys, AFailedSecondBatchOfAHundredAndFiftyDevicesReachesThemAllOnTheNextSend) {
  // Bob and carol have 75 devices each (a partner may have at most 100), each
  // a real crypto machine with its keys on the double.
  struct Reader {
    std::string user, device, token;
  };
  std::vector<Reader> readers;
  for (const std::string name : {"bob", "carol"}) {
    const std::string user = "@" + name + ":localhost";
    const json first =
        harness.control("POST", "users", {{"username", name}, {"password", "pw-" + name}});
    readers.push_back({user, first["device_id"], first["access_token"]});
    for (int i = 1; i < 75; ++i) {
      const json d = harness.control("POST", "users/" + user + "/devices",
                                     {{"device_id", name + std::to_string(i)}});
      readers.push_back({user, d["device_id"], d["access_token"]});
    }
  }
  DirectCalls direct(harness);
  kiv::matrix::store::StoreOptions fast;
  fast.kdf = {.ops = 1, .mem_bytes = 8 << 20};
  auto store =
      kiv::matrix::store::Store::open(harness.data_dir() / "readers.sqlite3", "pass", fast);
  for (const auto& r : readers) {
    kiv::matrix::crypto::Machine machine(store, r.user, r.device);
    for (auto& out : machine.outgoing_requests()) {
      if (out.kind != kiv::matrix::crypto::OutgoingRequest::Kind::keys_upload) continue;
      const auto [status, answer] =
          direct.call(r.token, "POST", "/_matrix/client/v3/keys/upload", out.body);
      ASSERT_EQ(status, 200) << answer;
      machine.mark_sent(out.id, answer);
    }
  }
  const std::string room = make_room(harness, kAnna,
                                     {{"creation_content", {{"type", "app.kiv.group"}}},
                                      {"name", "Все устройства"},
                                      {"initial_state", encrypted_state()}},
                                     {"@bob:localhost", "@carol:localhost"});
  sync(a());

  // The key goes out in batches of 100 devices: the first passes, the second fails.
  const std::string batch_path = "/sendToDevice/m\\.room\\.encrypted/";
  harness.control("POST", "faults", {{"path", batch_path}, {"method", "PUT"}, {"status", 0}});
  harness.control("POST", "faults", {{"path", batch_path}, {"method", "PUT"}, {"status", 500}});
  const json failed =
      run(a(), {{"op", "send"}, {"room", room}, {"body", "не дошло"}, {"txn", "kiv-1"}});
  EXPECT_TRUE(failed.contains("error")) << failed;
  EXPECT_EQ(harness.requests_seen("/sendToDevice/m\\.room\\.encrypted/").size(), 2u);
  const std::string sent = send(a(), room, "теперь всем");
  ASSERT_FALSE(sent.empty());

  // Every device was given the key exactly once, and reads the message.
  std::map<std::string, int> queued;
  for (const std::string user : {"@bob:localhost", "@carol:localhost"}) {
    const json state = harness.control("GET", "users/" + user);
    for (const auto& [id, d] : state["devices"].items()) {
      queued[user + " " + d["keys"]["device_id"].get<std::string>()] =
          d["to_device_queued"].get<int>();
    }
  }
  json event;
  const json stored = harness.control("GET", "rooms/" + room);
  for (const auto& e : stored["events"]) {
    if (e["event_id"] == sent) event = e;
  }
  ASSERT_TRUE(event.is_object());
  int read_by = 0;
  for (const auto& r : readers) {
    EXPECT_EQ(queued[r.user + " " + r.device], 1) << r.device;
    const auto [status, answer] = direct.call(r.token, "GET", "/_matrix/client/v3/sync?timeout=0");
    ASSERT_EQ(status, 200);
    kiv::matrix::crypto::Machine machine(store, r.user, r.device);
    machine.receive_sync_changes(answer["to_device"]["events"], {}, {}, {}, std::nullopt);
    if (auto read = machine.try_decrypt_room_event(room, event)) {
      read_by += read->event["content"]["body"] == "теперь всем";
    }
  }
  EXPECT_EQ(read_by, 150);
}

}  // namespace
