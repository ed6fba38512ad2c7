/*
 * Feeds accepted and rejected strings to the Matrix identifier parsers and checks the parts they
 * return. Accepted text is split at the sigil and the first colon, and the server part is also
 * checked on its own by is_valid_server_name. Each id type offers try_parse, whose result tests
 * false on bad input, and parse, which throws IdentifierError instead.
 */
#include "util/identifiers.hpp"

#include <gtest/gtest.h>

using namespace kiv::matrix::util;

TEST(Identifiers, ServerNames) {
  for (const char* ok : {"example.org", "example.org:8448", "1.2.3.4", "1.2.3.4:1", "[::1]",
                         "[1234:5678::abcd]:443", "localhost", "a-b.c"})
    EXPECT_TRUE(is_valid_server_name(ok)) << ok;
  for (const char* bad :
       {"", ":80", "example.org:", "example.org:123456", "ex ample.org", "ex_ample.org", "[::1",
        "[::1]:", "[]", "[::1]x", "exämple.org", "a/b", "example.org:8a"})
    EXPECT_FALSE(is_valid_server_name(bad)) << bad;
}

TEST(Identifiers, UserIds) {
  auto id = UserId::parse("@alice:example.org:8448");
  EXPECT_EQ(id.localpart(), "alice");
  // The split is at the first colon, so a port stays with the server: "alice" and
  // "example.org:8448".
  EXPECT_EQ(id.server_name(), "example.org:8448");
  EXPECT_EQ(UserId::parse("@Bob_(old)!:server").localpart(), "Bob_(old)!");  // historical localpart
  for (const char* bad :
       {"", "@", "alice:example.org", "@:example.org", "@alice", "@alice:", "@al ice:example.org",
        "@alíce:example.org", "@alice:exa mple.org", "#alias:example.org"})
    EXPECT_FALSE(UserId::try_parse(bad)) << bad;
  EXPECT_THROW(UserId::parse("@alice"), IdentifierError);
  // 1 + 250 + 12 characters make 263, past the 255 limit, while every character is legal by
  // itself; length alone causes the refusal.
  std::string long_id = "@" + std::string(250, 'a') + ":example.org";
  EXPECT_GT(long_id.size(), 255u);
  EXPECT_FALSE(UserId::try_parse(long_id));
  // The strict check is separate from parsing: upper case fails here, yet "@Bob_(old)!:server"
  // parses above.
  EXPECT_TRUE(is_strict_localpart("a.b_c=d-e/f+1"));
  EXPECT_FALSE(is_strict_localpart("Alice"));
}

TEST(Identifiers, RoomAndEventIds) {
  auto with_server = RoomId::parse("!abc:example.org");
  EXPECT_EQ(with_server.server_name(), "example.org");
  // Room ids of newer room versions have no server part.
  auto bare = RoomId::parse("!31hneApxJ_1o-63DmFrpeqnkFfWppnzWso1JvH3ogLM");
  EXPECT_EQ(bare.server_name(), std::nullopt);
  EXPECT_EQ(EventId::parse("$acR1l0raoZnm60CBwAVgqbZqoO/mYU81xysh1u7XcJk").str(),
            "$acR1l0raoZnm60CBwAVgqbZqoO/mYU81xysh1u7XcJk");
  EXPECT_TRUE(EventId::try_parse("$abc:example.org"));
  for (const char* bad : {"", "!", "abc:example.org", "$abc"})
    EXPECT_FALSE(RoomId::try_parse(bad)) << bad;
  // The explicit length 4 keeps the embedded NUL; built from a plain C string, the view would end
  // at "!a".
  EXPECT_FALSE(RoomId::try_parse(std::string_view("!a\0b", 4)));
  // The sigil plus 255 letters is 256 characters, one too many.
  EXPECT_FALSE(RoomId::try_parse("!" + std::string(255, 'a')));
  for (const char* bad : {"", "$", "!abc"}) EXPECT_FALSE(EventId::try_parse(bad)) << bad;
  EXPECT_THROW(RoomId::parse("x"), IdentifierError);
  EXPECT_THROW(EventId::parse("x"), IdentifierError);
}

TEST(Identifiers, MxcUris) {
  auto uri = MxcUri::parse("mxc://example.org:8448/SEsfnsuifSDFSSEF_-1");
  EXPECT_EQ(uri.server_name(), "example.org:8448");
  EXPECT_EQ(uri.media_id(), "SEsfnsuifSDFSSEF_-1");
  EXPECT_EQ(uri.str(), "mxc://example.org:8448/SEsfnsuifSDFSSEF_-1");
  for (const char* bad :
       {"", "mxc://", "mxc://example.org", "mxc://example.org/", "mxc:///abc", "https://a/b",
        "mxc://example.org/a/b", "mxc://example.org/a.b", "MXC://example.org/a"})
    EXPECT_FALSE(MxcUri::try_parse(bad)) << bad;
  EXPECT_THROW(MxcUri::parse("mxc://x"), IdentifierError);
}
