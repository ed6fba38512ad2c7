/*
 * Accepts a server text only when its parsed form equals that of the configured homeserver, so
 * spellings with one normal form are equal.
 */
#include "session/server_url.hpp"

#include "protocol/failure.hpp"
#include "settings.hpp"

namespace kiv::worker {

matrix::util::Url parse_server_url(std::string_view text) {
  matrix::util::Url url = matrix::util::Url::parse(text);
  // A setting that does not parse refuses every server.
  const auto accepted = matrix::util::Url::try_parse(homeserver_setting());
  if (!accepted || url.href() != accepted->href()) {
    fail("invalid server");
  }
  return url;
}

}  // namespace kiv::worker
