/*
 * Holds the small checks and conversions the session operations share: reading parameters,
 * validating addresses and names, building the password proof, and hashing. The functions keep no
 * state between calls. Those that cannot accept their input either return false or end the request
 * through fail.
 */
#include "session/params.hpp"

#include "protocol/failure.hpp"

#include "secret/random.hpp"
#include "util/identifiers.hpp"
#include "util/unicode.hpp"

#include <openssl/sha.h>

namespace kiv::worker {

// The reference points into the request, so it must not outlive it.
const std::string& str_param(const json& request, const char* key) {
  if (const std::string* text = string_member(request, key)) {
    return *text;
  }
  fail("invalid request");
}

std::string peer_user_id(std::string_view own_user_id, std::string_view handle) {
  if (own_user_id.empty()) {
    fail("missing account");
  }
  const auto own_colon = own_user_id.find(':');
  // Only the first colon splits the id, so a port stays with the server: "@amy:ex.org:8448" gives
  // "ex.org:8448".
  const std::string_view own_server =
      own_colon == std::string_view::npos ? std::string_view{} : own_user_id.substr(own_colon + 1);
  std::string_view rest = matrix::util::trim_white_space(handle);
  while (!rest.empty() && rest.front() == '@') {
    rest.remove_prefix(1);
  }
  // With the own id "@amy:ex.org", "bob" becomes "@bob:ex.org". "bob:other.org" keeps its server
  // and is refused below.
  std::string candidate = "@" + std::string(rest);
  if (rest.find(':') == std::string_view::npos) {
    candidate += ":" + std::string(own_server);
  }
  const auto parsed = matrix::util::UserId::try_parse(candidate);
  if (!parsed || candidate == own_user_id || parsed->server_name() != own_server) {
    fail("invalid peer");
  }
  return candidate;
}

bool is_valid_email(std::string_view text) {
  if (text.size() > 254) {
    return false;
  }
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the control-character
    // test; the cast lets UTF-8 letters pass.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == ' ') {
      return false;
    }
  }
  const auto at = text.find('@');
  if (at == std::string_view::npos || at == 0) {
    return false;
  }
  const std::string_view domain = text.substr(at + 1);
  return domain.find('.') != std::string_view::npos && domain.find('@') == std::string_view::npos;
}

// Accepts 3 to 30 characters. Upper-case letters are refused, not converted, and an underscore may
// stand anywhere but first.
bool is_valid_username(std::string_view text) {
  if (text.size() < 3 || text.size() > 30 || text.front() == '_') {
    return false;
  }
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                    c == '=' || c == '_';
    if (!ok) {
      return false;
    }
  }
  return true;
}

std::string random_hex_secret() { return matrix::secret::random_hex_secret(); }

json password_auth(std::string_view own_user_id, const std::string& password,
                   const std::optional<std::string>& session,
                   const std::optional<std::string>& factor) {
  if (own_user_id.empty()) {
    fail("missing account");
  }
  // The factor decides the type: with one, the proof is the service's combined password and code
  // type, without one the standard Matrix password type. The session id is added only when an
  // earlier answer gave one.
  json auth = {
      {"identifier", {{"type", "m.id.user"}, {"user", std::string(own_user_id)}}},
      {"password", password},
      {"type", factor ? "chat.kiv.password_totp" : "m.login.password"},
  };
  if (session) {
    auth["session"] = *session;
  }
  if (factor) {
    auth["factor"] = *factor;
  }
  return auth;
}

std::string member_name(std::string_view user_id, const std::optional<std::string>& display_name) {
  if (display_name) {
    const std::string_view trimmed = matrix::util::trim_white_space(*display_name);
    // A display name of spaces alone counts as none, so "@bob:ex.org" is then shown as "bob".
    if (!trimmed.empty()) {
      return std::string(trimmed);
    }
  }
  std::string_view local = user_id;
  if (!local.empty() && local.front() == '@') {
    local.remove_prefix(1);
  }
  return std::string(local.substr(0, local.find(':')));
}

std::string sha256_hex(std::string_view bytes, bool upper) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * sizeof digest);
  for (const unsigned char b : digest) {
    // The high half of the byte comes first: 0x3A gives "3", then "a" or "A".
    hex.push_back(digits[b >> 4]);
    hex.push_back(digits[b & 0x0F]);
  }
  return hex;
}

std::string organizer_type(std::string_view kind, std::string_view id) {
  // Hashing the pair as an array keeps kind and id apart and gives a type of fixed length whatever
  // the id holds. The replace handler keeps invalid UTF-8 from throwing in dump.
  const json pair = json::array({std::string(kind), std::string(id)});
  return "app.kiv.organizer." +
         sha256_hex(pair.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace kiv::worker
