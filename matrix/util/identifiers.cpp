#include "util/identifiers.hpp"

namespace kiv::matrix::util {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_ipv6_literal(std::string_view s) {
  // Between the brackets: 2 to 45 characters of hex digits, ":" and "."; at
  // least one ":".
  if (s.size() < 2 || s.size() > 45 || s.find(':') == std::string_view::npos) return false;
  for (char c : s)
    if (!is_hex(c) && c != ':' && c != '.') return false;
  return true;
}

bool is_dns_name(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  for (char c : s)
    if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '.') return false;
  return true;
}

bool valid_opaque_id(std::string_view text, char sigil) {
  if (text.size() < 2 || text.size() > kMaxIdentifierBytes || text[0] != sigil) return false;
  for (char c : text)
    if (c == '\0') return false;
  return true;
}

}  // namespace

bool is_valid_server_name(std::string_view s) {
  if (s.empty() || s.size() > kMaxIdentifierBytes) return false;
  std::string_view host = s;
  if (s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos) return false;
    if (!is_ipv6_literal(s.substr(1, close - 1))) return false;
    std::string_view rest = s.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    std::string_view port = rest.substr(1);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
      if (!is_digit(c)) return false;
    return true;
  }
  auto colon = s.rfind(':');
  if (colon != std::string_view::npos) {
    host = s.substr(0, colon);
    std::string_view port = s.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
      if (!is_digit(c)) return false;
  }
  // An IPv4 address is a DNS name by these characters as well.
  return is_dns_name(host);
}

bool is_strict_localpart(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || is_digit(c) || c == '.' || c == '_' || c == '=' ||
              c == '-' || c == '/' || c == '+';
    if (!ok) return false;
  }
  return true;
}

std::optional<UserId> UserId::try_parse(std::string_view text) {
  if (text.size() < 4 || text.size() > kMaxIdentifierBytes || text[0] != '@') return std::nullopt;
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 1) return std::nullopt;
  for (char c : text.substr(1, colon - 1)) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7E) return std::nullopt;
  }
  if (!is_valid_server_name(text.substr(colon + 1))) return std::nullopt;
  return UserId(std::string(text), colon);
}

UserId UserId::parse(std::string_view text) {
  auto id = try_parse(text);
  if (!id) throw IdentifierError("invalid user id");
  return std::move(*id);
}

std::optional<RoomId> RoomId::try_parse(std::string_view text) {
  if (!valid_opaque_id(text, '!')) return std::nullopt;
  return RoomId(std::string(text));
}

RoomId RoomId::parse(std::string_view text) {
  auto id = try_parse(text);
  if (!id) throw IdentifierError("invalid room id");
  return std::move(*id);
}

std::optional<std::string_view> RoomId::server_name() const {
  auto colon = id_.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string_view server = std::string_view(id_).substr(colon + 1);
  if (!is_valid_server_name(server)) return std::nullopt;
  return server;
}

std::optional<EventId> EventId::try_parse(std::string_view text) {
  if (!valid_opaque_id(text, '$')) return std::nullopt;
  return EventId(std::string(text));
}

EventId EventId::parse(std::string_view text) {
  auto id = try_parse(text);
  if (!id) throw IdentifierError("invalid event id");
  return std::move(*id);
}

std::optional<MxcUri> MxcUri::try_parse(std::string_view text) {
  constexpr std::string_view kPrefix = "mxc://";
  if (text.size() > kMaxIdentifierBytes + kPrefix.size() ||
      text.substr(0, kPrefix.size()) != kPrefix)
    return std::nullopt;
  std::string_view rest = text.substr(kPrefix.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view server = rest.substr(0, slash);
  std::string_view media = rest.substr(slash + 1);
  if (!is_valid_server_name(server) || media.empty()) return std::nullopt;
  for (char c : media)
    if (!is_alpha(c) && !is_digit(c) && c != '_' && c != '-') return std::nullopt;
  return MxcUri(std::string(server), std::string(media));
}

MxcUri MxcUri::parse(std::string_view text) {
  auto uri = try_parse(text);
  if (!uri) throw IdentifierError("invalid mxc uri");
  return std::move(*uri);
}

}  // namespace kiv::matrix::util
