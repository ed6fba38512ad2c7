/*
 * Drives an in-process Homeserver over HTTPS on the loopback address. The fixture starts a server
 * before each test body and then points a client at the port and CA file that server reports, so
 * the client is made after start(). Client requests pass through send(), which folds the reply
 * into a Resp; the sync, room and message helpers build on it. Accounts are set up through
 * hs->control(), a call on the server object that does not use the client.
 */
#pragma once
// A fresh test homeserver per test and a TLS client that trusts only its CA.
#include "kiv/json.hpp"
#include "kiv_testserver/homeserver.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>

namespace kiv::testserver::test {

using json = nlohmann::json;

// A status of -1 means no HTTP reply arrived, and body then stays null. A reply that is not JSON
// keeps its text in raw and leaves body as a discarded value.
struct Resp {
  int status = 0;
  json body;
  std::string raw;
  // The is_object() guard is needed because value() throws on null, arrays and discarded values;
  // those give an empty code here.
  std::string errcode() const { return body.is_object() ? body.value("errcode", "") : ""; }
};

inline std::unique_ptr<httplib::SSLClient> make_client(const Homeserver& hs) {
  auto cli = std::make_unique<httplib::SSLClient>("127.0.0.1", hs.port());
  cli->set_ca_cert_path(hs.ca_file().c_str());
  cli->enable_server_certificate_verification(true);
  cli->set_read_timeout(30, 0);
  return cli;
}

// Any method other than GET, DELETE or PUT is sent as POST, and GET drops the body and content
// type. An empty token sends no Authorization header.
inline Resp send(httplib::SSLClient& cli, const std::string& method, const std::string& path,
                 const std::string& body, const std::string& token,
                 const std::string& content_type = "application/json") {
  httplib::Headers headers;
  if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
  httplib::Result r =
      method == "GET"      ? cli.Get(path.c_str(), headers)
      : method == "DELETE" ? cli.Delete(path.c_str(), headers, body, content_type.c_str())
      : method == "PUT"    ? cli.Put(path.c_str(), headers, body, content_type.c_str())
                           : cli.Post(path.c_str(), headers, body, content_type.c_str());
  Resp out;
  if (!r) {
    out.status = -1;
    return out;
  }
  out.status = r->status;
  out.raw = r->body;
  out.body = kiv::json_util::try_parse_json(r->body, {.max_depth = kiv::json_util::kNoDepthLimit})
                 .value_or(json(json::value_t::discarded));
  return out;
}

class HomeserverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hs = std::make_unique<Homeserver>();
    hs->start();
    cli = make_client(*hs);
  }
  void TearDown() override {
    cli.reset();
    hs.reset();
  }

  // A null body goes out as zero bytes, not as the text "null"; json::object() goes out as "{}".
  Resp call(const std::string& method, const std::string& path, const json& body = json(),
            const std::string& token = "") {
    return send(*cli, method, path, body.is_null() ? std::string() : body.dump(), token);
  }
  Resp raw_call(const std::string& method, const std::string& path, const std::string& body,
                const std::string& token = "") {
    return send(*cli, method, path, body, token);
  }
  json ctl(const std::string& method, const std::string& path, const json& body = json::object()) {
    return hs->control(method, path, body);
  }
  struct Account {
    std::string user_id, device_id, token;
  };
  // Taking extra by value lets the name and default password be added without touching the
  // caller's object. For "bob" the default is "secret-bob".
  Account user(const std::string& name, json extra = json::object()) {
    extra["username"] = name;
    if (!extra.contains("password")) extra["password"] = "secret-" + name;
    json r = ctl("POST", "users", extra);
    return {r["user_id"], r["device_id"], r["access_token"]};
  }
  // Sync with a since token (empty: initial) and no waiting.
  json sync(const Account& a, const std::string& since = "", int timeout = 0) {
    std::string path = "/_matrix/client/v3/sync?timeout=" + std::to_string(timeout);
    if (!since.empty()) path += "&since=" + since;
    Resp r = call("GET", path, json(), a.token);
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body;
  }
  std::string create_room(const Account& a, json body = json::object()) {
    Resp r = call("POST", "/_matrix/client/v3/createRoom", body, a.token);
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body.value("room_id", "");
  }
  std::string send_text(const Account& a, const std::string& room, const std::string& text,
                        const std::string& txn) {
    Resp r = call("PUT", "/_matrix/client/v3/rooms/" + room + "/send/m.room.message/" + txn,
                  {{"msgtype", "m.text"}, {"body", text}}, a.token);
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body.value("event_id", "");
  }

  std::unique_ptr<Homeserver> hs;
  std::unique_ptr<httplib::SSLClient> cli;
};

}  // namespace kiv::testserver::test
