#pragma once

#include <cstdlib>
#include <string>

// Compile-time settings of the worker, each overridable by the environment
// variable of the same name so tests and local runs can point at a test server.

#ifndef KIV_HOMESERVER_URL
#define KIV_HOMESERVER_URL "https://matrix.kiv.chat/"
#endif

#ifndef KIV_GIF_FILE_HOSTS
#define KIV_GIF_FILE_HOSTS "static.klipy.com,media.klipy.com,cdn.klipy.com"
#endif

#ifndef KIV_EXTRA_CA_FILE
#define KIV_EXTRA_CA_FILE ""
#endif

#ifndef KIV_LINK_ACCOUNT_LOCALPART
#define KIV_LINK_ACCOUNT_LOCALPART "kiv-link-service-bot"
#endif

#ifndef KIV_VOICE_HOSTS
#define KIV_VOICE_HOSTS ""
#endif

namespace kiv::worker {

inline std::string setting(const char* name, const char* built_in) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : std::string(built_in);
}

// The one homeserver address the worker accepts.
inline std::string homeserver_setting() {
  return setting("KIV_HOMESERVER_URL", KIV_HOMESERVER_URL);
}

// An extra CA certificate file trusted beside the system store (empty: none).
inline std::string extra_ca_file_setting() {
  return setting("KIV_EXTRA_CA_FILE", KIV_EXTRA_CA_FILE);
}

// The three hosts that serve GIF files of the catalogue, comma-separated.
inline std::string gif_file_hosts_setting() {
  return setting("KIV_GIF_FILE_HOSTS", KIV_GIF_FILE_HOSTS);
}

// The localpart of the community service's link account on the own
// homeserver, which sits in servers without being a person whose devices are
// checked.
inline std::string link_account_localpart_setting() {
  return setting("KIV_LINK_ACCOUNT_LOCALPART", KIV_LINK_ACCOUNT_LOCALPART);
}

// Media server hosts accepted for voice beside the homeserver's own host,
// comma-separated (empty: only the homeserver's host).
inline std::string voice_hosts_setting() { return setting("KIV_VOICE_HOSTS", KIV_VOICE_HOSTS); }

}  // namespace kiv::worker
