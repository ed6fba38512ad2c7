/*
 * Checks the shape of channel ids and call keys by length, prefix and characters; whether such a
 * channel exists is not looked up.
 */
#include "servers/channel_ids.hpp"

namespace kiv::worker {
namespace {

bool is_alnum_ascii(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_hex_ascii(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// With the prefix "t-" a text needs 22 characters in all. The length is tested first, so the later
// substr calls stay within the text.
bool is_channel_id(std::string_view text, std::string_view prefix) {
  if (text.size() != prefix.size() + 20 || text.substr(0, prefix.size()) != prefix) {
    return false;
  }
  for (char c : text.substr(prefix.size())) {
    if (!is_alnum_ascii(c)) {
      return false;
    }
  }
  return true;
}

bool is_text_channel_id(std::string_view text) { return is_channel_id(text, "t-"); }

bool is_voice_channel_id(std::string_view text) {
  return text == "general" || is_channel_id(text, "v-");
}

bool is_call_key(std::string_view text) {
  if (text.size() != 37 || text.substr(0, 5) != "call-") {
    return false;
  }
  for (char c : text.substr(5)) {
    if (!is_hex_ascii(c)) {
      return false;
    }
  }
  return true;
}

}  // namespace kiv::worker
