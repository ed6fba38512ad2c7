/*
 * Turns GIF bytes into shown frames for a chat message and a dialog. GifAnimation alternates two
 * steps: requestFrame() decodes one frame on a pool thread, and showDue() shows it once it is both
 * decoded and due, starts the timer for its delay and asks for the next. KlipyChatGif and
 * KlipyPlayback download in coroutines, create the animation on success and redraw on its signals.
 * Since these objects can go away during a download or inside a signal, the code that resumes
 * checks a flag or a guarded pointer before it touches members.
 */
#include "media/gif_player.h"

#include <QBuffer>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include "composer/gif_links.h"
#include "media/gif_download.h"
#include "session/orvo_session.h"
#include "settings/windows_desktop.h"
#include "ui/theme.h"

namespace kiv {

namespace {

// Frames that ask for no delay or almost none are shown at the pace other
// viewers use for them.
int frameDelay(int delayMs) { return delayMs <= 10 ? 100 : delayMs; }

QLabel* plainLabel(const QString& text, QWidget* parent, const char* name) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setObjectName(QString::fromLatin1(name));
  return label;
}

QProgressBar* busyRing(QWidget* parent) {
  auto* p = new QProgressBar(parent);
  p->setObjectName(QStringLiteral("gifLoading"));
  p->setRange(0, 0);
  p->setTextVisible(false);
  p->setFixedSize(48, 4);
  return p;
}

}  // namespace

// Only ever used by one decoding task at a time.
struct GifAnimation::Decoder {
  QByteArray bytes;
  int width = 0;
  std::unique_ptr<QBuffer> buffer;
  // Holds a plain pointer to buffer, so it is declared after it and destroyed before it; open()
  // drops the old reader first for the same reason.
  std::unique_ptr<QImageReader> reader;
  int framesRead = 0;

  void open() {
    reader.reset();
    buffer = std::make_unique<QBuffer>();
    buffer->setData(bytes);
    buffer->open(QIODevice::ReadOnly);
    reader = std::make_unique<QImageReader>(buffer.get(), QByteArrayLiteral("gif"));
    // A wider file is scaled while decoding: 960x540 at width 480 gives 480x270. The height is
    // kept at 1 or more, as 2000x2 would otherwise come to 0. Narrower files keep their size.
    const QSize full = reader->size();
    if (width > 0 && full.isValid() && full.width() > width && full.height() > 0)
      reader->setScaledSize(
          QSize(width, std::max(1, int(qint64(full.height()) * width / full.width()))));
  }

  struct Frame {
    QImage image;
    int delayMs = 0;
    bool error = false;
    QThread* thread = nullptr;
  };

  Frame next() {
    Frame f = decode();
    f.thread = QThread::currentThread();
    return f;
  }

  Frame decode() {
    // The header was checked before; a frame beyond the limit is refused
    // here too, before it is decoded.
    if (!reader) {
      open();
      // 2000x2000 is exactly the limit and passes, 2001x2000 does not.
      const QSize full = reader->size();
      if (!full.isValid() || qint64(full.width()) * full.height() > gif::kMaxGifPixels)
        return {{}, 0, true};
    }
    // A null image means the end of the file or a frame that does not decode. Before the first
    // success that is an error; afterwards both start the loop again, so a file damaged in the
    // middle repeats its good frames. A single-frame file is decoded anew for each turn.
    QImage image = reader->canRead() ? reader->read() : QImage();
    if (image.isNull()) {
      if (framesRead == 0) return {{}, 0, true};
      open();  // the end: from the first frame again
      image = reader->read();
      if (image.isNull()) return {{}, 0, true};
    }
    ++framesRead;
    // The conversion is done here, off the window thread, to a format QPainter draws quickly. The
    // delay is read after the image, because it is the wait that follows the frame just read.
    return {image.convertToFormat(QImage::Format_ARGB32_Premultiplied), reader->nextImageDelay(),
            false};
  }
};

GifAnimation::GifAnimation(QByteArray bytes, int width, QObject* parent)
    : QObject(parent), decoder_(std::make_shared<Decoder>()) {
  decoder_->bytes = std::move(bytes);
  decoder_->width = width;
  if (gif::supportedGif(decoder_->bytes)) {
    const QByteArray& b = decoder_->bytes;
    // The header stores width and height as little-endian 16-bit numbers: the bytes 64 and 1 mean
    // 64 + 256 * 1 = 320. The uchar casts keep bytes above 127 from turning negative. So size_ is
    // known before a frame is decoded.
    const int w = uchar(b[6]) + 256 * uchar(b[7]);
    const int h = uchar(b[8]) + 256 * uchar(b[9]);
    size_ = width > 0 && w > width ? QSize(width, std::max(1, int(qint64(h) * width / w)))
                                   : QSize(w, h);
  }
  timer_ = new QTimer(this);
  timer_->setSingleShot(true);
  connect(timer_, &QTimer::timeout, this, [this] {
    due_ = true;
    showDue();
  });
  if (!gif::supportedGif(decoder_->bytes)) {
    failed_ = true;
    // Sent from the event loop, because nobody can be connected yet while the constructor runs.
    QTimer::singleShot(0, this, [this] { emit failedToShow(); });
    return;
  }
  due_ = true;
  requestFrame();
}

GifAnimation::~GifAnimation() { *alive_ = false; }

// Resuming shows the next frame at once rather than waiting out the rest of the delay. Pausing
// stops the timer, but a frame already due and still being decoded is shown when it arrives; no
// timer follows it.
void GifAnimation::setPlaying(bool playing) {
  playing_ = playing;
  if (playing_ && !failed_ && !timer_->isActive()) {
    due_ = true;
    showDue();
  } else if (!playing_) {
    timer_->stop();
  }
}

// Decodes the next frame while the current one is shown, so a frame is
// ready when its time comes; never more than one ahead.
void GifAnimation::requestFrame() {
  // The decoder has no lock; refusing a second request while decoding_ is set is what keeps its
  // tasks from overlapping.
  if (decoding_ || failed_ || ahead_) return;
  decoding_ = true;
  auto* watcher = new QFutureWatcher<Decoder::Frame>(this);
  connect(watcher, &QFutureWatcher<Decoder::Frame>::finished, this, [this, watcher] {
    Decoder::Frame f = watcher->result();
    watcher->deleteLater();
    decoding_ = false;
    if (f.thread == thread()) ++decodedHere_;
    if (f.error) {
      // Nothing clears failed_ again, so showing this file once more needs a new animation.
      failed_ = true;
      frame_ = QImage();
      timer_->stop();
      emit failedToShow();
      return;
    }
    ahead_ = Ahead{std::move(f.image), f.delayMs};
    showDue();
  });
  // The task holds the decoder by its own shared pointer and not this object, so it can finish
  // after the animation is gone.
  watcher->setFuture(QtConcurrent::run([decoder = decoder_] { return decoder->next(); }));
}

// Shows the frame ahead once its time has come; a frame still decoding is
// shown when it arrives.
void GifAnimation::showDue() {
  if (failed_ || !due_) return;
  if (!ahead_) {
    requestFrame();
    return;
  }
  due_ = false;
  frame_ = std::move(ahead_->image);
  const int delayMs = ahead_->delayMs;
  ahead_.reset();
  ++shown_;
  // A local copy, because the member goes with the object if a listener deletes it during the
  // signal, as KlipyChatGif::retry() would.
  const std::shared_ptr<bool> alive = alive_;
  emit frameChanged();
  if (!*alive) return;  // a listener let the animation go
  // The timer starts before the next decode, so decoding time counts within the delay and does not
  // add to it.
  if (playing_) timer_->start(frameDelay(delayMs));
  requestFrame();
}

KlipyChatGif::KlipyChatGif(QUrl uri, std::optional<QString> source, QObject* parent)
    : QObject(parent), uri_(std::move(uri)), source_(std::move(source)) {
  // QCoro starts a task at once, so a refused address is already failed when the constructor
  // returns. The view therefore reads the state itself after connecting.
  load(uri_, generation_);
}

KlipyChatGif::~KlipyChatGif() { *alive_ = false; }

void KlipyChatGif::setUri(QUrl uri) {
  if (uri == uri_) return;
  uri_ = std::move(uri);
  retry();
}

void KlipyChatGif::retry() {
  delete animation_;
  animation_ = nullptr;
  state_ = State::loading;
  emit changed();
  // The raised number makes an earlier load that is still running drop its result.
  load(uri_, ++generation_);
}

QCoro::Task<> KlipyChatGif::load(QUrl address, int generation) {
  auto alive = alive_;
  QByteArray bytes;
  bool ok = true;
  // Only checked catalogue addresses are fetched.
  if (!klipyGifUri(address.toString(QUrl::FullyEncoded))) {
    ok = false;
  } else {
    try {
      auto download = gif::readAnimation(address, gif::FetchLimits(), this);
      bytes = co_await std::move(download);
    } catch (...) {
      ok = false;
    }
  }
  // The flag is tested first: when the object is gone, reading generation_ would touch freed
  // memory.
  if (!*alive || generation != generation_) co_return;
  if (!ok) {
    state_ = State::failed;
    emit changed();
    co_return;
  }
  // Read before the bytes are moved into the animation.
  ratio_ = gif::gifAspectRatio(bytes);
  animation_ = new GifAnimation(std::move(bytes), kDecodeWidth, this);
  connect(animation_, &GifAnimation::frameChanged, this, &KlipyChatGif::changed);
  // A file that does not decode leaves the state at ready; the view finds out through
  // animation()->failed().
  connect(animation_, &GifAnimation::failedToShow, this, &KlipyChatGif::changed);
  state_ = State::ready;
  emit changed();
}

// A ratio of 2 gives 600, cut to 320, so the box is 320x160; a ratio of 0.5 gives 150x300.
// Extremely narrow or flat pictures still get one pixel per side.
QSize KlipyChatGif::displaySize() const {
  const double maxWidth = std::clamp(ratio_ * 300.0, 0.0, 320.0);
  double w = maxWidth;
  double h = ratio_ > 0 ? w / ratio_ : 300.0;
  if (h > 300.0) {
    h = 300.0;
    w = h * ratio_;
  }
  return QSize(std::max(1, int(w)), std::max(1, int(h)));
}

QString KlipyChatGif::caption() const {
  if (source_ && !source_->isEmpty()) return QStringLiteral("KLIPY · ") + *source_;
  return QStringLiteral("GIF · KLIPY");
}

QImage KlipyChatGif::frame() const {
  // The result is also null when ready, until the first frame has been decoded.
  if (state_ != State::ready || !animation_ || animation_->failed()) return {};
  return animation_->frame();
}

void KlipyChatGif::paint(QPainter& painter, const QRect& box) const {
  const QImage f = frame();
  if (f.isNull()) return;
  // Scales up as well as down: 320x160 in a 640x640 box is drawn as 640x320, from the top left
  // corner.
  const QSize fitted = displaySize().scaled(box.size(), Qt::KeepAspectRatio);
  const QRect target(box.topLeft(), fitted);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  QPainterPath clip;
  clip.addRoundedRect(target, 12, 12);
  painter.setClipPath(clip);
  painter.drawImage(target, f);
  painter.restore();
}

KlipyChatGifView::KlipyChatGifView(QUrl uri, std::optional<QString> source, QWidget* parent)
    : QWidget(parent), gif_(new KlipyChatGif(std::move(uri), std::move(source), this)) {
  setObjectName(QStringLiteral("klipyChatGif"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  box_ = new QWidget(this);
  box_->setObjectName(QStringLiteral("gifBox"));
  box_->setAccessibleName(QStringLiteral("Анимация GIF"));
  box_->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* boxLayout = new QVBoxLayout(box_);
  boxLayout->setContentsMargins(0, 0, 0, 0);
  boxLayout->addWidget(busyRing(box_), 0, Qt::AlignCenter);
  column->addWidget(box_);
  retry_ = new QPushButton(QStringLiteral("Повторить загрузку GIF"), this);
  retry_->setObjectName(QStringLiteral("gifRetry"));
  retry_->setFlat(true);
  connect(retry_, &QPushButton::clicked, gif_, &KlipyChatGif::retry);
  column->addWidget(retry_, 0, Qt::AlignLeft);
  failedText_ = plainLabel(QStringLiteral("Не удалось показать GIF"), this, "gifUnshown");
  column->addWidget(failedText_, 0, Qt::AlignLeft);
  caption_ = plainLabel(gif_->caption(), this, "gifCaption");
  caption_->setFont(ui::Theme::font(11));
  caption_->setStyleSheet(
      QStringLiteral("color:%1;").arg(ui::Theme::scheme().onSurfaceVariant.name()));
  column->addWidget(caption_, 0, Qt::AlignLeft);
  connect(gif_, &KlipyChatGif::changed, this, &KlipyChatGifView::refresh);
  refresh();
}

void KlipyChatGifView::refresh() {
  using State = KlipyChatGif::State;
  const State state = gif_->state();
  // Downloaded but undecodable. The retry button stays hidden then, since it is shown for a failed
  // load alone.
  const bool unshowable = state == State::ready && gif_->animation() && gif_->animation()->failed();
  box_->setVisible(state == State::loading || (state == State::ready && !unshowable));
  box_->findChild<QProgressBar*>()->setVisible(state == State::loading);
  box_->setFixedSize(state == State::ready ? gif_->displaySize() : QSize(60, 40));
  retry_->setVisible(state == State::failed);
  failedText_->setVisible(unshowable);
  caption_->setText(caption_->fontMetrics().elidedText(gif_->caption(), Qt::ElideRight, 320));
  update();
}

void KlipyChatGifView::paintEvent(QPaintEvent*) {
  if (gif_->state() != KlipyChatGif::State::ready) return;
  QPainter painter(this);
  // The frame is painted on this widget; box_ lies over it, reserves the place and holds the ring.
  gif_->paint(painter, box_->geometry());
}

KlipyPlayback::KlipyPlayback(OrvoSession* session, QString slug, QWidget* parent)
    : QDialog(parent), session_(session), slug_(std::move(slug)) {
  setObjectName(QStringLiteral("klipyPlayback"));
  setWindowTitle(QStringLiteral("GIF от KLIPY"));
  auto* column = new QVBoxLayout(this);
  auto* title = plainLabel(QStringLiteral("GIF от KLIPY"), this, "playbackTitle");
  title->setFont(ui::Theme::font(16, QFont::DemiBold));
  column->addWidget(title);
  // The pages are added in the order loading 0, failed 1, ready 2, and load() switches by these
  // numbers.
  stack_ = new QStackedWidget(this);
  stack_->setFixedSize(480, 310);
  auto* loading = new QWidget(stack_);
  auto* l = new QVBoxLayout(loading);
  l->addWidget(busyRing(loading), 0, Qt::AlignCenter);
  stack_->addWidget(loading);
  auto* failed =
      plainLabel(QStringLiteral("GIF можно открыть на сайте KLIPY."), stack_, "playbackFailed");
  failed->setAlignment(Qt::AlignCenter);
  stack_->addWidget(failed);
  auto* ready = new QWidget(stack_);
  auto* r = new QVBoxLayout(ready);
  r->setContentsMargins(0, 0, 0, 0);
  picture_ = new QLabel(ready);
  picture_->setObjectName(QStringLiteral("playbackPicture"));
  picture_->setAlignment(Qt::AlignCenter);
  picture_->setAccessibleName(QStringLiteral("Анимация GIF"));
  r->addWidget(picture_, 1);
  sourceLabel_ = plainLabel(QString(), ready, "playbackSource");
  sourceLabel_->setAlignment(Qt::AlignCenter);
  r->addWidget(sourceLabel_);
  stack_->addWidget(ready);
  column->addWidget(stack_);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* site = new QPushButton(QStringLiteral("Открыть на KLIPY"), this);
  site->setObjectName(QStringLiteral("playbackSite"));
  site->setAutoDefault(false);
  connect(site, &QPushButton::clicked, this,
          [this] { WindowsDesktop::openKlipy([](bool) {}, slug_); });
  buttons->addWidget(site);
  auto* close = new QPushButton(QStringLiteral("Закрыть"), this);
  close->setObjectName(QStringLiteral("playbackClose"));
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  buttons->addWidget(close);
  column->addLayout(buttons);
  // Comes last, because load() may run at once up to its first wait, and without a session it
  // switches stack_ straight away.
  load();
}

QCoro::Task<> KlipyPlayback::load() {
  auto alive = alive_;
  QPointer<KlipyPlayback> self(this);
  QByteArray bytes;
  std::optional<QString> source;
  bool ok = false;
  try {
    if (!session_) throw std::runtime_error("no session");
    KlipyQuery q;
    q.slug = slug_;
    auto call = session_->klipy(std::move(q));
    const Json answer = co_await std::move(call);
    if (!self) co_return;
    std::optional<KlipyGif> found;
    // An answer without this exact slug leaves ok false and ends on the failed page.
    for (const KlipyGif& g : readKlipyGifs(answer))
      if (g.slug == slug_) {
        found = g;
        break;
      }
    if (found) {
      source = found->source;
      auto download = gif::readAnimation(found->media, gif::FetchLimits(), this);
      bytes = co_await std::move(download);
      ok = true;
    }
  } catch (...) {
    ok = false;
  }
  // Destroying the dialog cancels the download, which throws, so this point is also reached with
  // self null.
  if (!self) co_return;
  if (!ok) {
    state_ = State::failed;
    stack_->setCurrentIndex(1);
    co_return;
  }
  source_ = source;
  state_ = State::ready;
  animation_ = new GifAnimation(std::move(bytes), 0, this);
  sourceLabel_->setText(source.value_or(QString()));
  sourceLabel_->setVisible(source && !source->isEmpty());
  auto show = [this] {
    if (animation_->failed()) {
      picture_->setPixmap(QPixmap());
      picture_->setText(QStringLiteral("Не удалось воспроизвести GIF."));
      return;
    }
    const QImage& f = animation_->frame();
    // An empty label falls back to 480x280, where a 960x540 frame becomes 480x270.
    const QSize space = picture_->contentsRect().size().isEmpty() ? QSize(480, 280)
                                                                  : picture_->contentsRect().size();
    // Scaled down to fit, never enlarged.
    const QImage shown = f.width() > space.width() || f.height() > space.height()
                             ? f.scaled(space, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                             : f;
    picture_->setPixmap(QPixmap::fromImage(shown));
  };
  connect(animation_, &GifAnimation::frameChanged, this, show);
  connect(animation_, &GifAnimation::failedToShow, this, show);
  stack_->setCurrentIndex(2);
}

}  // namespace kiv
