/*
 * Picks the handler for a request by trying the registered routes in order, and gives it a Call
 * that bundles request, response, state and lock. Handlers read the body and parameters through
 * the helpers here, which report bad input through fail with a Matrix error code. auth() has to
 * run before user() or device(), since it fills in the ids they look up.
 */
#include "router.hpp"

namespace kiv::testserver {

std::string Call::query(const std::string& key, const std::string& fallback) const {
  return req.has_param(key) ? req.get_param_value(key) : fallback;
}

// Moving leaves the caller's string without its content, so call this once per request.
std::string Call::take_body() {
  if (own_body) return std::move(*own_body);
  return req.body;
}

// An empty body counts as {}, so endpoints with optional parameters accept a request without one.
json Call::body() const {
  if (req.body.empty()) return json::object();
  auto parsed = read_json(req.body);
  if (!parsed) fail(400, "M_NOT_JSON", "Content not JSON.");
  if (!parsed->is_object()) fail(400, "M_BAD_JSON", "Content must be a JSON object.");
  return std::move(*parsed);
}

User& Call::auth() {
  std::string token;
  std::string header = req.get_header_value("Authorization");
  // A Bearer header takes precedence over the access_token parameter: "Bearer abc" gives "abc",
  // and "Bearer " with nothing after it fails as missing without a look at the parameter.
  if (header.rfind("Bearer ", 0) == 0)
    token = header.substr(7);
  else if (req.has_param("access_token"))
    token = req.get_param_value("access_token");
  if (token.empty()) fail(401, "M_MISSING_TOKEN", "Missing access token.");
  auto it = state.tokens.find(token);
  if (it == state.tokens.end())
    fail(401, "M_UNKNOWN_TOKEN", "Unknown access token.", {{"soft_logout", false}});
  user_id = it->second.first;
  device_id = it->second.second;
  User& u = state.require_user(user_id);
  auto dev = u.devices.find(device_id);
  if (dev != u.devices.end()) dev->second.last_seen_ts = now_ms();
  return u;
}

Device& Call::device() {
  User& u = user();
  auto it = u.devices.find(device_id);
  if (it == u.devices.end()) fail(401, "M_UNKNOWN_TOKEN", "Unknown device.");
  return it->second;
}

std::string need_string(const json& obj, const std::string& key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) fail(400, "M_MISSING_PARAM", "Missing '" + key + "'");
  if (!it->is_string()) fail(400, "M_BAD_JSON", "'" + key + "' must be a string");
  return it->get<std::string>();
}

std::string opt_string(const json& obj, const std::string& key, const std::string& fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  if (!it->is_string()) fail(400, "M_BAD_JSON", "'" + key + "' must be a string");
  return it->get<std::string>();
}

// Returns a reference into obj, so obj must outlive the result; don't pass a temporary.
const json& need_object(const json& obj, const std::string& key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) fail(400, "M_MISSING_PARAM", "Missing '" + key + "'");
  if (!it->is_object()) fail(400, "M_BAD_JSON", "'" + key + "' must be an object");
  return *it;
}

Reply error_reply(const MatrixError& error) {
  Reply r;
  r.status = error.status;
  r.body = error.extra.is_object() ? error.extra : json::object();
  // A user-interactive auth challenge carries no errcode until a stage failed.
  if (!error.errcode.empty()) {
    r.body["errcode"] = error.errcode;
    r.body["error"] = error.message;
  }
  return r;
}

void Router::add(const std::string& method, const std::string& pattern, Handler handler) {
  routes_.push_back({method, std::regex(pattern), std::move(handler)});
}

// The pattern must match the whole path, and the first route that fits path and method wins. A
// path known only under other methods gives 405, an unknown one 404. The captures in match point
// into req.path, so they are valid only as long as the request.
Reply Router::dispatch(const httplib::Request& req, httplib::Response& res, State& state,
                       std::unique_lock<std::mutex>& lock, std::string* own_body) const {
  bool path_known = false;
  for (const Route& route : routes_) {
    std::smatch match;
    if (!std::regex_match(req.path, match, route.pattern)) continue;
    path_known = true;
    if (route.method != req.method) continue;
    Call call{req, res, state, lock, match, {}, {}, own_body};
    return route.handler(call);
  }
  if (path_known) return error_reply({405, "M_UNRECOGNIZED", "Unrecognized request"});
  return error_reply({404, "M_UNRECOGNIZED", "Unrecognized request"});
}

}  // namespace kiv::testserver
