/*
 * Draws an icon by writing its name as text in the icon font, whose ligatures turn the name into
 * one glyph. Direct painting and QIcon creation share the same routine.
 */
#include "ui/icons.h"

#include <QFont>
#include <QFontDatabase>
#include <QPainter>
#include <QPixmap>

namespace kiv::ui {

QString Icons::family() { return QStringLiteral("Material Icons"); }

bool Icons::available() {
  // Looked up once, so the font must be registered before the first call.
  static const bool present = QFontDatabase::families().contains(family());
  return present;
}

void Icons::paint(QPainter& painter, const QRectF& box, const QString& name, const QColor& color) {
  if (!available()) return;
  QFont font(family());
  font.setPixelSize(static_cast<int>(std::min(box.width(), box.height())));
  painter.save();
  painter.setFont(font);
  painter.setPen(color);
  painter.drawText(box, Qt::AlignCenter, name);
  painter.restore();
}

QIcon Icons::icon(const QString& name, const QColor& color, int size) {
  // Double resolution for sharp scaling: size 20 gives 40 pixels, painted in 20-unit coordinates.
  QPixmap pixmap(size * 2, size * 2);
  pixmap.setDevicePixelRatio(2.0);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  paint(painter, QRectF(0, 0, size, size), name, color);
  painter.end();
  return QIcon(pixmap);
}

}  // namespace kiv::ui
