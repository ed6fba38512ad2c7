#pragma once

// The application-wide look: dark, one colour scheme from one seed colour,
// and the UI font family list. Every screen takes its colours from here.

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QStringList>

class QWidget;

namespace kiv::ui {

struct ColorScheme {
  QColor primary;
  QColor onPrimary;
  QColor primaryContainer;
  QColor onPrimaryContainer;
  QColor secondary;
  QColor surface;
  QColor surfaceContainer;
  QColor surfaceContainerHigh;
  QColor onSurface;
  QColor onSurfaceVariant;
  QColor outline;
  QColor outlineVariant;
  QColor error;
  QColor onError;

  // Roles for dark brightness, derived from the seed's hue.
  static ColorScheme darkFromSeed(const QColor& seed);
};

class Theme {
 public:
  static QColor seedColor();
  static const ColorScheme& scheme();
  static QStringList fontFamilies();
  static QFont baseFont();
  static QPalette palette();
  // Dark palette and the UI font on root and everything under it.
  static void apply(QWidget* root);
  // The same for the whole application, so dialogs and menus follow it.
  static void applyApplicationWide();
};

}  // namespace kiv::ui
