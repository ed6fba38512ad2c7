/*
 * Collects response headers line by line, looks them up, and turns an answer outside 200..299 into
 * a StatusError whose accessors parse the kept body when asked.
 */
#include "http/types.hpp"

#include <cctype>

#include <strings.h>

namespace kiv::matrix::http {

std::optional<std::string_view> Response::header(std::string_view name) const {
  // Sizes are compared first because the views need not end in a zero byte. The returned view
  // points into this response and lasts while its headers are unchanged.
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return std::nullopt;
}

util::Json Response::json() const { return util::parse_json(body); }

void read_header_line(Response& response, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    response.headers.clear();  // a new header block (after 1xx)
    return;
  }
  auto colon = line.find(':');
  // The blank line that ends a header block lands here too.
  if (colon == std::string_view::npos) return;
  std::string name(line.substr(0, colon));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Repeated names are appended, not merged, so header() finds the earliest.
  response.headers.emplace_back(std::move(name), std::string(value));
}

StatusError::StatusError(long status, std::string body)
    : Error("HTTP status " + std::to_string(status)), status(status), body(std::move(body)) {}

// A body that is not JSON gives an empty string instead of a second failure while an error is
// being handled.
std::string StatusError::errcode() const {
  auto v = util::try_parse_json(body);
  if (!v) return {};
  const std::string* code = util::string_member(*v, "errcode");
  return code ? *code : std::string();
}

std::optional<std::int64_t> StatusError::retry_after_ms() const {
  auto v = util::try_parse_json(body);
  if (!v) return std::nullopt;
  return util::int_member(*v, "retry_after_ms");
}

Response require_success(Response response) {
  if (!response.is_success()) throw StatusError(response.status, std::move(response.body));
  return response;
}

}  // namespace kiv::matrix::http
