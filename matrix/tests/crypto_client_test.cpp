// End-to-end encryption between clients of this library on the homeserver double.
#include <gtest/gtest.h>

#include "client/attachments.hpp"
#include "client_fixture.hpp"
#include "crypto/key_export.hpp"
#include "crypto/machine_internal.hpp"
#include "crypto/recovery_key.hpp"
#include "e2ee/account_security.hpp"
#include "e2ee/encryption.hpp"

namespace kiv::matrix::testing {
namespace {

// The two belong together: the client is given a plain pointer to e2ee, and e2ee is built on the
// client. Both are held by unique_ptr, so their addresses stay the same when a Peer is moved.
struct Peer {
  std::unique_ptr<client::Client> client;
  std::unique_ptr<crypto::Encryption> e2ee;
};

// Adds encryption to the client fixture. A typical test makes users, gives each a Peer, creates an
// encrypted room, and then moves events along by calling sync by hand, so what a client knows
// depends on when it last synced.
class CryptoClientTest : public ClientTest {
 protected:
  // Signs in, attaches the encryption and uploads the device's keys, without which other devices
  // could not encrypt for it. A second call for the same user gives that user one more device, and
  // the tests use this for new devices.
  Peer peer(const std::string& local) {
    Peer p;
    p.client = signed_in(local);
    p.e2ee = std::make_unique<crypto::Encryption>(*p.client);
    p.client->set_crypto(p.e2ee.get());
    run(ctx_, p.e2ee->send_outgoing());
    return p;
  }

  // Encryption is part of the initial state, so the room never has an unencrypted phase. The
  // invited users are not members yet: each still has to sync and join. The list may be empty.
  std::string encrypted_room(Peer& owner, const std::vector<std::string>& invite) {
    Json body = {
        {"preset", "private_chat"},
        {"initial_state", Json::array({{{"type", "m.room.encryption"},
                                        {"state_key", ""},
                                        {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}})}};
    body["invite"] = invite;
    return run(ctx_, owner.client->create_room(body));
  }

  // The first timeline event of `type` in the room in this sync.
  std::optional<client::TimelineEvent> find(const client::SyncResult& r, const std::string& room,
                                            const std::string& event_id) {
    // The match is on the event id, and only in the joined rooms of this one sync result. The
    // event is returned as a copy, so it does not depend on `r` staying alive.
    for (const auto& j : r.joined)
      if (j.room_id == room)
        for (const auto& e : j.timeline)
          if (e.event.value("event_id", "") == event_id) return e;
    return std::nullopt;
  }
};

// Follows the identity keys from creation to upload, to another user's view of them, and to a
// second machine opened on the same store.
TEST_F(CryptoClientTest, IdentityKeysExistAtOnceAndUploadedKeysMatch) {
  auto alice = make_user("alice");
  auto bob = make_user("bob");
  // Uses signed_in and not peer(), because peer() would already have uploaded the keys.
  auto a = signed_in(alice);
  EXPECT_FALSE(a->own_identity_keys());
  crypto::Encryption e(*a);
  a->set_crypto(&e);
  // The keys are there before any request has been made, so creating them does not depend on the
  // server.
  auto keys = a->own_identity_keys();
  ASSERT_TRUE(keys);
  // 32 bytes in base64 without padding take 43 characters.
  EXPECT_EQ(keys->ed25519.size(), 43u);
  EXPECT_EQ(keys->curve25519.size(), 43u);

  // The first upload fails: the retry carries exactly the same one-time keys.
  server().control("POST", "faults",
                   {{"path", "^/_matrix/client/v3/keys/upload$"}, {"status", 502}, {"count", 1}});
  EXPECT_THROW(run(ctx_, e.send_outgoing()), client::ApiError);
  server().control("DELETE", "faults");
  run(ctx_, e.send_outgoing());
  Json uploads = requests("/keys/upload");
  ASSERT_GE(uploads.size(), 2u);
  Json first = util::parse_json(uploads[uploads.size() - 2]["body"].get<std::string>());
  Json second = util::parse_json(uploads.back()["body"].get<std::string>());
  // A failed answer does not prove that the server stored nothing. Sending the same keys again is
  // harmless in that case, while new ones would clash with or waste those already stored.
  EXPECT_EQ(first["one_time_keys"], second["one_time_keys"]);
  EXPECT_EQ(second["one_time_keys"].size(), 50u);  // half of what the account can hold
  EXPECT_EQ(second["fallback_keys"].size(), 1u);

  // Another user sees the device with these keys, its signature checked.
  auto b = peer(bob);
  // Bob shares no room with alice, so he has to ask for her keys explicitly.
  run(ctx_, b.e2ee->query_keys({user_id(alice)}));
  auto dev = b.e2ee->machine().device(user_id(alice), *a->device_id());
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->ed25519, keys->ed25519);
  EXPECT_EQ(dev->curve25519, keys->curve25519);

  // A reopened store gives the same identity.
  auto session = *a->session();
  // The first machine is detached before a second one is built on the same client. The second must
  // load the stored account and not create a new one.
  a->set_crypto(nullptr);
  crypto::Encryption again(*a);
  EXPECT_EQ(again.own_identity_keys()->ed25519, keys->ed25519);
}

// One long conversation among three users. Each step builds on the sessions and sync positions
// left by the one before, so the order of the steps cannot be changed freely.
TEST_F(CryptoClientTest, MessagesBothWaysWithHistoryAndRotationAfterLeave) {
  auto alice = make_user("alice"), bob = make_user("bob"), carol = make_user("carol");
  Peer a = peer(alice), b = peer(bob), c = peer(carol);
  std::string room = encrypted_room(a, {user_id(bob), user_id(carol)});
  // The invitations have to arrive before the joins, and alice has to sync after them to learn who
  // is in the room and that it is encrypted.
  sync(*b.client);
  sync(*c.client);
  run(ctx_, b.client->join(room));
  run(ctx_, c.client->join(room));
  sync(*a.client);
  ASSERT_EQ(a.client->encryption_state(room), client::EncryptionState::on);

  std::string first =
      run(ctx_, a.client->send_message(room, "m.room.message",
                                       {{"msgtype", "m.text"}, {"body", "Привет всем"}}));
  // Bob has not synced since the message was sent, so its key and the event come in the same
  // answer. It is decrypted at once only if to-device events are handled before the timeline.
  auto rb = sync(*b.client);
  auto got = find(rb, room, first);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->arrival, client::Arrival::decrypted);
  EXPECT_EQ(got->event["content"]["body"], "Привет всем");
  EXPECT_EQ(got->event["sender"], user_id(alice));
  auto rc = sync(*c.client);
  ASSERT_TRUE(find(rc, room, first));
  EXPECT_EQ(find(rc, room, first)->arrival, client::Arrival::decrypted);

  // A reply with a relation: the relation stays in the clear, the body does not.
  sync(*b.client);
  std::string reply = run(
      ctx_, b.client->send_message(room, "m.room.message",
                                   {{"msgtype", "m.text"},
                                    {"body", "Ответ"},
                                    {"m.relates_to", {{"m.in_reply_to", {{"event_id", first}}}}}}));
  auto ra = sync(*a.client);
  auto back = find(ra, room, reply);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->arrival, client::Arrival::decrypted);
  EXPECT_EQ(back->event["content"]["body"], "Ответ");
  ASSERT_TRUE(back->encrypted);
  // The server needs the relation to connect the two events, so the client copies it outside the
  // ciphertext.
  EXPECT_EQ((*back->encrypted)["content"]["m.relates_to"]["m.in_reply_to"]["event_id"], first);
  EXPECT_FALSE((*back->encrypted)["content"].contains("body"));
  for (const auto& r : requests("/send/"))
    EXPECT_EQ(r["body"].get<std::string>().find("Привет"), std::string::npos);

  // History and events by id come back decrypted.
  auto page = run(ctx_, b.client->messages(room, std::nullopt, 10));
  // Without this flag the loop would also pass on a page that lacks the event.
  bool seen = false;
  for (const auto& e : page.chunk)
    if (e.event.value("event_id", "") == first) {
      seen = true;
      EXPECT_EQ(e.arrival, client::Arrival::decrypted);
    }
  EXPECT_TRUE(seen);
  EXPECT_EQ(run(ctx_, c.client->event(room, first)).event["content"]["body"], "Привет всем");

  // Carol leaves: alice's next message uses a new session carol never gets.
  auto before = a.e2ee->machine().outbound_session_id(room);
  run(ctx_, c.client->leave(room));
  // Alice learns of the leave only through this sync. Without it she would go on with the old
  // session, which carol holds.
  sync(*a.client);
  std::string after_leave =
      run(ctx_, a.client->send_message(room, "m.room.message",
                                       {{"msgtype", "m.text"}, {"body", "без Кэрол"}}));
  EXPECT_NE(a.e2ee->machine().outbound_session_id(room), before);
  auto rb2 = sync(*b.client);
  ASSERT_TRUE(find(rb2, room, after_leave));
  EXPECT_EQ(find(rb2, room, after_leave)->event["content"]["body"], "без Кэрол");
  // Carol syncs first so that a key sent to her by mistake would have arrived and would make the
  // check below fail.
  sync(*c.client);
  ASSERT_TRUE(find(rb2, room, after_leave)->encrypted);
  // After leaving, carol no longer gets the room's new events, so bob's copy of the ciphertext is
  // given to her machine directly.
  EXPECT_FALSE(
      c.e2ee->machine().try_decrypt_room_event(room, *find(rb2, room, after_leave)->encrypted));

  // An explicit discard rotates too.
  auto current = a.e2ee->machine().outbound_session_id(room);
  a.e2ee->machine().discard_outbound_session(room);
  run(ctx_, a.client->send_message(room, "m.room.message", {{"msgtype", "m.text"}, {"body", "x"}}));
  EXPECT_NE(a.e2ee->machine().outbound_session_id(room), current);
}

// Device changes are announced in sync answers. If a sync runs with no machine attached, the
// announcement is used up unseen, and the next machine has to ask the server what it missed.
TEST_F(CryptoClientTest, DeviceChangesMissedWhileDetachedAreAskedForOnce) {
  auto alice = make_user("alice"), bob = make_user("bob");
  Peer a = peer(alice), b = peer(bob);
  std::string room = encrypted_room(a, {user_id(bob)});
  sync(*b.client);
  run(ctx_, b.client->join(room));
  sync(*a.client);
  // Sending makes alice look up bob's devices, so her machine has stored a list that can go out of
  // date.
  run(ctx_, a.client->send_message(room, "m.room.message", {{"msgtype", "m.text"}, {"body", "1"}}));
  sync(*a.client);
  EXPECT_EQ(a.e2ee->machine().devices(user_id(bob)).size(), 1u);

  // Alice syncs without encryption while bob adds a device.
  a.client->set_crypto(nullptr);
  a.e2ee.reset();
  Peer b2 = peer(bob);
  // This moves the sync token past the news of bob's second device while no machine is there to
  // take it in.
  sync(*a.client);
  a.e2ee = std::make_unique<crypto::Encryption>(*a.client);
  a.client->set_crypto(a.e2ee.get());
  auto asked = requests("/keys/changes").size();
  sync(*a.client);
  EXPECT_EQ(requests("/keys/changes").size(), asked + 1);
  EXPECT_EQ(a.e2ee->machine().devices(user_id(bob)).size(), 2u);  // queried in the same pass
  sync(*a.client);
  // The gap is closed after one request, so an ordinary sync does not ask again.
  EXPECT_EQ(requests("/keys/changes").size(), asked + 1);
}

// Covers two ways in which a device is left out: by the user's decision, where the room message is
// still sent to everyone else, and because the device is unknown, where the caller is told.
TEST_F(CryptoClientTest, BlacklistedDeviceGetsNoKeyAndToDeviceReportsUnreachable) {
  auto alice = make_user("alice"), bob = make_user("bob");
  Peer a = peer(alice), b = peer(bob);
  std::string room = encrypted_room(a, {user_id(bob)});
  sync(*b.client);
  run(ctx_, b.client->join(room));
  sync(*a.client);
  // The device has to be known to alice's machine before a trust setting can be put on it.
  run(ctx_, a.e2ee->query_keys({user_id(bob)}));
  a.e2ee->machine().set_local_trust(user_id(bob), *b.client->device_id(),
                                    crypto::LocalTrust::blacklisted);
  std::string id = run(ctx_, a.client->send_message(room, "m.room.message",
                                                    {{"msgtype", "m.text"}, {"body", "тайна"}}));
  sync(*b.client);
  // The server still delivers the event to bob. He lacks only the key.
  EXPECT_EQ(run(ctx_, b.client->event(room, id)).arrival, client::Arrival::undecryptable);

  // Lifts the block, so that the existing device counts as reachable in the to-device send below.
  a.e2ee->machine().set_local_trust(user_id(bob), *b.client->device_id(),
                                    crypto::LocalTrust::unset);
  // Bob fetches alice's keys so that his machine knows the device the message will come from.
  run(ctx_, b.e2ee->query_keys({user_id(alice)}));
  // One real device and one that does not exist go into the same call. The unknown one must end up
  // in the report and must not stop the delivery to the other.
  auto report = run(ctx_, a.e2ee->send_to_devices(
                              {{user_id(bob), *b.client->device_id()}, {user_id(bob), "NOSUCH"}},
                              "chat.kiv.test", {{"n", 1}}));
  ASSERT_EQ(report.sent.size(), 1u);
  ASSERT_EQ(report.unreachable.size(), 1u);
  EXPECT_EQ(report.unreachable[0].second, "NOSUCH");
  auto r = sync(*b.client);
  bool got = false;
  // The decrypted event is listed under its inner type, with details of the sender's device added
  // under "kiv_olm".
  for (const auto& ev : r.to_device)
    if (ev.value("type", "") == "chat.kiv.test") {
      got = true;
      EXPECT_EQ(ev["content"]["n"], 1);
      EXPECT_EQ(ev["kiv_olm"]["sender_device"], *a.client->device_id());
    }
  EXPECT_TRUE(got);
}

// Sends a file and a text in one room, then carries the room key to bob's second device in an
// export file protected by a passphrase.
TEST_F(CryptoClientTest, EncryptedAttachmentAndKeyExportToAnotherDevice) {
  auto alice = make_user("alice"), bob = make_user("bob");
  Peer a = peer(alice), b = peer(bob);
  std::string room = encrypted_room(a, {user_id(bob)});
  sync(*b.client);
  run(ctx_, b.client->join(room));
  sync(*a.client);

  std::string bytes(300000, '\0');
  // A pattern and not one repeated byte, so that swapped or shifted parts would be noticed. Only
  // the low 8 bits are kept: i = 37 gives 259, stored as 3.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  std::string pic = run(
      ctx_, client::send_attachment(*a.client, room, "pic.png", "image/png", bytes, {}, nullptr));
  sync(*b.client);
  // The "file" object in the decrypted event holds what is needed to fetch and decrypt the upload,
  // including the hash changed below.
  Json file = run(ctx_, b.client->event(room, pic)).event["content"]["file"];
  EXPECT_EQ(run(ctx_, client::download_encrypted(*b.client, file, bytes.size())), bytes);
  Json wrong = file;
  wrong["hashes"]["sha256"] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  // A hash that does not match must end in an error, never in returned bytes.
  EXPECT_THROW(run(ctx_, client::download_encrypted(*b.client, wrong, bytes.size())),
               crypto::CryptoError);

  std::string id = run(ctx_, a.client->send_message(room, "m.room.message",
                                                    {{"msgtype", "m.text"}, {"body", "архив"}}));
  sync(*b.client);
  // Bob exports after the sync that brought him the key of the message.
  std::string exported = b.e2ee->machine().export_key_file("пароль", 1000);

  // Bob's second device reads the old message only after the import.
  Peer b2 = peer(bob);
  sync(*b2.client);
  EXPECT_EQ(run(ctx_, b2.client->event(room, id)).arrival, client::Arrival::undecryptable);
  EXPECT_THROW(crypto::open_key_export(exported, "не тот"), crypto::CryptoError);
  auto result = b2.e2ee->machine().import_key_file(exported, "пароль");
  // The attachment and the text were sent in the same outbound session, so the file holds one key
  // for both.
  EXPECT_EQ(result.total, 1u);
  EXPECT_EQ(result.imported, 1u);
  // The event is fetched and decrypted anew, so the imported key takes effect without another
  // sync.
  EXPECT_EQ(run(ctx_, b2.client->event(room, id)).event["content"]["body"], "архив");
  // Importing again adds nothing.
  EXPECT_EQ(b2.e2ee->machine()
                .import_room_keys(util::parse_json(crypto::open_key_export(exported, "пароль")))
                .imported,
            0u);
}

// Events that could not be read are remembered. When their key turns up, the next sync reports
// them in decrypted_later, exactly once and without those deleted in the meantime.
TEST_F(CryptoClientTest, EventsWhoseKeyComesLaterAreReportedOnceAndDeletedOnesStayGone) {
  auto alice = make_user("alice"), bob = make_user("bob");
  Peer a = peer(alice), b = peer(bob);
  std::string room = encrypted_room(a, {user_id(bob)});
  sync(*b.client);
  run(ctx_, b.client->join(room));
  sync(*a.client);
  std::vector<std::string> ids;
  for (const char* body : {"один", "два", "три"})
    ids.push_back(run(ctx_, a.client->send_message(room, "m.room.message",
                                                   {{"msgtype", "m.text"}, {"body", body}})));
  sync(*b.client);
  // Taken from bob's first device, which was in the room when the messages were sent and so
  // received the key.
  std::string exported = b.e2ee->machine().export_key_file("пароль", 1000);

  // Bob's new device sees the three without their key; one is deleted meanwhile.
  Peer b2 = peer(bob);
  auto first = sync(*b2.client);
  for (const auto& id : ids) {
    auto e = find(first, room, id);
    ASSERT_TRUE(e) << id;
    EXPECT_EQ(e->arrival, client::Arrival::undecryptable);
  }
  EXPECT_TRUE(first.decrypted_later.empty());
  run(ctx_, a.client->redact(room, ids[1]));
  // This sync brings the deletion to the new device. No key has come yet, so there is nothing to
  // report.
  EXPECT_TRUE(sync(*b2.client).decrypted_later.empty());

  // The import itself reports nothing. The waiting events come out with the next sync.
  b2.e2ee->machine().import_key_file(exported, "пароль");
  auto later = sync(*b2.client);
  // Of the three remembered events the second was deleted, so the first and the third remain, in
  // the order in which they were sent.
  ASSERT_EQ(later.decrypted_later.size(), 2u);
  const std::pair<std::string, std::string> expected[] = {{ids[0], "один"}, {ids[2], "три"}};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& [room_id, te] = later.decrypted_later[i];
    EXPECT_EQ(room_id, room);
    EXPECT_EQ(te.arrival, client::Arrival::decrypted);
    EXPECT_EQ(te.event["event_id"], expected[i].first);
    EXPECT_EQ(te.event["content"]["body"], expected[i].second);
  }
  EXPECT_TRUE(sync(*b2.client).decrypted_later.empty());
}

}  // namespace
}  // namespace kiv::matrix::testing

namespace kiv::matrix::testing {
namespace {

// Adds cross-signing, recovery and the key backup on the server. The tests set these up on one
// device and then check what a fresh or restarted device of the same user can read.
class KeyBackupTest : public CryptoClientTest {
 protected:
  // The first attempt is made without authentication. If the server asks for it, the upload is
  // repeated with the password; if not, the first attempt was enough.
  void cross_sign(crypto::AccountSecurity& security, const std::string& local) {
    try {
      run(ctx_, security.bootstrap(std::nullopt));
    } catch (const crypto::InteractiveAuthRequired& e) {
      Json auth = {{"type", "m.login.password"},
                   {"identifier", {{"type", "m.id.user"}, {"user", user_id(local)}}},
                   {"password", "secret-pass"}};
      // The session id ties the second attempt to the authentication the server has just begun.
      if (e.session) auth["session"] = *e.session;
      run(ctx_, security.bootstrap(auth));
    }
  }
  // Fetches the event from the server each time, so the answer reflects the keys held now. An
  // empty string means that the event could not be decrypted.
  std::string body_of(Peer& p, const std::string& room, const std::string& id) {
    auto e = run(ctx_, p.client->event(room, id));
    if (e.arrival != client::Arrival::decrypted) return "";
    return e.event["content"].value("body", "");
  }
  // Alice with cross-signing and recovery, and one message in an encrypted
  // room, its key backed up.
  struct Account {
    std::string local, recovery, room, message;
  };
  // Leaves the account with its one room key in the backup, so a new device can read the message
  // only through recovery.
  Account backed_up_account(Peer& a, const std::string& alice) {
    crypto::AccountSecurity security(*a.client, *a.e2ee);
    cross_sign(security, alice);
    // The values in braces are evaluated from left to right, so recovery is enabled before the
    // room exists. The message id is filled in after the send.
    Account out{alice, run(ctx_, security.enable_recovery()), encrypted_room(a, {}), ""};
    out.message = run(ctx_, a.client->send_message(out.room, "m.room.message",
                                                   {{"msgtype", "m.text"}, {"body", "из бэкапа"}}));
    run(ctx_, a.e2ee->back_up_room_keys());
    EXPECT_EQ(a.e2ee->machine().backup_pending_count(), 0u);
    return out;
  }
  // The client and machine of `p` closed and opened again on the same folder.
  void restart(Peer& p, const std::filesystem::path& dir) {
    // The session is copied out first, because the client that holds it is destroyed next. The
    // machine goes before the client it was built on, and both are gone before the folder is
    // opened again.
    client::Session session = *p.client->session();
    p.e2ee.reset();
    p.client.reset();
    p.client = open_client(dir);
    p.client->restore(session);
    p.e2ee = std::make_unique<crypto::Encryption>(*p.client);
    p.client->set_crypto(p.e2ee.get());
  }
  // Counts the requests the server has recorded for this path and method. The tests compare two
  // counts to show that a step sent nothing new.
  std::size_t count(const std::string& path, const std::string& method = "GET") {
    std::size_t n = 0;
    for (const auto& r : requests(path)) n += r["method"] == method;
    return n;
  }
};

// Recovery unlocks the keys first and restores the backup second. A failure in the second part
// must not undo the first: the restore stays pending and is tried again by later syncs, even after
// a restart.
TEST_F(KeyBackupTest, ARestoreThatFailedDuringRecoveryIsTakenUpAgainUntilItSucceeds) {
  const std::string alice = make_user("alice");
  Peer a = peer(alice);
  const Account account = backed_up_account(a, alice);
  using Restore = crypto::Encryption::Restore;
  struct Case {
    const char* name;
    const char* path;
    int failures;  // requests of the restore that fail in a row
  };
  // One failure: the next pass restores. Two: the next pass fails too, the
  // one after waits, and the first pass after a restart restores.
  const Case cases[] = {{"version request", "/room_keys/version$", 1},
                        {"download", "/room_keys/keys$", 1},
                        {"version request, twice", "/room_keys/version$", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer a2 = peer(alice);
    // Read right after peer(), while the folder of a2 is still the last in the list. It is needed
    // for the restart below.
    const std::filesystem::path dir = dirs_.back()->path();
    crypto::AccountSecurity security(*a2.client, *a2.e2ee);
    // Only GET requests fail, so uploads to the same paths are not affected.
    server().control("POST", "faults",
                     {{"path", c.path}, {"method", "GET"}, {"status", 502}, {"count", c.failures}});
    // The failed download is reported through the return value, not thrown.
    EXPECT_EQ(run(ctx_, security.recover(account.recovery)), Restore::pending);
    // Recovered all the same, with the backup key kept for the restore.
    EXPECT_TRUE(security.status().self_signing);
    EXPECT_TRUE(a2.e2ee->held_backup_key());
    EXPECT_TRUE(a2.e2ee->restore_pending());
    EXPECT_EQ(body_of(a2, account.room, account.message), "");
    // The recovery used up the first failure and the sync below uses up the second. From then on
    // the server would answer, so the unchanged count shows that the client itself holds back.
    if (c.failures > 1) {
      sync(*a2.client);
      EXPECT_EQ(body_of(a2, account.room, account.message), "");
      const std::size_t asked = count(c.path);
      sync(*a2.client);  // within the back-off: not asked again
      EXPECT_EQ(count(c.path), asked);
      restart(a2, dir);
      // The pending restore is kept on disk, but the waiting time is not: the first sync after the
      // restart tries at once.
      EXPECT_TRUE(a2.e2ee->restore_pending());
    }
    sync(*a2.client);
    EXPECT_EQ(body_of(a2, account.room, account.message), "из бэкапа");
    EXPECT_FALSE(a2.e2ee->restore_pending());
    // Done: later passes download nothing more.
    const std::size_t downloads = count("/room_keys/keys$");
    sync(*a2.client);
    EXPECT_EQ(count("/room_keys/keys$"), downloads);
    // Clears the faults so that the next case starts with a server that answers.
    server().control("DELETE", "faults");
  }
  // A recovery that restores at once says so, and leaves nothing pending.
  Peer a3 = peer(alice);
  crypto::AccountSecurity security(*a3.client, *a3.e2ee);
  EXPECT_EQ(run(ctx_, security.recover(account.recovery)), Restore::done);
  EXPECT_FALSE(a3.e2ee->restore_pending());
  EXPECT_EQ(body_of(a3, account.room, account.message), "из бэкапа");
}

// Replacing the recovery key needs the backup key, which is stored again under the new one. If the
// device has none, or one that does not fit the backup, it must ask for the current recovery key
// and not store something useless.
TEST_F(KeyBackupTest, AReplacedRecoveryKeyOpensTheBackupEvenWhereTheDeviceLackedItsKey) {
  // A device with every cross-signing key but without the backup's: none
  // (as one whose restore failed before the key was kept), or a stale one.
  for (const bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "a stale backup key" : "no backup key");
    const std::string alice = make_user("alice");
    Peer a = peer(alice);
    const Account account = backed_up_account(a, alice);
    if (stale) {
      // A freshly generated key stands for one that belonged to an earlier backup.
      a.e2ee->keep_backup_key(crypto::BackupKey::generate());
    } else {
      a.client->store().remove_custom_value(
          "crypto.v1:" + crypto::key_of(user_id(alice), *a.client->device_id()) + ":backup_key");
      // Makes sure that the name removed above is the one the machine reads from. Otherwise the
      // case would run with the key still there.
      ASSERT_FALSE(a.e2ee->held_backup_key());
    }
    crypto::AccountSecurity security(*a.client, *a.e2ee);
    // Tries a recovery key as a user would, on a new device each time. It is true only if the
    // restore finished and the message can be read; a wrong key makes recover throw, which
    // error_of turns into its text.
    const auto opens_backup = [&](const std::string& recovery) {
      Peer reader = peer(alice);
      crypto::AccountSecurity reading(*reader.client, *reader.e2ee);
      const auto restored = run(ctx_, reading.recover(recovery));
      return restored == crypto::Encryption::Restore::done &&
             body_of(reader, account.room, account.message) == "из бэкапа";
    };

    // Without the current key, or with a wrong one, it is refused and the old
    // key still opens everything.
    EXPECT_EQ(error_of([&] { run(ctx_, security.replace_recovery_key()); }), "backup key missing");
    // Correctly encoded but belonging to nothing, so it is refused because it does not fit and not
    // because of its form.
    const std::string wrong =
        crypto::encode_recovery_key(crypto::SecretKeyBytes{1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(error_of([&] { run(ctx_, security.replace_recovery_key(wrong)); }),
              "wrong recovery key");
    EXPECT_TRUE(opens_backup(account.recovery));

    // With it, the backup key comes from secret storage and goes behind the new key.
    const std::string replaced = run(ctx_, security.replace_recovery_key(account.recovery));
    EXPECT_TRUE(opens_backup(replaced));
    // The old key stops working as soon as the replacement is done.
    EXPECT_EQ(error_of([&] { opens_backup(account.recovery); }), "wrong recovery key");
    // The right key is held now: the next replacement needs no proof.
    EXPECT_TRUE(opens_backup(run(ctx_, security.replace_recovery_key())));
  }
}

// The whole path of a user who moves to a new device: set up recovery, exchange messages, back up,
// recover elsewhere, replace the recovery key, and finally meet a backup that belongs to another
// key.
TEST_F(KeyBackupTest, NewDeviceRecoversWithTheKeyAndReadsEarlierHistory) {
  auto alice = make_user("alice"), bob = make_user("bob");
  Peer a = peer(alice), b = peer(bob);
  crypto::AccountSecurity security(*a.client, *a.e2ee);
  cross_sign(security, alice);
  const std::string recovery = run(ctx_, security.enable_recovery());
  ASSERT_TRUE(a.e2ee->machine().backup_state());

  std::string room = encrypted_room(a, {user_id(bob)});
  sync(*b.client);
  run(ctx_, b.client->join(room));
  sync(*a.client);
  std::vector<std::pair<std::string, std::string>> sent;  // event id, body
  for (int i = 0; i < 10; ++i) {
    Peer& from = i % 2 ? b : a;
    std::string body = "сообщение " + std::to_string(i);
    // Bob's key changes halfway, so the backup holds keys of both senders.
    if (i == 5) b.e2ee->machine().discard_outbound_session(room);
    sent.emplace_back(run(ctx_, from.client->send_message(room, "m.room.message",
                                                          {{"msgtype", "m.text"}, {"body", body}})),
                      body);
  }
  // Alice has to receive bob's keys before the backup, or his half of the messages would be
  // missing from it.
  sync(*a.client);
  run(ctx_, a.e2ee->back_up_room_keys());
  EXPECT_EQ(a.e2ee->machine().backup_pending_count(), 0u);
  EXPECT_FALSE(requests("/room_keys/keys$").empty());

  // The server holds ciphertext only; the new device reads all ten after recovery.
  Peer a2 = peer(alice);
  sync(*a2.client);
  // Shows that the device cannot read the history on its own, so what it reads later comes from
  // the recovery.
  EXPECT_EQ(body_of(a2, room, sent[0].first), "");
  crypto::AccountSecurity security2(*a2.client, *a2.e2ee);
  run(ctx_, security2.recover(recovery));
  for (const auto& [id, body] : sent) EXPECT_EQ(body_of(a2, room, id), body);

  // A replaced recovery key still opens the backup.
  const std::string replaced = run(ctx_, security.replace_recovery_key());
  Peer a3 = peer(alice);
  crypto::AccountSecurity security3(*a3.client, *a3.e2ee);
  run(ctx_, security3.recover(replaced));
  EXPECT_EQ(body_of(a3, room, sent[9].first), sent[9].second);

  // A backup version whose auth data names another key is not trusted: the
  // keys are neither read from it nor written to it.
  auto other = crypto::BackupKey::generate();
  client::Client::Call c;
  c.method = "POST";
  c.path = {"_matrix", "client", "v3", "room_keys", "version"};
  c.body = Json{{"algorithm", crypto::kBackupAlgorithm},
                {"auth_data", {{"public_key", other.public_key()}}}};
  // The new version becomes the current one on the server, so the next device to recover is
  // offered this one.
  run(ctx_, a.client->call(c));
  Peer a4 = peer(alice);
  crypto::AccountSecurity security4(*a4.client, *a4.e2ee);
  run(ctx_, security4.recover(replaced));
  // The recovery itself does not fail. The machine only leaves the backup off, and the history
  // stays unreadable.
  EXPECT_FALSE(a4.e2ee->machine().backup_state());
  EXPECT_EQ(body_of(a4, room, sent[0].first), "");
}

}  // namespace
}  // namespace kiv::matrix::testing
