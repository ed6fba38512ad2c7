// "introduce": a one-to-one chat opened with a text that goes to the peer's
// trusted devices, through the real worker, the homeserver double and a
// matrix-js-sdk peer.
#include "workerharness/worker_harness.hpp"

#include "peer_cli.hpp"
#include "worker_test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

namespace {

using json = nlohmann::json;
using kiv::testing::WorkerHarness;
using namespace kiv::worker::testing;

constexpr const char* kIntroduction = "com.kivchat.introduction";

class Introduce : public AnnaSignedIn {
 protected:
  json op(json line) { return harness.request(std::move(line)); }
  json introduce(const std::string& peer, const std::string& body) {
    return op({{"op", "introduce"}, {"peer", peer}, {"body", body}});
  }
  // The opening line of the room's first history page, or null.
  json opening_line(const std::string& room) {
    const json page = op({{"op", "history"}, {"room", room}})["value"];
    for (const json& e : page["events"]) {
      if (e.value("introduction", false)) return e;
    }
    return nullptr;
  }
  // The devices of `user` that the worker's to-device sends addressed.
  std::set<std::string> addressed(const std::string& user) {
    std::set<std::string> out;
    for (const json& seen : harness.requests_seen("/sendToDevice/")) {
      const json body = json::parse(seen.value("body", std::string("{}")), nullptr, false);
      if (!body.is_object() || !body.contains("messages") || !body["messages"].contains(user)) {
        continue;
      }
      for (auto it = body["messages"][user].begin(); it != body["messages"][user].end(); ++it) {
        out.insert(it.key());
      }
    }
    return out;
  }
  // The introductions a peer received, once it holds at least `count`.
  json received(Peer& peer, std::size_t count) {
    json got;
    for (int i = 0; i < 150; ++i) {
      got = peer.call({{"op", "toDevice"}, {"type", kIntroduction}});
      if (got.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return got;
  }
};

TEST_F(Introduce, TextAndPeerAreCheckedBeforeAnyRoom) {
  std::string five_hundred_one;
  for (int i = 0; i < 501; ++i) five_hundred_one += "я";
  struct Case {
    json line;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{{"op", "introduce"}, {"peer", "carol"}, {"body", five_hundred_one}},
       "invalid introduction"},
      {{{"op", "introduce"}, {"peer", "carol"}, {"body", " \t\n\u3000"}}, "invalid introduction"},
      {{{"op", "introduce"}, {"peer", "anna"}, {"body", "привет"}}, "invalid peer"},
      {{{"op", "introduce"}, {"peer", "@carol:elsewhere"}, {"body", "привет"}}, "invalid peer"},
      {{{"op", "introduce"}, {"peer", "carol"}}, "unavailable"},
      {{{"op", "introduce"}, {"body", "привет"}}, "unavailable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.line, op(c.line)), c.error) << c.line.dump();
  }
  EXPECT_TRUE(harness.requests_seen("/createRoom$").empty());

  // 500 characters pass; a peer without devices gets the room but no text.
  const std::string five_hundred = five_hundred_one.substr(2);
  const json answer = introduce("carol", five_hundred);
  ASSERT_TRUE(answer.contains("value")) << answer;
  EXPECT_EQ(answer["value"]["delivered"], false);
  EXPECT_EQ(answer["value"].begin().key(), "delivered");
  const std::string room = answer["value"]["room"];
  EXPECT_EQ(harness.requests_seen("/createRoom$").size(), 1u);
  EXPECT_EQ(opening_line(room), nullptr);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(account_dir(harness)) /
                                       "introductions.sqlite"));
}

TEST_F(Introduce, ReachesOnlyThePeersTrustedDevices) {
  if (!peer_available()) {
    GTEST_SKIP() << "testing/peer/node_modules is missing (run scripts/setup)";
  }
  Peer phone(harness);
  const std::string first_device =
      phone.call({{"op", "login"}, {"username", "bob"}, {"password", "pw-bob"}})["device_id"];

  // The standard client decrypts Olm only from devices it tracks: a shared
  // encrypted room makes it track anna.
  const json shared = phone.call(
      {{"op", "createRoom"},
       {"options", {{"invite", {"@anna:localhost"}}, {"initial_state", encrypted_state()}}}});
  phone.call({{"op", "waitEncrypted"}, {"room", shared["room_id"]}});
  op({{"op", "sync"}});

  // Spaces around the text are kept, on the wire and in the store.
  const std::string text = "  Привет, это Анна с работы  ";
  const json first = introduce("bob", text);
  ASSERT_TRUE(first.contains("value")) << first;
  EXPECT_EQ(first["value"]["delivered"], true);
  const std::string room = first["value"]["room"];
  json got = received(phone, 1);
  ASSERT_EQ(got.size(), 1u) << phone.call({{"op", "toDevice"}}).dump().substr(0, 2000);
  EXPECT_EQ(got[0]["sender"], "@anna:localhost");
  EXPECT_EQ(got[0]["content"], json({{"body", text}, {"room", room}}));
  EXPECT_EQ(phone.call({{"op", "membership"}, {"room", room}}), "invite");
  EXPECT_EQ(opening_line(room),
            json({{"body", text}, {"introduction", true}, {"sender", "@anna:localhost"}}));

  // A device bob adds after he was pinned is not trusted and gets nothing.
  Peer laptop(harness);
  laptop.call({{"op", "login"}, {"username", "bob"}, {"password", "pw-bob"}})["device_id"];
  harness.control("DELETE", "requests", json::object());
  const json second = introduce("bob", "ещё раз");
  ASSERT_TRUE(second.contains("value")) << second;
  EXPECT_EQ(second["value"]["delivered"], true);
  got = received(phone, 2);
  ASSERT_EQ(got.size(), 2u) << got;
  EXPECT_EQ(got[1]["content"]["body"], "ещё раз");
  EXPECT_EQ(addressed("@bob:localhost"), std::set<std::string>{first_device});
  EXPECT_TRUE(laptop.call({{"op", "toDevice"}, {"type", kIntroduction}}).empty());

  // Delivered but not kept here: still a success, the room has no opening line.
  const auto store = std::filesystem::path(account_dir(harness)) / "introductions.sqlite";
  const auto aside = store.string() + ".aside";
  std::filesystem::rename(store, aside);
  std::filesystem::create_directory(store);
  const json third = introduce("bob", "третий");
  std::filesystem::remove(store);
  std::filesystem::rename(aside, store);
  ASSERT_TRUE(third.contains("value")) << third;
  EXPECT_EQ(third["value"]["delivered"], true);
  EXPECT_EQ(opening_line(third["value"]["room"]), nullptr);
  EXPECT_EQ(opening_line(room)["body"], text);
}

}  // namespace
