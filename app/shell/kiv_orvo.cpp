#include "shell/kiv_orvo.h"

#include <QApplication>
#include <QVBoxLayout>

#include "account/email_code_signin.h"
#include "account/registration_email.h"
#include "shell/home_screen.h"
#include "ui/theme.h"

namespace kiv {

KivOrvo::KivOrvo(std::optional<QString> startLink, QWidget* parent)
    : QWidget(parent), startLink_(std::move(startLink)) {
  setObjectName(QStringLiteral("KivOrvo"));
  setWindowTitle(QStringLiteral("KIV"));
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);
  OrvoHome::Options options;
  options.showEmailCodeSignIn = showEmailCodeSignIn;
  options.showEmailRegistration = showEmailRegistration;
  home_ = new OrvoHome(
      startLink_, [this](const DisplaySettings& s) { onDisplay(s); }, options, this);
  layout_->addWidget(home_);
  rebuild();
}

std::optional<double> KivOrvo::textScaleFactor(double scale, double platformSizeOf14px) {
  if (scale == 1.0) return std::nullopt;
  return scale * platformSizeOf14px / 14.0;
}

void KivOrvo::onDisplay(const DisplaySettings& settings) {
  if (settings == displaySettings_) return;
  displaySettings_ = settings;
  rebuild();
}

void KivOrvo::rebuild() {
  ui::Theme::apply(this);
  // Screens read the density from the root when they lay themselves out.
  setProperty("kivDensity", displaySettings_.density);
  // Qt applies the platform's text scaling to every font already, so a
  // 14-pixel font is 14 pixels before it.
  // Every page and dialog: the application font carries the scale too.
  QFont font = ui::Theme::baseFont();
  const auto factor = textScaleFactor(displaySettings_.scale, 14.0);
  if (factor) font.setPixelSize(qRound(14.0 * *factor));
  // Painted rows and sized controls take their faces from the theme.
  ui::Theme::setTextScale(factor.value_or(1.0));
  setFont(font);
  if (QCoreApplication::instance() != nullptr) QApplication::setFont(font);
}

}  // namespace kiv
