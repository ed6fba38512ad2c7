// A standard client as the partner: the matrix-js-sdk peer publishes its
// device and sets up cross-signing; anna's worker pins its master key,
// trusts its device and confirms it by the code computed from its own keys.
#include "device_trust/enforce.hpp"
#include "process/child_process.hpp"

#include "partner_trust_fixture.hpp"

namespace kiv::worker::testing {
namespace {

using matrix::crypto::LocalTrust;

class TrustInterop : public PartnerTrustTest {
 protected:
  json peer_call(kiv::testing::ChildProcess& peer, json line) {
    line["id"] = ++peer_id;
    peer.write(line.dump() + "\n");
    for (;;) {
      const auto text = peer.read_line(std::chrono::seconds(60));
      if (!text) {
        throw std::runtime_error("no answer from the peer: " + peer.stderr_text());
      }
      const json answer = json::parse(*text);
      if (answer.value("id", json()) == line["id"]) {
        if (answer.contains("error")) {
          throw std::runtime_error("peer: " + answer["error"].dump());
        }
        return answer["value"];
      }
    }
  }
  int peer_id = 0;
};

TEST_F(TrustInterop, StandardClientIsPinnedByItsMasterKeyAndConfirmedByItsCode) {
  if (!std::filesystem::exists(std::filesystem::path(KIV_PEER_DIR) / "node_modules")) {
    GTEST_SKIP() << "the peer's npm packages are not installed";
  }
  kiv::testing::ChildProcess peer(
      KIV_NODE, {std::string(KIV_PEER_DIR) + "/peer-cli.mjs", "--base-url", server.base_url()},
      {{"NODE_EXTRA_CA_CERTS", server.ca_file()}});
  peer_call(peer, {{"op", "login"}, {"username", "bob"}, {"password", "pw-bob"}});
  const std::string master =
      peer_call(peer, {{"op", "bootstrapCrossSigning"}, {"password", "pw-bob"}})["master"];
  const json device = peer_call(peer, {{"op", "device"}});
  const std::string device_id = device["device_id"];

  const std::vector<std::string> users{kBob};
  EXPECT_EQ(failure_of_task(enforce_device_trust(session, users)), "");
  EXPECT_EQ(stored_account_key(), master);
  EXPECT_EQ(library_trust(device_id), LocalTrust::verified);

  // The code of the peer's own keys, as its user would read it out.
  std::string code = device_code(kBob, device_id, device["ed25519"].get<std::string>(),
                                 device["curve25519"].get<std::string>());
  for (auto& c : code) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const std::string room = shared_room();
  EXPECT_EQ(verify({{"room", room}, {"code", code}}), "");
  EXPECT_TRUE(stored_map()->at(device_id).manual);
  EXPECT_EQ(stored_account_key(), master);
  peer_call(peer, {{"op", "stop"}});
}

}  // namespace
}  // namespace kiv::worker::testing
