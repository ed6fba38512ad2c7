// The sync pass: the worker sends nothing on its own, so the session polls
// "sync" and applies the chat-list snapshot in a fixed order.

#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <QDateTime>
#include <QPointer>

#include "session/orvo_session.h"

namespace kiv {

namespace {

constexpr qint64 kPresencePeriodMs = 35'000;
constexpr qint64 kCallFutureMs = 5'000;
constexpr qint64 kCallPastMs = 60'000;

bool isText(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string();
}

bool isInteger(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number_integer();
}

// A list, or null / absent as empty; any other value is a shape fault.
const Json* listOrNull(const Json& snapshot, const char* key, const Json& empty) {
  auto it = snapshot.find(key);
  if (it == snapshot.end() || it->is_null()) return &empty;
  if (!it->is_array()) throw AnswerShapeError(std::string(key) + " is not a list");
  return &*it;
}

// The stored maps keep insertion order and look keys up one by one; a pass
// over a thousand rooms indexes each map once instead.
std::unordered_map<std::string_view, const Json*> indexOf(const Json& map) {
  std::unordered_map<std::string_view, const Json*> out;
  out.reserve(map.size());
  for (auto it = map.begin(); it != map.end(); ++it) out.emplace(it.key(), &it.value());
  return out;
}

void updateStored(Json& map, const std::vector<std::pair<std::string, Json>>& changes) {
  std::unordered_map<std::string_view, Json*> index;
  index.reserve(map.size());
  for (auto it = map.begin(); it != map.end(); ++it) index.emplace(it.key(), &it.value());
  std::vector<const std::pair<std::string, Json>*> added;
  for (const auto& change : changes) {
    auto it = index.find(change.first);
    if (it != index.end()) {
      *it->second = change.second;
    } else {
      added.push_back(&change);
    }
  }
  // Appending may move the entries, so it comes after the in-place updates.
  // The keys are known to be new: no second search.
  auto* object = map.get_ptr<Json::object_t*>();
  for (const auto* change : added) object->emplace_back(change->first, change->second);
}

}  // namespace

qint64 OrvoSession::nowMs() const {
  return clock_ ? clock_() : QDateTime::currentMSecsSinceEpoch();
}

QCoro::Task<> OrvoSession::sync() {
  if (closed_ || syncRunning_ || sessionEnded_) co_return;
  syncRunning_ = true;
  QPointer<OrvoSession> self(this);
  std::optional<QString> failure;
  try {
    Json snapshot = co_await request(QStringLiteral("sync"));
    if (!self) co_return;
    applySnapshot(snapshot);
    if (!self) co_return;
  } catch (const UserMessageError& e) {
    failure = e.code();
  } catch (const RequestTimeout&) {
    failure = QStringLiteral("timeout");
  } catch (...) {
    // A failed pass ends silently; the next tick tries again.
  }
  if (!self) co_return;
  syncRunning_ = false;
  noteSyncOutcome(failure);
}

// A failing server (a 5xx, a rate limit, a time limit: the worker answers
// "unavailable", "rate limited" or "timeout") is asked less often, the
// period doubling up to 30 seconds; a pass that succeeds brings it back.
void OrvoSession::noteSyncOutcome(const std::optional<QString>& failureCode) {
  if (syncTimer_ == nullptr || closed_ || sessionEnded_) return;
  const bool backOff = failureCode && (*failureCode == QLatin1String("unavailable") ||
                                       *failureCode == QLatin1String("rate limited") ||
                                       *failureCode == QLatin1String("timeout"));
  Duration next = syncPeriod_;
  if (backOff) {
    next =
        std::max(syncPeriod_, std::min(kSyncBackoffMax, std::max(syncPeriod_, syncBackoff_) * 2));
  } else if (failureCode) {
    return;  // an answer of another kind says nothing about the server's load
  }
  if (next != syncBackoff_ || syncTimer_->interval() != next.count()) {
    syncBackoff_ = next;
    syncTimer_->start(next);
  }
}

void OrvoSession::applySnapshot(const Json& snapshot) {
  QPointer<OrvoSession> self(this);
  {
    if (!snapshot.is_object()) throw AnswerShapeError("sync answer is not an object");
    updateAccount(snapshot.value("account", Json(nullptr)));

    const qint64 now = nowMs();
    // A pass that ends after close reports no presence.
    if (!closed_ && (!lastPresence_ || now - *lastPresence_ >= kPresencePeriodMs)) {
      lastPresence_ = now;
      Json params = Json::object();
      params["endpoint"] = "profile";
      params["profile"] = Json::object();
      params["presence"] = true;
      [](QCoro::Task<Json> t) -> QCoro::Task<> {
        try {
          co_await std::move(t);
        } catch (...) {
        }
      }(request(QStringLiteral("directory"), params));
    }

    auto roomsIt = snapshot.find("rooms");
    if (roomsIt == snapshot.end() || !roomsIt->is_array())
      throw AnswerShapeError("rooms is not a list");
    QList<Room> next;
    QHash<QString, Room> byId;
    QSet<QString> listed;
    next.reserve(static_cast<qsizetype>(roomsIt->size()));
    for (const auto& item : *roomsIt) {
      Room room(item);
      listed.insert(room.id);
      byId.insert(room.id, room);
      next.append(std::move(room));
    }

    // Pins: the account's list wins unless a local change waits for upload.
    auto pins = snapshot.find("pinnedChats");
    if (pins != snapshot.end() && pins->is_array() && !pinSyncPending_) {
      QStringList list;
      for (const auto& e : *pins) {
        if (list.size() >= 5) break;
        if (!e.is_string()) continue;
        QString t = jsonText(e);
        if (!list.contains(t)) list.append(t);
      }
      if (list != pinnedChats_) {
        pinnedChats_ = std::move(list);
      }
      saveSoon();
    } else if (!pinnedChats_.isEmpty() && firstSync_ &&
               (pins == snapshot.end() || pins->is_null())) {
      pinSyncPending_ = true;
      saveSoon();
    }
    flushPins();
    if (!self) return;

    // A pass that completes after close applies nothing more.
    if (closed_) return;

    auto since = snapshot.find("nextSince");
    if (since != snapshot.end() && !since->is_null() && !since->is_string()) {
      throw AnswerShapeError("nextSince is not a text");
    }
    nextSince_ = since == snapshot.end() || since->is_null()
                     ? std::nullopt
                     : std::optional<QString>(jsonText(*since));

    auto organizer = snapshot.find("organizer");
    if (organizer != snapshot.end() && organizer->is_array()) mergeOrganizer(*organizer);
    flushOrganizer();
    if (!self) return;

    // Activity and previews: a stored time never goes back.
    auto activity = snapshot.find("activity");
    if (activity != snapshot.end() && activity->is_object()) {
      std::vector<std::pair<std::string, Json>> changes;
      const auto stored = indexOf(storedMap("chatActivity"));
      for (auto it = activity->begin(); it != activity->end(); ++it) {
        if (!it.value().is_number_integer()) continue;
        auto old = stored.find(it.key());
        const qint64 before = old != stored.end() && old->second->is_number_integer()
                                  ? old->second->get<qint64>()
                                  : 0;
        if (it.value().get<qint64>() > before) changes.emplace_back(it.key(), it.value());
      }
      if (!changes.empty()) {
        updateStored(storedMapForChange("chatActivity"), changes);
        saveSoon();
      }
    }
    auto previews = snapshot.find("previews");
    if (previews != snapshot.end() && previews->is_object()) {
      std::vector<std::pair<std::string, Json>> changes;
      const auto stored = indexOf(storedMap("chatPreviews"));
      for (auto it = previews->begin(); it != previews->end(); ++it) {
        const Json& p = it.value();
        if (!p.is_object() || !isInteger(p, "time") || !isText(p, "text") || !isText(p, "id"))
          continue;
        auto old = stored.find(it.key());
        qint64 before = 0;
        if (old != stored.end() && old->second->is_object() && isInteger(*old->second, "time")) {
          before = (*old->second)["time"].get<qint64>();
        }
        if (p["time"].get<qint64>() >= before) changes.emplace_back(it.key(), p);
      }
      if (!changes.empty()) {
        updateStored(storedMapForChange("chatPreviews"), changes);
        saveSoon();
      }
    }

    const Json empty = Json::array();
    const Json* callItems = listOrNull(snapshot, "calls", empty);
    for (const auto& c : *callItems) {
      if (!c.is_object() || !isText(c, "room") || !isText(c, "call") || !isText(c, "sender") ||
          !isText(c, "action") || !isInteger(c, "timestamp")) {
        continue;
      }
      const qint64 age = now - c["timestamp"].get<qint64>();
      if (age < -kCallFutureMs || age >= kCallPastMs) continue;
      CallSignal signal;
      signal.action = jsonText(c["action"]);
      signal.id = jsonText(c["call"]);
      signal.room = jsonText(c["room"]);
      signal.sender = jsonText(c["sender"]);
      signal.timestamp = c["timestamp"].get<qint64>();
      auto kind = c.find("kind");
      signal.video = kind != c.end() && kind->is_string() && kind->get<std::string>() == "video";
      emit calls(signal);
      if (!self) return;
    }

    const Json* clears = listOrNull(snapshot, "cleared", empty);
    for (const auto& c : *clears) {
      if (!c.is_object() || !isText(c, "room") || !isInteger(c, "through")) continue;
      auto hide = c.find("hide");
      if (hide == c.end() || !hide->is_boolean()) continue;
      recordClear(jsonText(c["room"]), c["through"].get<qint64>(), hide->get<bool>());
    }

    std::optional<NotificationCandidate> candidate;
    auto incoming = snapshot.find("incoming");
    if (incoming != snapshot.end() && incoming->is_array()) {
      for (const auto& item : *incoming) applyIncoming(item, byId, candidate);
      if (!incoming->empty()) {
        reportUnread();
        saveSoon();
      }
    }

    auto deleted = snapshot.find("deleted");
    if (deleted != snapshot.end() && deleted->is_array()) {
      for (const auto& d : *deleted) {
        if (d.is_object() && isText(d, "room") && isText(d, "event")) {
          recordDeleted(jsonText(d["room"]), jsonText(d["event"]));
        }
      }
    }

    const Json& hidden = storedMap("hiddenRooms");
    QList<Room> shown;
    shown.reserve(next.size());
    for (auto& room : next) {
      auto h = hidden.find(room.id.toStdString());
      if (h != hidden.end() && h->is_boolean() && h->get<bool>()) continue;
      shown.append(std::move(room));
    }
    rooms_ = std::move(shown);
    const QSet<QString> before = std::exchange(listedRoomIds_, std::move(listed));
    const bool firstListing = !roomsKnown_;
    roomsKnown_ = true;
    // The copies of uploads to a chat that is gone go with it: one the worker
    // stopped listing, or at the first pass one it does not list at all (a
    // chat made a moment ago, such as the saved messages, may be listed a
    // pass later).
    if (!listedRoomIds_.isEmpty()) {
      const Json uploads = storedMap("uploadQueue");
      for (auto it = uploads.begin(); it != uploads.end(); ++it) {
        const QString txn = QString::fromStdString(it.key());
        if (!it.value().is_object() || !isText(it.value(), "destination") || uploadInProgress(txn))
          continue;
        const QString roomId = jsonText(it.value()["destination"]).section(QLatin1Char('/'), 0, 0);
        if (listedRoomIds_.contains(roomId) || !(firstListing || before.contains(roomId))) continue;
        removeQueuedUpload(txn, false, false);
      }
    }
    announce();
    resumeOutbox();

    if (firstSync_) {
      // The first pass only catches up; it shows nothing.
      firstSync_ = false;
      saveSoon();
    } else if (candidate) {
      showNotification(std::move(*candidate));
    }
    if (!self) return;
    refreshOneContact();
  }
}

void OrvoSession::applyIncoming(const Json& item, const QHash<QString, Room>& byId,
                                std::optional<NotificationCandidate>& candidate) {
  if (!item.is_object() || !isText(item, "room") || !isInteger(item, "count")) return;
  const qint64 count = item["count"].get<qint64>();
  if (count < 1) return;
  const QString roomId = jsonText(item["room"]);
  const std::string rid = roomId.toStdString();
  auto latest = item.find("latest");
  if (latest != item.end() && latest->is_number_integer()) {
    const Json& cleared = storedMap("cleared");
    auto c = cleared.find(rid);
    const qint64 through = c != cleared.end() && c->is_number_integer() ? c->get<qint64>() : -1;
    if (through >= latest->get<qint64>()) return;
  }
  if (storedMap("hiddenRooms").contains(rid)) storedMapForChange("hiddenRooms").erase(rid);
  {
    const Json& archive = storedMap("chatArchive");
    auto a = archive.find(rid);
    if (a != archive.end() && a->is_boolean() && a->get<bool>()) {
      storedMapForChange("chatArchive").erase(rid);
      queueOrganizer(QStringLiteral("archive"), roomId, Json(nullptr));
    }
  }
  auto found = byId.constFind(roomId);
  const Room* room = found == byId.constEnd() ? nullptr : &found.value();
  std::optional<QString> channel;
  if (isText(item, "channel")) channel = jsonText(item["channel"]);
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
      !storedMap("firstUnread").contains(k)) {
    storedMapForChange("firstUnread")[k] = first->get<qint64>();
  }
  {
    const Json& unreadMap = storedMap("unread");
    auto u = unreadMap.find(k);
    const qint64 before = u != unreadMap.end() && u->is_number_integer() ? u->get<qint64>() : 0;
    storedMapForChange("unread")[k] = before + count;
  }
  auto fm = item.find("firstMention");
  if (fm != item.end() && fm->is_number_integer() && fm->get<qint64>() > 0 &&
      !storedMap("firstMention").contains(k)) {
    storedMapForChange("firstMention")[k] = fm->get<qint64>();
  }
  const qint64 mentionCount = isInteger(item, "mentions") ? item["mentions"].get<qint64>() : 0;
  if (mentionCount > 0) {
    const Json& m = storedMap("mentions");
    auto old = m.find(k);
    const qint64 before = old != m.end() && old->is_number_integer() ? old->get<qint64>() : 0;
    storedMapForChange("mentions")[k] = before + mentionCount;
  }
  if (!notificationPasses(item, room, key)) return;
  NotificationCandidate c;
  QString roomKey = roomId;
  if (room != nullptr && room->server && channel) roomKey = roomId + QLatin1Char('/') + *channel;
  const QString event = isText(item, "event") ? jsonText(item["event"]) : QString();
  c.payload = roomKey + QLatin1Char('\n') + event + QLatin1Char('\n') + QString::number(count);
  if (room != nullptr) {
    c.room = *room;
    if (isText(item, "previewAuthor")) c.previewAuthor = jsonText(item["previewAuthor"]);
    if (isText(item, "previewText")) c.previewText = jsonText(item["previewText"]);
  }
  candidate = std::move(c);
}

}  // namespace kiv
