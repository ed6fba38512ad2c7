#pragma once

// A private X server for one test process, ended with it on every path.

#include <QByteArray>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

#include "qt/child_guard.h"

namespace kiv::testing {

class XvfbDisplay {
 public:
  // Starts the server; display() is empty and why() says why when it did not.
  XvfbDisplay() {
    const QString server = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (server.isEmpty()) {
      why_ = "Xvfb is not installed";
      return;
    }
    endWithTestProcess(xvfb_);
    xvfb_.start(server,
                {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                 QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                 QStringLiteral("800x600x24")});
    QByteArray out;
    while (!out.contains('\n') && xvfb_.waitForReadyRead(10000))
      out += xvfb_.readAllStandardOutput();
    if (out.trimmed().isEmpty()) {
      why_ = "Xvfb did not start";
      return;
    }
    display_ = QStringLiteral(":") + QString::fromLatin1(out.trimmed());
  }
  ~XvfbDisplay() {
    xvfb_.kill();
    xvfb_.waitForFinished(2000);
  }
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  const QString& display() const { return display_; }
  const char* why() const { return why_; }

 private:
  QProcess xvfb_;
  QString display_;
  const char* why_ = "";
};

}  // namespace kiv::testing
