/*
 * Relays one directory call to the service: it checks the endpoint, collects the query, sends a
 * GET or PUT with the session's token and lets directory_answer turn the response into JSON, null
 * or an error. A contact call is first checked against the room it names. After a plain profile
 * PUT the name the service answered is also set in the Matrix profile, for a bounded time and
 * without affecting the answer.
 */
#include "session/directory.hpp"

#include "messages/records.hpp"
#include "protocol/failure.hpp"
#include "rooms/direct_peer.hpp"
#include "router/session_router.hpp"
#include "servers/room_kinds.hpp"
#include "session/homeserver_request.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace kiv::worker {
namespace {

using namespace asio::experimental::awaitable_operators;

// Failures end here because the || below ends early only when one side succeeds: a throw would
// leave the caller waiting for the whole timer.
asio::awaitable<void> set_display_name_quietly(matrix::client::Client& client, std::string name) {
  try {
    co_await client.set_display_name(std::move(name));
  } catch (const std::exception&) {
    // The service has the name; the Matrix profile catches up another time.
  }
}

asio::awaitable<void> wait_for(std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // as_tuple turns the cancelled wait into a value instead of an exception, so losing the race to
  // the rename is an ordinary end.
  auto waited = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  (void)waited;
}

}  // namespace

json directory_answer(std::string_view endpoint, matrix::http::Response response) {
  // Only these two searches read 404 as "nobody": a 404 for "profile" goes on to the StatusError
  // below.
  if (response.status == 404 && (endpoint == "contact" || endpoint == "people")) {
    return nullptr;
  }
  if (response.status >= 400 && response.status <= 599) {
    throw matrix::http::StatusError(response.status, std::move(response.body));
  }
  return response.json();
}

asio::awaitable<json> handle_directory(WorkerSession& session, const json& params) {
  const json& endpoint_value = path(params, {"endpoint"});
  if (!endpoint_value.is_string()) {
    fail("invalid request");
  }
  const std::string& endpoint = endpoint_value.get_ref<const std::string&>();
  // The endpoint becomes part of the URL path, so only these three words may reach the join.
  if (endpoint != "profile" && endpoint != "people" && endpoint != "contact") {
    fail("unknown directory endpoint");
  }
  matrix::util::Url url = session.homeserver.join("kiv/v1/" + endpoint);

  std::vector<std::pair<std::string, std::string>> query;
  const json& username = path(params, {"username"});
  if (username.is_string()) {
    query.emplace_back("username", username.get<std::string>());
  }
  for (const char* flag : {"privacy", "presence", "attribution"}) {
    // A flag that is absent or not true is left out of the query altogether; "0" is not sent.
    if (true_member(params, flag)) {
      query.emplace_back(flag, "1");
    }
  }
  if (endpoint == "contact") {
    auto& client = *session.client;
    const std::string room_id = room_param(session, params);
    // The two kinds of contact call ask for different rooms: members' photos need a group the user
    // has joined, the plain contact a one-to-one chat.
    if (true_member(params, "avatars")) {
      if (!is_group_room(client, room_id) ||
          client.membership(room_id) != matrix::client::Membership::joined) {
        fail("group unavailable");
      }
      query.emplace_back("avatars", "1");
    } else {
      joined_direct_peer(session, room_id);
    }
    query.emplace_back("room", room_id);
  }
  if (!query.empty()) {
    url.set_query(matrix::util::form_urlencode(query));
  }

  // The presence of a profile object picks the method: {"endpoint":"profile","profile":{...}} is a
  // PUT with that object as its body, and without it the same call is a GET.
  const json& profile = path(params, {"profile"});
  matrix::http::Request request =
      session_request(session, profile.is_object() ? "PUT" : "GET", url);
  if (profile.is_object()) {
    request.body = profile.dump();
    request.headers.emplace_back("Content-Type", "application/json");
  }
  matrix::http::Response response = co_await session.http->send(std::move(request));
  json answer = directory_answer(endpoint, std::move(response));

  if (endpoint == "profile" && !true_member(params, "privacy") &&
      !true_member(params, "presence") && profile.is_object()) {
    const json& name = path(answer, {"display_name"});
    if (name.is_string()) {
      // Whichever side finishes first cancels the other, so a slow homeserver delays the answer by
      // kDisplayNameWait, 8 s, at most.
      auto bounded = set_display_name_quietly(*session.client, name.get<std::string>()) ||
                     wait_for(kDisplayNameWait);
      auto finished = co_await std::move(bounded);
      (void)finished;
    }
  }
  co_return answer;
}

}  // namespace kiv::worker
