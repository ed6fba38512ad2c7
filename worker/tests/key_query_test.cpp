// The strict reader of key query answers and the device checks built on it,
// over answers made of really signed keys.
#include "device_trust/key_query.hpp"
#include "session/device_code.hpp"

#include "failure_of.hpp"
#include "trust_keys.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace kiv::worker {
namespace {

using testing::SigningKey;

const std::string kBob = "@bob:localhost";
const std::string kEve = "@eve:localhost";

// One set of real keys. answer() builds a fresh JSON from them at every call, so a case can damage
// its copy without touching the next one, while the keys stay the same for comparison.
struct Published {
  SigningKey master = SigningKey::make();
  SigningKey self_signing = SigningKey::make();
  SigningKey dev_a = SigningKey::make();
  SigningKey dev_b = SigningKey::make();
  std::string curve_a = testing::random_curve_key();
  std::string curve_b = testing::random_curve_key();

  // Bob with devices A (cross-signed, and signer of the master key) and B.
  json answer() const {
    // Device A signs the master key and B does not; that difference is what
    // device_signed_master_key is tested on.
    json master_key = testing::cross_signing_key(kBob, "master", master);
    dev_a.sign(master_key, kBob, "A");
    json ssk = testing::cross_signing_key(kBob, "self_signing", self_signing);
    // The chain runs from the master key to the self-signing key and from there to device A. A
    // break at either step leaves A out of cross_signed.
    master.sign(ssk, kBob, master.pub);
    json a = testing::device_entry(kBob, "A", dev_a, curve_a);
    self_signing.sign(a, kBob, self_signing.pub);
    // B gets no signature from the self-signing key, so it is read as a device but never listed as
    // cross-signed.
    json b = testing::device_entry(kBob, "B", dev_b, curve_b);
    json out;
    out["device_keys"][kBob] = {{"A", a}, {"B", b}};
    out["master_keys"][kBob] = master_key;
    out["self_signing_keys"][kBob] = ssk;
    out["failures"] = json::object();
    return out;
  }
};

TEST(KeyQueryReader, CasesOfOneAnswer) {
  const Published keys;
  struct Case {
    const char* name;
    // Damages one thing in an otherwise valid answer, so the result can be put down to that
    // change.
    std::function<void(json&)> change;
    std::string failure;      // "" when the answer reads
    // This field and the two after it are compared only when the answer reads; in failing rows
    // they are fillers.
    std::size_t devices = 0;  // read device entries
    bool master = false;
    std::set<std::string> cross_signed;
  };
  const std::vector<Case> cases = {
      {"valid", [](json&) {}, "", 2, true, {"A"}},
      {"dehydrated skipped",
       [](json& a) { a["device_keys"][kBob]["B"]["dehydrated"] = true; },
       "",
       1,
       true,
       {"A"}},
      {"dehydrated false kept",
       [](json& a) { a["device_keys"][kBob]["B"]["dehydrated"] = false; },
       "",
       2,
       true,
       {"A"}},
      {"dehydrated non-boolean kept",
       [](json& a) { a["device_keys"][kBob]["B"]["dehydrated"] = "yes"; },
       "",
       2,
       true,
       {"A"}},
      {"entry without its own curve key skipped",
       [](json& a) { a["device_keys"][kBob]["B"]["keys"].erase("curve25519:B"); },
       "",
       1,
       true,
       {"A"}},
      {"ed25519 key not a string skipped",
       [](json& a) { a["device_keys"][kBob]["B"]["keys"]["ed25519:B"] = 5; },
       "",
       1,
       true,
       {"A"}},
      {"only device without keys",
       [](json& a) {
         // B is removed and A loses its keys, so A is skipped and no device is left. Skipping
         // entries is fine until the last one goes; then the whole call fails.
         a["device_keys"][kBob].erase("B");
         a["device_keys"][kBob]["A"].erase("keys");
       },
       "no device keys",
       0,
       false,
       {}},
      {"device id differs from its map key",
       [](json& a) { a["device_keys"][kBob]["B"]["device_id"] = "C"; },
       "device trust changed",
       0,
       false,
       {}},
      {"device id missing",
       [](json& a) { a["device_keys"][kBob]["B"].erase("device_id"); },
       "device trust changed",
       0,
       false,
       {}},
      {"user id differs",
       [](json& a) { a["device_keys"][kBob]["B"]["user_id"] = kEve; },
       "device trust changed",
       0,
       false,
       {}},
      {"master usage with another entry",
       [](json& a) {
         // The usage has to be "master" and nothing else. A bad master key does not fail the call:
         // both devices are still read, but master stays empty and, with the chain cut at its
         // start, A is no longer cross-signed.
         a["master_keys"][kBob]["usage"] = {"master", "other"};
       },
       "",
       2,
       false,
       {}},
      {"master of another user",
       [](json& a) { a["master_keys"][kBob]["user_id"] = kEve; },
       "",
       2,
       false,
       {}},
      {"master key name differs from its value",
       [](json& a) {
         // Copied out before "keys" is replaced. The value stays a real key, so only the mismatch
         // between it and the name "ed25519:other" can cause the rejection.
         const std::string key = a["master_keys"][kBob]["keys"].begin().value();
         a["master_keys"][kBob]["keys"] = {{"ed25519:other", key}};
       },
       "",
       2,
       false,
       {}},
      {"self-signing key not signed by the master",
       [](json& a) { a["self_signing_keys"][kBob].erase("signatures"); },
       "",
       2,
       true,
       {}},
      {"device signature by the self-signing key broken",
       [&](json& a) {
         // Puts A's own signature in the place of the self-signing one. It is well formed but made
         // by another key, so it is the verification that fails. A is still read as a device.
         a["device_keys"][kBob]["A"]["signatures"][kBob]["ed25519:" + keys.self_signing.pub] =
             a["device_keys"][kBob]["A"]["signatures"][kBob]["ed25519:A"];
       },
       "",
       2,
       true,
       {}},
      {"device_keys missing",
       [](json& a) { a.erase("device_keys"); },
       "no device keys",
       0,
       false,
       {}},
      {"device_keys not an object",
       [](json& a) { a["device_keys"] = json::array(); },
       "no device keys",
       0,
       false,
       {}},
      {"user listed under failures only",
       [](json& a) {
         // An entry under "failures" does not stand in for device keys; the user counts as having
         // none.
         a["device_keys"].erase(kBob);
         a["failures"][kBob] = {{"errcode", "M_UNKNOWN"}};
       },
       "no device keys",
       0,
       false,
       {}},
  };
  for (const auto& c : cases) {
    json answer = keys.answer();
    c.change(answer);
    QueriedKeys read;
    EXPECT_EQ(failure_of([&] {
                // Bob is asked for twice on purpose, and the result must still hold a single entry
                // for him.
                read = read_queried_keys(answer, {kBob, kBob});
              }),
              c.failure)
        << c.name;
    // The reader threw, so `read` was never assigned and there is nothing more to compare.
    if (!c.failure.empty()) {
      continue;
    }
    ASSERT_EQ(read.size(), 1u) << c.name;
    const QueriedUserKeys& bob = read.at(kBob);
    EXPECT_EQ(bob.devices.size(), c.devices) << c.name;
    EXPECT_EQ(bob.master.has_value(), c.master) << c.name;
    EXPECT_EQ(bob.cross_signed, c.cross_signed) << c.name;
    // The master object is handed on as the server sent it, even in the rows where its key was
    // rejected.
    EXPECT_EQ(bob.master_object, answer["master_keys"][kBob]) << c.name;
  }

  const QueriedUserKeys bob = read_queried_keys(keys.answer(), {kBob}).at(kBob);
  EXPECT_EQ(bob.master, keys.master.pub);
  // A device is stored as the code made from its user, id and both public keys, so a change in
  // either key changes the code.
  EXPECT_EQ(bob.devices.at("A"), device_code(kBob, "A", keys.dev_a.pub, keys.curve_a));

  // A second user missing from the answer fails the whole call.
  EXPECT_EQ(failure_of([&] { read_queried_keys(keys.answer(), {kBob, kEve}); }), "no device keys");
}

TEST(KeyQueryReader, HundredDevicesAreReadAndOneMoreIsRefused) {
  // One signing key serves all the entries, since only their number matters here.
  const SigningKey key = SigningKey::make();
  json answer;
  answer["device_keys"][kBob] = json::object();
  for (int i = 0; i < 100; ++i) {
    // The ids run from D1000 to D1099, which makes 100 distinct entries.
    const std::string id = "D" + std::to_string(1000 + i);
    answer["device_keys"][kBob][id] =
        testing::device_entry(kBob, id, key, testing::random_curve_key());
  }
  EXPECT_EQ(read_queried_keys(answer, {kBob}).at(kBob).devices.size(), 100u);
  // The 101st entry is refused before any entry is read, even a broken one.
  answer["device_keys"][kBob]["ZZZ"] = {{"device_id", "other"}};
  EXPECT_EQ(failure_of([&] { read_queried_keys(answer, {kBob}); }), "device trust changed");
}

TEST(KeyQueryReader, LibraryDevicesAgainstTheAnswer) {
  const Published keys;
  const QueriedUserKeys bob = read_queried_keys(keys.answer(), {kBob}).at(kBob);
  // Filled from the same keys as the answer, so it matches. The variants below each spoil one
  // thing in a matching device.
  matrix::crypto::Device a;
  a.user_id = kBob;
  a.device_id = "A";
  a.ed25519 = keys.dev_a.pub;
  a.curve25519 = keys.curve_a;
  EXPECT_TRUE(device_matches_query(a, bob));
  EXPECT_TRUE(device_signed_master_key(a, bob));

  matrix::crypto::Device b = a;
  b.device_id = "B";
  b.ed25519 = keys.dev_b.pub;
  b.curve25519 = keys.curve_b;
  EXPECT_TRUE(device_matches_query(b, bob));
  EXPECT_FALSE(device_signed_master_key(b, bob));  // B never signed the master key

  // Same id and signing key as A, only the curve key differs, which is enough to fail the match.
  auto other_keys = a;
  other_keys.curve25519 = testing::random_curve_key();
  auto unknown = a;
  unknown.device_id = "Z";
  // All its keys still match the answer; the deleted flag alone rules it out.
  auto deleted = a;
  deleted.deleted = true;
  for (const auto& d : {other_keys, unknown, deleted}) {
    EXPECT_FALSE(device_matches_query(d, bob));
  }

  // Starts from b, which matches the answer, so only the blacklisting can be the reason it is
  // dropped.
  auto blacklisted = b;
  blacklisted.trust = matrix::crypto::LocalTrust::blacklisted;
  // other_keys also has the id "A", so the size check is what shows that just one of the two was
  // kept.
  const auto kept = collect_matching_devices({a, blacklisted, other_keys}, bob);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].device_id, "A");
}

}  // namespace
}  // namespace kiv::worker
