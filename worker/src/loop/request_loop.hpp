#pragma once

#include "loop/request_channel.hpp"
#include "protocol/line_writer.hpp"
#include "session/worker_session.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <unistd.h>

namespace kiv::worker {

class Runtime;

struct LoopLimits {
  std::chrono::steady_clock::duration ordinary = std::chrono::seconds(35);
  std::chrono::steady_clock::duration attachment = std::chrono::seconds(120);
  // Lines set aside during an upload or download, by their input bytes:
  // past this the loop stops taking lines (the reader then waits, as on a
  // full channel) until the request ends.
  std::size_t set_aside_bytes = std::size_t{64} << 20;
};

// What one running request may use. `line` is the whole request value.
struct RequestContext {
  const json& line;
  const json& id;
  SessionSlot& session;
  LineWriter& writer;
  Runtime* runtime;
};

// What a request came to: the answer's value, or a failure message that the
// loop turns into the answer's code. Handlers deeper down fail by throwing;
// a thrown message counts the same as a returned failure.
struct Reply {
  json value;
  std::optional<std::string> failure;

  static Reply of(json v) { return {std::move(v), std::nullopt}; }
  static Reply failed(std::string message) { return {nullptr, std::move(message)}; }
};

using RequestHandler = std::function<asio::awaitable<Reply>(RequestContext&)>;

struct LoopOptions {
  int input_fd = STDIN_FILENO;
  LineWriter* writer = nullptr;  // standard output when null
  RequestHandler handler;        // handle_request when empty
  LoopLimits limits;
  Runtime* runtime = nullptr;
};

// Takes parsed lines one at a time in arrival order, runs each under its time
// limit and writes one answer per request. Success at the end of the input; the
// write error when an answer cannot be written.
asio::awaitable<std::error_code> run_request_loop(LoopOptions options);

// Whether a line is the cancel line of the running request with this id.
bool is_cancel_for(const json& line, const json& id);

// Lines set aside while an attachment request runs, taken before the channel.
using SetAsideQueue = std::deque<ParsedLine>;

}  // namespace kiv::worker
