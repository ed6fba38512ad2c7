/*
 * Checks how a user's trusted devices are written as JSON text and read back, how a device's code
 * is formed, and how a session's trust records are migrated once. The first two tests work on
 * plain values. The migration tests share a fixture that builds a real client in a temporary
 * directory and hands it a ready-made sync response, so no server is needed. They put records
 * straight into the client's store, run the migration and read the store again. What links one run
 * to the next is a marker value in that same store.
 */
#include "device_trust/migration.hpp"
#include "device_trust/trust_store.hpp"
#include "session/client_build.hpp"

#include <asio/io_context.hpp>
#include "failure_of.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace kiv::worker {
namespace {

namespace fs = std::filesystem;

// B is given first, yet A comes first in the text: the output is ordered by device id, so equal
// maps give equal text. The quotes inside a code must survive both directions.
TEST(DeviceTrust, StoredFormAndItsReader) {
  const TrustedDeviceMap map = {{"B", {"CODE B", false}}, {"A", {"CODE \"A\"", true}}};
  EXPECT_EQ(
      serialize_device_trust(map),
      R"({"A":{"fingerprint":"CODE \"A\"","manual":true},"B":{"fingerprint":"CODE B","manual":false}})");
  EXPECT_EQ(parse_device_trust(serialize_device_trust(map)).at("A").fingerprint, "CODE \"A\"");

  EXPECT_TRUE(parse_device_trust("{}").empty());
  // The reader takes more than the writer produces: a two-element array of fingerprint and manual,
  // unknown members, any member order and outer whitespace.
  const auto lenient = parse_device_trust(
      " {\"D\": [\"F\", true], \"E\": {\"x\": [1], \"manual\": false, \"fingerprint\": \"G\"}} \n");
  EXPECT_TRUE(lenient.at("D").manual);
  EXPECT_EQ(lenient.at("E").fingerprint, "G");
  // When a device id occurs twice the later entry wins. A member repeated inside one record is
  // refused instead, as the third text below shows.
  EXPECT_EQ(parse_device_trust(R"({"D":["F",true],"D":["G",false]})").at("D").fingerprint, "G");

  // One bad record makes the whole text unreadable; no partial map is returned. Missing, mistyped,
  // surplus and trailing parts all end in the same failure, and so does empty text, while "{}" is
  // a valid empty map.
  const char* refused[] = {
      R"({"D":{"fingerprint":"F"}})",
      R"({"D":{"fingerprint":"F","manual":"yes"}})",
      R"({"D":{"fingerprint":"F","fingerprint":"G","manual":true}})",
      R"({"D":["F"]})",
      R"({"D":["F",true,1]})",
      R"({"D":["F",true]} x)",
      R"([])",
      "",
  };
  for (const char* text : refused) {
    EXPECT_EQ(failure_of([&] { parse_device_trust(text); }), "unreadable device trust") << text;
  }
}

TEST(DeviceTrust, DeviceCodeOfLibraryDevices) {
  matrix::crypto::Device device;
  device.user_id = "a";
  device.device_id = "b";
  device.ed25519 = "c";
  device.curve25519 = "d";
  // A fixed input with a fixed result, eight groups of four hex digits. Any change to which fields
  // go in or how they are joined shows up here.
  EXPECT_EQ(sdk_device_code(device), "BB03 7AF0 3D97 7EC8 4882 07AE 0D63 62CF");
  // Each copy differs in one property from the device that has just produced a code, so that
  // property alone must be the reason for getting none.
  auto deleted = device;
  deleted.deleted = true;
  auto dehydrated = device;
  dehydrated.dehydrated = true;
  auto no_curve = device;
  no_curve.curve25519.clear();
  for (const auto& d : {deleted, dehydrated, no_curve}) {
    EXPECT_FALSE(sdk_device_code(d));
  }
}

class Migration : public ::testing::Test {
 protected:
  // The order matters: the key file variable is set before the client is built, the account is
  // restored before encryption is attached, and only then are the rooms fed in.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kiv-migration-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("KIV_SECRET_KEY_FILE", (root_ / "secret.key").c_str(), 1);
    // Nothing in these tests runs io_, and the address is only a placeholder on the local machine.
    // All room state comes from process_sync below.
    session_ = build_client(io_.get_executor(), root_,
                            matrix::util::Url::parse("https://127.0.0.1:1/"), "passphrase");
    session_.client->restore({"@me:kiv.test", "MYDEVICE", "token", std::nullopt});
    attach_encryption(session_);
    // One joined encrypted room with a partner, one plain room with another.
    const json state_encrypted = json::array({
        {{"type", "m.room.create"},
         {"state_key", ""},
         {"sender", "@me:kiv.test"},
         {"event_id", "$1"},
         {"origin_server_ts", 1},
         {"content", {{"room_version", "10"}}}},
        {{"type", "m.room.encryption"},
         {"state_key", ""},
         {"sender", "@me:kiv.test"},
         {"event_id", "$2"},
         {"origin_server_ts", 1},
         {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}},
        member("@me:kiv.test", "$3"),
        member("@bob:kiv.test", "$4"),
        member("@eve:other.test", "$5"),
    });
    // There is no encryption event here, so carl shares only an unencrypted room with the account,
    // unlike bob and eve.
    const json state_plain =
        json::array({member("@me:kiv.test", "$6"), member("@carl:kiv.test", "$7")});
    session_.client->process_sync(
        {{"next_batch", "s1"},
         {"rooms",
          {{"join",
            {{"!enc:kiv.test", {{"state", {{"events", state_encrypted}}}}},
             {"!plain:kiv.test", {{"state", {{"events", state_plain}}}}}}}}}});
  }
  void TearDown() override {
    // The session is replaced by an empty one first, so that the client lets go of its store
    // before the directory under it is deleted.
    session_ = WorkerSession();
    ::unsetenv("KIV_SECRET_KEY_FILE");
    fs::remove_all(root_);
  }
  // A join sent by the user themself, so sender and state key are the same. Each call needs its
  // own event id.
  static json member(const std::string& user, const std::string& id) {
    return {{"type", "m.room.member"}, {"state_key", user},
            {"sender", user},          {"event_id", id},
            {"origin_server_ts", 1},   {"content", {{"membership", "join"}}}};
  }

  // Members are destroyed in reverse order, so io_ outlives the session whose client was given its
  // executor.
  asio::io_context io_;
  fs::path root_;
  WorkerSession session_;
};

TEST_F(Migration, RunsOnceAndKeepsExistingMaps) {
  const TrustedDeviceMap pinned = {{"OLD", {"PINNED", true}}};
  // Makes sure the hand-made state really counts as an encrypted room; otherwise the checks below
  // could pass without bob being looked at.
  ASSERT_EQ(session_.client->encryption_state("!enc:kiv.test"),
            matrix::client::EncryptionState::on);
  save_device_trust(*session_.client, "@bob:kiv.test", pinned);
  migrate_device_trust(session_);
  const auto marker = session_.client->get_custom_value(kDeviceTrustMigrated);
  ASSERT_TRUE(marker);
  EXPECT_EQ(*marker, std::vector<std::uint8_t>{0x01});
  // Bob's map stays as it was; nobody without verified devices gets one.
  EXPECT_EQ(load_device_trust(*session_.client, "@bob:kiv.test")->at("OLD").fingerprint, "PINNED");
  EXPECT_FALSE(load_device_trust(*session_.client, "@carl:kiv.test"));
  EXPECT_FALSE(load_device_trust(*session_.client, "@eve:other.test"));

  // With the marker present (even empty) nothing is looked at again.
  session_.client->set_custom_value(kDeviceTrustMigrated, std::span<const std::uint8_t>());
  // A record's key is the prefix followed by the user id. Bob's is removed so that a second run
  // which wrote one would be noticed.
  session_.client->remove_custom_value(std::string(kDeviceTrustPrefix) + "@bob:kiv.test");
  migrate_device_trust(session_);
  EXPECT_FALSE(load_device_trust(*session_.client, "@bob:kiv.test"));
}

TEST_F(Migration, AnUnreadableRecordIsLeftAndDoesNotStopTheRestore) {
  const std::vector<std::uint8_t> junk = {'j', 'u', 'n', 'k'};
  const std::string key = std::string(kDeviceTrustPrefix) + "@bob:kiv.test";
  session_.client->set_custom_value(key, junk);
  // An empty text from failure_of means that nothing was thrown.
  EXPECT_EQ(failure_of([&] { migrate_device_trust(session_); }), "");
  EXPECT_EQ(session_.client->get_custom_value(key), junk);
  // Reading the record reports the damage through a flag and does not throw. The bytes stay as
  // they were, and the marker is still set, so later runs do not come back to it.
  EXPECT_TRUE(read_device_trust(*session_.client, "@bob:kiv.test").unreadable);
  EXPECT_TRUE(session_.client->get_custom_value(kDeviceTrustMigrated));
}

}  // namespace
}  // namespace kiv::worker
