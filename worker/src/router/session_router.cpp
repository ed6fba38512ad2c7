/*
 * Dispatches a named operation to its handler and passes the handler's answer or failure on to the
 * caller. handle_session_op compares the name against one branch after another, and related names
 * share a handler that receives the name to tell them apart. kSessionOps is separate from these
 * branches: it answers is_session_op and, at the end of the chain, decides between "operation not
 * available" and "unknown request". A new operation therefore needs both a branch and an entry in
 * that list. The small helpers check or copy request values for the handlers.
 */
#include "router/session_router.hpp"

#include "account/migration.hpp"
#include "device_trust/verify.hpp"
#include "media/media_ops.hpp"
#include "messages/deletion.hpp"
#include "messages/direct_read.hpp"
#include "messages/history.hpp"
#include "messages/reactions.hpp"
#include "messages/send_text.hpp"
#include "protocol/failure.hpp"
#include "rooms/direct_rooms.hpp"
#include "rooms/introduce.hpp"
#include "rooms/membership_ops.hpp"
#include "rooms/organizer.hpp"
#include "rooms/saved_room.hpp"
#include "security/account_security.hpp"
#include "session/account_settings.hpp"
#include "servers/communities.hpp"
#include "servers/community_service.hpp"
#include "servers/server_channels.hpp"
#include "router/chat_state.hpp"
#include "session/params.hpp"
#include "sync/sync_chats.hpp"
#include "util/identifiers.hpp"

#include <algorithm>
#include <array>

namespace kiv::worker {
namespace {

// Every operation the router serves. Those without a handler in this build
// fail with an internal text, which the app receives as "unavailable".
constexpr std::array<std::string_view, 77> kSessionOps = {
    "sync",
    "chatState",
    "invite",
    "createGroup",
    "createServer",
    "voiceChannels",
    "createVoiceChannel",
    "removeVoiceChannel",
    "joinVoiceChannel",
    "createTextChannel",
    "serverCategory",
    "serverChannelEdit",
    "privateChannelMember",
    "privateChannelAccess",
    "serverLinks",
    "createServerLink",
    "revokeServerLink",
    "redeemServerLink",
    "voiceRoster",
    "voiceModeration",
    "groupInfo",
    "groupHistory",
    "groupInvite",
    "groupRemove",
    "groupRole",
    "groupPermissions",
    "groupPin",
    "deleteCommunity",
    "communityAvatar",
    "groupPinnedMessage",
    "serverRoles",
    "setServerRoles",
    "serverMute",
    "serverModerationLog",
    "leave",
    "introduce",
    "join",
    "verify",
    "accountSecurity",
    "enableAccountSecurity",
    "confirmOwnDevice",
    "createRecoveryKey",
    "replaceRecoveryKey",
    "recoverAccount",
    "resetAccountSecurity",
    "activeSessions",
    "endSession",
    "endOtherSessions",
    "setPinnedChats",
    "setOrganizer",
    "savedRoom",
    "forward",
    "accountEmail",
    "requestAccountEmail",
    "confirmAccountEmail",
    "invitationAvailable",
    "requestInvitationCode",
    "sendAccountInvitation",
    "phoneStatus",
    "phoneAction",
    "mfaStatus",
    "mfaAction",
    "blockContact",
    "callSignal",
    "send",
    "sendAttachment",
    "downloadAttachment",
    "history",
    "directRead",
    "react",
    "deleteMessage",
    "clearOrvo",
    "clearOrvoState",
    "directory",
    "klipy",
    "import",
    "migrate",
};

[[noreturn]] void not_built() { fail("operation not available"); }

// Groups and servers share one handler, so the server role, mute and log operations are listed
// here too. A name added here must also go into kSessionOps, or the dispatcher would serve it
// while is_session_op denies it.
bool is_group_op(std::string_view op) {
  // The size has to match the list: with fewer names the remaining elements are empty views, which
  // would match an empty operation name, and more names do not compile.
  static constexpr std::array<std::string_view, 14> kGroupOps = {
      "groupInfo",       "groupHistory",       "groupInvite", "groupRemove",
      "groupRole",       "groupPermissions",   "groupPin",    "deleteCommunity",
      "communityAvatar", "groupPinnedMessage", "serverRoles", "setServerRoles",
      "serverMute",      "serverModerationLog"};
  return std::find(kGroupOps.begin(), kGroupOps.end(), op) != kGroupOps.end();
}

}  // namespace

// Being listed does not prove that a handler exists: "sendAttachment" gives true here, yet
// handle_session_op answers it with "operation not available".
bool is_session_op(std::string_view op) {
  return std::find(kSessionOps.begin(), kSessionOps.end(), op) != kSessionOps.end();
}

// The lookup uses the parsed form of the id, and that form is also what is returned, so the caller
// gets an id the client knew at this moment. The result is a copy and does not depend on the
// request staying alive.
std::string room_param(WorkerSession& session, const json& request) {
  const std::string& text = str_param(request, "room");
  const auto id = matrix::util::RoomId::parse(text);
  if (!session.client->room(id.str())) {
    fail("unknown room");
  }
  return id.str();
}

// Narrows a text to two permitted values, with no trimming or case folding. Given "allow" and
// "deny", the text "deny" comes back as it is, while "Deny", "deny " and an absent text all give
// none.
std::optional<std::string> either_of(const std::optional<std::string>& text, std::string_view a,
                                     std::string_view b) {
  if (text && (*text == a || *text == b)) {
    return text;
  }
  return std::nullopt;
}

// Turns a nullable pointer into an owning copy, so the result may outlive the string pointed to.
// Null gives none, whereas a pointer to an empty string gives an empty text, which is not the same
// as none. handle_chat_state needs the copy because its parsed state is a local.
std::optional<std::string> owned_text(const std::string* text) {
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// The coroutine keeps references, not copies, so op, session and request must stay valid until the
// awaited call has finished. Each branch returns at once and no name occurs in two branches, so
// the order of the branches does not affect the result.
asio::awaitable<json> handle_session_op(const std::string& op, WorkerSession& session,
                                        const json& request) {
  if (op == "sync") {
    co_return co_await sync_chats(session, request);
  }
  if (op == "chatState") {
    // Not awaited: this handler, like those of "import" and "migrate" below, runs to its end
    // without suspending, so other coroutines on the same thread wait for it.
    co_return handle_chat_state(session, request);
  }
  if (op == "savedRoom") {
    // find_saved_room yields a plain string; the wrapping makes the answer a JSON string.
    co_return json(co_await find_saved_room(session));
  }
  if (op == "history") {
    co_return co_await room_history(session, request);
  }
  if (op == "directRead") {
    co_return co_await send_direct_read(session, request);
  }
  if (op == "invite") {
    const std::string& peer = str_param(request, "peer");
    const std::string user = peer_user_id(session.client->user_id().value_or(""), peer);
    co_return json(co_await create_direct_room(session, user));
  }
  if (op == "introduce") {
    const std::string& peer = str_param(request, "peer");
    const std::string& body = str_param(request, "body");
    co_return co_await introduce_contact(session, peer, body);
  }

  // Rooms: joining, leaving, blocking, the pinned chats and the organizer.
  if (op == "join") {
    co_return co_await join_known_room(session, request);
  }
  if (op == "leave") {
    co_return co_await leave_known_room(session, request);
  }
  if (op == "blockContact") {
    co_return co_await block_contact(session, request);
  }
  if (op == "setPinnedChats") {
    co_return co_await set_pinned_chats(session, request);
  }
  if (op == "setOrganizer") {
    co_return co_await set_organizer(session, request);
  }
  if (op == "import") {
    co_return import_key_export(session, request);
  }

  // Groups and servers.
  if (op == "createGroup" || op == "createServer") {
    // One handler creates both kinds; the flag is true for a server and false for a group.
    co_return co_await create_group(session, request, op == "createServer");
  }
  if (is_group_op(op)) {
    co_return co_await handle_group_op(op, session, request);
  }
  // Creating a text channel also belongs to the voice handler, whereas "voiceRoster" and
  // "voiceModeration" go to the community service handler in the next branch.
  if (op == "voiceChannels" || op == "createVoiceChannel" || op == "createTextChannel" ||
      op == "removeVoiceChannel" || op == "joinVoiceChannel") {
    co_return co_await handle_voice_op(op, session, request);
  }
  if (op == "serverLinks" || op == "createServerLink" || op == "revokeServerLink" ||
      op == "redeemServerLink" || op == "voiceRoster" || op == "voiceModeration") {
    co_return co_await handle_community_service_op(op, session, request);
  }
  if (op == "serverCategory" || op == "serverChannelEdit" || op == "privateChannelMember" ||
      op == "privateChannelAccess") {
    co_return co_await handle_server_channel_op(op, session, request);
  }
  if (op == "migrate") {
    co_return handle_migrate(session, request);
  }
  // Account settings: sign-ins, e-mail addresses, invitations, phone and factor.
  if (op == "activeSessions" || op == "endSession" || op == "endOtherSessions") {
    co_return co_await handle_sessions(session, op, request);
  }
  if (op == "accountEmail" || op == "requestAccountEmail" || op == "confirmAccountEmail") {
    co_return co_await handle_account_email(session, op, request);
  }
  if (op == "invitationAvailable" || op == "requestInvitationCode" ||
      op == "sendAccountInvitation") {
    co_return co_await handle_invitation(session, op, request);
  }
  if (op == "phoneStatus" || op == "phoneAction" || op == "mfaStatus" || op == "mfaAction") {
    co_return co_await handle_account_factor(session, op, request);
  }
  // Partner verification.
  if (op == "verify") {
    co_return co_await verify_peer_device(session, request);
  }

  // Account security.
  if (op == "accountSecurity" || op == "enableAccountSecurity" || op == "resetAccountSecurity" ||
      op == "confirmOwnDevice" || op == "createRecoveryKey" || op == "replaceRecoveryKey" ||
      op == "recoverAccount") {
    co_return co_await handle_account_security(session, op, request);
  }

  // Sending: texts, reactions, call signals, deletion, clearing.
  if (op == "send") {
    co_return co_await send_message(session, request);
  }
  if (op == "react") {
    co_return co_await react_to_message(session, request);
  }
  if (op == "callSignal") {
    co_return co_await send_call_signal(session, request);
  }
  if (op == "deleteMessage") {
    co_return co_await delete_message(session, request);
  }
  if (op == "clearOrvo") {
    co_return co_await clear_direct_history(session, request);
  }
  if (op == "clearOrvoState") {
    co_return co_await latest_clear_marker(session, request);
  }

  // Attachments, forwarding, the service directory and GIF search.
  if (op == "downloadAttachment") {
    json answer = co_await download_attachment(session, request);
    co_return answer;
  }
  if (op == "forward") {
    json answer = co_await forward_message(session, request);
    co_return answer;
  }
  if (op == "directory") {
    json answer = co_await handle_directory(session, request);
    co_return answer;
  }
  if (op == "klipy") {
    json answer = co_await fetch_gifs(session, request);
    co_return answer;
  }

  // No branch took the name. A listed one is reported as not available, and since not_built does
  // not return, the last line is reached by unlisted names alone.
  if (is_session_op(op)) {
    not_built();
  }
  fail("unknown request");
}

}  // namespace kiv::worker
