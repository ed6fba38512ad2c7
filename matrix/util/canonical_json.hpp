#pragma once
// Matrix canonical JSON (the signing form of the Matrix specification's
// appendix): keys sorted by their UTF-8 bytes, no insignificant white space,
// UTF-8 written as is, integers only, within ±(2^53 - 1).
#include <string>

#include "util/json.hpp"

namespace kiv::matrix::util {

inline constexpr std::int64_t kCanonicalIntMax = (std::int64_t{1} << 53) - 1;

// Fails with JsonError("not canonical JSON") for a number that is not an
// integer in range (a float with an integral value in range is written as
// that integer), and for a string that is not valid UTF-8.
std::string canonical_json(const Json& value);

// The object without "signatures" and "unsigned", in canonical form; fails
// like canonical_json and with "not a JSON object".
std::string canonical_json_for_signing(const Json& object);

}  // namespace kiv::matrix::util
