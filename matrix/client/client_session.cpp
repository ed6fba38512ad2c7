// Login, restore and logout.
#include "client/client.hpp"
#include "util/identifiers.hpp"

namespace kiv::matrix::client {

// Manages session_, which the rest of the client takes its user from. Login builds the request
// from the caller's fields, setting the type after them so that it wins, and assigns session_ only
// once the answer has a valid user id, a device id and a token; a failed login leaves the earlier
// value. Restore sets it from saved values and logout clears it.
asio::awaitable<Session> Client::login(LoginRequest request) {
  if (request.type.empty()) throw ClientError("invalid login type");
  Json body = request.fields.is_object() ? request.fields : Json::object();
  body["type"] = request.type;
  body.erase("device_id");  // every login makes a new device
  if (!request.device_display_name.empty())
    body["initial_device_display_name"] = request.device_display_name;
  Call c;
  c.method = "POST";
  c.path = {"_matrix", "client", "v3", "login"};
  c.body = std::move(body);
  c.authenticated = false;
  Json answer = co_await call(std::move(c));

  const std::string* user = util::string_member(answer, "user_id");
  const std::string* device = util::string_member(answer, "device_id");
  const std::string* token = util::string_member(answer, "access_token");
  if (!user || !device || !token || token->empty() || device->empty() ||
      !util::UserId::try_parse(*user))
    throw ClientError("invalid homeserver answer");
  Session s{*user, *device, *token, std::nullopt};
  if (const std::string* refresh = util::string_member(answer, "refresh_token"))
    s.refresh_token = *refresh;
  session_ = s;
  co_return s;
}

// Checks only the form of the values and sends nothing, so a token the server has dropped shows up
// at the first request.
void Client::restore(Session session) {
  if (!util::UserId::try_parse(session.user_id) || session.device_id.empty() ||
      session.access_token.empty())
    throw ClientError("invalid session");
  session_ = std::move(session);
}

// On errors other than an unknown token the session is kept, so that logout can be tried again.
asio::awaitable<void> Client::logout() {
  if (!session_) throw ClientError("not logged in");
  Call c;
  c.method = "POST";
  c.path = {"_matrix", "client", "v3", "logout"};
  c.body = Json::object();
  try {
    co_await call(std::move(c));
  } catch (const ApiError& e) {
    // A token the server no longer knows is as good as logged out.
    if (e.errcode != "M_UNKNOWN_TOKEN") throw;
  }
  session_.reset();
}

}  // namespace kiv::matrix::client
