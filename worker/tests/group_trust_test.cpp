// The trust state that the group details report for a member, from the
// records the send-time trust check and code confirmation leave behind.
#include "device_trust/enforce.hpp"
#include "servers/communities.hpp"

#include "partner_trust_fixture.hpp"

namespace kiv::worker::testing {
namespace {

class GroupTrust : public PartnerTrustTest {
 protected:
  std::string enforce() {
    const std::vector<std::string> users{kBob};
    return failure_of_task(enforce_device_trust(session, users));
  }
  // The library's view of bob's keys brought up to date.
  void refresh() {
    std::vector<std::string> users{kBob};
    run(session.e2ee->query_keys(std::move(users)));
  }
  // Bob's "trust" in the group details of `room`.
  std::string trust(const std::string& room) {
    const json request = {{"room", room}};
    const json info = run(handle_group_op("groupInfo", session, request));
    for (const auto& m : info["members"]) {
      if (m["id"] == kBob) return m["trust"].get<std::string>();
    }
    return "not listed";
  }
};

TEST_F(GroupTrust, DeviceRecordsGiveFirstAutomaticManualAndChanged) {
  publish("BOBA");
  const std::string group = shared_room("app.kiv.group");
  EXPECT_EQ(trust(group), "first");
  EXPECT_EQ(enforce(), "");  // first contact records the device
  EXPECT_EQ(trust(group), "automatic");
  EXPECT_EQ(verify({{"room", group}, {"peer", "bob"}, {"code", code_of("BOBA")}}), "");
  EXPECT_EQ(trust(group), "manual");
  // The recorded device replaced by a new one: once the library knows (as
  // after a sync that lists bob's devices as changed), no record matches.
  add_device("BOBB");
  log_out("BOBA");
  EXPECT_EQ(enforce(), "device trust changed");
  refresh();
  EXPECT_EQ(trust(group), "changed");
}

TEST_F(GroupTrust, APinnedAccountKeyGivesAutomaticUntilItIsReplaced) {
  publish("BOBA");
  cross_sign({"BOBA"}, "BOBA");
  const std::string server_room = shared_room("app.kiv.server");
  EXPECT_EQ(enforce(), "");
  ASSERT_TRUE(stored_account_key());
  EXPECT_EQ(trust(server_room), "automatic");
  cross_sign({"BOBA"}, std::nullopt);
  EXPECT_EQ(enforce(), "account trust changed");
  refresh();
  EXPECT_EQ(trust(server_room), "changed");
}

}  // namespace
}  // namespace kiv::worker::testing
