/*
 * Makes requests that carry the session's access token and reads single room resources with them.
 * fetch_room_resource builds its URL, gets the request from session_request and sorts the response
 * into none, an error or JSON.
 */
#include "session/homeserver_request.hpp"

#include "protocol/failure.hpp"

namespace kiv::worker {

matrix::http::Request session_request(WorkerSession& session, std::string method,
                                      const matrix::util::Url& url) {
  const auto& stored = session.client->session();
  if (!stored || stored->access_token.empty()) {
    fail("missing session");
  }
  matrix::http::Request request;
  request.method = std::move(method);
  request.url = url.href();
  request.headers.emplace_back("Authorization", "Bearer " + stored->access_token);
  return request;
}

// The id and segments are taken by value, so the coroutine owns them while it is suspended.
asio::awaitable<std::optional<json>> fetch_room_resource(WorkerSession& session,
                                                         std::string room_id,
                                                         std::vector<std::string> segments) {
  matrix::util::Url url = session.homeserver.join("_matrix/client/v3/rooms/");
  // The trailing slash leaves an empty last segment; without its removal the room id would follow
  // a double slash.
  url.pop_if_empty();
  url.push_segment(room_id);
  for (const auto& s : segments) {
    url.push_segment(s);
  }
  matrix::http::Request request = session_request(session, "GET", url);
  matrix::http::Response response = co_await session.http->send(std::move(request));
  if (response.status == 404) {
    co_return std::nullopt;
  }
  if (response.status >= 400) {
    throw matrix::http::StatusError(response.status, std::move(response.body));
  }
  co_return response.json();
}

}  // namespace kiv::worker
