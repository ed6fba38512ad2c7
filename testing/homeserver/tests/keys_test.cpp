// Keys: upload checks, query with merged signatures, claim with fallback,
// device signing behind user-interactive auth, and the key backup.
#include "fixture.hpp"

namespace kiv::testserver::test {
namespace {

class KeysTest : public HomeserverTest {
 protected:
  // The key ids end in the account's own device id, so the object is consistent with its owner
  // until a test alters it. Keys and signatures are plain text such as "self-sig", so these tests
  // rely on uploads being accepted without a cryptographic check.
  json device_keys(const Account& a) {
    return {{"user_id", a.user_id},
            {"device_id", a.device_id},
            {"algorithms", {"m.olm.v1.curve25519-aes-sha2", "m.megolm.v1.aes-sha2"}},
            {"keys",
             {{"curve25519:" + a.device_id, "curve-" + a.device_id},
              {"ed25519:" + a.device_id, "ed-" + a.device_id}}},
            {"signatures", {{a.user_id, {{"ed25519:" + a.device_id, "self-sig"}}}}}};
  }
  Resp upload(const Account& a, const json& body) {
    return call("POST", "/_matrix/client/v3/keys/upload", body, a.token);
  }
};

// The upload must name the user and device that own the access token. Each refused case starts
// from a fresh device_keys(alice) with one field changed, so the error can only come from that
// field, and the unchanged object is then accepted.
TEST_F(KeysTest, UploadRefusesKeysOfAnotherUserOrDevice) {
  Account alice = user("alice");
  Account bob = user("bob");
  json keys = device_keys(alice);
  keys["user_id"] = bob.user_id;
  EXPECT_EQ(upload(alice, {{"device_keys", keys}}).errcode(), "M_INVALID_PARAM");
  keys = device_keys(alice);
  keys["device_id"] = "SOMEONEELSE";
  EXPECT_EQ(upload(alice, {{"device_keys", keys}}).errcode(), "M_INVALID_PARAM");
  EXPECT_EQ(upload(alice, {{"device_keys", device_keys(alice)}}).status, 200);
  EXPECT_EQ(upload(alice, {{"one_time_keys", {{"signed_curve25519:A", {{"key", "1"}}}}}}).status,
            200);
  // Key id A already holds the value "1" from the upload above, so offering "2" under the same id
  // is refused instead of replacing it.
  EXPECT_EQ(upload(alice, {{"one_time_keys", {{"signed_curve25519:A", {{"key", "2"}}}}}}).errcode(),
            "M_INVALID_PARAM");
}

TEST_F(KeysTest, ClaimTakesOneTimeKeysThenTheFallbackKey) {
  Account alice = user("alice");
  Account bob = user("bob");
  ASSERT_EQ(upload(bob, {{"device_keys", device_keys(bob)},
                         {"one_time_keys", {{"signed_curve25519:A", {{"key", "a"}}}}},
                         {"fallback_keys",
                          {{"signed_curve25519:F", {{"key", "f"}, {"fallback", true}}}}}})
                .status,
            200);
  // The claim names an algorithm, not a key id, so the server picks the key. The same request can
  // therefore be sent twice and give A first and then F, once the only one-time key is used up.
  json claim = {{"one_time_keys", {{bob.user_id, {{bob.device_id, "signed_curve25519"}}}}}};
  Resp first = call("POST", "/_matrix/client/v3/keys/claim", claim, alice.token);
  EXPECT_TRUE(
      first.body["one_time_keys"][bob.user_id][bob.device_id].contains("signed_curve25519:A"));
  Resp second = call("POST", "/_matrix/client/v3/keys/claim", claim, alice.token);
  EXPECT_TRUE(
      second.body["one_time_keys"][bob.user_id][bob.device_id].contains("signed_curve25519:F"));
  // Both claims show up in bob's own sync: the count for the algorithm is an explicit 0, and F no
  // longer counts as unused because the second claim handed it out.
  json s = sync(bob);
  EXPECT_EQ(s["device_one_time_keys_count"]["signed_curve25519"], 0);
  EXPECT_TRUE(s["device_unused_fallback_key_types"].empty());
}

// Runs in three stages that depend on each other: set up cross-signing with a password, add a
// signature and compare what bob and alice see, then repeat the upload after a second factor is
// set. The last stage reuses body, including its old auth block.
TEST_F(KeysTest, CrossSigningNeedsPasswordAndSignaturesMergeIntoQueries) {
  Account alice = user("alice", {{"password", "pw"}});
  Account bob = user("bob");
  ASSERT_EQ(upload(alice, {{"device_keys", device_keys(alice)}}).status, 200);
  json master = {
      {"user_id", alice.user_id}, {"usage", {"master"}}, {"keys", {{"ed25519:MASTER", "MASTER"}}}};
  json ssk = {
      {"user_id", alice.user_id}, {"usage", {"self_signing"}}, {"keys", {{"ed25519:SSK", "SSK"}}}};
  json usk = {
      {"user_id", alice.user_id}, {"usage", {"user_signing"}}, {"keys", {{"ed25519:USK", "USK"}}}};
  json body = {{"master_key", master}, {"self_signing_key", ssk}, {"user_signing_key", usk}};
  // Sent without auth on purpose: the 401 reply carries the session id that the repeated request
  // has to quote.
  Resp challenge = call("POST", "/_matrix/client/v3/keys/device_signing/upload", body, alice.token);
  ASSERT_EQ(challenge.status, 401);
  EXPECT_EQ(challenge.body["flows"].size(), 2u);  // password, or password with second factor
  // The same keys are sent again with the auth block added. The user is given here as the bare
  // name "alice", while the second-factor login below gives the full user id; both forms are
  // expected to work.
  body["auth"] = {{"type", "m.login.password"},
                  {"session", challenge.body["session"]},
                  {"identifier", {{"type", "m.id.user"}, {"user", "alice"}}},
                  {"password", "pw"}};
  ASSERT_EQ(call("POST", "/_matrix/client/v3/keys/device_signing/upload", body, alice.token).status,
            200);

  json signed_device = device_keys(alice);
  // This assignment replaces the whole signatures object, so the upload carries "ssk-sig" but not
  // "self-sig". Finding both in the later query shows that the server merged the new signature
  // into the stored ones.
  signed_device["signatures"] = {{alice.user_id, {{"ed25519:SSK", "ssk-sig"}}}};
  // One known and one unknown device go in the same request. The request as a whole still succeeds
  // with 200, and the unknown device is reported under failures.
  Resp sig = call("POST", "/_matrix/client/v3/keys/signatures/upload",
                  {{alice.user_id, {{alice.device_id, signed_device}, {"NOPE", signed_device}}}},
                  alice.token);
  ASSERT_EQ(sig.status, 200);
  EXPECT_TRUE(sig.body["failures"][alice.user_id].contains("NOPE"));

  // The empty array names no device, yet the reply is expected to include alice's device. The same
  // query is sent as bob and as alice, so a difference between the replies comes from who is
  // asking.
  json query = {{"device_keys", {{alice.user_id, json::array()}}}};
  Resp theirs = call("POST", "/_matrix/client/v3/keys/query", query, bob.token);
  json sigs =
      theirs.body["device_keys"][alice.user_id][alice.device_id]["signatures"][alice.user_id];
  EXPECT_EQ(sigs["ed25519:" + alice.device_id], "self-sig");
  EXPECT_EQ(sigs["ed25519:SSK"], "ssk-sig");
  EXPECT_EQ(theirs.body["master_keys"][alice.user_id]["keys"]["ed25519:MASTER"], "MASTER");
  EXPECT_TRUE(theirs.body["self_signing_keys"].contains(alice.user_id));
  EXPECT_FALSE(theirs.body["user_signing_keys"].contains(alice.user_id));  // only the owner sees it
  Resp own = call("POST", "/_matrix/client/v3/keys/query", query, alice.token);
  EXPECT_TRUE(own.body["user_signing_keys"].contains(alice.user_id));

  // The password with a second factor is its own login type.
  ctl("PUT", "users/" + alice.user_id + "/factors", {{"factors", {"999"}}});
  // The body still holds the auth block with the first session, so the reply is 400 and not a new
  // 401 challenge. Auth has to be erased before the next call can obtain a fresh session.
  Resp again = call("POST", "/_matrix/client/v3/keys/device_signing/upload", body, alice.token);
  ASSERT_EQ(again.status, 400);  // the old session is gone
  body.erase("auth");
  challenge = call("POST", "/_matrix/client/v3/keys/device_signing/upload", body, alice.token);
  EXPECT_EQ(challenge.body["flows"][0]["stages"][0], "chat.kiv.password_totp");
  body["auth"] = {{"type", "chat.kiv.password_totp"},
                  {"session", challenge.body["session"]},
                  {"identifier", {{"type", "m.id.user"}, {"user", alice.user_id}}},
                  {"password", "pw"},
                  {"factor", "999"}};
  EXPECT_EQ(call("POST", "/_matrix/client/v3/keys/device_signing/upload", body, alice.token).status,
            200);
}

// Follows one session, S1, through a single backup version: no version yet, version created, key
// stored, worse copy ignored, unknown version refused.
TEST_F(KeysTest, BackupKeepsKeysPerVersion) {
  Account alice = user("alice");
  EXPECT_EQ(call("GET", "/_matrix/client/v3/room_keys/version", json(), alice.token).errcode(),
            "M_NOT_FOUND");
  Resp made = call("POST", "/_matrix/client/v3/room_keys/version",
                   {{"algorithm", "m.megolm_backup.v1.curve25519-aes-sha2"},
                    {"auth_data", {{"public_key", "pk"}}}},
                   alice.token);
  // The version must come back as a JSON string, since the conversion throws on a number. It is
  // then appended to the query of the key requests.
  std::string v = made.body["version"];
  json data = {{"first_message_index", 3},
               {"forwarded_count", 0},
               {"is_verified", false},
               {"session_data", {{"ciphertext", "c"}}}};
  Resp put = call("PUT", "/_matrix/client/v3/room_keys/keys/!r:localhost/S1?version=" + v, data,
                  alice.token);
  ASSERT_EQ(put.status, 200) << put.raw;
  EXPECT_EQ(put.body["count"], 1);
  data["first_message_index"] = 7;  // a worse copy does not replace the better one
  // The reply is not checked here; the GET that follows decides. A key starting at index 3 can
  // decrypt messages 3 to 6 as well, which one starting at 7 cannot, so 3 has to remain.
  call("PUT", "/_matrix/client/v3/room_keys/keys/!r:localhost/S1?version=" + v, data, alice.token);
  Resp got = call("GET", "/_matrix/client/v3/room_keys/keys?version=" + v, json(), alice.token);
  EXPECT_EQ(got.body["rooms"]["!r:localhost"]["sessions"]["S1"]["first_message_index"], 3);
  // The rooms object is empty, so the version number is the only thing in this request that can be
  // refused.
  EXPECT_EQ(call("PUT", "/_matrix/client/v3/room_keys/keys?version=999",
                 {{"rooms", json::object()}}, alice.token)
                .errcode(),
            "M_WRONG_ROOM_KEYS_VERSION");
  // Two PUTs for S1 still count as one key, because the count follows stored sessions and not
  // uploads.
  EXPECT_EQ(call("GET", "/_matrix/client/v3/room_keys/version", json(), alice.token).body["count"],
            1);
}

}  // namespace
}  // namespace kiv::testserver::test
