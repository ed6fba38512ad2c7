/*
 * Turns two logind signals into the three callbacks that the owner sets. Each callback is looked
 * up when its signal arrives, so it may be set after construction, and an empty one is skipped.
 */
#include "power_events.h"

namespace kiv::host::platform {

PowerEvents::PowerEvents(QDBusConnection connection, QObject* parent) : QObject(parent) {
  if (!connection.isConnected()) return;
  const QString service = QStringLiteral("org.freedesktop.login1");
  const QString path = QStringLiteral("/org/freedesktop/login1");
  const QString interface = QStringLiteral("org.freedesktop.login1.Manager");
  connection.connect(service, path, interface, QStringLiteral("PrepareForSleep"), this,
                     SLOT(prepareForSleep(bool)));
  connection.connect(service, path, interface, QStringLiteral("PrepareForShutdown"), this,
                     SLOT(prepareForShutdown(bool)));
}

// One signal serves both ends of a sleep: start is true before the machine suspends and false
// after it wakes.
void PowerEvents::prepareForSleep(bool start) {
  if (start) {
    if (onSuspend) onSuspend();
  } else if (onResume) {
    onResume();
  }
}

void PowerEvents::prepareForShutdown(bool start) {
  // false: a shutdown was cancelled; nothing ends.
  if (start && onSessionEnd) onSessionEnd();
}

}  // namespace kiv::host::platform
