// Unread counts, mentions, mutes and the desktop notification of a sync pass.

#include <QPointer>

#include "session/orvo_session.h"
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

QString OrvoSession::unreadKey(const Room& room) {
  if (room.parent && room.serverChannel)
    return *room.parent + QLatin1Char('/') + *room.serverChannel;
  if (!room.channel) return room.id;
  return room.id + QLatin1Char('/') + *room.channel;
}

QString OrvoSession::channelKey(const QString& serverRoomId, const QString& channelId) {
  return serverRoomId + QLatin1Char('/') + channelId;
}

const QHash<QString, qint64>& OrvoSession::unreadIndex() const {
  if (!unreadIndex_) {
    QHash<QString, qint64> index;
    const Json& map = storedMap("unread");
    index.reserve(static_cast<qsizetype>(map.size()));
    for (auto it = map.begin(); it != map.end(); ++it) {
      if (it.value().is_number_integer())
        index.insert(QString::fromStdString(it.key()), it.value().get<qint64>());
    }
    unreadIndex_ = std::move(index);
  }
  return *unreadIndex_;
}

int OrvoSession::unread(const Room& room) const {
  const QHash<QString, qint64>& index = unreadIndex();
  if (room.server && !room.channel) {
    const Json& map = storedMap("unread");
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

int OrvoSession::channelUnread(const Room& room, const QString& channelId) const {
  const QHash<QString, qint64>& index = unreadIndex();
  qint64 n = index.value(channelKey(room.id, channelId), 0);
  if (channelId == kGeneral) n += index.value(room.id, 0);
  return static_cast<int>(n);
}

int OrvoSession::channelMentions(const Room& room, const QString& channelId) const {
  return static_cast<int>(intAt(storedMap("mentions"), channelKey(room.id, channelId)));
}

std::optional<qint64> OrvoSession::firstUnread(const Room& room) const {
  return optionalIntAt(storedMap("firstUnread"), unreadKey(room));
}

std::optional<qint64> OrvoSession::firstMention(const Room& room) const {
  return optionalIntAt(storedMap("firstMention"), unreadKey(room));
}

bool OrvoSession::isMentionRead(const Room& room, const QString& eventId) const {
  const Json& map = storedMap("readMentions");
  auto it = map.find(unreadKey(room).toStdString());
  if (it == map.end() || !it->is_array()) return false;
  const std::string e = eventId.toStdString();
  for (const auto& v : *it) {
    if (v.is_string() && v.get<std::string>() == e) return true;
  }
  return false;
}

bool OrvoSession::isMutedId(const QString& roomId) const {
  const auto end = optionalIntAt(storedMap("muted"), roomId);
  if (!end) return false;
  if (*end == -1) return true;
  return nowMs() < *end;
}

bool OrvoSession::muted(const Room& room) const { return isMutedId(room.id); }

QString OrvoSession::channelNotificationMode(const Room& room, const QString& channelId) const {
  const QString mode = textAt(storedMap("notificationModes"), channelKey(room.id, channelId));
  return mode.isEmpty() ? QStringLiteral("default") : mode;
}

QString OrvoSession::categoryNotificationMode(const QString& serverRoomId,
                                              const QString& categoryId) const {
  const QString mode = textAt(storedMap("serverCategoryNotifications"),
                              serverRoomId + QLatin1Char('/') + categoryId);
  return mode.isEmpty() ? QStringLiteral("default") : mode;
}

bool OrvoSession::channelTemporarilyMuted(const QString& serverRoomId,
                                          const QString& channelId) const {
  const double end =
      layoutNumber(QStringLiteral("channel-snooze/") + channelKey(serverRoomId, channelId), 0);
  return end > static_cast<double>(nowMs());
}

QString OrvoSession::notificationPreview(const Room& room) const {
  const QString owner = room.peer.value_or(room.id);
  return textAt(storedMap("contactFields"), owner + QStringLiteral("/desktop-preview"));
}

int OrvoSession::unreadTotal() const {
  qint64 sum = 0;
  for (const auto& v : storedMap("unread")) {
    if (v.is_number_integer()) sum += v.get<qint64>();
  }
  return static_cast<int>(sum);
}

void OrvoSession::reportUnread() { desktopUnread(unreadTotal()); }

void OrvoSession::markRead(const Room& room) {
  const std::string key = unreadKey(room).toStdString();
  bool removed = false;
  if (storedMap("unread").contains(key)) {
    storedMapForChange("unread").erase(key);
    removed = true;
  }
  if (room.server && room.channel == kGeneral &&
      storedMap("unread").contains(room.id.toStdString())) {
    storedMapForChange("unread").erase(room.id.toStdString());
    removed = true;
  }
  for (const char* name : {"mentions", "readMentions", "firstMention", "firstUnread"}) {
    if (storedMap(name).contains(key)) storedMapForChange(name).erase(key);
  }
  if (!removed) return;
  reportUnread();
  saveSoon();
  announce();
}

void OrvoSession::markServerRead(const Room& room) {
  const std::string prefix = (room.id + QLatin1Char('/')).toStdString();
  if (storedMap("unread").contains(room.id.toStdString()))
    storedMapForChange("unread").erase(room.id.toStdString());
  for (const char* name : {"unread", "mentions", "readMentions", "firstMention", "firstUnread"}) {
    Json& map = storedMapForChange(name);
    for (auto it = map.begin(); it != map.end();) {
      if (startsWith(it.key(), prefix)) {
        it = map.erase(it);
      } else {
        ++it;
      }
    }
  }
  reportUnread();
  saveSoon();
  announce();
}

void OrvoSession::markMentionsRead(const Room& room) {
  const std::string key = unreadKey(room).toStdString();
  for (const char* name : {"firstMention", "readMentions", "mentions"}) {
    if (storedMap(name).contains(key)) storedMapForChange(name).erase(key);
  }
  saveSoon();
  announce();
}

void OrvoSession::markMentionRead(const Room& room, const QString& eventId) {
  const QString key = unreadKey(room);
  const qint64 count = intAt(storedMap("mentions"), key);
  if (count == 0 || isMentionRead(room, eventId)) return;
  if (count == 1) {
    markMentionsRead(room);
    return;
  }
  Json& read = storedMapForChange("readMentions")[key.toStdString()];
  if (!read.is_array()) read = Json::array();
  read.push_back(eventId.toStdString());
  storedMapForChange("mentions")[key.toStdString()] = count - 1;
  saveSoon();
  announce();
}

void OrvoSession::setMute(const Room& room, std::optional<qint64> endMs, bool indefinitely) {
  const std::string key = room.id.toStdString();
  if (indefinitely) {
    storedMapForChange("muted")[key] = -1;
  } else if (!endMs) {
    storedMapForChange("muted").erase(key);
  } else {
    storedMapForChange("muted")[key] = *endMs;
  }
  saveSoon();
  announce();
}

void OrvoSession::setChannelNotificationMode(const Room& room, const QString& channelId,
                                             const QString& mode) {
  static const QStringList modes{QStringLiteral("default"), QStringLiteral("all"),
                                 QStringLiteral("mentions"), QStringLiteral("off")};
  if (!modes.contains(mode)) return;
  const std::string key = channelKey(room.id, channelId).toStdString();
  if (mode == QLatin1String("default")) {
    storedMapForChange("notificationModes").erase(key);
  } else {
    storedMapForChange("notificationModes")[key] = mode.toStdString();
  }
  saveSoon();
  announce();
}

void OrvoSession::setCategoryNotificationMode(const Room& room, const QString& categoryId,
                                              const QString& mode) {
  const std::string key = (room.id + QLatin1Char('/') + categoryId).toStdString();
  if (mode == QLatin1String("off")) {
    storedMapForChange("serverCategoryNotifications")[key] = "off";
  } else if (mode == QLatin1String("default")) {
    storedMapForChange("serverCategoryNotifications").erase(key);
  } else {
    return;
  }
  saveSoon();
  announce();
}

void OrvoSession::snoozeChannel(const Room& room, const QString& channelId,
                                std::optional<qint64> endMs) {
  const std::string key =
      (QStringLiteral("channel-snooze/") + channelKey(room.id, channelId)).toStdString();
  if (endMs) {
    storedMapForChange("layout")[key] = static_cast<double>(*endMs);
  } else {
    storedMapForChange("layout").erase(key);
  }
  saveSoon();
  announce();
}

bool OrvoSession::notificationPasses(const Json& item, const Room* room, const QString& key) const {
  const QString roomId = jsonText(item["room"]);
  const QString parent = room != nullptr && room->parent ? *room->parent : roomId;
  const std::string p = (parent + QLatin1Char('/')).toStdString();
  const qint64 now = nowMs();
  const bool server = room != nullptr && room->server;
  auto routeKnown = item.find("routeKnown");
  if (server && routeKnown != item.end() && routeKnown->is_boolean() && !routeKnown->get<bool>()) {
    for (auto it = storedMap("serverCategoryNotifications").begin();
         it != storedMap("serverCategoryNotifications").end(); ++it) {
      if (startsWith(it.key(), p)) return false;
    }
    for (auto it = storedMap("notificationModes").begin();
         it != storedMap("notificationModes").end(); ++it) {
      if (startsWith(it.key(), p) && it.value().is_string() &&
          (it.value() == "off" || it.value() == "mentions")) {
        return false;
      }
    }
    const std::string snooze = "channel-snooze/" + p;
    for (auto it = storedMap("layout").begin(); it != storedMap("layout").end(); ++it) {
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
  QString mode = textAt(storedMap("notificationModes"), key);
  if (mode.isEmpty()) {
    if (item.contains("category") && item["category"].is_string()) {
      mode = textAt(storedMap("serverCategoryNotifications"),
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

QCoro::Task<> OrvoSession::showNotification(NotificationCandidate candidate) {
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
    QPointer<OrvoSession> self(this);
    bool allowed = false;
    try {
      Json params = Json::object();
      params["endpoint"] = "contact";
      params["room"] = room.id.toStdString();
      params["privacy"] = true;
      Json answer = co_await request(QStringLiteral("directory"), params);
      if (!self || closed_) co_return;
      allowed = answer.is_object() &&
                !(answer.contains("protected") && answer["protected"] == true) &&
                notificationPreview(room) == setting;
    } catch (...) {
      if (!self || closed_) co_return;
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

void OrvoSession::desktopUnread(int total) {
  if (desktopHooks_.unread) {
    desktopHooks_.unread(total);
  } else {
    WindowsDesktop::setUnread(total);
  }
}

void OrvoSession::desktopNotify(const QString& payload) {
  if (desktopHooks_.notify) {
    desktopHooks_.notify(payload);
  } else {
    WindowsDesktop::notify(payload);
  }
}

void OrvoSession::desktopNotifyPreview(const QString& payload, const QString& line) {
  if (desktopHooks_.notifyPreview) {
    desktopHooks_.notifyPreview(payload, line);
  } else {
    WindowsDesktop::notifyPreview(payload, line);
  }
}

void OrvoSession::recordDeleted(const QString& roomId, const QString& eventId) {
  const std::string r = roomId.toStdString();
  const std::string e = eventId.toStdString();
  const Json& all = storedMap("deleted");
  auto it = all.find(r);
  if (it != all.end() && it->is_object() && it->contains(e)) return;
  Json& room = storedMapForChange("deleted")[r];
  if (!room.is_object()) room = Json::object();
  room[e] = true;
  const std::string bookmark = r + "/" + e;
  if (storedMap("bookmarks").contains(bookmark)) storedMapForChange("bookmarks").erase(bookmark);
  saveSoon();
}

bool OrvoSession::isDeleted(const QString& roomId, const QString& eventId) const {
  const Json& all = storedMap("deleted");
  auto it = all.find(roomId.toStdString());
  return it != all.end() && it->is_object() && it->contains(eventId.toStdString());
}

void OrvoSession::recordClear(const QString& roomId, qint64 through, bool hide) {
  const std::string r = roomId.toStdString();
  if (intAt(storedMap("cleared"), roomId, -1) >= through) return;
  storedMapForChange("cleared")[r] = through;
  if (hide) {
    storedMapForChange("hiddenRooms")[r] = true;
    if (pinnedChats_.removeAll(roomId) > 0) {
      pinSyncPending_ = true;
      flushPins();
    }
  }
  saveSoon();
}

}  // namespace kiv
