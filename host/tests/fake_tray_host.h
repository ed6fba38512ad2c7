/*
 * Answers as the tray watcher on a bus connection that belongs to its own thread. start() runs the
 * thread and, through context_, has it create and register the watcher; RegisterStatusNotifierItem
 * then fills the shared record, which items() copies under the mutex. The destructor undoes this
 * on the same thread before ending it.
 */
#pragma once

// A StatusNotifierItem host of our own for tests (the watcher half of the
// protocol): it says a host is registered and keeps the names of the items
// that register. It answers on its own thread.

#include <mutex>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QThread>

struct WatcherRecord {
  std::mutex mutex;
  QStringList items;
};

class FakeStatusNotifierWatcher : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

 public:
  explicit FakeStatusNotifierWatcher(WatcherRecord* record) : record_(record) {}
  bool hostRegistered() const { return true; }
  int protocolVersion() const { return 0; }
  QStringList items() const {
    std::lock_guard lock(record_->mutex);
    return record_->items;
  }

 public slots:
  void RegisterStatusNotifierItem(const QString& service) {
    std::lock_guard lock(record_->mutex);
    // Names are kept in order of arrival, and one that registers twice appears twice.
    record_->items << service;
  }
  void RegisterStatusNotifierHost(const QString&) {}

 signals:
  void StatusNotifierItemRegistered(const QString& service);

 private:
  WatcherRecord* record_;
};

class FakeTrayHost {
 public:
  bool start(const QString& address) {
    thread_.start();
    // Work invoked on context_ runs in the thread it lives in, so this must come before the call
    // below.
    context_.moveToThread(&thread_);
    bool ok = false;
    // The blocking call lets the lambda write to the local result by reference: start() does not
    // return until it has run.
    QMetaObject::invokeMethod(
        &context_,
        [&]() {
          watcher_ = new FakeStatusNotifierWatcher(&record_);
          QDBusConnection bus = QDBusConnection::connectToBus(address, kName);
          ok = bus.isConnected() &&
               bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), watcher_,
                                  QDBusConnection::ExportAllSlots |
                                      QDBusConnection::ExportAllSignals |
                                      QDBusConnection::ExportAllProperties) &&
               bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"));
        },
        Qt::BlockingQueuedConnection);
    return ok;
  }
  ~FakeTrayHost() {
    // Without a running thread the blocking call below would wait for an event loop that does not
    // exist.
    if (!thread_.isRunning()) return;
    QMetaObject::invokeMethod(
        &context_,
        [this]() {
          QDBusConnection bus(kName);
          bus.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
          delete watcher_;
          QDBusConnection::disconnectFromBus(kName);
          // A QObject can be moved only from the thread it lives in, so the context is sent back
          // now, before that thread ends and the member is destroyed.
          context_.moveToThread(QCoreApplication::instance()->thread());
        },
        Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
  }
  QStringList items() {
    std::lock_guard lock(record_.mutex);
    return record_.items;
  }

 private:
  inline static const QString kName = QStringLiteral("fake-tray-host");
  WatcherRecord record_;
  QThread thread_;
  QObject context_;
  FakeStatusNotifierWatcher* watcher_ = nullptr;
};
