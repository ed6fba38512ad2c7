/*
 * Checks the timeline log, its session marker and the crash record by letting them write into
 * temporary folders and reading the files back. A session runs from init() to end(): init() leaves
 * a marker file that end() removes, and a marker found at the next init() is how an unfinished run
 * gets reported. Rotation, line length and the list of accepted UI events are tested at their
 * edges. The crash test forks, because the fault has to kill a real process.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "crash_record.h"
#include "diagnostics.h"

using namespace kiv::host;

namespace {

// A missing file reads as empty, so the tests' line counts fail instead of the read.
QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QList<QByteArray> lines(const QString& path) {
  QList<QByteArray> out = readAll(path).split('\n');
  // The last line ends in a newline, which makes split() return one empty piece too many. The CR
  // stays on each line so that tests can check it.
  if (!out.isEmpty() && out.last().isEmpty()) out.removeLast();
  return out;
}

// The form the diagnostics summary reads back.
const QRegularExpression kLine(QStringLiteral(
    "^(\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}Z) pid=(\\d+) ([a-z_.]+)(?: |$)"));

QString eventOf(const QByteArray& line) {
  // Returns an empty string for a line that does not have the full form, so comparing the event
  // name also checks the time stamp and pid before it.
  auto match = kLine.match(QString::fromUtf8(line.chopped(line.endsWith('\r') ? 1 : 0)));
  return match.hasMatch() ? match.captured(3) : QString();
}

// Returns void because the ASSERT macros need that. A failure leaves just this helper, and the
// calling test goes on.
void fill(const QString& path, qint64 size) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(QByteArray(size, 'x'));
}

}  // namespace

TEST(Diagnostics, StartLinesFormatAndMarker) {
  QTemporaryDir dir;
  {
    DiagnosticsLog log;
    log.init(false, dir.path().toStdString());
    ASSERT_TRUE(log.isOpen());
    EXPECT_TRUE(QFile::exists(dir.filePath("session-open")));
    log.logEvent("renderer.create");
    log.end(true);
  }
  EXPECT_FALSE(QFile::exists(dir.filePath("session-open")));
  const auto all = lines(dir.filePath("timeline.log"));
  ASSERT_EQ(all.size(), 3);
  for (const QByteArray& line : all) {
    EXPECT_TRUE(line.endsWith('\r')) << line.constData();
    EXPECT_TRUE(kLine.match(QString::fromUtf8(line.chopped(1))).hasMatch()) << line.constData();
    EXPECT_TRUE(line.contains(" pid=" + QByteArray::number(getpid()) + " "));
  }
  EXPECT_TRUE(all[0].endsWith(" session.start.window version=0.9.4-rev.14+49\r"));
  EXPECT_EQ(eventOf(all[1]), "renderer.create");
  EXPECT_EQ(eventOf(all[2]), "session.clean_exit");

  // A background start, and a failed run, which still removes the marker.
  {
    DiagnosticsLog log;
    log.init(true, dir.path().toStdString());
    log.end(false);
  }
  const auto again = lines(dir.filePath("timeline.log"));
  // The second session appends to the same file: three lines from the first, then its own two.
  ASSERT_EQ(again.size(), 5);
  EXPECT_TRUE(again[3].endsWith(" session.start.background version=0.9.4-rev.14+49\r"));
  EXPECT_EQ(eventOf(again[4]), "session.startup_or_loop_failed");
  EXPECT_FALSE(QFile::exists(dir.filePath("session-open")));
}

TEST(Diagnostics, TheUpdateExitEndsTheSessionOnce) {
  QTemporaryDir dir;
  {
    DiagnosticsLog log;
    log.init(false, dir.path().toStdString());
    log.logEvent("update.exiting");
    log.end(true);
    // The program's own end after the update's exit.
    log.end(false);
  }
  const auto all = lines(dir.filePath("timeline.log"));
  ASSERT_EQ(all.size(), 3);
  EXPECT_EQ(eventOf(all[1]), "update.exiting");
  EXPECT_EQ(eventOf(all[2]), "session.clean_exit");
  EXPECT_FALSE(QFile::exists(dir.filePath("session-open")));
}

TEST(Diagnostics, ReportsARunThatNeverEnded) {
  QTemporaryDir dir;
  {
    DiagnosticsLog log;
    // Leaving the block destroys the log without end(). The destructor must not count as a clean
    // exit, or a crash and a normal end would look alike.
    log.init(false, dir.path().toStdString());
    // No end(): the run was killed.
  }
  {
    DiagnosticsLog log;
    log.init(false, dir.path().toStdString());
    log.end(true);
  }
  const auto all = lines(dir.filePath("timeline.log"));
  ASSERT_EQ(all.size(), 4);
  // The report about the earlier run comes before the new session's own start line; together with
  // the first start and the last exit that makes four lines.
  EXPECT_EQ(eventOf(all[1]), "previous_session.no_clean_exit");
  EXPECT_EQ(eventOf(all[2]), "session.start.window");
}

TEST(Diagnostics, UiEventsOnlyFromTheList) {
  QTemporaryDir dir;
  DiagnosticsLog log;
  log.init(false, dir.path().toStdString());
  // Names must match exactly: another case, a trailing space and the empty string are refused. So
  // are the two names the host writes itself, which keeps the app from faking a crash or a clean
  // exit.
  const struct {
    std::string text;
    bool written;
  } rows[] = {
      {"voice.closed", true},
      {"ui.start", true},
      {"update.install_requested", true},
      {"Voice.closed", false},
      {"voice.closed ", false},
      {"native.unhandled_exception", false},
      {"session.clean_exit", false},
      {"", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(log.logUiEvent(row.text.data(), row.text.size()), row.written);
  }
  // A prefix given with its exact length is a different name.
  EXPECT_FALSE(log.logUiEvent("voice.closed", 5));
  const auto all = lines(dir.filePath("timeline.log"));
  // The start line and the three accepted events; refused names leave nothing behind.
  ASSERT_EQ(all.size(), 4);
  EXPECT_EQ(eventOf(all[1]), "voice.closed");
  EXPECT_EQ(eventOf(all[2]), "ui.start");
  EXPECT_EQ(eventOf(all[3]), "update.install_requested");
}

TEST(Diagnostics, TimelineRotatesAtTheLimit) {
  QTemporaryDir dir;
  const QString timeline = dir.filePath("timeline.log");
  const QString previous = dir.filePath("timeline.previous.log");
  fill(previous, 10);  // an older generation is replaced
  fill(timeline, kTimelineLimit - 1);
  DiagnosticsLog log;
  // The size is checked before a line is written, not after. The start line therefore still goes
  // into the old file and takes it past the limit, and the next line is the one that rotates.
  log.init(false, dir.path().toStdString());  // 262,143 bytes: not rotated
  EXPECT_GT(QFileInfo(timeline).size(), kTimelineLimit);
  EXPECT_EQ(QFileInfo(previous).size(), 10);

  log.logEvent("renderer.create");  // now over the limit: rotated first
  EXPECT_GT(QFileInfo(previous).size(), kTimelineLimit);
  const auto fresh = lines(timeline);
  ASSERT_EQ(fresh.size(), 1);
  EXPECT_EQ(eventOf(fresh[0]), "renderer.create");

  // Exactly at the limit counts as large.
  QTemporaryDir exact;
  fill(exact.filePath("timeline.log"), kTimelineLimit);
  DiagnosticsLog second;
  second.init(false, exact.path().toStdString());
  // The comparison includes the limit itself: this file is moved away before the start line, which
  // then stands alone in the new one.
  EXPECT_EQ(QFileInfo(exact.filePath("timeline.previous.log")).size(), kTimelineLimit);
  EXPECT_EQ(lines(exact.filePath("timeline.log")).size(), 1);
}

TEST(Diagnostics, OverlongLinesAreDropped) {
  QTemporaryDir dir;
  const std::string path = dir.filePath("t.log").toStdString();
  const int fd = openLogFile(path);
  ASSERT_GE(fd, 0);
  // 24 bytes of time stamp, " pid=" and the pid, a space, then the text.
  const int prefix = 24 + 5 + static_cast<int>(std::to_string(getpid()).size()) + 1;
  // The limit is 253 characters before the line end. With a four-digit pid the prefix is 34, so
  // 219 letters just fit, while 220 make the line vanish as a whole instead of being cut.
  writeLogLine(fd, std::string(253 - prefix, 'a'), false);
  writeLogLine(fd, std::string(254 - prefix, 'b'), false);
  ::close(fd);
  const auto all = lines(dir.filePath("t.log"));
  ASSERT_EQ(all.size(), 1);
  EXPECT_EQ(all[0].size(), 254);  // 253 and the CR; the LF was the split
}

TEST(CrashRecord, LineFormat) {
  char buf[256];
  // 2026-01-05T09:14:03.042Z
  const long long millis = 1767604443042LL;
  int len = platform::formatCrashLine(buf, sizeof buf, millis, 4120, SIGSEGV,
                                      reinterpret_cast<void*>(0x1234abcd), 77);
  // The string is built from the returned length, so a wrong length shows up as well. The code is
  // the signal number as eight hex digits: SIGSEGV is 11, hence 0x0000000B.
  EXPECT_EQ(std::string(buf, len),
            "2026-01-05T09:14:03.042Z pid=4120 native.unhandled_exception code=0x0000000B "
            "address=0x1234abcd thread=77\r\n");
  // Zero values at the edges: the epoch itself keeps its full width, and a null address is written
  // as 0x0.
  len = platform::formatCrashLine(buf, sizeof buf, 0, 1, SIGABRT, nullptr, 1);
  EXPECT_EQ(std::string(buf, len),
            "1970-01-01T00:00:00.000Z pid=1 native.unhandled_exception code=0x00000006 address=0x0 "
            "thread=1\r\n");
}

TEST(CrashRecord, SegfaultInAChildWritesOneLineAndStillDies) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer takes the fault first";
#endif
  QTemporaryDir dir;
  // An over-long crash log from earlier runs is rotated at start.
  fill(dir.filePath("crashes.log"), 70000);
  // The child uses the process-wide log, and the fault ends it without touching the test program.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    DiagnosticsLog::process().init(false, dir.path().toStdString());
    // volatile keeps the compiler from removing the write.
    volatile int* nothing = nullptr;
    *nothing = 1;
    // Reached only if the write does not fault; the child then ends normally and the WIFSIGNALED
    // check fails. _exit skips the exit handlers inherited from the test program.
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Writing the record must not swallow the signal: the parent still has to see a death by
  // SIGSEGV.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_EQ(QFileInfo(dir.filePath("crashes.previous.log")).size(), 70000);
  const auto crash = lines(dir.filePath("crashes.log"));
  ASSERT_EQ(crash.size(), 1);
  EXPECT_EQ(eventOf(crash[0]), "native.unhandled_exception");
  EXPECT_TRUE(crash[0].contains(" pid=" + QByteArray::number(child) + " "));
  EXPECT_TRUE(crash[0].contains(" code=0x0000000B address=0x0 thread="));
  // The run never ended: its marker stays for the next start.
  EXPECT_TRUE(QFile::exists(dir.filePath("session-open")));
}

TEST(Diagnostics, WithoutAFolderNothingIsWritten) {
  DiagnosticsLog log;
  // Folders cannot be created under /proc, not even by root, so init() fails on each machine. The
  // calls after it must be harmless without an open file.
  log.init(false, "/proc/kiv-no-such-folder/Diagnostics");
  EXPECT_FALSE(log.isOpen());
  log.logEvent("renderer.create");
  log.end(true);
  // This log was never initialised and so has no folder to open.
  DiagnosticsLog never;
  EXPECT_FALSE(never.openFolder());
}
