/*
 * Writes a bus configuration into a temporary folder, runs dbus-daemon on it as a child process
 * and reads the address the daemon prints. The address is empty until start() has succeeded, and
 * the bus lasts as long as the object.
 */
#pragma once

// A private D-Bus daemon for one test process, so tests never meet the
// user's own desktop services. Services are not activated on it.

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

#include "qt/child_guard.h"

class PrivateBus {
 public:
  // Empty address when dbus-daemon is missing or does not start.
  bool start() {
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty() || !dir_.isValid()) return false;
    const QString config = dir_.filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.write(
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
        "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type>"
        "<listen>unix:dir=" +
        dir_.path().toUtf8() +
        "</listen>"
        "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
        "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    // Closing flushes the configuration to disk before the daemon reads it.
    file.close();
    kiv::testing::endWithTestProcess(process_);
    process_.setProgram(daemon);
    // Without forking, the daemon stays the direct child, so process_ can stop it; descriptor 1
    // sends the address to the pipe read below.
    process_.setArguments({QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                           QStringLiteral("--print-address=1")});
    process_.start();
    if (!process_.waitForStarted(5000)) return false;
    QByteArray line;
    // Output may arrive in pieces, so reading goes on until a line feed, or until five seconds
    // pass without data or the daemon exits.
    while (!line.contains('\n') && process_.waitForReadyRead(5000))
      line += process_.readAllStandardOutput();
    address_ = QString::fromUtf8(line.trimmed());
    return !address_.isEmpty();
  }

  ~PrivateBus() {
    if (process_.state() != QProcess::NotRunning) {
      process_.terminate();
      if (!process_.waitForFinished(2000)) process_.kill();
      process_.waitForFinished(1000);
    }
  }

  const QString& address() const { return address_; }

 private:
  // Declared before process_, so the folder with the socket is removed only after the daemon has
  // been stopped.
  QTemporaryDir dir_;
  QProcess process_;
  QString address_;
};
