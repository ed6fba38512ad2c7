#pragma once

#include "loop/request_loop.hpp"

namespace kiv::worker {

// "restore": signs in again from "account.dpapi" in the directory; null when
// there is none. The slot changes only when everything has succeeded.
asio::awaitable<json> restore_account(RequestContext& ctx, const std::string& directory);

// "close": drops the session; nothing on disk changes.
json close_session(SessionSlot& slot);

// Whether two paths name one account directory.
bool same_directory(const std::filesystem::path& a, const std::filesystem::path& b);

// The executor for the session's HTTP and Matrix work.
asio::awaitable<asio::any_io_executor> session_executor(RequestContext& ctx);

}  // namespace kiv::worker
