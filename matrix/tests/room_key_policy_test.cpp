// Room-key sharing under the caller's local trust: blacklisted devices get
// nothing, and every change of the verified recipients starts a new key.
#include <gtest/gtest.h>

#include "crypto/room_key_policy.hpp"
#include "crypto_machine_fixture.hpp"

namespace kiv::matrix::testing {
namespace {

using crypto::LocalTrust;

// Whether the requests carry an event of `type` to the device (room keys go
// as m.room.encrypted).
bool addresses(const std::vector<crypto::OutgoingRequest>& requests, const std::string& user,
               const std::string& device, const std::string& type = "m.room.encrypted") {
  for (const auto& r : requests)
    if (r.kind == crypto::OutgoingRequest::Kind::to_device && r.path[4] == type &&
        r.body["messages"].contains(user) && r.body["messages"][user].contains(device))
      return true;
  return false;
}

TEST(RoomKeyPolicy, TrustChangesStartANewSessionAndBlacklistedDevicesGetNone) {
  MachinePair p;
  const std::string room = "!room:localhost";
  const std::vector<std::string> users{uid(p.a), uid(p.b)};
  crypto::Machine& a = *p.a.machine;

  auto shared = a.share_room_key(room, users, {});
  EXPECT_TRUE(addresses(shared, uid(p.b), did(p.b)));
  deliver(shared, p.a, p.b);
  const auto unset_session = a.outbound_session_id(room);
  EXPECT_TRUE(a.share_room_key(room, users, {}).empty());  // nothing changed
  EXPECT_EQ(a.outbound_session_id(room), unset_session);

  // Verified after the key went out: the next message uses a new session.
  a.set_local_trust(uid(p.b), did(p.b), LocalTrust::verified);
  shared = a.share_room_key(room, users, {});
  EXPECT_TRUE(addresses(shared, uid(p.b), did(p.b)));
  const auto verified_session = a.outbound_session_id(room);
  EXPECT_NE(verified_session, unset_session);
  deliver(shared, p.a, p.b);
  EXPECT_TRUE(a.share_room_key(room, users, {}).empty());
  Json content =
      a.encrypt_room_event(room, "m.room.message", {{"msgtype", "m.text"}, {"body", "hi"}});
  EXPECT_EQ(content["session_id"], *verified_session);
  Json event = {{"type", "m.room.encrypted"},
                {"sender", uid(p.a)},
                {"event_id", "$1"},
                {"content", content},
                {"origin_server_ts", 1}};
  EXPECT_EQ(p.b.machine->decrypt_room_event(room, event).event["content"]["body"], "hi");

  // Blacklisted: a new session that the device never receives.
  a.set_local_trust(uid(p.b), did(p.b), LocalTrust::blacklisted);
  shared = a.share_room_key(room, users, {});
  EXPECT_FALSE(addresses(shared, uid(p.b), did(p.b)));
  EXPECT_TRUE(addresses(shared, uid(p.b), did(p.b), "m.room_key.withheld"));
  EXPECT_NE(a.outbound_session_id(room), verified_session);
  content =
      a.encrypt_room_event(room, "m.room.message", {{"msgtype", "m.text"}, {"body", "secret"}});
  event["content"] = content;
  event["event_id"] = "$2";
  EXPECT_FALSE(p.b.machine->try_decrypt_room_event(room, event));

  // The policy itself.
  crypto::Device d;
  d.trust = LocalTrust::verified;
  EXPECT_TRUE(crypto::may_receive_room_key(d) && crypto::counts_as_trusted_recipient(d));
  d.keys_changed = true;
  EXPECT_FALSE(crypto::may_receive_room_key(d) || crypto::counts_as_trusted_recipient(d));
  d.keys_changed = false;
  d.trust = LocalTrust::unset;
  EXPECT_TRUE(crypto::may_receive_room_key(d));
  EXPECT_FALSE(crypto::counts_as_trusted_recipient(d));
}

}  // namespace
}  // namespace kiv::matrix::testing
