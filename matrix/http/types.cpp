#include "http/types.hpp"

#include <strings.h>

namespace kiv::matrix::http {

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return std::nullopt;
}

util::Json Response::json() const { return util::parse_json(body); }

StatusError::StatusError(long status, std::string body)
    : Error("HTTP status " + std::to_string(status)), status(status), body(std::move(body)) {}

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
