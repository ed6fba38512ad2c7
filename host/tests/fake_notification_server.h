/*
 * Plays the notification daemon on a bus while the test looks on from another thread.
 * FakeNotificationServer owns the record and the bus thread, and creates the service object that
 * D-Bus calls land on. The slots write to the record and the test reads copies of it, both under
 * the record's mutex. Actions travel the other way: invokeAction posts to the bus thread, which
 * emits the signal. It needs a started server, since stop() deletes the service and clears the
 * pointer.
 */
#pragma once

// A scripted notification service for tests: it answers the freedesktop
// notification calls on its own thread, records what it was asked, and emits
// ActionInvoked when told to.

#include <mutex>
#include <vector>

#include <QDBusConnection>
#include <QCoreApplication>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <QVariantMap>

#include "qt/bus_service.h"

struct RecordedNotify {
  uint replacesId = 0;
  QString appName, summary, body;
  QStringList actions;
  QVariantMap hints;
  int timeout = 0;
  uint id = 0;
};

struct NotificationRecord {
  std::mutex mutex;
  QStringList capabilities;
  std::vector<RecordedNotify> notifies;
  std::vector<uint> closed;
  uint lastId = 0;
};

// The object on the bus; it lives and dies on the server's thread.
class FakeNotificationService : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  explicit FakeNotificationService(NotificationRecord* record) : record_(record) {}

 public slots:
  QStringList GetCapabilities() {
    std::lock_guard lock(record_->mutex);
    return record_->capabilities;
  }
  uint Notify(const QString& appName, uint replacesId, const QString&, const QString& summary,
              const QString& body, const QStringList& actions, const QVariantMap& hints,
              int timeout) {
    std::lock_guard lock(record_->mutex);
    RecordedNotify n{replacesId, appName, summary, body, actions, hints, timeout, 0};
    // A zero replacesId takes the next number, starting at 1; any other value is handed back as it
    // came. After two new notifications (1 and 2), replacing 1 returns 1 and leaves lastId at 2,
    // yet the record then holds three entries.
    n.id = replacesId != 0 ? replacesId : ++record_->lastId;
    record_->notifies.push_back(n);
    return n.id;
  }
  void CloseNotification(uint id) {
    std::lock_guard lock(record_->mutex);
    record_->closed.push_back(id);
  }

 signals:
  void ActionInvoked(uint id, const QString& action);
  void NotificationClosed(uint id, uint reason);

 private:
  // Not owned; the server that holds the record deletes this object in stop().
  NotificationRecord* record_;
};

class FakeNotificationServer {
 public:
  // Registers on the bus at the address; false when that fails.
  bool start(const QString& address, const QStringList& capabilities) {
    // Set before the service object below is created, so none of its slots can be reading the list
    // yet.
    record_.capabilities = capabilities;
    return bus_.start(address, [this](QDBusConnection& bus) {
      service_ = new FakeNotificationService(&record_);
      return bus.registerObject(
                 QStringLiteral("/org/freedesktop/Notifications"), service_,
                 QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) &&
             bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
    });
  }

  void stop() {
    bus_.stop([this](QDBusConnection& bus) {
      bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
      bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
      delete service_;
      service_ = nullptr;
    });
  }

  ~FakeNotificationServer() { stop(); }

  std::vector<RecordedNotify> notifies() {
    std::lock_guard lock(record_.mutex);
    return record_.notifies;
  }
  std::vector<uint> closed() {
    std::lock_guard lock(record_.mutex);
    return record_.closed;
  }
  void invokeAction(uint id, const QString& action) {
    // The id and action are captured by value because the posted work may run after this call has
    // returned.
    bus_.post([this, id, action]() { emit service_->ActionInvoked(id, action); });
  }

 private:
  NotificationRecord record_;
  FakeNotificationService* service_ = nullptr;
  kiv::testing::BusServiceThread bus_{QStringLiteral("fake-notifications")};
};
