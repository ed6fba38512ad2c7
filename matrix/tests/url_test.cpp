#include "util/url.hpp"

#include <gtest/gtest.h>

using namespace kiv::matrix::util;

TEST(Url, NormalForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://matrix.example.org", "https://matrix.example.org/"},
      {"HTTPS://Matrix.Example.ORG/", "https://matrix.example.org/"},
      {"https://matrix.example.org:443/", "https://matrix.example.org/"},
      {"https://matrix.example.org:8448", "https://matrix.example.org:8448/"},
      {"  https://matrix.example.org/\n", "https://matrix.example.org/"},
      {"https://matrix.example.org/_matrix", "https://matrix.example.org/_matrix"},
      {"https://a.example/x/./y/../z?q=1 2#f g", "https://a.example/x/z?q=1%202#f%20g"},
      {"https://a.example/%2e%2E/b/.", "https://a.example/b/"},
      {"https://a.example\\b\\c", "https://a.example/b/c"},
      {"https:a.example", "https://a.example/"},
      {"http://user:pa@ss@h.example/", "http://user:pa%40ss@h.example/"},
      {"https://a.example/путь", "https://a.example/%D0%BF%D1%83%D1%82%D1%8C"},
      {"https://пример.рф/", "https://xn--e1afmkfd.xn--p1ai/"},
      {"https://EXAMPLE.xn--p1ai/", "https://example.xn--p1ai/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://0x7f.0.0.1:80/", "http://127.0.0.1/"},
      {"http://[::1]:8008/x", "http://[::1]:8008/x"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[2001:db8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/"},
      {"https://a.example/?a='b'", "https://a.example/?a=%27b%27"},
      {"mxc://example.org/abc", "mxc://example.org/abc"},
      {"mailto:Someone@Example.org", "mailto:Someone@Example.org"},
      {"foo://H.example/a b", "foo://H.example/a%20b"},
      {"file:///tmp/a b", "file:///tmp/a%20b"},
      {"https://hs.example:0443/", "https://hs.example/"},
      {"https://%68s.example/", "https://hs.example/"},
      {"https://h\ts.exa\nmple/", "https://hs.example/"},
      {"https://ПРИМЕР.рф/", "https://xn--e1afmkfd.xn--p1ai/"},
      {"https://hs.example./", "https://hs.example./"},
      {"https://hs.example/?", "https://hs.example/?"},
      {"https://hs.example/#", "https://hs.example/#"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
  };
  for (auto [in, out] : cases) {
    auto url = Url::try_parse(in);
    ASSERT_TRUE(url) << in;
    EXPECT_EQ(url->href(), out) << in;
  }
}

TEST(Url, Failures) {
  for (const char* bad :
       {"", "matrix.example.org", "https://", "https://:443/", "https://a.example:65536/",
        "https://a.example:8a/", "http://[::1/", "http://[1::2::3]/", "http://1.2.3.256/",
        "http://a b/", "http://a%20b/", "http://a<b/", "https://user@/", "http://0x100000000/",
        "//no-scheme.example/", "https://\xff/"})
    EXPECT_FALSE(Url::try_parse(bad)) << bad;
  try {
    Url::parse("not a url");
    FAIL();
  } catch (const UrlError& e) {
    EXPECT_STREQ(e.what(), "relative URL without a base");
  }
}

TEST(Url, ResolvesReferences) {
  Url base = Url::parse("https://hs.example/");
  const std::pair<const char*, const char*> cases[] = {
      {"_matrix/client/v3/rooms/", "https://hs.example/_matrix/client/v3/rooms/"},
      {"kiv/v1/community", "https://hs.example/kiv/v1/community"},
      {"/x", "https://hs.example/x"},
      {"?q", "https://hs.example/?q"},
      {"#f", "https://hs.example/#f"},
      {"//other.example/p", "https://other.example/p"},
      {"../../a", "https://hs.example/a"},
      {"http://h2.example", "http://h2.example/"},
  };
  for (auto [ref, out] : cases) EXPECT_EQ(base.join(ref).href(), out) << ref;
  Url deep = Url::parse("https://hs.example/a/b?x#y");
  EXPECT_EQ(deep.join("c").href(), "https://hs.example/a/c");
  EXPECT_EQ(deep.join("").href(), "https://hs.example/a/b?x");
  EXPECT_EQ(deep.join("..").href(), "https://hs.example/");
  EXPECT_THROW(Url::parse("mailto:x").join("y"), UrlError);
}

TEST(Url, PathSegments) {
  Url url = Url::parse("https://hs.example/").join("_matrix/client/v3/rooms/");
  url.pop_if_empty()
      .push_segment("!room:hs.example")
      .push_segment("event")
      .push_segment("$ev/+ a?#%");
  EXPECT_EQ(
      url.href(),
      "https://hs.example/_matrix/client/v3/rooms/!room:hs.example/event/$ev%2F+%20a%3F%23%25");
  Url opaque = Url::parse("mailto:a@b");
  try {
    opaque.push_segment("x");
    FAIL();
  } catch (const UrlError& e) {
    EXPECT_STREQ(e.what(), "invalid URL");
  }
  EXPECT_EQ(percent_encode_path_segment("Привет"), "%D0%9F%D1%80%D0%B8%D0%B2%D0%B5%D1%82");
}

TEST(Url, Accessors) {
  Url url = Url::parse("https://u:p@HS.example:8448/a?b#c");
  EXPECT_EQ(url.scheme(), "https");
  EXPECT_EQ(url.username(), "u");
  EXPECT_EQ(url.password(), "p");
  EXPECT_EQ(url.host(), "hs.example");
  EXPECT_EQ(url.port(), 8448);
  EXPECT_EQ(url.path(), "/a");
  EXPECT_EQ(url.query(), "b");
  EXPECT_EQ(url.fragment(), "c");
  EXPECT_EQ(url.origin(), "https://hs.example:8448");
  EXPECT_EQ(Url::parse("https://a.example/").port_or_default(), 443);
  EXPECT_TRUE(Url::parse("mailto:x").has_opaque_path());
}

TEST(Url, FormEncoding) {
  EXPECT_EQ(form_urlencode({{"q", "кот и пёс"}, {"limit", "20"}, {"a&b", "c=d+e*~"}}),
            "q=%D0%BA%D0%BE%D1%82+%D0%B8+%D0%BF%D1%91%D1%81&limit=20&a%26b=c%3Dd%2Be*%7E");
  EXPECT_EQ(form_urlencode({}), "");
  EXPECT_EQ(percent_decode("a%20b%zz%4"), "a b%zz%4");
}
