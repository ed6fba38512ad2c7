#include "session/restore.hpp"

#include "device_trust/migration.hpp"
#include "device_trust/own_account.hpp"
#include "process/runtime.hpp"
#include "protocol/failure.hpp"
#include "session/client_build.hpp"
#include "session/saved_account.hpp"
#include "session/server_url.hpp"

#include <asio/this_coro.hpp>

namespace kiv::worker {

asio::awaitable<asio::any_io_executor> session_executor(RequestContext& ctx) {
  if (ctx.runtime) {
    co_return ctx.runtime->executor();
  }
  co_return co_await asio::this_coro::executor;
}

bool same_directory(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) || a.lexically_normal() == b.lexically_normal();
}

json close_session(SessionSlot& slot) {
  slot.reset();
  return nullptr;
}

asio::awaitable<json> restore_account(RequestContext& ctx, const std::string& directory) {
  const std::optional<SavedAccount> saved = read_saved_account(directory);
  if (!saved) {
    co_return nullptr;
  }
  const matrix::util::Url server = parse_server_url(saved->server);
  const asio::any_io_executor ex = co_await session_executor(ctx);
  // A store has one owner: a session open on this same directory must let
  // go of it before the new client can open it. Everything that can fail on
  // a damaged account has been checked by now.
  if (ctx.session && same_directory(ctx.session->directory, directory)) {
    ctx.session.reset();
  }
  WorkerSession session = build_client(ex, directory, server, saved->passphrase);
  session.client->restore({saved->session.user_id, saved->session.device_id,
                           saved->session.access_token, saved->session.refresh_token});
  attach_encryption(session);
  migrate_device_trust(session);
  json account = own_sync_account(session);
  // Only now: a failure above leaves the slot as it was.
  ctx.session.reset();
  ctx.session.emplace(std::move(session));
  co_return account;
}

}  // namespace kiv::worker
