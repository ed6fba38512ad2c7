/*
 * Answers small questions about rooms from JSON that is already at hand, and makes and checks the
 * ids and names of new channels. Apart from the history visibility reader, which asks the
 * homeserver, and the membership test, which asks the client, the functions work on their
 * arguments alone and share no state. The readers take a field of the wrong type as absent and
 * fall back to the next default, while the request and visibility readers fail on one.
 * own_power_level and can_send_state are meant to be used together on the same power-level
 * content.
 */
#include "servers/room_helpers.hpp"

#include "messages/records.hpp"
#include "protocol/failure.hpp"
#include "router/session_router.hpp"
#include "servers/room_kinds.hpp"
#include "session/homeserver_request.hpp"

#include "secret/random.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"

#include <array>

namespace kiv::worker {
namespace {

// A JSON number without a fraction that fits a signed 64-bit integer.
std::optional<std::int64_t> integer_at(const json& value) {
  // A number written with a fraction, such as 50.0, is parsed as floating point and gives none
  // here, so callers move on to their default.
  if (!value.is_number_integer()) {
    return std::nullopt;
  }
  return matrix::util::as_int64(value);
}

}  // namespace

bool has_control_character(std::string_view text) {
  // Decodes UTF-8 (the text is valid: it came out of the JSON reader) and
  // looks for U+0000..U+001F and U+007F..U+009F.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      return true;
    }
    // U+0080..U+009F are encoded as the byte C2 followed by 80..9F; U+0085, for example, is C2 85.
    // The length test keeps the look at the next byte inside the text.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        return true;
      }
    }
  }
  return false;
}

std::string new_channel_id(std::string_view prefix) {
  std::array<std::uint8_t, 32> bytes{};
  try {
    matrix::secret::fill_random(bytes);
  } catch (const std::exception&) {
    fail("system randomness unavailable");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const std::uint8_t b : bytes) {
    // High half first, so the byte A7 becomes "a7".
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0x0F]);
  }
  // The 32 bytes give 64 digits, of which the first 20 are kept: 80 random bits, enough that ids
  // are not checked against existing ones.
  return std::string(prefix) + hex.substr(0, 20);
}

std::string channel_name_param(const json& request) {
  const json* name = request.is_object() ? matrix::util::member(request, "name") : nullptr;
  if (!name || !name->is_string()) {
    fail("invalid request");
  }
  const std::string_view trimmed =
      matrix::util::trim_white_space(name->get_ref<const std::string&>());
  const auto count = matrix::util::scalar_count(trimmed);
  // The limits apply to the trimmed name, so outer spaces never use up the 40 characters and a
  // name of spaces alone is refused.
  if (trimmed.empty() || !count || *count > 40 || has_control_character(trimmed)) {
    fail("invalid voice channel");
  }
  return std::string(trimmed);
}

std::optional<json> channel_content_or_general(const std::optional<json>& fetched,
                                               std::string_view id, bool voice) {
  // Stored content wins even for "general", so a rename or a "deleted" mark on it still reaches
  // the caller.
  if (fetched) {
    return fetched;
  }
  if (id == kGeneralChannel) {
    return json{{"name", voice ? kGeneralVoiceName : kGeneralTextName}};
  }
  return std::nullopt;
}

bool is_live_entry(const json* fetched) {
  if (!fetched) {
    return false;
  }
  const json& deleted = path(*fetched, {"deleted"});
  // Only the boolean true marks an entry as deleted. A missing field, or the text "true", leaves
  // it live.
  return !(deleted.is_boolean() && deleted.get<bool>());
}

bool is_live_entry(const std::optional<json>& fetched) {
  return is_live_entry(fetched ? &*fetched : nullptr);
}

bool is_joined_or_invited(const json* member_content) {
  if (!member_content) {
    return false;
  }
  const json& m = path(*member_content, {"membership"});
  return m.is_string() && (m == "join" || m == "invite");
}

const json* find_power_levels_event(const json& events) {
  if (!events.is_array()) {
    return nullptr;
  }
  for (const json& ev : events) {
    const json& type = path(ev, {"type"});
    if (type.is_string() && type == "m.room.power_levels") {
      return &ev;
    }
  }
  return nullptr;
}

std::int64_t own_power_level(const json& content, std::string_view user_id) {
  const json& users = path(content, {"users"});
  if (users.is_object()) {
    const auto it = users.find(std::string(user_id));
    if (it != users.end()) {
      // An entry that is not an integer is ignored like a missing one, so the user gets
      // "users_default" rather than 0 outright.
      if (const auto level = integer_at(*it)) {
        return *level;
      }
    }
  }
  return integer_at(path(content, {"users_default"})).value_or(0);
}

// The required level is the type's own entry in "events", else "state_default", else 50. With
// neither field set, a caller at 50 may send and one at 49 may not.
bool can_send_state(bool owner, std::int64_t own_level, const json& content,
                    std::string_view type) {
  if (owner) {
    return true;
  }
  std::optional<std::int64_t> required;
  const json& events = path(content, {"events"});
  if (events.is_object()) {
    const auto it = events.find(std::string(type));
    if (it != events.end()) {
      required = integer_at(*it);
    }
  }
  if (!required) {
    required = integer_at(path(content, {"state_default"}));
  }
  return own_level >= required.value_or(50);
}

// A room without a known membership gives false.
bool is_room_joined_or_invited(matrix::client::Client& client, std::string_view room_id) {
  const auto membership = client.membership(room_id);
  return membership && (*membership == matrix::client::Membership::joined ||
                        *membership == matrix::client::Membership::invited);
}

asio::awaitable<std::string> room_history_visibility(WorkerSession& session, std::string room_id) {
  std::vector<std::string> segments{"state", "m.room.history_visibility"};
  const std::optional<json> content =
      co_await fetch_room_resource(session, std::move(room_id), std::move(segments));
  if (!content) {
    co_return "shared";
  }
  const json& value = path(*content, {"history_visibility"});
  // Only an absent event means the default; one that is present but unreadable fails, so it is
  // never mistaken for "shared".
  if (!value.is_string()) {
    fail("missing or invalid field: history_visibility");
  }
  co_return value.get<std::string>();
}

}  // namespace kiv::worker
