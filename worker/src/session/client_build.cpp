/*
 * Builds a WorkerSession in two steps. build_client makes the HTTP client, the store folder and
 * the Matrix client on it, and leaves session.e2ee for attach_encryption, which needs
 * session.client in place.
 */
#include "session/client_build.hpp"

#include "diagnostics/homeserver_notes.hpp"
#include "session/saved_account.hpp"
#include "settings.hpp"

#include <sys/stat.h>

namespace kiv::worker {

std::shared_ptr<matrix::http::Client> build_http_client(const asio::any_io_executor& ex) {
  matrix::http::ClientOptions options;
  options.timeout = std::chrono::seconds(22);
  options.extra_ca_file = extra_ca_file_setting();
  options.on_response = note_homeserver_answer;
  return std::make_shared<matrix::http::Client>(ex, options);
}

void restrict_store_folder(const std::filesystem::path& folder) {
  // With an error_code a failure here does not throw, and a folder that cannot be opened gives a
  // loop of zero rounds.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  ::chmod(folder.c_str(), 0700);
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::error_code type_ec;
    if (entry.is_regular_file(type_ec)) {
      ::chmod(entry.path().c_str(), 0600);
    }
  }
}

WorkerSession build_client(const asio::any_io_executor& ex, const std::filesystem::path& directory,
                           const matrix::util::Url& server, const std::string& passphrase,
                           const char* store_folder) {
  WorkerSession session;
  session.homeserver = server;
  session.directory = directory;
  session.http = build_http_client(ex);
  const std::filesystem::path store = directory / (store_folder ? store_folder : kStoreFolder);
  // SQLite makes its files with the process's umask: they are narrowed at once.
  restrict_store_folder(store);
  session.client =
      std::make_unique<matrix::client::Client>(server, session.http, store, passphrase);
  // The first pass closes the folder before SQLite writes into it; this one reaches the files the
  // client's constructor has just made.
  restrict_store_folder(store);
  return session;
}

void attach_encryption(WorkerSession& session) {
  session.e2ee = std::make_unique<matrix::crypto::Encryption>(*session.client);
  // The client gets a bare pointer, so session.e2ee stays the owner. Both objects live on the
  // heap, so moving the WorkerSession keeps their references to each other valid.
  session.client->set_crypto(session.e2ee.get());
}

}  // namespace kiv::worker
