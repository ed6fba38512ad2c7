#pragma once

#include <functional>
#include <optional>

#include <QString>
#include <QWidget>

#include "shell/display_settings.h"

namespace kiv {

// What the root shows until the home screen with its sign-in gate exists.
class StartPlaceholder : public QWidget {
  Q_OBJECT

 public:
  StartPlaceholder(std::optional<QString> startLink,
                   std::function<void(const DisplaySettings&)> onDisplay,
                   QWidget* parent = nullptr);

 private:
  std::optional<QString> startLink_;
  std::function<void(const DisplaySettings&)> onDisplay_;
};

}  // namespace kiv
