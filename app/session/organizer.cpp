// The chat organizer: folders and the archive kept locally and mirrored into
// the account as organizer entries, the pinned chats, the saved-messages
// chat, and the order of the chat list.

#include <QPointer>

#include "session/organizer.h"
#include "session/transaction.h"

namespace kiv {

namespace {

// Limits adding folders in saveChatFolder, not editing them: with 20 stored, a new one is dropped,
// but each of the 20 can still be changed.
constexpr int kMaxFolders = 20;
// Holds for both ways into the list: toggleChatPin refuses a sixth pin, and takeAccountPins stops
// reading after five.
constexpr int kMaxPins = 5;
// What the worker accepts of one entry; anything larger it refuses.
constexpr int kMaxRevisionBytes = 64;
constexpr int kMaxFolderIdBytes = 128;
// The byte limits count UTF-8, not letters: a name of 256 Cyrillic letters takes 512 bytes and
// still fits, one of 300 takes 600 and does not.
constexpr int kMaxFolderNameBytes = 512;
constexpr std::size_t kMaxFolderRooms = 1000;
constexpr std::size_t kMaxEntryBytes = 48'000;
// A refused entry is tried this often in a run before the later ones go first.
constexpr int kOrganizerTries = 3;

// Starts from an explicit array so that an empty list becomes [] and not null. Removing the last
// pin therefore still uploads a list.
Json textArray(const QStringList& list) {
  Json out = Json::array();
  for (const auto& t : list) out.push_back(t.toStdString());
  return out;
}

// Keeps the first place of each text, so b, a, b becomes b, a and the order chosen for the rooms
// survives.
QStringList distinct(const QStringList& list) {
  QStringList out;
  for (const auto& t : list) {
    if (!out.contains(t)) out.append(t);
  }
  return out;
}

// The kind is part of the key, so an archive entry and a folder entry with the same id do not
// overwrite each other in "organizerPending".
QString organizerKey(const QString& kind, const QString& id) {
  return kind + QLatin1Char('/') + id;
}

}  // namespace

// Keeps references to the transport and the state, so both must outlive the organizer.
ChatOrganizer::ChatOrganizer(WorkerTransport& transport, ChatState& state, Links links,
                             QObject* parent)
    : QObject(parent), transport_(transport), state_(state), links_(std::move(links)) {}

// The shape has to match what merge accepts from the account: "name" as text and "rooms" as an
// array. merge takes the id from the surrounding entry, not from this object.
Json ChatFolder::toJson() const {
  Json o = Json::object();
  o["id"] = id.toStdString();
  o["name"] = name.toStdString();
  o["rooms"] = textArray(rooms);
  return o;
}

// Expects an entry as queueOrganizer builds it. get_ref throws when the revision, or a folder's id
// or name, is not text, so entries from elsewhere need a type check first.
bool ChatOrganizer::fits(const Json& entry) const {
  const std::string& revision = entry["revision"].get_ref<const std::string&>();
  if (revision.size() > static_cast<std::size_t>(kMaxRevisionBytes)) return false;
  if (entry["kind"] == "folder") {
    const std::size_t idBytes = entry["id"].get_ref<const std::string&>().size();
    if (idBytes < 1 || idBytes > static_cast<std::size_t>(kMaxFolderIdBytes)) return false;
    const Json& value = entry["value"];
    // A removed folder has null here and no name or rooms to measure; only its id, revision and
    // total size count.
    if (value.is_object()) {
      const std::size_t nameBytes = value["name"].get_ref<const std::string&>().size();
      if (nameBytes < 1 || nameBytes > static_cast<std::size_t>(kMaxFolderNameBytes)) return false;
      if (value["rooms"].size() > kMaxFolderRooms) return false;
    }
  }
  // Measured on the serialized text, so keys, quotes and escapes count too. A folder within the
  // 1000 rooms can still fail here: 1000 ids of 60 bytes already make 60,000.
  return entry.dump().size() <= kMaxEntryBytes;
}

// Keeps one waiting entry per kind and id; a later change replaces an earlier one. Each call draws
// a fresh revision, which is how flush tells a change made during a request from the entry it
// sent, and why a new change does not inherit the failures of the old one.
void ChatOrganizer::queueOrganizer(const QString& kind, const QString& id, Json value) {
  Json entry = Json::object();
  entry["kind"] = kind.toStdString();
  entry["id"] = id.toStdString();
  entry["revision"] = newTransaction().toStdString();
  entry["value"] = std::move(value);
  const std::string key = organizerKey(kind, id).toStdString();
  // An entry the worker would refuse stays a local change: queued, it would
  // hold up every later entry.
  if (!fits(entry)) {
    // An older waiting entry of the same key goes as well; otherwise flush would upload a value
    // that the local change has already replaced.
    if (state_.storedMap("organizerPending").contains(key))
      state_.storedMapForChange("organizerPending").erase(key);
    state_.saveSoon();
    return;
  }
  state_.storedMapForChange("organizerPending")[key] = std::move(entry);
  state_.saveSoon();
}

// Looks up the revision of the waiting entry, not the key, so changing a parked folder again makes
// it eligible at once. The set lives in memory only, and the next run tries every entry anew.
bool ChatOrganizer::parked(const QString& key) const {
  const Json& pending = state_.storedMap("organizerPending");
  auto it = pending.find(key.toStdString());
  if (it == pending.end() || !it->is_object()) return false;
  auto revision = it->find("revision");
  return revision != it->end() && revision->is_string() && parked_.contains(jsonText(*revision));
}

// Sends the waiting entries one after another, each only after the previous answer. Does nothing
// before the first merge has set organizerReady, so that local entries do not go up before the
// account's own were seen.
QCoro::Task<> ChatOrganizer::flush() {
  if (!state_.organizerReady() || flushing_ || links_.closed()) co_return;
  flushing_ = true;
  QPointer<ChatOrganizer> self(this);
  // Iterates over a copy because changes queued during a request would alter the stored map under
  // the iterator.
  const Json snapshot = state_.storedMap("organizerPending");
  for (auto it = snapshot.begin(); it != snapshot.end(); ++it) {
    if (links_.closed()) break;
    const std::string key = it.key();
    const Json& entry = it.value();
    // An entry replaced or removed since the copy was taken is skipped; its newer version waits
    // for a later flush.
    auto current = state_.storedMap("organizerPending").find(key);
    if (current == state_.storedMap("organizerPending").end() || *current != entry) continue;
    const QString revision =
        entry.is_object() && entry.contains("revision") && entry["revision"].is_string()
            ? jsonText(entry["revision"])
            : QString();
    if (parked_.contains(revision)) continue;
    bool ok = false;
    // How the worker answered a failure: refused (a code no retry mends),
    // answered "unavailable" or the like, or did not answer at all.
    enum class Failure { none, refused, answered, unanswered } failure = Failure::none;
    try {
      Json params = Json::object();
      params["entry"] = entry;
      co_await transport_.request(QStringLiteral("setOrganizer"), params);
      ok = true;
    } catch (const UserMessageError&) {
      failure = mayRetry(std::current_exception()) ? Failure::answered : Failure::refused;
    } catch (...) {
      failure = Failure::unanswered;
    }
    // The organizer may have been destroyed during the request, so no member, not even flushing_,
    // may be touched before this check.
    if (!self) co_return;
    if (ok) {
      failures_.remove(revision);
      // Erases only the exact entry that was sent. If the user changed the folder meanwhile, the
      // stored one has another revision and must stay for its own upload.
      auto still = state_.storedMap("organizerPending").find(key);
      if (still != state_.storedMap("organizerPending").end() && *still == entry) {
        state_.storedMapForChange("organizerPending").erase(key);
        state_.saveSoon();
      }
      continue;
    }
    // A refusal, or an "unavailable" that keeps coming back for the same
    // entry, sets the entry aside for this run so that the later ones still
    // reach the account. A worker that is gone or slow parks nothing.
    if (failure == Failure::refused) {
      parked_.insert(revision);
      continue;
    }
    // The first and second such answers only end the run. The third also parks the revision, so
    // the next flush passes over it and reaches the later entries.
    if (failure == Failure::answered && ++failures_[revision] >= kOrganizerTries) {
      parked_.insert(revision);
    }
    // Ends the run for a missing answer too, without counting it against the entry.
    break;
  }
  // Each break leads here; an exit that skipped this line with the organizer alive would block all
  // later flushes.
  flushing_ = false;
}

// Applies the account's entries to the local folders and archive, then on the first call queues
// the local ones the account did not name. Malformed entries are skipped one by one and do not
// stop the rest.
void ChatOrganizer::merge(const Json& list) {
  QSet<QString> seen;
  // A copy: the changes below may move the stored maps.
  const Json pending = state_.storedMap("organizerPending");
  for (const auto& e : list) {
    if (!e.is_object()) continue;
    auto kind = e.find("kind");
    auto id = e.find("id");
    if (kind == e.end() || !kind->is_string() || id == e.end() || !id->is_string()) continue;
    const QString k = jsonText(*kind);
    const QString i = jsonText(*id);
    const QString key = organizerKey(k, i);
    // Noted before the value is looked at, so an entry with a null value counts as known and the
    // first merge does not upload a removed folder again.
    seen.insert(key);
    // A waiting local change always wins.
    if (pending.contains(key.toStdString())) continue;
    const Json value = e.value("value", Json(nullptr));
    if (k == QLatin1String("archive")) {
      if (value.is_boolean()) {
        state_.storedMapForChange("chatArchive")[i.toStdString()] = value.get<bool>();
      } else if (value.is_null() && state_.storedMap("chatArchive").contains(i.toStdString())) {
        state_.storedMapForChange("chatArchive").erase(i.toStdString());
      }
    } else if (k == QLatin1String("saved-delete")) {
      // Here the value is the room id and the entry's id is the event id, hence the swapped order
      // of the arguments.
      if (value.is_string()) links_.recordDeleted(jsonText(value), i);
    } else if (k == QLatin1String("folder")) {
      if (value.is_null()) {
        QList<ChatFolder> folders = state_.chatFolders();
        folders.removeIf([&](const ChatFolder& f) { return f.id == i; });
        state_.setChatFolders(std::move(folders));
      } else if (value.is_object() && value.contains("name") && value["name"].is_string() &&
                 value.contains("rooms") && value["rooms"].is_array()) {
        QStringList rooms;
        for (const auto& r : value["rooms"]) {
          if (r.is_string() && !rooms.contains(jsonText(r))) rooms.append(jsonText(r));
        }
        ChatFolder folder{i, jsonText(value["name"]), rooms};
        QList<ChatFolder> folders = state_.chatFolders();
        bool replaced = false;
        // Replaces in place so that a renamed folder keeps its position; an unknown id goes to the
        // end.
        for (auto& f : folders) {
          if (f.id == i) {
            f = folder;
            replaced = true;
            break;
          }
        }
        if (!replaced) folders.append(folder);
        state_.setChatFolders(std::move(folders));
      }
    }
  }
  if (state_.organizerReady()) {
    if (!list.empty()) state_.saveSoon();
    return;
  }
  state_.setOrganizerReady(true);
  // First merge on this device: what the account lacks is uploaded once.
  const Json archive = state_.storedMap("chatArchive");
  for (auto it = archive.begin(); it != archive.end(); ++it) {
    const QString key = organizerKey(QStringLiteral("archive"), QString::fromStdString(it.key()));
    if (seen.contains(key) || state_.storedMap("organizerPending").contains(key.toStdString()))
      continue;
    queueOrganizer(QStringLiteral("archive"), QString::fromStdString(it.key()), it.value());
  }
  for (const auto& f : QList<ChatFolder>(state_.chatFolders())) {
    const QString key = organizerKey(QStringLiteral("folder"), f.id);
    if (seen.contains(key) || state_.storedMap("organizerPending").contains(key.toStdString()))
      continue;
    queueOrganizer(QStringLiteral("folder"), f.id, f.toJson());
  }
  state_.saveSoon();
}

// Without an id a new folder is made under a fresh one. An id that is not stored is added like a
// new folder, so the limit applies to it as well.
void ChatOrganizer::saveChatFolder(std::optional<QString> id, const QString& name,
                                   const QStringList& rooms) {
  ChatFolder folder{id.value_or(newTransaction()), name.trimmed(), distinct(rooms)};
  QList<ChatFolder> folders = state_.chatFolders();
  bool replaced = false;
  for (auto& f : folders) {
    if (f.id == folder.id) {
      f = folder;
      replaced = true;
      break;
    }
  }
  if (!replaced) {
    if (folders.size() >= kMaxFolders) return;
    folders.append(folder);
  }
  state_.setChatFolders(std::move(folders));
  queueOrganizer(QStringLiteral("folder"), folder.id, folder.toJson());
  state_.storedPreferenceChanged();
}

// The null value stands for the removal and takes the place of a waiting save of the same folder.
// It is queued even when the folder is not stored here.
void ChatOrganizer::removeChatFolder(const QString& id) {
  QList<ChatFolder> folders = state_.chatFolders();
  folders.removeIf([&](const ChatFolder& f) { return f.id == id; });
  state_.setChatFolders(std::move(folders));
  queueOrganizer(QStringLiteral("folder"), id, Json(nullptr));
  state_.storedPreferenceChanged();
}

// Three states: true archives the chat until a message returns it, false archives it for good, and
// none takes it out of the archive.
void ChatOrganizer::setArchived(const Room& room, std::optional<bool> returnOnMessage) {
  const std::string id = room.id.toStdString();
  if (returnOnMessage) {
    state_.storedMapForChange("chatArchive")[id] = *returnOnMessage;
  } else if (state_.storedMap("chatArchive").contains(id)) {
    state_.storedMapForChange("chatArchive").erase(id);
  }
  queueOrganizer(QStringLiteral("archive"), room.id,
                 returnOnMessage ? Json(*returnOnMessage) : Json(nullptr));
  state_.storedPreferenceChanged();
}

// Tests for the key and not its value, since a stored false is an archived chat too.
bool ChatOrganizer::isArchived(const Room& room) const {
  return state_.keyIndex("chatArchive").contains(room.id);
}

bool ChatOrganizer::returnsFromArchive(const Room& room) const {
  const Json& archive = state_.storedMap("chatArchive");
  auto it = archive.find(room.id.toStdString());
  return it != archive.end() && it->is_boolean() && it->get<bool>();
}

bool ChatOrganizer::isChatPinned(const Room& room) const {
  if (room.group || !room.peer || room.membership != Membership::join) return false;
  return state_.pinnedChats().contains(room.id);
}

// Returns false when nothing changed: the room is not a joined one-to-one chat, or five others are
// pinned. Unpinning works with a full list.
bool ChatOrganizer::toggleChatPin(const Room& room) {
  if (room.group || !room.peer || room.membership != Membership::join) return false;
  QStringList pins = state_.pinnedChats();
  if (!pins.removeOne(room.id)) {
    if (pins.size() >= kMaxPins) return false;
    pins.append(room.id);
  }
  state_.setPinnedChats(std::move(pins));
  // Must come before flushPins, which returns at once while no change is pending.
  state_.setPinSyncPending(true);
  flushPins();
  state_.saveSoon();
  links_.announce();
  return true;
}

// Uploads the whole list, not the single change. A failure is swallowed and leaves the pending
// flag set, so a later call sends the list again.
QCoro::Task<> ChatOrganizer::flushPins() {
  if (!state_.pinSyncPending() || pinsFlushing_ || links_.closed()) co_return;
  pinsFlushing_ = true;
  QPointer<ChatOrganizer> self(this);
  const QStringList sent = state_.pinnedChats();
  bool ok = false;
  try {
    Json params = Json::object();
    params["rooms"] = textArray(sent);
    co_await transport_.request(QStringLiteral("setPinnedChats"), params);
    ok = true;
  } catch (...) {
  }
  if (!self) co_return;
  // A change made while the request ran goes out with the next pass.
  if (ok && state_.pinnedChats().join(QLatin1Char('|')) == sent.join(QLatin1Char('|')))
    state_.setPinSyncPending(false);
  state_.saveSoon();
  pinsFlushing_ = false;
}

// An empty array from the account is a valid list and clears the local pins; only a missing or
// null value lets local pins go up, and only at the first sync.
void ChatOrganizer::takeAccountPins(const Json& snapshot, bool firstSync) {
  auto pins = snapshot.find("pinnedChats");
  if (pins != snapshot.end() && pins->is_array() && !state_.pinSyncPending()) {
    QStringList list;
    for (const auto& e : *pins) {
      if (list.size() >= kMaxPins) break;
      if (!e.is_string()) continue;
      QString t = jsonText(e);
      if (!list.contains(t)) list.append(t);
    }
    if (list != state_.pinnedChats()) state_.setPinnedChats(std::move(list));
    state_.saveSoon();
  } else if (!state_.pinnedChats().isEmpty() && firstSync &&
             (pins == snapshot.end() || pins->is_null())) {
    state_.setPinSyncPending(true);
    state_.saveSoon();
  }
  // Called on every path, which also retries an upload that failed earlier.
  flushPins();
}

void ChatOrganizer::dropPin(const QString& roomId) {
  QStringList pins = state_.pinnedChats();
  if (pins.removeAll(roomId) == 0) return;
  state_.setPinnedChats(std::move(pins));
  state_.setPinSyncPending(true);
  flushPins();
}

ChatOrganizer::ChatPlace ChatOrganizer::chatPlace(const Room& room) const {
  ChatPlace place;
  if (isChatPinned(room)) place.pin = state_.pinnedChats().indexOf(room.id);
  place.activity = state_.integerIndex("chatActivity").value(room.id, 0);
  return place;
}

// A pinned chat comes first even with activity 0. Titles are fetched only on a tie, and their
// order is case-sensitive: "Zoe" comes before "adam".
int ChatOrganizer::compareChats(const Room& a, const Room& b) const {
  return compareChatPlaces(chatPlace(a), chatPlace(b), [&] {
    return QString::compare(links_.roomTitle(a), links_.roomTitle(b), Qt::CaseSensitive);
  });
}

}  // namespace kiv
