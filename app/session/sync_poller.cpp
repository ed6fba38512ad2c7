// The sync pass: the worker sends nothing on its own, so the session polls
// "sync" and applies the chat-list snapshot in a fixed order.

#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <QDateTime>
#include <QPointer>

#include "session/sync_poller.h"

#include <QTimer>

namespace kiv {

namespace {

constexpr qint64 kPresencePeriodMs = 35'000;
constexpr qint64 kCallFutureMs = 5'000;
constexpr qint64 kCallPastMs = 60'000;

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

SyncPoller::SyncPoller(WorkerTransport& transport, Parts parts, Links links, QObject* parent)
    : QObject(parent), transport_(transport), parts_(parts), links_(std::move(links)) {}

void SyncPoller::start() {
  if (links_.closed()) return;
  if (timer_ != nullptr) timer_->stop();
  if (timer_ == nullptr) {
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, [this] { sync(); });
  }
  backoff_ = period_;
  sessionEnded_ = false;
  stopped_ = false;
  timer_->start(period_);
  sync();
}

void SyncPoller::stop() {
  stopped_ = true;
  if (timer_ != nullptr) timer_->stop();
}

QCoro::Task<> SyncPoller::sync() {
  if (links_.closed() || running_ || sessionEnded_) co_return;
  running_ = true;
  QPointer<SyncPoller> self(this);
  std::optional<QString> failure;
  try {
    // The worker finishes a pass it was asked for even when the answer comes
    // too late for this wait, and the pass's news (unread counts, calls,
    // deletions) are in that answer alone: it is applied when it comes.
    RequestOptions options;
    options.timeout = limit_;
    options.onLateAnswer = [self](Json late) {
      if (!self || self->links_.closed() || self->sessionEnded_) return;
      try {
        self->applySnapshot(late);
      } catch (...) {
        return;
      }
      if (self && !self->running_) self->noteOutcome(std::nullopt);
    };
    // Only what changed since the list this side holds.
    Json params = Json::object();
    if (known_) params["roomsFrom"] = known_->version;
    Json snapshot =
        co_await transport_.request(QStringLiteral("sync"), std::move(params), std::move(options));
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
  running_ = false;
  noteOutcome(failure);
}

// A failing server (a 5xx, a rate limit, a time limit: the worker answers
// "unavailable", "rate limited" or "timeout") is asked less often, the
// period doubling up to 30 seconds; a pass that succeeds brings it back.
void SyncPoller::noteOutcome(const std::optional<QString>& failureCode) {
  if (timer_ == nullptr || links_.closed() || sessionEnded_ || stopped_) return;
  const bool backOff = failureCode && (*failureCode == QLatin1String("unavailable") ||
                                       *failureCode == QLatin1String("rate limited") ||
                                       *failureCode == QLatin1String("timeout"));
  if (failureCode && !backOff) return;  // an answer of another kind says nothing of the load
  Duration next = period_;
  if (backOff) next = std::max(period_, std::min(kBackoffMax, std::max(period_, backoff_) * 2));
  if (next != backoff_ || timer_->interval() != next.count()) {
    backoff_ = next;
    timer_->start(next);
  }
}

SyncPoller::KnownRooms SyncPoller::roomsOf(const Json& snapshot) const {
  KnownRooms out;
  auto roomsIt = snapshot.find("rooms");
  if (roomsIt != snapshot.end() && roomsIt->is_array()) {
    out.rooms.reserve(static_cast<qsizetype>(roomsIt->size()));
    for (const auto& item : *roomsIt) {
      Room room(item);
      out.ids.insert(room.id);
      out.rooms.append(std::move(room));
    }
    return out;
  }
  auto changesIt = snapshot.find("roomChanges");
  if (changesIt == snapshot.end() || !changesIt->is_object() || !known_)
    throw AnswerShapeError("rooms is not a list");
  const Json& changes = *changesIt;
  auto from = changes.find("from");
  if (from == changes.end() || !from->is_string() || from->get<std::string>() != known_->version)
    throw AnswerShapeError("room changes are not from the known list");
  auto changedIt = changes.find("changed");
  auto removedIt = changes.find("removed");
  auto orderIt = changes.find("order");
  if (changedIt == changes.end() || !changedIt->is_array() || removedIt == changes.end() ||
      !removedIt->is_array() || orderIt == changes.end() ||
      !(orderIt->is_null() || orderIt->is_array()))
    throw AnswerShapeError("room changes have the wrong shape");
  // Nothing changed: the known list as it is, shared.
  if (changedIt->empty() && removedIt->empty() && orderIt->is_null()) {
    out.rooms = known_->rooms;
    out.ids = known_->ids;
    return out;
  }
  QHash<QString, Room> changed;
  QList<QString> added;  // in the answer's order
  for (const auto& item : *changedIt) {
    Room room(item);
    if (!known_->ids.contains(room.id) && !changed.contains(room.id)) added.append(room.id);
    changed.insert(room.id, std::move(room));
  }
  QSet<QString> removed;
  for (const auto& id : *removedIt) {
    if (!id.is_string()) throw AnswerShapeError("a removed room is not a text");
    removed.insert(jsonText(id));
  }
  const auto take = [&](const QString& id, const Room* knownRoom) {
    if (removed.contains(id) || out.ids.contains(id)) return;
    auto c = changed.constFind(id);
    if (c != changed.constEnd()) {
      out.rooms.append(*c);
    } else if (knownRoom != nullptr) {
      out.rooms.append(*knownRoom);
    } else {
      throw AnswerShapeError("room changes name an unknown room");
    }
    out.ids.insert(id);
  };
  if (orderIt->is_array()) {
    QHash<QString, const Room*> knownById;
    knownById.reserve(known_->rooms.size());
    for (const Room& room : known_->rooms) knownById.insert(room.id, &room);
    out.rooms.reserve(static_cast<qsizetype>(orderIt->size()));
    for (const auto& id : *orderIt) {
      if (!id.is_string()) throw AnswerShapeError("a room of the order is not a text");
      const QString text = jsonText(id);
      take(text, knownById.value(text, nullptr));
    }
  } else {
    out.rooms.reserve(known_->rooms.size() + added.size());
    for (const Room& room : known_->rooms) take(room.id, &room);
    for (const QString& id : added) take(id, nullptr);
  }
  return out;
}

void SyncPoller::applySnapshot(const Json& snapshot) {
  QPointer<SyncPoller> self(this);
  {
    if (!snapshot.is_object()) throw AnswerShapeError("sync answer is not an object");
    links_.account(snapshot.value("account", Json(nullptr)));

    const qint64 now = links_.now();
    // A pass that ends after close reports no presence.
    if (!links_.closed() && (!lastPresence_ || now - *lastPresence_ >= kPresencePeriodMs)) {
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
      }(transport_.request(QStringLiteral("directory"), params));
    }

    // A list that cannot be taken is asked for whole by the next pass.
    KnownRooms taken;
    try {
      taken = roomsOf(snapshot);
    } catch (...) {
      known_.reset();
      throw;
    }
    known_.reset();
    if (auto version = snapshot.find("roomsVersion");
        version != snapshot.end() && version->is_string()) {
      taken.version = version->get<std::string>();
      known_ = taken;
    }
    const QList<Room>& next = taken.rooms;
    // Indexed by id (the last entry of an id wins) when an incoming item needs it.
    QHash<QString, Room> byId;
    const auto indexed = [&]() -> const QHash<QString, Room>& {
      if (byId.isEmpty() && !next.isEmpty()) {
        byId.reserve(next.size());
        for (const Room& room : next) byId.insert(room.id, room);
      }
      return byId;
    };
    const QSet<QString>& listed = taken.ids;

    // Pins: the account's list wins unless a local change waits for upload.
    parts_.organizer.takeAccountPins(snapshot, firstSync_);
    if (!self) return;

    // A pass that completes after close applies nothing more.
    if (links_.closed()) return;

    auto since = snapshot.find("nextSince");
    if (since != snapshot.end() && !since->is_null() && !since->is_string()) {
      throw AnswerShapeError("nextSince is not a text");
    }
    parts_.state.setNextSince(since == snapshot.end() || since->is_null()
                                  ? std::nullopt
                                  : std::optional<QString>(jsonText(*since)));

    auto organizer = snapshot.find("organizer");
    if (organizer != snapshot.end() && organizer->is_array()) parts_.organizer.merge(*organizer);
    parts_.organizer.flush();
    if (!self) return;

    // Activity and previews: a stored time never goes back.
    auto activity = snapshot.find("activity");
    if (activity != snapshot.end() && activity->is_object()) {
      std::vector<std::pair<std::string, Json>> changes;
      const auto stored = indexOf(parts_.state.storedMap("chatActivity"));
      for (auto it = activity->begin(); it != activity->end(); ++it) {
        if (!it.value().is_number_integer()) continue;
        auto old = stored.find(it.key());
        const qint64 before = old != stored.end() && old->second->is_number_integer()
                                  ? old->second->get<qint64>()
                                  : 0;
        if (it.value().get<qint64>() > before) changes.emplace_back(it.key(), it.value());
      }
      if (!changes.empty()) {
        updateStored(parts_.state.storedMapForChange("chatActivity"), changes);
        parts_.state.saveSoon();
      }
    }
    auto previews = snapshot.find("previews");
    if (previews != snapshot.end() && previews->is_object()) {
      std::vector<std::pair<std::string, Json>> changes;
      const auto stored = indexOf(parts_.state.storedMap("chatPreviews"));
      for (auto it = previews->begin(); it != previews->end(); ++it) {
        const Json& p = it.value();
        if (!p.is_object() || !hasInteger(p, "time") || !hasText(p, "text") || !hasText(p, "id"))
          continue;
        auto old = stored.find(it.key());
        qint64 before = 0;
        if (old != stored.end() && old->second->is_object() && hasInteger(*old->second, "time")) {
          before = (*old->second)["time"].get<qint64>();
        }
        if (p["time"].get<qint64>() >= before) changes.emplace_back(it.key(), p);
      }
      if (!changes.empty()) {
        updateStored(parts_.state.storedMapForChange("chatPreviews"), changes);
        parts_.state.saveSoon();
      }
    }

    const Json empty = Json::array();
    const Json* callItems = listOrNull(snapshot, "calls", empty);
    for (const auto& c : *callItems) {
      if (!c.is_object() || !hasText(c, "room") || !hasText(c, "call") || !hasText(c, "sender") ||
          !hasText(c, "action") || !hasInteger(c, "timestamp")) {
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
      links_.call(signal);
      if (!self) return;
    }

    const Json* clears = listOrNull(snapshot, "cleared", empty);
    for (const auto& c : *clears) {
      if (!c.is_object() || !hasText(c, "room") || !hasInteger(c, "through")) continue;
      auto hide = c.find("hide");
      if (hide == c.end() || !hide->is_boolean()) continue;
      parts_.model.recordClear(jsonText(c["room"]), c["through"].get<qint64>(), hide->get<bool>());
    }

    std::optional<UnreadTracker::Candidate> candidate;
    auto incoming = snapshot.find("incoming");
    if (incoming != snapshot.end() && incoming->is_array()) {
      for (const auto& item : *incoming) parts_.unread.applyIncoming(item, indexed(), candidate);
      if (!incoming->empty()) {
        parts_.unread.reportUnread();
        parts_.state.saveSoon();
      }
    }

    auto deleted = snapshot.find("deleted");
    if (deleted != snapshot.end() && deleted->is_array()) {
      for (const auto& d : *deleted) {
        if (d.is_object() && hasText(d, "room") && hasText(d, "event")) {
          parts_.model.recordDeleted(jsonText(d["room"]), jsonText(d["event"]));
        }
      }
    }

    const Json& hidden = parts_.state.storedMap("hiddenRooms");
    QList<Room> shown;
    if (hidden.empty()) {
      shown = next;
    } else {
      shown.reserve(next.size());
      for (const Room& room : next) {
        auto h = hidden.find(room.id.toStdString());
        if (h != hidden.end() && h->is_boolean() && h->get<bool>()) continue;
        shown.append(room);
      }
    }
    // A chat the worker no longer lists keeps its queued texts and uploads
    // (and their copies) until it can be written again.
    // Before the list changes, so it is drawn without its loading line.
    caughtUp_ = true;
    parts_.model.setRooms(std::move(shown), listed);
    links_.announce();
    parts_.outbox.resume();

    if (firstSync_) {
      // The first pass only catches up; it shows nothing.
      firstSync_ = false;
      parts_.state.saveSoon();
    } else if (candidate) {
      parts_.unread.showNotification(std::move(*candidate));
    }
    if (!self) return;
    parts_.model.refreshOneContact();
  }
}

}  // namespace kiv
