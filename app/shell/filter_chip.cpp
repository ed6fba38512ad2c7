/*
 * Draws a checkable pill whose label steps down through three faces until it fits the chip's
 * width. chipFont defines the steps and fittedFont takes the first that fits; painting, labelFits
 * and the static fits subtract the same padding, so what they report matches what is drawn.
 */
#include "shell/filter_chip.h"

#include <QFontMetricsF>
#include <QPainter>

#include "ui/text_runs.h"
#include "ui/theme.h"

namespace kiv {

FilterChip::FilterChip(const QString& label, QWidget* parent) : QAbstractButton(parent) {
  setText(label);
  setAccessibleName(label);
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  // The layout disregards the size hint's width, so a long label can't claim more of the row than
  // a short one.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  setFixedHeight(static_cast<int>(ui::Theme::scaledSize(kHeight)));
}

namespace {

QFont chipFont(int step) {
  // 12 px, then the smallest size, then the smallest size a little tighter.
  QFont f = ui::Theme::font(step == 0 ? 12 : ui::metrics::kMinTextPx, QFont::Medium);
  if (step == 2) f.setLetterSpacing(QFont::PercentageSpacing, 95);
  return f;
}

constexpr int kSteps = 3;

}  // namespace

// A chip 80 wide leaves 80 - 2 * 3 = 74 px for the label. When no step fits, the last one is
// returned anyway; labelFits tells the two cases apart.
QFont FilterChip::fittedFont() const {
  const double room = width() - 2 * kPadding;
  for (int step = 0; step < kSteps; ++step) {
    const QFont f = chipFont(step);
    if (QFontMetricsF(f).horizontalAdvance(text()) <= room) return f;
  }
  return chipFont(kSteps - 1);
}

bool FilterChip::labelFits() const {
  return QFontMetricsF(fittedFont()).horizontalAdvance(text()) <= width() - 2 * kPadding;
}

// Measures just the last step, the narrowest face, so it can be asked before a chip of that width
// exists.
bool FilterChip::fits(const QString& label, double width) {
  return QFontMetricsF(chipFont(kSteps - 1)).horizontalAdvance(label) <= width - 2 * kPadding;
}

QSize FilterChip::sizeHint() const {
  const QFont f = ui::Theme::font(12, QFont::Medium);
  return {static_cast<int>(QFontMetricsF(f).horizontalAdvance(text())) + 2 * kPadding + 8,
          height()};
}

QSize FilterChip::minimumSizeHint() const { return {0, height()}; }

void FilterChip::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}

void FilterChip::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
}

void FilterChip::paintEvent(QPaintEvent*) {
  const ui::ColorScheme& s = ui::Theme::scheme();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The half-pixel inset centres the 1 px outline on whole pixels. At a height of 28 the box is 27
  // high and its radius 13.5, which makes the ends half circles.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const double r = box.height() / 2;
  if (isChecked()) {
    p.setPen(Qt::NoPen);
    p.setBrush(s.primaryContainer);
  } else {
    p.setPen(QPen(s.outlineVariant, 1));
    p.setBrush(hovered_ ? s.surfaceContainerHigh : QColor(Qt::transparent));
  }
  p.drawRoundedRect(box, r, r);
  if (hasFocus()) {
    p.setPen(QPen(s.primary, 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(box, r, r);
  }
  p.setPen(isChecked() ? s.onPrimaryContainer : s.onSurfaceVariant);
  ui::text::drawLine(p, QRectF(rect()).adjusted(kPadding, 0, -kPadding, 0), text(), fittedFont(),
                     Qt::AlignHCenter | Qt::AlignVCenter);
}

}  // namespace kiv
