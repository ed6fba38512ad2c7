#pragma once

// Sleep, resume and the end of the session as logind announces them on the
// system bus. Without a system bus or logind nothing is reported.

#include <functional>

#include <QDBusConnection>
#include <QObject>

namespace kiv::host::platform {

class PowerEvents : public QObject {
  Q_OBJECT

 public:
  explicit PowerEvents(QDBusConnection connection, QObject* parent = nullptr);

  std::function<void()> onSuspend;
  std::function<void()> onResume;
  std::function<void()> onSessionEnd;

 private slots:
  void prepareForSleep(bool start);
  void prepareForShutdown(bool start);
};

}  // namespace kiv::host::platform
