// The URL parser and the identifier parsers on arbitrary text: no crash, and
// a parsed URL's normal form parses to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/identifiers.hpp"
#include "util/unicode.hpp"
#include "util/url.hpp"

using namespace kiv::matrix::util;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const Url base = Url::parse("https://hs.example/_matrix/client/");
  for (const Url* b : {static_cast<const Url*>(nullptr), &base}) {
    auto url = Url::try_parse(text, b);
    if (!url) continue;
    std::string href = url->href();
    auto again = Url::try_parse(href);
    if (!again || again->href() != href) std::abort();
    if (!url->has_opaque_path()) url->pop_if_empty().push_segment(text);
  }
  (void)UserId::try_parse(text);
  (void)RoomId::try_parse(text);
  (void)MxcUri::try_parse(text);
  (void)trim_white_space(text);
  (void)scalar_count(text);
  return 0;
}
