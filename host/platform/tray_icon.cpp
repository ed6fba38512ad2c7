/*
 * Implements the TrayIcon interface on QSystemTrayIcon. The Qt icon exists only between add() and
 * remove(), while the menu lives as long as the object and is refilled by the owner through
 * onMenuAboutToShow. That callback should be set before add(), which already builds the menu once.
 */
#include "tray_icon.h"

#include <QMenu>
#include <QSystemTrayIcon>

namespace kiv::host::platform {
namespace {

class SystemTrayIcon final : public TrayIcon {
 public:
  SystemTrayIcon() {
    QObject::connect(&menu_, &QMenu::aboutToShow, [this]() { refreshMenu(); });
  }

  void refreshMenu() override {
    menu_.clear();
    if (onMenuAboutToShow) onMenuAboutToShow(menu_);
  }

  bool add(const QIcon& icon, const QString& tip) override {
    // A repeated add keeps the icon as it is; the new image and tip are not applied.
    if (icon_) return true;
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
    icon_ = std::make_unique<QSystemTrayIcon>(icon);
    icon_->setToolTip(tip);
    icon_->setContextMenu(&menu_);
    QObject::connect(
        icon_.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
          // Other reasons, such as a middle click or a request for the context menu, do not count
          // as activation.
          if ((reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) &&
              onActivated) {
            onActivated();
          }
        });
    QObject::connect(icon_.get(), &QSystemTrayIcon::messageClicked, [this]() {
      if (onBalloonClicked) onBalloonClicked();
    });
    refreshMenu();
    icon_->show();
    return true;
  }

  void remove() override { icon_.reset(); }
  bool isAdded() const override { return icon_ != nullptr; }
  void setTip(const QString& tip) override {
    if (icon_) icon_->setToolTip(tip);
  }
  void setIcon(const QIcon& icon) override {
    if (icon_) icon_->setIcon(icon);
  }
  bool showBalloon(const QString& title, const QString& text) override {
    if (!icon_ || !QSystemTrayIcon::supportsMessages()) return false;
    icon_->showMessage(title, text, QSystemTrayIcon::Information);
    return true;
  }

 private:
  // QSystemTrayIcon does not own its context menu. Declared before icon_, the menu is destroyed
  // after it, so the icon never points at a dead menu.
  QMenu menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
};

}  // namespace

std::unique_ptr<TrayIcon> makeSystemTrayIcon() { return std::make_unique<SystemTrayIcon>(); }

}  // namespace kiv::host::platform
