/*
 * Plays one address through Qt Multimedia and publishes its state as a single PlayerValue. State
 * signals from the back end and the control methods both lead to sync(), which reads the whole
 * state afresh and hands it to update(); that stores it and emits changed(). The controls throw
 * until initialize() has found the media loaded, and again after dispose(). create() returns this
 * player unless a factory has been set.
 */
#include "media/media_player.h"

#include <chrono>
#include <stdexcept>

#include <QAudioOutput>
#include <QMediaMetaData>
#include <QMediaPlayer>
#include <QPointer>
#include <QTimer>
#include <QVideoFrame>
#include <QVideoSink>

#include <qcoro/qcorosignal.h>

namespace kiv {

namespace {

// Empty until setFactory() fills it. Setting an empty factory brings the Qt player back, as
// create() tests it before the call.
MediaPlayer::Factory& factoryOverride() {
  static MediaPlayer::Factory factory;
  return factory;
}

class QtMediaPlayer : public MediaPlayer {
 public:
  explicit QtMediaPlayer(const QUrl& url) {
    player_ = new QMediaPlayer(this);
    audio_ = new QAudioOutput(this);
    sink_ = new QVideoSink(this);
    player_->setAudioOutput(audio_);
    player_->setVideoOutput(sink_);
    connect(sink_, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame& frame) {
      frame_ = frame;
      // A frame of the size already published leaves the value as it is and only asks for a
      // repaint; a new size goes through sync() to update videoSize.
      if (frame.isValid() && frame.size() != value_.videoSize)
        sync();
      else
        emit changed();
    });
    connect(player_, &QMediaPlayer::playbackStateChanged, this, [this] { sync(); });
    connect(player_, &QMediaPlayer::positionChanged, this, [this] { sync(); });
    connect(player_, &QMediaPlayer::durationChanged, this, [this] { sync(); });
    connect(player_, &QMediaPlayer::playbackRateChanged, this, [this] { sync(); });
    connect(audio_, &QAudioOutput::volumeChanged, this, [this] { sync(); });
    connect(player_, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus s) {
      // Remembered here until play() or seekTo() clears it.
      if (s == QMediaPlayer::EndOfMedia) completed_ = true;
      // The same bad file may also raise errorOccurred, so failed() can come more than once for
      // one address.
      if (s == QMediaPlayer::InvalidMedia) emit failed();
      sync();
    });
    connect(player_, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error e) {
      if (e != QMediaPlayer::NoError) emit failed();
    });
    player_->setSource(url);
  }

  QCoro::Task<> initialize() override {
    // The player may be destroyed during a wait, so each round tests self before settled() touches
    // a member.
    QPointer<QtMediaPlayer> self(this);
    const auto settled = [this] {
      const auto s = player_->mediaStatus();
      return s == QMediaPlayer::LoadedMedia || s == QMediaPlayer::BufferedMedia ||
             s == QMediaPlayer::BufferingMedia || s == QMediaPlayer::InvalidMedia ||
             player_->error() != QMediaPlayer::NoError;
    };
    QTimer limit;
    limit.setSingleShot(true);
    limit.start(std::chrono::seconds(20));
    while (self && !settled() && limit.isActive()) {
      QTimer tick;
      tick.setSingleShot(true);
      tick.start(std::chrono::milliseconds(50));
      co_await qCoro(&tick, &QTimer::timeout);
    }
    if (!self) co_return;
    // settled() is asked again because the loop also ends on the time limit: media still loading
    // after 20 seconds counts as not initialised. Nothing is thrown; the caller reads
    // value().initialized.
    initialized_ = player_->mediaStatus() != QMediaPlayer::InvalidMedia &&
                   player_->error() == QMediaPlayer::NoError && settled();
    // requireInitialized() tests the published value, not initialized_, so the controls stay shut
    // until this call.
    sync();
  }

  QCoro::Task<> play() override {
    requireInitialized();
    // After the end, playing starts over from the beginning; the flag must be read before it is
    // cleared.
    if (completed_) player_->setPosition(0);
    completed_ = false;
    player_->play();
    sync();
    co_return;
  }
  QCoro::Task<> pause() override {
    requireInitialized();
    player_->pause();
    sync();
    co_return;
  }
  QCoro::Task<> seekTo(qint64 ms) override {
    requireInitialized();
    completed_ = false;
    player_->setPosition(ms);
    sync();
    co_return;
  }
  QCoro::Task<> setVolume(double volume) override {
    requireInitialized();
    audio_->setVolume(float(volume));
    sync();
    co_return;
  }
  QCoro::Task<> setSpeed(double speed) override {
    requireInitialized();
    player_->setPlaybackRate(speed);
    sync();
    co_return;
  }
  QCoro::Task<> dispose() override {
    // Cleared first, so that values published while stopping already say not initialised.
    initialized_ = false;
    player_->stop();
    player_->setSource(QUrl());
    sync();
    co_return;
  }
  QImage frame() const override { return frame_.isValid() ? frame_.toImage() : QImage(); }

 private:
  void sync() {
    PlayerValue v;
    v.initialized = initialized_;
    v.playing = player_->playbackState() == QMediaPlayer::PlayingState;
    v.completed = completed_;
    v.positionMs = player_->position();
    v.durationMs = player_->duration();
    v.volume = audio_->volume();
    v.speed = player_->playbackRate();
    QSize size = frame_.isValid() ? frame_.size() : QSize();
    // Until a frame arrives the size comes from the metadata; without a resolution there,
    // videoSize stays invalid.
    if (!size.isValid()) size = player_->metaData().value(QMediaMetaData::Resolution).toSize();
    v.videoSize = size;
    update(v);
  }

  QMediaPlayer* player_ = nullptr;
  QAudioOutput* audio_ = nullptr;
  QVideoSink* sink_ = nullptr;
  QVideoFrame frame_;
  bool initialized_ = false;
  bool completed_ = false;
};

}  // namespace

std::unique_ptr<MediaPlayer> MediaPlayer::create(const QUrl& url) {
  if (const auto& f = factoryOverride()) return f(url);
  // Qt 6.4's GStreamer player crashes where parts of GStreamer are missing;
  // the FFmpeg one plays what the host's previews decode. Chosen before the
  // first player loads the media back end, unless the user chose.
  if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND")) qputenv("QT_MEDIA_BACKEND", "ffmpeg");
  return std::make_unique<QtMediaPlayer>(url);
}

void MediaPlayer::setFactory(Factory factory) { factoryOverride() = std::move(factory); }

void MediaPlayer::update(const PlayerValue& value) {
  // Stored before the signal, since listeners read value() in their slots.
  value_ = value;
  emit changed();
}

void MediaPlayer::requireInitialized() const {
  if (!value_.initialized) throw std::logic_error("the player is not initialised");
}

}  // namespace kiv
