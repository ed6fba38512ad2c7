// Sending: message events with transaction ids, state events, redactions
// and read receipts.
#include "client/client.hpp"
#include "secret/random.hpp"
#include "util/identifiers.hpp"

namespace kiv::matrix::client {
namespace {

// Sends events into rooms and returns the event id the server gives them. Each call checks its
// arguments, awaits one PUT or POST and checks the answer. State events and receipts are then
// copied into the store so that reads see them before the next sync; messages and redactions are
// left for process_sync to bring in.
void check_room_id(const std::string& room_id) {
  if (!util::RoomId::try_parse(room_id)) throw ClientError("invalid room id");
}

// Accepts 1 to 255 bytes of printable ASCII without the space, since the id becomes a segment of
// the request path.
bool valid_txn_id(const std::string& t) {
  if (t.empty() || t.size() > 255) return false;
  for (unsigned char c : t)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

// An accepted request without a valid event id is still an error, so callers never get an empty or
// malformed id.
std::string event_id_of(const Json& answer) {
  const std::string* id = util::string_member(answer, "event_id");
  if (!id || !util::EventId::try_parse(*id)) throw ClientError("invalid homeserver answer");
  return *id;
}

}  // namespace

// Gives at most 35 characters, the prefix and 32 hex digits, all within what valid_txn_id accepts.
std::string Client::new_transaction_id() {
  return "kiv" + secret::random_hex_secret().substr(0, 32);
}

// A caller that repeats a failed send should pass the same txn_id again: the server then
// recognises the repeat and does not make a second event. Without one, each call gets a new id and
// counts as a new message.
asio::awaitable<std::string> Client::send_message(std::string room_id, std::string type,
                                                  Json content, std::optional<std::string> txn_id) {
  check_room_id(room_id);
  if (type.empty() || !content.is_object()) throw ClientError("invalid event");
  std::string txn = txn_id ? *txn_id : new_transaction_id();
  if (!valid_txn_id(txn)) throw ClientError("invalid transaction id");
  if (encryption_state(room_id) == EncryptionState::on) {
    // Plain text never goes into an encrypted room.
    if (!crypto_) throw ClientError("encryption unavailable");
    content = co_await crypto_->encrypt_room_event(room_id, type, std::move(content));
    // Changed only after encrypting, which needs the original type; the path below must carry the
    // new one.
    type = "m.room.encrypted";
  }
  Call c;
  c.method = "PUT";
  c.path = {"_matrix", "client", "v3", "rooms", room_id, "send", type, txn};
  c.body = std::move(content);
  co_return event_id_of(co_await call(std::move(c)));
}

asio::awaitable<std::string> Client::send_state(std::string room_id, std::string type,
                                                std::string state_key, Json content) {
  check_room_id(room_id);
  if (type.empty() || !content.is_object()) throw ClientError("invalid event");
  Call c;
  c.method = "PUT";
  c.path = {"_matrix", "client", "v3", "rooms", room_id, "state", type};
  // The endpoint allows an empty state key to be left off the path.
  if (!state_key.empty()) c.path.push_back(state_key);
  // Copied, because content is moved into the stored event once the server has accepted it.
  c.body = content;
  std::string id = event_id_of(co_await call(std::move(c)));
  // The server accepted it; the store sees it now rather than a sync later.
  if (record(room_id)) {
    Json ev = {{"type", type},
               {"state_key", state_key},
               {"content", std::move(content)},
               {"event_id", id}};
    // Readers such as inviter look at the sender of a stored state event, so it is filled in when
    // known.
    if (session_) ev["sender"] = session_->user_id;
    store_.transaction([&] { put_full_state(room_id, ev); });
  }
  co_return id;
}

// Only sends the redaction. The stored copy of the target stays as it is until the redaction comes
// back in a sync and apply_redaction runs.
asio::awaitable<std::string> Client::redact(std::string room_id, std::string event_id,
                                            std::optional<std::string> reason) {
  check_room_id(room_id);
  if (!util::EventId::try_parse(event_id)) throw ClientError("invalid event id");
  Call c;
  c.method = "PUT";
  // With a new transaction id on each call, a repeated call is a new request to the server.
  c.path = {"_matrix", "client", "v3", "rooms", room_id, "redact", event_id, new_transaction_id()};
  Json body = Json::object();
  if (reason) body["reason"] = *reason;
  c.body = std::move(body);
  co_return event_id_of(co_await call(std::move(c)));
}

asio::awaitable<void> Client::send_receipt(std::string room_id, std::string event_id,
                                           ReceiptType type) {
  check_room_id(room_id);
  if (!util::EventId::try_parse(event_id)) throw ClientError("invalid event id");
  const char* name = type == ReceiptType::read ? "m.read" : "m.read.private";
  Call c;
  c.method = "POST";
  c.path = {"_matrix", "client", "v3", "rooms", room_id, "receipt", name, event_id};
  c.body = Json::object();
  co_await call(std::move(c));
  // Stored under the same empty thread that read_receipt looks up, so the new position can be read
  // at once. Without a record for the room nothing is stored.
  if (session_ && record(room_id)) {
    Json rec = {{"event_id", event_id}};
    store_.transaction([&] {
      room_store_.put_receipt(room_id, name, session_->user_id, "", util::dump_json(rec));
    });
  }
}

}  // namespace kiv::matrix::client
