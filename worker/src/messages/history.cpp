/*
 * Turns one backwards page of a room's timeline into a single JSON answer. room_history checks the
 * room and fetches the page; history_answer sorts its events into deletions, clear markers,
 * records and undecryptable entries, then adds what belongs to the first page alone, the
 * introduction and the peer's read position. The former awaits the network, the latter runs
 * without suspending.
 */
#include "messages/history.hpp"

#include "messages/records.hpp"
#include "protocol/failure.hpp"
#include "rooms/direct_peer.hpp"
#include "rooms/introductions.hpp"
#include "router/session_router.hpp"
#include "servers/room_kinds.hpp"
#include "servers/send_rules.hpp"

#include <set>

namespace kiv::worker {

namespace {

// The page's event filter: encrypted messages and redactions, in this order.
std::vector<std::string> history_types() { return {"m.room.encrypted", "m.room.redaction"}; }

}  // namespace

json history_answer(WorkerSession& session, const std::string& room_id,
                    const std::optional<std::string>& channel,
                    const matrix::client::MessagesPage& page, bool first_page,
                    const std::optional<std::string>& before) {
  auto& client = *session.client;
  const bool group = is_group_room(client, room_id);
  const RecordContext context{room_id, client.room_type(room_id), channel, client.user_id()};
  json deleted = json::array();
  std::set<std::string> seen_deleted;
  json cleared = json::array();
  json events = json::array();
  json undecryptable = json::array();
  for (const auto& te : page.chunk) {
    if (!te.event.is_object()) {
      continue;
    }
    // A page holds both the redacted event and its redaction: one entry.
    if (const auto target = redaction_target(te.event);
        target && seen_deleted.insert(*target).second) {
      deleted.push_back(*target);
    }
    // Clear markers count outside groups; in a group the same event leaves no trace, since
    // history_record gives no record for it either.
    if (!group) {
      if (auto marker = history_clear_marker(te)) {
        cleared.push_back(std::move(*marker));
      }
    }
    if (auto record = history_record(context, te)) {
      // history_record gives none for several reasons, such as a message of another channel; an
      // entry is added here just when decryption was the obstacle.
      events.push_back(std::move(*record));
    } else if (te.arrival == matrix::client::Arrival::undecryptable) {
      const auto withheld = session.e2ee ? session.e2ee->withheld_code(room_id, te.event)
                                         : std::optional<std::string>();
      if (auto missing = undecryptable_record(context, te, withheld)) {
        undecryptable.push_back(std::move(*missing));
      }
    }
  }
  // Appended after the page's records, with neither id nor timestamp to sort by.
  if (first_page) {
    if (const auto intro = load_introduction(session.directory, room_id)) {
      events.push_back(
          json{{"body", intro->body}, {"introduction", true}, {"sender", intro->sender}});
    }
  }
  json next = nullptr;
  // An end equal to the position asked for would fetch the same page again: asked from "t5" and
  // answered "t5", `next` stays null and the paging ends.
  if (page.end && (!before || *page.end != *before)) {
    next = *page.end;
  }
  json read_through = nullptr;
  const bool saved = session.saved_room_id && *session.saved_room_id == room_id;
  if (first_page && !group && !saved) {
    std::optional<std::string> peer;
    // When the peer cannot be determined the exception is dropped and the history is still
    // answered, with `readThrough` null.
    try {
      peer = joined_direct_peer(session, room_id);
    } catch (const std::exception&) {
    }
    if (peer) {
      if (const auto receipt =
              client.read_receipt(room_id, *peer, matrix::client::ReceiptType::read)) {
        read_through = receipt->event_id;
      }
    }
  }
  json answer = json::object();
  answer["cleared"] = std::move(cleared);
  answer["deleted"] = std::move(deleted);
  answer["events"] = std::move(events);
  answer["next"] = std::move(next);
  answer["readThrough"] = std::move(read_through);
  answer["undecryptable"] = std::move(undecryptable);
  return answer;
}

asio::awaitable<json> room_history(WorkerSession& session, const json& request) {
  auto& client = *session.client;
  const std::string room_id = room_param(session, request);
  const std::optional<std::string> channel = co_await text_channel_param(session, room_id, request);
  // A room that is not joined fails with the same word as an unencrypted one.
  if (client.membership(room_id) != matrix::client::Membership::joined ||
      client.encryption_state(room_id) != matrix::client::EncryptionState::on) {
    fail("unencrypted");
  }
  const auto before_it = request.find("before");
  // Missing and null both ask for the newest page.
  const bool first_page = before_it == request.end() || before_it->is_null();
  std::optional<std::string> before;
  if (before_it != request.end() && before_it->is_string()) {
    before = before_it->get<std::string>();
  }
  const matrix::client::MessagesPage page =
      co_await client.messages(room_id, before, kHistoryPageSize, history_types());

  co_return history_answer(session, room_id, channel, page, first_page, before);
}

}  // namespace kiv::worker
