// Unread counts, mentions, mutes and the desktop notification of a sync pass.

#include <QPointer>

#include "session/unread.h"
#include "settings/windows_desktop.h"

namespace kiv {

namespace {

qint64 intAt(const Json& map, const QString& key, qint64 fallback = 0) {
  auto it = map.find(key.toStdString());
  return it != map.end() && it->is_number_integer() ? it->get<qint64>() : fallback;
}

std::optional<qint64> optionalIntAt(const Json& map, const QString& key) {
  auto it = map.find(key.toStdString());
  if (it == map.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<qint64>();
}

QString textAt(const Json& map, const QString& key) {
  auto it = map.find(key.toStdString());
  return it != map.end() && it->is_string() ? jsonText(*it) : QString();
}

bool startsWith(const std::string& key, const std::string& prefix) {
  return key.size() >= prefix.size() && key.compare(0, prefix.size(), prefix) == 0;
}

// A handle for the preview line: "@" and the user id's local part.
QString handleOf(const QString& userId) {
  QString local = userId.startsWith(QLatin1Char('@')) ? userId.mid(1) : userId;
  const qsizetype colon = local.indexOf(QLatin1Char(':'));
  if (colon >= 0) local.truncate(colon);
  return local.isEmpty() ? QString() : QLatin1Char('@') + local;
}

const QString kGeneral = QStringLiteral("general");

}  // namespace

UnreadTracker::UnreadTracker(WorkerTransport& transport, ChatState& state, ChatOrganizer& organizer,
                             Links links, QObject* parent)
    : QObject(parent),
      transport_(transport),
      state_(state),
      organizer_(organizer),
      links_(std::move(links)) {}

QString UnreadTracker::unreadKey(const Room& room) {
  if (room.parent && room.serverChannel)
    return *room.parent + QLatin1Char('/') + *room.serverChannel;
  if (!room.channel) return room.id;
  return room.id + QLatin1Char('/') + *room.channel;
}

QString UnreadTracker::channelKey(const QString& serverRoomId, const QString& channelId) {
  return serverRoomId + QLatin1Char('/') + channelId;
}

int UnreadTracker::unread(const Room& room) const {
  const QHash<QString, qint64>& index = state_.integerIndex("unread");
  if (room.server && !room.channel) {
    const Json& map = state_.storedMap("unread");
    qint64 sum = index.value(room.id, 0);
    const std::string prefix = (room.id + QLatin1Char('/')).toStdString();
    for (auto it = map.begin(); it != map.end(); ++it) {
      if (startsWith(it.key(), prefix) && it.value().is_number_integer())
        sum += it.value().get<qint64>();
    }
    return static_cast<int>(sum);
  }
  qint64 n = index.value(unreadKey(room), 0);
  if (room.server && room.channel == kGeneral) n += index.value(room.id, 0);
  return static_cast<int>(n);
}

int UnreadTracker::channelUnread(const Room& room, const QString& channelId) const {
  const QHash<QString, qint64>& index = state_.integerIndex("unread");
  qint64 n = index.value(channelKey(room.id, channelId), 0);
  if (channelId == kGeneral) n += index.value(room.id, 0);
  return static_cast<int>(n);
}

int UnreadTracker::channelMentions(const Room& room, const QString& channelId) const {
  return static_cast<int>(intAt(state_.storedMap("mentions"), channelKey(room.id, channelId)));
}

std::optional<qint64> UnreadTracker::firstUnread(const Room& room) const {
  return optionalIntAt(state_.storedMap("firstUnread"), unreadKey(room));
}

std::optional<qint64> UnreadTracker::firstMention(const Room& room) const {
  return optionalIntAt(state_.storedMap("firstMention"), unreadKey(room));
}

bool UnreadTracker::isMentionRead(const Room& room, const QString& eventId) const {
  const Json& map = state_.storedMap("readMentions");
  auto it = map.find(unreadKey(room).toStdString());
  if (it == map.end() || !it->is_array()) return false;
  const std::string e = eventId.toStdString();
  for (const auto& v : *it) {
    if (v.is_string() && v.get<std::string>() == e) return true;
  }
  return false;
}

bool UnreadTracker::isMutedId(const QString& roomId) const {
  const auto end = optionalIntAt(state_.storedMap("muted"), roomId);
  if (!end) return false;
  if (*end == -1) return true;
  return links_.now() < *end;
}

bool UnreadTracker::muted(const Room& room) const { return isMutedId(room.id); }

QString UnreadTracker::channelNotificationMode(const Room& room, const QString& channelId) const {
  const QString mode =
      textAt(state_.storedMap("notificationModes"), channelKey(room.id, channelId));
  return mode.isEmpty() ? QStringLiteral("default") : mode;
}

QString UnreadTracker::categoryNotificationMode(const QString& serverRoomId,
                                                const QString& categoryId) const {
  const QString mode = textAt(state_.storedMap("serverCategoryNotifications"),
                              serverRoomId + QLatin1Char('/') + categoryId);
  return mode.isEmpty() ? QStringLiteral("default") : mode;
}

bool UnreadTracker::channelTemporarilyMuted(const QString& serverRoomId,
                                            const QString& channelId) const {
  const double end = state_.layoutNumber(
      QStringLiteral("channel-snooze/") + channelKey(serverRoomId, channelId), 0);
  return end > static_cast<double>(links_.now());
}

QString UnreadTracker::notificationPreview(const Room& room) const {
  const QString owner = room.peer.value_or(room.id);
  return textAt(state_.storedMap("contactFields"), owner + QStringLiteral("/desktop-preview"));
}

int UnreadTracker::unreadTotal() const {
  qint64 sum = 0;
  for (const auto& v : state_.storedMap("unread")) {
    if (v.is_number_integer()) sum += v.get<qint64>();
  }
  return static_cast<int>(sum);
}

void UnreadTracker::reportUnread() { desktopUnread(unreadTotal()); }

void UnreadTracker::markRead(const Room& room) {
  const std::string key = unreadKey(room).toStdString();
  bool removed = false;
  if (state_.storedMap("unread").contains(key)) {
    state_.storedMapForChange("unread").erase(key);
    removed = true;
  }
  if (room.server && room.channel == kGeneral &&
      state_.storedMap("unread").contains(room.id.toStdString())) {
    state_.storedMapForChange("unread").erase(room.id.toStdString());
    removed = true;
  }
  for (const char* name : {"mentions", "readMentions", "firstMention", "firstUnread"}) {
    if (state_.storedMap(name).contains(key)) state_.storedMapForChange(name).erase(key);
  }
  if (!removed) return;
  reportUnread();
  state_.saveSoon();
  links_.announce();
}

void UnreadTracker::markServerRead(const Room& room) {
  const std::string prefix = (room.id + QLatin1Char('/')).toStdString();
  if (state_.storedMap("unread").contains(room.id.toStdString()))
    state_.storedMapForChange("unread").erase(room.id.toStdString());
  for (const char* name : {"unread", "mentions", "readMentions", "firstMention", "firstUnread"}) {
    Json& map = state_.storedMapForChange(name);
    for (auto it = map.begin(); it != map.end();) {
      if (startsWith(it.key(), prefix)) {
        it = map.erase(it);
      } else {
        ++it;
      }
    }
  }
  reportUnread();
  state_.saveSoon();
  links_.announce();
}

void UnreadTracker::markMentionsRead(const Room& room) {
  const std::string key = unreadKey(room).toStdString();
  for (const char* name : {"firstMention", "readMentions", "mentions"}) {
    if (state_.storedMap(name).contains(key)) state_.storedMapForChange(name).erase(key);
  }
  state_.saveSoon();
  links_.announce();
}

void UnreadTracker::markMentionRead(const Room& room, const QString& eventId) {
  const QString key = unreadKey(room);
  const qint64 count = intAt(state_.storedMap("mentions"), key);
  if (count == 0 || isMentionRead(room, eventId)) return;
  if (count == 1) {
    markMentionsRead(room);
    return;
  }
  Json& read = state_.storedMapForChange("readMentions")[key.toStdString()];
  if (!read.is_array()) read = Json::array();
  read.push_back(eventId.toStdString());
  state_.storedMapForChange("mentions")[key.toStdString()] = count - 1;
  state_.saveSoon();
  links_.announce();
}

void UnreadTracker::setMute(const Room& room, std::optional<qint64> endMs, bool indefinitely) {
  const std::string key = room.id.toStdString();
  if (indefinitely) {
    state_.storedMapForChange("muted")[key] = -1;
  } else if (!endMs) {
    state_.storedMapForChange("muted").erase(key);
  } else {
    state_.storedMapForChange("muted")[key] = *endMs;
  }
  state_.saveSoon();
  links_.announce();
}

void UnreadTracker::setChannelNotificationMode(const Room& room, const QString& channelId,
                                               const QString& mode) {
  static const QStringList modes{QStringLiteral("default"), QStringLiteral("all"),
                                 QStringLiteral("mentions"), QStringLiteral("off")};
  if (!modes.contains(mode)) return;
  const std::string key = channelKey(room.id, channelId).toStdString();
  if (mode == QLatin1String("default")) {
    state_.storedMapForChange("notificationModes").erase(key);
  } else {
    state_.storedMapForChange("notificationModes")[key] = mode.toStdString();
  }
  state_.saveSoon();
  links_.announce();
}

void UnreadTracker::setCategoryNotificationMode(const Room& room, const QString& categoryId,
                                                const QString& mode) {
  const std::string key = (room.id + QLatin1Char('/') + categoryId).toStdString();
  if (mode == QLatin1String("off")) {
    state_.storedMapForChange("serverCategoryNotifications")[key] = "off";
  } else if (mode == QLatin1String("default")) {
    state_.storedMapForChange("serverCategoryNotifications").erase(key);
  } else {
    return;
  }
  state_.saveSoon();
  links_.announce();
}

void UnreadTracker::snoozeChannel(const Room& room, const QString& channelId,
                                  std::optional<qint64> endMs) {
  const std::string key =
      (QStringLiteral("channel-snooze/") + channelKey(room.id, channelId)).toStdString();
  if (endMs) {
    state_.storedMapForChange("layout")[key] = static_cast<double>(*endMs);
  } else {
    state_.storedMapForChange("layout").erase(key);
  }
  state_.saveSoon();
  links_.announce();
}

bool UnreadTracker::notificationPasses(const Json& item, const Room* room,
                                       const QString& key) const {
  const QString roomId = jsonText(item["room"]);
  const QString parent = room != nullptr && room->parent ? *room->parent : roomId;
  const std::string p = (parent + QLatin1Char('/')).toStdString();
  const qint64 now = links_.now();
  const bool server = room != nullptr && room->server;
  auto routeKnown = item.find("routeKnown");
  if (server && routeKnown != item.end() && routeKnown->is_boolean() && !routeKnown->get<bool>()) {
    for (auto it = state_.storedMap("serverCategoryNotifications").begin();
         it != state_.storedMap("serverCategoryNotifications").end(); ++it) {
      if (startsWith(it.key(), p)) return false;
    }
    for (auto it = state_.storedMap("notificationModes").begin();
         it != state_.storedMap("notificationModes").end(); ++it) {
      if (startsWith(it.key(), p) && it.value().is_string() &&
          (it.value() == "off" || it.value() == "mentions")) {
        return false;
      }
    }
    const std::string snooze = "channel-snooze/" + p;
    for (auto it = state_.storedMap("layout").begin(); it != state_.storedMap("layout").end();
         ++it) {
      if (startsWith(it.key(), snooze) && it.value().is_number() &&
          it.value().get<double>() > static_cast<double>(now)) {
        return false;
      }
    }
  }
  const QString channel = item.contains("channel") && item["channel"].is_string()
                              ? jsonText(item["channel"])
                              : kGeneral;
  if (server && channelTemporarilyMuted(parent, channel)) return false;
  QString mode = textAt(state_.storedMap("notificationModes"), key);
  if (mode.isEmpty()) {
    if (item.contains("category") && item["category"].is_string()) {
      mode = textAt(state_.storedMap("serverCategoryNotifications"),
                    parent + QLatin1Char('/') + jsonText(item["category"]));
    }
    if (mode.isEmpty()) mode = QStringLiteral("default");
  }
  const bool isMuted = isMutedId(parent);
  if (mode == QLatin1String("all")) return true;
  if (mode == QLatin1String("mentions")) {
    auto m = item.find("mentions");
    return m != item.end() && m->is_number_integer() && m->get<qint64>() >= 1;
  }
  if (mode == QLatin1String("off")) return false;
  return !isMuted;
}

QCoro::Task<> UnreadTracker::showNotification(Candidate candidate) {
  if (!candidate.room) {
    desktopNotify(candidate.payload);
    co_return;
  }
  const Room room = *candidate.room;
  const QString setting = notificationPreview(room);
  if (setting.isEmpty() || !candidate.previewAuthor) {
    desktopNotify(candidate.payload);
    co_return;
  }
  if (!room.group) {
    // A protected contact never shows its author or text.
    QPointer<UnreadTracker> self(this);
    bool allowed = false;
    try {
      Json params = Json::object();
      params["endpoint"] = "contact";
      params["room"] = room.id.toStdString();
      params["privacy"] = true;
      Json answer = co_await transport_.request(QStringLiteral("directory"), params);
      if (!self || links_.closed()) co_return;
      allowed = answer.is_object() &&
                !(answer.contains("protected") && answer["protected"] == true) &&
                notificationPreview(room) == setting;
    } catch (...) {
      if (!self || links_.closed()) co_return;
    }
    if (!allowed) {
      desktopNotify(candidate.payload);
      co_return;
    }
  }
  const QString handle = handleOf(*candidate.previewAuthor);
  QString line;
  if (setting == QLatin1String("text") && candidate.previewText &&
      !candidate.previewText->isEmpty()) {
    line = handle + QStringLiteral(" · ") + *candidate.previewText;
  } else {
    line = handle + QStringLiteral(" · Новое сообщение");
  }
  desktopNotifyPreview(candidate.payload, line);
}

void UnreadTracker::desktopUnread(int total) {
  if (desktopHooks_.unread) {
    desktopHooks_.unread(total);
  } else {
    WindowsDesktop::setUnread(total);
  }
}

void UnreadTracker::desktopNotify(const QString& payload) {
  if (desktopHooks_.notify) {
    desktopHooks_.notify(payload);
  } else {
    WindowsDesktop::notify(payload);
  }
}

void UnreadTracker::desktopNotifyPreview(const QString& payload, const QString& line) {
  if (desktopHooks_.notifyPreview) {
    desktopHooks_.notifyPreview(payload, line);
  } else {
    WindowsDesktop::notifyPreview(payload, line);
  }
}

void UnreadTracker::applyIncoming(const Json& item, const QHash<QString, Room>& byId,
                                  std::optional<Candidate>& candidate) {
  if (!item.is_object() || !hasText(item, "room") || !hasInteger(item, "count")) return;
  const qint64 count = item["count"].get<qint64>();
  if (count < 1) return;
  const QString roomId = jsonText(item["room"]);
  const std::string rid = roomId.toStdString();
  auto latest = item.find("latest");
  if (latest != item.end() && latest->is_number_integer()) {
    const Json& cleared = state_.storedMap("cleared");
    auto c = cleared.find(rid);
    const qint64 through = c != cleared.end() && c->is_number_integer() ? c->get<qint64>() : -1;
    if (through >= latest->get<qint64>()) return;
  }
  if (state_.storedMap("hiddenRooms").contains(rid))
    state_.storedMapForChange("hiddenRooms").erase(rid);
  {
    const Json& archive = state_.storedMap("chatArchive");
    auto a = archive.find(rid);
    if (a != archive.end() && a->is_boolean() && a->get<bool>()) {
      state_.storedMapForChange("chatArchive").erase(rid);
      organizer_.queueOrganizer(QStringLiteral("archive"), roomId, Json(nullptr));
    }
  }
  auto found = byId.constFind(roomId);
  const Room* room = found == byId.constEnd() ? nullptr : &found.value();
  std::optional<QString> channel;
  if (hasText(item, "channel")) channel = jsonText(item["channel"]);
  QString key;
  if (room == nullptr) {
    key = roomId;
  } else if (room->server) {
    key = channelKey(roomId, channel.value_or(QStringLiteral("general")));
  } else {
    key = unreadKey(*room);
  }
  const std::string k = key.toStdString();
  auto first = item.find("first");
  if (first != item.end() && first->is_number_integer() && first->get<qint64>() > 0 &&
      !state_.storedMap("firstUnread").contains(k)) {
    state_.storedMapForChange("firstUnread")[k] = first->get<qint64>();
  }
  {
    const Json& unreadMap = state_.storedMap("unread");
    auto u = unreadMap.find(k);
    const qint64 before = u != unreadMap.end() && u->is_number_integer() ? u->get<qint64>() : 0;
    state_.storedMapForChange("unread")[k] = before + count;
  }
  auto fm = item.find("firstMention");
  if (fm != item.end() && fm->is_number_integer() && fm->get<qint64>() > 0 &&
      !state_.storedMap("firstMention").contains(k)) {
    state_.storedMapForChange("firstMention")[k] = fm->get<qint64>();
  }
  const qint64 mentionCount = hasInteger(item, "mentions") ? item["mentions"].get<qint64>() : 0;
  if (mentionCount > 0) {
    const Json& m = state_.storedMap("mentions");
    auto old = m.find(k);
    const qint64 before = old != m.end() && old->is_number_integer() ? old->get<qint64>() : 0;
    state_.storedMapForChange("mentions")[k] = before + mentionCount;
  }
  if (!notificationPasses(item, room, key)) return;
  Candidate c;
  QString roomKey = roomId;
  if (room != nullptr && room->server && channel) roomKey = roomId + QLatin1Char('/') + *channel;
  const QString event = hasText(item, "event") ? jsonText(item["event"]) : QString();
  c.payload = roomKey + QLatin1Char('\n') + event + QLatin1Char('\n') + QString::number(count);
  if (room != nullptr) {
    c.room = *room;
    if (hasText(item, "previewAuthor")) c.previewAuthor = jsonText(item["previewAuthor"]);
    if (hasText(item, "previewText")) c.previewText = jsonText(item["previewText"]);
  }
  candidate = std::move(c);
}

}  // namespace kiv
