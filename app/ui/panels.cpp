/*
 * Implements the moving, layered and hover-driven widgets of the desktop screens, painted by hand
 * in theme colours. The animated ones keep a current value, let a QVariantAnimation change it and
 * derive geometry or opacity from it; with animations off in the theme they jump straight to the
 * end state. Slides and fades that are turned round midway go on from the current value. The glass
 * surface captures what lies under it and sends that through one shared blur before tinting it.
 */
#include "ui/panels.h"

#include <algorithm>
#include <cmath>

#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "ui/icons.h"
#include "ui/text_runs.h"
#include "ui/theme.h"

namespace kiv::ui {
namespace {

// Used as a widget mask. A region is made of whole pixels, so its curved edge is not anti-aliased.
QRegion roundedRegion(const QRect& rect, double radius) {
  QPainterPath path;
  path.addRoundedRect(QRectF(rect), radius, radius);
  return QRegion(path.toFillPolygon().toPolygon());
}

// The layout takes over the child's geometry and parent; a null child leaves an empty layout.
void fillParent(QWidget* parent, QWidget* child) {
  auto* layout = new QVBoxLayout(parent);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  if (child) layout->addWidget(child);
}

}  // namespace

// ---- SlidingSidePanel

SlidingSidePanel::SlidingSidePanel(QWidget* child, double width, bool open, QWidget* parent)
    : QWidget(parent),
      child_(child),
      width_(width),
      open_(open),
      reserved_(open),
      value_(open ? 1.0 : 0.0) {
  // The child gets no layout: it is placed by hand, so it keeps its full width while part of it is
  // pushed past the panel's edge.
  child_->setParent(this);
  // Content moves as one layer without repainting itself.
  child_->setAttribute(Qt::WA_TransparentForMouseEvents, !open_);
  controller_ = new QVariantAnimation(this);
  controller_->setDuration(metrics::kSlideMs);
  // Linear because position() applies the easing. The raw value stays proportional to time, which
  // setOpen() relies on when it shortens a reversed slide.
  controller_->setEasingCurve(QEasingCurve::Linear);
  connect(controller_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    value_ = v.toDouble();
    place();
  });
  connect(controller_, &QVariantAnimation::finished, this, [this] { settle(); });
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  setFixedWidth(reserved_ ? static_cast<int>(width_) : 0);
  place();
}

SlidingSidePanel::~SlidingSidePanel() { controller_->stop(); }

double SlidingSidePanel::position() const {
  // Turns progress into an eased offset: 1 gives 0 (in place), 0 gives 1 (a full width to the
  // right), and 0.25 gives 1 - 0.0625 = 0.9375.
  return 1.0 - QEasingCurve(QEasingCurve::InOutCubic).valueForProgress(value_);
}

QSize SlidingSidePanel::sizeHint() const {
  return {reserved_ ? static_cast<int>(width_) : 0, child_->sizeHint().height()};
}

// While the space is not reserved the widget stays at zero width, and the new width takes effect
// at the next opening.
void SlidingSidePanel::setPanelWidth(double width) {
  width_ = width;
  if (reserved_) setFixedWidth(static_cast<int>(width_));
  place();
}

void SlidingSidePanel::setOpen(bool open) {
  if (open == open_) return;
  open_ = open;
  child_->setAttribute(Qt::WA_TransparentForMouseEvents, !open_);
  // Opening takes the full width before the slide starts, so the neighbours are laid out once and
  // not on every frame. Closing leaves the width alone here; settle() gives it back.
  if (open_) {
    reserved_ = true;
    setFixedWidth(static_cast<int>(width_));
  }
  controller_->stop();
  // No animation runs on this path, so settle() is not called and the reserved width has to be
  // updated here.
  if (!Theme::animationsEnabled()) {
    value_ = open_ ? 1.0 : 0.0;
    reserved_ = open_;
    setFixedWidth(reserved_ ? static_cast<int>(width_) : 0);
    place();
    return;
  }
  const double target = open_ ? 1.0 : 0.0;
  controller_->setStartValue(value_);
  controller_->setEndValue(target);
  // The time follows the distance left, which keeps the speed equal after a reversal: from 0.25 to
  // 1 takes three quarters of kSlideMs. At least 1 ms, so the animation still runs and finishes.
  controller_->setDuration(
      std::max(1, static_cast<int>(std::round(std::abs(target - value_) * metrics::kSlideMs))));
  controller_->start();
}

// Runs when a slide reaches its end. After an opening nothing is left to do; after a closing the
// width drops to zero in one step.
void SlidingSidePanel::settle() {
  if (value_ <= 0.0 && !open_ && reserved_) {
    reserved_ = false;
    setFixedWidth(0);
  }
}

void SlidingSidePanel::place() {
  const int w = static_cast<int>(width_);
  child_->setGeometry(static_cast<int>(std::round(position() * w)), 0, w, height());
}

void SlidingSidePanel::resizeEvent(QResizeEvent*) { place(); }

// ---- GlassPanel and GraphitePanel

GlassPanel::GlassPanel(QWidget* child, QColor color, double radius, bool blur, QWidget* parent)
    : QWidget(parent), color_(color), radius_(radius), blur_(blur) {
  fillParent(this, child);
}

namespace {
// Counts how many blur objects were constructed, which made() reports.
int& blursMade() {
  static int made = 0;
  return made;
}
// Set while a panel captures its backdrop, so a glass panel in it is not blurred twice.
bool capturingBackdrop = false;
// The blur runs at a quarter of the size; sigma scales with it.
constexpr int kBlurStep = 4;
}  // namespace

// Precomputes the one-dimensional weights for the reduced image: sigma 8 / 4 = 2, radius 6, so 13
// weights from -6 to 6.
GlassBlur::GlassBlur() {
  ++blursMade();
  const double sigma = kSigma / kBlurStep;
  const int radius = static_cast<int>(std::ceil(sigma * 3));
  double sum = 0;
  for (int i = -radius; i <= radius; ++i) {
    const double w = std::exp(-(i * i) / (2 * sigma * sigma));
    kernel_.append(static_cast<float>(w));
    sum += w;
  }
  // The weights must add up to 1, or the blur would brighten or darken the picture.
  for (float& w : kernel_) w = static_cast<float>(w / sum);
}

const GlassBlur& GlassBlur::shared() {
  static const GlassBlur glass;
  return glass;
}

int GlassBlur::made() { return blursMade(); }

QImage GlassBlur::apply(const QImage& image) const {
  if (image.isNull()) return image;
  // Rounded up, so a narrow image never shrinks to zero: 101 pixels become 26 and 1 stays 1.
  const QSize small((image.width() + kBlurStep - 1) / kBlurStep,
                    (image.height() + kBlurStep - 1) / kBlurStep);
  QImage src = image.scaled(small, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                   .convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const int w = src.width(), h = src.height();
  const int radius = static_cast<int>(kernel_.size() / 2);
  // A Gaussian splits into a horizontal and a vertical pass, which costs 13 + 13 samples per pixel
  // and not 13 x 13. The second pass must read the finished result of the first.
  auto pass = [&](const QImage& in, bool horizontal) {
    QImage out(in.size(), QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < h; ++y) {
      auto* dst = reinterpret_cast<QRgb*>(out.scanLine(y));
      for (int x = 0; x < w; ++x) {
        float a = 0, r = 0, g = 0, b = 0;
        for (int k = -radius; k <= radius; ++k) {
          // Past the border the edge pixel is repeated; leaving those samples out would fade the
          // edges towards transparent.
          const int sx = horizontal ? std::clamp(x + k, 0, w - 1) : x;
          const int sy = horizontal ? y : std::clamp(y + k, 0, h - 1);
          const QRgb px = reinterpret_cast<const QRgb*>(in.constScanLine(sy))[sx];
          const float weight = kernel_[k + radius];
          a += weight * qAlpha(px), r += weight * qRed(px), g += weight * qGreen(px),
              b += weight * qBlue(px);
        }
        // The channels are premultiplied in source and target, so they are averaged directly and
        // transparent pixels add no colour of their own.
        dst[x] = qRgba(qRound(r), qRound(g), qRound(b), qRound(a));
      }
    }
    return out;
  };
  const QImage blurred = pass(pass(src, true), false);
  return blurred.scaled(image.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

QImage GlassPanel::backdrop() const {
  QImage image(size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QWidget* parent = parentWidget();
  if (!parent || size().isEmpty()) return image;
  QPainter p(&image);
  // The nearest ancestor that paints its own background gives the base.
  QWidget* base = parent;
  while (!base->isWindow() && !base->autoFillBackground() && base->parentWidget())
    base = base->parentWidget();
  const QPoint inBase = mapTo(base, QPoint());
  // Only the background is drawn, without children. The siblings follow one by one below, which
  // keeps this panel and whatever lies above it out of the picture.
  base->render(&p, QPoint(), QRegion(QRect(inBase, size())), QWidget::DrawWindowBackground);
  // Then the siblings that lie under the panel, in stacking order.
  const QRect area = geometry();
  for (QObject* object : parent->children()) {
    // Children are listed from bottom to top, so the ones after this panel cover it and are not
    // part of its backdrop.
    if (object == this) break;
    auto* sibling = qobject_cast<QWidget*>(object);
    if (!sibling || sibling->isWindow() || !sibling->isVisible()) continue;
    const QRect overlap = sibling->geometry().intersected(area);
    if (overlap.isEmpty()) continue;
    // The target point is in the panel's coordinates, the region in the sibling's. With the panel
    // at x 100 and a sibling 50 wide at x 80, the overlap starts at 100: it is drawn at 0 and read
    // from 20.
    sibling->render(&p, overlap.topLeft() - area.topLeft(),
                    QRegion(overlap.translated(-sibling->pos())),
                    QWidget::DrawWindowBackground | QWidget::DrawChildren);
  }
  return image;
}

void GlassPanel::paintEvent(QPaintEvent*) {
  QImage behind;
  // Rendering the siblings can paint another glass panel inside them. It finds the flag set,
  // leaves its image null and draws just its colour. The flag is shared by the panels, so painting
  // must stay on one thread.
  if (blur_ && !capturingBackdrop) {
    capturingBackdrop = true;
    behind = GlassBlur::shared().apply(backdrop());
    capturingBackdrop = false;
  }
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), radius_, radius_);
  if (!behind.isNull()) {
    p.save();
    p.setClipPath(shape);
    p.drawImage(QPoint(), behind);
    p.restore();
  }
  // The colour goes over the blurred image, which therefore shows only as far as the colour is
  // translucent.
  p.setBrush(color_);
  p.drawPath(shape);
}

void GlassPanel::resizeEvent(QResizeEvent*) {
  // The mask also clips the child, whose square corners would otherwise cover the rounding. It
  // depends on the size, so it is rebuilt on a resize.
  if (radius_ > 0) setMask(roundedRegion(rect(), radius_));
}

namespace {

// A cover laid over the whole panel, content included. It paints only the border and the corners
// outside the rounded shape, and lets the mouse through to the content below.
class PanelRim : public QWidget {
 public:
  explicit PanelRim(QWidget* panel) : QWidget(panel) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Moved in by half a pixel so that the 1-px pen falls on one row of pixels and not across two.
    const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath inside;
    inside.addRoundedRect(shape, GraphitePanel::kRadius, GraphitePanel::kRadius);
    QPainterPath outside;
    outside.addRect(QRectF(rect()));
    // The colour behind the panel hides whatever the content drew in the corners.
    const QWidget* behind = parentWidget()->parentWidget();
    const QColor back =
        behind ? behind->palette().color(behind->backgroundRole()) : Theme::scheme().surface;
    p.fillPath(outside.subtracted(inside), back);
    p.setPen(QPen(Theme::scheme().outlineVariant, 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(inside);
  }
};

}  // namespace

GraphitePanel::GraphitePanel(QWidget* child, QColor color, QWidget* parent)
    : QWidget(parent), color_(color) {
  fillParent(this, child);
  // Keeps the content off the outermost pixel, where the rim draws the border.
  layout()->setContentsMargins(1, 1, 1, 1);
  rim_ = new PanelRim(this);
  rim_->raise();
}

void GraphitePanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(color_);
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kRadius, kRadius);
}

void GraphitePanel::resizeEvent(QResizeEvent*) {
  rim_->setGeometry(rect());
  rim_->raise();
}

// The constructor adds the layout and the content before the rim exists, hence the null check. The
// rim's own arrival needs no raise, as the constructor does that.
void GraphitePanel::childEvent(QChildEvent* event) {
  QWidget::childEvent(event);
  // The rim stays above content added later.
  if (event->added() && rim_ && event->child() != rim_) rim_->raise();
}

// ---- PanelEntrance

PanelEntrance::PanelEntrance(QWidget* child, QWidget* parent) : QWidget(parent), child_(child) {
  child_->setParent(this);
}

// Only the first show plays the entrance; later ones leave the child where it is.
void PanelEntrance::showEvent(QShowEvent*) {
  if (played_) return;
  played_ = true;
  if (!Theme::animationsEnabled()) {
    offset_ = 0;
    place();
    return;
  }
  auto* tween = new QVariantAnimation(this);
  tween->setDuration(metrics::kEntranceMs);
  tween->setEasingCurve(QEasingCurve::OutCubic);
  tween->setStartValue(0.0);
  tween->setEndValue(1.0);
  connect(tween, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    // The tween's value is already eased; halfway, at 0.5, the child stands 5 px from its place.
    offset_ = (1.0 - v.toDouble()) * 10.0;
    place();
  });
  // The animation deletes itself at the end, so no pointer to it is kept.
  tween->start(QAbstractAnimation::DeleteWhenStopped);
  place();
}

void PanelEntrance::place() {
  // The child keeps the panel's full width, so while it is offset its right edge is cut off by the
  // panel.
  child_->setGeometry(static_cast<int>(std::round(offset_)), 0, width(), height());
}

void PanelEntrance::resizeEvent(QResizeEvent*) { place(); }

// ---- PanelResizeHandle

PanelResizeHandle::PanelResizeHandle(std::function<void(double)> onDrag, QWidget* parent)
    : QWidget(parent), onDrag_(std::move(onDrag)) {
  setFixedWidth(metrics::kHandleWidth);
  setCursor(Qt::SizeHorCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
}

void PanelResizeHandle::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(QPen(Theme::scheme().outlineVariant, 1));
  const double x = width() / 2.0;
  p.drawLine(QPointF(x, 0), QPointF(x, height()));
}

void PanelResizeHandle::mousePressEvent(QMouseEvent* event) {
  // Global coordinates, because the handle itself moves when its column is resized and local ones
  // would move with it.
  lastX_ = event->globalPosition().x();
  event->accept();
}

void PanelResizeHandle::mouseMoveEvent(QMouseEvent* event) {
  event->accept();
  if (!lastX_) return;
  const double x = event->globalPosition().x();
  // Reports the step since the last event, not the total: positions 100, 103, 101 give 3 and then
  // -2. The receiver has to add the steps up.
  const double dx = x - *lastX_;
  lastX_ = x;
  if (dx != 0 && onDrag_) onDrag_(dx);
}

void PanelResizeHandle::mouseReleaseEvent(QMouseEvent* event) {
  lastX_.reset();
  event->accept();
}

// ---- ProfileAvatar

ProfileAvatar::ProfileAvatar(QString shownName, std::optional<QByteArray> photo, double radius,
                             QWidget* parent)
    : QWidget(parent), name_(std::move(shownName)), photo_(decode(photo)), radius_(radius) {
  setFixedSize(sizeHint());
}

QSize ProfileAvatar::sizeHint() const {
  // Rounded up so the circle is not cut off: radius 16.25 gives 33 pixels.
  const int d = static_cast<int>(std::ceil(radius_ * 2));
  return {d, d};
}

void ProfileAvatar::setShownName(const QString& name) {
  name_ = name;
  update();
}

void ProfileAvatar::setPhoto(std::optional<QByteArray> photo) {
  photo_ = decode(photo);
  update();
}

QString ProfileAvatar::initialOf(const QString& shownName) {
  const QString name = shownName.trimmed();
  if (name.isEmpty()) return {};
  // Cuts at a grapheme boundary, so a letter with combining accents or an emoji of several code
  // points stays whole. Upper-casing can lengthen the result: "ß" becomes "SS".
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, name);
  const qsizetype end = finder.toNextBoundary();
  return name.left(end > 0 ? end : name.size()).toUpper();
}

// Missing, empty or undecodable bytes give a null pixmap, and the avatar then falls back to the
// initial.
QPixmap ProfileAvatar::decode(const std::optional<QByteArray>& photo) {
  QPixmap pixmap;
  if (photo && !photo->isEmpty()) pixmap.loadFromData(*photo);
  return pixmap;
}

void ProfileAvatar::paint(QPainter& p, const QRectF& circle, const QString& shownName,
                          const QPixmap& photo) {
  const ColorScheme& s = Theme::scheme();
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(s.primaryContainer);
  // The disc is painted under a photo too and shows through where the photo is transparent.
  p.drawEllipse(circle);
  if (!photo.isNull()) {
    QPainterPath clip;
    clip.addEllipse(circle);
    p.setClipPath(clip);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawPixmap(circle, photo, QRectF(photo.rect()));
  } else {
    const QString initial = initialOf(shownName);
    if (initial.isEmpty()) {
      // A fifth is left free on each side: a 40-px circle gets a 24-px icon.
      Icons::paint(p,
                   circle.adjusted(circle.width() * 0.2, circle.height() * 0.2,
                                   -circle.width() * 0.2, -circle.height() * 0.2),
                   QStringLiteral("person_outline"), s.onPrimaryContainer);
    } else {
      QFont face = Theme::baseFont();
      // A 40-px circle gets a 16-px letter; the lower limit of 8 applies to circles under about 20
      // px.
      face.setPixelSize(std::max(8, static_cast<int>(circle.height() * 0.42)));
      face.setWeight(QFont::DemiBold);
      // An emoji initial comes from the colour face, never a monochrome glyph.
      if (text::isEmojiCluster(initial)) face = Theme::emojiFont(face);
      p.setFont(face);
      p.setPen(s.onPrimaryContainer);
      p.drawText(circle, Qt::AlignCenter, initial);
    }
  }
  p.restore();
}

void ProfileAvatar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paint(p, QRectF(0, 0, radius_ * 2, radius_ * 2), name_, photo_);
}

// ---- HoverActions

HoverActions::HoverActions(QWidget* row, Options options, QWidget* parent)
    : QWidget(parent), options_(std::move(options)), row_(row) {
  fillParent(this, row_);
  setFocusPolicy(options_.onContextMenu ? Qt::StrongFocus : Qt::NoFocus);
  setAttribute(Qt::WA_Hover);
  // Leaves the outermost pixel free for the focus ring, which the row would otherwise cover.
  layout()->setContentsMargins(1, 1, 1, 1);
}

// The event handlers read revealed() before they change a flag and pass it in. The signal is sent
// only when the combined state changes: if the pointer leaves while the row has focus, nothing is
// emitted. The repaint happens either way, for the focus ring.
void HoverActions::update(bool wasRevealed) {
  if (revealed() != wasRevealed) emit revealedChanged(revealed());
  QWidget::update();
}

void HoverActions::enterEvent(QEnterEvent*) {
  const bool was = revealed();
  hovered_ = true;
  update(was);
}

void HoverActions::leaveEvent(QEvent*) {
  const bool was = revealed();
  hovered_ = false;
  update(was);
}

void HoverActions::focusInEvent(QFocusEvent*) {
  const bool was = revealed();
  focused_ = true;
  update(was);
}

void HoverActions::focusOutEvent(QFocusEvent*) {
  const bool was = revealed();
  focused_ = false;
  update(was);
}

void HoverActions::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::RightButton && options_.onSecondaryTap) {
    options_.onSecondaryTap();
    event->accept();
    return;
  }
  // Without a handler the press goes the usual way, so a parent widget can still receive it.
  QWidget::mousePressEvent(event);
}

void HoverActions::keyPressEvent(QKeyEvent* event) {
  const bool menuKey = event->key() == Qt::Key_Menu ||
                       (event->key() == Qt::Key_F10 && (event->modifiers() & Qt::ShiftModifier));
  // Auto-repeat is left out, or holding the key would call the handler again and again.
  if (menuKey && !event->isAutoRepeat() && options_.onContextMenu) {
    options_.onContextMenu();
    event->accept();
    return;
  }
  // Other keys are passed on to the parent widget.
  event->ignore();
}

void HoverActions::paintEvent(QPaintEvent*) {
  if (!focused_ || !options_.onContextMenu) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(Theme::scheme().primary, 1));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), metrics::kFocusRadius,
                    metrics::kFocusRadius);
}

// ---- RevealedAction

RevealedAction::RevealedAction(QWidget* child, bool revealed, QWidget* parent)
    : QWidget(parent), child_(child), revealed_(revealed) {
  fillParent(this, child_);
  effect_ = new QGraphicsOpacityEffect(this);
  // Hiding is done with opacity alone: the widget remains visible to Qt, so its layout does not
  // change.
  effect_->setOpacity(revealed_ ? 1.0 : 0.0);
  setGraphicsEffect(effect_);
  // A fully transparent widget would still catch clicks, so the pointer is switched off
  // separately.
  setAttribute(Qt::WA_TransparentForMouseEvents, !revealed_);
  // The place stays taken while hidden.
  QSizePolicy keep = sizePolicy();
  keep.setRetainSizeWhenHidden(true);
  setSizePolicy(keep);
}

double RevealedAction::opacity() const { return effect_->opacity(); }

void RevealedAction::setRevealed(bool revealed) {
  if (revealed == revealed_) return;
  revealed_ = revealed;
  // The pointer follows the new state at once, without waiting for the fade.
  setAttribute(Qt::WA_TransparentForMouseEvents, !revealed_);
  if (fade_) fade_->stop();
  const double target = revealed_ ? 1.0 : 0.0;
  if (!Theme::animationsEnabled()) {
    effect_->setOpacity(target);
    return;
  }
  // Made on the first fade and reused, so it is connected only once.
  if (!fade_) {
    fade_ = new QVariantAnimation(this);
    connect(fade_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& v) { effect_->setOpacity(v.toDouble()); });
  }
  // As with the slide, the time follows the distance left: hiding from opacity 0.4 takes 0.4 of
  // kFadeMs.
  fade_->setDuration(std::max(
      1, static_cast<int>(std::round(std::abs(target - effect_->opacity()) * metrics::kFadeMs))));
  // Starting from the opacity on screen avoids a jump when a fade is reversed midway.
  fade_->setStartValue(effect_->opacity());
  fade_->setEndValue(target);
  fade_->start();
}

}  // namespace kiv::ui
