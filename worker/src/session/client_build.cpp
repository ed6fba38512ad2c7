#include "session/client_build.hpp"

#include "session/saved_account.hpp"
#include "settings.hpp"

namespace kiv::worker {

std::shared_ptr<matrix::http::Client> build_http_client(const asio::any_io_executor& ex) {
  matrix::http::ClientOptions options;
  options.timeout = std::chrono::seconds(22);
  options.extra_ca_file = extra_ca_file_setting();
  return std::make_shared<matrix::http::Client>(ex, options);
}

WorkerSession build_client(const asio::any_io_executor& ex, const std::filesystem::path& directory,
                           const matrix::util::Url& server, const std::string& passphrase) {
  WorkerSession session;
  session.homeserver = server;
  session.directory = directory;
  session.http = build_http_client(ex);
  session.client = std::make_unique<matrix::client::Client>(server, session.http,
                                                            directory / kStoreFolder, passphrase);
  return session;
}

void attach_encryption(WorkerSession& session) {
  session.e2ee = std::make_unique<matrix::crypto::Encryption>(*session.client);
  session.client->set_crypto(session.e2ee.get());
}

}  // namespace kiv::worker
