/*
 * Turns start at login on and off by writing or removing a desktop entry in the user's autostart
 * directory. The file itself is the only state: isStartupEnabled() just looks for it, and both
 * functions get its location from autostartEntryPath().
 */
#include "autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kiv::host::platform {
namespace {

QString absoluteEnv(const char* name) {
  const QString value = qEnvironmentVariable(name);
  // A relative path counts as unset, as the XDG base directory rules require.
  return value.startsWith(QLatin1Char('/')) ? value : QString();
}

}  // namespace

QString autostartEntryPath() {
  QString config = absoluteEnv("XDG_CONFIG_HOME");
  if (config.isEmpty()) {
    const QString home = absoluteEnv("HOME");
    if (home.isEmpty()) return {};
    config = home + QStringLiteral("/.config");
  }
  return config + QStringLiteral("/autostart/kiv_orvo.desktop");
}

// Builds the quoted program path followed by the background option. For example, /opt/a$b becomes
// "/opt/a\\$b" --background: reading the string value leaves \$, and reading the quoted argument
// leaves $.
QString autostartExecLine(const QString& programPath) {
  // Inside a quoted argument, ", `, $ and \ take a backslash; the value as a
  // whole is a string, so every backslash is doubled once more, and "%" is a
  // field code unless doubled.
  QString quoted;
  for (const QChar c : programPath) {
    if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$')) {
      quoted += QStringLiteral("\\\\");
      quoted += c;
    } else if (c == QLatin1Char('\\')) {
      // One backslash becomes four: doubled for the quoted argument, then doubled again for the
      // string value.
      quoted += QStringLiteral("\\\\\\\\");
    } else if (c == QLatin1Char('%')) {
      quoted += QStringLiteral("%%");
    } else if (c == QLatin1Char('\n')) {
      quoted += QStringLiteral("\\n");
    } else if (c == QLatin1Char('\t')) {
      quoted += QStringLiteral("\\t");
    } else if (c == QLatin1Char('\r')) {
      quoted += QStringLiteral("\\r");
    } else {
      quoted += c;
    }
  }
  return QLatin1Char('"') + quoted + QStringLiteral("\" --background");
}

bool isStartupEnabled() {
  const QString path = autostartEntryPath();
  return !path.isEmpty() && QFileInfo(path).isFile();
}

bool setStartupEnabled(bool enable, const QString& programPath) {
  const QString path = autostartEntryPath();
  if (path.isEmpty()) return false;
  if (!enable) {
    const QByteArray native = QFile::encodeName(path);
    // An entry that is already gone counts as success, so disabling twice is fine.
    return std::remove(native.constData()) == 0 || errno == ENOENT;
  }
  if (programPath.isEmpty() || !programPath.startsWith(QLatin1Char('/'))) return false;
  // A path that is not text cannot be written into the entry.
  const QByteArray encoded = QFile::encodeName(programPath);
  // A file name with bytes that are not valid UTF-8 does not survive this round trip and is
  // refused.
  if (QString::fromUtf8(encoded) != programPath) return false;
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) return false;
  // QSaveFile writes to a temporary file and replaces the entry only in commit(), so a failed
  // write leaves an existing entry as it was.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  const QByteArray entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=KIV\n"
      "Exec=" +
      autostartExecLine(programPath).toUtf8() +
      "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  if (file.write(entry) != entry.size()) return false;
  return file.commit();
}

}  // namespace kiv::host::platform
