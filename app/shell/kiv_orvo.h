#pragma once

// The root screen: the application-wide theme and the account's display
// settings over its only page, the home screen.

#include <optional>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "shell/display_settings.h"

class QVBoxLayout;

namespace kiv {

class KivOrvo : public QWidget {
  Q_OBJECT

 public:
  explicit KivOrvo(std::optional<QString> startLink, QWidget* parent = nullptr);

  const std::optional<QString>& startLink() const { return startLink_; }
  const DisplaySettings& displaySettings() const { return displaySettings_; }
  QWidget* homePage() const { return home_; }

  // The home screen's onDisplay: store and apply to every page.
  void onDisplay(const DisplaySettings& settings);

  // None while the scale is exactly 1.0 (the platform's text scaling stays
  // as it is); else scale × p / 14, where p is the size the platform's text
  // scaling gives a 14-pixel font.
  static std::optional<double> textScaleFactor(double scale, double platformSizeOf14px);

 private:
  void rebuild();

  std::optional<QString> startLink_;
  DisplaySettings displaySettings_;
  QVBoxLayout* layout_ = nullptr;
  QPointer<QWidget> home_;
};

}  // namespace kiv
