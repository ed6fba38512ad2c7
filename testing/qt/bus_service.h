// A test's own D-Bus service on a thread of its own, so that the code under
// test may make blocking calls to it from the main thread.
#pragma once

#include <functional>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QThread>

namespace kiv::testing {

class BusServiceThread {
 public:
  explicit BusServiceThread(QString connectionName) : name_(std::move(connectionName)) {}
  ~BusServiceThread() { stop({}); }

  // Connects to the bus at the address and runs `setup` with the connection
  // on the service's thread; false when either fails.
  bool start(const QString& address, const std::function<bool(QDBusConnection&)>& setup) {
    thread_.start();
    context_.moveToThread(&thread_);
    bool ok = false;
    QMetaObject::invokeMethod(
        &context_,
        [&] {
          QDBusConnection bus = QDBusConnection::connectToBus(address, name_);
          ok = bus.isConnected() && setup(bus);
        },
        Qt::BlockingQueuedConnection);
    return ok;
  }

  // Runs `teardown` with the connection on the service's thread, then
  // disconnects and ends the thread.
  void stop(const std::function<void(QDBusConnection&)>& teardown) {
    if (!thread_.isRunning()) return;
    QMetaObject::invokeMethod(
        &context_,
        [&] {
          QDBusConnection bus(name_);
          if (teardown) teardown(bus);
          QDBusConnection::disconnectFromBus(name_);
          context_.moveToThread(QCoreApplication::instance()->thread());
        },
        Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
  }

  // Runs `fn` on the service's thread, without waiting.
  void post(std::function<void()> fn) { QMetaObject::invokeMethod(&context_, std::move(fn)); }

  QDBusConnection connection() const { return QDBusConnection(name_); }

 private:
  QString name_;
  QThread thread_;
  QObject context_;
};

}  // namespace kiv::testing
