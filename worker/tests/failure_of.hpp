#pragma once

#include <exception>
#include <functional>
#include <string>

namespace kiv::worker {

// The message a call fails with, "" when it succeeds.
inline std::string failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace kiv::worker
