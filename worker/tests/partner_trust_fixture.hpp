/*
 * Gives each test a fresh setting: a running homeserver double, an encrypted session for anna in a
 * temporary directory, and bob kept as nothing more than keys and access tokens. Bob's helpers
 * sign key objects and upload them as plain HTTP requests, while anna's drive the worker's
 * coroutines to their end and read back what was stored. Both sides share one io_context, which
 * the run helpers pump on the calling thread. A device must be in the devices map with its token
 * before it can publish, sign or log out.
 */
#pragma once
// A signed-in worker session of anna against the homeserver double over
// TLS, on a real encrypted store, and a partner bob whose devices and
// cross-signing keys the test publishes through the client-server API.

#include "device_trust/trust_store.hpp"
#include "device_trust/verify.hpp"
#include "session/client_build.hpp"
#include "session/device_code.hpp"

#include "kiv_testserver/homeserver.hpp"

#include "failure_of.hpp"
#include "trust_keys.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>

namespace kiv::worker::testing {

inline const std::string kAnna = "@anna:localhost";
inline const std::string kBob = "@bob:localhost";

// Both keys are generated on construction, so devices[id] for a missing id yields a device with
// usable keys but an empty id and token, which the caller fills in before publishing.
struct PartnerDevice {
  std::string id;
  std::string token;
  SigningKey key = SigningKey::make();
  std::string curve = random_curve_key();
};

class PartnerTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.start();
    root = std::filesystem::temp_directory_path() /
           ("kiv-partner-trust-" + std::to_string(::getpid()));
    // The directory name carries the process id, so test processes running side by side do not
    // share one; a leftover from an earlier process with the same id is cleared here.
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    ::setenv("KIV_SECRET_KEY_FILE", (root / "secret.key").c_str(), 1);
    ::setenv("KIV_EXTRA_CA_FILE", server.ca_file().c_str(), 1);
    const json anna =
        server.control("POST", "users", {{"username", "anna"}, {"password", "pw-anna"}});
    // Bob's device id is fixed so that tests can name it. He has no keys on the server until a
    // test calls publish.
    const json bob = server.control(
        "POST", "users", {{"username", "bob"}, {"password", "pw-bob"}, {"device_id", "BOBA"}});
    devices["BOBA"].id = "BOBA";
    devices["BOBA"].token = bob["access_token"].get<std::string>();
    session = build_client(io.get_executor(), root / "anna",
                           matrix::util::Url::parse(server.base_url() + "/"), "passphrase");
    // Anna's ids and token come from the control answer, so no login request is made. The account
    // is restored before encryption is attached to the session.
    session.client->restore({kAnna, anna["device_id"].get<std::string>(),
                             anna["access_token"].get<std::string>(), std::nullopt});
    attach_encryption(session);
  }
  void TearDown() override {
    // Drops the client while the server and the io_context still exist, so that the run below can
    // finish the work it leaves behind.
    session = WorkerSession();
    io.restart();
    io.run();  // lets the HTTP client close its connections
    server.stop();
    ::unsetenv("KIV_SECRET_KEY_FILE");
    ::unsetenv("KIV_EXTRA_CA_FILE");
    std::filesystem::remove_all(root);
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    // An optional lets T be a type without a default constructor; it is filled only when the task
    // ends without an exception.
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) {
        out.emplace(std::move(value));
      }
    });
    // A run that has used up its work leaves the context stopped. Without the restart every later
    // run would return at once and the task would not execute.
    io.restart();
    io.run();
    if (failure) {
      std::rethrow_exception(failure);
    }
    return std::move(*out);
  }
  // A void task hands its completion handler only the exception, with no value, so it needs its
  // own overload beside the template.
  void run(asio::awaitable<void> task) {
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
    io.restart();
    io.run();
    if (failure) {
      std::rethrow_exception(failure);
    }
  }
  // The failure text of a task, "" when it succeeds.
  std::string failure_of_task(asio::awaitable<void> task) {
    return failure_of([&] { run(std::move(task)); });
  }

  // Borrows the HTTP client of anna's session but sends the given token, so the server takes the
  // request as coming from that token's owner. Any status other than 200 throws.
  json call_as(const std::string& token, const std::string& method, const std::string& path,
               const json& body) {
    matrix::http::Request request;
    request.method = method;
    request.url = server.base_url() + path;
    request.headers.emplace_back("Authorization", "Bearer " + token);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body.dump();
    const matrix::http::Response response = run(session.http->send(std::move(request)));
    if (response.status != 200) {
      throw std::runtime_error(path + " answered " + std::to_string(response.status));
    }
    return json::parse(response.body);
  }

  // --- bob's side
  void publish(const std::string& device) {
    PartnerDevice& d = devices.at(device);
    call_as(d.token, "POST", "/_matrix/client/v3/keys/upload",
            {{"device_keys", device_entry(kBob, d.id, d.key, d.curve)}});
  }
  void add_device(const std::string& device) {
    const json made = server.control("POST", "users/" + kBob + "/devices", {{"device_id", device}});
    devices[device].id = device;
    devices[device].token = made["access_token"].get<std::string>();
    publish(device);
  }
  // The id stays and both keys change, so code_of gives a new code for the same device from here
  // on.
  void new_keys(const std::string& device) {
    devices.at(device).key = SigningKey::make();
    devices.at(device).curve = random_curve_key();
    publish(device);
  }
  void log_out(const std::string& device) {
    // The token is read from the map entry, so the request has to go out before the entry is
    // erased.
    call_as(devices.at(device).token, "POST", "/_matrix/client/v3/logout", json::object());
    devices.erase(device);
  }
  // New master and self-signing keys; `signed_devices` get the self-signing
  // key's signature and `signer` signs the master key.
  void cross_sign(const std::vector<std::string>& signed_devices,
                  const std::optional<std::string>& signer, bool keep_master = false) {
    // Keeping the master key rotates only the self-signing key, which leaves a pinned account key
    // valid.
    if (!keep_master) {
      master = SigningKey::make();
    }
    // Replaced on every call, so signatures from an earlier call stop counting: a device left out
    // of signed_devices is no longer cross-signed.
    self_signing = SigningKey::make();
    const std::string& token = devices.begin()->second.token;
    call_as(token, "POST", "/_matrix/client/v3/keys/device_signing/upload",
            cross_signing_upload(kBob, "bob", "pw-bob", master, self_signing));
    // Stays null until an entry is added, which is how the end of the method knows whether there
    // is anything to upload.
    json body;
    for (const auto& id : signed_devices) {
      const PartnerDevice& d = devices.at(id);
      json entry = device_entry(kBob, d.id, d.key, d.curve);
      self_signing.sign(entry, kBob, self_signing.pub);
      body[kBob][id] = entry;
    }
    if (signer) {
      json m = cross_signing_key(kBob, "master", master);
      devices.at(*signer).key.sign(m, kBob, *signer);
      // A master key is filed under its own public key, in the place where a device entry has its
      // device id.
      body[kBob][master.pub] = m;
    }
    if (!body.is_null()) {
      call_as(token, "POST", "/_matrix/client/v3/keys/signatures/upload", body);
    }
  }
  // A device's code as anna's worker computes it.
  std::string code_of(const std::string& device) const {
    const PartnerDevice& d = devices.at(device);
    return device_code(kBob, d.id, d.key.pub, d.curve);
  }

  // --- anna's side
  // A joined encrypted room of anna and bob (of the given creation type).
  std::string shared_room(const std::optional<std::string>& type = std::nullopt) {
    json body = {{"creator", kBob},
                 {"invite", {kAnna}},
                 {"initial_state",
                  {{{"type", "m.room.encryption"},
                    {"state_key", ""},
                    {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}};
    if (type) {
      body["creation_content"] = {{"type", *type}};
    }
    const std::string room = server.control("POST", "rooms", body)["room_id"].get<std::string>();
    server.control("POST", "rooms/" + room + "/membership",
                   {{"user_id", kAnna}, {"membership", "join"}});
    // The room was made and joined through the control interface, so anna's client learns of it
    // only by syncing.
    run(session.client->sync({}));
    return room;
  }
  std::string verify(json request) {
    return failure_of([&] { run(verify_peer_device(session, request)); });
  }
  matrix::crypto::LocalTrust library_trust(const std::string& device) {
    const auto d = session.e2ee->machine().device(kBob, device);
    // Throwing keeps a device that was not fetched yet from being mistaken for one with unset
    // trust.
    if (!d) {
      throw std::runtime_error("unknown device " + device);
    }
    return d->trust;
  }
  std::optional<TrustedDeviceMap> stored_map() { return load_device_trust(*session.client, kBob); }
  std::optional<std::string> stored_account_key() {
    return load_account_trust(*session.client, kBob);
  }
  // Bodies of the POSTs to /keys/query the double saw, in order.
  std::vector<json> key_queries() {
    const json seen = server.control("GET", "requests");
    std::vector<json> bodies;
    for (const auto& r : seen["requests"]) {
      if (r.value("path", std::string()).find("/keys/query") != std::string::npos) {
        // The log holds each body as a string of JSON, hence the second parse.
        bodies.push_back(json::parse(r["body"].get<std::string>()));
      }
    }
    return bodies;
  }

  testserver::Homeserver server;
  // Declared before the session and so destroyed after it, because the session's client is built
  // on this context's executor.
  asio::io_context io;
  std::filesystem::path root;
  WorkerSession session;
  std::map<std::string, PartnerDevice> devices;
  SigningKey master = SigningKey::make();
  SigningKey self_signing = SigningKey::make();
};

}  // namespace kiv::worker::testing
