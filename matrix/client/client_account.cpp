// Account data (global and per room), the ignored-user list and the own
// display name.
#include <algorithm>

#include "client/client.hpp"
#include "util/identifiers.hpp"

namespace kiv::matrix::client {
namespace {

// The keys of ignored_users are the user ids; the values are not read. Missing content or a
// missing list gives an empty result, and keys that do not parse as user ids are skipped.
std::vector<std::string> ignored_from(const Json* content) {
  std::vector<std::string> out;
  if (!content) return out;
  const Json* users = util::object_member(*content, "ignored_users");
  if (!users) return out;
  for (auto it = users->begin(); it != users->end(); ++it)
    if (util::UserId::try_parse(it.key())) out.push_back(it.key());
  return out;
}

}  // namespace

std::optional<Json> Client::account_data(std::string_view type) {
  // Global account data is kept under the empty room id.
  return room_store_.get_account_data("", type);
}

std::optional<Json> Client::room_account_data(std::string_view room_id, std::string_view type) {
  // An empty room id would read the global entry, so it is turned away.
  if (room_id.empty()) return std::nullopt;
  return room_store_.get_account_data(room_id, type);
}

asio::awaitable<std::optional<Json>> Client::fetch_account_data(std::string type) {
  const std::string user = require_user_id();
  Call c;
  c.path = {"_matrix", "client", "v3", "user", user, "account_data", type};
  std::optional<Json> content;
  try {
    content = co_await call(std::move(c));
  } catch (const ApiError& e) {
    // 404 is taken as no such data on the account: nothing is stored and the result is empty.
    // Other errors go on to the caller.
    if (e.status != 404) throw;
  }
  if (content) {
    std::string raw = util::dump_json(*content);
    // The transaction opens only after the await, so none is held while the network is waited on.
    store_.transaction([&] { room_store_.put_account_data("", type, raw); });
  }
  co_return content;
}

asio::awaitable<void> Client::set_account_data(std::string type, Json content) {
  if (type.empty() || !content.is_object()) throw ClientError("invalid account data");
  const std::string user = require_user_id();
  Call c;
  c.method = "PUT";
  c.path = {"_matrix", "client", "v3", "user", user, "account_data", type};
  c.body = content;
  // Server first: when the call throws, the stored copy keeps its old value.
  co_await call(std::move(c));
  std::string raw = util::dump_json(content);
  store_.transaction([&] { room_store_.put_account_data("", type, raw); });
}

asio::awaitable<void> Client::set_room_account_data(std::string room_id, std::string type,
                                                    Json content) {
  // This check also keeps an empty id from overwriting the global entry.
  if (!util::RoomId::try_parse(room_id)) throw ClientError("invalid room id");
  if (type.empty() || !content.is_object()) throw ClientError("invalid account data");
  const std::string user = require_user_id();
  Call c;
  c.method = "PUT";
  c.path = {"_matrix", "client", "v3", "user", user, "rooms", room_id, "account_data", type};
  c.body = content;
  co_await call(std::move(c));
  std::string raw = util::dump_json(content);
  store_.transaction([&] { room_store_.put_account_data(room_id, type, raw); });
}

std::vector<std::string> Client::ignored_users() {
  auto content = account_data("m.ignored_user_list");
  return ignored_from(content ? &*content : nullptr);
}

namespace {
// The list's content with one user added or removed; other members kept.
Json edit_ignored(std::optional<Json> current, const std::string& user, bool add) {
  // A PUT replaces the whole content on the server, so members unknown here must be carried over.
  // Absent or non-object content starts as an empty object.
  Json content = current && current->is_object() ? std::move(*current) : Json::object();
  if (!content.contains("ignored_users") || !content["ignored_users"].is_object())
    content["ignored_users"] = Json::object();
  // With A and B listed, adding C gives A, B and C; removing B gives A. Adding a listed user
  // resets that entry to an empty object, and erasing an absent one changes nothing.
  if (add)
    content["ignored_users"][user] = Json::object();
  else
    content["ignored_users"].erase(user);
  return content;
}
}  // namespace

asio::awaitable<std::vector<std::string>> Client::ignore_user(std::string user_id) {
  if (!util::UserId::try_parse(user_id)) throw ClientError("invalid user id");
  // Read the server's copy first, so a change made elsewhere is not lost.
  auto current = co_await fetch_account_data("m.ignored_user_list");
  Json content = edit_ignored(std::move(current), user_id, true);
  // content is passed as a copy, since the answer is read from it afterwards.
  co_await set_account_data("m.ignored_user_list", content);
  co_return ignored_from(&content);
}

asio::awaitable<std::vector<std::string>> Client::unignore_user(std::string user_id) {
  if (!util::UserId::try_parse(user_id)) throw ClientError("invalid user id");
  auto current = co_await fetch_account_data("m.ignored_user_list");
  // Taken before current is moved from below. A user who is not listed costs no write: the list is
  // answered as fetched.
  const std::vector<std::string> before = ignored_from(current ? &*current : nullptr);
  if (std::find(before.begin(), before.end(), user_id) == before.end()) co_return before;
  Json content = edit_ignored(std::move(current), user_id, false);
  co_await set_account_data("m.ignored_user_list", content);
  co_return ignored_from(&content);
}

asio::awaitable<std::optional<std::string>> Client::get_display_name(std::string user_id) {
  if (!util::UserId::try_parse(user_id)) throw ClientError("invalid user id");
  Call c;
  c.path = {"_matrix", "client", "v3", "profile", user_id, "displayname"};
  Json answer;
  try {
    answer = co_await call(std::move(c));
  } catch (const ApiError& e) {
    // An unknown profile (404) and a profile without a text displayname both give an empty result;
    // other statuses are thrown.
    if (e.status != 404) throw;
    co_return std::nullopt;
  }
  const std::string* name = util::string_member(answer, "displayname");
  if (!name) co_return std::nullopt;
  co_return *name;
}

asio::awaitable<void> Client::set_display_name(std::string name) {
  const std::string user = require_user_id();
  Call c;
  c.method = "PUT";
  c.path = {"_matrix", "client", "v3", "profile", user, "displayname"};
  c.body = Json{{"displayname", name}};
  // Nothing is written to the store; the answer only has to be a JSON object, and its members are
  // not read.
  co_await call(std::move(c));
}

}  // namespace kiv::matrix::client
