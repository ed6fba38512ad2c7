#include "util/unicode.hpp"

#include <gtest/gtest.h>

using namespace kiv::matrix::util;

TEST(Unicode, ScalarCounts) {
  EXPECT_EQ(scalar_count(""), 0u);
  EXPECT_EQ(scalar_count("abc"), 3u);
  EXPECT_EQ(scalar_count("Привет"), 6u);
  EXPECT_EQ(scalar_count("\xF0\x9F\x98\x80"), 1u);  // one emoji, four bytes
  EXPECT_EQ(scalar_count("e\xCC\x81"), 2u);         // e + combining acute
  for (const char* bad :
       {"\xff", "\xc0\x80", "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc3", "a\x80"})
    EXPECT_EQ(scalar_count(bad), std::nullopt) << bad;
  EXPECT_TRUE(is_valid_utf8("\xf4\x8f\xbf\xbf"));
}

TEST(Unicode, TrimWhiteSpace) {
  const std::pair<const char*, const char*> cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\r\v\f x", "x"},
      {"\xC2\xA0x\xC2\xA0", "x"},              // no-break space
      {"\xE3\x80\x80имя\xE2\x80\x83", "имя"},  // ideographic space, em space
      {"\xE2\x80\xA8x\xC2\x85", "x"},          // line separator, next line
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},      // zero-width space is not White_Space
      {"   ", ""},
      {"", ""},
      {" \xff ", "\xff"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(trim_white_space(in), out) << in;
}

TEST(Unicode, PrefixScalars) {
  EXPECT_EQ(prefix_scalars("Привет", 3), "При");
  EXPECT_EQ(prefix_scalars("ab", 5), "ab");
  EXPECT_EQ(prefix_scalars("ab", 0), "");
}
