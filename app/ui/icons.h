#pragma once

// Icons from the Material Icons font, drawn by their ligature names
// ("push_pin", "bookmark", ...), so every screen asks one place for them.

#include <QColor>
#include <QIcon>
#include <QString>

class QPainter;
class QRectF;

namespace kiv::ui {

class Icons {
 public:
  static QString family();
  // Whether the icon font is installed; without it icons are empty.
  static bool available();
  static void paint(QPainter& painter, const QRectF& box, const QString& name, const QColor& color);
  static QIcon icon(const QString& name, const QColor& color, int size = 20);
};

}  // namespace kiv::ui
