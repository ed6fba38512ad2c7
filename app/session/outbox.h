#pragma once

// The outbox: drafts, the persisted queue of texts that a text leaves only
// when the worker answered "send" with the new event's id, and the queue of
// uploads whose file copies live in the session's own folder. Texts of one
// chat leave in the order they were queued; transient failures are retried
// with back-off after sync passes.

#include <exception>
#include <functional>
#include <optional>

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include "session/chat_state.h"
#include "session/json.h"
#include "session/models.h"
#include "session/session_model.h"
#include "session/worker_transport.h"

namespace kiv {

// What the composer sees of one queued upload.
struct PendingUpload {
  std::optional<AlbumRef> album;
  QString file;
  QString transaction;
};

// The composer's preview of an attachment; only the PNG and the duration
// travel to the worker.
struct AttachmentPreview {
  std::optional<qint64> durationMs;
  int height = 0;
  QByteArray png;
  int width = 0;
};

// What the chat view sees of one queued text.
struct PendingText {
  bool failed = false;
  bool retry = false;
  bool sending = false;
  QString text;
  QString transaction;
};

class Outbox : public QObject {
 public:
  // After the server ended the session nothing is sent until the next sign-in.
  void setSessionEnded(bool ended) { sessionEnded_ = ended; }
  struct Links {
    std::function<bool()> closed;
    std::function<void()> announce;
    std::function<qint64()> now;
  };

  Outbox(QString dataDirectory, WorkerTransport& transport, ChatState& state,
         const SessionModel& model, Links links, QObject* parent = nullptr);

  // Drafts.
  QString draft(const Room& room) const;
  void setDraft(const Room& room, const QString& text);

  // Texts.
  QString prepareText(const Room& room, const QString& text, std::optional<QString> editOf,
                      std::optional<QString> replyTo, bool independentDraft);
  QCoro::Task<std::optional<QString>> sendPrepared(Room room, QString transaction);
  void completeText(const Room& room, const QString& transaction);
  bool cancelPendingText(const Room& room, const QString& transaction);
  QList<PendingText> pendingDeliveries(const Room& room) const;
  std::optional<PendingText> pendingDelivery(const Room& room) const;
  bool hasPendingText(const Room& room) const;
  std::optional<QString> pendingReply(const Room& room) const;
  bool retryPending(const Room& room) const;
  QCoro::Task<QString> send(Room room, QString body, QString transaction,
                            std::optional<QString> replyTo);
  QCoro::Task<QString> edit(Room room, QString eventId, QString body, QString transaction);
  QCoro::Task<QString> sendKlipy(Room room, QString body, QString transaction, Json gif,
                                 std::optional<QString> replyTo);
  // Schedules the next attempt of a queued text or upload entry.
  void retryDelivery(Json& entry, std::exception_ptr error);
  // One due text, or else one due upload, per run.
  QCoro::Task<> resume();

  // Uploads.
  QString queueUpload(const Room& room, const QString& sourceFile, const QString& transaction,
                      std::optional<AlbumRef> album);
  QCoro::Task<> sendAttachment(Room room, QString file, QString transaction,
                               std::optional<AlbumRef> album,
                               std::optional<AttachmentPreview> preview);
  void removeQueuedUpload(const QString& transaction, bool sent, bool publishChange);
  void failQueuedUpload(const QString& transaction, std::exception_ptr error);
  QList<PendingUpload> pendingUploads(const Room& room) const;
  QString uploadDeliveryStatus(const QString& transaction) const;
  bool uploadInProgress(const QString& transaction) const {
    return uploadRequests_.contains(transaction);
  }
  bool uploadCompleted(const QString& transaction) const {
    return completedUploads_.contains(transaction);
  }
  void cancelUpload(const QString& transaction);
  void setUploadListener(const QString& transaction, std::function<void(double)> listener);
  void removeUploadListener(const QString& transaction) { uploadListeners_.remove(transaction); }
  // The folder of an upload's copy: "<data directory>/outbox-files/<txn>".
  QString uploadFolder(const QString& transaction) const;
  // Removes copies whose upload is no longer queued.
  void purgeUploadCopies();

 private:
  bool sessionEnded_ = false;
  std::optional<Room> destinationRoom(const QString& draftId) const;
  QCoro::Task<bool> resumeUploads(qint64 now);

  QString dataDirectory_;
  WorkerTransport& transport_;
  ChatState& state_;
  const SessionModel& model_;
  Links links_;
  QSet<QString> sendingTexts_;
  bool resuming_ = false;
  QHash<QString, int> uploadRequests_;
  QHash<QString, std::function<void(double)>> uploadListeners_;
  QSet<QString> completedUploads_;
};

}  // namespace kiv
