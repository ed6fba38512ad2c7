/*
 * Exercises the JSON reading and writing helpers, checking values, kinds and error texts. The
 * first tests feed literal texts to the parser and cover nesting, repeated keys, typed member
 * readers and dumping. The later ones run the sorted and the insertion-ordered object kinds over
 * the same tables, so a difference between the two parsers fails on a named row. Small helpers
 * between the two groups build deep or wide texts and turn a thrown error into a string a table
 * can hold. The tests share no state.
 */
#include "kiv/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

using namespace kiv::json_util;

TEST(Json, ParsesOneValueWithSurroundingSpace) {
  Json v = parse_json("  {\"a\": [1, 2.5, \"x\", null, true]}\n");
  EXPECT_EQ(v["a"].size(), 5u);
}

TEST(Json, RejectsMalformedInput) {
  // Besides broken syntax, some rows are well-formed JSON around bad UTF-8: a lone 0xff, an
  // overlong slash and an encoded surrogate. 1e400 fits the grammar but exceeds the range of a
  // double.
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
  // 64 nested arrays must pass and 65 must fail, which pins the default limit from both sides.
  std::string deep(64, '[');
  deep += std::string(64, ']');
  EXPECT_NO_THROW(parse_json(deep));
  std::string deeper = "[" + deep + "]";
  try {
    parse_json(deeper);
    // Reached only when nothing was thrown.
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
  // The same key in different objects is no duplicate: "a" occurs once at the top and once inside
  // "b".
  EXPECT_NO_THROW(parse_json("{\"a\":{\"a\":1},\"b\":{\"a\":2}}", {.reject_duplicate_keys = true}));
}

TEST(Json, TypedReadersKeepIntegersAndFloatsApart) {
  Json v = parse_json(R"({"i": 5, "n": -3, "f": 5.0, "big": 18446744073709551615, "huge": 1e300,
                          "s": "t", "b": false, "o": {}, "a": []})");
  EXPECT_EQ(int_member(v, "i"), 5);
  EXPECT_EQ(uint_member(v, "i"), 5u);
  EXPECT_EQ(int_member(v, "n"), -3);
  EXPECT_EQ(uint_member(v, "n"), std::nullopt);
  // 5.0 has an integral value, but the reader goes by the stored kind and gives nothing.
  EXPECT_EQ(int_member(v, "f"), std::nullopt);
  EXPECT_EQ(int_member(v, "big"), std::nullopt);
  EXPECT_EQ(uint_member(v, "big"), 18446744073709551615u);
  EXPECT_EQ(int_member(v, "huge"), std::nullopt);
  EXPECT_EQ(int_member(v, "s"), std::nullopt);
  ASSERT_NE(string_member(v, "s"), nullptr);
  EXPECT_EQ(*string_member(v, "s"), "t");
  EXPECT_EQ(string_member(v, "i"), nullptr);
  // Compares an optional with false, so an empty result would fail here: the member must be found
  // and be false.
  EXPECT_EQ(bool_member(v, "b"), false);
  EXPECT_EQ(bool_member(v, "i"), std::nullopt);
  EXPECT_NE(object_member(v, "o"), nullptr);
  EXPECT_EQ(object_member(v, "a"), nullptr);
  EXPECT_NE(array_member(v, "a"), nullptr);
  // Asking a non-object for a member yields null and does not throw.
  EXPECT_EQ(string_member(Json::array(), "s"), nullptr);
  EXPECT_EQ(require_string(v, "s"), "t");
  EXPECT_THROW(require_string(v, "missing"), JsonError);
  EXPECT_THROW(require_int(v, "f"), JsonError);
  // An integer above 2^64 is not silently wrapped.
  Json over = parse_json("{\"x\": 18446744073709551616}");
  EXPECT_EQ(uint_member(over, "x"), std::nullopt);
  EXPECT_TRUE(over["x"].is_number_float());
}

TEST(Json, DumpRejectsInvalidUtf8) {
  // Built from a string directly, so the bad byte gets past the parser and only dumping can notice
  // it.
  Json v = std::string("\xff");
  EXPECT_THROW(dump_json(v), JsonError);
  EXPECT_EQ(dump_json(Json{{"b", 1}, {"a", nullptr}}), "{\"a\":null,\"b\":1}");
}

namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// An object of `keys` members k<keys-1> ... k0, past the size where an ordered
// object starts to find its keys through a hash.
std::string wide_object(int keys, const std::string& tail = "") {
  std::string text = "{";
  for (int i = keys - 1; i >= 0; --i) {
    // The value is the member's position: three keys give {"k2":0,"k1":1,"k0":2}.
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(keys - 1 - i);
    if (i > 0) text += ",";
  }
  // The tail lands inside the object, so it must bring its own leading comma.
  return text + tail + "}";
}

// Returns the error's text, or an empty string when the text reads, so one comparison covers both
// outcomes. Other exception types pass through.
template <class J>
std::string failure_of(const std::string& text, const JsonParseOptions& options) {
  try {
    if constexpr (std::is_same_v<J, OrderedJson>) {
      (void)parse_ordered_json(text, options);
    } else {
      (void)parse_json(text, options);
    }
  } catch (const JsonError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

// Both object kinds read the same texts under the same options.
TEST(JsonReader, OptionsTable) {
  const JsonParseOptions refuse{.reject_duplicate_keys = true};
  // Level 1 checks the outermost object only, and level 2 only the objects directly inside it.
  const JsonParseOptions refuse_top{.reject_duplicate_keys = true, .duplicate_key_level = 1};
  const JsonParseOptions refuse_inner{.reject_duplicate_keys = true, .duplicate_key_level = 2};
  struct Case {
    std::string text;
    JsonParseOptions options;
    std::string failure;  // empty: the text reads
  };
  // Objects and arrays both count as depth, so {"a":{"b":[1]}} is three levels and fails at a
  // limit of 2. The wide objects hold k0 to k19: a further k3 collides, a further k20 does not.
  const Case cases[] = {
      {nested(3), {.max_depth = 3}, ""},
      {nested(4), {.max_depth = 3}, "JSON too deep"},
      {R"({"a":{"b":[1]}})", {.max_depth = 2}, "JSON too deep"},
      {nested(2000), {.max_depth = kNoDepthLimit}, ""},
      {R"({"a":1,"a":2})", {}, ""},
      {R"({"a":1,"a":2})", refuse, "duplicate JSON key"},
      {R"({"a":[],"a":{}})", refuse, "duplicate JSON key"},
      {R"({"x":[{"a":1,"a":2}]})", refuse, "duplicate JSON key"},
      {R"({"x":{"a":1},"y":{"a":2}})", refuse, ""},
      {wide_object(20, R"(,"k3":true)"), refuse, "duplicate JSON key"},
      {wide_object(20, R"(,"k20":true)"), refuse, ""},
      {R"({"a":1,"a":2})", refuse_top, "duplicate JSON key"},
      {R"({"x":{"a":1,"a":2}})", refuse_top, ""},
      {R"({"x":{},"x":{}})", refuse_inner, ""},
      {R"({"x":{"a":1,"a":2}})", refuse_inner, "duplicate JSON key"},
      {R"({"a":1,"a":2} x)", {}, "invalid JSON"},
      {"1 2", {}, "invalid JSON"},
      {" \t\r\n{}\n ", {}, ""},
      {"\"\xff\"", {}, "invalid JSON"},
      {"\"\xed\xa0\x80\"", {}, "invalid JSON"},
      {R"(["\udc00"])", {}, "invalid JSON"},
      {R"(["\ud83d\ude00"])", {}, ""},
      {"[1e400]", {}, "invalid JSON"},
      {"[18446744073709551616, -1.5e3, 0]", {}, ""},
  };
  for (const auto& c : cases) {
    // Keeps failure messages short; the 2000-level row alone is 4000 characters.
    const std::string shown = c.text.substr(0, 60);
    EXPECT_EQ(failure_of<Json>(c.text, c.options), c.failure) << shown;
    EXPECT_EQ(failure_of<OrderedJson>(c.text, c.options), c.failure) << "ordered " << shown;
    if (c.failure.empty()) {
      // The two kinds are compared through text: the ordered value is dumped and read again as the
      // sorted kind. The same options are needed, or the deep row would hit the default limit.
      EXPECT_EQ(parse_json(parse_ordered_json(c.text, c.options).dump(), c.options),
                parse_json(c.text, c.options))
          << shown;
    }
  }
}

TEST(JsonReader, NumbersKeepTheirKind) {
  struct Case {
    const char* text;
    Json::value_t kind;
  };
  // The spelling decides the kind: 5 is an integer, 5.0 and 5e0 are floats. The long rows sit at
  // the limits, -2^63 and 2^64-1, and 2^64 becomes a float.
  const Case cases[] = {
      {"5", Json::value_t::number_unsigned},
      {"-5", Json::value_t::number_integer},
      {"5.0", Json::value_t::number_float},
      {"5e0", Json::value_t::number_float},
      {"-9223372036854775808", Json::value_t::number_integer},
      {"18446744073709551615", Json::value_t::number_unsigned},
      {"18446744073709551616", Json::value_t::number_float},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_json(c.text).type(), c.kind) << c.text;
    EXPECT_EQ(parse_ordered_json(c.text).type(), c.kind) << c.text;
  }
}

TEST(JsonReader, OrderedObjectsKeepTheWrittenOrder) {
  for (int keys : {3, 20}) {
    // A repeated key keeps its first place and takes the later value.
    const OrderedJson o = parse_ordered_json(wide_object(keys, R"(,"k1":"again")"));
    // The repeated k1 must not add a member.
    ASSERT_EQ(o.size(), static_cast<std::size_t>(keys));
    int expected = keys - 1;
    for (auto it = o.begin(); it != o.end(); ++it, --expected)
      EXPECT_EQ(it.key(), "k" + std::to_string(expected));
    EXPECT_EQ(o["k1"], "again");
    // The sorted kind reads the same members in byte order.
    const Json sorted = parse_json(wide_object(keys));
    // The text lists k0 last, so finding it first shows the sorting.
    EXPECT_EQ(sorted.begin().key(), "k0");
  }
  EXPECT_EQ(parse_ordered_json(R"({"b":{"z":1,"y":[2]},"a":null})").dump(),
            R"({"b":{"z":1,"y":[2]},"a":null})");
}

TEST(JsonReader, PathAndTrueMember) {
  const OrderedJson v = parse_ordered_json(R"({"a":{"b":{"c":7}},"t":true,"f":false,"s":"true"})");
  EXPECT_EQ(path(v, {"a", "b", "c"}), 7);
  EXPECT_TRUE(path(v, {"a", "x", "c"}).is_null());
  EXPECT_TRUE(path(v, {"t", "c"}).is_null());
  // Comparing addresses shows that an empty path returns the value itself, not a copy.
  EXPECT_EQ(&path(v, {}), &v);
  EXPECT_TRUE(true_member(v, "t"));
  EXPECT_FALSE(true_member(v, "f"));
  // The text "true" does not count as the boolean.
  EXPECT_FALSE(true_member(v, "s"));
  EXPECT_FALSE(true_member(v, "missing"));
  EXPECT_FALSE(true_member(OrderedJson::array({true}), "0"));
}
