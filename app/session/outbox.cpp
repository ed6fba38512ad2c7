// The outbox of texts: a persisted queue that a text leaves only when the
// worker answered "send" with the new event's id. Texts of one chat leave in
// the order they were queued; transient failures are retried with back-off.

#include "session/outbox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include "session/transaction.h"

namespace kiv {

namespace {

// Keeps drafts, unsent texts and uploads in stored maps and sends them through the worker
// transport. prepareText stores a text, sendPrepared sends it, then completeText removes it or
// retryDelivery records the failure. queueUpload copies a file and stores its entry,
// sendAttachment sends it, and its caller settles the entry with removeQueuedUpload or
// failQueuedUpload. resume later takes up entries whose retryAt has passed, one text or else one
// upload per run. Work in flight is tracked in memory by transaction id, and the sending
// coroutines check a QPointer after an await before they touch members again.
constexpr int kMaxRetries = 5;
constexpr qint64 kRateLimitedDelayMs = 60'000;

// A missing or non-string field gives a null QString instead of throwing, so a malformed stored
// entry simply fails the comparisons made with the result.
QString textOf(const Json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? jsonText(*it) : QString();
}

// Keeps "no value" apart from an empty text. prepareText stores JSON null for an absent replyTo or
// editOf, and that null comes back here as nullopt.
std::optional<QString> optionalTextOf(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return jsonText(*it);
}

// Rethrowing is how the type of an exception_ptr is inspected. Anything but a UserMessageError
// gives a null string, which matches no code that callers compare with.
QString codeOf(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const UserMessageError& e) {
    return e.code();
  } catch (...) {
  }
  return QString();
}

}  // namespace

// The transport, state and model are kept as references and must outlive this object. The three
// callbacks in links are called without a check for emptiness, so all of them must be set.
Outbox::Outbox(QString dataDirectory, WorkerTransport& transport, ChatState& state,
               const SessionModel& model, Links links, QObject* parent)
    : QObject(parent),
      dataDirectory_(std::move(dataDirectory)),
      transport_(transport),
      state_(state),
      model_(model),
      links_(std::move(links)) {}

QString Outbox::draft(const Room& room) const {
  return state_.textIndex("drafts").value(room.draftId());
}

// An unchanged text returns early and causes no save. An empty text erases the key instead of
// storing an empty string, so the map holds only chats that have a draft.
void Outbox::setDraft(const Room& room, const QString& text) {
  if (draft(room) == text) return;
  const std::string key = room.draftId().toStdString();
  if (text.isEmpty()) {
    state_.storedMapForChange("drafts").erase(key);
  } else {
    state_.storedMapForChange("drafts")[key] = text.toStdString();
  }
  state_.saveSoon();
}

// Stores the text without sending it; the returned id is what sendPrepared needs. The id is
// written both as the map key and inside the entry because loops over the map's values see only
// the entry.
QString Outbox::prepareText(const Room& room, const QString& text, std::optional<QString> editOf,
                            std::optional<QString> replyTo, bool independentDraft) {
  const QString txn = kiv::newTransaction();
  Json entry = Json::object();
  entry["destination"] = room.draftId().toStdString();
  // Zero makes a new text due at once, so resume can send it even if sendPrepared was not called,
  // for example after a restart. An edit gets no retryAt, so resume passes it over until a failed
  // attempt has scheduled it.
  if (!editOf) entry["retryAt"] = 0;
  entry["text"] = text.toStdString();
  entry["replyTo"] = replyTo ? Json(replyTo->toStdString()) : Json(nullptr);
  entry["editOf"] = editOf ? Json(editOf->toStdString()) : Json(nullptr);
  entry["independentDraft"] = independentDraft;
  entry["transaction"] = txn.toStdString();
  state_.storedMapForChange("outbox")[txn.toStdString()] = entry;
  state_.saveSoon();
  return txn;
}

// Returns nullopt when nothing was attempted: the entry is gone, belongs to another chat, is not
// first in line or is already being sent. A failed attempt is recorded in the entry and then
// rethrown. Room and id are taken by value because the coroutine uses them after it has been
// suspended.
QCoro::Task<std::optional<QString>> Outbox::sendPrepared(Room room, QString transaction) {
  const QString destination = room.draftId();
  const Json& outbox = state_.storedMap("outbox");
  auto it = outbox.find(transaction.toStdString());
  if (it == outbox.end() || textOf(*it, "destination") != destination) co_return std::nullopt;
  // Only the first entry of this destination may go. With texts A and B queued for one chat, a
  // call for B returns nullopt while A is still stored, which keeps the order even if A has
  // failed.
  for (const auto& e : outbox) {
    if (textOf(e, "destination") != destination) continue;
    if (textOf(e, "transaction") != transaction) co_return std::nullopt;
    break;
  }
  if (sendingTexts_.contains(transaction)) co_return std::nullopt;
  sendingTexts_.insert(transaction);
  // Copied because the stored map may change while the request is awaited, which would leave the
  // iterator and the map reference stale.
  const Json entry = *it;
  QPointer<Outbox> self(this);
  QString eventId;
  std::exception_ptr failure;
  try {
    if (auto editOf = optionalTextOf(entry, "editOf")) {
      eventId = co_await edit(room, *editOf, textOf(entry, "text"), transaction);
    } else {
      eventId =
          co_await send(room, textOf(entry, "text"), transaction, optionalTextOf(entry, "replyTo"));
    }
  } catch (...) {
    // The exception is carried out of the handler so that the check for a destroyed outbox comes
    // before any member is used. If the outbox is gone, the result is nullopt even for a failed
    // send.
    failure = std::current_exception();
  }
  if (!self) co_return std::nullopt;
  if (failure) {
    // Looked up again, since the entry may have been removed during the await; writing without
    // this check would put a finished text back in the queue.
    auto stored = state_.storedMap("outbox").find(transaction.toStdString());
    if (stored != state_.storedMap("outbox").end()) {
      Json updated = *stored;
      retryDelivery(updated, failure);
      state_.storedMapForChange("outbox")[transaction.toStdString()] = updated;
    }
    // The mark goes before the announcement, so listeners that read pendingDeliveries no longer
    // see the text as being sent.
    sendingTexts_.remove(transaction);
    links_.announce();
    std::rethrow_exception(failure);
  }
  completeText(room, transaction);
  sendingTexts_.remove(transaction);
  links_.announce();
  co_return eventId;
}

// Does nothing if the entry is gone or belongs to another chat, so a second call for the same text
// is harmless.
void Outbox::completeText(const Room& room, const QString& transaction) {
  const Json& outbox = state_.storedMap("outbox");
  auto it = outbox.find(transaction.toStdString());
  if (it == outbox.end() || textOf(*it, "destination") != room.draftId()) return;
  const bool independent = it->contains("independentDraft") && (*it)["independentDraft"] == true;
  const bool isEdit = optionalTextOf(*it, "editOf").has_value();
  // The draft is cleared only if it still holds the text that was sent, spaces at the ends aside.
  // If "hello" was sent and the user has since typed "hello again", the draft stays. Edits and
  // independent texts did not come from the draft and leave it alone.
  if (!independent && !isEdit && draft(room).trimmed() == textOf(*it, "text").trimmed()) {
    setDraft(room, QString());
  }
  state_.storedMapForChange("outbox").erase(transaction.toStdString());
  state_.saveSoon();
}

// Returns false for a text in flight: its request has already been handed to the transport, and
// removing the entry would not take it back.
bool Outbox::cancelPendingText(const Room& room, const QString& transaction) {
  const Json& outbox = state_.storedMap("outbox");
  auto it = outbox.find(transaction.toStdString());
  if (it == outbox.end() || textOf(*it, "destination") != room.draftId() ||
      sendingTexts_.contains(transaction)) {
    return false;
  }
  state_.storedMapForChange("outbox").erase(transaction.toStdString());
  state_.saveSoon();
  links_.announce();
  return true;
}

QList<PendingText> Outbox::pendingDeliveries(const Room& room) const {
  QList<PendingText> out;
  const QString destination = room.draftId();
  for (const auto& e : state_.storedMap("outbox")) {
    if (textOf(e, "destination") != destination) continue;
    PendingText p;
    // The state is read from two fields. No attempts means not yet failed, so both flags stay
    // false; attempts with an integer retryAt means waiting for a retry; attempts without retryAt
    // means given up, and the text stays listed as failed.
    const bool attempted = e.contains("attempts");
    p.failed = attempted && !e.contains("retryAt");
    p.retry = attempted && hasInteger(e, "retryAt");
    p.transaction = textOf(e, "transaction");
    p.sending = sendingTexts_.contains(p.transaction);
    p.text = textOf(e, "text");
    out.append(std::move(p));
  }
  return out;
}

std::optional<PendingText> Outbox::pendingDelivery(const Room& room) const {
  auto all = pendingDeliveries(room);
  if (all.isEmpty()) return std::nullopt;
  return all.first();
}

bool Outbox::hasPendingText(const Room& room) const { return !pendingDeliveries(room).isEmpty(); }

// Gives the reply target of the chat's first queued text while the draft still holds that same
// text. Only the first entry is looked at: if it is an edit or its text differs from the trimmed
// draft, the result is nullopt.
std::optional<QString> Outbox::pendingReply(const Room& room) const {
  const QString destination = room.draftId();
  for (const auto& e : state_.storedMap("outbox")) {
    if (textOf(e, "destination") != destination) continue;
    if (optionalTextOf(e, "editOf")) return std::nullopt;
    if (textOf(e, "text") != draft(room).trimmed()) return std::nullopt;
    return optionalTextOf(e, "replyTo");
  }
  return std::nullopt;
}

// Any integer retryAt counts, whether due or still ahead. A new text with retryAt 0 therefore
// counts as well, while an entry that has been given up does not.
bool Outbox::retryPending(const Room& room) const {
  const QString destination = room.draftId();
  for (const char* map : {"outbox", "uploadQueue"}) {
    for (const auto& e : state_.storedMap(map)) {
      if (textOf(e, "destination") == destination && hasInteger(e, "retryAt")) return true;
    }
  }
  return false;
}

namespace {

// The part shared by new texts, edits and GIF messages. For a queued text the txn comes from the
// stored entry, so repeated attempts carry the same id.
Json sendParams(const Room& room, const QString& body, const QString& transaction) {
  Json params = Json::object();
  params["room"] = room.id.toStdString();
  if (room.channel) params["channel"] = room.channel->toStdString();
  params["body"] = body.toStdString();
  params["txn"] = transaction.toStdString();
  return params;
}

QString eventIdOf(const Json& answer) {
  // An answer of another shape counts as a failure. In sendPrepared the exception keeps the text
  // in the queue, because there is no event id to show that it was accepted.
  if (!answer.is_string()) throw AnswerShapeError("send answer is not an event id");
  return jsonText(answer);
}

}  // namespace

QCoro::Task<QString> Outbox::send(Room room, QString body, QString transaction,
                                  std::optional<QString> replyTo) {
  Json params = sendParams(room, body, transaction);
  if (replyTo) params["replyTo"] = replyTo->toStdString();
  co_return eventIdOf(co_await transport_.request(QStringLiteral("send"), params));
}

QCoro::Task<QString> Outbox::edit(Room room, QString eventId, QString body, QString transaction) {
  Json params = sendParams(room, body, transaction);
  params["editOf"] = eventId.toStdString();
  co_return eventIdOf(co_await transport_.request(QStringLiteral("send"), params));
}

// Goes straight to the worker and does not touch the stored queue, so a failure reaches the caller
// and is not retried here.
QCoro::Task<QString> Outbox::sendKlipy(Room room, QString body, QString transaction, Json gif,
                                       std::optional<QString> replyTo) {
  Json params = sendParams(room, body, transaction);
  params["gif"] = std::move(gif);
  if (replyTo) params["replyTo"] = replyTo->toStdString();
  co_return eventIdOf(co_await transport_.request(QStringLiteral("send"), params));
}

// Changes only the entry passed in; the caller must write it back to its map. An error that ends
// the session returns before the attempt is counted, so the entry keeps its old schedule.
void Outbox::retryDelivery(Json& entry, std::exception_ptr error) {
  // Not the message's fault: it is sent as it stands once signed in again.
  if (WorkerTransport::endsSession(codeOf(error))) return;
  const qint64 attempts = (hasInteger(entry, "attempts") ? entry["attempts"].get<qint64>() : 0) + 1;
  entry["attempts"] = attempts;
  // Without retryAt, resume no longer picks the entry up, but it stays stored and visible. Five
  // failures are each followed by a new schedule; the sixth makes attempts 6, which exceeds
  // kMaxRetries, and ends the automatic retries.
  if (!mayRetry(error) || attempts > kMaxRetries) {
    entry.erase("retryAt");
  } else {
    // The count is raised before the shift, so the first failure waits 4000 << 1 = 8000 ms, the
    // second 16 s and the fifth 128 s. A rate limit waits a flat 60 s whatever the count.
    const qint64 delay = codeOf(error) == QLatin1String("rate limited") ? kRateLimitedDelayMs
                                                                        : (4'000LL << attempts);
    entry["retryAt"] = links_.now() + delay;
  }
  state_.saveSoon();
}

// Turns a stored destination back into a room that can be posted to now. "r1" gives the room
// itself and "r1/c1" gives the room with channel c1. nullopt means the entry cannot go at present;
// it stays queued and a later run asks again.
std::optional<Room> Outbox::destinationRoom(const QString& draftId) const {
  const QStringList parts = draftId.split(QLatin1Char('/'));
  for (const auto& room : model_.rooms()) {
    if (room.id != parts[0] || room.membership != Membership::join || !room.encrypted ||
        !room.canPost)
      continue;
    if (model_.contactBlocked(room)) return std::nullopt;
    if (parts.size() == 2) return room.withChannel(parts[1]);
    return room;
  }
  return std::nullopt;
}

QCoro::Task<> Outbox::resume() {
  // After the server ended the session the outbox waits, kept, for the new sign-in.
  if (resuming_ || links_.closed() || sessionEnded_) co_return;
  // Keeps a second run from starting while this one is suspended in an await. The outer catch
  // makes sure the flag is cleared after an exception too; otherwise no later run would start.
  resuming_ = true;
  QPointer<Outbox> self(this);
  const qint64 now = links_.now();
  // A copy, because sendPrepared changes the stored map while this loop still holds references
  // into it.
  const Json snapshot = state_.storedMap("outbox");
  QSet<QString> seen;
  bool sentText = false;
  try {
    for (const auto& e : snapshot) {
      const QString destination = textOf(e, "destination");
      // Only the first entry of each destination is considered, matching the order check in
      // sendPrepared. If that entry is not due, has been given up or has no usable room, the
      // chat's later texts wait behind it.
      if (seen.contains(destination)) continue;
      seen.insert(destination);
      auto room = destinationRoom(destination);
      auto txn = e.find("transaction");
      if (!room || txn == e.end() || !txn->is_string()) continue;
      if (!hasInteger(e, "retryAt") || e["retryAt"].get<qint64>() > now) continue;
      if (sendingTexts_.contains(jsonText(*txn))) continue;
      try {
        co_await sendPrepared(*room, jsonText(*txn));
      } catch (...) {
      }
      if (!self) co_return;
      links_.announce();
      // Set after a failed attempt as well, so uploads get their turn only in a run that tried no
      // text.
      sentText = true;
      break;
    }
    if (!sentText) {
      co_await resumeUploads(now);
      if (!self) co_return;
    }
  } catch (...) {
  }
  if (self) resuming_ = false;
}

namespace {

std::optional<AlbumRef> albumOf(const Json& entry) {
  auto it = entry.find("album");
  if (it == entry.end() || !it->is_object() || !hasText(*it, "id") || !hasInteger(*it, "index"))
    return std::nullopt;
  return AlbumRef{jsonText((*it)["id"]), (*it)["index"].get<qint64>()};
}

// A transaction id names one folder below "outbox-files"; an id that could
// name another folder is never used as one.
bool usableTransaction(const QString& txn) {
  // uploadFolder cleans the path it builds, so "." would name "outbox-files" itself and ".." the
  // data directory above it. Deleting such a folder would take other uploads or the whole
  // session's data with it.
  return !txn.isEmpty() && txn != QLatin1String(".") && txn != QLatin1String("..") &&
         !txn.contains(QLatin1Char('/')) && !txn.contains(QLatin1Char('\\')) &&
         !txn.contains(QChar(0));
}

// The execute bit on a folder is what lets its owner open the files inside it on Unix systems.
constexpr QFileDevice::Permissions kOwnerOnlyFolder =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

}  // namespace

// The result is absolute and cleaned because ownCopy compares it with another cleaned path as
// plain text. The id is not checked here.
QString Outbox::uploadFolder(const QString& transaction) const {
  return QDir::cleanPath(
      QDir(dataDirectory_).absoluteFilePath(QStringLiteral("outbox-files/") + transaction));
}

namespace {

// The stored path is the session's own copy: its folder is exactly
// "outbox-files/<txn>". Checked before the path is sent or deleted.
bool ownCopy(const QString& folder, const QString& transaction, const QString& path) {
  if (!usableTransaction(transaction) || path.isEmpty()) return false;
  // Cleaning resolves ".." before the comparison. For transaction t1, a path ending in
  // "outbox-files/t1/../t2/a.png" has t2 as its parent and is refused, as is a file in a subfolder
  // of t1.
  const QString parent = QDir::cleanPath(
      QFileInfo(QDir::cleanPath(QFileInfo(path).absoluteFilePath())).absolutePath());
  return parent == folder;
}

}  // namespace

// Copies the file first and stores the entry last, so a failed copy leaves no entry behind. The
// entry has no retryAt: the caller makes the first attempt with sendAttachment, and resumeUploads
// takes over only once failQueuedUpload has scheduled a retry.
QString Outbox::queueUpload(const Room& room, const QString& sourceFile, const QString& transaction,
                            std::optional<AlbumRef> album) {
  const Json& queue = state_.storedMap("uploadQueue");
  // Queuing the same transaction again returns the path of the existing copy and ignores the new
  // source file, so a repeated call makes no second copy.
  auto existing = queue.find(transaction.toStdString());
  if (existing != queue.end() && existing->is_object() && hasText(*existing, "path"))
    return textOf(*existing, "path");
  if (!usableTransaction(transaction))
    throw std::invalid_argument("unusable upload transaction id");
  const QString root = QDir(dataDirectory_).absoluteFilePath(QStringLiteral("outbox-files"));
  const QString folder = uploadFolder(transaction);
  if (!QDir().mkpath(folder)) throw std::runtime_error("the upload folder could not be made");
  // Only the user may read the copies.
  QFile::setPermissions(root, kOwnerOnlyFolder);
  QFile::setPermissions(folder, kOwnerOnlyFolder);
  const QString copy = folder + QLatin1Char('/') + QFileInfo(sourceFile).fileName();
  // QFile::copy refuses to overwrite, so a leftover from an earlier attempt that stored no entry
  // would otherwise make the copy fail.
  if (QFileInfo::exists(copy)) QFile::remove(copy);
  if (!QFile::copy(sourceFile, copy)) {
    // rmdir removes the folder only if it is empty, so other files in it are kept.
    QDir(folder).rmdir(folder);
    throw std::runtime_error("the file could not be copied for upload");
  }
  QFile::setPermissions(copy, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  Json entry = Json::object();
  entry["destination"] = room.draftId().toStdString();
  entry["path"] = copy.toStdString();
  if (album) {
    Json a = Json::object();
    a["id"] = album->id.toStdString();
    a["index"] = album->index;
    entry["album"] = a;
  }
  state_.storedMapForChange("uploadQueue")[transaction.toStdString()] = entry;
  state_.saveSoon();
  return copy;
}

// Replaces an earlier listener for the same upload. It stays registered after the upload ends,
// until removeUploadListener is called.
void Outbox::setUploadListener(const QString& transaction, std::function<void(double)> listener) {
  uploadListeners_.insert(transaction, std::move(listener));
}

// Sends one attachment and reports failure by throwing. It does not remove or reschedule the queue
// entry; the caller does that with removeQueuedUpload or failQueuedUpload, as resumeUploads shows.
QCoro::Task<> Outbox::sendAttachment(Room room, QString file, QString transaction,
                                     std::optional<AlbumRef> album,
                                     std::optional<AttachmentPreview> preview) {
  QPointer<Outbox> self(this);
  Json params = Json::object();
  params["room"] = room.id.toStdString();
  if (room.channel) params["channel"] = room.channel->toStdString();
  params["path"] = file.toStdString();
  params["txn"] = transaction.toStdString();
  const Json& queue = state_.storedMap("uploadQueue");
  auto entry = queue.find(transaction.toStdString());
  // The caption is read from the queue when the request is built, so one set with setUploadCaption
  // after queuing still goes along, also on a retry. A change made after this point does not reach
  // the running request.
  if (entry != queue.end() && entry->is_object() && hasText(*entry, "caption"))
    params["caption"] = (*entry)["caption"];
  if (album) {
    Json a = Json::object();
    a["id"] = album->id.toStdString();
    a["index"] = album->index;
    params["album"] = a;
  }
  if (preview) {
    Json p = Json::object();
    p["png"] = preview->png.toBase64().toStdString();
    if (preview->durationMs) p["durationMs"] = *preview->durationMs;
    params["preview"] = p;
  }
  RequestOptions options;
  options.timeout = WorkerTransport::kTransferLimit;
  // From here until the request ends the id marks the upload as running, which uploadInProgress,
  // uploadDeliveryStatus, cancelUpload and resumeUploads rely on.
  options.onId = [this, transaction](int id) { uploadRequests_.insert(transaction, id); };
  options.onProgress = [this, transaction](double fraction) {
    // Looked up at each report, so a listener may be added, replaced or removed during the
    // transfer. The second test skips an empty function, which would throw when called.
    auto listener = uploadListeners_.constFind(transaction);
    if (listener != uploadListeners_.constEnd() && listener.value()) listener.value()(fraction);
  };
  std::exception_ptr failure;
  try {
    co_await transport_.request(QStringLiteral("sendAttachment"), params, options);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) {
    if (failure) std::rethrow_exception(failure);
    co_return;
  }
  // Removed before the rethrow, so that a failed upload does not go on looking as if it were
  // running, which would keep resumeUploads from trying it again.
  uploadRequests_.remove(transaction);
  if (failure) std::rethrow_exception(failure);
}

// Takes the entry out of the queue first and deletes the file afterwards. If the program stops in
// between, the leftover folder has no entry and purgeUploadCopies removes it.
void Outbox::removeQueuedUpload(const QString& transaction, bool sent, bool publishChange) {
  const std::string key = transaction.toStdString();
  const Json& queue = state_.storedMap("uploadQueue");
  auto it = queue.find(key);
  if (it == queue.end()) return;
  // Copied because the path is still needed after the entry has been erased.
  const Json entry = *it;
  state_.storedMapForChange("uploadQueue").erase(key);
  // This set lives in memory only, so uploadCompleted knows nothing of uploads finished before a
  // restart.
  if (sent) completedUploads_.insert(transaction);
  state_.saveSoon();
  if (publishChange) links_.announce();
  if (!entry.is_object() || !hasText(entry, "path")) return;
  const QString path = textOf(entry, "path");
  const QString folder = uploadFolder(transaction);
  // A copy outside the session's own folder is never deleted.
  if (!ownCopy(folder, transaction, path)) return;
  if (QFileInfo::exists(path)) QFile::remove(path);
  QDir().rmdir(folder);
}

// Puts an upload on the same back-off as a text. If the entry was removed while the request ran,
// nothing is written, so a withdrawn upload does not come back.
void Outbox::failQueuedUpload(const QString& transaction, std::exception_ptr error) {
  const std::string key = transaction.toStdString();
  const Json& queue = state_.storedMap("uploadQueue");
  auto it = queue.find(key);
  if (it == queue.end() || !it->is_object()) return;
  Json entry = *it;
  retryDelivery(entry, error);
  state_.storedMapForChange("uploadQueue")[key] = entry;
}

// The transaction id is taken from the map key, since upload entries do not store it as a field.
// Entries without a path are left out.
QList<PendingUpload> Outbox::pendingUploads(const Room& room) const {
  QList<PendingUpload> out;
  const QString destination = room.draftId();
  const Json& queue = state_.storedMap("uploadQueue");
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    const Json& e = it.value();
    if (!e.is_object() || textOf(e, "destination") != destination || !hasText(e, "path")) continue;
    out.append(PendingUpload{albumOf(e), textOf(e, "path"), QString::fromStdString(it.key())});
  }
  return out;
}

// A running request takes precedence over the stored schedule. The last text covers everything
// else, including an upload that is not yet tried or has no retry scheduled.
QString Outbox::uploadDeliveryStatus(const QString& transaction) const {
  if (uploadRequests_.contains(transaction)) return QStringLiteral("Загрузка…");
  const Json& queue = state_.storedMap("uploadQueue");
  auto it = queue.find(transaction.toStdString());
  if (it != queue.end() && it->is_object() && hasInteger(*it, "retryAt"))
    return QStringLiteral("Ожидает повторной отправки");
  return QStringLiteral("В очереди");
}

// Acts on a running request only. The queue entry stays, and sendAttachment drops the request id
// once the request has ended.
void Outbox::cancelUpload(const QString& transaction) {
  auto it = uploadRequests_.constFind(transaction);
  if (it != uploadRequests_.constEnd()) transport_.cancelAttachmentRequest(it.value());
}

void Outbox::setUploadCaption(const QString& transaction, const QString& caption) {
  const std::string key = transaction.toStdString();
  // Checked first because operator[] on the map for change would create an entry for an unknown
  // id.
  if (!state_.storedMap("uploadQueue").contains(key)) return;
  Json& entry = state_.storedMapForChange("uploadQueue")[key];
  if (!entry.is_object()) return;
  entry["caption"] = caption.toStdString();
  state_.saveSoon();
}

// Takes the upload off the automatic schedule, so resumeUploads passes it over and the caller has
// to start the attempt. The attempts count is kept: after two failures, a third one waits 32 s.
void Outbox::retryUploadNow(const QString& transaction) {
  const std::string key = transaction.toStdString();
  const Json& queue = state_.storedMap("uploadQueue");
  auto it = queue.find(key);
  if (it == queue.end() || !it->is_object() || !it->contains("retryAt")) return;
  state_.storedMapForChange("uploadQueue")[key].erase("retryAt");
  state_.saveSoon();
}

// Run this only once the stored queue is available: with an empty queue, every folder below
// "outbox-files" counts as abandoned and is deleted with its contents. A folder is kept when its
// entry's path points directly into it.
void Outbox::purgeUploadCopies() {
  const QDir root(QDir(dataDirectory_).absoluteFilePath(QStringLiteral("outbox-files")));
  if (!root.exists()) return;
  const Json& queue = state_.storedMap("uploadQueue");
  for (const auto& name : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
    auto it = queue.find(name.toStdString());
    if (it != queue.end() && it->is_object() &&
        ownCopy(uploadFolder(name), name, textOf(*it, "path")))
      continue;
    QDir(root.absoluteFilePath(name)).removeRecursively();
  }
}

// One due upload per run, after no text was sent; true when the run ends.
QCoro::Task<bool> Outbox::resumeUploads(qint64 now) {
  QPointer<Outbox> self(this);
  const Json snapshot = state_.storedMap("uploadQueue");
  for (auto it = snapshot.begin(); it != snapshot.end(); ++it) {
    if (links_.closed()) co_return true;
    const QString txn = QString::fromStdString(it.key());
    const Json& e = it.value();
    // Unlike texts, uploads of one chat do not wait for each other: one that is not due or cannot
    // go is skipped, and the next is tried.
    if (!e.is_object() || !hasInteger(e, "retryAt") || e["retryAt"].get<qint64>() > now) continue;
    if (uploadRequests_.contains(txn) || !hasText(e, "destination") || !hasText(e, "path"))
      continue;
    auto room = destinationRoom(textOf(e, "destination"));
    if (!room) continue;
    const QString path = textOf(e, "path");
    // A stored path is sent only when it is the session's own copy.
    if (!ownCopy(uploadFolder(txn), txn, path) || !QFileInfo::exists(path)) {
      auto stored = state_.storedMap("uploadQueue").find(it.key());
      if (stored != state_.storedMap("uploadQueue").end() && stored->is_object()) {
        // A missing or foreign file will not be cured by waiting, so the retry is dropped. The
        // entry itself stays, and pendingUploads goes on listing it.
        state_.storedMapForChange("uploadQueue")[it.key()].erase("retryAt");
        state_.saveSoon();
      }
      continue;
    }
    std::exception_ptr failure;
    try {
      // No preview goes along on a retry, because the queue entry does not store one.
      co_await sendAttachment(*room, path, txn, albumOf(e), std::nullopt);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!self) co_return true;
    if (failure) {
      failQueuedUpload(txn, failure);
    } else {
      removeQueuedUpload(txn, true, true);
    }
    // The run ends after one attempt, whether it succeeded or failed; other due uploads wait for a
    // later run.
    co_return true;
  }
  co_return false;
}

}  // namespace kiv
