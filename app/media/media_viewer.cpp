/*
 * Shows the attachments of an album one at a time in a modal dialog: pictures and GIFs in a
 * zoomable view, audio and video through a MediaPlayer fed by a loopback server. load() drops the
 * previous item, fetches the bytes and prepares the view or the player, while rebuild() and
 * rebuildControls() set the widgets from the members. The slow work runs in coroutines, so code
 * after a wait checks that the viewer still exists before touching it, and mostly also that its
 * item or player is still the current one. done() ends playback, and show() hands back the message
 * chosen, if there is one.
 */
#include "media/media_viewer.h"

#include <algorithm>
#include <cmath>

#include <QBuffer>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QMovie>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>

#include "media/chat_media.h"
#include "ui/icons.h"
#include "ui/text_runs.h"
#include "ui/theme.h"

namespace kiv {

namespace {

// Widest still picture kept for display, in pixels; wider ones are scaled down while they are
// read.
constexpr int kDecodeWidth = 1600;

// Asks the reader for the size without decoding the pixels, so load() can refuse a huge picture
// cheaply. The size is invalid when the header cannot be read.
QSize headerSize(const QByteArray& bytes) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  return reader.size();
}

// Runs on a worker thread and therefore works on its argument alone, with no widget or member.
// Failure is a null image, not an exception: an unreadable header, too many pixels or broken data.
QImage decodeForViewer(const QByteArray& bytes) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // The size read below is that of the stored pixels, before the orientation is applied. A photo
  // stored as 4000 by 3000 and marked as turned by 90 degrees is scaled to 1600 by 1200 and comes
  // out as 1200 by 1600.
  reader.setAutoTransform(true);
  const QSize size = reader.size();
  // Multiplied in 64 bits, because the product of two int sides can overflow an int.
  if (!size.isValid() || qint64(size.width()) * size.height() > MediaViewer::kMaxPixels) return {};
  // The height follows in proportion but stays at least 1: a strip of 100000 by 20 would otherwise
  // get 20 * 1600 / 100000 = 0 rows.
  if (size.width() > kDecodeWidth)
    reader.setScaledSize(
        QSize(kDecodeWidth, std::max(1, int(qint64(size.height()) * kDecodeWidth / size.width()))));
  return reader.read();
}

QToolButton* toolButton(const QString& icon, const QString& tip, const char* name,
                        QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setObjectName(QLatin1String(name));
  b->setAutoRaise(true);
  // Leaves the keyboard focus with the dialog, so that arrows and Space reach its keyPressEvent().
  b->setFocusPolicy(Qt::NoFocus);
  b->setIconSize(QSize(24, 24));
  b->setIcon(ui::Icons::icon(icon, QColor(255, 255, 255, 230), 24));
  b->setToolTip(tip);
  b->setAccessibleName(tip);
  return b;
}

void setIconAndTip(QToolButton* b, const QString& icon, const QString& tip) {
  b->setIcon(ui::Icons::icon(icon, QColor(255, 255, 255, 230), 24));
  b->setToolTip(tip);
  b->setAccessibleName(tip);
}

const char* audioEndIcon(MediaViewer::AudioEnd end) {
  switch (end) {
    case MediaViewer::AudioEnd::next:
      return "playlist_play";
    case MediaViewer::AudioEnd::repeat:
      return "repeat_one";
    case MediaViewer::AudioEnd::stop:
      return "stop_circle";
  }
  return "playlist_play";
}

// The player's surface: the newest frame at the video's aspect ratio.
class VideoSurface : public QWidget {
 public:
  explicit VideoSurface(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("videoSurface"));
  }
  void setPlayer(MediaPlayer* player) {
    player_ = player;
    update();
  }

 protected:
  // Fits the frame to the full width first and falls back to the full height when that is too
  // tall. In a widget of 1000 by 500, a 1920 by 1080 video would need a height of 562.5, so it
  // gets about 889 by 500 with bars of some 56 pixels at each side. An unknown video size counts
  // as square, and without a frame the area is black.
  void paintEvent(QPaintEvent*) override {
    if (!player_) return;
    QPainter p(this);
    const QImage frame = player_->frame();
    const QSize v = player_->value().videoSize;
    const double ratio = v.width() > 0 && v.height() > 0 ? double(v.width()) / v.height() : 1;
    QSizeF s(width(), width() / ratio);
    if (s.height() > height()) s = QSizeF(height() * ratio, height());
    const QRectF r((width() - s.width()) / 2, (height() - s.height()) / 2, s.width(), s.height());
    if (frame.isNull()) {
      p.fillRect(r, Qt::black);
      return;
    }
    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    p.drawImage(r, frame);
  }

 private:
  // Not owned; becomes null by itself when the player is destroyed.
  QPointer<MediaPlayer> player_;
};

}  // namespace

ZoomImageView::ZoomImageView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("viewerImage"));
  setMouseTracking(false);
}

// A still picture and a movie exclude each other: setting one clears the other. Zoom and pan are
// kept here; reset() is what puts them back.
void ZoomImageView::setImage(QImage image) {
  image_ = std::move(image);
  movie_ = nullptr;
  update();
}

void ZoomImageView::setMovie(QMovie* movie) {
  movie_ = movie;
  image_ = {};
  if (movie) connect(movie, &QMovie::frameChanged, this, [this] { update(); });
  update();
}

// load() calls this before it deletes the movie, so that the view no longer points to it when it
// next paints.
void ZoomImageView::reset() {
  zoom_ = 1;
  pan_ = {};
  image_ = {};
  movie_ = nullptr;
  update();
}

// Where the picture is painted, in widget coordinates; empty when there is nothing to paint. A
// small picture is not enlarged to fit: 400 by 300 in a view of 1000 by 800 keeps its size and
// sits at (300, 250). Zoom 2 makes it 800 by 600 at (100, 100), and the pan is added last.
QRectF ZoomImageView::fitted() const {
  const QSizeF natural = movie_ ? QSizeF(movie_->currentImage().size()) : QSizeF(image_.size());
  if (natural.isEmpty()) return {};
  QSizeF s = natural.scaled(size(), Qt::KeepAspectRatio);
  if (s.width() > natural.width() && s.height() > natural.height()) s = natural;
  s *= zoom_;
  return QRectF(QPointF((width() - s.width()) / 2, (height() - s.height()) / 2) + pan_, s);
}

void ZoomImageView::zoomBy(double factor, const QPointF& at) {
  const double before = zoom_;
  // The pan below uses the ratio after clamping, so at the limit of 8 a further step gives a ratio
  // of 1 and moves nothing.
  zoom_ = std::clamp(zoom_ * factor, 1.0, 8.0);
  if (zoom_ == 1) {
    pan_ = {};
  } else {
    // The point under the pointer stays where it is.
    const QPointF centre(width() / 2.0, height() / 2.0);
    // Pan is the picture's offset from the centre. With the pointer 200 to the right of the
    // centre, no pan and zoom going from 1 to 2, the sum is (0 - 200) * 2 + 200 = -200: the point
    // that would have moved out to 400 is back at 200.
    pan_ = (pan_ + centre - at) * (zoom_ / before) - (centre - at);
  }
  update();
}

void ZoomImageView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF r = fitted();
  if (r.isEmpty()) {
    // Also reached after a failed decode, since load() then still sets the null image.
    p.setPen(QColor(255, 255, 255, 200));
    ui::text::drawLine(p, rect(), QStringLiteral("Фото не удалось открыть."), ui::Theme::font(14),
                       Qt::AlignCenter);
    return;
  }
  if (movie_)
    p.drawImage(r, movie_->currentImage());
  else
    p.drawImage(r, image_);
}

void ZoomImageView::wheelEvent(QWheelEvent* event) {
  // A usual wheel notch reports 120, giving a factor of 1.25; a finer wheel that reports 60 gets
  // the square root of that, so two such steps equal one notch.
  const double steps = event->angleDelta().y() / 120.0;
  if (steps != 0) zoomBy(std::pow(1.25, steps), event->position());
  event->accept();
}

// Keeps pointer minus pan, so a move gets the new pan by one subtraction. A press at 300 with a
// pan of 50 stores 250, and moving to 320 gives a pan of 70.
void ZoomImageView::mousePressEvent(QMouseEvent* event) { grab_ = event->position() - pan_; }

void ZoomImageView::mouseMoveEvent(QMouseEvent* event) {
  if (!(event->buttons() & Qt::LeftButton) || zoom_ <= 1) return;
  pan_ = event->position() - grab_;
  update();
}

void ZoomImageView::mouseDoubleClickEvent(QMouseEvent* event) {
  if (zoom_ > 1) {
    zoom_ = 1;
    pan_ = {};
    update();
  } else {
    zoomBy(2.5, event->position());
  }
}

MediaViewer::MediaViewer(MediaViewerConfig config, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), config_(std::move(config)) {
  setObjectName(QStringLiteral("mediaViewer"));
  setModal(true);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::black);
  pal.setColor(QPalette::WindowText, Qt::white);
  setPalette(pal);
  setFocusPolicy(Qt::StrongFocus);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* bar = new QHBoxLayout();
  bar->setContentsMargins(6, 6, 6, 6);
  auto* close = toolButton(QStringLiteral("close"), QStringLiteral("Закрыть"), "viewerClose", this);
  connect(close, &QToolButton::clicked, this, [this] { reject(); });
  bar->addWidget(close);
  title_ = new QLabel(this);
  title_->setObjectName(QStringLiteral("viewerTitle"));
  // The name comes from a message; as plain text, anything in it that looks like markup is shown
  // as written.
  title_->setTextFormat(Qt::PlainText);
  title_->setMinimumWidth(20);
  title_->setFont(ui::Theme::font(15, QFont::DemiBold));
  bar->addWidget(title_, 1);
  goTo_ = toolButton(QStringLiteral("forum"), QStringLiteral("Перейти к сообщению"), "viewerGoTo",
                     this);
  connect(goTo_, &QToolButton::clicked, this, [this] { goToMessage(); });
  bar->addWidget(goTo_);
  saveButton_ =
      toolButton(QStringLiteral("download"), QStringLiteral("Сохранить"), "viewerSave", this);
  connect(saveButton_, &QToolButton::clicked, this, [this] { save(); });
  bar->addWidget(saveButton_);
  column->addLayout(bar);

  auto* row = new QHBoxLayout();
  row->setContentsMargins(6, 0, 6, 0);
  previous_ = toolButton(QStringLiteral("chevron_left"), QStringLiteral("Предыдущее вложение"),
                         "viewerPrevious", this);
  connect(previous_, &QToolButton::clicked, this, [this] { step(-1); });
  row->addWidget(previous_);
  centre_ = new QStackedWidget(this);
  auto* spinner = new QProgressBar(centre_);
  spinner->setObjectName(QStringLiteral("viewerSpinner"));
  // Equal limits of 0 make the bar a busy indicator with no percentage.
  spinner->setRange(0, 0);
  spinner->setTextVisible(false);
  spinner->setMaximumWidth(160);
  spinner_ = new QWidget(centre_);
  auto* sl = new QHBoxLayout(spinner_);
  sl->addWidget(spinner, 0, Qt::AlignCenter);
  equalizer_ = new QLabel(centre_);
  equalizer_->setObjectName(QStringLiteral("viewerEqualizer"));
  equalizer_->setAlignment(Qt::AlignCenter);
  equalizer_->setPixmap(
      ui::Icons::icon(QStringLiteral("equalizer"), ui::Theme::scheme().primary, 116)
          .pixmap(116, 116));
  video_ = new VideoSurface(centre_);
  image_ = new ZoomImageView(centre_);
  auto* retryPlace = new QWidget(centre_);
  auto* rl = new QHBoxLayout(retryPlace);
  retry_ = new QPushButton(QStringLiteral("Повторить"), retryPlace);
  retry_->setObjectName(QStringLiteral("viewerRetry"));
  retry_->setFlat(true);
  retry_->setFocusPolicy(Qt::NoFocus);
  connect(retry_, &QPushButton::clicked, this, [this] { load(index_); });
  rl->addWidget(retry_, 0, Qt::AlignCenter);
  // The pages of the stack, of which rebuild() shows one. The holder of the retry button has no
  // member of its own; rebuild() reaches it as the button's parent.
  for (QWidget* w : {spinner_, static_cast<QWidget*>(equalizer_), video_,
                     static_cast<QWidget*>(image_), retryPlace})
    centre_->addWidget(w);
  row->addWidget(centre_, 1);
  nextButton_ = toolButton(QStringLiteral("chevron_right"), QStringLiteral("Следующее вложение"),
                           "viewerNext", this);
  connect(nextButton_, &QToolButton::clicked, this, [this] { step(1); });
  row->addWidget(nextButton_);
  column->addLayout(row, 1);

  messageLabel_ = new QLabel(this);
  messageLabel_->setObjectName(QStringLiteral("viewerMessage"));
  messageLabel_->setTextFormat(Qt::PlainText);
  messageLabel_->setAlignment(Qt::AlignCenter);
  messageLabel_->setContentsMargins(10, 10, 10, 10);
  column->addWidget(messageLabel_);

  buildControls();
  column->addWidget(controls_);

  counter_ = new QLabel(this);
  counter_->setObjectName(QStringLiteral("viewerCounter"));
  counter_->setAlignment(Qt::AlignCenter);
  counter_->setContentsMargins(0, 0, 0, 14);
  column->addWidget(counter_);

  // An empty album is counted as one item here, which keeps the upper bound at 0 and not -1, below
  // the lower bound, where std::clamp is undefined. An index of 9 in an album of 4 becomes 3.
  index_ = std::clamp(config_.index, 0, int(std::max<qsizetype>(1, config_.album.size())) - 1);
  rebuild();
  if (!config_.album.isEmpty()) load(index_);
}

MediaViewer::~MediaViewer() {
  // Makes a load still under way stop at its next check. releaseVideo() is not awaited: past its
  // wait it uses only its own locals, so it does not need the viewer any more. After done() it
  // finds nothing left to release.
  closed_ = true;
  ++generation_;
  releaseVideo();
}

QCoro::Task<std::optional<ChatMessage>> MediaViewer::show(MediaViewerConfig config,
                                                          QWidget* parent) {
  QWidget* window = parent ? parent->window() : nullptr;
  // Guarded, because the parent window may take the viewer with it during the wait; the answer is
  // then nullopt, as it is when the dialog is closed without goToMessage().
  QPointer<MediaViewer> viewer = new MediaViewer(std::move(config), window);
  if (window) viewer->setGeometry(QRect(window->mapToGlobal(QPoint(0, 0)), window->size()));
  viewer->open();
  viewer->setFocus();
  co_await qCoro(viewer.data(), &QDialog::finished);
  if (!viewer) co_return std::nullopt;
  std::optional<ChatMessage> result = viewer->result();
  viewer->deleteLater();
  co_return result;
}

void MediaViewer::buildControls() {
  controls_ = new QWidget(this);
  controls_->setObjectName(QStringLiteral("viewerControls"));
  auto* h = new QHBoxLayout(controls_);
  h->setContentsMargins(10, 0, 10, 6);
  audioEndButton_ =
      toolButton(QString::fromLatin1(audioEndIcon(audioEnd_)),
                 QStringLiteral("После окончания трека"), "viewerAudioEnd", controls_);
  audioEndButton_->setPopupMode(QToolButton::InstantPopup);
  auto* endMenu = new QMenu(audioEndButton_);
  const std::pair<AudioEnd, const char*> ends[] = {{AudioEnd::next, "Следующий трек"},
                                                   {AudioEnd::repeat, "Повтор трека"},
                                                   {AudioEnd::stop, "Остановиться"}};
  for (const auto& [end, text] : ends)
    endMenu->addAction(QString::fromUtf8(text), this, [this, end = end] { setAudioEnd(end); });
  audioEndButton_->setMenu(endMenu);
  h->addWidget(audioEndButton_);
  playButton_ = toolButton(QStringLiteral("play_arrow"), QStringLiteral("Воспроизвести"),
                           "viewerPlay", controls_);
  connect(playButton_, &QToolButton::clicked, this, [this] { togglePlayback(); });
  h->addWidget(playButton_);
  back10_ = toolButton(QStringLiteral("replay_10"), QStringLiteral("Назад на 10 секунд"),
                       "viewerBack10", controls_);
  connect(back10_, &QToolButton::clicked, this, [this] { skip(-10); });
  h->addWidget(back10_);
  position_ = new QSlider(Qt::Horizontal, controls_);
  position_->setObjectName(QStringLiteral("viewerPosition"));
  position_->setFocusPolicy(Qt::NoFocus);
  connect(position_, &QSlider::sliderMoved, this, [this](int v) {
    // While set, this takes the place of the player's position in rebuildControls().
    dragMs_ = v;
    rebuildControls();
  });
  connect(position_, &QSlider::sliderReleased, this, [this] {
    const double at = position_->value();
    QPointer<MediaViewer> self(this);
    MediaPlayer* p = player_.get();
    // The coroutine takes its values as parameters, which are copied into its frame. Captures
    // would live in the lambda object, which is gone once this statement ends. dragMs_ is held
    // until the seek is through, so the handle does not jump back to the old position meanwhile;
    // if another player has taken over, it is left alone.
    [](QPointer<MediaViewer> self, MediaPlayer* p, double at) -> QCoro::Task<> {
      co_await self->seek(at);
      if (self && self->current(p)) {
        self->dragMs_.reset();
        self->rebuildControls();
      }
    }(self, p, at);
  });
  h->addWidget(position_, 1);
  timeLabel_ = new QLabel(controls_);
  timeLabel_->setObjectName(QStringLiteral("viewerTime"));
  h->addWidget(timeLabel_);
  forward10_ = toolButton(QStringLiteral("forward_10"), QStringLiteral("Вперёд на 10 секунд"),
                          "viewerForward10", controls_);
  connect(forward10_, &QToolButton::clicked, this, [this] { skip(10); });
  h->addWidget(forward10_);
  speedButton_ = new QToolButton(controls_);
  speedButton_->setObjectName(QStringLiteral("viewerSpeed"));
  speedButton_->setFocusPolicy(Qt::NoFocus);
  speedButton_->setAutoRaise(true);
  speedButton_->setToolTip(QStringLiteral("Скорость воспроизведения"));
  speedButton_->setAccessibleName(QStringLiteral("Скорость воспроизведения"));
  speedButton_->setPopupMode(QToolButton::InstantPopup);
  auto* speedMenu = new QMenu(speedButton_);
  for (double s : {0.75, 1.0, 1.25, 1.5, 2.0})
    speedMenu->addAction(speedText(s), this, [this, s] { changeSpeed(s); });
  speedButton_->setMenu(speedMenu);
  h->addWidget(speedButton_);
  muteButton_ = toolButton(QStringLiteral("volume_up"), QStringLiteral("Выключить звук"),
                           "viewerMute", controls_);
  connect(muteButton_, &QToolButton::clicked, this, [this] {
    if (!player_) return;
    // Unmuting returns to the last volume above zero: from 0.4, one click gives 0 and the next
    // gives 0.4 again.
    changeVolume(player_->value().volume != 0 ? 0 : audibleVolume_);
  });
  h->addWidget(muteButton_);
  volumeSlider_ = new QSlider(Qt::Horizontal, controls_);
  volumeSlider_->setObjectName(QStringLiteral("viewerVolume"));
  volumeSlider_->setFocusPolicy(Qt::NoFocus);
  volumeSlider_->setFixedWidth(88);
  volumeSlider_->setRange(0, 100);
  connect(volumeSlider_, &QSlider::valueChanged, this, [this](int v) {
    if (volumeSlider_->signalsBlocked()) return;
    changeVolume(v / 100.0);
  });
  h->addWidget(volumeSlider_);
}

void MediaViewer::rebuild() {
  if (config_.album.isEmpty()) return;
  const ChatMessage& item = shown();
  const QString name = config_.name ? config_.name(item.body) : item.body;
  title_->setText(ui::text::elided(name, title_->font(), std::max(60, width() - 160)));
  title_->setToolTip(ui::text::plainToolTip(name));
  goTo_->setEnabled(!saving_);
  // Needs only the bytes, so an attachment that downloaded but cannot be previewed can still be
  // saved.
  saveButton_->setEnabled(bytes_.has_value() && !saving_ && config_.save);
  const bool many = config_.album.size() > 1;
  previous_->setVisible(many);
  nextButton_->setVisible(many);
  previous_->setEnabled(index_ > 0 && !saving_);
  nextButton_->setEnabled(index_ + 1 < config_.album.size() && !saving_);
  const bool audio = item.attachment && item.attachment->audio;
  QWidget* centre = nullptr;
  // The order decides: loading hides everything else, then comes a usable player, then a picture.
  // What is left, a failed, unsupported or oversized item, gets the retry page.
  if (loading_) {
    centre = spinner_;
  } else if (player_ && player_->value().initialized) {
    centre = audio ? static_cast<QWidget*>(equalizer_) : video_;
  } else if (imageReady_) {
    centre = image_;
  } else {
    centre = retry_->parentWidget();
  }
  centre_->setCurrentWidget(centre);
  // Passed on at each rebuild, also as null, so the surface does not keep painting a player that
  // has been let go.
  static_cast<VideoSurface*>(video_)->setPlayer(player_.get());
  messageLabel_->setText(message_.value_or(QString()));
  messageLabel_->setVisible(message_.has_value());
  playerShown_ = player_ != nullptr;
  controls_->setVisible(player_ != nullptr);
  audioEndButton_->setVisible(audio);
  rebuildControls();
  counter_->setVisible(many);
  counter_->setText(QString::number(index_ + 1) + QStringLiteral(" / ") +
                    QString::number(config_.album.size()));
}

void MediaViewer::rebuildControls() {
  if (!player_) return;
  const PlayerValue& v = player_->value();
  // Direct children only: the menus belong to their buttons, and a deeper search would make them
  // visible too. The button for the end of a track is set apart because it also depends on the
  // item being audio.
  for (QWidget* w : controls_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
    if (w != audioEndButton_) w->setVisible(v.initialized);
  if (!v.initialized) {
    audioEndButton_->setVisible(false);
    return;
  }
  const ChatMessage& item = shown();
  audioEndButton_->setVisible(item.attachment && item.attachment->audio);
  setIconAndTip(audioEndButton_, QString::fromLatin1(audioEndIcon(audioEnd_)),
                QStringLiteral("После окончания трека"));
  // The same test as in togglePlayback(), so the icon shows what a click will do; a track that has
  // ended offers play.
  const bool pausing = v.playing && !v.completed;
  setIconAndTip(playButton_, pausing ? QStringLiteral("pause") : QStringLiteral("play_arrow"),
                pausing ? QStringLiteral("Пауза") : QStringLiteral("Воспроизвести"));
  // At least 1, so that a duration still unknown as 0 leaves the slider a valid range; the upper
  // limit keeps very long media within the slider's int.
  const qint64 top = std::max<qint64>(v.durationMs, 1);
  position_->blockSignals(true);
  position_->setRange(0, int(std::min<qint64>(top, INT_MAX)));
  // While the user holds the handle it is not moved. After release the dragged position goes first
  // until the seek has finished.
  if (!position_->isSliderDown())
    position_->setValue(int(std::clamp<double>(dragMs_.value_or(double(v.positionMs)), 0, top)));
  position_->blockSignals(false);
  timeLabel_->setText(time(v.positionMs) + QStringLiteral(" / ") + time(v.durationMs));
  speedButton_->setText(speedText(v.speed));
  const bool muted = v.volume == 0;
  setIconAndTip(muteButton_, muted ? QStringLiteral("volume_off") : QStringLiteral("volume_up"),
                muted ? QStringLiteral("Включить звук") : QStringLiteral("Выключить звук"));
  const double vol = std::clamp(v.volume, 0.0, 1.0);
  // Without the block, showing the player's volume would call changeVolume() with the rounded
  // value: 0.333 shows as 33 and would be sent back as 0.33.
  volumeSlider_->blockSignals(true);
  volumeSlider_->setValue(int(std::lround(vol * 100)));
  volumeSlider_->blockSignals(false);
  volumeSlider_->setAccessibleName(QStringLiteral("Громкость ") +
                                   QString::number(std::lround(vol * 100)) + QStringLiteral("%"));
  // The player emits changed() for new frames as well, so this is what keeps the picture moving.
  if (video_->isVisible()) video_->update();
}

// Takes both objects out of the members before any wait, so that a second call finds them empty
// and a newer load() can fill them. The caller may drop the task, as done() and the destructor do.
QCoro::Task<> MediaViewer::releaseVideo() {
  std::shared_ptr<MediaPlayer> p = std::move(player_);
  std::unique_ptr<media::LocalMediaServer> server = std::move(server_);
  player_.reset();
  server_.reset();
  std::exception_ptr failure;
  if (p) {
    // dispose() may emit changed(), which must not reach a viewer that has moved on or is being
    // destroyed.
    p->disconnect(this);
    try {
      co_await p->dispose();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // The player goes first, as it may still be reading from the server. A failure in dispose() is
  // held back until the server is closed, then passed on.
  if (server) server->close();
  if (failure) std::rethrow_exception(failure);
}

// Shows item i, with autoplay starting its playback once it is ready. An index outside the album
// is ignored. Failures do not leave this coroutine from the try block; they become the message
// under the picture.
QCoro::Task<> MediaViewer::load(int i, bool autoplay) {
  if (i < 0 || i >= config_.album.size()) co_return;
  QPointer<MediaViewer> self(this);
  // Each load has its own number, and a later load(), done() or the destructor raises generation_.
  // The stale(g) checks after the waits end this run, so that a slow download cannot overwrite a
  // newer item.
  const int g = ++generation_;
  index_ = i;
  bytes_.reset();
  imageReady_ = false;
  loading_ = true;
  dragMs_.reset();
  message_.reset();
  // Must come before the movie is deleted, since the view still points to it.
  image_->reset();
  if (movie_) delete movie_->parent();  // the buffer, and the movie with it
  movie_ = nullptr;
  rebuild();
  // A copy in the coroutine's frame, which stays valid over the waits even if the viewer and its
  // album are gone.
  const ChatMessage item = config_.album[i];
  const bool audio = item.attachment && item.attachment->audio;
  const bool video = item.attachment && item.attachment->video;
  try {
    // The old player and server are shut down before the new bytes are asked for.
    co_await releaseVideo();
    if (!self || stale(g)) co_return;
    QByteArray bytes = co_await config_.load(item);
    if (!self || stale(g)) co_return;
    bytes_ = bytes;
    if (!audio && !video) {
      // The header alone says whether the picture may be decoded.
      const QSize size = headerSize(bytes);
      if (!size.isValid()) throw std::runtime_error("unreadable image header");
      if (qint64(size.width()) * size.height() <= kMaxPixels) {
        // Set before decoding. If that fails, the picture page is shown all the same and paints
        // its own error text.
        imageReady_ = true;
        // Only a GIF of a sane size animates on this thread; any other is
        // decoded off it as a still picture.
        if (item.attachment && item.attachment->gif() && supportedGif(bytes)) {
          // The movie reads from this buffer as it plays, so it is made the buffer's child and
          // cannot outlast it.
          auto* buffer = new QBuffer(this);
          buffer->setData(bytes);
          buffer->open(QIODevice::ReadOnly);
          movie_ = new QMovie(buffer, QByteArray("gif"), buffer);
          image_->setMovie(movie_);
          movie_->start();
        } else {
          // Started apart from the wait: g++ 12 destroys a capturing lambda
          // inside a co_await expression twice.
          QFuture<QImage> decoding = QtConcurrent::run([bytes] { return decodeForViewer(bytes); });
          QImage decoded = co_await decoding;
          if (!self || stale(g)) co_return;
          image_->setImage(std::move(decoded));
        }
      } else {
        message_ = QStringLiteral("Фото слишком большое для предпросмотра.");
      }
    } else {
      auto media = media::openLocalMedia(bytes, item.attachment->mime.value_or(QString()));
      if (!media) throw std::runtime_error("no loopback server");
      if (stale(g)) {
        media->server->close();
        co_return;
      }
      // Kept in the member from here on, so releaseVideo() closes it if another item is opened
      // while the player is still loading.
      server_ = std::move(media->server);
      std::shared_ptr<MediaPlayer> p = MediaPlayer::create(media->url);
      MediaPlayer* raw = p.get();
      // Connected before initialize(), because a bad file may report its failure while it is being
      // opened.
      connect(raw, &MediaPlayer::failed, this, [this, g] {
        if (stale(g)) return;
        message_ = QStringLiteral("Файл не воспроизводится. Его можно сохранить.");
        rebuild();
      });
      try {
        co_await p->initialize();
        if (self && !stale(g) && p->value().initialized) {
          // Volume and speed carry over from the previous item. A new player starts at 1, so only
          // other values are sent, and the second wait needs a check of its own.
          if (volume_ != 1) co_await p->setVolume(volume_);
          if (self && !stale(g) && speed_ != 1) co_await p->setSpeed(speed_);
        }
        // p is not in player_ yet, so releaseVideo() cannot see it; this run has to dispose of it
        // itself.
        if (!self || stale(g)) {
          co_await p->dispose();
          co_return;
        }
        player_ = p;
        connect(raw, &MediaPlayer::changed, this, [this] { rebuildControls(); });
        if (!p->value().initialized) {
          message_ = QStringLiteral("Формат не поддерживается этим ПК.");
        } else {
          if (audio) {
            // changed() can come many times while completed stays true. The flag lets the end of a
            // track count once and is cleared when the player reports it is no longer completed,
            // so a repeated track is noticed again.
            auto flag = std::make_shared<bool>(false);
            connect(raw, &MediaPlayer::changed, this, [this, raw, flag, g] {
              if (!raw->value().completed) {
                *flag = false;
                return;
              }
              if (*flag || closed_ || generation_ != g || !current(raw)) return;
              *flag = true;
              // Put off to the event loop, because audioCompleted() may replace the player, which
              // should not happen inside that player's own signal. By then another item may be
              // open, hence the second check.
              QTimer::singleShot(0, this, [this, raw] {
                if (current(raw)) audioCompleted(raw);
              });
            });
          }
          if (autoplay && !stale(g)) co_await p->play();
        }
      } catch (...) {
        if (self && player_ == p) player_.reset();
        // Not awaited, as C++ allows no co_await inside a catch handler.
        p->dispose();
        throw;
      }
    }
  } catch (...) {
    // bytes_ tells the two failures apart: once it is set the download has worked and only the
    // preview failed, so saving is still offered.
    if (self && !stale(g))
      message_ = bytes_ ? QStringLiteral("Предпросмотр недоступен. Можно сохранить файл.")
                        : QStringLiteral("Не удалось скачать вложение.");
  }
  // Only the latest run may end the loading state; for an older one the spinner now belongs to its
  // successor.
  if (!self || stale(g)) co_return;
  loading_ = false;
  rebuild();
}

void MediaViewer::audioCompleted(MediaPlayer* p) {
  // Keeps the item in place while save() works with its bytes, which load() would clear.
  if (saving_) return;
  switch (audioEnd_) {
    case AudioEnd::next:
      if (index_ + 1 < config_.album.size()) load(index_ + 1, true);
      break;
    case AudioEnd::repeat:
      // Parameters, not captures, for the same reason as in buildControls(); the shared pointer
      // keeps the player alive through both waits. Seeking to 0 also clears completed in the Qt
      // player, which lets load() notice the next end.
      [](QPointer<MediaViewer> self, std::shared_ptr<MediaPlayer> p) -> QCoro::Task<> {
        try {
          co_await p->seekTo(0);
          if (self && self->current(p.get())) co_await p->play();
        } catch (...) {
          if (self && self->current(p.get())) {
            self->message_ = QStringLiteral("Не удалось повторить трек.");
            self->rebuild();
          }
        }
      }(QPointer<MediaViewer>(this), player_);
      break;
    case AudioEnd::stop:
      break;
  }
  (void)p;
}

QCoro::Task<> MediaViewer::step(int delta) {
  if (saving_) co_return;
  const int target = index_ + delta;
  if (target < 0 || target >= config_.album.size()) co_return;
  const ChatMessage& next = config_.album[target];
  // Worked out before load(), which releases the current player. Playing on applies only to audio:
  // from a running track to the next one, but not when it was paused.
  const bool autoplay =
      next.attachment && next.attachment->audio && player_ && player_->value().playing;
  co_await load(target, autoplay);
}

QCoro::Task<> MediaViewer::skip(int seconds) {
  if (!player_ || !player_->value().initialized) co_return;
  const PlayerValue& v = player_->value();
  // Clamped to the media: at 4000 ms, 10 seconds back gives -6000 and becomes 0; at 95000 of
  // 100000 ms, 10 seconds forward gives 105000 and becomes 100000.
  const qint64 target = std::clamp<qint64>(qint64(seconds) * 1000 + v.positionMs, 0,
                                           std::max<qint64>(0, v.durationMs));
  co_await seek(double(target));
}

QCoro::Task<> MediaViewer::seek(double ms) {
  // A share of its own keeps the player alive through the wait even if load() replaces it. The
  // error is then shown only if that player is still the current one. The other controls below
  // work the same way.
  std::shared_ptr<MediaPlayer> p = player_;
  if (!p) co_return;
  QPointer<MediaViewer> self(this);
  try {
    co_await p->seekTo(std::llround(ms));
  } catch (...) {
    if (self && self->current(p.get())) {
      message_ = QStringLiteral("Не удалось перемотать файл.");
      rebuild();
    }
  }
}

QCoro::Task<> MediaViewer::togglePlayback() {
  std::shared_ptr<MediaPlayer> p = player_;
  if (!p || !p->value().initialized) co_return;
  QPointer<MediaViewer> self(this);
  try {
    // A track that has ended is played again even if the player still reports it as playing.
    if (!p->value().playing || p->value().completed)
      co_await p->play();
    else
      co_await p->pause();
  } catch (...) {
    if (self && self->current(p.get())) {
      message_ = QStringLiteral("Не удалось воспроизвести файл.");
      rebuild();
    }
  }
}

QCoro::Task<> MediaViewer::changeVolume(double value) {
  // Recorded before the player is asked, so the choice holds for the next item even with no player
  // open or when the call fails. Zero is left out of audibleVolume_, which the mute button returns
  // to.
  volume_ = value;
  if (value > 0) audibleVolume_ = value;
  std::shared_ptr<MediaPlayer> p = player_;
  if (!p) co_return;
  QPointer<MediaViewer> self(this);
  try {
    co_await p->setVolume(value);
  } catch (...) {
    if (self && self->current(p.get())) {
      message_ = QStringLiteral("Не удалось изменить громкость.");
      rebuild();
    }
  }
}

QCoro::Task<> MediaViewer::changeSpeed(double value) {
  std::shared_ptr<MediaPlayer> p = player_;
  if (!p) co_return;
  QPointer<MediaViewer> self(this);
  try {
    co_await p->setSpeed(value);
    // Unlike the volume, the speed is remembered only once the player has accepted it.
    if (self) speed_ = value;
  } catch (...) {
    if (self && self->current(p.get())) {
      message_ = QStringLiteral("Не удалось изменить скорость.");
      rebuild();
    }
  }
}

QCoro::Task<> MediaViewer::save() {
  if (!bytes_ || saving_ || !config_.save) co_return;
  QPointer<MediaViewer> self(this);
  // Blocks a second save, and with it step(), goToMessage() and the move to the next track, until
  // the file is written or has failed.
  saving_ = true;
  rebuild();
  const QString name = config_.name ? config_.name(shown().body) : shown().body;
  try {
    co_await config_.save(name, *bytes_);
  } catch (...) {
    if (self && !closed_) message_ = QStringLiteral("Не удалось сохранить файл.");
  }
  // A dialog closed meanwhile is left as it is; no widget is rebuilt for it.
  if (self && !closed_) {
    saving_ = false;
    rebuild();
  }
}

void MediaViewer::setAudioEnd(AudioEnd end) {
  audioEnd_ = end;
  rebuildControls();
}

// Minutes and seconds, rounded down, with no hours: 3725000 ms gives 62:05.
QString MediaViewer::time(qint64 ms) {
  const qint64 us = ms * 1000;
  return QString::number(us / 60'000'000) + QLatin1Char(':') +
         QStringLiteral("%1").arg((us / 1'000'000) % 60, 2, 10, QLatin1Char('0'));
}

// The 'g' format drops trailing zeros, so 1.25 gives 1.25× and 2.0 gives 2×.
QString MediaViewer::speedText(double speed) {
  QString s = QString::number(speed, 'g', 15);
  if (s.endsWith(QStringLiteral(".0"))) s.chop(2);
  return s + QStringLiteral("×");
}

void MediaViewer::goToMessage() {
  if (saving_ || config_.album.isEmpty()) return;
  // Set before accept(), because that emits finished, after which show() reads the result.
  result_ = shown();
  accept();
}

void MediaViewer::keyPressEvent(QKeyEvent* event) {
  // Plain arrows change the item, and with Shift they skip 10 seconds. Those keys and Space are
  // used up even when no player is shown; S without Ctrl goes on to the dialog.
  const bool shift = event->modifiers() & Qt::ShiftModifier;
  switch (event->key()) {
    case Qt::Key_Left:
      if (shift) {
        if (playerShown_) skip(-10);
      } else {
        step(-1);
      }
      return;
    case Qt::Key_Right:
      if (shift) {
        if (playerShown_) skip(10);
      } else {
        step(1);
      }
      return;
    case Qt::Key_Escape:
      reject();
      return;
    case Qt::Key_Space:
      if (playerShown_) togglePlayback();
      return;
    case Qt::Key_S:
      if (event->modifiers() & Qt::ControlModifier) {
        save();
        return;
      }
      break;
    default:
      break;
  }
  QDialog::keyPressEvent(event);
}

void MediaViewer::closeEvent(QCloseEvent* event) { QDialog::closeEvent(event); }

// accept() and reject() both pass through here, so this is where playback ends. The generation is
// raised before the release, so a pending load stops at its next check, and closed_ keeps a second
// call from releasing again. All this comes before finished is emitted, which lets show() go on
// and delete the viewer.
void MediaViewer::done(int result) {
  if (!closed_) {
    closed_ = true;
    ++generation_;
    releaseVideo();
  }
  QDialog::done(result);
}

}  // namespace kiv
