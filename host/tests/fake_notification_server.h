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
  NotificationRecord* record_;
};

class FakeNotificationServer {
 public:
  // Registers on the bus at the address; false when that fails.
  bool start(const QString& address, const QStringList& capabilities) {
    record_.capabilities = capabilities;
    thread_.start();
    context_.moveToThread(&thread_);
    bool ok = false;
    QMetaObject::invokeMethod(
        &context_,
        [&]() {
          service_ = new FakeNotificationService(&record_);
          QDBusConnection bus = QDBusConnection::connectToBus(address, kName);
          ok = bus.isConnected() &&
               bus.registerObject(
                   QStringLiteral("/org/freedesktop/Notifications"), service_,
                   QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) &&
               bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
        },
        Qt::BlockingQueuedConnection);
    return ok;
  }

  void stop() {
    if (!thread_.isRunning()) return;
    QMetaObject::invokeMethod(
        &context_,
        [this]() {
          QDBusConnection bus(kName);
          bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
          bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
          delete service_;
          service_ = nullptr;
          QDBusConnection::disconnectFromBus(kName);
          context_.moveToThread(QCoreApplication::instance()->thread());
        },
        Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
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
    QMetaObject::invokeMethod(&context_,
                              [this, id, action]() { emit service_->ActionInvoked(id, action); });
  }

 private:
  inline static const QString kName = QStringLiteral("fake-notifications");
  NotificationRecord record_;
  QThread thread_;
  QObject context_;
  FakeNotificationService* service_ = nullptr;
};
