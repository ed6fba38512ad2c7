/*
 * Checks the worker's line protocol with tables of inputs and expected results: which lines parse,
 * how values are written back, which failure messages come out as codes, and when a cancel line
 * matches a request id. The encoding and cancel tables get their values from parse_line, so a
 * change in parsing can break those tests too.
 */
#include "loop/request_loop.hpp"
#include "protocol/error_code.hpp"
#include "protocol/failure.hpp"
#include "protocol/line_codec.hpp"

#include <gtest/gtest.h>

namespace kiv::worker {
namespace {

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(LineParse, AcceptsAndRefusesLines) {
  struct Case {
    std::string line;
    bool parses;
  };
  // The nesting limit is 127 levels, and a surrounding object counts as one: 1 + 126 parses, 1 +
  // 127 does not. Brackets inside a string do not count, even after an escaped quote.
  const Case cases[] = {
      {R"(  {"id":1,"op":"sync"}  )", true},
      {"\t{\"id\":1}\r", true},  // JSON whitespace, "\r" included, around the value
      {R"({"id":1} x)", false},
      {"", false},
      {"   ", false},
      {"{\"id\":1", false},
      {R"("just a string")", true},
      {"42", true},
      {nested_arrays(127), true},
      {nested_arrays(128), false},
      {"{\"a\":" + nested_arrays(126) + "}", true},
      {"{\"a\":" + nested_arrays(127) + "}", false},
      {R"({"s":"[[[[ not nesting ]]]] \" [["})", true},
      {"{\"s\":\"raw\x01control\"}", false},
      {R"({"a":1,} )", false},
      {"/* c */ 1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_line(c.line).has_value(), c.parses) << c.line.substr(0, 60);
  }
}

TEST(LineParse, NumbersAndRepeatedKeys) {
  auto v = parse_line(
      R"({"a":1,"b":1.0,"c":1.5e2,"d":18446744073709551616,"e":-9223372036854775808,"f":18446744073709551615})");
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)["a"].is_number_integer());
  EXPECT_TRUE((*v)["b"].is_number_float());
  EXPECT_TRUE((*v)["c"].is_number_float());
  // This is 2^64, one more than an unsigned 64-bit integer can hold, so it becomes a float. The
  // value of "f" is 2^64 - 1 and still fits.
  EXPECT_TRUE((*v)["d"].is_number_float());
  EXPECT_TRUE((*v)["e"].is_number_integer());
  EXPECT_TRUE((*v)["f"].is_number_unsigned());

  auto dup = parse_line(R"({"id":1,"id":2,"op":"sync"})");
  ASSERT_TRUE(dup);
  // A repeated key is no parse error; the last value wins.
  EXPECT_EQ((*dup)["id"], 2);
}

TEST(LineEncode, CompactSortedAndEscaped) {
  struct Case {
    std::string in;  // parsed, then encoded
    std::string out;
  };
  const Case cases[] = {
      {R"({"id":{"b":1,"a":2},"value":null})", R"({"id":{"a":2,"b":1},"value":null})"},
      {R"({"id":1.5e2})", R"({"id":150.0})"},
      {R"({"id":100.0})", R"({"id":100.0})"},
      {R"({"id":18446744073709551616})", R"({"id":1.8446744073709552e+19})"},
      {R"({"id":-3})", R"({"id":-3})"},
      {R"({"s":"a\"b\\c/d"})", R"({"s":"a\"b\\c/d"})"},
      {R"({"s":"\b\f\n\r\t"})", R"({"s":"\b\f\n\r\t"})"},
      {R"({"s":"\u0001\u001f\u007f"})", "{\"s\":\"\\u0001\\u001f\x7f\"}"},
      {R"({"s":"\u0416\u00e9 \ud83d\ude00"})", "{\"s\":\"\xD0\x96\xC3\xA9 \xF0\x9F\x98\x80\"}"},
      {R"({"z":[1,{"y":true,"x":false}],"a":"",)"
       R"("\u00e9":1,"Z":2})",
       "{\"Z\":2,\"a\":\"\",\"z\":[1,{\"x\":false,\"y\":true}],\"\xC3\xA9\":1}"},
  };
  for (const auto& c : cases) {
    auto v = parse_line(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(encode_line(*v), c.out + "\n") << c.in;
  }
}

TEST(LineEncode, AnswerKeysInByteOrder) {
  // The keys are given out of order here, so the expected text shows that sorting, not insertion,
  // decides.
  json answer = {{"value", 1}, {"id", 7}};
  EXPECT_EQ(encode_line(answer), "{\"id\":7,\"value\":1}\n");
  json error = {{"id", 7}, {"error", "rate limited"}};
  EXPECT_EQ(encode_line(error), "{\"error\":\"rate limited\",\"id\":7}\n");
  json progress = {{"progress", {{"total", 262144}, {"sent", 65536}}}, {"id", 9}};
  EXPECT_EQ(encode_line(progress), "{\"id\":9,\"progress\":{\"sent\":65536,\"total\":262144}}\n");
}

TEST(Utf8, Validation) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // The overlong C0 AF would decode to U+002F, which needs only one byte; F4 90 80 80 would be
  // U+110000, and ED A0 80 the surrogate U+D800.
  const Case cases[] = {
      {"plain", true},
      {"\xD0\x96", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xD0", false},              // truncated
      {"\x80", false},
      {"\xFF", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
  }
}

TEST(ErrorCode, WhitelistIsExact) {
  // Fails as soon as a code is added or removed, so the list cannot change unnoticed.
  EXPECT_EQ(kWhitelistedCodes.size(), 69u);
  for (const auto code : kWhitelistedCodes) {
    EXPECT_EQ(error_code(Failure(std::string(code))), code);
  }
  // Matching is exact in case and spacing: one capital, a trailing space or a doubled space is
  // enough to fall back to "unavailable".
  const char* refused[] = {
      "Rate limited",         "rate limited ",
      "rate  limited",        "sms unavailable",
      "invalid request",      "unknown room",
      "unavailable",          "timeout",
      "attachment cancelled", "",
      "not logged in",        "Windows DPAPI failed",
  };
  for (const auto* message : refused) {
    EXPECT_EQ(error_code(Failure(message)), "unavailable") << message;
  }
  EXPECT_EQ(error_code(Failure("SMS unavailable")), "SMS unavailable");
}

TEST(ErrorCode, NestedCauseDoesNotLeak) {
  try {
    try {
      throw Failure("rate limited");
    } catch (...) {
      // Only the outer message is looked up. The inner "rate limited" stays attached as the cause
      // but does not become the code.
      std::throw_with_nested(Failure("sync failed"));
    }
  } catch (const std::exception& outer) {
    EXPECT_EQ(error_code(outer), "unavailable");
  }
}

TEST(CancelMatching, StrictJsonEquality) {
  struct Case {
    std::string line;
    std::string id;
    bool matches;
  };
  // Stricter than the JSON library's own ==, which treats 9 and 9.0 as equal: here integer and
  // float differ, inside arrays as well. Key order in objects does not matter, element order in
  // arrays does, and a missing target counts as null.
  const Case cases[] = {
      {R"({"op":"cancelAttachment","target":9})", "9", true},
      {R"({"op":"cancelAttachment","target":9.0})", "9", false},
      {R"({"op":"cancelAttachment","target":9.0})", "9.0", true},
      {R"({"op":"cancelAttachment","target":-1})", "-1", true},
      {R"({"op":"cancelAttachment","target":1})", "-1", false},
      {R"({"op":"cancelAttachment"})", "null", true},
      {R"({"op":"cancelAttachment","target":null})", "null", true},
      {R"({"op":"cancelAttachment","target":"9"})", "9", false},
      {R"({"op":"cancelAttachment","target":"a"})", R"("a")", true},
      {R"({"op":"cancelAttachment","target":{"b":[1,2],"a":true}})", R"({"a":true,"b":[1,2]})",
       true},
      {R"({"op":"cancelAttachment","target":[1,2]})", "[2,1]", false},
      {R"({"op":"cancelAttachment","target":[1]})", "[1.0]", false},
      {R"({"op":"cancelAttachment","target":false})", "false", true},
      {R"({"op":"cancelAttachment","target":{}})", R"({"a":null})", false},
      {R"({"op":"CancelAttachment","target":9})", "9", false},
      {R"({"target":9})", "9", false},
      {R"(["cancelAttachment",9])", "9", false},
  };
  for (const auto& c : cases) {
    auto line = parse_line(c.line);
    auto id = parse_line(c.id);
    ASSERT_TRUE(line && id);
    EXPECT_EQ(is_cancel_for(*line, *id), c.matches) << c.line << " vs " << c.id;
  }
}

}  // namespace
}  // namespace kiv::worker
