#pragma once
// What the homeserver's answers showed during the running request: the last
// failed call (for the diagnostics line), a refused access token (the session
// was ended on the server) and a rate limit with its delay. Every HTTP client
// of the worker reports its answers here.

#include "http/types.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::worker {

struct HomeserverFailure {
  std::string endpoint;  // method and path, identifiers replaced by "*"
  long status = 0;
  std::string errcode;  // empty when the body had none
};

// The observer the worker's HTTP clients are built with.
void note_homeserver_answer(std::string_view method, std::string_view url,
                            const matrix::http::Response& response);

// Forgets what the previous request saw (the rate limit's end is kept).
void begin_request_notes();
std::optional<HomeserverFailure> last_homeserver_failure();

enum class TokenRefusal { none, ended, soft_logout };
TokenRefusal token_refusal();

// Whether this request saw a 429, and until when the server asked to wait.
bool rate_limit_seen();
bool rate_limited_now();
void clear_rate_limit();

// Method and path of a URL with its query dropped and every segment that
// names a room, user, event, alias, key or transaction replaced by "*".
std::string endpoint_of(std::string_view method, std::string_view url);

// A Retry-After header (seconds) or "retry_after_ms" of a 429 body, bounded.
std::optional<std::chrono::milliseconds> retry_delay(const matrix::http::Response& response);

}  // namespace kiv::worker
