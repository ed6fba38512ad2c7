#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace kiv::worker {

// The worker thread and every runtime thread get this stack, set explicitly.
inline constexpr std::size_t kThreadStackBytes = 16u * 1024u * 1024u;

// A joinable native thread with the given stack size and name (names longer than
// the system allows are cut). Throws std::system_error when it cannot start.
class NativeThread {
 public:
  NativeThread(std::size_t stack_bytes, const std::string& name, std::function<void()> body);
  NativeThread(const NativeThread&) = delete;
  NativeThread& operator=(const NativeThread&) = delete;
  NativeThread(NativeThread&& other) noexcept;
  ~NativeThread();

  void join();

 private:
  unsigned long handle_ = 0;
  bool joinable_ = false;
};

}  // namespace kiv::worker
