// The contacts cache: directory profiles of one-to-one peers, fetched on
// demand and one per sync pass, and the user's local notes on a contact.

#include <QPointer>

#include "session/orvo_session.h"
#include "session/shared_result.h"

namespace kiv {

namespace {

// Five minutes, the age up to which a contact read still counts as fresh for refreshOneContact.
constexpr qint64 kContactRefreshMs = 300'000;

// Keys start with the peer's id when there is one, so two rooms with the same peer share their
// notes; otherwise the room id stands in. Peer "@ann:home" and field "name" give "@ann:home/name".
QString fieldKey(const Room& room, const QString& field) {
  return room.peer.value_or(room.id) + QLatin1Char('/') + field;
}

}  // namespace

// Callers asking for the same room while a read runs share that one request through contactLoads_,
// and each gets its result or its error.
QCoro::Task<std::optional<KivProfile>> OrvoSession::loadContact(Room room) {
  std::shared_ptr<SharedResult<std::optional<KivProfile>>> load;
  auto it = contactLoads_.find(room.id);
  if (it != contactLoads_.end()) {
    load = it->second;
  } else {
    load = std::make_shared<SharedResult<std::optional<KivProfile>>>();
    // Registered before readContact starts, because readContact erases this entry when it ends.
    contactLoads_[room.id] = load;
    readContact(room, load);
  }
  auto awaiter = load->wait();
  std::optional<KivProfile> profile = co_await awaiter;
  co_return profile;
}

// Nobody awaits this task, so an error reaches the callers only through load. A null answer, or a
// profile that is not the peer's, completes with no value.
QCoro::Task<> OrvoSession::readContact(
    Room room, std::shared_ptr<SharedResult<std::optional<KivProfile>>> load) {
  QPointer<OrvoSession> self(this);
  std::optional<KivProfile> result;
  std::exception_ptr error;
  try {
    Json params = Json::object();
    params["endpoint"] = "contact";
    params["room"] = room.id.toStdString();
    Json answer = co_await request(QStringLiteral("directory"), params);
    if (!answer.is_null()) {
      KivProfile profile(answer);
      // A profile of someone else than the chat's peer is never cached.
      if (self && !closed_ && room.peer && profile.matrixUserId == *room.peer) {
        profiles_.insert_or_assign(*room.peer, profile);
        result = std::move(profile);
        announce();
      }
    }
  } catch (...) {
    error = std::current_exception();
  }
  // Failures are stamped too, so refreshOneContact waits the full interval before it tries a
  // failing room again. The entry goes before load completes: a waiter that asks again then starts
  // a new read instead of joining the finished one. Waiters get their result even when the session
  // is gone.
  if (self) {
    contactLoadedAt_.insert(room.id, nowMs());
    contactLoads_.erase(room.id);
  }
  if (error) {
    load->fail(error);
  } else {
    load->complete(std::move(result));
  }
}

// Starts at most one read, for the first joined one-to-one room that is due, and none while
// another contact read runs. Since readContact stamps the room it read, later calls move on to the
// next due room.
void OrvoSession::refreshOneContact() {
  if (closed_ || !contactLoads_.empty()) return;
  const qint64 now = nowMs();
  for (const auto& room : rooms_) {
    if (room.membership != Membership::join || !room.peer) continue;
    auto at = contactLoadedAt_.constFind(room.id);
    // A room never read is due at once. One read at 1,000,000 is skipped up to and including
    // 1,300,000.
    if (at != contactLoadedAt_.constEnd() && now - at.value() <= kContactRefreshMs) continue;
    // The wrapper owns the task and drops its error, as a background refresh has no caller to
    // tell.
    [](QCoro::Task<std::optional<KivProfile>> t) -> QCoro::Task<> {
      try {
        co_await std::move(t);
      } catch (...) {
      }
    }(loadContact(room));
    return;
  }
}

// Answers from the cache alone and never starts a read.
std::optional<KivProfile> OrvoSession::contact(const Room& room) const {
  if (!room.peer) return std::nullopt;
  auto it = profiles_.find(*room.peer);
  if (it == profiles_.end()) return std::nullopt;
  return it->second;
}

QString OrvoSession::contactField(const Room& room, const QString& field) const {
  // The index is built once from the text entries of the map and then answers every lookup;
  // entries of other types are left out. A missing field reads as an empty string.
  if (!contactFieldIndex_) {
    QHash<QString, QString> index;
    const Json& fields = storedMap("contactFields");
    index.reserve(static_cast<qsizetype>(fields.size()));
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      if (it.value().is_string())
        index.insert(QString::fromStdString(it.key()), jsonText(it.value()));
    }
    contactFieldIndex_ = std::move(index);
  }
  return contactFieldIndex_->value(fieldKey(room, field));
}

void OrvoSession::setContactField(const Room& room, const QString& field, const QString& value) {
  const std::string key = fieldKey(room, field).toStdString();
  // An empty value removes the note rather than storing "". The map is taken for a change only if
  // the key is there.
  if (value.isEmpty()) {
    if (storedMap("contactFields").contains(key)) storedMapForChange("contactFields").erase(key);
  } else {
    storedMapForChange("contactFields")[key] = value.toStdString();
  }
  dropIndex("contactFields");
  saveSoon();
  announce();
}

// The user's own name for the contact wins, then the cached profile's name, then the room's name;
// empty names fall through to the next.
QString OrvoSession::roomTitle(const Room& room) const {
  QString own = contactField(room, QStringLiteral("name"));
  if (!own.isEmpty()) return own;
  if (room.peer) {
    auto it = profiles_.find(*room.peer);
    if (it != profiles_.end() && !it->second.shownName.isEmpty()) return it->second.shownName;
  }
  return room.name;
}

bool OrvoSession::contactBlocked(const Room& room) const {
  return contactField(room, QStringLiteral("blocked")) == QLatin1String("1");
}

// The worker is asked first: if the request fails, the error reaches the caller and the local mark
// stays as it was. Unblocking stores an empty value, which erases the mark.
QCoro::Task<> OrvoSession::blockContact(Room room, bool blocked) {
  QPointer<OrvoSession> self(this);
  Json params = Json::object();
  params["room"] = room.id.toStdString();
  params["blocked"] = blocked;
  co_await request(QStringLiteral("blockContact"), params);
  if (!self) co_return;
  setContactField(room, QStringLiteral("blocked"), blocked ? QStringLiteral("1") : QString());
}

QCoro::Task<std::optional<QString>> OrvoSession::publicForwardAuthor(QString userId) {
  const QStringList parts = userId.split(QLatin1Char(':'));
  // Only ids of the user's own server are looked up, and exactly one colon is accepted. For a user
  // "@me:home", "@ann:home" asks for "ann", while "@ann:other" and "@ann:home:80" give no name.
  if (parts.size() != 2 || !parts[0].startsWith(QLatin1Char('@')) ||
      !userId_.endsWith(QLatin1Char(':') + parts[1])) {
    co_return std::nullopt;
  }
  try {
    Json params = Json::object();
    params["endpoint"] = "people";
    params["username"] = parts[0].mid(1).toStdString();
    params["attribution"] = true;
    Json answer = co_await request(QStringLiteral("directory"), params);
    if (!answer.is_object()) co_return std::nullopt;
    auto id = answer.find("matrix_id");
    // The name counts only if the directory answered for exactly the id that was asked.
    if (id == answer.end() || !id->is_string() || jsonText(*id) != userId) co_return std::nullopt;
    auto name = answer.find("display_name");
    if (name == answer.end() || !name->is_string()) co_return std::nullopt;
    co_return jsonText(*name);
  } catch (...) {
  }
  co_return std::nullopt;
}

// Any failure gives an empty result rather than an error. A single picture that does not decode is
// left out and the others stay.
QCoro::Task<QHash<QString, QByteArray>> OrvoSession::communityAvatars(Room room) {
  QHash<QString, QByteArray> out;
  try {
    Json params = Json::object();
    params["endpoint"] = "contact";
    params["room"] = room.id.toStdString();
    params["avatars"] = true;
    Json answer = co_await request(QStringLiteral("directory"), params);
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

}  // namespace kiv
