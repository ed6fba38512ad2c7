#pragma once

// The host side of "kiv/windows-desktop" and the desktop state it shares
// with the tray, the notifications and the window hook: the tray icon with
// its menu and unread badge, close-to-tray and the exit sequence, merged
// message balloons, the incoming-call notice, and the two settings
// (desktop notifications, start at login).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QDBusConnection>
#include <QIcon>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include "kiv/embedding/method_channel.h"
#include "tray_icon.h"

class QMenu;

namespace kiv::host {

namespace platform {
class DesktopNotifications;
class PowerEvents;
}  // namespace platform

inline constexpr int kExitFallbackMs = 5000;
inline constexpr int kBalloonMergeMs = 30000;
inline constexpr int kHeartbeatMs = 60000;

// What the desktop is made of; every field left empty takes the system's own.
struct DesktopOptions {
  std::unique_ptr<platform::TrayIcon> tray;
  std::optional<QDBusConnection> sessionBus;
  std::optional<QDBusConnection> systemBus;
  // Opens an address in the browser.
  std::function<bool(const QUrl&)> openUrl;
  // The program the autostart entry starts.
  QString programPath;
  int exitFallbackMs = kExitFallbackMs;
  int balloonMergeMs = kBalloonMergeMs;
};

struct TrayMenuItem {
  int id = 0;  // 0: a separator
  QString text;
  bool enabled = true;
  bool isDefault = false;
};

class DesktopIntegration : public QObject {
  Q_OBJECT

 public:
  DesktopIntegration(QWidget* window, embedding::Messenger& messenger, DesktopOptions options = {});
  ~DesktopIntegration() override;

  // Set by the window: tear the window down (posted, never inside a call),
  // and hand a link to the app as a second instance would.
  std::function<void()> destroyWindow;
  std::function<void(const QByteArray& link)> deliverLink;

  bool trayIconAdded() const { return trayIconAdded_; }
  bool exitRequested() const { return exitRequested_; }
  bool notificationsEnabled() const { return notificationsEnabled_; }
  int unreadCount() const { return unreadCount_; }
  int pendingBalloonCount() const { return pendingBalloonCount_; }
  const std::string& pendingBalloonPayload() const { return pendingBalloonPayload_; }
  bool voiceActive() const { return voiceActive_; }
  bool voiceMicrophoneOn() const { return voiceMicrophoneOn_; }
  bool voiceOutputMuted() const { return voiceOutputMuted_; }
  bool voiceConnected() const { return voiceConnected_; }
  int exitFallbackIntervalMs() const { return exitFallback_.interval(); }
  bool exitFallbackActive() const { return exitFallback_.isActive(); }

  // The window hook, by event.
  // The close button: true when the window was hidden to the tray instead.
  bool handleClose();
  void showFromTray();
  void showFromOtherInstance();
  void heartbeat();
  void systemSuspending();
  void systemResumed();
  void sessionEnding();
  void balloonClicked();

  // The tray.
  bool addTrayIcon();
  void setUnreadCount(int count);
  QString trayTip() const;
  std::vector<TrayMenuItem> trayMenuItems() const;
  void fillTrayMenu(QMenu& menu);
  void trayCommand(int id);
  static QIcon loadAppIcon();
  // The application icon at 32 x 32 with the unread dot; null on failure.
  static QImage makeBadgeImage(const QIcon& appIcon);

  // Notifications.
  bool isWindowForeground() const;
  bool showBalloon(const std::string& payload, bool isCall, const std::string& preview);
  bool showCallNotice(const std::string& callId);
  void dismissCallNotice();

 private:
  void handleDesktopCall(const embedding::MethodCall& call, embedding::MethodResult result);
  void setNotificationsSetting(const embedding::Value& argument, embedding::MethodResult& result);
  void openGifSite(const embedding::Value& argument, embedding::MethodResult& result);
  void sendToApp(const char* method, const embedding::Value& argument = embedding::Value());
  void requestExit();
  void quitAfterExit();
  void exitFallbackExpired();
  void notificationAction(uint id, const QString& action);
  void notificationClosed(uint id);
  void watchScreens();
  bool eventFilter(QObject* watched, QEvent* event) override;

  // Fields in the order the desktop state is described.
  int pendingBalloonCount_ = 0;
  QPointer<QWidget> window_;
  embedding::MethodChannel channel_;
  bool trayIconAdded_ = false;
  bool notificationsEnabled_ = true;
  bool exitRequested_ = false;
  int unreadCount_ = 0;
  bool voiceActive_ = false;
  bool voiceMicrophoneOn_ = false;
  bool voiceOutputMuted_ = false;
  bool voiceConnected_ = false;
  std::string pendingBalloonPayload_;

  DesktopOptions options_;
  std::unique_ptr<platform::TrayIcon> tray_;
  platform::DesktopNotifications* notifications_ = nullptr;
  platform::PowerEvents* power_ = nullptr;
  // The service's ids of the balloon being merged and of the call notice.
  uint balloonId_ = 0;
  uint callNoticeId_ = 0;
  std::string callNoticeLink_;
  QTimer exitFallback_;
  QTimer balloonMerge_;
  QTimer heartbeat_;
};

}  // namespace kiv::host
