/*
 * Checks the text report drawn from the host's two logs, the folder those logs live in, and the
 * settings actions that open that folder and copy the report. The fixture points XDG_STATE_HOME at
 * a temporary folder, write() puts a log there, and line() and entry() give a raw log line and the
 * report line expected from it. The last test also plays the host at the far end of a method
 * channel, so both sides of the folder request run in one process.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "kiv/embedding/diagnostics_folder.h"
#include "kiv/embedding/method_channel.h"
#include "qt/event_loop.h"
#include "settings/diagnostics_summary.h"
#include "settings/windows_desktop.h"
#include "qt/quiet_exit.h"

using namespace kiv;

namespace {

// QApplication keeps references to argc and argv, so they are static and outlive it. The instance
// is made on the first call and never deleted, since a process may hold just one.
QApplication& app() {
  static int argc = 1;
  static char name[] = "app_settings_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* instance = new QApplication(argc, argv);
  return *instance;
}

// All the time fields come from the one number, the milliseconds repeating it: second 99 gives
// 10:01:39.099.
QByteArray line(int second, const char* event, const char* details = "") {
  return QStringLiteral("2026-12-19T10:%1:%2.%3Z pid=4242 ")
             .arg(second / 60, 2, 10, QLatin1Char('0'))
             .arg(second % 60, 2, 10, QLatin1Char('0'))
             .arg(second % 1000, 3, 10, QLatin1Char('0'))
             .toLatin1() +
         event + details + "\r\n";
}

// What the report keeps of a line: the timestamp up to the first space, then the event, without
// pid or details. Second 7 with ui.start gives "2026-12-19T10:00:07.007Z ui.start".
QString entry(int second, const char* event) {
  return QString::fromLatin1(line(second, event)).section(QLatin1Char(' '), 0, 0) +
         QLatin1Char(' ') + QLatin1String(event);
}

// A state folder of the test's own, where the host's logs are looked for.
class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    qputenv("XDG_STATE_HOME", QFile::encodeName(state_.path()));
    folder_ = state_.path() + QStringLiteral("/KIV/Diagnostics");
    QDir().mkpath(folder_);
  }
  // Truncate makes a second call replace the log. The file closes when f goes out of scope, so the
  // bytes are on disk before a report is read.
  void write(const char* name, const QByteArray& bytes) {
    QFile f(folder_ + QLatin1Char('/') + QLatin1String(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
  }
  QTemporaryDir state_;
  QString folder_;
};

}  // namespace

TEST_F(DiagnosticsTest, TheWriterAndTheReaderShareOneFolder) {
  EXPECT_EQ(QString::fromStdString(embedding::diagnosticsFolderPath()), folder_);
  // A relative state folder does not count; the home folder's is used.
  qputenv("XDG_STATE_HOME", "relative/state");
  QTemporaryDir home;
  qputenv("HOME", QFile::encodeName(home.path()));
  EXPECT_EQ(QString::fromStdString(embedding::diagnosticsFolderPath()),
            home.path() + QStringLiteral("/.local/state/KIV/Diagnostics"));
  // Asking for the path must not create it, so this check has to stand before
  // ensureDiagnosticsFolder, which does.
  EXPECT_FALSE(QDir(home.path() + QStringLiteral("/.local")).exists());
  EXPECT_EQ(QString::fromStdString(embedding::ensureDiagnosticsFolder()),
            home.path() + QStringLiteral("/.local/state/KIV/Diagnostics"));
  // In Qt's flags the last two hex digits are the bits of the group and of others, so a zero
  // result means that neither has any access.
  EXPECT_EQ(
      QFile::permissions(home.path() + QStringLiteral("/.local/state/KIV/Diagnostics")) & 0x0077,
      0);
}

TEST_F(DiagnosticsTest, ReportOfAPreparedLog) {
  QByteArray timeline;
  // 25 known events, oldest first, among lines that never count.
  const char* known[] = {"ui.start", "voice.connecting", "voice.connected", "windows.suspend",
                         "windows.resume"};
  for (int i = 0; i < 25; ++i) {
    timeline += line(i * 2, known[i % 5]);
    timeline += line(i * 2 + 1, "tray.exit_requested");
  }
  // The details, version included, are cut from the reported entry. The report's header does not
  // depend on this line: other tests expect the same header without it.
  timeline += line(100, "session.start.window", " version=0.9.4-rev.14+49");
  timeline += line(101, "update.exiting");
  timeline += line(102, "Voice.connected");
  timeline += line(103, "voice.connected2");
  timeline += line(104, "voice.connectedX");
  timeline += "garbage line\r\n";
  // An empty pid spoils the whole line, although its event is a known one.
  timeline += line(105, "ui.start").replace("pid=4242", "pid=");
  timeline += "\xff\xfe broken bytes\r\n";
  timeline += line(106, "session.clean_exit").replace("\r\n", "\n");
  write("timeline.log", timeline);
  // The crash comes from the other file but has to land between the timeline's seconds 48 and 100,
  // so the two logs are merged by time.
  write("crashes.log", line(99, "native.unhandled_exception",
                            " code=0xC0000005 address=0x7ff612340000 thread=77"));

  const std::optional<QString> report = WindowsDesktop::diagnosticsSummary();
  ASSERT_TRUE(report);
  QStringList expected{QStringLiteral("KIV 0.9.4.14 · Linux")};
  // The 20 newest of 28 kept entries: the timeline's last 17, the crash and two start lines.
  for (int i = 8; i < 25; ++i) expected << entry(i * 2, known[i % 5]);
  expected << entry(99, "native.unhandled_exception") << entry(100, "session.start.window")
           << entry(106, "session.clean_exit");
  EXPECT_EQ(*report, expected.join(QLatin1Char('\n')));
  EXPECT_FALSE(report->endsWith(QLatin1Char('\n')));
}

TEST_F(DiagnosticsTest, OnlyTheLastBytesOfEachLogCount) {
  QByteArray timeline = line(0, "ui.start");
  while (timeline.size() < 20000) timeline += line(1, "tray.heartbeat");
  timeline += line(2, "voice.closed");
  write("timeline.log", timeline);
  const std::optional<QString> report = WindowsDesktop::diagnosticsSummary();
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, QStringLiteral("KIV 0.9.4.14 · Linux\n") + entry(2, "voice.closed"));

  // A window that cuts a line: the cut line does not count.
  const QByteArray last = line(3, "voice.retry_scheduled");
  // The file is kDiagnosticsTailBytes + 5 long, so the window opens five bytes into the x's. No
  // line break parts them from the known event, so both are one cut line and drop out together.
  write("timeline.log", QByteArray(kDiagnosticsTailBytes - last.size() + 5, 'x') + last);
  EXPECT_FALSE(WindowsDesktop::diagnosticsSummary());
  // A window that starts exactly at a line start keeps that line.
  const QByteArray window =
      last + QByteArray(kDiagnosticsTailBytes - last.size() - 2, 'y') + "\r\n";
  // The window is exactly kDiagnosticsTailBytes long, so ui.start ends just before it and the
  // first byte inside it begins the retry line.
  write("timeline.log", line(1, "ui.start") + window);
  EXPECT_EQ(WindowsDesktop::diagnosticsSummary(),
            QStringLiteral("KIV 0.9.4.14 · Linux\n") + entry(3, "voice.retry_scheduled"));
}

TEST_F(DiagnosticsTest, NothingToReport) {
  // No files, empty files, files with unknown events only, no folder known.
  EXPECT_FALSE(WindowsDesktop::diagnosticsSummary());
  write("timeline.log", "");
  write("crashes.log", "");
  EXPECT_FALSE(WindowsDesktop::diagnosticsSummary());
  write("timeline.log", line(1, "window.hide_to_tray") + line(2, "update.exiting"));
  EXPECT_FALSE(WindowsDesktop::diagnosticsSummary());
  // An unreadable log is skipped; the other still counts.
  write("crashes.log", line(3, "native.unhandled_exception"));
  QFile::setPermissions(folder_ + QStringLiteral("/crashes.log"), QFileDevice::Permissions());
  // Root can read a file whatever its permission bits say, so the check is made for other users
  // only.
  if (::geteuid() != 0) {
    EXPECT_FALSE(WindowsDesktop::diagnosticsSummary());
  }
  qunsetenv("XDG_STATE_HOME");
  qunsetenv("HOME");
  if (embedding::diagnosticsFolderPath().empty()) {
    EXPECT_FALSE(WindowsDesktop::diagnosticsSummary());
  }
}

TEST_F(DiagnosticsTest, TheSettingsMenuActions) {
  embedding::MessengerLink link;
  embedding::MethodChannel host(link.hostEnd(), "kiv/windows-desktop");
  WindowsDesktop::install(&link.appEnd());
  // Three cases for the host: true and false are sent as its answer, and an empty value makes it
  // answer with an error, which must give the same notice as false.
  std::optional<bool> opened;
  int asked = 0;
  host.setMethodCallHandler([&](const embedding::MethodCall& call, embedding::MethodResult result) {
    if (call.method != "openDiagnostics") {
      result.notImplemented();
      return;
    }
    ++asked;
    if (opened) {
      result.success(embedding::Value(*opened));
    } else {
      result.error("failed", "no file browser");
    }
  });
  std::vector<QString> notices;
  auto notice = [&notices](const QString& text) { notices.push_back(text); };

  for (std::optional<bool> answer :
       {std::optional<bool>(true), std::optional<bool>(false), std::optional<bool>()}) {
    opened = answer;
    notices.clear();
    const int before = asked;
    openDiagnosticsFolder(notice);
    ASSERT_TRUE(kiv::testing::spinUntil([&] { return asked == before + 1; }));
    // The wait above ends once the host is asked, which may be before its answer is handled.
    // Without this pause the empty list expected for true would prove nothing.
    kiv::testing::spinFor(20);
    if (answer == true) {
      EXPECT_TRUE(notices.empty());
    } else {
      EXPECT_EQ(notices,
                std::vector<QString>{QStringLiteral("Не удалось открыть папку с журналом.")});
    }
  }

  notices.clear();
  QGuiApplication::clipboard()->setText(QStringLiteral("before"));
  copyDiagnosticsReport(notice);
  EXPECT_EQ(notices, std::vector<QString>{QStringLiteral("В журнале пока нет записей.")});
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
  write("timeline.log", line(7, "ui.start"));
  notices.clear();
  copyDiagnosticsReport(notice);
  EXPECT_EQ(notices, std::vector<QString>{QStringLiteral("Отчёт скопирован.")});
  EXPECT_EQ(QGuiApplication::clipboard()->text(),
            QStringLiteral("KIV 0.9.4.14 · Linux\n") + entry(7, "ui.start"));
  // The install call got a pointer into `link`, so it is undone before `link` is destroyed at the
  // end of the test.
  WindowsDesktop::uninstall();
}
