/*
 * Builds the link account's full id from the configured localpart and the own server name,
 * answering false when no own id is available.
 */
#include "device_trust/link_account.hpp"

#include "settings.hpp"

namespace kiv::worker {

bool is_link_account(WorkerSession& session, std::string_view user_id) {
  const auto own = session.client ? session.client->user_id() : std::nullopt;
  if (!own) {
    return false;
  }
  const auto colon = own->find(':');
  if (colon == std::string::npos) {
    return false;
  }
  // Cutting at the first colon keeps a port: "@me:example.org:8448" yields ":example.org:8448".
  return user_id == "@" + link_account_localpart_setting() + own->substr(colon);
}

}  // namespace kiv::worker
