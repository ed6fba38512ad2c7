#pragma once

#include <stdexcept>
#include <string>

namespace kiv::worker {

// A handler failure. Its message is what `error_code` inspects: a whitelisted
// code reaches the app as written, every other text becomes "unavailable".
class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] inline void fail(const std::string& message) { throw Failure(message); }

}  // namespace kiv::worker
