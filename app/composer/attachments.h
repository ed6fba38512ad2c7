#pragma once

// The attachment queue of one chat view: the strip above the composer where
// files wait in sending order with one batch caption and the album choice,
// and the batch that moves them one at a time into the session's upload
// queue and uploads them with progress and cancel.

#include <memory>
#include <optional>

#include <QHash>
#include <QList>
#include <QObject>
#include <QPixmap>
#include <QSet>
#include <QString>

#ifdef Q_MOC_RUN
namespace QCoro {
template <typename T>
class Task;
}
#else
#include <qcoro/qcorotask.h>
#endif

#include "kiv/embedding/value.h"
#include "session/outbox.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace kiv {

class OrvoChatState;

class AttachmentQueue : public QObject {
  Q_OBJECT
 public:
  static constexpr int kMaxFiles = 20;
  static constexpr qint64 kMaxFileSize = 10'485'760;
  static constexpr int kMaxCaption = 1000;

  AttachmentQueue(OrvoChatState* chat, QWidget* strip);
  ~AttachmentQueue() override;

  void attach();
  void detach();
  void refresh();

  // Adds the acceptable local files, in order, to the strip.
  void queueFiles(const QStringList& paths);
  QCoro::Task<> pickAttachment();
  // The image half of the composer's Ctrl+V.
  QCoro::Task<> pasteImage();
  // Opens the markup on a queued photo; the result replaces it in place.
  QCoro::Task<> markAttachment(QString transaction);
  // The host's "drop" on "kiv/attachments", for the view that holds the drop.
  void handleDrop(const std::string& method, const embedding::Value& argument);
  static void installDropHandler();
  QCoro::Task<> sendAttachments(std::optional<QString> transaction = std::nullopt);
  void remove(const QString& transaction);
  void move(const QString& transaction, int step);
  void cancelBatch();
  // Entries dropped by the session after their upload elsewhere.
  void dropCompleted();

  const QList<PendingUpload>& queue() const { return queue_; }
  QList<int> albumCandidates() const;
  bool albumToggle() const { return album_; }
  void setAlbumToggle(bool on) { album_ = on; }
  QLineEdit* caption() const { return caption_; }
  std::optional<QString> current() const { return current_; }
  std::optional<double> currentProgress() const { return progress_; }
  bool batchRunning() const { return batch_.has_value(); }
  bool failed(const QString& transaction) const { return failed_.contains(transaction); }
  // The strip's picture of a video row: none while it is being made; a null
  // pixmap when the host could not make one.
  std::optional<QPixmap> videoPicture(const QString& transaction) const;

 private:
  QCoro::Task<> runBatch(std::optional<QString> transaction);
  QCoro::Task<> pickFiles();
  QCoro::Task<> dropFiles(bool tooMany, QStringList files);
  void rebuild();
  void forgetTemporary(const QString& file);
  struct StripPicture {
    bool ready = false;
    QPixmap picture;  // 36 by 36; null when none could be made
  };
  QPixmap rowPicture(const PendingUpload& upload);
  QCoro::Task<> makeVideoPicture(QString file, std::shared_ptr<StripPicture> slot);

  OrvoChatState* chat_;
  QWidget* strip_;
  QLineEdit* caption_ = nullptr;
  QWidget* progressRow_ = nullptr;
  QProgressBar* progressBar_ = nullptr;
  QLabel* percent_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QVBoxLayout* rows_ = nullptr;
  QPushButton* albumChip_ = nullptr;
  QPushButton* sendAll_ = nullptr;
  QString shown_;

  QList<PendingUpload> queue_;
  bool album_ = true;
  std::optional<std::pair<int, int>> batch_;
  std::optional<QString> current_;
  std::optional<double> progress_;
  bool cancelled_ = false;
  QSet<QString> removalRequested_;
  QSet<QString> failed_;
  // Our own temporary files among the queued ones.
  QSet<QString> temporary_;
  // Video rows' pictures by transaction, each made once.
  QHash<QString, std::shared_ptr<StripPicture>> videoPictures_;
};

}  // namespace kiv
