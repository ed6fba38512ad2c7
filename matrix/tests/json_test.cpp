/*
 * Exercises the JSON wrapper from text to typed value and back. parse_json throws JsonError on
 * malformed, too deep or, on request, duplicate-key input, and try_parse_json reports the same
 * malformed texts as an empty optional. The member readers then look up a name and check its type:
 * a mismatch gives nullptr or nullopt, while the require_ variants throw.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>

using namespace kiv::matrix::util;

TEST(Json, ParsesOneValueWithSurroundingSpace) {
  Json v = parse_json("  {\"a\": [1, 2.5, \"x\", null, true]}\n");
  EXPECT_EQ(v["a"].size(), 5u);
}

TEST(Json, RejectsMalformedInput) {
  const char* bad[] = {"",
                       "{",
                       "{\"a\":1} x",
                       "[1,]",
                       "{\"a\" 1}",
                       "nul",
                       "\"\xff\"",
                       "\"\xc0\xaf\"",
                       "\"\xed\xa0\x80\"",
                       "1e400",
                       "{\"a\":1}{}",
                       "[\"\\ud800\"]",
                       "NaN",
                       "'a'"};
  for (const char* text : bad) {
    EXPECT_THROW(parse_json(text), JsonError) << text;
    EXPECT_FALSE(try_parse_json(text).has_value()) << text;
  }
}

TEST(Json, DepthLimit) {
  // 64 nested arrays are the deepest text the default limit takes; the extra pair of brackets in
  // `deeper` makes 65.
  std::string deep(64, '[');
  deep += std::string(64, ']');
  EXPECT_NO_THROW(parse_json(deep));
  std::string deeper = "[" + deep + "]";
  try {
    parse_json(deeper);
    FAIL();
  } catch (const JsonError& e) {
    EXPECT_STREQ(e.what(), "JSON too deep");
  }
  // A huge nesting fails fast and does not exhaust the stack.
  std::string huge(1'000'000, '[');
  EXPECT_THROW(parse_json(huge), JsonError);
  EXPECT_NO_THROW(parse_json(deeper, {.max_depth = 100}));
}

TEST(Json, DuplicateKeys) {
  EXPECT_EQ(parse_json("{\"a\":1,\"a\":2}")["a"], 2);
  EXPECT_THROW(parse_json("{\"a\":1,\"a\":2}", {.reject_duplicate_keys = true}), JsonError);
  // The same name in different objects is no duplicate: "a" occurs in the outer object and in both
  // nested ones.
  EXPECT_NO_THROW(parse_json("{\"a\":{\"a\":1},\"b\":{\"a\":2}}", {.reject_duplicate_keys = true}));
}

TEST(Json, TypedReadersKeepIntegersAndFloatsApart) {
  // "big" is 2^64 - 1, which fits an unsigned 64-bit integer but not a signed one, and 5.0 counts
  // as a float although its value is whole.
  Json v = parse_json(R"({"i": 5, "n": -3, "f": 5.0, "big": 18446744073709551615, "huge": 1e300,
                          "s": "t", "b": false, "o": {}, "a": []})");
  EXPECT_EQ(int_member(v, "i"), 5);
  EXPECT_EQ(uint_member(v, "i"), 5u);
  EXPECT_EQ(int_member(v, "n"), -3);
  EXPECT_EQ(uint_member(v, "n"), std::nullopt);
  EXPECT_EQ(int_member(v, "f"), std::nullopt);
  EXPECT_EQ(int_member(v, "big"), std::nullopt);
  EXPECT_EQ(uint_member(v, "big"), 18446744073709551615u);
  EXPECT_EQ(int_member(v, "huge"), std::nullopt);
  EXPECT_EQ(int_member(v, "s"), std::nullopt);
  // Must be an ASSERT, since the next line dereferences the pointer.
  ASSERT_NE(string_member(v, "s"), nullptr);
  EXPECT_EQ(*string_member(v, "s"), "t");
  EXPECT_EQ(string_member(v, "i"), nullptr);
  EXPECT_EQ(bool_member(v, "b"), false);
  EXPECT_EQ(bool_member(v, "i"), std::nullopt);
  EXPECT_NE(object_member(v, "o"), nullptr);
  EXPECT_EQ(object_member(v, "a"), nullptr);
  EXPECT_NE(array_member(v, "a"), nullptr);
  // Asking a non-object for a member gives nullptr rather than an exception.
  EXPECT_EQ(string_member(Json::array(), "s"), nullptr);
  EXPECT_EQ(require_string(v, "s"), "t");
  EXPECT_THROW(require_string(v, "missing"), JsonError);
  EXPECT_THROW(require_int(v, "f"), JsonError);
  // An integer above 2^64 is not silently wrapped.
  Json over = parse_json("{\"x\": 18446744073709551616}");
  EXPECT_EQ(uint_member(over, "x"), std::nullopt);
  // The parser falls back to a double for 2^64, which is why the integer reader finds no integer.
  EXPECT_TRUE(over["x"].is_number_float());
}

TEST(Json, DumpRejectsInvalidUtf8) {
  Json v = std::string("\xff");
  EXPECT_THROW(dump_json(v), JsonError);
  // Members come out in key order, not insertion order, so equal objects give equal text.
  EXPECT_EQ(dump_json(Json{{"b", 1}, {"a", nullptr}}), "{\"a\":null,\"b\":1}");
}
