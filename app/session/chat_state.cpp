// The persisted UI state: one object of 33 keys stored by the worker with
// "chatState", read once after sign-in and written 400 ms after a change.

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QTextBoundaryFinder>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include "session/chat_state.h"

namespace kiv {

namespace {

// How the read-back keeps the entries of one stored object.
enum class Kind {
  // Kinds from here through objects keep an entry when its value has the JSON type named; an entry
  // of another type is dropped without an error.
  texts,
  integers,
  numbers,
  booleans,
  objects,
  textLists,       // readMentions: arrays, text elements only
  recentChannels,  // arrays, text elements only, at most 8
  deletedEvents,   // objects, only members that are true
  outbox,          // see loadOutbox
  // From here on the value lives in a member of ChatState rather than in maps_, so both load and
  // object need a case of their own for it.
  organizerReady,
  chatFolders,
  pinnedChats,
  pinSyncPending,
  recentForwards,
  compactChats,
  nextSince,
};

// Ties a stored name to the way it is read back. The order of the table matters to load as well as
// to the writer: nextSince is accepted by looking at the organizerReady value seen earlier in the
// same walk, so that key has to stay ahead of it.
struct Key {
  const char* name;
  Kind kind;
};

// In the order the writer puts them.
constexpr Key kKeys[] = {
    {"drafts", Kind::texts},
    {"contactFields", Kind::texts},
    {"bookmarks", Kind::texts},
    {"muted", Kind::integers},
    {"unread", Kind::integers},
    {"mentions", Kind::integers},
    {"readMentions", Kind::textLists},
    {"layout", Kind::numbers},
    {"chatArchive", Kind::booleans},
    {"organizerReady", Kind::organizerReady},
    {"organizerPending", Kind::objects},
    {"chatFolders", Kind::chatFolders},
    {"firstMention", Kind::integers},
    {"outbox", Kind::outbox},
    {"chatAnchors", Kind::texts},
    {"chatPreviews", Kind::objects},
    {"uploadQueue", Kind::objects},
    {"chatActivity", Kind::integers},
    {"pinnedChats", Kind::pinnedChats},
    {"pinSyncPending", Kind::pinSyncPending},
    {"notificationModes", Kind::texts},
    {"serverCategoryNotifications", Kind::texts},
    {"lastServerChannels", Kind::objects},
    {"recentServerChannels", Kind::recentChannels},
    {"firstUnread", Kind::integers},
    {"recentForwards", Kind::recentForwards},
    {"deleted", Kind::deletedEvents},
    {"cleared", Kind::integers},
    {"hiddenRooms", Kind::booleans},
    {"voiceDevices", Kind::texts},
    {"participantVolumes", Kind::numbers},
    {"compactChats", Kind::compactChats},
    {"nextSince", Kind::nextSince},
};

// Splits the kinds by where they live: true means an object inside maps_, filtered by keepEntries,
// false means a member handled by the switches in load and object. A new map kind has to be added
// here and in keepEntries, or it falls into the default branches and is neither loaded nor
// written.
bool isMapKind(Kind k) {
  switch (k) {
    case Kind::texts:
    case Kind::integers:
    case Kind::numbers:
    case Kind::booleans:
    case Kind::objects:
    case Kind::textLists:
    case Kind::recentChannels:
    case Kind::deletedEvents:
    case Kind::outbox:
      return true;
    default:
      return false;
  }
}

// The stored maps whose keys begin with a room id; pruned for rooms that are
// no longer listed when the object grows too large. The outbox and upload
// queue are the user's own unsent data and are never pruned.
constexpr const char* kRoomKeyed[] = {
    "drafts",       "muted",       "unread",       "mentions",     "readMentions", "chatArchive",
    "firstMention", "chatAnchors", "chatPreviews", "chatActivity", "firstUnread",  "deleted",
    "cleared",      "hiddenRooms", "bookmarks",    "contactFields"};

// Collects the text elements in their order. The limit counts what is kept, not what is looked at,
// and with distinct the first occurrence wins: ["a", 1, "a", "b"] with limit 2 gives "a" and "b".
QStringList textElements(const Json& array, int limit, bool distinct) {
  QStringList out;
  for (const auto& e : array) {
    if (out.size() >= limit) break;
    if (!e.is_string()) continue;
    QString t = jsonText(e);
    if (distinct && out.contains(t)) continue;
    out.append(t);
  }
  return out;
}

Json textArray(const QStringList& list) {
  Json a = Json::array();
  for (const auto& t : list) a.push_back(t.toStdString());
  return a;
}

// Builds a filtered copy, so one malformed entry costs that entry and not the whole map. A value
// that is no object, including the null that load passes for a missing key, gives an empty map.
Json keepEntries(const Json& stored, Kind kind) {
  Json out = Json::object();
  if (!stored.is_object()) return out;
  for (auto it = stored.begin(); it != stored.end(); ++it) {
    const Json& v = it.value();
    switch (kind) {
      case Kind::texts:
        if (v.is_string()) out[it.key()] = v;
        break;
      case Kind::integers:
        if (v.is_number_integer()) out[it.key()] = v;
        break;
      case Kind::numbers:
        if (v.is_number()) out[it.key()] = v;
        break;
      case Kind::booleans:
        if (v.is_boolean()) out[it.key()] = v;
        break;
      case Kind::objects:
        if (v.is_object()) out[it.key()] = v;
        break;
      case Kind::textLists:
        // INT_MAX stands for no limit; elements that are not text vanish, yet the entry stays even
        // if its list ends up empty.
        if (v.is_array()) out[it.key()] = textArray(textElements(v, INT_MAX, false));
        break;
      case Kind::recentChannels:
        if (v.is_array()) out[it.key()] = textArray(textElements(v, 8, false));
        break;
      case Kind::deletedEvents:
        if (v.is_object()) {
          Json events = Json::object();
          for (auto e = v.begin(); e != v.end(); ++e) {
            if (e.value().is_boolean() && e.value().get<bool>()) events[e.key()] = true;
          }
          // Stored even when no member was true, so a room can have an empty object here.
          out[it.key()] = events;
        }
        break;
      case Kind::outbox:
        // An unsent message without a transaction or a text is dropped, since the transaction
        // becomes its key below.
        if (v.is_object() && v.contains("transaction") && v["transaction"].is_string() &&
            v.contains("text") && v["text"].is_string()) {
          // The entry is filed under its transaction instead of its stored key. When it names no
          // destination the old key is saved as one first, otherwise that information would be
          // lost. Entry "r1" with transaction "t7" becomes "t7" with destination "r1". Of two
          // entries with the same transaction the later one stays.
          Json copy = v;
          if (!copy.contains("destination") || copy["destination"].is_null())
            copy["destination"] = it.key();
          out[copy["transaction"].get<std::string>()] = copy;
        }
        break;
      default:
        break;
    }
  }
  return out;
}

// The room id a room-keyed entry belongs to: the key up to its first "/".
std::string roomOfKey(const std::string& key) {
  // "room/event" gives "room"; a key without a slash is the room id itself and is returned whole.
  auto slash = key.find('/');
  return slash == std::string::npos ? key : key.substr(0, slash);
}

}  // namespace

ChatState::ChatState(WorkerTransport& transport, Links links, QObject* parent)
    : QObject(parent), transport_(transport), links_(std::move(links)) {}

// Read access that creates nothing: a map not yet present is answered with a shared empty object,
// so callers can search and iterate without a check.
const Json& ChatState::storedMap(const char* key) const {
  static const Json empty = Json::object();
  auto it = maps_.find(key);
  return it == maps_.end() ? empty : *it;
}

// Forgets what was derived from one map; the next lookup builds it again. The preview index is
// computed from three maps, so a change to any of them has to drop it too, or a deleted or cleared
// message would still show as a preview.
void ChatState::dropIndex(std::string_view map) const {
  if (auto it = integerIndexes_.find(map); it != integerIndexes_.end()) integerIndexes_.erase(it);
  if (auto it = textIndexes_.find(map); it != textIndexes_.end()) textIndexes_.erase(it);
  if (auto it = keyIndexes_.find(map); it != keyIndexes_.end()) keyIndexes_.erase(it);
  if (map == "chatPreviews" || map == "deleted" || map == "cleared") previewIndex_.reset();
}

void ChatState::dropIndexes() const {
  integerIndexes_.clear();
  textIndexes_.clear();
  keyIndexes_.clear();
  previewIndex_.reset();
}

// Hash copy of a map for fast lookups, built on first use and kept until the map changes. The
// reference points into the cache, so it must not be held across a call that drops the index, such
// as storedMapForChange. Values that are not integers are left out.
const QHash<QString, qint64>& ChatState::integerIndex(const char* map) const {
  auto it = integerIndexes_.find(std::string_view(map));
  if (it != integerIndexes_.end()) return it->second;
  QHash<QString, qint64> index;
  const Json& stored = storedMap(map);
  index.reserve(static_cast<qsizetype>(stored.size()));
  for (auto e = stored.begin(); e != stored.end(); ++e) {
    if (e.value().is_number_integer())
      index.insert(QString::fromStdString(e.key()), e.value().get<qint64>());
  }
  return integerIndexes_.emplace(map, std::move(index)).first->second;
}

// Same caching and the same lifetime of the reference as integerIndex, for entries whose value is
// text.
const QHash<QString, QString>& ChatState::textIndex(const char* map) const {
  auto it = textIndexes_.find(std::string_view(map));
  if (it != textIndexes_.end()) return it->second;
  QHash<QString, QString> index;
  const Json& stored = storedMap(map);
  index.reserve(static_cast<qsizetype>(stored.size()));
  for (auto e = stored.begin(); e != stored.end(); ++e) {
    if (e.value().is_string()) index.insert(QString::fromStdString(e.key()), jsonText(e.value()));
  }
  return textIndexes_.emplace(map, std::move(index)).first->second;
}

// Holds the keys whatever their values are: a key stored with false is in the set as well, so
// membership says that an entry exists and not that it is true.
const QSet<QString>& ChatState::keyIndex(const char* map) const {
  auto it = keyIndexes_.find(std::string_view(map));
  if (it != keyIndexes_.end()) return it->second;
  QSet<QString> index;
  const Json& stored = storedMap(map);
  index.reserve(static_cast<qsizetype>(stored.size()));
  for (auto e = stored.begin(); e != stored.end(); ++e)
    index.insert(QString::fromStdString(e.key()));
  return keyIndexes_.emplace(map, std::move(index)).first->second;
}

// The way to a map for writing. It drops the indexes before the caller changes anything, so the
// change has to be made before the next index lookup, or that lookup caches the old content. It
// does not schedule a write: callers follow up with saveSoon.
Json& ChatState::storedMapForChange(const char* key) {
  dropIndex(key);
  auto it = maps_.find(key);
  if (it == maps_.end() || !it->is_object()) maps_[key] = Json::object();
  // Remembered so that a retried read merges the stored copy into memory instead of replacing it.
  if (!loaded_) changedBeforeLoad_ = true;
  return maps_[key];
}

// A read that fails is tried again in the background with back-off: one
// slow or failed read must not keep the session from saving for the rest
// of the run. The sync does not wait for the retries.
QCoro::Task<> ChatState::read() {
  // One read at a time, and none after a successful one: a second load would put stored values
  // over newer ones in memory.
  if (reading_ || loaded_ || links_.closed()) co_return;
  reading_ = true;
  // The object may be destroyed while the request is pending; after each co_await this pointer is
  // checked before a member is touched.
  QPointer<ChatState> self(this);
  bool loaded = false;
  try {
    Json answer = co_await transport_.request(QStringLiteral("chatState"), Json::object());
    if (!self) co_return;
    if (!links_.closed() && !loaded_) {
      // Merging needs both an earlier failed attempt and a change made meanwhile; in the other
      // cases the stored object replaces what is in memory.
      load(answer, readAttempts_ > 0 && changedBeforeLoad_);
      loaded = true;
    }
  } catch (...) {
    // A failed request ends here without a report; the code below turns it into a retry.
    if (!self) co_return;
  }
  // Cleared before the timer is set, because the retry calls read again and would return at its
  // first check otherwise.
  reading_ = false;
  if (loaded || links_.closed() || loaded_) co_return;
  ++readAttempts_;
  // The delay doubles with each failure: once, twice, then four times retryDelay_ for the first
  // three, up to retryDelayMax_. The exponent stops at 16 so that the shift stays within an int
  // however many attempts fail.
  const Duration delay =
      std::min(retryDelay_ * (1 << std::min(readAttempts_ - 1, 16)), retryDelayMax_);
  // With this as the context the timer does not fire once the object is gone.
  QTimer::singleShot(delay, this, [this] { read(); });
}

// Fills memory from the worker's answer, key by key. An answer that is no object changes no value,
// but the state still counts as loaded and can be saved from then on. When merging, a member is
// taken from storage mostly where memory still has its empty or false value.
void ChatState::load(const Json& stored, bool mergeIntoMemory) {
  if (stored.is_object()) {
    bool readyStored = false;
    for (const auto& key : kKeys) {
      auto it = stored.find(key.name);
      // A missing key is treated as null, so it passes the same type checks as a malformed value.
      const Json value = it == stored.end() ? Json(nullptr) : *it;
      if (isMapKind(key.kind)) {
        Json loaded = keepEntries(value, key.kind);
        Json& target = maps_[key.name];
        if (!target.is_object()) target = Json::object();
        if (mergeIntoMemory) {
          // What changed in memory meanwhile wins over the stored copy.
          for (auto e = loaded.begin(); e != loaded.end(); ++e) {
            // The merge works entry by entry: with {"a": 1} in memory and {"a": 5, "b": 2} stored,
            // the result is "a" 1 and "b" 2.
            if (!target.contains(e.key())) target[e.key()] = e.value();
          }
        } else {
          target = std::move(loaded);
        }
        continue;
      }
      switch (key.kind) {
        case Kind::organizerReady:
          // The stored flag is kept apart from the member, which a merge may leave true; nextSince
          // has to be judged by the flag it was stored with.
          readyStored = value.is_boolean() && value.get<bool>();
          if (!mergeIntoMemory || !organizerReady_) organizerReady_ = readyStored;
          break;
        case Kind::pinSyncPending:
          if (!mergeIntoMemory || !pinSyncPending_)
            pinSyncPending_ = value.is_boolean() && value.get<bool>();
          break;
        case Kind::compactChats:
          // Compact is the default: a missing or malformed value gives true, and nothing but a
          // stored false turns it off. A merge keeps the value in memory.
          if (!mergeIntoMemory) compactChats_ = !(value.is_boolean() && !value.get<bool>());
          break;
        case Kind::chatFolders:
          // A value that is not a list is skipped like any malformed entry.
          if (value.is_array() && !(mergeIntoMemory && !chatFolders_.isEmpty())) {
            chatFolders_.clear();
            int seen = 0;
            for (const auto& f : value) {
              // Counts every element looked at, malformed ones included, so a bad folder among the
              // first 20 uses up a place.
              if (seen++ >= 20) break;
              if (!f.is_object()) continue;
              auto fid = f.find("id");
              auto fname = f.find("name");
              auto frooms = f.find("rooms");
              if (fid == f.end() || !fid->is_string() || fname == f.end() || !fname->is_string() ||
                  frooms == f.end() || !frooms->is_array()) {
                continue;
              }
              chatFolders_.append(ChatFolder{jsonText(*fid), jsonText(*fname),
                                             textElements(*frooms, INT_MAX, true)});
            }
          }
          break;
        case Kind::pinnedChats:
          if (value.is_array() && !(mergeIntoMemory && !pinnedChats_.isEmpty())) {
            // At most five, each room once; recentForwards below has the same limit but keeps
            // repeats.
            pinnedChats_ = textElements(value, 5, true);
          }
          break;
        case Kind::recentForwards:
          if (value.is_array() && !(mergeIntoMemory && !recentForwards_.isEmpty())) {
            recentForwards_ = textElements(value, 5, false);
          }
          break;
        case Kind::nextSince:
          if (!mergeIntoMemory || !nextSince_) {
            // A stored position is used only if organizerReady was stored as true as well; without
            // that flag it is discarded.
            nextSince_ = (readyStored && value.is_string())
                             ? std::optional<QString>(jsonText(value))
                             : std::nullopt;
          }
          break;
        default:
          break;
      }
    }
    // Read after the loop, when the layout map is in place. The lambda converts without a type
    // check because keepEntries lets numbers through alone and the setters write nothing else.
    const Json& layout = storedMap("layout");
    auto number = [&](const char* k, double fallback) {
      auto it = layout.find(k);
      return it == layout.end() ? fallback : it->get<double>();
    };
    // Stored values outside the range are pulled to its edge, so a scale of 2.0 becomes 1.5. The
    // map itself keeps the stored number.
    const DisplaySettings next{std::clamp(number("display-density", 0.0), -2.0, 2.0),
                               std::clamp(number("display-scale", 1.0), 0.85, 1.5)};
    if (!(next == display_)) {
      display_ = next;
      links_.displayChanged(display_);
    }
  }
  // The loop wrote to maps_ directly, past storedMapForChange, so indexes built before the load
  // are stale.
  dropIndexes();
  // Has to be set before saveSoon, which does nothing but note the change while the state is not
  // loaded.
  loaded_ = true;
  // Changes kept in memory while the read was retried are written now.
  if (mergeIntoMemory) saveSoon();
  links_.announce();
}

// Builds the whole object to store, with each key of the table present: an empty map is written as
// {} and an unset nextSince as null. Its shapes have to match what load accepts, or a value is
// lost at the next start.
Json ChatState::object() const {
  Json state = Json::object();
  for (const auto& key : kKeys) {
    if (isMapKind(key.kind)) {
      state[key.name] = storedMap(key.name);
      continue;
    }
    switch (key.kind) {
      case Kind::organizerReady:
        state[key.name] = organizerReady_;
        break;
      case Kind::pinSyncPending:
        state[key.name] = pinSyncPending_;
        break;
      case Kind::compactChats:
        state[key.name] = compactChats_;
        break;
      case Kind::chatFolders: {
        Json folders = Json::array();
        for (const auto& f : chatFolders_) {
          Json o = Json::object();
          o["id"] = f.id.toStdString();
          o["name"] = f.name.toStdString();
          o["rooms"] = textArray(f.rooms);
          folders.push_back(o);
        }
        state[key.name] = folders;
        break;
      }
      case Kind::pinnedChats:
        state[key.name] = textArray(pinnedChats_);
        break;
      case Kind::recentForwards:
        state[key.name] = textArray(recentForwards_);
        break;
      case Kind::nextSince:
        state[key.name] = nextSince_ ? Json(nextSince_->toStdString()) : Json(nullptr);
        break;
      default:
        break;
    }
  }
  return state;
}

void ChatState::saveSoon() {
  // Before the load, memory holds just part of the state; writing it would replace the stored
  // object with that part.
  if (!loaded_) {
    changedBeforeLoad_ = true;
    return;
  }
  if (links_.closed()) return;
  if (saveTimer_ == nullptr) {
    saveTimer_ = new QTimer(this);
    saveTimer_->setSingleShot(true);
    connect(saveTimer_, &QTimer::timeout, this, [this] { write(); });
  }
  // Each change starts the timer anew, so a burst ends in one write: changes at 0 and 300 ms are
  // written at 700 ms. After a failed write nextSaveDelay_ is longer and new changes wait for it
  // too.
  saveTimer_->start(std::max(nextSaveDelay_, Duration{400}));
}

// Cancels the waiting write, not one already sent; a later change starts the timer again.
void ChatState::stopSaving() {
  if (saveTimer_ != nullptr) saveTimer_->stop();
}

void ChatState::storedPreferenceChanged() {
  saveSoon();
  links_.announce();
}

bool ChatState::prune() {
  const std::optional<QSet<QString>> listed = links_.listedRooms();
  // Without a list of rooms nothing can be told to be gone, and dropping by an empty list would
  // erase the entries of every room.
  if (!listed) return false;
  bool pruned = false;
  for (const char* name : kRoomKeyed) {
    auto it = maps_.find(name);
    if (it == maps_.end() || !it->is_object()) continue;
    Json kept = Json::object();
    for (auto e = it->begin(); e != it->end(); ++e) {
      // Keys with an event part are judged by their room, so all bookmarks of an unlisted room go
      // together. The entries leave memory as well, not just the text to be sent.
      if (listed->contains(QString::fromStdString(roomOfKey(e.key())))) {
        kept[e.key()] = e.value();
      } else {
        pruned = true;
      }
    }
    *it = std::move(kept);
  }
  dropIndexes();
  return pruned;
}

// Drops the result on purpose: store has already scheduled another try when it failed.
QCoro::Task<> ChatState::write(Duration timeout) { co_await store(timeout); }

// A worker started again knows only the position its store reached, which
// may be past a pass whose answer never came: the stored object is brought
// up to memory first, so the read seeds the new worker with the position
// this state's counts were taken at. A failed write seeds nothing, since an
// older stored position would count its messages twice.
QCoro::Task<> ChatState::resumePosition() {
  // No position in memory is worth storing yet, and a plain read already sends the request that
  // the steps below end with.
  if (!loaded_) {
    co_await read();
    co_return;
  }
  // The store below carries the pending changes, so the waiting write would only repeat it. If it
  // fails, store starts the timer again itself.
  if (saveTimer_ != nullptr) saveTimer_->stop();
  QPointer<ChatState> self(this);
  const bool stored = co_await store(WorkerTransport::kRequestLimit);
  if (!self || !stored || links_.closed()) co_return;
  try {
    // The same request as in read, but its answer is ignored: memory is already current, and it is
    // sent for its effect on the worker.
    co_await transport_.request(QStringLiteral("chatState"), Json::object());
  } catch (...) {
  }
}

// Sends the whole state and answers whether the worker took it. Before the load it answers false
// and schedules nothing; after any other failure it plans the next try itself, unless the session
// is closed or this object is gone.
QCoro::Task<bool> ChatState::store(Duration timeout) {
  if (!loaded_) co_return false;
  QPointer<ChatState> self(this);
  constexpr std::size_t kStoreLimit = 2'000'000;
  Json state = object();
  std::string text = state.dump();
  // Pruning is a last resort, tried when the text exceeds the limit. If it removed something the
  // state is built again, and the size check below decides whether the result fits.
  if (text.size() > kStoreLimit && prune()) {
    state = object();
    text = state.dump();
  }
  bool ok = false;
  if (text.size() <= kStoreLimit) {
    try {
      Json params = Json::object();
      // Reads and writes share one request name; a read sends empty parameters, a write has this
      // member.
      params["state"] = std::move(state);
      RequestOptions options;
      options.timeout = timeout;
      co_await transport_.request(QStringLiteral("chatState"), params, options);
      ok = true;
    } catch (...) {
    }
    if (!self) co_return false;
  }
  if (ok) {
    nextSaveDelay_ = Duration{400};
    co_return true;
  }
  // Refused or too large: try again later, backing off so a state that
  // cannot be stored is not resent every 400 ms.
  nextSaveDelay_ =
      nextSaveDelay_ < retryDelay_ ? retryDelay_ : std::min(nextSaveDelay_ * 2, retryDelayMax_);
  // Comes after the new delay is set, since saveSoon reads it when starting the timer.
  if (!links_.closed()) saveSoon();
  co_return false;
}

// Accessors.

double ChatState::layoutNumber(const QString& key, double fallback) const {
  const Json& layout = storedMap("layout");
  auto it = layout.find(key.toStdString());
  return it == layout.end() || !it->is_number() ? fallback : it->get<double>();
}

void ChatState::setLayoutNumber(const QString& key, double value) {
  Json& layout = storedMapForChange("layout");
  // Whole numbers are stored as integers, 3.0 as 3, while 0.5 stays a fraction. The bound lies
  // just under 2^53, up to which a double holds each integer exactly, and keeps the cast within
  // qint64.
  if (std::floor(value) == value && std::abs(value) < 9e15) {
    layout[key.toStdString()] = static_cast<qint64>(value);
  } else {
    layout[key.toStdString()] = value;
  }
  saveSoon();
}

// Positions have no map of their own: they share "layout" with the display settings, kept apart by
// the key's prefix.
double ChatState::storedChatPosition(const Room& room) const {
  return layoutNumber(QStringLiteral("chat-position/") + room.draftId(), 0.0);
}

void ChatState::storeChatPosition(const Room& room, double position) {
  setLayoutNumber(QStringLiteral("chat-position/") + room.draftId(), position);
}

std::optional<QString> ChatState::storedChatAnchor(const Room& room) const {
  const Json& anchors = storedMap("chatAnchors");
  auto it = anchors.find(room.draftId().toStdString());
  if (it == anchors.end() || !it->is_string()) return std::nullopt;
  return jsonText(*it);
}

void ChatState::storeChatAnchor(const Room& room, const std::optional<QString>& eventId) {
  // Avoids a write when nothing changes, including clearing an anchor that was never stored: both
  // sides are then none.
  if (storedChatAnchor(room) == eventId) return;
  Json& anchors = storedMapForChange("chatAnchors");
  if (eventId) {
    anchors[room.draftId().toStdString()] = eventId->toStdString();
  } else {
    anchors.erase(room.draftId().toStdString());
  }
  saveSoon();
}

QList<std::pair<QString, QString>> ChatState::bookmarks(const Room& room) const {
  QList<std::pair<QString, QString>> out;
  // The slash is part of the prefix so that room "ab" does not match when the bookmarks of "a" are
  // wanted.
  const std::string prefix = room.id.toStdString() + "/";
  const Json& all = storedMap("bookmarks");
  for (auto it = all.begin(); it != all.end(); ++it) {
    if (it.key().rfind(prefix, 0) == 0 && it.value().is_string()) {
      // What follows the prefix is the event id; the value is the excerpt saved by toggleBookmark.
      out.append({QString::fromStdString(it.key().substr(prefix.size())), jsonText(it.value())});
    }
  }
  return out;
}

bool ChatState::hasBookmark(const Room& room, const QString& eventId) const {
  return storedMap("bookmarks").contains((room.id + QLatin1Char('/') + eventId).toStdString());
}

void ChatState::toggleBookmark(const Room& room, const ChatMessage& message) {
  // The event id is part of the key, so a message that has none yet cannot be bookmarked.
  if (!message.id) return;
  Json& all = storedMapForChange("bookmarks");
  const std::string key = (room.id + QLatin1Char('/') + *message.id).toStdString();
  if (all.contains(key)) {
    all.erase(key);
  } else {
    QString text = message.body;
    if (text.size() > 180) {
      // The cut falls on a grapheme boundary: no half emoji or surrogate.
      QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
      // Sizes are in UTF-16 units. If an emoji takes units 179 and 180, counted from 0, position
      // 180 is inside it, the cut moves back to 179 and the ellipsis follows.
      finder.setPosition(180);
      if (!finder.isAtBoundary()) finder.toPreviousBoundary();
      text = text.left(std::max<qsizetype>(0, finder.position())) + QStringLiteral("…");
    }
    all[key] = text.toStdString();
  }
  saveSoon();
  links_.announce();
}

// Each field is checked on its own; one that is missing or not text keeps the default of
// ChannelRef.
ChannelRef ChatState::lastServerChannel(const QString& serverRoomId) const {
  ChannelRef ref;
  const Json& all = storedMap("lastServerChannels");
  auto it = all.find(serverRoomId.toStdString());
  if (it != all.end() && it->is_object()) {
    if (auto id = it->find("id"); id != it->end() && id->is_string()) ref.id = jsonText(*id);
    if (auto name = it->find("name"); name != it->end() && name->is_string())
      ref.name = jsonText(*name);
  }
  return ref;
}

void ChatState::rememberServerChannel(const Room& room, const ChannelRef& channel) {
  if (!room.server) return;
  // Staying in the same channel changes neither the last channel nor the recent list, so no write
  // is due.
  if (lastServerChannel(room.id) == channel) return;
  const std::string key = room.id.toStdString();
  Json entry = Json::object();
  entry["id"] = channel.id.toStdString();
  entry["name"] = channel.name.toStdString();
  storedMapForChange("lastServerChannels")[key] = entry;
  Json& recent = storedMapForChange("recentServerChannels");
  QStringList list = recent.contains(key) && recent[key].is_array()
                         ? textElements(recent[key], INT_MAX, false)
                         : QStringList();
  // Removing first moves a known channel to the front instead of listing it twice: a, b, c becomes
  // c, a, b after a visit to c.
  list.removeAll(channel.id);
  list.prepend(channel.id);
  while (list.size() > 8) list.removeLast();
  recent[key] = textArray(list);
  saveSoon();
}

QStringList ChatState::recentServerChannels(const QString& serverRoomId) const {
  const Json& recent = storedMap("recentServerChannels");
  auto it = recent.find(serverRoomId.toStdString());
  if (it != recent.end() && it->is_array()) return textElements(*it, 8, false);
  // Without a recent list the answer is a single element, the last channel's id, which is the
  // ChannelRef default if none was stored.
  return {lastServerChannel(serverRoomId).id};
}

double ChatState::participantVolume(const QString& key) const {
  const Json& all = storedMap("participantVolumes");
  auto it = all.find(key.toStdString());
  if (it == all.end() || !it->is_number()) return 1.0;
  return std::clamp(it->get<double>(), 0.0, 1.0);
}

void ChatState::setParticipantVolume(const QString& key, double volume) {
  Json& all = storedMapForChange("participantVolumes");
  // Full volume is what participantVolume answers for a missing entry, so it is stored by removing
  // the entry, which keeps the map small.
  if (volume == 1.0) {
    all.erase(key.toStdString());
  } else {
    all[key.toStdString()] = std::clamp(volume, 0.0, 1.0);
  }
  saveSoon();
}

void ChatState::setVoiceDevice(const QString& key, const QString& value) {
  storedMapForChange("voiceDevices")[key.toStdString()] = value.toStdString();
  saveSoon();
}

void ChatState::setCompactChats(bool compact) {
  compactChats_ = compact;
  saveSoon();
  links_.announce();
}

// Limits match those in load, so a value set here comes back unchanged after a restart.
void ChatState::setDisplay(double scale, double density) {
  const double s = std::clamp(scale, 0.85, 1.5);
  const double d = std::clamp(density, -2.0, 2.0);
  Json& layout = storedMapForChange("layout");
  layout["display-scale"] = s;
  layout["display-density"] = d;
  // DisplaySettings takes density first, the reverse of this method's parameters.
  const DisplaySettings next{d, s};
  if (!(next == display_)) {
    display_ = next;
    links_.displayChanged(display_);
  }
  saveSoon();
}

// The first call works out the previews of all rooms; later calls are one hash lookup until
// chatPreviews, deleted or cleared changes. A preview is left out when its message was deleted or
// lies in the cleared part of the chat.
std::optional<QString> ChatState::chatPreview(const Room& room) const {
  if (!previewIndex_) {
    QHash<QString, QString> index;
    const Json& previews = storedMap("chatPreviews");
    const Json& deleted = storedMap("deleted");
    const Json& cleared = storedMap("cleared");
    // Read once into hashes: the ordered maps search linearly.
    std::unordered_map<std::string_view, const Json*> deletedByRoom, clearedByRoom;
    // The hashes hold views of the keys and pointers to the values, with no copies. That holds
    // because none of the three maps changes while this block runs.
    deletedByRoom.reserve(deleted.size());
    for (auto d = deleted.begin(); d != deleted.end(); ++d)
      deletedByRoom.emplace(d.key(), &d.value());
    clearedByRoom.reserve(cleared.size());
    for (auto c = cleared.begin(); c != cleared.end(); ++c)
      clearedByRoom.emplace(c.key(), &c.value());
    index.reserve(static_cast<qsizetype>(previews.size()));
    for (auto it = previews.begin(); it != previews.end(); ++it) {
      const Json& preview = it.value();
      if (!preview.is_object()) continue;
      auto event = preview.find("id");
      if (event == preview.end() || !event->is_string()) continue;
      auto d = deletedByRoom.find(it.key());
      if (d != deletedByRoom.end() && d->second->is_object() &&
          d->second->contains(event->get<std::string>()))
        continue;
      auto time = preview.find("time");
      // A preview without a time counts as 0, and a room never cleared gets -1 below, so the
      // preview still shows there.
      const qint64 t = time != preview.end() && time->is_number_integer() ? time->get<qint64>() : 0;
      auto c = clearedByRoom.find(it.key());
      const qint64 clearedAt = c != clearedByRoom.end() && c->second->is_number_integer()
                                   ? c->second->get<qint64>()
                                   : -1;
      // The clearing time itself is included: cleared at 100, a preview from 100 is hidden and one
      // from 101 shows.
      if (t <= clearedAt) continue;
      auto text = preview.find("text");
      if (text == preview.end() || !text->is_string()) continue;
      index.insert(QString::fromStdString(it.key()), jsonText(*text));
    }
    previewIndex_ = std::move(index);
  }
  auto found = previewIndex_->constFind(room.id);
  if (found == previewIndex_->constEnd()) return std::nullopt;
  return *found;
}

}  // namespace kiv
