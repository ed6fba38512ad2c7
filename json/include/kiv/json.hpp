#pragma once
// The one JSON reader of every program: strict about the text (exactly one
// value, valid UTF-8, a depth limit checked while reading, repeated keys
// refused where asked), and typed member accessors that keep integers and
// floats apart and never throw on a mistyped member. Objects come either in
// byte order of their keys (`Json`) or in the order written (`OrderedJson`).
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace kiv::json_util {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

template <class J>
concept JsonValue = std::is_same_v<J, Json> || std::is_same_v<J, OrderedJson>;

struct JsonError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// For readers of our own files and lines that never limited nesting.
inline constexpr std::size_t kNoDepthLimit = std::numeric_limits<std::size_t>::max();

struct JsonParseOptions {
  std::size_t max_depth = 64;          // nesting of arrays and objects
  bool reject_duplicate_keys = false;  // a key given twice in one object fails
  // With reject_duplicate_keys: 0 checks every object, N only the objects at
  // nesting level N, counting arrays and objects (an outermost object is
  // level 1). Elsewhere the later value of a repeated key wins.
  std::size_t duplicate_key_level = 0;
};

// Parses exactly one JSON value (surrounding white space allowed). Strings
// must be valid UTF-8. Integers outside the 64-bit ranges become floats, as
// the JSON text does not say otherwise. A repeated key keeps its first place
// and takes the later value. Fails with JsonError: "invalid JSON", "JSON too
// deep" or "duplicate JSON key".
Json parse_json(std::string_view text, const JsonParseOptions& options = {});
std::optional<Json> try_parse_json(std::string_view text, const JsonParseOptions& options = {});
OrderedJson parse_ordered_json(std::string_view text, const JsonParseOptions& options = {});
std::optional<OrderedJson> try_parse_ordered_json(std::string_view text,
                                                  const JsonParseOptions& options = {});

// Compact writing; invalid UTF-8 in a string fails with "invalid UTF-8 in JSON".
std::string dump_json(const Json& value);

// A JSON number without fraction or exponent in the source (or built as one).
template <JsonValue J>
bool is_integer(const J& v) {
  return v.is_number_integer();
}

// Member lookup; nullptr when `object` is not an object or lacks the key.
template <JsonValue J>
const J* member(const J& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The value at a path of object keys; null when a step is missing or not an object.
template <JsonValue J>
const J& path(const J& value, std::initializer_list<std::string_view> keys) {
  static const J null_value;
  const J* at = &value;
  for (const std::string_view key : keys) {
    at = member(*at, key);
    if (!at) return null_value;
  }
  return *at;
}

// Value conversions: a float is never an integer, a negative integer never
// an unsigned one, and nothing wraps.
template <JsonValue J>
std::optional<std::int64_t> as_int64(const J& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.template get<std::int64_t>();
  return std::nullopt;
}

template <JsonValue J>
std::optional<std::uint64_t> as_uint64(const J& v) {
  if (v.is_number_unsigned()) return v.template get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.template get<std::int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

// Typed readers: nullopt / nullptr when the member is missing or of another type.
template <JsonValue J>
const std::string* string_member(const J& object, std::string_view key) {
  const J* m = member(object, key);
  return m && m->is_string() ? m->template get_ptr<const std::string*>() : nullptr;
}

template <JsonValue J>
std::optional<std::int64_t> int_member(const J& object, std::string_view key) {
  const J* m = member(object, key);
  return m ? as_int64(*m) : std::nullopt;
}

template <JsonValue J>
std::optional<std::uint64_t> uint_member(const J& object, std::string_view key) {
  const J* m = member(object, key);
  return m ? as_uint64(*m) : std::nullopt;
}

template <JsonValue J>
std::optional<bool> bool_member(const J& object, std::string_view key) {
  const J* m = member(object, key);
  if (!m || !m->is_boolean()) return std::nullopt;
  return m->template get<bool>();
}

// Exactly JSON true.
template <JsonValue J>
bool true_member(const J& object, std::string_view key) {
  return bool_member(object, key).value_or(false);
}

template <JsonValue J>
const J* object_member(const J& object, std::string_view key) {
  const J* m = member(object, key);
  return m && m->is_object() ? m : nullptr;
}

template <JsonValue J>
const J* array_member(const J& object, std::string_view key) {
  const J* m = member(object, key);
  return m && m->is_array() ? m : nullptr;
}

// Required forms: fail with JsonError("missing or invalid field: <key>").
[[noreturn]] void fail_missing_field(std::string_view key);

template <JsonValue J>
const std::string& require_string(const J& object, std::string_view key) {
  const std::string* s = string_member(object, key);
  if (!s) fail_missing_field(key);
  return *s;
}

template <JsonValue J>
std::int64_t require_int(const J& object, std::string_view key) {
  const auto v = int_member(object, key);
  if (!v) fail_missing_field(key);
  return *v;
}

template <JsonValue J>
const J& require_object(const J& object, std::string_view key) {
  const J* v = object_member(object, key);
  if (!v) fail_missing_field(key);
  return *v;
}

template <JsonValue J>
const J& require_array(const J& object, std::string_view key) {
  const J* v = array_member(object, key);
  if (!v) fail_missing_field(key);
  return *v;
}

}  // namespace kiv::json_util
