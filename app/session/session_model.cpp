// The session's model: rooms, the contacts cache (directory profiles of
// one-to-one peers, fetched on demand and one per sync pass, and the user's
// local notes on a contact), and the records of deleted and cleared
// messages with the history pages they filter.

#include "session/session_model.h"

#include <algorithm>

#include <QPointer>

#include "session/shared_result.h"

namespace kiv {

namespace {

constexpr qint64 kContactRefreshMs = 300'000;

QString fieldKey(const Room& room, const QString& field) {
  return room.peer.value_or(room.id) + QLatin1Char('/') + field;
}

qint64 intAt(const Json& map, const QString& key, qint64 fallback) {
  auto it = map.find(key.toStdString());
  return it != map.end() && it->is_number_integer() ? it->get<qint64>() : fallback;
}

}  // namespace

SessionModel::SessionModel(WorkerTransport& transport, ChatState& state, Links links,
                           QObject* parent)
    : QObject(parent), transport_(transport), state_(state), links_(std::move(links)) {}

void SessionModel::setRooms(QList<Room> shown, QSet<QString> listed) {
  rooms_ = std::move(shown);
  listedRoomIds_ = std::move(listed);
  roomsKnown_ = true;
}

std::optional<QSet<QString>> SessionModel::listedRoomIds() const {
  if (!roomsKnown_) return std::nullopt;
  return listedRoomIds_;
}

void SessionModel::removeRoom(const QString& roomId) {
  rooms_.removeIf([&](const Room& r) { return r.id == roomId; });
}

QCoro::Task<std::optional<KivProfile>> SessionModel::loadContact(Room room) {
  std::shared_ptr<SharedResult<std::optional<KivProfile>>> load;
  auto it = contactLoads_.find(room.id);
  if (it != contactLoads_.end()) {
    load = it->second;
  } else {
    load = std::make_shared<SharedResult<std::optional<KivProfile>>>();
    contactLoads_[room.id] = load;
    readContact(room, load);
  }
  auto awaiter = load->wait();
  std::optional<KivProfile> profile = co_await awaiter;
  co_return profile;
}

QCoro::Task<> SessionModel::readContact(
    Room room, std::shared_ptr<SharedResult<std::optional<KivProfile>>> load) {
  QPointer<SessionModel> self(this);
  std::optional<KivProfile> result;
  std::exception_ptr error;
  try {
    Json params = Json::object();
    params["endpoint"] = "contact";
    params["room"] = room.id.toStdString();
    Json answer = co_await transport_.request(QStringLiteral("directory"), params);
    if (!answer.is_null()) {
      KivProfile profile(answer);
      // A profile of someone else than the chat's peer is never cached.
      if (self && !links_.closed() && room.peer && profile.matrixUserId == *room.peer) {
        profiles_.insert_or_assign(*room.peer, profile);
        result = std::move(profile);
        links_.announce();
      }
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (self) {
    contactLoadedAt_.insert(room.id, links_.now());
    contactLoads_.erase(room.id);
  }
  if (error) {
    load->fail(error);
  } else {
    load->complete(std::move(result));
  }
}

void SessionModel::refreshOneContact() {
  if (links_.closed() || !contactLoads_.empty()) return;
  const qint64 now = links_.now();
  for (const auto& room : rooms_) {
    if (room.membership != Membership::join || !room.peer) continue;
    auto at = contactLoadedAt_.constFind(room.id);
    if (at != contactLoadedAt_.constEnd() && now - at.value() <= kContactRefreshMs) continue;
    [](QCoro::Task<std::optional<KivProfile>> t) -> QCoro::Task<> {
      try {
        co_await std::move(t);
      } catch (...) {
      }
    }(loadContact(room));
    return;
  }
}

std::optional<KivProfile> SessionModel::contact(const Room& room) const {
  if (!room.peer) return std::nullopt;
  auto it = profiles_.find(*room.peer);
  if (it == profiles_.end()) return std::nullopt;
  return it->second;
}

QString SessionModel::contactField(const Room& room, const QString& field) const {
  return state_.textIndex("contactFields").value(fieldKey(room, field));
}

void SessionModel::setContactField(const Room& room, const QString& field, const QString& value) {
  const std::string key = fieldKey(room, field).toStdString();
  if (value.isEmpty()) {
    if (state_.storedMap("contactFields").contains(key))
      state_.storedMapForChange("contactFields").erase(key);
  } else {
    state_.storedMapForChange("contactFields")[key] = value.toStdString();
  }
  state_.saveSoon();
  links_.announce();
}

QString SessionModel::roomTitle(const Room& room) const {
  QString own = contactField(room, QStringLiteral("name"));
  if (!own.isEmpty()) return own;
  if (room.peer) {
    auto it = profiles_.find(*room.peer);
    if (it != profiles_.end() && !it->second.shownName.isEmpty()) return it->second.shownName;
  }
  return room.name;
}

bool SessionModel::contactBlocked(const Room& room) const {
  return contactField(room, QStringLiteral("blocked")) == QLatin1String("1");
}

QCoro::Task<> SessionModel::blockContact(Room room, bool blocked) {
  QPointer<SessionModel> self(this);
  Json params = Json::object();
  params["room"] = room.id.toStdString();
  params["blocked"] = blocked;
  co_await transport_.request(QStringLiteral("blockContact"), params);
  if (!self) co_return;
  setContactField(room, QStringLiteral("blocked"), blocked ? QStringLiteral("1") : QString());
}

QCoro::Task<std::optional<QString>> SessionModel::publicForwardAuthor(QString userId) {
  const QStringList parts = userId.split(QLatin1Char(':'));
  if (parts.size() != 2 || !parts[0].startsWith(QLatin1Char('@')) ||
      !links_.userId().endsWith(QLatin1Char(':') + parts[1])) {
    co_return std::nullopt;
  }
  try {
    Json params = Json::object();
    params["endpoint"] = "people";
    params["username"] = parts[0].mid(1).toStdString();
    params["attribution"] = true;
    Json answer = co_await transport_.request(QStringLiteral("directory"), params);
    if (!answer.is_object()) co_return std::nullopt;
    auto id = answer.find("matrix_id");
    if (id == answer.end() || !id->is_string() || jsonText(*id) != userId) co_return std::nullopt;
    auto name = answer.find("display_name");
    if (name == answer.end() || !name->is_string()) co_return std::nullopt;
    co_return jsonText(*name);
  } catch (...) {
  }
  co_return std::nullopt;
}

QCoro::Task<QHash<QString, QByteArray>> SessionModel::communityAvatars(Room room) {
  QHash<QString, QByteArray> out;
  try {
    Json params = Json::object();
    params["endpoint"] = "contact";
    params["room"] = room.id.toStdString();
    params["avatars"] = true;
    Json answer = co_await transport_.request(QStringLiteral("directory"), params);
    if (answer.is_null()) co_return out;
    if (!answer.is_object()) co_return QHash<QString, QByteArray>();
    auto avatars = answer.find("avatars");
    if (avatars == answer.end() || avatars->is_null()) co_return out;
    if (!avatars->is_object()) co_return QHash<QString, QByteArray>();
    for (auto it = avatars->begin(); it != avatars->end(); ++it) {
      if (auto photo = KivProfile::decodeProfilePhoto(it.value()))
        out.insert(QString::fromStdString(it.key()), *photo);
    }
  } catch (...) {
    co_return QHash<QString, QByteArray>();
  }
  co_return out;
}

bool SessionModel::showsMessage(const Room& room, const ChatMessage& message) const {
  if (message.id && isDeleted(room.id, *message.id)) return false;
  if (message.editOf && isDeleted(room.id, *message.editOf)) return false;
  const Json& cleared = state_.storedMap("cleared");
  auto c = cleared.find(room.id.toStdString());
  if (c != cleared.end() && c->is_number_integer() && c->get<qint64>() >= message.timestamp)
    return false;
  return true;
}

std::optional<QString> SessionModel::readThrough(const Room& room) const {
  auto it = readThroughs_.constFind(room.draftId());
  if (it == readThroughs_.constEnd()) return std::nullopt;
  return it.value();
}

QCoro::Task<HistoryPage> SessionModel::history(Room room, std::optional<QString> before) {
  QPointer<SessionModel> self(this);
  if (!before && !room.group && room.peer && !clearStateAsked_.contains(room.id)) {
    clearStateAsked_.insert(room.id);
    try {
      Json params = Json::object();
      params["room"] = room.id.toStdString();
      Json answer = co_await transport_.request(QStringLiteral("clearOrvoState"), params);
      if (!self) throw SessionStateError(QString::fromUtf8(kSessionClosedText));
      if (answer.is_object() && answer.contains("through") &&
          answer["through"].is_number_integer()) {
        recordClear(room.id, answer["through"].get<qint64>(), false);
      }
    } catch (...) {
      if (!self) throw;
      // Asked again at the next newest page.
      clearStateAsked_.remove(room.id);
    }
  }
  Json params = Json::object();
  params["room"] = room.id.toStdString();
  if (room.channel) params["channel"] = room.channel->toStdString();
  if (before) params["before"] = before->toStdString();
  Json answer = co_await transport_.request(QStringLiteral("history"), params);
  if (!self) throw SessionStateError(QString::fromUtf8(kSessionClosedText));
  if (!answer.is_object()) throw AnswerShapeError("history answer is not an object");
  if (!before) {
    auto rt = answer.find("readThrough");
    if (rt != answer.end() && rt->is_string()) {
      readThroughs_.insert(room.draftId(), jsonText(*rt));
    } else {
      readThroughs_.remove(room.draftId());
    }
  }
  auto deleted = answer.find("deleted");
  if (deleted != answer.end() && deleted->is_array()) {
    for (const auto& d : *deleted) {
      if (d.is_string()) recordDeleted(room.id, jsonText(d));
    }
  }
  auto cleared = answer.find("cleared");
  if (cleared != answer.end() && cleared->is_array()) {
    for (const auto& c : *cleared) {
      if (c.is_object() && c.contains("through") && c["through"].is_number_integer()) {
        recordClear(room.id, c["through"].get<qint64>(), false);
      }
    }
  }
  auto events = answer.find("events");
  if (events == answer.end() || !events->is_array())
    throw AnswerShapeError("history events is not a list");
  HistoryPage page;
  for (const auto& e : *events) {
    if (!e.is_object()) throw AnswerShapeError("history event is not an object");
    ChatMessage message(e);
    if (showsMessage(room, message)) page.messages.append(std::move(message));
  }
  // Messages this device cannot read take their place among the others by
  // time (the page is newest first), so the timeline shows where they are.
  auto unreadable = answer.find("undecryptable");
  if (unreadable != answer.end() && unreadable->is_array()) {
    for (const auto& u : *unreadable) {
      std::optional<ChatMessage> message = ChatMessage::undecryptable(u);
      if (!message || !showsMessage(room, *message)) continue;
      auto at = std::find_if(page.messages.begin(), page.messages.end(), [&](const ChatMessage& m) {
        return m.introduction || m.timestamp < message->timestamp;
      });
      page.messages.insert(at, std::move(*message));
    }
  }
  auto next = answer.find("next");
  if (next != answer.end() && next->is_string()) page.next = jsonText(*next);
  co_return page;
}

QCoro::Task<> SessionModel::reportDirectRead(Room room, QString eventId, bool shared) {
  if (room.group || !room.peer || room.membership != Membership::join || links_.closed()) co_return;
  const QString mark = (shared ? QStringLiteral("true:") : QStringLiteral("false:")) + eventId;
  const QString key = room.draftId();
  if (sentReadMarks_.value(key) == mark || readMarksInFlight_.contains(key)) co_return;
  readMarksInFlight_.insert(key);
  QPointer<SessionModel> self(this);
  bool ok = false;
  try {
    Json params = Json::object();
    params["room"] = room.id.toStdString();
    params["event"] = eventId.toStdString();
    params["public"] = shared;
    co_await transport_.request(QStringLiteral("directRead"), params);
    ok = true;
  } catch (...) {
  }
  if (!self) co_return;
  if (ok) sentReadMarks_.insert(key, mark);
  readMarksInFlight_.remove(key);
}

void SessionModel::recordDeleted(const QString& roomId, const QString& eventId) {
  const std::string r = roomId.toStdString();
  const std::string e = eventId.toStdString();
  const Json& all = state_.storedMap("deleted");
  auto it = all.find(r);
  if (it != all.end() && it->is_object() && it->contains(e)) return;
  Json& room = state_.storedMapForChange("deleted")[r];
  if (!room.is_object()) room = Json::object();
  room[e] = true;
  const std::string bookmark = r + "/" + e;
  if (state_.storedMap("bookmarks").contains(bookmark))
    state_.storedMapForChange("bookmarks").erase(bookmark);
  state_.saveSoon();
}

bool SessionModel::isDeleted(const QString& roomId, const QString& eventId) const {
  const Json& all = state_.storedMap("deleted");
  auto it = all.find(roomId.toStdString());
  return it != all.end() && it->is_object() && it->contains(eventId.toStdString());
}

void SessionModel::recordClear(const QString& roomId, qint64 through, bool hide) {
  const std::string r = roomId.toStdString();
  if (intAt(state_.storedMap("cleared"), roomId, -1) >= through) return;
  state_.storedMapForChange("cleared")[r] = through;
  if (hide) {
    state_.storedMapForChange("hiddenRooms")[r] = true;
    links_.hidden(roomId);
  }
  state_.saveSoon();
}

}  // namespace kiv
