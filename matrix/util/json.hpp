#pragma once
// Reading JSON that comes from outside: a parser with a depth limit and an
// optional duplicate-key check, and typed readers that keep integers and
// floats apart and never throw on a mistyped member.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kiv::matrix::util {

using Json = nlohmann::json;

struct JsonError : Error {
  using Error::Error;
};

struct JsonParseOptions {
  std::size_t max_depth = 64;          // nesting of arrays and objects
  bool reject_duplicate_keys = false;  // a key given twice in one object fails
};

// Parses exactly one JSON value (surrounding white space allowed). Strings
// must be valid UTF-8. Integers outside the 64-bit ranges become floats, as
// the JSON text does not say otherwise. Fails with JsonError:
// "invalid JSON", "JSON too deep" or "duplicate JSON key".
Json parse_json(std::string_view text, const JsonParseOptions& options = {});
std::optional<Json> try_parse_json(std::string_view text, const JsonParseOptions& options = {});

// Compact writing; invalid UTF-8 in a string fails with "invalid UTF-8 in JSON".
std::string dump_json(const Json& value);

// A JSON number without fraction or exponent in the source (or built as one).
inline bool is_integer(const Json& v) { return v.is_number_integer(); }

// Member lookup; nullptr when `object` is not an object or lacks the key.
const Json* member(const Json& object, std::string_view key);

// Typed readers: nullopt / nullptr when the member is missing or of another type.
const std::string* string_member(const Json& object, std::string_view key);
std::optional<std::int64_t> int_member(const Json& object, std::string_view key);
std::optional<std::uint64_t> uint_member(const Json& object, std::string_view key);
std::optional<bool> bool_member(const Json& object, std::string_view key);
const Json* object_member(const Json& object, std::string_view key);
const Json* array_member(const Json& object, std::string_view key);

// Value conversions with the same rules.
std::optional<std::int64_t> as_int64(const Json& v);
std::optional<std::uint64_t> as_uint64(const Json& v);

// Required forms: fail with JsonError("missing or invalid field: <key>").
const std::string& require_string(const Json& object, std::string_view key);
std::int64_t require_int(const Json& object, std::string_view key);
const Json& require_object(const Json& object, std::string_view key);
const Json& require_array(const Json& object, std::string_view key);

}  // namespace kiv::matrix::util
