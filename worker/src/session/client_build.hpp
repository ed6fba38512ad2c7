#pragma once

#include "session/worker_session.hpp"

#include <asio/any_io_executor.hpp>

namespace kiv::worker {

// The HTTP client of a session: no redirects, 22 s per request unless a
// request says otherwise, the extra CA of the settings trusted beside the system's.
std::shared_ptr<matrix::http::Client> build_http_client(const asio::any_io_executor& ex);

// The Matrix client of an account directory on its encrypted stores in
// "store" (or `store_folder` inside the directory), opened with the
// passphrase. The store folder is 0700 and its files 0600. The session
// values start empty.
WorkerSession build_client(const asio::any_io_executor& ex, const std::filesystem::path& directory,
                           const matrix::util::Url& server, const std::string& passphrase,
                           const char* store_folder = nullptr);

// The store folder 0700 and every file in it 0600, whatever made them.
void restrict_store_folder(const std::filesystem::path& folder);

// Joins the crypto machine of the signed-in device to the client (made on
// the first sign-in, loaded from the store afterwards).
void attach_encryption(WorkerSession& session);

}  // namespace kiv::worker
