#pragma once

#include "protocol/line_codec.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace kiv::worker {

// Room for this many parsed lines between the reader thread and the loop.
inline constexpr std::size_t kRequestChannelLines = 64;

// A request line longer than this is not read into memory: it is answered
// "unavailable" (under its "id" when that leads the line) and skipped.
inline constexpr std::size_t kMaxLineBytes = std::size_t{8} << 20;

// One parsed line and the bytes it took on the input.
struct ParsedLine {
  json value;
  std::size_t bytes = 0;
};

// The "id" of a line's object when it comes before any other member that is
// not a plain value, read from the line's first bytes; null otherwise.
json leading_id(std::string_view head);

// Parsed lines from the reader thread to the loop; an empty optional marks the
// end of the input and is sent once, after every line before it.
//
// The reader sends without blocking while there is room. Once the channel is
// full it holds its next line and sleeps until the loop has taken half of the
// queue, so a fast writer costs one wake-up per batch instead of one per line.
class RequestChannel {
 public:
  using Item = std::optional<ParsedLine>;
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, Item)>;

  explicit RequestChannel(const asio::any_io_executor& ex) : channel_(ex, kRequestChannelLines) {}

  // Reader side: blocks while the channel is full; false once the loop is gone.
  bool send(Item item);

  // Loop side.
  Channel& channel() { return channel_; }
  // Every item the loop takes must be reported, so a waiting reader can resume.
  void taken();
  void close();

 private:
  Channel channel_;
  std::atomic<std::size_t> queued_{0};
  std::mutex mutex_;
  std::condition_variable room_;
  bool closed_ = false;
};

inline std::shared_ptr<RequestChannel> make_request_channel(const asio::any_io_executor& ex) {
  return std::make_shared<RequestChannel>(ex);
}

// Body of the reader thread: reads lines from fd until the end of input, a read
// error or a line that is not UTF-8, and sends every line that parses.
void read_request_lines(std::shared_ptr<RequestChannel> channel, int fd);

}  // namespace kiv::worker
