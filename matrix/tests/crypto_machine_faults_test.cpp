// The crypto machine where the network or the store lets it down, and the
// own-device rule for room keys: nothing leaks to an unconfirmed own device,
// nothing is lost after a failed batch, a rollback or a restart.
#include <gtest/gtest.h>
#include <olm/inbound_group_session.h>
#include <olm/olm.h>
#include <olm/pk.h>
#include <sodium.h>

#include <array>
#include <functional>

#include "crypto_machine_fixture.hpp"
#include "util/base64.hpp"
#include "util/canonical_json.hpp"

namespace kiv::matrix::testing {
namespace {

// An Ed25519 key pair from libsodium whose base64 public key doubles as its key id, as
// cross-signing keys are named in Matrix. libsodium keeps 32 bytes for the public and 64 for the
// secret key.
struct SigningKey {
  SigningKey() { crypto_sign_keypair(pk.data(), sk.data()); }
  std::string public_key() const { return util::base64_encode(pk); }
  void sign(Json& obj, const std::string& user) const {
    // The signature covers the canonical form, so the order in which a test builds the object does
    // not matter.
    std::string msg = util::canonical_json_for_signing(obj);
    std::array<unsigned char, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(msg.data()),
                         msg.size(), sk.data());
    // Adds one entry under the user and leaves the others in place: a device's own signature
    // survives when the self-signing key signs too.
    obj["signatures"][user]["ed25519:" + public_key()] = util::base64_encode(sig);
  }
  std::array<unsigned char, 32> pk{};
  std::array<unsigned char, 64> sk{};
};

// A user's cross-signing keys as a key query answers them.
struct Identity {
  explicit Identity(std::string user) : user(std::move(user)) {}
  // Builds a two-step chain: the master key signs the self-signing key, and that one has signed
  // those devices which went through confirmed(). The devices are passed on as given, so the
  // caller decides which are confirmed.
  Json answer(const Json& devices) const {
    Json m = {{"user_id", user},
              {"usage", {"master"}},
              {"keys", {{"ed25519:" + master.public_key(), master.public_key()}}}};
    Json s = {{"user_id", user},
              {"usage", {"self_signing"}},
              {"keys", {{"ed25519:" + self.public_key(), self.public_key()}}}};
    master.sign(s, user);
    return {{"device_keys", {{user, devices}}},
            {"master_keys", {{user, m}}},
            {"self_signing_keys", {{user, s}}}};
  }
  // Takes the keys by value: the node's own copy stays unsigned and can be served again as an
  // unconfirmed device.
  Json confirmed(Json device_keys) const {
    self.sign(device_keys, user);
    return device_keys;
  }
  std::string user;
  SigningKey master;
  SigningKey self;
};

// The to-device events of these requests for one device, as its sync would carry them.
std::vector<Json> events_for(const std::vector<crypto::OutgoingRequest>& requests,
                             const std::string& from, const std::string& user,
                             const std::string& device) {
  std::vector<Json> out;
  for (const auto& r : requests) {
    // Expects to-device requests, whose path reads _matrix, client, v3, sendToDevice, event type;
    // hence path[4]. The path and "messages" are used without a check.
    const Json& msgs = r.body["messages"];
    if (msgs.contains(user) && msgs[user].contains(device))
      out.push_back({{"type", r.path[4]}, {"sender", from}, {"content", msgs[user][device]}});
  }
  return out;
}

// Devices given the room key (m.room_key.withheld notices left out).
std::size_t device_count(const std::vector<crypto::OutgoingRequest>& requests) {
  // `messages` maps user to device to content, so the sizes of the inner objects add up: three
  // devices of one user and one of another count as 4.
  std::size_t n = 0;
  for (const auto& r : requests)
    if (r.path[4] == "m.room.encrypted")
      for (const auto& [u, devs] : r.body["messages"].items()) n += devs.size();
  return n;
}

const std::string kRoom = "!room:localhost";

// Three states of a2 in turn: no cross-signing identity (it gets the key), an identity that has
// not signed it (refused and told why), and an identity that has (it gets a new session's key).
TEST(CryptoMachineFaults, OwnDeviceGetsRoomKeysOnlyOnceTheSelfSigningKeyConfirmedIt) {
  TempDir dir;
  MachineNode a(dir.path(), "@alice:localhost", "ALICEDEV");
  MachineNode a2(dir.path(), "@alice:localhost", "ALICE2");
  a.upload();
  a2.upload();
  const std::string alice = uid(a);
  Identity id(alice);
  // Plays the server's answer to a key query. Device a is signed in both cases and a2 just on
  // demand, so a2's signature is the one thing that changes.
  auto answer_with = [&](bool second_confirmed) {
    Json devices = {{did(a), id.confirmed(a.device_keys)},
                    {did(a2), second_confirmed ? id.confirmed(a2.device_keys) : a2.device_keys}};
    auto q = a.machine->keys_query_for({alice});
    a.machine->mark_sent(q.id, id.answer(devices));
  };
  // Without a cross-signing identity every own device gets the key.
  introduce(a, a2);
  // One device and not two: alice's sending device does not count among the recipients.
  EXPECT_EQ(device_count(a.machine->share_room_key(kRoom, {alice}, {})), 1u);
  // Drops the session that a2 already has, so the next share has to decide about a2 afresh.
  a.machine->discard_outbound_session(kRoom);

  answer_with(false);
  auto none = a.machine->share_room_key(kRoom, {alice}, {});
  EXPECT_EQ(device_count(none), 0u);
  auto first = a.machine->outbound_session_id(kRoom);
  // A session exists although no device got its key, so the message below can still be encrypted,
  // and a2 has something it cannot read.
  ASSERT_TRUE(first);
  Json before = {{"type", "m.room.encrypted"},
                 {"sender", alice},
                 {"event_id", "$before"},
                 {"content", a.machine->encrypt_room_event(kRoom, "m.room.message",
                                                           {{"body", "до подтверждения"}})}};
  // The refused device is told why, once per session, and can say so.
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].path[4], "m.room_key.withheld");
  // The notice was handed out by the share before, so a second share on the same session has
  // nothing to send.
  EXPECT_TRUE(a.machine->share_room_key(kRoom, {alice}, {}).empty());
  // The notice is plain content, not Olm-encrypted, so it can be put into the sync pass as it
  // stands.
  a2.machine->receive_sync_changes({{{"type", "m.room_key.withheld"},
                                     {"sender", alice},
                                     {"content", none[0].body["messages"][alice][did(a2)]}}},
                                   {}, {}, {}, std::nullopt);
  EXPECT_EQ(a2.machine->withheld_code(kRoom, *first), "m.unverified");
  try {
    // decrypt_room_event throws where try_decrypt_room_event returns nothing; the text must name
    // the refusal, not just the lack of a key.
    a2.machine->decrypt_room_event(kRoom, before);
    ADD_FAILURE() << "decrypted without the key";
  } catch (const crypto::DecryptError& e) {
    EXPECT_STREQ(e.what(), "room key withheld");
  }

  answer_with(true);
  // No discard comes before this share, so the change of session checked below results from the
  // confirmation itself.
  auto shared = a.machine->share_room_key(kRoom, {alice}, {});
  auto got = a2.machine->receive_sync_changes(events_for(shared, alice, alice, did(a2)), {}, {}, {},
                                              std::nullopt);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["type"], "m.room_key");
  // The confirmed device gets a new key, not the one of the messages before.
  EXPECT_NE(got[0]["content"]["session_id"], *first);
  EXPECT_EQ(got[0]["content"]["session_id"], *a.machine->outbound_session_id(kRoom));
}

// The to-device requests of one type that `m` has to send now; the rest are set aside.
std::vector<crypto::OutgoingRequest> outgoing_of(MachineNode& m, const std::string& type) {
  std::vector<crypto::OutgoingRequest> out;
  // Reads the pending requests of the machine as a side effect. Those of other types are marked
  // failed, so they do not stay in flight; those returned are left for the caller to answer.
  for (auto& r : m.machine->outgoing_requests()) {
    if (r.kind == crypto::OutgoingRequest::Kind::to_device && r.path[4] == type)
      out.push_back(std::move(r));
    else
      m.machine->mark_failed(r.id);
  }
  return out;
}

// Requests addressed to every device of the user ("*") as `device` receives them.
std::vector<Json> broadcast_for(const std::vector<crypto::OutgoingRequest>& requests,
                                const std::string& from, const std::string& user) {
  // events_for would find nothing here, because it looks up a device by its id and these messages
  // are addressed to "*".
  std::vector<Json> out;
  for (const auto& r : requests)
    if (r.body["messages"].contains(user) && r.body["messages"][user].contains("*"))
      out.push_back(
          {{"type", r.path[4]}, {"sender", from}, {"content", r.body["messages"][user]["*"]}});
  return out;
}

// Bob's room key reached only alice's first device; her second one (confirmed)
// gets it from the first on request, her third (not confirmed) is refused, and
// forwarded keys from anyone else, or not asked for, are not taken.
TEST(CryptoKeyRequests, OwnConfirmedDeviceForwardsTheKeyOthersAreRefusedOrIgnored) {
  TempDir dir;
  MachineNode a(dir.path(), "@alice:localhost", "ALICEDEV");
  MachineNode a2(dir.path(), "@alice:localhost", "ALICE2");
  MachineNode a3(dir.path(), "@alice:localhost", "ALICE3");
  MachineNode b(dir.path(), "@bob:localhost", "BOBDEV");
  for (MachineNode* n : {&a, &a2, &a3, &b}) n->upload();
  const std::string alice = uid(a), bob = uid(b);
  std::int64_t clock = 1'000'000;
  // The three machines share `clock` by reference, so moving it later moves time for all of them
  // at once; bob's machine keeps its own clock.
  for (MachineNode* n : {&a, &a2, &a3}) n->machine->set_clock_for_tests([&] { return clock; });

  introduce(b, a);
  // At this point bob has been introduced to alice's first device alone, so the key goes to
  // neither a2 nor a3.
  deliver(b.machine->share_room_key(kRoom, {alice, bob}, {}), b, a);
  Json event = {
      {"type", "m.room.encrypted"},
      {"sender", bob},
      {"event_id", "$old"},
      {"content", b.machine->encrypt_room_event(kRoom, "m.room.message",
                                                {{"msgtype", "m.text"}, {"body", "давно"}})}};
  // Shows that the event itself is sound: when a2 and a3 fail on it below, they fail for want of
  // the key.
  ASSERT_TRUE(a.machine->try_decrypt_room_event(kRoom, event));
  // The first of each pair becomes able to write to the second. {&b, &a2} and {&a3, &a2} are what
  // allow the two unwanted forwards later on.
  for (auto [from, to] :
       {std::pair{&a, &a2}, {&a, &a3}, {&a2, &a}, {&a3, &a2}, {&b, &a2}, {&a2, &b}})
    introduce(*from, *to);
  Identity id(alice);
  Json devices = {{did(a), id.confirmed(a.device_keys)},
                  {did(a2), id.confirmed(a2.device_keys)},
                  {did(a3), a3.device_keys}};
  // All three of alice's devices get the same answer, in which a and a2 are signed and a3 is not,
  // so they agree on who is confirmed.
  for (MachineNode* n : {&a, &a2, &a3}) {
    auto q = n->machine->keys_query_for({alice});
    n->machine->mark_sent(q.id, id.answer(devices));
  }

  // A forged forward of the real key, sent by `from` to a2.
  Json exported = a.machine->export_room_keys().at(0);
  // The content is the genuine key as exported by a, so a refusal can rest just on who sent it and
  // whether it was asked for.
  Json forward = {{"algorithm", exported["algorithm"]},
                  {"room_id", kRoom},
                  {"sender_key", exported["sender_key"]},
                  {"sender_claimed_ed25519_key", exported["sender_claimed_keys"]["ed25519"]},
                  {"session_id", exported["session_id"]},
                  {"session_key", exported["session_key"]},
                  {"forwarding_curve25519_key_chain", Json::array()}};
  auto forward_from = [&](MachineNode& from) {
    auto [requests, report] =
        from.machine->encrypt_to_devices({{alice, did(a2)}}, "m.forwarded_room_key", forward);
    // Makes sure the forward really was encrypted and sent; otherwise a2's failure to decrypt
    // would say nothing about the refusal. The ASSERT leaves the lambda, not the test.
    ASSERT_EQ(report.sent.size(), 1u);
    a2.machine->receive_sync_changes(events_for(requests, uid(from), alice, did(a2)), {}, {}, {},
                                     std::nullopt);
  };
  forward_from(a);  // not asked for
  EXPECT_FALSE(a2.machine->try_decrypt_room_event(kRoom, event));

  // The failed decryption above queued this request as a side effect.
  auto asked = outgoing_of(a2, "m.room_key_request");
  auto requests = broadcast_for(asked, alice, alice);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["content"]["action"], "request");
  EXPECT_EQ(requests[0]["content"]["requesting_device_id"], did(a2));
  EXPECT_EQ(requests[0]["content"]["body"]["session_id"], exported["session_id"]);
  EXPECT_TRUE(a2.machine->room_key_requested(kRoom, exported["session_id"]));
  // Asked once: failing again within the pause asks nobody.
  EXPECT_FALSE(a2.machine->try_decrypt_room_event(kRoom, event));
  EXPECT_TRUE(outgoing_of(a2, "m.room_key_request").empty());

  for (MachineNode* from : {&b, &a3}) {  // another user; an own device not confirmed
    SCOPED_TRACE(did(*from));
    // a2's request is open by now, so unlike the first forward these two are turned down for their
    // sender.
    forward_from(*from);
    EXPECT_FALSE(a2.machine->try_decrypt_room_event(kRoom, event));
  }

  // The confirmed device answers with the key, Olm-encrypted to a2 alone.
  a.machine->receive_sync_changes(requests, {}, {}, {}, std::nullopt);
  auto answer = outgoing_of(a, "m.room.encrypted");
  ASSERT_EQ(answer.size(), 1u);
  // One entry under alice although she has three devices: the answer goes to the one that asked.
  ASSERT_EQ(answer[0].body["messages"][alice].size(), 1u);
  auto got = a2.machine->receive_sync_changes(events_for(answer, alice, alice, did(a2)), {}, {}, {},
                                              std::nullopt);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["type"], "m.forwarded_room_key");
  auto read = a2.machine->try_decrypt_room_event(kRoom, event);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->event["content"]["body"], "давно");
  // With a forwarded key the forwarder vouches for who made it, so the event reads but is not
  // shown as coming from a verified device.
  EXPECT_TRUE(read->forwarded);
  EXPECT_FALSE(read->verified_device);
  EXPECT_FALSE(a2.machine->room_key_requested(kRoom, exported["session_id"]));
  // Once the key is in, the request is withdrawn under its own id, which tells the other devices
  // which one to drop.
  auto cancel = broadcast_for(outgoing_of(a2, "m.room_key_request"), alice, alice);
  ASSERT_EQ(cancel.size(), 1u);
  EXPECT_EQ(cancel[0]["content"]["action"], "request_cancellation");
  EXPECT_EQ(cancel[0]["content"]["request_id"], requests[0]["content"]["request_id"]);

  // The unconfirmed device asks too and is told it gets no key.
  EXPECT_FALSE(a3.machine->try_decrypt_room_event(kRoom, event));
  auto asked3 = broadcast_for(outgoing_of(a3, "m.room_key_request"), alice, alice);
  ASSERT_EQ(asked3.size(), 1u);
  a.machine->receive_sync_changes(asked3, {}, {}, {}, std::nullopt);
  std::vector<crypto::OutgoingRequest> refused;
  // Walks all requests instead of calling outgoing_of, since it also has to show that no encrypted
  // key leaves for a3.
  for (auto& r : a.machine->outgoing_requests()) {
    EXPECT_FALSE(r.kind == crypto::OutgoingRequest::Kind::to_device &&
                 r.path[4] == "m.room.encrypted");
    if (r.kind == crypto::OutgoingRequest::Kind::to_device && r.path[4] == "m.room_key.withheld")
      refused.push_back(r);
  }
  ASSERT_FALSE(refused.empty());
  // Room, session and sender key together name the refused session; a3 files the code under room
  // and session below.
  const Json& notice = refused[0].body["messages"][alice][did(a3)];
  EXPECT_EQ(notice["code"], "m.unverified");
  EXPECT_EQ(notice["session_id"], exported["session_id"]);
  EXPECT_EQ(notice["sender_key"], exported["sender_key"]);
  a3.machine->receive_sync_changes(events_for(refused, alice, alice, did(a3)), {}, {}, {},
                                   std::nullopt);
  EXPECT_EQ(a3.machine->withheld_code(kRoom, exported["session_id"]), "m.unverified");
  // After the pause it asks once more, under the same request id.
  clock += 61'000;
  // The clock stood still at 1,000,000 for the first request and is now 1,061,000. The refusal
  // received in between does not stop a3 from asking again.
  EXPECT_FALSE(a3.machine->try_decrypt_room_event(kRoom, event));
  auto again = broadcast_for(outgoing_of(a3, "m.room_key_request"), alice, alice);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["content"]["request_id"], asked3[0]["content"]["request_id"]);
}

// Shares to 150 devices, lets one of two batches fail, and checks that what was delivered is not
// repeated while the rest is. Afterwards it does the same kind of check across a change of
// session.
TEST(CryptoMachineFaults, FailedSecondBatchIsSharedAgainOnTheNextSend) {
  TempDir dir;
  MachineNode a(dir.path(), "@alice:localhost", "ALICEDEV");
  a.upload();
  // 150 devices of one user, each with its own account, in one store.
  auto store = store::Store::open(dir / "bob.sqlite3", "pass", MachineNode::fast());
  const std::string bob = "@bob:localhost";
  Json devices = Json::object(), claims = Json::object();
  // Each machine lives for one pass of the loop; what stays is its device keys and a single
  // one-time key, which is enough to open one Olm session.
  for (int i = 0; i < 150; ++i) {
    crypto::Machine m(store, bob, "BOB" + std::to_string(i));
    for (auto& r : m.outgoing_requests())
      if (r.kind == crypto::OutgoingRequest::Kind::keys_upload) {
        devices[m.device_id()] = r.body["device_keys"];
        auto otk = r.body["one_time_keys"].begin();
        claims[m.device_id()] = {{otk.key(), otk.value()}};
      }
  }
  auto q = a.machine->keys_query_for({bob});
  a.machine->mark_sent(q.id, {{"device_keys", {{bob, devices}}}});
  // The claim covers those devices of bob to which no Olm session exists yet, here all 150; the
  // answer gives one key for each.
  auto claim = a.machine->missing_sessions_request({bob});
  ASSERT_TRUE(claim);
  a.machine->mark_sent(claim->id, {{"one_time_keys", {{bob, claims}}}});

  auto batches = a.machine->share_room_key(kRoom, {uid(a), bob}, {});
  // The batches hold 100 and 50 devices, as the 50 left over after the second one fails show.
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(device_count(batches), 150u);
  const auto session = a.machine->outbound_session_id(kRoom);
  a.machine->mark_sent(batches[0].id, Json::object());
  a.machine->mark_failed(batches[1].id);

  auto again = a.machine->share_room_key(kRoom, {uid(a), bob}, {});
  EXPECT_EQ(device_count(again), 50u);
  // The session must stay: the first 100 devices hold its key, and a new one would have to go to
  // all of them again.
  EXPECT_EQ(a.machine->outbound_session_id(kRoom), session);
  for (const auto& r : again) a.machine->mark_sent(r.id, Json::object());
  EXPECT_TRUE(a.machine->share_room_key(kRoom, {uid(a), bob}, {}).empty());

  // A share still out keeps its devices from being asked twice, but only
  // for its own session: after a rotation they get the new key at once.
  a.machine->discard_outbound_session(kRoom);
  auto fresh = a.machine->share_room_key(kRoom, {uid(a), bob}, {});
  EXPECT_EQ(device_count(fresh), 150u);
  // The requests in `fresh` were marked neither sent nor failed, so their devices count as being
  // served and are not written to twice.
  EXPECT_TRUE(a.machine->share_room_key(kRoom, {uid(a), bob}, {}).empty());
  a.machine->discard_outbound_session(kRoom);
  EXPECT_EQ(device_count(a.machine->share_room_key(kRoom, {uid(a), bob}, {})), 150u);
}

// The danger lies in state kept in memory: after a rollback the machine must match the store
// again, or its next write would make the undone changes permanent.
TEST(CryptoMachineFaults, RolledBackSyncPassThenRestartStillDecryptsTheRedeliveredPreKeyMessage) {
  MachinePair p;
  auto shared = p.a.machine->share_room_key(kRoom, {uid(p.a), uid(p.b)}, {});
  auto events = events_for(shared, uid(p.a), uid(p.b), did(p.b));
  ASSERT_EQ(events.size(), 1u);
  // Type 0 is Olm's pre-key message. Opening it sets up a new session and uses up one of bob's
  // one-time keys, which is the change that the rollback has to undo.
  EXPECT_EQ(events[0]["content"]["ciphertext"].begin().value()["type"], 0);
  Json content = p.a.machine->encrypt_room_event(kRoom, "m.room.message", {{"body", "снова"}});
  Json event = {
      {"type", "m.room.encrypted"}, {"sender", uid(p.a)}, {"event_id", "$1"}, {"content", content}};

  // The pass decrypts the pre-key message, then its transaction rolls back.
  EXPECT_THROW(p.b.store.transaction([&] {
    // A failed ASSERT would return from the lambda without throwing, so EXPECT_THROW reports that
    // case too.
    auto got = p.b.machine->receive_sync_changes(events, {}, {}, {}, std::nullopt);
    ASSERT_EQ(got[0]["type"], "m.room_key");
    throw std::runtime_error("disk full");
  }),
               std::runtime_error);
  // A later pass that writes the account must not write what was rolled back.
  p.b.machine->receive_sync_changes({}, {}, {}, {{"signed_curve25519", 0}}, std::nullopt);
  // The count of 0 above calls for new one-time keys, so the account is changed and stored again.
  // If the used key were still gone from memory, this would lose it for good.
  p.b.upload();
  // Copied while the machine exists, because it is destroyed before its successor is built on the
  // same store.
  const std::string bob = uid(p.b), bob_device = did(p.b);
  p.b.machine.reset();
  p.b.machine = std::make_unique<crypto::Machine>(p.b.store, bob, bob_device);
  // The server delivers the same pre-key message again; it opens if the one-time key and the room
  // key's first receipt were both rolled back.
  auto got = p.b.machine->receive_sync_changes(events, {}, {}, {}, std::nullopt);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["type"], "m.room_key");
  EXPECT_EQ(p.b.machine->decrypt_room_event(kRoom, event).event["content"]["body"], "снова");
}

TEST(CryptoMachineFaults, RestartsUploadNoNewFallbackKeyUntilTheServerUsedIt) {
  TempDir dir;
  auto node = std::make_unique<MachineNode>(dir.path(), "@alice:localhost", "ALICEDEV");
  auto first = node->machine->outgoing_requests();
  ASSERT_EQ(first.size(), 2u);  // keys upload, own key query
  EXPECT_TRUE(first[0].body.contains("fallback_keys"));
  // Fifty one-time keys on the server leave no need to make more, so an upload seen later can be
  // put down to the fallback key.
  node->machine->mark_sent(first[0].id, {{"one_time_key_counts", {{"signed_curve25519", 50}}}});
  node->machine->mark_failed(first[1].id);
  // Every request is marked failed after it is looked at, so nothing stays in flight and hides an
  // upload from the next call.
  auto uploads = [](crypto::Machine& m) {
    std::vector<Json> bodies;
    for (auto& r : m.outgoing_requests()) {
      if (r.kind == crypto::OutgoingRequest::Kind::keys_upload) bodies.push_back(r.body);
      m.mark_failed(r.id);
    }
    return bodies;
  };
  for (int restart = 0; restart < 3; ++restart) {
    node->machine = std::make_unique<crypto::Machine>(node->store, "@alice:localhost", "ALICEDEV");
    // The server reports an unused fallback key of this type. The new machine must know from the
    // store that it uploaded one, and so send nothing.
    node->machine->receive_sync_changes({}, {}, {}, {{"signed_curve25519", 50}},
                                        std::vector<std::string>{"signed_curve25519"});
    EXPECT_TRUE(uploads(*node->machine).empty()) << "restart " << restart;
  }
  // The server says the fallback key was used: one new one goes up.
  node->machine->receive_sync_changes({}, {}, {}, {{"signed_curve25519", 50}},
                                      std::vector<std::string>{});
  // The empty list says that no unused fallback key is left. It differs from std::nullopt, which
  // other tests pass when the sync says nothing about fallback keys.
  auto next = uploads(*node->machine);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_TRUE(next[0].contains("fallback_keys"));
}

TEST(CryptoMachineFaults, UsersTheKeyQueryFailedForStayOutdatedAndAreAskedAgainWithBackoff) {
  TempDir dir;
  MachineNode a(dir.path(), "@alice:localhost", "ALICEDEV");
  std::int64_t now = 1'000'000;
  a.machine->set_clock_for_tests([&] { return now; });
  a.upload();
  const std::string carol = "@carol:elsewhere.example";
  a.machine->update_tracked_users({carol});
  // Leaves carol's query in flight for the caller to answer and marks the others failed. Without a
  // query for her the result is empty, which is how a pause shows.
  auto query_for_carol = [&]() -> std::optional<crypto::OutgoingRequest> {
    std::optional<crypto::OutgoingRequest> found;
    for (auto& r : a.machine->outgoing_requests()) {
      if (r.kind == crypto::OutgoingRequest::Kind::keys_query &&
          r.body["device_keys"].contains(carol))
        found = r;
      else
        a.machine->mark_failed(r.id);
    }
    return found;
  };
  // The answer succeeds as a whole but names carol's server under "failures"; she is matched to it
  // by the part of her id after the colon.
  const Json failed = {{"device_keys", {{uid(a), Json::object()}}},
                       {"failures", {{"elsewhere.example", {{"status", 503}}}}}};
  struct Step {
    std::int64_t wait_ms;
    bool asked;
  };
  // 2 s after the first failure, then 4 s after the second.
  for (Step step :
       {Step{0, true}, Step{1900, false}, Step{200, true}, Step{3900, false}, Step{200, true}}) {
    // The trace: asked at 0, not after 1900 ms, asked after 2100; then, counted from that second
    // failure, not after 3900 ms but after 4100. The 8100 ms below fit a pause that doubles again
    // to 8 s.
    now += step.wait_ms;
    auto q = query_for_carol();
    ASSERT_EQ(q.has_value(), step.asked) << "at " << now;
    if (q) a.machine->mark_sent(q->id, failed);
    // Holds in the pauses too: not being asked about does not make carol's devices known.
    EXPECT_TRUE(a.machine->is_outdated(carol));
  }
  now += 8100;
  auto q = query_for_carol();
  ASSERT_TRUE(q);
  // An empty device list without a failure is a full answer: carol has no devices, and that is
  // enough to end the asking.
  a.machine->mark_sent(q->id, {{"device_keys", {{carol, Json::object()}}}});
  EXPECT_FALSE(a.machine->is_outdated(carol));
}

// The stored text of one of a machine's records, and writing one back.
Json machine_record(MachineNode& n, const std::string& key) {
  // Records are filed by user and device, so several machines can share one store. An absent
  // record comes back as JSON null, which callers can tell from an object.
  auto v = n.store.get_custom_value("crypto.v1:" + uid(n) + "|" + did(n) + ":" + key);
  return v ? Json::parse(std::string(v->begin(), v->end())) : Json();
}

void put_machine_record(MachineNode& n, const std::string& key, const Json& value) {
  // The span below just points into this string, so it must stay alive for the call.
  const std::string dumped = value.dump();
  n.store.set_custom_value(
      "crypto.v1:" + uid(n) + "|" + did(n) + ":" + key,
      std::span(reinterpret_cast<const std::uint8_t*>(dumped.data()), dumped.size()));
}

// The Megolm message index of a ciphertext, read with libolm from an exported key.
std::uint32_t message_index(const std::string& exported_key, const std::string& ciphertext) {
  // libolm builds its objects in memory supplied by the caller; `mem` has to outlive every use of
  // `in`.
  std::vector<std::uint8_t> mem(olm_inbound_group_session_size());
  OlmInboundGroupSession* in = olm_inbound_group_session(mem.data());
  // An exported key reads from its own first index onwards, so the caller must pass one that
  // starts no later than the message.
  olm_import_inbound_group_session(in, reinterpret_cast<const std::uint8_t*>(exported_key.data()),
                                   exported_key.size());
  std::vector<std::uint8_t> buf(ciphertext.begin(), ciphertext.end());
  std::vector<std::uint8_t> plain(
      olm_group_decrypt_max_plaintext_length(in, buf.data(), buf.size()) + 1);
  // libolm overwrites the buffer when it works out the maximum plaintext length, so the ciphertext
  // is copied in a second time before decrypting.
  buf.assign(ciphertext.begin(), ciphertext.end());
  std::uint32_t index = 0;
  const std::size_t n =
      olm_group_decrypt(in, buf.data(), buf.size(), plain.data(), plain.size(), &index);
  olm_clear_inbound_group_session(in);
  EXPECT_NE(n, olm_error());
  return index;
}

// Also from the single record older versions wrote, recipients inside it.
TEST(CryptoMachineFaults, RestartedMachineGoesOnWithThePersistedOutboundSession) {
  for (const bool older_record : {false, true}) {
    SCOPED_TRACE(older_record ? "older record" : "current records");
    MachinePair p;
    // Bob gets the key before the restart, so he can read both messages without another share.
    deliver(p.a.machine->share_room_key(kRoom, {uid(p.a), uid(p.b)}, {}), p.a, p.b);
    auto session = p.a.machine->outbound_session_id(kRoom);
    Json first;
    if (older_record) {
      // Older versions kept the current pickle under "pickle" and wrote it
      // with each message; right after a share it is current in both forms.
      Json record = machine_record(p.a, "outbound:" + kRoom);
      const Json recipients = machine_record(p.a, "outbound_recipients:" + kRoom);
      ASSERT_TRUE(record.is_object() && recipients.is_object());
      // Index 0 means that nothing has been encrypted yet, so the stored ratchet is also the
      // current one and can stand in as "pickle". After a message the two would differ.
      ASSERT_EQ(record["index"], 0);
      record["pickle"] = record["ratchet"];
      for (const char* field : {"ratchet", "index", "recipients_apart"}) record.erase(field);
      for (const char* field : {"shared_with", "trusted", "withheld"})
        record[field] = recipients[field];
      put_machine_record(p.a, "outbound:" + kRoom, record);
      // With the separate record gone, the recipients can come from the single record alone, which
      // is what this half of the test is about.
      p.a.store.remove_custom_value("crypto.v1:" + uid(p.a) + "|" + did(p.a) +
                                    ":outbound_recipients:" + kRoom);
    } else {
      first = p.room_event(kRoom, "до перезапуска", "$1");
    }
    p.a.machine = std::make_unique<crypto::Machine>(p.a.store, uid(p.a), did(p.a));
    EXPECT_EQ(p.a.machine->outbound_session_id(kRoom), session);
    // Nothing to send: the restarted machine knows not just the session but also who has its key.
    EXPECT_TRUE(p.a.machine->share_room_key(kRoom, {uid(p.a), uid(p.b)}, {}).empty());
    if (older_record) first = p.room_event(kRoom, "до перезапуска", "$1");
    Json second = p.room_event(kRoom, "после", "$2");
    EXPECT_EQ(second["content"]["session_id"], *session);
    // The next ratchet index, not a reused one: both read, neither is a replay.
    EXPECT_EQ(p.b.machine->decrypt_room_event(kRoom, first).event["content"]["body"],
              "до перезапуска");
    EXPECT_EQ(p.b.machine->decrypt_room_event(kRoom, second).event["content"]["body"], "после");
  }
}

// The session is pickled only every few messages; its record holds the next
// index with each message, and a restart anywhere in between goes on there.
TEST(CryptoMachineFaults, RestartAfterAnyNumberOfMessagesTakesExactlyTheNextIndex) {
  // The counts lie just before, at and after 16, just past 32 and in between, so the restart meets
  // pickles of different ages.
  for (const int sent : {1, 2, 15, 16, 17, 33, 40}) {
    SCOPED_TRACE("messages before the restart: " + std::to_string(sent));
    MachinePair p;
    std::vector<Json> events;
    for (int i = 0; i < sent; ++i)
      events.push_back(p.room_event(kRoom, "до " + std::to_string(i), "$" + std::to_string(i)));
    auto session = p.a.machine->outbound_session_id(kRoom);
    // The second restart follows the first with no message in between: loading must neither skip
    // an index nor use one up.
    for (int restart = 0; restart < 2; ++restart)
      p.a.machine = std::make_unique<crypto::Machine>(p.a.store, uid(p.a), did(p.a));
    events.push_back(p.room_event(kRoom, "после", "$after"));
    events.push_back(p.room_event(kRoom, "и ещё", "$later"));
    EXPECT_EQ(p.a.machine->outbound_session_id(kRoom), session);
    // Bob received the key before the first message, so his export begins at index 0 and can read
    // them all.
    const std::string key = p.b.machine->export_room_keys()[0]["session_key"];
    for (std::size_t i = 0; i < events.size(); ++i) {
      // Position in the list equals the index: with two messages before the restart they have 0
      // and 1, and the two after it 2 and 3. A gap or a repeat would show at once.
      EXPECT_EQ(message_index(key, events[i]["content"]["ciphertext"]), i);
      EXPECT_NO_THROW(p.b.machine->decrypt_room_event(kRoom, events[i])) << i;
    }
  }
}

// A record whose index does not fit its pickle is not trusted: a new session
// starts, and the old one's indices never go out again.
TEST(CryptoMachineFaults, OutboundRecordWithAnUnfitIndexStartsANewSession) {
  struct Case {
    const char* name;
    std::function<void(Json&)> damage;
  };
  // Going back to a used index would encrypt two messages with the same Megolm key, so an index
  // that cannot be right costs the session, not just a correction.
  const std::vector<Case> cases = {
      {"no index", [](Json& r) { r.erase("index"); }},
      {"index before the pickle", [](Json& r) { r["index"] = 0; }},
      {"index far ahead", [](Json& r) { r["index"] = r["index"].get<int>() + 100000; }},
      {"index not a number", [](Json& r) { r["index"] = "3"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MachinePair p;
    // Past one pickle, so the pickle's own index is above zero.
    for (int i = 0; i < 20; ++i) p.room_event(kRoom, "текст", "$" + std::to_string(i));
    const auto old = p.a.machine->outbound_session_id(kRoom);
    Json record = machine_record(p.a, "outbound:" + kRoom);
    // Each case spoils just the index in an otherwise good record, and the record is written back
    // before the new machine loads it.
    c.damage(record);
    put_machine_record(p.a, "outbound:" + kRoom, record);
    p.a.machine = std::make_unique<crypto::Machine>(p.a.store, uid(p.a), did(p.a));
    // The session is given up on loading, before any message is sent.
    EXPECT_EQ(p.a.machine->outbound_session_id(kRoom), std::nullopt);
    Json next = p.room_event(kRoom, "новый", "$new");
    EXPECT_NE(next["content"]["session_id"], *old);
    EXPECT_EQ(p.b.machine->decrypt_room_event(kRoom, next).event["content"]["body"], "новый");
  }
}

// An encryption whose transaction the caller rolls back leaves the store
// behind the ratchet: that session is never used again.
TEST(CryptoMachineFaults, RolledBackEncryptionIsNeverFollowedByItsIndexAgain) {
  MachinePair p;
  for (int i = 0; i < 3; ++i) p.room_event(kRoom, "текст", "$" + std::to_string(i));
  const auto old = p.a.machine->outbound_session_id(kRoom);
  // Declared outside the transaction so that the ciphertext outlives the rollback, as it would if
  // it had already left the process.
  Json lost;
  EXPECT_THROW(p.a.store.transaction([&] {
    lost = p.a.machine->encrypt_room_event(kRoom, "m.room.message", {{"body", "потеряно"}});
    throw std::runtime_error("caller failed");
  }),
               std::runtime_error);
  // Same machine, no restart: it must notice by itself that the stored index went back while its
  // ratchet had moved on.
  Json next = p.room_event(kRoom, "дальше", "$next");
  EXPECT_NE(next["content"]["session_id"], *old);
  // Confirms that the undone encryption really used the old session; without it, the change of
  // session above could have come earlier.
  EXPECT_EQ(lost["session_id"], *old);
}

// libolm's PkDecryption, the reference of the backup format.
std::string libolm_decrypt(const crypto::BackupKey& key, const Json& data) {
  std::vector<std::uint8_t> mem(olm_pk_decryption_size());
  OlmPkDecryption* d = olm_pk_decryption(mem.data());
  std::string pub(olm_pk_key_length(), '\0');
  // Derives the key pair from the 32 private bytes. libolm insists on a place for the public key,
  // though the function has no use for it.
  olm_pk_key_from_private(d, pub.data(), pub.size(), key.private_key().data(), 32);
  // Copies, because libolm destroys the ciphertext buffer while decrypting.
  std::string eph = data["ephemeral"], mac = data["mac"], ct = data["ciphertext"];
  std::string plain(olm_pk_max_plaintext_length(d, ct.size()), '\0');
  std::size_t n = olm_pk_decrypt(d, eph.data(), eph.size(), mac.data(), mac.size(), ct.data(),
                                 ct.size(), plain.data(), plain.size());
  olm_clear_pk_decryption(d);
  // Returned as text so that the caller's comparison fails with a readable message.
  if (n == olm_error()) return "libolm refused";
  plain.resize(n);
  return plain;
}

Json libolm_encrypt(const std::string& public_key, const std::string& text) {
  std::vector<std::uint8_t> mem(olm_pk_encryption_size());
  OlmPkEncryption* e = olm_pk_encryption(mem.data());
  olm_pk_encryption_set_recipient_key(e, public_key.data(), public_key.size());
  std::string ct(olm_pk_ciphertext_length(e, text.size()), '\0'), mac(olm_pk_mac_length(e), '\0'),
      eph(olm_pk_key_length(), '\0');
  // libolm takes its randomness from the caller, and the one-off ephemeral key is made from these
  // bytes, so they have to be fresh for each message.
  std::vector<std::uint8_t> random(olm_pk_encrypt_random_length(e));
  randombytes_buf(random.data(), random.size());
  olm_pk_encrypt(e, text.data(), text.size(), ct.data(), ct.size(), mac.data(), mac.size(),
                 eph.data(), eph.size(), random.data(), random.size());
  olm_clear_pk_encryption(e);
  return {{"ciphertext", ct}, {"mac", mac}, {"ephemeral", eph}};
}

TEST(CryptoBackup, FormatReadsBothWaysWithLibolmAndRefusesAlteredData) {
  auto key = crypto::BackupKey::generate();
  EXPECT_EQ(crypto::BackupKey::from_private(key.private_key()).public_key(), key.public_key());
  const Json plain = {{"algorithm", crypto::kMegolmAlgorithm}, {"session_key", "ключ"}};
  Json ours = crypto::encrypt_for_backup(key.public_key(), plain);
  EXPECT_EQ(libolm_decrypt(key, ours), util::dump_json(plain));
  // The other direction: libolm encrypts and this library decrypts, so a mistake made alike in
  // both of our own halves could not pass.
  EXPECT_EQ(key.decrypt(libolm_encrypt(key.public_key(), util::dump_json(plain))), plain);

  // Serves twice: as a key that does not fit, and as a well-formed ephemeral key that does not
  // belong to the message.
  auto other = crypto::BackupKey::generate();
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const crypto::BackupKey* key;
  };
  for (const auto& c : std::vector<Case>{
           {"another key", [](Json&) {}, &other},
           {"altered mac", [](Json& d) { d["mac"] = "AAAAAAAAAAA"; }, &key},
           {"other ephemeral", [&](Json& d) { d["ephemeral"] = other.public_key(); }, &key},
           {"short ciphertext", [](Json& d) { d["ciphertext"] = "AAAA"; }, &key},
           {"no mac", [](Json& d) { d.erase("mac"); }, &key},
           {"not base64", [](Json& d) { d["ciphertext"] = "!!"; }, &key},
       }) {
    Json data = ours;
    c.change(data);
    // Absent fields, bad encoding and a failed check all end in the same exception type, so a
    // caller has one thing to catch.
    EXPECT_THROW(c.key->decrypt(data), crypto::CryptoError) << c.name;
  }
  // An unusable or absent public key yields an empty result here, not an exception.
  EXPECT_FALSE(crypto::backup_public_key({{"public_key", "c2hvcnQ"}}));
  EXPECT_FALSE(crypto::backup_public_key(Json::object()));
}

TEST(CryptoBackup, QueueSurvivesFailedBatchesAndRestartsAndRestoresOnAnotherDevice) {
  MachinePair p;
  auto key = crypto::BackupKey::generate();
  p.room_event(kRoom, "до копии", "$0");
  p.b.machine->enable_backup({"1", key.public_key()}, true);
  Json first = p.room_event(kRoom, "раз", "$1");  // same session: nothing new
  p.a.machine->discard_outbound_session(kRoom);
  Json second = p.room_event(kRoom, "два", "$2");
  // Two sessions are pending, not three messages: "$0" and "$1" share the one that bob held before
  // the backup was enabled, and "$2" has its own.
  EXPECT_EQ(p.b.machine->backup_pending_count(), 2u);

  auto failed = p.b.machine->backup_request();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->query, (std::vector<std::pair<std::string, std::string>>{{"version", "1"}}));
  p.b.machine->mark_failed(failed->id);
  p.b.machine = std::make_unique<crypto::Machine>(p.b.store, "@bob:localhost", "BOBDEV");
  EXPECT_EQ(p.b.machine->backup_pending_count(), 2u);
  // With a limit of one session per request, the second call takes the other session while the
  // first is still out, and a third finds nothing.
  auto sent = p.b.machine->backup_request(1);
  ASSERT_TRUE(sent);
  auto rest = p.b.machine->backup_request(1);
  ASSERT_TRUE(rest);
  EXPECT_FALSE(p.b.machine->backup_request(1));  // both out
  p.b.machine->mark_sent(sent->id, Json::object());
  p.b.machine->mark_sent(rest->id, Json::object());
  EXPECT_EQ(p.b.machine->backup_pending_count(), 0u);

  // Both requests name the same room, so their sessions are merged one by one; copying the room as
  // a whole would replace the first session with the second.
  Json rooms = sent->body["rooms"];
  for (auto& [sid, data] : rest->body["rooms"][kRoom]["sessions"].items())
    rooms[kRoom]["sessions"][sid] = data;
  // An entry that cannot be decrypted counts in the total but is not imported, and it does not
  // stop the two good ones: 2 of 3.
  rooms[kRoom]["sessions"]["forged"] = {{"session_data", {{"ciphertext", "AAAA"}}}};
  MachineNode b2(p.dir.path(), "@bob:localhost", "BOB2");
  auto restored = b2.machine->import_backup({{"rooms", rooms}}, key);
  EXPECT_EQ(restored.imported, 2u);
  EXPECT_EQ(restored.total, 3u);
  EXPECT_EQ(b2.machine->decrypt_room_event(kRoom, first).event["content"]["body"], "раз");
  EXPECT_EQ(b2.machine->decrypt_room_event(kRoom, second).event["content"]["body"], "два");
  // Restored keys are in the backup already.
  b2.machine->enable_backup({"1", key.public_key()}, false);
  EXPECT_EQ(b2.machine->backup_pending_count(), 0u);
}

}  // namespace
}  // namespace kiv::matrix::testing
