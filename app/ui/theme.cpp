#include "ui/theme.h"

#include "ui/desktop_motion.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QWidget>

namespace kiv::ui {
namespace {

QColor tone(const QColor& seed, double saturation, double lightness) {
  const double hue = seed.hslHueF() < 0 ? 0.0 : seed.hslHueF();
  return QColor::fromHslF(static_cast<float>(hue), static_cast<float>(saturation),
                          static_cast<float>(lightness));
}

}  // namespace

ColorScheme ColorScheme::darkFromSeed(const QColor& seed) {
  ColorScheme s;
  s.primary = tone(seed, 0.85, 0.78);
  s.onPrimary = tone(seed, 0.60, 0.18);
  s.primaryContainer = tone(seed, 0.45, 0.30);
  s.onPrimaryContainer = tone(seed, 0.90, 0.90);
  s.secondary = tone(seed, 0.25, 0.75);
  s.surface = tone(seed, 0.22, 0.085);
  s.surfaceContainer = tone(seed, 0.20, 0.12);
  s.surfaceContainerHigh = tone(seed, 0.18, 0.16);
  s.onSurface = tone(seed, 0.40, 0.95);
  s.onSurfaceVariant = tone(seed, 0.15, 0.78);
  s.outline = tone(seed, 0.10, 0.56);
  s.outlineVariant = tone(seed, 0.12, 0.28);
  s.error = QColor::fromRgb(0xFF, 0xB4, 0xAB);
  s.onError = QColor::fromRgb(0x69, 0x00, 0x05);
  return s;
}

QColor Theme::seedColor() { return QColor::fromRgb(0x5B, 0x6C, 0xF0); }

const ColorScheme& Theme::scheme() {
  static const ColorScheme scheme = ColorScheme::darkFromSeed(seedColor());
  return scheme;
}

QStringList Theme::fontFamilies() {
  // "Segoe UI" first for fidelity where it is installed.
  return {QStringLiteral("Segoe UI"), QStringLiteral("Inter"), QStringLiteral("Noto Sans"),
          QStringLiteral("DejaVu Sans"), QStringLiteral("Noto Color Emoji")};
}

QStringList Theme::emojiFamilies() { return {QStringLiteral("Noto Color Emoji")}; }

namespace {
double& textScaleFactor() {
  static double factor = 1.0;
  return factor;
}
}  // namespace

double Theme::textScale() { return textScaleFactor(); }

void Theme::setTextScale(double factor) { textScaleFactor() = factor > 0 ? factor : 1.0; }

QFont Theme::font(int pixelSize, QFont::Weight weight) {
  QFont f = baseFont();
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(scaledSize(pixelSize)))));
  f.setWeight(weight);
  return f;
}

QFont Theme::emojiFont(const QFont& font) {
  QFont f = font;
  f.setFamilies(emojiFamilies());
  return f;
}

namespace {
std::optional<bool>& animationsOverride() {
  static std::optional<bool> value;
  return value;
}

}  // namespace

bool Theme::animationsEnabled() {
  if (animationsOverride()) return *animationsOverride();
  // Read once, then kept current by the desktop's change notices.
  static bool desktop = [] {
    watchDesktopAnimations([](bool enabled) { desktop = enabled; });
    return desktopAnimationsEnabled();
  }();
  return desktop;
}

void Theme::setAnimationsOverride(std::optional<bool> enabled) { animationsOverride() = enabled; }

QFont Theme::baseFont() {
  QFont font;
  font.setFamilies(fontFamilies());
  font.setPixelSize(14);
  return font;
}

QPalette Theme::palette() {
  const ColorScheme& s = scheme();
  QPalette p;
  p.setColor(QPalette::Window, s.surface);
  p.setColor(QPalette::WindowText, s.onSurface);
  p.setColor(QPalette::Base, s.surfaceContainer);
  p.setColor(QPalette::AlternateBase, s.surfaceContainerHigh);
  p.setColor(QPalette::Text, s.onSurface);
  p.setColor(QPalette::PlaceholderText, s.onSurfaceVariant);
  p.setColor(QPalette::Button, s.surfaceContainerHigh);
  p.setColor(QPalette::ButtonText, s.onSurface);
  p.setColor(QPalette::Highlight, s.primary);
  p.setColor(QPalette::HighlightedText, s.onPrimary);
  p.setColor(QPalette::ToolTipBase, s.surfaceContainerHigh);
  p.setColor(QPalette::ToolTipText, s.onSurface);
  p.setColor(QPalette::Link, s.primary);
  p.setColor(QPalette::Mid, s.outlineVariant);
  p.setColor(QPalette::Dark, s.outlineVariant);
  p.setColor(QPalette::Light, s.outline);
  p.setColor(QPalette::Disabled, QPalette::Text, s.outline);
  p.setColor(QPalette::Disabled, QPalette::WindowText, s.outline);
  p.setColor(QPalette::Disabled, QPalette::ButtonText, s.outline);
  return p;
}

void Theme::applyApplicationWide() {
  QApplication::setPalette(palette());
  QApplication::setFont(baseFont());
}

void Theme::apply(QWidget* root) {
  root->setPalette(palette());
  root->setAutoFillBackground(true);
  root->setFont(baseFont());
}

}  // namespace kiv::ui
