// Sign-ins of the account: the device list, ending one or all other devices
// under password (and second-factor) authentication.
#include "account_settings_fixture.hpp"

#include <set>

namespace {

using namespace kiv::worker::testing;
using json = nlohmann::json;

class Sessions : public AccountSettings {};

constexpr const char* kDelete = "^/_matrix/client/v3/delete_devices$";

TEST_F(Sessions, ListsTheDevicesWithTheCurrentOne) {
  harness.control("POST", "users/@anna:localhost/devices",
                  {{"device_id", "PHONE"}, {"display_name", "Телефон"}});
  const json list = op("activeSessions")["value"];
  ASSERT_TRUE(list["current"].is_string());
  std::set<std::string> ids;
  for (const json& d : list["devices"]) ids.insert(d["device_id"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{"ANNADESK", "PHONE", list["current"].get<std::string>()}));
  EXPECT_EQ(list.begin().key(), "current");

  // A server without "devices" gives null; an error status fails.
  fault("^/_matrix/client/v3/devices$", 200, json::object());
  EXPECT_EQ(op("activeSessions")["value"],
            json({{"current", list["current"]}, {"devices", nullptr}}));
  fault("^/_matrix/client/v3/devices$", 500);
  EXPECT_EQ(error("activeSessions"), "unavailable");
}

TEST_F(Sessions, EndsOneDeviceWithThePassword) {
  const std::string own = op("activeSessions")["value"]["current"];
  forget_requests();
  // Refused before anything is sent.
  for (const json& params : {json{{"device", own}, {"password", "pw-anna"}},
                             json{{"device", ""}, {"password", "pw-anna"}},
                             json{{"device", std::string(256, 'D')}, {"password", "pw-anna"}},
                             json{{"device", 7}, {"password", "pw-anna"}}}) {
    EXPECT_EQ(error("endSession", params), "unavailable") << params;
  }
  EXPECT_TRUE(harness.requests_seen(kDelete).empty());

  // A 255-byte id is sent (the double knows no such device and deletes nothing).
  EXPECT_TRUE(op("endSession", {{"device", std::string(255, 'D')}, {"password", "pw-anna"}})
                  .contains("value"));
  EXPECT_EQ(bodies(kDelete).size(), 2u);

  EXPECT_EQ(error("endSession", {{"device", "ANNADESK"}, {"password", "wrong"}}),
            "session revocation failed");
  EXPECT_TRUE(devices_on_server().contains("ANNADESK"));
  // Asked for authentication, a request without a password is refused.
  EXPECT_EQ(error("endSession", {{"device", "ANNADESK"}}), "unavailable");

  forget_requests();
  EXPECT_EQ(op("endSession", {{"device", "ANNADESK"}, {"password", "pw-anna"}})["value"], nullptr);
  EXPECT_FALSE(devices_on_server().contains("ANNADESK"));
  const std::vector<json> sent = bodies(kDelete);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], json({{"devices", {"ANNADESK"}}}));
  EXPECT_EQ(sent[1]["auth"]["type"], "m.login.password");
  EXPECT_EQ(sent[1]["auth"]["identifier"],
            json({{"type", "m.id.user"}, {"user", "@anna:localhost"}}));
  EXPECT_TRUE(sent[1]["auth"]["session"].is_string());
  EXPECT_FALSE(sent[1]["auth"].contains("factor"));
}

TEST_F(Sessions, SecondFactorSelectsThePasswordAndCodeType) {
  harness.control("PUT", "users/@anna:localhost/factors", {{"factors", {"654321"}}});
  EXPECT_EQ(error("endSession", {{"device", "ANNADESK"}, {"password", "pw-anna"}}),
            "session revocation failed");
  forget_requests();
  // An empty factor still chooses the factor type.
  EXPECT_EQ(error("endSession", {{"device", "ANNADESK"}, {"password", "pw-anna"}, {"factor", ""}}),
            "session revocation failed");
  EXPECT_EQ(bodies(kDelete).back()["auth"]["type"], "chat.kiv.password_totp");
  EXPECT_EQ(bodies(kDelete).back()["auth"]["factor"], "");
  EXPECT_EQ(op("endSession",
               {{"device", "ANNADESK"}, {"password", "pw-anna"}, {"factor", "654321"}})["value"],
            nullptr);
  EXPECT_FALSE(devices_on_server().contains("ANNADESK"));
}

TEST_F(Sessions, EndsEveryOtherDevice) {
  harness.control("POST", "users/@anna:localhost/devices", {{"device_id", "PHONE"}});
  // One listed device with an unusable id: none is ended.
  fault("^/_matrix/client/v3/devices$", 200,
        {{"devices", {{{"device_id", "PHONE"}}, {{"device_id", ""}}}}});
  EXPECT_EQ(error("endOtherSessions", {{"password", "pw-anna"}}), "unavailable");
  fault("^/_matrix/client/v3/devices$", 200, {{"devices", "none"}});
  EXPECT_EQ(error("endOtherSessions", {{"password", "pw-anna"}}), "unavailable");
  EXPECT_TRUE(harness.requests_seen(kDelete).empty());

  EXPECT_EQ(op("endOtherSessions", {{"password", "pw-anna"}})["value"], nullptr);
  const json left = devices_on_server();
  EXPECT_EQ(left.size(), 1u);
  EXPECT_FALSE(left.contains("PHONE"));
  EXPECT_FALSE(left.contains("ANNADESK"));
  const std::vector<json> sent = bodies(kDelete);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0]["devices"].size(), 2u);

  // Alone on the account: the list only, no delete.
  forget_requests();
  EXPECT_EQ(op("endOtherSessions")["value"], nullptr);
  EXPECT_TRUE(harness.requests_seen(kDelete).empty());
}

TEST_F(Sessions, DeleteAnswersDecideWhetherThePasswordIsNeeded) {
  // A server that deletes without authentication: no password is read.
  fault(kDelete, 200, json::object());
  EXPECT_EQ(op("endSession", {{"device", "ANNADESK"}})["value"], nullptr);
  // A refusal without a "session" is final: no second request.
  forget_requests();
  fault(kDelete, 403, {{"errcode", "M_FORBIDDEN"}});
  EXPECT_EQ(error("endSession", {{"device", "ANNADESK"}, {"password", "pw-anna"}}),
            "session revocation failed");
  EXPECT_EQ(harness.requests_seen(kDelete).size(), 1u);
  // A refusal that is not JSON fails plainly.
  fault(kDelete, 401, "<html>");
  EXPECT_EQ(error("endSession", {{"device", "ANNADESK"}, {"password", "pw-anna"}}), "unavailable");
}

}  // namespace
