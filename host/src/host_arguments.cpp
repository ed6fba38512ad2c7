// The program's arguments and the link a second instance hands over: no Qt
// and no window, so they are read before either exists.
#include "host_entry.h"

#include "host_settings.h"

namespace kiv::host {
namespace {

constexpr const char* kLinkPrefixes[] = {
    "kivchat://register/",
    "kivchat://server/",
    "kivchat://profile/",
    "kivchat://call/",
};

}  // namespace

bool isValidUtf8(const std::string& text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    std::size_t extra = 0;
    unsigned int code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      // Lead bytes 0x80 to 0xC1 match no branch: they are stray continuation bytes or leads that
      // could only start overlong two-byte forms.
      extra = 1;
      code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    // The last byte of the sequence must lie inside the text: for E2 82 alone, 0 + 2 >= 2 refuses
    // it before the loop would read past the end.
    if (i + extra >= n) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
      code = (code << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not text.
    if ((extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000) ||
        (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

std::vector<std::string> readCommandArguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i] != nullptr ? argv[i] : "";
    // An invalid argument keeps its place as an empty string, so the count stays true: a bad
    // argument followed by "--background" is still two arguments and no background start.
    arguments.push_back(isValidUtf8(argument) ? std::move(argument) : std::string());
  }
  return arguments;
}

bool isBackgroundStart(const std::vector<std::string>& arguments) {
  return arguments.size() == 1 && arguments[0] == kBackgroundArgument;
}

std::optional<std::string> handOverLink(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return std::nullopt;
  const std::string& first = arguments[0];
  if (first.size() > static_cast<std::size_t>(kMaxLinkBytes)) return std::nullopt;
  for (const char* prefix : kLinkPrefixes) {
    // A search from the end limited to position 0 matches at the start only, so a prefix deeper in
    // the text does not count.
    if (first.rfind(prefix, 0) == 0) return first;
  }
  return std::nullopt;
}

}  // namespace kiv::host
