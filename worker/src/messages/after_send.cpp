/*
 * Confirms after a send that the homeserver's stored copy is encrypted. The event is fetched as
 * raw JSON and its fields are tested one by one; success is a plain return, everything else a
 * failure. It needs the event id the send produced, so it can only run afterwards, and its failure
 * does not take the event back.
 */
#include "messages/after_send.hpp"

#include "protocol/failure.hpp"
#include "protocol/line_codec.hpp"
#include "session/homeserver_request.hpp"

namespace kiv::worker {
namespace {

// A missing field or one of the wrong type counts as unencrypted, so doubt leads to refusal.
bool is_server_copy_encrypted(const json& event) {
  if (!event.is_object()) {
    return false;
  }
  const auto type = event.find("type");
  if (type == event.end() || *type != "m.room.encrypted") {
    return false;
  }
  const auto content = event.find("content");
  if (content == event.end() || !content->is_object()) {
    return false;
  }
  const auto algorithm = content->find("algorithm");
  if (algorithm == content->end() || *algorithm != "m.megolm.v1.aes-sha2") {
    return false;
  }
  const auto ciphertext = content->find("ciphertext");
  if (ciphertext == content->end() || !ciphertext->is_string()) {
    return false;
  }
  // A body beside the ciphertext would leave readable text on the server.
  return !content->contains("body");
}

}  // namespace

asio::awaitable<void> verify_sent_encrypted(WorkerSession& session, std::string room_id,
                                            std::string event_id) {
  std::vector<std::string> path = {"event", event_id};
  std::optional<json> event = co_await fetch_room_resource(session, room_id, std::move(path));
  if (!event) {
    fail("sent event not found");
  }
  if (!is_server_copy_encrypted(*event)) {
    fail("unencrypted");
  }
}

}  // namespace kiv::worker
