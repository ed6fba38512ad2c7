/*
 * Measures, shortens and paints one line of text, taking string and font through the same text
 * helpers throughout, so hints and drawing agree. A new text or font changes the preferred size,
 * so both ask the layout to measure again.
 */
#include "ui/controls.h"

#include <cmath>

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>

#include "ui/text_runs.h"

namespace kiv::ui {

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QWidget(parent), text_(text) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  setAccessibleName(text);
}

void ElidedLabel::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  setAccessibleName(text);
  // A tooltip set from outside belonged to the old text.
  setToolTip(QString());
  updateGeometry();
  update();
}

QString ElidedLabel::shownText() const { return text::elided(text_, font(), width()); }

QSize ElidedLabel::sizeHint() const {
  // Rounded up with a spare pixel, so a fractional width does not force an ellipsis: 41.2 asks for
  // 43.
  return {static_cast<int>(std::ceil(text::width(text_, font()))) + 1,
          static_cast<int>(std::ceil(QFontMetricsF(font()).height()))};
}

QSize ElidedLabel::minimumSizeHint() const {
  // Room for a letter and the ellipsis; the layout decides the rest.
  return {
      static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(QStringLiteral("W…")))),
      sizeHint().height()};
}

void ElidedLabel::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange) updateGeometry();
  QWidget::changeEvent(event);
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
  text::drawLine(p, QRectF(rect()), text_, font());
}

}  // namespace kiv::ui
