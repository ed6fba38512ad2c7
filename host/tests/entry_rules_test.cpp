/*
 * Pins the start-up rules of the host as plain function calls, with no process or window involved.
 * Arguments enter through readCommandArguments, which turns argv into UTF-8 strings, and the same
 * kind of list is then judged by isBackgroundStart and handOverLink. The rules meet in the empty
 * string: an argument that cannot be decoded becomes one, and an empty first argument yields no
 * link.
 */
#include <gtest/gtest.h>

#include "host_entry.h"

using namespace kiv::host;

TEST(HostEntry, BackgroundOnlyAsTheSingleArgument) {
  EXPECT_TRUE(isBackgroundStart({"--background"}));
  EXPECT_FALSE(isBackgroundStart({}));
  EXPECT_FALSE(isBackgroundStart({"--background", "kivchat://call/x"}));
  EXPECT_FALSE(isBackgroundStart({"kivchat://call/x", "--background"}));
  EXPECT_FALSE(isBackgroundStart({"--Background"}));
}

TEST(HostEntry, HandOverLinkRules) {
  // The prefix is 15 bytes long, so the two length rows add 497 and 498 letters to reach exactly
  // 512 and 513 bytes.
  const std::string call = "kivchat://call/";
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    bool sent;
  } rows[] = {
      {"no arguments", {}, false},
      {"background", {"--background"}, false},
      {"register", {"kivchat://register/#code"}, true},
      {"server", {"kivchat://server/abc"}, true},
      {"profile", {"kivchat://profile/anna"}, true},
      {"exactly the call prefix", {call}, true},
      {"link first, background second", {"kivchat://server/abc", "--background"}, true},
      {"other path of the scheme", {"kivchat://settings/x"}, false},
      {"capital scheme", {"KIVCHAT://call/x"}, false},
      {"link as second argument", {"--x", "kivchat://call/x"}, false},
      {"512 bytes", {call + std::string(512 - call.size(), 'a')}, true},
      {"513 bytes", {call + std::string(513 - call.size(), 'a')}, false},
      {"invalid UTF-8 became empty", {""}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto link = handOverLink(row.arguments);
    EXPECT_EQ(link.has_value(), row.sent);
    if (link) {
      EXPECT_EQ(*link, row.arguments[0]);
    }
  }
}

TEST(HostEntry, ArgumentsThatAreNotUtf8BecomeEmpty) {
  char program[] = "kiv_orvo";
  char good[] = "kivchat://profile/\xd0\xb0";
  char bad[] = "kivchat://call/\xff";
  char surrogate[] = "\xed\xa0\x80";
  // An overlong two-byte form of "/", which strict UTF-8 decoding must refuse.
  char overlong[] = "\xc0\xaf";
  // The count passed below is 5, without the closing null; the program name is dropped, which
  // leaves four strings.
  char* argv[] = {program, good, bad, surrogate, overlong, nullptr};
  const auto arguments = readCommandArguments(5, argv);
  ASSERT_EQ(arguments.size(), 4u);
  EXPECT_EQ(arguments[0], good);
  EXPECT_EQ(arguments[1], "");
  EXPECT_EQ(arguments[2], "");
  EXPECT_EQ(arguments[3], "");
}
