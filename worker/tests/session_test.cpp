/*
 * Pins down the rules behind signing in and keeping an account: how long to wait after a rate
 * limit, which parameters, peers, emails and usernames are accepted, how a device code is formed,
 * and how an account is stored. Most tests pass plain values to free functions and compare the
 * result or, through failure_of, the error text, so they need neither worker nor server. The
 * AccountFiles tests use real files instead: their fixture gives each test a fresh directory,
 * points the key file setting into it, and clears both away afterwards.
 */
#include "diagnostics/homeserver_notes.hpp"
#include "session/device_code.hpp"
#include "session/params.hpp"
#include "session/saved_account.hpp"

#include "failure_of.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace kiv::worker {
namespace {

namespace fs = std::filesystem;

// A Retry-After of whole seconds (at most nine digits), else the body's
// "retry_after_ms", bounded by ten minutes; a long or foreign header never
// overflows the sum.
TEST(RetryDelay, TheHeadersSecondsOrTheBodysMilliseconds) {
  using std::chrono::milliseconds;
  const std::string body = R"({"errcode":"M_LIMIT_EXCEEDED","retry_after_ms":1500})";
  struct Case {
    std::optional<std::string> header;
    std::string body;
    std::optional<milliseconds> delay;
  };
  // Nine digits are still read, so 999999999 seconds is cut to 600,000 ms. Ten digits are not read
  // as a number at all: 1234567890 falls back to the body's 1500 ms, and forty nines with an empty
  // body give no delay. A header of 0 is a real delay of zero, not a missing one, and a negative
  // value is ignored in either place.
  const Case cases[] = {
      {"3", body, milliseconds(3000)},
      {"0", "", milliseconds(0)},
      {"999999999", "", milliseconds(600'000)},
      {"1234567890", body, milliseconds(1500)},
      {std::string(40, '9'), body, milliseconds(1500)},
      {std::string(40, '9'), "", std::nullopt},
      {"12a", body, milliseconds(1500)},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", "", std::nullopt},
      {"-1", "", std::nullopt},
      {"", body, milliseconds(1500)},
      {std::nullopt, body, milliseconds(1500)},
      {std::nullopt, R"({"retry_after_ms":-5})", std::nullopt},
      {std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    matrix::http::Response response;
    response.status = 429;
    // Leaves the header out when the case has none, so that an absent header and an empty one are
    // tested as two different inputs.
    if (c.header) response.headers.emplace_back("retry-after", *c.header);
    response.body = c.body;
    EXPECT_EQ(retry_delay(response), c.delay) << c.header.value_or("(none)") << " " << c.body;
  }
}

TEST(Params, StrParam) {
  const json request = json::parse(R"({"a":"x","e":"","n":5,"z":null,"o":{}})");
  EXPECT_EQ(str_param(request, "a"), "x");
  EXPECT_EQ(str_param(request, "e"), "");
  // An empty string is a valid value, but a number, null, an object and a missing key are all
  // refused alike; nothing is converted to text.
  for (const char* key : {"n", "z", "o", "missing"}) {
    EXPECT_EQ(failure_of([&] { str_param(request, key); }), "invalid request") << key;
  }
  EXPECT_EQ(failure_of([&] { str_param(json::array(), "a"); }), "invalid request");
}

TEST(Params, PeerUserId) {
  const std::string own = "@me:kiv.test";
  // Surrounding blanks and repeated leading @ signs are dropped, and a bare name gets the server
  // of the own id: "  @@bob \t" becomes "@bob:kiv.test".
  EXPECT_EQ(peer_user_id(own, "  @@bob \t"), "@bob:kiv.test");
  EXPECT_EQ(peer_user_id(own, "bob:kiv.test"), "@bob:kiv.test");
  // A peer has to be someone else on the same server. The own id is refused in each spelling, so
  // "me" fails just like "@me:kiv.test", and so does an empty name.
  for (const char* refused : {"@bob:other.test", "@me:kiv.test", "me", "me:kiv.test", "",
                              "bad/name:kiv.test:x", "@:kiv.test"}) {
    EXPECT_EQ(failure_of([&] { peer_user_id(own, refused); }), "invalid peer") << refused;
  }
  EXPECT_EQ(failure_of([&] { peer_user_id("", "bob"); }), "missing account");
}

TEST(Params, EmailAndUsernameRules) {
  // The longest address allowed is 254 bytes. "@b.c" takes 4 of them, which leaves 250 for the
  // local part; the last case below adds one more and is refused.
  const std::string long_local(254 - std::string("@b.c").size(), 'a');
  struct Case {
    std::string text;
    bool valid;
  };
  // The rule is about shape only: one @ with something before it, a dot in the domain, and no
  // blanks or control characters. That is why "a@." passes, and why letters outside ASCII are
  // allowed here but not in usernames.
  const Case emails[] = {
      {"a@b.c", true},
      {"@b.c", false},
      {"a@bc", false},
      {"a@b.c@d", false},
      {"a b@c.d", false},
      {"a@b.c\t", false},
      {"a@.", true},
      {"\xD0\x96@b.c", true},
      {"a\x7F@b.c", false},
      {long_local + "@b.c", true},
      {long_local + "a@b.c", false},
  };
  for (const auto& c : emails) {
    EXPECT_EQ(is_valid_email(c.text), c.valid) << c.text;
  }
  // The length limits are tried on both sides: 2 and 31 characters fail, 3 and 30 pass. An
  // underscore may stand inside a name but not first, and capitals are refused, not lowered.
  const Case names[] = {
      {"ab", false},
      {"abc", true},
      {"_ab", false},
      {"a_b", true},
      {"aBc", false},
      {std::string(30, 'a'), true},
      {std::string(31, 'a'), false},
      {"a=b.c-d", true},
      {"a b", false},
      {"\xD0\x96\xD0\x96", false},
  };
  for (const auto& c : names) {
    EXPECT_EQ(is_valid_username(c.text), c.valid) << c.text;
  }
}

TEST(Params, PasswordAuthAndNames) {
  const json plain = password_auth("@me:kiv.test", "pw", std::nullopt, std::nullopt);
  EXPECT_EQ(plain, json::parse(R"({"identifier":{"type":"m.id.user","user":"@me:kiv.test"},
                                     "password":"pw","type":"m.login.password"})"));
  // Giving a session and a factor changes the login type as well as adding the two fields; without
  // them the plain password form above has neither.
  const json factor = password_auth("@me:kiv.test", "pw", "S", "123456");
  EXPECT_EQ(factor["type"], "chat.kiv.password_totp");
  EXPECT_EQ(factor["factor"], "123456");
  EXPECT_EQ(factor["session"], "S");
  EXPECT_EQ(failure_of([] { password_auth("", "pw", std::nullopt, std::nullopt); }),
            "missing account");

  // A name made only of blanks counts as no name, and both fall back to the part of the id between
  // @ and the colon. A real name is trimmed.
  EXPECT_EQ(member_name("@bob:kiv.test", "  "), "bob");
  EXPECT_EQ(member_name("@bob:kiv.test", std::nullopt), "bob");
  EXPECT_EQ(member_name("@bob:kiv.test", " Боб "), "Боб");

  const std::string type = organizer_type("folder", "x");
  // The type is a fixed prefix plus the SHA-256 of the two parts as a compact JSON array. Its
  // length is therefore the same for any input: the prefix and 64 hex digits.
  EXPECT_EQ(type, "app.kiv.organizer." + sha256_hex(R"(["folder","x"])"));
  EXPECT_EQ(type.size(), std::string("app.kiv.organizer.").size() + 64);
  EXPECT_EQ(random_hex_secret().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(random_hex_secret().size(), 64u);
}

TEST(DeviceCode, KnownVectorAndSensitivity) {
  // The fixed vector guards the exact format: any change to the hashed text or the grouping would
  // give a different code for the same device.
  EXPECT_EQ(device_code("a", "b", "c", "d"), "BB03 7AF0 3D97 7EC8 4882 07AE 0D63 62CF");
  EXPECT_NE(device_code("a", "b", "d", "c"), device_code("a", "b", "c", "d"));
  // The values are hashed as given, so a trailing = is not dropped and changes the code.
  EXPECT_NE(device_code("a", "b", "c=", "d"), device_code("a", "b", "c", "d"));
  // Quotes and backslashes are escaped before hashing, so they cannot shift fields.
  EXPECT_NE(device_code("a\",\"b", "c", "d", "e"), device_code("a", "b\",\"c", "d", "e"));
  // Eight groups of four digits with seven spaces between them make 32 + 7 = 39 characters,
  // whatever the input contains.
  EXPECT_EQ(device_code("@u\"\\:x", "D", "k", "l").size(), 39u);
}

TEST(SavedAccount, WritesFieldOrderAndReadsLeniently) {
  SavedAccount account{"https://kiv.test/",
                       std::string(64, 'a'),
                       {"@me:kiv.test", "DEV", "secret-token", std::nullopt}};
  // The text is compared exactly, which fixes the order of the fields. A refresh token that is not
  // set is left out instead of being written as null.
  EXPECT_EQ(
      serialize_saved_account(account),
      R"({"server":"https://kiv.test/","passphrase":")" + std::string(64, 'a') +
          R"(","session":{"user_id":"@me:kiv.test","device_id":"DEV","access_token":"secret-token"}})");
  account.session.refresh_token = "r";
  const SavedAccount back = deserialize_saved_account(serialize_saved_account(account));
  EXPECT_EQ(back.session.refresh_token, "r");
  EXPECT_EQ(back.server, account.server);

  // Reading is looser than writing: other field orders, unknown keys and blanks around the object
  // are accepted.
  const SavedAccount extra = deserialize_saved_account(
      R"( {"session":{"access_token":"t","device_id":"D","user_id":"@u:s","x":1},"passphrase":"p","server":"s","more":[]} )");
  EXPECT_EQ(extra.session.user_id, "@u:s");

  // What is refused: a missing passphrase, the same key twice, a field of the wrong type, text
  // after the object, and anything that is not an object. All give one error text, which does not
  // quote the content.
  const char* unreadable[] = {
      R"({"server":"s","session":{"user_id":"@u:s","device_id":"D","access_token":"t"}})",
      R"({"server":"s","passphrase":"p","passphrase":"p","session":{"user_id":"@u:s","device_id":"D","access_token":"t"}})",
      R"({"server":1,"passphrase":"p","session":{"user_id":"@u:s","device_id":"D","access_token":"t"}})",
      R"({"server":"s","passphrase":"p","session":{"user_id":"@u:s","device_id":"D","access_token":"t","refresh_token":5}})",
      R"({"server":"s","passphrase":"p","session":{"user_id":"@u:s","device_id":"D","access_token":"t"}} x)",
      "[]",
      "",
  };
  for (const char* text : unreadable) {
    EXPECT_EQ(failure_of([&] { deserialize_saved_account(text); }), "unreadable saved account")
        << text;
  }
}

class AccountFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name make the path unique, so test processes running side by
    // side do not share files. Leftovers from an earlier run with the same id are removed first.
    root_ = fs::temp_directory_path() /
            ("kiv-account-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("KIV_SECRET_KEY_FILE", (root_ / "secret.key").c_str(), 1);
    directory_ = root_ / "kiv-worker-v1";
    ensure_account_directory(directory_);
  }
  void TearDown() override {
    ::unsetenv("KIV_SECRET_KEY_FILE");
    // Deletes the key file together with the account files, since the setting pointed inside this
    // directory.
    fs::remove_all(root_);
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The mask keeps the permission bits and drops the file type, so the result can be compared
    // directly with 0700 or 0600.
    return st.st_mode & 0777;
  }

  fs::path root_;
  fs::path directory_;
};

TEST_F(AccountFiles, StorePassphraseIsMadeOnceAndKeptProtected) {
  EXPECT_EQ(mode_of(directory_), 0700u);
  const std::string first = load_store_passphrase(directory_);
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A second call has to return the stored value. A new one would no longer open a store that was
  // encrypted with the first.
  EXPECT_EQ(load_store_passphrase(directory_), first);
  EXPECT_FALSE(fs::exists(directory_ / "store.tmp"));
  EXPECT_EQ(mode_of(directory_ / "store.dpapi"), 0600u);
  const auto stored = read_file_if_exists(directory_ / "store.dpapi");
  ASSERT_TRUE(stored);
  // Searches the raw bytes of the file for the passphrase, which may not appear in them as plain
  // text.
  EXPECT_EQ(std::string(stored->begin(), stored->end()).find(first), std::string::npos);

  // A damaged file fails and is not replaced.
  std::ofstream(directory_ / "store.dpapi", std::ios::trunc) << "garbage";
  EXPECT_EQ(failure_of([&] { load_store_passphrase(directory_); }), "Windows DPAPI failed");
  // The word "garbage" is 7 bytes long, so an unchanged size shows that the failed read wrote
  // nothing over it.
  EXPECT_EQ(fs::file_size(directory_ / "store.dpapi"), 7u);
}

TEST_F(AccountFiles, SavedAccountRoundTripWithoutSecretsInTheClear) {
  // No saved account is an ordinary state and gives an empty result, unlike a damaged passphrase
  // file, which is an error.
  EXPECT_FALSE(read_saved_account(directory_));
  const SavedAccount account{"https://kiv.test/",
                             "passphrase-value",
                             {"@me:kiv.test", "DEV", "token-value", std::nullopt}};
  write_saved_account(directory_, account);
  // The temporary file may not stay behind after a successful write, and the final file is
  // readable and writable by its owner alone.
  EXPECT_FALSE(fs::exists(directory_ / "account.tmp"));
  EXPECT_EQ(mode_of(directory_ / "account.dpapi"), 0600u);
  const auto stored = read_file_if_exists(directory_ / "account.dpapi");
  ASSERT_TRUE(stored);
  const std::string raw(stored->begin(), stored->end());
  EXPECT_EQ(raw.find("token-value"), std::string::npos);
  EXPECT_EQ(raw.find("passphrase-value"), std::string::npos);
  const auto back = read_saved_account(directory_);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->session.access_token, "token-value");
  EXPECT_EQ(back->session.device_id, "DEV");
}

}  // namespace
}  // namespace kiv::worker
