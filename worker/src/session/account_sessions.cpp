/*
 * Holds the request and JSON helpers shared by the account handlers, and lists or ends the
 * sessions of the account. handle_sessions first builds a list of device ids, either from the
 * server's device list or from the one id in the parameters, and then sends both kinds through the
 * same checks and the same deletion. Deletion is tried without a password and repeated with one
 * when the server asks for it.
 */
#include "kiv/json.hpp"
#include "messages/records.hpp"
#include "protocol/failure.hpp"
#include "session/account_settings.hpp"
#include "session/homeserver_request.hpp"
#include "session/params.hpp"

#include "util/json.hpp"

namespace kiv::worker {

// The status is left for the caller to judge. An asio coroutine starts only when awaited, and path
// and body are not copied before that, so await the call in the expression that makes it; a stored
// awaitable could outlive a temporary path string. A null body sends neither a body nor a content
// type.
asio::awaitable<matrix::http::Response> account_request(WorkerSession& session, std::string method,
                                                        const std::string& path, const json* body) {
  matrix::http::Request request =
      session_request(session, std::move(method), session.homeserver.join(path));
  if (body) {
    request.body = body->dump();
    request.headers.emplace_back("Content-Type", "application/json");
  }
  matrix::http::Response response = co_await session.http->send(std::move(request));
  co_return response;
}

// Text that doesn't parse becomes null, which lets callers look for fields in an error body
// without handling a parse failure.
json json_or_null(const std::string& body) {
  return json_util::try_parse_json(body).value_or(json());
}

// An empty string still counts as present; only a value that is not a string gives nullopt.
std::optional<std::string> optional_text(const json& object, const char* key) {
  const json& value = path(object, {key});
  return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
}

namespace {

constexpr const char* kDevices = "_matrix/client/v3/devices";
constexpr const char* kDeleteDevices = "_matrix/client/v3/delete_devices";

// The device list of the account; a transport, status or JSON failure fails.
asio::awaitable<json> device_list(WorkerSession& session) {
  matrix::http::Response response = co_await account_request(session, "GET", kDevices);
  if (response.status >= 400 && response.status <= 599) {
    throw matrix::http::StatusError(response.status, std::move(response.body));
  }
  co_return response.json();
}

// Leaves out the caller's own device, so ending the others keeps this session alive: from A, B and
// C with B as own device, A and C remain. Entries without a text id are skipped.
std::vector<std::string> collect_devices(const json& devices, const std::string& own_device) {
  std::vector<std::string> ids;
  for (const json& entry : devices) {
    const json& id = path(entry, {"device_id"});
    if (id.is_string() && id.get_ref<const std::string&>() != own_device) {
      ids.push_back(id.get<std::string>());
    }
  }
  return ids;
}

}  // namespace

asio::awaitable<json> handle_sessions(WorkerSession& session, const std::string& op,
                                      const json& params) {
  const auto& stored = session.client->session();
  if (!stored || stored->access_token.empty()) {
    fail("missing session");
  }
  const std::optional<std::string> own_device = session.client->device_id();
  if (!own_device || own_device->empty()) {
    fail("missing device");
  }

  std::vector<std::string> ids;
  if (op == "activeSessions" || op == "endOtherSessions") {
    json list = co_await device_list(session);
    const json& devices = path(list, {"devices"});
    // The listing returns the devices as the server sent them; the array check below applies only
    // to ending sessions.
    if (op == "activeSessions") {
      json answer = json::object();
      answer["current"] = *own_device;
      answer["devices"] = devices;
      co_return answer;
    }
    if (!devices.is_array()) {
      fail("invalid session");
    }
    ids = collect_devices(devices, *own_device);
  } else {
    ids.push_back(str_param(params, "device"));
  }
  // All ids are checked before anything is sent, so one bad id stops the whole operation with no
  // session ended. The comparison with the own device matters for the single id, which did not
  // pass through collect_devices.
  for (const std::string& id : ids) {
    if (id.empty() || id.size() > 255 || id == *own_device) {
      fail("invalid session");
    }
  }
  // Reached when there are no other sessions: that counts as success and no request is made.
  if (ids.empty()) {
    co_return nullptr;
  }

  json body = json::object();
  body["devices"] = ids;
  matrix::http::Response first = co_await account_request(session, "POST", kDeleteDevices, &body);
  if (first.is_success()) {
    co_return nullptr;
  }
  const json refused = first.json();
  // The session id from the refusal ties the second request to the first; without it there is
  // nothing to authenticate against.
  const std::optional<std::string> auth_session = optional_text(refused, "session");
  if (!auth_session) {
    fail("session revocation failed");
  }
  // Read only now, so the password plays no part when the first request already succeeded.
  const std::string& password = str_param(params, "password");
  body["auth"] = password_auth(session.client->user_id().value_or(""), password, auth_session,
                               optional_text(params, "factor"));
  matrix::http::Response second = co_await account_request(session, "POST", kDeleteDevices, &body);
  if (!second.is_success()) {
    fail("session revocation failed");
  }
  co_return nullptr;
}

}  // namespace kiv::worker
