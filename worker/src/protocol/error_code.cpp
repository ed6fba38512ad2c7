/*
 * Maps failure text to an answer code by linear search; the returned view refers to static
 * storage, so it outlives the message it came from.
 */
#include "protocol/error_code.hpp"

#include <algorithm>

namespace kiv::worker {

std::string_view error_code(std::string_view message) {
  const auto found = std::find(kWhitelistedCodes.begin(), kWhitelistedCodes.end(), message);
  return found == kWhitelistedCodes.end() ? kUnavailable : *found;
}

std::string_view error_code(const std::exception& failure) { return error_code(failure.what()); }

}  // namespace kiv::worker
