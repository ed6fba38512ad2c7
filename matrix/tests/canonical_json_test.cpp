/*
 * Parses JSON text and compares the exact bytes written back. The cases cover key order,
 * whitespace, escapes and numbers, then values that must be refused with JsonError, and last the
 * form used for signing, which leaves out two top-level keys.
 */
#include "util/canonical_json.hpp"

#include <gtest/gtest.h>

using namespace kiv::matrix::util;

// The examples of the Matrix specification's appendix on canonical JSON.
TEST(CanonicalJson, SpecificationExamples) {
  // Keys sort by character code: 日 is U+65E5 and 本 is U+672C, so 日 comes first although the input
  // has it second. Numbers are normalised as well, -0 to 0 and 1e10 to its integer digits.
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"{}", "{}"},
      {R"({"one": 1, "two": "Two"})", R"({"one":1,"two":"Two"})"},
      {R"({"b": "2", "a": "1"})", R"({"a":"1","b":"2"})"},
      {R"({"b":"2","a":"1"})", R"({"a":"1","b":"2"})"},
      {R"({
          "auth": {
            "success": true,
            "mxid": "@john.doe:example.com",
            "profile": {
              "display_name": "John Doe",
              "three_pids": [
                {"medium": "email", "address": "john.doe@example.org"},
                {"medium": "msisdn", "address": "123456789"}
              ]
            }
          }
        })",
       R"({"auth":{"mxid":"@john.doe:example.com","profile":{"display_name":"John Doe","three_pids":[{"address":"john.doe@example.org","medium":"email"},{"address":"123456789","medium":"msisdn"}]},"success":true}})"},
      {R"({"a": "日本語"})", R"({"a":"日本語"})"},
      {R"({"本": 2, "日": 1})", R"({"日":1,"本":2})"},
      {R"({"a": "\u65E5"})", R"({"a":"日"})"},
      {R"({"a": null})", R"({"a":null})"},
      {R"({"a": -0, "b": 1e10})", R"({"a":0,"b":10000000000})"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_json(parse_json(c.input)), c.expected) << c.input;
}

TEST(CanonicalJson, EscapesAndRanges) {
  EXPECT_EQ(canonical_json(parse_json(R"(["\"\\\n\t\b\f\r\u0001\u001f/\u007f"])")),
            "[\"\\\"\\\\\\n\\t\\b\\f\\r\\u0001\\u001f/\x7f\"]");
  EXPECT_EQ(canonical_json(parse_json("[9007199254740991,-9007199254740991]")),
            "[9007199254740991,-9007199254740991]");
  // The limit is 2^53 - 1 on both sides of zero; 1e300 is a whole number but far past it.
  for (const char* bad :
       {"[9007199254740992]", "[-9007199254740992]", "[1.5]", "[1e300]", "[18446744073709551615]"})
    EXPECT_THROW(canonical_json(parse_json(bad)), JsonError) << bad;
  // 0xc3 opens a two-byte UTF-8 sequence that is cut off here; building the value directly brings
  // it to the writer without passing parse_json.
  EXPECT_THROW(canonical_json(Json(std::string("\xc3"))), JsonError);
}

TEST(CanonicalJson, SigningFormDropsSignaturesAndUnsigned) {
  Json v = parse_json(R"({"b":1,"signatures":{"x":{}},"unsigned":{"age":1},"a":[]})");
  EXPECT_EQ(canonical_json_for_signing(v), R"({"a":[],"b":1})");
  EXPECT_THROW(canonical_json_for_signing(Json::array()), JsonError);
}
