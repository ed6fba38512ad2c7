#pragma once

// The notification-area icon behind a narrow interface: the desktop's
// StatusNotifierItem host or an XEmbed tray through QSystemTrayIcon.

#include <functional>
#include <memory>

#include <QIcon>
#include <QString>

class QMenu;

namespace kiv::host::platform {

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;

  // False when no tray host can show an icon now.
  virtual bool add(const QIcon& icon, const QString& tip) = 0;
  virtual void remove() = 0;
  virtual bool isAdded() const = 0;
  virtual void setTip(const QString& tip) = 0;
  virtual void setIcon(const QIcon& icon) = 0;
  // Builds the menu now: some tray hosts read it without announcing that
  // they open it.
  virtual void refreshMenu() {}
  // The tray's own balloon, for when no notification service runs.
  virtual bool showBalloon(const QString& title, const QString& text) = 0;

  // Filled afresh just before the menu opens.
  std::function<void(QMenu& menu)> onMenuAboutToShow;
  // A click or a key selection on the icon.
  std::function<void()> onActivated;
  std::function<void()> onBalloonClicked;
};

std::unique_ptr<TrayIcon> makeSystemTrayIcon();

}  // namespace kiv::host::platform
