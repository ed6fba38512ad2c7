// Events by id, backward message pages and relations pages.
#include "client/client.hpp"
#include "util/identifiers.hpp"

namespace kiv::matrix::client {
namespace {

// Runs before any path is built, so a malformed id ends the call with ClientError and no request
// goes out. A null event_id skips the second test, for calls that name only a room.
void check_ids(const std::string& room_id, const std::string* event_id) {
  if (!util::RoomId::try_parse(room_id)) throw ClientError("invalid room id");
  if (event_id && !util::EventId::try_parse(*event_id)) throw ClientError("invalid event id");
}

// Out-of-range limits are adjusted, not refused: 0 or -5 becomes 1 and 5000 becomes 1000.
int clamp_limit(int limit) { return std::clamp(limit, 1, 1000); }

}  // namespace

asio::awaitable<TimelineEvent> Client::event(std::string room_id, std::string event_id) {
  check_ids(room_id, &event_id);
  Call c;
  c.path = {"_matrix", "client", "v3", "rooms", room_id, "event", event_id};
  Json answer = co_await call(std::move(c));
  co_return event_answer(room_id, std::move(answer));
}

// An answer without a string "type" is an error here, because the caller asked for exactly one
// event. The page parsers below drop such an entry and carry on.
TimelineEvent Client::event_answer(std::string_view room_id, Json answer) {
  if (!util::string_member(answer, "type")) throw ClientError("invalid homeserver answer");
  return timeline_event(room_id, std::move(answer));
}

// Walks backwards through the room ("dir" is "b"). Without a from token the parameter is left out,
// and by the Matrix spec the server then starts at its most recent events.
asio::awaitable<MessagesPage> Client::messages(std::string room_id, std::optional<std::string> from,
                                               int limit, std::vector<std::string> types) {
  check_ids(room_id, nullptr);
  Call c;
  c.path = {"_matrix", "client", "v3", "rooms", room_id, "messages"};
  c.query.emplace_back("dir", "b");
  if (from) c.query.emplace_back("from", *from);
  c.query.emplace_back("limit", std::to_string(clamp_limit(limit)));
  // The type list ["m.room.message"] becomes the filter {"types":["m.room.message"]}. An empty
  // list must send no filter, since an empty "types" would match no event at all.
  if (!types.empty()) c.query.emplace_back("filter", util::dump_json(Json{{"types", types}}));
  co_return co_await messages_page(std::move(room_id), std::move(c));
}

// Like messages, but bounded below by the to token. The limit still applies, so one page can stop
// short of that token.
asio::awaitable<MessagesPage> Client::messages_back_to(std::string room_id, std::string from,
                                                       std::string to, int limit) {
  check_ids(room_id, nullptr);
  Call c;
  c.path = {"_matrix", "client", "v3", "rooms", room_id, "messages"};
  c.query.emplace_back("dir", "b");
  c.query.emplace_back("from", from);
  c.query.emplace_back("to", to);
  c.query.emplace_back("limit", std::to_string(clamp_limit(limit)));
  co_return co_await messages_page(std::move(room_id), std::move(c));
}

// Takes room_id by value because it must outlive the suspension in call; the view passed to the
// parser is used only after resuming.
asio::awaitable<MessagesPage> Client::messages_page(std::string room_id, Call c) {
  Json answer = co_await call(std::move(c));
  co_return messages_page(room_id, std::move(answer));
}

// Lenient parser: absent or mistyped members leave the page's defaults, and a bad chunk entry is
// skipped without losing the rest.
MessagesPage Client::messages_page(std::string_view room_id, const Json& answer) {
  MessagesPage page;
  if (const std::string* s = util::string_member(answer, "start")) page.start = *s;
  if (const std::string* e = util::string_member(answer, "end")) page.end = *e;
  if (const Json* chunk = util::array_member(answer, "chunk"))
    for (const auto& ev : *chunk)
      if (ev.is_object() && util::string_member(ev, "type"))
        page.chunk.push_back(timeline_event(room_id, ev));
  // State events stay raw JSON and need only be objects, unlike chunk entries, which go through
  // timeline_event.
  if (const Json* state = util::array_member(answer, "state"))
    for (const auto& ev : *state)
      if (ev.is_object()) page.state.push_back(ev);
  return page;
}

asio::awaitable<RelationsPage> Client::relations(std::string room_id, std::string event_id,
                                                 std::string rel_type,
                                                 std::optional<std::string> from, int limit) {
  check_ids(room_id, &event_id);
  // The type is a path segment, so an empty one would no longer address this endpoint.
  if (rel_type.empty()) throw ClientError("invalid relation type");
  Call c;
  c.path = {"_matrix", "client", "v1", "rooms", room_id, "relations", event_id, rel_type};
  c.query.emplace_back("dir", "b");
  if (from) c.query.emplace_back("from", *from);
  c.query.emplace_back("limit", std::to_string(clamp_limit(limit)));
  Json answer = co_await call(std::move(c));
  co_return relations_page(room_id, std::move(answer));
}

// Reads as leniently as messages_page. The next_batch token is what a caller passes to relations
// as from to get the following page.
RelationsPage Client::relations_page(std::string_view room_id, const Json& answer) {
  RelationsPage page;
  if (const std::string* n = util::string_member(answer, "next_batch")) page.next_batch = *n;
  if (const std::string* p = util::string_member(answer, "prev_batch")) page.prev_batch = *p;
  if (const Json* chunk = util::array_member(answer, "chunk"))
    for (const auto& ev : *chunk)
      if (ev.is_object() && util::string_member(ev, "type"))
        page.chunk.push_back(timeline_event(room_id, ev));
  return page;
}

}  // namespace kiv::matrix::client
