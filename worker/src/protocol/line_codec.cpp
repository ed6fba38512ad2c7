/*
 * Turns one line of text into a JSON value and back, and compares two values without the integer
 * to floating-point conversion that the library's own equality performs. The strict comparison
 * walks both values recursively and leaves integers to a helper.
 */
#include "protocol/line_codec.hpp"

#include "util/unicode.hpp"

#include <cstdint>

namespace kiv::worker {
namespace {

// The same number can be stored signed or unsigned, and 5 equals 5 either way. In the mixed case a
// negative value is ruled out before the cast, since -1 would become 18446744073709551615 and
// match that unsigned number.
bool integers_equal(const json& a, const json& b) {
  const bool a_unsigned = a.is_number_unsigned();
  const bool b_unsigned = b.is_number_unsigned();
  if (a_unsigned && b_unsigned) {
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (!a_unsigned && !b_unsigned) {
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  const json& u = a_unsigned ? a : b;
  const json& s = a_unsigned ? b : a;
  const auto sv = s.get<std::int64_t>();
  return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
}

}  // namespace

std::optional<json> parse_line(std::string_view line) {
  return json_util::try_parse_json(line, {.max_depth = static_cast<std::size_t>(kMaxLineDepth)});
}

bool is_valid_utf8(std::string_view bytes) { return matrix::util::is_valid_utf8(bytes); }

// Invalid UTF-8 inside a string is replaced by U+FFFD instead of making dump throw. Line breaks
// inside strings are escaped, so the newline added at the end is the only one.
std::string encode_line(const json& value) {
  // nlohmann's object is a std::map, so keys already leave in byte order; its
  // compact dump escapes exactly the characters the protocol names, with
  // lower-case hex, and writes doubles in their shortest round-trip form.
  std::string out = value.dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
  out.push_back('\n');
  return out;
}

bool json_strictly_equal(const json& a, const json& b) {
  using json_util::is_integer;
  // Integers are handled before the type check, which would call signed and unsigned storage
  // different; 1 against 1.0 ends here as unequal.
  if (is_integer(a) || is_integer(b)) {
    return is_integer(a) && is_integer(b) && integers_equal(a, b);
  }
  if (a.type() != b.type()) {
    return false;
  }
  switch (a.type()) {
    case json::value_t::null:
      return true;
    case json::value_t::boolean:
      return a.get<bool>() == b.get<bool>();
    case json::value_t::number_float:
      return a.get<double>() == b.get<double>();
    case json::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case json::value_t::array: {
      if (a.size() != b.size()) {
        return false;
      }
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!json_strictly_equal(a[i], b[i])) {
          return false;
        }
      }
      return true;
    }
    case json::value_t::object: {
      if (a.size() != b.size()) {
        return false;
      }
      // Keys are unique and the sizes match, so finding each key of a in b proves that b has no
      // others.
      for (auto it = a.begin(); it != a.end(); ++it) {
        const auto other = b.find(it.key());
        if (other == b.end() || !json_strictly_equal(it.value(), *other)) {
          return false;
        }
      }
      return true;
    }
    default:
      return a == b;
  }
}

}  // namespace kiv::worker
