#pragma once
// UTF-8 checks, scalar-value counts and White_Space trimming (ICU's table).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::matrix::util {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// Number of Unicode scalar values; nullopt for invalid UTF-8.
std::optional<std::size_t> scalar_count(std::string_view s);

// The longest prefix of at most `max_scalars` scalar values (s must be valid UTF-8).
std::string_view prefix_scalars(std::string_view s, std::size_t max_scalars);

// Removes code points with the Unicode White_Space property from both ends.
// Invalid UTF-8 at an end is kept (it is not white space).
std::string_view trim_white_space(std::string_view s);

// The code point at `i`, advancing `i` past it; U+FFFD (one byte on) for a
// byte that does not start a complete sequence.
char32_t next_code_point(std::string_view s, std::size_t& i);

}  // namespace kiv::matrix::util
