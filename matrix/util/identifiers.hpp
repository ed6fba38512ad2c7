#pragma once
// Matrix identifiers as the client-server API writes them: user ids with their
// server name, room ids (also those without a server part, as newer room
// versions make them), event ids and mxc URIs. At most 255 bytes each.
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kiv::matrix::util {

struct IdentifierError : Error {
  using Error::Error;
};

inline constexpr std::size_t kMaxIdentifierBytes = 255;

// A server name: a DNS name, an IPv4 address or a bracketed IPv6 address, with
// an optional port of 1 to 5 digits.
bool is_valid_server_name(std::string_view s);

// A user localpart of the current grammar: a-z 0-9 . _ = - / +
bool is_strict_localpart(std::string_view s);

class UserId {
 public:
  // "@" localpart ":" server name. The localpart may be a historical one (any
  // printable ASCII but ":"). Fails with IdentifierError("invalid user id").
  static UserId parse(std::string_view text);
  static std::optional<UserId> try_parse(std::string_view text);

  const std::string& str() const { return id_; }
  std::string_view localpart() const { return std::string_view(id_).substr(1, colon_ - 1); }
  std::string_view server_name() const { return std::string_view(id_).substr(colon_ + 1); }
  bool operator==(const UserId& other) const { return id_ == other.id_; }

 private:
  UserId(std::string id, std::size_t colon) : id_(std::move(id)), colon_(colon) {}
  std::string id_;
  std::size_t colon_;
};

// Room and event ids are opaque after their sigil; a server part is read when
// the id carries one. Fail with "invalid room id" / "invalid event id".
class RoomId {
 public:
  static RoomId parse(std::string_view text);
  static std::optional<RoomId> try_parse(std::string_view text);
  const std::string& str() const { return id_; }
  // The valid server name after the first ":", if any.
  std::optional<std::string_view> server_name() const;
  bool operator==(const RoomId& other) const { return id_ == other.id_; }

 private:
  explicit RoomId(std::string id) : id_(std::move(id)) {}
  std::string id_;
};

class EventId {
 public:
  static EventId parse(std::string_view text);
  static std::optional<EventId> try_parse(std::string_view text);
  const std::string& str() const { return id_; }
  bool operator==(const EventId& other) const { return id_ == other.id_; }

 private:
  explicit EventId(std::string id) : id_(std::move(id)) {}
  std::string id_;
};

// "mxc://" server name "/" media id (A-Z a-z 0-9 _ -). Fails with "invalid mxc uri".
class MxcUri {
 public:
  static MxcUri parse(std::string_view text);
  static std::optional<MxcUri> try_parse(std::string_view text);
  std::string str() const { return "mxc://" + server_name_ + "/" + media_id_; }
  const std::string& server_name() const { return server_name_; }
  const std::string& media_id() const { return media_id_; }

 private:
  MxcUri(std::string server, std::string media)
      : server_name_(std::move(server)), media_id_(std::move(media)) {}
  std::string server_name_;
  std::string media_id_;
};

}  // namespace kiv::matrix::util
