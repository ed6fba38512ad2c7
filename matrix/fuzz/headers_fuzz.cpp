// A response's header block, line by line as libcurl hands it to the HTTP
// client (status lines of 1xx answers included), then the lookups callers
// make and the failure readers over the rest of the input as the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/types.hpp"

using namespace kiv::matrix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  http::Response response;
  response.status = 200;
  // Lines end in "\n" as curl passes them (with their "\r"); a blank line
  // ends the block.
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line =
        text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    if (line == "\r\n" || line == "\n") break;
    http::read_header_line(response, line);
  }
  response.body = std::string(text);
  for (const auto& [name, value] : response.headers) {
    (void)response.header(name);
    (void)value;
  }
  for (const char* name : {"content-type", "Retry-After", "content-length", "location", ""}) {
    (void)response.header(name);
  }
  const http::StatusError failure(429, response.body);
  (void)failure.errcode();
  (void)failure.retry_after_ms();
  return 0;
}
