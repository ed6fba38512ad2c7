#pragma once
// A second account's own calls to the homeserver double's client-server API,
// beside the worker under test.

#include "http/client.hpp"
#include "workerharness/worker_harness.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <string>

namespace kiv::worker::testing {

// One call with `token`; the HTTP status, -1 when the call itself failed.
inline int call_as(kiv::testing::WorkerHarness& harness, const std::string& token,
                   const std::string& method, const std::string& path, const nlohmann::json& body) {
  asio::io_context io;
  kiv::matrix::http::ClientOptions options;
  options.extra_ca_file = harness.server().ca_file();
  kiv::matrix::http::Client http(io.get_executor(), options);
  kiv::matrix::http::Request request;
  request.method = method;
  request.url = harness.server().base_url() + path;
  request.headers.emplace_back("Authorization", "Bearer " + token);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = body.dump();
  long status = 0;
  asio::co_spawn(
      io, http.send(std::move(request)),
      [&](std::exception_ptr e, kiv::matrix::http::Response r) { status = e ? -1 : r.status; });
  io.run();
  return static_cast<int>(status);
}

}  // namespace kiv::worker::testing
