/*
 * Lets the user draw arrows, black boxes and a crop over a picture, then renders the result as
 * PNG. The canvas turns mouse positions into coordinates from 0 to 1 and passes them to the
 * dialog, which owns the strokes. One painting routine serves both the preview and the full-size
 * output, so marks land in the same place at either size. editKivImage checks and decodes the
 * bytes, opens the dialog and suspends until it finishes or is destroyed.
 */
#include "composer/image_markup.h"

#include <cmath>
#include <memory>

#include <QBuffer>
#include <QHBoxLayout>
#include <QImageReader>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <qcoro/qcorosignal.h>

#include "composer/media_preview.h"
#include "ui/icons.h"
#include "ui/theme.h"

namespace kiv::composer {

QPointF markPoint(QPointF normalised, QSizeF size) {
  return {normalised.x() * size.width(), normalised.y() * size.height()};
}

void paintImage(QPainter& painter, const QImage& image, QSizeF size,
                const QList<MarkStroke>& strokes) {
  const double W = size.width();
  const double H = size.height();
  painter.drawImage(QRectF(0, 0, W, H), image);
  // Line width is one hundredth of the shorter side, at least 2: a 1200x800 picture gets 8, a
  // 450x300 preview gets 3. Arrows therefore keep their proportions between preview and output
  // until the minimum applies.
  const double w = std::max(std::min(std::abs(W), std::abs(H)) / 100.0, 2.0);
  for (const MarkStroke& s : strokes) {
    const QPointF p1 = markPoint(s.start, size);
    const QPointF p2 = markPoint(s.end, size);
    switch (s.tool) {
      case MarkTool::redact:
        // A drag up or to the left gives a negative width or height, which normalized() turns
        // round.
        painter.fillRect(QRectF(p1, p2).normalized(), QColor(0, 0, 0));
        break;
      case MarkTool::arrow: {
        painter.setPen(QPen(kArrowColour, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawLine(p1, p2);
        const double a = std::atan2(p2.y() - p1.y(), p2.x() - p1.x());
        // The head is two strokes running back from the tip, 0.55 radians either side of the
        // shaft. For an arrow pointing right with w = 2, each is 8 long and ends about 6.8 left of
        // the tip and 4.2 above or below it.
        for (const double k : {-0.55, 0.55})
          painter.drawLine(p2, p2 - QPointF(std::cos(a + k), std::sin(a + k)) * (4 * w));
        break;
      }
      // A crop leaves no mark in the picture itself: renderMarkup cuts by it, and the canvas draws
      // its outline.
      case MarkTool::crop:
        break;
    }
  }
}

// The latest crop wins and earlier ones are ignored, so undoing it brings the previous one back.
// Crops are measured against the whole picture and do not nest: on 1200x800, a stroke from (0.75,
// 0.5) to (0.25, 0) gives x 300 to 900 and y 0 to 400.
QRectF cropRect(QSize image, const QList<MarkStroke>& strokes) {
  const QRectF whole(0, 0, image.width(), image.height());
  for (auto it = strokes.crbegin(); it != strokes.crend(); ++it)
    if (it->tool == MarkTool::crop)
      return QRectF(markPoint(it->start, whole.size()), markPoint(it->end, whole.size()))
          .normalized()
          .intersected(whole);
  return whole;
}

std::optional<QImage> renderMarkup(const QImage& image, const QList<MarkStroke>& strokes) {
  const QRectF crop = cropRect(image.size(), strokes);
  // A result under two pixels on either side counts as nothing to render; the caller gets no image
  // rather than an exception.
  if (crop.width() < 2 || crop.height() < 2) return std::nullopt;
  // Opaque photos stay opaque, which keeps the PNG small.
  const bool alpha = image.hasAlphaChannel();
  QImage out(int(std::lround(crop.width())), int(std::lround(crop.height())),
             alpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
  // QImage reports a failed allocation as a null image, on which no painter could work.
  // MarkupDialog::save() catches this and stays open.
  if (out.isNull()) throw std::runtime_error("markup image not allocated");
  out.fill(alpha ? QColor(Qt::transparent) : QColor(Qt::white));
  QPainter painter(&out);
  painter.setRenderHint(QPainter::Antialiasing);
  // Shifts the crop's corner to the origin: with a crop starting at x = 300, picture column 300
  // lands in output column 0. The full picture size is still passed below, because strokes are
  // relative to the whole picture, not to the crop.
  painter.translate(-crop.left(), -crop.top());
  paintImage(painter, image, QSizeF(image.size()), strokes);
  painter.end();
  return out;
}

MarkupCanvas::MarkupCanvas(MarkupDialog* dialog, QWidget* parent)
    : QWidget(parent), dialog_(dialog) {
  setObjectName(QStringLiteral("markupCanvas"));
  setCursor(Qt::CrossCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

// The picture is fitted into the widget and centred: 1200x800 in a 580x300 canvas becomes 450x300
// with 65 free on the left and right. Painting and mouse mapping both use this box, so they must
// not compute it separately.
QRectF MarkupCanvas::imageBox() const {
  const QSizeF image(dialog_->image().size());
  if (image.isEmpty() || width() <= 0 || height() <= 0) return {};
  const QSizeF box = image.scaled(QSizeF(size()), Qt::KeepAspectRatio);
  return QRectF(QPointF((width() - box.width()) / 2, (height() - box.height()) / 2), box);
}

void MarkupCanvas::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  scaled_ = QImage();
}

void MarkupCanvas::paintEvent(QPaintEvent*) {
  const QRectF box = imageBox();
  if (box.isEmpty()) return;
  // The preview draws one scaled copy; the marks follow the canvas size.
  const qreal ratio = devicePixelRatioF();
  // The copy is made in device pixels to stay sharp on scaled screens: a 450x300 box at ratio 1.5
  // needs 675x450. Comparing sizes also rebuilds it when the window moves to a screen with another
  // ratio.
  const QSize pixels = (box.size() * ratio).toSize();
  if (scaled_.size() != pixels) {
    // The box already has the right proportions; ignoring them here makes the copy exactly the
    // requested size, so the comparison above does not fail on each repaint because of rounding.
    scaled_ = dialog_->image().scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    scaled_.setDevicePixelRatio(ratio);
  }
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(box.topLeft());
  const QList<MarkStroke> strokes = dialog_->shownStrokes();
  paintImage(painter, scaled_, box.size(), strokes);
  // Only the newest crop is outlined, matching the one cropRect() will apply.
  for (auto it = strokes.crbegin(); it != strokes.crend(); ++it) {
    if (it->tool != MarkTool::crop) continue;
    painter.setPen(QPen(QColor(255, 255, 255), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(
        QRectF(markPoint(it->start, box.size()), markPoint(it->end, box.size())).normalized());
    break;
  }
}

// Clamping pins a drag that leaves the picture to its edge, so stored strokes stay within 0 to 1.
// In the canvas above, x = 290 gives (290 - 65) / 450 = 0.5.
QPointF MarkupCanvas::normalised(QPointF p) const {
  const QRectF box = imageBox();
  if (box.isEmpty()) return {};
  return {std::clamp((p.x() - box.left()) / box.width(), 0.0, 1.0),
          std::clamp((p.y() - box.top()) / box.height(), 0.0, 1.0)};
}

void MarkupCanvas::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  dialog_->beginStroke(normalised(event->position()));
}

void MarkupCanvas::mouseMoveEvent(QMouseEvent* event) {
  dialog_->updateStroke(normalised(event->position()));
}

void MarkupCanvas::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  dialog_->updateStroke(normalised(event->position()));
  dialog_->endStroke();
}

MarkupDialog::MarkupDialog(QImage image, QWidget* parent)
    : QDialog(parent), image_(std::move(image)) {
  setObjectName(QStringLiteral("markupDialog"));
  setWindowTitle(QStringLiteral("Фото перед отправкой"));
  ui::Theme::apply(this);
  const auto& scheme = ui::Theme::scheme();
  auto* v = new QVBoxLayout(this);
  auto* content = new QWidget(this);
  content->setFixedSize(580, 360);
  auto* c = new QVBoxLayout(content);
  c->setContentsMargins(0, 0, 0, 0);
  auto* tools = new QHBoxLayout();
  tools->setSpacing(6);
  const struct {
    const char* label;
    const char* name;
    MarkTool tool;
  } chips[] = {{"Стрелка", "markArrow", MarkTool::arrow},
               {"Закрыть участок", "markRedact", MarkTool::redact},
               {"Обрезать", "markCrop", MarkTool::crop}};
  // The order of these chips must match the tools array in refresh(), which pairs them by index.
  for (const auto& chip : chips) {
    auto* b = new QPushButton(QString::fromUtf8(chip.label), content);
    b->setObjectName(QString::fromLatin1(chip.name));
    b->setCheckable(true);
    b->setStyleSheet(QStringLiteral("QPushButton{border:1px solid %1;border-radius:8px;"
                                    "padding:4px 12px;background:transparent;color:%2;}"
                                    "QPushButton:checked{background:%3;color:%4;}")
                         .arg(scheme.outlineVariant.name(), scheme.onSurface.name(),
                              scheme.primaryContainer.name(), scheme.onPrimaryContainer.name()));
    const MarkTool tool = chip.tool;
    connect(b, &QPushButton::clicked, this, [this, tool] { setTool(tool); });
    tools->addWidget(b);
    chips_.push_back(b);
  }
  undo_ = new QToolButton(content);
  undo_->setObjectName(QStringLiteral("markUndo"));
  undo_->setIcon(ui::Icons::icon(QStringLiteral("undo"), scheme.onSurfaceVariant, 20));
  undo_->setToolTip(QStringLiteral("Отменить последнее изменение"));
  undo_->setAccessibleName(QStringLiteral("Отменить последнее изменение"));
  undo_->setAutoRaise(true);
  connect(undo_, &QToolButton::clicked, this, [this] { undo(); });
  tools->addWidget(undo_);
  tools->addStretch(1);
  c->addLayout(tools);
  canvas_ = new MarkupCanvas(this, content);
  c->addWidget(canvas_, 1);
  v->addWidget(content);

  auto* actions = new QHBoxLayout();
  actions->addStretch(1);
  cancel_ = new QPushButton(QStringLiteral("Отмена"), this);
  cancel_->setObjectName(QStringLiteral("markCancel"));
  cancel_->setAutoDefault(false);
  connect(cancel_, &QPushButton::clicked, this, [this] {
    if (!saving_) reject();
  });
  actions->addWidget(cancel_);
  add_ = new QPushButton(QStringLiteral("Добавить в чат"), this);
  add_->setObjectName(QStringLiteral("markAdd"));
  add_->setAutoDefault(false);
  add_->setStyleSheet(
      QStringLiteral("QPushButton{background:%1;color:%2;border-radius:14px;"
                     "padding:6px 16px;}QPushButton:disabled{background:%3;}")
          .arg(scheme.primary.name(), scheme.onPrimary.name(), scheme.surfaceContainerHigh.name()));
  connect(add_, &QPushButton::clicked, this, [this] { save(); });
  actions->addWidget(add_);
  v->addLayout(actions);
  refresh();
}

void MarkupDialog::setTool(MarkTool tool) {
  tool_ = tool;
  refresh();
}

// The stroke still being dragged is added last for the preview; save() uses the finished strokes
// only.
QList<MarkStroke> MarkupDialog::shownStrokes() const {
  QList<MarkStroke> out = strokes_;
  if (stroke_) out.push_back(*stroke_);
  return out;
}

void MarkupDialog::beginStroke(QPointF at) {
  // The tool is copied into the stroke, so choosing another one later does not alter marks already
  // begun.
  stroke_ = MarkStroke{at, at, tool_};
  canvas_->update();
}

void MarkupDialog::updateStroke(QPointF at) {
  if (!stroke_) return;
  stroke_->end = at;
  canvas_->update();
}

void MarkupDialog::endStroke() {
  if (stroke_) {
    const QPointF d = stroke_->end - stroke_->start;
    // Drops clicks and tiny slips. The distance is in normalised units, so 0.01 is one hundredth
    // of the width or height: a move of (0.006, 0.006) measures about 0.0085 and is discarded,
    // (0.008, 0.008) about 0.0113 and is kept.
    if (std::hypot(d.x(), d.y()) > 0.01) strokes_.push_back(*stroke_);
  }
  stroke_.reset();
  refresh();
}

void MarkupDialog::undo() {
  if (strokes_.isEmpty()) return;
  strokes_.removeLast();
  refresh();
}

void MarkupDialog::save() {
  if (saving_) return;
  saving_ = true;
  refresh();
  QPointer<MarkupDialog> self(this);
  try {
    const std::optional<QImage> out = renderMarkup(image_, strokes_);
    QByteArray png;
    if (out) {
      QBuffer buffer(&png);
      buffer.open(QIODevice::WriteOnly);
      // An encoder failure may leave partial bytes; clearing them makes it look like an empty
      // render, which does not close the dialog.
      if (!out->save(&buffer, "PNG")) png.clear();
    }
    if (self && isVisible() && !png.isEmpty()) {
      result_ = png;
      accept();
    }
  } catch (...) {
    // Rendering failed: the dialog stays open to save again or cancel.
  }
  // Reached with a visible dialog only when nothing was accepted, so the buttons come back for
  // another try. After accept() the dialog is hidden and saving_ stays set, which blocks a second
  // save.
  if (self && isVisible()) {
    saving_ = false;
    refresh();
  }
}

void MarkupDialog::refresh() {
  const MarkTool tools[] = {MarkTool::arrow, MarkTool::redact, MarkTool::crop};
  for (int i = 0; i < chips_.size(); ++i) chips_[i]->setChecked(tools[i] == tool_);
  undo_->setEnabled(!strokes_.isEmpty());
  cancel_->setEnabled(!saving_);
  add_->setEnabled(!saving_);
  canvas_->update();
}

// Throws when the bytes cannot be read or decoded, and returns no value when the context widget or
// the dialog has gone away. The bytes are taken by value so that the buffer stays valid for the
// coroutine's whole life.
QCoro::Task<std::optional<QByteArray>> editKivImage(QWidget* context, QByteArray bytes) {
  QPointer<QWidget> screen(context);
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  // Measured before any pixel is decoded.
  if (checkImage(&buffer) != ImageCheck::ok) throw std::runtime_error("image not readable");
  // The check reads from the same buffer, so decoding has to start again from the first byte.
  buffer.seek(0);
  QImage image;
  {
    QImageReader reader(&buffer);
    // A phone photo is marked up, and saved, the way it is meant to be seen.
    reader.setAutoTransform(true);
    image = reader.read();  // the first frame of an animation
  }
  if (image.isNull()) throw std::runtime_error("image not decoded");
  if (!screen) co_return std::nullopt;
  // The dialog is a child of the window and dies with it, even during the wait below; the QPointer
  // then becomes null and the result stays empty.
  QPointer<MarkupDialog> dialog = new MarkupDialog(std::move(image), screen->window());
  auto wait = std::make_shared<DialogWait>();
  auto end = [wait] {
    if (wait->done) return;
    wait->done = true;
    emit wait->ended();
  };
  QObject::connect(dialog, &QDialog::finished, wait.get(), end);
  // Destruction without a finished signal would otherwise leave the coroutine suspended for good.
  // When both signals come, the done flag lets only the first one through.
  QObject::connect(dialog, &QObject::destroyed, wait.get(), end);
  dialog->open();
  if (!wait->done) co_await qCoro(wait.get(), &DialogWait::ended);
  std::optional<QByteArray> result;
  if (dialog) {
    result = dialog->png();
    dialog->hide();
    // Deletion is deferred because the coroutine may be resumed from within the dialog's own
    // finished signal.
    dialog->deleteLater();
  }
  co_return result;
}

}  // namespace kiv::composer
