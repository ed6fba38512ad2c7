#include "kiv/json.hpp"
#include "loop/request_channel.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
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

constexpr std::size_t kHeadBytes = 4096;

// The answer of a line too long to read: a request without "op".
bool take_oversized(RequestChannel& channel, std::string_view head, std::size_t bytes) {
  json stand_in = json::object();
  stand_in["id"] = leading_id(head);
  return channel.send(ParsedLine{std::move(stand_in), bytes});
}

// One complete line, its end-of-line bytes already cut off. False stops reading.
bool take_line(RequestChannel& channel, std::string_view line) {
  if (line.size() > kMaxLineBytes) {
    return take_oversized(channel, line.substr(0, kHeadBytes), line.size());
  }
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  if (!is_valid_utf8(line)) {
    return false;  // counts as a read error: nothing after it is read
  }
  if (auto value = parse_line(line)) {
    return channel.send(ParsedLine{std::move(*value), line.size()});
  }
  return true;  // unparsable lines are dropped without an answer
}

// Skips a JSON string starting at `i` (on its quote); npos when it does not end.
std::size_t after_string(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

std::size_t after_space(std::string_view t, std::size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n')) {
    ++i;
  }
  return i;
}

// Skips one value at `i`; npos when it does not end within the text.
std::size_t after_value(std::string_view t, std::size_t i) {
  if (i >= t.size()) {
    return std::string_view::npos;
  }
  if (t[i] == '"') {
    return after_string(t, i);
  }
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = after_string(t, i);
        if (i == std::string_view::npos) {
          return i;
        }
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return std::string_view::npos;
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\t' &&
         t[i] != '\r' && t[i] != '\n') {
    ++i;
  }
  return i < t.size() ? i : std::string_view::npos;
}

}  // namespace

json leading_id(std::string_view t) {
  std::size_t i = after_space(t, 0);
  if (i >= t.size() || t[i] != '{') {
    return nullptr;
  }
  ++i;
  for (;;) {
    i = after_space(t, i);
    if (i >= t.size() || t[i] != '"') {
      return nullptr;
    }
    const std::size_t key_end = after_string(t, i);
    if (key_end == std::string_view::npos) {
      return nullptr;
    }
    const std::string_view key = t.substr(i, key_end - i);
    i = after_space(t, key_end);
    if (i >= t.size() || t[i] != ':') {
      return nullptr;
    }
    i = after_space(t, i + 1);
    const std::size_t value_end = after_value(t, i);
    if (value_end == std::string_view::npos) {
      return nullptr;
    }
    if (key == "\"id\"") {
      return json_util::try_parse_json(t.substr(i, value_end - i)).value_or(json(nullptr));
    }
    i = after_space(t, value_end);
    if (i >= t.size() || t[i] != ',') {
      return nullptr;
    }
    ++i;
  }
}

void read_request_lines(std::shared_ptr<RequestChannel> channel, int fd) {
  std::string buffer;
  std::size_t scanned = 0;  // bytes of buffer already known to hold no "\n"
  // While a line longer than the cap goes by: its first bytes and its length.
  std::optional<std::string> skipping;
  std::size_t skipped = 0;
  char chunk[64 * 1024];
  bool reading = true;
  while (reading) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      // End of input or a read error; a last line without "\n" still counts.
      if (skipping) {
        take_oversized(*channel, *skipping, skipped);
      } else if (!buffer.empty()) {
        take_line(*channel, buffer);
      }
      break;
    }
    std::string_view data(chunk, static_cast<std::size_t>(n));
    if (skipping) {
      const std::size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        skipped += data.size();
        continue;
      }
      if (!take_oversized(*channel, *skipping, skipped + nl)) {
        break;
      }
      skipping.reset();
      data.remove_prefix(nl + 1);
    }
    buffer.append(data);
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
    if (reading && buffer.size() > kMaxLineBytes) {
      skipping = buffer.substr(0, kHeadBytes);
      skipped = buffer.size();
      buffer.clear();
      buffer.shrink_to_fit();
      scanned = 0;
    }
  }
  channel->send(std::nullopt);
}

}  // namespace kiv::worker
