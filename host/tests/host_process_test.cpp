// Real kiv_orvo processes under the offscreen platform, each run in its own
// folders so that nothing of the user's session is touched.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QtEndian>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <sys/stat.h>

namespace {

QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "host_process_tests";
  static char* argv[] = {name, nullptr};
  // Never destroyed: tearing Qt down during exit races its own statics.
  static QCoreApplication* instance = new QCoreApplication(argc, argv);
  return *instance;
}

QByteArray readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

template <typename Pred>
bool waitFor(Pred pred, int ms = 15000) {
  QElapsedTimer timer;
  timer.start();
  while (!pred()) {
    if (timer.elapsed() > ms) return false;
    QThread::msleep(20);
  }
  return true;
}

class HostProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    ASSERT_TRUE(root.isValid());
    bin = root.filePath("bin");
    QDir().mkpath(bin);
    QDir().mkpath(root.filePath("run"));
    ::chmod(QFile::encodeName(root.filePath("run")).constData(), 0700);
    ASSERT_TRUE(QFile::copy(QStringLiteral(KIV_HOST_PROGRAM), bin + "/kiv_orvo"));
  }

  void useApp(const char* library) {
    ASSERT_TRUE(QFile::copy(QString::fromUtf8(library), bin + "/libapp.so"));
  }

  QProcessEnvironment environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", root.filePath("run"));
    env.insert("XDG_STATE_HOME", root.filePath("state"));
    env.insert("HOME", root.filePath("home"));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("KIV_TEST_RECORD_FILE", root.filePath("record.txt"));
    return env;
  }

  std::unique_ptr<QProcess> start(const QStringList& arguments) {
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment());
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(bin + "/kiv_orvo", arguments);
    EXPECT_TRUE(process->waitForStarted(5000));
    return process;
  }

  // A second instance: it must hand over and leave with 0.
  void runSecond(const QStringList& arguments) {
    auto second = start(arguments);
    ASSERT_TRUE(second->waitForFinished(10000));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);
  }

  QByteArray timeline() const {
    return readFile(root.filePath("state/KIV/Diagnostics/timeline.log"));
  }
  QByteArray record() const { return readFile(root.filePath("record.txt")); }
  bool timelineHas(const QByteArray& event, int count = 1) const {
    return timeline().count(" " + event + "\r\n") >= count;
  }

  void endWithTerm(QProcess& process) {
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    ASSERT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
  }

  QTemporaryDir root;
  QString bin;
};

}  // namespace

TEST_F(HostProcessTest, SecondInstanceHandsItsLinkToTheFirst) {
  useApp(KIV_TEST_APP_LIBRARY);
  auto first = start({});
  ASSERT_TRUE(waitFor([&] { return timelineHas("renderer.first_frame"); }));

  runSecond({"kivchat://call/0123/open"});
  ASSERT_TRUE(
      waitFor([&] { return record().contains("invite: open kivchat://call/0123/open\n"); }));
  ASSERT_TRUE(waitFor([&] { return timelineHas("window.show_from_tray", 1); }));

  // Background alone: nothing is sent and the window is not asked for.
  runSecond({"--background"});
  // Too long, or not one of the link kinds: not sent, but the window is shown.
  const QString call = QStringLiteral("kivchat://call/");
  runSecond({call + QString(513 - call.size(), 'a')});
  runSecond({"KIVCHAT://call/x"});
  // Background beside a link is no background start.
  runSecond({"kivchat://server/abc", "--background"});
  ASSERT_TRUE(waitFor([&] { return record().contains("invite: open kivchat://server/abc\n"); }));
  ASSERT_TRUE(waitFor([&] { return timelineHas("window.show_from_tray", 4); }));
  EXPECT_EQ(record().count("invite:"), 2);
  EXPECT_FALSE(timelineHas("window.show_from_tray", 5));
  // Second instances open no log of their own.
  EXPECT_EQ(timeline().count(" session.start."), 1);

  // Whatever else reaches the socket is refused, and the instance goes on.
  const QString socketPath = root.filePath("run/kiv-orvo.socket");
  {
    QLocalSocket junk;
    junk.connectToServer(socketPath);
    ASSERT_TRUE(junk.waitForConnected(2000));
    junk.write(QByteArray("not a record at all"));
    junk.waitForBytesWritten(2000);
    EXPECT_TRUE(junk.state() == QLocalSocket::UnconnectedState || junk.waitForDisconnected(2000));
  }
  {
    QLocalSocket oversized;
    oversized.connectToServer(socketPath);
    ASSERT_TRUE(oversized.waitForConnected(2000));
    QByteArray header(9, '\0');
    qToLittleEndian<quint32>(0x4B4956, header.data());
    header[4] = 1;
    qToLittleEndian<quint32>(600, header.data() + 5);
    oversized.write(header + QByteArray(600, 'a'));
    oversized.waitForBytesWritten(2000);
    ASSERT_TRUE(oversized.bytesAvailable() > 0 || oversized.waitForReadyRead(2000));
    EXPECT_EQ(oversized.read(1), QByteArray(1, '\0'));
  }
  runSecond({"kivchat://register/#abc"});
  ASSERT_TRUE(waitFor([&] { return record().contains("invite: open kivchat://register/#abc\n"); }));
  EXPECT_EQ(record().count("invite:"), 3);

  endWithTerm(*first);
  EXPECT_TRUE(timeline().endsWith(" session.clean_exit\r\n"));
  EXPECT_FALSE(QFile::exists(root.filePath("state/KIV/Diagnostics/session-open")));
}

TEST_F(HostProcessTest, KilledRunIsReportedAndItsSocketRecovered) {
  useApp(KIV_TEST_APP_LIBRARY);
  auto first = start({"--x", "kivchat://profile/anna"});
  ASSERT_TRUE(waitFor([&] { return timelineHas("renderer.first_frame"); }));
  EXPECT_TRUE(record().contains("args: --x kivchat://profile/anna\n"));
  first->kill();
  first->waitForFinished(5000);

  // The dead instance's socket is still there; the next start takes over.
  auto next = start({"--background"});
  ASSERT_TRUE(waitFor([&] { return timelineHas("renderer.first_frame", 2); }));
  const QByteArray log = timeline();
  const int unclean = log.indexOf(" previous_session.no_clean_exit\r\n");
  const int start = log.indexOf(" session.start.background version=0.9.4-rev.14+49\r\n");
  EXPECT_GE(unclean, 0);
  EXPECT_GT(start, unclean);
  // A background start hands the app no arguments.
  EXPECT_TRUE(record().contains("args:\n"));

  runSecond({"kivchat://profile/anna"});
  ASSERT_TRUE(waitFor([&] { return record().contains("invite: open kivchat://profile/anna\n"); }));
  endWithTerm(*next);
}

TEST_F(HostProcessTest, RunsTheRealApp) {
  useApp(KIV_REAL_APP_LIBRARY);
  auto host = start({"kivchat://server/abc"});
  ASSERT_TRUE(
      waitFor([&] { return timelineHas("renderer.first_frame") && timelineHas("ui.start"); }));
  // The video decoder and its libraries load with the first preview, not at start.
  const QByteArray maps = readFile(QStringLiteral("/proc/%1/maps").arg(host->processId()));
  EXPECT_TRUE(maps.contains("libQt6Widgets"));
  EXPECT_FALSE(maps.contains("libavcodec"));
  EXPECT_FALSE(maps.contains("libkivvideo"));
  endWithTerm(*host);
  EXPECT_TRUE(timelineHas("session.clean_exit"));
}
