// The session's methods that wrap one worker operation each: account and
// security, groups, servers and voice, messages, contacts, the directory and
// GIFs. Failures are the request's; nothing is caught here.

#include <QFileInfo>
#include <QPointer>
#include <QRandomGenerator>

#include "session/orvo_session.h"

namespace kiv {

namespace {

// Length limit of the destination list that forward() trims after each delivery: a sixth distinct
// entry pushes the oldest one out.
constexpr std::size_t kRecentForwards = 5;

Json object() { return Json::object(); }

// Starts the params of a call about one room. Only the id goes in; a method that also needs
// room.channel has to add it itself, as forward() and react() do.
Json roomParams(const Room& room) {
  Json p = Json::object();
  p["room"] = room.id.toStdString();
  return p;
}

// Leaves the key out when there is no value, so the request has a missing field rather than a null
// one. editServerChannel() and react() write an explicit null instead; keep the two forms apart,
// since the worker receives different params. A text that is present but empty is still written.
void putText(Json& params, const char* key, const std::optional<QString>& value) {
  if (value) params[key] = value->toStdString();
}

// All or nothing: one item that is not a text fails the whole list, so callers never get a
// silently shortened one. An empty array gives an empty list.
QStringList textList(const Json& answer) {
  if (!answer.is_array()) throw AnswerShapeError("answer is not a list");
  QStringList out;
  for (const auto& e : answer) {
    if (!e.is_string()) throw AnswerShapeError("list item is not a text");
    out.append(jsonText(e));
  }
  return out;
}

// Checks the outer type only. An empty object passes and its fields are left to the caller. A null
// answer throws, which is why directoryRequest() deals with null before it calls this.
Json objectOf(const Json& answer) {
  if (!answer.is_object()) throw AnswerShapeError("answer is not an object");
  return answer;
}

// Looks at each item before returning, so callers may treat all entries as objects without testing
// them again. Which fields an entry has is not checked. An empty array passes.
Json arrayOfObjects(const Json& answer) {
  if (!answer.is_array()) throw AnswerShapeError("answer is not a list");
  for (const auto& e : answer) {
    if (!e.is_object()) throw AnswerShapeError("list item is not an object");
  }
  return answer;
}

QString textOf(const Json& answer) {
  if (!answer.is_string()) throw AnswerShapeError("answer is not a text");
  return jsonText(answer);
}

// The member case leaves the switch and shares the final return, so each path yields a name. A new
// enumerator without a case of its own would be sent as "member".
const char* roleName(GroupRole role) {
  switch (role) {
    case GroupRole::owner:
      return "owner";
    case GroupRole::admin:
      return "admin";
    case GroupRole::member:
      break;
  }
  return "member";
}

// Built like roleName(), with "mentionRoles" as the shared final return. A new right needs its
// case here as well, or setGroupRight() would change mentionRoles in its place.
const char* rightName(GroupRight right) {
  switch (right) {
    case GroupRight::invite:
      return "invite";
    case GroupRight::remove:
      return "remove";
    case GroupRight::pin:
      return "pin";
    case GroupRight::mentionRoles:
      break;
  }
  return "mentionRoles";
}

}  // namespace

// Account and security.

QCoro::Task<QStringList> OrvoSession::accountEmails() {
  Json answer = co_await request(QStringLiteral("accountEmail"), object());
  co_return textList(answer);
}

// Coroutine parameters are taken by value throughout: co_await may suspend until after the
// caller's statement has ended, and a reference could dangle by then. The coroutine frame owns the
// copies.
QCoro::Task<Json> OrvoSession::requestAccountEmail(QString email) {
  Json p = object();
  p["email"] = email.toStdString();
  Json answer = co_await request(QStringLiteral("requestAccountEmail"), p);
  co_return objectOf(answer);
}

QCoro::Task<QStringList> OrvoSession::confirmAccountEmail(Json verification, QString password,
                                                          std::optional<QString> factor) {
  Json p = object();
  // Spreads the verification fields over the top level of the params; anything but an object adds
  // nothing. This has to run before the password and factor lines, so that a "password" entry
  // inside verification is replaced by the argument and not the other way round.
  if (verification.is_object()) {
    for (auto it = verification.begin(); it != verification.end(); ++it) p[it.key()] = it.value();
  }
  p["password"] = password.toStdString();
  putText(p, "factor", factor);
  Json answer = co_await request(QStringLiteral("confirmAccountEmail"), p);
  co_return textList(answer);
}

QCoro::Task<bool> OrvoSession::invitationAvailable() {
  Json answer = co_await request(QStringLiteral("invitationAvailable"), object());
  // An answer that is not a boolean counts as false here, whereas textOf() and its siblings throw.
  // A failed request still throws out of the co_await above.
  co_return answer.is_boolean() && answer.get<bool>();
}

QCoro::Task<QString> OrvoSession::requestInvitationCode(QString email) {
  Json p = object();
  p["email"] = email.toStdString();
  Json answer = co_await request(QStringLiteral("requestInvitationCode"), p);
  // Tested before the access below, because [] on a non-const Json would add a missing key as
  // null. textOf() then rejects a challenge that is there but is not a text.
  if (!answer.is_object() || !answer.contains("challenge"))
    throw AnswerShapeError("answer has no challenge");
  co_return textOf(answer["challenge"]);
}

QCoro::Task<> OrvoSession::sendAccountInvitation(QString email, QString challenge, QString code) {
  Json p = object();
  p["email"] = email.toStdString();
  p["challenge"] = challenge.toStdString();
  p["code"] = code.toStdString();
  co_await request(QStringLiteral("sendAccountInvitation"), p);
}

QCoro::Task<Json> OrvoSession::mfaStatus() {
  Json answer = co_await request(QStringLiteral("mfaStatus"), object());
  co_return objectOf(answer);
}

// The caller's fields travel as one nested value under "fields", not spread out as in
// confirmAccountEmail(), so their names cannot collide with top-level ones. Their shape is not
// checked here. phoneAction() works the same way.
QCoro::Task<Json> OrvoSession::mfaAction(Json fields) {
  Json p = object();
  p["fields"] = std::move(fields);
  Json answer = co_await request(QStringLiteral("mfaAction"), p);
  co_return objectOf(answer);
}

QCoro::Task<Json> OrvoSession::phoneStatus() {
  Json answer = co_await request(QStringLiteral("phoneStatus"), object());
  co_return objectOf(answer);
}

QCoro::Task<Json> OrvoSession::phoneAction(Json fields) {
  Json p = object();
  p["fields"] = std::move(fields);
  Json answer = co_await request(QStringLiteral("phoneAction"), p);
  co_return objectOf(answer);
}

QCoro::Task<Json> OrvoSession::accountSecurity() {
  Json answer = co_await request(QStringLiteral("accountSecurity"), object());
  co_return objectOf(answer);
}

// The worker's answer is dropped, so a return without an exception is the caller's only sign of
// success. The other methods here that return no value work alike.
QCoro::Task<> OrvoSession::enableAccountSecurity(QString password, std::optional<QString> factor) {
  Json p = object();
  p["password"] = password.toStdString();
  putText(p, "factor", factor);
  co_await request(QStringLiteral("enableAccountSecurity"), p);
}

QCoro::Task<> OrvoSession::resetAccountSecurity(QString password, std::optional<QString> factor) {
  Json p = object();
  p["password"] = password.toStdString();
  putText(p, "factor", factor);
  co_await request(QStringLiteral("resetAccountSecurity"), p);
}

QCoro::Task<> OrvoSession::confirmOwnDevice(QString code) {
  Json p = object();
  p["code"] = code.toStdString();
  co_await request(QStringLiteral("confirmOwnDevice"), p);
}

QCoro::Task<QString> OrvoSession::createRecoveryKey() {
  Json answer = co_await request(QStringLiteral("createRecoveryKey"), object());
  co_return textOf(answer);
}

QCoro::Task<QString> OrvoSession::replaceRecoveryKey() {
  Json answer = co_await request(QStringLiteral("replaceRecoveryKey"), object());
  co_return textOf(answer);
}

QCoro::Task<> OrvoSession::recoverAccount(QString key) {
  Json p = object();
  p["key"] = key.toStdString();
  co_await request(QStringLiteral("recoverAccount"), p);
}

QCoro::Task<Json> OrvoSession::activeSessions() {
  Json answer = co_await request(QStringLiteral("activeSessions"), object());
  co_return objectOf(answer);
}

QCoro::Task<> OrvoSession::endSession(std::optional<QString> device, QString password,
                                      std::optional<QString> factor) {
  Json p = object();
  putText(p, "device", device);
  p["password"] = password.toStdString();
  putText(p, "factor", factor);
  // The presence of a device picks the operation: with one, "endSession" is sent along with the
  // "device" key; without one, "endOtherSessions" is sent and the key is missing. Passing nullopt
  // is therefore the wider request, not an empty one.
  co_await request(device ? QStringLiteral("endSession") : QStringLiteral("endOtherSessions"), p);
}

QCoro::Task<qint64> OrvoSession::migrateLegacyHistory() {
  const QString file = legacyDatabase();
  // A missing old database is a normal outcome: the worker is not asked, and the caller cannot
  // tell this 0 from a migration that answered 0.
  if (!QFileInfo::exists(file)) co_return 0;
  // Turns null if the session is destroyed while the coroutine is suspended. After a co_await,
  // members may be touched only behind this check; locals and parameters live in the coroutine
  // frame and stay usable either way.
  QPointer<OrvoSession> self(this);
  Json p = object();
  p["file"] = file.toStdString();
  p["directory"] = dataDirectory_.toStdString();
  Json answer = co_await request(QStringLiteral("migrate"), p);
  // Accepts integers only; a floating-point answer such as 3.0 is refused rather than cut down by
  // get().
  if (!answer.is_number_integer()) throw AnswerShapeError("migrate answer is not a number");
  // Started but not awaited, so the count is returned without waiting for the sync to finish.
  if (self) sync();
  co_return answer.get<qint64>();
}

// Groups, servers and voice.

QCoro::Task<> OrvoSession::groupAction(QString op, Room room, Json extra) {
  // Common path of the room-changing calls that follow: the room id plus extra fields, one
  // request, then a sync that is awaited. Callers such as leave() thus return after the sync has
  // ended, and an exception from either step reaches them.
  QPointer<OrvoSession> self(this);
  Json p = roomParams(room);
  // Extra entries are written after the room id, so one named "room" would replace it; callers
  // must not use that name. extra has to be an object, since key() works on object entries only.
  for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
  co_await request(op, p);
  // The worker has already carried out the request at this point, so a vanished session ends the
  // call normally, without an error.
  if (!self) co_return;
  co_await sync();
}

QCoro::Task<> OrvoSession::leave(Room room) {
  co_await groupAction(QStringLiteral("leave"), room, object());
}

QCoro::Task<> OrvoSession::deleteCommunity(Room room, QString name) {
  Json e = object();
  e["name"] = name.toStdString();
  co_await groupAction(QStringLiteral("deleteCommunity"), room, e);
}

QCoro::Task<> OrvoSession::setCommunityAvatar(Room room, std::optional<QByteArray> png) {
  Json e = object();
  // Without a picture the key is still sent, as null. With one, the bytes go as Base64 text,
  // because JSON has no binary type.
  e["png"] = png ? Json(png->toBase64().toStdString()) : Json(nullptr);
  co_await groupAction(QStringLiteral("communityAvatar"), room, e);
}

QCoro::Task<> OrvoSession::inviteGroupMember(Room room, QString userId) {
  Json e = object();
  e["peer"] = userId.toStdString();
  co_await groupAction(QStringLiteral("groupInvite"), room, e);
}

QCoro::Task<> OrvoSession::removeGroupMember(Room room, QString userId) {
  Json e = object();
  e["peer"] = userId.toStdString();
  co_await groupAction(QStringLiteral("groupRemove"), room, e);
}

QCoro::Task<> OrvoSession::setGroupRole(Room room, QString userId, GroupRole role) {
  Json e = object();
  e["peer"] = userId.toStdString();
  e["role"] = roleName(role);
  co_await groupAction(QStringLiteral("groupRole"), room, e);
}

// The right travels by name under "action". For example, GroupRight::pin with allowed false sends
// action "pin" and allowed false.
QCoro::Task<> OrvoSession::setGroupRight(Room room, GroupRight right, bool allowed) {
  Json e = object();
  e["action"] = rightName(right);
  e["allowed"] = allowed;
  co_await groupAction(QStringLiteral("groupPermissions"), room, e);
}

QCoro::Task<> OrvoSession::setGroupHistory(Room room, bool enabled) {
  Json e = object();
  e["enabled"] = enabled;
  co_await groupAction(QStringLiteral("groupHistory"), room, e);
}

QCoro::Task<> OrvoSession::muteServerMember(Room room, QString userId, qint64 minutes) {
  Json e = object();
  e["peer"] = userId.toStdString();
  e["minutes"] = minutes;
  co_await groupAction(QStringLiteral("serverMute"), room, e);
}

QCoro::Task<> OrvoSession::pinGroupMessage(Room room, QString eventId, bool pinned) {
  Json e = object();
  e["event"] = eventId.toStdString();
  e["pinned"] = pinned;
  co_await groupAction(QStringLiteral("groupPin"), room, e);
}

// Shares the "groupPin" operation with pinGroupMessage(); the added "minutes" is what sets the
// request apart. pinned is fixed to true, so unpinning goes through pinGroupMessage() with false.
QCoro::Task<> OrvoSession::pinTemporaryGroupMessage(Room room, QString eventId, qint64 minutes) {
  Json e = object();
  e["event"] = eventId.toStdString();
  e["pinned"] = true;
  e["minutes"] = minutes;
  co_await groupAction(QStringLiteral("groupPin"), room, e);
}

QCoro::Task<QString> OrvoSession::createGroup(QString name) {
  QPointer<OrvoSession> self(this);
  Json p = object();
  p["name"] = name.toStdString();
  Json answer = co_await request(QStringLiteral("createGroup"), p);
  // Checked before the sync, so an answer that is not a text throws and starts none.
  const QString id = textOf(answer);
  if (self) sync();
  co_return id;
}

QCoro::Task<QString> OrvoSession::createServer(QString name) {
  QPointer<OrvoSession> self(this);
  Json p = object();
  p["name"] = name.toStdString();
  Json answer = co_await request(QStringLiteral("createServer"), p);
  const QString id = textOf(answer);
  // Awaited, unlike in createGroup(): the sync has ended by the time the caller gets the id, and
  // an exception from it takes the place of the id.
  if (self) co_await sync();
  co_return id;
}

QCoro::Task<> OrvoSession::join(Room room) {
  QPointer<OrvoSession> self(this);
  co_await request(QStringLiteral("join"), roomParams(room));
  if (self) sync();
}

QCoro::Task<GroupInfo> OrvoSession::groupInfo(Room room) {
  Json answer = co_await request(QStringLiteral("groupInfo"), roomParams(room));
  // objectOf() runs before the constructor, so GroupInfo is only ever built here from an object.
  // pinnedGroupMessage() does the same for ChatMessage.
  co_return GroupInfo(objectOf(answer));
}

// Sends the same "verify" operation as verify(), with "peer" added to name one member of the room.
QCoro::Task<> OrvoSession::verifyGroupMember(Room room, QString userId, QString code) {
  Json p = roomParams(room);
  p["peer"] = userId.toStdString();
  p["code"] = code.toStdString();
  co_await request(QStringLiteral("verify"), p);
}

QCoro::Task<ChatMessage> OrvoSession::pinnedGroupMessage(Room room, QString eventId) {
  Json p = roomParams(room);
  p["event"] = eventId.toStdString();
  Json answer = co_await request(QStringLiteral("groupPinnedMessage"), p);
  co_return ChatMessage(objectOf(answer));
}

QCoro::Task<Json> OrvoSession::moderationLog(Room room) {
  Json answer = co_await request(QStringLiteral("serverModerationLog"), roomParams(room));
  co_return arrayOfObjects(answer);
}

QCoro::Task<Json> OrvoSession::serverRoles(Room room) {
  Json answer = co_await request(QStringLiteral("serverRoles"), roomParams(room));
  co_return arrayOfObjects(answer);
}

QCoro::Task<> OrvoSession::setServerRoles(Room room, Json roles) {
  QPointer<OrvoSession> self(this);
  Json p = roomParams(room);
  p["roles"] = std::move(roles);
  co_await request(QStringLiteral("setServerRoles"), p);
  // Runs only once the worker has accepted the roles. It announces without starting a sync, and
  // the new roles are not stored in the session here.
  if (self) announce();
}

QCoro::Task<QString> OrvoSession::saveCategory(Room room, QString name,
                                               std::optional<QString> category) {
  Json p = roomParams(room);
  p["name"] = name.toStdString();
  putText(p, "category", category);
  p["deleted"] = false;
  Json answer = co_await request(QStringLiteral("serverCategory"), p);
  co_return textOf(answer);
}

QCoro::Task<> OrvoSession::editServerChannel(Room room, QString channel, bool voice,
                                             std::optional<QString> name,
                                             std::optional<QString> category,
                                             std::optional<QString> joinPolicy,
                                             std::optional<QString> share) {
  // Each optional field goes out on every call, as null when the caller gave none. With only the
  // name "Lobby" set, the request has name "Lobby" and null for category, join and share. order is
  // null in all cases, as this method has no argument for it.
  auto textOrNull = [](const std::optional<QString>& v) {
    return v ? Json(v->toStdString()) : Json(nullptr);
  };
  Json p = roomParams(room);
  p["channel"] = channel.toStdString();
  p["voice"] = voice;
  p["name"] = textOrNull(name);
  p["category"] = textOrNull(category);
  p["order"] = nullptr;
  // Voice policies travel as their names ("all", "staff", "owner", "none").
  p["join"] = textOrNull(joinPolicy);
  p["share"] = textOrNull(share);
  co_await request(QStringLiteral("serverChannelEdit"), p);
}

QCoro::Task<> OrvoSession::createTextChannel(Room room, QString name) {
  Json p = roomParams(room);
  p["name"] = name.toStdString();
  co_await request(QStringLiteral("createTextChannel"), p);
}

QCoro::Task<> OrvoSession::createPrivateTextChannel(Room room, QString name) {
  QPointer<OrvoSession> self(this);
  Json p = roomParams(room);
  p["name"] = name.toStdString();
  // This flag is the sole difference from the request of createTextChannel(). Unlike that method,
  // this one also waits for a sync before it returns.
  p["private"] = true;
  co_await request(QStringLiteral("createTextChannel"), p);
  if (self) co_await sync();
}

QCoro::Task<Json> OrvoSession::privateChannelAccess(Room room, QString channel) {
  Json p = roomParams(room);
  p["channel"] = channel.toStdString();
  Json answer = co_await request(QStringLiteral("privateChannelAccess"), p);
  co_return objectOf(answer);
}

QCoro::Task<> OrvoSession::privateChannelMember(Room room, QString channel, QString userId,
                                                QString access) {
  QPointer<OrvoSession> self(this);
  Json p = roomParams(room);
  p["channel"] = channel.toStdString();
  p["peer"] = userId.toStdString();
  p["access"] = access.toStdString();
  co_await request(QStringLiteral("privateChannelMember"), p);
  if (self) co_await sync();
}

QCoro::Task<Json> OrvoSession::communityRequest(QString op, Json params) {
  QPointer<OrvoSession> self(this);
  Json answer = co_await request(op, std::move(params));
  Json result = objectOf(answer);
  // Of the operations passed through here, just this one is followed by a sync. The shape check
  // comes first, so a malformed answer throws before any sync begins.
  if (self && op == QLatin1String("redeemServerLink")) co_await sync();
  co_return result;
}

QCoro::Task<Json> OrvoSession::voiceChannels(Room room) {
  QPointer<OrvoSession> self(this);
  Json answer = co_await request(QStringLiteral("voiceChannels"), roomParams(room));
  Json result = objectOf(answer);
  // Stored only after objectOf() has accepted the answer, so a failed or malformed reply leaves
  // the earlier entry in place. insert_or_assign() replaces that entry as a whole instead of
  // merging into it.
  if (self) voiceChannelCache_.insert_or_assign(room.id, result);
  co_return result;
}

// Reads the entries that voiceChannels() stores and sends no request. nullopt means the room has
// no entry, which differs from an entry holding an empty object. The caller gets a copy, so later
// cache updates do not reach it.
std::optional<Json> OrvoSession::cachedVoiceChannels(const Room& room) const {
  auto it = voiceChannelCache_.find(room.id);
  if (it == voiceChannelCache_.end()) return std::nullopt;
  return it->second;
}

QCoro::Task<> OrvoSession::createVoiceChannel(Room room, QString name) {
  Json p = roomParams(room);
  p["name"] = name.toStdString();
  co_await request(QStringLiteral("createVoiceChannel"), p);
}

QCoro::Task<> OrvoSession::removeVoiceChannel(Room room, QString channel) {
  Json p = roomParams(room);
  p["channel"] = channel.toStdString();
  co_await request(QStringLiteral("removeVoiceChannel"), p);
}

QCoro::Task<Json> OrvoSession::joinVoiceChannel(Room room, QString channel) {
  Json p = roomParams(room);
  p["channel"] = channel.toStdString();
  Json answer = co_await request(QStringLiteral("joinVoiceChannel"), p);
  co_return objectOf(answer);
}

QCoro::Task<Json> OrvoSession::moderateVoice(Room room, QString channel, QString action,
                                             std::optional<QString> participant,
                                             std::optional<QString> destination,
                                             std::optional<qint64> minutes) {
  Json p = roomParams(room);
  p["channel"] = channel.toStdString();
  p["action"] = action.toStdString();
  putText(p, "participant", participant);
  putText(p, "destination", destination);
  // Tests for presence, not for the value: minutes of 0 are sent, and only a missing value leaves
  // the key out.
  if (minutes) p["minutes"] = *minutes;
  Json answer = co_await request(QStringLiteral("voiceModeration"), p);
  co_return objectOf(answer);
}

// Searches the rooms in order and copies the first match. Both conditions are needed, since the
// channel text alone does not say which server the room belongs to.
std::optional<Room> OrvoSession::serverChild(const Room& server, const QString& channel) const {
  for (const auto& room : rooms()) {
    if (room.parent == server.id && room.serverChannel == channel) return room;
  }
  return std::nullopt;
}

// Messages, contacts, the directory and GIFs.

QCoro::Task<> OrvoSession::forward(Room source, ChatMessage message, Room destination,
                                   bool includeAuthor) {
  QPointer<OrvoSession> self(this);
  Json p = roomParams(source);
  putText(p, "channel", source.channel);
  p["event"] = message.id.value_or(QString()).toStdString();
  p["destination"] = destination.id.toStdString();
  p["includeAuthor"] = includeAuthor;
  putText(p, "destinationChannel", destination.channel);
  // The text goes along for an edited message only; otherwise the request names the event and
  // carries no body.
  if (message.edited) p["edited"] = message.body.toStdString();
  p["txn"] = newTransaction().toStdString();
  RequestOptions options;
  // Replaces the default time limit for this request alone; the other calls in these methods pass
  // no options.
  options.timeout = kTransferLimit;
  co_await request(QStringLiteral("forward"), p, options);
  // Reached only after the worker accepted the forward, so a failed one leaves the recent list as
  // it was.
  if (!self) co_return;
  const QString key = destination.draftId();
  QStringList recent = state_.recentForwards();
  // Moves the destination to the front without duplicates, then trims the end. From a, b, c, d, e
  // a forward to c gives c, a, b, d, e, while one to f gives f, a, b, c, d. Removing before
  // prepending matters, as removeAll() would otherwise take out the new entry too.
  recent.removeAll(key);
  recent.prepend(key);
  while (static_cast<std::size_t>(recent.size()) > kRecentForwards) recent.removeLast();
  state_.setRecentForwards(std::move(recent));
  saveSoon();
}

QCoro::Task<> OrvoSession::react(Room room, QString eventId, QString emoji, bool active) {
  QPointer<OrvoSession> self(this);
  Json p = roomParams(room);
  // The key is always present, with null for a room without a channel; forward() leaves it out in
  // that case.
  p["channel"] = room.channel ? Json(room.channel->toStdString()) : Json(nullptr);
  p["event"] = eventId.toStdString();
  p["emoji"] = emoji.toStdString();
  p["active"] = active;
  co_await request(QStringLiteral("react"), p);
  if (self) announce();
}

QCoro::Task<> OrvoSession::sendCall(Room room, QString callId, QString action, bool video,
                                    std::optional<QString> initiator,
                                    std::optional<qint64> duration) {
  Json p = roomParams(room);
  p["call"] = callId.toStdString();
  p["action"] = action.toStdString();
  p["kind"] = video ? "video" : "audio";
  putText(p, "initiator", initiator);
  // A duration passed with any action other than "end" is dropped without an error.
  if (duration && action == QLatin1String("end")) p["duration"] = *duration;
  co_await request(QStringLiteral("callSignal"), p);
}

QCoro::Task<> OrvoSession::verify(Room room, QString code) {
  Json p = roomParams(room);
  p["code"] = code.toStdString();
  co_await request(QStringLiteral("verify"), p);
}

QCoro::Task<QString> OrvoSession::invite(QString peer) {
  QPointer<OrvoSession> self(this);
  Json p = object();
  p["peer"] = peer.toStdString();
  Json answer = co_await request(QStringLiteral("invite"), p);
  const QString room = textOf(answer);
  if (self) sync();
  co_return room;
}

QCoro::Task<IntroduceResult> OrvoSession::introduce(QString peer, QString body) {
  QPointer<OrvoSession> self(this);
  Json p = object();
  p["peer"] = peer.toStdString();
  p["body"] = body.toStdString();
  Json answer = co_await request(QStringLiteral("introduce"), p);
  // The order of the tests matters: || stops at the first one that holds, so [] is reached only
  // for an object that has "delivered". The type of "room" is left to textOf() below, which throws
  // before any sync starts.
  if (!answer.is_object() || !answer.contains("delivered") || !answer["delivered"].is_boolean() ||
      !answer.contains("room")) {
    throw AnswerShapeError("introduce answer has the wrong shape");
  }
  IntroduceResult result{answer["delivered"].get<bool>(), textOf(answer["room"])};
  if (self) sync();
  co_return result;
}

QCoro::Task<std::optional<Json>> OrvoSession::directoryRequest(QString endpoint,
                                                               DirectoryQuery query) {
  Json p = object();
  p["endpoint"] = endpoint.toStdString();
  putText(p, "username", query.username);
  putText(p, "room", query.room);
  if (query.profile) p["profile"] = *query.profile;
  // Flags that are off are left out, never sent as false.
  if (query.privacy) p["privacy"] = true;
  if (query.presence) p["presence"] = true;
  if (query.attribution) p["attribution"] = true;
  Json answer = co_await request(QStringLiteral("directory"), p);
  // Null is a valid answer here and becomes nullopt. The test has to precede objectOf(), which
  // throws on null as on any other value that is not an object.
  if (answer.is_null()) co_return std::nullopt;
  co_return objectOf(answer);
}

QCoro::Task<Json> OrvoSession::klipy(KlipyQuery query) {
  Json p = object();
  // A slug takes precedence: query, page and locale are then ignored, even if they are set.
  if (query.slug) {
    p["slug"] = query.slug->toStdString();
  } else {
    p["query"] = query.query.toStdString();
    p["page"] = query.page;
    p["locale"] = query.locale ? Json(query.locale->toStdString()) : Json(nullptr);
  }
  Json answer = co_await request(QStringLiteral("klipy"), p);
  co_return objectOf(answer);
}

// Gives two digits per byte, so 16 bytes make 32 characters and 0 bytes an empty text. Values come
// from the operating system's generator through system(), not from a seeded sequence that could be
// replayed.
QString OrvoSession::randomHex(int bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  QString out;
  out.reserve(bytes * 2);
  for (int i = 0; i < bytes; ++i) {
    // The bound is exclusive, so b runs from 0 to 255 and each half indexes one of the 16 digits.
    // For 175 the halves are 10 and 15, giving "af"; 7 gives "07", with the leading zero kept.
    const quint32 b = QRandomGenerator::system()->bounded(256u);
    out.append(QLatin1Char(kDigits[b >> 4]));
    out.append(QLatin1Char(kDigits[b & 15]));
  }
  return out;
}

}  // namespace kiv
