// The trust check before sending and confirmation by code, on anna's real
// encrypted store against the homeserver double, with bob's devices and
// cross-signing keys really published and signed.
#include "device_trust/enforce.hpp"
#include "device_trust/key_query.hpp"
#include "device_trust/link_account.hpp"
#include "device_trust/own_account.hpp"
#include "security/account_security.hpp"
#include "device_trust/verify.hpp"

#include "partner_trust_fixture.hpp"

#include "crypto/room_key_policy.hpp"

#include <algorithm>

namespace kiv::worker::testing {
namespace {

using matrix::crypto::LocalTrust;

class PartnerTrust : public PartnerTrustTest {
 protected:
  std::string enforce() {
    const std::vector<std::string> users{kBob};
    return failure_of_task(enforce_device_trust(session, users));
  }
  // The code as a user might type it: lower case, groups split by assorted white space.
  static std::string typed(const std::string& code) {
    // Space, tab, newline, no-break space, a double space, ideographic space, space and CR LF, one
    // after each group. The result also starts with an em space, so both ends carry white space.
    const char* gaps[] = {" ", "\t", "\n", "\xC2\xA0", "  ", "\xE3\x80\x80", " ", "\r\n"};
    std::string out = "\xE2\x80\x83";
    for (std::size_t g = 0; g < 8; ++g) {
      // A code is eight groups of four hex digits with one separator between them, so group g
      // starts at g * 5: group 2 is characters 10 to 13.
      for (char c : code.substr(g * 5, 4)) {
        out.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
      }
      out += gaps[g];
    }
    return out;
  }
};

// White space is removed, not collapsed, and ASCII letters become upper case. Everything else
// passes through byte for byte, so a dash survives and later makes a code fail to match.
TEST(TypedCode, Normalisation) {
  const struct {
    const char* typed;
    const char* normal;
  } cases[] = {
      {"bb03 7af0\t3d97\n7EC8", "BB037AF03D977EC8"},
      {"\xC2\xA0"
       "ab\xE2\x80\xA8"
       "cd\xE3\x80\x80",
       "ABCD"},                    // no-break, line separator, ideographic space
      {"ab-cd", "AB-CD"},          // nothing else is touched
      {"\xC3\xA4x", "\xC3\xA4X"},  // only ASCII letters change case
      {"", ""},
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},  // zero width space is not white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalise_typed_code(c.typed), c.normal) << c.typed;
  }
}

TEST_F(PartnerTrust, FirstContactPinsTheDevicesSeenAndANewDeviceIsNotTrusted) {
  // An empty list asks nothing.
  server.control("DELETE", "requests");
  // The request log was just cleared, so an empty key_queries below proves that no lookup happened
  // for an empty list.
  const std::vector<std::string> nobody;
  EXPECT_EQ(failure_of_task(enforce_device_trust(session, nobody)), "");
  EXPECT_TRUE(key_queries().empty());

  publish("BOBA");
  EXPECT_EQ(enforce(), "");
  // The maps are compared in serialised form. The false is the manual flag: the device was pinned
  // because it was seen first, not because anybody confirmed it.
  EXPECT_EQ(serialize_device_trust(*stored_map()),
            serialize_device_trust({{"BOBA", {code_of("BOBA"), false}}}));
  EXPECT_FALSE(stored_account_key());
  EXPECT_EQ(library_trust("BOBA"), LocalTrust::verified);

  // A device added later stays out; the pinned one still carries the send.
  add_device("BOBB");
  EXPECT_EQ(enforce(), "");
  EXPECT_EQ(library_trust("BOBA"), LocalTrust::verified);
  EXPECT_EQ(library_trust("BOBB"), LocalTrust::blacklisted);
  // Still one entry: a later device is blacklisted without being written to the record.
  EXPECT_EQ(stored_map()->size(), 1u);

  // The pinned device gone: nothing is trusted.
  log_out("BOBA");
  // BOBB alone is left and it is not in the record, so no pinned device remains to carry the send
  // and the check fails.
  EXPECT_EQ(enforce(), "device trust changed");
  EXPECT_EQ(library_trust("BOBB"), LocalTrust::blacklisted);
}

TEST_F(PartnerTrust, ADehydratedDeviceIsNeverPinnedNorGivenRoomKeys) {
  publish("BOBA");
  // Built by hand because add_device would publish an ordinary entry at once, without the
  // dehydrated mark.
  const json made = server.control("POST", "users/" + kBob + "/devices", {{"device_id", "BOBD"}});
  devices["BOBD"].id = "BOBD";
  devices["BOBD"].token = made["access_token"].get<std::string>();
  PartnerDevice& d = devices.at("BOBD");
  json entry = {{"user_id", kBob},
                {"device_id", "BOBD"},
                {"algorithms", {"m.olm.v1.curve25519-aes-sha2", "m.megolm.v1.aes-sha2"}},
                {"keys", {{"curve25519:BOBD", d.curve}, {"ed25519:BOBD", d.key.pub}}},
                {"dehydrated", true}};
  // Signed last, since the signature covers the whole entry; a field added afterwards would
  // invalidate it.
  d.key.sign(entry, kBob, "BOBD");
  call_as(d.token, "POST", "/_matrix/client/v3/keys/upload", {{"device_keys", entry}});

  // First contact and every later send: only the real device carries it.
  for (int pass = 0; pass < 2; ++pass) {
    // The first pass creates the pins and the second works from the stored ones, so the device has
    // to be kept out on both paths.
    EXPECT_EQ(enforce(), "") << pass;
    EXPECT_EQ(serialize_device_trust(*stored_map()),
              serialize_device_trust({{"BOBA", {code_of("BOBA"), false}}}));
    EXPECT_EQ(library_trust("BOBD"), LocalTrust::blacklisted) << pass;
    EXPECT_FALSE(
        matrix::crypto::may_receive_room_key(*session.e2ee->machine().device(kBob, "BOBD")));
    EXPECT_TRUE(
        matrix::crypto::may_receive_room_key(*session.e2ee->machine().device(kBob, "BOBA")));
  }
}

TEST_F(PartnerTrust, FirstContactPrefersDevicesTheLibraryVerified) {
  publish("BOBA");
  add_device("BOBB");
  // The library must know bob's devices before local trust can be set on one of them.
  run(session.e2ee->query_keys({kBob}));
  session.e2ee->machine().set_local_trust(kBob, "BOBB", LocalTrust::verified);
  EXPECT_EQ(enforce(), "");
  // BOBA was seen as well but is not pinned: once the library holds a verified device, only such
  // devices are recorded, and with the manual flag set.
  EXPECT_EQ(serialize_device_trust(*stored_map()),
            serialize_device_trust({{"BOBB", {code_of("BOBB"), true}}}));
  EXPECT_EQ(library_trust("BOBA"), LocalTrust::blacklisted);
  EXPECT_EQ(library_trust("BOBB"), LocalTrust::verified);

  // A device whose keys changed under the same id is blacklisted.
  new_keys("BOBB");
  EXPECT_EQ(enforce(), "device trust changed");
  EXPECT_EQ(library_trust("BOBB"), LocalTrust::blacklisted);
}

TEST_F(PartnerTrust, CrossSignedPartnerPinsTheAccountKey) {
  publish("BOBA");
  cross_sign({"BOBA"}, "BOBA");
  EXPECT_EQ(enforce(), "");
  EXPECT_EQ(stored_account_key(), master.pub);
  // For a cross-signed partner only the account key is stored. No device list is needed, because
  // trust in each device follows from the signatures.
  EXPECT_FALSE(stored_map());
  EXPECT_EQ(library_trust("BOBA"), LocalTrust::verified);

  // New devices follow cross-signing under the pinned key.
  add_device("BOBB");
  add_device("BOBC");
  // BOBA is listed again because the call makes a new self-signing key and its earlier signature
  // no longer counts. BOBC is left out, so it ends up blacklisted below.
  cross_sign({"BOBA", "BOBB"}, "BOBA", /*keep_master=*/true);
  EXPECT_EQ(enforce(), "");
  EXPECT_EQ(library_trust("BOBB"), LocalTrust::verified);
  EXPECT_EQ(library_trust("BOBC"), LocalTrust::blacklisted);

  // No device cross-signed by the current self-signing key.
  cross_sign({}, std::nullopt, /*keep_master=*/true);
  // The pinned master key still matches, so this is not a trust change; there is just no device
  // that may receive the message.
  EXPECT_EQ(enforce(), "peer device pending");
  for (const char* d : {"BOBA", "BOBB", "BOBC"}) {
    EXPECT_EQ(library_trust(d), LocalTrust::blacklisted) << d;
  }

  // A replaced master key stops everything before any state changes.
  cross_sign({"BOBA", "BOBB"}, "BOBA");
  const std::string replaced = master.pub;
  EXPECT_EQ(enforce(), "account trust changed");
  // The failed check leaves the old key pinned; the new one is not taken over silently.
  EXPECT_NE(stored_account_key(), replaced);
  // BOBA is signed under the new master key, yet it keeps the blacklisting from the step before,
  // because the check stops ahead of any device update.
  EXPECT_EQ(library_trust("BOBA"), LocalTrust::blacklisted);
}

TEST_F(PartnerTrust, VerifyByTypedCodeRestoresTrustAndStartsNewRoomKeys) {
  publish("BOBA");
  const std::string room = shared_room();
  EXPECT_EQ(enforce(), "");
  // BOBB arrives after the pinning and BOBA then leaves, which puts the partner in the state that
  // only a confirmation by code can resolve.
  add_device("BOBB");
  log_out("BOBA");
  EXPECT_EQ(enforce(), "device trust changed");

  // An empty code is a code that does not match, while a missing one or one that is no string
  // makes the request itself invalid. The null row stands for leaving the field out.
  const struct {
    json code;
    const char* failure;
  } refused[] = {
      {"0000 0000 0000 0000 0000 0000 0000 0000", "code mismatch"},
      {"", "code mismatch"},
      {nullptr, "invalid request"},
      {7, "invalid request"},
  };
  for (const auto& r : refused) {
    json request = {{"room", room}};
    if (!r.code.is_null()) {
      request["code"] = r.code;
    }
    EXPECT_EQ(verify(request), r.failure) << r.code;
  }
  // Typed codes lose their white space but not their dashes, so the right digits with the wrong
  // separators are refused.
  std::string dashed = code_of("BOBB");
  std::replace(dashed.begin(), dashed.end(), ' ', '-');
  EXPECT_EQ(verify({{"room", room}, {"code", dashed}}), "code mismatch");

  // A room key in use before the confirmation is dropped by it.
  run(session.e2ee->share_room_key(room));
  ASSERT_TRUE(session.e2ee->machine().outbound_session_id(room));
  // In a one-to-one room a "peer" is not read.
  EXPECT_EQ(verify({{"room", room}, {"code", typed(code_of("BOBB"))}, {"peer", "@eve:localhost"}}),
            "");
  // The outbound session is gone, so the next message starts a new room key that is shared under
  // the new trust.
  EXPECT_FALSE(session.e2ee->machine().outbound_session_id(room));
  EXPECT_EQ(stored_map()->at("BOBB").fingerprint, code_of("BOBB"));
  EXPECT_TRUE(stored_map()->at("BOBB").manual);
  EXPECT_EQ(library_trust("BOBB"), LocalTrust::verified);
  // The check now finds BOBB in the record and passes, so the confirmation outlasts the call that
  // made it.
  EXPECT_EQ(enforce(), "");
  EXPECT_EQ(library_trust("BOBB"), LocalTrust::verified);

  // Confirming the same code again keeps the room key.
  run(session.e2ee->share_room_key(room));
  const auto kept = session.e2ee->machine().outbound_session_id(room);
  // Nothing changes in the record this time, so there is no reason to drop the session; the id
  // compared below stays the same.
  EXPECT_EQ(verify({{"room", room}, {"code", code_of("BOBB")}}), "");
  EXPECT_EQ(session.e2ee->machine().outbound_session_id(room), kept);
}

TEST_F(PartnerTrust, FirstConfirmationAlsoRecordsTheDevicesTheLibraryVerified) {
  publish("BOBA");
  add_device("BOBB");
  add_device("BOBC");
  const std::string room = shared_room();
  run(session.e2ee->query_keys({kBob}));
  // The three devices now differ: BOBA is verified by the library, BOBB is about to be confirmed
  // by code, and BOBC is neither.
  session.e2ee->machine().set_local_trust(kBob, "BOBA", LocalTrust::verified);
  EXPECT_EQ(verify({{"room", room}, {"code", code_of("BOBB")}}), "");
  // No record existed before, since no check has run. The first confirmation therefore takes in
  // BOBA too, which would otherwise be shut out by a record naming BOBB alone.
  EXPECT_EQ(serialize_device_trust(*stored_map()),
            serialize_device_trust(
                {{"BOBA", {code_of("BOBA"), true}}, {"BOBB", {code_of("BOBB"), true}}}));
  EXPECT_EQ(library_trust("BOBB"), LocalTrust::verified);
  EXPECT_EQ(library_trust("BOBC"), LocalTrust::unset);  // other devices are not touched
}

TEST_F(PartnerTrust, ReplacedMasterKeyIsAcceptedOnlyThroughAVouchingDevice) {
  publish("BOBA");
  cross_sign({"BOBA"}, "BOBA");
  const std::string room = shared_room();
  EXPECT_EQ(enforce(), "");
  const std::string pinned = master.pub;

  // A new master key that the confirmed device did not sign.
  cross_sign({"BOBA"}, std::nullopt);
  EXPECT_EQ(enforce(), "account trust changed");
  // The code is correct and still not enough: it proves the device, not the master key above it.
  // The refusal also leaves both records as they were.
  EXPECT_EQ(verify({{"room", room}, {"code", code_of("BOBA")}}), "device trust changed");
  EXPECT_EQ(stored_account_key(), pinned);
  EXPECT_FALSE(stored_map());

  // Signed by the device the user confirms: the new key is pinned.
  cross_sign({"BOBA"}, "BOBA");
  EXPECT_EQ(verify({{"room", room}, {"code", code_of("BOBA")}}), "");
  EXPECT_EQ(stored_account_key(), master.pub);
  // A confirmation writes a device record even for a cross-signed partner, who had none until now.
  EXPECT_EQ(serialize_device_trust(*stored_map()),
            serialize_device_trust({{"BOBA", {code_of("BOBA"), true}}}));
  EXPECT_EQ(enforce(), "");
}

TEST_F(PartnerTrust, UnreadableRecordsFailClosedAndVerifyRewritesThem) {
  publish("BOBA");
  const std::string room = shared_room();
  EXPECT_EQ(enforce(), "");
  const std::vector<std::uint8_t> junk = {'n', 'o', 't', ' ', 's', 'e', 'a', 'l', 'e', 'd'};

  session.client->set_custom_value(std::string(kDeviceTrustPrefix) + kBob, junk);
  // An unreadable record counts as changed, not as absent. Treated as absent it would lead to a
  // first contact, which pins whatever devices are there.
  EXPECT_EQ(enforce(), "device trust changed");
  EXPECT_EQ(library_trust("BOBA"), LocalTrust::verified);  // nothing rewritten
  EXPECT_EQ(verify({{"room", room}, {"code", code_of("BOBA")}}), "");
  EXPECT_EQ(serialize_device_trust(*stored_map()),
            serialize_device_trust({{"BOBA", {code_of("BOBA"), true}}}));
  EXPECT_EQ(enforce(), "");

  session.client->set_custom_value(std::string(kAccountTrustPrefix) + kBob, junk);
  EXPECT_EQ(enforce(), "device trust changed");
  EXPECT_EQ(verify({{"room", room}, {"code", code_of("BOBA")}}), "");
  // Bob has published no cross-signing keys, so the confirmation leaves no account key behind in
  // place of the unreadable one.
  EXPECT_FALSE(stored_account_key());
  EXPECT_EQ(enforce(), "");
}

TEST_F(PartnerTrust, VerifyInAGroupNamesThePartner) {
  publish("BOBA");
  // Only anna and bob are in this room. The creation type, not the number of members, is what
  // makes a peer necessary.
  const std::string group = shared_room("app.kiv.group");
  server.control("DELETE", "requests");
  // Refused before any key lookup, as the empty query log on the next line shows.
  EXPECT_EQ(verify({{"room", group}, {"code", code_of("BOBA")}}), "invalid request");
  EXPECT_TRUE(key_queries().empty());
  // Anna herself cannot be the partner.
  EXPECT_EQ(verify({{"room", group}, {"peer", "anna"}, {"code", code_of("BOBA")}}), "invalid peer");
  // Carl needs a real account, so that the next refusal is about his membership and not about an
  // unknown user.
  server.control("POST", "users", {{"username", "carl"}, {"password", "pw-carl"}});
  EXPECT_EQ(verify({{"room", group}, {"peer", "carl"}, {"code", code_of("BOBA")}}),
            "not a group member");
  EXPECT_EQ(verify({{"room", group}, {"peer", "@bob:localhost"}, {"code", code_of("BOBA")}}), "");
  EXPECT_TRUE(stored_map()->at("BOBA").manual);
}

TEST_F(PartnerTrust, PartnersAreCheckedInOrderAndAFailureKeepsWhatWasSetBefore) {
  publish("BOBA");
  const std::string carl = "@carl:localhost";
  const json made =
      server.control("POST", "users", {{"username", "carl"}, {"password", "pw-carl"}});
  call_as(made["access_token"].get<std::string>(), "POST", "/_matrix/client/v3/keys/upload",
          {{"device_keys", device_entry(carl, made["device_id"].get<std::string>(),
                                        SigningKey::make(), random_curve_key())}});
  // Carl's record is unreadable, so his check fails, while bob, who comes first in the list, has a
  // plain first contact.
  session.client->set_custom_value(std::string(kDeviceTrustPrefix) + carl,
                                   std::vector<std::uint8_t>{'x'});
  server.control("DELETE", "requests");
  const std::vector<std::string> users{kBob, carl};
  EXPECT_EQ(failure_of_task(enforce_device_trust(session, users)), "device trust changed");
  // One query of the worker's own for both; the library refreshes each on its own.
  const auto queries = key_queries();
  ASSERT_FALSE(queries.empty());
  // An empty array asks for all devices of that user. Both partners are in the one request, even
  // though the second one fails later.
  EXPECT_EQ(queries[0], json({{"device_keys", {{kBob, json::array()}, {carl, json::array()}}}}));
  // Bob's result stands although the call as a whole failed; there is no rollback.
  EXPECT_EQ(library_trust("BOBA"), LocalTrust::verified);
  EXPECT_TRUE(stored_map());
}

TEST_F(PartnerTrust, OnlyTheOwnServersLinkAccountIsPassedOver) {
  EXPECT_TRUE(is_link_account(session, "@kiv-link-service-bot:localhost"));
  // In turn: another server, no server part, no leading @, different case, a server name that
  // merely begins with localhost, and an ordinary user. The c_str() keeps all list elements of one
  // type.
  for (const char* other :
       {"@kiv-link-service-bot:other.example", "@kiv-link-service-bot", "kiv-link-service-bot",
        "@Kiv-link-service-bot:localhost", "@kiv-link-service-bot:localhost.evil", kBob.c_str()}) {
    EXPECT_FALSE(is_link_account(session, other)) << other;
  }
}

TEST_F(PartnerTrust, OwnCodeIsWhatAPartnerComputesFromTheKeyQuery) {
  // Sends the library's pending requests, so that anna's device keys are on the server for the
  // query below.
  run(session.e2ee->send_outgoing());
  const json account = own_sync_account(session);
  EXPECT_EQ(account["user"], kAnna);
  std::vector<std::string> users{kAnna};
  // Anna is looked up the way a partner would be, so the comparison covers keys that went through
  // the server and not just local state.
  const QueriedKeys queried = run(query_device_keys(session, users));
  EXPECT_EQ(queried.at(kAnna).devices.at(*session.client->device_id()), account["code"]);

  // Without the library's encryption state the code is empty.
  session.client->set_crypto(nullptr);
  EXPECT_EQ(own_sync_account(session), json({{"code", ""}, {"user", kAnna}}));

  // A client that holds no session has no account to describe.
  WorkerSession signed_out =
      build_client(io.get_executor(), root / "signed-out",
                   matrix::util::Url::parse(server.base_url() + "/"), "passphrase");
  EXPECT_EQ(failure_of([&] { own_sync_account(signed_out); }), "missing account");
}

}  // namespace
}  // namespace kiv::worker::testing
