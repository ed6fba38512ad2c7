/*
 * Builds a short text report from the tails of the host's two logs and puts it on the clipboard,
 * or asks the host to open their folder. Each log goes through the same steps: read the tail,
 * decode it, split it into lines, and keep the timestamp and name of each line whose event is
 * known. The entries of both logs then form one list, sorted by time and cut to the newest. The
 * outcome is told through the notice callback, which may be empty.
 */
#include "settings/diagnostics_summary.h"

#include <algorithm>
#include <array>

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>
#include <QStringList>

#include "kiv/embedding/diagnostics_folder.h"
#include "settings/windows_desktop.h"

namespace kiv {
namespace {

// Events only the host writes that belong in the report; the rest of its
// lines (tray, window, "update.exiting") are left out.
constexpr std::array<const char*, 8> kHostEvents = {
    "native.unhandled_exception",
    "previous_session.no_clean_exit",
    "session.start.window",
    "session.start.background",
    "session.clean_exit",
    "session.startup_or_loop_failed",
    "windows.resume",
    "windows.suspend",
};

const QSet<QString>& knownEvents() {
  static const QSet<QString> names = [] {
    QSet<QString> set;
    for (const char* name : embedding::kDesktopEventNames) set.insert(QString::fromLatin1(name));
    for (const char* name : kHostEvents) set.insert(QString::fromLatin1(name));
    return set;
  }();
  return names;
}

const QRegularExpression& linePattern() {
  // Group 1 is the timestamp and group 2 the event name; whatever follows the name is matched by
  // nothing and so stays out of the report. The anchor at the start also rejects a first line that
  // the tail cut in the middle.
  static const QRegularExpression pattern(QStringLiteral(
      R"(^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z) pid=\d+ ([a-z_.]+)(?: |$))"));
  return pattern;
}

// The last bytes of one log; nothing when it cannot be opened or read.
QByteArray logTail(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  const qint64 length = file.size();
  if (length > kDiagnosticsTailBytes && !file.seek(length - kDiagnosticsTailBytes)) return {};
  QByteArray bytes = file.read(kDiagnosticsTailBytes);
  return bytes;
}

}  // namespace

std::optional<QString> WindowsDesktop::diagnosticsSummary() {
  const std::string folder = embedding::diagnosticsFolderPath();
  if (folder.empty()) return std::nullopt;
  const QString base = QString::fromStdString(folder) + QLatin1Char('/');
  static const QRegularExpression lineBreaks(QStringLiteral("\r\n|\n|\r"));
  QStringList entries;
  for (const char* name : {"timeline", "crashes"}) {
    const QByteArray bytes = logTail(base + QLatin1String(name) + QStringLiteral(".log"));
    // Malformed sequences become replacement characters, never a failure.
    QStringDecoder decode(QStringDecoder::Utf8);
    const QString text = decode(bytes);
    // A log that could not be read gives one empty line here, which matches nothing, so the other
    // log can still fill the report.
    for (const QString& line : text.split(lineBreaks)) {
      const QRegularExpressionMatch m = linePattern().match(line);
      if (!m.hasMatch() || !knownEvents().contains(m.captured(2))) continue;
      entries.append(m.captured(1) + QLatin1Char(' ') + m.captured(2));
    }
  }
  if (entries.isEmpty()) return std::nullopt;
  // The fixed-width UTC timestamp leads each entry, so text order is time order across both logs.
  // With 27 entries the cut below drops the 7 oldest; the header comes after it and is not
  // counted.
  std::sort(entries.begin(), entries.end());
  if (entries.size() > kDiagnosticsReportEntries)
    entries = entries.mid(entries.size() - kDiagnosticsReportEntries);
  entries.prepend(QString::fromUtf8(kDiagnosticsReportHeader));
  return entries.join(QLatin1Char('\n'));
}

void openDiagnosticsFolder(std::function<void(const QString&)> notice) {
  WindowsDesktop::openDiagnostics([notice = std::move(notice)](bool opened) {
    if (!opened && notice) notice(QString::fromUtf8(kDiagnosticsOpenFailedText));
  });
}

void copyDiagnosticsReport(std::function<void(const QString&)> notice) {
  const std::optional<QString> report = WindowsDesktop::diagnosticsSummary();
  if (!report) {
    if (notice) notice(QString::fromUtf8(kDiagnosticsEmptyText));
    return;
  }
  QGuiApplication::clipboard()->setText(*report);
  if (notice) notice(QString::fromUtf8(kDiagnosticsCopiedText));
}

}  // namespace kiv
