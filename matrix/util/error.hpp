#pragma once
// Failures of the Matrix library: exceptions whose what() is the message the
// worker maps to an answer code. Messages never carry secrets.
#include <stdexcept>

namespace kiv::matrix {

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace kiv::matrix
