// The crypto machine against hostile input: every case gives an undecryptable
// event or a clear error, never a crash or a wrong sender.
#include <gtest/gtest.h>
#include <sodium.h>

#include <set>

#include "crypto/attachment.hpp"
#include "crypto/key_export.hpp"
#include "crypto_machine_fixture.hpp"
#include "util/base64.hpp"
#include "util/canonical_json.hpp"

namespace kiv::matrix::testing {
namespace {

// Turns the outcome of a decrypt into text: the error's message when it throws CryptoError, an
// empty string when it succeeds. Nothing else is caught, so an exception of another type escapes
// and fails the test; callers thus check the kind of error too.
std::string error_of_decrypt(crypto::Machine& m, const std::string& room, const Json& event) {
  try {
    m.decrypt_room_event(room, event);
  } catch (const crypto::CryptoError& e) {
    return e.what();
  }
  return "";
}

// Decrypts one good event first, which ties its message to the id "$1", then tries altered copies
// on the same machine. Without that first decrypt the replay case would have nothing to clash
// with.
TEST(CryptoMachine, HostileRoomEventsAreUndecryptable) {
  MachinePair p;
  const std::string room = "!room:localhost";
  Json ev = p.room_event(room, "первое", "$1");
  auto ok = p.b.machine->decrypt_room_event(room, ev);
  EXPECT_EQ(ok.event["content"]["body"], "первое");
  EXPECT_EQ(ok.sender_device, "ALICEDEV");

  // One alteration of the good event. `change` edits a copy, `room` is what the caller passes to
  // decrypt and is no part of the event, and an empty `error` accepts any message as long as there
  // is one.
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string room;
    const char* error;
  };
  std::vector<Case> cases = {
      {"wrong algorithm",
       [](Json& e) { e["content"]["algorithm"] = "m.olm.v1.curve25519-aes-sha2"; }, room,
       "unsupported algorithm"},
      {"no ciphertext", [](Json& e) { e["content"].erase("ciphertext"); }, room, "malformed event"},
      {"truncated",
       [](Json& e) {
         // Half of the text may end in the middle of a base64 group or leave a message that is too
         // short. Which check trips depends on the length, so this case names no exact error.
         std::string c = e["content"]["ciphertext"];
         e["content"]["ciphertext"] = c.substr(0, c.size() / 2);
       },
       room, ""},
      {"garbage", [](Json& e) { e["content"]["ciphertext"] = "!!!not base64!!!"; }, room, ""},
      {"unknown session", [](Json& e) { e["content"]["session_id"] = "AAAA"; }, room,
       "unknown session"},
      {"other sender", [](Json& e) { e["sender"] = "@mallory:localhost"; }, room,
       "sender mismatch"},
      {"other sender key", [](Json& e) { e["content"]["sender_key"] = "BBBB"; }, room,
       "sender mismatch"},
      {"replayed under another id", [](Json& e) { e["event_id"] = "$other"; }, room,
       "replayed message"},
      {"another room", [](Json&) {}, "!elsewhere:localhost", "unknown session"},
      {"content not an object", [](Json& e) { e["content"] = "x"; }, room, "malformed event"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps the changes from piling up. The machine is shared, though,
    // so the decrypts after the loop also show that failed attempts did not spoil the session.
    Json bad = ev;
    c.change(bad);
    std::string err = error_of_decrypt(*p.b.machine, c.room, bad);
    EXPECT_FALSE(err.empty()) << c.name;
    // Tests the first character: an empty expected text skips the exact comparison.
    if (*c.error) {
      EXPECT_EQ(err, c.error) << c.name;
    }
    // The try_ variant has to report the same bad event through an empty result, where the plain
    // call throws.
    EXPECT_FALSE(p.b.machine->try_decrypt_room_event(c.room, bad)) << c.name;
  }
  // The original still decrypts (same event id is no replay), and so does the next.
  EXPECT_EQ(p.b.machine->decrypt_room_event(room, ev).event["content"]["body"], "первое");
  // room_event runs the key share again before it encrypts, so this covers a later message after
  // the refused ones.
  EXPECT_EQ(p.b.machine->decrypt_room_event(room, p.room_event(room, "второе", "$2"))
                .event["content"]["body"],
            "второе");
  // The replay records outlive the machine.
  p.b.machine.reset();
  // The old machine is destroyed first, so only one works on the store. User and device must be
  // the same as before, since the stored records are keyed by both. p.b.machine is null from here
  // on, so uid(p.b) and did(p.b) can no longer be called.
  crypto::Machine again(p.b.store, "@bob:localhost", "BOBDEV");
  Json replay = ev;
  replay["event_id"] = "$later";
  EXPECT_EQ(error_of_decrypt(again, room, replay), "replayed message");
  EXPECT_EQ(again.decrypt_room_event(room, ev).event["content"]["body"], "первое");
}

TEST(CryptoMachine, RoomKeyFromAnotherSenderCannotTakeOverASession) {
  MachinePair p;
  const std::string room = "!room:localhost";
  Json ev = p.room_event(room, "hi", "$1");
  // Mallory re-sends the same session id with her own key material: refused.
  MachineNode m(p.dir.path(), "@mallory:localhost", "MALDEV");
  // The upload has to come before introduce, which reads the device keys and takes a one-time key
  // from what upload kept.
  m.upload();
  // Both directions are needed: the first lets m encrypt the room key to Bob's device, the second
  // makes m's device known to Bob.
  introduce(m, p.b);
  introduce(p.b, m);
  deliver(m.machine->share_room_key(room, {uid(m), uid(p.b)}, {}), m, p.b);
  Json forged = m.machine->encrypt_room_event(room, "m.room.message", {{"body", "forged"}});
  // Puts the id of Alice's session on a ciphertext made with m's session, so the lookup finds a
  // key that did not encrypt this text.
  forged["session_id"] = ev["content"]["session_id"];
  Json forged_ev = {{"type", "m.room.encrypted"},
                    {"sender", "@alice:localhost"},
                    {"event_id", "$f"},
                    {"content", forged}};
  EXPECT_FALSE(p.b.machine->try_decrypt_room_event(room, forged_ev));
  // Mallory's own session decrypts only as Mallory.
  Json own = {{"type", "m.room.encrypted"},
              {"sender", "@alice:localhost"},
              {"event_id", "$g"},
              {"content", m.machine->encrypt_room_event(room, "m.room.message", {{"body", "x"}})}};
  // Bob does hold this session's key, so the refusal comes from comparing the claimed sender with
  // the session's owner and not from a missing session.
  EXPECT_EQ(error_of_decrypt(*p.b.machine, room, own), "sender mismatch");
}

// Carol gets the session only from Bob's export file, never from Alice's device. She still has to
// learn who owns the sending device, which is why she is introduced before decrypting. She needs
// no upload, because introduce reads keys only from its second argument.
TEST(CryptoMachine, ImportedKeysDecryptOnlyForTheDeviceOwner) {
  MachinePair p;
  const std::string room = "!room:localhost";
  Json ev = p.room_event(room, "из архива", "$1");
  MachineNode c(p.dir.path(), "@carol:localhost", "CAROLDEV");
  auto result = c.machine->import_key_file(p.b.machine->export_key_file("pw", 10), "pw");
  // Bob has received one session, from the single room_event above, so the file holds exactly one.
  EXPECT_EQ(result.total, 1u);
  EXPECT_EQ(result.imported, 1u);
  introduce(c, p.a);
  introduce(c, p.b);
  EXPECT_EQ(c.machine->decrypt_room_event(room, ev).event["content"]["body"], "из архива");
  Json as_bob = ev;
  as_bob["sender"] = uid(p.b);
  // Without sender_key in the event, the mismatch has to be found from the session itself. Bob's
  // device is already known to Carol, so the error is not about an unknown sender.
  as_bob["content"].erase("sender_key");
  EXPECT_EQ(error_of_decrypt(*c.machine, room, as_bob), "sender mismatch");
}

// Feeds Alice three key query answers for the same device id: other keys without a signature,
// other keys with a valid signature of their own, and an empty device list. The key she saw first
// stays in place through the first two.
TEST(CryptoMachine, ChangedDeviceKeysAreMarkedAndGetNoRoomKeys) {
  MachinePair p;
  MachineNode imposter(p.dir.path(), "@bob:localhost", "BOBDEV2");
  imposter.upload();
  // The server now claims other keys under bob's device id (re-signed by the new key).
  Json keys = imposter.device_keys;
  // The device id and the key names must agree with BOBDEV, so that the signature is what is left
  // to object to.
  keys["device_id"] = "BOBDEV";
  Json k = keys["keys"];
  keys["keys"] = {{"curve25519:BOBDEV", k["curve25519:BOBDEV2"]},
                  {"ed25519:BOBDEV", k["ed25519:BOBDEV2"]}};
  // The old signature covered the content under BOBDEV2. This first answer carries none at all.
  keys.erase("signatures");
  auto q = p.a.machine->keys_query_for({uid(p.b)});
  p.a.machine->mark_sent(q.id, Json{{"device_keys", {{uid(p.b), {{"BOBDEV", keys}}}}}});
  auto dev = p.a.machine->device(uid(p.b), "BOBDEV");
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->ed25519, p.b.machine->identity_keys().ed25519);  // unsigned keys were not taken in
  EXPECT_FALSE(dev->keys_changed);

  // Signed by their own key, they are marked and the device gets nothing.
  keys["signatures"]["@bob:localhost"]["ed25519:BOBDEV"] = "x";
  {
    // The key listed in the body must also be the one that signs it, so an account is needed whose
    // sign() can be called here.
    crypto::OlmAccount acc = crypto::OlmAccount::create();
    auto id = acc.identity_keys();
    keys["keys"] = {{"curve25519:BOBDEV", id.curve25519}, {"ed25519:BOBDEV", id.ed25519}};
    keys.erase("signatures");
    // The right side of an assignment runs first, so the JSON is signed while it has no signatures
    // member; the entry is added afterwards.
    keys["signatures"]["@bob:localhost"]["ed25519:BOBDEV"] =
        acc.sign(util::canonical_json_for_signing(keys));
  }
  q = p.a.machine->keys_query_for({uid(p.b)});
  p.a.machine->mark_sent(q.id, Json{{"device_keys", {{uid(p.b), {{"BOBDEV", keys}}}}}});
  dev = p.a.machine->device(uid(p.b), "BOBDEV");
  EXPECT_TRUE(dev->keys_changed);
  EXPECT_EQ(dev->ed25519, p.b.machine->identity_keys().ed25519);
  // Bob's only known device is marked and Alice's own device needs no message, so no request is
  // left.
  EXPECT_TRUE(p.a.machine->share_room_key("!r:localhost", {uid(p.a), uid(p.b)}, {}).empty());

  // A device missing from the answer is deleted, not forgotten.
  q = p.a.machine->keys_query_for({uid(p.b)});
  // The answer names Bob but lists no devices. That differs from an answer without Bob in it.
  p.a.machine->mark_sent(q.id, Json{{"device_keys", {{uid(p.b), Json::object()}}}});
  EXPECT_TRUE(p.a.machine->device(uid(p.b), "BOBDEV")->deleted);
}

// Each of the three limits is reached while the other two stand still, so a new session id can
// have only one cause. Rotation happens in share_room_key: encrypting past a limit does not change
// the session by itself.
TEST(CryptoMachine, RotationByMessageCountAgeAndVisibility) {
  MachinePair p;
  const std::string room = "!room:localhost";
  std::int64_t now = 1'000'000;
  // The lambda holds `now` by reference, so adding to it later moves the machine's clock. It is
  // set before the first share so that the session's age is counted on this clock.
  p.a.machine->set_clock_for_tests([&] { return now; });
  crypto::RoomSettings s;
  s.rotation_period_msgs = 2;
  s.rotation_period_ms = 60'000;
  auto users = std::vector<std::string>{uid(p.a), uid(p.b)};
  deliver(p.a.machine->share_room_key(room, users, s), p.a, p.b);
  auto first = p.a.machine->outbound_session_id(room);
  p.a.machine->encrypt_room_event(room, "m.room.message", {{"body", "1"}});
  EXPECT_TRUE(p.a.machine->share_room_key(room, users, s).empty());  // b has it already
  p.a.machine->encrypt_room_event(room, "m.room.message", {{"body", "2"}});
  // With a limit of 2, one message leaves the session in use and the share empty; after the second
  // the count has reached the limit and this share starts a new session.
  EXPECT_FALSE(p.a.machine->share_room_key(room, users, s).empty());
  auto second = p.a.machine->outbound_session_id(room);
  EXPECT_NE(first, second);
  // The second session was made at 1,000,000 and is now checked at 1,060,000. Its age equals the
  // period exactly, so the limit counts as reached at equality. No message was sent on it, which
  // rules out the count.
  now += 60'000;
  deliver(p.a.machine->share_room_key(room, users, s), p.a, p.b);
  EXPECT_NE(p.a.machine->outbound_session_id(room), second);
  auto third = p.a.machine->outbound_session_id(room);
  s.history_visibility = "joined";
  p.a.machine->share_room_key(room, users, s);
  EXPECT_NE(p.a.machine->outbound_session_id(room), third);
}

// The devices one share request gives the key to, as "user/device".
std::set<std::string> key_receivers(const std::vector<crypto::OutgoingRequest>& requests) {
  std::set<std::string> out;
  for (const auto& r : requests) {
    // The kind is tested first, so path[4], the event type of a to-device request, is read only
    // for those requests.
    if (r.kind != crypto::OutgoingRequest::Kind::to_device || r.path[4] != "m.room.encrypted")
      continue;
    for (auto u = r.body["messages"].begin(); u != r.body["messages"].end(); ++u)
      for (auto d = u->begin(); d != u->end(); ++d) out.insert(u.key() + "/" + d.key());
  }
  return out;
}

// A key check with nothing to share is skipped while nothing it reads
// changed; a new device, a new reader, a trust change or a damaged session
// record still gets what it needs.
TEST(CryptoMachine, UnchangedKeyChecksAreSkippedButNeverANeededShare) {
  MachinePair p;
  // Stores are files named after the device, so every node in one directory needs its own device
  // id.
  MachineNode bob2(p.dir.path(), "@bob:localhost", "BOBDEV2");
  MachineNode carol(p.dir.path(), "@carol:localhost", "CAROLDEV");
  bob2.upload();
  carol.upload();
  const std::string room = "!room:localhost";
  std::vector<std::string> users = {uid(p.a), uid(p.b)};
  // Captures `users` by reference: the push_back further down changes what later calls share with.
  const auto share = [&] { return p.a.machine->share_room_key(room, users, {}); };
  deliver(share(), p.a, p.b);
  const auto first = p.a.machine->outbound_session_id(room);
  // Sending messages in between must not by itself cause another share.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(share().empty());
    p.a.machine->encrypt_room_event(room, "m.room.message", {{"body", "x"}});
  }

  // Bob signs in on a second device: it gets the key, the session stays.
  auto q = p.a.machine->keys_query_for({uid(p.b)});
  // The answer has to repeat Bob's first device, because a known device missing from an answer is
  // marked deleted. Only BOBDEV2 lacks an Olm session, so the claim below is answered for it
  // alone.
  p.a.machine->mark_sent(
      q.id, Json{{"device_keys",
                  {{uid(p.b), {{did(p.b), p.b.device_keys}, {did(bob2), bob2.device_keys}}}}}});
  auto claim = p.a.machine->missing_sessions_request({uid(p.b)});
  ASSERT_TRUE(claim);
  p.a.machine->mark_sent(claim->id,
                         Json{{"one_time_keys", {{uid(p.b), {{did(bob2), bob2.claim_one()}}}}}});
  auto requests = share();
  EXPECT_EQ(key_receivers(requests), (std::set<std::string>{"@bob:localhost/BOBDEV2"}));
  deliver(requests, p.a, bob2);
  EXPECT_EQ(p.a.machine->outbound_session_id(room), first);
  EXPECT_TRUE(share().empty());

  // Carol joins: she gets the key too.
  introduce(p.a, carol);
  // Knowing Carol's device is not enough; she gets the key only once she is in the list passed to
  // share.
  EXPECT_TRUE(share().empty());
  users.push_back(uid(carol));
  requests = share();
  EXPECT_EQ(key_receivers(requests), (std::set<std::string>{"@carol:localhost/CAROLDEV"}));
  deliver(requests, p.a, carol);
  EXPECT_TRUE(share().empty());

  // Bob's second device is blocked: a new session for the others.
  p.a.machine->set_local_trust(uid(p.b), did(bob2), crypto::LocalTrust::blacklisted);
  // BOBDEV2 already holds the old key, so leaving it out of later shares would not stop it from
  // reading. Only a new session does.
  requests = share();
  EXPECT_NE(p.a.machine->outbound_session_id(room), first);
  EXPECT_EQ(key_receivers(requests),
            (std::set<std::string>{"@bob:localhost/BOBDEV", "@carol:localhost/CAROLDEV"}));
  // These requests are not delivered to anyone, so they are marked sent by hand, as deliver would
  // do.
  for (auto& r : requests) p.a.machine->mark_sent(r.id, Json::object());
  const auto second = p.a.machine->outbound_session_id(room);
  EXPECT_TRUE(share().empty());

  // The session is dropped (as a leave does): the next check shares a new one.
  p.a.machine->discard_outbound_session(room);
  // BOBDEV and CAROLDEV. The block on BOBDEV2 outlasts the dropped session.
  EXPECT_EQ(key_receivers(share()).size(), 2u);
  EXPECT_NE(p.a.machine->outbound_session_id(room), second);
}

// Damage to the account record must stop the machine from being built, while damage to one room
// session must cost only that session's events. The keys written here have to match the machine's
// own key layout, or the junk would be ignored and the checks would fail.
TEST(CryptoMachine, DamagedStoreValuesFailClearly) {
  TempDir dir;
  {
    // The inner scope closes this node and its store before the same file is opened again below.
    MachineNode n(dir.path(), "@a:localhost", "DEV");
    // The account record is replaced by garbage.
    std::string key = "crypto.v1:@a:localhost|DEV:account";
    std::string junk = "{\"pickle\":\"AAAA\"}";
    n.store.set_custom_value(key, std::vector<std::uint8_t>(junk.begin(), junk.end()));
  }
  EXPECT_THROW(MachineNode(dir.path(), "@a:localhost", "DEV"), crypto::CryptoError);

  MachinePair p;
  const std::string room = "!room:localhost";
  Json ev = p.room_event(room, "x", "$1");
  std::string sid = ev["content"]["session_id"];
  std::string junk = "{\"pickle\":\"broken\"}";
  p.b.store.set_custom_value("crypto.v1:@bob:localhost|BOBDEV:inbound:" + room + "|" + sid,
                             std::vector<std::uint8_t>(junk.begin(), junk.end()));
  // A fresh machine on the same store reads the damaged record.
  crypto::Machine again(p.b.store, "@bob:localhost", "BOBDEV");
  // The new machine has no session in memory, so it must go to the record. The result has to be
  // empty, not a thrown error.
  EXPECT_FALSE(again.try_decrypt_room_event(room, ev));
}

// Builds the chain by hand: the master key signs the self-signing key, which signs Bob's device.
// Alice confirms the device only while every link holds.
TEST(CryptoMachine, CrossSigningIdentityAndConfirmedDevice) {
  MachinePair p;
  auto keypair = [] {
    std::array<unsigned char, 32> pk{};
    std::array<unsigned char, 64> sk{};
    crypto_sign_keypair(pk.data(), sk.data());
    return std::pair{util::base64_encode(pk), sk};
  };
  auto sign = [](Json& obj, const std::string& user, const std::string& name,
                 const std::array<unsigned char, 64>& sk) {
    // The text is fixed before the new entry is added. Signatures already present stay, so the
    // device keeps its own next to the self-signing one.
    std::string msg = util::canonical_json_for_signing(obj);
    std::array<unsigned char, 64> sig{};
    // The length output may be null because a detached Ed25519 signature is always 64 bytes.
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(msg.data()),
                         msg.size(), sk.data());
    obj["signatures"][user]["ed25519:" + name] = util::base64_encode(sig);
  };
  auto [mpk, msk] = keypair();
  auto [spk, ssk] = keypair();
  std::string bob = uid(p.b);
  Json master = {{"user_id", bob}, {"usage", {"master"}}, {"keys", {{"ed25519:" + mpk, mpk}}}};
  Json self = {{"user_id", bob}, {"usage", {"self_signing"}}, {"keys", {{"ed25519:" + spk, spk}}}};
  sign(self, bob, mpk, msk);
  Json dev = p.b.device_keys;
  sign(dev, bob, spk, ssk);
  auto q = p.a.machine->keys_query_for({bob});
  p.a.machine->mark_sent(q.id, Json{{"device_keys", {{bob, {{did(p.b), dev}}}}},
                                    {"master_keys", {{bob, master}}},
                                    {"self_signing_keys", {{bob, self}}}});
  auto id = p.a.machine->identity(bob);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->master, mpk);
  EXPECT_EQ(id->self_signing, spk);
  EXPECT_TRUE(p.a.machine->device_confirmed(bob, did(p.b)));

  // Usage with an extra entry, or a self-signing key not signed by the master: no confirmation.
  Json bad_master = master;
  // The braces make an array of two strings. Having "master" among the entries is not enough; it
  // must be the only one.
  bad_master["usage"] = {"master", "other"};
  EXPECT_FALSE(crypto::read_cross_signing_key(bad_master, bob, "master"));
  Json unsigned_self = self;
  unsigned_self.erase("signatures");
  q = p.a.machine->keys_query_for({bob});
  // The device still carries its good signature, but the key behind it is no longer vouched for.
  // The self-signing key accepted earlier is dropped, not kept.
  p.a.machine->mark_sent(q.id, Json{{"device_keys", {{bob, {{did(p.b), dev}}}}},
                                    {"master_keys", {{bob, master}}},
                                    {"self_signing_keys", {{bob, unsigned_self}}}});
  EXPECT_FALSE(p.a.machine->identity(bob)->self_signing);
  EXPECT_FALSE(p.a.machine->device_confirmed(bob, did(p.b)));
}

// An Olm message that cannot be read makes Bob claim a one-time key and send a dummy message over
// the new session, at most once an hour for that device.
TEST(CryptoMachine, WedgedSessionGetsOneFreshSessionPerHour) {
  MachinePair p;
  std::int64_t now = 10'000'000;
  p.b.machine->set_clock_for_tests([&] { return now; });
  // Type 1 is an ordinary Olm message, not a pre-key one, so it cannot set up a session by itself.
  // It is addressed to Bob's real curve25519 key so that he does try to decrypt it.
  Json wedged = {
      {"type", "m.room.encrypted"},
      {"sender", uid(p.a)},
      {"content",
       {{"algorithm", crypto::kOlmAlgorithm},
        {"sender_key", p.a.machine->identity_keys().curve25519},
        {"ciphertext",
         {{p.b.machine->identity_keys().curve25519, {{"type", 1}, {"body", "AwogZm9v"}}}}}}}};
  // Returns the pending key claims without marking them, so the test can answer them later by id.
  // Requests of other kinds are marked failed to get them out of the way.
  auto claims = [&] {
    std::vector<crypto::OutgoingRequest> out;
    for (auto& r : p.b.machine->outgoing_requests()) {
      if (r.kind == crypto::OutgoingRequest::Kind::keys_claim)
        out.push_back(r);
      else
        p.b.machine->mark_failed(r.id);
    }
    return out;
  };
  auto seen = p.b.machine->receive_sync_changes({wedged}, {}, {}, {}, std::nullopt);
  EXPECT_EQ(seen[0]["type"], "m.room.encrypted");  // left undecrypted
  auto first = claims();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].body["one_time_keys"][uid(p.a)].contains(did(p.a)));
  p.b.machine->receive_sync_changes({wedged}, {}, {}, {}, std::nullopt);
  EXPECT_TRUE(claims().empty());  // not again within the hour
  // The answer comes only after the second wedged event, so the check above ran while the first
  // claim was still open.
  p.b.machine->mark_sent(first[0].id,
                         Json{{"one_time_keys", {{uid(p.a), {{did(p.a), p.a.claim_one()}}}}}});
  auto next = p.b.machine->outgoing_requests();
  bool dummy = false;
  for (const auto& r : next)
    if (r.kind == crypto::OutgoingRequest::Kind::to_device) {
      // Reading the type as m.dummy shows that Alice could decrypt the message, so the fresh
      // session works at both ends.
      auto got = deliver({r}, p.b, p.a);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0]["type"], "m.dummy");
      dummy = true;
    }
  // Without this flag the loop would pass even if no to-device request had been queued.
  EXPECT_TRUE(dummy);
  // Moves from 10,000,000 to 13,600,000 ms, exactly one hour after the first claim, so equality
  // already allows the next one.
  now += 3600 * 1000;
  p.b.machine->receive_sync_changes({wedged}, {}, {}, {}, std::nullopt);
  EXPECT_EQ(claims().size(), 1u);
}

TEST(CryptoMachine, AttachmentAndExportFormats) {
  std::string plain = "вложение";
  auto enc = crypto::encrypt_attachment(plain);
  EXPECT_NE(enc.ciphertext, plain);
  EXPECT_EQ(crypto::decrypt_attachment(enc.ciphertext, enc.file), plain);
  std::string flipped = enc.ciphertext;
  // A single changed bit must give an error, not slightly different plaintext.
  flipped[0] ^= 1;
  EXPECT_THROW(crypto::decrypt_attachment(flipped, enc.file), crypto::CryptoError);
  Json no_key = enc.file;
  no_key["key"].erase("k");
  EXPECT_THROW(crypto::decrypt_attachment(enc.ciphertext, no_key), crypto::CryptoError);

  std::string sealed = crypto::seal_key_export("[1,2]", "pw", 10);
  EXPECT_EQ(crypto::open_key_export(sealed, "pw"), "[1,2]");
  EXPECT_THROW(crypto::open_key_export(sealed, "wrong"), crypto::CryptoError);
  // The marker lines are right but the body is far too short to hold an export. This must end in
  // the same CryptoError as a wrong passphrase or missing markers.
  EXPECT_THROW(
      crypto::open_key_export(
          "-----BEGIN MEGOLM SESSION DATA-----\nAAAA\n-----END MEGOLM SESSION DATA-----", "pw"),
      crypto::CryptoError);
  EXPECT_THROW(crypto::open_key_export("nothing here", "pw"), crypto::CryptoError);
}

}  // namespace
}  // namespace kiv::matrix::testing
