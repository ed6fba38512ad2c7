#pragma once

// The media viewer's player: opens a network address (the loopback media
// server's), plays, pauses, seeks, sets volume and speed, and reports its
// value on every change. The desktop build plays through Qt Multimedia and
// hands video frames to a sink the viewer paints.

#include <functional>
#include <memory>

#include <QImage>
#include <QObject>
#include <QSize>
#include <QUrl>

#include <qcoro/qcorotask.h>

namespace kiv {

struct PlayerValue {
  bool initialized = false;
  bool playing = false;
  bool completed = false;
  qint64 positionMs = 0;
  qint64 durationMs = 0;
  double volume = 1;
  double speed = 1;
  QSize videoSize;
};

class MediaPlayer : public QObject {
  Q_OBJECT

 public:
  using Factory = std::function<std::unique_ptr<MediaPlayer>(const QUrl&)>;
  // The player for an address; tests put their own factory in place.
  static std::unique_ptr<MediaPlayer> create(const QUrl& url);
  static void setFactory(Factory factory);

  ~MediaPlayer() override = default;

  const PlayerValue& value() const { return value_; }
  // Afterwards either initialised, with a duration, or not.
  virtual QCoro::Task<> initialize() = 0;
  // Each fails when the player is not initialised.
  virtual QCoro::Task<> play() = 0;
  virtual QCoro::Task<> pause() = 0;
  virtual QCoro::Task<> seekTo(qint64 ms) = 0;
  virtual QCoro::Task<> setVolume(double volume) = 0;
  virtual QCoro::Task<> setSpeed(double speed) = 0;
  virtual QCoro::Task<> dispose() = 0;
  // The newest video frame, or a null image.
  virtual QImage frame() const { return {}; }

 signals:
  void changed();
  // The file cannot be played.
  void failed();

 protected:
  void update(const PlayerValue& value);
  void requireInitialized() const;
  PlayerValue value_;
};

}  // namespace kiv
