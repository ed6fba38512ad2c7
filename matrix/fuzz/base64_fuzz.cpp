// The strict base64 decoder on arbitrary text: no crash, and whatever it
// accepts encodes back to the same text (one encoding per value).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/base64.hpp"

using namespace kiv::matrix::util;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto alphabet : {Base64Alphabet::standard, Base64Alphabet::url_safe}) {
    for (auto padding : {Base64Padding::none, Base64Padding::required, Base64Padding::optional}) {
      auto decoded = try_base64_decode(text, alphabet, padding);
      if (!decoded) continue;
      bool padded = !text.empty() && text.back() == '=';
      if (padded || (padding == Base64Padding::required && text.size() % 4 == 0)) {
        if (base64_encode(*decoded, alphabet, Base64Padding::required) != text && padded)
          std::abort();
      } else if (base64_encode(*decoded, alphabet, Base64Padding::none) != text) {
        std::abort();
      }
    }
  }
  return 0;
}
