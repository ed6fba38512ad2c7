/*
 * Gets a media server address and a participant token from the homeserver for one channel, and
 * checks both before handing them on. join_voice_channel works in a fixed order: device
 * confirmation, the form of the channel name, the HTTP status, the media URL, then the token size.
 * Each failed check leaves through fail, so a returned address and token have passed them all. The
 * URL check takes the homeserver's own host first and falls back to the comma-separated hosts
 * setting.
 */
#include "servers/voice.hpp"

#include "protocol/failure.hpp"
#include "security/own_device.hpp"
#include "servers/channel_ids.hpp"
#include "servers/room_kinds.hpp"
#include "session/homeserver_request.hpp"
#include "session/params.hpp"
#include "settings.hpp"

#include "util/url.hpp"

namespace kiv::worker {
namespace {

constexpr std::size_t kMaxTokenBytes = 8192;

bool is_listed_voice_host(const std::string& host) {
  const std::string hosts = voice_hosts_setting();
  std::size_t start = 0;
  while (start < hosts.size()) {
    const std::size_t comma = hosts.find(',', start);
    const std::size_t end = comma == std::string::npos ? hosts.size() : comma;
    const std::string listed = hosts.substr(start, end - start);
    if (!listed.empty()) {
      const auto normal = matrix::util::Url::try_parse("wss://" + listed + "/");
      if (normal && normal->host() && *normal->host() == host && normal->path() == "/") {
        return true;
      }
    }
    if (comma == std::string::npos) {
      break;
    }
    start = comma + 1;
  }
  return false;
}

}  // namespace

bool is_allowed_voice_url(const matrix::util::Url& url, const matrix::util::Url& homeserver) {
  if (url.scheme() != "wss" || !url.username().empty() || !url.password().empty() || !url.host()) {
    return false;
  }
  // Both sides are optional values. The host test above keeps two absent hosts from comparing
  // equal here and makes the dereference valid.
  return url.host() == homeserver.host() || is_listed_voice_host(*url.host());
}

asio::awaitable<json> join_voice_channel(WorkerSession& session, std::string room_id,
                                         const json& request) {
  matrix::client::Client& client = *session.client;
  co_await require_confirmed_device(session);
  const std::string& channel = str_param(request, "channel");
  // The kind of room decides which form of name is accepted, so a call key is refused in a group
  // room and a voice channel id elsewhere.
  const bool valid =
      is_group_room(client, room_id) ? is_voice_channel_id(channel) : is_call_key(channel);
  if (!valid) {
    fail("invalid voice channel");
  }
  const matrix::util::Url url = session.homeserver.join("kiv/v1/voice/token");
  matrix::http::Request post = session_request(session, "POST", url);
  json body = json::object();
  body["channel"] = channel;
  body["community"] = room_id;
  post.headers.emplace_back("Content-Type", "application/json");
  post.body = body.dump();
  const matrix::http::Response response = co_await session.http->send(std::move(post));
  if (response.status == 403) {
    fail("group permission");
  }
  if (!response.is_success()) {
    fail("voice unavailable");
  }
  const json answer = response.json();
  const json& server_url = path(answer, {"server_url"});
  if (!server_url.is_string()) {
    fail("invalid request");
  }
  const matrix::util::Url media =
      matrix::util::Url::parse(server_url.get_ref<const std::string&>());
  if (!is_allowed_voice_url(media, session.homeserver)) {
    fail("voice unavailable");
  }
  const json& token = path(answer, {"participant_token"});
  if (!token.is_string()) {
    fail("invalid request");
  }
  // Accepted sizes run from 1 to 8192 bytes, both included.
  const std::size_t size = token.get_ref<const std::string&>().size();
  if (size == 0 || size > kMaxTokenBytes) {
    fail("voice unavailable");
  }
  json result = json::object();
  // Only a JSON false turns sharing off; a value of another type, such as a string, leaves it on.
  result["canShare"] = path(answer, {"can_share"}) != false;
  result["token"] = token;
  // Written out from the parsed URL, so the app receives the address that was checked and not the
  // server's raw string.
  result["url"] = media.href();
  co_return result;
}

}  // namespace kiv::worker
