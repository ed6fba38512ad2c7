#include "protocol/line_writer.hpp"

#include <cerrno>
#include <unistd.h>

namespace kiv::worker {

std::error_code LineWriter::write(const json& value) {
  const std::string line = encode_line(value);
  std::lock_guard lock(mutex_);
  // Unbuffered: one write call per line (more only for partial writes), so the
  // line is in the pipe when we return.
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return {errno, std::generic_category()};
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

LineWriter& stdout_writer() {
  static LineWriter writer(STDOUT_FILENO);
  return writer;
}

}  // namespace kiv::worker
