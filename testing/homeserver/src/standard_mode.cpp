/*
 * Lets the double pose as a plainer server, driven by two flags in State. One function looks at a
 * request and may return a ready refusal in its place; the other edits an answer in place, so that
 * the versions and login flows it offers agree with the same flags. A control route sets the flags
 * at run time, and both functions read them afresh at each call, so a switch needs no restart.
 */
#include "standard_mode.hpp"

#include <regex>

namespace kiv::testserver {

namespace {

const std::string kServicePrefix = "chat.kiv.";

bool starts_with(const std::string& text, const std::string& prefix) {
  // A search that must start at index 0 can match there or nowhere, so the rest of a long text is
  // not scanned.
  return text.rfind(prefix, 0) == 0;
}

bool service_path(const std::string& path) {
  // The second prefix has no closing slash, so chat.kiv.account/... is covered as well.
  return starts_with(path, "/kiv/") || starts_with(path, "/_matrix/client/unstable/chat.kiv");
}

bool service_type(const json& type) {
  return type.is_string() && starts_with(type.get<std::string>(), kServicePrefix);
}

Reply unrecognized() { return error_reply({404, "M_UNRECOGNIZED", "Unrecognized request"}); }

}  // namespace

std::optional<Reply> standard_server_refusal(const State& state, const httplib::Request& req) {
  if (!state.service_endpoints) {
    if (service_path(req.path)) return unrecognized();
    static const std::regex login(kClient + "/login");
    if (req.method == "POST" && std::regex_match(req.path, login)) {
      // An unreadable body becomes null and is not refused here, so the caller can go on to its
      // usual handling.
      const json body = read_json(req.body).value_or(nullptr);
      if (body.is_object() && service_type(body.value("type", json())))
        return error_reply({400, "M_UNKNOWN", "Unknown login type"});
    }
  }
  if (!state.authenticated_media && starts_with(req.path, kClientV1 + "/media/"))
    return unrecognized();
  return std::nullopt;
}

void standard_server_answer(const State& state, const httplib::Request& req, Reply& reply) {
  if (!reply.raw.empty() || !reply.body.is_object()) return;
  if (!state.authenticated_media && req.path == "/_matrix/client/versions" &&
      reply.body.contains("versions")) {
    json kept = json::array();
    // Whole strings are compared: of v1.1 and v1.11, v1.1 stays.
    for (const auto& v : reply.body["versions"])
      if (v != "v1.11" && v != "v1.12" && v != "v1.13") kept.push_back(v);
    reply.body["versions"] = kept;
  }
  if (state.service_endpoints) return;
  auto flows = reply.body.find("flows");
  if (flows == reply.body.end() || !flows->is_array()) return;
  json kept = json::array();
  for (const auto& flow : *flows) {
    // One service stage is enough to drop the whole flow.
    bool service = flow.is_object() && service_type(flow.value("type", json()));
    if (flow.is_object() && flow.contains("stages") && flow["stages"].is_array())
      for (const auto& stage : flow["stages"]) service = service || service_type(stage);
    if (!service) kept.push_back(flow);
  }
  *flows = kept;
}

void register_server_mode(Router& r) {
  r.add("PUT", "/_kiv_test/server_mode", [](Call& c) {
    const json body = c.body();
    if (body.contains("service_endpoints"))
      c.state.service_endpoints = body["service_endpoints"].get<bool>();
    if (body.contains("authenticated_media"))
      c.state.authenticated_media = body["authenticated_media"].get<bool>();
    return Reply{200,
                 {{"service_endpoints", c.state.service_endpoints},
                  {"authenticated_media", c.state.authenticated_media}}};
  });
}

}  // namespace kiv::testserver
