/*
 * Stores the app's interface state as one DPAPI-sealed blob in the client's store and reads it
 * back. One request serves both: a "state" key means write, its absence means read. A read can
 * also change the session, by giving it a sync position when it has none.
 */
#include "router/chat_state.hpp"

#include "protocol/failure.hpp"
#include "router/session_router.hpp"
#include "secret/dpapi.hpp"

namespace kiv::worker {

std::optional<json> read_chat_state(const std::optional<std::vector<std::uint8_t>>& stored) {
  if (!stored) {
    return std::nullopt;
  }
  const std::vector<std::uint8_t> plain = matrix::secret::dpapi_transform(*stored, false);
  const std::string_view text(reinterpret_cast<const char*>(plain.data()), plain.size());
  const auto value = parse_line(text);
  if (!value) {
    fail("unreadable interface state");
  }
  return *value;
}

json handle_chat_state(WorkerSession& session, const json& request) {
  if (request.contains("state")) {
    // The key alone selects writing, so a null state is refused and does not count as a read.
    const json& state = request["state"];
    if (!state.is_object()) {
      fail("invalid request");
    }
    std::string text = encode_line(state);
    text.pop_back();  // the line's "\n"
    // Measured before sealing: 2,000,000 bytes pass, 2,000,001 do not.
    if (text.size() > kMaxChatStateBytes) {
      fail("invalid request");
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::vector<std::uint8_t> sealed =
        matrix::secret::dpapi_transform(std::span<const std::uint8_t>(bytes, text.size()), true);
    session.client->set_custom_value(kChatStateKey, sealed);
    return nullptr;
  }
  const std::optional<json> state =
      read_chat_state(session.client->get_custom_value(kChatStateKey));
  if (!state) {
    return nullptr;
  }
  // A position the session already has is not replaced. Unless organizerReady is true the token
  // stays unset, and a missing or non-string nextSince also leaves it without one.
  if (!session.since_token && state->is_object()) {
    const auto ready = state->find("organizerReady");
    if (ready != state->end() && ready->is_boolean() && ready->get<bool>()) {
      const auto next = state->find("nextSince");
      session.since_token = owned_text(next != state->end() && next->is_string()
                                           ? &next->get_ref<const std::string&>()
                                           : nullptr);
    }
  }
  return *state;
}

}  // namespace kiv::worker
