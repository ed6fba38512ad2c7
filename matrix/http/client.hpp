#pragma once
// The HTTP client: libcurl's multi interface driven by the Asio runtime.
// HTTP/2 over TLS where the server offers it, the system CA store plus one
// optional extra CA file, certificate checks always on, redirects never
// followed (a redirect answer is returned as it is), a limit per request and
// a response size cap. A request is an awaitable; cancelling it (for example
// by racing it with a timer through `||`) stops its transfer at once.
//
// The client serialises its curl work on its own strand, so any number of
// coroutines on any threads may share one client. On a multi-threaded
// io_context, each awaiting coroutine should run on a strand of its own (the
// usual rule for per-operation cancellation).
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "http/types.hpp"

namespace kiv::matrix::http {

struct ClientOptions {
  std::chrono::milliseconds timeout{22'000};  // per request, start to last body byte
  std::size_t max_response_bytes = std::size_t{64} << 20;
  std::string extra_ca_file;  // PEM; trusted beside the system store
  std::string user_agent = "KIV";
  // Told of every response that arrives (never of the request's headers or
  // body), on the thread of the coroutine that awaits it; for diagnostics.
  std::function<void(std::string_view method, std::string_view url, const Response&)> on_response;
};

class Client {
 public:
  // Fails with HttpError(tls) when the extra CA file cannot be read or holds
  // no certificate, HttpError(transport) when curl cannot start.
  Client(asio::any_io_executor executor, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request; answers the response whatever its status. Fails with
  // HttpError: timeout ("request timed out"), cancelled ("request cancelled"),
  // too_large ("response too large"), tls, transport, invalid_request.
  asio::awaitable<Response> send(Request request);

  const ClientOptions& options() const;
  asio::any_io_executor executor() const;

 private:
  asio::awaitable<Response> send_unobserved(Request request);
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kiv::matrix::http
