#pragma once
// The worker's diagnostics lines (one per failed operation, on its standard
// error), appended to "worker.log" in the KIV diagnostics folder in the
// host's line format and with its rotation: past 256 KiB the file becomes
// "worker.previous.log" and a new one starts.

#include <QByteArray>
#include <QString>

namespace kiv {

class WorkerLog {
 public:
  static constexpr qint64 kLimit = 262144;
  static constexpr int kLineBytes = 512;

  // The KIV "Diagnostics" folder of the user's state folder, made when missing.
  static QString diagnosticsFolder();

  explicit WorkerLog(QString folder = diagnosticsFolder());

  // Takes what the worker wrote; whole lines are appended, each bounded.
  void take(const QByteArray& bytes, qint64 workerPid);
  QString path() const { return path_; }

 private:
  void append(const QByteArray& line, qint64 workerPid);

  QString path_;
  QByteArray partial_;
};

}  // namespace kiv
