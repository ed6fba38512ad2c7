/*
 * Replaces an account directory's store with a freshly signed-in one. saved_account_unusable tells
 * whether the saved sign-in is beyond use, StagedStore clears the side folder the new store is
 * built in, carry_old_store copies room keys and trust records across, and swap_in_staged_store
 * moves the folders and writes the account. Until that write succeeds the old store still exists
 * on disk, and each failing step of the swap tries to put the folders back.
 */
#include "kiv/json.hpp"
#include "session/profile_replace.hpp"

#include "device_trust/trust_store.hpp"
#include "protocol/failure.hpp"
#include "session/client_build.hpp"
#include "session/server_url.hpp"

#include "crypto/machine.hpp"

#include <set>

namespace kiv::worker {

namespace fs = std::filesystem;

// Answers true only on proof: no readable saved account, a server text that does not parse, or a
// 401 with M_UNKNOWN_TOKEN. An unreachable server or another status gives false, so a passing
// outage does not condemn a profile.
asio::awaitable<bool> saved_account_unusable(const fs::path& directory,
                                             const asio::any_io_executor& ex) {
  std::optional<SavedAccount> saved;
  try {
    saved = read_saved_account(directory);
  } catch (const std::exception&) {
    co_return true;
  }
  if (!saved) {
    co_return true;
  }
  std::optional<matrix::util::Url> server;
  try {
    server = parse_server_url(saved->server);
  } catch (const std::exception&) {
    co_return true;
  }
  auto http = build_http_client(ex);
  matrix::http::Request whoami;
  whoami.url = server->join("_matrix/client/v3/account/whoami").href();
  whoami.headers = {{"Authorization", "Bearer " + saved->session.access_token}};
  try {
    const matrix::http::Response answer = co_await http->send(std::move(whoami));
    if (answer.status == 401) {
      const json body = json_util::try_parse_json(answer.body).value_or(json());
      // An errcode that is not a text makes value() throw; the catch below then leads to false.
      co_return body.is_object() && body.value("errcode", "") == "M_UNKNOWN_TOKEN";
    }
  } catch (const std::exception&) {
    // Not reachable now: nothing shows the profile to be unusable.
  }
  co_return false;
}

StagedStore::StagedStore(fs::path directory) : folder_(directory / kStagedStoreFolder) {
  // What an interrupted replacement left is ours to clear.
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

StagedStore::~StagedStore() {
  // Unless the committed flag is set, leaving the scope removes the half-built folder, also when
  // an exception is the reason.
  if (!committed_) {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
}

namespace {

void copy_custom_value(matrix::client::Client& from, matrix::client::Client& to,
                       const std::string& key) {
  // A value the new store already has wins over the old one.
  if (to.get_custom_value(key)) {
    return;
  }
  if (const auto value = from.get_custom_value(key)) {
    to.set_custom_value(key, *value);
  }
}

}  // namespace

bool carry_old_store(const fs::path& directory, const std::string& passphrase,
                     WorkerSession& fresh) {
  const fs::path old_folder = directory / kStoreFolder;
  std::error_code ec;
  // Without a database there is nothing to lose, so this counts as carried.
  if (!fs::exists(old_folder / "matrix.sqlite3", ec)) {
    return true;  // nothing there to keep
  }
  try {
    // The old crypto records are filed under the old device: it must be known.
    const std::optional<SavedAccount> saved = read_saved_account(directory);
    const auto own = fresh.client->user_id();
    // Keys and trust belong to one user: a different or unknown user, or a new session without
    // encryption, carries nothing over.
    if (!saved || !own || saved->session.user_id != *own || !fresh.e2ee) {
      return false;
    }
    matrix::client::Client old(fresh.homeserver, fresh.http, old_folder, saved->passphrase);
    (void)passphrase;
    old.restore({saved->session.user_id, saved->session.device_id, saved->session.access_token,
                 saved->session.refresh_token});
    {
      // The inner scope closes the old crypto machine before the member lists are read from the
      // same store.
      matrix::crypto::Machine machine(old.store(), saved->session.user_id,
                                      saved->session.device_id);
      const json keys = machine.export_room_keys();
      fresh.e2ee->machine().import_room_keys(keys);
    }
    // The set holds a user once however many rooms they share, so each trust record is copied
    // once.
    std::set<std::string> users;
    for (const auto& room : old.rooms()) {
      for (const auto& member : old.members(room.room_id)) {
        users.insert(member.user_id);
      }
    }
    auto& to = *fresh.client;
    for (const auto& user : users) {
      copy_custom_value(old, to, kDeviceTrustPrefix + user);
      copy_custom_value(old, to, kAccountTrustPrefix + user);
    }
    copy_custom_value(old, to, kDeviceTrustMigrated);
    return true;
  } catch (const std::exception&) {
    // False, passed on as "carried", makes the swap keep the old store instead of deleting it.
    return false;
  }
}

void swap_in_staged_store(const fs::path& directory, const SavedAccount& account, bool carried) {
  const fs::path live = directory / kStoreFolder;
  const fs::path staged = directory / kStagedStoreFolder;
  // A carried store is only set aside for the length of the swap; one that was not carried goes to
  // the folder that is kept.
  const fs::path old = directory / (carried ? "store.old" : kKeptStoreFolder);
  std::error_code ec;
  // The target name must be free, since a folder cannot be renamed onto one that has files.
  fs::remove_all(old, ec);
  const bool had_live = fs::exists(live, ec);
  if (had_live) {
    fs::rename(live, old, ec);
    if (ec) {
      fail("cannot set the old store aside");
    }
  }
  fs::rename(staged, live, ec);
  if (ec) {
    if (had_live) {
      // The live name is empty at this point, so the old store goes back before the failure is
      // reported.
      fs::rename(old, live, ec);
    }
    fail("cannot put the new store in place");
  }
  try {
    write_saved_account(directory, account);
  } catch (...) {
    // The renames are undone in reverse order, the new store first, because both stores need the
    // live name. The separate error code keeps the undo from throwing over the original exception.
    std::error_code undo;
    fs::rename(live, staged, undo);
    if (had_live) {
      fs::rename(old, live, undo);
    }
    throw;
  }
  // Deleting comes last: only now do the saved account and the live store belong together.
  if (carried) {
    fs::remove_all(old, ec);
  }
}

}  // namespace kiv::worker
