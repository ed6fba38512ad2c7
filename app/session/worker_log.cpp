#include "session/worker_log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "kiv/embedding/diagnostics_folder.h"

namespace kiv {

QString WorkerLog::diagnosticsFolder() {
  return QString::fromStdString(embedding::ensureDiagnosticsFolder());
}

WorkerLog::WorkerLog(QString folder)
    : path_(folder.isEmpty() ? QString() : folder + QStringLiteral("/worker.log")) {}

void WorkerLog::take(const QByteArray& bytes, qint64 workerPid) {
  partial_ += bytes;
  for (;;) {
    const qsizetype nl = partial_.indexOf('\n');
    if (nl < 0) break;
    append(partial_.left(nl), workerPid);
    partial_.remove(0, nl + 1);
  }
  // A line that never ends is cut, not kept growing.
  if (partial_.size() > kLineBytes) {
    append(partial_, workerPid);
    partial_.clear();
  }
}

void WorkerLog::append(const QByteArray& raw, qint64 workerPid) {
  if (path_.isEmpty()) return;
  QByteArray line = raw.left(kLineBytes);
  while (line.endsWith('\r')) line.chop(1);
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  if (line.trimmed().isEmpty()) return;
  if (QFileInfo(path_).size() >= kLimit) {
    const QString previous = path_.left(path_.size() - 4) + QStringLiteral(".previous.log");
    QFile::remove(previous);
    QFile::rename(path_, previous);
  }
  QFile file(path_);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) return;
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  const QByteArray stamp = QDateTime::currentDateTimeUtc()
                               .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"))
                               .toLatin1();
  file.write(stamp + " pid=" + QByteArray::number(workerPid) + " " + line + "\r\n");
}

}  // namespace kiv
