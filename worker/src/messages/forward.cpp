/*
 * Copies one message into another room: the source room and event are checked first, then a fresh
 * content object is built from the kept fields, and last the destination is resolved and the copy
 * sent. A failed check throws and so ends the request before the send. The directory can be asked
 * twice: about the contact's forward protection, where a failure ends the request, and about the
 * author, where a failure merely leaves the name out unless the request itself was cancelled.
 */
#include "messages/forward.hpp"

#include "messages/after_send.hpp"
#include "messages/records.hpp"
#include "messages/room_send.hpp"
#include "protocol/failure.hpp"
#include "router/session_router.hpp"
#include "servers/send_rules.hpp"
#include "servers/room_kinds.hpp"
#include "session/directory.hpp"
#include "session/params.hpp"
#include "util/identifiers.hpp"
#include "util/unicode.hpp"

#include <asio/this_coro.hpp>

namespace kiv::worker {
namespace {

const std::string* text_of(const json& value) {
  return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

bool is_edit(const json& content) {
  const std::string* rel = text_of(path(content, {"m.relates_to", "rel_type"}));
  return rel && *rel == "m.replace";
}

// Whether the running request was given up (time limit): a failure caught
// on the way must not let it go on.
asio::awaitable<void> rethrow_if_given_up(std::exception_ptr failure) {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  // Returning normally tells the caller that the failure was the lookup's own, so it may go on
  // without an author.
  if (state.cancelled() != asio::cancellation_type::none) {
    std::rethrow_exception(failure);
  }
}

// The author to name, when the directory attributes the candidate to a
// person on the own server.
asio::awaitable<std::optional<std::string>> confirmed_author(WorkerSession& session,
                                                             const json& event) {
  const json& content = path(event, {"content"});
  const json& forwarded = path(content, {"app.kiv.forwarded"});
  // A re-forward keeps the first author, or has none.
  const json& candidate =
      forwarded.is_object() ? path(forwarded, {"author"}) : path(event, {"sender"});
  const std::string* text = text_of(candidate);
  const auto user = text ? matrix::util::UserId::try_parse(*text) : std::nullopt;
  // A sender from another server, an unparsable id and a re-forward without an author end here,
  // before the directory is asked.
  if (!user || !same_server(session.client->user_id(), *text)) {
    co_return std::nullopt;
  }
  const json lookup = {
      {"endpoint", "people"}, {"username", std::string(user->localpart())}, {"attribution", true}};
  // A catch handler may not contain co_await, so the exception is kept and looked at after the
  // block.
  json person;
  std::exception_ptr failure;
  try {
    person = co_await handle_directory(session, lookup);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await rethrow_if_given_up(failure);
    co_return std::nullopt;
  }
  // The lookup sends the bare localpart, so the full id in the answer has to equal the candidate
  // before it is used.
  const std::string* found = text_of(path(person, {"matrix_id"}));
  if (!found || *found != *text) {
    co_return std::nullopt;
  }
  co_return *text;
}

}  // namespace

bool same_server(const std::optional<std::string>& first, std::string_view second) {
  if (!first) {
    return false;
  }
  // An id that does not parse matches nothing, not even itself.
  const auto a = matrix::util::UserId::try_parse(*first);
  const auto b = matrix::util::UserId::try_parse(second);
  return a && b && a->server_name() == b->server_name();
}

std::optional<json> forwarded_content(const json& event, const json& edited) {
  const json& source = path(event, {"content"});
  if (is_text_message(event)) {
    // A string in `edited` replaces the original body, even an empty one, which then yields none.
    // The limit counts Unicode scalars, not bytes: 4000 Cyrillic letters pass with 8000 bytes,
    // 4001 do not.
    const std::string* text = text_of(edited);
    if (!text) {
      text = text_of(path(source, {"body"}));
    }
    const auto count = text ? matrix::util::scalar_count(*text) : std::nullopt;
    if (!count || *count == 0 || *count > kMaxForwardedText) {
      return std::nullopt;
    }
    json content = {{"msgtype", "m.text"}, {"body", *text}};
    if (auto gif = gif_record(path(source, {"app.kiv.klipy_gif"}))) {
      content["app.kiv.klipy_gif"] = std::move(*gif);
    }
    return content;
  }
  if (const json* attachment = attachment_content(event)) {
    // The same uploaded file; a key the source lacks stays out of the copy.
    json content = json::object();
    // A list of kept keys: the caption, album, reply relation and channel tag of the source do not
    // travel along.
    for (const char* key : {"msgtype", "body", "file", "info", "filename"}) {
      if (const auto it = attachment->find(key); it != attachment->end()) {
        content[key] = *it;
      }
    }
    return content;
  }
  return std::nullopt;
}

asio::awaitable<json> forward_message(WorkerSession& session, const json& request) {
  auto& client = *session.client;
  const std::string source = room_param(session, request);
  if (client.membership(source) != matrix::client::Membership::joined) {
    fail("invalid message");
  }
  const bool from_saved = session.saved_room_id && *session.saved_room_id == source;
  // Groups and the saved room have no contact to ask about. There is no catch here, so a failed
  // lookup stops the forward instead of passing for an unprotected chat.
  if (!is_group_room(client, source) && !from_saved) {
    const json lookup = {{"endpoint", "contact"}, {"room", source}, {"privacy", true}};
    const json contact = co_await handle_directory(session, lookup);
    const json& protection = path(contact, {"protected"});
    if (protection.is_boolean() && protection.get<bool>()) {
      fail("forward protected");
    }
  }
  const std::optional<std::string> source_channel =
      co_await text_channel_param(session, source, request);

  const std::string& event_id = str_param(request, "event");
  if (!matrix::util::EventId::try_parse(event_id)) {
    fail("invalid message");
  }
  const matrix::client::TimelineEvent fetched = co_await client.event(source, event_id);
  const json& event = fetched.event;
  const json& content = path(event, {"content"});
  const std::string* channel = text_of(path(content, {"app.kiv.channel"}));
  // Tags must agree both ways: a message tagged "a" needs the resolved channel "a", and an
  // untagged one needs no channel at all.
  const bool same_channel =
      channel ? source_channel && *source_channel == *channel : !source_channel;
  if (fetched.arrival != matrix::client::Arrival::decrypted ||
      !path(event, {"unsigned", "redacted_because"}).is_null() || !same_channel ||
      is_edit(content)) {
    fail("invalid message");
  }
  std::optional<json> copy = forwarded_content(event, path(request, {"edited"}));
  if (!copy) {
    fail("invalid message");
  }
  // Stays an empty object when no author is confirmed; the copy is still marked as forwarded.
  json info = json::object();
  const json& include_author = path(request, {"includeAuthor"});
  if (include_author.is_boolean() && include_author.get<bool>()) {
    const std::optional<std::string> author = co_await confirmed_author(session, event);
    if (author) {
      info["author"] = *author;
    }
  }

  const json destination_target = {{"room", str_param(request, "destination")},
                                   {"channel", path(request, {"destinationChannel"})}};
  const std::string destination = room_param(session, destination_target);
  co_await send_room_event(session, destination);
  // The origin reveals the source room and event, so it is written just for copies that go into
  // the saved room from elsewhere.
  if (session.saved_room_id && *session.saved_room_id == destination && source != destination) {
    info["origin"] = {{"room", source},
                      {"channel", source_channel ? json(*source_channel) : json(nullptr)},
                      {"event", event_id}};
  }
  (*copy)["app.kiv.forwarded"] = std::move(info);
  const std::optional<std::string> target_channel =
      co_await text_channel_param(session, destination, destination_target);
  if (target_channel) {
    (*copy)["app.kiv.channel"] = *target_channel;
  }
  const std::string& txn = str_param(request, "txn");
  const std::string sent =
      co_await client.send_message(destination, "m.room.message", std::move(*copy), txn);
  // Works on the id the send returned, so the message is already out; a failure here changes the
  // answer, not the sending.
  co_await verify_sent_encrypted(session, destination, sent);
  co_return json(sent);
}

}  // namespace kiv::worker
