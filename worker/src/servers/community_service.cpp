/*
 * Sends community operations as JSON to one endpoint, where the "action" field selects the work.
 * handle_community_service_op checks the room, fills the body for the operation and passes it to
 * community_request, which turns a failed status into an error code. Redeeming a link branches off
 * before the room check, as the caller need not be in the room yet. Creating a link first makes
 * sure that the community is not deleted and that the service's account is able to invite.
 */
#include "servers/community_service.hpp"

#include "device_trust/link_account.hpp"
#include "protocol/failure.hpp"
#include "router/session_router.hpp"
#include "servers/channel_ids.hpp"
#include "servers/room_kinds.hpp"
#include "session/homeserver_request.hpp"
#include "session/params.hpp"

#include <algorithm>
#include <limits>

namespace kiv::worker {
namespace {

using matrix::client::Membership;

constexpr std::int64_t kAdminLevel = 50;

// A key missing from the request reaches the service as an explicit null instead of being left
// out.
json value_or_null(const json& request, const char* key) {
  const auto it = request.find(key);
  return it == request.end() ? json(nullptr) : *it;
}

// The deleted mark as the homeserver has it now, so a community deleted on
// another device takes no new members either.
asio::awaitable<bool> deleted_on_server(WorkerSession& session, const std::string& room_id) {
  std::vector<std::string> segments{"state", "app.kiv.community_deleted"};
  const std::optional<json> mark = co_await fetch_room_resource(session, room_id, segments);
  // No mark, or a value other than JSON true, counts as not deleted.
  co_return mark&& path(*mark, {"deleted"}) == true;
}

// The service's link account holds the invite level in the room, is invited
// and is named in the room's state.
asio::awaitable<void> prepare_link_account(WorkerSession& session, const std::string& room_id) {
  matrix::client::Client& client = *session.client;
  json bridge = json::object();
  bridge["action"] = "bridge";
  bridge["community"] = room_id;
  const json answer = co_await community_request(session, kCommunityEndpoint, std::move(bridge));
  const json& named = path(answer, {"user"});
  if (!named.is_string()) {
    fail("invalid request");
  }
  const std::string own = client.user_id().value_or("");
  const std::string link = peer_user_id(own, named.get_ref<const std::string&>());
  // Only the configured account of the own homeserver is let in this way:
  // an answer naming anyone else would hand out invitation rights.
  if (!is_link_account(session, link)) {
    fail("invalid peer");
  }
  // The homeserver's record: the service may have joined since the last sync.
  std::vector<std::string> member_segments{"state", "m.room.member", link};
  const std::optional<json> member =
      co_await fetch_room_resource(session, room_id, member_segments);
  const json& membership = member ? path(*member, {"membership"}) : json();
  // An account already joined keeps its levels. One already invited gets its level but no second
  // invitation. Without a member record the value is null, so both steps run.
  if (membership != "join") {
    std::vector<std::string> segments{"state", "m.room.power_levels"};
    // A Matrix state event replaces the whole content before it. The full levels are therefore
    // read, changed in two places and sent back; sending those two fields alone would drop all the
    // other levels.
    std::optional<json> levels = co_await fetch_room_resource(session, room_id, segments);
    if (!levels) {
      fail("group unavailable");
    }
    const std::int64_t invite = as_int64(path(*levels, {"invite"})).value_or(kAdminLevel);
    if (invite > kAdminLevel) {
      fail("group permission");
    }
    // Staying one below the admin level lets the account invite without counting as an admin. The
    // room's invite level moves along with it: 50 or a missing value becomes 49, 0 stays 0, and 51
    // has already failed above.
    const std::int64_t level = std::min<std::int64_t>(invite, kAdminLevel - 1);
    if (!levels->is_object() || !path(*levels, {"users"}).is_object()) {
      fail("group unavailable");
    }
    (*levels)["invite"] = level;
    (*levels)["users"][link] = level;
    // Sent before the invitation, so the account has its level by the time it joins.
    co_await client.send_state(room_id, "m.room.power_levels", "", std::move(*levels));
    if (membership != "invite") {
      co_await client.invite(room_id, link);
    }
  }
  json named_content = json::object();
  named_content["user"] = link;
  // Also reached when the account had already joined, so the room's state names it in that case
  // too.
  co_await client.send_state(room_id, "app.kiv.link_service", "", std::move(named_content));
}

asio::awaitable<json> redeem_link(WorkerSession& session, const json& request) {
  const json& code = path(request, {"code"});
  if (!code.is_string()) {
    fail("invalid request");
  }
  json body = json::object();
  body["action"] = "redeem";
  body["code"] = code;
  json answer = co_await community_request(session, kCommunityEndpoint, std::move(body));
  // A link of a deleted community must not bring anyone in, whatever the
  // service did: leave again and say so.
  const json& room = path(answer, {"room"});
  if (room.is_string()) {
    const std::string room_id = room.get<std::string>();
    bool deleted = false;
    // Leaving and failing are kept outside this try block; inside it, the catch could swallow
    // their errors and the answer would be returned as if the link were good.
    try {
      deleted = co_await deleted_on_server(session, room_id);
    } catch (const std::exception&) {
      deleted = false;  // not readable yet: the join is the service's to report
    }
    if (deleted) {
      co_await session.client->leave(room_id);
      fail("group unavailable");
    }
  }
  co_return answer;
}

}  // namespace

// The status alone decides, whatever the operation was: 404 and 410 both read as an invalid link,
// and a 500 falls to the default.
std::string community_status_error(long status) {
  switch (status) {
    case 403:
      return "group permission";
    case 404:
    case 410:
      return "server link invalid";
    case 429:
      return "rate limited";
    default:
      return "community service unavailable";
  }
}

asio::awaitable<json> community_request(WorkerSession& session, std::string relative_path,
                                        json body) {
  const matrix::util::Url url = session.homeserver.join(relative_path);
  matrix::http::Request request = session_request(session, "POST", url);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = body.dump();
  matrix::http::Response response = co_await session.http->send(std::move(request));
  if (!response.is_success()) {
    fail(community_status_error(response.status));
  }
  co_return response.json();
}

asio::awaitable<json> handle_community_service_op(const std::string& op, WorkerSession& session,
                                                  const json& request) {
  if (op == "redeemServerLink") {
    co_return co_await redeem_link(session, request);
  }
  matrix::client::Client& client = *session.client;
  const std::string room_id = room_param(session, request);
  // Groups stop here as well: the room must have the server type and be joined.
  if (client.room_type(room_id) != std::optional<std::string>(kServerRoomType) ||
      client.membership(room_id) != Membership::joined) {
    fail("group unavailable");
  }
  json body = json::object();
  body["community"] = room_id;
  if (op == "serverLinks") {
    body["action"] = "list";
  } else if (op == "voiceRoster") {
    body["action"] = "roster";
    body["channels"] = value_or_null(request, "channels");
  } else if (op == "revokeServerLink") {
    body["action"] = "revoke";
    body["link"] = str_param(request, "link");
  } else if (op == "voiceModeration") {
    const std::string& action = str_param(request, "action");
    // The action is copied from the request into the body, so it is held to these four. Otherwise
    // a request could name "create" here and pass by the checks and the preparation that
    // createServerLink makes.
    if (action != "movePending" && action != "blockVoice" && action != "muteVoice" &&
        action != "moveVoice") {
      fail("invalid request");
    }
    body["action"] = action;
    body["channel"] = str_param(request, "channel");
    body["participant"] = value_or_null(request, "participant");
    body["destination"] = value_or_null(request, "destination");
    body["minutes"] = value_or_null(request, "minutes");
  } else if (op == "createServerLink") {
    // The local mark is looked at first and spares the request if it is set. Both tests must
    // precede prepare_link_account, which already changes the room's levels and may invite.
    if (community_deleted(client, room_id) || co_await deleted_on_server(session, room_id)) {
      fail("group unavailable");
    }
    co_await prepare_link_account(session, room_id);
    body["action"] = "create";
    body["hours"] = value_or_null(request, "hours");
    body["uses"] = value_or_null(request, "uses");
  } else {
    fail("unknown request");
  }
  co_return co_await community_request(session, kCommunityEndpoint, std::move(body));
}

}  // namespace kiv::worker
