// Confirmation by code through the real worker against the homeserver
// double: the partner publishes really signed keys over the client API.
#include "session/device_code.hpp"
#include "workerharness/worker_harness.hpp"

#include "client_api.hpp"
#include "trust_keys.hpp"
#include "worker_test_support.hpp"

#include <gtest/gtest.h>

namespace kiv::worker::testing {
namespace {

using kiv::testing::WorkerHarness;

const std::string kAnna = "@anna:localhost";
const std::string kBob = "@bob:localhost";

// Anna is signed in through the worker under test, while bob exists only as an access token and
// the keys made here. The device keys live as long as the fixture, so the confirmation code stays
// the same within a test even when cross_sign() swaps the master key.
class VerifyThroughTheWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    add_user(harness, "anna");
    bob_token = add_user(harness, "bob", {{"device_id", "BOBA"}});
    // The ASSERT in SetUp keeps the test body from running when the worker could not sign in.
    const json signed_in = sign_in(harness, account_dir(harness), "anna");
    ASSERT_TRUE(signed_in.contains("value")) << signed_in;
  }

  void as_bob(const std::string& path, const json& body) {
    // A wrong status ends only this helper; the calling test goes on and is marked as failed.
    ASSERT_EQ(call_as(harness, bob_token, "POST", path, body), 200) << path;
  }
  void publish() {
    as_bob("/_matrix/client/v3/keys/upload",
           {{"device_keys", device_entry(kBob, "BOBA", key, curve)}});
  }
  // New master and self-signing keys; BOBA is cross-signed, and signs the
  // master key when asked.
  void cross_sign(bool device_signs_master) {
    // Each call makes a fresh master key, so a second call replaces the published one instead of
    // uploading it again.
    master = SigningKey::make();
    const SigningKey ssk_key = SigningKey::make();
    as_bob("/_matrix/client/v3/keys/device_signing/upload",
           cross_signing_upload(kBob, "bob", "pw-bob", master, ssk_key));
    json entry = device_entry(kBob, "BOBA", key, curve);
    // The entry already holds the device's own signature under "ed25519:BOBA"; this one goes
    // beside it under the self-signing public key, so both are uploaded together.
    ssk_key.sign(entry, kBob, ssk_key.pub);
    json body;
    body[kBob]["BOBA"] = entry;
    if (device_signs_master) {
      json m = cross_signing_key(kBob, "master", master);
      key.sign(m, kBob, "BOBA");
      // In this upload a device is keyed by its device id, but a cross-signing key by its public
      // key.
      body[kBob][master.pub] = m;
    }
    as_bob("/_matrix/client/v3/keys/signatures/upload", body);
  }
  std::string direct_room() {
    const std::string room =
        harness
            .control("POST", "rooms",
                     {{"creator", kBob},
                      {"invite", {kAnna}},
                      {"is_direct", true},
                      {"initial_state",
                       {{{"type", "m.room.encryption"},
                         {"state_key", ""},
                         {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}})["room_id"]
            .get<std::string>();
    harness.control("POST", "rooms/" + room + "/membership",
                    {{"user_id", kAnna}, {"membership", "join"}});
    // Syncs only after the join, so that the worker can learn of the room before a test names it
    // in "verify".
    EXPECT_TRUE(harness.request({{"op", "sync"}}).contains("value"));
    return room;
  }
  json verify(const std::string& room, const json& code) {
    return harness.request({{"op", "verify"}, {"room", room}, {"code", code}});
  }
  // Computed from the fixture's own keys and not from the server, so it is available even before
  // publish().
  std::string code() const { return device_code(kBob, "BOBA", key.pub, curve); }
  // Imitates careless typing: "AB12" becomes "  ab12" followed by a tab and a newline. The cast to
  // unsigned char is needed because tolower is undefined for negative char values.
  static std::string lower_spaced(std::string code) {
    for (auto& c : code) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return "  " + code + "\t\n";
  }

  WorkerHarness harness;
  std::string bob_token;
  SigningKey key = SigningKey::make();
  // Random bytes with no secret half, which is enough here: the key is only published and fed into
  // the code.
  std::string curve = random_curve_key();
  SigningKey master = SigningKey::make();
};

TEST_F(VerifyThroughTheWorker, TypedCodeConfirmsThePartnersDevice) {
  const std::string room = direct_room();
  // The code is already right, but bob has uploaded nothing to compare it with.
  EXPECT_EQ(verify(room, code())["error"], "no device keys");
  publish();
  EXPECT_EQ(verify(room, "0000 0000 0000 0000 0000 0000 0000 0000")["error"], "code mismatch");
  EXPECT_EQ(harness.request({{"op", "verify"}, {"room", room}})["error"], "unavailable");
  EXPECT_EQ(verify("!nowhere:localhost", code())["error"], "unavailable");
  const json confirmed = verify(room, lower_spaced(code()));
  // The id is taken from the answer itself, so this pins the rest: a null value and no further
  // members.
  EXPECT_EQ(confirmed, json({{"id", confirmed["id"]}, {"value", nullptr}}));
}

TEST_F(VerifyThroughTheWorker, ReplacedMasterKeyNeedsTheDevicesSignature) {
  publish();
  cross_sign(true);
  const std::string room = direct_room();
  EXPECT_TRUE(verify(room, code()).contains("value"));  // pins the master key it signed
  // The device keys and the code are unchanged and BOBA is cross-signed again, but BOBA does not
  // sign the new master key, so even the right code is refused.
  cross_sign(false);
  EXPECT_EQ(verify(room, code())["error"], "device trust changed");
  // This is a third master key, not a return to the first; BOBA's signature on it is what lets the
  // change through.
  cross_sign(true);
  EXPECT_TRUE(verify(room, code()).contains("value"));
}

}  // namespace
}  // namespace kiv::worker::testing
