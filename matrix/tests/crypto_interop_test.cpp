// Interoperability with a standard client: this library and matrix-js-sdk
// (Rust crypto) exchange encrypted messages, attachments and room keys
// through the homeserver double.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "client/attachments.hpp"
#include "client_fixture.hpp"
#include "crypto/key_export.hpp"
#include "e2ee/account_security.hpp"
#include "e2ee/encryption.hpp"
#include "process/child_process.hpp"
#include "util/base64.hpp"

namespace kiv::matrix::testing {
namespace {

// Drives two clients at one homeserver: peer() sends commands to a Node child process that runs
// the js client, kiv() builds a signed-in client of this library, and the sync helpers advance the
// latter until the server's events have come in. node_ stays null when SetUp skips.
class CryptoInteropTest : public ClientTest {
 protected:
  void SetUp() override {
    // Three parent_path() steps climb from the script to the source root: <root>/testing/peer/x
    // gives testing/peer, then testing, then <root>, from which the path to node_modules is built
    // again.
    std::filesystem::path script = KIV_INTEROP_PEER;
    if (!std::filesystem::exists(script.parent_path().parent_path().parent_path() /
                                 "testing/peer/node_modules/matrix-js-sdk"))
      GTEST_SKIP() << "testing/peer/node_modules is missing (run scripts/setup)";
    info_ = std::make_unique<TempDir>();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the child that reads it is started.
    std::ofstream(info_->path() / "server.json")
        << util::dump_json(Json{{"base_url", server().base_url()},
                                {"admin_token", server().admin_token()},
                                {"ca_file", server().ca_file()}});
    // The child inherits this environment first; an inherited value would win.
    ::setenv("NODE_EXTRA_CA_CERTS", server().ca_file().c_str(), 1);
    // The child gets just the path of the info file; the admin token stays out of its arguments
    // and environment.
    node_ = std::make_unique<kiv::testing::ChildProcess>(
        KIV_NODE, std::vector<std::string>{script.string()},
        kiv::testing::ChildProcess::Env{
            {"KIV_TESTSERVER_INFO", (info_->path() / "server.json").string()}});
  }
  void TearDown() override {
    // GoogleTest runs TearDown after a skipped SetUp too, and then there is no child to stop.
    if (!node_) return;
    node_->write("{\"cmd\":\"stop\"}\n");
    node_->close_stdin();
    node_->wait(std::chrono::seconds(5));
  }

  // One command to the peer; its answer, failing the test on an error.
  Json peer(Json command) {
    // One JSON text per line, and the answer is read before returning, so one command at most is
    // under way.
    node_->write(util::dump_json(command) + "\n");
    for (;;) {
      // The 40 seconds count for one line, not for the whole answer: other output from the peer
      // starts the wait anew.
      auto line = node_->read_line(std::chrono::seconds(40));
      if (!line) {
        ADD_FAILURE() << "peer gave no answer to " << command["cmd"] << "\n"
                      << node_->stderr_text();
        throw std::runtime_error("peer gone");
      }
      // Answers carry the prefix "@@", which tells them from whatever else the peer prints:
      // "@@{...}" is parsed from its third character on.
      if (line->rfind("@@", 0) != 0) continue;
      Json answer = util::parse_json(line->substr(2));
      // An answer without "ok" counts as an error. The exception ends the test body, so callers
      // may use the returned fields without checking.
      if (!answer.value("ok", false))
        throw std::runtime_error("peer: " + answer.value("error", std::string()));
      return answer;
    }
  }

  // Members are destroyed in reverse order, so e2ee goes before the client it was built on.
  struct Kiv {
    std::unique_ptr<client::Client> client;
    std::unique_ptr<crypto::Encryption> e2ee;
  };
  // Both parts live on the heap, so the raw pointer given to set_crypto stays valid when Kiv is
  // returned by value. Pending requests go out at once, which lets other devices find this one's
  // keys.
  Kiv kiv(const std::string& local) {
    Kiv k;
    k.client = signed_in(local);
    k.e2ee = std::make_unique<crypto::Encryption>(*k.client);
    k.client->set_crypto(k.e2ee.get());
    run(ctx_, k.e2ee->send_outgoing());
    return k;
  }

  // Syncs until `done` holds for a timeline event of this sync or the store.
  template <class Pred>
  client::TimelineEvent sync_until_event(Kiv& k, const std::string& room,
                                         const std::string& event_id, Pred done) {
    // At most 60 passes with a 300 ms poll, so about 18 seconds of waiting on the server before
    // giving up.
    for (int i = 0; i < 60; ++i) {
      client::SyncSettings s;
      s.timeout_ms = 300;
      run(ctx_, k.client->sync(s));
      // Asks the client for the event after each pass instead of looking through the sync result,
      // so an event that arrived before its key is noticed once the key comes.
      auto e = run(ctx_, k.client->event(room, event_id));
      if (done(e)) return e;
    }
    // Records the failure without leaving the test; the empty event then goes to the caller's own
    // checks.
    ADD_FAILURE() << "event " << event_id << " never arrived as wanted";
    return {};
  }
  // `done` is tried before the first sync, so a condition that already holds costs no request. A
  // failed ASSERT leaves this helper alone, and the test body goes on.
  void sync_until(Kiv& k, const std::function<bool()>& done) {
    for (int i = 0; i < 60 && !done(); ++i) {
      client::SyncSettings s;
      s.timeout_ms = 300;
      run(ctx_, k.client->sync(s));
    }
    ASSERT_TRUE(done());
  }
  // Encryption is part of the initial state, so the room has no moment in which it exists
  // unencrypted. An empty `invite` makes a room of the owner alone.
  std::string encrypted_room(Kiv& owner, const std::vector<std::string>& invite) {
    Json body = {
        {"preset", "private_chat"},
        {"invite", invite},
        {"initial_state", Json::array({{{"type", "m.room.encryption"},
                                        {"state_key", ""},
                                        {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}})}};
    std::string room = run(ctx_, owner.client->create_room(body));
    return room;
  }
  // Answers from what the client already holds and sends nothing, so it lags behind the server
  // until a sync; hence its use inside sync_until.
  bool joined(Kiv& k, const std::string& room, const std::string& user) {
    auto m = k.client->member(room, user);
    return m && m->membership == "join";
  }

  // Declared before node_ and so destroyed after it: the directory outlasts the child's handle.
  std::unique_ptr<TempDir> info_;
  std::unique_ptr<kiv::testing::ChildProcess> node_;
};

// Asks for successful decryption, not mere presence, so sync_until_event keeps going while an
// event is there but its room key is not.
const auto decrypted = [](const client::TimelineEvent& e) {
  return e.arrival == client::Arrival::decrypted;
};

// One scenario in a fixed order: alice, bob and the direct room are used again by the later parts,
// and the key export at the end counts on the sessions gathered before it.
TEST_F(CryptoInteropTest, OneToOneBothWaysGroupWithRotationAttachmentsAndKeyExport) {
  auto alice = make_user("alice"), bob = make_user("bob"), carol = make_user("carol");
  Kiv a = kiv(alice);
  Json b = peer({{"cmd", "start"}, {"user", bob}, {"password", "secret-pass"}});
  Json c = peer({{"cmd", "start"}, {"user", carol}, {"password", "secret-pass"}});
  std::string bob_id = b["user_id"], carol_id = c["user_id"];

  // One to one, both ways.
  std::string direct = encrypted_room(a, {bob_id});
  peer({{"cmd", "joined"}, {"user", bob}, {"room", direct}});
  // Alice's own view has to show bob as joined before she sends, so that he counts among the
  // recipients of the room key.
  sync_until(a, [&] { return joined(a, direct, bob_id); });
  std::string to_bob =
      run(ctx_, a.client->send_message(direct, "m.room.message",
                                       {{"msgtype", "m.text"}, {"body", "Привет из KIV"}}));
  Json read = peer({{"cmd", "read"}, {"user", bob}, {"room", direct}, {"event_id", to_bob}});
  EXPECT_EQ(read["body"], "Привет из KIV");
  EXPECT_EQ(read["sender"], user_id(alice));

  Json from_bob =
      peer({{"cmd", "send"}, {"user", bob}, {"room", direct}, {"body", "Привет от js"}});
  auto got = sync_until_event(a, direct, from_bob["event_id"], decrypted);
  EXPECT_EQ(got.event["content"]["body"], "Привет от js");
  EXPECT_EQ(got.event["sender"], bob_id);

  // A group of three; carol leaves and both sides move to new keys.
  std::string group = encrypted_room(a, {bob_id, carol_id});
  peer({{"cmd", "joined"}, {"user", bob}, {"room", group}});
  peer({{"cmd", "joined"}, {"user", carol}, {"room", group}});
  sync_until(a, [&] { return joined(a, group, bob_id) && joined(a, group, carol_id); });
  std::string hello = run(ctx_, a.client->send_message(group, "m.room.message",
                                                       {{"msgtype", "m.text"}, {"body", "всем"}}));
  EXPECT_EQ(peer({{"cmd", "read"}, {"user", bob}, {"room", group}, {"event_id", hello}})["body"],
            "всем");
  EXPECT_EQ(peer({{"cmd", "read"}, {"user", carol}, {"room", group}, {"event_id", hello}})["body"],
            "всем");
  Json bob_group = peer({{"cmd", "send"}, {"user", bob}, {"room", group}, {"body", "от Боба"}});
  EXPECT_EQ(sync_until_event(a, group, bob_group["event_id"], decrypted).event["content"]["body"],
            "от Боба");
  EXPECT_EQ(peer({{"cmd", "read"},
                  {"user", carol},
                  {"room", group},
                  {"event_id", bob_group["event_id"]}})["body"],
            "от Боба");
  // Kept for comparison after the next send: rotation is looked for there, not at the moment carol
  // leaves.
  auto before = a.e2ee->machine().outbound_session_id(group);

  peer({{"cmd", "leave"}, {"user", carol}, {"room", group}});
  // Both senders must know of the departure before they write again, or they would have no reason
  // to change keys. This covers bob's view, the sync below alice's.
  peer({{"cmd", "member"},
        {"user", bob},
        {"room", group},
        {"member", carol_id},
        {"membership", "leave"}});
  sync_until(a, [&] { return !joined(a, group, carol_id); });
  std::string after =
      run(ctx_, a.client->send_message(group, "m.room.message",
                                       {{"msgtype", "m.text"}, {"body", "без неё"}}));
  EXPECT_NE(a.e2ee->machine().outbound_session_id(group), before);
  Json seen = peer({{"cmd", "read"}, {"user", bob}, {"room", group}, {"event_id", after}});
  EXPECT_EQ(seen["body"], "без неё");
  auto shares = requests("/sendToDevice/");
  // The body is searched as text, so carol's id anywhere in the latest to-device request fails the
  // test, whether as a recipient or inside some content.
  EXPECT_EQ(shares.back()["body"].get<std::string>().find(carol_id), std::string::npos);
  Json bob_after = peer({{"cmd", "send"}, {"user", bob}, {"room", group}, {"body", "и от меня"}});
  // If the peer's first answer had no session id, the comparison is with null; the check of the
  // two encrypted events below does not depend on what the peer reports.
  EXPECT_NE(bob_after["session_id"],
            bob_group.contains("session_id") ? bob_group["session_id"] : Json());
  auto later = sync_until_event(a, group, bob_after["event_id"], decrypted);
  EXPECT_EQ(later.event["content"]["body"], "и от меня");
  ASSERT_TRUE(later.encrypted);
  auto earlier = run(ctx_, a.client->event(group, bob_group["event_id"]));
  ASSERT_TRUE(earlier.encrypted);
  EXPECT_NE((*later.encrypted)["content"]["session_id"],
            (*earlier.encrypted)["content"]["session_id"]);

  // Attachments both ways.
  std::string bytes(150000, '\0');
  // i * 31 alone would repeat every 256 bytes; the xor with i >> 7 changes the pattern from one
  // 128-byte block to the next, so misplaced blocks show. Index 128 gives 3968 ^ 1 = 3969, stored
  // as 0x81.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31) ^ (i >> 7));
  std::string att =
      run(ctx_, client::send_attachment(*a.client, direct, "data.bin", "application/octet-stream",
                                        bytes, {}, nullptr));
  Json opened =
      peer({{"cmd", "open_attachment"}, {"user", bob}, {"room", direct}, {"event_id", att}});
  // File bytes cross the JSON line protocol as base64, since they are not valid text.
  EXPECT_EQ(util::base64_decode(opened["bytes"].get<std::string>()),
            std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  std::string back(70000, 'x');
  for (std::size_t i = 0; i < back.size(); ++i) back[i] = static_cast<char>(i * 13);
  Json sent = peer({{"cmd", "send_attachment"},
                    {"user", bob},
                    {"room", direct},
                    {"bytes", util::base64_encode(back)}});
  auto att_event = sync_until_event(a, direct, sent["event_id"], decrypted);
  // The file description is taken from the decrypted event, so what is needed to open the file
  // came through the room's encryption.
  EXPECT_EQ(run(ctx_, client::download_encrypted(*a.client, att_event.event["content"]["file"],
                                                 back.size())),
            back);

  // Room-key export from us, imported by the peer: a message sent before the
  // peer was in the room becomes readable.
  std::string lonely = run(
      ctx_,
      a.client->create_room(
          {{"preset", "private_chat"},
           {"initial_state", Json::array({{{"type", "m.room.encryption"},
                                           {"state_key", ""},
                                           {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}},
                                          {{"type", "m.room.history_visibility"},
                                           {"state_key", ""},
                                           {"content", {{"history_visibility", "shared"}}}}})}}));
  // The client must have learned from sync that the room is encrypted before the message is sent,
  // because the rest depends on bob lacking its key.
  sync_until(a, [&] { return a.client->encryption_state(lonely) == client::EncryptionState::on; });
  std::string old_msg =
      run(ctx_, a.client->send_message(lonely, "m.room.message",
                                       {{"msgtype", "m.text"}, {"body", "старое"}}));
  run(ctx_, a.client->invite(lonely, bob_id));
  peer({{"cmd", "joined"}, {"user", bob}, {"room", lonely}});
  // Without this check the read after the import would prove nothing, as bob might have had the
  // key by other means. Shared history lets him fetch the event, though not open it.
  EXPECT_FALSE(peer({{"cmd", "cannot_read"},
                     {"user", bob},
                     {"room", lonely},
                     {"event_id", old_msg}})["readable"]);
  // The passphrase is not ASCII, so both sides must also agree on how its characters become bytes.
  std::string file_text = crypto::seal_key_export(
      util::dump_json(a.e2ee->machine().export_room_keys()), "общий пароль", 1000);
  peer(
      {{"cmd", "import_keys"}, {"user", bob}, {"passphrase", "общий пароль"}, {"file", file_text}});
  EXPECT_EQ(peer({{"cmd", "read"}, {"user", bob}, {"room", lonely}, {"event_id", old_msg}})["body"],
            "старое");

  // And the other way: the peer's export opens here.
  Json theirs = peer({{"cmd", "create_room"}, {"user", bob}, {"history", "shared"}});
  std::string their_room = theirs["room_id"];
  // Sent before alice is invited, so she can fetch the event later but was given no key for it.
  Json their_old =
      peer({{"cmd", "send"}, {"user", bob}, {"room", their_room}, {"body", "до тебя"}});
  peer({{"cmd", "invite"}, {"user", bob}, {"room", their_room}, {"member", user_id(alice)}});
  sync_until(a, [&] { return a.client->membership(their_room) == client::Membership::invited; });
  run(ctx_, a.client->join(their_room));
  auto locked = run(ctx_, a.client->event(their_room, their_old["event_id"]));
  EXPECT_EQ(locked.arrival, client::Arrival::undecryptable);
  Json exported = peer({{"cmd", "export_keys"}, {"user", bob}, {"passphrase", "ключ"}});
  auto result = a.e2ee->machine().import_room_keys(
      util::parse_json(crypto::open_key_export(exported["file"].get<std::string>(), "ключ")));
  // Lower bounds, because bob's export also holds sessions of the earlier rooms, some of which
  // alice has already; the one of the new room is new to her.
  EXPECT_GE(result.total, 3u);
  EXPECT_GE(result.imported, 1u);
  // The same call gave `undecryptable` before the import, so event() has to try again and not keep
  // its earlier result.
  EXPECT_EQ(run(ctx_, a.client->event(their_room, their_old["event_id"])).event["content"]["body"],
            "до тебя");
}

}  // namespace
}  // namespace kiv::matrix::testing

namespace kiv::matrix::testing {
namespace {

TEST_F(CryptoInteropTest, StandardClientRestoresOurKeyBackupWithTheRecoveryKey) {
  auto alice = make_user("alice");
  Kiv a = kiv(alice);
  crypto::AccountSecurity security(*a.client, *a.e2ee);
  try {
    // The first attempt carries no authentication. If the server asks for it, the exception brings
    // the session id, which goes into the second attempt so that the server ties the two together.
    run(ctx_, security.bootstrap(std::nullopt));
  } catch (const crypto::InteractiveAuthRequired& e) {
    Json auth = {{"type", "m.login.password"},
                 {"identifier", {{"type", "m.id.user"}, {"user", user_id(alice)}}},
                 {"password", "secret-pass"}};
    if (e.session) auth["session"] = *e.session;
    run(ctx_, security.bootstrap(auth));
  }
  const std::string recovery = run(ctx_, security.enable_recovery());
  std::string room = encrypted_room(a, {});
  sync_until(a, [&] { return joined(a, room, user_id(alice)); });
  std::string id = run(ctx_, a.client->send_message(room, "m.room.message",
                                                    {{"msgtype", "m.text"}, {"body", "из копии"}}));
  // Uploads the message's key now; a restore that ran before the upload would find no copy of it.
  run(ctx_, a.e2ee->back_up_room_keys());

  // A device that did not exist when the message was sent.
  Json restored = peer({{"cmd", "restore_backup"},
                        {"user", alice},
                        {"password", "secret-pass"},
                        {"name", "alice2"},
                        {"recovery_key", recovery}});
  EXPECT_TRUE(restored["matches"]);
  EXPECT_TRUE(restored["trusted"]);  // signed by our master key and device
  EXPECT_GE(restored["imported"].get<int>(), 1);
  // "alice2" is the name given to the restored client above, not an account: both devices belong
  // to alice.
  Json read = peer({{"cmd", "read"}, {"user", "alice2"}, {"room", room}, {"event_id", id}});
  EXPECT_EQ(read["body"], "из копии");
}

}  // namespace
}  // namespace kiv::matrix::testing
