// Uploads and downloads: attachments leave through a persisted queue of
// copies in the session's own folder, so a failed upload can be retried,
// also after a restart.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include "session/orvo_session.h"

namespace kiv {

namespace {

QString textOf(const Json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? jsonText(*it) : QString();
}

bool isText(const Json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string();
}

bool hasInteger(const Json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_number_integer();
}

std::optional<AlbumRef> albumOf(const Json& entry) {
  auto it = entry.find("album");
  if (it == entry.end() || !it->is_object() || !isText(*it, "id") || !hasInteger(*it, "index"))
    return std::nullopt;
  return AlbumRef{jsonText((*it)["id"]), (*it)["index"].get<qint64>()};
}

// A transaction id names one folder below "outbox-files"; an id that could
// name another folder is never used as one.
bool usableTransaction(const QString& txn) {
  return !txn.isEmpty() && txn != QLatin1String(".") && txn != QLatin1String("..") &&
         !txn.contains(QLatin1Char('/')) && !txn.contains(QLatin1Char('\\')) &&
         !txn.contains(QChar(0));
}

constexpr QFileDevice::Permissions kOwnerOnlyFolder =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

}  // namespace

QString OrvoSession::uploadFolder(const QString& transaction) const {
  return QDir::cleanPath(
      QDir(dataDirectory_).absoluteFilePath(QStringLiteral("outbox-files/") + transaction));
}

namespace {

// The stored path is the session's own copy: its folder is exactly
// "outbox-files/<txn>". Checked before the path is sent or deleted.
bool ownCopy(const QString& folder, const QString& transaction, const QString& path) {
  if (!usableTransaction(transaction) || path.isEmpty()) return false;
  const QString parent = QDir::cleanPath(
      QFileInfo(QDir::cleanPath(QFileInfo(path).absoluteFilePath())).absolutePath());
  return parent == folder;
}

}  // namespace

QString OrvoSession::queueUpload(const Room& room, const QString& sourceFile,
                                 const QString& transaction, std::optional<AlbumRef> album) {
  const Json& queue = storedMap("uploadQueue");
  auto existing = queue.find(transaction.toStdString());
  if (existing != queue.end() && existing->is_object() && isText(*existing, "path"))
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
  if (QFileInfo::exists(copy)) QFile::remove(copy);
  if (!QFile::copy(sourceFile, copy)) {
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
  storedMapForChange("uploadQueue")[transaction.toStdString()] = entry;
  saveSoon();
  return copy;
}

void OrvoSession::setUploadListener(const QString& transaction,
                                    std::function<void(double)> listener) {
  uploadListeners_.insert(transaction, std::move(listener));
}

QCoro::Task<> OrvoSession::sendAttachment(Room room, QString file, QString transaction,
                                          std::optional<AlbumRef> album,
                                          std::optional<AttachmentPreview> preview) {
  QPointer<OrvoSession> self(this);
  Json params = Json::object();
  params["room"] = room.id.toStdString();
  if (room.channel) params["channel"] = room.channel->toStdString();
  params["path"] = file.toStdString();
  params["txn"] = transaction.toStdString();
  const Json& queue = storedMap("uploadQueue");
  auto entry = queue.find(transaction.toStdString());
  if (entry != queue.end() && entry->is_object() && isText(*entry, "caption"))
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
  options.timeout = kTransferLimit;
  options.onId = [this, transaction](int id) { uploadRequests_.insert(transaction, id); };
  options.onProgress = [this, transaction](double fraction) {
    auto listener = uploadListeners_.constFind(transaction);
    if (listener != uploadListeners_.constEnd() && listener.value()) listener.value()(fraction);
  };
  std::exception_ptr failure;
  try {
    co_await request(QStringLiteral("sendAttachment"), params, options);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) {
    if (failure) std::rethrow_exception(failure);
    co_return;
  }
  uploadRequests_.remove(transaction);
  if (failure) std::rethrow_exception(failure);
}

void OrvoSession::removeQueuedUpload(const QString& transaction, bool sent, bool publishChange) {
  const std::string key = transaction.toStdString();
  const Json& queue = storedMap("uploadQueue");
  auto it = queue.find(key);
  if (it == queue.end()) return;
  const Json entry = *it;
  storedMapForChange("uploadQueue").erase(key);
  if (sent) completedUploads_.insert(transaction);
  saveSoon();
  if (publishChange) announce();
  if (!entry.is_object() || !isText(entry, "path")) return;
  const QString path = textOf(entry, "path");
  const QString folder = uploadFolder(transaction);
  // A copy outside the session's own folder is never deleted.
  if (!ownCopy(folder, transaction, path)) return;
  if (QFileInfo::exists(path)) QFile::remove(path);
  QDir().rmdir(folder);
}

void OrvoSession::failQueuedUpload(const QString& transaction, std::exception_ptr error) {
  const std::string key = transaction.toStdString();
  const Json& queue = storedMap("uploadQueue");
  auto it = queue.find(key);
  if (it == queue.end() || !it->is_object()) return;
  Json entry = *it;
  retryDelivery(entry, error);
  storedMapForChange("uploadQueue")[key] = entry;
}

QList<PendingUpload> OrvoSession::pendingUploads(const Room& room) const {
  QList<PendingUpload> out;
  const QString destination = room.draftId();
  const Json& queue = storedMap("uploadQueue");
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    const Json& e = it.value();
    if (!e.is_object() || textOf(e, "destination") != destination || !isText(e, "path")) continue;
    out.append(PendingUpload{albumOf(e), textOf(e, "path"), QString::fromStdString(it.key())});
  }
  return out;
}

QString OrvoSession::uploadDeliveryStatus(const QString& transaction) const {
  if (uploadRequests_.contains(transaction)) return QStringLiteral("Загрузка…");
  const Json& queue = storedMap("uploadQueue");
  auto it = queue.find(transaction.toStdString());
  if (it != queue.end() && it->is_object() && hasInteger(*it, "retryAt"))
    return QStringLiteral("Ожидает повторной отправки");
  return QStringLiteral("В очереди");
}

void OrvoSession::cancelUpload(const QString& transaction) {
  auto it = uploadRequests_.constFind(transaction);
  if (it != uploadRequests_.constEnd()) cancelAttachmentRequest(it.value());
}

void OrvoSession::purgeUploadCopies() {
  const QDir root(QDir(dataDirectory_).absoluteFilePath(QStringLiteral("outbox-files")));
  if (!root.exists()) return;
  const Json& queue = storedMap("uploadQueue");
  for (const auto& name : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
    auto it = queue.find(name.toStdString());
    if (it != queue.end() && it->is_object() &&
        ownCopy(uploadFolder(name), name, textOf(*it, "path")))
      continue;
    QDir(root.absoluteFilePath(name)).removeRecursively();
  }
}

// One due upload per run, after no text was sent; true when the run ends.
QCoro::Task<bool> OrvoSession::resumeUploads(qint64 now) {
  QPointer<OrvoSession> self(this);
  const Json snapshot = storedMap("uploadQueue");
  for (auto it = snapshot.begin(); it != snapshot.end(); ++it) {
    if (closed_) co_return true;
    const QString txn = QString::fromStdString(it.key());
    const Json& e = it.value();
    if (!e.is_object() || !hasInteger(e, "retryAt") || e["retryAt"].get<qint64>() > now) continue;
    if (uploadRequests_.contains(txn) || !isText(e, "destination") || !isText(e, "path")) continue;
    auto room = outboxDestination(textOf(e, "destination"));
    if (!room) continue;
    const QString path = textOf(e, "path");
    // A stored path is sent only when it is the session's own copy.
    if (!ownCopy(uploadFolder(txn), txn, path) || !QFileInfo::exists(path)) {
      auto stored = storedMap("uploadQueue").find(it.key());
      if (stored != storedMap("uploadQueue").end() && stored->is_object()) {
        storedMapForChange("uploadQueue")[it.key()].erase("retryAt");
        saveSoon();
      }
      continue;
    }
    std::exception_ptr failure;
    try {
      co_await sendAttachment(*room, path, txn, albumOf(e));
    } catch (...) {
      failure = std::current_exception();
    }
    if (!self) co_return true;
    if (failure) {
      failQueuedUpload(txn, failure);
    } else {
      removeQueuedUpload(txn, true);
    }
    co_return true;
  }
  co_return false;
}

QCoro::Task<QByteArray> OrvoSession::downloadAttachment(Room room, QString eventId) {
  QByteArray bytes = co_await downloadQueuedAttachment(room, eventId, nullptr);
  co_return bytes;
}

QCoro::Task<QByteArray> OrvoSession::downloadQueuedAttachment(
    Room room, QString eventId, std::function<void(int)> onRequestId) {
  Json params = Json::object();
  params["room"] = room.id.toStdString();
  params["event"] = eventId.toStdString();
  RequestOptions options;
  options.timeout = kTransferLimit;
  options.onId = std::move(onRequestId);
  Json answer = co_await request(QStringLiteral("downloadAttachment"), params, options);
  if (!answer.is_string()) throw AnswerShapeError("download answer is not base64 text");
  co_return QByteArray::fromBase64(QByteArray::fromStdString(answer.get<std::string>()));
}

QCoro::Task<std::optional<QByteArray>> OrvoSession::downloadPreview(Room room, QString eventId) {
  Json params = Json::object();
  params["room"] = room.id.toStdString();
  params["event"] = eventId.toStdString();
  params["preview"] = true;
  RequestOptions options;
  options.timeout = kTransferLimit;
  Json answer = co_await request(QStringLiteral("downloadAttachment"), params, options);
  if (!answer.is_string()) co_return std::nullopt;
  co_return QByteArray::fromBase64(QByteArray::fromStdString(answer.get<std::string>()));
}

}  // namespace kiv
