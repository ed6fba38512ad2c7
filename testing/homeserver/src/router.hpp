#pragma once
// Routing of one HTTP request to the handler of its endpoint, with the
// shared checks every handler needs (JSON body, access token, parameters).
#include "state.hpp"

#include <httplib.h>

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace kiv::testserver {

struct Call {
  const httplib::Request& req;
  httplib::Response& res;
  State& state;
  std::unique_lock<std::mutex>& lock;
  std::smatch match;
  std::string user_id;              // set by auth()
  std::string device_id;            // set by auth()
  std::string* own_body = nullptr;  // the body when the server read it for this call alone

  // The body, moved out when it is this call's own (a large upload is not
  // copied again), else a copy.
  std::string take_body();

  // Path capture n (1-based).
  std::string arg(size_t n) const { return match[n].str(); }
  bool has_query(const std::string& key) const { return req.has_param(key); }
  std::string query(const std::string& key, const std::string& fallback = "") const;

  // The request body as a JSON object; M_NOT_JSON / M_BAD_JSON otherwise.
  json body() const;
  // Requires a valid access token; fills user_id and device_id.
  User& auth();
  User& user() { return state.require_user(user_id); }
  Device& device();
};

// Reading fields with the Matrix error shape for missing or mistyped values.
std::string need_string(const json& obj, const std::string& key);
std::string opt_string(const json& obj, const std::string& key, const std::string& fallback = "");
const json& need_object(const json& obj, const std::string& key);

struct Reply {
  Reply() = default;
  Reply(int s, json b) : status(s), body(std::move(b)) {}
  int status = 200;
  json body = json::object();
  std::string raw;  // when set, sent as is with content_type
  std::string content_type;
  httplib::Headers headers;
};

using Handler = std::function<Reply(Call&)>;

class Router {
 public:
  void add(const std::string& method, const std::string& pattern, Handler handler);
  // Finds the handler; answers 404/405 M_UNRECOGNIZED when there is none.
  Reply dispatch(const httplib::Request& req, httplib::Response& res, State& state,
                 std::unique_lock<std::mutex>& lock, std::string* own_body = nullptr) const;

 private:
  struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
  };
  std::vector<Route> routes_;
};

Reply error_reply(const MatrixError& error);

// Path prefixes: "/_matrix/client/v3" and its older "r0" name.
inline const std::string kClient = "/_matrix/client/(?:v3|r0)";
inline const std::string kClientV1 = "/_matrix/client/v1";

void register_control(Router& router);
void register_client(Router& router);
void register_auth(Router& router);
void register_sync(Router& router);
void register_rooms(Router& router);
void register_keys(Router& router);
void register_media(Router& router);
void register_service(Router& router);
void register_server_behaviour(Router& router);

// A sync answer as a production server under load gives it: an answer of many
// rooms takes a while to build, and an empty answer to timeout=0 may be one
// cached a moment ago. Both wait with the state unlocked.
std::optional<json> cached_empty_sync(Call& c, const std::string& key);
void remember_empty_sync(Call& c, const std::string& key, const json& answer);
void wait_for_sync_build(Call& c, const json& answer);

}  // namespace kiv::testserver

namespace kiv::testserver {
// User-interactive auth with the account password (and second factor): answers
// 401 with the flows and a session until the body's "auth" passes.
void require_password_uia(Call& c, const json& body, const std::string& kind);
}  // namespace kiv::testserver
