/*
 * Loads, lays out and paints one media tile, and reports the chosen action through the config's
 * callback. Nothing loads until ensureLoaded, which paint calls first; it takes either the
 * animation path or the preview path, and both end in the changed signal. Results arrive later
 * through a coroutine, a signal or a future watcher, so each carries the generation it started
 * with and is dropped once setConfig has moved to another message. What has arrived so far decides
 * layer, which picks the picture paint draws, and ratio, which feeds naturalSize.
 */
#include "media/chat_media_tile.h"

#include <algorithm>
#include <cmath>

#include <QDateTime>
#include <QFutureWatcher>
#include <QImageReader>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include "media/gif_player.h"
#include "ui/icons.h"
#include "ui/text_runs.h"
#include "ui/theme.h"

namespace kiv {

namespace {

// Stored previews come from the sender: decoded off the interface thread,
// only when their header states a sane size, and never above what a tile
// can show.
QImage decodeStoredPreview(const QByteArray& png) {
  // Returns a null image on any failure, which the tile later shows as an empty layer.
  QBuffer buffer;
  buffer.setData(png);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // size() takes the dimensions from the header, so an oversized picture is turned down before its
  // pixels are decoded.
  const QSize size = reader.size();
  if (!size.isValid() || size.isEmpty()) return {};
  // Widened to 64 bits before multiplying, since the product of two large int sides could
  // overflow.
  if (qint64(size.width()) * size.height() > kMaxPreviewPixels) return {};
  // Twice kMaxWide. A 1712x856 preview, for example, is read at 856x428; smaller ones keep their
  // size. The scaled size has to be set before read().
  constexpr int kLongest = 2 * 428;
  if (std::max(size.width(), size.height()) > kLongest)
    reader.setScaledSize(size.scaled(kLongest, kLongest, Qt::KeepAspectRatio));
  return reader.read();
}

// The point is the badge's top left corner by default; with right or bottom set it is that edge
// instead. With a text 30 wide the badge is 42 wide, so right-aligned at x = 300 it spans 258 to
// 300.
void badge(QPainter& p, const QPointF& at, const QString& text, bool right = false,
           bool bottom = false) {
  const QFont f = ui::Theme::font(11, QFont::DemiBold);
  const double w = ui::text::width(text, f) + 12;
  QRectF r(at, QSizeF(w, 20));
  if (right) r.moveRight(at.x());
  if (bottom) r.moveBottom(at.y());
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 0, 150));
  p.drawRoundedRect(r, 6, 6);
  p.setPen(QColor(255, 255, 255, 235));
  ui::text::drawLine(p, r, text, f, Qt::AlignCenter);
}

}  // namespace

ChatMediaTile::ChatMediaTile(ChatMediaTileConfig config, QObject* parent)
    : QObject(parent), config_(std::move(config)) {}

ChatMediaTile::~ChatMediaTile() = default;

void ChatMediaTile::setConfig(ChatMediaTileConfig config) {
  // Ids are optional: a message that gains an id counts as another one, while two without an id
  // count as the same.
  const bool other = config.message.id != config_.message.id;
  config_ = std::move(config);
  if (!other) return;
  // Another message: its own loads.
  ++generation_;
  started_ = false;
  preview_.reset();
  previewDecoding_ = false;
  previewImage_ = {};
  animationLoading_ = false;
  animation_.reset();
  delete gif_;
  gif_ = nullptr;
  // Zero marks the scaled pixmap as out of date, so the next picture is scaled afresh.
  scaledKey_ = 0;
}

void ChatMediaTile::ensureLoaded() {
  if (started_) return;
  started_ = true;
  // Captured now so that a late result can be told from one for the current message.
  const int g = generation_;
  if (config_.loadAnimation) {
    // A GIF tile never asks for a preview.
    preview_ = std::make_shared<PreviewLoad>();
    // An already resolved empty load keeps layer from waiting for a preview; animationLoading_
    // alone then holds the spinner.
    preview_->resolve(std::nullopt);
    animationLoading_ = true;
    loadAnimation(g);
    return;
  }
  preview_ = config_.loadPreview ? config_.loadPreview() : nullptr;
  if (!preview_) {
    preview_ = std::make_shared<PreviewLoad>();
    preview_->resolve(std::nullopt);
  }
  if (preview_->isReady()) {
    previewArrived(g);
  } else {
    // A preview that is already there is handled at once above, as this connection only serves one
    // that becomes ready later.
    connect(preview_.get(), &PreviewLoad::ready, this, [this, g] { previewArrived(g); });
  }
}

QCoro::Task<> ChatMediaTile::loadAnimation(int g) {
  QPointer<ChatMediaTile> self(this);
  std::optional<QByteArray> bytes;
  try {
    bytes = co_await config_.loadAnimation();
  } catch (...) {
    // A failed download is treated like a missing file: the spinner gives way to an icon.
    bytes.reset();
  }
  // The tile may be gone after the wait, so self is tested before any member is read. A stale load
  // must also leave animationLoading_ alone, because it now belongs to the newer load.
  if (!self || generation_ != g) co_return;
  animationLoading_ = false;
  if (bytes && supportedGif(*bytes)) {
    // The bytes stay in animation_ after the player is built: layer and ratio both depend on them.
    animation_ = std::move(bytes);
    // Frames are decoded off the interface thread, one ahead of the shown.
    gif_ = new GifAnimation(*animation_, kAnimationWidth, this);
    connect(gif_, &GifAnimation::frameChanged, this, [this] { emit changed(false); });
  }
  emit changed(true);
}

void ChatMediaTile::previewArrived(int g) {
  if (g != generation_ || !preview_) return;
  const auto& value = preview_->value();
  if (value && !value->png.isEmpty()) {
    decodePreview(g, value->png);
  }
  // Sent before the decoding ends, because the stated width and height already settle the ratio.
  // That is why the end of decoding reports no resize.
  emit changed(true);
}

// The worker gets its own copy of the bytes and touches no member, so the tile may be destroyed
// while it runs.
void ChatMediaTile::decodePreview(int g, QByteArray png) {
  previewDecoding_ = true;
  auto* watcher = new QFutureWatcher<QImage>(this);
  // Connected before setFuture, so that a decode which finishes quickly is still noticed.
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, g] {
    watcher->deleteLater();
    if (generation_ != g) return;
    previewDecoding_ = false;
    previewImage_ = watcher->result();
    scaledKey_ = 0;
    emit changed(false);
  });
  watcher->setFuture(QtConcurrent::run([png] { return decodeStoredPreview(png); }));
}

// Empty both while the load is pending and when it ended without a preview; layer asks isReady to
// tell the two apart.
std::optional<ChatPreview> ChatMediaTile::preview() const {
  if (!preview_ || !preview_->isReady()) return std::nullopt;
  return preview_->value();
}

// The animation's own ratio comes first, then the preview's size, then the attachment's. A missing
// or zero side gives 16:9 for a video and 4:3 otherwise. Stated sizes are clamped, so 4000x1000
// gives 2.1 instead of 4.
double ChatMediaTile::ratio() const {
  if (animation_) return gifAspectRatio(*animation_);
  const auto& a = config_.message.attachment;
  qint64 w = 0, h = 0;
  if (const auto p = preview()) {
    w = p->width;
    h = p->height;
  } else if (a) {
    w = a->width.value_or(0);
    h = a->height.value_or(0);
  }
  if (w < 1 || h < 1) return a && a->video ? 16.0 / 9.0 : 4.0 / 3.0;
  return std::clamp(double(w) / double(h), 0.63, 2.1);
}

// The width is chosen first and the height follows from the ratio. A 1600x900 picture with 400
// available becomes 400x225; a 900x1600 one is clamped to 0.63 and becomes 286 wide and about 454
// high. A GIF aims at a height of 300 with a width of at most 360, so ratio 2 gives 360x180.
QSizeF ChatMediaTile::naturalSize(double available) const {
  const double r = ratio();
  const bool gif = config_.message.attachment && config_.message.attachment->gif();
  double most = 0;
  if (gif) {
    most = std::clamp(300 * r, 0.0, 360.0);
  } else {
    most = r < 1 ? kMaxTall : kMaxWide;
  }
  const double w = std::max(1.0, std::min(most, available));
  return QSizeF(w, w / r);
}

// The order matters: finished pictures win over a load still running, and the icons are left for a
// load that ended with no picture bytes.
ChatMediaTile::Layer ChatMediaTile::layer() const {
  if (animation_) return Layer::animation;
  if (!previewImage_.isNull()) return Layer::preview;
  const auto p = preview();
  const bool loading = animationLoading_ || previewDecoding_ || !preview_ || !preview_->isReady();
  if (loading) return Layer::spinner;
  if (p && !p->png.isEmpty()) return Layer::none;  // could not be decoded
  const auto& a = config_.message.attachment;
  return a && a->video ? Layer::videoIcon : Layer::pictureIcon;
}

// Whole seconds, rounded down, with no hours: 65999 ms gives 1:05 and an hour gives 60:00.
QString ChatMediaTile::duration(qint64 ms) {
  const qint64 s = ms / 1000;
  return QString::number(s / 60) + QLatin1Char(':') +
         QStringLiteral("%1").arg(s % 60, 2, 10, QLatin1Char('0'));
}

QString ChatMediaTile::timeLabel() const {
  if (config_.message.timestamp < 1) return {};
  return QDateTime::fromMSecsSinceEpoch(config_.message.timestamp)
      .toLocalTime()
      .toString(QStringLiteral("HH:mm"));
}

QRectF ChatMediaTile::actionsButton(const QRectF& box) {
  return QRectF(box.right() - 6 - 28, box.top() + 6, 28, 28);
}

QRectF ChatMediaTile::selectBox(const QRectF& box) {
  return QRectF(box.left() + 8, box.bottom() - 8 - 20, 20, 20);
}

// Keeps a single scaled pixmap, reused until the image, size or mode changes. The returned
// reference shows other content after the next call with different arguments. With cover, a
// 200x100 image in a 100x100 box stays 200x100 and paint's clip cuts the sides.
const QPixmap& ChatMediaTile::scaled(const QImage& image, const QSizeF& size, bool cover) const {
  const qint64 key = image.cacheKey();
  if (key != scaledKey_ || size != scaledSize_ || cover != scaledCover_) {
    const QSize target = size.toSize().expandedTo(QSize(1, 1));
    const QImage s =
        image.scaled(target, cover ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio,
                     Qt::SmoothTransformation);
    scaled_ = QPixmap::fromImage(s);
    scaledKey_ = key;
    scaledSize_ = size;
    scaledCover_ = cover;
  }
  return scaled_;
}

void ChatMediaTile::paint(QPainter& p, const QRectF& box, bool hover, bool actionsHot) const {
  // Loading starts on first paint. A preview that is ready by then makes changed fire from inside
  // this call.
  const_cast<ChatMediaTile*>(this)->ensureLoaded();
  const auto& scheme = ui::Theme::scheme();
  const auto& a = config_.message.attachment;
  const bool gif = a && a->gif();
  const bool video = a && a->video;
  p.save();
  QPainterPath shape;
  shape.addRoundedRect(box, kRadius, kRadius);
  p.setClipPath(shape, Qt::IntersectClip);
  if (!gif) p.fillRect(box, QColor(0x11, 0x14, 0x1B));

  const Layer l = layer();
  auto drawPicture = [&](const QImage& image) {
    const QPixmap& pm = scaled(image, box.size(), config_.compact);
    // Logical size for placing the pixmap; the source rectangle below stays in the pixmap's own
    // pixels.
    const QSizeF s = QSizeF(pm.size()) / pm.devicePixelRatio();
    p.drawPixmap(
        QRectF(QPointF(box.center().x() - s.width() / 2, box.center().y() - s.height() / 2), s), pm,
        QRectF(QPointF(0, 0), QSizeF(pm.size())));
  };
  switch (l) {
    case Layer::animation:
      if (gif_) {
        const QImage& frame = gif_->frame();
        if (!frame.isNull()) {
          const QSizeF fit =
              QSizeF(frame.size())
                  .scaled(box.size(),
                          config_.compact ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio);
          p.setRenderHint(QPainter::SmoothPixmapTransform);
          p.drawImage(QRectF(QPointF(box.center().x() - fit.width() / 2,
                                     box.center().y() - fit.height() / 2),
                             fit),
                      frame);
        }
      }
      break;
    case Layer::preview:
      drawPicture(previewImage_);
      break;
    case Layer::spinner: {
      const QRectF ring(box.center().x() - 14, box.center().y() - 14, 28, 28);
      p.setPen(QPen(QColor(255, 255, 255, 60), 3));
      p.setBrush(Qt::NoBrush);
      p.drawEllipse(ring);
      p.setPen(QPen(scheme.primary, 3, Qt::SolidLine, Qt::RoundCap));
      // Qt counts arcs in sixteenths of a degree, counterclockwise from three o'clock: this one
      // starts at the top and runs 100 degrees clockwise.
      p.drawArc(ring, 90 * 16, -100 * 16);
      break;
    }
    case Layer::videoIcon:
    case Layer::pictureIcon:
      ui::Icons::paint(p, QRectF(box.center().x() - 18, box.center().y() - 18, 36, 36),
                       l == Layer::videoIcon ? QStringLiteral("movie") : QStringLiteral("image"),
                       scheme.onSurfaceVariant);
      break;
    case Layer::none:
      break;
  }

  // Overlays, each above the ones before.
  double topLeft = box.left() + 8;
  if (gif) {
    badge(p, QPointF(topLeft, box.top() + 8), QStringLiteral("GIF"));
    // 12 for the badge's padding plus a gap of 6, so a duration badge would sit beside this one.
    topLeft += ui::text::width(QStringLiteral("GIF"), ui::Theme::font(11, QFont::DemiBold)) + 18;
  }
  if (video && config_.extra == 0) {
    // The circle takes 40% of the shorter side, capped at 56: a 100x80 box gives 32, and the cap
    // applies from 140 up.
    const double d = std::min(56.0, std::min(box.width(), box.height()) * 0.4);
    const QRectF c(box.center().x() - d / 2, box.center().y() - d / 2, d, d);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 140));
    p.drawEllipse(c);
    QPainterPath tri;
    tri.moveTo(c.left() + d * 0.38, c.top() + d * 0.28);
    tri.lineTo(c.left() + d * 0.38, c.bottom() - d * 0.28);
    tri.lineTo(c.right() - d * 0.26, c.center().y());
    tri.closeSubpath();
    p.setBrush(QColor(255, 255, 255, 240));
    p.drawPath(tri);
  }
  qint64 ms = 0;
  // A duration stated by the attachment wins, even a zero; the preview's is used only when there
  // is none.
  if (a && a->durationMs) {
    ms = *a->durationMs;
  } else if (const auto shown = preview(); shown && shown->durationMs) {
    ms = *shown->durationMs;
  }
  if (video && ms > 0) badge(p, QPointF(topLeft, box.top() + 8), duration(ms));
  const QString time = timeLabel();
  if (!config_.compact && !time.isEmpty())
    badge(p, QPointF(box.right() - 8, box.bottom() - 8), time, true, true);
  // Three states: no value draws no box, false an empty one, true a filled one with a check.
  if (config_.selected) {
    const QRectF r = selectBox(box);
    p.setPen(QPen(QColor(255, 255, 255, 230), 1.5));
    p.setBrush(*config_.selected ? scheme.primary : QColor(0, 0, 0, 110));
    p.drawRoundedRect(r, 4, 4);
    if (*config_.selected) ui::Icons::paint(p, r, QStringLiteral("check"), scheme.onPrimary);
  }
  if (config_.extra > 0) {
    p.fillRect(box, QColor(0, 0, 0, 130));
    p.setPen(QColor(255, 255, 255));
    ui::text::drawLine(p, box, QStringLiteral("+") + QString::number(config_.extra),
                       ui::Theme::font(24, QFont::DemiBold), Qt::AlignCenter);
  }
  if (hover) {
    const QRectF r = actionsButton(box);
    p.setPen(Qt::NoPen);
    p.setBrush(actionsHot ? QColor(0, 0, 0, 200) : QColor(0, 0, 0, 150));
    p.drawEllipse(r);
    ui::Icons::paint(p, r.adjusted(5, 5, -5, -5), QStringLiteral("more_horiz"),
                     QColor(255, 255, 255, 235));
  }
  // Drops the rounded clip first; the outline is inset by half its pen width so that it stays
  // inside the box.
  p.restore();
  if (!gif) {
    p.setPen(QPen(QColor(255, 255, 255, 40), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), kRadius, kRadius);
  }
}

void ChatMediaTile::press() {
  if (!config_.onAction) return;
  // Having a selected value at all means the chat is selecting, whether it is true or false.
  config_.onAction(config_.selected ? ChatMediaAction::select : ChatMediaAction::open);
}

QList<std::pair<QString, ChatMediaAction>> ChatMediaTile::menuItems() const {
  const bool hasId = config_.message.id.has_value();
  QList<std::pair<QString, ChatMediaAction>> items;
  items.append({QStringLiteral("Открыть"), ChatMediaAction::open});
  items.append({QStringLiteral("Ответить"), ChatMediaAction::reply});
  if (!config_.protectedChat) items.append({QStringLiteral("Сохранить"), ChatMediaAction::save});
  if (hasId && !config_.protectedChat)
    items.append({QStringLiteral("Переслать…"), ChatMediaAction::forward});
  if (config_.pinLabel) items.append({*config_.pinLabel, ChatMediaAction::pin});
  if (hasId && !config_.message.introduction)
    items.append({config_.selected.value_or(false) ? QStringLiteral("Снять выделение")
                                                   : QStringLiteral("Выбрать сообщение"),
                  ChatMediaAction::select});
  if (hasId) items.append({QStringLiteral("Удалить…"), ChatMediaAction::deleteMessage});
  return items;
}

void ChatMediaTile::menu(const QPoint& globalPos) {
  QMenu menu;
  menu.setObjectName(QStringLiteral("mediaMenu"));
  menu.setStyleSheet(QStringLiteral("QMenu::item { min-height: 48px; padding: 0 20px; }"));
  for (const auto& [text, action] : menuItems()) menu.addAction(text)->setData(int(action));
  // exec runs its own event loop, in which the tile can be destroyed, so self is tested before
  // config_ is read.
  QPointer<ChatMediaTile> self(this);
  QAction* chosen = menu.exec(globalPos);
  if (!chosen || !self || !config_.onAction) return;
  config_.onAction(static_cast<ChatMediaAction>(chosen->data().toInt()));
}

}  // namespace kiv
