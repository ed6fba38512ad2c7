#include "session/homeserver_request.hpp"

#include "protocol/failure.hpp"

namespace kiv::worker {

matrix::http::Request session_request(WorkerSession& session, std::string method,
                                      const matrix::util::Url& url) {
  const auto& stored = session.client->session();
  if (!stored || stored->access_token.empty()) {
    fail("missing session");
  }
  matrix::http::Request request;
  request.method = std::move(method);
  request.url = url.href();
  request.headers.emplace_back("Authorization", "Bearer " + stored->access_token);
  return request;
}

}  // namespace kiv::worker
