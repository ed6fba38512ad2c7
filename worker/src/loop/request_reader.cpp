#include "loop/request_channel.hpp"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace kiv::worker {

bool RequestChannel::send(Item item) {
  for (;;) {
    // A send of this line counts before it is visible, so the loop's
    // matching `taken` never sees the count go below zero.
    queued_.fetch_add(1);
    if (channel_.try_send(asio::error_code{}, item)) {
      return true;
    }
    queued_.fetch_sub(1);
    std::unique_lock lock(mutex_);
    if (closed_ || !channel_.is_open()) {
      return false;
    }
    room_.wait(lock, [&] { return closed_ || queued_.load() <= kRequestChannelLines / 2; });
    if (closed_) {
      return false;
    }
  }
}

void RequestChannel::taken() {
  if (queued_.fetch_sub(1) - 1 == kRequestChannelLines / 2) {
    std::lock_guard lock(mutex_);
    room_.notify_one();
  }
}

void RequestChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  room_.notify_all();
  channel_.close();
}

namespace {

// One complete line, its end-of-line bytes already cut off. False stops reading.
bool take_line(RequestChannel& channel, std::string_view line) {
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  if (!is_valid_utf8(line)) {
    return false;  // counts as a read error: nothing after it is read
  }
  if (auto value = parse_line(line)) {
    return channel.send(std::move(value));
  }
  return true;  // unparsable lines are dropped without an answer
}

}  // namespace

void read_request_lines(std::shared_ptr<RequestChannel> channel, int fd) {
  std::string buffer;
  std::size_t scanned = 0;  // bytes of buffer already known to hold no "\n"
  char chunk[64 * 1024];
  bool reading = true;
  while (reading) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      // End of input or a read error; a last line without "\n" still counts.
      if (!buffer.empty()) {
        take_line(*channel, buffer);
      }
      break;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (;;) {
      const std::size_t nl = buffer.find('\n', std::max(start, scanned));
      if (nl == std::string::npos) {
        break;
      }
      if (!take_line(*channel, std::string_view(buffer).substr(start, nl - start))) {
        reading = false;
        break;
      }
      start = nl + 1;
    }
    buffer.erase(0, start);
    scanned = buffer.size();
  }
  channel->send(std::nullopt);
}

}  // namespace kiv::worker
