/*
 * Drives coroutine-based client code from plain synchronous tests. A test makes users on a
 * homeserver shared by its suite, signs clients in to them, and passes each client coroutine to
 * run, which turns the context until the work is done and answers the result or throws the
 * failure. The context and the store folders belong to one test, while the server, its request log
 * and the user counter carry over between tests.
 */
#pragma once
// A homeserver double on loopback TLS and clients that sign in to it.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <memory>
#include <optional>

#include "client/client.hpp"
#include "kiv_testserver/homeserver.hpp"
#include "test_dir.hpp"

namespace kiv::matrix::testing {

using client::Json;

// Runs one coroutine on the context and answers its result.
template <class T>
T run(asio::io_context& ctx, asio::awaitable<T> task) {
  // Filled only on success; when the coroutine failed, the value handed to the handler means
  // nothing.
  std::optional<T> result;
  std::exception_ptr error;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result = std::move(value);
  });
  // A context that ran out of work stays stopped, and without restart the next run would return at
  // once. Since ctx.run() blocks until no work is left, the locals captured by reference outlive
  // the handler.
  ctx.restart();
  ctx.run();
  // Rethrowing keeps the original type, so a test can catch ApiError and read its fields.
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

// A coroutine without a result completes with the exception alone, hence the separate overload.
inline void run(asio::io_context& ctx, asio::awaitable<void> task) {
  std::exception_ptr error;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) { error = e; });
  ctx.restart();
  ctx.run();
  if (error) std::rethrow_exception(error);
}

// The failure text of fn, empty when it succeeds.
template <class Fn>
std::string error_of(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    // Comparing this text with an expected message also fails the test when fn unexpectedly
    // succeeds, because the answer is then empty.
    return e.what();
  }
  return "";
}

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new testserver::Homeserver();
    server_->start();
  }
  static void TearDownTestSuite() {
    server_->stop();
    delete server_;
    server_ = nullptr;
  }

  testserver::Homeserver& server() { return *server_; }

  // A new user on the double ("<name><n>" so tests never share one).
  std::string make_user(const std::string& name, const std::string& password = "secret-pass") {
    // The first call with "alice" gives alice1 and a following one with "bob" gives bob2, while
    // the display name stays the bare name. Tests compare against both forms.
    std::string local = name + std::to_string(++counter_);
    server().control("POST", "users",
                     {{"username", local}, {"password", password}, {"displayname", name}});
    return local;
  }
  std::string user_id(const std::string& local) {
    return "@" + local + ":" + server().server_name();
  }

  std::shared_ptr<http::Client> http_client() {
    http::ClientOptions o;
    // Lets the client verify the certificate the double presents on its TLS port.
    o.extra_ca_file = server().ca_file();
    o.timeout = std::chrono::milliseconds(5000);
    return std::make_shared<http::Client>(ctx_.get_executor(), o);
  }

  static client::ClientOptions fast_store() {
    client::ClientOptions o;
    // One pass over 8 MiB (8 << 20 bytes) keeps the key derivation cheap, as nearly every test
    // creates new stores.
    o.kdf = {.ops = 1, .mem_bytes = 8 << 20};
    return o;
  }

  std::unique_ptr<client::Client> open_client(const std::filesystem::path& dir,
                                              const std::string& passphrase = "store passphrase") {
    return std::make_unique<client::Client>(util::Url::parse(server().base_url() + "/"),
                                            http_client(), dir, passphrase, fast_store());
  }

  // A client in its own folder, signed in as `local`.
  std::unique_ptr<client::Client> signed_in(const std::string& local,
                                            const std::string& password = "secret-pass") {
    // The fixture owns the folder, so it outlives a client held in a test's local variable and
    // goes away after the store file is closed.
    dirs_.push_back(std::make_unique<TempDir>());
    auto c = open_client(dirs_.back()->path());
    auto req = client::LoginRequest::password_for_user(local, password);
    req.device_display_name = "KIV Windows";
    run(ctx_, c->login(req));
    return c;
  }

  client::SyncResult sync(client::Client& c, std::optional<std::string> since = std::nullopt) {
    client::SyncSettings s;
    // Giving an earlier token makes the server answer the same stretch again, which the replay
    // tests rely on.
    s.since = std::move(since);
    return run(ctx_, c.sync(s));
  }

  Json requests(const std::string& path_regex) {
    // The pattern enters the query unescaped, so a character such as & or # would cut it short.
    return server().control("GET", "requests?path=" + path_regex)["requests"];
  }

  asio::io_context ctx_;
  std::vector<std::unique_ptr<TempDir>> dirs_;
  static inline testserver::Homeserver* server_ = nullptr;
  static inline std::atomic<int> counter_{0};
};

}  // namespace kiv::matrix::testing
