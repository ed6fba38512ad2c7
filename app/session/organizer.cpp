// The chat organizer: folders and the archive kept locally and mirrored into
// the account as organizer entries, the pinned chats, the saved-messages
// chat, and the order of the chat list.

#include <QPointer>

#include "session/orvo_session.h"
#include "session/shared_result.h"

namespace kiv {

namespace {

constexpr int kMaxFolders = 20;
constexpr int kMaxPins = 5;
// What the worker accepts of one entry; anything larger it refuses.
constexpr int kMaxRevisionBytes = 64;
constexpr int kMaxFolderIdBytes = 128;
constexpr int kMaxFolderNameBytes = 512;
constexpr std::size_t kMaxFolderRooms = 1000;
constexpr std::size_t kMaxEntryBytes = 48'000;
// A refused entry is tried this often in a run before the later ones go first.
constexpr int kOrganizerTries = 3;

Json textArray(const QStringList& list) {
  Json out = Json::array();
  for (const auto& t : list) out.push_back(t.toStdString());
  return out;
}

QStringList distinct(const QStringList& list) {
  QStringList out;
  for (const auto& t : list) {
    if (!out.contains(t)) out.append(t);
  }
  return out;
}

QString organizerKey(const QString& kind, const QString& id) {
  return kind + QLatin1Char('/') + id;
}

}  // namespace

Json ChatFolder::toJson() const {
  Json o = Json::object();
  o["id"] = id.toStdString();
  o["name"] = name.toStdString();
  o["rooms"] = textArray(rooms);
  return o;
}

bool OrvoSession::organizerFits(const Json& entry) const {
  const std::string& revision = entry["revision"].get_ref<const std::string&>();
  if (revision.size() > static_cast<std::size_t>(kMaxRevisionBytes)) return false;
  if (entry["kind"] == "folder") {
    const std::size_t idBytes = entry["id"].get_ref<const std::string&>().size();
    if (idBytes < 1 || idBytes > static_cast<std::size_t>(kMaxFolderIdBytes)) return false;
    const Json& value = entry["value"];
    if (value.is_object()) {
      const std::size_t nameBytes = value["name"].get_ref<const std::string&>().size();
      if (nameBytes < 1 || nameBytes > static_cast<std::size_t>(kMaxFolderNameBytes)) return false;
      if (value["rooms"].size() > kMaxFolderRooms) return false;
    }
  }
  return entry.dump().size() <= kMaxEntryBytes;
}

void OrvoSession::queueOrganizer(const QString& kind, const QString& id, Json value) {
  Json entry = Json::object();
  entry["kind"] = kind.toStdString();
  entry["id"] = id.toStdString();
  entry["revision"] = newTransaction().toStdString();
  entry["value"] = std::move(value);
  const std::string key = organizerKey(kind, id).toStdString();
  // An entry the worker would refuse stays a local change: queued, it would
  // hold up every later entry.
  if (!organizerFits(entry)) {
    if (storedMap("organizerPending").contains(key))
      storedMapForChange("organizerPending").erase(key);
    saveSoon();
    return;
  }
  storedMapForChange("organizerPending")[key] = std::move(entry);
  saveSoon();
}

bool OrvoSession::organizerParked(const QString& key) const {
  const Json& pending = storedMap("organizerPending");
  auto it = pending.find(key.toStdString());
  if (it == pending.end() || !it->is_object()) return false;
  auto revision = it->find("revision");
  return revision != it->end() && revision->is_string() &&
         organizerParked_.contains(jsonText(*revision));
}

QCoro::Task<> OrvoSession::flushOrganizer() {
  if (!organizerReady_ || organizerFlushing_ || closed_) co_return;
  organizerFlushing_ = true;
  QPointer<OrvoSession> self(this);
  const Json snapshot = storedMap("organizerPending");
  for (auto it = snapshot.begin(); it != snapshot.end(); ++it) {
    if (closed_) break;
    const std::string key = it.key();
    const Json& entry = it.value();
    auto current = storedMap("organizerPending").find(key);
    if (current == storedMap("organizerPending").end() || *current != entry) continue;
    const QString revision =
        entry.is_object() && entry.contains("revision") && entry["revision"].is_string()
            ? jsonText(entry["revision"])
            : QString();
    if (organizerParked_.contains(revision)) continue;
    bool ok = false;
    // How the worker answered a failure: refused (a code no retry mends),
    // answered "unavailable" or the like, or did not answer at all.
    enum class Failure { none, refused, answered, unanswered } failure = Failure::none;
    try {
      Json params = Json::object();
      params["entry"] = entry;
      co_await request(QStringLiteral("setOrganizer"), params);
      ok = true;
    } catch (const UserMessageError&) {
      failure = mayRetry(std::current_exception()) ? Failure::answered : Failure::refused;
    } catch (...) {
      failure = Failure::unanswered;
    }
    if (!self) co_return;
    if (ok) {
      organizerFailures_.remove(revision);
      auto still = storedMap("organizerPending").find(key);
      if (still != storedMap("organizerPending").end() && *still == entry) {
        storedMapForChange("organizerPending").erase(key);
        saveSoon();
      }
      continue;
    }
    // A refusal, or an "unavailable" that keeps coming back for the same
    // entry, sets the entry aside for this run so that the later ones still
    // reach the account. A worker that is gone or slow parks nothing.
    if (failure == Failure::refused) {
      organizerParked_.insert(revision);
      continue;
    }
    if (failure == Failure::answered && ++organizerFailures_[revision] >= kOrganizerTries) {
      organizerParked_.insert(revision);
    }
    break;
  }
  organizerFlushing_ = false;
}

void OrvoSession::mergeOrganizer(const Json& list) {
  QSet<QString> seen;
  // A copy: the changes below may move the stored maps.
  const Json pending = storedMap("organizerPending");
  for (const auto& e : list) {
    if (!e.is_object()) continue;
    auto kind = e.find("kind");
    auto id = e.find("id");
    if (kind == e.end() || !kind->is_string() || id == e.end() || !id->is_string()) continue;
    const QString k = jsonText(*kind);
    const QString i = jsonText(*id);
    const QString key = organizerKey(k, i);
    seen.insert(key);
    // A waiting local change always wins.
    if (pending.contains(key.toStdString())) continue;
    const Json value = e.value("value", Json(nullptr));
    if (k == QLatin1String("archive")) {
      if (value.is_boolean()) {
        storedMapForChange("chatArchive")[i.toStdString()] = value.get<bool>();
      } else if (value.is_null() && storedMap("chatArchive").contains(i.toStdString())) {
        storedMapForChange("chatArchive").erase(i.toStdString());
      }
    } else if (k == QLatin1String("saved-delete")) {
      if (value.is_string()) recordDeleted(jsonText(value), i);
    } else if (k == QLatin1String("folder")) {
      if (value.is_null()) {
        chatFolders_.removeIf([&](const ChatFolder& f) { return f.id == i; });
      } else if (value.is_object() && value.contains("name") && value["name"].is_string() &&
                 value.contains("rooms") && value["rooms"].is_array()) {
        QStringList rooms;
        for (const auto& r : value["rooms"]) {
          if (r.is_string() && !rooms.contains(jsonText(r))) rooms.append(jsonText(r));
        }
        ChatFolder folder{i, jsonText(value["name"]), rooms};
        bool replaced = false;
        for (auto& f : chatFolders_) {
          if (f.id == i) {
            f = folder;
            replaced = true;
            break;
          }
        }
        if (!replaced) chatFolders_.append(folder);
      }
    }
  }
  if (organizerReady_) {
    if (!list.empty()) saveSoon();
    return;
  }
  organizerReady_ = true;
  // First merge on this device: what the account lacks is uploaded once.
  const Json archive = storedMap("chatArchive");
  for (auto it = archive.begin(); it != archive.end(); ++it) {
    const QString key = organizerKey(QStringLiteral("archive"), QString::fromStdString(it.key()));
    if (seen.contains(key) || storedMap("organizerPending").contains(key.toStdString())) continue;
    queueOrganizer(QStringLiteral("archive"), QString::fromStdString(it.key()), it.value());
  }
  for (const auto& f : QList<ChatFolder>(chatFolders_)) {
    const QString key = organizerKey(QStringLiteral("folder"), f.id);
    if (seen.contains(key) || storedMap("organizerPending").contains(key.toStdString())) continue;
    queueOrganizer(QStringLiteral("folder"), f.id, f.toJson());
  }
  saveSoon();
}

void OrvoSession::saveChatFolder(std::optional<QString> id, const QString& name,
                                 const QStringList& rooms) {
  ChatFolder folder{id.value_or(newTransaction()), name.trimmed(), distinct(rooms)};
  bool replaced = false;
  for (auto& f : chatFolders_) {
    if (f.id == folder.id) {
      f = folder;
      replaced = true;
      break;
    }
  }
  if (!replaced) {
    if (chatFolders_.size() >= kMaxFolders) return;
    chatFolders_.append(folder);
  }
  queueOrganizer(QStringLiteral("folder"), folder.id, folder.toJson());
  storedPreferenceChanged();
}

void OrvoSession::removeChatFolder(const QString& id) {
  chatFolders_.removeIf([&](const ChatFolder& f) { return f.id == id; });
  queueOrganizer(QStringLiteral("folder"), id, Json(nullptr));
  storedPreferenceChanged();
}

void OrvoSession::setArchived(const Room& room, std::optional<bool> returnOnMessage) {
  const std::string id = room.id.toStdString();
  if (returnOnMessage) {
    storedMapForChange("chatArchive")[id] = *returnOnMessage;
  } else if (storedMap("chatArchive").contains(id)) {
    storedMapForChange("chatArchive").erase(id);
  }
  queueOrganizer(QStringLiteral("archive"), room.id,
                 returnOnMessage ? Json(*returnOnMessage) : Json(nullptr));
  storedPreferenceChanged();
}

bool OrvoSession::isArchived(const Room& room) const {
  if (!archiveIndex_) {
    QSet<QString> index;
    const Json& archive = storedMap("chatArchive");
    index.reserve(static_cast<qsizetype>(archive.size()));
    for (auto it = archive.begin(); it != archive.end(); ++it)
      index.insert(QString::fromStdString(it.key()));
    archiveIndex_ = std::move(index);
  }
  return archiveIndex_->contains(room.id);
}

bool OrvoSession::returnsFromArchive(const Room& room) const {
  const Json& archive = storedMap("chatArchive");
  auto it = archive.find(room.id.toStdString());
  return it != archive.end() && it->is_boolean() && it->get<bool>();
}

bool OrvoSession::isChatPinned(const Room& room) const {
  if (room.group || !room.peer || room.membership != Membership::join) return false;
  return pinnedChats_.contains(room.id);
}

bool OrvoSession::toggleChatPin(const Room& room) {
  if (room.group || !room.peer || room.membership != Membership::join) return false;
  if (!pinnedChats_.removeOne(room.id)) {
    if (pinnedChats_.size() >= kMaxPins) return false;
    pinnedChats_.append(room.id);
  }
  pinSyncPending_ = true;
  flushPins();
  saveSoon();
  announce();
  return true;
}

QCoro::Task<> OrvoSession::flushPins() {
  if (!pinSyncPending_ || pinsFlushing_ || closed_) co_return;
  pinsFlushing_ = true;
  QPointer<OrvoSession> self(this);
  const QStringList sent = pinnedChats_;
  bool ok = false;
  try {
    Json params = Json::object();
    params["rooms"] = textArray(sent);
    co_await request(QStringLiteral("setPinnedChats"), params);
    ok = true;
  } catch (...) {
  }
  if (!self) co_return;
  // A change made while the request ran goes out with the next pass.
  if (ok && pinnedChats_.join(QLatin1Char('|')) == sent.join(QLatin1Char('|')))
    pinSyncPending_ = false;
  saveSoon();
  pinsFlushing_ = false;
}

OrvoSession::ChatPlace OrvoSession::chatPlace(const Room& room) const {
  ChatPlace place;
  if (isChatPinned(room)) place.pin = pinnedChats_.indexOf(room.id);
  if (!activityIndex_) {
    QHash<QString, qint64> index;
    const Json& activity = storedMap("chatActivity");
    index.reserve(static_cast<qsizetype>(activity.size()));
    for (auto it = activity.begin(); it != activity.end(); ++it) {
      if (it.value().is_number_integer())
        index.insert(QString::fromStdString(it.key()), it.value().get<qint64>());
    }
    activityIndex_ = std::move(index);
  }
  place.activity = activityIndex_->value(room.id, 0);
  return place;
}

int OrvoSession::compareChats(const Room& a, const Room& b) const {
  return compareChatPlaces(chatPlace(a), chatPlace(b), [&] {
    return QString::compare(roomTitle(a), roomTitle(b), Qt::CaseSensitive);
  });
}

QCoro::Task<Room> OrvoSession::savedRoom() {
  for (const auto& room : rooms_) {
    if (room.saved) co_return room;
  }
  std::shared_ptr<SharedResult<Room>> creation = savedRoomCreation_;
  if (!creation) {
    creation = std::make_shared<SharedResult<Room>>();
    savedRoomCreation_ = creation;
    [](OrvoSession* session, std::shared_ptr<SharedResult<Room>> out) -> QCoro::Task<> {
      QPointer<OrvoSession> self(session);
      try {
        Json answer = co_await session->request(QStringLiteral("savedRoom"), Json::object());
        if (!self) throw SessionStateError(QString::fromUtf8(kSessionClosedText));
        if (!answer.is_string()) throw AnswerShapeError("savedRoom answer is not a room id");
        const QString id = jsonText(answer);
        std::optional<Room> found;
        for (const auto& room : session->rooms_) {
          if (room.id == id) found = room;
        }
        if (!found) {
          Json item = Json::object();
          item["id"] = id.toStdString();
          item["name"] = "Избранное";
          item["saved"] = true;
          item["encrypted"] = true;
          item["membership"] = "join";
          found = Room(item);
          session->rooms_.append(*found);
          session->announce();
          session->sync();
        }
        if (session->savedRoomCreation_ == out) session->savedRoomCreation_.reset();
        out->complete(*found);
      } catch (...) {
        if (self && self->savedRoomCreation_ == out) self->savedRoomCreation_.reset();
        out->fail(std::current_exception());
      }
    }(this, creation);
  }
  auto awaiter = creation->wait();
  Room room = co_await awaiter;
  co_return room;
}

}  // namespace kiv
