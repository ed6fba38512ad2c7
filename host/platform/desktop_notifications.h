#pragma once

// A client of the desktop's notification service
// (org.freedesktop.Notifications on the session bus, Desktop Notifications
// Specification 1.2). Calls are short blocking calls with a time limit; the
// service's signals arrive on the event loop.

#include <functional>

#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

namespace kiv::host::platform {

class DesktopNotifications : public QObject {
  Q_OBJECT

 public:
  explicit DesktopNotifications(QDBusConnection connection, QObject* parent = nullptr);

  // The service runs and answered its capabilities; cached until its owner
  // changes.
  bool available();
  bool hasCapability(const QString& name);

  // The id the service gave, or 0 when it is absent or refused.
  uint notify(uint replacesId, const QString& summary, const QString& body,
              const QStringList& actions, const QVariantMap& hints, int timeoutMs);
  void close(uint id);

  std::function<void(uint id, const QString& action)> onAction;
  std::function<void(uint id)> onClosed;

 private slots:
  void actionInvoked(uint id, const QString& action);
  void notificationClosed(uint id, uint reason);
  void ownerChanged(const QString& name, const QString& oldOwner, const QString& newOwner);

 private:
  bool loadCapabilities();

  QDBusConnection connection_;
  bool known_ = false;
  bool available_ = false;
  QStringList capabilities_;
};

}  // namespace kiv::host::platform
