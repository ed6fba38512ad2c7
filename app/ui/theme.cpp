/*
 * Derives the whole look of the interface from one seed colour and hands it out as a palette,
 * fonts and a style sheet. The colour scheme is built once and then shared by the palette and the
 * sheet, so both show the same colours. Text scale and the animation override are process-wide
 * values kept in function-local statics; the scale is read when a font is made, so fonts made
 * earlier keep their size. The apply functions push the results onto one widget tree or the whole
 * application.
 */
#include "ui/theme.h"

#include "ui/desktop_motion.h"

#include <algorithm>
#include <cmath>

#include <QAbstractButton>
#include <QApplication>
#include <QStyle>
#include <QWidget>

namespace kiv::ui {
namespace {

// Takes only the hue from the seed. A grey seed has no hue and Qt reports -1, which is outside the
// range fromHslF accepts, so hue 0 stands in for it.
QColor tone(const QColor& seed, double saturation, double lightness) {
  const double hue = seed.hslHueF() < 0 ? 0.0 : seed.hslHueF();
  return QColor::fromHslF(static_cast<float>(hue), static_cast<float>(saturation),
                          static_cast<float>(lightness));
}

}  // namespace

// Saturation and lightness are fixed per role, so changing the seed shifts the hue but keeps the
// contrast steps: surfaces rise from 0.085 through 0.12 to 0.16, and text on them sits at 0.78 or
// 0.95. The two error colours do not depend on the seed.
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
  // Built on the first call and kept until the program ends, so callers may hold the reference.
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

// Zero, negative and NaN factors all fail the comparison and fall back to 1.0, so scaled sizes
// stay positive.
void Theme::setTextScale(double factor) { textScaleFactor() = factor > 0 ? factor : 1.0; }

QFont Theme::font(int pixelSize, QFont::Weight weight) {
  QFont f = baseFont();
  // Never below the smallest size of the type scale.
  const int px = std::max(pixelSize, metrics::kMinTextPx);
  // The minimum is applied before the scale: a request for 9 becomes 11, and at scale 1.5 that is
  // 16.5, rounded to 17. The outer limit of 1 matters for tiny scales, because Qt needs a pixel
  // size above zero.
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(scaledSize(px)))));
  f.setWeight(weight);
  return f;
}

QFont Theme::emojiFont(const QFont& font) {
  QFont f = font;
  f.setFamilies(emojiFamilies());
  return f;
}

namespace {
// Empty means that no override is set and the desktop's setting counts.
std::optional<bool>& animationsOverride() {
  static std::optional<bool> value;
  return value;
}

}  // namespace

bool Theme::animationsEnabled() {
  // Checked on every call and before the static below, so a forced value takes effect at once and
  // the desktop is not asked while it holds.
  if (animationsOverride()) return *animationsOverride();
  // Read once, then kept current by the desktop's change notices.
  static bool desktop = [] {
    // The watcher is registered before the first read, so it is already in place for changes that
    // follow. It writes straight to the static, which outlives the callback.
    watchDesktopAnimations([](bool enabled) { desktop = enabled; });
    return desktopAnimationsEnabled();
  }();
  return desktop;
}

void Theme::setAnimationsOverride(std::optional<bool> enabled) { animationsOverride() = enabled; }

// A fixed 14 pixels, without the text scale; font() starts from this and sets its own scaled size
// and weight.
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
  // Setting a role without a group writes it for all groups, so the disabled colours must come
  // after the general ones or they would be overwritten.
  p.setColor(QPalette::Disabled, QPalette::Text, s.outline);
  p.setColor(QPalette::Disabled, QPalette::WindowText, s.outline);
  p.setColor(QPalette::Disabled, QPalette::ButtonText, s.outline);
  return p;
}

QString Theme::styleSheet() {
  const ColorScheme& s = scheme();
  // Names between percent signs are placeholders filled in below. Each one needs a matching put()
  // call, or its raw name stays in the sheet. In Qt style sheets min-height leaves out the border,
  // which is why the controls use the inner height.
  const QString sheet = QStringLiteral(R"(
QPushButton {
  min-height: %inner%px; padding: 0 18px; border-radius: %R%px; font-weight: 500;
  border: 1px solid %outline%; background: transparent; color: %primary%;
}
QPushButton:hover { background: %high%; }
QPushButton:pressed { background: %outlineVariant%; }
QPushButton:focus { border: 1px solid %primary%; }
QPushButton:disabled { color: %disabledText%; border-color: %outlineVariant%; }
QPushButton[kind="filled"] { border: 1px solid %primary%; background: %primary%; color: %onPrimary%; }
QPushButton[kind="filled"]:hover { background: %primaryHover%; border-color: %primaryHover%; }
QPushButton[kind="filled"]:pressed { background: %primaryPressed%; }
QPushButton[kind="filled"]:focus { border: 1px solid %onPrimaryContainer%; }
QPushButton[kind="filled"]:disabled { background: %outlineVariant%; border-color: %outlineVariant%;
  color: %disabledText%; }
QPushButton[kind="text"] { border: 1px solid transparent; background: transparent; padding: 0 12px; }
QPushButton[kind="text"]:hover { background: %high%; }
QPushButton[kind="text"]:focus { border: 1px solid %primary%; }
QPushButton[kind="text"]:disabled { color: %disabledText%; }
QLineEdit {
  min-height: %inner%px; padding: 0 %PX%px; border-radius: %R%px;
  border: 1px solid %outlineVariant%; background: %container%; color: %onSurface%;
  selection-background-color: %primaryContainer%; selection-color: %onPrimaryContainer%;
}
QLineEdit:hover { border-color: %outline%; }
QLineEdit:focus { border: 1px solid %primary%; }
QLineEdit:disabled { color: %disabledText%; }
QScrollBar:vertical { background: transparent; width: 10px; margin: 2px 1px; border: none; }
QScrollBar:horizontal { background: transparent; height: 10px; margin: 1px 2px; border: none; }
QScrollBar::handle { background: %outlineVariant%; border-radius: 4px; }
QScrollBar::handle:hover { background: %outline%; }
QScrollBar::handle:vertical { min-height: 32px; }
QScrollBar::handle:horizontal { min-width: 32px; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: none; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }
QProgressBar { border: none; border-radius: 2px; background: %outlineVariant%; max-height: 4px; }
QProgressBar::chunk { border-radius: 2px; background: %primary%; }
QMenu { background: %high%; color: %onSurface%; border: 1px solid %outlineVariant%;
  padding: 4px; }
QMenu::item { padding: 7px 16px 7px 28px; border-radius: 6px; }
QMenu::item:selected { background: %outlineVariant%; }
QMenu::item:disabled { color: %disabledText%; }
QMenu::separator { height: 1px; background: %outlineVariant%; margin: 4px 8px; }
QToolTip { background: %high%; color: %onSurface%; border: 1px solid %outlineVariant%;
  padding: 4px 6px; }
)");
  QString out = sheet;
  const auto put = [&out](const char* key, const QString& value) {
    // Both percent signs are part of the search, so "primary" does not match inside
    // "%primaryHover%" and the order of the calls does not matter.
    out.replace(QLatin1Char('%') + QLatin1String(key) + QLatin1Char('%'), value);
  };
  put("H", QString::number(metrics::kControlHeight));
  // The control height less a 1-pixel border above and below: 40 - 2 = 38.
  put("inner", QString::number(metrics::kControlHeight - 2));
  put("R", QString::number(metrics::kControlRadius));
  put("PX", QString::number(metrics::kFieldPaddingX));
  put("primaryHover", s.primary.lighter(108).name());
  put("primaryPressed", s.primary.darker(110).name());
  put("primaryContainer", s.primaryContainer.name());
  put("onPrimaryContainer", s.onPrimaryContainer.name());
  put("onPrimary", s.onPrimary.name());
  put("primary", s.primary.name());
  put("outlineVariant", s.outlineVariant.name());
  put("outline", s.outline.name());
  put("high", s.surfaceContainerHigh.name());
  put("container", s.surfaceContainer.name());
  put("onSurface", s.onSurface.name());
  put("disabledText", s.outline.name());
  return out;
}

// The names are indexed by the enum's value, so their order must follow ButtonKind. No selector in
// the sheet asks for "outline"; such a button gets the plain QPushButton rules, and setting the
// name clears an earlier kind.
void setButtonKind(QAbstractButton* button, ButtonKind kind) {
  const char* names[] = {"filled", "outline", "text"};
  button->setProperty("kind", QString::fromLatin1(names[static_cast<int>(kind)]));
  button->setCursor(Qt::PointingHandCursor);
  // The sheet's property selectors are read when the style is applied.
  button->style()->unpolish(button);
  // Unpolish and polish make the style look at the widget again; without them a button already
  // shown would keep the look of its former kind.
  button->style()->polish(button);
  button->update();
}

void Theme::applyApplicationWide() {
  QApplication::setPalette(palette());
  QApplication::setFont(baseFont());
  // Setting it again would repolish every widget for nothing.
  const QString sheet = styleSheet();
  if (qApp->styleSheet() != sheet) qApp->setStyleSheet(sheet);
}

// Sets no style sheet; the control styles come from applyApplicationWide(). The background fill is
// switched on because a child widget does not paint its palette's window colour by default.
void Theme::apply(QWidget* root) {
  root->setPalette(palette());
  root->setAutoFillBackground(true);
  root->setFont(baseFont());
}

}  // namespace kiv::ui
