/*
 * Talks to the desktop's notification service over D-Bus and passes its signals on to the onAction
 * and onClosed callbacks. notify and hasCapability go through available(), which probes the
 * service only when known_ is false. A failed Notify call or a change of the service's owner
 * clears known_, so the next question probes afresh. Without a connected bus no signals are
 * subscribed and calls report the service as absent.
 */
#include "desktop_notifications.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>

namespace kiv::host::platform {
namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
// A local service answers in well under a millisecond; a hung one must not
// hold the window for long.
constexpr int kCallTimeoutMs = 1500;

}  // namespace

DesktopNotifications::DesktopNotifications(QDBusConnection connection, QObject* parent)
    : QObject(parent), connection_(std::move(connection)) {
  if (!connection_.isConnected()) return;
  // Signals only from the service's current owner reach the slots.
  connection_.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                      SLOT(actionInvoked(uint, QString)));
  connection_.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                      SLOT(notificationClosed(uint, uint)));
  // The bus itself sends this signal whenever a name gains or loses its owner, so it tells of both
  // a start and an exit of the service.
  connection_.connect(QStringLiteral("org.freedesktop.DBus"),
                      QStringLiteral("/org/freedesktop/DBus"),
                      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameOwnerChanged"),
                      this, SLOT(ownerChanged(QString, QString, QString)));
}

bool DesktopNotifications::loadCapabilities() {
  // Set before the call, so a failure is remembered too: with no service running, repeated calls
  // do not each wait for the timeout.
  known_ = true;
  available_ = false;
  capabilities_.clear();
  if (!connection_.isConnected()) return false;
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                     QStringLiteral("GetCapabilities"));
  // The first probe may start a service the desktop only activates on
  // demand, as the notification library does; later calls never wait for
  // one to start.
  const QDBusReply<QStringList> reply = connection_.call(call, QDBus::Block, kCallTimeoutMs);
  if (!reply.isValid()) return false;
  available_ = true;
  capabilities_ = reply.value();
  return true;
}

bool DesktopNotifications::available() {
  if (!known_) loadCapabilities();
  return available_;
}

bool DesktopNotifications::hasCapability(const QString& name) {
  // available() must come first, as it may refill the list that is searched next.
  return available() && capabilities_.contains(name);
}

uint DesktopNotifications::notify(uint replacesId, const QString& summary, const QString& body,
                                  const QStringList& actions, const QVariantMap& hints,
                                  int timeoutMs) {
  if (!available()) return 0;
  QDBusMessage call =
      QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
  call.setAutoStartService(false);
  // Order and D-Bus types must match the Notify signature: application name, replaced id as
  // unsigned, icon (empty here), summary, body, actions, hints, timeout as signed int.
  call << QStringLiteral("KIV") << replacesId << QString() << summary << body << actions << hints
       << timeoutMs;
  const QDBusReply<uint> reply = connection_.call(call, QDBus::Block, kCallTimeoutMs);
  if (!reply.isValid()) {
    // Ask again next time: the service may have gone.
    known_ = false;
    return 0;
  }
  return reply.value();
}

void DesktopNotifications::close(uint id) {
  // 0 is what notify returns on failure, so its result can be passed here unchecked.
  if (id == 0 || !connection_.isConnected()) return;
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                     QStringLiteral("CloseNotification"));
  call.setAutoStartService(false);
  call << id;
  // Sent without waiting for a reply, so a hung service cannot delay the caller.
  connection_.send(call);
}

void DesktopNotifications::actionInvoked(uint id, const QString& action) {
  // Calling an empty std::function throws, so an unset callback is skipped.
  if (onAction) onAction(id, action);
}

void DesktopNotifications::notificationClosed(uint id, uint) {
  if (onClosed) onClosed(id);
}

void DesktopNotifications::ownerChanged(const QString& name, const QString&, const QString&) {
  // The signal arrives for every name on the bus; only the notification service matters. The stale
  // capabilities_ may stay, since readers pass through available() first.
  if (name == kService) known_ = false;
}

}  // namespace kiv::host::platform
