#pragma once
// Requests, responses and failures of the HTTP client.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace kiv::matrix::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Called with bytes sent so far and the total, whenever either changes. It
// runs on the client's strand and must not call back into the client.
using UploadProgress = std::function<void(std::uint64_t sent, std::uint64_t total)>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent for every method but GET and HEAD
  // A body shared with the caller (read while it is sent, never copied);
  // when set it is sent instead of `body`.
  std::shared_ptr<const std::string> shared_body;
  // Limit for the whole request, from its start until the whole body has
  // arrived; none: the client's limit.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::size_t> max_response_bytes;  // none: the client's cap
  UploadProgress on_upload_progress;
};

struct Response {
  long status = 0;
  std::string http_version;  // "1.1", "2", ...
  Headers headers;           // names in lower case, in arrival order
  std::string body;

  bool is_success() const { return status >= 200 && status < 300; }
  bool is_redirect() const { return status >= 300 && status < 400; }
  // The first header of that name (case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
  // The body as JSON (util::parse_json rules); fails with util::JsonError.
  util::Json json() const;
};

struct HttpError : Error {
  enum class Kind { transport, timeout, cancelled, too_large, invalid_request, tls };
  HttpError(Kind kind, const std::string& message) : Error(message), kind(kind) {}
  Kind kind;
};

// An answer outside 200..299, for callers that want a failure: it carries the
// status and the body, so the Matrix "errcode" can be read.
struct StatusError : Error {
  StatusError(long status, std::string body);
  long status;
  std::string body;
  // "errcode" of a JSON body, empty when there is none.
  std::string errcode() const;
  std::optional<std::int64_t> retry_after_ms() const;
};

// One line of a response's header block as libcurl hands it over: a status
// line starts a new block (after a 1xx answer), a "name: value" line is kept
// with the name in lower case and the value trimmed, any other is ignored.
void read_header_line(Response& response, std::string_view line);

// Answers the response when successful, else throws StatusError.
Response require_success(Response response);

}  // namespace kiv::matrix::http
