#pragma once

// The full-window viewer of a conversation's images, videos and audio: one
// item of the list at a time, images with pan and zoom, audio and video
// played from memory through the loopback media server with transport
// controls; it saves the shown file and can close with the message to go
// to in the conversation.

#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QDialog>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include "media/gif_player.h"
#include "media/local_media_server.h"
#include "media/media_player.h"
#include "session/models.h"

class QLabel;
class QSlider;
class QStackedWidget;
class QToolButton;
class QPushButton;
class QHBoxLayout;

namespace kiv {

struct MediaViewerConfig {
  QList<ChatMessage> album;
  int index = 0;
  std::function<QCoro::Task<QByteArray>(ChatMessage)> load;
  std::function<QCoro::Task<>(QString, QByteArray)> save;
  std::function<QString(QString)> name;
  // Without save: why nothing can be saved, told on the disabled button and
  // when Ctrl+S is pressed.
  QString saveRefusal;
};

// Pan and zoom over one picture (a GIF animates).
class ZoomImageView : public QWidget {
  Q_OBJECT
 public:
  explicit ZoomImageView(QWidget* parent = nullptr);
  void setImage(QImage image);
  // Shows the animation's frames as they come; it stays the caller's.
  void setAnimation(GifAnimation* animation);
  GifAnimation* animation() const { return gif_; }
  void reset();
  double zoom() const { return zoom_; }
  QPointF pan() const { return pan_; }
  void zoomBy(double factor, const QPointF& at);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  QRectF fitted() const;
  QImage image_;
  QPointer<GifAnimation> gif_;
  double zoom_ = 1;
  QPointF pan_;
  QPointF grab_;
};

class MediaViewer : public QDialog {
  Q_OBJECT

 public:
  enum class AudioEnd { next, repeat, stop };
  static constexpr qint64 kMaxPixels = 40'000'000;

  MediaViewer(MediaViewerConfig config, QWidget* parent);
  ~MediaViewer() override;

  // Shows the viewer over the parent's window and waits until it closes.
  static QCoro::Task<std::optional<ChatMessage>> show(MediaViewerConfig config, QWidget* parent);
  // The message chosen with "Перейти к сообщению", once closed.
  const std::optional<ChatMessage>& result() const { return result_; }

  QCoro::Task<> load(int index, bool autoplay = false);
  QCoro::Task<> step(int delta);
  QCoro::Task<> skip(int seconds);
  QCoro::Task<> seek(double ms);
  QCoro::Task<> changeVolume(double value);
  QCoro::Task<> changeSpeed(double value);
  QCoro::Task<> togglePlayback();
  QCoro::Task<> save();
  QCoro::Task<> releaseVideo();
  void setAudioEnd(AudioEnd end);
  static QString time(qint64 ms);
  static QString speedText(double speed);

  // State; tests read it.
  int index() const { return index_; }
  const QList<ChatMessage>& album() const { return config_.album; }
  bool loading() const { return loading_; }
  bool saving() const { return saving_; }
  bool imageReady() const { return imageReady_; }
  const std::optional<QByteArray>& bytes() const { return bytes_; }
  const std::optional<QString>& message() const { return message_; }
  MediaPlayer* player() const { return player_.get(); }
  media::LocalMediaServer* server() const { return server_.get(); }
  double volume() const { return volume_; }
  double audibleVolume() const { return audibleVolume_; }
  double speed() const { return speed_; }
  AudioEnd audioEnd() const { return audioEnd_; }
  ZoomImageView* imageView() const { return image_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void done(int result) override;

 private:
  const ChatMessage& shown() const { return config_.album[index_]; }
  bool stale(int generation) const { return closed_ || generation != generation_; }
  bool current(MediaPlayer* p) const { return !closed_ && p && player_.get() == p; }
  void audioCompleted(MediaPlayer* p);
  void rebuild();
  void rebuildControls();
  void buildControls();
  void goToMessage();

  MediaViewerConfig config_;
  int index_ = 0;
  int generation_ = 0;
  std::optional<QByteArray> bytes_;
  bool imageReady_ = false;
  bool loading_ = true;
  bool saving_ = false;
  std::optional<double> dragMs_;
  std::optional<QString> message_;
  AudioEnd audioEnd_ = AudioEnd::next;
  double volume_ = 1;
  double audibleVolume_ = 1;
  double speed_ = 1;
  std::unique_ptr<media::LocalMediaServer> server_;
  std::shared_ptr<MediaPlayer> player_;
  bool playerShown_ = false;
  bool closed_ = false;
  std::optional<ChatMessage> result_;

  QLabel* title_ = nullptr;
  QToolButton* goTo_ = nullptr;
  QToolButton* saveButton_ = nullptr;
  QToolButton* previous_ = nullptr;
  QToolButton* nextButton_ = nullptr;
  QStackedWidget* centre_ = nullptr;
  QWidget* spinner_ = nullptr;
  QLabel* equalizer_ = nullptr;
  QWidget* video_ = nullptr;
  ZoomImageView* image_ = nullptr;
  QPushButton* retry_ = nullptr;
  QLabel* messageLabel_ = nullptr;
  QWidget* controls_ = nullptr;
  QToolButton* audioEndButton_ = nullptr;
  QToolButton* playButton_ = nullptr;
  QToolButton* back10_ = nullptr;
  QSlider* position_ = nullptr;
  QLabel* timeLabel_ = nullptr;
  QToolButton* forward10_ = nullptr;
  QToolButton* speedButton_ = nullptr;
  QToolButton* muteButton_ = nullptr;
  QSlider* volumeSlider_ = nullptr;
  QLabel* counter_ = nullptr;
  GifAnimation* gif_ = nullptr;
};

}  // namespace kiv
