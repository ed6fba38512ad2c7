#pragma once

// Photos of servers, groups and their members: others' photos are checked
// by their header and decoded on a worker thread, and the user's own pick is
// cut to its centre square and stored as an 88 × 88 PNG.

#include <functional>
#include <optional>

#include <QByteArray>
#include <QDialog>
#include <QFileDialog>
#include <QImage>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>

#include "session/orvo_session.h"

class QLabel;
class QPushButton;

namespace kiv::servers {

// Others' photos: what a header may declare before the picture is refused.
inline constexpr qint64 kMaxReceivedPixels = 4096LL * 4096LL;
// The user's own pick.
inline constexpr qint64 kMaxPhotoFileBytes = 10'485'760;
inline constexpr qint64 kMaxPhotoPixels = 40'000'000;
inline constexpr int kPhotoSide = 88;

// The size a picture of `original` is decoded at: its shorter side 400.
QSize pickDecodeSize(QSize original);
// The 88 × 88 PNG of a picture file, or none when it is too large, has too
// many pixels or cannot be read. Blocks: run it off the interface thread.
std::optional<QByteArray> photoFromFile(const QString& path);
// The picture of received photo bytes, or a null image when the header is
// unreadable or declares more than kMaxReceivedPixels. Blocks.
QImage decodeReceivedPhoto(const QByteArray& bytes);

// Decoded received photos, shared by every view; decoding runs on the
// thread pool and each waiting view is told once it is done.
class ReceivedPhotos : public QObject {
  Q_OBJECT
 public:
  static ReceivedPhotos& instance();
  // The decoded picture when ready (null for a refused one); none while it decodes.
  std::optional<QImage> find(const QByteArray& bytes) const;
  // Starts decoding unless done or running; `ready` runs on the interface
  // thread when the picture is ready, while `receiver` lives.
  void request(const QByteArray& bytes, QObject* receiver, std::function<void()> ready);

 signals:
  void decoded(QByteArray key);

 private:
  QHash<QByteArray, QImage> done_;
  QSet<QByteArray> running_;
};

// A round avatar of a name and received photo bytes: the letter until the
// photo is decoded, and instead of a photo that fails the checks.
class CommunityAvatar : public QWidget {
  Q_OBJECT
 public:
  CommunityAvatar(QString name, std::optional<QByteArray> photo, double radius,
                  QWidget* parent = nullptr);
  void setPhoto(std::optional<QByteArray> photo);
  bool hasPhoto() const { return !pixmap_.isNull(); }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void take();
  QString name_;
  std::optional<QByteArray> photo_;
  QPixmap pixmap_;
  double radius_;
};

// The photo dialog of a server or group: starts from the room's photo; its
// result, once saved, is the new PNG or none to remove the photo.
class CommunityAvatarDialog : public QDialog {
  Q_OBJECT
 public:
  explicit CommunityAvatarDialog(const Room& room, QWidget* parent = nullptr);

  QCoro::Task<> pick();
  void removePhoto();
  const std::optional<QByteArray>& image() const { return image_; }
  bool changed() const { return changed_; }
  bool busy() const { return busy_; }
  QString errorText() const { return error_.value_or(QString()); }
  // The open file dialog of a pick, while one is shown.
  QFileDialog* fileDialog() const { return files_; }

 private:
  void refresh();
  std::optional<QByteArray> image_;
  bool changed_ = false;
  bool busy_ = false;
  std::optional<QString> error_;
  CommunityAvatar* preview_ = nullptr;
  QLabel* errorLabel_ = nullptr;
  QPushButton* pick_ = nullptr;
  QPushButton* remove_ = nullptr;
  QPushButton* save_ = nullptr;
  QPointer<QFileDialog> files_;
};

// Checks the right, shows the dialog and stores the result. Throws the
// failure; a user without the right gets a UserMessageError.
QCoro::Task<> showCommunityAvatar(QWidget* context, OrvoSession* session, Room room);

}  // namespace kiv::servers
