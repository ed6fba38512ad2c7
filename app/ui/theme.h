#pragma once

// The application-wide look: dark, one colour scheme from one seed colour,
// and the UI font family list. Every screen takes its colours from here.

#include <optional>

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QStringList>

class QAbstractButton;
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
  // The same for the whole application, with the control styles, so dialogs
  // and menus follow it.
  static void applyApplicationWide();

  // Type scale: the base font at a pixel size (times the account's text
  // scale) and weight; sizes under metrics::kMinTextPx are raised to it.
  static QFont font(int pixelSize, QFont::Weight weight = QFont::Normal);
  // The same size and weight in the colour emoji face, for emoji runs.
  static QFont emojiFont(const QFont& font);
  static QStringList emojiFamilies();

  // The account's text scale over the platform's: 1.0 leaves sizes as given.
  static double textScale();
  static void setTextScale(double factor);
  // The scaled size of 14-pixel text.
  static double scaledSize(double pixelSize) { return pixelSize * textScale(); }

  // Whether the desktop allows animations (GNOME "enable-animations";
  // on when the setting is absent). Tests may force it.
  static bool animationsEnabled();
  static void setAnimationsOverride(std::optional<bool> enabled);

  // The one style sheet of the shared controls: buttons of the three kinds,
  // fields with their padding, scrollbars, progress bars, menus and tooltips.
  static QString styleSheet();
};

// The three looks of a push button; a plain QPushButton is an outline one.
enum class ButtonKind { filled, outline, text };
void setButtonKind(QAbstractButton* button, ButtonKind kind);

// Radii and spacing in logical pixels.
namespace metrics {
inline constexpr int kPanelRadius = 19;
inline constexpr int kFocusRadius = 11;
inline constexpr int kGap = 6;
inline constexpr int kHandleWidth = 5;
inline constexpr int kSlideMs = 240;
inline constexpr int kEntranceMs = 230;
inline constexpr int kFadeMs = 100;
// No text is drawn smaller than this (before the text scale).
inline constexpr int kMinTextPx = 11;
// Fields and push buttons share one height, so rows of them line up.
inline constexpr int kControlHeight = 40;
inline constexpr int kFieldPaddingX = 12;
inline constexpr int kControlRadius = 10;
}  // namespace metrics

}  // namespace kiv::ui
