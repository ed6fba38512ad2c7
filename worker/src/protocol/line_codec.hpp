#pragma once

#include "kiv/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kiv::worker {

using json = nlohmann::json;

// The typed member accessors of every program (kiv/json.hpp).
using json_util::array_member;
using json_util::as_int64;
using json_util::as_uint64;
using json_util::bool_member;
using json_util::int_member;
using json_util::object_member;
using json_util::path;
using json_util::string_member;
using json_util::true_member;
using json_util::uint_member;

// Arrays and objects may nest this deep in an incoming line, no deeper.
inline constexpr int kMaxLineDepth = 127;

// One incoming line as one JSON value, or nothing when the line is not exactly
// one JSON value (blank, trailing text, too deep, malformed). The line's
// end-of-line bytes are already removed; surrounding JSON whitespace is fine.
// Integers that fit 64 bits stay integers; every other number is a double.
std::optional<json> parse_line(std::string_view line);

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The compact outgoing form of a value, keys in byte order at every level,
// followed by "\n".
std::string encode_line(const json& value);

// Strict equality of JSON values as cancel lines need it: an integer never
// equals a floating-point number, objects compare regardless of key order.
bool json_strictly_equal(const json& a, const json& b);

}  // namespace kiv::worker
